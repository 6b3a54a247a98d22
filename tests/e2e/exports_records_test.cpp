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

#include "e2e/e2e_fixture.h"
#include "e2e/module_fixture.h"
#include "support/server_process.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

const std::set<std::string> kFamilies = {"navigation", "fields", "filters", "indexes", "fts", "wyx", "copy",
                                         "management"};

std::string Trim(const std::string &s)
{
    const auto a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

struct Row {
    std::string name, family, check, errors;
    struct Param {
        char cls;
        std::string name;
        bool input;
    };
    std::vector<Param> params;
};

// The built rows of this half's families.
std::vector<Row> BuiltRows()
{
    std::vector<Row> rows;
    std::ifstream in(JEX_EXPORTS_TABLE);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Jex", 0) != 0) continue;
        std::vector<std::string> f;
        std::istringstream s(line);
        for (std::string x; std::getline(s, x, '|');) f.push_back(Trim(x));
        if (f.size() < 6 || f[4] != "built" || !kFamilies.count(f[1])) continue;
        Row r{f[0], f[1], f[2], f[3], {}};
        std::istringstream ps(f[5]);
        for (std::string p; std::getline(ps, p, ',');) {
            p = Trim(p);
            if (p.empty()) continue;
            r.params.push_back({p[0], p.substr(p.find_last_of(" *") + 1), p.find("const ") != std::string::npos});
        }
        rows.push_back(r);
    }
    return rows;
}

std::vector<std::string> Split(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string t; in >> t;) v.push_back(t);
    return v;
}

std::string Join(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &t : v) s += (s.empty() ? "" : " ") + t;
    return s;
}

struct Answer {
    std::uint32_t rc = 0, err = 0;
    std::string msg, line;
    std::vector<std::string> outs;
};

// $T people.dbf (NTX kind) at its first record, $W a scratch copy of it for
// the calls that change records, $U the compound-index table tcdx.dbf and
// $O its order NAME, $C their connection, $S a stale connection handle.
struct ValidCall {
    const char *name, *args;
    std::uint32_t rc;
};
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
};

// Pointer checks that answer another code than 5021.
const std::map<std::string, std::uint32_t> kPointerCode = {{"JexGotoBookmark60", 5006}};
// Pointer parameters whose check names another number (-1: not checked).
const std::map<std::pair<std::string, int>, int> kParameterNumber = {
    {{"JexGetAllIndexes", 2}, 0},
    {{"JexGetWYXOptLevel", 3}, -1},
    {{"JexGetSegmentFieldNumbers", 2}, 3},
    {{"JexGetSegmentFieldNumbers", 3}, 2},
    {{"JexGetRelKeyPos", 2}, 3},
    {{"JexGetNumSegments", 2}, 3},
    {{"JexIsSegmentDescending", 3}, 2},
};
// Pointers that may be null.
const std::set<std::pair<std::string, int>> kMayBeNull = {{"JexGetIndexHandle", 2}};

std::uint32_t KindCode(const std::string &check)
{
    if (check == "table") return 5023;
    if (check == "order") return 5014;
    return 5018;
}

class ApiRecords : public ModuleServerTest {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_API_KDL);
        if (!srv_ || !srv_->Running()) return;
        for (const char *f : {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx"})
            std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/" + f, data_ + "/" + f,
                                       std::filesystem::copy_options::overwrite_existing);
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

    std::string Expand(std::string s)
    {
        for (std::size_t at; (at = s.find("DATA")) != std::string::npos;) s.replace(at, 4, data_);
        for (std::size_t at; (at = s.find("UNIQ")) != std::string::npos;) s.replace(at, 4, "t" + std::to_string(++uniq_));
        return s;
    }

    std::vector<Answer> Run(const std::string &script)
    {
        Reply r;
        std::vector<Answer> answers;
        EXPECT_TRUE(RunTestEntry(*c_, "api_run", Expand(script), &r)) << srv_->Stderr();
        EXPECT_EQ(r.status, 0u);
        if (r.data.size() < 4) return answers;
        std::istringstream in(std::string(r.data.begin() + 4, r.data.end()));
        for (std::string line; std::getline(in, line);) {
            Answer a;
            a.line = line;
            if (line.rfind("rc=", 0) == 0) {
                a.rc = std::uint32_t(std::stoul(line.substr(3)));
                a.err = std::uint32_t(std::stoul(line.substr(line.find(" err=") + 5)));
                const auto m = line.find(" msg="), o = line.rfind(" out=");
                a.msg = line.substr(m + 5, o - m - 5);
                a.outs = Split(line.substr(o + 5));
            }
            answers.push_back(a);
        }
        return answers;
    }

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
    static constexpr std::size_t kSetupLines = 11;
    static constexpr const char *kTeardown = "JexCancelUpdate $W\nJexCloseTable $W\nJexCloseTable $T\nJexCloseTable $U\n"
                                             "JexCloseTable $X\nJexDisconnect $C\nJexNullTerminateStrings i:1\n"
                                             "JexShowDeleted i:1\nclear\n";
    static std::size_t Lines(const std::string &s) { return std::size_t(std::count(s.begin(), s.end(), '\n')); }
    static std::string Framed(const std::string &lines) { return kSetup + lines + "\n" + kTeardown; }

    // The answers of each row's own lines, many rows a request.
    std::vector<std::vector<Answer>> RunRows(const std::vector<std::string> &rows)
    {
        std::vector<std::vector<Answer>> out;
        constexpr std::size_t kBatch = 30;
        const std::size_t teardown = Lines(kTeardown);
        for (std::size_t i = 0; i < rows.size(); i += kBatch) {
            std::string script;
            std::vector<std::size_t> lines;
            for (std::size_t k = i; k < rows.size() && k < i + kBatch; ++k) {
                script += Framed(rows[k]);
                lines.push_back(Lines(rows[k]) + 1);
            }
            const std::vector<Answer> a = Run(script);
            std::size_t at = 0;
            for (std::size_t n : lines) {
                if (at + kSetupLines + n + teardown > a.size()) {
                    ADD_FAILURE() << "short answer";
                    return out;
                }
                out.emplace_back(a.begin() + long(at + kSetupLines), a.begin() + long(at + kSetupLines + n));
                at += kSetupLines + n + teardown;
            }
        }
        return out;
    }
    // One framed script; the answers after the setup.
    std::vector<Answer> Script(const std::string &lines)
    {
        std::vector<Answer> a = Run(Framed(lines));
        if (a.size() < kSetupLines) return {};
        return std::vector<Answer>(a.begin() + long(kSetupLines), a.end());
    }

    int uniq_ = 0;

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
    const std::vector<Row> rows = BuiltRows();
    ASSERT_FALSE(rows.empty());
    for (const Row &r : rows) {
        const ValidCall *v = Valid(r.name);
        ASSERT_NE(v, nullptr) << r.name;
        EXPECT_EQ(Split(v->args).size(), r.params.size()) << r.name;
    }
}

// With valid arguments each export answers its code; a pending error stays
// for "keep", and otherwise the call's own result is what is left.
TEST_F(ApiRecords, ValidCallsAnswerAndFollowTheirLastErrorRule)
{
    const std::vector<Row> rows = BuiltRows();
    std::vector<std::string> script;
    for (const Row &r : rows) script.push_back("pending 7777\n" + r.name + " " + Valid(r.name)->args);
    const auto answers = RunRows(script);
    ASSERT_EQ(answers.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        const Answer &a = answers[i].back();
        SCOPED_TRACE(r.name + ": " + a.line);
        EXPECT_EQ(a.rc, Valid(r.name)->rc);
        if (r.errors == "keep") EXPECT_EQ(a.err, 7777u);
        else EXPECT_EQ(a.err, a.rc);
    }
}

// The handle check comes first with its kind's code, whatever else is wrong.
TEST_F(ApiRecords, HandleCheckComesFirstWithItsKindsCode)
{
    struct Case {
        const Row *r;
        std::string bad;
    };
    std::vector<Case> cases;
    std::vector<std::string> script;
    const std::vector<Row> rows = BuiltRows();
    for (const Row &r : rows) {
        if (r.check == "none") continue;
        std::vector<std::string> args = Split(Valid(r.name)->args);
        for (std::size_t k = 1; k < args.size(); ++k)
            if (r.params[k].cls == 'p') args[k] = "gone";
        for (const std::string bad : {"0", "0xFFFFFFFF", "$S", r.check == "order" ? "$T" : "$C"}) {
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
            const int pos = int(k) + 1;
            const auto o = kParameterNumber.find({r.name, pos});
            const int number = o == kParameterNumber.end() ? pos : o->second;
            if (number < 0) continue;
            const std::string &v = valid[k];
            std::vector<std::string> variants = {"gone"};
            if (param.name != "pucField" && !kMayBeNull.count({r.name, pos})) variants.push_back("n");
            if (v[0] == 'b' || v[0] == 'l' || v[0] == 'w' || v[0] == 'o' || v[0] == 'f') {
                const std::size_t size = v[0] == 'b' ? std::stoul(v.substr(2)) : v[0] == 'l' ? 2 : v[0] == 'f' ? 8 : 4;
                if (v[0] == 'b' && size > 1) variants.push_back("short:" + std::to_string(size - 1));
                // A length word in a read-only page reads as a length that
                // the buffer before it cannot hold.
                if (v[0] != 'l' && !param.input && param.name.find("Len") == std::string::npos)
                    variants.push_back("ro:" + std::to_string(size));
            }
            for (const std::string &bad : variants) {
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
        EXPECT_EQ(a.rc, code == kPointerCode.end() ? 5021u : code->second);
        if (c.number > 0) {
            EXPECT_NE(a.msg.find("Parameter " + std::to_string(c.number)), std::string::npos);
        }
    }
}
