// CONTAINS in record filters end to end over the datagram protocol, on the
// NTX fixture table of another xBase program (NAME C20, NOTE M with a DBT
// memo file): a column without a content order is searched with the
// connection's word rules, and a filter visits exactly the records a
// brute-force word match of the texts, read by an outside reader
// (python3-dbfread), selects: words, prefixes and suffixes, phrases, NEAR,
// AND/OR/NOT, combined with other conditions. CONTAINS(*, ...) on a table
// without content orders and a malformed condition answer their errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

struct Text {
    std::string name;
    std::vector<std::string> note;   // words of the memo, folded to lower case
};

std::vector<std::string> Split(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string w; in >> w;) {
        for (char &c : w) c = char(std::tolower(static_cast<unsigned char>(c)));
        v.push_back(w);
    }
    return v;
}

class FtsContainsE2e : public ServerProcessTest<> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        for (const char *f : {"tntx.dbf", "tntx.dbt"})
            tabletest::WriteBytes(data_ + "/" + f, tabletest::ReadBytes(std::string(JEX_FIXTURES_DIR) + "/" + f));
        path_ = data_ + "/tntx.dbf";
        const std::string cmd = "/usr/bin/python3 -c \"import dbfread,sys\nfor r in dbfread.DBF(sys.argv[1], "
                                "load=True): print(r['NAME'] + '|' + r['NOTE'])\" " + path_;
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_TRUE(p);
        char line[512];
        while (fgets(line, sizeof line, p)) {
            std::string s(line);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
            const std::size_t bar = s.find('|');
            ASSERT_NE(bar, std::string::npos);
            texts_.push_back({s.substr(0, bar), Split(s.substr(bar + 1))});
        }
        pclose(p);
        ASSERT_EQ(texts_.size(), 1000u);
    }

    std::uint16_t Open(WireClient &c)
    {
        ConnectOptions o;
        o.path = data_;
        ConnectReply cr;
        if (!c.Connect(o, &cr) || cr.status != 0) return 0;
        Reply r;
        std::uint16_t h = 0;
        OpenShared(c, path_, 2, 1, &r, &h);
        return h;
    }

    static std::uint32_t SetFilter(WireClient &c, std::uint16_t h, const std::string &text)
    {
        Bytes hd = RequestHeader(38, h);
        hd[3] = 6;
        Bytes d(text.begin(), text.end());
        PutLe16(hd, 6, std::uint16_t(d.size()));
        Reply r;
        EXPECT_TRUE(c.Request(hd, d, &r));
        return r.status;
    }

    // Top, then skips of 50 records a reply: every record the filter lets through.
    static std::vector<std::uint32_t> Walk(WireClient &c, std::uint16_t h, std::uint32_t *pStatus)
    {
        std::vector<std::uint32_t> out;
        Bytes hd = RequestHeader(21, h);
        PutLe16(hd, 3, 0xFFFF);
        hd[5] = 1;
        PutLe16(hd, 6, 0xFFFF);
        hd[8] = ' ';
        Reply r;
        EXPECT_TRUE(c.Request(hd, {}, &r));
        *pStatus = r.status;
        if (r.status || r.header.size() < 8 || GetLe32(r.header, 4) == 0) return out;
        std::uint32_t cur = GetLe32(r.header, 4);
        out.push_back(cur);
        for (int guard = 0; guard < 200; ++guard) {
            Bytes s = RequestHeader(67, h);
            PutLe16(s, 3, 0xFFFF);
            PutLe16(s, 5, 0xFFFF);
            s[7] = ' ';
            PutLe32(s, 8, 1);
            PutLe32(s, 12, cur);
            Bytes d(4, 0);
            PutLe16(d, 0, 50);
            Reply q;
            EXPECT_TRUE(c.Request(s, d, &q));
            *pStatus = q.status;
            if (q.status || q.header.size() < 10) break;
            const std::uint16_t got = GetLe16(q.header, 8);
            const std::size_t step = q.data.size() / (got ? got : 1);
            for (std::uint16_t i = 0; i < got; ++i) out.push_back(GetLe32(q.data, i * step));
            if (got == 0 || GetLe16(q.header, 4) != 0) break;
            cur = out.back();
        }
        return out;
    }

    std::string path_;
    std::vector<Text> texts_;
};

bool Has(const std::vector<std::string> &v, const std::function<bool(const std::string &)> &f)
{
    for (const std::string &w : v)
        if (f(w)) return true;
    return false;
}

bool Word(const std::vector<std::string> &v, const std::string &w)
{
    return Has(v, [&](const std::string &x) { return x == w; });
}

struct ContainsCase {
    const char *filter;
    std::function<bool(const Text &, std::uint32_t)> pred;
};

TEST_F(FtsContainsE2e, FiltersSelectExactlyTheRecordsABruteForceMatchSelects)
{
    const std::vector<ContainsCase> cases = {
        {"CONTAINS(NOTE, 'record')", [](const Text &t, std::uint32_t) { return Word(t.note, "record"); }},
        {"CONTAINS(NOTE, '17')", [](const Text &t, std::uint32_t) { return Word(t.note, "17"); }},
        {"CONTAINS(NOTE, 'MEMO 99')", [](const Text &t, std::uint32_t) { return Word(t.note, "memo") && Word(t.note, "99"); }},
        {"CONTAINS(NOTE, '12*')",
         [](const Text &t, std::uint32_t) { return Has(t.note, [](const std::string &w) { return w.rfind("12", 0) == 0; }); }},
        {"CONTAINS(NOTE, '*77')",
         [](const Text &t, std::uint32_t) {
             return Has(t.note, [](const std::string &w) { return w.size() >= 2 && w.compare(w.size() - 2, 2, "77") == 0; });
         }},
        {"CONTAINS(NOTE, '*50*')",
         [](const Text &t, std::uint32_t) { return Has(t.note, [](const std::string &w) { return w.find("50") != std::string::npos; }); }},
        {"CONTAINS(NOTE, '\"for record 5\"')",
         [](const Text &t, std::uint32_t) { return t.note.size() == 5 && t.note[4] == "5"; }},
        {"CONTAINS(NOTE, '\"record for\"')", [](const Text &, std::uint32_t) { return false; }},
        // "memo" and the number stand three words apart: distance 4.
        {"CONTAINS(NOTE, 'memo near(3) 4*')", [](const Text &, std::uint32_t) { return false; }},
        {"CONTAINS(NOTE, 'memo near(4) 4*')",
         [](const Text &t, std::uint32_t) { return t.note.size() == 5 && t.note[4][0] == '4'; }},
        {"CONTAINS(NOTE, '3 or 333 or 7')",
         [](const Text &t, std::uint32_t) { return Word(t.note, "3") || Word(t.note, "333") || Word(t.note, "7"); }},
        {"CONTAINS(NOTE, 'text not 1*')",
         [](const Text &t, std::uint32_t) { return !Has(t.note, [](const std::string &w) { return w[0] == '1'; }); }},
        {"CONTAINS(NAME, 'n00042')", [](const Text &t, std::uint32_t) { return t.name == "N00042"; }},
        {"CONTAINS(NAME, 'N009*') .AND. RECNO() > 500",
         [](const Text &t, std::uint32_t r) { return t.name.rfind("N009", 0) == 0 && r > 500; }},
        {".NOT. CONTAINS(NOTE, '1* or 2* or 3* or 4* or 5*')",
         [](const Text &t, std::uint32_t) { return t.note[4][0] > '5'; }},
    };
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = Open(c);
    ASSERT_NE(h, 0);
    for (const ContainsCase &k : cases) {
        SCOPED_TRACE(k.filter);
        std::vector<std::uint32_t> want;
        for (std::uint32_t i = 1; i <= texts_.size(); ++i)
            if (k.pred(texts_[i - 1], i)) want.push_back(i);
        ASSERT_EQ(SetFilter(c, h, k.filter), 0u);
        std::uint32_t st = 0;
        EXPECT_EQ(Walk(c, h, &st), want);
        EXPECT_EQ(st, 0u);
    }
}

TEST_F(FtsContainsE2e, ConditionErrorsAndStarWithoutContentOrders)
{
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = Open(c);
    ASSERT_NE(h, 0);
    const std::pair<const char *, std::uint32_t> bad[] = {
        {"CONTAINS(*, 'memo')", 7102}, {"CONTAINS(NOTE, '(memo')", 7095}, {"CONTAINS(NOTE, 'memo)')", 7097},
        {"CONTAINS(NOTE, '\"memo')", 7094}, {"CONTAINS(NOTE, 'memo near(0) text')", 7099},
        {"CONTAINS(NOTE, 'and')", 7096}, {"CONTAINS(NOTE, '  ')", 7103}};
    for (const auto &[text, code] : bad) {
        SCOPED_TRACE(text);
        const std::uint32_t set = SetFilter(c, h, text);
        std::uint32_t st = set;
        if (set == 0) Walk(c, h, &st);
        EXPECT_EQ(st, (7000u << 16) | code);
    }
    // The server still serves the connection afterwards.
    ASSERT_EQ(SetFilter(c, h, "CONTAINS(NOTE, '1000')"), 0u);
    std::uint32_t st = 0;
    EXPECT_EQ(Walk(c, h, &st), std::vector<std::uint32_t>{1000});
}

} // namespace
