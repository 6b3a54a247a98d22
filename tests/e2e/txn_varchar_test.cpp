// Varchar values (request 61) inside a transaction, on a JXB table (JXV
// memo) and a DBF table with an FPT memo, over two connections:
// - the value goes to new blocks and the record takes the new reference
//   (and the owner's earlier change of the record) as a logged image: the
//   owner reads its new value, the other connection the committed record and
//   the committed value, whose blocks stay whole;
// - after a commit the table and memo files equal, byte for byte, a twin
//   table given the same change outside a transaction (the value given up
//   is released as the writer would have released it);
// - after a rollback the table file is as before and the new value's blocks
//   are free again: the next value of that size takes them.
#include <gtest/gtest.h>

#include "e2e/memo_support.h"
#include "e2e/txn_support.h"

using namespace jextest;
using namespace jextest::txn;

namespace {

constexpr std::uint16_t kWidth = 20;

struct VarCase {
    bool jxb;
    bool commit;
};

class TxnVarchar : public TxnServerTest<::testing::TestWithParam<VarCase>> {
protected:
    bool Jxb() const { return GetParam().jxb; }
    std::string Table(const std::string &base) const { return data_ + "/" + base + (Jxb() ? ".jxb" : ".dbf"); }
    std::string Memo(const std::string &base) const { return data_ + "/" + base + (Jxb() ? ".jxv" : ".fpt"); }
    std::uint16_t NameOffset() const { return Jxb() ? 5 : 1; }
    std::uint16_t TextOffset() const { return Jxb() ? 15 : 11; }

    // NAME C(10) and TEXT varchar(20); JXV blocks of 16 bytes, FPT of 64.
    void Create(WireClient &c, const std::string &base)
    {
        Reply r = Jxb() ? CreateTable(c, Table(base), JxbImage({{4, 10, 0, "name"}, {8, kWidth, 0, "text"}}, 1), 2, 1, 16)
                        : CreateTable(c, Table(base), DbfImage(0xF5, {{"NAME", 'C', 10, 0}, {"TEXT", 'V', kWidth, 0}}), 1, 2, 64);
        ASSERT_EQ(r.status, 0u) << base;
        ASSERT_GE(r.header.size(), 6u);
        ASSERT_EQ(Status(c, RequestHeader(3, GetLe16(r.header, 4))), 0u);
    }
    std::uint16_t Open(WireClient &c, const std::string &base)
    {
        Reply r;
        std::uint16_t h = 0;
        EXPECT_TRUE(OpenShared(c, Table(base), Jxb() ? 1 : 2, Jxb() ? 2 : 1, &r, &h)) << base;
        return h;
    }
    // The value as request 61 carries it: DBF values with their trailing
    // byte, JXB values followed by the old length.
    Bytes Request61(const std::string &value, std::uint32_t oldLength) const
    {
        Bytes d(value.begin(), value.end());
        if (Jxb()) {
            d.resize(d.size() + 4);
            PutLe32(d, value.size(), oldLength);
        } else {
            d.push_back(0x1A);
        }
        return d;
    }
    std::uint16_t Length61(const std::string &value) const { return std::uint16_t(value.size() + (Jxb() ? 0 : 1)); }
    std::uint32_t WriteValue(MemoClient &m, std::uint32_t rec, std::uint32_t oldBlock, const std::string &value,
                             std::uint32_t oldLength)
    {
        Reply r = m.Varchar(oldBlock, rec, TextOffset(), kWidth, Request61(value, oldLength), Length61(value));
        EXPECT_EQ(r.status, 0u) << "record " << rec;
        return r.header.size() >= 8 ? GetLe32(r.header, 4) : 0;
    }
    std::uint32_t BlockOf(const Bytes &img) const
    {
        return img.size() >= std::size_t(TextOffset() + kWidth) ? GetLe32(img, TextOffset() + kWidth - 6) : 0;
    }
    std::string NameOfImage(const Bytes &img) const
    {
        if (img.size() < NameOffset() + 10u) return "<short>";
        std::string s(img.begin() + NameOffset(), img.begin() + NameOffset() + 10);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
    std::string ValueAt(MemoClient &m, std::uint32_t block, std::size_t n)
    {
        Reply r = m.Piece(60, block, 0, std::uint32_t(n));
        EXPECT_EQ(r.status, 0u) << "block " << block;
        return std::string(r.data.begin(), r.data.end());
    }
    // Two records, each with a short committed value (one FPT block, three JXV blocks).
    void Fill(MemoClient &m)
    {
        for (std::uint32_t rec = 1; rec <= 2; ++rec) {
            ASSERT_EQ(m.Append(), rec);
            Bytes img = m.GoTo(rec);
            ASSERT_GE(img.size(), TextOffset() + kWidth + 0u);
            if (Jxb()) img[0] = 0;
            const std::string name = NameOf(rec);
            for (std::size_t i = 0; i < 10; ++i) img[NameOffset() + i] = i < name.size() ? std::uint8_t(name[i]) : ' ';
            ASSERT_EQ(m.WriteRecord(rec, img).status, 0u);
            ASSERT_NE(WriteValue(m, rec, 0, Old(rec), 0), 0u);
        }
    }
    static std::string Old(std::uint32_t rec) { return PatternText(40, rec); }
    static std::string New() { return PatternText(300, 7); }
    // The change: record 1's name, then its value replaced by a longer one.
    std::uint32_t Change(MemoClient &m, std::uint32_t oldBlock)
    {
        Bytes img = m.GoTo(1);
        const std::string name = "CHANGED";
        for (std::size_t i = 0; i < 10; ++i) img[NameOffset() + i] = i < name.size() ? std::uint8_t(name[i]) : ' ';
        EXPECT_EQ(m.WriteRecord(1, img).status, 0u);
        return WriteValue(m, 1, oldBlock, New(), std::uint32_t(Old(1).size()));
    }
};

TEST_P(TxnVarchar, ValueAndReferenceFollowTheTransaction)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
    ASSERT_TRUE(ConnectTo(a, data_));
    ASSERT_TRUE(ConnectTo(b, data_));
    ASSERT_NO_FATAL_FAILURE(Create(a, "ref"));
    ASSERT_NO_FATAL_FAILURE(Create(a, "t"));
    MemoClient mr(a, Open(a, "ref")), ma(a, Open(a, "t")), mb(b, Open(b, "t"));
    ASSERT_NO_FATAL_FAILURE(Fill(mr));
    ASSERT_NO_FATAL_FAILURE(Fill(ma));
    ASSERT_EQ(Diff(tabletest::ReadBytes(Table("t")), tabletest::ReadBytes(Table("ref"))), "");
    ASSERT_EQ(Diff(tabletest::ReadBytes(Memo("t")), tabletest::ReadBytes(Memo("ref"))), "");
    const Bytes tableBefore = tabletest::ReadBytes(Table("t"));
    const std::uint32_t b0 = BlockOf(ma.GoTo(1));
    ASSERT_NE(b0, 0u);

    // The twin outside any transaction.
    const std::uint32_t bRef = Change(mr, b0);
    ASSERT_NE(bRef, b0) << "a longer value needs new space";

    ASSERT_EQ(Txn(a, 1), 0u);
    const std::uint32_t b1 = Change(ma, b0);
    EXPECT_EQ(b1, bRef);
    // The owner reads its record and value, the other connection the committed ones.
    const Bytes own = ma.GoTo(1);
    EXPECT_EQ(NameOfImage(own), "CHANGED");
    EXPECT_EQ(BlockOf(own), b1);
    EXPECT_EQ(ValueAt(ma, b1, New().size()), New());
    const Bytes other = mb.GoTo(1);
    EXPECT_EQ(NameOfImage(other), "R1");
    EXPECT_EQ(BlockOf(other), b0);
    EXPECT_EQ(ValueAt(mb, b0, Old(1).size()), Old(1)) << "the committed value stays whole";

    ASSERT_EQ(Txn(a, GetParam().commit ? 2 : 3), 0u);
    EXPECT_TRUE(LogsIn(logs_).empty());
    const Bytes after = mb.GoTo(1);
    if (GetParam().commit) {
        EXPECT_EQ(NameOfImage(after), "CHANGED");
        EXPECT_EQ(BlockOf(after), b1);
        EXPECT_EQ(ValueAt(mb, b1, New().size()), New());
        EXPECT_EQ(Diff(tabletest::ReadBytes(Table("t")), tabletest::ReadBytes(Table("ref"))), "") << "table";
        EXPECT_EQ(Diff(tabletest::ReadBytes(Memo("t")), tabletest::ReadBytes(Memo("ref"))), "") << "memo";
    } else {
        EXPECT_EQ(NameOfImage(after), "R1");
        EXPECT_EQ(BlockOf(after), b0);
        EXPECT_EQ(ValueAt(mb, b0, Old(1).size()), Old(1));
        EXPECT_EQ(Diff(tabletest::ReadBytes(Table("t")), tableBefore), "") << "the table as before";
        // Record 2's value grows to the rolled-back value's size: it takes its blocks.
        const std::uint32_t b2 = BlockOf(mb.GoTo(2));
        EXPECT_EQ(WriteValue(mb, 2, b2, New(), std::uint32_t(Old(2).size())), b1) << "the new blocks were released";
        EXPECT_EQ(ValueAt(mb, b0, Old(1).size()), Old(1));
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, TxnVarchar,
                         ::testing::Values(VarCase{true, true}, VarCase{true, false}, VarCase{false, true},
                                           VarCase{false, false}),
                         [](const auto &i) {
                             return std::string(i.param.jxb ? "Jxv" : "Fpt") + (i.param.commit ? "_Commit" : "_Rollback");
                         });

} // namespace
