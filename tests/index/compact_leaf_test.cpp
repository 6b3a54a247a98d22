// The packing of compact leaf entries: bit widths chosen for a page, the
// exact bytes of packed entries and masks, key compression and expansion,
// and the checks that refuse a damaged leaf.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "case_names.h"
#include "index/compact_leaf.h"
#include "platform/byteorder.h"

namespace {

struct WidthCase {
    std::uint32_t keyLength;
    std::uint32_t recno;
    bool build;        // build rule (record count) instead of first insert
    int r, d, e;
};
void PrintTo(const WidthCase &c, std::ostream *os)
{
    *os << "key " << c.keyLength << (c.build ? " build of " : " first insert of ") << c.recno;
}


class LeafWidths : public ::testing::TestWithParam<WidthCase> {};

TEST_P(LeafWidths, FollowTheWidthRules)
{
    const WidthCase &c = GetParam();
    const CIDX_LEAF_LAYOUT st = c.build ? CidxBuildLayout(c.keyLength, c.recno, false)
                                        : CidxFirstInsertLayout(c.keyLength, c.recno, false);
    EXPECT_EQ(st.ucRecnoBits, c.r);
    EXPECT_EQ(st.ucDupBits, c.d);
    EXPECT_EQ(st.ucTrailBits, c.d);
    EXPECT_EQ(st.ucEntryBytes, c.e);
    EXPECT_EQ(st.usDupMask, (1u << c.d) - 1);
    EXPECT_EQ(st.ulRecnoMask, c.r >= 32 ? 0xFFFFFFFFu : (1u << c.r) - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LeafWidths,
    ::testing::Values(
        // d = significant bits of the key length: 10 -> 4, 240 -> 8, 4082 -> 12.
        WidthCase{10, 1, false, 16, 4, 3}, WidthCase{240, 1, false, 16, 8, 4}, WidthCase{4082, 1, false, 16, 12, 5},
        // First insert: at least 16 record bits plus (-2d mod 8), rounded to bytes.
        WidthCase{5, 1, false, 18, 3, 3}, WidthCase{20, 70000, false, 30, 5, 5}, WidthCase{10, 70000, false, 24, 4, 4},
        WidthCase{8, 0xFFFFFFFFu, false, 32, 4, 5},
        // Build: the record count, at least 12 bits, no pad.
        WidthCase{20, 1000, true, 14, 5, 3}, WidthCase{10, 1, true, 16, 4, 3}, WidthCase{240, 100000, true, 24, 8, 5}),
                         casenames::FromPrinted());

TEST(LeafPacking, EntryBytesAreALittleEndianBitString)
{
    const CIDX_LEAF_LAYOUT st = CidxFirstInsertLayout(10, 1, false);   // r16 d4 t4 e3
    std::uint8_t b[CIDX_MAX_ENTRY_BYTES] = {};
    CidxPackEntry(st, b, 0x1234, /*trail*/ 5, /*dup*/ 3, 0);
    EXPECT_EQ(b[0], 0x34);
    EXPECT_EQ(b[1], 0x12);
    EXPECT_EQ(b[2], 0x53);   // dup in the low nibble, trail in the high one
    const CIDX_UNPACKED u = CidxUnpackEntry(st, b);
    EXPECT_EQ(u.ulRecno, 0x1234u);
    EXPECT_EQ(u.ulDup, 3u);
    EXPECT_EQ(u.ulTrail, 5u);
}

TEST(LeafPacking, OccurrenceCountFollowsTheBits)
{
    const CIDX_LEAF_LAYOUT st = CidxFirstInsertLayout(10, 1, true);
    EXPECT_EQ(st.ucEntryBytes, 5);
    std::uint8_t b[CIDX_MAX_ENTRY_BYTES] = {};
    CidxPackEntry(st, b, 77, 1, 2, 0xBEEF);
    EXPECT_EQ(plat::GetU16(b + 3), 0xBEEF);
    EXPECT_EQ(CidxUnpackEntry(st, b).usOccurrence, 0xBEEF);
    EXPECT_EQ(CidxUnpackEntry(st, b).ulRecno, 77u);
}

TEST(LeafPacking, MasksOfWideCountsShareOneWord)
{
    std::uint8_t page[512] = {};
    CidxWriteLayout(page, CidxFirstInsertLayout(4082, 1, false));
    EXPECT_EQ(plat::GetU16(page + CIDX_OFS_DUP_MASK), 0x0FFF);
    CIDX_LEAF_LAYOUT back;
    ASSERT_EQ(CidxReadLayout(page, &back), 0u);
    EXPECT_EQ(back.usDupMask, 0x0FFF);
    EXPECT_EQ(back.usTrailMask, 0x0FFF);
    std::memset(page, 0, sizeof page);
    CidxWriteLayout(page, CidxFirstInsertLayout(10, 1, false));
    EXPECT_EQ(page[CIDX_OFS_DUP_MASK], 0x0F);
    EXPECT_EQ(page[CIDX_OFS_TRAIL_MASK], 0x0F);
    EXPECT_EQ(plat::GetU32(page + CIDX_OFS_RECNO_MASK), 0xFFFFu);
}

CIDX_LEAF MakeLeaf(std::uint32_t kl, const std::vector<std::string> &keys)
{
    CIDX_LEAF st;
    st.ulKeyLength = kl;
    st.stLayout = CidxFirstInsertLayout(kl, 1, false);
    std::uint32_t r = 1;
    for (const std::string &k : keys) {
        std::string p = k;
        p.resize(kl, ' ');
        st.Insert(st.Count(), reinterpret_cast<const std::uint8_t *>(p.data()), r++, 0);
    }
    return st;
}

TEST(LeafPacking, CompressionStoresOnlyTheNewBytes)
{
    CIDX_LEAF st = MakeLeaf(8, {"ABC", "ABD", "ABD", "", "X"});
    std::uint8_t page[512];
    ASSERT_TRUE(CidxEncodeLeaf(st, 512, ' ', false, page));
    // Entry 0: "ABC" dup 0, trail 5. Entry 1: "ABD" dup 2 trail 5 -> "D".
    // Entry 2 equal to entry 1 but the previous key's trailing pads are not
    // shared: dup 3 (cut to 8 - 5), trail 5, nothing stored. Entry 3: all
    // pads, trail 8, nothing stored. Entry 4: "X" dup 0.
    const std::uint32_t used = 24 + 5 * 3 + 3 + 1 + 0 + 0 + 1;
    EXPECT_EQ(plat::GetU16(page + CIDX_OFS_FREE), 512 - used);
    EXPECT_EQ(std::memcmp(page + 512 - 3, "ABC", 3), 0);
    EXPECT_EQ(page[512 - 4], 'D');
    EXPECT_EQ(page[512 - 5], 'X');
    const CIDX_LEAF_LAYOUT &l = st.stLayout;
    EXPECT_EQ(CidxUnpackEntry(l, page + 24 + 2 * 3).ulDup, 3u);
    EXPECT_EQ(CidxUnpackEntry(l, page + 24 + 3 * 3).ulTrail, 8u);

    CIDX_LEAF back;
    ASSERT_EQ(CidxDecodeLeaf(page, 512, 8, ' ', &back), 0u);
    EXPECT_EQ(back.vKeys, st.vKeys);
    EXPECT_EQ(back.vRecnos, st.vRecnos);
}

TEST(LeafPacking, EqualKeyInAForOrderStoresNothing)
{
    CIDX_LEAF st = MakeLeaf(8, {"AB", "AB"});
    std::uint8_t page[512];
    ASSERT_TRUE(CidxEncodeLeaf(st, 512, ' ', /*no trailing*/ true, page));
    const CIDX_UNPACKED u = CidxUnpackEntry(st.stLayout, page + 24 + 3);
    EXPECT_EQ(u.ulDup, 8u);
    EXPECT_EQ(u.ulTrail, 0u);
    EXPECT_EQ(plat::GetU16(page + CIDX_OFS_FREE), 512 - (24 + 6 + 8));
}

TEST(LeafPacking, AFullPageIsRefusedUntouched)
{
    std::vector<std::string> keys;
    for (int i = 0; i < 60; ++i) keys.push_back(std::string(1, char('A' + i % 26)) + std::to_string(i) + "XXXXXX");
    CIDX_LEAF st = MakeLeaf(10, keys);
    std::uint8_t page[512];
    EXPECT_GT(CidxLeafPackedSize(st, ' ', false), 512u);
    EXPECT_FALSE(CidxEncodeLeaf(st, 512, ' ', false, page));
}

struct DamageCase {
    const char *what;
    std::uint32_t offset;   // byte to overwrite in a good page
    std::uint8_t value;
};
void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.what; }


class DamagedLeaf : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedLeaf, IsCorruptNotACrash)
{
    CIDX_LEAF st = MakeLeaf(8, {"ABC", "ABD", "XYZ"});
    std::uint8_t page[512];
    ASSERT_TRUE(CidxEncodeLeaf(st, 512, ' ', false, page));
    page[GetParam().offset] = GetParam().value;
    CIDX_LEAF back;
    EXPECT_EQ(CidxDecodeLeaf(page, 512, 8, ' ', &back), CIDX_ERR_CORRUPT) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedLeaf,
    ::testing::Values(DamageCase{"count past the page", CIDX_OFS_COUNT + 1, 0x7F},
                      DamageCase{"entry bytes zero", CIDX_OFS_ENTRY_BYTES, 0},
                      DamageCase{"widths do not add up", CIDX_OFS_RECNO_BITS, 13},
                      DamageCase{"entry bytes past nine", CIDX_OFS_ENTRY_BYTES, 10},
                      DamageCase{"duplicate count above the key length", 24 + 3 + 2, 0xFF},
                      DamageCase{"first entry with a duplicate count", 24 + 2, 0x51}),
                         casenames::FromPrinted());

TEST(LeafPacking, StoredRunsOverlappingTheEntriesAreCorrupt)
{
    // Twelve keys with nothing to compress; then a count that claims entries
    // whose stored runs would grow down into the entry array.
    CIDX_LEAF st;
    st.ulKeyLength = 10;
    st.stLayout = CidxFirstInsertLayout(10, 1, false);
    for (int i = 0; i < 12; ++i) {
        char k[11];
        std::snprintf(k, sizeof k, "%c%09d", 'A' + i, i);
        st.Insert(st.Count(), reinterpret_cast<const std::uint8_t *>(k), std::uint32_t(i + 1), 0);
    }
    std::uint8_t page[512];
    ASSERT_TRUE(CidxEncodeLeaf(st, 512, ' ', false, page));
    CIDX_LEAF back;
    ASSERT_EQ(CidxDecodeLeaf(page, 512, 10, ' ', &back), 0u);
    plat::PutU16(page + CIDX_OFS_COUNT, 150);
    EXPECT_EQ(CidxDecodeLeaf(page, 512, 10, ' ', &back), CIDX_ERR_CORRUPT);
}

} // namespace
