// A dictionary user whose work areas are attached to a rule graph goes
// silent and the watch dog ends it: its graph goes with it, on the watch
// dog's thread. Afterwards nothing of it is left behind: another client opens
// every table of the graph exclusively (no copy of the graph holds one open),
// a third user's writes are enforced by the rules as before (a RESTRICT
// refuses, a CASCADE reaches the child, so no index lock of the graph is
// left held), python3 reads the rows the rules leave, and the server logs
// no error and stops cleanly. Once after plain writes, once in the middle of
// a transaction whose cascade locked a child.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/dict_login_support.h"
#include "e2e/dict_ri_support.h"
#include "e2e/e2e_fixture.h"
#include "e2e/txn_support.h"
#include "runtime/status_record.h"
#include "support/server_process.h"
#include "support/wire_client.h"
#include "table/table_test_util.h"

namespace {

using namespace jextest;
using txn::GoTo;
using txn::Txn;

// JXB records: the status byte and the owner, then ID C4, REF C4, NAME C10.
constexpr std::size_t kRef = 9;

Bytes With(Bytes rec, std::size_t at, const std::string &value)
{
    for (std::size_t i = 0; i < 4 && at + i < rec.size(); ++i) rec[at + i] = i < value.size() ? std::uint8_t(value[i]) : ' ';
    return rec;
}

// Request 97: the table by its dictionary name, with every right, shared or
// exclusively; the work area's handle, 0 when refused (*status says why).
std::uint16_t OpenByName(WireClient &c, const std::string &name, bool exclusive, std::uint32_t *status)
{
    Bytes h(12, 0);
    h[0] = 97;
    PutLe16(h, 3, exclusive ? 1 : 0);
    h[11] = 15;
    Bytes d(11, 0);
    d.insert(d.end(), name.begin(), name.end());
    d.push_back(0);
    Reply r;
    *status = 0xFFFFFFFFu;
    if (!c.Request(h, d, &r)) return 0;
    *status = r.status;
    return r.status == 0 && r.header.size() >= 14 ? GetLe16(r.header, 12) : 0;
}

struct Case {
    const char *name;
    bool inTransaction;   // the silent user's last write is a cascade of an open transaction
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class DictRiWatchDog : public ServerProcessTest<testing::TestWithParam<Case>> {
protected:
    void SetUp() override
    {
        srv_.SetEnv("JEX_TEST_MODULE", JEX_TEST_KDL);
        srv_.SetDword("FLUSH_FREQUENCY", 1000);   // one-second ticks
        srv_.SetDword("CLIENT_TIMEOUT", 10);      // a client idle for a tick goes
        srv_.SetText("LAN_IP_ADDRESS", "127.0.0.1");
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        // Parent A; B follows A's key by CASCADE, C by RESTRICT. The rows go
        // in while the tables are free, then the dictionary takes them.
        WireClient admin(srv_.UdpPort());
        ASSERT_TRUE(ConnectTo(admin, data_ + "/free.dbf"));
        const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
            {"a", {"p1 - na1", "p2 - na2", "p3 - na3"}}, {"b", {"b1 p2 nb1", "b2 p3 nb2"}}, {"c", {"c1 p1 nc1"}}};
        std::string fill = "new|", dd = "create " + Dict() + ";open " + Dict() + ";key " + dictlogin::kKey + ";mkuser cid pw=c3";
        for (const auto &[t, list] : rows) {
            const std::string f = File(t);
            dd += ";mkfile " + f + ".jxb type=3 text=ID,C,4~REF,C,4~NAME,C,10 idx=" + f + "_pk.jxk:PK:F1:4:6:1," + f +
                  "_fk.jxk:FK:F2:4:6:0";
            fill += "open " + t + " " + f + ".jxb type=3 excl;index " + f + "_pk.jxk kind=6;index " + f + "_fk.jxk kind=6;";
            for (const std::string &row : list) {
                const std::vector<std::string> w = Words(row);
                fill += "appendrec;set ID string " + w[0] + ";" + (w[1] == "-" ? "" : "set REF string " + w[1] + ";") +
                        "set NAME string " + w[2] + ";flush;";
            }
            fill += "close;";
        }
        ASSERT_NO_FATAL_FAILURE(dictlogin::Script(admin, dd));
        Reply r;
        ASSERT_TRUE(RunTestEntry(admin, "kdl_tables", fill, &r));
        ASSERT_EQ(r.status, 0u);
        for (const std::string &l : dictlogin::Lines(r)) ASSERT_EQ(Words(l).size() > 1 ? Words(l)[1] : "", "0") << l;
        std::string add = "open " + Dict();
        for (const auto &[t, list] : rows) {
            const std::string f = File(t);
            add += ";addtable " + f + ".jxb type=3 name=" + t + " idx=" + f + "_pk.jxk," + f + "_fk.jxk;tput " + t +
                   " 202 sz:PK;grant 1 " + t + " - cid 0xFFFFFFFF";
        }
        add += ";ricreate r1 a PK b FK 1 1;ricreate r2 a PK c FK 2 2";
        ASSERT_NO_FATAL_FAILURE(dictlogin::Script(admin, add));
        admin.Disconnect();
        before_ = Rows();
        ASSERT_EQ(before_, "a: p1 - na1\na: p2 - na2\na: p3 - na3\nb: b1 p2 nb1\nb: b2 p3 nb2\nc: c1 p1 nc1\n");
    }

    std::string Dict() const { return data_ + "/ri.jxy"; }
    std::string File(const std::string &t) const { return data_ + "/ri_" + t; }

    static std::vector<std::string> Words(const std::string &s)
    {
        std::vector<std::string> v;
        std::istringstream in(s);
        for (std::string w; in >> w;) v.push_back(w);
        return v;
    }

    std::unique_ptr<WireClient> User(std::uint8_t seed)
    {
        auto w = std::make_unique<WireClient>(srv_.UdpPort());
        dictlogin::Login l;
        l.path = Dict();
        l.user = "cid";
        l.password = "c3";
        l.seed = seed;
        EXPECT_EQ(dictlogin::DatagramLogin(*w, l).loginStatus, 0u);
        return w;
    }

    // The code word of a test entry's last answer line.
    static std::string Run(WireClient &c, const std::string &entry, const std::string &script)
    {
        Reply r;
        if (!RunTestEntry(c, entry, script, &r) || r.status != 0) return "none";
        const std::vector<std::string> lines = dictlogin::Lines(r);
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (Words(*it).size() > 1) return Words(*it)[1];
        return "none";
    }

    // The entries of every group of the status record in use (all of them
    // unknown when the record cannot be read).
    std::vector<std::uint32_t> InUse()
    {
        std::uint8_t rec[MGMT_STATUS_RECORD_SIZE];
        std::vector<std::uint32_t> v(MGMT_GROUP_COUNT, 0xFFFFFFFFu);
        if (!srv_.ReadStatusRecord(rec)) return v;
        for (std::uint32_t g = 0; g < MGMT_GROUP_COUNT; ++g) v[g] = plat::GetU32(rec + MSR_COUNTERS + 16 * g);
        return v;
    }

    // Live rows of every table as python3 reads the files.
    std::string Rows() const
    {
        return JxbRuleRows(data_, {{"a", File("a") + ".jxb"}, {"b", File("b") + ".jxb"}, {"c", File("c") + ".jxb"}});
    }

    // What the error log holds: one line per entry, code and source.
    std::string ErrorLog() const
    {
        const std::string log = srv_.Logs() + "/jex_err.dbf";
        if (!std::filesystem::exists(log)) return "";
        return tabletest::RunPython(data_, "import dbfread\nfor r in dbfread.DBF('" + log +
                                               "'):\n    print(r['ERROR_CODE'], r['JEX_SOURCE'], r['SRC_LINE'], "
                                               "r['CNNCT_NUM'], r['FILENAME'])\n");
    }

    std::string before_;
};

TEST_P(DictRiWatchDog, DroppedUserLeavesNoCopyLockOrErrorAndTheRulesHold)
{
    const Case &k = GetParam();
    std::uint32_t st = 0;
    {
        // The silent user attaches A and B: a refused write shows the rules
        // apply to its work areas, a foreign key moved and back takes the
        // graph's index locks.
        auto silent = User(3);
        const std::uint16_t ha = OpenByName(*silent, "a", false, &st);
        ASSERT_NE(ha, 0u) << st;
        const std::uint16_t hb = OpenByName(*silent, "b", false, &st);
        ASSERT_NE(hb, 0u) << st;
        const Bytes b1 = GoTo(*silent, hb, 1, &st);
        ASSERT_EQ(st, 0u);
        EXPECT_NE(LockedWrite(*silent, hb, 1, With(b1, kRef, "zz")), 0u) << "no parent zz";
        EXPECT_EQ(LockedWrite(*silent, hb, 1, With(b1, kRef, "p3")), 0u);
        EXPECT_EQ(LockedWrite(*silent, hb, 1, b1), 0u);
        const Bytes a1 = GoTo(*silent, ha, 1, &st);
        ASSERT_EQ(st, 0u);
        EXPECT_EQ(LockedWrite(*silent, ha, 1, a1), 0u);
        if (k.inTransaction) {
            // p3 goes and its child b2 with it, locked until the
            // transaction ends: the drop rolls both back.
            ASSERT_EQ(Txn(*silent, 1), 0u);
            Bytes a3 = GoTo(*silent, ha, 3, &st);
            ASSERT_EQ(st, 0u);
            a3[0] |= 1;
            ASSERT_EQ(LockedWrite(*silent, ha, 3, a3), 0u);
            const Bytes b2 = GoTo(*silent, hb, 2, &st);
            ASSERT_EQ(st, 0u);
            ASSERT_FALSE(b2.empty());
            EXPECT_EQ(b2[0] & 1, 1) << "the cascade deleted b2 in the transaction";
        }
        // Silent from here: the watch dog ends the connection.
        std::vector<std::uint32_t> used;
        ASSERT_TRUE(WaitFor([&] { return (used = InUse())[MGMT_GROUP_CONNECTIONS] == 0; }, 15000))
            << "the silent user was not dropped";
        // Nothing of it is left: no work area, table, index file or lock.
        for (const auto g : {MGMT_GROUP_WORKAREAS, MGMT_GROUP_TABLES, MGMT_GROUP_INDEXES, MGMT_GROUP_LOCKS}) {
            EXPECT_EQ(used[g], 0u) << "group " << g;
        }
    }
    EXPECT_EQ(Rows(), before_) << "the drop keeps what was committed and nothing else";

    // Every table of the graph opens exclusively at once.
    {
        auto other = User(5);
        for (const char *t : {"a", "b", "c"}) {
            EXPECT_NE(OpenByName(*other, t, true, &st), 0u) << t << " is still held open: " << st;
        }
        EXPECT_TRUE(other->Disconnect());
    }

    // A third client's writes, through the engine on a dictionary
    // connection of its own: the RESTRICT refuses, the CASCADEs reach B.
    WireClient third(srv_.UdpPort());
    ASSERT_TRUE(ConnectTo(third, data_ + "/client.dbf"));
    Reply r;
    ASSERT_TRUE(RunTestEntry(third, "dd_script", "open " + Dict() + ";objid 1 Table a;objid 1 Table b;objid 1 Table c", &r));
    const std::vector<std::string> ids = dictlogin::Lines(r);
    ASSERT_EQ(ids.size(), 4u);
    std::string open = "t|new|";
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string t(1, char('a' + i)), f = File(t);
        open += "open " + t + " " + f + ".jxb type=3 dd=" + Words(ids[i + 1]).back() + ";index " + f +
                "_pk.jxk kind=6;index " + f + "_fk.jxk kind=6;";
    }
    EXPECT_EQ(Run(third, "kdl_tables_of", open), "0");
    EXPECT_EQ(Run(third, "dd_trigger", "attach " + Dict()), "0");
    for (const char *t : {"a", "b", "c"}) EXPECT_EQ(Run(third, "dd_rirun", "mark " + File(t) + ".jxb " + t), "0");
    EXPECT_EQ(Run(third, "kdl_tables_of", "t|use a;locate NAME = na1;delete;flush"), "5141") << "c1 keeps p1";
    Run(third, "kdl_tables_of", "t|use a;cancel");
    EXPECT_EQ(Run(third, "kdl_tables_of", "t|use a;locate NAME = na2;set ID string p9;flush"), "0");
    EXPECT_EQ(Run(third, "kdl_tables_of", "t|use a;locate NAME = na3;delete;flush"), "0");
    Run(third, "kdl_tables_of", "t|end|close");
    EXPECT_EQ(Run(third, "dd_trigger", "detach"), "0");
    EXPECT_TRUE(third.Disconnect());
    EXPECT_EQ(Rows(), "a: p1 - na1\na: p9 - na2\nb: b1 p9 nb1\nc: c1 p1 nc1\n");

    EXPECT_TRUE(srv_.Stop()) << srv_.Stderr();
    EXPECT_EQ(ErrorLog(), "") << srv_.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Drops, DictRiWatchDog,
                         testing::Values(Case{"AfterWrites", false}, Case{"InATransaction", true}),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
