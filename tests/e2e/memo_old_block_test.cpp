// A memo write names the value it replaces by its old block. A DBT or FPT
// write reads the old value there before it plans the write: an old block
// past the end of the memo file fails the write (DBT 7019 in class 1012, the
// scan for the value's end reaching the end of the file; FPT 7010, the short
// read of its block header) and leaves the table and memo files
// byte-identical, inside and outside a transaction. A JXV write's plan reads
// nothing (the old length comes with the request): such a block is no value
// of the record's, the write answers 0 and takes new space, and nothing is
// written past the end. An old block inside another value, or block 0, is no
// value of the record's either: the write takes new space, the other value
// stays byte-identical and the record refers to the new one, its old value
// going back to the free list. Every row ends with the memo-block checker.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "e2e/memo_blocks.h"
#include "e2e/memo_support.h"
#include "e2e/txn_support.h"

using namespace jextest;

namespace {

enum class Way { Whole47, Blob77, BlobStart54 };

struct OldBlockCase {
    MemoKind kind;
    Way way;
    bool inTransaction;
};

const char *WayName(Way w) { return w == Way::Whole47 ? "Whole47" : w == Way::Blob77 ? "Blob77" : "BlobStart54"; }

void PrintTo(const OldBlockCase &c, std::ostream *os)
{
    *os << MemoKindName(c.kind) << "_" << WayName(c.way) << (c.inTransaction ? "_InTransaction" : "_Outside");
}

// One server for every row: each row makes its own table.
class MemoOldBlock : public SharedServerSuite<OldBlockCase> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ConnectClient());
        const OldBlockCase p = GetParam();
        base_ = std::string("ob_") + MemoKindName(p.kind) + WayName(p.way) + (p.inTransaction ? "T" : "N");
        t_ = CreateMemoTable(*c_, data_, base_, p.kind);
        Open();
    }
    void Open()
    {
        Reply r;
        ASSERT_TRUE(OpenShared(*c_, t_.path, t_.mode(), t_.tableKind(), &r, &h_)) << r.status;
    }
    void Close() { EXPECT_EQ(txn::Status(*c_, RequestHeader(3, h_)), 0u); }

    // The request of the row's way for a new value of n bytes, naming oldBlock.
    Reply Send(MemoClient &m, std::uint32_t oldBlock, std::uint32_t rec, std::uint32_t n)
    {
        const OldBlockCase p = GetParam();
        const std::uint16_t f = t_.noteOffset();
        switch (p.way) {
        case Way::Whole47: return m.Write(oldBlock, rec, f, MemoText(t_, PatternText(n, rec)), 1, t_.jxb());
        case Way::Blob77: {
            Bytes v = t_.jxb() ? PatternBytes(n, rec) : BlobHeader(n);
            if (!t_.jxb()) {
                const Bytes d = PatternBytes(n, rec);
                v.insert(v.end(), d.begin(), d.end());
                v.push_back(0x1A);
            }
            const std::uint32_t total = std::uint32_t(v.size());
            if (t_.jxb()) v.insert(v.end(), 4, 0);
            return m.InitBlob(77, oldBlock, total, rec, f, t_.jxb() ? 2 : 0, v);
        }
        case Way::BlobStart54: {
            const std::uint32_t total = t_.jxb() ? n : n + 16 + 1;
            return m.InitBlob(54, oldBlock, total, rec, f, t_.jxb() ? 2 : 0, t_.jxb() ? Bytes(4, 0) : BlobHeader(n));
        }
        }
        return {};
    }

    void ExpectBlocksAccountedFor()
    {
        const memoblocks::Report rep = memoblocks::Check(t_.path, t_.memoPath);
        EXPECT_TRUE(rep.ok()) << rep.text();
    }

    MemoTable t_;
    std::string base_;
    std::uint16_t h_ = 0;
};

constexpr std::uint32_t St(std::uint32_t cls, std::uint32_t code) { return wire::Status(cls, code); }

} // namespace

TEST_P(MemoOldBlock, PastTheEndFailsOrTakesNewSpace)
{
    const OldBlockCase p = GetParam();
    MemoClient m(*c_, h_);
    ASSERT_NO_FATAL_FAILURE(AppendRecords(m, t_, 2));
    const std::uint32_t r1 = 1, r2 = 2;
    // Record 1 holds a value; record 2 none.
    Reply w = m.Write(0, r1, t_.noteOffset(), MemoText(t_, "first value"), 1, t_.jxb());
    ASSERT_EQ(w.status, 0u);
    Close();
    const Bytes tableBefore = tabletest::ReadBytes(t_.path), memoBefore = tabletest::ReadBytes(t_.memoPath);
    const std::uint32_t bs = t_.blockSize();
    const std::uint32_t endBlock = std::uint32_t((memoBefore.size() + bs - 1) / bs);
    const bool refused = p.kind != MemoKind::Jxv;
    const std::uint32_t want = p.kind == MemoKind::Dbt ? St(1012, 7019) : p.kind == MemoKind::Fpt ? St(7000, 7010) : 0;
    ASSERT_NO_FATAL_FAILURE(Open());
    MemoClient m2(*c_, h_);
    if (p.inTransaction) {
        ASSERT_EQ(txn::Txn(*c_, 1), 0u);
    }
    for (std::uint32_t old : {endBlock, endBlock + 1, endBlock + 7, 900000u}) {
        for (std::uint32_t rec : {r1, r2}) {
            for (std::uint32_t n : {5u, 3 * bs + 10}) {
                Reply a = Send(m2, old, rec, n);
                EXPECT_EQ(a.status, want) << "old block " << old << " record " << rec << " length " << n;
                if (refused || a.status != 0) continue;
                const std::uint32_t got = GetLe32(a.header, 4);
                // New space comes from the free list or the end of the file
                // (which may be the block named once the file has grown).
                EXPECT_LE(std::uint64_t(got) * bs, tabletest::ReadBytes(t_.memoPath).size()) << "the value is new space";
                if (!p.inTransaction) {
                    EXPECT_EQ(NoteBlock(t_, m2.GoTo(rec)), got) << "the record refers to the new value";
                }
            }
        }
    }
    if (p.inTransaction) {
        ASSERT_EQ(txn::Txn(*c_, 3), 0u);
    }
    Close();
    if (refused || p.inTransaction) {
        EXPECT_EQ(tabletest::ReadBytes(t_.path), tableBefore) << "the table is unchanged";
    }
    if (refused) {
        EXPECT_EQ(tabletest::ReadBytes(t_.memoPath), memoBefore) << "the memo file is unchanged";
    }
    ExpectBlocksAccountedFor();
}

TEST_P(MemoOldBlock, InsideAnotherValueOrZeroTakesNewSpace)
{
    const OldBlockCase p = GetParam();
    MemoClient m(*c_, h_);
    ASSERT_NO_FATAL_FAILURE(AppendRecords(m, t_, 2));
    const std::uint32_t r1 = 1, r2 = 2;
    const std::uint32_t bs = t_.blockSize();
    const std::string other = PatternText(3 * bs + 20, 7);
    Reply w = m.Write(0, r2, t_.noteOffset(), MemoText(t_, other), 1, t_.jxb());
    ASSERT_EQ(w.status, 0u);
    const std::uint32_t b2 = GetLe32(w.header, 4);
    ASSERT_NE(b2, 0u);
    auto otherIntact = [&](const char *what) {
        Reply rd = m.Read(b2, std::uint32_t(other.size()));
        EXPECT_EQ(rd.status, 0u) << what;
        EXPECT_EQ(std::string(rd.data.begin(), rd.data.end()), other) << what << ": the other value is untouched";
    };
    if (p.inTransaction) {
        ASSERT_EQ(txn::Txn(*c_, 1), 0u);
    }
    for (std::uint32_t old : {b2 + 1, b2 + 2, 0u}) {
        for (std::uint32_t n : {5u, 2 * bs + 3}) {
            Reply a = Send(m, old, r1, n);
            ASSERT_EQ(a.status, 0u) << "old block " << old << " length " << n;
            const std::uint32_t got = GetLe32(a.header, 4);
            EXPECT_NE(got, 0u);
            EXPECT_NE(got, old) << "never written over another value";
            if (!p.inTransaction) {
                EXPECT_EQ(NoteBlock(t_, m.GoTo(r1)), got) << "the record refers to the new value";
            }
            otherIntact("after a write");
            // Record 1 gives its value up again (inside the transaction its
            // record never took it: the rollback frees it).
            if (!p.inTransaction) {
                Reply e = t_.jxb() ? m.InitBlob(96, got, 0, r1, t_.noteOffset(), 1, {})
                                   : m.Write(got, r1, t_.noteOffset(), MemoText(t_, ""), 1, false);
                EXPECT_EQ(e.status, 0u);
            }
        }
    }
    if (p.inTransaction) {
        ASSERT_EQ(txn::Txn(*c_, 3), 0u);
    }
    otherIntact("at the end");
    Close();
    ExpectBlocksAccountedFor();
    if (!t_.jxb()) {
        const std::string got = tabletest::RunPython(data_, "import dbfread\n"
                                                            "for r in dbfread.DBF('" + base_ + ".dbf'):\n"
                                                            "    print(repr(r['NOTE']))\n");
        // Record 1 gave its value up, or (the transaction rolled back) never had one.
        EXPECT_EQ(got, std::string(p.inTransaction ? "None" : "''") + "\n'" + other + "'\n");
    }
}

namespace {

std::vector<OldBlockCase> Cases()
{
    std::vector<OldBlockCase> v;
    for (MemoKind k : {MemoKind::Dbt, MemoKind::Fpt, MemoKind::Jxv})
        for (Way w : {Way::Whole47, Way::Blob77, Way::BlobStart54})
            for (bool t : {false, true})
                if (!(t && w == Way::BlobStart54)) v.push_back({k, w, t});   // 54 is refused inside a transaction
    return v;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Rows, MemoOldBlock, ::testing::ValuesIn(Cases()),
                         [](const auto &i) { return ::testing::PrintToString(i.param); });
