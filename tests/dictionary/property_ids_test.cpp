// The property ids of every object kind, as the dictionary's tables list
// them, inside the real jex: each readable id is known to its kind's Get
// method (it answers a value, an unset slot or a length rule, never 5126),
// the two write-only ids to their Set method, and the ids next to each
// kind's ranges are refused with 5126.
#include "dictionary/dictionary_fixture.h"

using namespace ddtest;

namespace {

const char kIdsKey[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c";

struct KindIds {
    std::string read;                 // the script verb and its object arguments
    std::vector<unsigned> known;      // readable ids of the kind
    std::vector<unsigned> outside;    // ids next to its ranges
};

// A text as the driver's hex form.
std::string IdsHex(const std::string &s) { return "hex:" + DdHex(s); }

std::vector<unsigned> IdsRange(unsigned from, unsigned to, std::vector<unsigned> more = {})
{
    for (unsigned i = from; i <= to; ++i) more.push_back(i);
    return more;
}

} // namespace

class DictionaryPropertyIds : public DictionaryTest {};

TEST_F(DictionaryPropertyIds, EveryListedIdIsKnownToItsKindAndItsNeighboursAreNot)
{
    const std::string p = Path("ids.jxy"), other = Path("ids_other.jxy");
    const std::string dept = Path("ids_dept"), emp = Path("ids_emp");
    ASSERT_EQ(Dd("create " + other)[0], "create 0");
    const std::string setup =
        "create " + p + ";open " + p + ";key " + kIdsKey +
        ";mkfile " + dept + ".jxb type=3 text=ID,C,4~NAME,C,10 rows=1 idx=" + dept + "_pk.jxk:PK:F1:4:6:1" +
        ";addtable " + dept + ".jxb type=3 name=dept idx=" + dept + "_pk.jxk;tput dept 202 sz:" + IdsHex("PK") +
        ";mkfile " + emp + ".jxb type=3 text=ID,C,4~REF,C,4 rows=1 idx=" + emp + "_fk.jxk:FK:F2:4:6:0" +
        ";addtable " + emp + ".jxb type=3 name=emp idx=" + emp + "_fk.jxk" +
        ";ricreate r dept PK emp FK 1 2;addview v1 " + IdsHex("SELECT * FROM dept") +
        ";addproc p1 lib1.so entry 1;mktrig tr1 dept 1 4 1 trig.so f 1 0;mklink L " + other +
        " - - 1;mkuser u1;mkgroup g1";
    const auto made = Dd(setup);
    ASSERT_EQ(made.size(), 15u) << ::testing::PrintToString(made);
    for (const std::string &l : made) {
        EXPECT_EQ(Words(l).at(1), "0") << l;
    }

    const std::string file = IdsHex("ids_dept_pk.jxk");
    const std::vector<KindIds> kinds = {
        {"dbget", IdsRange(100, 100, IdsRange(102, 119, {1, 2, 3})), {4, 99, 120}},
        {"tget dept", IdsRange(200, 218, {1, 3}), {2, 199, 219}},
        {"fget dept ID", IdsRange(300, 309, {1, 3}), {299, 310}},
        {"kget dept PK", IdsRange(400, 410), {399, 411}},
        {"iget dept " + file, IdsRange(900, 903), {899, 904}},
        {"riget r", IdsRange(500, 508), {499, 509}},
        {"vget v1", {1, 700, 701}, {699, 702}},
        {"pget p1", IdsRange(800, 804, {1}), {799, 805}},
        {"trget tr1", IdsRange(1400, 1408, {1}), {1399, 1409}},
        {"lget L", IdsRange(1300, 1302), {1299, 1303}},
        {"uget u1", IdsRange(1001, 1005, {1, 3, 107, 113, 1102}), {1000, 1006, 1103}},
        {"gget g1", IdsRange(1001, 1005, {1, 3}), {1000, 1006, 1102}},
    };
    std::string script = "open " + p + ";key " + kIdsKey;
    std::vector<std::pair<std::string, bool>> asked;   // the read, and whether the id is listed
    for (const KindIds &k : kinds) {
        for (unsigned id : k.known) {
            // Single bytes and booleans have a length of their own; any room answers the rule, not the id.
            script += ";" + k.read + " " + std::to_string(id) + " buf=300";
            asked.emplace_back(k.read + " " + std::to_string(id), true);
        }
        for (unsigned id : k.outside) {
            script += ";" + k.read + " " + std::to_string(id) + " buf=300";
            asked.emplace_back(k.read + " " + std::to_string(id), false);
        }
    }
    // The write-only ones: the administrator's password and a user's.
    script += ";dbset 101 " + IdsHex(std::string("Id5AdminPw", 11)) + ";uset u1 1101 " + IdsHex(std::string("Id6UserPw", 10));
    const auto out = Dd(script);
    ASSERT_EQ(out.size(), asked.size() + 4) << ::testing::PrintToString(out);
    std::vector<std::string> wrong;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const std::string code = Words(out[i + 2]).at(1);
        if ((code == "5126") == asked[i].second) wrong.push_back(asked[i].first + " -> " + out[i + 2]);
    }
    EXPECT_EQ(wrong, std::vector<std::string>{});
    EXPECT_EQ(out[asked.size() + 2], "dbset 0");
    EXPECT_EQ(out[asked.size() + 3], "uset 0");

    // A rule's graph id (its Info1, the first rule's own id) and its one-byte rule codes.
    const auto rule = Dd("open " + p + ";objid 1 Relation r;riget r 500 buf=4;riget r 500 buf=2;riget r 505 buf=1;"
                         "riget r 506 buf=1;riget r 505 buf=2");
    ASSERT_EQ(rule.size(), 7u) << ::testing::PrintToString(rule);
    const std::uint32_t id = std::uint32_t(std::stoul(Words(rule[1]).at(1)));
    const std::uint8_t le[4] = {std::uint8_t(id), std::uint8_t(id >> 8), std::uint8_t(id >> 16), std::uint8_t(id >> 24)};
    EXPECT_EQ(rule[2], "riget 0 4 " + DdHex(le, 4));
    EXPECT_EQ(rule[3], "riget 5133 4 msg=Expected buffer length is 4.");
    EXPECT_EQ(rule[4], "riget 0 1 01");
    EXPECT_EQ(rule[5], "riget 0 1 02");
    EXPECT_EQ(rule[6], "riget 5133 1 msg=Expected buffer length is 1.");

    // The server's forms: bit 0x4000 and a negative id (an object id in the
    // name's place) read without a rights check what the plain id reads with
    // one; a user holding nothing on a verified dictionary is refused the plain id.
    ASSERT_EQ(Dd("open " + p + ";set 1 6 unset")[1], "set 0");
    const auto table = Dd("open " + p + ";objid 1 Table dept");
    ASSERT_EQ(table.size(), 2u);
    const std::string byId = "#" + Words(table[1]).at(1);
    const auto forms = Dd("open " + p + " user=u1;key " + kIdsKey + ";tget dept 206 buf=2;tget dept " +
                          std::to_string(0x4000 | 206) + " buf=2;tget " + byId + " 65330 buf=2;tget " + byId +
                          " 65329 buf=4");
    ASSERT_EQ(forms.size(), 6u) << ::testing::PrintToString(forms);
    EXPECT_EQ(Words(forms[2]).at(1), "5054") << forms[2];
    EXPECT_EQ(forms[3], "tget 0 2 0200");
    EXPECT_EQ(forms[4], "tget 0 2 0200") << "65330 (-206) by the table's id";
    EXPECT_EQ(forms[5], "tget 0 4 " + DdHex(le, 4)) << "65329 (-207): the table's graph, its rule's id";
}
