// The error table as clients fill it through the real server: an invalid
// request writes exactly one record; a burst of identical ones is written a
// few times and the rest are counted in one more record, so none goes
// unrecorded; distinct records are all kept. The table is read by another
// program while the server has it open.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "runtime/dispatch.h"
#include "runtime/error_log.h"
#include "runtime/error_table_reader.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

constexpr std::uint32_t kErr9040 = wire::Status(9000, 9040);

class ErrorTable : public ServerProcessTest<> {
protected:
    std::vector<testlog::Record> Records() const { return testlog::ReadRecords(srv_.Logs() + "/jex_err.dbf"); }

    // Records whose text is `text`, and the counts of the "<n> more: text" ones.
    void Tally(const std::string &text, std::uint32_t *plain, std::uint32_t *more, std::uint32_t *summaries) const
    {
        *plain = *more = *summaries = 0;
        const std::string tail = " more: " + text;
        for (const testlog::Record &r : Records()) {
            const std::string t = r.Text();
            if (r.ErrorCode() != 9040) continue;
            if (t == text) {
                ++*plain;
            } else if (t.size() > tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0) {
                *more += std::uint32_t(std::strtoul(t.c_str(), nullptr, 10));
                ++*summaries;
            }
        }
    }
};

std::vector<std::uint8_t> InvalidCodes()
{
    std::vector<std::uint8_t> v;
    for (std::uint32_t c = 1; c < 256; ++c)
        if (c >= REQ_CODE_COUNT || gastRequestTable[c].pfnNormal == RddInvalidRequest) v.push_back(std::uint8_t(c));
    return v;
}

TEST_F(ErrorTable, EachInvalidRequestWritesExactlyOneRecord)
{
    ASSERT_NO_FATAL_FAILURE(StartWithData());
    WireClient c(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(ConnectOk(c));
    const std::size_t before = Records().size();
    const std::vector<std::uint8_t> codes = InvalidCodes();
    ASSERT_GT(codes.size(), 100u);
    for (std::uint8_t code : codes) {
        Reply r;
        ASSERT_TRUE(c.Simple(code, {}, &r)) << int(code);
        EXPECT_EQ(r.status, kErr9040) << int(code);
    }
    const std::vector<testlog::Record> recs = Records();
    ASSERT_EQ(recs.size(), before + codes.size());
    std::map<std::string, int> texts;
    for (std::size_t i = before; i < recs.size(); ++i) {
        EXPECT_EQ(recs[i].ErrClass(), 9000);
        EXPECT_EQ(recs[i].ErrorCode(), 9040);
        ++texts[recs[i].Text()];
    }
    for (std::uint8_t code : codes) EXPECT_EQ(texts["request code " + std::to_string(code)], 1) << int(code);
}

TEST_F(ErrorTable, ABurstOfIdenticalRecordsIsLimitedAndCounted)
{
    ASSERT_NO_FATAL_FAILURE(StartWithData());
    WireClient c(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(ConnectOk(c));
    const std::string text = "request code 200";
    std::uint32_t sent = 0;
    auto send = [&] {
        Reply r;
        ASSERT_TRUE(c.Simple(200, {}, &r));
        ASSERT_EQ(r.status, kErr9040);
        ++sent;
    };
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 400; ++i) ASSERT_NO_FATAL_FAILURE(send());
    std::uint32_t plain = 0, more = 0, summaries = 0;
    Tally(text, &plain, &more, &summaries);
    // Every full window of the burst writes at most its share, plus one count.
    const auto windows = std::uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start).count() / LOG_REPEAT_WINDOW_MS) + 1;
    EXPECT_LE(plain, windows * LOG_REPEAT_BURST) << "windows " << windows;
    EXPECT_LT(plain + summaries, sent / 4);
    // The console's event messages follow the same limit: one per record written.
    std::uint32_t events = 0;
    const std::string console = srv_.Stdout();
    for (std::size_t at = console.find("Warning message"); at != std::string::npos;
         at = console.find("Warning message", at + 1))
        ++events;
    EXPECT_GE(events, 1u);
    EXPECT_LE(events, plain) << "event messages for a burst of " << sent;
    // The count of the last window is written once a record follows after it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (plain + more != sent && std::chrono::steady_clock::now() < deadline) {
        ASSERT_NO_FATAL_FAILURE(send());
        Tally(text, &plain, &more, &summaries);
    }
    EXPECT_EQ(plain + more, sent) << plain << " written, " << more << " counted";
    EXPECT_GE(summaries, 1u);

    // Another program reads the table while the server keeps it open.
    const std::string out = tabletest::RunPython(srv_.Root(), "import dbfread\n"
                                                              "t = dbfread.DBF('" + srv_.Logs() + "/jex_err.dbf')\n"
                                                              "print(t.header.numrecords, len(list(t)))\n");
    const std::string n = std::to_string(Records().size());
    EXPECT_EQ(out, n + " " + n + "\n");
}

} // namespace
