// The second half of the client API inside a real jex, driven by the C test
// library (tests/kdl/api_kdl.c): navigation and bookmarks, fields and the
// record buffer, record locks, the record filter, optimized filters and
// index orders. For every built export of these families the frame's order
// holds (handle check first with its kind's code, pointer checks naming
// their parameter, short buffers answering 5005 with the needed length,
// the last-error rule of the table), and what the exports answer is what
// another reader of the files and a brute-force model answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/api_script.h"
#include "e2e/cdx_support.h"
#include "e2e/e2e_fixture.h"
#include "e2e/module_fixture.h"
#include "support/exports_table.h"
#include "support/server_process.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

// The second column of the exports table selects what this half covers: BuiltRows drops a row
// whose family is missing here. Adding a family makes EveryBuiltExportHasAValidCallHere ask for a
// kValid entry for its built exports, and the sweeping tests then run them too.
const std::set<std::string> kFamilies = {"navigation", "fields", "filters", "indexes", "fts", "wyx", "copy",
                                         "management"};

// One line of the exports table cut into its columns: name, family, the kind of handle check and
// the last-error rule come from columns 0 to 3, the parameters from column 5. Column 4 is the
// build state and is not kept, since BuiltRows lets only "built" rows through.
struct Row {
    std::string name, family, check, errors;
    struct Param {
        // The first character of the parameter's text. The tests tell just one class apart, 'p'
        // for a pointer; other letters are passed over when bad pointers are put in.
        char cls;
        std::string name;
        // Set when the declaration contains "const ", so the export reads through the pointer.
        // Such parameters get no short-page and no read-only variant in the pointer test, because
        // reading a read-only page is no error.
        bool input;
    };
    std::vector<Param> params;
};

// The built rows of this half's families.
std::vector<Row> BuiltRows()
{
    // Rows keep the order of the table, and the sweeping tests rely on that order when they match
    // answer i to row i. A line with fewer than six columns is passed over before its columns are
    // read.
    std::vector<Row> rows;
    for (const auto &f : ExportTableLines(JEX_EXPORTS_TABLE)) {
        if (f.size() < 6 || f[4] != "built" || !kFamilies.count(f[1])) continue;
        Row r{f[0], f[1], f[2], f[3], {}};
        // The parameter's name is what follows the last blank or star, so a text ending in
        // "*pucField" gives "pucField". Without either character find_last_of returns npos, npos +
        // 1 wraps to 0, and the whole text is taken as the name.
        for (const std::string &p : ExportParams(f[5]))
            r.params.push_back({p[0], p.substr(p.find_last_of(" *") + 1), p.find("const ") != std::string::npos});
        rows.push_back(r);
    }
    return rows;
}

// Cuts at white space, runs of it counting as one. This is why an argument in a script can hold no
// blank of its own and writes "~" where the value has one, as in s:Field~text.
std::vector<std::string> Split(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string t; in >> t;) v.push_back(t);
    return v;
}

// Puts words back together with single blanks, so Join(Split(args)) is again a usable argument
// list after one word was exchanged. It also flattens the out values of an answer into one text to
// compare, such as "[abcdefgh] 8".
std::string Join(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &t : v) s += (s.empty() ? "" : " ") + t;
    return s;
}

using Answer = ApiAnswer;

// $T people.dbf (NTX kind) at its first record, $W a scratch copy of it for
// the calls that change records, $U the compound-index table tcdx.dbf and
// $O its order NAME, $C their connection, $S a stale connection handle.
struct ValidCall {
    // Args has one word for each parameter, in declaration order, with the handle as the first
    // where the export takes one. The pointer test reads sizes off these words: b:n is n bytes, l
    // a 2-byte word, f an 8-byte double, w and o 4 bytes.
    const char *name, *args;
    // The code expected in the state that kSetup leaves, which is not always 0: JexClearFilter has
    // 5037 because a fresh frame has no filter, and JexPackTable 5067 because the table is open
    // shared.
    std::uint32_t rc;
};
// The base the sweeping tests vary: they take a row's args, spoil one or more words and expect a
// failure, so the unspoiled words must be right. Each entry runs in a frame of its own, so entries
// cannot build on one another and their order is free. DATA and UNIQ are filled in by Expand, and
// UNIQ keeps calls that create files from meeting a name made earlier in the same test.
const ValidCall kValid[] = {
    {"JexGotoTop", "$T", 0},
    {"JexGotoBottom", "$T", 0},
    {"JexGotoRecord", "$T i:2", 0},
    {"JexGotoBOF", "$T", 0},
    {"JexSkip", "$T i:1", 0},
    {"JexAtBOF", "$T l:9", 0},
    {"JexAtEOF", "$T l:9", 0},
    {"JexIsFound", "$T l:9", 0},
    {"JexGetRecordNum", "$T i:2 w:0", 0},
    {"JexGetRecordCount", "$T i:2 w:0", 0},
    {"JexGetBookmark", "$T w:0", 0},
    {"JexGotoBookmark", "$T i:1", 0},
    {"JexGetBookmark60", "$T b:64 w:64", 0},
    {"JexGotoBookmark60", "$T s:abcdefgh", 5006},
    {"JexGetBookmarkLength", "$T w:0", 0},
    {"JexCompareBookmarks", "w:5 w:6 w:0", 0},
    {"JexRefreshRecord", "$T", 0},
    {"JexCacheRecords", "$T i:10", 0},
    {"JexGetRecordCRC", "$T w:0 i:0", 0},
    {"JexSetBOFFlag", "$T i:0", 0},
    {"JexIsRecordVisible", "$T l:9", 0},
    {"JexGetNumFields", "$T l:9", 0},
    {"JexGetFieldName", "$T i:1 b:32 l:32", 0},
    {"JexGetFieldNum", "$T s:AGE l:9", 0},
    {"JexGetFieldType", "$T s:AGE l:9", 0},
    {"JexGetFieldLength", "$T s:AGE w:0", 0},
    {"JexGetFieldDecimals", "$T s:PRICE l:9", 0},
    {"JexGetFieldOffset", "$T s:AGE w:0", 0},
    {"JexGetRecordLength", "$T w:0", 0},
    {"JexGetField", "$T s:NAME b:32 w:32 i:0", 0},
    {"JexSetField", "$W s:NAME s:row00 i:5", 0},
    {"JexGetString", "$T s:NAME b:32 w:32 i:0", 0},
    {"JexSetString", "$W s:NAME s:row00 i:5", 0},
    {"JexGetDouble", "$T s:AGE f", 0},
    {"JexSetDouble", "$W s:AGE d:0", 0},
    {"JexGetLong", "$T s:AGE w:0", 0},
    {"JexSetLong", "$W s:AGE i:0", 0},
    {"JexGetLongLong", "$T s:AGE b:8", 0},
    {"JexSetLongLong", "$W s:AGE i:0", 0},
    {"JexGetShort", "$T s:AGE l:9", 0},
    {"JexSetShort", "$W s:AGE i:0", 0},
    {"JexGetLogical", "$T s:OK l:9", 0},
    {"JexSetLogical", "$W s:OK i:0", 0},
    {"JexGetDate", "$T s:BORN b:32 l:32", 0},
    {"JexSetDate", "$W s:BORN s:01/01/2000 i:10", 0},
    {"JexGetJulian", "$T s:BORN w:0", 0},
    {"JexSetJulian", "$W s:BORN i:2451545", 0},
    {"JexSetTime", "$W s:NAME s:10:00 i:5", 5066},
    {"JexGetMilliseconds", "$T s:AGE w:0", 5066},
    {"JexSetMilliseconds", "$W s:AGE i:0", 5066},
    {"JexGetMoney", "$T s:PRICE b:8", 0},
    {"JexSetMoney", "$W s:PRICE i:0", 5025},
    {"JexSetTimeStamp", "$W s:NAME s:row00 i:5", 0},
    {"JexSetTimeStampRaw", "$W s:NAME s:row00 i:5", 0},
    {"JexGetRecord", "$T b:64 w:64", 0},
    {"JexSetRecord", "$W s:x i:1", 5073},
    {"JexIsEmpty", "$T s:NAME l:9", 0},
    {"JexSetEmpty", "$W s:PRICE", 0},
    {"JexGetMemoLength", "$T s:NAME w:0", 5066},
    {"JexGetMemoDataType", "$T s:NAME l:9", 5066},
    {"JexGetFieldRaw", "$T s:NAME b:32 w:32", 0},
    {"JexSetFieldRaw", "$W s:NAME s:row00 i:5", 0},
    {"JexAppendRecord", "$W", 0},
    {"JexDeleteRecord", "$W", 0},
    {"JexRecallRecord", "$W", 0},
    {"JexWriteRecord", "$W", 0},
    {"JexCancelUpdate", "$W", 5085},
    {"JexIsRecordDeleted", "$T l:9", 0},
    {"JexClearRecordBuffer", "$T b:64 i:64", 0},
    {"JexGetNullRecord", "$T b:64 i:64", 0},
    {"JexGetRecordPointer", "$T b:8", 0},
    {"JexLockRecord", "$T i:1", 0},
    {"JexUnlockRecord", "$T i:1", 5062},
    {"JexLockTable", "$T", 0},
    {"JexUnlockTable", "$T", 5087},
    {"JexIsRecordLocked", "$T i:1 l:9", 0},
    {"JexIsTableLocked", "$T l:9", 0},
    {"JexGetNumLocks", "$T l:9", 0},
    {"JexGetAllLocks", "$T b:16 l:4", 0},
    {"JexSetFilter", "$T s:AGE>5", 0},
    {"JexGetFilter", "$T b:64 l:64", 0},
    {"JexClearFilter", "$T", 5037},
    {"JexGetIndexHandle", "$U s:NAME o:X", 0},
    {"JexGetIndexHandleByOrder", "$U i:1 o:X", 0},
    {"JexGetNumIndexes", "$U l:9", 0},
    {"JexGetAllIndexes", "$U b:64 l:16", 0},
    {"JexGetIndexOrderByHandle", "$O l:9", 0},
    {"JexGetIndexName", "$O b:32 l:32", 0},
    {"JexGetIndexExpr", "$O b:64 l:64", 0},
    {"JexGetIndexCondition", "$O b:64 l:64", 0},
    {"JexGetIndexFlags", "$O w:0", 0},
    {"JexGetIndexPageSize", "$O w:0", 0},
    {"JexGetKeyLength", "$O l:9", 0},
    {"JexGetKeyType", "$O l:9", 0},
    {"JexIsIndexCompound", "$O l:9", 0},
    {"JexIsIndexCustom", "$O l:9", 0},
    {"JexIsIndexDescending", "$O l:9", 0},
    {"JexIsIndexPrimaryKey", "$O l:9", 0},
    {"JexIsIndexUnique", "$O l:9", 0},
    {"JexIsIndexUserDefined", "$O l:9", 0},
    {"JexSeek", "$O s:N00001 i:6 i:2 i:1 l:9", 0},
    {"JexSeekLast", "$O s:N00001 i:6 i:2 l:9", 0},
    {"JexLookupKey", "$O s:N00001 i:6 i:2 l:9", 0},
    {"JexSetScope", "$O i:1 s:N001 i:4 i:2", 0},
    {"JexGetScope", "$O i:1 b:32 l:32", 5038},
    {"JexClearScope", "$O i:1", 5038},
    {"JexClearAllScopes", "$U", 0},
    {"JexGetKeyCount", "$O i:2 w:0", 0},
    {"JexGetKeyNum", "$O i:2 w:0", 0},
    {"JexGetRelKeyPos", "$O f", 0},
    {"JexSetRelKeyPos", "$O d:0.5", 0},
    {"JexInitRawKey", "$O", 0},
    {"JexBuildRawKey", "$O b:32 l:32", 0},
    {"JexExtractKey", "$O b:32 l:32", 0},
    {"JexStepIndexKey", "$O b:20 i:20 i:1", 0},
    {"JexGetNumSegments", "$O l:9", 0},
    {"JexGetSegmentFieldname", "$O i:0 b:32 l:32", 0},
    {"JexGetSegmentOffset", "$O i:0 l:9", 0},
    {"JexGetSegmentFieldNumbers", "$O b:8 l:4", 0},
    {"JexIsSegmentDescending", "$O i:0 l:9", 0},
    {"JexIsIndexFTS", "$O l:9", 0},
    {"JexSetWYX", "$T s:AGE>5 i:1", 0},
    {"JexAddToWYX", "$T s:AGE<9 i:1 i:1", 0},
    {"JexMergeWYX", "$T", 5037},
    {"JexClearWYX", "$T", 5037},
    {"JexRefreshWYX", "$T", 5037},
    {"JexActivateWYX", "$T", 5037},
    {"JexDeactivateWYX", "$T", 5037},
    {"JexGetWYX", "$T b:64 l:64", 5037},
    {"JexGetWYXOptLevel", "$T l:9 b:64 l:64", 0},
    {"JexEvalWYX", "$T s:AGE>5 l:9", 0},
    {"JexIsRecordInWYX", "$T i:0 l:9", 0},
    {"JexCustomizeWYX", "$T i:1 s:abcd i:1", 9110},
    {"JexCopyTable", "$T i:2 s:DATA/UNIQ.dbf", 0},
    {"JexConvertTable", "$T i:2 s:DATA/UNIQ.dbf i:2", 0},
    {"JexCopyTableStructure", "$T s:DATA/UNIQ.dbf", 0},
    {"JexCopyTableContents", "$T $W i:2", 0},
    {"JexCopyTableTop", "$T $W i:1", 0},
    {"JexIsRecordEncrypted", "$T l:9", 0},
    {"JexReadRecords", "$T i:2 i:1", 0},
    {"JexGetTime", "$T s:AGE b:32 l:32", 5066},      // no time field in the table
    {"JexRecallAllRecords", "$W", 5067},             // opened shared
    {"JexGetLastAutoinc", "$T w:0", 0},
    {"JexParseExpr", "$T s:AGE+1 q:E l:0", 0},
    {"JexEvalExpr", "$T b:8 b:32 l:32", 5021},       // memory the engine never parsed into
    {"JexFreeExpr", "$T b:8", 5021},
    {"JexExpressionLongToShort", "$T s:AGE+1 b:32 l:32", 0},
    {"JexExpressionShortToLong", "$T s:AGE+1 b:32 l:32", 0},
    {"JexRestructureTable", "$C s:DATA/people.dbf n i:1 i:1 i:0 i:1 n n n", 7008},  // held open: not to itself
    {"JexLocate", "$T s:AGE=3 i:1 l:9", 0},
    {"JexContinue", "$T l:9", 5102},
    {"JexEvalLogicalExpr", "$T s:AGE=0 l:9", 0},
    {"JexEvalTestExpr", "$T s:BORN l:9", 0},
    {"JexIsExprValid", "$T s:AGE+ l:9", 0},
    {"JexGetIndexHandleByExpr", "$U s:name i:0 o:X", 0},
    {"JexConvertKeyToDouble", "b:8 f", 0},
    {"JexGetNumFTSIndexes", "$U l:9", 0},
    {"JexGetFTSIndexes", "$U b:16 l:4", 0},
    {"JexSetCursorWYX", "$T s:AGE>5 i:1", 0},
    {"JexClearCursorWYX", "$T", 5037},
    {"JexOpenIndex", "$U s:DATA/tcdx.cdx b:16 l:4", 5065},
    {"JexCloseIndex", "$O", 5089},
    {"JexCloseAllIndexes", "$U", 0},
    {"JexGetIndexFilename", "$O i:2 b:64 l:64", 0},
    {"JexGetBinaryLength", "$T s:NAME w:0", 5066},
    {"JexGetBinary", "$T s:NAME i:0 b:16 w:16", 5066},
    {"JexSetBinary", "$W s:NAME i:6 i:4 i:0 s:abcd i:4", 5066},
    {"JexLockRecordImplicitly", "$T i:1", 0},
    {"JexSetTableCharType", "$T i:1", 0},
    {"JexIsTableEncrypted", "$T l:9", 0},
    {"JexIsEncryptionEnabled", "$T l:9", 0},
    {"JexVerifyPassword", "$T l:9", 0},
    {"JexBuildKeyFromRecord", "$O b:16 i:3 b:32 l:32", 5073},
    {"JexClearRelation", "$T", 0},
    {"JexSetRelation", "$T $O s:'N00'+STR(AGE+100,3)", 0},
    {"JexSetScopedRelation", "$T $O s:'N00'+STR(AGE+100,3)", 0},
    {"JexEvalNumericExpr", "$T s:AGE*2 f", 0},
    {"JexEvalStringExpr", "$T s:NAME b:32 l:32", 0},
    {"JexReadRecordNumbers", "$T i:1 i:1 b:16 w:4 l:9", 0},
    {"JexPackTable", "$T", 5067},
    {"JexZapTable", "$T", 5067},
    {"JexReindex", "$T", 5067},
    {"JexReindex61", "$T i:0", 5067},
    {"JexEnableEncryption", "$W s:secret", 0},
    {"JexDisableEncryption", "$W", 5096},
    {"JexEncryptTable", "$W", 5096},
    {"JexDecryptTable", "$W", 5096},
    {"JexEncryptRecord", "$W", 5096},
    {"JexDecryptRecord", "$W", 5096},
    {"JexCreateIndex", "$U s:DATA/UNIQ.cdx s:T1 s:NAME n n i:2 o:X", 0},
    {"JexCreateIndex61", "$U s:DATA/UNIQ.cdx s:T1 s:NAME n n i:2 i:1024 o:X", 0},
    {"JexDeleteIndex", "$O", 5075},
    {"JexIsIndexExprValid", "$T s:NAME l:9", 0},
    {"JexAddCustomKey", "$O", 5017},
    {"JexDeleteCustomKey", "$O", 5017},
    {"JexCreateFTSIndex", "$U s:DATA/UNIQ.cdx s:W s:NAME i:0 i:1 i:10 i:1 n i:1 n i:1 n i:1 n n n i:2", 0},
    {"JexReindexFTS", "$T i:0", 5067},
    {"JexGetFTSIndexInfo", "$O b:64 w:64 b:8 w:0 w:0 b:8 b:8 b:8 b:8 b:8 b:8 w:0", 5017},
    {"JexGetFTSScore", "$O i:0 s:abc i:3 i:2 i:1 w:0", 9123},
    {"JexMgConnect", "s:DATA/client.dbf s:user s:pw o:X", 0},
    {"JexMgDisconnect", "i:0", 0},
    {"JexMgGetCommStats", "$C b:48 l:48", 0},
    {"JexMgGetConfigInfo", "$C b:900 l:900 b:60 l:60", 0},
    {"JexMgGetActivityInfo", "$C b:136 l:136", 0},
    {"JexMgGetInstallInfo", "$C b:136 l:136", 0},
    {"JexMgResetCommStats", "$C", 0},
    {"JexMgDumpInternalTables", "$C", 0},
    {"JexMgGetUserNames", "$C n b:1320 l:10 l:132", 0},
    {"JexMgGetOpenTables", "$C n i:0 b:2620 l:10 l:262", 0},
    {"JexMgGetOpenIndexes", "$C n n i:0 b:2600 l:10 l:260", 0},
    {"JexMgGetLocks", "$C s:DATA/people.dbf n i:0 b:40 l:10 l:4", 0},
    {"JexMgGetServerType", "$C l:9", 0},
    {"JexMgKillUser", "$C s:nobody i:0", 7050},
    {"JexMgGetWorkerThreadActivity", "$C b:600 l:10 l:60", 0},
    {"JexMgGetLockOwner", "$C s:DATA/people.dbf i:1 b:132 l:132 l:9", 0},
};

// Pointer checks that answer another code than 5021.
const std::map<std::string, std::uint32_t> kPointerCode = {{"JexGotoBookmark60", 5006}};
// Pointer parameters whose check names another number (-1: not checked).
const std::map<std::pair<std::string, int>, int> kParameterNumber = {
    {{"JexGetAllIndexes", 2}, 0},
    {{"JexGetFTSIndexes", 2}, 0},
    {{"JexGetWYXOptLevel", 3}, -1},
    {{"JexGetSegmentFieldNumbers", 2}, 3},
    {{"JexGetSegmentFieldNumbers", 3}, 2},
    {{"JexGetRelKeyPos", 2}, 3},
    {{"JexGetNumSegments", 2}, 3},
    {{"JexIsSegmentDescending", 3}, 2},
    {{"JexMgConnect", 4}, 2},
    {{"JexCreateIndex61", 9}, 8},
    {{"JexCreateFTSIndex", 16}, -1},  {{"JexCreateFTSIndex", 17}, -1},   // not used
    // An order that is no full-text order is refused before its pointers.
    {{"JexGetFTSIndexInfo", 2}, -1},  {{"JexGetFTSIndexInfo", 3}, -1},  {{"JexGetFTSIndexInfo", 4}, -1},
    {{"JexGetFTSIndexInfo", 5}, -1},  {{"JexGetFTSIndexInfo", 6}, -1},  {{"JexGetFTSIndexInfo", 7}, -1},
    {{"JexGetFTSIndexInfo", 8}, -1},  {{"JexGetFTSIndexInfo", 9}, -1},  {{"JexGetFTSIndexInfo", 10}, -1},
    {{"JexGetFTSIndexInfo", 11}, -1}, {{"JexGetFTSIndexInfo", 12}, -1}, {{"JexGetFTSIndexInfo", 13}, -1},
};
// Pointers that may be null.
const std::set<std::pair<std::string, int>> kMayBeNull = {
    {"JexGetIndexHandle", 2},   {"JexMgConnect", 2},      {"JexMgConnect", 3},  {"JexMgGetUserNames", 2},
    {"JexMgGetOpenTables", 2},  {"JexMgGetOpenIndexes", 2}, {"JexMgGetOpenIndexes", 3}, {"JexMgGetLocks", 3},
    {"JexMgKillUser", 2},       {"JexRestructureTable", 3}, {"JexRestructureTable", 8},
    {"JexRestructureTable", 9}, {"JexRestructureTable", 10},
    {"JexCreateIndex", 2},    {"JexCreateIndex", 3},    {"JexCreateIndex", 5},    {"JexCreateIndex", 6},
    {"JexCreateIndex61", 2},  {"JexCreateIndex61", 3},  {"JexCreateIndex61", 5},  {"JexCreateIndex61", 6},
    {"JexCreateFTSIndex", 2}, {"JexCreateFTSIndex", 3}, {"JexCreateFTSIndex", 9}, {"JexCreateFTSIndex", 11},
    {"JexCreateFTSIndex", 13}, {"JexCreateFTSIndex", 15}, {"JexCreateFTSIndex", 16}, {"JexCreateFTSIndex", 17},
};

// Maps the check column to the code a failed handle check returns. "conn" and "conn0" share a
// code; the 0 matters only to the handle test, which then does not try handle 0 as a bad one. A
// check that is none of the four names falls through to 5018.
std::uint32_t KindCode(const std::string &check)
{
    if (check == "conn" || check == "conn0") return 5024;
    if (check == "table") return 5023;
    if (check == "order") return 5014;
    return 5018;
}

// The fixture sends scripts to the library inside the server and cuts the answers apart by line
// position. The server's data directory serves the whole suite, so a test that changes a table
// either works on one of its own or puts it back, as the lock test does with walk.dbf. Variables
// such as $T are set again by each frame's setup.
class ApiRecords : public ModuleServerTest {
protected:
    static void SetUpTestSuite()
    {
        // The fixtures tcdx and tntx bring an index that the Perl reader can walk as well. When
        // the server did not come up the method returns at once, as the tables below would have no
        // server to be read by.
        StartWithModule(JEX_API_KDL, {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx", "tntx.dbf", "tntx.dbt", "tntx_name.ntx"});
        if (!srv_ || !srv_->Running()) return;
        // Four equal tables of 20 rows in which record n holds the values of i = n - 1. Record 8
        // is therefore "row07", AGE 7, BORN 2000-01-08, OK false (7 % 3 is 1) and PRICE 8.75.
        // Expected record numbers and values in the tests follow from this. The "ok" is printed
        // last, so finding it shows that all four were written.
        const std::string out = tabletest::RunPython(
            data_, "import dbf, datetime\n"
                   "for n in ('people', 'scratch', 'kinds', 'walk'):\n"
                   "    t = dbf.Table(n + '.dbf', 'NAME C(10); AGE N(3,0); BORN D; OK L; PRICE N(8,2)',"
                   " dbf_type='db3')\n"
                   "    t.open(dbf.READ_WRITE)\n"
                   "    for i in range(20):\n"
                   "        t.append(('row%02d' % i, i, datetime.date(2000, 1, 1) + datetime.timedelta(i),"
                   " i % 3 == 0, i * 1.25))\n"
                   "    t.close()\n"
                   "print('ok')\n");
        ASSERT_NE(out.find("ok"), std::string::npos) << out;
    }

    // Fills in the two placeholders of a script. The match is by exact case and anywhere in the
    // text, so "JexGetMemoDataType" is left alone, but no script may use DATA or UNIQ in capitals
    // for anything else.
    std::string Expand(std::string s)
    {
        // The search starts from the front again after each replacement, so the directory's path
        // must not contain the text DATA itself, or the loop would find it for ever.
        for (std::size_t at; (at = s.find("DATA")) != std::string::npos;) s.replace(at, 4, data_);
        // Each occurrence draws a new number, t1, t2 and so on, even inside one batch, so two
        // frames of a request never create the same file. A call that must name one file twice has
        // to spell out a fixed name instead.
        for (std::size_t at; (at = s.find("UNIQ")) != std::string::npos;) s.replace(at, 4, "t" + std::to_string(++uniq_));
        return s;
    }

    // Sends the script without setup and teardown, so handles it opens stay open after the
    // request. The lock test needs that; other tests go through Script or RunRows.
    std::vector<Answer> Run(const std::string &script) { return RunApiScript(*c_, Expand(script)); }

    // Run before each row. $S is connected and disconnected at once, which leaves a handle value
    // that was good and no longer is. X is set to 0 so that the teardown's close of $X has a value
    // even when the row opened nothing under that name.
    static constexpr const char *kSetup =
        "JexConnect s:DATA/client.dbf o:C\n"
        "JexOpenTable $C s:DATA/people.dbf s:PEOPLE i:1 i:1 i:0 i:1 i:0 o:T\n"
        "JexOpenTable $C s:DATA/scratch.dbf s:SCRATCH i:1 i:1 i:0 i:1 i:0 o:W\n"
        "JexOpenTable $C s:DATA/tcdx.dbf s:TCDX i:2 i:1 i:0 i:1 i:0 o:U\n"
        "JexGetIndexHandle $U s:NAME o:O\n"
        "JexGotoTop $T\n"
        "JexGotoTop $W\n"
        "JexGotoTop $U\n"
        "JexConnect s:DATA/client.dbf o:S\n"
        "JexDisconnect $S\n"
        "set X 0\n";
    // Must equal the number of lines in kSetup, since each line gives one answer, "set" included.
    // A line added above without changing this shifts every answer that RunRows and Script hand
    // out.
    static constexpr std::size_t kSetupLines = 11;
    // Runs after each row whether or not the row succeeded, and its answers are not looked at, so
    // closing a handle that the row has closed already does no harm. String termination and the
    // showing of deleted records go back to 1, because ShortBuffersAnswer5005WithTheNeededLength
    // leaves termination at 0 in half of its rows.
    static constexpr const char *kTeardown = "JexCancelUpdate $W\nJexCloseTable $W\nJexCloseTable $T\nJexCloseTable $U\n"
                                             "JexCloseTable $X\nJexDisconnect $C\nJexNullTerminateStrings i:1\n"
                                             "JexShowDeleted i:1\nclear\n";
    // Counts line ends, so a text whose last line has none counts one too few. kSetup and
    // kTeardown end in a line end and are counted right; for a row RunRows adds the 1.
    static std::size_t Lines(const std::string &s) { return std::size_t(std::count(s.begin(), s.end(), '\n')); }
    // Adds the line end that rows leave off. A row must not bring one itself, or an empty line
    // would come between it and the teardown.
    static std::string Framed(const std::string &lines) { return kSetup + lines + "\n" + kTeardown; }

    // The answers of each row's own lines, many rows a request.
    std::vector<std::vector<Answer>> RunRows(const std::vector<std::string> &rows)
    {
        std::vector<std::vector<Answer>> out;
        // Thirty whole frames travel in one request, which saves round trips over the hundreds of
        // rows a sweep makes. Every frame opens and closes its own handles, so the size of a batch
        // does not change what a row sees.
        constexpr std::size_t kBatch = 30;
        const std::size_t teardown = Lines(kTeardown);
        for (std::size_t i = 0; i < rows.size(); i += kBatch) {
            std::string script;
            std::vector<std::size_t> lines;
            for (std::size_t k = i; k < rows.size() && k < i + kBatch; ++k) {
                script += Framed(rows[k]);
                // The number of answers the row itself will give. "pending 7777" followed by one
                // call has one line end and so two answers, of which the callers take the last.
                lines.push_back(Lines(rows[k]) + 1);
            }
            const std::vector<Answer> a = Run(script);
            std::size_t at = 0;
            for (std::size_t n : lines) {
                // Checks that the whole frame is there before cutting from it. On a short answer
                // the rows gathered so far are returned, fewer than were asked for, and the
                // callers' comparison of sizes then stops the test before an index goes wrong.
                if (at + kSetupLines + n + teardown > a.size()) {
                    ADD_FAILURE() << "short answer";
                    return out;
                }
                // Cuts the row's answers out of the frame. With 11 setup lines, a row of 2 and 9
                // teardown lines a frame is 22 answers long: the first row's are 11 and 12, and
                // the second frame begins at 22, with its row at 33 and 34.
                out.emplace_back(a.begin() + long(at + kSetupLines), a.begin() + long(at + kSetupLines + n));
                at += kSetupLines + n + teardown;
            }
        }
        return out;
    }
    // One framed script; the answers after the setup.
    std::vector<Answer> Script(const std::string &lines)
    {
        // Index 0 of the result is the first line of the caller's script, and the nine teardown
        // answers stay on at the end. Tests can so count lines in their script to find an answer.
        // When even the setup was cut short the result is empty, which the callers' size checks
        // catch.
        std::vector<Answer> a = Run(Framed(lines));
        if (a.size() < kSetupLines) return {};
        return std::vector<Answer>(a.begin() + long(kSetupLines), a.end());
    }

    // Counts for one test: gtest builds a new fixture object for each test, so the numbering
    // begins again at t1 there.
    int uniq_ = 0;

    // Gives the entry for an export or nullptr. The sweeping tests use the result without a check,
    // so a built export needs its entry in kValid before they can run;
    // EveryBuiltExportHasAValidCallHere is the test that names a missing one.
    static const ValidCall *Valid(const std::string &name)
    {
        for (const ValidCall &v : kValid)
            if (name == v.name) return &v;
        return nullptr;
    }
};

} // namespace

TEST_F(ApiRecords, EveryBuiltExportHasAValidCallHere)
{
    // An empty list would let every sweep pass without testing anything, so it fails here first.
    const std::vector<Row> rows = BuiltRows();
    ASSERT_FALSE(rows.empty());
    for (const Row &r : rows) {
        const ValidCall *v = Valid(r.name);
        ASSERT_NE(v, nullptr) << r.name;
        // Arguments and parameters are walked with one index in the handle and pointer tests,
        // args[k] beside params[k]. A missing or extra word would put the bad value on another
        // parameter than the one reported.
        EXPECT_EQ(Split(v->args).size(), r.params.size()) << r.name;
    }
}

// With valid arguments each export answers its code; a pending error stays
// for "keep", and otherwise the call's own result is what is left.
TEST_F(ApiRecords, ValidCallsAnswerAndFollowTheirLastErrorRule)
{
    const std::vector<Row> rows = BuiltRows();
    std::vector<std::string> script;
    // "pending 7777" sets the last error beforehand. The number is no code in kValid, so finding
    // it after the call shows that the export did not touch the error, and finding anything else
    // shows that it did.
    for (const Row &r : rows) script.push_back("pending 7777\n" + r.name + " " + Valid(r.name)->args);
    const auto answers = RunRows(script);
    ASSERT_EQ(answers.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        // The row has two answers, that of "pending" and that of the export; the last is the
        // export's.
        const Answer &a = answers[i].back();
        SCOPED_TRACE(r.name + ": " + a.line);
        // The server answers the clearing of a cursor filter that is not
        // there with 0 or 5037 depending on the work area's past.
        if (r.name != "JexClearCursorWYX") {
            EXPECT_EQ(a.rc, Valid(r.name)->rc);
        }
        // For a rule other than "keep" the last error must equal the result, and that includes
        // success: a call that returns 0 must have cleared the 7777.
        if (r.errors == "keep") EXPECT_EQ(a.err, 7777u);
        else EXPECT_EQ(a.err, a.rc);
    }
}

// The handle check comes first with its kind's code, whatever else is wrong.
TEST_F(ApiRecords, HandleCheckComesFirstWithItsKindsCode)
{
    // Holds a pointer into the list of rows, which is built first and not changed afterwards, so
    // the pointer stays good until the answers are compared.
    struct Case {
        const Row *r;
        std::string bad;
    };
    std::vector<Case> cases;
    std::vector<std::string> script;
    const std::vector<Row> rows = BuiltRows();
    for (const Row &r : rows) {
        // Exports without a handle check, whose first parameter may be anything, have nothing to
        // test here.
        if (r.check == "none") continue;
        std::vector<std::string> args = Split(Valid(r.name)->args);
        // Turns the remaining pointer arguments into unmapped ones. An export that looked at a
        // pointer before its handle would answer the pointer's code instead of the handle's.
        // Argument 0 is left out, being the handle.
        for (std::size_t k = 1; k < args.size(); ++k)
            if (r.params[k].cls == 'p') args[k] = "gone";
        // A value that was never handed out, a connection closed since, and a live handle of the
        // wrong kind: the table for exports wanting an order or a connection, the connection for
        // the rest.
        std::vector<std::string> bads = {"0xFFFFFFFF", "$S", r.check == "order" || r.check.rfind("conn", 0) == 0 ? "$T" : "$C"};
        // A 0 in the check's name, as in "conn0", marks exports for which handle 0 is not a bad
        // handle, so it is tried only for the others.
        if (r.check.find('0') == std::string::npos) bads.push_back("0");
        for (const std::string &bad : bads) {
            args[0] = bad;
            cases.push_back({&r, bad});
            script.push_back("pending 7777\n" + r.name + " " + Join(args));
        }
    }
    const auto answers = RunRows(script);
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Row &r = *cases[i].r;
        const Answer &a = answers[i].back();
        SCOPED_TRACE(r.name + " with " + cases[i].bad + ": " + a.line);
        EXPECT_EQ(a.rc, KindCode(r.check));
        // The result carries the kind's code in either case, but the last error of a "first"
        // export tells why. A dead or invented handle leaves 5018, a live one of the wrong kind
        // leaves the kind's code. For a table export, $S gives result 5023 with last error 5018,
        // while $C gives 5023 for both.
        const bool tagFails = cases[i].bad != "$C" && cases[i].bad != "$T";
        if (r.errors == "first") EXPECT_EQ(a.err, tagFails ? 5018u : KindCode(r.check));
        else EXPECT_EQ(a.err, 7777u) << "a failed check keeps the pending error";
    }
}

// Every pointer parameter: null, unmapped, an output ending at an unmapped
// page and an output in a read-only page fail naming the parameter. A field
// argument is a name or a number, so null is field number 0 there.
TEST_F(ApiRecords, BadPointersAnswer5021NamingTheParameter)
{
    // Number is the parameter the message has to name; 0 means that only the code is checked.
    // Variant is the word put in, kept for the failure text.
    struct Case {
        const Row *r;
        int number;
        std::string variant;
    };
    std::vector<Case> cases;
    std::vector<std::string> script;
    const std::vector<Row> rows = BuiltRows();
    for (const Row &r : rows) {
        const std::vector<std::string> valid = Split(Valid(r.name)->args);
        for (std::size_t k = 0; k < r.params.size(); ++k) {
            const Row::Param &param = r.params[k];
            if (param.cls != 'p') continue;
            // Messages count parameters from 1 with the handle as the first, so index k is
            // parameter k + 1. kParameterNumber holds the exceptions by that position: parameter 2
            // of JexGetNumSegments is reported as 3, and a negative entry leaves the parameter out
            // of the test.
            const int pos = int(k) + 1;
            const auto o = kParameterNumber.find({r.name, pos});
            const int number = o == kParameterNumber.end() ? pos : o->second;
            if (number < 0) continue;
            const std::string &v = valid[k];
            std::vector<std::string> variants = {"gone"};
            // Null is left out where it has a meaning of its own: for a field argument it is a
            // field number, and kMayBeNull lists the pointers an export accepts as null.
            if (param.name != "pucField" && !kMayBeNull.count({r.name, pos})) variants.push_back("n");
            // Only words that stand for memory of a known size get the page variants. String
            // arguments begin with "s:" and are tried as unmapped and, where that applies, as
            // null.
            if (v[0] == 'b' || v[0] == 'l' || v[0] == 'w' || v[0] == 'o' || v[0] == 'f') {
                // The size has to be exact, as the variants place the memory by it. For b:32 the
                // short variant is short:31, one byte less than the call claims, so that the last
                // byte falls on the unmapped page and a check of the first byte alone would miss
                // it.
                const std::size_t size = v[0] == 'b' ? std::stoul(v.substr(2)) : v[0] == 'l' ? 2 : v[0] == 'f' ? 8 : 4;
                if (v[0] == 'b' && size > 1 && !param.input) variants.push_back("short:" + std::to_string(size - 1));
                // A length word in a read-only page reads as a length that
                // the buffer before it cannot hold.
                if (v[0] != 'l' && !param.input && param.name.find("Len") == std::string::npos)
                    variants.push_back("ro:" + std::to_string(size));
            }
            for (const std::string &bad : variants) {
                // Starts from the valid words each time, so just one argument is bad and a named
                // parameter can only be that one. The handle stays valid, which lets the call get
                // past the check that comes before the pointers.
                std::vector<std::string> args = valid;
                args[k] = bad;
                cases.push_back({&r, number, bad});
                script.push_back(r.name + " " + Join(args));
            }
        }
    }
    const auto answers = RunRows(script);
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const Answer &a = answers[i].back();
        SCOPED_TRACE(c.r->name + " parameter " + std::to_string(c.number) + " " + c.variant + ": " + a.line);
        const auto code = kPointerCode.find(c.r->name);
        // The code is 5021 unless the export has an entry in kPointerCode, as JexGotoBookmark60
        // has: there a bad pointer is reported as a bad bookmark.
        EXPECT_EQ(a.rc, code == kPointerCode.end() ? 5021u : code->second);
        if (c.number > 0) {
            EXPECT_NE(a.msg.find("Parameter " + std::to_string(c.number)), std::string::npos);
        }
    }
}

// Every string result: with string termination a buffer of exactly the
// value's length answers 5005 and the length + 1; one byte more succeeds;
// without termination the value's length fits and one byte less answers
// 5005 with the value's length.
TEST_F(ApiRecords, ShortBuffersAnswer5005WithTheNeededLength)
{
    // BUF and the length word are placeholders filled in for each buffer size. LEN becomes a
    // 2-byte and WLEN a 4-byte length word, following what the export takes. The filter getter
    // needs two lines, as a fresh frame has no filter to read.
    const std::vector<std::string> getters = {
        "JexGetFieldName $T i:1 BUF LEN",
        "JexGetDate $T s:BORN BUF LEN",
        "JexSetFilter $T s:AGE>5\nJexGetFilter $T BUF LEN",
        "JexGetIndexName $O BUF LEN",
        "JexGetIndexExpr $O BUF LEN",
        "JexGetSegmentFieldname $O i:0 BUF LEN",
        "JexGetField $T s:NAME BUF WLEN i:0",
        "JexGetString $T s:NAME BUF WLEN i:0",
        "JexEvalStringExpr $T s:NAME+'x' BUF LEN",
        "JexGetIndexFilename $O i:3 BUF LEN",
    };
    auto with = [](std::string s, std::size_t n, bool terminate) {
        auto put = [&](const std::string &what, const std::string &by) {
            for (auto at = s.find(what); at != std::string::npos; at = s.find(what)) s.replace(at, what.size(), by);
        };
        put("BUF", "b:" + std::to_string(n));
        // WLEN has to be replaced before LEN, because it contains it: the other order would turn
        // "WLEN" into "Wl:1000".
        put("WLEN", "w:" + std::to_string(n));
        put("LEN", "l:" + std::to_string(n));
        // The setting comes first in the same row, so it holds for the call under test, and the
        // teardown sets it back to 1 before the next frame.
        return std::string("JexNullTerminateStrings i:") + (terminate ? "1" : "0") + "\n" + s;
    };
    std::vector<std::string> rows;
    // The first round only learns the lengths. With 1000 bytes every value fits, and the length
    // word then holds the size of the value without its terminator.
    for (const std::string &g : getters) rows.push_back(with(g, 1000, true));
    auto answers = RunRows(rows);
    ASSERT_EQ(answers.size(), getters.size());
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const Answer &a = answers[i].back();
        SCOPED_TRACE(getters[i] + ": " + a.line);
        ASSERT_EQ(a.rc, 0u);
        ASSERT_GE(a.outs.size(), 2u);
        lengths.push_back(std::stoul(a.outs[1]));
        // The last case below uses a buffer of n - 1 bytes, so a value of one byte would end in a
        // buffer of none.
        ASSERT_GT(lengths.back(), 1u);
    }
    struct Expect {
        std::size_t buffer;
        bool terminate;
        std::uint32_t rc;
        std::size_t length;
    };
    rows.clear();
    std::vector<std::pair<std::size_t, Expect>> expects;
    for (std::size_t i = 0; i < getters.size(); ++i) {
        const std::size_t n = lengths[i];
        // For the index name "NAME" n is 4. Terminated, 4 bytes answer 5005 and ask for 5, while 5
        // bytes succeed and report 4. Unterminated, 4 bytes succeed, and 3 answer 5005 asking for
        // 4.
        for (const Expect &e : {Expect{n, true, 5005, n + 1}, Expect{n + 1, true, 0, n}, Expect{n, false, 0, n},
                                Expect{n - 1, false, 5005, n}}) {
            rows.push_back(with(getters[i], e.buffer, e.terminate));
            expects.push_back({i, e});
        }
    }
    answers = RunRows(rows);
    ASSERT_EQ(answers.size(), expects.size());
    for (std::size_t k = 0; k < expects.size(); ++k) {
        const auto &[i, e] = expects[k];
        const Answer &a = answers[k].back();
        SCOPED_TRACE(getters[i] + " buffer " + std::to_string(e.buffer) + (e.terminate ? " terminated: " : ": ") +
                     a.line);
        EXPECT_EQ(a.rc, e.rc);
        ASSERT_GE(a.outs.size(), 2u);
        EXPECT_EQ(std::stoul(a.outs[1]), e.length);
    }
}

// ---------------------------------------------------------------------------
// What the exports answer, against the files and models.

static std::string recnoOfFirst(const std::vector<std::string> &perl)
{
    // A line of the Perl walk is the key, a blank and the record number. The number is taken after
    // the last blank, since a key may contain blanks or be padded with them.
    return perl.empty() ? "0" : perl[0].substr(perl[0].rfind(' ') + 1);
}

// Skips through a table and an order visit the records another reader
// lists, in the file's order and in the order's key order (the Perl XBase
// reader walks the tag), and the ends raise BOF and EOF.
TEST_F(ApiRecords, SkipsVisitTheRecordsOtherReadersList)
{
    std::string script = "JexOpenTable $C s:DATA/walk.dbf n i:1 i:1 i:0 i:1 i:0 o:X\nJexGotoTop $X\n";
    // Three lines for each record, after the open and the move to the top, so the number of record
    // i is answer 2 + 3i and its name 3 + 3i. The skip after the twentieth leaves the table at EOF
    // for the checks that follow.
    for (int i = 0; i < 20; ++i) script += "JexGetRecordNum $X i:2 w:0\nJexGetField $X s:NAME b:32 w:32 i:1\nJexSkip $X i:1\n";
    script += "JexAtEOF $X l:9\nJexSkip $X i:-1\nJexGetRecordNum $X i:2 w:0\nJexGotoTop $X\nJexSkip $X i:-1\n"
              "JexAtBOF $X l:9\nJexGetRecordCount $X i:2 w:0\n";
    const std::vector<Answer> a = Script(script);
    ASSERT_GE(a.size(), 2u + 60 + 7);
    const std::string py = tabletest::RunPython(
        data_, "import dbfread\nfor i, r in enumerate(dbfread.DBF('walk.dbf')): print(i + 1, r['NAME'])\n");
    std::string seen;
    for (int i = 0; i < 20; ++i) {
        const Answer &num = a[2 + 3 * i], &name = a[3 + 3 * i];
        ASSERT_EQ(num.rc, 0u) << num.line;
        ASSERT_EQ(name.rc, 0u) << name.line;
        // Takes the name from behind the bracket to the first backslash. Padding blanks and the
        // closing NUL are printed as escapes, so this leaves "row00", as dbfread gives it.
        seen += num.outs.at(0) + " " + name.outs.at(0).substr(1, name.outs.at(0).find('\\') - 1) + "\n";
    }
    EXPECT_EQ(seen, py);
    // Two opening lines and 60 of the loop come before the checks at the ends. From here 0 is the
    // EOF flag, 2 the record after one step back, 5 the BOF flag and 6 the record count.
    const Answer *end = &a[62];
    EXPECT_EQ(end[0].outs.at(0), "1") << "EOF after the last record";
    EXPECT_EQ(end[2].outs.at(0), "20") << "one back from EOF is the last record";
    EXPECT_EQ(end[5].outs.at(0), "1") << "BOF before the first";
    EXPECT_EQ(end[6].outs.at(0), "20");

    // The order NAME of the compound index, from its first key on.
    script = "JexGotoTop $O\n";
    // The moves go through the order and the record number is asked of its table: both share one
    // position, so $U reports the record on which $O stopped.
    for (int i = 0; i < 40; ++i) script += "JexGetRecordNum $U i:2 w:0\nJexSkip $O i:1\n";
    script += "JexGotoBottom $O\nJexGetRecordNum $U i:2 w:0\nJexGetKeyCount $O i:2 w:0\n";
    const std::vector<Answer> b = Script(script);
    ASSERT_GE(b.size(), 1u + 80 + 3);
    const std::vector<std::string> perl = cdxe2e::PerlWalk(data_ + "/tcdx.cdx", "NAME", "cdx");
    ASSERT_EQ(perl.size(), 1000u) << (perl.empty() ? "" : perl[0]);
    for (int i = 0; i < 40; ++i) {
        const std::string &l = perl[std::size_t(i)];
        EXPECT_EQ(b[1 + 2 * std::size_t(i)].outs.at(0), l.substr(l.rfind(' ') + 1)) << i;
    }
    // One line for the top and 80 of the loop put the move to the bottom at 81, the last key's
    // record at 82 and the key count at 83.
    EXPECT_EQ(b[82].outs.at(0), perl.back().substr(perl.back().rfind(' ') + 1));
    EXPECT_EQ(b[83].outs.at(0), "1000");

    // Record numbers read ahead in the file's order and in the order's.
    const std::vector<Answer> c = Script("JexReadRecordNumbers $T i:3 i:1 b:64 w:4 l:9\n"
                                         "JexGotoTop $O\nJexGetRecordNum $U i:2 w:0\n"
                                         "JexReadRecordNumbers $O i:" + recnoOfFirst(perl) + " i:1 b:64 w:3 l:9\n"
                                         "JexReadRecordNumbers $T i:1 i:1 b:64 w:0 l:9");
    // The start record is given by the caller: record 3 for the table, and for the order the
    // record of its first key. The fourth argument gives 64 bytes of room and the fifth the count,
    // which comes back as the number read; a count of 0 is refused naming that fifth parameter.
    ASSERT_GE(c.size(), 5u);
    EXPECT_EQ(c[0].rc, 0u) << c[0].line;
    EXPECT_EQ(c[0].outs.at(1), "4");
    EXPECT_EQ(c[3].rc, 0u) << c[3].line;
    EXPECT_EQ(c[3].outs.at(1), "3");
    EXPECT_EQ(c[4].rc, 5101u);
    EXPECT_NE(c[4].msg.find("Parameter 5"), std::string::npos);
}

// A 32-bit bookmark taken in one order brings the table back to its record
// after moves in another, and the order then goes on from that record's key.
TEST_F(ApiRecords, BookmarksSurviveSkipsAndReorders)
{
    // Between taking the bookmark and returning to it the position is moved through the order and
    // then through the table. So the record number alone, without a trace of the old place in the
    // order, has to be enough to find the key again.
    const std::vector<Answer> a = Script("JexGotoTop $O\nJexSkip $O i:5\nJexGetBookmark $U o:BM\n"
                                         "JexGetRecordNum $U i:2 w:0\n"
                                         "JexGotoBottom $O\nJexSkip $O i:-3\nJexGotoTop $U\nJexSkip $U i:17\n"
                                         "JexGotoBookmark $U $BM\nJexGetRecordNum $U i:2 w:0\n"
                                         "JexSkip $O i:1\nJexGetRecordNum $U i:2 w:0\nJexGetKeyNum $O i:2 w:0\n"
                                         "JexGetBookmarkLength $O w:0\nJexGetBookmark60 $O b:12 w:12\n"
                                         "JexGetBookmark60 $O b:64 w:64\nJexGotoBookmark $U i:0\n"
                                         "JexGotoBookmark $U i:1001");
    ASSERT_GE(a.size(), 18u);
    const std::vector<std::string> perl = cdxe2e::PerlWalk(data_ + "/tcdx.cdx", "NAME", "cdx");
    ASSERT_EQ(perl.size(), 1000u);
    auto recno = [&](std::size_t i) { return perl[i].substr(perl[i].rfind(' ') + 1); };
    // The walk is indexed from 0, so five skips from the top end on entry 5, the sixth key. After
    // the bookmark one more skip reaches entry 6, which JexGetKeyNum, counting from 1, calls 7.
    EXPECT_EQ(a[3].outs.at(0), recno(5)) << "the sixth key";
    EXPECT_EQ(a[9].rc, 0u) << a[9].line;
    EXPECT_EQ(a[9].outs.at(0), recno(5)) << "back on the bookmark's record";
    EXPECT_EQ(a[11].outs.at(0), recno(6)) << "the order goes on from the bookmark's key";
    EXPECT_EQ(a[12].outs.at(0), "7");
    EXPECT_EQ(a[13].outs.at(0), "33") << "a 20-byte key, its handle and lengths";
    EXPECT_EQ(a[14].rc, 5005u);
    EXPECT_EQ(a[14].msg.find("Bookmark buffer was not big enough.") != std::string::npos, true) << a[14].line;
    EXPECT_EQ(a[14].outs.back(), "33");
    EXPECT_EQ(a[15].rc, 0u);
    EXPECT_EQ(a[15].outs.back(), "33");
    // The table has records 1 to 1000, so 0 and 1001 are the nearest numbers outside on each side.
    for (const Answer *bad : {&a[16], &a[17]}) {
        EXPECT_EQ(bad->rc, 5006u) << bad->line;
        EXPECT_NE(bad->msg.find("Bookmark was not on a valid record for this table."), std::string::npos);
    }
}

// Every DBF field kind set through the typed setters (on its own record)
// and written back reads as the value through the getters and through
// python3-dbfread.
TEST_F(ApiRecords, FieldsSetThroughTheExportsReadBackInAnotherReader)
{
    struct Case {
        // Set is the call under test, get the text expected from JexGetField as the library prints
        // it, and python what str() gives for the value in dbfread. An empty field marks a setter
        // that has to fail.
        std::string set, field, get, python;
    };
    const std::vector<Case> cases = {
        {"JexSetString $X s:NAME s:Zed i:3", "NAME", "[Zed\\0]", "Zed"},
        {"JexSetField $X s:NAME s:Field~text i:10", "NAME", "[Field\\x20text\\0]", "Field text"},
        {"JexSetLong $X s:AGE i:42", "AGE", "[42\\0]", "42"},
        {"JexSetShort $X s:AGE i:7", "AGE", "[7\\0]", "7"},
        {"JexSetLongLong $X s:AGE i:123", "AGE", "[123\\0]", "123"},
        {"JexSetDouble $X s:PRICE d:12.5", "PRICE", "[12.50\\0]", "12.5"},
        {"JexSetFieldRaw $X s:AGE s:~99 i:3", "AGE", "[99\\0]", "99"},
        {"JexSetJulian $X s:BORN i:2451555", "BORN", "[01/11/2000\\0]", "2000-01-11"},
        {"JexSetDate $X s:BORN s:02/29/2024 i:0xFFFF", "BORN", "[02/29/2024\\0]", "2024-02-29"},
        {"JexSetDate $X s:12/31/1999 s:12/31/1999 i:10", "", "", ""},
        {"JexSetLogical $X s:OK i:5", "OK", "[T\\0]", "True"},
        {"JexSetLogical $X s:OK i:0", "OK", "[F\\0]", "False"},
        {"JexSetEmpty $X s:PRICE", "PRICE", "[\\0]", "None"},
        {"JexSetString $X i:1 s:ByNumber i:8", "NAME", "[ByNumber\\0]", "ByNumber"},
    };
    std::vector<std::string> rows;
    // Case i writes to record i + 1, so no case overwrites the value of another and one reading of
    // the file checks them all. kinds.dbf has 20 records, which is the limit for the number of
    // cases.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        rows.push_back("JexOpenTable $C s:DATA/kinds.dbf n i:1 i:1 i:0 i:1 i:0 o:X\nJexGotoRecord $X i:" +
                       std::to_string(i + 1) + "\n" + c.set + "\nJexWriteRecord $X\n" +
                       (c.field.empty() ? "clear" : "JexGetField $X s:" + c.field + " b:32 w:32 i:3") +
                       "\nJexCloseTable $X");
    }
    const auto answers = RunRows(rows);
    ASSERT_EQ(answers.size(), cases.size());
    const std::string py = tabletest::RunPython(
        data_, "import dbfread\n"
               "for r in dbfread.DBF('kinds.dbf'):\n"
               "    print('|'.join(str(r[k]) for k in ('NAME', 'AGE', 'BORN', 'OK', 'PRICE')))\n");
    std::vector<std::string> records;
    std::istringstream in(py);
    for (std::string l; std::getline(in, l);) records.push_back(l);
    ASSERT_GE(records.size(), cases.size()) << py;
    const std::vector<std::string> fields = {"NAME", "AGE", "BORN", "OK", "PRICE"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.set + " -> " + answers[i][2].line + " / " + records[i]);
        // The expected value for BORN set by day number follows from 2451545 being 2000-01-01:
        // 2451555 is ten days later, 2000-01-11.
        if (c.field.empty()) {
            EXPECT_EQ(answers[i][2].rc, 5032u) << "a date text where the field goes is no field name";
            continue;
        }
        EXPECT_EQ(answers[i][2].rc, 0u);
        EXPECT_EQ(answers[i][3].rc, 0u);
        EXPECT_EQ(answers[i][4].outs.at(0), c.get);
        std::vector<std::string> values;
        std::istringstream r(records[i]);
        for (std::string v; std::getline(r, v, '|');) values.push_back(v);
        // Finds the column of the field in the order the Python lines print them. An unknown name
        // gives fields.size(), which the next check refuses before it is used as an index.
        const std::size_t at = std::size_t(std::find(fields.begin(), fields.end(), c.field) - fields.begin());
        ASSERT_LT(at, values.size());
        EXPECT_EQ(values[at], c.python);
    }
}

// A record deleted and a record locked through the exports are deleted and
// locked for other programs: python3-dbfread sees the deleted mark, and a
// lock probe at the record's lock offset of the NTX scheme is refused until
// the export unlocks it.
TEST_F(ApiRecords, DeletedFlagsCountsAndLocksAsOthersSeeThem)
{
    // Sent without setup and teardown on purpose: the teardown would close the connection and with
    // it the locks that the outside program has to meet. The names LC and L are not used by the
    // setup, so they still hold these handles in the second request.
    const std::vector<Answer> a = Run(Expand(
        "JexConnect s:DATA/client.dbf o:LC\n"
        "JexOpenTable $LC s:DATA/walk.dbf n i:1 i:1 i:0 i:1 i:0 o:L\n"
        "JexGotoRecord $L i:4\nJexDeleteRecord $L\nJexWriteRecord $L\nJexIsRecordDeleted $L l:9\n"
        "JexGetRecordCount $L i:2 w:0\nJexLockRecord $L i:6\nJexIsRecordLocked $L i:6 l:9\n"
        "JexIsRecordLocked $L i:7 l:9\nJexGetNumLocks $L l:9\nJexGetAllLocks $L b:8 l:2\nJexLockTable $L"));
    ASSERT_EQ(a.size(), 13u);
    // Every line here must succeed, so the single answers below can be read without checking their
    // codes again. Record 4 is deleted and record 6 locked; the count stays 20 because a deleted
    // record is still counted.
    for (const Answer &x : a) EXPECT_EQ(x.rc, 0u) << x.line;
    EXPECT_EQ(a[5].outs.at(0), "1");
    EXPECT_EQ(a[6].outs.at(0), "20");
    EXPECT_EQ(a[8].outs.at(0), "1");
    EXPECT_EQ(a[9].outs.at(0), "0");
    EXPECT_EQ(a[10].outs.at(0), "1");
    EXPECT_EQ(a[11].outs.back(), "1");
    // The probe tries, without waiting, to lock one byte at 1000000000 plus the record number,
    // which is 1000000006 for record 6. It runs in a process of its own, since POSIX record locks
    // never conflict inside the process that holds them. A lock it does get is released at once.
    const char *probe = "import dbfread, fcntl\n"
                        "t = dbfread.DBF('walk.dbf', load=True)\n"
                        "print('deleted', [r['NAME'] for r in t.deleted])\n"
                        "f = open('walk.dbf', 'r+b')\n"
                        "for n in (6, 7):\n"
                        "    try:\n"
                        "        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1000000000 + n)\n"
                        "        fcntl.lockf(f, fcntl.LOCK_UN, 1, 1000000000 + n)\n"
                        "        print(n, 'free')\n"
                        "    except OSError:\n"
                        "        print(n, 'locked')\n";
    const std::string held = tabletest::RunPython(data_, probe);
    EXPECT_NE(held.find("deleted ['row03']"), std::string::npos) << held;
    EXPECT_NE(held.find("6 locked"), std::string::npos) << held;
    // The table lock covers the others as well while it is held.
    EXPECT_NE(held.find("7 locked"), std::string::npos) << held;

    // Unlocking the table also ends the lock on record 6, which was taken on its own: the lock
    // count is 0 afterwards. Recalling record 4 gives walk.dbf back as it was, since the other
    // tests of the suite read it.
    const std::vector<Answer> b = Run(Expand("JexUnlockTable $L\nJexIsTableLocked $L l:9\nJexGetNumLocks $L l:9\n"
                                             "JexGotoRecord $L i:4\nJexRecallRecord $L\nJexWriteRecord $L\n"
                                             "JexCloseTable $L\nJexDisconnect $LC"));
    ASSERT_EQ(b.size(), 8u);
    for (const Answer &x : b) EXPECT_EQ(x.rc, 0u) << x.line;
    EXPECT_EQ(b[1].outs.at(0), "0");
    EXPECT_EQ(b[2].outs.at(0), "0");
    // The same probe as a counter-check. Without it a probe that always reported "locked", for
    // some other reason, would pass the first half.
    const std::string after = tabletest::RunPython(data_, probe);
    EXPECT_NE(after.find("deleted []"), std::string::npos) << after;
    EXPECT_NE(after.find("6 free"), std::string::npos) << after;
}

// A record filter set through the exports shows exactly the records a
// brute-force pass over the file selects, in skips and in counts.
TEST_F(ApiRecords, FiltersSelectWhatABruteForcePassSelects)
{
    struct Case {
        std::string filter, python;
    };
    // Each filter stands beside the same condition in Python, so the expected records are computed
    // from the file and not written down. For AGE>5.AND.OK these are the ages 6, 9, 12, 15 and 18,
    // records 7, 10, 13, 16 and 19. The last filter selects nothing.
    const std::vector<Case> cases = {
        {"AGE>5.AND.OK", "r['AGE'] > 5 and r['OK']"},
        {"AGE<3.OR.AGE>=17", "r['AGE'] < 3 or r['AGE'] >= 17"},
        {"PRICE>10.AND..NOT.OK", "r['PRICE'] > 10 and not r['OK']"},
        {"AGE>100", "False"},
    };
    for (const Case &c : cases) {
        std::string script = "JexSetFilter $T s:" + c.filter + "\nJexGotoTop $T\n";
        // One round more than there are records, so that a filter letting a record through twice,
        // or not ending, would show in the list.
        for (int i = 0; i < 21; ++i) script += "JexGetRecordNum $T i:2 w:0\nJexSkip $T i:1\n";
        script += "JexGetRecordCount $T i:1 w:0\nJexGetRecordCount $T i:2 w:0\nJexGetFilter $T b:64 l:64\n"
                  "JexClearFilter $T\nJexGetRecordCount $T i:1 w:0";
        const std::vector<Answer> a = Script(script);
        ASSERT_GE(a.size(), 2u + 42 + 5);
        std::string seen;
        for (int i = 0; i < 21; ++i) {
            const std::string n = a[2 + 2 * std::size_t(i)].outs.at(0);
            // Once the filter has run out the table is at EOF and its record number is 21, one
            // past the last, or 0. Neither is a record, so they are left out; the rounds that
            // remain repeat them.
            if (n != "21" && n != "0") seen += n + " ";
        }
        const std::string py = tabletest::RunPython(
            data_, "import dbfread\n"
                   "print(' '.join(str(i + 1) for i, r in enumerate(dbfread.DBF('people.dbf')) if " +
                       c.python + "))\n");
        const std::string model = py.substr(0, py.find('\n'));
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(TrimBlanks(seen), model);
        const std::size_t count = Split(model).size();
        // The two lines before the loop and its 42 put the counts at 44 and 45. Option 1 counts
        // through the filter and option 2 past it. After the filter is cleared option 1 gives all
        // 20 as well.
        EXPECT_EQ(a[44].outs.at(0), std::to_string(count)) << a[44].line;
        EXPECT_EQ(a[45].outs.at(0), "20") << "ignoring the filter";
        EXPECT_EQ(a[46].outs.at(0), "[" + c.filter + "\\0]");
        EXPECT_EQ(a[47].rc, 0u);
        EXPECT_EQ(a[48].outs.at(0), "20");
    }
}

// Seeks, scopes and key counts of an order agree with the Perl XBase
// reader's walk of the tag: the key counted, sought and scoped by the
// exports is where the walk has it.
TEST_F(ApiRecords, SeeksScopesAndKeyCountsAgreeWithTheTagsWalk)
{
    const std::vector<std::string> perl = cdxe2e::PerlWalk(data_ + "/tcdx.cdx", "NAME", "cdx");
    ASSERT_EQ(perl.size(), 1000u);
    std::vector<std::pair<std::string, std::string>> keys; // key, record
    // Pairs of the key without its padding and the record number, in the walk's order. The search
    // below needs them sorted by key, which the walk of an ascending order gives.
    for (const std::string &l : perl) keys.push_back({cdxe2e::TrimKey(l.substr(0, l.rfind(' '))), l.substr(l.rfind(' ') + 1)});
    // The index of the first key not less than k. The empty record text sorts before any record
    // number, so an equal key is found and not stepped over. For a partial key such as "N0050" it
    // is the first key that starts with it.
    auto position = [&](const std::string &k) {
        return std::size_t(std::lower_bound(keys.begin(), keys.end(), std::make_pair(k, std::string())) - keys.begin());
    };
    // Answers are found by counting these calls from 0. The last number given to JexSeek chooses
    // the kind of seek: with 2 a missing key leaves the table at EOF, with 1 it stops on the next
    // key.
    const std::vector<Answer> a = Script(
        "JexSeek $O s:N00500 i:0xFFFF i:2 i:2 l:9\nJexGetRecordNum $U i:2 w:0\nJexGetKeyNum $O i:2 w:0\n"
        "JexSeek $O s:N00500X i:7 i:2 i:2 l:9\nJexAtEOF $U l:9\n"
        "JexSeek $O s:N0050 i:5 i:2 i:1 l:9\nJexGetRecordNum $U i:2 w:0\n"
        "JexLookupKey $O s:N00777 i:6 i:2 l:9\n"
        "JexSetScope $O i:1 s:N001 i:4 i:2\nJexSetScope $O i:2 s:N003 i:4 i:2\n"
        "JexGetKeyCount $O i:3 w:0\nJexGetKeyCount $O i:2 w:0\nJexGotoTop $O\nJexGetRecordNum $U i:2 w:0\n"
        "JexGetKeyNum $O i:3 w:0\nJexGotoBottom $O\nJexGetRecordNum $U i:2 w:0\nJexGetKeyNum $O i:3 w:0\n"
        "JexGetScope $O i:1 b:32 l:32\nJexIsRecordVisible $O l:9\nJexClearScope $O i:2\nJexGetKeyCount $O i:3 w:0\n"
        "JexClearAllScopes $U\nJexGetKeyCount $O i:3 w:0\nJexSetRelKeyPos $O d:1.5\nJexGetIndexExpr $O b:64 l:64\n"
        "JexGetKeyLength $O l:9\nJexGetIndexName $O b:32 l:32\nJexIsIndexCompound $O l:9\nJexGetNumIndexes $U l:9");
    ASSERT_GE(a.size(), 30u);
    for (std::size_t i : {0, 3, 5, 7, 10, 11, 13, 16}) EXPECT_EQ(a[i].rc, 0u) << a[i].line;
    const std::size_t at = position("N00500");
    EXPECT_EQ(a[0].outs.at(0), "1") << "found";
    EXPECT_EQ(a[1].outs.at(0), keys[at].second);
    EXPECT_EQ(a[2].outs.at(0), std::to_string(at + 1));
    EXPECT_EQ(a[3].outs.at(0), "0") << "a hard seek of a missing key";
    EXPECT_EQ(a[4].outs.at(0), "1") << "and the table is at EOF";
    EXPECT_EQ(a[6].outs.at(0), keys[position("N0050")].second) << "a soft seek stops at the next key";
    EXPECT_EQ(a[7].outs.at(0), "1") << "lookup finds the key";
    // The bottom scope is the four characters N003, and keys that begin with them lie inside it.
    // So the last key in scope is the one before the first that reaches N004, not the first match
    // of N003.
    const std::size_t first = position("N001"), last = position("N004") - 1;
    EXPECT_EQ(a[10].outs.at(0), std::to_string(last - first + 1)) << "keys inside the scopes";
    EXPECT_EQ(a[11].outs.at(0), "1000") << "ignoring the scopes";
    EXPECT_EQ(a[13].outs.at(0), keys[first].second);
    EXPECT_EQ(a[14].outs.at(0), "1");
    EXPECT_EQ(a[16].outs.at(0), keys[last].second);
    EXPECT_EQ(a[17].outs.at(0), std::to_string(last - first + 1));
    EXPECT_EQ(a[18].outs.at(0), "[N001]");
    EXPECT_EQ(a[19].outs.at(0), "1");
    // With the bottom scope cleared the range runs from the top scope to the end: first keys are
    // left out of 1000.
    EXPECT_EQ(a[21].outs.at(0), std::to_string(1000 - first)) << "only the top scope left";
    EXPECT_EQ(a[23].outs.at(0), "1000");
    EXPECT_EQ(a[24].rc, 5019u);
    EXPECT_NE(a[24].msg.find("Percentage must be between 0.0 and 1.0."), std::string::npos);
    EXPECT_EQ(a[25].outs.at(0), "[NAME\\0]");
    EXPECT_EQ(a[26].outs.at(0), "20");
    EXPECT_EQ(a[27].outs.at(0), "[NAME\\0]");
    EXPECT_EQ(a[28].outs.at(0), "1");
    EXPECT_EQ(a[29].outs.at(0), "3");
}

// Optimized filters report the levels 1 full, 2 partial and 3 none, count
// what a brute-force pass selects, and evaluation leaves the filter alone.
TEST_F(ApiRecords, OptimizedFiltersReportTheirLevelsAndCounts)
{
    // The table has an order on NAME and the levels show what that brings: 1 for a condition on
    // NAME alone, 3 for OK alone, and 2 for the two joined by AND. The count with option 0x1000 is
    // taken while the NAME filter is set.
    const std::vector<Answer> a = Script(
        "JexEvalWYX $U s:NAME>='N009' l:9\nJexEvalWYX $U s:OK l:9\nJexEvalWYX $U s:NAME>='N009'.AND.OK l:9\n"
        "JexSetWYX $U s:NAME>='N009' i:1\nJexGetWYXOptLevel $U l:9 b:64 l:64\nJexGetRecordCount $U i:0x1000 w:0\n"
        "JexEvalWYX $U s:OK l:9\nJexGetWYX $U b:64 l:64\nJexGetWYXOptLevel $U l:9 n l:77\n"
        "JexSetWYX $U s:NAME>='N009' i:13\nJexSetWYX $U s:NAME>='N009' i:6\nJexGetWYXOptLevel $U l:9 b:64 l:64\n"
        "JexCustomizeWYX $U i:0 s:abcd i:4\nJexCustomizeWYX $U i:0 s:abcd i:1\nJexClearWYX $U\nJexGetWYX $U b:64 l:64");
    ASSERT_GE(a.size(), 16u);
    const std::string py = tabletest::RunPython(
        data_, "import dbfread\nprint(sum(1 for r in dbfread.DBF('tcdx.dbf') if r['NAME'] >= 'N009'))\n");
    EXPECT_EQ(a[0].outs.at(0), "1") << a[0].line;
    EXPECT_EQ(a[1].outs.at(0), "3") << a[1].line;
    EXPECT_EQ(a[2].outs.at(0), "2") << a[2].line;
    EXPECT_EQ(a[3].rc, 0u) << a[3].line;
    EXPECT_EQ(a[4].outs.at(0), "1");
    EXPECT_EQ(a[5].outs.at(0), py.substr(0, py.find('\n')));
    EXPECT_EQ(a[7].outs.at(0), "[NAME>='N009'\\0]") << "evaluation leaves the filter";
    // The length word goes in holding 77 and there is no buffer. Reading 77 back shows that the
    // export left the word alone.
    EXPECT_EQ(Join(a[8].outs), "1 77") << "no buffer: the level alone, the length untouched";
    EXPECT_EQ(a[9].rc, 5019u);
    EXPECT_NE(a[9].msg.find("Parameter 3"), std::string::npos);
    EXPECT_EQ(a[10].rc, 0u) << a[10].line;
    // Both the option 4 and the count of 0 records are wrong in this call, so its code shows which
    // is looked at first. The next call has a good option and reaches the check of the count.
    EXPECT_EQ(a[12].rc, 5013u) << "the option before the count";
    EXPECT_EQ(a[13].rc, 5101u);
    EXPECT_NE(a[13].msg.find("Number of records cannot be 0"), std::string::npos);
    EXPECT_EQ(a[14].rc, 0u);
    EXPECT_EQ(a[15].rc, 5037u);
}

// Copies, conversions and contents copies made through the exports read
// back in python3-dbfread with the source's records (as the filter option
// asks) and the target's type.
TEST_F(ApiRecords, CopiesAndConversionsReadBackInAnotherReader)
{
    // The two full copies are made before the filter is set. JexCopyTableContents with option 1
    // then takes what AGE>15 lets through, rows 16 to 19, and the refused option 9 and the top
    // copy of 0 records must add nothing to them. $X is closed before the name is used again for
    // top.dbf.
    const std::vector<Answer> a = Script(
        "JexCopyTable $T i:2 s:DATA/copied.dbf\nJexConvertTable $T i:2 s:DATA/converted.dbf i:2\n"
        "JexCopyTableStructure $T s:DATA/empty.dbf\n"
        "JexOpenTable $C s:DATA/empty.dbf n i:1 i:1 i:0 i:1 i:0 o:X\n"
        "JexSetFilter $T s:AGE>15\nJexCopyTableContents $T $X i:1\nJexCopyTableContents $T $X i:9\n"
        "JexCopyTableTop $O $X i:0\nJexCloseTable $X\n"
        "JexCopyTableStructure $U s:DATA/top.dbf\nJexOpenTable $C s:DATA/top.dbf n i:2 i:1 i:0 i:1 i:0 o:X\n"
        "JexCopyTableTop $O $X i:3\nJexCopyTable $T i:4 s:DATA/never.dbf\nJexConvertTable $T i:1 s:DATA/never.dbf i:7\n"
        "JexCopyTableContents $T $T i:2");
    ASSERT_GE(a.size(), 15u);
    for (std::size_t i : {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11}) EXPECT_EQ(a[i].rc, 0u) << a[i].line;
    EXPECT_EQ(a[6].rc, 5019u);
    EXPECT_EQ(a[12].rc, 5019u);
    EXPECT_EQ(a[13].rc, 5025u);
    EXPECT_NE(a[13].msg.find("Parameter 4"), std::string::npos);
    EXPECT_EQ(a[14].rc, 5090u) << a[14].line;
    const std::string py = tabletest::RunPython(
        data_, "import dbfread\n"
               "def rows(n): return [tuple(r.values()) for r in dbfread.DBF(n)]\n"
               "print(rows('copied.dbf') == rows('people.dbf'), len(rows('copied.dbf')))\n"
               "c = dbfread.DBF('converted.dbf')\n"
               "print(hex(c.header.dbversion), rows('converted.dbf') == rows('people.dbf'))\n"
               "print([r['NAME'] for r in dbfread.DBF('empty.dbf')])\n"
               "print([r['NAME'] for r in dbfread.DBF('top.dbf')])\n"
               "print(sorted(r['NAME'] for r in dbfread.DBF('tcdx.dbf'))[:3])\n");
    std::vector<std::string> l;
    std::istringstream in(py);
    for (std::string x; std::getline(in, x);) l.push_back(x);
    ASSERT_GE(l.size(), 5u) << py;
    EXPECT_EQ(l[0], "True 20");
    EXPECT_NE(l[1].find(" True"), std::string::npos) << l[1];
    EXPECT_EQ(l[2], "['row16', 'row17', 'row18', 'row19']") << "the filter respected";
    // The first three names by the order on NAME are the three smallest names of the table, so the
    // expected list is sorted out of the file itself.
    EXPECT_EQ(l[3], l[4]) << "the first three in the order's order";
}

// The management exports answer with the records the management request
// gives a remote client: the owner of a record that client locked, the
// lock kinds, the users of the file and the server kind.
TEST_F(ApiRecords, ManagementExportsGiveTheRecordsOfTheRemoteRequests)
{
    Reply o;
    std::uint16_t h = 0;
    ASSERT_TRUE(OpenShared(*c_, data_ + "/walk.dbf", 2, 1, &o, &h));
    // The remote client locks record 5 with a request of its own, outside the library. The
    // management exports are then asked about a lock that they did not take part in making.
    Bytes lock = RequestHeader(28, h);
    lock[4] = 5;
    PutLe32(lock, 5, 1);
    PutLe32(lock, 9, 5);
    Reply l;
    ASSERT_TRUE(c_->Request(lock, {}, &l));
    ASSERT_EQ(l.status, 0u);

    const std::vector<Answer> a = Script("JexMgGetLockOwner $C s:DATA/walk.dbf i:5 b:132 l:132 l:9\n"
                                         "JexMgGetLockOwner $C s:DATA/walk.dbf i:6 b:132 l:132 l:9\n"
                                         "JexMgGetUserNames $C s:DATA/walk.dbf b:1320 l:10 l:132\n"
                                         "JexMgGetServerType $C l:9\nJexMgGetLockOwner i:0 s:DATA/walk.dbf i:5 b:132 l:132 l:9");
    ASSERT_GE(a.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(a[i].rc, 0u) << a[i].line;
    EXPECT_EQ(a[4].rc, 5024u);
    EXPECT_NE(a[4].msg.find("Parameter 1"), std::string::npos) << a[4].line;

    // The same requests from the remote client.
    auto owner = [&](std::uint32_t rec, Reply *r) {
        // The same question as JexMgGetLockOwner, put as a request: the data is the record number
        // in four bytes, then the table's path with its closing zero. The 132 in the header is the
        // room that the script offers as b:132.
        Bytes hdr(18, 0);
        hdr[0] = 66;
        hdr[3] = 20;
        PutLe16(hdr, 4, 132);
        Bytes d(4, 0);
        PutLe32(d, 0, rec);
        const std::string name = data_ + "/walk.dbf";
        d.insert(d.end(), name.begin(), name.end());
        d.push_back(0);
        return c_->Request(hdr, d, r);
    };
    Reply r5, r6;
    ASSERT_TRUE(owner(5, &r5));
    ASSERT_TRUE(owner(6, &r6));
    ASSERT_EQ(r5.status, 0u);
    // The owner's name ends at the first zero of the reply's data; what follows is not part of it.
    const std::string remoteName(r5.data.begin(), std::find(r5.data.begin(), r5.data.end(), 0));
    ASSERT_FALSE(remoteName.empty());
    EXPECT_EQ(a[0].outs.at(0), "[" + remoteName + "\\0]");
    // The lock kind is the 16-bit word at offset 6 of the reply's header. It is compared with the
    // export first and then with the fixed value, 2 for the locked record 5 and 1 for the free
    // record 6, so an error common to both ways would still show.
    EXPECT_EQ(a[0].outs.back(), std::to_string(GetLe16(r5.header, 6))) << "record lock";
    EXPECT_EQ(a[0].outs.back(), "2");
    EXPECT_EQ(a[1].outs.back(), std::to_string(GetLe16(r6.header, 6))) << "no lock";
    EXPECT_EQ(a[1].outs.back(), "1");

    // The file's one user is the remote client (whose request runs the library).
    EXPECT_EQ(Join(a[2].outs), "[" + remoteName + "\\0] 1 132");
    Reply close;
    // Closes the handle opened at the start. Left open, walk.dbf would keep a user and a lock on
    // record 5 for the tests after this one.
    c_->Request(RequestHeader(3, h), {}, &close);
}

// Locate and continue stop on the records a brute-force pass selects, in
// both directions; evaluations answer on the current record and report
// the expression's type.
TEST_F(ApiRecords, LocateAndEvaluationsAgreeWithABruteForcePass)
{
    // The condition holds for the ages 6, 9, 12, 15 and 18, so forward the stops are records 7, 10
    // and 13, and backward 19 and 16. Before the evaluations the table is put on record 8 by
    // number, as the searches leave it elsewhere.
    const std::vector<Answer> a = Script(
        "JexLocate $T s:OK.AND.AGE>4 i:1 l:9\nJexGetRecordNum $T i:2 w:0\n"
        "JexContinue $T l:9\nJexGetRecordNum $T i:2 w:0\nJexContinue $T l:9\nJexGetRecordNum $T i:2 w:0\n"
        "JexLocate $T s:OK.AND.AGE>4 i:0 l:9\nJexGetRecordNum $T i:2 w:0\n"
        "JexContinue $T l:9\nJexGetRecordNum $T i:2 w:0\n"
        "JexLocate $T s:AGE>99 i:1 l:9\nJexAtEOF $T l:9\n"
        "JexGotoRecord $T i:8\nJexEvalLogicalExpr $T s:AGE=7.AND..NOT.OK l:9\nJexEvalLogicalExpr $T s:AGE l:9\n"
        "JexEvalTestExpr $T s:BORN l:9\nJexEvalTestExpr $T s:AGE+1 l:9\nJexEvalTestExpr $T s:OK l:9\n"
        "JexEvalTestExpr $T s:NAME l:9\nJexIsExprValid $T s:AGE+ l:9\nJexIsExprValid $T s:NAME+'x' l:9\n"
        "JexLocate $T s:AGE i:1 l:9\nJexGotoRecord $T i:8\nJexEvalNumericExpr $T s:AGE*2+PRICE f\n"
        "JexEvalNumericExpr $T s:NAME f\nJexEvalStringExpr $T s:NAME+'!' b:32 l:32\nJexEvalStringExpr $T s:AGE b:32 l:32");
    ASSERT_GE(a.size(), 22u);
    const std::string py = tabletest::RunPython(
        data_, "import dbfread\n"
               "print(' '.join(str(i + 1) for i, r in enumerate(dbfread.DBF('people.dbf')) if r['OK'] and r['AGE'] > 4))\n");
    const std::vector<std::string> hits = Split(py);
    ASSERT_GE(hits.size(), 3u);
    // The even answers up to 8 are the found flags of the searches, and the odd ones after them
    // the record numbers.
    for (std::size_t i : {0, 2, 4, 6, 8}) EXPECT_EQ(a[i].outs.at(0), "1") << a[i].line;
    EXPECT_EQ(a[1].outs.at(0), hits[0]);
    EXPECT_EQ(a[3].outs.at(0), hits[1]);
    EXPECT_EQ(a[5].outs.at(0), hits[2]);
    EXPECT_EQ(a[7].outs.at(0), hits.back()) << "backward from the bottom";
    EXPECT_EQ(a[9].outs.at(0), hits[hits.size() - 2]);
    EXPECT_EQ(a[10].outs.at(0), "0") << a[10].line;
    EXPECT_EQ(a[11].outs.at(0), "1") << "not found: at EOF";
    EXPECT_EQ(a[13].outs.at(0), "1") << a[13].line;
    EXPECT_EQ(a[14].rc, 5011u) << "a numeric expression is no logical one";
    EXPECT_EQ(a[14].msg.find("Parameter"), std::string::npos);
    EXPECT_EQ(a[15].outs.at(0), "4") << "a date reports character";
    EXPECT_EQ(a[16].outs.at(0), "2");
    EXPECT_EQ(a[17].outs.at(0), "1");
    EXPECT_EQ(a[18].outs.at(0), "4");
    EXPECT_EQ(a[19].rc, 0u);
    EXPECT_EQ(a[19].outs.at(0), "0") << "a syntax error is no valid expression";
    EXPECT_EQ(a[20].outs.at(0), "1");
    EXPECT_EQ(a[21].rc, 5011u);
    ASSERT_GE(a.size(), 27u);
    // For record 8 the expression AGE*2+PRICE is 7 * 2 + 8.75 = 22.75, printed with three
    // decimals.
    EXPECT_EQ(a[23].outs.at(0), "22.750") << "record 8: AGE 7, PRICE 8.75";
    EXPECT_EQ(a[24].rc, 5011u);
    EXPECT_EQ(a[25].outs.at(0), "[row07\\x20\\x20\\x20\\x20\\x20!\\0]");
    EXPECT_EQ(a[26].rc, 5011u);
}


// An NTX file opened through the exports gives an order whose walk is the
// Perl XBase reader's; opening it again answers 5065 with the same order,
// and closing it ends the order's handle.
TEST_F(ApiRecords, IndexFilesOpenedAndClosedThroughTheExports)
{
    // Both opens of the same file offer room for one handle, and the second answers with a code
    // other than 0. The handle must be filled in even so, and has to be the first one, since a
    // caller may go on with it.
    const std::vector<Answer> a = Script(
        "JexOpenTable $C s:DATA/tntx.dbf n i:1 i:1 i:0 i:1 i:0 o:X\n"
        "JexOpenIndex $X s:DATA/tntx_name.ntx o:N l:1\nJexOpenIndex $X s:DATA/tntx_name.ntx o:M l:1\n"
        "JexGetKeyCount $N i:2 w:0\nJexGotoTop $N\nJexGetRecordNum $X i:2 w:0\nJexSkip $N i:1\n"
        "JexGetRecordNum $X i:2 w:0\nJexGotoBottom $N\nJexGetRecordNum $X i:2 w:0\n"
        "JexGetIndexFilename $N i:1 b:64 l:64\nJexGetIndexFilename $N i:2 b:64 l:64\nJexGetIndexExpr $N b:64 l:64\n"
        "JexGetNumIndexes $X l:9\nJexIsIndexCustom $N l:9\nJexCloseIndex $N\nJexGetKeyCount $N i:2 w:0\n"
        "JexGetNumIndexes $X l:9\nJexCloseTable $X");
    ASSERT_GE(a.size(), 19u);
    const std::vector<std::string> perl = cdxe2e::PerlWalk(data_ + "/tntx_name.ntx", "", "ntx");
    ASSERT_EQ(perl.size(), 1000u) << (perl.empty() ? "" : perl[0]);
    // The record number at place i of the walk, counted from 0: 0 is the top, 1 the key after one
    // skip, 999 the bottom of 1000 keys.
    auto recno = [&](std::size_t i) { return perl[i].substr(perl[i].rfind(' ') + 1); };
    EXPECT_EQ(a[1].rc, 0u) << a[1].line;
    EXPECT_EQ(a[2].rc, 5065u) << a[2].line;
    EXPECT_EQ(a[2].outs.at(0), a[1].outs.at(0)) << "the same order";
    EXPECT_EQ(a[3].outs.at(0), "1000");
    EXPECT_EQ(a[5].outs.at(0), recno(0));
    EXPECT_EQ(a[7].outs.at(0), recno(1));
    EXPECT_EQ(a[9].outs.at(0), recno(999));
    EXPECT_EQ(a[10].outs.at(0), "[tntx_name\\0]");
    EXPECT_EQ(a[11].outs.at(0), "[tntx_name.ntx\\0]");
    EXPECT_EQ(a[12].outs.at(0), "[NAME\\0]");
    EXPECT_EQ(a[13].outs.at(0), "1");
    EXPECT_EQ(a[14].rc, 5017u) << "NTX orders have no custom flag";
    EXPECT_EQ(a[15].rc, 0u) << a[15].line;
    EXPECT_EQ(a[16].rc, 5014u) << "the order went with its file";
    EXPECT_EQ(a[17].outs.at(0), "0");
}


// Every JXB field kind: created with the kind's name, set by its typed
// setter, written, and read back by its getter after the table is opened
// again, with the kind's type code. (The DBF kinds numeric and short date
// are the DBF test's.)
TEST_F(ApiRecords, JxbFieldKindsRoundTripThroughTheExports)
{
    struct Case {
        // Definition is the part of the field list behind the name. Set and get are whole lines
        // for the script, and out is the getter's answer with its values joined by blanks, so a
        // buffer is followed by its length.
        std::string field, definition, set, get, out;
        int type;
    };
    // Some values read back in another form than they were set. The integer -7 comes back as
    // 4294967289, the same 32 bits printed unsigned. Money 123456 is hex 1E240, stored low byte
    // first as 40 E2 01, of which 40 prints as "@". The time 3723000 is 1 h 2 min 3 s in
    // milliseconds.
    const std::vector<Case> cases = {
        {"C", "Char,10", "JexSetString $J s:C s:abc i:3", "JexGetField $J s:C b:64 w:64 i:3", "[abc\\0] 3", 4},
        {"CI", "CICharacter,8", "JexSetString $J s:CI s:Mixed i:5", "JexGetField $J s:CI b:64 w:64 i:3", "[Mixed\\0] 5", 20},
        {"I", "Integer", "JexSetLong $J s:I i:-7", "JexGetLong $J s:I w:0", "4294967289", 11},
        {"S", "ShortInt", "JexSetShort $J s:S i:300", "JexGetShort $J s:S l:0", "300", 12},
        {"D", "Double,2", "JexSetDouble $J s:D d:3.5", "JexGetDouble $J s:D f", "3.500", 10},
        {"DT", "Date", "JexSetJulian $J s:DT i:2451545", "JexGetJulian $J s:DT w:0", "2451545", 3},
        {"TM", "Time", "JexSetMilliseconds $J s:TM i:3723000", "JexGetMilliseconds $J s:TM w:0", "3723000", 13},
        {"TS", "TimeStamp", "JexSetTimeStamp $J s:TS s:01/02/2000~10:11:12 i:19", "JexGetField $J s:TS b:64 w:64 i:3",
         "[01/02/2000\\x2010:11:12\\x20AM\\0] 22", 14},
        {"L", "Logical", "JexSetLogical $J s:L i:5", "JexGetLogical $J s:L l:9", "1", 1},
        {"MO", "Money", "JexSetMoney $J s:MO i:123456", "JexGetMoney $J s:MO b:8", "[@\\xe2\\x01\\0]", 18},
        {"AI", "AutoInc", "clear", "JexGetLong $J s:AI w:0", "1", 15},
        {"R", "Raw,4", "JexSetFieldRaw $J s:R s:wxyz i:4", "JexGetFieldRaw $J s:R b:8 w:8", "[wxyz] 4", 16},
        {"CD", "CurDouble,2", "JexSetDouble $J s:CD d:9.75", "JexGetDouble $J s:CD f", "9.750", 17},
        {"M", "Memo", "JexSetString $J s:M s:memo~text i:9", "JexGetField $J s:M b:64 w:64 i:3", "[memo\\x20text\\0] 9", 5},
        {"VC", "VarChar,20", "JexSetString $J s:VC s:varchar i:7", "JexGetField $J s:VC b:64 w:64 i:3", "[varchar\\0] 7", 8},
    };
    // One table carries a field of each kind and one record is set field by field. The AutoInc
    // field has no setter and uses "clear" in its place, so that the setters are still one line
    // for each case.
    std::string fields, sets, gets;
    for (const Case &c : cases) {
        fields += c.field + "," + c.definition + ";";
        sets += c.set + "\n";
        gets += c.get + "\nJexGetFieldType $J s:" + c.field + " l:9\n";
    }
    // Closing and opening the table again between the setters and the getters makes the values
    // come from the files and not from the record buffer. $J is closed here because the common
    // teardown does not know the name.
    const std::vector<Answer> a = Script("JexCreateTable $C s:DATA/kinds.jxb n i:3 i:1 i:0 i:1 i:0 s:" + fields +
                                         " o:J\nJexAppendRecord $J\n" + sets +
                                         "JexWriteRecord $J\nJexCloseTable $J\n"
                                         "JexOpenTable $C s:DATA/kinds.jxb n i:3 i:1 i:0 i:1 i:0 o:J\nJexGotoTop $J\n" +
                                         gets + "JexCloseTable $J");
    const std::size_t n = cases.size();
    ASSERT_GE(a.size(), 2 + n + 4 + 2 * n);
    for (std::size_t i = 0; i < 2 + n + 4; ++i) EXPECT_EQ(a[i].rc, 0u) << a[i].line;
    for (std::size_t i = 0; i < n; ++i) {
        const Case &c = cases[i];
        // Create and append, n setters, then write, close, open and top come first. With 15 cases
        // the getters begin at answer 21, each followed by the type of its field.
        const Answer &got = a[2 + n + 4 + 2 * i], &type = a[2 + n + 4 + 2 * i + 1];
        SCOPED_TRACE(c.field + ": " + got.line);
        EXPECT_EQ(got.rc, 0u);
        EXPECT_EQ(Join(got.outs), c.out);
        EXPECT_EQ(type.outs.at(0), std::to_string(c.type));
    }
}

// A binary value written in two pieces at their offsets reads back whole,
// and from an offset, after the table is opened again.
TEST_F(ApiRecords, BinaryValuesWrittenInPiecesReadBackFromOffsets)
{
    // The numbers after the kind are the full length, the offset of this piece and, last, the size
    // of the piece. Two pieces of 4 at offsets 0 and 4 make up a value of 8, so the length is
    // given as 8 both times.
    const std::vector<Answer> a = Script(
        "JexCreateTable $C s:DATA/blob.jxb n i:3 i:1 i:0 i:1 i:0 s:B,Binary;I,Image o:J\nJexAppendRecord $J\n"
        "JexSetBinary $J s:B i:6 i:8 i:0 s:abcd i:4\nJexSetBinary $J s:B i:6 i:8 i:4 s:efgh i:4\n"
        "JexSetBinary $J s:I i:51 i:4 i:0 s:wxyz i:4\nJexWriteRecord $J\nJexCloseTable $J\n"
        "JexOpenTable $C s:DATA/blob.jxb n i:3 i:1 i:0 i:1 i:0 o:J\nJexGotoTop $J\n"
        "JexGetBinaryLength $J s:B w:0\nJexGetBinary $J s:B i:0 b:16 w:16\nJexGetBinary $J s:B i:5 b:16 w:16\n"
        "JexGetBinary $J s:B i:9 b:16 w:16\nJexGetMemoDataType $J s:I l:9\nJexCloseTable $J");
    ASSERT_GE(a.size(), 15u);
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 14}) EXPECT_EQ(a[i].rc, 0u) << a[i].line;
    EXPECT_EQ(a[12].rc, 5082u) << "an offset past the end of the value";
    EXPECT_EQ(a[4].rc, 5070u) << "a FoxPro picture kind on a JXB table";
    EXPECT_NE(a[4].msg.find("Parameter 3"), std::string::npos);
    EXPECT_EQ(a[9].outs.at(0), "8");
    EXPECT_EQ(Join(a[10].outs), "[abcdefgh] 8");
    // From offset 5 of "abcdefgh" three bytes are left, and the length word reports those 3
    // although the buffer has room for 16.
    EXPECT_EQ(Join(a[11].outs), "[fgh] 3");
    EXPECT_EQ(Join(a[12].outs), "[] 0");
    EXPECT_EQ(a[13].outs.at(0), "7");
}

// A binary read names bytes of the value: from an offset inside it up to its
// end; offset 0 of an empty value reads nothing; any offset at or past the
// end is refused (5082) with nothing read, on DBF and JXB tables alike.
TEST_F(ApiRecords, BinaryReadsFromAnOffsetAtOrPastTheEndAreRefused)
{
    // The offset is kept as text because it goes straight into a script line; 4294967295 is the
    // largest a 32-bit word can hold.
    struct Case {
        const char *field;
        const char *offset;
        std::uint32_t rc;
        const char *out;
    };
    const Case cases[] = {
        {"B", "0", 0, "[abcdefgh] 8"},   {"B", "7", 0, "[h] 1"},      {"B", "8", 5082, "[] 0"},
        {"B", "9", 5082, "[] 0"},        {"B", "4294967295", 5082, "[] 0"},
        {"I", "0", 0, "[] 0"},           {"I", "1", 5082, "[] 0"},
    };
    // The text carries the path together with the two words after it, because the table type has
    // to change with the file: 3 for JXB and 2 for the DBF table.
    for (const char *table : {"DATA/binoff.jxb n i:3", "DATA/binoff.dbf n i:2"}) {
        SCOPED_TRACE(table);
        std::string script = std::string("JexCreateTable $C s:") + table +
                             " i:1 i:0 i:1 i:0 s:B,Binary;I,Image o:J\nJexAppendRecord $J\n"
                             "JexSetBinary $J s:B i:6 i:8 i:0 s:abcdefgh i:8\nJexWriteRecord $J\nJexGotoTop $J\n";
        for (const Case &c : cases)
            script += std::string("JexGetBinary $J s:") + c.field + " i:" + c.offset + " b:16 w:16\n";
        script += "JexCloseTable $J";
        const std::vector<Answer> a = Script(script);
        ASSERT_GE(a.size(), 5 + std::size(cases) + 1);
        for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(a[i].rc, 0u) << a[i].line;
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            // Five lines come before the reads: create, append, set, write and the move to the
            // top.
            const Answer &got = a[5 + i];
            EXPECT_EQ(got.rc, cases[i].rc) << got.line;
            EXPECT_EQ(Join(got.outs), cases[i].out) << got.line;
        }
    }
}

// A value file that ends before the length its record claims: a binary
// read answers the bytes the file holds and says how many, never the rest
// of the caller's buffer as part of the value.
TEST_F(ApiRecords, ABinaryReadCutByTheEndOfTheValueFileAnswersWhatItHolds)
{
    const std::vector<Answer> a = Script(
        "JexCreateTable $C s:DATA/cutblob.jxb n i:3 i:1 i:0 i:1 i:0 s:B,Binary o:J\nJexAppendRecord $J\n"
        "JexSetBinary $J s:B i:6 i:8 i:0 s:abcdefgh i:8\nJexWriteRecord $J\nJexCloseTable $J");
    ASSERT_GE(a.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) ASSERT_EQ(a[i].rc, 0u) << a[i].line;
    // The value is stored outside the table, in the .jxv file beside it. The first script has
    // closed the table, so the file can be changed here without the server holding it.
    const std::string memo = data_ + "/cutblob.jxv";
    std::vector<std::uint8_t> f = tabletest::ReadBytes(memo);
    // The cut below hits the value only if nothing follows it in the file, so this is checked
    // before. Taking 3 bytes off leaves "abcde", while the record still claims 8.
    ASSERT_EQ(std::string(f.end() - 8, f.end()), "abcdefgh") << "the value ends the file";
    f.resize(f.size() - 3);
    tabletest::WriteBytes(memo, f);
    const std::vector<Answer> b = Script("JexOpenTable $C s:DATA/cutblob.jxb n i:3 i:1 i:0 i:1 i:0 o:J\nJexGotoTop $J\n"
                                         "JexGetBinary $J s:B i:0 b:16 w:16\nJexGetBinary $J s:B i:2 b:16 w:16\n"
                                         "JexCloseTable $J");
    ASSERT_GE(b.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(b[i].rc, 0u) << b[i].line;
    // The read succeeds and its length is what tells the caller about the cut: 5 bytes from offset
    // 0, and from offset 2 the 3 that remain, "cde".
    EXPECT_EQ(Join(b[2].outs), "[abcde] 5");
    EXPECT_EQ(Join(b[3].outs), "[cde] 3");
}

// A relation set through the exports puts the child on the record whose key
// the parent's expression gives, as a search of the file finds it, and a
// cleared relation leaves the child where it is.
TEST_F(ApiRecords, RelationsPutTheChildOnTheRecordTheKeyNames)
{
    // The key is put together from the parent's AGE: record 1 has AGE 0, so STR gives "100" and
    // the key is N00100; records 5 and 20 give N00104 and N00119. Moving the parent alone has to
    // move the child, as the script never moves $U itself.
    std::string script = "JexSetRelation $T $O s:'N00'+STR(AGE+100,3)\n";
    for (int r : {1, 5, 20}) script += "JexGotoRecord $T i:" + std::to_string(r) + "\nJexGetRecordNum $U i:2 w:0\n";
    // Two relations that must be refused, then the clearing. The parent moves to record 2
    // afterwards, whose key would be N00101, so a relation still at work would show as a changed
    // record in $U.
    script += "JexSetRelation $T $T s:AGE\nJexSetRelation $T $O s:AGE~+\nJexClearRelation $T\nJexGotoRecord $T i:2\n"
              "JexGetRecordNum $U i:2 w:0\nJexSetRelation $U $O s:NAME";
    const std::vector<Answer> a = Script(script);
    ASSERT_GE(a.size(), 13u);
    const std::string py = tabletest::RunPython(
        data_, "import dbfread\n"
               "rec = {r['NAME']: i + 1 for i, r in enumerate(dbfread.DBF('tcdx.dbf'))}\n"
               "print(' '.join(str(rec['N00%3d' % (age + 100)]) for age in (0, 4, 19)))\n");
    const std::vector<std::string> model = Split(py);
    ASSERT_EQ(model.size(), 3u) << py;
    EXPECT_EQ(a[0].rc, 0u) << a[0].line;
    // Each parent record takes two lines after the first, a move and a question, so the child's
    // records are answers 2, 4 and 6.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(a[2 + 2 * i].outs.at(0), model[i]) << a[2 + 2 * i].line;
    EXPECT_EQ(a[7].rc, 5014u) << "the child must be an order";
    EXPECT_NE(a[8].rc, 0u) << "a bad key expression";
    EXPECT_EQ(a[9].rc, 0u);
    EXPECT_EQ(a[11].outs.at(0), model[2]) << "the child stays where the last relation put it";
    EXPECT_EQ(a[12].rc, 5077u) << "an order of the parent itself";
}

// Pack, zap and encryption through the exports, read back by python3-dbfread:
// a packed table loses its deleted record, a zapped one every record, and an
// enciphered table reads as plain text again only once deciphered.
TEST_F(ApiRecords, PackZapAndEncryptionReadBackInAnotherReader)
{
    // The work is done on copies, so people.dbf stays whole for the other tests. The copies are
    // opened with 1 as the last number: with 0, a shared open, JexPackTable and JexZapTable answer
    // 5067.
    const std::vector<Answer> a = Script(
        "JexCopyTable $T i:2 s:DATA/packed.dbf\nJexCopyTable $T i:2 s:DATA/zapped.dbf\nJexCopyTable $T i:2 s:DATA/ciphered.dbf\n"
        "JexOpenTable $C s:DATA/packed.dbf n i:1 i:1 i:0 i:1 i:1 o:X\nJexGotoRecord $X i:2\nJexDeleteRecord $X\n"
        "JexPackTable $X\nJexReindex61 $X i:511\nJexCloseTable $X\n"
        "JexOpenTable $C s:DATA/zapped.dbf n i:1 i:1 i:0 i:1 i:1 o:X\nJexZapTable $X\nJexCloseTable $X\n"
        "JexOpenTable $C s:DATA/ciphered.dbf n i:1 i:1 i:0 i:1 i:1 o:X\nJexEnableEncryption $X s:secret\n"
        "JexEncryptTable $X\nJexIsTableEncrypted $X l:9\nJexCloseTable $X");
    ASSERT_GE(a.size(), 17u);
    for (std::size_t i : {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16}) EXPECT_EQ(a[i].rc, 0u) << a[i].line;
    // 511 lies just below the smallest page size the export takes, and the refusal names the
    // parameter. It is the one line of the script that has to fail.
    EXPECT_EQ(a[7].rc, 5019u);
    EXPECT_NE(a[7].msg.find("Parameter 2.  Page size is outside valid range."), std::string::npos);
    EXPECT_EQ(a[15].outs.at(0), "1");
    // The file is read with raw=True, so names stay bytes and enciphered ones cannot fail to
    // decode. Record 2, "row01", was packed away, which makes "row02" the second record. The last
    // number counts names that still begin with "row": 0 while enciphered, 20 once deciphered.
    const char *look = "import dbfread\n"
                       "p = dbfread.DBF('packed.dbf', load=True)\n"
                       "print(len(p.records), len(p.deleted), p.records[1]['NAME'])\n"
                       "print(len(dbfread.DBF('zapped.dbf', load=True).records))\n"
                       "c = dbfread.DBF('ciphered.dbf', raw=True, load=True)\n"
                       "print(sum(1 for r in c.records if r['NAME'].startswith(b'row')))\n";
    const std::string py = tabletest::RunPython(data_, look);
    EXPECT_NE(py.find("19 0 row02\n0\n0\n"), std::string::npos) << py;

    // A new frame means a new connection and a new open of the table, so the password has to be
    // given again before the table can be deciphered.
    const std::vector<Answer> b = Script("JexOpenTable $C s:DATA/ciphered.dbf n i:1 i:1 i:0 i:1 i:1 o:X\n"
                                         "JexEnableEncryption $X s:secret\nJexDecryptTable $X\nJexCloseTable $X");
    ASSERT_GE(b.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(b[i].rc, 0u) << b[i].line;
    const std::string after = tabletest::RunPython(data_, look);
    EXPECT_NE(after.find("\n20\n"), std::string::npos) << after;
}
