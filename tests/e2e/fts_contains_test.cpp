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

#include "e2e/fts_support.h"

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

class FtsContainsE2e : public FtsE2eBase {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(FtsE2eBase::SetUp());
        for (const auto &[name, note] : FtsReadTexts(path_)) texts_.push_back({name, Split(note)});
        ASSERT_EQ(texts_.size(), 1000u);
    }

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
