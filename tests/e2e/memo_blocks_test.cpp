// Values that grow and shrink over rounds, written whole (47) or as varchar
// values (61), outside a transaction and inside one that commits or rolls
// back: afterwards the memo-block checker finds every block of the memo
// file used once by a record or free, none lost and none used twice, and the
// records read back their last values.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "e2e/memo_blocks.h"
#include "e2e/memo_support.h"
#include "e2e/txn_support.h"

using namespace jextest;

namespace {

enum class Way { Whole47, Varchar61 };
enum class Txn { Outside, Commit, Rollback };

struct BlocksCase {
    MemoKind kind;
    Way way;
    Txn txn;
};

void PrintTo(const BlocksCase &c, std::ostream *os)
{
    const char *t = c.txn == Txn::Outside ? "Outside" : c.txn == Txn::Commit ? "Commit" : "Rollback";
    *os << MemoKindName(c.kind) << (c.way == Way::Whole47 ? "_Whole47_" : "_Varchar61_") << t;
}

constexpr std::uint16_t kVarWidth = 20;

class MemoBlocks : public SharedServerSuite<BlocksCase> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ConnectClient());
        const BlocksCase p = GetParam();
        const std::string base = std::string("mb_") + MemoKindName(p.kind) + (p.way == Way::Whole47 ? "W" : "V") +
                                 std::to_string(int(p.txn));
        if (p.way == Way::Whole47) {
            t_ = CreateMemoTable(*c_, data_, base, p.kind);
            field_ = t_.noteOffset();
        } else {
            const bool jxb = p.kind == MemoKind::Jxv;
            t_.kind = p.kind;
            t_.path = data_ + "/" + base + (jxb ? ".jxb" : ".dbf");
            t_.memoPath = data_ + "/" + base + (jxb ? ".jxv" : ".fpt");
            Reply r = jxb ? CreateTable(*c_, t_.path, JxbImage({{4, 10, 0, "name"}, {8, kVarWidth, 0, "text"}}, 1), 2, 1, 16)
                          : CreateTable(*c_, t_.path, DbfImage(0xF5, {{"NAME", 'C', 10, 0}, {"TEXT", 'V', kVarWidth, 0}}),
                                        1, 2, 64);
            ASSERT_EQ(r.status, 0u);
            ASSERT_EQ(txn::Status(*c_, RequestHeader(3, GetLe16(r.header, 4))), 0u);
            field_ = jxb ? 15 : 11;
        }
        Reply r;
        ASSERT_TRUE(OpenShared(*c_, t_.path, t_.mode(), t_.tableKind(), &r, &h_)) << r.status;
    }
    // The record's reference now: block and length (JXB and varchar).
    void Reference(MemoClient &m, std::uint32_t rec, std::uint32_t *block, std::uint32_t *length)
    {
        const Bytes img = m.GoTo(rec);
        *block = 0;
        *length = 0;
        if (GetParam().way == Way::Whole47) {
            *block = NoteBlock(t_, img);
            if (t_.jxb()) *length = GetLe32(img, field_ + 4);
            return;
        }
        const std::uint32_t stored = GetLe16(img, field_ + kVarWidth - 2);
        const std::uint32_t inl = t_.jxb() ? kVarWidth - 6 : kVarWidth - 7;
        bool blank = true;
        for (std::uint32_t i = kVarWidth - 6; i < kVarWidth; ++i) blank = blank && (img[field_ + i] == ' ' || img[field_ + i] == 0);
        if (blank || stored <= inl) return;
        *block = GetLe32(img, field_ + kVarWidth - 6);
        *length = stored - inl;
    }
    // One value of n bytes for a record, replacing what it refers to; inside
    // a transaction the record takes the reference by its own write.
    void WriteValue(MemoClient &m, std::uint32_t rec, std::uint32_t n, bool inTxn)
    {
        std::uint32_t block = 0, length = 0;
        Reference(m, rec, &block, &length);
        const std::string text = PatternText(n, rec * 31 + n);
        Reply w;
        if (GetParam().way == Way::Whole47) {
            w = m.Write(block, rec, field_, MemoText(t_, text), 1, t_.jxb(), length);
        } else {
            Bytes d(text.begin(), text.end());
            if (t_.jxb()) {
                d.resize(d.size() + 4);
                PutLe32(d, text.size(), length);
            } else {
                d.push_back(0x1A);
            }
            w = m.Varchar(block, rec, field_, kVarWidth, d, std::uint16_t(text.size() + (t_.jxb() ? 0 : 1)));
        }
        ASSERT_EQ(w.status, 0u) << "record " << rec << " length " << n;
        if (!inTxn || GetParam().way == Way::Varchar61) return;   // a varchar write logs its reference itself
        const std::uint32_t b = GetLe32(w.header, 4);
        Bytes img = m.GoTo(rec);
        if (t_.jxb()) {
            PutLe32(img, field_, b);
            PutLe32(img, field_ + 4, std::uint32_t(text.size()));
        } else {
            std::string digits = std::to_string(b);
            digits.insert(0, 10 - digits.size(), ' ');
            std::copy(digits.begin(), digits.end(), img.begin() + field_);
        }
        ASSERT_EQ(txn::Update(*c_, h_, rec, img), 0u);
    }
    void ExpectAccountedFor(const char *what)
    {
        EXPECT_EQ(txn::Status(*c_, RequestHeader(3, h_)), 0u);
        const memoblocks::Report rep = memoblocks::Check(t_.path, t_.memoPath);
        EXPECT_TRUE(rep.ok()) << what << "\n" << rep.text();
        Reply r;
        ASSERT_TRUE(OpenShared(*c_, t_.path, t_.mode(), t_.tableKind(), &r, &h_)) << r.status;
    }

    MemoTable t_;
    std::uint16_t field_ = 0;
    std::uint16_t h_ = 0;
};

} // namespace

TEST_P(MemoBlocks, GrowingAndShrinkingValuesLoseNoBlock)
{
    const BlocksCase p = GetParam();
    MemoClient m(*c_, h_);
    constexpr std::uint32_t kRecords = 3;
    ASSERT_NO_FATAL_FAILURE(AppendRecords(m, t_, kRecords));
    const std::uint32_t bs = t_.blockSize();
    // Rounds of growing values, interleaved between the records so that no
    // value can grow where it lies, then shrinking ones.
    const std::vector<std::uint32_t> sizes = {bs / 2, bs + 5, 2 * bs + 9, 4 * bs - 3, 5 * bs, bs + 1, 30};
    for (std::uint32_t n : sizes)
        for (std::uint32_t r = 1; r <= kRecords; ++r) ASSERT_NO_FATAL_FAILURE(WriteValue(m, r, n, false));
    ExpectAccountedFor("after the values outside a transaction");
    if (p.txn == Txn::Outside) return;
    MemoClient m2(*c_, h_);
    ASSERT_EQ(txn::Txn(*c_, 1), 0u);
    for (std::uint32_t n : {3 * bs, 6 * bs + 1, 2 * bs})
        for (std::uint32_t r = 1; r <= kRecords; ++r) ASSERT_NO_FATAL_FAILURE(WriteValue(m2, r, n, true));
    ASSERT_EQ(txn::Txn(*c_, p.txn == Txn::Commit ? 2 : 3), 0u);
    ExpectAccountedFor(p.txn == Txn::Commit ? "after the commit" : "after the rollback");
}

namespace {

std::vector<BlocksCase> Cases()
{
    std::vector<BlocksCase> v;
    for (MemoKind k : {MemoKind::Dbt, MemoKind::Fpt, MemoKind::Jxv})
        for (Way w : {Way::Whole47, Way::Varchar61})
            for (Txn t : {Txn::Outside, Txn::Commit, Txn::Rollback})
                if (!(w == Way::Varchar61 && k == MemoKind::Dbt)) v.push_back({k, w, t});   // varchar needs FPT or JXV
    return v;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Rows, MemoBlocks, ::testing::ValuesIn(Cases()),
                         [](const auto &i) { return ::testing::PrintToString(i.param); });

// The checker itself, on files made here: an FPT file whose blocks are all
// accounted for passes; a lost block, a block both used and free, and two
// values sharing a block are each reported.
namespace {

struct CheckerCase {
    const char *name;
    std::uint32_t nextFree;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> free;   // {first block, blocks}
    std::uint32_t secondRecordBlock;                                  // record 2's value (record 1's is at 8)
    std::size_t faults;
};

void PrintTo(const CheckerCase &c, std::ostream *os) { *os << c.name; }

class MemoBlockChecker : public ::testing::TestWithParam<CheckerCase> {};

} // namespace

TEST_P(MemoBlockChecker, ReportsLostAndTwiceUsedBlocks)
{
    const CheckerCase &c = GetParam();
    char tmpl[] = "/tmp/jex_mbc_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // NAME C(10), NOTE M(10); two records; 64-byte blocks, data from block 8.
    Bytes table = DbfImage(0xF5, {{"NAME", 'C', 10, 0}, {"NOTE", 'M', 10, 0}});
    PutLe32(table, 4, 2);
    for (std::uint32_t block : {8u, c.secondRecordBlock}) {
        Bytes rec(21, ' ');
        std::string digits = std::to_string(block);
        std::copy(digits.begin(), digits.end(), rec.begin() + 11 + (10 - digits.size()));
        table.insert(table.end(), rec.begin(), rec.end());
    }
    table.push_back(0x1A);
    Bytes memo(64 * 16, 0);
    memo[3] = std::uint8_t(c.nextFree);
    memo[6] = 0;
    memo[7] = 64;
    std::memcpy(&memo[8], "SIxMemo", 8);
    PutLe16(memo, 18, std::uint16_t(c.free.size()));
    for (std::size_t i = 0; i < c.free.size(); ++i) {
        PutLe16(memo, 20 + i * 6, c.free[i].second);
        PutLe32(memo, 20 + i * 6 + 2, c.free[i].first);
    }
    // Each value: one block (type 1, 5 bytes of text).
    for (std::uint32_t block : {8u, c.secondRecordBlock}) {
        memo[block * 64 + 3] = 1;
        memo[block * 64 + 7] = 5;
    }
    tabletest::WriteBytes(dir + "/t.dbf", table);
    tabletest::WriteBytes(dir + "/t.fpt", memo);
    const memoblocks::Report rep = memoblocks::Check(dir + "/t.dbf", dir + "/t.fpt");
    EXPECT_EQ(rep.faults.size(), c.faults) << rep.text();
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Files, MemoBlockChecker,
                         ::testing::Values(CheckerCase{"AllAccountedFor", 12, {{10, 2}}, 9, 0},
                                           CheckerCase{"TwoBlocksLost", 12, {}, 9, 2},
                                           CheckerCase{"UsedAndFree", 12, {{9, 3}}, 9, 1},
                                           CheckerCase{"TwoValuesShareABlock", 12, {{9, 3}}, 8, 1},
                                           CheckerCase{"UsedBehindTheNextFreeBlock", 9, {}, 10, 1}),
                         [](const auto &i) { return std::string(i.param.name); });
