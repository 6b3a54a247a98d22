// Referential-integrity rules inside the real jex: the refusals of a rule
// that cannot hold, the check of existing child rows (orphans stop the
// creation or move to a fail table), the graph ids that group the tables
// linked by rules (joined and split again, checked by the Python model of
// the file), the rule's properties, and the rules following a table to a
// new name.
#include "dictionary/dictionary_fixture.h"

#include <filesystem>
#include <set>

using namespace ddtest;

namespace {

class DictRiTest : public DictionaryTest {
protected:
    // A dictionary with JXB tables NAME (ROWS: the IDs of its rows): fields
    // ID C4, REF C4 and NAME C10; a unique order PK over ID, the primary key,
    // an order FK over REF and an order NM over NAME.
    std::string Tables(const std::string &dict, const std::vector<std::pair<std::string, std::string>> &tables)
    {
        std::string s = "create " + Path(dict) + ";open " + Path(dict);
        for (const auto &[name, rows] : tables) {
            const std::string f = Path(dict + "_" + name);
            s += ";mkfile " + f + ".jxb type=3 text=ID,C,4~REF,C,4~NAME,C,10" +
                 (rows.empty() ? std::string() : " rows=" + rows) + " idx=" + f + "_pk.jxk:PK:F1:4:6:1," + f +
                 "_fk.jxk:FK:F2:4:6:0," + f + "_nm.jxk:NM:F3:10:6:0";
            s += ";addtable " + f + ".jxb type=3 name=" + name + " idx=" + f + "_pk.jxk," + f + "_fk.jxk," + f +
                 "_nm.jxk";
            s += ";tput " + name + " 202 sz:PK";
        }
        return s;
    }
    // A child table NAME whose rows hold the foreign keys ROWS: fields REF C4
    // and NAME C10, an order FK over REF.
    std::string Child(const std::string &dict, const std::string &name, const std::string &rows)
    {
        const std::string f = Path(dict + "_" + name);
        return ";mkfile " + f + ".jxb type=3 text=REF,C,4~NAME,C,10 rows=" + rows + " idx=" + f + "_fk.jxk:FK:F1:4:6:0" +
               ";addtable " + f + ".jxb type=3 name=" + name + " idx=" + f + "_fk.jxk";
    }
    // Runs a script and expects every line up to the setup to succeed.
    std::vector<std::string> Run(const std::string &setup, std::size_t setupLines, const std::string &rest)
    {
        const auto out = Dd(setup + ";" + rest);
        EXPECT_GE(out.size(), setupLines) << ::testing::PrintToString(out);
        for (std::size_t i = 0; i < setupLines && i < out.size(); ++i)
            EXPECT_NE(out[i].find(" 0"), std::string::npos) << "setup line " << i << ": " << out[i];
        return out.size() >= setupLines ? std::vector<std::string>(out.begin() + long(setupLines), out.end())
                                         : std::vector<std::string>();
    }
    static std::size_t SetupLines(std::size_t tables) { return 2 + 3 * tables; }

    // For every rule of the dictionary: "rule info1 parentGraph childGraph";
    // and the graph of every table: "T name graph".
    std::string Graphs(const std::string &dict)
    {
        return Py("path = '" + Path(dict) + "'\n" + R"(
import struct
facts, fields, rows, index = jxy.load(path)
objs = jxy.present_rows(rows)
def u32(v): return struct.unpack('<I', v)[0] if v is not None and len(v) == 4 else 0
for r in sorted((r for r in objs.values() if r.type == 'Relation'), key=lambda r: r.name):
    p, c = objs[u32(r.slot(1))], objs[u32(r.slot(3))]
    print('R', r.name, r.info1, u32(p.slot(6)), u32(c.slot(6)), p.name, c.name)
for t in sorted((r for r in objs.values() if r.type == 'Table'), key=lambda r: r.name):
    print('T', t.name, u32(t.slot(6)))
)");
    }
};

TEST_F(DictRiTest, RulesThatCannotHoldAreRefusedAndLeaveNothing)
{
    const std::string dict = "ri_refuse.jxy";
    std::string setup = Tables(dict, {{"dept", ""}, {"emp", ""}, {"bare", ""}});
    // A table without a primary key and a DBF table with a compound index.
    setup += ";mkfile " + Path("ri_refuse_nopk.jxb") + " type=3 text=ID,C,4 idx=" + Path("ri_refuse_nopk_k.jxk") +
             ":K:F1:4:6:1;addtable " + Path("ri_refuse_nopk.jxb") + " type=3 name=nopk idx=" +
             Path("ri_refuse_nopk_k.jxk") + ";mkfile " + Path("ri_refuse_old.dbf") + " type=2 text=REF,C,4 idx=" +
             Path("ri_refuse_old_i.cdx") + ":OLD:REF:4:3:0;addtable " + Path("ri_refuse_old.dbf") +
             " type=2 name=old idx=" + Path("ri_refuse_old_i.cdx");
    struct Case {
        const char *what, *script, *answer;
    };
    const Case cases[] = {
        {"unknown child", "ricreate r dept - nothere FK 1 2",
         "ricreate 5132 msg=The foreign key table name is not in the data dictionary."},
        {"unknown parent", "ricreate r nothere - emp FK 1 2",
         "ricreate 5132 msg=The primary key table name is not in the data dictionary."},
        {"parent without primary key", "ricreate r nopk - emp FK 1 2",
         "ricreate 5131 msg=No primary key was found for the given table"},
        {"order not of the child", "ricreate r dept - emp K 1 2",
         "ricreate 5132 msg=The foreign key index is not in the data dictionary."},
        {"same order", "ricreate r dept - dept PK 1 2",
         "ricreate 5127 msg=Primary key and foreign key cannot be the same key."},
        {"wrong primary key name", "ricreate r dept NM emp FK 1 2",
         "ricreate 5143 msg=The primary key name supplied is not the primary index for the table."},
        {"update rule 0", "ricreate r dept - emp FK 0 2", "ricreate 5127 msg=Parameter 8 is not a valid update rule."},
        {"delete rule 5", "ricreate r dept - emp FK 1 5", "ricreate 5127 msg=Parameter 9 is not a valid delete rule."},
        {"key lengths differ", "ricreate r dept - emp NM 1 2",
         "ricreate 5143 msg=The primary key and foreign key are not the same length."},
        {"DBF child", "ricreate r dept - old OLD 1 2",
         "ricreate 5132 msg=The child table is not an JXB table. RI is only supported on JXB tables."},
    };
    std::string script;
    for (const Case &c : cases) script += std::string(c.script) + ";";
    script += "objid 1 Relation r;rigraph dept;rigraph emp;riparent dept";
    const auto out = Run(setup, SetupLines(3) + 4, script);
    ASSERT_EQ(out.size(), std::size(cases) + 4) << ::testing::PrintToString(out);
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(out[i], cases[i].answer) << cases[i].what;
    EXPECT_EQ(out[std::size(cases)], "objid 0") << "no rule row is left behind";
    EXPECT_EQ(out[std::size(cases) + 1], "rigraph 0 0");
    EXPECT_EQ(out[std::size(cases) + 2], "rigraph 0 0");
    EXPECT_EQ(out[std::size(cases) + 3], "riparent 0 0");
}

TEST_F(DictRiTest, OrphanedChildRowsStopTheRuleOrMoveToTheFailTable)
{
    const std::string dict = "ri_orphans.jxy";
    // emp rows 3 and 5 have no parent (5 comes first in the order), the
    // blank row 6 no foreign key (a blank text that is set is a key like any
    // other).
    const std::string setup = Tables(dict, {{"dept", "d1,d2,d3"}}) + Child(dict, "emp", "d1,d2,zz,d1,yy") +
                              Child(dict, "other", "d2,qq") + ";opentable e emp;append e;closetable e";
    const auto out = Run(setup, SetupLines(1) + 7,
                         "ricreate r1 dept - emp FK 2 2;objid 1 Relation r1"
                         ";ricreate r1 dept PK emp FK 2 2 fail=orphans;riverify"
                         ";ricreate r2 dept - other FK 1 1 skip=1;riverify;riremove r2;riverify");
    ASSERT_EQ(out.size(), 8u) << ::testing::PrintToString(out);
    EXPECT_EQ(out[0], "ricreate 5139 msg=The offending foreign key value found in row 5 of table \"emp\".");
    EXPECT_EQ(out[1], "objid 0");
    EXPECT_EQ(out[2], "ricreate 0") << "the orphans move to the fail table";
    EXPECT_EQ(out[3], "riverify 0") << "no orphan is left, the row without a key is never one";
    EXPECT_TRUE(std::filesystem::exists(Path("orphans.jxb"))) << "the fail table lies in the dictionary's folder";
    // The rows as the file holds them: the orphans live in the fail table
    // and are deleted in emp; every other row stays.
    const std::string rows = Py(R"(
import struct
def rows(path):
    data = open(path, 'rb').read()
    count = struct.unpack_from('<I', data, 24)[0]
    hl, rl = struct.unpack_from('<II', data, 32)
    nf = struct.unpack_from('<H', data, 358)[0]
    for i in range(nf):
        d = data[400 + 200 * i:600 + 200 * i]
        if d[:129].split(b'\0')[0] == b'REF':
            o, n = struct.unpack_from('<II', d, 131)
    out = []
    for r in range(count):
        rec = data[hl + r * rl:hl + (r + 1) * rl]
        out.append(('-' if rec[0] & 1 else '+') + rec[o:o + n].decode().rstrip(' \0'))
    return ' '.join(out)
print(rows(')" + Path(dict + "_emp.jxb") + R"('))
print(rows(')" + Path("orphans.jxb") + R"('))
)");
    EXPECT_EQ(rows, "+d1 +d2 -zz +d1 -yy +\n+yy +zz\n") << "fail table rows in the order's order";
    EXPECT_EQ(out[4], "ricreate 0") << "a rule made without the check";
    EXPECT_EQ(out[5], "riverify 5139 msg=The offending foreign key value found in row 2 of table \"other\".");
    EXPECT_EQ(out[6], "riremove 0");
    EXPECT_EQ(out[7], "riverify 0");
}

TEST_F(DictRiTest, GraphsJoinEveryTableOfBothAndSplitWhenARuleGoes)
{
    const std::string dict = "ri_graphs.jxy";
    const std::string setup =
        Tables(dict, {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}, {"e", ""}, {"f", ""}});
    const auto out = Run(setup, SetupLines(6),
                         "ricreate rab a - b FK 1 2;ricreate rcd c - d FK 1 2;ricreate rde d - e FK 1 2"
                         ";objid 1 Relation rab;objid 1 Relation rcd;ricreate rbc b - c FK 1 2;rigraph f");
    ASSERT_EQ(out.size(), 7u) << ::testing::PrintToString(out);
    for (int i : {0, 1, 2, 5}) EXPECT_EQ(out[i], "ricreate 0");
    const std::string ab = Words(out[3]).at(1), cd = Words(out[4]).at(1);
    EXPECT_EQ(out[6], "rigraph 0 0") << "a table of no rule is in no graph";

    // Joined: every rule and every table of both graphs carry rab's id, the
    // rule d-e too (it names neither table of the joining rule).
    std::string g = Graphs(dict);
    for (const char *r : {"rab", "rbc", "rcd", "rde"})
        EXPECT_NE(g.find(std::string("R ") + r + " " + ab + " " + ab + " " + ab), std::string::npos) << r << "\n" << g;
    for (const char *t : {"a", "b", "c", "d", "e"})
        EXPECT_NE(g.find(std::string("T ") + t + " " + ab + "\n"), std::string::npos) << t << "\n" << g;
    EXPECT_NE(g.find("T f 0\n"), std::string::npos) << g;

    // Split again: a-b keep rab's graph, c-d-e form one graph of their own.
    const auto out2 = Dd("open " + Path(dict) + ";riremove rbc;rigraph a;rigraph b;rigraph c;rigraph d;rigraph e");
    ASSERT_EQ(out2.size(), 7u) << ::testing::PrintToString(out2);
    EXPECT_EQ(out2[1], "riremove 0");
    EXPECT_EQ(out2[2], "rigraph 0 " + ab);
    EXPECT_EQ(out2[3], "rigraph 0 " + ab);
    const std::string other = Words(out2[4]).at(2);
    EXPECT_NE(other, ab);
    EXPECT_NE(other, "0");
    EXPECT_EQ(out2[5], "rigraph 0 " + other);
    EXPECT_EQ(out2[6], "rigraph 0 " + other);
    g = Graphs(dict);
    for (const char *r : {"rcd", "rde"})
        EXPECT_NE(g.find(std::string("R ") + r + " " + other + " " + other + " " + other), std::string::npos) << g;
    EXPECT_EQ(g.find("R rbc"), std::string::npos) << g;
    EXPECT_EQ(Py("print(jxy.check('" + Path(dict) + "'))").substr(0, 2), "[]") << "the file keeps its invariants";
    (void)cd;
}

TEST_F(DictRiTest, PropertiesSelfReferenceAndKeysTheRulesHold)
{
    const std::string dict = "ri_props.jxy";
    const std::string setup = Tables(dict, {{"dept", ""}, {"emp", ""}, {"dept2", ""}});
    const auto out = Run(setup, SetupLines(3),
                         "ricreate r dept PK emp FK 3 1 nokey=no_parent msg=linked"
                         ";riget r 501;riget r 502;riget r 503;riget r 504;riget r 505 buf=1;riget r 506 buf=1;riget r 507"
                         ";riget r 508;riget r 509;riparent dept;riparent emp;riorder emp FK;riorder emp NM"
                         ";tput dept 202 sz:NM;ricreate self emp PK emp FK 2 2");
    ASSERT_EQ(out.size(), 16u) << ::testing::PrintToString(out);
    EXPECT_EQ(out[0], "ricreate 0");
    EXPECT_EQ(out[1], "riget 0 5 6465707400") << "the parent table by name";
    EXPECT_EQ(out[2], "riget 0 3 504b00");
    EXPECT_EQ(out[3], "riget 0 4 656d7000");
    EXPECT_EQ(out[4], "riget 0 3 464b00");
    EXPECT_EQ(out[5], "riget 0 1 03");
    EXPECT_EQ(out[6], "riget 0 1 01");
    EXPECT_EQ(out[7], "riget 0 10 6e6f5f706172656e7400");
    EXPECT_EQ(out[8], "riget 0 7 6c696e6b656400");
    EXPECT_EQ(Words(out[9]).at(1), "5126");
    EXPECT_EQ(out[10], "riparent 0 1");
    EXPECT_EQ(out[11], "riparent 0 0");
    EXPECT_EQ(out[12], "riorder 0 1");
    EXPECT_EQ(out[13], "riorder 0 0");
    EXPECT_EQ(Words(out[14]).at(1), "5146") << "a primary key in a rule stays: " << out[14];
    EXPECT_EQ(out[15], "ricreate 0") << "a table may be its own parent through two orders";

    // After a restructure the rules of the old table name the new one and
    // keep their names.
    const auto out2 = Dd("open " + Path(dict) + ";rirecreate dept dept2;riget r 501;objid 1 Relation r;rigraph dept");
    ASSERT_EQ(out2.size(), 5u) << ::testing::PrintToString(out2);
    EXPECT_EQ(out2[1], "rirecreate 0");
    EXPECT_EQ(out2[2], "riget 0 6 646570743200");
    EXPECT_NE(out2[3], "objid 0");
    EXPECT_EQ(Py("print(jxy.check('" + Path(dict) + "'))").substr(0, 2), "[]");
}

} // namespace
