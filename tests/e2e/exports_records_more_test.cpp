// Record, expression and restructure exports of the second half that rest on
// engine operations of their own: reading records into the cache, time
// text, recall of every record, the last autoincrement value, parsed
// expressions and the long and short name forms of a JXB table. Results are
// checked against python3-dbfread's reading of the files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/api_script.h"
#include "e2e/e2e_fixture.h"
#include "e2e/module_fixture.h"
#include "support/server_process.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

class ApiMore : public ModuleServerTest {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_API_KDL);
        if (!srv_ || !srv_->Running()) return;
        const std::string fx = JEX_FIXTURES_DIR;
        for (const char *to : {"del", "held"}) {
            for (const char *e : {".dbf", ".dbt"})
                std::filesystem::copy_file(fx + "/tntx" + e, data_ + "/" + to + e);
            std::filesystem::copy_file(fx + "/tntx_name.ntx", data_ + "/" + to + "_name.ntx");
        }
        for (const char *e : {".dbf", ".fpt", ".cdx"}) std::filesystem::copy_file(fx + "/tcdx" + e, data_ + "/delc" + e);
        const std::string out = Python(
            "import dbf\n"
                   "for n in ('people', 'recall'):\n"
                   "    t = dbf.Table(n + '.dbf', 'NAME C(10); AGE N(3,0)', dbf_type='db3')\n"
                   "    t.open(dbf.READ_WRITE)\n"
                   "    for i in range(20):\n"
                   "        t.append(('row%02d' % i, i))\n"
                   "    for i, r in enumerate(t):\n"
                   "        if n == 'recall' and i % 4 == 1: dbf.delete(r)\n"
                   "    t.close()\n"
                   "print('ok')\n");
        ASSERT_NE(out.find("ok"), std::string::npos) << out;
    }
    std::vector<ApiAnswer> Api(std::string script)
    {
        for (std::size_t at; (at = script.find("DATA")) != std::string::npos;) script.replace(at, 4, data_);
        return RunApiScript(*c_, "JexConnect s:DATA/client.dbf o:C\n" + script + "\nJexDisconnect $C\n");
    }
    // The outputs as the library prints them, blanks and NULs spelled out.
    static std::string Out(const ApiAnswer &a)
    {
        std::string s;
        for (const std::string &o : a.outs) s += (s.empty() ? "" : " ") + o;
        return s;
    }
};

} // namespace

// A read positions on the record asked for in either direction and through
// an order; the found flag is cleared; a direction other than 1 and 2 is
// refused naming the Part's parameter.
TEST_F(ApiMore, ReadRecordsPositionsOnTheRecordAskedFor)
{
    const std::vector<ApiAnswer> a = Api("JexOpenTable $C s:DATA/people.dbf n i:1 i:1 i:0 i:1 i:0 o:T\n"
                                         "JexReadRecords $T i:7 i:1\nJexGetRecordNum $T i:1 w:0\n"
                                         "JexGetField $T s:NAME b:16 w:16 i:0\n"
                                         "JexReadRecords $T i:15 i:2\nJexGetRecordNum $T i:1 w:0\n"
                                         "JexReadRecords $T i:15 i:2\nJexGetRecordNum $T i:1 w:0\n"
                                         "JexIsFound $T l:9\n"
                                         "JexReadRecords $T i:3 i:3\nJexReadRecords $C i:3 i:1\n"
                                         "JexCloseTable $T");
    ASSERT_GE(a.size(), 13u);
    for (std::size_t i = 1; i <= 9; ++i) EXPECT_EQ(a[i].rc, 0u) << a[i].line;
    EXPECT_EQ(Out(a[3]), "7");
    EXPECT_EQ(Out(a[4]), "[row06\\x20\\x20\\x20\\x20\\x20\\0] 10") << a[4].line;
    EXPECT_EQ(Out(a[6]), "15");
    EXPECT_EQ(Out(a[8]), "15") << "the current record is read from nowhere";
    EXPECT_EQ(Out(a[9]), "0");
    EXPECT_EQ(a[10].rc, 5019u);
    EXPECT_NE(a[10].msg.find("Parameter 4"), std::string::npos);
    EXPECT_EQ(a[11].rc, 5018u);
}

// Time fields read back as time text; the last autoincrement value is the
// one the last append gave; a parsed expression evaluates on each record in
// the table's key form and is refused once freed; JXB expressions take
// column numbers in their short form and names in their long form, quoted
// literals left alone.
TEST_F(ApiMore, TimeTextAutoincrementParsedExpressionsAndNameForms)
{
    const std::vector<ApiAnswer> a = Api(
        "JexCreateTable $C s:DATA/kinds.jxb n i:3 i:1 i:0 i:1 i:0 s:Name,Character,6;LastName,Character,6;TM,Time;"
        "ID,Autoinc o:J\n"
        "JexAppendRecord $J\nJexSetMilliseconds $J s:TM i:3723004\nJexSetField $J s:Name s:ab i:2\n"
        "JexWriteRecord $J\nJexAppendRecord $J\nJexWriteRecord $J\n"
        "JexGetLastAutoinc $J w:0\nJexGotoTop $J\nJexGetTime $J s:TM b:32 l:32\n"
        "JexExpressionLongToShort $J s:UPPER(LastName)+Name+'Name' b:64 l:64\n"
        "JexExpressionShortToLong $J s:UPPER(F2)+F1+'F1'+F12 b:64 l:64\n"
        "JexExpressionLongToShort $J s:Name b:2 l:2\n"
        "JexExpressionLongToShort $J s:Name b:3 l:3\n"
        "JexParseExpr $J s:UPPER(Name)+LastName q:G l:0\nJexEvalExpr $J *G b:32 l:32\nJexFreeExpr $J *G\n"
        "JexCloseTable $J\n"
        "JexOpenTable $C s:DATA/people.dbf n i:1 i:1 i:0 i:1 i:0 o:T\n"
        "JexParseExpr $T s:NAME+'x' q:E l:0\nJexGotoRecord $T i:3\nJexEvalExpr $T *E b:32 l:32\n"
        "JexParseExpr $T s:AGE>3 q:F l:0\n"
        "JexExpressionLongToShort $T s:NAME+F1 b:32 l:32\n"
        "JexFreeExpr $T *E\nJexEvalExpr $T *E b:32 l:32\nJexFreeExpr $T *E\nJexFreeExpr $T *F\n"
        "JexCloseTable $T");
    ASSERT_GE(a.size(), 30u);
    for (std::size_t i = 1; i <= 8; ++i) EXPECT_EQ(a[i].rc, 0u) << a[i].line;
    EXPECT_EQ(Out(a[8]), "2") << a[8].line;
    EXPECT_EQ(a[10].rc, 0u) << a[10].line;
    EXPECT_EQ(Out(a[10]), "[01:02:03\\x20AM\\0] 11") << a[10].line;
    EXPECT_EQ(Out(a[11]), "[UPPER(F2)+F1+'Name'\\0] 19") << a[11].line;
    EXPECT_EQ(Out(a[12]), "[UPPER(LastName)+Name+'F1'+F12\\0] 29") << a[12].line;
    EXPECT_EQ(a[13].rc, 5005u);
    EXPECT_EQ(Out(a[13]).substr(Out(a[13]).size() - 2), " 3") << "the needed length: text and NUL " << a[13].line;
    EXPECT_EQ(a[14].rc, 0u);
    EXPECT_EQ(Out(a[14]), "[F1\\0] 2") << a[14].line;
    EXPECT_EQ(a[15].rc, 0u) << "a JXB expression parses in its short form " << a[15].line;
    // The empty LastName of a JXB record holds zero bytes.
    EXPECT_EQ(Out(a[16]), "[AB\\x20\\x20\\x20\\x20\\0] 12") << a[16].line;
    EXPECT_EQ(a[20].rc, 0u) << a[20].line;
    EXPECT_EQ(Out(a[20]), "4") << "a character result: " << a[20].line;
    EXPECT_EQ(a[22].rc, 0u) << a[22].line;
    EXPECT_EQ(Out(a[22]), "[row02\\x20\\x20\\x20\\x20\\x20x] 11") << a[22].line;
    EXPECT_EQ(a[23].rc, 0u);
    EXPECT_EQ(Out(a[23]), "1") << "a logical result: " << a[23].line;
    EXPECT_EQ(Out(a[24]), "[NAME+F1\\0] 7") << "other tables keep their names " << a[24].line;
    EXPECT_EQ(a[25].rc, 0u);
    EXPECT_EQ(a[26].rc, 5021u) << "freed: " << a[26].line;
    EXPECT_NE(a[26].msg.find("Parameter 2"), std::string::npos);
    EXPECT_EQ(a[27].rc, 5021u) << "freed twice: " << a[27].line;
    EXPECT_EQ(a[28].rc, 0u);
}

// Every deleted record is recalled (dbfread sees them all live, none
// lost); a shared table is refused.
TEST_F(ApiMore, RecallAllRecordsLeavesEveryRecordLive)
{
    const std::vector<ApiAnswer> a = Api("JexOpenTable $C s:DATA/recall.dbf n i:1 i:1 i:0 i:1 i:0 o:T\n"
                                         "JexRecallAllRecords $T\nJexCloseTable $T\n"
                                         "JexOpenTable $C s:DATA/recall.dbf n i:1 i:1 i:0 i:1 i:1 o:T\n"
                                         "JexRecallAllRecords $T\nJexCloseTable $T");
    ASSERT_GE(a.size(), 7u);
    EXPECT_EQ(a[2].rc, 5067u) << a[2].line;
    EXPECT_EQ(a[5].rc, 0u) << a[5].line;
    const std::string py = Python("import dbfread\n"
                                                       "t = dbfread.DBF('recall.dbf', load=True)\n"
                                                       "print(len(t.records), len(t.deleted),"
                                                       " [r['NAME'] for r in t.records][:3])\n");
    EXPECT_EQ(py, "20 0 ['row00', 'row01', 'row02']\n");
}

// A deleted table takes its memo file, the index files it had open and its
// structural index with it; a table another client holds open is refused
// and every file stays.
TEST_F(ApiMore, DeleteTableRemovesTheTableWithItsMemoAndIndexFiles)
{
    WireClient other(srv_->UdpPort());
    ASSERT_TRUE(ConnectTo(other, data_ + "/other.dbf"));
    Reply r;
    std::uint16_t h = 0;
    ASSERT_TRUE(OpenShared(other, data_ + "/held.dbf", 2, 1, &r, &h)) << r.status;
    const std::vector<ApiAnswer> a = Api("JexOpenTable $C s:DATA/del.dbf n i:1 i:1 i:0 i:1 i:0 o:D\n"
                                         "JexOpenIndex $D s:DATA/del_name.ntx b:64 l:16\nJexDeleteTable $D\n"
                                         "JexOpenTable $C s:DATA/delc.dbf n i:2 i:1 i:0 i:1 i:0 o:D\n"
                                         "JexDeleteTable $D\n"
                                         "JexOpenTable $C s:DATA/held.dbf n i:1 i:1 i:0 i:1 i:0 o:D\n"
                                         "JexOpenIndex $D s:DATA/held_name.ntx b:64 l:16\nJexDeleteTable $D");
    ASSERT_GE(a.size(), 9u);
    for (std::size_t i : {1, 2, 3, 4, 5, 6, 7}) EXPECT_EQ(a[i].rc, 0u) << a[i].line;
    for (const char *f : {"del.dbf", "del.dbt", "del_name.ntx", "delc.dbf", "delc.fpt", "delc.cdx"})
        EXPECT_FALSE(std::filesystem::exists(data_ + "/" + f)) << f;
    EXPECT_EQ(a[8].rc, 5054u) << a[8].line;
    for (const char *f : {"held.dbf", "held.dbt", "held_name.ntx"})
        EXPECT_TRUE(std::filesystem::exists(data_ + "/" + f)) << f;
    other.Disconnect();
}

// On a connection in a dictionary mode (the SQL engine's kind) a conversion
// makes its new table itself and copies into it; a copy names a table that
// is there already and copies into it.
TEST_F(ApiMore, ConversionsAndCopiesOnADictionaryModeConnection)
{
    const std::string made = Python("import dbf\n"
                                    "dbf.Table('share_into.dbf', 'NAME C(10); AGE N(3,0)', dbf_type='db3').close()\n"
                                    "print('ok')\n");
    ASSERT_NE(made.find("ok"), std::string::npos) << made;
    const std::vector<ApiAnswer> a = Api("set Z 0\nJexConnect60 s:DATA/client.dbf i:0x8000 n v:Z i:0 o:S\n"
                                         "JexOpenTable $S s:DATA/people.dbf n i:1 i:1 i:0 i:1 i:0 o:T\n"
                                         "JexConvertTable $T i:2 s:DATA/share_conv.dbf i:2\n"
                                         "JexCopyTable $T i:2 s:DATA/share_into.dbf\n"
                                         "JexCopyTable $T i:2 s:DATA/share_missing.dbf\n"
                                         "JexCloseTable $T\nJexDisconnect $S");
    ASSERT_GE(a.size(), 9u);   // the answer of "set" is a line too
    for (std::size_t i : {2, 3, 4, 5}) EXPECT_EQ(a[i].rc, 0u) << a[i].line;
    EXPECT_EQ(a[6].rc, 7041u) << "nothing to copy into: " << a[6].line;
    EXPECT_FALSE(std::filesystem::exists(data_ + "/share_missing.dbf"));
    const std::string py = Python("import dbfread\n"
                                  "def rows(n): return [tuple(r.values()) for r in dbfread.DBF(n)]\n"
                                  "p = rows('people.dbf')\n"
                                  "print(rows('share_conv.dbf') == p, rows('share_into.dbf') == p)\n");
    EXPECT_EQ(py, "True True\n");
}
