// Memo values through the operations that move records, end to end over
// UDP: tables written by other programs read and written through the
// server (python3-dbfread and python3-dbf check the result), pack and zap
// of tables with DBT, FPT and JXV files, copy 73 with memos, the record CRC
// over memo values, and connections writing memos of one shared table at
// the same time.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/memo_support.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

constexpr std::uint32_t St(std::uint32_t cls, std::uint32_t code) { return wire::Status(cls, code); }

// Offset and width of a DBF file's first column of a type (0 when none).
std::pair<std::uint16_t, std::uint16_t> DbfColumn(const Bytes &file, char type, int nth = 0)
{
    // Byte 0 of a record image is the delete flag, so the first column starts at offset 1.
    std::uint16_t ofs = 1;
    // Column descriptors are 32 bytes each from offset 32 on; a 0x0D byte in place of the next
    // descriptor ends the list.
    for (std::size_t d = 32; d + 32 <= file.size() && file[d] != 0x0D; d += 32) {
        const std::uint16_t len = file[d + 16];
        // The type test comes first, so nth counts down on columns of the wanted type only: nth 1
        // passes over the first match and returns the second.
        if (char(file[d + 11]) == type && nth-- == 0) return {ofs, len};
        ofs = std::uint16_t(ofs + len);
    }
    return {0, 0};
}

// Reads a memo reference in either DBF form. Ten characters are decimal digits, where anything but
// a digit is skipped: eight blanks and "12" give 12, and an all-blank column gives 0, which the
// callers take as no memo.
std::uint32_t DecimalBlock(const Bytes &image, std::uint16_t ofs, std::uint16_t width)
{
    // A column four bytes wide holds the block number as a little-endian binary value, not as
    // digits.
    if (width == 4) return GetLe32(image, ofs);
    std::uint32_t v = 0;
    for (std::uint16_t i = 0; i < width; ++i) {
        const char ch = char(image[ofs + i]);
        if (ch >= '0' && ch <= '9') v = v * 10 + std::uint32_t(ch - '0');
    }
    return v;
}

// The memo texts python3-dbfread reads from a table, one repr a line.
std::string DbfreadMemos(const std::string &dir, const std::string &file, const std::string &column)
{
    // A missing memo comes from dbfread as None and prints as ''; a memo given as bytes is decoded
    // as latin-1. Because repr escapes line breaks, each record takes exactly one output line,
    // which is what lets Lines match lines to records.
    return tabletest::RunPython(dir, "import dbfread\n"
                                     "for r in dbfread.DBF('" + file + "', char_decode_errors='replace'):\n"
                                     "    v = r['" + column + "']\n"
                                     "    print(repr(v if isinstance(v, str) else (v or b'').decode('latin-1')))\n");
}

// The newline that ends the output adds no empty last element, so the size is the number of lines
// printed.
std::vector<std::string> Lines(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Brings an expected text into the form DbfreadMemos prints: in single quotes, with quote,
// backslash, newline and carriage return escaped. Other characters pass through as they are.
std::string Repr(const std::string &s)
{
    std::string r = "'";
    for (char ch : s) {
        if (ch == '\'') r += "\\'";
        else if (ch == '\\') r += "\\\\";
        else if (ch == '\n') r += "\\n";
        else if (ch == '\r') r += "\\r";
        else r += ch;
    }
    return r + "'";
}

// Fixture of the tests below: a running server, one connected client in c_, and helpers that open,
// close, read and generate tables. The helpers work through c_, so a handle from Open belongs to
// that connection.
class MemoTables : public ServerProcessTest<> {
protected:
    void SetUp() override
    {
        // Set before the server starts. SharedWriters needs the most connections here: its four
        // writers and c_ make five.
        srv_.SetDword("CONNECTIONS", 12);
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        c_ = std::make_unique<WireClient>(srv_.UdpPort());
        ASSERT_NO_FATAL_FAILURE(ConnectOk(*c_));
    }
    // Opens shared unless exclusive is asked for. The mode and kind numbers are those of
    // MemoTable: 1 and 2 for JXB, 2 and 1 for DBF. A refused open is recorded as a failure but
    // does not end the test, so the caller goes on with the handle it gets.
    std::uint16_t Open(const std::string &path, bool jxb, bool exclusive = false)
    {
        Reply r;
        std::uint16_t h = 0;
        EXPECT_TRUE(OpenTable(*c_, path, !exclusive, jxb ? 1 : 2, jxb ? 2 : 1, &r, &h)) << path << " " << r.status;
        return h;
    }
    void Close(std::uint16_t h)
    {
        Reply r;
        c_->Request(RequestHeader(3, h), {}, &r);
        EXPECT_EQ(r.status, 0u);
    }
    // The text of the DBF memo a record refers to, as the server reads it.
    std::string ServerMemo(MemoClient &m, std::uint32_t block)
    {
        // Block 0 means the record has no memo, so nothing is asked of the server. Otherwise the
        // length is requested first, because the read request must name how many bytes it wants.
        if (block == 0) return {};
        Reply l = m.Length(block, 0);
        EXPECT_EQ(l.status, 0u) << "block " << block;
        const std::uint32_t n = GetLe32(l.header, 4);
        if (n == 0) return {};
        Reply r = m.Read(block, n);
        EXPECT_EQ(r.status, 0u);
        return std::string(r.data.begin(), r.data.end());
    }
    // Creates a table with python3-dbf: NAME C(10), NOTE M, n records whose
    // memo i is PatternText(i * 37 % 700, i) (record 5 without a memo).
    void PythonTable(const std::string &file, const char *type, int n)
    {
        // The script repeats the formula of PatternText, so Expected can work out the same text
        // without reading the file. Record 1 gets 37 characters starting "hu", record 20 gets 740
        // % 700 = 40. A change to either formula must be made in both. The final "ok" is printed
        // only when the script got through the close.
        const std::string out = tabletest::RunPython(data_,
            "import dbf\n"
            "t = dbf.Table('" + file + "', 'name C(10); note M', dbf_type='" + type + "')\n"
            "t.open(dbf.READ_WRITE)\n"
            "for i in range(1, " + std::to_string(n + 1) + "):\n"
            "    s = ''.join(chr(97 + (i * 7 + k * 13) % 26) for k in range(i * 37 % 700))\n"
            "    t.append(('n%d' % i, '' if i == 5 else s))\n"
            "t.close()\n"
            "print('ok')\n");
        ASSERT_EQ(out, "ok\n") << tabletest::ReadText(data_ + "/err.txt");
    }
    static std::string Expected(int i) { return i == 5 ? "" : PatternText(std::uint32_t(i * 37 % 700), std::uint32_t(i)); }

    std::unique_ptr<WireClient> c_;
};

} // namespace

// ---- tables of other programs -----------------------------------------------------------

struct PeerCase {
    const char *name;
    std::vector<const char *> files;   // table first
    const char *column;
    int step;                          // every step-th record is read through the server
};

class PeerTables : public MemoTables, public ::testing::WithParamInterface<PeerCase> {};

// dbfread reads the table before and after the server's work, so an independent reader judges both
// directions. The table needs at least three records, and none deleted ahead of those compared:
// dbfread skips deleted ones, which would shift its lines against the record numbers.
TEST_P(PeerTables, ServerReadsWhatDbfreadReadsAndItsWritesReadBack)
{
    const PeerCase &pc = GetParam();
    namespace fs = std::filesystem;
    // The server works on copies in its data folder, so its writes leave the fixtures unchanged
    // for other runs.
    for (const char *f : pc.files)
        fs::copy_file(fs::path(JEX_FIXTURES_DIR) / f, fs::path(data_) / f);
    const std::string table = pc.files[0];
    const std::vector<std::string> before = Lines(DbfreadMemos(data_, table, pc.column));
    ASSERT_FALSE(before.empty());
    const Bytes file = tabletest::ReadBytes(data_ + "/" + table);
    const auto [ofs, width] = DbfColumn(file, 'M');
    ASSERT_NE(ofs, 0u);

    const std::uint16_t h = Open(data_ + "/" + table, false);
    MemoClient m(*c_, h);
    // Line i of dbfread's output is record i + 1. With step 37 the records read are 1, 38, 75 and
    // so on.
    for (std::size_t i = 0; i < before.size(); i += std::size_t(pc.step)) {
        const Bytes img = m.GoTo(std::uint32_t(i + 1));
        EXPECT_EQ(Repr(ServerMemo(m, DecimalBlock(img, ofs, width))), before[i]) << "record " << i + 1;
    }
    // Record 2 gets a longer text, record 3 a shorter one; the others stay.
    const std::string longer = PatternText(1500, 42), shorter = "short";
    for (auto [rec, text] : {std::pair<std::uint32_t, std::string>{2, longer}, {3, shorter}}) {
        const Bytes img = m.GoTo(rec);
        Bytes v(text.begin(), text.end());
        v.push_back(0x1A);
        // The request gets the block the record refers to now and answers the block of the new
        // value. The server itself updates the record, so a fresh GoTo must show that same block.
        Reply w = m.Write(DecimalBlock(img, ofs, width), rec, ofs, v);
        ASSERT_EQ(w.status, 0u);
        EXPECT_EQ(DecimalBlock(m.GoTo(rec), ofs, width), GetLe32(w.header, 4));
    }
    Close(h);
    std::vector<std::string> after = Lines(DbfreadMemos(data_, table, pc.column));
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[1], Repr(longer));
    EXPECT_EQ(after[2], Repr(shorter));
    // Putting the old texts back in the two changed places lets one comparison cover all other
    // records.
    after[1] = before[1];
    after[2] = before[2];
    EXPECT_EQ(after, before) << "the other memos are untouched";
    // python3-dbf reads the new texts too.
    std::string field = pc.column;
    // The column name becomes a Python attribute in the script below, where the python3-dbf field
    // names are lower case.
    for (char &ch : field) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    // python3-dbf counts records from 0, so t[1] and t[2] are the records 2 and 3 written above.
    const std::string out = tabletest::RunPython(data_,
        "import dbf\n"
        "t = dbf.Table('" + table + "'); t.open()\n"
        "print(str(t[1]." + field + ").strip() == '" + longer + "', str(t[2]." + field + ").strip())\n"
        "t.close()\n");
    EXPECT_EQ(out, "True short\n") << tabletest::ReadText(data_ + "/err.txt");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PeerTables,
                         ::testing::Values(PeerCase{"PythonDbt", {"pyclp.dbf", "pyclp.dbt"}, "NOTE", 1},
                                           PeerCase{"PythonFpt", {"pyfox.dbf", "pyfox.fpt"}, "NOTE", 3},
                                           PeerCase{"ClipperDbt", {"tntx.dbf", "tntx.dbt"}, "NOTE", 37},
                                           PeerCase{"FoxProFpt", {"tcdx.dbf", "tcdx.fpt"}, "NOTE", 37}),
                         [](const auto &i) { return std::string(i.param.name); });

// ---- pack and zap ---------------------------------------------------------------------------

struct PackCase {
    const char *name;
    const char *pythonType;   // null: a JXB table made by the server
};

class MemoPack : public MemoTables, public ::testing::WithParamInterface<PackCase> {};

// Fills 30 records, deletes every third, packs, and checks that each of the 20 left still has its
// own memo; then zaps the same table and writes into it again. JXB values are read back through
// the server, DBF values through dbfread.
TEST_P(MemoPack, KeptRecordsKeepTheirMemosInANewMemoFile)
{
    const PackCase &pc = GetParam();
    const int n = 30;
    const bool jxb = pc.pythonType == nullptr;
    std::string path, memoPath;
    // Filled in only for the JXB case; the DBF cases use path and memoPath alone.
    MemoTable mt{MemoKind::Jxv, "", ""};
    if (jxb) {
        mt = CreateMemoTable(*c_, data_, "p", MemoKind::Jxv);
        path = mt.path;
        memoPath = mt.memoPath;
    } else {
        ASSERT_NO_FATAL_FAILURE(PythonTable("p.dbf", pc.pythonType, n));
        path = data_ + "/p.dbf";
        memoPath = data_ + (std::string(pc.pythonType) == "db3" ? "/p.dbt" : "/p.fpt");
    }
    std::uint16_t h = Open(path, jxb);
    MemoClient m(*c_, h);
    if (jxb) {
        for (int i = 1; i <= n; ++i) {
            ASSERT_EQ(m.Append(), std::uint32_t(i));
            // Record 5 gets no memo, as in PythonTable, so Expected holds for all three kinds.
            if (i != 5) {
                ASSERT_EQ(m.Write(0, std::uint32_t(i), mt.noteOffset(), TextBytes(Expected(i)), 1, true).status, 0u);
            }
            // Must come after the memo write: it fetches the record again and writes back an image
            // that already has the new reference. An image taken earlier would put the empty
            // reference back.
            ASSERT_NO_FATAL_FAILURE(m.WriteBackJxb(std::uint32_t(i)));
        }
    }
    const Bytes file0 = tabletest::ReadBytes(path);
    // Every third record deleted.
    for (int i = 3; i <= n; i += 3) {
        Bytes img = m.GoTo(std::uint32_t(i));
        // The delete flag is byte 0, 0x01 in a JXB record and '*' in a DBF one. The rest of the
        // image goes back as read, so the deleted record still refers to its memo until the pack.
        img[0] = jxb ? 0x01 : '*';
        ASSERT_EQ(m.WriteRecord(std::uint32_t(i), img).status, 0u) << i;
    }
    Close(h);
    const std::uintmax_t memoBefore = std::filesystem::file_size(memoPath);
    // The pack, request 4, is made on a table opened exclusively; the shared handle was closed
    // above.
    h = Open(path, jxb, true);
    MemoClient p(*c_, h);
    Reply pr = p.Call(4, {}, {}, {});
    ASSERT_EQ(pr.status, 0u);
    // The kept records, in order, each with its own memo.
    std::vector<int> kept;
    for (int i = 1; i <= n; ++i)
        if (i % 3 != 0) kept.push_back(i);
    if (jxb) {
        for (std::size_t k = 0; k < kept.size(); ++k) {
            // Record k + 1 of the packed table was record kept[k]. With 1, 2, 4, 5 kept, the new
            // record 4 is the old record 5 and must still have no memo.
            const Bytes img = p.GoTo(std::uint32_t(k + 1));
            // A JXB reference is the block number followed by the value's length, so the read
            // needs no length request.
            const std::uint32_t b = GetLe32(img, mt.noteOffset()), len = GetLe32(img, mt.noteOffset() + 4);
            std::string got;
            if (b) {
                Reply r = p.Read(b, len);
                got.assign(r.data.begin(), r.data.end());
            }
            EXPECT_EQ(got, Expected(kept[k])) << "record " << k + 1;
        }
    }
    Close(h);
    EXPECT_LT(std::filesystem::file_size(memoPath), memoBefore) << "the deleted values are gone";
    // An entry ending in .pck is compared with ".none" and fails; any other entry is compared with
    // itself and passes. So no file under a pack name may remain.
    for (const auto &e : std::filesystem::directory_iterator(data_))
        EXPECT_EQ(e.path().extension(), e.path().extension() == ".pck" ? ".none" : e.path().extension())
            << "left behind: " << e.path();
    if (!jxb) {
        std::vector<std::string> want;
        for (int i : kept) want.push_back(Repr(Expected(i)));
        EXPECT_EQ(Lines(DbfreadMemos(data_, "p.dbf", "NOTE")), want);
        (void)file0;
    }

    // Zap empties the memo file to its header; new values go in afterwards.
    h = Open(path, jxb, true);
    MemoClient z(*c_, h);
    ASSERT_EQ(z.Call(5, {}, {}, {}).status, 0u);
    // What remains is the header alone: 2048 bytes for JXV, 512 for both DBT and FPT.
    EXPECT_EQ(std::filesystem::file_size(memoPath), jxb ? 2048u : 512u);
    const std::uint32_t r = z.Append();
    // In the generated DBF tables NOTE follows the delete flag and the ten bytes of NAME, hence
    // 11.
    const std::uint16_t ofs = jxb ? mt.noteOffset() : 11;
    Reply w = z.Write(0, r, ofs, jxb ? TextBytes("after zap") : MemoText(MemoTable{MemoKind::Dbt, "", ""}, "after zap"), 1, jxb);
    ASSERT_EQ(w.status, 0u);
    Close(h);
    if (!jxb) {
        // A single line also shows that the zap left none of the earlier records.
        EXPECT_EQ(DbfreadMemos(data_, "p.dbf", "NOTE"), "'after zap'\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, MemoPack,
                         ::testing::Values(PackCase{"DbfDbt", "db3"}, PackCase{"DbfFpt", "fp"}, PackCase{"JxbJxv", nullptr}),
                         [](const auto &i) { return std::string(i.param.name); });

// ---- copy and record CRC ---------------------------------------------------------------------

TEST_F(MemoTables, CopyCarriesMemosIntoTheTargetsMemoFile)
{
    ASSERT_NO_FATAL_FAILURE(PythonTable("src.dbf", "db3", 12));
    // Targets: the same layout (exact copy) and an FPT table with the
    // columns in another order (copy by names).
    Reply t1 = CreateTable(*c_, data_ + "/same.dbf", DbfImage(0x83, {{"NAME", 'C', 10, 0}, {"NOTE", 'M', 10, 0}}), 1, 2);
    Reply t2 = CreateTable(*c_, data_ + "/named.dbf", DbfImage(0xF5, {{"NOTE", 'M', 10, 0}, {"NAME", 'C', 10, 0}}), 1, 2);
    ASSERT_EQ(t1.status, 0u);
    ASSERT_EQ(t2.status, 0u);
    // The create reply carries an open handle at offset 4. It is closed here, and the table is
    // opened again below in the ordinary shared mode.
    Close(GetLe16(t1.header, 4));
    Close(GetLe16(t2.header, 4));
    const std::uint16_t src = Open(data_ + "/src.dbf", false);
    const std::uint16_t same = Open(data_ + "/same.dbf", false);
    const std::uint16_t named = Open(data_ + "/named.dbf", false);
    // Flag 1 asks for the exact copy, possible since both layouts agree; 0 matches columns by
    // name, needed where NOTE comes before NAME.
    for (auto [target, flags] : {std::pair<std::uint16_t, std::uint16_t>{same, 1}, {named, 0}}) {
        Bytes hd(18, 0);
        hd[0] = 73;
        // The header's own handle is the target's; the source handle follows at offset 3.
        PutLe16(hd, 1, target);
        PutLe16(hd, 3, src);
        PutLe16(hd, 5, flags);
        PutLe16(hd, 7, 0xFFFF);
        PutLe16(hd, 9, 0xFFFF);
        hd[11] = ' ';
        Reply r;
        ASSERT_TRUE(c_->Request(hd, {}, &r));
        ASSERT_EQ(r.status, 0u) << "flags " << flags;
        EXPECT_EQ(GetLe32(r.header, 4), 12u);
    }
    for (std::uint16_t hnd : {src, same, named}) Close(hnd);
    std::string want;
    // Record 5 adds a line of two quotes, so an empty memo is checked in its place too.
    for (int i = 1; i <= 12; ++i) want += Repr(Expected(i)) + "\n";
    EXPECT_EQ(DbfreadMemos(data_, "same.dbf", "NOTE"), want);
    EXPECT_EQ(DbfreadMemos(data_, "named.dbf", "NOTE"), want);
    EXPECT_EQ(DbfreadMemos(data_, "src.dbf", "NOTE"), want) << "the source is unchanged";
}

TEST_F(MemoTables, JxbCopyCarriesMemos)
{
    MemoTable a = CreateMemoTable(*c_, data_, "ja", MemoKind::Jxv);
    MemoTable b = CreateMemoTable(*c_, data_, "jb", MemoKind::Jxv);
    const std::uint16_t ha = Open(a.path, true), hb = Open(b.path, true);
    MemoClient ma(*c_, ha), mb(*c_, hb);
    for (int i = 1; i <= 6; ++i) {
        ma.Append();
        if (i != 5) {
            ASSERT_EQ(ma.Write(0, std::uint32_t(i), a.noteOffset(), TextBytes(Expected(i)), 1, true).status, 0u);
        }
        ASSERT_NO_FATAL_FAILURE(ma.WriteBackJxb(std::uint32_t(i)));
    }
    Bytes hd(18, 0);
    hd[0] = 73;
    PutLe16(hd, 1, hb);
    PutLe16(hd, 3, ha);
    PutLe16(hd, 5, 1);
    PutLe16(hd, 7, 0xFFFF);
    PutLe16(hd, 9, 0xFFFF);
    Reply r;
    ASSERT_TRUE(c_->Request(hd, {}, &r));
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(GetLe32(r.header, 4), 6u);
    for (int i = 1; i <= 6; ++i) {
        // The copied record must refer to a block in the target's own memo file, so both the image
        // and the value are read through the target's handle.
        const Bytes img = mb.GoTo(std::uint32_t(i));
        const std::uint32_t blk = GetLe32(img, b.noteOffset()), len = GetLe32(img, b.noteOffset() + 4);
        std::string got;
        if (blk) {
            Reply rd = mb.Read(blk, len);
            got.assign(rd.data.begin(), rd.data.end());
        }
        EXPECT_EQ(got, Expected(i)) << "record " << i;
    }
}

// The expected CRC runs over the record without its delete flag and then over each memo text in
// column order, without the 0x1A that ends it.
TEST_F(MemoTables, RecordCrcCoversBothMemoValues)
{
    Reply cr = CreateTable(*c_, data_ + "/two.dbf",
                           DbfImage(0x83, {{"NAME", 'C', 10, 0}, {"NOTE", 'M', 10, 0}, {"MORE", 'M', 10, 0}}), 1, 2);
    ASSERT_EQ(cr.status, 0u);
    Close(GetLe16(cr.header, 4));
    const std::uint16_t h = Open(data_ + "/two.dbf", false);
    MemoClient m(*c_, h);
    const std::uint32_t rec = m.Append();
    ASSERT_EQ(m.Write(0, rec, 11, TextBytes("first value\x1A")).status, 0u);
    // MORE starts at 1 + 10 + 10 = 21.
    ASSERT_EQ(m.Write(0, rec, 21, TextBytes("and the second\x1A")).status, 0u);
    // Fetched after both writes, since the memo references are part of the bytes the CRC covers.
    const Bytes img = m.GoTo(rec);
    uLong crc = crc32(0, img.data() + 1, uInt(img.size() - 1));
    crc = crc32(crc, reinterpret_cast<const Bytef *>("first value"), 11);
    crc = crc32(crc, reinterpret_cast<const Bytef *>("and the second"), 14);
    Reply c = m.Call(103, {{3, rec}}, {}, {});
    ASSERT_EQ(c.status, 0u);
    EXPECT_EQ(GetLe32(c.header, 4), std::uint32_t(crc));
}

// ---- several writers ------------------------------------------------------------------------------

class SharedWriters : public MemoTables, public ::testing::WithParamInterface<MemoKind> {};

// Four connections rewrite memos of one table at once, each in records of its own, so the memo
// file's space is the only thing they compete for. Afterwards each value must be intact and the
// block ranges must not overlap.
TEST_P(SharedWriters, ConcurrentMemoWritesNeverShareBlocks)
{
    constexpr int kWriters = 4, kRecordsEach = 4, kRounds = 25;
    const MemoTable t = CreateMemoTable(*c_, data_, "shared", GetParam());
    std::vector<std::unique_ptr<WireClient>> clients;
    std::vector<std::uint16_t> handles;
    for (int w = 0; w < kWriters; ++w) {
        clients.push_back(std::make_unique<WireClient>(srv_.UdpPort()));
        ASSERT_NO_FATAL_FAILURE(ConnectOk(*clients.back()));
        Reply r;
        std::uint16_t h = 0;
        ASSERT_TRUE(OpenShared(*clients.back(), t.path, t.mode(), t.tableKind(), &r, &h));
        handles.push_back(h);
    }
    // Records 1..16: writer w owns records w*4+1 .. w*4+4.
    MemoClient first(*clients[0], handles[0]);
    // All 16 records exist before a thread starts, so the writers only replace memos and never
    // append.
    for (int i = 0; i < kWriters * kRecordsEach; ++i) first.Append();
    // One map for each writer, made before the threads start: each thread touches only its own
    // element, so no lock is needed.
    std::vector<std::map<std::uint32_t, std::string>> last(kWriters);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop changes it while threads run; the rest is
        // captured by reference and outlives them through the join below.
        threads.emplace_back([&, w]() {
            MemoClient m(*clients[w], handles[w]);
            std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> blocks;   // record -> block, length
            for (int round = 0; round < kRounds; ++round) {
                // Writer 1 in round 6 writes record 4 + 2 + 1 = 7. Over 25 rounds each record is
                // written six or seven times.
                const std::uint32_t rec = std::uint32_t(w * kRecordsEach + round % kRecordsEach + 1);
                // Lengths run from 1 to 900 and jump between rounds, so a rewritten value may need
                // more blocks than the old one or fewer.
                const std::string text = PatternText(std::uint32_t((round * 131 + w * 57) % 900 + 1), std::uint32_t(round + w));
                // The first use of a record creates the entry as 0, 0, which the write sends as no
                // old value. Later rounds pass the block and length of the write before; only JXB
                // sends the length.
                auto &[blk, len] = blocks[rec];
                Reply r = m.Write(blk, rec, t.noteOffset(), MemoText(t, text), 1, t.jxb(), len);
                if (r.status != 0) {
                    ADD_FAILURE() << "writer " << w << " round " << round << " status " << r.status;
                    return;
                }
                blk = GetLe32(r.header, 4);
                len = std::uint32_t(text.size());
                last[w][rec] = text;
            }
        });
    }
    for (std::thread &th : threads) th.join();
    // Every value reads back as its writer left it, and no two values share a block.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
    MemoClient check(*c_, Open(t.path, t.jxb()));
    for (int w = 0; w < kWriters; ++w) {
        for (const auto &[rec, text] : last[w]) {
            const Bytes img = check.GoTo(rec);
            const std::uint32_t blk = NoteBlock(t, img);
            ASSERT_NE(blk, 0u) << "record " << rec;
            Reply r = check.Read(blk, std::uint32_t(text.size()));
            EXPECT_EQ(std::string(r.data.begin(), r.data.end()), text) << "record " << rec;
            // Bytes the value takes up in its file: DBT adds the ending 0x1A, FPT an 8-byte
            // header, JXV nothing.
            const std::uint64_t bytes = GetParam() == MemoKind::Dbt   ? text.size() + 1
                                        : GetParam() == MemoKind::Fpt ? text.size() + 8
                                                                      : text.size();
            // The range runs from the first block to the one after the last, rounded up to whole
            // blocks. An FPT text of 100 characters takes 108 bytes, so two 64-byte blocks: at
            // block 10 the range is 10 to 12.
            extents.push_back({blk, blk + (bytes + t.blockSize() - 1) / t.blockSize()});
        }
    }
    std::sort(extents.begin(), extents.end());
    // Sorted by first block, any overlap shows up between two neighbours, so comparing those is
    // enough. Equal numbers are allowed: one value ends where the next begins.
    for (std::size_t i = 1; i < extents.size(); ++i)
        EXPECT_LE(extents[i - 1].second, extents[i].first) << "values at blocks " << extents[i - 1].first << " and "
                                                           << extents[i].first << " overlap";
}

INSTANTIATE_TEST_SUITE_P(Kinds, SharedWriters, ::testing::Values(MemoKind::Dbt, MemoKind::Fpt, MemoKind::Jxv),
                         [](const auto &i) { return std::string(MemoKindName(i.param)); });
