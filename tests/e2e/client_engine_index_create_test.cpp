// Orders created through the client engine (the index-creation exports in a
// real jex, driven by the C test library): NTX files, CDX tags and compact
// IDX files are walked by the Perl XBase reader in the order a model over
// python3-dbfread's rows gives (key, then record number; unique orders keep
// a key's first record, FOR orders the records that pass), JXK tags by the
// engine itself against the same model; bad expressions, names and options
// answer their codes and leave no file behind; JXB expressions are stored
// with "F" column numbers and read back with the column names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/api_script.h"
#include "e2e/e2e_fixture.h"
#include "e2e/module_fixture.h"
#include "support/server_process.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

using Answer = ApiAnswer;

// One row of the table as python3-dbfread reads it.
struct Row {
    std::uint32_t recno;
    std::string name;
    double amt;
    std::string born;   // YYYYMMDD
    bool ok;
};

// The rows: repeated names, fractions and negative amounts, dates.
const char *kMakeTable =
    "import dbf, datetime\n"
    "names = ['DELTA', 'alpha', 'Bravo', 'charlie', 'ALPHA', 'echo', 'bravo', 'Delta']\n"
    "for n in ('ntx', 'cdx', 'idx', 'bad', 'auto', 'fts'):\n"
    "    t = dbf.Table(n + '.dbf', 'NAME C(10); AMT N(10,2); BORN D; OK L; NOTE C(40)', dbf_type='db3')\n"
    "    t.open(dbf.READ_WRITE)\n"
    "    for i in range(40):\n"
    "        amt = ((i * 37) % 23 - 11) * 1.25 + (i % 3) * 0.01\n"
    "        note = ' '.join(['red', 'green', 'blue', 'reddish', 'the'][(i + k) % 5] for k in range(i % 4 + 1))\n"
    "        t.append((names[(i * 5) % 8], amt, datetime.date(2001, 1, 1) + datetime.timedelta((i * 11) % 17),"
    " i % 4 == 0, note))\n"
    "    t.close()\n"
    "import dbfread\n"
    "for i, r in enumerate(dbfread.DBF('ntx.dbf')):\n"
    "    print('%d|%s|%.2f|%s|%d' % (i + 1, r['NAME'], r['AMT'], r['BORN'].strftime('%Y%m%d'), r['OK']))\n";

std::vector<Row> ParseRows(const std::string &out)
{
    std::vector<Row> rows;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream s(line);
        for (std::string x; std::getline(s, x, '|');) f.push_back(x);
        if (f.size() != 5) continue;
        rows.push_back({std::uint32_t(std::stoul(f[0])), f[1], std::stod(f[2]), f[3], f[4] == "1"});
    }
    return rows;
}

std::string Pad(std::string s, std::size_t n)
{
    s.resize(n, ' ');
    return s;
}

std::string Upper(std::string s)
{
    for (char &c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A model order: the record numbers in key order (ties by record number).
struct Model {
    std::function<std::string(const Row &)> key;   // compares as the order compares
    std::function<bool(const Row &)> pass;         // FOR condition (null: all)
    bool unique = false, descending = false;
    bool reversed = false;                         // the ascending walk backwards
};

std::vector<std::uint32_t> Walk(const std::vector<Row> &rows, const Model &m)
{
    std::vector<std::pair<std::string, std::uint32_t>> v;
    for (const Row &r : rows)
        if (!m.pass || m.pass(r)) v.push_back({m.key(r), r.recno});
    std::stable_sort(v.begin(), v.end(), [&](const auto &a, const auto &b) {
        if (a.first != b.first) return m.descending ? a.first > b.first : a.first < b.first;
        return a.second < b.second;
    });
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (!m.unique || i == 0 || v[i].first != v[i - 1].first) out.push_back(v[i].second);
    if (m.reversed) std::reverse(out.begin(), out.end());
    return out;
}

// Numbers as a text that sorts as the numbers do (for the model only).
std::string NumberKey(double x)
{
    char ac[32];
    std::snprintf(ac, sizeof ac, "%020.2f", x + 1e9);
    return ac;
}

class IndexCreate : public ModuleServerTest {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_API_KDL);
        if (!srv_ || !srv_->Running()) return;
        rows_ = ParseRows(tabletest::RunPython(data_, kMakeTable));
    }

    std::vector<Answer> Run(const std::string &script)
    {
        std::string s = script;
        for (std::size_t at; (at = s.find("DATA")) != std::string::npos;) s.replace(at, 4, data_);
        return RunApiScript(*c_, s);
    }

    // The record numbers of the Perl reader's walk of a file (a tag of a
    // compound file; keys decoded as the key type gives them).
    std::vector<std::uint32_t> PerlRecords(const std::string &file, const std::string &tag, const char *type,
                                           const char *keyType = "C")
    {
        // The reader picks its format by extension: its CDX code reads the
        // compact IDX layout once its object counts as a tag.
        const bool bIdx = std::string(type) == "idx";
        std::string asRead = file;
        if (bIdx) {
            asRead = file + "_compact.cdx";
            std::filesystem::remove(asRead);
            std::filesystem::create_symlink(file, asRead);
        }
        const std::string pre = bIdx ? "no warnings; my $orig = \\&XBase::cdx::read_header; "
                                       "*XBase::cdx::read_header = sub { my ($s, %o) = @_; $s->{tag} = \"\"; "
                                       "$orig->($s, %o) }; "
                                     : "";
        const std::string cmd = "perl -MXBase::Index -e '" + pre + "my $i = XBase::Index->new($ARGV[0], " +
                                (tag.empty() ? "" : "tag => $ARGV[2], ") +
                                "type => $ARGV[1]) or die XBase::Index->errstr; $i->prepare_select; "
                                "while (my @r = $i->fetch) { print \"$r[-1]\\n\" }' " +
                                asRead + " " + (bIdx || std::string(type) == "cdx" ? keyType : type) + " " + tag +
                                " 2>&1";
        std::vector<std::uint32_t> out;
        FILE *p = ::popen(cmd.c_str(), "r");
        if (!p) return out;
        char line[512];
        while (std::fgets(line, sizeof line, p)) {
            const std::string l(line, std::strcspn(line, "\n"));
            if (l.empty() || l.find_first_not_of("0123456789") != std::string::npos) {
                ADD_FAILURE() << file << ": " << l;
                break;
            }
            out.push_back(std::uint32_t(std::stoul(l)));
        }
        ::pclose(p);
        return out;
    }

    static inline std::vector<Row> rows_;
};

// One order definition and its model.
struct OrderCase {
    const char *tag, *key, *cond;
    std::uint32_t options;   // 0x1 unique, 0x8 descending
    Model model;
};

std::vector<OrderCase> Cases()
{
    auto name = [](const Row &r) { return Upper(Pad(r.name, 10)); };
    auto rawName = [](const Row &r) { return Pad(r.name, 10); };
    auto amt = [](const Row &r) { return NumberKey(r.amt); };
    return {
        {"BYNAME", "NAME", "", 0, {rawName, nullptr}},
        {"BYUPPER", "UPPER(NAME)", "", 0, {name, nullptr}},
        {"BYAMT", "AMT", "", 0, {amt, nullptr}},
        {"BYDATE", "DTOS(BORN)+NAME", "", 0, {[](const Row &r) { return r.born + Pad(r.name, 10); }, nullptr}},
        {"UNIQUE", "UPPER(NAME)", "", 0x1, {name, nullptr, true}},
        {"DESC", "AMT", "", 0x8, {amt, nullptr, false, true}},
        {"POSITIVE", "AMT", "AMT>0~.AND.~OK", 0, {amt, [](const Row &r) { return r.amt > 0 && r.ok; }}},
    };
}

// The key type the Perl reader decodes a FoxPro key with.
const char *KeyType(const OrderCase &c) { return std::string(c.key) == "AMT" ? "N" : "C"; }

} // namespace

// NTX files: one file an order, walked by the Perl reader after a rebuild.
// The number keys keep their decimals, so fractions sort between their
// neighbours.
TEST_F(IndexCreate, NtxOrdersWalkInTheModelsOrder)
{
    ASSERT_EQ(rows_.size(), 40u);
    std::string script = "JexConnect s:DATA/client.dbf o:C\n"
                         "JexOpenTable $C s:DATA/ntx.dbf s:T i:1 i:1 i:0 i:1 i:1 o:T\n";
    const std::vector<OrderCase> cases = Cases();
    for (const OrderCase &c : cases)
        script += std::string("JexCreateIndex $T s:DATA/") + c.tag + ".ntx n s:" + c.key + " " +
                  (*c.cond ? std::string("s:") + c.cond : std::string("n")) + " n i:" + std::to_string(c.options) +
                  " o:X\n";
    // A rebuild takes each order's definition from its file.
    script += "JexReindex $T\nJexCloseTable $T\nJexDisconnect $C\n";
    const std::vector<Answer> a = Run(script);
    ASSERT_EQ(a.size(), 2 + cases.size() + 3);
    EXPECT_EQ(a[2 + cases.size()].rc, 0u) << a[2 + cases.size()].line;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const OrderCase &c = cases[i];
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(a[2 + i].rc, 0u) << a[2 + i].line;
        // The reader knows only the plain signature 6; a file that carries a
        // condition or the descending flag (signature 7) keeps the same tree.
        const std::string file = data_ + "/" + c.tag + ".ntx";
        std::vector<std::uint8_t> bytes = tabletest::ReadBytes(file);
        ASSERT_GE(bytes.size(), 1024u);
        const bool bExtended = *c.cond || (c.options & 0x8);
        EXPECT_EQ(bytes[0], bExtended ? 7 : 6);
        EXPECT_EQ(bytes[280], (c.options & 0x8) ? 1 : 0) << "descending flag";
        EXPECT_EQ(bytes[278], (c.options & 0x1) ? 1 : 0) << "unique flag";
        EXPECT_EQ(bytes[16], std::string(c.key) == "AMT" ? 2 : 0) << "key decimals";
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes.data() + 282)), std::string(c.cond).empty()
                      ? std::string() : "AMT>0 .AND. OK");
        bytes[0] = 6;
        tabletest::WriteBytes(data_ + "/plain_" + c.tag + ".ntx", bytes);
        EXPECT_EQ(PerlRecords(data_ + "/plain_" + c.tag + ".ntx", "", "ntx"), Walk(rows_, c.model));
    }
}

// CDX tags of one compound file and compact IDX files (one order each) on a
// table of the FoxPro kind, walked by the Perl reader tag by tag.
TEST_F(IndexCreate, CdxTagsAndIdxFilesWalkInTheModelsOrder)
{
    ASSERT_EQ(rows_.size(), 40u);
    const std::vector<OrderCase> cases = Cases();
    std::string script = "JexConnect s:DATA/client.dbf o:C\n"
                         "JexOpenTable $C s:DATA/cdx.dbf s:T i:2 i:1 i:0 i:1 i:1 o:T\n";
    for (const char *kind : {"cdx", "idx"})
        for (const OrderCase &c : cases) {
            const bool bCdx = std::string(kind) == "cdx";
            script += std::string("JexCreateIndex $T s:DATA/") + (bCdx ? std::string("ORD") : std::string(c.tag)) +
                      "." + kind + " s:" + c.tag + " s:" + c.key + " " +
                      (*c.cond ? std::string("s:") + c.cond : std::string("n")) + " n i:" +
                      std::to_string(c.options | (bCdx ? 0x2 : 0)) + " o:X\n";
        }
    script += "JexCloseTable $T\nJexDisconnect $C\n";
    const std::vector<Answer> a = Run(script);
    ASSERT_EQ(a.size(), 2 + 2 * cases.size() + 2);
    for (std::size_t k = 0; k < 2; ++k)
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const OrderCase &c = cases[i];
            SCOPED_TRACE(std::string(k ? "idx " : "cdx ") + c.tag);
            EXPECT_EQ(a[2 + k * cases.size() + i].rc, 0u) << a[2 + k * cases.size() + i].line;
            const std::vector<std::uint32_t> walk =
                k == 0 ? PerlRecords(data_ + "/ORD.cdx", c.tag, "cdx", KeyType(c))
                       : PerlRecords(data_ + "/" + c.tag + ".idx", "", "idx", KeyType(c));
            // FoxPro orders keep their keys ascending and the descending flag
            // in the tag header; the reader walks the keys as stored.
            Model m = c.model;
            m.descending = false;
            EXPECT_EQ(walk, Walk(rows_, m));
        }
}

// Refusals answer their codes and texts, and a refused creation leaves no
// index file behind.
TEST_F(IndexCreate, RefusalsAnswerTheirCodesAndLeaveNoFile)
{
    struct Case {
        std::string call;
        std::uint32_t rc;
        std::string text, noFile;
    };
    const std::vector<Case> cases = {
        {"JexCreateIndex $N s:DATA/e1.ntx n s:NAME n n i:2 o:X", 5019, "NTX tables cannot have compound indexes.",
         "e1.ntx"},
        {"JexCreateIndex $N s:DATA/e1.ntx n s:NAME n n i:4 o:X", 5019, "NTX tables cannot have custom indexes.",
         "e1.ntx"},
        {"JexCreateIndex $N s:DATA/e2.ntx n s:NAME+ n n i:0 o:X", 0, "", "e2.ntx"},
        {"JexCreateIndex $N s:DATA/e3.ntx n s:NAME s:AMT n i:0 o:X", 0, "", "e3.ntx"},
        {"JexCreateIndex $F s:DATA/e4.cdx s:T s:NAME+NOTE+NOTE+NOTE+NOTE+NOTE+NOTE n n i:2 o:X", 5031, "Key too long.", "e4.cdx"},
        {"JexCreateIndex61 $F s:DATA/e5.cdx s:T s:NAME n n i:2 i:8193 o:X", 5019,
         "Parameter 8.  Page size must be 512..8192", "e5.cdx"},
        {"JexCreateIndex $F s:DATA/e6.cdx s:ELEVENCHARS s:NAME n n i:2 o:X", 5050, "Parameter 3", "e6.cdx"},
        {"JexCreateIndex $F s:DATA/e7.cdx s:T s:NAME n n i:0x100 o:X", 5019, "Parameter 7", "e7.cdx"},
        {"JexCreateIndex $F n s:T s:NAME n n i:0x10000 o:X", 5019,
         "Index file name must be specified when building a temporary index.", ""},
        {"JexCreateIndex $F s:DATA/e8.cdx s:T s:NAME n n i:0x12 o:X", 5123, "", "e8.cdx"},
        {"JexCreateIndex $F s:DATA/e9.cdx s:T s:NOSUCH n n i:2 o:X", 0, "", "e9.cdx"},
    };
    std::string script = "JexConnect s:DATA/client.dbf o:C\n"
                         "JexOpenTable $C s:DATA/bad.dbf s:N i:1 i:1 i:0 i:1 i:0 o:N\n"
                         "JexOpenTable $C s:DATA/idx.dbf s:F i:2 i:1 i:0 i:1 i:0 o:F\n";
    for (const Case &c : cases) script += c.call + "\n";
    script += "JexCloseTable $N\nJexCloseTable $F\nJexDisconnect $C\n";
    const std::vector<Answer> a = Run(script);
    ASSERT_EQ(a.size(), 3 + cases.size() + 3);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const Answer &got = a[3 + i];
        SCOPED_TRACE(c.call + ": " + got.line);
        // rc 0 here: any refusal of the expression, which the compiler names.
        if (c.rc) {
            EXPECT_EQ(got.rc, c.rc);
        } else {
            EXPECT_NE(got.rc, 0u);
        }
        EXPECT_EQ(got.err, got.rc);
        EXPECT_NE(got.msg.find(c.text), std::string::npos);
        if (!c.noFile.empty()) {
            EXPECT_FALSE(std::filesystem::exists(data_ + "/" + c.noFile));
        }
        EXPECT_EQ(got.outs.back(), "0") << "no order handle";
    }
}

// The key test answers through its flag; a key too long for the table's
// kind records 5031 without failing the call.
TEST_F(IndexCreate, KeyValidityAnswersThroughItsFlag)
{
    const std::vector<Answer> a = Run("JexConnect s:DATA/client.dbf o:C\n"
                                      "JexOpenTable $C s:DATA/idx.dbf s:F i:2 i:1 i:0 i:1 i:0 o:F\n"
                                      "JexIsIndexExprValid $F s:UPPER(NAME)+DTOS(BORN) l:9\n"
                                      "JexIsIndexExprValid $F s:NOTE+NOTE+NOTE+NOTE+NOTE+NOTE l:9\n"
                                      "JexIsIndexExprValid $F s:NAME+NOTE+NOTE+NOTE+NOTE+NOTE+NOTE l:9\n"
                                      "JexIsIndexExprValid $F s:NAME+ l:9\n"
                                      "JexCloseTable $F\nJexDisconnect $C\n");
    ASSERT_EQ(a.size(), 8u);
    EXPECT_EQ(a[2].line, "rc=0 err=0 msg= out=1 ");
    EXPECT_EQ(a[3].line, "rc=0 err=0 msg= out=1 ");
    EXPECT_EQ(a[4].rc, 0u);
    EXPECT_EQ(a[4].err, 5031u);
    EXPECT_NE(a[4].msg.find("Key too long."), std::string::npos);
    EXPECT_EQ(a[4].outs.at(0), "0");
    EXPECT_EQ(a[5].rc, 0u);
    EXPECT_NE(a[5].err, 0u) << "the compiler's refusal stays the last error";
    EXPECT_EQ(a[5].outs.at(0), "0");
}

// A compound file of the table's own name becomes its auto-open file: the
// next open of the table has its order, and it cannot be closed alone.
// Deleting the only order of a single-order file deletes the file; custom
// orders start empty and hold the keys added to them; an order handle
// stands for its table, whose records it reads in its own order.
TEST_F(IndexCreate, AutoOpenFilesDeletedFilesAndCustomKeys)
{
    const std::vector<Answer> a = Run(
        "JexConnect s:DATA/client.dbf o:C\n"
        "JexOpenTable $C s:DATA/auto.dbf s:A i:2 i:1 i:0 i:1 i:1 o:A\n"
        "JexCreateIndex $A s:DATA/AUTO.CDX s:BYNAME s:NAME n n i:2 o:X\n"            // 2
        "JexCreateIndex $A s:DATA/other.cdx s:PICKED s:NAME n n i:6 o:P\n"           // 3
        "JexGotoRecord $A i:3\nJexAddCustomKey $P\n"                                 // 4 5
        "JexGotoRecord $A i:5\nJexAddCustomKey $P\n"                                 // 6 7
        "JexGotoRecord $A i:7\nJexAddCustomKey $P\nJexDeleteCustomKey $P\n"          // 8 9 10
        "JexCreateIndex $A s:DATA/gone.idx n s:NAME n n i:0 o:G\n"                   // 11
        "JexDeleteIndex $G\n"                                                        // 12
        "JexCloseIndex $X\n"                                                         // 13
        "JexCloseTable $A\n"                                                         // 14
        "JexOpenTable $C s:DATA/auto.dbf s:A i:2 i:1 i:0 i:1 i:1 o:A\n"              // 15
        "JexGetNumIndexes $A l:9\nJexGetIndexHandle $A s:BYNAME o:Y\n"               // 16 17
        "JexCreateIndex $A s:DATA/closed.cdx s:SHUT s:NAME n n i:0x40002 o:Z\n"       // 18
        "JexOpenIndex $A s:DATA/closed.cdx b:16 l:4\n"                               // 19
        "JexCreateIndex $A s:DATA/temp.cdx s:TEMP s:NAME n n i:0x10002 o:Z\n"         // 20
        "JexGetIndexFlags $Z w:0\n"                                                  // 21
        "JexCreateIndex $Y s:DATA/rel.idx n s:UPPER(NAME) n n i:0 o:R\n"              // 22: through an order
        "JexCreateIndex $A s:DATA/auto s:BYNAME s:UPPER(NAME) n n i:2 o:Q\n"          // 23: redefined
        "JexGetNumIndexes $A l:9\nJexCreateIndex $A s:DATA/AUTO.CDX s:T s:NAME n n i:0x10002 o:Z\n"  // 24 25
        "JexCloseTable $A\nJexDisconnect $C\n");
    ASSERT_EQ(a.size(), 28u);
    for (std::size_t i : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24})
        EXPECT_EQ(a[i].rc, 0u) << a[i].line;
    EXPECT_EQ(a[18].outs.at(0), "0") << "a file closed again after the build gives no order";
    EXPECT_EQ(a[19].outs.at(1), "1");
    EXPECT_EQ(a[21].outs.at(0), std::to_string(0x10000)) << "a temporary order";
    EXPECT_FALSE(std::filesystem::exists(data_ + "/temp.cdx")) << "the server deletes a temporary file at its close";
    EXPECT_TRUE(std::filesystem::exists(data_ + "/closed.cdx"));
    EXPECT_EQ(a[13].rc, 5089u) << a[13].line;
    EXPECT_EQ(a[16].outs.at(0), "1") << "the auto-open file came with the table";
    EXPECT_FALSE(std::filesystem::exists(data_ + "/gone.idx"));
    EXPECT_EQ(PerlRecords(data_ + "/other.cdx", "PICKED", "cdx"), (std::vector<std::uint32_t>{5, 3}));
    Model upper{[](const Row &r) { return Upper(Pad(r.name, 10)); }, nullptr};
    EXPECT_EQ(PerlRecords(data_ + "/rel.idx", "", "idx"), Walk(rows_, upper));
    // The tag of the same name gave its slot to the new definition.
    EXPECT_EQ(a[24].outs.at(0), "4") << "BYNAME, SHUT, TEMP and the one through the order: " << a[24].line;
    EXPECT_EQ(PerlRecords(data_ + "/AUTO.CDX", "BYNAME", "cdx"), Walk(rows_, upper));
    EXPECT_EQ(a[25].rc, 5019u);
    EXPECT_NE(a[25].msg.find("It is illegal to build temporary indexes in the auto-opened index"), std::string::npos);
}

// JXK tags on a JXB table: the file keeps "F" column numbers (a quoted
// literal stays as it is), the order reports the column names, the engine
// walks each tag in the model's order, and a 200-byte key gets 1024-byte
// pages (3 x 200 + 36 = 636).
TEST_F(IndexCreate, JxkTagsKeepShortNamesAndWalkInTheModelsOrder)
{
    struct Person {
        const char *name, *last;
        double amt;
    };
    const std::vector<Person> people = {
        {"ANNA", "SMITH", 3.5},  {"BERT", "JONES", -1.25}, {"CARL", "SMITH", 7},   {"DORA", "ADAMS", 0.5},
        {"EMIL", "JONES", 2},    {"FANY", "BROWN", 3.5},   {"GUS", "ADAMS", -4},   {"HUGO", "SMITH", 1.75},
        {"IDA", "BROWN", 9.5},   {"JAN", "ZEBRA", 0.25},   {"KAI", "JONES", 6},    {"LEA", "ADAMS", 2.5},
    };
    std::string script = "JexConnect s:DATA/client.dbf o:C\n"
                         "JexCreateTable $C s:DATA/people.jxb n i:3 i:1 i:0 i:1 i:0 "
                         "s:Name,Char,10;LastName,Char,12;Amt,Double,2;Filler,Char,188 o:J\n";
    for (const Person &p : people)
        script += std::string("JexAppendRecord $J\nJexSetString $J s:Name s:") + p.name + " i:" +
                  std::to_string(std::strlen(p.name)) + "\nJexSetString $J s:LastName s:" + p.last + " i:" +
                  std::to_string(std::strlen(p.last)) + "\nJexSetDouble $J s:Amt d:" + std::to_string(p.amt) +
                  "\nJexWriteRecord $J\n";
    const std::size_t setup = 2 + 5 * people.size();
    struct Tag {
        const char *name, *key, *cond;
        std::uint32_t options;
        Model model;
    };
    std::vector<Row> rows;
    for (std::size_t i = 0; i < people.size(); ++i)
        rows.push_back({std::uint32_t(i + 1), std::string(people[i].last) + "|" + people[i].name, people[i].amt, "", false});
    auto last = [](const Row &r) { return Pad(r.name.substr(0, r.name.find('|')), 12); };
    auto first = [](const Row &r) { return Pad(r.name.substr(r.name.find('|') + 1), 10); };
    const std::vector<Tag> tags = {
        {"BYLAST", "UPPER(LastName)+Name", "", 0, {[&](const Row &r) { return last(r) + first(r); }, nullptr}},
        {"LITERAL", "LastName+'Name'", "", 0, {last, nullptr}},
        {"BYAMT", "Amt", "", 0, {[](const Row &r) { return NumberKey(r.amt); }, nullptr}},
        // A descending tag walks the ascending keys from their end.
        {"DESCAMT", "Amt", "", 0x8, {[](const Row &r) { return NumberKey(r.amt); }, nullptr, false, false, true}},
        // A JXB unique order refuses duplicate keys (7059) rather than
        // keeping a key's first record.
        {"ONENAME", "Name", "", 0x1, {first, nullptr, true}},
        {"RICH", "Name", "Amt>2", 0, {first, [](const Row &r) { return r.amt > 2; }}},
    };
    for (const Tag &t : tags)
        script += std::string("JexCreateIndex $J n s:") + t.name + " s:" + t.key + " " +
                  (*t.cond ? std::string("s:") + t.cond : std::string("n")) + " n i:" + std::to_string(t.options) +
                  " o:" + t.name + "\n";
    script += "JexCreateIndex $J s:DATA/big.jxk s:BIG s:LastName+Filler n n i:0 o:BIG\n"
              "JexGetIndexPageSize $BIG w:0\nJexGetIndexPageSize $BYLAST w:0\n"
              "JexGetIndexExpr $BYLAST b:64 l:64\nJexGetIndexExpr $LITERAL b:64 l:64\nJexGetIndexCondition $RICH b:64 l:64\n";
    for (const Tag &t : tags) {
        script += std::string("JexGotoTop $") + t.name + "\n";
        for (std::size_t i = 0; i < people.size(); ++i)
            script += std::string("JexGetRecordNum $J i:2 w:0\nJexSkip $") + t.name + " i:1\n";
    }
    // The name forms both ways, and a length word one byte short.
    script += "JexExpressionLongToShort $J s:UPPER(LastName)+Name+'Name'+[LastName] b:64 l:64\n"
              "JexExpressionShortToLong $J s:UPPER(F2)+F1+'Name'+F22+F3x b:64 l:64\n"
              "JexExpressionLongToShort $J s:lastname+Name2 b:64 l:8\n"
              "JexCloseTable $J\nJexDisconnect $C\n";
    const std::vector<Answer> a = Run(script);
    const std::size_t created = setup, reports = created + tags.size();
    ASSERT_EQ(a.size(), reports + 6 + tags.size() * (1 + 2 * people.size()) + 3 + 2);
    for (std::size_t i = 0; i < reports + 6; ++i) ASSERT_EQ(a[i].rc, 0u) << i << ": " << a[i].line;
    EXPECT_EQ(a[reports + 1].outs.at(0), "1024");
    EXPECT_EQ(a[reports + 2].outs.at(0), "512");
    EXPECT_EQ(a[reports + 3].outs.at(0), "[UPPER(LastName)+Name\\0]");
    EXPECT_EQ(a[reports + 4].outs.at(0), "[LastName+'Name'\\0]");
    EXPECT_EQ(a[reports + 5].outs.at(0), "[Amt>2\\0]");
    std::size_t at = reports + 6;
    for (const Tag &t : tags) {
        SCOPED_TRACE(t.name);
        ++at;
        std::vector<std::uint32_t> walk;
        for (std::size_t i = 0; i < people.size(); ++i, at += 2)
            if (const std::uint32_t rec = std::uint32_t(std::stoul(a[at].outs.at(0))); rec >= 1 && rec <= people.size())
                walk.push_back(rec);
        EXPECT_EQ(walk, Walk(rows, t.model));
    }
    const std::size_t forms = at;
    EXPECT_EQ(a[forms].line, "rc=0 err=0 msg= out=[UPPER(F2)+F1+'Name'+[LastName]\\0] 30 ");
    EXPECT_EQ(a[forms + 1].line, "rc=0 err=0 msg= out=[UPPER(LastName)+Name+'Name'+F22+F3x\\0] 35 ");
    EXPECT_EQ(a[forms + 2].rc, 5005u) << a[forms + 2].line;
    EXPECT_EQ(a[forms + 2].outs.at(1), "9") << "F2+Name2 and its NUL: " << a[forms + 2].line;
    // The file holds the short forms the server resolves.
    const std::vector<std::uint8_t> jxk = tabletest::ReadBytes(data_ + "/people.jxk");
    const std::string bytes(jxk.begin(), jxk.end());
    EXPECT_NE(bytes.find(std::string("UPPER(F2)+F1\0", 13)), std::string::npos);
    EXPECT_NE(bytes.find(std::string("F2+'Name'\0", 10)), std::string::npos);
    EXPECT_EQ(bytes.find("LastName"), std::string::npos);
}

// A full-text order made through the exports: its word rules read back,
// its scores are the word counts of a model of the texts (a noise word
// scores nothing), and a rebuild keeps them; its refusals answer their codes.
TEST_F(IndexCreate, FullTextOrdersScoreTheWordsOfTheirTexts)
{
    // The notes kMakeTable writes, record by record.
    const char *words[] = {"red", "green", "blue", "reddish", "the"};
    std::vector<std::vector<std::string>> notes;
    for (int i = 0; i < 40; ++i) {
        notes.emplace_back();
        for (int k = 0; k < i % 4 + 1; ++k) notes.back().push_back(words[(i + k) % 5]);
    }
    auto score = [&](std::size_t rec, const std::string &w, bool prefix) {
        std::uint32_t n = 0;
        for (std::size_t r = 0; r < notes.size(); ++r)
            if (rec == 0 || rec == r + 1)
                for (const std::string &x : notes[r])
                    if (w != "the" && (prefix ? x.rfind(w, 0) == 0 : x == w)) ++n;
        return n;
    };
    struct Probe {
        std::size_t rec;
        const char *word;
        std::uint16_t option;   // 1 whole word, 2 prefix
    };
    const std::vector<Probe> probes = {{0, "red", 1},  {0, "red", 2},  {1, "red", 1},  {4, "reddish", 1},
                                       {4, "red", 2},  {0, "blue", 1}, {7, "green", 1}, {0, "the", 1},
                                       {0, "purple", 1}, {9, "gre", 2}};
    std::string probeLines;
    for (const Probe &p : probes)
        probeLines += "JexGetFTSScore $W i:" + std::to_string(p.rec) + " s:" + p.word + " i:65535 i:2 i:" +
                      std::to_string(p.option) + " w:0\n";
    const std::string script =
        "JexConnect s:DATA/client.dbf o:C\n"
        "JexOpenTable $C s:DATA/fts.dbf s:W i:2 i:1 i:0 i:1 i:1 o:T\n"
        "JexCreateFTSIndex $T s:DATA/words.cdx s:~WORDS~ s:NOTE i:0 i:3 i:20 i:1 n i:1 n i:1 n i:1 n n n i:2\n"
        "JexGetIndexHandle $T s:WORDS o:W\n"
        "JexGetNumFTSIndexes $T l:9\nJexGetNumIndexes $T l:9\nJexIsIndexFTS $W l:9\n"
        "JexGetFTSIndexInfo $W b:2000 w:2000 q:F w:0 w:0 q:D q:N q:P q:Q n n w:0\n"
        "JexGetFTSIndexInfo $W b:2000 w:10 q:F w:0 w:0 q:D q:N q:P q:Q n n w:0\n"
        // A second order with lists of its own: a blank, the noise word "red".
        "JexCreateFTSIndex $T s:DATA/words.cdx s:PLAIN s:NOTE i:0 i:3 i:20 i:0 s:~ i:0 s:red i:0 n i:0 n n n i:2\n"
        "JexGetIndexHandle $T s:PLAIN o:V\n"
        "JexGetFTSIndexInfo $V b:2000 w:2000 q:F w:0 w:0 q:D q:N q:P q:Q n n w:0\n"
        "JexGetFTSScore $V i:0 s:red i:65535 i:2 i:1 w:0\nJexGetFTSScore $V i:0 s:blue i:65535 i:2 i:1 w:0\n" +
        probeLines + "JexReindexFTS $T i:0\n" + probeLines +
        "JexCreateFTSIndex $T s:DATA/w2.cdx s:W2 s:NOTE i:0 i:5 i:4 i:1 n i:1 n i:1 n i:1 n n n i:2\n"
        "JexCreateFTSIndex $T s:DATA/w2.cdx s:W2 s:NOTE i:0 i:1 i:241 i:1 n i:1 n i:1 n i:1 n n n i:2\n"
        "JexCreateFTSIndex $T s:DATA/w2.cdx s:W2 s:NOTE i:0 i:1 i:20 i:0 n i:1 n i:1 n i:1 n n n i:2\n"
        "JexCreateFTSIndex $T s:DATA/w2.cdx s:W2 s:AMT i:0 i:1 i:20 i:1 n i:1 n i:1 n i:1 n n n i:2\n"
        "JexCreateFTSIndex $T s:DATA/w2.cdx s:W2 s:NOTE i:0 i:1 i:20 i:1 n i:1 n i:1 n i:1 n n n i:0x1000\n"
        "JexGetFTSScore $W i:0 s:red i:3 i:2 i:1 n\n"
        "JexSetFilter $T s:CONTAINS(NOTE,'blue')\nJexGetRecordCount $T i:1 w:0\n"
        "JexClearFilter $T\nJexSetWYX $T s:CONTAINS(NOTE,'green') i:1\nJexGetWYXOptLevel $T l:9 b:64 l:64\n"
        "JexCloseTable $T\nJexDisconnect $C\n";
    const std::vector<Answer> a = Run(script);
    const std::size_t n = probes.size();
    const std::size_t p = 9 + 5, r = p + 2 * n + 1;
    ASSERT_EQ(a.size(), r + 6 + 5 + 2);
    for (std::size_t i = 0; i < p; ++i) {
        if (i == 8) continue;   // the short buffer, below
        ASSERT_EQ(a[i].rc, 0u) << i << ": " << a[i].line;
    }
    EXPECT_EQ(a[4].outs.at(0), "1");
    EXPECT_EQ(a[5].outs.at(0), "0") << "full-text orders are not counted with the others";
    EXPECT_EQ(a[6].outs.at(0), "1");
    // The field, the word lengths, the options; the built-in lists are long.
    const Answer &info = a[7];
    ASSERT_GE(info.outs.size(), 5u) << info.line;
    EXPECT_EQ(info.outs.at(0), "[NOTE\\0]");
    EXPECT_EQ(info.outs.at(2), "3");
    EXPECT_EQ(info.outs.at(3), "20");
    EXPECT_EQ(info.outs.at(4), "32");
    const std::uint32_t needed = std::uint32_t(std::stoul(info.outs.at(1)));
    EXPECT_GT(needed, 5u + 8u + 4u + 17u + 400u);
    EXPECT_EQ(a[8].rc, 5005u);
    EXPECT_EQ(a[8].outs.at(1), std::to_string(needed)) << "the needed length";
    // "NOTE", " ", "red" and two empty lists, each with its NUL.
    EXPECT_EQ(a[11].outs.at(1), "13") << a[11].line;
    EXPECT_EQ(a[12].outs.at(0), "0") << "a noise word of the order's own list";
    EXPECT_EQ(a[13].outs.at(0), std::to_string(score(0, "blue", false)));
    for (std::size_t round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < n; ++i) {
            const Answer &got = a[p + round * (n + 1) + i];
            SCOPED_TRACE(std::string(probes[i].word) + " round " + std::to_string(round) + ": " + got.line);
            EXPECT_EQ(got.rc, 0u);
            EXPECT_EQ(got.outs.at(0), std::to_string(score(probes[i].rec, probes[i].word, probes[i].option == 2)));
        }
    EXPECT_EQ(a[p + n].rc, 0u) << a[p + n].line;
    EXPECT_EQ(a[r].rc, 5019u);
    EXPECT_NE(a[r].msg.find("Parameter 6.  Minimum word length must be less than maximum word length."),
              std::string::npos);
    EXPECT_EQ(a[r + 1].rc, 5019u);
    EXPECT_NE(a[r + 1].msg.find("Parameter 7. Maximum word length cannot exceed 240."), std::string::npos);
    EXPECT_EQ(a[r + 2].rc, 5019u);
    EXPECT_NE(a[r + 2].msg.find("Parameter 9.  No delimiters provided."), std::string::npos);
    EXPECT_EQ(a[r + 3].rc, 5066u);
    EXPECT_EQ(a[r + 4].rc, 5019u);
    EXPECT_NE(a[r + 4].msg.find("Parameter 18"), std::string::npos);
    EXPECT_EQ(a[r + 5].rc, 5021u);
    EXPECT_NE(a[r + 5].msg.find("Parameter 7"), std::string::npos);
    // CONTAINS selects the records whose text has the word; an optimized
    // filter on it is complete through the order.
    auto having = [&](const std::string &w) {
        std::uint32_t k = 0;
        for (const auto &note : notes) k += std::count(note.begin(), note.end(), w) ? 1 : 0;
        return std::to_string(k);
    };
    EXPECT_EQ(a[r + 6].rc, 0u) << a[r + 6].line;
    EXPECT_EQ(a[r + 7].outs.at(0), having("blue")) << a[r + 7].line;
    EXPECT_EQ(a[r + 9].rc, 0u) << a[r + 9].line;
    EXPECT_EQ(a[r + 10].outs.at(0), "1") << a[r + 10].line;
    EXPECT_FALSE(std::filesystem::exists(data_ + "/w2.cdx"));
}
