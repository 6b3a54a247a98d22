// Memo values replaced inside a transaction, on DBT, FPT and JXV tables:
// the value goes to new blocks at once, the record takes the new reference
// through its own write-back, so the other connection reads the committed
// text until the commit (and for good after a rollback). Afterwards the
// value the record no longer refers to is free again, the one it refers to
// is intact when a later value is written, and python3-dbfread reads the DBF
// memos.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "client/error_codes.h"
#include "e2e/memo_support.h"
#include "e2e/txn_support.h"

using namespace jextest;
namespace fs = std::filesystem;

namespace {

struct MemoCase {
    MemoKind kind;
    bool commit;
};

class TxnMemo : public ::testing::TestWithParam<MemoCase> {
protected:
    void SetUp() override
    {
        std::string tmpl = jextest::ScratchTemplate("jex_txm_");
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ + "/data");
        fs::create_directories(dir_ + "/tps");
        srv_.SetText("TPS_LOGS", dir_ + "/tps");
        srv_.MapDrive('T', dir_);   // the data lie outside the server's root
        ASSERT_TRUE(srv_.Start()) << srv_.Stderr();
    }
    void TearDown() override
    {
        if (srv_.Running()) {
            EXPECT_TRUE(srv_.Stop());
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string Text(MemoClient &m, std::uint32_t block, std::uint32_t length)
    {
        Reply r = m.Read(block, length);
        EXPECT_EQ(r.status, 0u) << "block " << block;
        return std::string(r.data.begin(), r.data.end());
    }
    // The record image with its NOTE column referring to a block (JXB: and the length).
    static Bytes WithNote(const MemoTable &t, Bytes img, std::uint32_t block, std::uint32_t length)
    {
        if (t.jxb()) {
            PutLe32(img, t.noteOffset(), block);
            PutLe32(img, t.noteOffset() + 4, length);
        } else {
            char digits[11];
            std::snprintf(digits, sizeof digits, "%10u", block);
            std::memcpy(&img[t.noteOffset()], digits, 10);
        }
        return img;
    }
    // Two connections on a new table whose record 1 holds a committed value,
    // written outside any transaction at block *b0.
    void CommittedValue(WireClient &a, WireClient &b, const std::string &base, const std::string &text, MemoTable *t,
                        std::uint16_t *ha, std::uint16_t *hb, std::uint32_t *b0)
    {
        const std::string data = dir_ + "/data";
        ASSERT_TRUE(ConnectTo(a, data));
        ASSERT_TRUE(ConnectTo(b, data));
        *t = CreateMemoTable(a, data, base, GetParam().kind);
        Reply r;
        ASSERT_TRUE(OpenShared(a, t->path, t->mode(), t->tableKind(), &r, ha));
        ASSERT_TRUE(OpenShared(b, t->path, t->mode(), t->tableKind(), &r, hb));
        MemoClient ma(a, *ha);
        ASSERT_EQ(ma.Append(), 1u);
        if (t->jxb()) ma.WriteBackJxb(1);
        Reply w = ma.Write(0, 1, t->noteOffset(), MemoText(*t, text), 1, t->jxb());
        ASSERT_EQ(w.status, 0u);
        *b0 = GetLe32(w.header, 4);
        ASSERT_EQ(NoteBlock(*t, ma.GoTo(1)), *b0);
    }
    ServerProcess srv_;
    std::string dir_;
};

TEST_P(TxnMemo, OtherConnectionReadsTheCommittedText)
{
    const MemoCase mc = GetParam();
    const std::string data = dir_ + "/data";
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
    MemoTable t{};
    std::uint16_t ha = 0, hb = 0;
    std::uint32_t b0 = 0;
    const std::string oldText = "committed text";
    ASSERT_NO_FATAL_FAILURE(CommittedValue(a, b, "notes", oldText, &t, &ha, &hb, &b0));
    MemoClient ma(a, ha), mb(b, hb);

    ASSERT_EQ(txn::Txn(a, 1), 0u);
    const std::string newText = PatternText(3 * t.blockSize() / 2, 9);
    Reply w = ma.Write(b0, 1, t.noteOffset(), MemoText(t, newText), 1, t.jxb(), std::uint32_t(oldText.size()));
    ASSERT_EQ(w.status, 0u);
    const std::uint32_t b1 = GetLe32(w.header, 4);
    EXPECT_NE(b1, b0) << "a transaction never writes over the committed value";
    ASSERT_EQ(ma.WriteRecord(1, WithNote(t, ma.GoTo(1), b1, std::uint32_t(newText.size()))).status, 0u);

    EXPECT_EQ(NoteBlock(t, ma.GoTo(1)), b1) << "the owner sees its reference";
    EXPECT_EQ(Text(ma, b1, std::uint32_t(newText.size())), newText);
    EXPECT_EQ(NoteBlock(t, mb.GoTo(1)), b0) << "the other connection sees the committed reference";
    EXPECT_EQ(Text(mb, b0, std::uint32_t(oldText.size())), oldText);

    ASSERT_EQ(txn::Txn(a, mc.commit ? 2 : 3), 0u);
    const std::uint32_t bNow = mc.commit ? b1 : b0;
    const std::string now = mc.commit ? newText : oldText;
    EXPECT_EQ(NoteBlock(t, mb.GoTo(1)), bNow);
    EXPECT_EQ(Text(mb, bNow, std::uint32_t(now.size())), now);

    // The value given up is free again (FPT and JXV reuse it); the one kept
    // survives a later value.
    ASSERT_EQ(ma.Append(), 2u);
    if (t.jxb()) ma.WriteBackJxb(2);
    const std::string later = PatternText(std::uint32_t(newText.size()), 4);
    w = ma.Write(0, 2, t.noteOffset(), MemoText(t, later), 1, t.jxb());
    ASSERT_EQ(w.status, 0u);
    const std::uint32_t b2 = GetLe32(w.header, 4);
    if (mc.kind != MemoKind::Dbt && !mc.commit) {
        EXPECT_EQ(b2, b1) << "the rolled-back value's blocks were freed";
    }
    EXPECT_EQ(Text(mb, bNow, std::uint32_t(now.size())), now);
    EXPECT_EQ(Text(mb, b2, std::uint32_t(later.size())), later);
    EXPECT_TRUE(txn::LogsIn(dir_ + "/tps").empty());
    EXPECT_EQ(txn::Status(a, RequestHeader(3, ha)), 0u);
    EXPECT_EQ(txn::Status(b, RequestHeader(3, hb)), 0u);
    if (!t.jxb()) {
        const std::string got = tabletest::RunPython(data, "import dbfread\n"
                                                           "for r in dbfread.DBF('notes.dbf'):\n"
                                                           "    print(r['NOTE'])\n");
        EXPECT_EQ(got, now + "\n" + later + "\n");
    }
}

// A binary value written in pieces inside a transaction (54, then 55 on the
// block it answered): the pieces go to the transaction's own new blocks, so
// the other connection reads the committed value until the commit. A piece
// for a block the transaction did not write (the committed value) is
// refused, since it would change what every other reader sees.
TEST_P(TxnMemo, BlobPiecesGoToTheTransactionsOwnBlocks)
{
    const MemoCase mc = GetParam();
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
    MemoTable t{};
    std::uint16_t ha = 0, hb = 0;
    std::uint32_t b0 = 0;
    const std::string oldText = "committed text";
    ASSERT_NO_FATAL_FAILURE(CommittedValue(a, b, "blobs", oldText, &t, &ha, &hb, &b0));
    MemoClient ma(a, ha), mb(b, hb);

    ASSERT_EQ(txn::Txn(a, 1), 0u);
    const std::uint32_t n = 3000;
    const Bytes blob = PatternBytes(n, 5);
    const std::uint32_t total = t.jxb() ? n : n + 16 + 1;
    const Bytes first = t.jxb() ? Bytes(4, 0) : BlobHeader(n);
    Reply init = ma.InitBlob(54, b0, total, 1, t.noteOffset(), t.jxb() ? 2 : 0, first);
    ASSERT_EQ(init.status, 0u);
    const std::uint32_t b1 = GetLe32(init.header, 4);
    ASSERT_NE(b1, 0u);
    EXPECT_NE(b1, b0);
    const std::uint32_t base = mc.kind == MemoKind::Dbt ? 16 : mc.kind == MemoKind::Fpt ? 8 + 16 : 0;
    for (std::uint32_t ofs = 0; ofs < n; ofs += 1000) {
        const std::uint32_t len = std::min<std::uint32_t>(1000, n - ofs);
        ASSERT_EQ(ma.Piece(55, b1, base + ofs, len, Bytes(blob.begin() + ofs, blob.begin() + ofs + len)).status, 0u) << ofs;
    }
    EXPECT_EQ(ma.Piece(55, b0, mc.kind == MemoKind::Fpt ? 8 : 0, 4, Bytes(4, 'x')).status, ERR_IN_TRANSACTION)
        << "the committed value takes no pieces inside a transaction";
    ASSERT_EQ(ma.WriteRecord(1, WithNote(t, ma.GoTo(1), b1, n)).status, 0u);
    EXPECT_EQ(NoteBlock(t, mb.GoTo(1)), b0) << "the other connection keeps the committed reference";
    EXPECT_EQ(Text(mb, b0, std::uint32_t(oldText.size())), oldText);

    ASSERT_EQ(txn::Txn(a, mc.commit ? 2 : 3), 0u);
    EXPECT_EQ(NoteBlock(t, mb.GoTo(1)), mc.commit ? b1 : b0);
    if (mc.commit) {
        const std::uint32_t readBase = mc.kind == MemoKind::Dbt ? 16 : mc.kind == MemoKind::Fpt ? 16 : 0;
        Reply p = mb.Piece(56, b1, readBase, n);
        ASSERT_EQ(p.status, 0u);
        EXPECT_EQ(p.data, blob);
    } else {
        EXPECT_EQ(Text(mb, b0, std::uint32_t(oldText.size())), oldText);
    }
    EXPECT_TRUE(txn::LogsIn(dir_ + "/tps").empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, TxnMemo,
                         ::testing::Values(MemoCase{MemoKind::Dbt, true}, MemoCase{MemoKind::Dbt, false},
                                           MemoCase{MemoKind::Fpt, true}, MemoCase{MemoKind::Fpt, false},
                                           MemoCase{MemoKind::Jxv, true}, MemoCase{MemoKind::Jxv, false}),
                         [](const auto &i) {
                             return std::string(MemoKindName(i.param.kind)) + (i.param.commit ? "_Commit" : "_Rollback");
                         });

} // namespace
