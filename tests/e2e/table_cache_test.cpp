// A table that extension code closes while its connection keeps a table
// cache (JexCacheOpenTables) stays open on the server for the connection's
// next open of it, and nothing else of it stays: its record locks are free
// for other programs at once, another client's changes made while it waited
// are what the next open reads, a file renamed or deleted under it is never
// served, and whatever needs the file exclusively on the same connection
// (an exclusive open, pack, restructure, deleting the table) first closes
// the cached opens. A table changed in an open transaction waits in the cache
// until the transaction ends instead of leaving a server handle behind.
// Outside checks: a second client's exclusive open (refused while the server
// holds the file), a byte-range lock probe, python3-dbf and python3-dbfread.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "e2e/api_script.h"
#include "e2e/module_fixture.h"
#include "support/wire_client.h"
#include "table/table_test_util.h"

namespace jextest {
namespace {

using Answer = ApiAnswer;

class TableCache : public ModuleServerTest {
protected:
    static void SetUpTestSuite() { StartWithModule(JEX_API_KDL); }

    void SetUp() override
    {
        ModuleServerTest::SetUp();
        name_ = "cache" + std::to_string(++serial_);
        MakeTable(name_, "row", 5);
    }

    // NAME C(10) with rows PREFIX0 .. PREFIXn-1.
    void MakeTable(const std::string &name, const std::string &prefix, int rows)
    {
        const std::string out = tabletest::RunPython(
            data_, "import dbf\n"
                   "t = dbf.Table('" + name + ".dbf', 'NAME C(10)', dbf_type='db3')\n"
                   "t.open(dbf.READ_WRITE)\n"
                   "for i in range(" + std::to_string(rows) + "):\n"
                   "    t.append(('" + prefix + "%d' % i,))\n"
                   "t.close()\nprint('ok')\n");
        ASSERT_NE(out.find("ok"), std::string::npos) << out;
    }

    std::string Path(const std::string &name = "") const { return data_ + "/" + (name.empty() ? name_ : name) + ".dbf"; }

    // TAB stands for this test's table path, DATA for the data folder.
    std::string Expand(std::string s) const
    {
        for (std::size_t at; (at = s.find("TAB")) != std::string::npos;) s.replace(at, 3, Path());
        for (std::size_t at; (at = s.find("DATA")) != std::string::npos;) s.replace(at, 4, data_);
        return s;
    }
    std::vector<Answer> Run(const std::string &script, WireClient *on = nullptr)
    {
        return RunApiScript(on ? *on : *c_, Expand(script));
    }
    // Every line answers 0.
    std::vector<Answer> RunOk(const std::string &script, WireClient *on = nullptr)
    {
        std::vector<Answer> a = Run(script, on);
        for (const Answer &x : a) EXPECT_EQ(x.rc, 0u) << x.line;
        return a;
    }

    // Whether another client gets the table exclusively now (the server
    // refuses it while any open of the file, cached or not, is alive).
    bool OthersGetItExclusively(const std::string &path)
    {
        WireClient other(srv_->UdpPort());
        if (!ConnectTo(other, data_ + "/other.dbf")) return false;
        Reply r;
        std::uint16_t h = 0;
        const bool ok = OpenTable(other, path, false, 2, 1, &r, &h);
        other.Disconnect();
        return ok;
    }

    // A buffer's text as the script prints it ("[text\\x20...\\0]"), blanks cut.
    static std::string Text(const Answer &a)
    {
        std::string s = a.outs.empty() ? "" : a.outs.front();
        if (s.size() >= 2 && s.front() == '[') s = s.substr(1, s.size() - 2);
        for (const char *cut : {"\\0", "\\x20"})
            for (std::size_t at; (at = s.find(cut)) != std::string::npos;) s.erase(at, std::strlen(cut));
        return s;
    }

    std::string Python(const std::string &script) { return tabletest::RunPython(data_, script); }

    static constexpr const char *kOpen = "JexOpenTable $C s:TAB n i:1 i:1 i:0 i:1 i:0 o:T\n";
    std::string name_;
    static inline int serial_ = 0;
};

// The cached table is still open on the server (another client cannot have
// it exclusively and a lookup by name finds it closed in the cache), its
// record lock went with the close, and the next open gets the same handle
// with what a second client wrote in between: the changed record, the
// appended one and the new count.
TEST_F(TableCache, KeptOpenWithoutLocksAndReadFreshWhenTakenBack)
{
    const std::vector<Answer> a = RunOk("JexConnect s:DATA/client.dbf o:C\nJexCacheOpenTables i:2\n" + std::string(kOpen) +
                                        "JexLockRecord $T i:2\nJexCloseTable $T\n");
    ASSERT_EQ(a.size(), 5u);
    const std::string handle = a[2].outs.at(0);
    const std::vector<Answer> b = Run("JexGetTableHandle25 $C s:TAB w:0\n");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].rc, 5094u) << b[0].line;
    EXPECT_NE(b[0].msg.find("Table is closed in cache."), std::string::npos) << b[0].line;
    EXPECT_FALSE(OthersGetItExclusively(Path()));
    const std::string probe = Python("import fcntl\n"
                                     "f = open('" + name_ + ".dbf', 'r+b')\n"
                                     "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1000000002)\n"
                                     "print('free')\n");
    EXPECT_NE(probe.find("free"), std::string::npos) << probe;

    // A second client of its own changes record 1 and appends one.
    WireClient second(srv_->UdpPort());
    ASSERT_TRUE(ConnectTo(second, data_ + "/second.dbf"));
    RunOk("JexConnect s:DATA/second.dbf o:C2\nJexOpenTable $C2 s:TAB n i:1 i:1 i:0 i:1 i:0 o:T2\n"
          "JexGotoRecord $T2 i:1\nJexSetString $T2 s:NAME s:changed i:7\nJexWriteRecord $T2\n"
          "JexAppendRecord $T2\nJexSetString $T2 s:NAME s:added i:5\nJexWriteRecord $T2\n"
          "JexCloseTable $T2\nJexDisconnect $C2\n",
          &second);
    second.Disconnect();

    // (The limit is the calling thread's setting: every script sets it, as
    // another worker may serve it.)
    const std::vector<Answer> c = Run("JexCacheOpenTables i:2\n" + std::string(kOpen) +
                                        "JexGetRecordCount $T i:2 w:0\nJexGetString $T s:NAME b:20 w:20 i:1\n"
                                        "JexGotoRecord $T i:6\nJexGetString $T s:NAME b:20 w:20 i:1\n"
                                        "JexCloseTable $T\nJexGetTableHandle25 $C s:TAB w:0\nJexCloseCachedTables $C\n");
    ASSERT_EQ(c.size(), 9u);
    EXPECT_EQ(c[1].outs.at(0), handle) << "the cached object serves the open";
    EXPECT_EQ(c[2].outs.at(0), "6");
    EXPECT_EQ(Text(c[3]), "changed");
    EXPECT_EQ(Text(c[5]), "added");
    EXPECT_EQ(c[7].rc, 5094u) << "closed into the cache again: " << c[7].line;
    for (std::size_t i : {0, 1, 2, 3, 4, 5, 6, 8}) EXPECT_EQ(c[i].rc, 0u) << c[i].line;
    EXPECT_TRUE(OthersGetItExclusively(Path())) << "the flush closed it on the server";
    RunOk("JexDisconnect $C\nJexCacheOpenTables i:0\n");
}

// With a limit of 2 the third close closes the oldest for good; a limit of 0
// and an exclusive table always close at once.
TEST_F(TableCache, TheLimitKeepsTheNewestAndExclusiveTablesAlwaysClose)
{
    MakeTable(name_ + "b", "b", 2);
    MakeTable(name_ + "c", "c", 2);
    MakeTable(name_ + "d", "d", 2);
    const std::string b = Path(name_ + "b"), c = Path(name_ + "c"), d = Path(name_ + "d");
    RunOk("JexConnect s:DATA/client.dbf o:C\nJexCacheOpenTables i:2\n" + std::string(kOpen) +
          "JexOpenTable $C s:" + b + " n i:1 i:1 i:0 i:1 i:0 o:B\n"
          "JexOpenTable $C s:" + c + " n i:1 i:1 i:0 i:1 i:0 o:D\n"
          "JexOpenTable $C s:" + d + " n i:1 i:1 i:0 i:1 i:1 o:E\n"
          "JexCloseTable $T\nJexCloseTable $B\nJexCloseTable $D\nJexCloseTable $E\n");
    EXPECT_TRUE(OthersGetItExclusively(Path())) << "the oldest of three went";
    EXPECT_FALSE(OthersGetItExclusively(b));
    EXPECT_FALSE(OthersGetItExclusively(c));
    EXPECT_TRUE(OthersGetItExclusively(d)) << "an exclusive table is never kept";
    RunOk("JexCacheOpenTables i:0\n" + std::string(kOpen) + "JexCloseTable $T\n");
    EXPECT_TRUE(OthersGetItExclusively(Path())) << "limit 0 keeps nothing";
    RunOk("JexDisconnect $C\n");
    EXPECT_TRUE(OthersGetItExclusively(b)) << "the connection's end closes its cache";
}

// An outside program renames the cached table's file away and puts another
// table at its path, or deletes it: the next open reads the new file, or
// fails, and never the cached one.
TEST_F(TableCache, AFileRenamedOrDeletedUnderTheCacheIsNotServed)
{
    RunOk("JexConnect s:DATA/client.dbf o:C\nJexCacheOpenTables i:3\n" + std::string(kOpen) + "JexCloseTable $T\n");
    Python("import os\nos.rename('" + name_ + ".dbf', '" + name_ + "_old.dbf')\n");
    MakeTable(name_, "fresh", 3);
    const std::vector<Answer> a = Run("JexCacheOpenTables i:3\n" + std::string(kOpen) +
                                        "JexGetRecordCount $T i:2 w:0\nJexGetString $T s:NAME b:20 w:20 i:1\n"
                                        "JexCloseTable $T\nJexGetTableHandle25 $C s:TAB w:0\n");
    ASSERT_EQ(a.size(), 6u);
    EXPECT_EQ(a[2].outs.at(0), "3");
    EXPECT_EQ(Text(a[3]), "fresh0");
    EXPECT_EQ(a[5].rc, 5094u) << "the new file's open waits in the cache: " << a[5].line;
    for (std::size_t i : {0, 1, 2, 3, 4}) EXPECT_EQ(a[i].rc, 0u) << a[i].line;

    Python("import os\nos.remove('" + name_ + ".dbf')\n");
    const std::vector<Answer> b = Run("JexCacheOpenTables i:3\n" + std::string(kOpen));
    ASSERT_EQ(b.size(), 2u);
    EXPECT_NE(b[1].rc, 0u) << "a deleted file does not open from the cache";
    const std::vector<Answer> c = Run("JexGetTableHandle25 $C s:TAB w:0\nJexDisconnect $C\nJexCacheOpenTables i:0\n");
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].rc, 5041u) << "the stale object is gone: " << c[0].line;
}

// Exclusive use on the same connection finds the file free of cached opens:
// an exclusive open and a pack, a restructure by name, and deleting a table
// whose file a cached open of a second handle held.
TEST_F(TableCache, ChangesThatNeedTheFileAloneCloseTheCachedOpensFirst)
{
    RunOk("JexConnect s:DATA/client.dbf o:C\nJexCacheOpenTables i:5\n" + std::string(kOpen) +
          "JexGotoRecord $T i:2\nJexDeleteRecord $T\nJexWriteRecord $T\nJexCloseTable $T\n"
          "JexOpenTable $C s:TAB n i:1 i:1 i:0 i:1 i:1 o:X\nJexPackTable $X\nJexCloseTable $X\n" +
          std::string(kOpen) + "JexCloseTable $T\n"
          "JexRestructureTable $C s:TAB n i:1 i:1 i:0 i:1 s:AGE,N,3,0 n n\n");
    const std::string after = Python("import dbfread\nt = dbfread.DBF('" + name_ + ".dbf')\n"
                                     "print(t.field_names, [r['NAME'] for r in t])\n");
    EXPECT_NE(after.find("['NAME', 'AGE'] ['row0', 'row2', 'row3', 'row4']"), std::string::npos) << after;

    RunOk(std::string(kOpen) + "JexOpenTable $C s:TAB n i:1 i:1 i:0 i:1 i:0 o:U\nJexCloseTable $T\nJexDeleteTable $U\n"
          "JexDisconnect $C\nJexCacheOpenTables i:0\n");
    const std::string gone = Python("import os\nprint('exists' if os.path.exists('" + name_ + ".dbf') else 'gone')\n");
    EXPECT_NE(gone.find("gone"), std::string::npos) << gone;
}

// Limit 0, a transaction: the table written in it closes without an error,
// stays open on the server while the transaction runs (the server cannot
// close it before its end) and is closed by the commit; the change is there.
TEST_F(TableCache, ATableChangedInATransactionClosesWhenTheTransactionEnds)
{
    RunOk("JexConnect s:DATA/client.dbf o:C\nJexCacheOpenTables i:0\nJexBeginTransaction $C\n" + std::string(kOpen) +
          "JexGotoRecord $T i:3\nJexSetString $T s:NAME s:intx i:4\nJexWriteRecord $T\nJexCloseTable $T\n");
    EXPECT_FALSE(OthersGetItExclusively(Path()));
    RunOk("JexCacheOpenTables i:0\nJexCommitTransaction $C\n");
    EXPECT_TRUE(OthersGetItExclusively(Path()));
    const std::string after = Python("import dbfread\nprint([r['NAME'] for r in dbfread.DBF('" + name_ + ".dbf')])\n");
    EXPECT_NE(after.find("'intx'"), std::string::npos) << after;
    RunOk("JexDisconnect $C\n");
}

// A clone is a second open of the same file with the filter and position of
// its source; an exclusive table cannot be cloned.
TEST_F(TableCache, ACloneCarriesFilterAndPositionAndExclusiveTablesRefuse)
{
    const std::vector<Answer> a = RunOk("JexConnect s:DATA/client.dbf o:C\n" + std::string(kOpen) +
                                        "JexSetFilter $T s:NAME<>'row1'\nJexGotoRecord $T i:4\nJexCloneTable $T o:K\n"
                                        "JexGetRecordNum $K i:2 w:0\nJexGetFilter $K b:40 l:40\nJexGotoTop $K\n"
                                        "JexSkip $K i:1\nJexGetString $K s:NAME b:20 w:20 i:1\n"
                                        "JexGetRecordNum $T i:2 w:0\nJexCloseTable $K\nJexCloseTable $T\n");
    ASSERT_EQ(a.size(), 13u);
    EXPECT_EQ(a[5].outs.at(0), "4");
    EXPECT_EQ(Text(a[6]), "NAME<>'row1'");
    EXPECT_EQ(Text(a[9]), "row2") << "the clone's filter hides row1";
    EXPECT_EQ(a[10].outs.at(0), "4") << "the source stays where it was";
    const std::vector<Answer> b = Run("JexOpenTable $C s:TAB n i:1 i:1 i:0 i:1 i:1 o:X\nJexCloneTable $X o:K\n"
                                      "JexGetRecordNum $X i:2 w:0\nJexCloseTable $X\nJexDisconnect $C\n");
    ASSERT_EQ(b.size(), 5u);
    EXPECT_EQ(b[1].rc, 5064u) << b[1].line;
    EXPECT_NE(b[1].msg.find("Table cannot be cloned."), std::string::npos) << b[1].line;
    EXPECT_EQ(b[2].rc, 0u);
}

// A lookup by name finds the open table of a file before a cached open of
// it; a clone opens the source's index files again.
TEST_F(TableCache, LookupsPreferTheOpenTableAndClonesReopenIndexFiles)
{
    const std::string ntx = data_ + "/" + name_ + "n.ntx";
    const std::vector<Answer> a = RunOk(
        "JexConnect s:DATA/client.dbf o:C\nJexCacheOpenTables i:3\n"
        "JexOpenTable $C s:TAB n i:1 i:1 i:0 i:1 i:1 o:X\nJexCreateIndex $X s:" + ntx + " n s:NAME n n i:0 o:O\n"
        "JexCloseTable $X\n" + std::string(kOpen) +
        "JexOpenTable $C s:TAB n i:1 i:1 i:0 i:1 i:0 o:U\nJexCloseTable $T\n"
        "JexGetTableHandle25 $C s:TAB w:0\nJexOpenIndex $U s:" + ntx + " b:8 l:2\nJexCloneTable $U o:K\n"
        "JexGetNumIndexes $K l:0\nJexCloseTable $K\nJexCloseTable $U\nJexDisconnect $C\nJexCacheOpenTables i:0\n");
    ASSERT_EQ(a.size(), 16u);
    EXPECT_EQ(a[8].outs.at(0), a[6].outs.at(0)) << "the open handle, not the cached one";
    EXPECT_EQ(a[11].outs.at(0), "1") << "the clone has the index file";
}

// A table whose file refuses writing opens read-only instead.
TEST_F(TableCache, AFileThatRefusesWritingOpensReadOnly)
{
    Python("import os\nos.chmod('" + name_ + ".dbf', 0o444)\n");
    const std::vector<Answer> a = Run("JexConnect s:DATA/client.dbf o:C\n" + std::string(kOpen) +
                                      "JexGetTableRights $T l:0\nJexGotoRecord $T i:1\n"
                                      "JexSetString $T s:NAME s:no i:2\nJexWriteRecord $T\nJexCloseTable $T\nJexDisconnect $C\n");
    Python("import os\nos.chmod('" + name_ + ".dbf', 0o644)\n");
    ASSERT_EQ(a.size(), 8u);
    EXPECT_EQ(a[1].rc, 0u) << a[1].line;
    EXPECT_NE(a[4].rc + a[5].rc, 0u) << "no write reaches the file: " << a[4].line << " / " << a[5].line;
    const std::string rows = Python("import dbfread\nprint([r['NAME'] for r in dbfread.DBF('" + name_ + ".dbf')])\n");
    EXPECT_NE(rows.find("'row0'"), std::string::npos) << rows;
}

} // namespace
} // namespace jextest
