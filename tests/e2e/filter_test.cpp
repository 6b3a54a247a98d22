// Record filters and expression checks end to end over the datagram
// protocol, on the NTX fixture table written by another xBase program
// (1000 records: NAME C20, AMT N10.2, DT D, OK L, NOTE M), with every 7th
// record marked deleted: a connection sets a filter (set commands 6, 16,
// 35) and top, bottom, skip forward and backward with several records per
// reply visit exactly the records a brute-force evaluation of the records
// read from the file selects, with deleted records shown and hidden; go to
// still reaches a hidden record; clearing (set command 8) shows every record
// again; a bad filter answers class 3000 with the filter role and keeps the
// filter in force; another connection's view is unchanged. Request 41
// answers 0 or the compiler's code with role 400.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "e2e/suite_server.h"
#include "e2e/fixture_rows.h"
#include "e2e/navigation_support.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

using Row = FixtureRow;

using Pred = std::function<bool(const Row &)>;

struct FilterCase {
    const char *text;
    Pred pred;
};

class FilterE2e : public SuiteServerTest<> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        Bytes dbf = tabletest::ReadBytes(std::string(JEX_FIXTURES_DIR) + "/tntx.dbf");
        FixtureTable t;
        ASSERT_TRUE(LoadFixtureRows(dbf, &t));
        rl_ = t.recordLength;
        nameOfs_ = t.name;
        rows_ = t.rows;
        path_ = data_ + "/tntx.dbf";
        tabletest::WriteBytes(path_, dbf);
        tabletest::WriteBytes(data_ + "/tntx.dbt",
                              tabletest::ReadBytes(std::string(JEX_FIXTURES_DIR) + "/tntx.dbt"));
    }

    std::uint16_t Open(WireClient &c, bool hideDeleted, std::uint8_t exact = 0)
    {
        if (!ConnectForFixture(c, data_, hideDeleted, exact)) return 0;
        Reply r;
        std::uint16_t h = 0;
        OpenShared(c, path_, 2, 1, &r, &h);
        return h;
    }

    // Set command 38 with a filter sub-command; the status.
    static std::uint32_t SetFilter(WireClient &c, std::uint16_t h, std::uint8_t sub, const std::string &text,
                                   std::uint16_t value = 0)
    {
        Bytes hd = RequestHeader(38, h);
        hd[3] = sub;
        PutLe16(hd, 4, value);
        Bytes d(text.begin(), text.end());
        if (sub == 35) d.push_back(0);
        PutLe16(hd, 6, std::uint16_t(d.size()));
        Reply r;
        EXPECT_TRUE(c.Request(hd, d, &r));
        return r.status;
    }

    // Request 67 from a record: the records gathered; each image is the record's own.
    std::vector<std::uint32_t> Skip(WireClient &c, std::uint16_t h, std::uint32_t from, std::int32_t n,
                                    std::uint16_t wanted, bool *pEnd)
    {
        return NavSkip(c, h, from, n, wanted, rl_, pEnd, -1, -1, CheckImage());
    }

    // Every visible record, from the top forward or from the bottom backward.
    std::vector<std::uint32_t> Walk(WireClient &c, std::uint16_t h, bool forward, std::uint16_t wanted = 37)
    {
        return NavWalk(c, h, forward, rl_, wanted, -1, -1, CheckImage());
    }

    std::function<void(std::uint32_t, const std::uint8_t *)> CheckImage()
    {
        return [this](std::uint32_t rec, const std::uint8_t *img) {
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(img + nameOfs_), 20), rows_[rec - 1].name);
        };
    }

    std::vector<std::uint32_t> Expected(const Pred &p, bool hideDeleted, bool forward)
    {
        std::vector<std::uint32_t> out;
        for (std::uint32_t i = 1; i <= rows_.size(); ++i) {
            const Row &r = rows_[i - 1];
            if (hideDeleted && r.deleted) continue;
            if (p(r)) out.push_back(i);
        }
        if (!forward) std::reverse(out.begin(), out.end());
        return out;
    }

    static std::uint32_t Check(WireClient &c, std::uint16_t h, const std::string &text, std::uint16_t *pCode)
    {
        Bytes d(text.begin(), text.end());
        d.push_back(0);
        Reply r;
        EXPECT_TRUE(c.Request(RequestHeader(41, h), d, &r));
        *pCode = r.header.size() >= 6 ? GetLe16(r.header, 4) : 0xFFFF;
        return r.status;
    }

    std::string path_;
    std::uint32_t rl_ = 0;
    std::size_t nameOfs_ = 1;
    std::vector<Row> rows_;
};

const std::vector<FilterCase> &Filters()
{
    static const std::vector<FilterCase> k = {
        {"AMT > 500", [](const Row &r) { return r.amt > 500; }},
        {"OK", [](const Row &r) { return r.ok; }},
        {"NAME = 'N001'", [](const Row &r) { return r.name.compare(0, 4, "N001") == 0; }},
        {"DT >= '06/01/2024' .AND. DT < '07/01/2024'",
         [](const Row &r) { return r.dt >= "20240601" && r.dt < "20240701"; }},
        {".NOT. OK .AND. AMT <= 100", [](const Row &r) { return !r.ok && r.amt <= 100; }},
        {"AMT = 12.50", [](const Row &r) { return r.amt == 12.5; }},
        {"OK .OR. AMT < 50", [](const Row &r) { return r.ok || r.amt < 50; }},
        {"'N0012' $ NAME", [](const Row &r) { return r.name.find("N0012") != std::string::npos; }},
        {"NAME >= 'N009' .AND. DT = '02/01/2024'", [](const Row &r) { return r.name >= "N009" && r.dt == "20240201"; }},
        {"AMT < 0", [](const Row &) { return false; }},
        {".T.", [](const Row &) { return true; }},
    };
    return k;
}

} // namespace

TEST_F(FilterE2e, TopBottomAndSkipsVisitExactlyTheFilteredRecords)
{
    for (bool hide : {false, true}) {
        WireClient c(srv_->UdpPort());
        const std::uint16_t h = Open(c, hide);
        ASSERT_NE(h, 0);
        for (const FilterCase &f : Filters()) {
            SCOPED_TRACE(std::string(f.text) + (hide ? " (deleted hidden)" : " (deleted shown)"));
            ASSERT_EQ(SetFilter(c, h, 6, f.text), 0u);
            EXPECT_EQ(Walk(c, h, true), Expected(f.pred, hide, true));
            EXPECT_EQ(Walk(c, h, false, 11), Expected(f.pred, hide, false));
        }
        // Cleared: every record again.
        ASSERT_EQ(SetFilter(c, h, 8, ""), 0u);
        EXPECT_EQ(Walk(c, h, true, 100).size(), hide ? 1000u - 142u : 1000u);
    }
}

TEST_F(FilterE2e, GoToReachesAHiddenRecordAndSkipsGoOnFromIt)
{
    WireClient c(srv_->UdpPort());
    const std::uint16_t h = Open(c, true);
    ASSERT_NE(h, 0);
    ASSERT_EQ(SetFilter(c, h, 6, "OK"), 0u);
    // Record 3 is odd, so the filter hides it; go to answers it all the same.
    Bytes hd = RequestHeader(19, h);
    PutLe32(hd, 3, 3);
    Reply r;
    ASSERT_TRUE(c.Request(hd, {}, &r));
    EXPECT_EQ(r.status, 0u);
    ASSERT_EQ(r.data.size(), rl_);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.data[nameOfs_]), 20), rows_[2].name);
    bool end = false;
    EXPECT_EQ(Skip(c, h, 3, 1, 3, &end), (std::vector<std::uint32_t>{4, 6, 8}));
    EXPECT_EQ(Skip(c, h, 3, -1, 3, &end), (std::vector<std::uint32_t>{2}));
    // Record 14 is deleted and even: skipping from 13 passes over it.
    EXPECT_EQ(Skip(c, h, 13, 1, 2, &end), (std::vector<std::uint32_t>{16, 18}));
}

TEST_F(FilterE2e, ABadFilterKeepsThePreviousOneAndOtherConnectionsSeeEverything)
{
    WireClient a(srv_->UdpPort()), b(srv_->UdpPort());
    const std::uint16_t ha = Open(a, false), hb = Open(b, false);
    ASSERT_NE(ha, 0);
    ASSERT_NE(hb, 0);
    ASSERT_EQ(SetFilter(a, ha, 6, "AMT > 1200"), 0u);
    const auto before = Walk(a, ha, true);
    EXPECT_EQ(before, Expected([](const Row &r) { return r.amt > 1200; }, false, true));
    // Each bad text answers its compiler code with the filter role, class 3000.
    const std::pair<const char *, std::uint32_t> bad[] = {
        {"AMT >", 3101}, {"'abc", 3103}, {"AMT 5", 3106}, {"NOSUCH(1)", 3107}, {"NAME = 1", 3109},
        {"X->NAME = 'a'", 3110}, {"XYZ", 3111}, {"NOTE", 3115}, {"(OK", 3118}, {"NAME", 3105}};
    for (const auto &[text, code] : bad) {
        SCOPED_TRACE(text);
        EXPECT_EQ(SetFilter(a, ha, 6, text), (3000u << 16) | code);
        EXPECT_EQ(Walk(a, ha, true), before);
    }
    // The other connection has no filter at all.
    EXPECT_EQ(Walk(b, hb, true, 200).size(), 1000u);
    // A filter of b leaves a's alone.
    ASSERT_EQ(SetFilter(b, hb, 6, "AMT < 10"), 0u);
    EXPECT_EQ(Walk(b, hb, true), Expected([](const Row &r) { return r.amt < 10; }, false, true));
    EXPECT_EQ(Walk(a, ha, true), before);
}

TEST_F(FilterE2e, ExactFiltersCompareWithoutTrailingBlanks)
{
    WireClient c(srv_->UdpPort());
    const std::uint16_t h = Open(c, false);
    ASSERT_NE(h, 0);
    const Pred prefix = [](const Row &r) { return r.name.compare(0, 4, "N001") == 0; };
    // Sub-command 16 with value 1: the exact option on, so no NAME equals 'N001'.
    ASSERT_EQ(SetFilter(c, h, 16, "NAME = 'N001'", 1), 0u);
    EXPECT_TRUE(Walk(c, h, true).empty());
    ASSERT_EQ(SetFilter(c, h, 16, "NAME = 'N00123'", 1), 0u);
    EXPECT_EQ(Walk(c, h, true), Expected([](const Row &r) { return r.name.compare(0, 6, "N00123") == 0; }, false, true));
    // Value 0: prefixes again; sub-command 35 carries its terminator.
    ASSERT_EQ(SetFilter(c, h, 35, "NAME = 'N001'", 0), 0u);
    EXPECT_EQ(Walk(c, h, true), Expected(prefix, false, true));
    // Sub-command 6 keeps the work area's exact byte.
    ASSERT_EQ(SetFilter(c, h, 16, "NAME = 'N001'", 1), 0u);
    ASSERT_EQ(SetFilter(c, h, 6, "NAME = 'N001'"), 0u);
    EXPECT_TRUE(Walk(c, h, true).empty());
    // The connection's exact setting is the work area's byte when the table opens.
    WireClient d(srv_->UdpPort());
    const std::uint16_t hd = Open(d, false, 1);
    ASSERT_NE(hd, 0);
    ASSERT_EQ(SetFilter(d, hd, 6, "NAME = 'N001'"), 0u);
    EXPECT_TRUE(Walk(d, hd, true).empty());
}

TEST_F(FilterE2e, ValidityRequestAnswersTheCompilersCodeWithRole400)
{
    WireClient c(srv_->UdpPort());
    const std::uint16_t h = Open(c, false);
    ASSERT_NE(h, 0);
    const std::pair<std::string, std::uint16_t> cases[] = {
        {"NAME = 'N001' .AND. AMT > 5", 0}, {"OK", 0}, {"DT", 0}, {"", 3401}, {"AMT >", 3401},
        {"'abc", 3403}, {"AMT 5", 3406}, {"NOSUCH(1)", 3407}, {"NAME = 1", 3409}, {"X->NAME", 3410},
        {"XYZ", 3411}, {"NOTE", 3415}, {"(OK", 3418}, {std::string(20000, '(') + "OK" + std::string(20000, ')'), 3422},
        {"OK .AND. 1", 3409}, {"NAME = 'x' )", 3401}, {"LEFT(NAME", 3408}, {"LEFT(NAME,", 3418},
        {"LEFT(NAME, 3)", 0}, {"PAD(NAME, 5)", 3402}, {"PADR(NAME, 5)", 0}, {"UPPER(NAME) + DTOS(DT)", 0}};
    for (const auto &[text, code] : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        std::uint16_t got = 0;
        EXPECT_EQ(Check(c, h, text, &got), 0u);
        EXPECT_EQ(got, code);
    }
    // No such work area: the lookup's error and 3400.
    std::uint16_t got = 0;
    EXPECT_EQ(Check(c, 0, "OK", &got), (9000u << 16) | 9012u);
    EXPECT_EQ(got, 3400);
    EXPECT_NE(Check(c, 300, "OK", &got), 0u);
    EXPECT_EQ(got, 3400);
    // The check installs nothing.
    EXPECT_EQ(Walk(c, h, true, 200).size(), 1000u);
}

// Filters with a function of every family select what the same computation in the test selects.
TEST_F(FilterE2e, FiltersWithFunctionsOfEveryFamily)
{
    auto trimmed = [](const std::string &s) { return s.substr(0, s.find_last_not_of(' ') + 1); };
    const std::vector<FilterCase> cases = {
        {"AMT * 2 > 1000", [](const Row &r) { return r.amt * 2 > 1000; }},
        {"ROUND(AMT, 0) = 13", [](const Row &r) { return r.amt >= 12.5 && r.amt < 13.5; }},
        {"STR(AMT, 10, 2) = '   1250.00'", [](const Row &r) { return r.amt == 1250; }},
        {"AMT / 5 = 1 .OR. AMT - 10 < 0", [](const Row &r) { return r.amt == 5 || r.amt < 10; }},
        {"UPPER(NAME) = 'N001'", [](const Row &r) { return r.name.compare(0, 4, "N001") == 0; }},
        {"SUBSTR(NAME, 4, 2) = '12'", [](const Row &r) { return r.name.compare(3, 2, "12") == 0; }},
        {"RIGHT(TRIM(NAME), 1) = '7' .AND. LEFT(NAME, 3) = 'N00'",
         [&](const Row &r) { return trimmed(r.name).back() == '7' && r.name.compare(0, 3, "N00") == 0; }},
        {"AT('5', NAME) = 6", [](const Row &r) { return r.name.find('5') == 5; }},
        {"MONTH(DT) = 6", [](const Row &r) { return r.dt.compare(4, 2, "06") == 0; }},
        {"DTOS(DT) >= '20240601' .AND. YEAR(DT) = 2024", [](const Row &r) { return r.dt >= "20240601" && r.dt < "20250101"; }},
        {"DAY(DT) = 1", [](const Row &r) { return r.dt.compare(6, 2, "01") == 0; }},
        {"DT - CTOD('01/01/2024') < 30", [](const Row &r) { return r.dt < "20240131"; }},
        {"RECNO() % 10 = 0", [](const Row &r) { return r.recno % 10 == 0; }},
        {"IIF(OK, AMT > 1000, AMT < 10)", [](const Row &r) { return r.ok ? r.amt > 1000 : r.amt < 10; }},
        {".NOT. DELETED() .AND. RECNO() <= 20", [](const Row &r) { return !r.deleted && r.recno <= 20; }},
        {"EMPTY(NAME) .OR. RECNO() = 3", [](const Row &r) { return r.recno == 3; }},
    };
    WireClient c(srv_->UdpPort());
    const std::uint16_t h = Open(c, false);
    ASSERT_NE(h, 0);
    for (const FilterCase &f : cases) {
        SCOPED_TRACE(f.text);
        ASSERT_EQ(SetFilter(c, h, 6, f.text), 0u);
        EXPECT_EQ(Walk(c, h, true), Expected(f.pred, false, true));
        EXPECT_EQ(Walk(c, h, false, 23), Expected(f.pred, false, false));
    }
}
