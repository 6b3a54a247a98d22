// Memo and BLOB values end to end over UDP on DBT, FPT and JXV tables:
// whole values written, replaced by longer and shorter ones and emptied,
// BLOBs written in pieces and varchar values, the in-place and new-space
// cases of each kind; python3-dbfread reads what the server wrote; a table
// of malformed requests answers errors and leaves the files as they were.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/memo_support.h"
#include "e2e/suite_server.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

constexpr std::uint32_t St(std::uint32_t cls, std::uint32_t code) { return wire::Status(cls, code); }

class Memo : public SuiteServerTest<::testing::TestWithParam<MemoKind>> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        client_ = std::make_unique<WireClient>(srv_->UdpPort());
        ASSERT_NO_FATAL_FAILURE(ConnectOk(C()));
        t_ = CreateMemoTable(C(), data_, "notes", GetParam());
        Reply r;
        ASSERT_TRUE(OpenShared(C(), t_.path, t_.mode(), t_.tableKind(), &r, &h_)) << r.status;
    }
    // The suite's server outlives the case: its client leaves.
    void TearDown() override
    {
        if (client_) client_->Disconnect();
        SuiteServerTest::TearDown();
    }
    WireClient &C() { return *client_; }
    void CloseTable()
    {
        Reply r;
        C().Request(RequestHeader(3, h_), {}, &r);
        EXPECT_EQ(r.status, 0u);
    }
    // Writes a whole value with 47 and answers the block.
    std::uint32_t WriteText(MemoClient &m, std::uint32_t oldBlock, std::uint32_t rec, const std::string &text,
                            std::uint32_t oldLength = 0)
    {
        Reply r = m.Write(oldBlock, rec, t_.noteOffset(), MemoText(t_, text), 1, t_.jxb(), oldLength);
        EXPECT_EQ(r.status, 0u) << "write of " << text.size() << " bytes";
        return r.header.size() >= 8 ? GetLe32(r.header, 4) : 0;
    }
    // The text of the value at a block as the server answers it.
    std::string ReadText(MemoClient &m, std::uint32_t block, std::uint32_t length)
    {
        if (!t_.jxb()) {
            Reply l = m.Length(block, 0, 102);
            EXPECT_EQ(l.status, 0u);
            EXPECT_EQ(GetLe32(l.header, 4), length) << "length of block " << block;
            EXPECT_EQ(l.header[8], 1) << "text flag";
        }
        if (length == 0) return {};
        Reply r = m.Read(block, length);
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.header[4], 1) << "text flag";
        return std::string(r.data.begin(), r.data.end());
    }

    std::unique_ptr<WireClient> client_;
    MemoTable t_;
    std::uint16_t h_ = 0;
};

std::string KindName(const ::testing::TestParamInfo<MemoKind> &i) { return MemoKindName(i.param); }

} // namespace

TEST_P(Memo, WriteReplaceLongerAndShorterAndEmpty)
{
    MemoClient m(C(), h_);
    const std::uint32_t r1 = m.Append(), r2 = m.Append();
    ASSERT_EQ(r1, 1u);
    ASSERT_EQ(r2, 2u);
    const std::uint32_t bs = t_.blockSize();

    std::uint32_t b1 = WriteText(m, 0, r1, "hello");
    ASSERT_NE(b1, 0u);
    EXPECT_EQ(NoteBlock(t_, m.GoTo(r1)), b1) << "the record refers to the new value";
    EXPECT_EQ(ReadText(m, b1, 5), "hello");
    // A second value follows the first, so the first cannot grow in place.
    const std::string second = PatternText(3 * bs / 2, 2);
    const std::uint32_t b2 = WriteText(m, 0, r2, second);
    ASSERT_GT(b2, b1);

    // Shorter and the same block count: rewritten in place.
    const std::uint32_t same = WriteText(m, b1, r1, "bye", 5);
    EXPECT_EQ(same, b1);
    EXPECT_EQ(ReadText(m, b1, 3), "bye");

    // Longer than its blocks: moves to new space, the record follows.
    const std::string longer = PatternText(3 * bs + 100, 1);
    const std::uint32_t moved = WriteText(m, b1, r1, longer, 3);
    EXPECT_NE(moved, b1);
    EXPECT_NE(moved, b2);
    EXPECT_EQ(NoteBlock(t_, m.GoTo(r1)), moved);
    EXPECT_EQ(ReadText(m, moved, std::uint32_t(longer.size())), longer);
    EXPECT_EQ(ReadText(m, b2, std::uint32_t(second.size())), second) << "the other value is untouched";

    // Shorter again: in place over its own blocks.
    const std::uint32_t shorter = WriteText(m, moved, r1, "short", std::uint32_t(longer.size()));
    EXPECT_EQ(shorter, moved);
    EXPECT_EQ(ReadText(m, moved, 5), "short");
    EXPECT_EQ(ReadText(m, b2, std::uint32_t(second.size())), second);

    // Emptied.
    if (t_.jxb()) {
        Reply e = m.InitBlob(96, moved, 0, r1, t_.noteOffset(), 1, {});
        EXPECT_EQ(e.status, 0u);
        EXPECT_EQ(GetLe32(e.header, 4), 0u) << "no blocks for an empty value";
        const Bytes img = m.GoTo(r1);
        EXPECT_EQ(NoteBlock(t_, img), 0u);
        EXPECT_EQ(GetLe32(img, t_.noteOffset() + 4), 0u);
    } else {
        const std::uint32_t b = WriteText(m, moved, r1, "");
        EXPECT_EQ(b, moved);
        EXPECT_EQ(ReadText(m, moved, 0), "");
    }
    EXPECT_EQ(ReadText(m, b2, std::uint32_t(second.size())), second);

    CloseTable();
    if (t_.jxb()) return;
    // Another program reads the values the records refer to.
    const std::string out = tabletest::RunPython(data_,
        "import dbfread\n"
        "for r in dbfread.DBF('notes.dbf'):\n"
        "    print(repr(r['NOTE']))\n");
    EXPECT_EQ(out, "''\n" + std::string("'") + second + "'\n");
}

TEST_P(Memo, DbtTextEndsWithTwoTerminatorsWhereItsBlockHasRoom)
{
    if (GetParam() != MemoKind::Dbt) GTEST_SKIP() << "DBT layout";
    MemoClient m(C(), h_);
    const std::uint32_t r = m.Append();
    const std::uint32_t b = WriteText(m, 0, r, "abc");
    CloseTable();
    const Bytes memo = tabletest::ReadBytes(t_.memoPath);
    ASSERT_GE(memo.size(), b * 512 + 5);
    EXPECT_EQ(Bytes(memo.begin() + b * 512, memo.begin() + b * 512 + 5), (Bytes{'a', 'b', 'c', 0x1A, 0x1A}));
    // A new file of 512 bytes: the value goes one block further on, and the
    // header names the first block behind the data.
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(GetLe32(memo, 0), std::uint32_t((memo.size() + 511) / 512));
    const std::string out = tabletest::RunPython(data_,
        "import dbf\n"
        "t = dbf.Table('notes.dbf'); t.open()\n"
        "print(repr(str(t[0].note).strip())); t.close()\n");
    EXPECT_EQ(out, "'abc'\n");
}

TEST_P(Memo, BlobWrittenInPiecesReadsBackByteExact)
{
    MemoClient m(C(), h_);
    const std::uint32_t r = m.Append();
    const std::uint32_t n = 5000;
    const Bytes blob = PatternBytes(n, 7);
    // The value as the table keeps it: a DBF value starts with its binary
    // header and carries the trailing byte; a JXB value is the bytes alone.
    const std::uint32_t total = t_.jxb() ? n : n + 16 + 1;
    Bytes first = t_.jxb() ? Bytes(4, 0) : BlobHeader(n);
    Reply init = m.InitBlob(54, 0, total, r, t_.noteOffset(), t_.jxb() ? 2 : 0, first);
    ASSERT_EQ(init.status, 0u);
    const std::uint32_t b = GetLe32(init.header, 4);
    ASSERT_NE(b, 0u);
    // Offsets: DBT from the start of the value (its header included), FPT
    // from the start of the block (its 8-byte block header included).
    const std::uint32_t base = GetParam() == MemoKind::Dbt ? 16 : GetParam() == MemoKind::Fpt ? 8 + 16 : 0;
    for (std::uint32_t ofs = 0; ofs < n; ofs += 1200) {
        const std::uint32_t len = std::min<std::uint32_t>(1200, n - ofs);
        Reply p = m.Piece(55, b, base + ofs, len, Bytes(blob.begin() + ofs, blob.begin() + ofs + len));
        ASSERT_EQ(p.status, 0u) << "piece at " << ofs;
    }
    // Read back in pieces (56) and whole (69, and the old code 26).
    const std::uint32_t readBase = GetParam() == MemoKind::Dbt ? 16 : GetParam() == MemoKind::Fpt ? 16 : 0;
    Bytes back;
    for (std::uint32_t ofs = 0; ofs < n; ofs += 1000) {
        const std::uint32_t len = std::min<std::uint32_t>(1000, n - ofs);
        Reply p = m.Piece(56, b, readBase + ofs, len);
        ASSERT_EQ(p.status, 0u) << "piece at " << ofs;
        back.insert(back.end(), p.data.begin(), p.data.end());
    }
    EXPECT_EQ(back, blob);
    for (std::uint8_t code : {69, 26}) {
        Reply whole = m.Read(b, t_.jxb() ? n : n + 16, code);
        ASSERT_EQ(whole.status, 0u);
        const Bytes expected = t_.jxb() ? blob : [&] { Bytes e = BlobHeader(n); e.insert(e.end(), blob.begin(), blob.end()); return e; }();
        EXPECT_EQ(whole.data, expected) << "code " << int(code);
        if (GetParam() == MemoKind::Fpt) {
            EXPECT_EQ(whole.header[4], 0) << "binary";
        }
    }
    if (!t_.jxb()) {
        Reply l = m.Length(b, r, 102);
        EXPECT_EQ(GetLe32(l.header, 4), n + 16);
    }
    // A piece that would pass the end of the value is refused.
    Reply past = m.Piece(55, b, base + n - 10, 11, Bytes(11, 0));
    EXPECT_EQ(past.status, St(9000, 9074));
    EXPECT_EQ(m.Piece(56, b, readBase + n - 10, t_.jxb() ? 11 : 30000).status, t_.jxb() ? 0u : St(9000, 9074));
}

TEST_P(Memo, WholeBinaryValuesThroughSeventySevenAndNinetySix)
{
    MemoClient m(C(), h_);
    const std::uint32_t r = m.Append();
    const Bytes blob = PatternBytes(700, 3);
    Bytes value = t_.jxb() ? blob : BlobHeader(700);
    if (!t_.jxb()) {
        value.insert(value.end(), blob.begin(), blob.end());
        value.push_back(0x1A);
    }
    Bytes d = value;
    if (t_.jxb()) d.insert(d.end(), 4, 0);
    Reply a = m.InitBlob(77, 0, std::uint32_t(value.size()), r, t_.noteOffset(), 1, d);
    ASSERT_EQ(a.status, 0u);
    const std::uint32_t b = GetLe32(a.header, 4);
    EXPECT_EQ(NoteBlock(t_, m.GoTo(r)), b);
    const std::uint32_t stored = t_.jxb() ? 700 : 716;
    Reply back = m.Read(b, stored);
    EXPECT_EQ(back.data, Bytes(value.begin(), value.begin() + stored));
    // The same through 96 replacing it (the total is the data length).
    const Bytes other = PatternBytes(300, 4);
    Bytes v2 = t_.jxb() ? other : BlobHeader(300);
    if (!t_.jxb()) {
        v2.insert(v2.end(), other.begin(), other.end());
        v2.push_back(0x1A);
    }
    Reply c = m.Call(96, {{3, b}, {7, 700}, {11, r}}, {{15, t_.noteOffset()}}, {{17, 1}}, v2);
    ASSERT_EQ(c.status, 0u);
    EXPECT_EQ(GetLe32(c.header, 4), b) << "fewer blocks: in place";
    EXPECT_EQ(m.Read(b, t_.jxb() ? 300 : 316).data, Bytes(v2.begin(), v2.begin() + (t_.jxb() ? 300 : 316)));
    if (!t_.jxb()) {
        // A value of kind 1 without its binary header is refused.
        Bytes bad = TextBytes("no header at all, just text");
        bad.push_back(0x1A);
        EXPECT_EQ(m.InitBlob(77, 0, std::uint32_t(bad.size()), r, t_.noteOffset(), 1, bad).status, St(9000, 9063));
    }
}

TEST_P(Memo, VarcharValuesRoundTripThroughSixtyOneAndSixty)
{
    if (GetParam() != MemoKind::Jxv) GTEST_SKIP() << "varchar columns of JXB tables";
    CloseTable();
    const std::string path = data_ + "/var.jxb";
    Reply cr = CreateTable(C(), path, JxbImage({{4, 10, 0, "name"}, {8, 20, 0, "text"}}, 1), 2, 1, 16);
    ASSERT_EQ(cr.status, 0u);
    Reply x;
    C().Request(RequestHeader(3, GetLe16(cr.header, 4)), {}, &x);
    std::uint16_t h = 0;
    ASSERT_TRUE(OpenShared(C(), path, 1, 2, &x, &h));
    MemoClient m(C(), h);
    const std::uint32_t r = m.Append();
    const std::uint16_t field = 15, width = 20;
    const Bytes v = PatternBytes(900, 9);
    Bytes d = v;
    d.insert(d.end(), 4, 0);
    Reply w = m.Varchar(0, r, field, width, d, 900);
    ASSERT_EQ(w.status, 0u);
    const std::uint32_t b = GetLe32(w.header, 4);
    ASSERT_NE(b, 0u);
    const Bytes img = m.GoTo(r);
    EXPECT_EQ(GetLe32(img, field + width - 6), b);
    EXPECT_EQ(GetLe16(img, field + width - 2), 900u + width - 6);
    Reply back = m.Piece(60, b, 0, 900);
    ASSERT_EQ(back.status, 0u);
    EXPECT_EQ(back.data, v);
    EXPECT_EQ(m.Piece(60, b, 1, 10).status, St(9000, 9074)) << "raw reads start at the value";
    // A width that is not the column's is refused.
    EXPECT_EQ(m.Varchar(b, r, field, 19, d, 900).status, St(9000, 9063));
}

// ---- malformed requests -------------------------------------------------------------

namespace {

struct BadRequest {
    const char *name;
    std::uint8_t code;
    // Fields after the handle: offset -> u32 value (block, length, record...).
    std::vector<std::pair<std::size_t, std::uint32_t>> u32s;
    std::vector<std::pair<std::size_t, std::uint16_t>> u16s;
    std::uint32_t dataLength;
    std::uint32_t status;
    bool dbfOnly = false;
};

} // namespace

TEST_P(Memo, MalformedRequestsAnswerErrorsAndLeaveTheFilesAlone)
{
    MemoClient m(C(), h_);
    const std::uint32_t r = m.Append();
    const std::uint32_t b = WriteText(m, 0, r, PatternText(200, 5));
    const std::uint16_t f = t_.noteOffset();
    const std::uint32_t huge = 0x7FFFFFF0u;
    const std::uint32_t bad = St(9000, 9063), piece = St(9000, 9074), offset = St(9000, 9062);
    const std::vector<BadRequest> cases = {
        {"WriteLongerThanItsData", 47, {{3, 0}, {7, 500}, {11, r}}, {{16, f}}, 100, bad},
        {"WriteOfZeroBytes", 47, {{3, 0}, {7, 0}, {11, r}}, {{16, f}}, 10, bad},
        {"WriteOfAHugeLength", 47, {{3, 0}, {7, 0xFFFFFFF0u}, {11, r}}, {{16, f}}, 10, bad},
        {"WriteToAColumnThatIsNoMemo", 47, {{3, 0}, {7, 5}, {11, r}}, {{16, 1}}, 20, bad},
        {"WriteToARecordThatDoesNotExist", 47, {{3, 0}, {7, 5}, {11, 99}}, {{16, f}}, 20, St(9000, 9041)},
        {"BlobTotalPastTheLimit", 77, {{3, 0}, {7, huge + 100}, {11, r}}, {{15, f}}, 20, bad},
        {"BlobLongerThanItsData", 77, {{3, 0}, {7, 400}, {11, r}}, {{15, f}}, 50, bad},
        {"PieceLongerThanItsData", 55, {{3, b}, {7, 30}, {11, 100}}, {}, 10, piece},
        {"PiecePastTheValue", 55, {{3, b}, {7, 190}, {11, 40}}, {}, 40, piece},
        {"PieceIntoTheHeader", 55, {{3, 0}, {7, 0}, {11, 8}}, {}, 8, piece},
        {"PieceAtABlockPastTheFile", 55, {{3, 900000}, {7, 30}, {11, 8}}, {}, 8, piece},
        {"PieceOverTheBlockHeader", 55, {{3, b}, {7, 0}, {11, 4}}, {}, 4, piece},
        {"ReadOfZeroBytes", 69, {{3, b}, {7, 0}}, {}, 0, bad},
        {"ReadInTheHeader", 69, {{3, 0}, {7, 10}}, {}, 0, offset},
        {"ReadPastTheFile", 69, {{3, 900000}, {7, 10}}, {}, 0, offset},
        {"PieceReadPastTheValue", 56, {{3, b}, {7, 150}, {11, 1000}}, {}, 0, piece, true},
        {"RawReadNotAtTheStart", 60, {{3, b}, {7, 5}, {11, 10}}, {}, 0, piece},
        {"LengthInTheHeader", 68, {{3, 0}, {7, r}}, {}, 0, offset, true},
        {"LengthPastTheFile", 68, {{3, 900000}, {7, r}}, {}, 0, St(1012, 7019), true},
        {"VarcharLongerThanItsData", 61, {{3, 0}, {9, r}}, {{7, 300}, {13, f}, {15, 10}}, 20, bad},
    };
    CloseTable();
    const Bytes tableBefore = tabletest::ReadBytes(t_.path), memoBefore = tabletest::ReadBytes(t_.memoPath);
    Reply o;
    ASSERT_TRUE(OpenShared(C(), t_.path, t_.mode(), t_.tableKind(), &o, &h_));
    MemoClient m2(C(), h_);
    m2.GoTo(r);
    for (const BadRequest &c : cases) {
        if (c.dbfOnly && t_.jxb()) continue;
        std::uint32_t want = c.status;
        if (t_.jxb() && c.code == 68) want = St(9000, 9061);
        if (std::string(c.name) == "PieceOverTheBlockHeader" && GetParam() != MemoKind::Fpt) want = 0xFFFFFFFFu;
        if (std::string(c.name) == "LengthPastTheFile" && GetParam() == MemoKind::Fpt) want = offset;
        if (want == 0xFFFFFFFFu) continue;
        Reply a = m2.Call(c.code, c.u32s, c.u16s, {}, PatternBytes(c.dataLength, 1));
        EXPECT_EQ(a.status, want) << c.name;
        EXPECT_TRUE(a.data.empty()) << c.name;
    }
    CloseTable();
    EXPECT_EQ(tabletest::ReadBytes(t_.path), tableBefore);
    EXPECT_EQ(tabletest::ReadBytes(t_.memoPath), memoBefore);
}

TEST_P(Memo, OldCodesWriteTheCurrentRecord)
{
    MemoClient m(C(), h_);
    const std::uint32_t r1 = m.Append(), r2 = m.Append();
    // Right after the append the work area stands on record 2.
    Reply w = m.Write(0, 0, t_.noteOffset(), MemoText(t_, "for the current record"), 1, t_.jxb(), 0, 27);
    ASSERT_EQ(w.status, 0u);
    const std::uint32_t b = GetLe32(w.header, 4);
    EXPECT_EQ(NoteBlock(t_, m.GoTo(r2)), b);
    EXPECT_EQ(NoteBlock(t_, m.GoTo(r1)), 0u);
    if (!t_.jxb()) {
        EXPECT_EQ(GetLe32(m.Length(b, r2, 25).header, 4), 22u);
    }
    Reply rd = m.Read(b, 22, 26);
    EXPECT_EQ(std::string(rd.data.begin(), rd.data.end()), "for the current record");
    // Past the last record the work area has no current record.
    m.Call(19, {{3, 99}}, {}, {});
    EXPECT_EQ(m.Write(b, 0, t_.noteOffset(), MemoText(t_, "x"), 1, t_.jxb(), 22, 27).status, St(9000, 9041));
}

TEST_P(Memo, LengthRequestsOfAJxbTableAreRefused)
{
    if (GetParam() != MemoKind::Jxv) GTEST_SKIP() << "JXB only";
    MemoClient m(C(), h_);
    m.Append();
    EXPECT_EQ(m.Length(0, 1, 68).status, St(9000, 9061));
    EXPECT_EQ(m.Length(0, 1, 25).status, St(9000, 9061));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Memo, ::testing::Values(MemoKind::Dbt, MemoKind::Fpt, MemoKind::Jxv), KindName);
