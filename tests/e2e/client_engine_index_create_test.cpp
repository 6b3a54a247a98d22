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

#include "e2e/cdx_support.h"
#include "e2e/e2e_fixture.h"
#include "e2e/module_fixture.h"
#include "support/server_process.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

struct Answer {
    std::uint32_t rc = 0, err = 0;
    std::string msg, line;
    std::vector<std::string> outs;
};

std::vector<std::string> Words(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string t; in >> t;) v.push_back(t);
    return v;
}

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
        Reply r;
        std::vector<Answer> answers;
        EXPECT_TRUE(RunTestEntry(*c_, "api_run", s, &r)) << srv_->Stderr();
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
                a.outs = Words(line.substr(o + 5));
            }
            answers.push_back(a);
        }
        return answers;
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

// NTX files: one file an order, walked by the Perl reader. The number keys
// keep their decimals, so fractions sort between their neighbours.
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
    script += "JexCloseTable $T\nJexDisconnect $C\n";
    const std::vector<Answer> a = Run(script);
    ASSERT_EQ(a.size(), 2 + cases.size() + 2);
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
