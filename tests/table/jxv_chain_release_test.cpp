// A JXV release that overflows the header's free list links its extent onto
// a size-class chain: the link in the extent's first block, then the chain
// head in the header. When either write fails or is cut short and the held
// value's release is retried, the extent ends up on its chain once: the
// values written afterwards, until the chain is used up, each get blocks of
// their own and read back, and the memo-block checker accounts for every
// block once. The faults are the platform layer's.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "e2e/memo_blocks.h"
#include "move_fixture.h"
#include "platform/byteorder.h"
#include "platform/file_faults.h"
#include "runtime/config.h"
#include "table/memo_create.h"
#include "table/memo_file.h"
#include "table/memo_format.h"
#include "table/memo_pending.h"

namespace {

// Where the fault lands: the n-th write of the release (1: the chain link,
// 2: the header) and how it fails; keep counts from the chain head's first
// byte for the header (negative: before it). bUnrestored: the header as
// read could not be put back either, so the cut bytes stay in the file.
struct ChainFault {
    const char *pszName;
    std::uint32_t nth;
    plat::FaultMode mode;
    int keepFromHead;
    bool bUnrestored = false;
};

const ChainFault kChainFaults[] = {
    {"HeaderFailsWhole", 2, plat::FaultMode::kError, 0},
    {"HeaderCutBeforeTheHead", 2, plat::FaultMode::kPartial, -4},
    {"HeaderCutInsideTheHead", 2, plat::FaultMode::kPartial, 1},
    {"HeaderCutAfterTheHead", 2, plat::FaultMode::kPartial, 4},
    {"HeaderCutInsideTheHeadUnrestored", 2, plat::FaultMode::kPartial, 1, true},
    {"HeaderCutAfterTheHeadUnrestored", 2, plat::FaultMode::kPartial, 4, true},
    {"LinkCutShort", 1, plat::FaultMode::kPartial, 0},
    {"LinkFailsWhole", 1, plat::FaultMode::kError, 0},
};

constexpr std::uint32_t kBlockSize = 8;   // a one-block value still holds a chain link

// A JXB table whose JXV file's list is full and whose chain of one-block
// extents has begun, and the faults of its memo file's writes.
class JxvChainTable : public movetest::MoveFixture {
protected:
    void TearDown() override
    {
        plat::FileFaultDisarm();
        plat::FileFaultSetPathFilter("");
        movetest::MoveFixture::TearDown();
    }
    // A JXB table (name C(8), note memo) with an empty JXV file of 8-byte
    // blocks, open exclusive on handle 1.
    void OpenTable()
    {
        path_ = dir_.File("chain.jxb");
        memo_ = dir_.File("chain.jxv");
        const std::vector<std::uint8_t> img =
            tabletest::JxbImage({{JXB_CHARACTER, 8, 0, "name"}, {JXB_MEMO, 9, 0, "note"}}, JXB_FLAG_MEMO);
        ASSERT_EQ(DbfCreateFile(path_.c_str(), img.data(), std::uint32_t(img.size()), true), 0u);
        ASSERT_EQ(MemoCreateForTable(memo_.c_str(), TBL_MEMO_JXV, kBlockSize, 2), 0u);
        wa_ = Open(path_, 1, 1, true);
        t_ = TableOf(wa_);
        ASSERT_EQ(gpstFileTable[t_].ulMemoBlockSize, kBlockSize);
    }
    std::uint32_t NoteOffset() const { return gpstFileTable[t_].pstColumns[1].usOffset; }
    std::uint32_t AppendRecord()
    {
        TBL_APPEND_RESULT r;
        EXPECT_EQ(TblAppendRecord(1, t_, wa_, 0, 1, false, &r), 0u);
        // Written once, as a client's first write of the new record does.
        std::vector<std::uint8_t> img(gpstFileTable[t_].ulRecordLength);
        EXPECT_EQ(DbfReadRecordRaw(t_, r.ulRecord, img.data(), nullptr), 0u);
        img[0] = 0;
        EXPECT_EQ(DbfWriteRecord(t_, r.ulRecord, img.data()), 0u);
        gpstWorkAreaTable[wa_].ucRecordBufferValid = 0;
        return r.ulRecord;
    }
    // A value of its own bytes for record n, referred to by the record.
    void WriteValue(std::uint32_t n, std::uint32_t ulStamp) { ASSERT_EQ(TryWrite(n, ulStamp, 1), 0u); }
    // A value of ulBlocks blocks for record n, in place of the one it has;
    // the record refers to it once it is written.
    INTERNAL_ERROR TryWrite(std::uint32_t n, std::uint32_t ulStamp, std::uint32_t ulBlocks)
    {
        std::string s = "v" + std::to_string(ulStamp);
        s.resize(std::size_t(ulBlocks) * kBlockSize, '.');
        const std::vector<std::uint8_t> v(s.begin(), s.end());
        MEMO_WRITE w;
        w.ulTotal = std::uint32_t(v.size());
        w.pucData = v.data();
        w.ulDataLength = w.ulTotal;
        w.ulRecord = n;
        w.ulWorkArea = wa_;
        if (const auto it = values_.find(n); it != values_.end()) {
            w.ulOldBlock = it->second.block;
            w.ulOldLength = std::uint32_t(it->second.bytes.size());
        }
        std::uint32_t b = 0;
        bool bNew = false;
        if (const INTERNAL_ERROR e = MemoWriteData(1, t_, w, &b, &bNew)) return e;
        EXPECT_NE(b, 0u);
        EXPECT_EQ(MemoStoreReference(1, t_, 1, n, b, NoteOffset(), false, w.ulTotal), 0u);
        values_[n] = {b, v};
        return 0;
    }
    // Record n lets go of its value: the reference is cleared and the
    // value held for the settle that releases it.
    void HoldValue(std::uint32_t n)
    {
        MemoHoldPending(t_, wa_, n, MEMO_RELEASE{values_.at(n).block, 1});
        ASSERT_EQ(MemoStoreReference(1, t_, 1, n, 0, NoteOffset(), false, 0), 0u);
        values_.erase(n);
    }
    JXV_HEADER Header() const
    {
        const std::vector<std::uint8_t> f = tabletest::ReadBytes(memo_);
        JXV_HEADER h{};
        EXPECT_GE(f.size(), JXV_LONG_HEADER);
        if (f.size() >= JXV_LONG_HEADER) JxvParseHeader(f.data(), JXV_LONG_HEADER, h);
        return h;
    }
    // Blocks on the chain of one-block extents, head first.
    std::vector<std::uint32_t> Chain() const
    {
        const std::vector<std::uint8_t> f = tabletest::ReadBytes(memo_);
        const JXV_HEADER h = Header();
        std::vector<std::uint32_t> out;
        for (std::uint32_t b = h.aulHead[JxvClassOf(h, 1) - 1]; b != 0 && out.size() < 1000;) {
            out.push_back(b);
            if (std::size_t(b) * kBlockSize + 8 > f.size()) break;
            b = plat::GetU32(f.data() + std::size_t(b) * kBlockSize + 4);
        }
        return out;
    }
    void Arm(std::uint32_t nth, plat::FaultMode mode, std::uint32_t ulKeep)
    {
        plat::FileFaultSetPathFilter(memo_);
        plat::FileFault f;
        f.call = plat::FileCall::kWrite;
        f.nth = nth;
        f.mode = mode;
        f.keep = ulKeep;
        plat::FileFaultArm(f);
    }
    // Where the head of the chain of one-block extents lies in the header.
    std::int64_t OneBlockHeadAt() const
    {
        return std::int64_t(JXV_OFS_CLASSES) + 8 * (JxvClassOf(Header(), 1) - 1) + 4;
    }

    // Values for kRecords records; every other one released fills the
    // list (126 extents) and starts the chain of one-block extents. The
    // values of the last records have no free neighbours.
    static constexpr std::uint32_t kRecords = 2 * (JXV_MAX_EXTENTS + 3) + 2;
    static constexpr std::uint32_t held() { return kRecords - 1; }
    void FillListAndChain()
    {
        OpenTable();
        for (std::uint32_t i = 0; i < kRecords; ++i) {
            const std::uint32_t n = AppendRecord();
            WriteValue(n, n);
        }
        for (std::uint32_t n = 1; n <= JXV_MAX_EXTENTS + 2; ++n) {
            HoldValue(2 * n - 1);
            EXPECT_EQ(MemoSettlePending(1, t_, 1, wa_, 2 * n - 1), 0u);
        }
        EXPECT_EQ(Header().usCount, JXV_MAX_EXTENTS);
        before_ = Chain();
        EXPECT_EQ(before_.size(), 2u);
    }
    // The release of the value of record held() goes to the chain and fails
    // as c says. Answers the header before that release.
    JXV_HEADER FailChainRelease(const ChainFault &c)
    {
        FillListAndChain();
        heldBlock_ = values_.at(held()).block;
        HoldValue(held());
        const JXV_HEADER h = Header();
        const std::int64_t headAt = OneBlockHeadAt();
        Arm(c.nth, c.mode, std::uint32_t(c.nth == 2 ? headAt + c.keepFromHead : 4));
        EXPECT_NE(MemoSettlePending(1, t_, 1, wa_, held()), 0u) << "the failed release is answered";
        plat::FileFaultDisarm();
        if (c.bUnrestored) {
            std::vector<std::uint8_t> f = tabletest::ReadBytes(memo_);
            std::uint8_t ab[4];
            plat::PutU32(ab, heldBlock_);
            for (int i = 0; i < c.keepFromHead; ++i) f[std::size_t(headAt + i)] = ab[i];
            tabletest::WriteBytes(memo_, f);
        }
        return h;
    }
    // Values for the records without one.
    void FillEmptyRecords()
    {
        std::vector<std::uint32_t> empty;
        for (std::uint32_t n = 1; n <= gpstFileTable[t_].ulRecordCount; ++n)
            if (!values_.count(n)) empty.push_back(n);
        for (std::uint32_t n : empty) WriteValue(n, stamp_++);
    }
    // Every value has blocks of its own and reads back; after the close the
    // memo-block checker accounts for every block once.
    void CheckValues()
    {
        std::map<std::uint32_t, std::uint32_t> owner;
        MEMO_FILE m = MemoFileOf(gpstFileTable[t_]);
        for (const auto &[n, v] : values_) {
            const auto [it, fresh] = owner.emplace(v.block, n);
            EXPECT_TRUE(fresh) << "block " << v.block << " given to records " << it->second << " and " << n;
            std::vector<char> buf;
            std::uint32_t ulLen = 0;
            std::uint8_t ucText = 0;
            const std::uint32_t ulSize = std::uint32_t(v.bytes.size());
            ASSERT_EQ(MemoReadValue(m, v.block, ulSize, n, wa_, buf, &ulLen, &ucText), 0u);
            ASSERT_EQ(ulLen, ulSize);
            EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + ulLen), v.bytes) << "record " << n;
        }
        TblCloseWorkArea(wa_);
        const jextest::memoblocks::Report rep = jextest::memoblocks::Check(path_, memo_);
        EXPECT_EQ(rep.uses.size(), values_.size());
        EXPECT_TRUE(rep.ok()) << rep.text();
    }

    struct Value {
        std::uint32_t block;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<std::uint32_t> before_;
    std::uint32_t heldBlock_ = 0, stamp_ = 1000;
    std::string path_, memo_;
    std::uint32_t wa_ = 0, t_ = 0;
    std::map<std::uint32_t, Value> values_;   // by record
};

class JxvChainRelease : public JxvChainTable, public testing::WithParamInterface<ChainFault> {};

TEST_P(JxvChainRelease, ARetriedChainReleaseLinksTheExtentOnce)
{
    ASSERT_EQ(gusJxvRecycleVersion, 1u) << "recycling is on by default";
    const JXV_HEADER h = FailChainRelease(GetParam());
    EXPECT_EQ(MemoSettlePending(1, t_, 1, wa_, held()), 0u);
    EXPECT_EQ(MemoSettlePending(1, t_, 1, wa_, held()), 0u);
    std::vector<std::uint32_t> after = Chain();
    EXPECT_EQ(after.size(), before_.size() + 1) << "linked once";
    EXPECT_EQ(after.front(), heldBlock_);
    EXPECT_EQ(std::set<std::uint32_t>(after.begin(), after.end()).size(), after.size());

    // Values for the records without one, then more, until the list and
    // the chain are used up and the file grows.
    for (std::uint32_t i = 0; i < 4; ++i) AppendRecord();
    FillEmptyRecords();
    EXPECT_TRUE(Chain().empty());
    EXPECT_EQ(Header().usCount, 0u);
    EXPECT_GT(Header().ulNextFree, h.ulNextFree);
    CheckValues();
}

// The same failed release, but values are written before the retry, until
// the list and the chain are used up: a release that reached the file
// (whole, or its chain head cut and not put back) hands the extent to one
// of them, and the retry must not give it back under that value; a head
// cut inside its bytes must not send the allocation to another value's
// blocks. Then the retry, and values again until the file grows.
TEST_P(JxvChainRelease, ValuesWrittenBeforeTheRetryGetBlocksOfTheirOwn)
{
    const JXV_HEADER h = FailChainRelease(GetParam());
    FillEmptyRecords();
    EXPECT_EQ(MemoSettlePending(1, t_, 1, wa_, held()), 0u) << "the retry";
    EXPECT_EQ(MemoSettlePending(1, t_, 1, wa_, 0), 0u);
    for (std::uint32_t i = 0; i < 4; ++i) AppendRecord();
    FillEmptyRecords();
    EXPECT_GT(Header().ulNextFree, h.ulNextFree);
    CheckValues();
}

// A value write that takes blocks writes the header once, after the links
// of any extent it puts on or takes off a chain. When that fails or is cut
// short, the header as read goes back and then the links: the file is as it
// was, byte for byte (a link written into the value the record still refers
// to would have changed that value), and the write done again succeeds.
struct PutBackFault {
    const char *pszName;
    bool bReplace;   // a one-block value becomes two (its release goes to the chain); else a new value
    std::uint32_t nth;
    plat::FaultMode mode;
    int keep;        // bytes that reach the file; -1: cut inside the chain head, -2: just after it
};

const PutBackFault kPutBackFaults[] = {
    {"NewValueHeaderFails", false, 1, plat::FaultMode::kError, 0},
    {"NewValueHeaderCutInsideNextFree", false, 1, plat::FaultMode::kPartial, 2},
    {"ReplaceHeaderFails", true, 2, plat::FaultMode::kError, 0},
    {"ReplaceHeaderCutInsideNextFree", true, 2, plat::FaultMode::kPartial, 2},
    {"ReplaceHeaderCutInsideTheHead", true, 2, plat::FaultMode::kPartial, -1},
    {"ReplaceHeaderCutAfterTheHead", true, 2, plat::FaultMode::kPartial, -2},
    {"ReplaceLinkFails", true, 1, plat::FaultMode::kError, 0},
    {"ReplaceLinkCutShort", true, 1, plat::FaultMode::kPartial, 4},
};

void PrintTo(const PutBackFault &c, std::ostream *os) { *os << c.pszName; }

class JxvListedPutBack : public JxvChainTable, public testing::WithParamInterface<PutBackFault> {};

TEST_P(JxvListedPutBack, AFailedHeaderWriteLeavesTheFileAsItWas)
{
    const PutBackFault &c = GetParam();
    FillListAndChain();
    // The record before the last: its value's neighbours are in use, so its
    // release cannot join a listed extent and goes to the chain.
    const std::uint32_t n = c.bReplace ? kRecords - 2 : AppendRecord();
    const std::uint32_t ulBlocks = c.bReplace ? 2 : 3;
    const std::vector<std::uint8_t> before = tabletest::ReadBytes(memo_);
    const std::int64_t headAt = OneBlockHeadAt();
    const std::uint32_t ulKeep = std::uint32_t(c.keep == -1 ? headAt + 1 : c.keep == -2 ? headAt + 4 : c.keep);
    Arm(c.nth, c.mode, ulKeep);
    EXPECT_NE(TryWrite(n, 5000, ulBlocks), 0u) << "the failed write is answered";
    ASSERT_TRUE(plat::FileFaultFired());
    plat::FileFaultDisarm();
    EXPECT_EQ(tabletest::ReadBytes(memo_), before) << "the memo file as it was";
    EXPECT_EQ(Chain(), before_);
    EXPECT_EQ(TryWrite(n, 5001, ulBlocks), 0u) << "done again";
    if (c.bReplace) EXPECT_EQ(Chain().size(), before_.size() + 1) << "the replaced value on the chain once";
    CheckValues();
}

INSTANTIATE_TEST_SUITE_P(Faults, JxvListedPutBack, testing::ValuesIn(kPutBackFaults),
                         [](const testing::TestParamInfo<PutBackFault> &i) { return std::string(i.param.pszName); });

INSTANTIATE_TEST_SUITE_P(Faults, JxvChainRelease, testing::ValuesIn(kChainFaults),
                         [](const testing::TestParamInfo<ChainFault> &i) { return std::string(i.param.pszName); });

} // namespace
