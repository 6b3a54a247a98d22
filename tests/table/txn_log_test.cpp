// The transaction log file alone: its banner and pre-extension, entry
// layout and back links, the largest-image word, exclusive creation under the
// next free name, the refusal of a log that is open elsewhere or not a log,
// cutting back, and appends whose writes fail (short, ENOSPC, EIO, a partial
// write): the log is left as it was, a scan stops before the failed entry
// and the next append goes on from there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/byteorder.h"
#include "platform/file.h"
#include "platform/file_faults.h"
#include "table/table_test_util.h"
#include "table/txn_log.h"

namespace {

using tabletest::ReadBytes;
using tabletest::TempDir;

// Append fills in ulOffset and ulBackLink, so they are left unset here. The record number goes in
// twice, as ulNumber and at byte 5 of the detail, after the sub-kind in byte 0.
TXN_ENTRY RecordEntry(std::uint32_t record, std::int16_t kind, std::uint32_t mark, std::size_t dataLength,
                      std::uint8_t fill = 0xAB)
{
    TXN_ENTRY x;
    x.ulNumber = record;
    x.ulMark = mark;
    x.sKind = kind;
    x.ucTableType = 1;
    x.strFile = "/data/t.dbf";
    x.aucDetail.assign(TXN_DETAIL_RECORD, 0);
    x.aucDetail[0] = TXN_SUB_RECORD;
    plat::PutU32(x.aucDetail.data() + 5, record);
    x.aucData.assign(dataLength, fill);
    return x;
}

TEST(TxnLog, NewLogIsBannerAndPreExtension)
{
    TempDir d;
    TxnLog log;
    ASSERT_EQ(log.Create(d.Path(), true), 0u);
    const std::vector<std::uint8_t> b = ReadBytes(log.Path());
    // 30 banner bytes plus 69,000 bytes of pre-extension. Everything after the banner has to be
    // zero, because a zeroed header is what TxnDecodeHeader refuses as an entry.
    ASSERT_EQ(b.size(), 69030u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 30), std::string(TXN_BANNER, 30));
    EXPECT_EQ(b[0], TXN_STATE_OPEN);
    for (std::size_t i = 30; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
    EXPECT_EQ(std::filesystem::path(log.Path()).filename(), "_t-00001.TPS");
    const auto perms = std::filesystem::status(log.Path()).permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
}

TEST(TxnLog, EntriesLinkBackAndABigImageExtendsBeforeItsData)
{
    TempDir d;
    TxnLog log;
    ASSERT_EQ(log.Create(d.Path(), false), 0u);
    bool broken = false;
    // 100,000 data bytes do not fit in the 69,000 pre-extended ones, so this append has to grow
    // the file first.
    TXN_ENTRY a = RecordEntry(3, TXN_KIND_REDO, 1, 100000);
    ASSERT_EQ(log.Append(a, &broken), 0u);
    EXPECT_EQ(a.ulOffset, 30u);
    EXPECT_EQ(a.ulBackLink, 0u);
    // Banner 30, then the entry: 570 + 11 + 100,000 bytes. 30 + 100,581 = 100,611, which is where
    // the next entry starts.
    EXPECT_EQ(log.LogEnd(), 100611u);
    // 69,030 + 169,000 = 238,030. The file size therefore runs ahead of LogEnd, and the end of the
    // entries cannot be taken from the size.
    EXPECT_EQ(ReadBytes(log.Path()).size(), 238030u) << "extended by 100,000 + 69,000 before the data";
    TXN_ENTRY b = RecordEntry(3, TXN_KIND_UNDO_REDO, 1, 20);
    ASSERT_EQ(log.Append(b, &broken), 0u);
    EXPECT_EQ(b.ulBackLink, 30u);
    const std::vector<std::uint8_t> bytes = ReadBytes(log.Path());
    // The second entry carries 20 data bytes only, so the word at byte 1 must keep the larger
    // value of the first.
    EXPECT_EQ(plat::GetU32(&bytes[1]), 100000u) << "largest data image";
    // An entry begins with its own length, counted without the banner: its offset plus this length
    // gives the offset of the following entry.
    EXPECT_EQ(plat::GetU32(&bytes[30]), 570u + 11u + 100000u);
    // The password bytes are never written.
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(bytes[30 + TXN_OFS_PASSWORD + i], 0);

    std::vector<TXN_ENTRY> all;
    ASSERT_EQ(log.Scan(&all, true), 0u);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].sKind, TXN_KIND_UNDO_REDO);
    EXPECT_EQ(all[1].aucData, b.aucData);
    EXPECT_EQ(all[0].strFile, "/data/t.dbf");

    // Cutting back zeroes the tail; the next entry takes its place.
    ASSERT_EQ(log.Truncate(b.ulOffset), 0u);
    // The vector still holds two entries from the scan before. A size of 1 shows both that the cut
    // worked and that Scan replaces the contents instead of adding to them.
    ASSERT_EQ(log.Scan(&all, false), 0u);
    EXPECT_EQ(all.size(), 1u);
    TXN_ENTRY c = RecordEntry(4, TXN_KIND_UNDO, 2, 0);
    ASSERT_EQ(log.Append(c, &broken), 0u);
    EXPECT_EQ(c.ulOffset, b.ulOffset);
    // The link names the first entry at 30, not the one cut away, so Truncate must also take back
    // the log's idea of its last entry.
    EXPECT_EQ(c.ulBackLink, 30u);
    ASSERT_EQ(log.MarkApplied(c.ulOffset), 0u);
    TXN_ENTRY back;
    ASSERT_EQ(log.Read(c.ulOffset, &back), 0u);
    EXPECT_EQ(back.ucApplied, 1);
    EXPECT_EQ(back.ulMark, 2u);
}

TEST(TxnLog, CreateNeverOpensOverAnExistingLog)
{
    TempDir d;
    // The content is no valid log. The name being taken is enough for Create to go on to the next
    // number, and TxnListLogs below counts this file too.
    tabletest::WriteBytes(d.File("_t-00001.TPS"), std::vector<std::uint8_t>(100, 7));
    TxnLog log;
    ASSERT_EQ(log.Create(d.Path(), false), 0u);
    EXPECT_EQ(std::filesystem::path(log.Path()).filename(), "_t-00002.TPS");
    EXPECT_EQ(ReadBytes(d.File("_t-00001.TPS")), std::vector<std::uint8_t>(100, 7));
    EXPECT_EQ(TxnListLogs(d.Path()).size(), 2u);
}

TEST(TxnLog, OpenRefusesALiveLogAndFilesThatAreNoLog)
{
    TempDir d;
    TxnLog live;
    ASSERT_EQ(live.Create(d.Path(), false), 0u);
    TxnLog other;
    EXPECT_EQ(other.Open(live.Path(), false), ErrServer(7008)) << "the log of an open transaction";
    live.Close();
    // Close keeps the file. A log with no entries, just banner and pre-extension, can be opened
    // again once its owner has let go.
    EXPECT_EQ(other.Open(d.File("_t-00001.TPS"), false), 0u);
    other.Close();

    tabletest::WriteBytes(d.File("short.TPS"), std::vector<std::uint8_t>(TXN_BANNER, TXN_BANNER + 30));
    EXPECT_EQ(other.Open(d.File("short.TPS"), false), ErrInternal(9055)) << "30 bytes only";
    // The changed byte is 10, not 0, since byte 0 holds the state. The padding to 200 bytes sets
    // this case apart from the short file above.
    std::vector<std::uint8_t> wrong(TXN_BANNER, TXN_BANNER + 30);
    wrong[10] = 'X';
    wrong.resize(200, 0);
    tabletest::WriteBytes(d.File("wrong.TPS"), wrong);
    EXPECT_EQ(other.Open(d.File("wrong.TPS"), false), ErrInternal(9055)) << "another banner";
}

TEST(TxnLog, HeaderChecksStopAScan)
{
    std::uint8_t h[TXN_HEADER_SIZE] = {};
    TXN_ENTRY x = RecordEntry(1, TXN_KIND_REDO, 1, 10), out;
    std::uint32_t detail = 0, data = 0;
    TxnEncodeHeader(x, h);
    EXPECT_TRUE(TxnDecodeHeader(h, 30, &out, &detail, &data));
    struct Bad {
        std::size_t offset;
        std::uint8_t value;
    };
    // Each row changes one byte in a fresh copy of a header that was just accepted, so a refusal
    // comes from that field alone.
    for (const Bad b : {Bad{TXN_OFS_KIND, 5}, Bad{TXN_OFS_DETAIL_LENGTH, 29}, Bad{TXN_OFS_APPLIED, 2},
                        Bad{TXN_OFS_TABLE_TYPE, 3}, Bad{TXN_OFS_LENGTH, 0}}) {
        std::uint8_t g[TXN_HEADER_SIZE];
        std::memcpy(g, h, sizeof g);
        g[b.offset] = b.value;
        EXPECT_FALSE(TxnDecodeHeader(g, 30, &out, &detail, &data)) << b.offset;
    }
    std::uint8_t z[TXN_HEADER_SIZE] = {};
    // Zeros are what a reader meets in the pre-extension and in a tail that was cut back.
    EXPECT_FALSE(TxnDecodeHeader(z, 30, &out, &detail, &data)) << "a zeroed area";
    // The same header passes at offset 30, where its back link 0 lies below. At offset 0 the link
    // is no longer smaller, and links that always go down cannot form a loop.
    EXPECT_FALSE(TxnDecodeHeader(h, 0, &out, &detail, &data)) << "a back link not below its offset";
}

// error counts for kError alone (28 is ENOSPC, 5 is EIO on Linux); the other modes pass 0. name
// becomes part of the test name, as in Enospc_2.
struct WriteFault {
    const char *name;
    plat::FaultMode mode;
    int error;
};

class TxnLogWriteFault : public ::testing::TestWithParam<std::tuple<WriteFault, int>> {};

// The n-th write of an append fails: the append answers an error, the file
// holds only the entries before it, and the log goes on.
TEST_P(TxnLogWriteFault, FailedAppendLeavesTheLogAsItWas)
{
    const WriteFault wf = std::get<0>(GetParam());
    const int nth = std::get<1>(GetParam());
    TempDir d;
    TxnLog log;
    ASSERT_EQ(log.Create(d.Path(), true), 0u);
    bool broken = false;
    // Written before the fault is armed, so its writes are not the ones under test. It ends at 30
    // + 570 + 11 + 40 = 651.
    TXN_ENTRY first = RecordEntry(1, TXN_KIND_REDO, 1, 40, 0x11);
    ASSERT_EQ(log.Append(first, &broken), 0u);
    const std::uint32_t end = log.LogEnd();

    plat::FileFaultSetPathFilter(d.Path());
    plat::FileFault f;
    f.call = plat::FileCall::kWrite;
    f.nth = std::uint64_t(nth);
    f.mode = wf.mode;
    f.error = wf.error;
    f.keep = 5;   // less than the smallest write of an append (the detail)
    plat::FileFaultArm(f);
    TXN_ENTRY second = RecordEntry(2, TXN_KIND_REDO, 2, 70000, 0x22);   // passes the pre-extension
    const INTERNAL_ERROR e = log.Append(second, &broken);
    // Read before the disarm, and the disarm comes before the first ASSERT: an ASSERT leaves the
    // test at once, and an armed fault would then hit the tests that follow.
    const bool fired = plat::FileFaultFired();
    plat::FileFaultDisarm();
    plat::FileFaultSetPathFilter("");
    ASSERT_TRUE(fired);
    EXPECT_NE(e, 0u);
    EXPECT_FALSE(broken);
    EXPECT_EQ(log.LogEnd(), end);

    std::vector<TXN_ENTRY> all;
    ASSERT_EQ(log.Scan(&all, true), 0u);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].aucData, first.aucData);
    // Much shorter than the failed entry, so leftovers of that one's 70,000 bytes would lie behind
    // it. The scan below must still end after two entries.
    TXN_ENTRY third = RecordEntry(3, TXN_KIND_UNDO, 3, 5, 0x33);
    ASSERT_EQ(log.Append(third, &broken), 0u);
    EXPECT_EQ(third.ulOffset, end);
    ASSERT_EQ(log.Scan(&all, true), 0u);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].ulNumber, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, TxnLogWriteFault,
    ::testing::Combine(::testing::Values(WriteFault{"Short", plat::FaultMode::kShort, 0},
                                         WriteFault{"Enospc", plat::FaultMode::kError, 28},
                                         WriteFault{"Eio", plat::FaultMode::kError, 5},
                                         WriteFault{"Partial", plat::FaultMode::kPartial, 0}),
                       ::testing::Values(1, 2, 3)),
    [](const auto &i) { return std::string(std::get<0>(i.param).name) + "_" + std::to_string(std::get<1>(i.param)); });

} // namespace
