// Whole memo values read in one pass (MemoReadValue) from memo files laid
// out byte by byte here: every DBT, FPT and JXV value comes back as the
// bytes the file holds for it, also where its end or terminator falls on a
// block edge or on an edge of the reader's pieces, and the same as the
// length-then-bytes reads (DbtMemoLength / FptReadBlockHeader, then
// MemoReadBlock) give; damage is refused with the codes those reads give.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/error_codes.h"
#include "platform/byteorder.h"
#include "platform/file.h"
#include "table/memo_file.h"
#include "table/memo_format.h"
#include "table/table_tables.h"
#include "table_test_util.h"

namespace {

// The FPT tests rely on a header of 8 * 64 = 512 bytes. Their literal block numbers 7, 8, 9 and 40
// must be worked out again if this size changes.
constexpr std::uint32_t kFptBlock = 64;    // first data block 8
// The header takes 16 * 64 = 1024 bytes, so block 15 is its last block. The literals 15 and 16 in
// the JXV test depend on this.
constexpr std::uint32_t kJxvBlock = 64;    // short header: first data block 16

// Sizes around block edges (512, FPT/JXV 64 less its header), the first
// read (1024) and the growing pieces of a DBT scan (1024, 2048, ... 65536).
const std::vector<std::uint32_t> kSizes = {0,    1,    55,   56,   57,    63,    64,    65,    511,   512,
                                           513,  1015, 1016, 1017, 1023,  1024,  1025,  3071,  3072,  3073,
                                           7168, 9000, 65536, 130047, 130048, 130049, 300000};

// Bytes run from 33 to 122, so neither the terminator nor zero padding can appear in a value. The
// pattern repeats after 90 bytes, and neither 64 nor 512 is a multiple of that, so a read shifted
// by one block does not match.
std::vector<std::uint8_t> Pattern(std::uint32_t n, std::uint32_t seed)
{
    std::vector<std::uint8_t> v(n);
    // Any byte but the DBT terminator.
    for (std::uint32_t i = 0; i < n; ++i) v[i] = std::uint8_t('!' + (i * 7 + seed) % 90);
    return v;
}

// Adds nothing when the size is already on a block edge, so a value that fills its blocks gets no
// extra one.
void PadTo(std::vector<std::uint8_t> &f, std::uint32_t block)
{
    while (f.size() % block) f.push_back(0);
}

// Each test builds a memo file in memory, hands it to Load, and then reads it through Read and
// ReadInSteps, which must agree. Only the memo fields of the table are set up, as no table file is
// involved.
class MemoReadValueTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the table is reset while the temporary directory
    // still exists.
    void TearDown() override { TblResetOpenTable(t_); }

    // Can be called repeatedly in one test, each time with a new file. A failed ASSERT here leaves
    // only this function, and the calling test goes on.
    void Load(std::uint8_t type, std::uint32_t blockSize, const std::vector<std::uint8_t> &bytes)
    {
        const std::string path = dir_.File("m" + std::to_string(++files_));
        tabletest::WriteBytes(path, bytes);
        // The reset must come before the fields are filled in, because the same table object is
        // used for every file.
        TblResetOpenTable(t_);
        std::snprintf(t_.acTableName, sizeof t_.acTableName, "memo.dbf");
        t_.ucMemoType = type;
        t_.ulMemoBlockSize = blockSize;
        ASSERT_TRUE(plat::CreateFile(path, plat::kGenericRead, plat::kFileShareRead | plat::kFileShareWrite,
                                     plat::kOpenExisting, plat::kFileAttributeNormal, t_.hMemoFile));
    }
    INTERNAL_ERROR Read(std::uint32_t block, std::uint32_t jxbLength, std::vector<std::uint8_t> *pOut,
                        std::uint8_t *pText = nullptr)
    {
        // Start values that no read here should give back, so an output that was never set is
        // noticed.
        std::uint32_t n = 12345;
        std::uint8_t text = 9;
        const INTERNAL_ERROR e = MemoReadValue(MemoFileOf(t_), block, jxbLength, 1, 0, buf_, &n, &text);
        if (pText) *pText = text;
        if (e) {
            // The length must be 0 on failure. The copy below relies on it and then hands back an
            // empty value.
            EXPECT_EQ(n, 0u);
        } else {
            EXPECT_GE(buf_.size(), std::size_t(n) + 1) << "room for a terminating byte";
        }
        // Copies only n bytes. The buffer is reused and may be larger than the value, so its size
        // says nothing about the length.
        pOut->assign(buf_.begin(), buf_.begin() + n);
        return e;
    }
    // The length first, then the bytes, as readers did before.
    INTERNAL_ERROR ReadInSteps(std::uint32_t block, std::uint32_t jxbLength, std::vector<std::uint8_t> *pOut)
    {
        MEMO_FILE m = MemoFileOf(t_);
        // A JXV file stores no length with the value, so the caller's length stands. DBT and FPT
        // replace it with what they find in the file.
        std::uint32_t len = jxbLength, type = 0;
        std::uint8_t access = MEMO_ACCESS_JXV, text = 1;
        if (t_.ucMemoType == TBL_MEMO_DBT) {
            access = MEMO_ACCESS_DBT;
            if (const INTERNAL_ERROR e = DbtMemoLength(t_, block, 1, 0, &len, nullptr)) return e;
        } else if (t_.ucMemoType == TBL_MEMO_FPT) {
            access = MEMO_ACCESS_FPT;
            if (const INTERNAL_ERROR e = FptReadBlockHeader(m, block, &len, &type)) return e;
        }
        pOut->assign(len, 0);
        // Goes in as the number of bytes wanted and comes back as the number read, which can be
        // smaller when a JXV length passes the end of the file. The resize below cuts the result
        // to it.
        std::uint32_t n = len;
        // An empty value needs no second read, so for length 0 success depends on the length step
        // alone.
        if (len)
            if (const INTERNAL_ERROR e = MemoReadBlock(m, block, 0, access, &n, &text, pOut->data())) return e;
        pOut->resize(n);
        return 0;
    }

    tabletest::TempDir dir_;
    OPEN_TABLE t_;
    std::vector<char> buf_;   // kept across reads, as a caller reuses it
    int files_ = 0;
};

TEST_F(MemoReadValueTest, DbtValuesOfEverySizeAreTheBytesBeforeTheirTerminator)
{
    // Block 0 is the header and stays zero, so values start at block 1.
    std::vector<std::uint8_t> f(MEMO_DBT_BLOCK_SIZE, 0);
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> values;
    // The sizes put the terminator on both sides of each edge. With 1023 bytes it is the last byte
    // of the first read, and with 1024 it starts the next piece. The pieces from 1024 to 65536 add
    // up to 130048, so 130047, 130048 and 130049 do the same at the end of the largest piece.
    for (std::uint32_t n : kSizes) {
        // Correct only while the file ends on a block edge, which the padding at the end of each
        // round ensures.
        const std::uint32_t block = std::uint32_t(f.size() / MEMO_DBT_BLOCK_SIZE);
        // The block number is the seed, which makes neighbouring values differ, so reading the
        // wrong block is noticed.
        values.push_back({block, Pattern(n, block)});
        f.insert(f.end(), values.back().second.begin(), values.back().second.end());
        f.push_back(MEMO_TERMINATOR);
        f.push_back(MEMO_TERMINATOR);
        PadTo(f, MEMO_DBT_BLOCK_SIZE);
    }
    // The last value ends the file with its terminator, no padding after it.
    values.push_back({std::uint32_t(f.size() / MEMO_DBT_BLOCK_SIZE), Pattern(700, 3)});
    f.insert(f.end(), values.back().second.begin(), values.back().second.end());
    f.push_back(MEMO_TERMINATOR);
    Load(TBL_MEMO_DBT, MEMO_DBT_BLOCK_SIZE, f);
    for (const auto &[block, want] : values) {
        std::vector<std::uint8_t> got, steps;
        std::uint8_t text = 0;
        EXPECT_EQ(Read(block, 0, &got, &text), 0u) << want.size();
        EXPECT_EQ(got, want) << "value of " << want.size() << " bytes at block " << block;
        EXPECT_EQ(text, 1);
        EXPECT_EQ(ReadInSteps(block, 0, &steps), 0u);
        EXPECT_EQ(steps, got) << want.size();
    }
    // A value read from its middle block ends at the same terminator.
    const auto &[block, whole] = values[kSizes.size() - 1];
    std::vector<std::uint8_t> tail;
    // Starts two blocks, or 1024 bytes, into the value of 300000 bytes. A DBT text block does not
    // mark where its value began, so the read simply runs on to the terminator.
    EXPECT_EQ(Read(block + 2, 0, &tail), 0u);
    EXPECT_EQ(tail, std::vector<std::uint8_t>(whole.begin() + 2 * MEMO_DBT_BLOCK_SIZE, whole.end()));
}

TEST_F(MemoReadValueTest, DbtBinaryValueKeepsItsHeaderAndAHeaderPastTheEndStopsAtItsOwnTerminator)
{
    std::vector<std::uint8_t> f(MEMO_DBT_BLOCK_SIZE, 0);
    const std::vector<std::uint8_t> data = {0x1A, 0x00, 0x1A, 'x', 'y'};   // terminators inside the data
    std::vector<std::uint8_t> head = {'@', 'R', '_', 'B', 'L', 'O', 'B', '@', 0x00, 0x1A, 0x0B, 0x0C, 0, 0, 0, 0};
    // The stored length of 5 counts the data only. The whole value is 16 + 5 = 21 bytes, header
    // included.
    plat::PutU32(head.data() + 12, std::uint32_t(data.size()));
    f.insert(f.end(), head.begin(), head.end());
    f.insert(f.end(), data.begin(), data.end());
    PadTo(f, MEMO_DBT_BLOCK_SIZE);
    // The second copy is the same apart from its length, so only that number decides how it is
    // read.
    plat::PutU32(head.data() + 12, 5000);   // more than the file holds
    f.insert(f.end(), head.begin(), head.end());
    f.insert(f.end(), data.begin(), data.end());
    Load(TBL_MEMO_DBT, MEMO_DBT_BLOCK_SIZE, f);
    std::vector<std::uint8_t> got, steps, want = head;
    // head now carries 5000, so the expected first value needs its length set back to 5.
    plat::PutU32(want.data() + 12, std::uint32_t(data.size()));
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(Read(1, 0, &got), 0u);
    EXPECT_EQ(got, want);
    EXPECT_EQ(Read(2, 0, &got), 0u);
    // The length cannot be met, so the value is read as text up to the first terminator. That is
    // the 0x1A at offset 9 of the header itself, which leaves the signature and one zero byte.
    EXPECT_EQ(got, std::vector<std::uint8_t>(head.begin(), head.begin() + 9));
    EXPECT_EQ(ReadInSteps(2, 0, &steps), 0u);
    EXPECT_EQ(steps, got);
}

TEST_F(MemoReadValueTest, DamagedDbtValuesAreRefused)
{
    struct Case {
        const char *what;
        std::uint32_t tail;    // bytes of text after the header block, no terminator
        std::uint32_t block;
        INTERNAL_ERROR want;
    };
    const Case cases[] = {
        {"block 0 is the header", 100, 0, ERR_BAD_FILE_OFFSET},
        {"block past the end", 100, 9, ERR_MEMO_FILE_DAMAGED},
        {"block at the end", 1024, 3, ERR_MEMO_FILE_DAMAGED},
        {"no terminator in a short value", 100, 1, ERR_MEMO_FILE_DAMAGED},
        {"no terminator within the first read", 1024, 1, ERR_MEMO_FILE_DAMAGED},
        {"no terminator over several pieces", 200000, 1, ERR_MEMO_FILE_DAMAGED},
    };
    for (const Case &c : cases) {
        // The header block is zero and the text has no terminator, so a scan can end only at the
        // end of the file. With a tail of 1024 bytes the file is 1536 long, and block 3 starts
        // exactly there.
        std::vector<std::uint8_t> f(MEMO_DBT_BLOCK_SIZE, 0);
        const std::vector<std::uint8_t> text = Pattern(c.tail, 1);
        f.insert(f.end(), text.begin(), text.end());
        Load(TBL_MEMO_DBT, MEMO_DBT_BLOCK_SIZE, f);
        std::vector<std::uint8_t> got;
        // Block 0 is a bad offset, while a block at or past the end counts as a damaged file. FPT
        // differs here: it reports a bad offset for both.
        EXPECT_EQ(Read(c.block, 0, &got), c.want) << c.what;
        EXPECT_EQ(ReadInSteps(c.block, 0, &got), c.want) << c.what;
    }
}

TEST_F(MemoReadValueTest, FptValuesOfEverySizeAreTheDataAfterTheirBlockHeader)
{
    std::vector<std::uint8_t> f(8 * kFptBlock, 0);
    struct Value {
        std::uint32_t block;
        std::uint32_t type;
        std::vector<std::uint8_t> data;
    };
    std::vector<Value> values;
    for (std::uint32_t n : kSizes) {
        const std::uint32_t block = std::uint32_t(f.size() / kFptBlock);
        // Odd sizes get type 1 and even ones type 0, so both kinds of block header are read across
        // the sizes.
        values.push_back({block, n % 2 ? 1u : 0u, Pattern(n, block)});
        if (n) values.back().data[0] = 0x1A;   // FPT has no terminator: a 0x1A is data
        std::uint8_t h[8];
        // The block header is eight bytes, type then length, both big-endian. A value of 56 bytes
        // therefore fills one 64-byte block exactly, and 57 needs a second.
        plat::PutU32BE(h, values.back().type);
        plat::PutU32BE(h + 4, n);
        f.insert(f.end(), h, h + 8);
        f.insert(f.end(), values.back().data.begin(), values.back().data.end());
        // Sizes divisible by 3 get a spare block of 0x55 after them. For 57 bytes, 8 + 57 = 65 is
        // rounded up to 128 and one block is added, 192 in all. A reader that went by the space
        // taken and not by the stored length would return filler.
        if (n % 3) PadTo(f, kFptBlock);
        else f.resize((f.size() + kFptBlock - 1) / kFptBlock * kFptBlock + kFptBlock, 0x55);   // a spare block
    }
    // The last value ends the file without padding.
    values.push_back({std::uint32_t(f.size() / kFptBlock), 1, Pattern(1000, 5)});
    std::uint8_t h[8];
    plat::PutU32BE(h, 1);
    plat::PutU32BE(h + 4, 1000);
    f.insert(f.end(), h, h + 8);
    f.insert(f.end(), values.back().data.begin(), values.back().data.end());
    // The last value ends at the last byte of the file, so the reader must accept less than a full
    // block there.
    Load(TBL_MEMO_FPT, kFptBlock, f);
    for (const Value &v : values) {
        std::vector<std::uint8_t> got, steps;
        std::uint8_t text = 9;
        EXPECT_EQ(Read(v.block, 0, &got, &text), 0u) << v.data.size();
        EXPECT_EQ(got, v.data) << "value of " << v.data.size() << " bytes at block " << v.block;
        EXPECT_EQ(text, FptTextFlagOfType(v.type));
        EXPECT_EQ(ReadInSteps(v.block, 0, &steps), 0u);
        EXPECT_EQ(steps, got) << v.data.size();
    }
}

TEST_F(MemoReadValueTest, DamagedFptValuesAreRefused)
{
    struct Case {
        const char *what;
        // The largest case checks for wrapping. Data starts at byte 520, and 520 + 0xFFFFFFF0 is
        // 504 in 32 bits, which would look as if it lay inside the file of 530 bytes.
        std::uint32_t length;  // the block header's length
        std::uint32_t stored;  // data bytes the file holds after it
        std::uint32_t block;
        INTERNAL_ERROR want;
    };
    const Case cases[] = {
        {"block inside the header", 10, 10, 7, ERR_BAD_FILE_OFFSET},
        {"block past the end", 10, 10, 40, ERR_BAD_FILE_OFFSET},
        {"block just after the last value", 0, 0, 9, ERR_BAD_FILE_OFFSET},
        {"length one past the end", 11, 10, 8, ERR_MEMO_FILE_DAMAGED},
        {"length past the first read", 3000, 2000, 8, ERR_MEMO_FILE_DAMAGED},
        {"length past the largest read", 0xFFFFFFF0u, 10, 8, ERR_MEMO_FILE_DAMAGED},
    };
    for (const Case &c : cases) {
        // Values start at byte 512. With no data stored the file is 520 bytes long, so block 9, at
        // byte 576, is already past its end.
        std::vector<std::uint8_t> f(8 * kFptBlock, 0);
        std::uint8_t h[8];
        plat::PutU32BE(h, 1);
        plat::PutU32BE(h + 4, c.length);
        f.insert(f.end(), h, h + 8);
        const std::vector<std::uint8_t> data = Pattern(c.stored, 2);
        f.insert(f.end(), data.begin(), data.end());
        Load(TBL_MEMO_FPT, kFptBlock, f);
        std::vector<std::uint8_t> got;
        EXPECT_EQ(Read(c.block, 0, &got), c.want) << c.what;
        // Both ways of reading must give the same code, whether the block number or the length is
        // at fault.
        EXPECT_EQ(ReadInSteps(c.block, 0, &got), c.want) << c.what;
    }
}

TEST_F(MemoReadValueTest, JxvValuesAreTheRecordsLengthOfBytesAndStopAtTheEndOfTheFile)
{
    std::vector<std::uint8_t> f(16 * kJxvBlock, 0);
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> values;
    // An empty value takes no space at all, so the value of size 0 and the one after it share
    // block 16.
    for (std::uint32_t n : kSizes) {
        const std::uint32_t block = std::uint32_t(f.size() / kJxvBlock);
        values.push_back({block, Pattern(n, block)});
        f.insert(f.end(), values.back().second.begin(), values.back().second.end());
        PadTo(f, kJxvBlock);
    }
    const std::uint32_t last = values.back().first;
    Load(TBL_MEMO_JXV, kJxvBlock, f);
    for (const auto &[block, want] : values) {
        std::vector<std::uint8_t> got, steps;
        // The length is passed in as a record would supply it. Nothing in the file marks where a
        // value ends.
        EXPECT_EQ(Read(block, std::uint32_t(want.size()), &got), 0u) << want.size();
        EXPECT_EQ(got, want) << "value of " << want.size() << " bytes at block " << block;
        EXPECT_EQ(ReadInSteps(block, std::uint32_t(want.size()), &steps), 0u);
        EXPECT_EQ(steps, got);
    }
    std::vector<std::uint8_t> got;
    EXPECT_EQ(Read(last, 400000, &got), 0u) << "a length past the end of the file";
    // The request is cut at the end of the file and is not an error. 300000 bytes take 4688
    // blocks, so 300032 bytes come back, the last 32 of them padding.
    EXPECT_EQ(got, std::vector<std::uint8_t>(f.begin() + std::ptrdiff_t(last) * kJxvBlock, f.end()))
        << "the value and the padding of its last block";
    EXPECT_EQ(Read(std::uint32_t(f.size() / kJxvBlock), 10, &got), 0u) << "a block at the end: nothing";
    EXPECT_TRUE(got.empty());
    // A start exactly at the end of the file gives an empty value, but one block further is
    // refused.
    EXPECT_EQ(Read(std::uint32_t(f.size() / kJxvBlock) + 1, 10, &got), ERR_BAD_FILE_OFFSET) << "past the end";
    EXPECT_EQ(Read(15, 10, &got), ERR_BAD_FILE_OFFSET) << "inside the header";
    // Too long a request is refused outright, unlike the 400000 bytes above, which were cut to
    // what the file holds. Block 16 is valid, so the length alone causes the error.
    EXPECT_EQ(Read(16, MemoMaxRead() + 1, &got), ERR_BAD_COMMAND_VALUE) << "longer than a reply";
}

} // namespace
