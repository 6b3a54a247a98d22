// Object lists of request 89 show a logged-in dictionary user only what he
// may see: tables, views, procedures and links need a right on themselves
// while access rights are verified (and are all listed when they are not);
// a relation needs ALTER or DROP on both its tables and a trigger on its
// table, verified or not; the fields and indexes of a table are listed only
// to a user with a right on the table. The user holds rights on one object
// of each kind and none on another.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/dict_login_support.h"
#include "e2e/e2e_fixture.h"
#include "support/server_process.h"
#include "support/wire_client.h"

namespace {

using namespace jextest;

// Little-endian hex of a u32 for a property slot.
std::string Hex32(std::uint32_t v)
{
    static const char k[] = "0123456789abcdef";
    std::string s = "hex:";
    for (int i = 0; i < 4; ++i, v >>= 8) s += {k[(v >> 4) & 15], k[v & 15]};
    return s;
}

class DictFindRights : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        srv_ = dictlogin::StartServerMaking(&data_, [](WireClient &admin) {
            MakeDictionary(admin, Path(true), true);
            MakeDictionary(admin, Path(false), false);
        });
        ASSERT_NE(srv_, nullptr);
    }
    static void TearDownTestSuite() { dictlogin::StopServer(srv_); }
    static std::string Path(bool verified) { return data_ + (verified ? "/verified.jxy" : "/open.jxy"); }

    // The objects (by name: their ids) and ann's rights on them:
    //   tables ta (SELECT), tb (none), tc and td (ALTER); views va (SELECT),
    //   vb; procedures pa (EXECUTE), pb; links la (ACCESS), lb;
    //   relations ra tc->td, rb tc->ta, rc tc->(none stored);
    //   triggers gra on tc, grb on ta; fields fa1, fa2 of ta, fb1 of tb.
    static void MakeDictionary(WireClient &admin, const std::string &path, bool verified)
    {
        std::string s = "create " + path + ";open " + path + ";key " + dictlogin::kKey + ";dbset 103 u16:1";
        if (verified) s += ";set 1 6 unset";
        s += ";mkuser ann pw=a1";
        for (const char *o : {"Table ta", "Table tb", "Table tc", "Table td", "View va", "View vb", "StoredProc pa",
                              "StoredProc pb", "LinkedDD la", "LinkedDD lb", "Relation ra", "Relation rb",
                              "Relation rc", "Trigger gra", "Trigger grb"})
            s += std::string(";obj 1 ") + o;
        std::map<std::string, std::uint32_t> id = Ids(admin, s);
        ASSERT_EQ(id.size(), 15u);
        std::ostringstream t;
        t << "open " << path << ";obj " << id["ta"] << " Field fa1;obj " << id["ta"] << " Field fa2;obj " << id["tb"]
          << " Field fb1";
        const std::map<std::string, std::uint32_t> fields = Ids(admin, t.str());
        ASSERT_EQ(fields.size(), 3u);
        std::ostringstream g;
        g << "open " << path << ";info " << fields.at("fa1") << " 1 0;info " << fields.at("fa2") << " 2 0;info "
          << fields.at("fb1") << " 1 0"
          << ";grant 1 ta - ann 1;grant 1 tc - ann 256;grant 1 td - ann 256;grant 6 va - ann 1"
          << ";grant 10 pa - ann 4;grant 12 la - ann 64"
          << ";set " << id["ra"] << " 1 " << Hex32(id["tc"]) << ";set " << id["ra"] << " 3 " << Hex32(id["td"])
          << ";set " << id["rb"] << " 1 " << Hex32(id["tc"]) << ";set " << id["rb"] << " 3 " << Hex32(id["ta"])
          << ";set " << id["rc"] << " 1 " << Hex32(id["tc"]) << ";info " << id["gra"] << " " << id["tc"]
          << " 0;info " << id["grb"] << " " << id["ta"] << " 0";
        dictlogin::Script(admin, g.str());
    }
    // Runs a script whose "obj" lines answer "obj 0 ID": the ids by name.
    static std::map<std::string, std::uint32_t> Ids(WireClient &admin, const std::string &script)
    {
        Reply r;
        EXPECT_TRUE(RunTestEntry(admin, "dd_script", script, &r));
        std::vector<std::string> names;
        std::istringstream parts(script);
        for (std::string op; std::getline(parts, op, ';');)
            if (op.rfind("obj ", 0) == 0) names.push_back(op.substr(op.rfind(' ') + 1));
        std::map<std::string, std::uint32_t> ids;
        std::size_t k = 0;
        for (const std::string &l : dictlogin::Lines(r)) {
            std::istringstream w(l);
            std::string op, code;
            std::uint32_t n = 0;
            w >> op >> code;
            EXPECT_EQ(code, "0") << l;
            if (op == "obj" && (w >> n) && k < names.size()) ids[names[k++]] = n;
        }
        return ids;
    }

    static inline ServerProcess *srv_ = nullptr;
    static inline std::string data_;
};

struct ListCase {
    const char *name;
    std::uint8_t sub;
    const char *parent;   // the table of a field or index list
    const char *verified;   // what ann sees with access rights verified
    const char *open;       // and without
};
void PrintTo(const ListCase &c, std::ostream *os) { *os << c.name; }

const ListCase kLists[] = {
    {"Tables", 4, "", "ta;tc;td", "ta;tb;tc;td"},
    {"Views", 9, "", "va", "va;vb"},
    {"TablesAndViews", 10, "", "ta;tc;td;va", "ta;tb;tc;td;va;vb"},
    {"Procedures", 11, "", "pa", "pa;pb"},
    {"Links", 25, "", "la", "la;lb"},
    // Links that cannot be opened stand for no tables.
    {"TablesViewsAndLinkedTables", 18, "", "ta;tc;td;va", "ta;tb;tc;td;va;vb"},
    {"Relations", 14, "", "ra;rc", "ra;rc"},
    {"Triggers", 24, "", "gra", "gra"},
    {"FieldsOfATableWithARight", 7, "ta", "fa1;fa2", "fa1;fa2"},
    {"FieldsOfATableWithout", 7, "tb", "", "fb1"},
    {"Users", 27, "", "ann", "ann"},
};

class DictFindRightsLists : public DictFindRights, public testing::WithParamInterface<ListCase> {};

TEST_P(DictFindRightsLists, ShowOnlyWhatTheUserMaySee)
{
    const ListCase &c = GetParam();
    for (const bool verified : {true, false}) {
        WireClient w(srv_->UdpPort());
        dictlogin::Login l;
        l.path = Path(verified);
        l.user = "ann";
        l.password = "a1";
        l.seed = std::uint8_t(c.sub + (verified ? 100 : 0));
        ASSERT_EQ(dictlogin::DatagramLogin(w, l).loginStatus, 0u) << verified;
        const dictlogin::Ans89 a = dictlogin::Ask89(w, c.sub, 0, 1, 1000, 0, {c.parent});
        EXPECT_EQ(a.status, 0u) << verified;
        EXPECT_EQ(std::string(a.data.begin(), a.data.end()), verified ? c.verified : c.open)
            << (verified ? "rights verified" : "rights not verified");
        w.Disconnect();
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DictFindRightsLists, testing::ValuesIn(kLists),
                         [](const testing::TestParamInfo<ListCase> &i) { return std::string(i.param.name); });

} // namespace
