// The client API that jex exports, checked against its one table
// (SERVER/client/exports.list): the executable exports exactly the built
// names, the public header is the one made from the table, and every built
// export of the connection, table and utility families keeps the frame's
// order inside a real jex, driven by a C test library built against the
// header alone (tests/kdl/api_kdl.c, through the test seam): the handle
// check first with its kind's code, then the pointer checks with their
// parameter numbers, short buffers answering 5005 with the needed length,
// and the last error cleared, kept or never cleared as the table says.
#include <gtest/gtest.h>

#include <fnmatch.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "e2e/module_fixture.h"
#include "support/exports_table.h"
#include "support/server_process.h"
#include "support/wire_client.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

// One parameter as a row of the exports table gives it. ReadTable fills it, the header test prints
// its class letter back, and the frame tests pick out pointers by the class 'p'.
struct Param {
    char cls;
    std::string type, name;
};
// One line of the exports table, its first five fields in table order. The tests are driven by
// these strings: check names the handle check, errors the last-error rule, and state says whether
// the name is built, direct, test or later.
struct Row {
    std::string name, family, check, errors, state;
    // Stays empty for a "later" row even when the table already lists its parameters, because
    // ReadTable skips the sixth field for that state.
    std::vector<Param> params;
};

// Reads the table afresh on each call and returns the rows by value, so a test that keeps pointers
// to rows must hold the vector itself for as long as it uses them.
std::vector<Row> ReadTable()
{
    std::vector<Row> rows;
    for (const auto &f : ExportTableLines(JEX_EXPORTS_TABLE, true)) {
        // The five fields read below must exist. A shorter line is reported as a failure and
        // skipped, not treated as the end, so that the remaining rows are still checked.
        if (f.size() < 5) {
            ADD_FAILURE() << "short line of the exports table: " << (f.empty() ? "" : f[0]);
            continue;
        }
        Row r{f[0], f[1], f[2], f[3], f[4], {}};
        if (r.state != "later" && f.size() > 5)
            for (const std::string &p : ExportParams(f[5])) {
                // Splits "p char *name" at the last blank or star. With the star at index 7,
                // substr(2, 6) gives the type "char *", star included, and the name starts at
                // index 8. For "v uint32_t h" the split is the blank at 10, and the piece
                // "uint32_t " needs its end trimmed. Index 0 is the class letter and index 1 the
                // separator that is dropped.
                const auto at = p.find_last_of(" *");
                r.params.push_back({p[0], TrimBlanks(p.substr(2, at - 1)), p.substr(at + 1)});
            }
        rows.push_back(r);
    }
    return rows;
}

// Tells whether this build's executable must export the row. "test" rows count just in builds with
// JEX_FILE_FAULTS, so the same table serves both kinds of build and the comparison with nm stays
// exact in each.
bool Exported(const Row &r)
{
    if (r.state == "built" || r.state == "direct") return true;
#ifdef JEX_FILE_FAULTS
    return r.state == "test";
#else
    return false;
#endif
}

// The name patterns a statically linked sanitizer runtime exports from the
// executable (its linker lists, "{ pattern; ... };", named by CMake as a
// colon-separated list): not API.
std::vector<std::string> RuntimeExportPatterns()
{
    // With an empty file list the loop reads nothing and the result is empty, which DynamicExports
    // takes as a build with no sanitizer runtime to filter out.
    std::vector<std::string> patterns;
    std::istringstream files(JEX_SANITIZER_SYMS);
    for (std::string file; std::getline(files, file, ':');) {
        std::ifstream in(file);
        for (std::string word; in >> word;) {
            // Reading by words leaves the braces as words of their own, and they are dropped. A
            // pattern such as "__asan_*;" loses its semicolon and becomes a glob that fnmatch can
            // use.
            if (word == "{" || word == "};") continue;
            if (!word.empty() && word.back() == ';') word.pop_back();
            patterns.push_back(word);
        }
    }
    return patterns;
}

// Gets the names by running nm on the executable, then takes away what the toolchain adds. Names
// are removed by pattern and not by the table, so an export of jex that the table does not know
// remains in the result and makes the comparison fail.
std::set<std::string> DynamicExports()
{
    const std::vector<std::string> runtime = RuntimeExportPatterns();
    // The complete set is gathered before any filtering, because the test for an "__interceptor_"
    // twin looks up another name, which nm may print before or after the one in hand.
    std::set<std::string> all;
    const std::string cmd = std::string("nm -D --defined-only '") + JEX_BINARY + "'";
    FILE *p = popen(cmd.c_str(), "r");
    // If nm cannot be started the set is empty. The caller has already asserted that its expected
    // set is not empty, so this shows as a mismatch and cannot pass.
    if (!p) return all;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, p)) {
        std::istringstream row(buf);
        std::string addr, type, name;
        // A defined symbol is printed as address, type and name. Output with fewer than three
        // words does not fill all three variables and is passed over.
        if (row >> addr >> type >> name) all.insert(name);
    }
    pclose(p);
    // lld also exports the standard library's template code that the
    // executable shares with libstdc++ (so that one copy is used): not API.
    static const char *const kStd[] = {"_ZSt", "_ZNSt", "_ZNKSt", "_ZN9__gnu_cxx"};
    // rfind with start position 0 can match at the front of the name and nowhere else, which makes
    // it a prefix test that does not search the rest.
    auto starts = [](const std::string &name, const char *prefix) { return name.rfind(prefix, 0) == 0; };
    std::set<std::string> names;
    for (const std::string &name : all) {
        if (std::any_of(std::begin(kStd), std::end(kStd), [&](const char *s) { return starts(name, s); }))
            continue;
        // These filters apply to sanitizer builds alone. In a plain build a stray "__cxa_guard_"
        // or "__interceptor_" name would be reported as an unexpected export.
        if (!runtime.empty()) {
            // The runtime's own names, the functions it intercepts (each beside
            // its "__interceptor_" twin) and the guards of static locals.
            if (std::any_of(runtime.begin(), runtime.end(),
                            [&](const std::string &pat) { return ::fnmatch(pat.c_str(), name.c_str(), 0) == 0; }))
                continue;
            if (all.count("__interceptor_" + name) || starts(name, "__cxa_guard_")) continue;
        }
        names.insert(name);
    }
    return names;
}

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string and no error, so the caller has to check for emptiness itself.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

// Counts names as well as checking them: the set's insert reports a name that appears twice, and
// the total catches a line that was lost or added. Rows of the "test" family are left out of the
// total, while "later" rows are part of it.
TEST(Exports, TableNamesTheWholeApiOnce)
{
    std::set<std::string> names;
    std::size_t api = 0;
    for (const Row &r : ReadTable()) {
        EXPECT_TRUE(names.insert(r.name).second) << r.name;
        if (r.family != "test") ++api;
        if (r.state != "later") {
            // A "-" in these columns means undecided, which is accepted for a "later" row alone.
            // The frame tests choose their expectations by these two strings, so an export that
            // exists needs real values there.
            EXPECT_NE(r.check, "-") << r.name;
            EXPECT_NE(r.errors, "-") << r.name;
        }
    }
    // The size of the whole API, built or not. Moving a row from "later" to "built" leaves it
    // unchanged; adding or removing a row of a family other than "test" does not.
    EXPECT_EQ(api, 425u);
}

// Comparing two sets checks both directions at once: a built name that the linker dropped and a
// name exported without a table row both fail.
TEST(Exports, ExecutableExportsExactlyTheBuiltNames)
{
    std::set<std::string> expected;
    for (const Row &r : ReadTable())
        if (Exported(r)) expected.insert(r.name);
    // Without this, an unreadable table and an nm that did not run would give two empty sets that
    // compare equal.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(DynamicExports(), expected);
}

TEST(Exports, PublicHeaderIsTheOneMadeFromTheTable)
{
    const std::string header = ReadFile(std::string(JEX_SOURCE_DIR) + "/SERVER/client/jexi.h");
    // ReadFile returns an empty string for a missing file, so two missing headers would be equal.
    // The emptiness check rules that out before the comparison.
    ASSERT_FALSE(header.empty());
    // Compared inside EXPECT_TRUE, so a difference prints the command that renews the header and
    // not the full text of both files.
    EXPECT_TRUE(header == ReadFile(std::string(JEX_GENERATED_DIR) + "/jexi.h"))
        << "SERVER/client/jexi.h differs from the table's header: cmake --build <dir> --target jexi_header";
    // Every export that is not "later" is declared, with its parameter classes.
    for (const Row &r : ReadTable()) {
        // The blank before and the parenthesis after make this a match on the whole name. A search
        // for " JexGetExact(" does not find the declaration of JexGetExact22.
        const bool declared = header.find(" " + r.name + "(") != std::string::npos;
        // Works in both directions: a "later" export that is already declared fails just as a
        // built one that is missing does.
        EXPECT_EQ(declared, r.state != "later") << r.name;
        if (!declared || r.params.empty()) continue;
        std::string classes;
        for (const Param &p : r.params) classes += std::string(classes.empty() ? "" : " ") + p.cls;
        EXPECT_NE(header.find("parameters " + classes + " */\nJEXI_API uint32_t " + r.name + "("), std::string::npos)
            << r.name;
    }
}

// ---------------------------------------------------------------------------
// The frame inside a real jex.

namespace {

// What one script line answered, taken apart by Run: the returned code, the last error after the
// call, its message, and the outputs as separate words. The unparsed line is kept for failure
// traces.
struct Answer {
    std::uint32_t rc = 0, err = 0;
    std::string msg;
    std::vector<std::string> outs;
    std::string line;
};

// One call of an export with arguments that pass every check (the setup's
// $C connection, $T table of people.dbf, $F find handle), what it answers,
// and what it leaves behind to close.
struct ValidCall {
    const char *name;
    // One word for each parameter, separated by blanks, so an argument cannot contain a blank
    // itself. A word such as $C reads a variable of the script and o:X stores an output handle in
    // one. The tests index these words by parameter number.
    const char *args;
    // The code the call returns in this setup, which need not be 0. Some exports answer an error
    // even when their arguments pass the checks, for example 5036 from JexFindConnection.
    std::uint32_t rc;
    // Joined directly in front of the line that follows, so a value that is not empty must end
    // with a newline.
    const char *before = ""; // lines that run first
};

// DATA stands for the data folder, UNIQ for a fresh file name.
const ValidCall kValid[] = {
    {"JexConnect", "s:DATA/client.dbf o:X", 0},
    {"JexConnect26", "s:DATA/client.dbf i:2 o:X", 0},
    {"JexConnect60", "s:DATA/client.dbf i:2 s:user s:pw i:0 o:X", 0},
    {"JexDisconnect", "$C", 0},
    {"JexFindConnection", "s:DATA o:X", 5036},
    {"JexFindConnection25", "s:DATA o:X", 5036},
    {"JexIsServerLoaded", "s:DATA l:9", 5033},
    {"JexGetConnectionType", "$C l:9", 0},
    {"JexGetConnectionPath", "$C b:300 l:300", 0},
    {"JexGetConnectionProperty", "$C i:0 b:64 w:64", 0},
    {"JexGetServerName", "$C b:64 l:64", 0},
    {"JexSetServerType", "i:2", 0},
    {"JexDisableLocalConnections", "", 0},
    {"JexResetConnection", "$C", 0},
    {"JexDDSetActiveDictionary", "$C n o:X", 5021},
    {"JexApplicationExit", "", 0},
    {"JexThreadExit", "", 0},
    {"JexSetPacketSize", "$C i:1392", 0},
    {"JexEcho", "$C b:16 i:16", 0},
    {"JexGetServerTime", "$C b:32 l:32 w:0 b:32 l:32", 0},
    {"JexSetFlushFlag", "$C i:0", 0},
    {"JexBeginTransaction", "$C", 0},
    {"JexCommitTransaction", "$C", 5047},
    {"JexRollbackTransaction", "$C", 5047},
    {"JexInTransaction", "$C l:9", 0},
    {"JexFailedTransactionRecovery", "n", 0},
    {"JexGetDateFormat", "b:32 l:32", 0},
    {"JexGetDateFormat60", "$C b:32 l:32", 0},
    {"JexSetDateFormat", "s:MM/DD/CCYY", 0},
    {"JexSetDateFormat60", "$C s:DD.MM.CCYY", 0},
    {"JexGetDecimals", "l:9", 0},
    {"JexSetDecimals", "i:2", 0},
    {"JexGetDefault", "b:300 l:300", 0},
    {"JexSetDefault", "n", 0},
    {"JexClearDefault", "", 0},
    {"JexGetSearchPath", "b:300 l:300", 0},
    {"JexSetSearchPath", "n", 0},
    {"JexGetEpoch", "l:9", 0},
    {"JexSetEpoch", "i:1900", 0},
    {"JexGetExact", "l:9", 0},
    {"JexSetExact", "i:0", 0},
    {"JexGetExact22", "$C l:9", 0},
    {"JexSetExact22", "$C i:0", 0},
    {"JexGetDeleted", "l:9", 0},
    {"JexShowDeleted", "i:1", 0},
    {"JexNullTerminateStrings", "i:1", 0},
    {"JexCacheOpenTables", "i:0", 0},
    {"JexCacheOpenCursors", "i:25", 0},
    {"JexGetCollationLang", "b:32 l:32", 0},
    {"JexSetCollationSequence", "n", 0},
    {"JexOpenTable", "$C s:DATA/people.dbf s:P2 i:1 i:1 i:0 i:1 i:0 o:X", 0},
    {"JexCreateTable", "$C s:DATA/UNIQ.dbf s:MADE i:1 i:1 i:0 i:1 i:0 s:NAME,C,10 o:X", 0},
    {"JexCreateTable71", "$C s:DATA/UNIQ.dbf n i:2 i:1 i:0 i:1 i:0 s:NAME,C,10 i:0 o:X", 0},
    {"JexCreateMemTable", "$C n i:1 i:1 s:NAME,C,10 i:1 o:X", 0},
    {"JexCloseTable", "$T", 0},
    {"JexCloneTable", "$T o:X", 0},
    {"JexCloseAllTables", "", 5042},
    {"JexCloseCachedTables", "$C", 0},
    {"JexGetTableHandle", "s:people o:X", 5041},
    {"JexGetTableHandle25", "$C s:DATA/people.dbf o:X", 0},
    {"JexGetAllTables", "b:64 l:16", 0},
    {"JexGetNumOpenTables", "l:9", 0},
    {"JexWriteAllRecords", "", 0},
    {"JexDeleteTable", "$D", 0, "JexCreateTable $C s:DATA/UNIQ.dbf n i:1 i:1 i:0 i:1 i:0 s:NAME,C,10 o:D\n"},
    {"JexDeleteFile", "$C s:DATA/nosuch.tmp", 5059},
    {"JexCheckExistence", "$C s:DATA/people.dbf l:9", 0},
    {"JexFindFirstTable", "$C s:DATA/*.dbf b:64 l:64 o:X", 0},
    {"JexFindFirstTable62", "$C s:DATA/*.dbf b:64 l:64 b:64 l:64 o:X", 0},
    {"JexFindNextTable", "$C $F b:64 l:64", 0},
    {"JexFindNextTable62", "$C $F b:64 l:64 b:64 l:64", 0},
    {"JexFindClose", "$C $F", 0},
    {"JexGetTableAlias", "$T b:32 l:32", 0},
    {"JexGetTableFilename", "$T i:3 b:300 l:300", 0},
    {"JexGetTableType", "$T l:9", 0},
    {"JexGetTableCharType", "$T l:9", 0},
    {"JexGetTableLockType", "$T l:9", 0},
    {"JexGetTableMemoSize", "$T l:9", 5042},
    {"JexGetTableOpenOptions", "$T w:0", 0},
    {"JexGetTableRights", "$T l:9", 0},
    {"JexGetTableConnection", "$T w:0", 0},
    {"JexGetTableWAN", "$T l:9", 0},
    {"JexGetLastTableUpdate", "$T b:32 l:32", 0},
    {"JexGetROWIDPrefix", "$T b:12 i:12", 0},
    {"JexSetBaseTableAccess", "$T i:1", 0},
    {"JexGetColumnPermissions", "$T i:1 l:0", 0},
    {"JexGetKeyColumn", "$D b:64 l:64", 0,
     "JexCreateTable $C s:DATA/UNIQ n i:3 i:1 i:0 i:1 i:0 s:Id,Autoinc;Name,C,10 o:D\n"},
    {"JexGetLastError", "w:0 b:300 l:300", 0},
    {"JexGetErrorString", "i:5018 b:300 l:300", 0},
    {"JexGetHandleType", "$C l:9", 0},
    {"JexGetHandleLong", "$C w:0", 5018},
    {"JexSetHandleLong", "$C i:5", 0},
    {"JexSetProperty", "$C i:5 i:1", 0},
    {"JexDisableUniqueEnforcement", "$C", 0},
    {"JexEnableUniqueEnforcement", "$C", 0},
    {"JexDisableRI", "$C", 5125},
    {"JexEnableRI", "$C", 5125},
    {"JexDisableAutoIncEnforcement", "$C", 0},
    {"JexEnableAutoIncEnforcement", "$C", 0},
    {"JexGetLibraryVersion", "w:0", 0x00220000},
    {"JexConvertJulianToString", "d:2460312 b:16 l:16", 0},
    {"JexConvertStringToJulian", "s:20240102 i:8 b:8", 0},
    {"JexConvertDateToJulian", "$C s:01/02/2024 i:10 b:8", 0},
    {"JexConvertMillisecondsToString", "i:3723004 b:16 l:16", 0},
    {"JexConvertStringToMilliseconds", "s:12:34:56 i:8 w:0", 0},
    {"JexDBFDateToString", "s:20240102 b:13", 0},
    {"JexMemCompare", "s:abc i:3 s:abd i:3 i:1 l:9", 0},
    {"JexMemICompare", "s:abc i:3 s:ABC i:3 i:1 l:9", 0},
    {"JexMemLwr", "s:ABC i:3 i:1", 0},
    {"JexExtractPathPart", "i:5 s:DATA/people.dbf b:64 l:64", 0},
    {"JexSetupRI", "$C i:0 i:0 i:0", 5125},
    {"JexPerformRI", "$T i:0 s:x", 5125},
    {"JexVerifyRI", "$C i:0", 5125},
    {"JexDDGetRefIntegrityProperty", "$C s:r i:501 b:8 l:8", 5125},
    {"JexDDCreateRefIntegrity", "$C s:r n s:p n s:c s:k i:1 i:2", 5125},
    {"JexDDCreateRefIntegrity62", "$C s:r n s:p n s:c s:k i:1 i:2 n n", 5125},
    {"JexDDRemoveRefIntegrity", "$C s:r", 5125},
    {"JexGetRILookupInfo", "$C n b:8", 0},
    {"JexDDExecuteProcedure", "$C s:p n n w:0", 5125},
    {"JexPullTrigger", "$C s:t i:0 i:0 i:0 n n n", 5125},
    {"JexInitTokenBuffer", "b:8 i:4", 0},
    {"JexMakeNameUnique", "ro:8 i:1 t:16:NAME l:16", 5021},
    {"JexFreeTokenBuffer", "ro:8 i:4", 5021},
    {"JexDDClose", "$C", 5125},
    {"JexSqlPeekStatement", "$T b:1", 5018},   // a table is no statement's cursor
    {"JexRefreshView", "v:T", 5119},
    {"JexDDCreateOBX", "$C s:DATA/UNIQ.jxy i:0 n n", 0},
    {"ObsJexEncryptBuffer", "s:pw b:8 i:8", 5120},
    {"ObsJexDecryptBuffer", "s:pw b:8 i:8", 5120},
};

// Pointer parameters whose check names another number than their position
// (shared implementations number their own way; -1: not checked).
const std::map<std::pair<std::string, int>, int> kParameterNumber = {
    {{"JexConnect26", 3}, 2},
    {{"JexConnect60", 3}, 4},
    {{"JexConnect60", 4}, 5},
    {{"JexConnect60", 6}, 2},
    {{"JexCreateTable71", 11}, 10},
    {{"JexConvertStringToJulian", 3}, 2},
    {{"JexConvertDateToJulian", 4}, 3},
    {{"JexConvertStringToMilliseconds", 3}, 2},
    {{"JexGetTableHandle25", 2}, 1},
    {{"JexGetTableHandle25", 3}, 2},
    {{"JexConvertMillisecondsToString", 2}, 2},
    {{"JexConvertMillisecondsToString", 3}, 1},
    {{"JexCreateMemTable", 5}, 9},
    {{"JexCreateMemTable", 7}, 10},
    {{"JexSetCollationSequence", 1}, -1},
    {{"JexDDSetActiveDictionary", 2}, -1},
    {{"JexGetLastError", 2}, -1},
    {{"JexMakeNameUnique", 1}, -1},
    {{"JexMakeNameUnique", 3}, -1},
    {{"JexMakeNameUnique", 4}, -1},
    {{"JexGetLastError", 3}, -1},
    {{"JexCreateTable71", 3}, -1},
    {{"JexGetLibraryVersion", 1}, -1},
};
// Pointers that may be null (checked only when given).
const std::set<std::pair<std::string, int>> kMayBeNull = {
    {"JexConnect60", 3},        {"JexConnect60", 4},      {"JexFailedTransactionRecovery", 1},
    {"JexSetDefault", 1},       {"JexSetSearchPath", 1},  {"JexOpenTable", 3},
    {"JexCreateTable", 3},      {"JexFindFirstTable", 2}, {"JexFindFirstTable62", 2},
    {"JexGetRILookupInfo", 2},  {"JexCreateMemTable", 2},   {"JexDDCreateOBX", 4},
    {"JexDDCreateOBX", 5},
};
// Pointer checks these exports never reach with the valid arguments (their
// handle check or an earlier answer ends them), or that they do not make.
const std::set<std::string> kNoPointerRows = {
    "JexDisableRI",   "JexEnableRI",     "JexSetupRI",          "JexPerformRI",  "JexVerifyRI",
    "JexDDClose",     "JexPullTrigger",  "JexDDExecuteProcedure", "JexSetProperty", "ObsJexEncryptBuffer",
    "ObsJexDecryptBuffer", "JexDDGetRefIntegrityProperty", "JexDDCreateRefIntegrity", "JexDDCreateRefIntegrity62",
    "JexDDRemoveRefIntegrity", "JexSqlPeekStatement",
};

// Splits at white space, and runs of blanks produce no empty words. An empty string gives an empty
// vector, which is how an export without parameters matches its zero table parameters.
std::vector<std::string> Split(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string t; in >> t;) v.push_back(t);
    return v;
}

// Puts words back together with single blanks. The tests use it after replacing one argument, and
// to compare several outputs as one text such as "[MADE\\0] 4".
std::string Join(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &t : v) s += (s.empty() ? "" : " ") + t;
    return s;
}

// The code a handle check of a kind returns.
std::uint32_t KindCode(const std::string &check)
{
    // The "any" kinds, connany and tabconn0any, are deliberately absent from these lists and fall
    // through to the general 5018. A new kind added to the table also gets 5018 until it is named
    // here.
    if (check == "conn" || check == "conn0" || check == "tabconn0") return 5024;
    if (check == "dict") return 5125;
    if (check == "table" || check == "tablec") return 5023;
    return 5018;
}
// Relies on the naming of the kinds: conn0, tabconn0 and tabconn0any carry the digit because they
// take a zero handle. A kind with a 0 in its name for another reason would lose its zero-handle
// case.
bool AcceptsZero(const std::string &check) { return check.find('0') != std::string::npos; }

// Runs scripts of export calls inside the server and compares the answers by position. A test row
// is wrapped in a setup that makes known handles and a teardown that closes them, so rows do not
// see each other's state. The answers come back one for each script line, and the line counts of
// the setup, the row and the teardown locate the row's own.
class ApiFrame : public ModuleServerTest {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_API_KDL);
        // With no running server there is no data folder to fill, so the tables are not made.
        if (!srv_ || !srv_->Running()) return;
        // Both tables hold twenty records, row00 to row19, written by another program. The
        // transaction test relies on that count and on the last name. __input exists as a real
        // file so that a pseudo-table name can be opened while no trigger runs.
        const std::string out = tabletest::RunPython(
            data_, "import dbf\n"
                   "for n in ('people', '__input'):\n"
                   "    t = dbf.Table(n + '.dbf', 'NAME C(10); AGE N(3,0)', dbf_type='db3')\n"
                   "    t.open(dbf.READ_WRITE)\n"
                   "    for i in range(20): t.append(('row%02d' % i, i))\n"
                   "    t.close()\n"
                   "print('ok')\n");
        // The script prints "ok" as its last step, after both tables are closed, so an exception
        // on the way leaves the word out and stops the suite's setup with Python's output.
        ASSERT_NE(out.find("ok"), std::string::npos) << out;
    }

    // Replaces the placeholders just before a script is sent. It works on its own copy, so the
    // rows held by the tests keep DATA and UNIQ and their failure traces stay readable.
    std::string Expand(std::string s)
    {
        // Searches from the start after each replacement, so the data folder's own path must not
        // contain "DATA": the loop would then find its own insertion again and not end.
        for (std::size_t at; (at = s.find("DATA")) != std::string::npos;) s.replace(at, 4, data_);
        // Two UNIQ in one script become two different names, such as t1 and t2. A row that has to
        // name the same new file twice therefore uses a fixed name, as the gone2.dbf row does.
        for (std::size_t at; (at = s.find("UNIQ")) != std::string::npos;) s.replace(at, 4, "t" + std::to_string(++uniq_));
        return s;
    }

    // Runs a script; one answer a line.
    std::vector<Answer> Run(const std::string &script)
    {
        Reply r;
        std::vector<Answer> answers;
        // The server's error output goes with the failure, since a call that brought the server
        // down would show itself there and not in the reply.
        EXPECT_TRUE(RunTestEntry(*c_, "api_run", Expand(script), &r)) << srv_->Stderr();
        EXPECT_EQ(r.status, 0u);
        // The text begins after the first four bytes of the reply. A reply too short to hold them
        // gives no answers, and the callers notice that from the count.
        if (r.data.size() < 4) return answers;
        std::istringstream in(std::string(r.data.begin() + 4, r.data.end()));
        for (std::string line; std::getline(in, line);) {
            Answer a;
            a.line = line;
            // A line of another form still takes its place in the vector, with zero codes.
            // Dropping it would shift the later answers away from their script lines.
            if (line.rfind("rc=", 0) == 0) {
                // stoul stops at the first character that is not a digit, so the rest of the line
                // after the code does no harm. "rc=5021 err=5021 ..." gives 5021.
                a.rc = std::uint32_t(std::stoul(line.substr(3)));
                const auto e = line.find(" err=");
                a.err = std::uint32_t(std::stoul(line.substr(e + 5)));
                const auto m = line.find(" msg=");
                // The message is free text and stands between the two marks, so the start is found
                // from the left and the end from the right. A message that contains " out=" itself
                // is then still kept whole.
                const auto o = line.rfind(" out=");
                a.msg = line.substr(m + 5, o - m - 5);
                // Outputs are printed with blanks written as \\x20, which keeps one text output
                // together as a single word when the rest of the line is split.
                a.outs = Split(line.substr(o + 5));
            }
            answers.push_back(a);
        }
        return answers;
    }

    // Setup: $C, $T, $F, a stale handle $S, $X and $D cleared; then the lines;
    // then everything closed and the thread's settings put back.
    static constexpr const char *kSetup = "JexConnect s:DATA/client.dbf o:C\n"
                                          "JexOpenTable $C s:DATA/people.dbf s:PEOPLE i:1 i:1 i:0 i:1 i:0 o:T\n"
                                          "JexFindFirstTable $C s:DATA/*.dbf b:64 l:64 o:F\n"
                                          "JexConnect s:DATA/client.dbf o:S\n"
                                          "JexDisconnect $S\n"
                                          "set X 0\n"
                                          "set D 0\n";
    // $X is closed as a table, as a find handle and as a connection, because a row may have stored
    // any of these there. The calls that do not fit simply fail, and their answers are not looked
    // at. The rollback stands first, so a transaction that a row began is over before its tables
    // and connection are closed.
    static constexpr const char *kTeardown =
        "JexRollbackTransaction $C\nJexFindClose $C $F\nJexCloseTable $X\nJexCloseTable $T\nJexCloseTable $D\n"
        "JexFindClose $C $X\nJexDisconnect $X\nJexDisconnect $C\n"
        "JexNullTerminateStrings i:1\nJexSetDateFormat s:MM/DD/CCYY\nJexClearDefault\nJexSetSearchPath n\n"
        "JexSetServerType i:2\nJexSetExact i:0\nclear\n";
    // Must equal the number of lines in kSetup: every test finds its own answers by this offset. A
    // line added to the setup without a change here makes the tests read the answers of the setup.
    static constexpr std::size_t kSetupLines = 7;
    // Counts newlines, not lines. A row's text comes without a closing newline, so its number of
    // script lines is this count plus one.
    static std::size_t Lines(const std::string &s) { return std::size_t(std::count(s.begin(), s.end(), '\n')); }
    // Supplies the newline that ends the row, so rows are written without one. Tests that send a
    // single script use this with Run and read their answers from index kSetupLines on.
    static std::string Framed(const std::string &lines) { return kSetup + lines + "\n" + kTeardown; }

    // Runs many framed rows in few requests; the answers of each row's own lines.
    std::vector<std::vector<Answer>> RunRows(const std::vector<std::string> &rows)
    {
        std::vector<std::vector<Answer>> out;
        // Keeps one request from growing with the number of rows. Forty rows are sent as three
        // scripts of 16, 16 and 8, and each row still has its own setup and teardown within the
        // script.
        constexpr std::size_t kBatch = 16;
        const std::size_t teardown = Lines(kTeardown);
        for (std::size_t i = 0; i < rows.size(); i += kBatch) {
            std::string script;
            std::vector<std::size_t> lines;
            for (std::size_t k = i; k < rows.size() && k < i + kBatch; ++k) {
                script += Framed(rows[k]);
                // A row "pending 7777" followed by a call has one newline and so two answers. The
                // extra one is for the last line, whose newline comes from Framed.
                lines.push_back(Lines(rows[k]) + 1);
            }
            const std::vector<Answer> a = Run(script);
            std::size_t at = 0;
            for (std::size_t n : lines) {
                // Checked before slicing, since the iterators below would otherwise run past the
                // end of a cut-off reply. The rows gathered so far are returned, and the callers
                // compare the count with what they sent before they index into it.
                if (at + kSetupLines + n + teardown > a.size()) {
                    ADD_FAILURE() << "short answer";
                    return out;
                }
                // Keeps the row's own answers and skips those around them. With 7 setup and 15
                // teardown lines, a row of two lines spans 24 answers, and those at offsets 7 and
                // 8 are its own.
                out.emplace_back(a.begin() + long(at + kSetupLines), a.begin() + long(at + kSetupLines + n));
                at += kSetupLines + n + teardown;
            }
        }
        return out;
    }

    // Looks up the valid call by name and returns a pointer into the static table, or nullptr for
    // a name without an entry. Most callers use the result directly, so an export that reaches
    // Family needs its entry in kValid first.
    static const ValidCall *Valid(const std::string &name)
    {
        for (const ValidCall &v : kValid)
            if (name == v.name) return &v;
        return nullptr;
    }
    // Every export that runs the frame: each needs its valid call above.
    static std::vector<Row> Family()
    {
        std::vector<Row> rows;
        // The second half's families have their own valid calls (exports_records_test.cpp).
        // The dictionary family's are in dict_objects_exports_test.cpp.
        static const std::set<std::string> kElsewhere = {"navigation", "fields", "filters", "indexes",   "fts",
                                                         "wyx",        "copy",   "management", "dictionary"};
        // Rows in state "direct" are exported but are not part of this set. A family that is not
        // listed in kElsewhere comes in as soon as one of its exports is "built", and then needs
        // valid calls here.
        for (const Row &r : ReadTable())
            if (r.state == "built" && !kElsewhere.count(r.family)) rows.push_back(r);
        return rows;
    }

    // Numbers the UNIQ names across all scripts of one test. GoogleTest builds a new fixture
    // object for each test, so the count begins again at 1 in the next.
    int uniq_ = 0;
};

} // namespace

// Guards the tables that the other tests depend on. They index the argument words by parameter and
// the parameters by argument word, which holds just when both lists have the same length.
TEST_F(ApiFrame, EveryBuiltExportHasAValidCallHere)
{
    for (const Row &r : Family()) {
        const ValidCall *v = Valid(r.name);
        // Stops at the first missing entry, because the next line reads through the pointer.
        ASSERT_NE(v, nullptr) << r.name;
        EXPECT_EQ(Split(v->args).size(), r.params.size()) << r.name;
    }
}

// With valid arguments each export answers its code, and the last error
// follows its rule: a pending error stays for "keep", and for the others
// the call's own result is what is left (nothing on success).
TEST_F(ApiFrame, ValidCallsAnswerAndFollowTheirLastErrorRule)
{
    // The rows are built in the order of this vector and RunRows keeps that order, so answer i
    // belongs to family[i].
    const std::vector<Row> family = Family();
    std::vector<std::string> rows;
    // The pending error is set after the preparing lines and directly before the call. Set
    // earlier, it could be cleared or replaced by the preparation, and the test would judge the
    // wrong call.
    for (const Row &r : family)
        rows.push_back(std::string(Valid(r.name)->before) + "pending 7777\n" + r.name + " " + Valid(r.name)->args);
    const auto answers = RunRows(rows);
    ASSERT_EQ(answers.size(), family.size());
    for (std::size_t i = 0; i < family.size(); ++i) {
        const Row &r = family[i];
        // The last answer of the row is the call under test; those before it belong to the
        // preparation and to the "pending" line.
        const Answer &a = answers[i].back();
        SCOPED_TRACE(r.name + ": " + a.line);
        EXPECT_EQ(a.rc, Valid(r.name)->rc);
        if (r.errors == "keep" || (r.check == "dict" && r.errors != "first")) {
            // A dictionary check fails on every connection here, before any clear.
            EXPECT_EQ(a.err, 7777u);
        } else if (r.errors != "own") {
            // JexGetLibraryVersion returns its version, 0x00220000, in the place of an error code.
            // That is a success, so the last error must be 0. For other exports the last error
            // equals the returned code, for example 5036 after JexFindConnection.
            EXPECT_EQ(a.err, a.rc == 0x00220000 ? 0 : a.rc);
        }
    }
}

// The handle check comes first: an untagged, stale, zero or wrong-kind
// handle returns the kind's code whatever else is wrong, and the last
// error is the check's only where the export clears before its check.
TEST_F(ApiFrame, HandleCheckComesFirstWithItsKindsCode)
{
    // One export with one bad handle. The row pointer refers to an element of the family vector
    // below, which therefore must not change size while cases exist.
    struct Case {
        std::string row, bad;
        const Row *r;
    };
    std::vector<Case> cases;
    std::vector<Row> family = Family();
    for (const Row &r : family) {
        if (r.check == "none") continue;
        std::vector<std::string> args = Split(Valid(r.name)->args);
        // The other arguments are all wrong as well: the check must not reach them.
        for (std::size_t k = 1; k < args.size(); ++k)
            if (r.params[k].cls == 'p') args[k] = "gone";
        const bool tableKind = r.check == "table" || r.check == "tablec";
        // The first value was never a handle, and the second was one until the setup closed it.
        // Zero is added for the kinds that do not accept it, since for the others it is a valid
        // argument.
        std::vector<std::string> bads = {"0xFFFFFFFF", "$S"};
        if (!AcceptsZero(r.check)) bads.push_back("0");
        // The last value is a live handle of a kind the export refuses. These three kinds are
        // given the find handle; a table check is given the connection, and the remaining checks
        // are given the table.
        if (r.check == "connany" || r.check == "tabconn0" || r.check == "tabconn0any") bads.push_back("$F");
        else bads.push_back(tableKind ? "$C" : "$T");
        for (const std::string &bad : bads) {
            args[0] = bad;
            cases.push_back({std::string(Valid(r.name)->before) + "pending 7777\n" + r.name + " " + Join(args), bad, &r});
        }
    }
    std::vector<std::string> rows;
    for (const Case &c : cases) rows.push_back(c.row);
    const auto answers = RunRows(rows);
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const Row &r = *c.r;
        const Answer &a = answers[i].back();
        SCOPED_TRACE(r.name + " with " + c.bad + ": " + a.line);
        // The returned code depends on the kind of check alone and is the same for each bad value.
        // A table export answers 5023 for a stale handle, for zero and for a connection.
        EXPECT_EQ(a.rc, KindCode(r.check));
        // Separates handles that are not recognized at all, which are 0xFFFFFFFF, $S and 0, from
        // live handles of the wrong kind. The check records a different last error for the two
        // groups although it returns the same code.
        const bool tagFails = c.bad != "$C" && c.bad != "$T" && c.bad != "$F";
        // What the check itself records on a clear last error.
        std::uint32_t own = tagFails ? 5018 : 0;
        // Not the same as the returned code when the tag fails: a stale table handle returns 5023
        // but records 5018. A live handle of the wrong kind records the code of what was expected:
        // 5023 when a table was wanted, 5024 when a connection was, and 5018 for connany.
        if (!tagFails)
            own = (c.bad == "$C") ? 5023 : (r.check == "connany") ? 5018 : 5024;
        if (r.check == "dict" && tagFails) own = 0; // its tag failure clears instead
        // With "reset" the last error ends up as the returned code itself, whatever the check
        // recorded on the way. A stale table handle then leaves 5023, where "first" leaves 5018.
        if (r.errors == "reset") {
            EXPECT_EQ(a.err, a.rc);
        } else if (r.errors == "first") {
            // "first" means the last error is cleared before the handle check, so 7777 is gone and
            // what the check recorded is seen alone.
            EXPECT_EQ(a.err, own);
        } else if (r.check == "dict" && tagFails) {
            EXPECT_EQ(a.err, 0u);
        } else {
            EXPECT_EQ(a.err, 7777u) << "a failed check keeps the pending error";
        }
        // The text is compared just where the old error was cleared beforehand. Under the other
        // rules the message may still be the one of the pending error.
        if (r.errors == "first" && c.bad == "$S" && r.check != "dict") {
            EXPECT_NE(a.msg.find("not recognized as a valid Kestralon Client Engine handle"), std::string::npos);
        }
    }
}

// Every pointer parameter: null, an address in an unmapped page, an output
// that ends at an unmapped page and an output in a read-only page each fail
// with 5021 naming the parameter (a pointer that may be null passes null).
TEST_F(ApiFrame, BadPointersAnswer5021NamingTheParameter)
{
    // One bad pointer. The position is the parameter's place in the signature, counted from 1, and
    // the number is the one its error message uses, which can differ. The row pointer refers into
    // the family vector, which stays unchanged.
    struct Case {
        const Row *r;
        int position, number;
        std::string variant;
    };
    std::vector<Case> cases;
    std::vector<std::string> rows;
    const std::vector<Row> family = Family();
    for (const Row &r : family) {
        if (kNoPointerRows.count(r.name)) continue;
        const std::vector<std::string> valid = Split(Valid(r.name)->args);
        for (std::size_t k = 0; k < r.params.size(); ++k) {
            if (r.params[k].cls != 'p') continue;
            // Positions count from 1 and include the handle, so the buffer in "$T b:32 l:32" is
            // parameter 2.
            const int pos = int(k) + 1;
            // The number equals the position unless the map says otherwise. The sixth parameter of
            // JexConnect60 is reported as 2, because that is the number its message carries. A
            // negative entry leaves the parameter out of the test.
            const auto o = kParameterNumber.find({r.name, pos});
            const int number = o == kParameterNumber.end() ? pos : o->second;
            if (number < 0) continue;
            const bool mayBeNull = kMayBeNull.count({r.name, pos}) != 0;
            const std::string &v = valid[k];
            std::vector<std::string> variants = {"n", "gone"};
            // The first letter of the valid argument tells an output from an input. Inputs such as
            // s: get the null and the unmapped variants alone, since a read-only page is no
            // obstacle to reading.
            const bool output = v[0] == 'b' || v[0] == 'l' || v[0] == 'w' || v[0] == 'o';
            if (output) {
                // The bytes that the valid argument provides: the number after "b:" for a buffer,
                // 2 for an l value, and 4 for a w or o value. The variants below are sized from
                // it.
                const std::size_t size = v[0] == 'b' ? std::stoul(v.substr(2)) : v[0] == 'l' ? 2 : 4;
                // A scalar cut short would be misaligned as well: buffers only.
                if (v[0] == 'b' && size > 1) variants.push_back("short:" + std::to_string(size - 1));
                // For "$T b:32 l:32" the buffer gives the four variants n, gone, short:31 and
                // ro:32, and the length gives n and gone, six rows in all.
                if (v[0] != 'l') variants.push_back("ro:" + std::to_string(size));
            }
            for (const std::string &bad : variants) {
                if (mayBeNull && bad == "n") continue;
                std::vector<std::string> args = valid;
                // A single argument is bad in each row and the others stay valid, so the parameter
                // number in the message can come from no other argument.
                args[k] = bad;
                cases.push_back({&r, pos, number, bad});
                rows.push_back(std::string(Valid(r.name)->before) + r.name + " " + Join(args));
            }
        }
    }
    const auto answers = RunRows(rows);
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const Answer &a = answers[i].back();
        SCOPED_TRACE(c.r->name + " parameter " + std::to_string(c.position) + " " + c.variant + ": " + a.line);
        EXPECT_EQ(a.rc, 5021u);
        // The code alone would not show which check failed. The number in the message proves that
        // the check belongs to the parameter that was made bad.
        EXPECT_NE(a.msg.find("Parameter " + std::to_string(c.number)), std::string::npos);
    }
}

// Every string result: with string termination a buffer of exactly the
// value's length answers 5005 and the length + 1, one more byte succeeds;
// without termination the value's length fits and one byte less answers
// 5005 with the value's length.
TEST_F(ApiFrame, ShortBuffersAnswer5005WithTheNeededLength)
{
    // One export that returns a text and its length. The same line is sent with several buffer
    // sizes, so the pair is written as placeholders that the lambda below fills in.
    struct Getter {
        const char *name;
        const char *before; // the call with BUF and LEN standing for the pair
    };
    const Getter getters[] = {
        {"JexGetConnectionPath", "JexGetConnectionPath $C BUF LEN"},
        {"JexGetServerName", "JexGetServerName $C BUF LEN"},
        {"JexGetDateFormat", "JexGetDateFormat BUF LEN"},
        {"JexGetDateFormat60", "JexGetDateFormat60 $C BUF LEN"},
        {"JexGetDefault", "JexSetDefault s:DATA\nJexGetDefault BUF LEN"},
        {"JexGetSearchPath", "JexSetSearchPath s:DATA;DATA/x\nJexGetSearchPath BUF LEN"},
        {"JexGetCollationLang", "JexGetCollationLang BUF LEN"},
        {"JexGetTableAlias", "JexGetTableAlias $T BUF LEN"},
        {"JexGetTableFilename", "JexGetTableFilename $T i:3 BUF LEN"},
        {"JexGetErrorString", "JexGetErrorString i:5023 BUF LEN"},
        {"JexConvertJulianToString", "JexConvertJulianToString d:2460312 BUF LEN"},
        {"JexExtractPathPart", "JexExtractPathPart i:6 s:DATA/people.dbf BUF LEN"},
        {"JexFindFirstTable", "JexFindFirstTable $C s:DATA/people.* BUF LEN o:X"},
        {"JexGetConnectionProperty", "JexGetConnectionProperty $X i:0 BUF WLEN"},
    };
    // Builds a row for a buffer of n bytes, with the length argument set to the same n, so the
    // size the export is told always matches the real one.
    auto with = [](std::string s, std::size_t n, bool terminate) {
        const std::string b = "b:" + std::to_string(n);
        for (auto at = s.find("BUF"); at != std::string::npos; at = s.find("BUF")) s.replace(at, 3, b);
        // WLEN has to be replaced before LEN, which is contained in it. In the other order "WLEN"
        // would become "Wl:1000" and no longer be an argument.
        for (auto at = s.find("WLEN"); at != std::string::npos; at = s.find("WLEN"))
            s.replace(at, 4, "w:" + std::to_string(n));
        for (auto at = s.find("LEN"); at != std::string::npos; at = s.find("LEN"))
            s.replace(at, 3, "l:" + std::to_string(n));
        // Opens a connection as user "someone" in $X, which the JexGetConnectionProperty getter
        // asks in place of $C. The termination setting is written out in every row, for true as
        // well as false, and the teardown puts it back to 1.
        const std::string pre = std::string("JexConnect60 s:DATA/client.dbf i:2 s:someone n i:0 o:X\n") +
                                "JexNullTerminateStrings i:" + (terminate ? "1" : "0") + "\n";
        return pre + s;
    };
    // The values first.
    std::vector<std::string> rows;
    // The first pass uses a buffer larger than any of the values to learn their real lengths.
    // Several contain the data folder's path, so the lengths cannot be written down as constants.
    for (const Getter &g : getters) rows.push_back(with(g.before, 1000, true));
    auto answers = RunRows(rows);
    ASSERT_EQ(answers.size(), std::size(getters));
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const Answer &a = answers[i].back();
        SCOPED_TRACE(std::string(getters[i].name) + ": " + a.line);
        ASSERT_EQ(a.rc, 0u);
        ASSERT_GE(a.outs.size(), 2u);
        // The length is the last output, except for JexFindFirstTable, which returns its find
        // handle after it. The comparison adds 1 there and so steps back one more word.
        const std::string &len = a.outs[a.outs.size() - 1 - (std::string(getters[i].name) == "JexFindFirstTable")];
        lengths.push_back(std::stoul(len));
        // The next pass uses a buffer of n - 1 bytes. For an empty value this unsigned subtraction
        // would wrap around, and there would be nothing to cut off.
        ASSERT_GT(lengths.back(), 0u) << "a value to cut";
    }
    // One buffer size with the code and the length that the export must answer. The length is the
    // needed size when the code is 5005 and the value's own length when it is 0.
    struct Expect {
        std::size_t buffer;
        bool terminate;
        std::uint32_t rc;
        std::size_t length;
    };
    rows.clear();
    std::vector<std::pair<std::size_t, Expect>> expects;
    for (std::size_t i = 0; i < std::size(getters); ++i) {
        const std::size_t n = lengths[i];
        // For the alias PEOPLE, n is 6. With termination 6 bytes answer 5005 and 7, and 7 bytes
        // answer 0 and 6. Without it 6 bytes answer 0 and 6, and 5 bytes answer 5005 and 6.
        for (const Expect &e : {Expect{n, true, 5005, n + 1}, Expect{n + 1, true, 0, n}, Expect{n, false, 0, n},
                                Expect{n - 1, false, 5005, n}}) {
            rows.push_back(with(getters[i].before, e.buffer, e.terminate));
            // Pushed together with the row, so that answer k can be traced back to its getter,
            // which has four rows.
            expects.push_back({i, e});
        }
    }
    answers = RunRows(rows);
    ASSERT_EQ(answers.size(), expects.size());
    for (std::size_t k = 0; k < expects.size(); ++k) {
        const auto &[i, e] = expects[k];
        const Answer &a = answers[k].back();
        SCOPED_TRACE(std::string(getters[i].name) + " buffer " + std::to_string(e.buffer) +
                     (e.terminate ? " terminated: " : ": ") + a.line);
        EXPECT_EQ(a.rc, e.rc);
        const std::string &len = a.outs[a.outs.size() - 1 - (std::string(getters[i].name) == "JexFindFirstTable")];
        EXPECT_EQ(std::stoul(len), e.length);
        if (e.rc == 5005) {
            EXPECT_EQ(a.err, 5005u);
        }
    }
}

// The families' edge cases, one row each: limits, options, texts and what each leaves behind.
TEST_F(ApiFrame, EdgeCasesOfTheFamilies)
{
    // The 260 letters follow the data folder's path, so the whole name is longer than 260 whatever
    // the folder is.
    const std::string path260 = "s:DATA/" + std::string(260, 'x');
    // One script of one or more lines, of which the last alone is judged. The earlier lines
    // prepare state, and a failure in one of them shows just through its effect on the last.
    struct Case {
        std::string lines;
        std::uint32_t rc;
        // Empty means that the value is not checked. msg may stand anywhere in the message, while
        // out must be the beginning of the joined outputs.
        std::string msg, out;
    };
    // Expected outputs use the printed form of the answers: a text stands in brackets with blanks
    // as \\x20 and its terminator as \\0, followed by the length. "[DD/MM/CCYY\\0] 10" is ten
    // characters, with the terminator not counted.
    const std::vector<Case> cases = {
        {"JexConnect60 s:DATA/client.dbf i:2 gone gone i:16 o:X", 5019, "Parameter 7", ""},
        {"JexConnect " + path260 + " o:X", 5020, "", ""},
        {"JexConnect60 s:DATA/client.dbf i:9 n n i:0 o:X", 5019, "Bad server type option.", ""},
        {"JexSetServerType i:8", 5019, "No server type specified.", ""},
        {"JexSetServerType i:9", 5019, "Bad server type option.", ""},
        {"JexSetDecimals i:30", 0, "", ""},
        {"JexSetDecimals i:31", 5010, "", ""},
        {"JexSetEpoch i:9999", 0, "", ""},
        {"JexSetEpoch i:10000", 5008, "", ""},
        {"JexSetDateFormat s:dd/mm/yyyy\nJexGetDateFormat b:32 l:32", 0, "", "[DD/MM/CCYY\\0] 10"},
        {"JexSetDateFormat s:MM/DD/CCYY/X", 5003, "", ""},
        {"JexSetDateFormat s:MM/MM/CCYY", 5009, "", ""},
        {"JexSetDateFormat60 $C s:DD.MM.CCYY\nJexGetDateFormat60 $C b:32 l:32", 0, "", "[DD.MM.CCYY\\0] 10"},
        {"JexGetDateFormat60 $T b:32 l:32", 5018, "", ""},
        {"JexSetPacketSize $C i:1392", 0, "", ""},
        {"JexSetPacketSize $C i:0", 5019, "The packet length must no more than 1392", ""},
        {"JexSetPacketSize $C i:1393", 5019, "The packet length must no more than 1392", ""},
        {"JexCommitTransaction $C", 5047, "Not in a transaction.", ""},
        {"JexRollbackTransaction i:0", 5047, "Not in a transaction.", ""},
        {"JexBeginTransaction $C\nJexBeginTransaction $C", 5047, "", ""},
        {"JexBeginTransaction $C\nJexInTransaction $C l:9", 0, "", "1"},
        {"JexInTransaction i:0 l:9", 0, "", "0"},
        {"JexBeginTransaction i:0", 0, "", ""},
        {"JexDisconnect i:0\nJexGetTableType $T l:9", 0, "", "1"},
        {"pending 7777\nJexGetExact22 $C l:9", 0, "", "0"},
        {"JexSetExact22 $T i:1\nJexGetExact22 $T l:9\nJexGetExact22 $C l:9\nJexGetExact l:9", 0, "", "0"},
        {"JexSetExact22 $T i:1\nJexGetExact22 $T l:9", 0, "", "1"},
        {"JexGetConnectionProperty $C i:2 b:8 w:8", 5019, "unknown option", ""},
        {"JexEcho $C s:ping i:4", 0, "", ""},
        {"JexOpenTable $C s:DATA/people.dbf n i:1 i:1 i:0 i:1 i:5 o:X", 5019,
         "Parameter 8 (JEX_SHARED and JEX_EXCLUSIVE cannot be used togehter)", "0"},
        {"JexOpenTable $C s:DATA/people.dbf s:ELEVENCHARS i:1 i:1 i:0 i:1 i:0 o:X", 5050, "Parameter 3", ""},
        {"JexOpenTable $C s: n i:1 i:1 i:0 i:1 i:0 o:X", 5021, "Parameter 2. Table name cannot be an empty string.",
         ""},
        {"JexOpenTable $C s:DATA/people.dbf n i:4 i:1 i:0 i:1 i:0 o:X", 5025, "Parameter 4", ""},
        {"JexOpenTable $C s:DATA/people.dbf n i:1 i:3 i:0 i:1 i:0 o:X", 5027, "Parameter 5", ""},
        {"JexOpenTable $C s:DATA/people.dbf n i:1 i:1 i:2 i:1 i:0 o:X", 5028, "Parameter 6", ""},
        {"JexOpenTable $C s:DATA/people.dbf n i:1 i:1 i:0 i:3 i:0 o:X", 5029, "Parameter 7", ""},
        {"JexOpenTable $C s:DATA/people.dbf n i:1 i:1 i:0 i:1 i:0x300 o:X", 5019,
         "Parameter 8 - cannot specify both", ""},
        {"JexOpenTable $C s:DATA/people.dbf n i:1 i:1 i:0 i:1 i:0x22 o:X", 5019, "Parameter 8", ""},
        {"JexOpenTable $C s:DATA/people.dbf n i:1 i:1 i:0 i:1 i:0x400 o:X", 5019, "Parameter 8", ""},
        {"JexOpenTable i:0 s:#word n i:2 i:1 i:0 i:1 i:0 o:X", 5024,
         "A connection must be specified to open temporary table.", ""},
        {"JexOpenTable i:0 s:DATA/people.dbf n i:1 i:1 i:0 i:1 i:0 o:X", 5033, "", ""},
        {"JexOpenTable $C s:DATA/people.dbf n i:0 i:1 i:0 i:1 i:0 o:X", 5025,
         "The default table type is not valid unless a data dictionary connection is used.", ""},
        {"JexOpenTable $C s:DATA/people.dbf n i:1 i:1 i:0 i:1 i:0 o:X\nJexGetTableOpenOptions $X w:0", 0, "", "240"},
        {"JexOpenTable $C s:DATA/people.dbf n i:1 i:1 i:0 i:1 i:2 o:X\nJexGetTableOpenOptions $X w:0", 0, "", "18"},
        {"JexCreateTable71 $C s:DATA/UNIQ.dbf n i:1 i:1 i:0 i:1 i:0 s:NAME,C,10 i:0x5000 o:X", 5019,
         "Options specified both adding table to dictionary and keeping table as free table.", ""},
        {"JexCreateTable $C s:DATA/UNIQ.dbf n i:2 i:1 i:0 i:1 i:1025 s:NAME,C,10 o:X", 5058, "Parameter 8", ""},
        {"JexCreateTable $C s:DATA/UNIQ.dbf n i:7 i:1 i:0 i:1 i:0 s:NAME,C,10 o:X", 5025, "Parameter 4", ""},
        {"JexCreateTable $C s:DATA/UNIQ.dbf s:ELEVENCHARS i:1 i:1 i:0 i:1 i:0 s:NAME,C,10 o:X", 5050, "Parameter 3",
         ""},
        {"JexCreateTable i:0 s:DATA/UNIQ.dbf n i:1 i:1 i:0 i:1 i:0 s:NAME,C,10 o:X", 5033, "", ""},
        {"JexCreateTable71 i:0 n n i:1 i:1 i:0 i:1 i:0 s:NAME,C,10 i:0x100000 o:X", 5019,
         "Parameter 10. Option invalid without valid connection handle.", ""},
        {"JexCreateTable71 $C n n i:1 i:1 i:0 i:1 i:0 s:NAME,C,10 i:0x100000 o:X\nJexGetTableFilename $X i:2 b:64 l:64",
         0, "", "[tim_"},
        {"JexCreateTable71 $C s:DATA/UNIQ.dbf n i:1 i:1 i:0 i:1 i:0 s:NAME,C,10 i:0x8000 o:X", 5019, "Parameter 11",
         ""},
        {"JexCreateTable71 $C s:DATA/UNIQ.dbf n i:1 i:1 i:0 i:1 i:0 s:NAME,C,10 i:0x4000 o:X", 5019,
         "Cannot add table to dictionary on a free connection.", ""},
        {"JexCreateTable $C s:#scratch n i:2 i:1 i:0 i:1 i:0 s:NAME,C,10 o:X", 0, "", ""},
        {"JexOpenTable $C s:#scratch n i:2 i:1 i:0 i:1 i:0 o:X", 7112, "The temporary table cannot be found.", ""},
        {"JexCreateMemTable $C n i:1 i:1 s:NAME,C,10 i:2 o:X", 5019, "Parameter 5. Invalid size specified.", ""},
        {"JexCreateMemTable i:0 n i:1 i:1 s:NAME,C,10 i:1 o:X", 5033, "", ""},
        {"JexGetROWIDPrefix $T b:12 i:11", 5101, "Parameter 3", ""},
        {"JexGetKeyColumn $T b:64 l:64", 5041, "", ""},
        {"JexGetColumnPermissions $T i:2 l:0", 0, "", "255"},
        {"JexGetColumnPermissions $T i:3 l:0", 5030, "", ""},
        {"JexGetColumnPermissions $T i:0 l:0", 5030, "", ""},
        {"JexCreateTable $C s:DATA/UNIQ n i:3 i:1 i:0 i:1 i:0 s:Id,Autoinc;Name,C,10 o:X\nJexGetKeyColumn $X b:64 l:64",
         0, "", "[Id;\\0] 3"},
        {"JexGetAllTables b:64 l:0", 0, "", "[] 0"},
        {"JexGetAllTables b:64 l:5", 0, "", "[] 0"},
        {"JexGetTableMemoSize $T l:9", 5042, "JexGetTableMemoSize", ""},
        {"JexCloseAllTables", 5042, "Not supported with OBX", ""},
        {"JexGetTableFilename $T i:4 b:64 l:64", 5019, "The table is not a database table.", ""},
        {"JexGetTableFilename $T i:1 b:64 l:64", 0, "", "[people\\0] 6"},
        {"JexGetTableFilename $T i:2 b:64 l:64", 0, "", "[people.dbf\\0] 10"},
        {"JexCheckExistence $C s:DATA/nosuch.dbf l:9", 0, "", "0"},
        {"JexCreateTable $C s:DATA/gone.dbf n i:2 i:1 i:0 i:1 i:0 s:NAME,C,10;NOTE,M o:X\nJexDeleteTable $X\n"
         "JexCheckExistence $C s:DATA/gone.dbf l:9\nJexCheckExistence $C s:DATA/gone.fpt l:9",
         0, "", "0"},
        {"JexCreateTable $C s:DATA/gone2.dbf n i:1 i:1 i:0 i:1 i:0 s:NAME,C,10 o:X\nJexCloseTable $X\n"
         "JexDeleteFile $C s:DATA/gone2.dbf\nJexCheckExistence $C s:DATA/gone2.dbf l:9",
         0, "", "0"},
        {"JexDeleteFile $C s:DATA/people.dbf\nJexCheckExistence $C s:DATA/people.dbf l:9", 0, "", "1"},
        {"JexDeleteFile $C s:DATA/people.dbf", 5054, "", ""},
        {"JexDeleteFile $C s:/etc/hostname", 5059, "", ""},
        {"JexCheckExistence $C s:PEOPLE l:9", 0, "", "0"},
        {"JexCheckExistence $C s:DATA/PEOPLE.DBF l:9", 0, "", "1"},
        {"JexCheckExistence $C s:DATA/" + std::string(260, 'y') + " l:9", 5020, "Name too long.", ""},
        {"JexCheckExistence i:0 s:DATA/people.dbf l:9", 5033, "", ""},
        {"JexFindFirstTable $C s:DATA/*.nothing b:64 l:64 o:X", 5059, "", ""},
        {"JexFindFirstTable $C s:PEOP*.DBF b:64 l:64 o:X", 0, "", "[people.dbf\\0] 10"},
        {"JexSetDefault s:DATA\nJexFindFirstTable $C s:__in* b:64 l:64 o:X", 0, "", "[__input.dbf\\0] 11"},
        {"JexFindFirstTable $C s:DATA/people.dbf b:64 l:64 o:X\nJexFindNextTable $C $X b:64 l:64", 5059, "", ""},
        {"JexFindFirstTable $C s:/etc/*.conf b:64 l:64 o:X", 5059, "", ""},
        {"JexFindNextTable $C i:0 b:64 l:64", 5018, "Parameter 2", ""},
        {"JexFindClose $C i:0", 5018, "Parameter 2", ""},
        {"JexFindFirstTable62 $C s:DATA/people.* b:8 l:8 b:64 l:64 o:X", 0, "", "[\\0] 0 [people.dbf\\0] 10 "},
        {"JexGetLastError w:0 n n", 0, "", "0"},
        {"clear\nJexGetTableType i:0 l:9\nJexGetLastError w:0 b:400 l:400", 0, "",
         "5018 [Error\\x205018:\\x20\\x20The\\x20handle\\x20given\\x20was\\x20not\\x20recognized\\x20by\\x20Kestralon."
         "\\x20Verify\\x20specified\\x20handle\\x20is\\x20open/active.\\0]"},
        {"clear\nJexGetTableType i:0xFFFFFFFF l:9", 5023, "", ""},
        {"clear\nJexGetTableType $C l:9", 5023, "The handle must be to a table.", ""},
        {"clear\nJexGetConnectionType $T l:9", 5024, "The handle must be to an Kestralon connection object.", ""},
        {"pending 5036\nJexGetLastError gone b:64 l:64", 5021, "pending", ""},
        {"clear\nJexGetLastError w:0 gone l:64", 5021, "Parameter 2", ""},
        {"clear\nJexGetLastError w:0 ro:64 l:64", 5021, "Parameter 2", ""},
        {"clear\nJexGetLastError w:0 b:64 gone", 5021, "Parameter 3", ""},
        {"clear\nJexGetLastError w:0 gone n", 0, "", "0"},
        {"pending 5036\nJexGetLastError w:0 n l:5", 0, "", "5036 5"},
        {"JexGetErrorString i:4242 b:64 l:64", 5055, "", "[Error\\x20code\\x204242\\x20is\\x20unknown.\\0] 27"},
        {"pending 5036\nJexSetLastError i:5018 s:later\nJexGetLastError w:0 b:200 l:200", 0, "pending", ""},
        {"pending 5036\nJexSetLastError i:5018 s:later", 5018, "pending", ""},
        {"JexGetHandleLong $T w:0", 5018, "Object's long handle has not been set.", ""},
        {"JexSetHandleLong $T i:77\nJexGetHandleLong $T w:0", 0, "", "77"},
        {"JexGetHandleLong $F w:0", 5018, "", ""},
        {"JexGetHandleType $C l:9", 0, "", "1"},
        {"JexGetHandleType $T l:9", 0, "", "2"},
        {"JexSetProperty $C i:15 i:0", 5101, "Parameter 2", ""},
        {"JexSetProperty $C i:11 i:0", 5101, "Parameter 2", ""},
        {"pending 7777\nJexSetProperty $C i:2 i:1", 5023, "", ""},
        {"pending 7777\nJexSetProperty $C i:2 i:1\nJexGetLastError w:0 n n", 0, "", "0"},
        {"JexSetProperty $T i:9 i:1", 0, "", ""},
        {"JexSetProperty $T i:2 i:1", 0, "", ""},
        {"JexSetProperty $T i:10 i:1", 0, "", ""},
        {"JexSetProperty $C i:1 i:1", 0, "", ""},
        {"JexSetProperty $C i:14 i:1", 0, "", ""},
        {"JexCreateTable $C s:DATA/bat.dbf n i:2 i:1 i:0 i:1 i:0 s:NAME,C,10 o:X\nJexCloseTable $X\n"
         "JexTestTable $C s:open~b~DATA/bat.dbf~type=2;newindex~DATA/bat.cdx~N~NAME~10~kind=3;drop b:512 w:512\n"
         "JexOpenTable $C s:DATA/bat.dbf n i:2 i:1 i:0 i:1 i:0 o:X\nJexSetProperty $X i:2 i:1",
         5076, "Cannot use batch inserts when indexes are open", ""},
        {"JexCreateTable $C s:DATA/outt n i:3 i:1 i:0 i:1 i:0 s:Name,C,10 o:X\nJexCloseTable $X\n"
         "str OUT DATA/outt\nJexSetProperty $C i:12 q:OUT\n"
         "JexOpenTable $C s:__OUTPUT n i:1 i:1 i:0 i:1 i:0 o:X\nJexGetTableType $X l:9",
         0, "", "3"},
        {"str OUT DATA/outt\nJexSetProperty $C i:12 q:OUT\nJexSetProperty $C i:12 q:OUT\n"
         "JexOpenTable $C s:__output n i:1 i:1 i:0 i:1 i:0 o:X",
         7041, "", ""},
        {"JexSetProperty $T i:6 i:0\nJexGetHandleLong $T w:0", 0, "", ""},
        {"JexSetProperty $C i:20 i:4096", 5021, "Parameter 3", ""},
        {"JexConvertMillisecondsToString i:3723004 b:12 l:12", 0, "", "[01:02:03.4\\0] 11"},
        {"JexConvertMillisecondsToString i:3723004 b:9 l:9", 0, "", "[01:02:03\\0] 9"},
        {"JexConvertMillisecondsToString i:3723004 b:8 l:8", 5005, "Parameter 1", ""},
        {"JexConvertMillisecondsToString i:45296789 b:13 l:13", 0, "", "[12:34:56.789\\0] 13"},
        {"JexConvertMillisecondsToString i:45296789 b:12 l:12", 0, "", "[12:34:56\\0] 9"},
        {"JexConvertMillisecondsToString i:86400000 b:13 l:13", 5101, "Parameter 1", ""},
        {"JexConvertMillisecondsToString i:400 b:13 l:13", 0, "", "[00:00:00.400\\0] 13"},
        {"JexConvertMillisecondsToString i:4 b:13 l:13", 0, "", "[00:00:00.4\\0] 11"},
        {"JexConvertJulianToString d:2451545 b:16 l:16", 0, "", "[20000101\\0] 8"},
        {"JexConvertStringToMilliseconds s:12:34:56 i:8 w:0", 0, "", "45296000"},
        {"JexConvertStringToMilliseconds s:00:00:00.4 i:10 w:0", 0, "", "4"},
        {"JexConvertStringToMilliseconds s:00:00:00.400 i:12 w:0", 0, "", "400"},
        {"JexConvertDateToJulian $C s:02/29/1900 i:10 b:8", 5079, "Must be from 1 to 28.", ""},
        {"JexConvertDateToJulian $C s:02/29/2000 i:10 f", 0, "", "2451604.000"},
        {"JexConvertStringToJulian s:20000229 i:8 f", 0, "", "2451604.000"},
        {"JexConvertDateToJulian $C s:00/00/0000 i:10 f", 0, "", "0.000"},
        {"JexConvertDateToJulian $C s:02/30/2000 i:10 b:8", 5079, "Must be from 1 to 29.", ""},
        {"JexConvertDateToJulian $C s:04/31/2000 i:10 b:8", 5079, "Must be from 1 to  30.", ""},
        {"JexConvertDateToJulian $C s:01/32/2000 i:10 b:8", 5079, "Must be from 1 to 31 .", ""},
        {"JexConvertDateToJulian $C s:13/01/2000 i:10 b:8", 5080, "", ""},
        {"JexConvertDateToJulian $C s:01/00/2000 i:10 b:8", 5079, "Must be from 1 to 31 .", ""},
        {"JexSetDateFormat60 $C s:DD.MM.CCYY\nJexConvertDateToJulian $C s:29.02.1900 i:10 b:8", 5079,
         "Must be from 1 to 28.", ""},
        {"JexDBFDateToString s:20240102 b:16", 0, "", "[01/02/2024\\0]"},
        {"JexMemCompare s:abc i:3 s:abd i:3 i:3 l:9", 5027, "Parameter 5", ""},
        {"JexMemCompare s:abc i:3 s:abd i:3 i:1 l:9", 0, "", "65535"},
        {"JexMemCompare s:abd i:3 s:abc i:3 i:2 l:9", 0, "", "1"},
        {"JexMemICompare s:abc i:3 s:ABC i:3 i:1 l:9", 0, "", "0"},
        {"JexMemLwr s:ABC i:3 i:3", 5027, "Parameter 3", ""},
        {"JexExtractPathPart i:7 s:DATA/people.dbf b:64 l:64", 0, "", "[dbf\\0] 3"},
        {"JexDDExecuteProcedure $C s:p n n w:0", 5125, "", ""},
        {"JexInitTokenBuffer q:TB i:3\nJexMakeNameUnique *TB i:3 t:16:name l:16\n"
         "JexMakeNameUnique *TB i:3 t:16:NAME l:16\nJexMakeNameUnique *TB i:3 t:16:Name l:16",
         0, "", "[Name_2\\0] 6"},
        {"JexInitTokenBuffer q:TB i:2\nJexMakeNameUnique *TB i:2 t:16:A l:16\nJexMakeNameUnique *TB i:2 t:16:A l:16\n"
         "JexMakeNameUnique *TB i:2 t:16:B l:16",
         5005, "", ""},
        {"JexInitTokenBuffer q:TB i:2\nJexMakeNameUnique *TB i:2 t:16:A l:16\nJexMakeNameUnique *TB i:2 t:16:A l:3",
         5005, "", "[A_1\\0] 4"},
        {"JexInitTokenBuffer q:TB i:2\nJexMakeNameUnique *TB i:2 t:16:A l:16\nJexFreeTokenBuffer q:TB i:2\n"
         "JexFreeTokenBuffer q:TB i:2",
         0, "", ""},
        {"JexInitTokenBuffer q:TB i:2\nJexFreeTokenBuffer q:TB i:2\nJexMakeNameUnique *TB i:2 t:16:A l:16", 5021,
         "Parameter 1", ""},
        {"JexMakeNameUnique ro:8 i:1 t:16:A l:16", 5021, "Parameter 1", ""},
        {"ObsJexEncryptBuffer s:pw b:8 i:8", 5120, "JexEncryptBuffer is no longer available.", ""},
        {"ObsJexDecryptBuffer s:pw b:8 i:8", 5120, "JexDecryptBuffer is no longer available.", ""},
        {"JexGetRILookupInfo $C s:people b:8", 5125, "", ""},
    };
    std::vector<std::string> rows;
    for (const Case &c : cases) rows.push_back(c.lines);
    const auto answers = RunRows(rows);
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const Answer &a = answers[i].back();
        SCOPED_TRACE(c.lines + " -> " + a.line);
        EXPECT_EQ(a.rc, c.rc);
        if (!c.msg.empty()) {
            EXPECT_NE(a.msg.find(c.msg), std::string::npos);
        }
        if (!c.out.empty()) {
            // Compared as a prefix, so a value that changes from run to run can be given by its
            // fixed start. "[tim_" accepts the generated file name of a temporary table.
            EXPECT_EQ(Join(a.outs).substr(0, c.out.size()), c.out);
        }
    }
}

// Tables created, opened, found by name and alias, closed; a created table
// is read by another program; the pseudo tables of a procedure or trigger
// open their names as given while none runs.
TEST_F(ApiFrame, TablesOpenedCreatedFoundAndClosedByNameAndAlias)
{
    // Sent as one script and not as rows, because the steps build on each other. The index used
    // below is the line's place in this script, counted from 0 after the setup.
    const auto a = Run(Framed("JexCreateTable $C s:DATA/made.dbf s:MADE i:1 i:1 i:0 i:1 i:0 "
                              "s:NAME,C,12;AGE,Numeric,5,1;BORN,D;OK,L o:X\n"
                              "JexGetTableHandle25 $C s:DATA/made.dbf w:0\n"
                              "JexGetTableHandle25 $C s:DATA/MADE.DBF w:0\n"
                              "JexGetTableHandle25 $C s:DATA/made w:0\n"
                              "JexSetDefault s:DATA\n"
                              "JexGetTableHandle25 $C s:made w:0\n"
                              "JexGetTableHandle25 $C s:MADE w:0\n"
                              "JexGetTableAlias $X b:32 l:32\n"
                              "JexGetTableType $X l:9\n"
                              "JexCloseTable $X\n"
                              "JexGetTableHandle25 $C s:made w:0\n"
                              "JexOpenTable $C s:made n i:1 i:1 i:0 i:1 i:0 o:X\n"
                              "JexGetTableAlias $X b:32 l:32\n"
                              "JexOpenTable $C s:made s:second i:1 i:1 i:0 i:1 i:0 o:Y\n"
                              "JexGetTableAlias $Y b:32 l:32\n"
                              "JexGetTableFilename $Y i:3 b:300 l:300\n"
                              "JexCloseTable $Y\n"
                              "JexOpenTable $C s:__new n i:1 i:1 i:0 i:1 i:0 o:Y\n"
                              "JexOpenTable $C s:nosuchtable n i:1 i:1 i:0 i:1 i:0 o:Y\n"
                              "JexOpenTable $C s:__input n i:1 i:1 i:0 i:1 i:0 o:Y\n"
                              "JexGetTableAlias $Y b:32 l:32\n"
                              "JexCloseTable $Y\n"
                              "JexCloseTable $Y"));
    // The last answer read below has index 22, so at least 23 must follow the setup. A shorter
    // reply stops the test here.
    ASSERT_GT(a.size(), kSetupLines + 22);
    const Answer *r = &a[kSetupLines];
    auto at = [&](std::size_t i) -> const Answer & { return r[i]; };
    ASSERT_EQ(at(0).rc, 0u) << at(0).line;
    // The handle as printed when the table was created. The lookups are compared with it as text,
    // which shows that they found the same open table and did not just return success.
    const std::string made = at(0).outs.at(0);
    // The full path, the path in upper case and the path without extension, then the bare name in
    // both cases once the default folder is set. Index 4 is that JexSetDefault call and returns no
    // handle.
    for (std::size_t i : {1, 2, 3, 5, 6}) {
        EXPECT_EQ(at(i).rc, 0u) << at(i).line;
        EXPECT_EQ(at(i).outs.at(0), made) << at(i).line;
    }
    EXPECT_EQ(Join(at(7).outs), "[MADE\\0] 4");
    EXPECT_EQ(at(8).outs.at(0), "1");
    EXPECT_EQ(at(9).rc, 0u);
    EXPECT_EQ(at(10).rc, 5041u) << "closed: not found";
    EXPECT_EQ(at(11).rc, 0u) << at(11).line;
    EXPECT_EQ(Join(at(12).outs), "[MADE\\0] 4") << "the alias from the file's base name";
    EXPECT_EQ(at(13).rc, 0u) << at(13).line;
    EXPECT_EQ(Join(at(14).outs), "[SECOND\\0] 6") << "the given alias, upper-cased";
    EXPECT_NE(at(15).outs.at(0).find("made.dbf"), std::string::npos) << at(15).line;
    EXPECT_EQ(at(16).rc, 0u);
    // Both names have no file behind them, so "__new" must fail exactly as an ordinary missing
    // table does. The line after it makes sure that the shared code is a failure and not a shared
    // success.
    EXPECT_EQ(at(17).rc, at(18).rc) << "__new opens its name as given: " << at(17).line;
    EXPECT_NE(at(17).rc, 0u);
    EXPECT_EQ(at(19).rc, 0u) << at(19).line;
    EXPECT_EQ(Join(at(20).outs), "[__INPUT\\0] 7");
    EXPECT_EQ(at(21).rc, 0u);
    EXPECT_EQ(at(22).rc, 5023u) << "a closed handle";

    // Reads the file after the script has closed everything. The long type name "Numeric,5,1" must
    // arrive as type N with length 5 and one decimal, and the fixed widths 8 for a date and 1 for
    // a logical are expected although the definition gives none.
    const std::string py = tabletest::RunPython(
        data_, "import dbfread\n"
               "t = dbfread.DBF('made.dbf')\n"
               "print(len(list(t)), [(f.name, f.type, f.length, f.decimal_count) for f in t.fields])\n");
    EXPECT_NE(py.find("0 [('NAME', 'C', 12, 0), ('AGE', 'N', 5, 1), ('BORN', 'D', 8, 0), ('OK', 'L', 1, 0)]"),
              std::string::npos)
        << py;
}

// The server keeps the detail of a key that is not unique: the last error's
// message carries it after the error table's text.
TEST_F(ApiFrame, LastErrorCarriesTheServersDetailText)
{
    const auto a = Run(Framed(
        "JexCreateTable $C s:DATA/uniq n i:3 i:1 i:0 i:1 i:0 s:name,C,10;num,Integer o:X\n"
        "JexCloseTable $X\n"
        "JexTestTable $C s:open~t~DATA/uniq.jxb~type=3;appendrec;set~name~string~alpha;flush;"
        "newindex~DATA/uniq.jxk~U~F1~10~kind=6~opt=1;order~U;appendrec;set~name~string~alpha;flush b:4096 w:4096\n"
        "JexGetLastError w:0 b:1200 l:1200\n"
        "JexGetLastError w:0 b:1200 l:1200\n"
        "JexTestTable $C s:drop b:64 w:64"));
    ASSERT_GT(a.size(), kSetupLines + 4);
    const Answer &flush = a[kSetupLines + 2];
    // Asserted first, because the message checks below mean nothing unless the flush really failed
    // with 7057. The steps' results are printed as one text, hence the escaped blank.
    ASSERT_NE(flush.outs.at(0).find("flush\\x207057"), std::string::npos) << flush.line;
    const Answer &e = a[kSetupLines + 3];
    EXPECT_EQ(e.outs.at(0), "7057");
    const std::string table = "Error\\x207057:\\x20\\x20The\\x20record\\x20update\\x20failed.";
    // The message must begin with the error table's text. The two checks after it then look for
    // the server's own part, which names the table and order as uniq:U.
    EXPECT_EQ(e.outs.at(1).rfind("[" + table, 0), 0u) << e.line;
    EXPECT_NE(e.outs.at(1).find("is\\x20not\\x20unique.\\0]"), std::string::npos) << e.line;
    EXPECT_NE(e.outs.at(1).find("property.\\x20\\x20The\\x20key\\x20value\\x20supplied\\x20for\\x20uniq:U"),
              std::string::npos)
        << e.line;
    EXPECT_EQ(a[kSetupLines + 4].outs.at(1), e.outs.at(1)) << "reading it changes nothing";
}

// The row-id prefix of a free table: two CRC-32 values over the upper-cased
// folder and file name, six characters each, as another program computes them.
TEST_F(ApiFrame, RowIdPrefixIsTheCrcsOfFolderAndName)
{
    // The file name comes from the same open table as the prefix, so the Python side computes from
    // the path the server itself uses and not from the one the test passed in.
    const auto a = Run(Framed("JexGetTableFilename $T i:3 b:300 l:300\nJexGetROWIDPrefix $T b:12 i:12"));
    ASSERT_GT(a.size(), kSetupLines + 1);
    const Answer &name = a[kSetupLines], &prefix = a[kSetupLines + 1];
    ASSERT_EQ(name.rc, 0u) << name.line;
    ASSERT_EQ(prefix.rc, 0u) << prefix.line;
    std::string path = name.outs.at(0);
    // The path is printed as "[...\\0]". This drops the bracket in front and cuts at the printed
    // terminator, since a stray character would change the checksum.
    path = path.substr(1, path.find("\\0]") - 1);
    std::string id = prefix.outs.at(0);
    // Twelve characters after the bracket: six for the folder followed by six for the file name.
    id = id.substr(1, 12);
    // Writes each 32-bit checksum as six digits of six bits, the highest first, so the value 1
    // becomes AAAAAB. Six digits hold 36 bits, which leaves two bits for the first one, always A
    // to D. The path is divided at its last slash, and the slash itself is in neither part.
    const std::string py = tabletest::RunPython(
        data_, "import zlib\n"
               "p = '" + path + "'\n"
               "k = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'\n"
               "def six(v):\n"
               "    s = ''\n"
               "    for i in range(6): s = k[v & 63] + s; v >>= 6\n"
               "    return s\n"
               "i = p.rfind('/')\n"
               "print(six(zlib.crc32(p[:i].upper().encode())) + six(zlib.crc32(p[i + 1:].upper().encode())))\n");
    EXPECT_EQ(py.substr(0, 12), id) << path << "\n" << py;
}

// Creation takes each table type's memo block size (CDX 0 means 64, NTX is
// always 512) and JXB tables; the files' headers say so to another reader.
TEST_F(ApiFrame, CreatedTablesCarryTheirTypesMemoBlockSize)
{
    // The tables differ in type and in the last number before the field list, which is the memo
    // block size: 0 and 256 for the two CDX tables and 64 for the NTX table. They are closed
    // before Python reads them.
    const auto a = Run(Framed("JexCreateTable $C s:DATA/m_cdx.dbf n i:2 i:1 i:0 i:1 i:0 s:NAME,C,10;NOTE,Memo o:X\n"
                              "JexCloseTable $X\n"
                              "JexCreateTable $C s:DATA/m_ntx.dbf n i:1 i:1 i:0 i:1 i:64 s:NAME,C,10;NOTE,M o:X\n"
                              "JexCloseTable $X\n"
                              "JexCreateTable $C s:DATA/m_cdx2.dbf n i:2 i:1 i:0 i:1 i:256 s:NOTE,M o:X\n"
                              "JexCloseTable $X\n"
                              "JexCreateTable $C s:DATA/m_jxb n i:3 i:1 i:0 i:1 i:0 s:Name,C,10;Count,Integer o:X\n"
                              "JexGetTableType $X l:9\n"
                              "JexGetTableFilename $X i:2 b:64 l:64\n"
                              "JexCloseTable $X"));
    ASSERT_GT(a.size(), kSetupLines + 9);
    // Checks all ten lines, the closes included, so a table that could not be made is reported by
    // its own line before Python fails to find its files.
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(a[kSetupLines + i].rc, 0u) << a[kSetupLines + i].line;
    EXPECT_EQ(a[kSetupLines + 7].outs.at(0), "3");
    // The name was given without an extension, and the one of the type, .jxb, is added.
    EXPECT_EQ(Join(a[kSetupLines + 8].outs), "[m_jxb.jxb\\0] 9");
    // An .fpt file keeps its block size at bytes 6 and 7, high byte first. The .dbt file is judged
    // by its length, which must be a multiple of 512 although 64 was asked for, so the expected
    // line is "64 256 0".
    const std::string py = tabletest::RunPython(
        data_, "import struct\n"
               "print(struct.unpack('>H', open('m_cdx.fpt', 'rb').read()[6:8])[0],\n"
               "      struct.unpack('>H', open('m_cdx2.fpt', 'rb').read()[6:8])[0],\n"
               "      len(open('m_ntx.dbt', 'rb').read()) % 512)\n"
               "import dbfread\n"
               "print([f.name for f in dbfread.DBF('m_cdx.dbf').fields])\n");
    EXPECT_NE(py.find("64 256 0"), std::string::npos) << py;
    EXPECT_NE(py.find("['NAME', 'NOTE']"), std::string::npos) << py;
}

// A library's writes inside a transaction it rolls back are gone for a
// remote client, and committed ones stay: the transaction exports act on
// the served connection's real transaction.
TEST_F(ApiFrame, RolledBackWritesAreGoneForARemoteClientCommittedOnesStay)
{
    // Live records, the last live name, the names of all slots (a rolled-back
    // append may leave its slot behind as a deleted record for reuse).
    auto look = [&] {
        // Reads the file itself and not through the server, so it shows what was really written.
        // The result is one line of four parts, for example "20 row19 20 []": live records, last
        // live name, live and deleted together, and which of the two written names were found.
        const std::string py = tabletest::RunPython(
            data_, "import dbfread\n"
                   "t = dbfread.DBF('people.dbf', load=True)\n"
                   "print(len(t.records), t.records[-1]['NAME'], len(t.records) + len(t.deleted),\n"
                   "      sorted(r['NAME'] for r in t.records + t.deleted if r['NAME'] in ('UNDONE', 'KEPT')))\n");
        return py.substr(0, py.find('\n'));
    };
    // The table is shared by the whole suite, so the later comparisons with 20 and 21 hold just if
    // no other test has left a record in it.
    ASSERT_EQ(look(), "20 row19 20 []");
    // The rollback has to run first. Its expectations are the untouched twenty records, and after
    // the commit there would be 21 with KEPT as the last.
    for (const std::string action : {"rollback", "commit"}) {
        Reply r;
        const std::string name = action == "commit" ? "KEPT" : "UNDONE";
        // The module receives the path, the name to write and the way to end the transaction in
        // one text, separated by bars, and reports one line for each step.
        ASSERT_TRUE(RunTestEntry(*c_, "api_txn", data_ + "/people.dbf|" + name + "|" + action, &r));
        ASSERT_EQ(r.status, 0u);
        ASSERT_GE(r.data.size(), 4u);
        const std::string out(r.data.begin() + 4, r.data.end());
        SCOPED_TRACE(action + ":\n" + out);
        for (const char *step : {"connect=0", "open=0", "begin=0", "write=0", "end=0", "disconnect=0"})
            EXPECT_NE(out.find(step), std::string::npos) << step;
        // The state is asked on both sides of the end: inside a transaction after the begin, and
        // outside after the commit or rollback. Ending it once more must answer 5047, which shows
        // that the first end really closed it.
        EXPECT_NE(out.find("begin=0\nin=1"), std::string::npos);
        EXPECT_NE(out.find("end=0\nin=0\nagain=5047"), std::string::npos);
        // The remote client's record count covers the same slots as the file.
        Reply o;
        std::uint16_t h = 0;
        // Opened on the test's own connection, not on the one the module used, so the count is
        // what another client sees.
        ASSERT_TRUE(OpenShared(*c_, data_ + "/people.dbf", 2, 1, &o, &h));
        Reply cnt;
        ASSERT_TRUE(c_->Request(RequestHeader(81, h), {}, &cnt));
        ASSERT_EQ(cnt.status, 0u);
        // The count arrives in the reply's header, at offset 4 with the low byte first, and not in
        // its data.
        const std::uint32_t n = GetLe32(cnt.header, 4);
        Reply x;
        c_->Request(RequestHeader(3, h), {}, &x);
        const std::string seen = look();
        if (action == "rollback") {
            // Ten characters reach just the first digit of the slot total, which may be 20 or,
            // with the slot of the undone append left behind, 21. Both begin with 2.
            EXPECT_EQ(seen.substr(0, 10), "20 row19 2") << "no live record added";
            EXPECT_EQ(seen.substr(seen.size() - 3), " []") << "the written name is nowhere in the file";
        } else {
            EXPECT_EQ(seen.substr(0, 8), "21 KEPT ");
            // A single KEPT in the list means that the record was written once, and that UNDONE
            // from the round before has not come back.
            EXPECT_EQ(seen.substr(seen.size() - 9), " ['KEPT']");
        }
        // Takes the third word of the line, between its second and third blank, which works
        // because the names contain no blank. In "21 KEPT 21 ['KEPT']" the blanks stand at 2, 7
        // and 10, so two characters from index 8 give "21". The server's count includes deleted
        // slots, hence the comparison with this total and not with the live records.
        EXPECT_EQ(std::to_string(n), seen.substr(seen.find(' ', seen.find(' ') + 1) + 1,
                                                  seen.find(' ', seen.find(' ', seen.find(' ') + 1) + 1) -
                                                      seen.find(' ', seen.find(' ') + 1) - 1));
    }
}
