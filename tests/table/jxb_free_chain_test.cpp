// The free-record chain of a JXB table holds each deleted record once: a
// record recycled again, at the head or deeper, or a live record, is
// refused and the chain stays as it was, so no two appends get one slot.
// A record a work area appended and never wrote goes back to the chain
// once when the work area closes, also after updates of other records.
// The chain is read from the file: first free record and free count in the
// header, each link in the four bytes after a deleted record's status byte.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "move_fixture.h"
#include "platform/byteorder.h"
#include "table/record_requests.h"
#include "table/write_back.h"

namespace {

constexpr std::uint32_t kConn = 1;
constexpr std::uint16_t kHandle = 1;

class JxbFreeChain : public movetest::MoveFixture {
protected:
    // Header's first free record and free count, then the chain's records
    // (read from the file, also while the table is closed).
    std::vector<std::uint32_t> ChainOnDisk() const
    {
        const std::vector<std::uint8_t> f = tabletest::ReadBytes(path_);
        const std::uint32_t ulHeader = plat::GetU32(&f[JXB_OFS_HEADER_LENGTH]);
        const std::uint32_t ulLength = plat::GetU32(&f[JXB_OFS_RECORD_LENGTH]);
        std::vector<std::uint32_t> out{plat::GetU32(&f[JXB_OFS_FIRST_FREE]), plat::GetU32(&f[JXB_OFS_FREE_COUNT])};
        for (std::uint32_t n = out[0]; n != 0 && out.size() < 2 + out[1] + 1;) {
            out.push_back(n);
            const std::size_t at = ulHeader + std::size_t(n - 1) * ulLength;
            if (at + 5 > f.size()) break;
            n = plat::GetU32(&f[at + 1]);
        }
        return out;
    }
    std::uint32_t OpenTable()
    {
        if (path_.empty()) path_ = MakeJxb("chain.jxb");
        return Open(path_, kConn, kHandle, true);
    }
    // The append request, as a client sends it: the record stays unwritten.
    std::uint32_t AppendRequest(std::uint32_t wa)
    {
        REQUEST_HEADER h = Header(76);
        plat::PutU16(h.aucBytes + 1, kHandle);
        RddAppend(kConn, &h);
        EXPECT_EQ(plat::GetU32(h.aucBytes), 0u);
        return gpstWorkAreaTable[wa].ulRecordNum;
    }
    // An update request with one record entry.
    INTERNAL_ERROR UpdateRequest(std::uint32_t n, const std::vector<std::uint8_t> &img)
    {
        USER_ENTRY &u = users_[kConn];
        u.pucDataBuffer[0] = 91;
        plat::PutU16(u.pucDataBuffer + 1, kHandle);
        plat::PutU16(u.pucDataBuffer + 3, 1);
        u.pucDataBuffer[5] = 1;
        plat::PutU32(u.pucDataBuffer + 6, n);
        std::memcpy(u.pucDataBuffer + 10, img.data(), img.size());
        u.ulDataLength = 10 + std::uint32_t(img.size());
        REQUEST_HEADER h = Header(91);
        RddUpdate(kConn, &h);
        return plat::GetU32(h.aucBytes);
    }
    std::string path_;
};

TEST_F(JxbFreeChain, ARecordIsRecycledOnceAndALiveRecordNever)
{
    const std::uint32_t wa = OpenTable(), t = TableOf(wa);
    for (std::uint32_t i = 1; i <= 5; ++i) Add(wa, kConn, kHandle, "R" + std::to_string(i), i);
    Delete(wa, kConn, kHandle, 2);
    Delete(wa, kConn, kHandle, 4);
    const std::vector<std::uint32_t> chain = {4, 2, 4, 2};   // first 4, count 2: 4 then 2
    ASSERT_EQ(ChainOnDisk(), chain);
    const struct {
        const char *what;
        std::uint32_t record;
    } cases[] = {
        {"the head again", 4},
        {"a record deeper on the chain", 2},
        {"a live record", 3},
        {"a live record at the end", 5},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(TblRecycleRecord(kConn, t, kHandle, c.record), 0u) << c.what;
        EXPECT_EQ(ChainOnDisk(), chain) << c.what;
        EXPECT_EQ(gpstFileTable[t].ulFreeRecordCount, 2u) << c.what;
    }
    // A number outside the table is still refused as one.
    EXPECT_NE(TblRecycleRecord(kConn, t, kHandle, 9), 0u);
    // Appends take 4, then 2, then go to the end; the live records keep their rows.
    std::set<std::uint32_t> taken;
    for (std::uint32_t want : {4u, 2u, 6u, 7u}) {
        TBL_APPEND_RESULT r;
        ASSERT_EQ(TblAppendRecord(kConn, t, wa, 0, kHandle, false, &r), 0u);
        EXPECT_EQ(r.ulRecord, want);
        EXPECT_TRUE(taken.insert(r.ulRecord).second) << "record " << r.ulRecord << " handed out twice";
    }
    for (std::uint32_t n : {1u, 3u, 5u}) {
        std::vector<std::uint8_t> rec(gpstFileTable[t].ulRecordLength);
        ASSERT_EQ(DbfReadRecordRaw(t, n, rec.data(), nullptr), 0u);
        EXPECT_EQ(rec[0], 0) << n;
        EXPECT_EQ(NameOf(t, rec.data()), "R" + std::to_string(n));
    }
    EXPECT_EQ(ChainOnDisk(), (std::vector<std::uint32_t>{0, 0}));
}

// A model of the chain against the table, in random order: deletes push,
// appends pop, and recycles of records on the chain (at any depth, far past
// its first links) or live are refused. Every append gets the model's head,
// never a record handed out already, and the chain on disk is the model's.
TEST_F(JxbFreeChain, ARecordDeepOnALongChainIsNotRecycledAgain)
{
    const std::uint32_t wa = OpenTable(), t = TableOf(wa);
    std::vector<std::uint32_t> chain;   // the model, head last
    std::set<std::uint32_t> live;
    for (std::uint32_t i = 1; i <= 200; ++i) live.insert(Add(wa, kConn, kHandle, "R" + std::to_string(i), i));
    std::mt19937 rng(20261220);
    auto pick = [&](const auto &c) {
        auto it = c.begin();
        std::advance(it, std::uniform_int_distribution<std::size_t>(0, c.size() - 1)(rng));
        return *it;
    };
    for (int step = 0; step < 600; ++step) {
        const int op = std::uniform_int_distribution<int>(0, 9)(rng);
        if (op < 4 && !live.empty()) {
            const std::uint32_t n = pick(live);
            Delete(wa, kConn, kHandle, n);
            live.erase(n);
            chain.push_back(n);
        } else if (op < 7 && !chain.empty()) {
            // Deep in the chain half the time: beyond the first 64 links when it is that long.
            const std::uint32_t n = op == 4 && chain.size() > 70 ? chain[std::size_t(rng() % (chain.size() - 70))]
                                    : op == 5 && !live.empty() ? pick(live)
                                                               : pick(chain);
            ASSERT_EQ(TblRecycleRecord(kConn, t, kHandle, n), 0u) << "step " << step;
        } else {
            const std::uint32_t want = chain.empty() ? gpstFileTable[t].ulRecordCount + 1 : chain.back();
            const std::uint32_t n = Add(wa, kConn, kHandle, "A" + std::to_string(step), 1000u + std::uint32_t(step));
            ASSERT_EQ(n, want) << "step " << step;
            ASSERT_TRUE(live.insert(n).second) << "record " << n << " handed out while live, step " << step;
            if (!chain.empty()) chain.pop_back();
        }
        ASSERT_EQ(gpstFileTable[t].ulFreeRecordCount, chain.size()) << "step " << step;
    }
    std::vector<std::uint32_t> want{chain.empty() ? 0 : chain.back(), std::uint32_t(chain.size())};
    want.insert(want.end(), chain.rbegin(), chain.rend());
    EXPECT_EQ(ChainOnDisk(), want);
    EXPECT_GT(chain.size(), 64u) << "the chain grew past the first links";
}

// What the close leaves for the append a work area never wrote, by what
// the updates before the close wrote.
struct PendingCase {
    const char *pszName;
    int iWrite;   // 0: another record, 1: the appended record, 2: the appended record deleted
    std::uint32_t ulFreeAfterClose;
};

class JxbPendingAppend : public JxbFreeChain, public testing::WithParamInterface<PendingCase> {};

const PendingCase kPending[] = {
    {"UpdateOfAnotherRecord", 0, 1},
    {"WriteOfTheAppendedRecord", 1, 0},
    {"DeleteOfTheAppendedRecord", 2, 1},
};

TEST_P(JxbPendingAppend, TheUnwrittenAppendIsRecycledOnceAtTheClose)
{
    const PendingCase &c = GetParam();
    std::uint32_t wa = OpenTable(), t = TableOf(wa);
    Add(wa, kConn, kHandle, "ONE", 1);
    Add(wa, kConn, kHandle, "TWO", 2);
    const std::uint32_t n = AppendRequest(wa);
    ASSERT_EQ(n, 3u);
    const std::uint32_t target = c.iWrite == 0 ? 1 : n;
    ASSERT_EQ(UpdateRequest(target, Image(t, "NEW", 9, c.iWrite == 2)), 0u);
    ASSERT_EQ(UpdateRequest(2, Image(t, "TWO", 22, false)), 0u);
    TblCloseWorkArea(wa);
    std::vector<std::uint32_t> want{c.ulFreeAfterClose ? n : 0, c.ulFreeAfterClose};
    if (c.ulFreeAfterClose) want.push_back(n);
    EXPECT_EQ(ChainOnDisk(), want);
    // Opened again, the slot is reused once; the next append goes to the end.
    wa = OpenTable();
    t = TableOf(wa);
    TBL_APPEND_RESULT r;
    ASSERT_EQ(TblAppendRecord(kConn, t, wa, 0, kHandle, false, &r), 0u);
    EXPECT_EQ(r.ulRecord, c.ulFreeAfterClose ? n : 4u);
    ASSERT_EQ(TblAppendRecord(kConn, t, wa, 0, kHandle, false, &r), 0u);
    EXPECT_EQ(r.ulRecord, c.ulFreeAfterClose ? 4u : 5u);
    std::vector<std::uint8_t> rec(gpstFileTable[t].ulRecordLength);
    ASSERT_EQ(DbfReadRecordRaw(t, 2, rec.data(), nullptr), 0u);
    EXPECT_EQ(plat::GetU32(rec.data() + gpstFileTable[t].pstColumns[1].usOffset), 22u);
}

INSTANTIATE_TEST_SUITE_P(Writes, JxbPendingAppend, testing::ValuesIn(kPending),
                         [](const testing::TestParamInfo<PendingCase> &i) { return std::string(i.param.pszName); });

} // namespace
