// The memo layouts and decisions that need no file: where a write goes, the
// FPT and JXV free lists and size classes, and memo references in records.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <utility>

#include "platform/byteorder.h"
#include "table/memo_create.h"
#include "table/memo_format.h"

namespace {

// ---- where a DBT write goes ---------------------------------------------------

struct DbtPlanCase {
    // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
    // digits and underscores.
    const char *name;
    bool hasOld;
    std::uint32_t oldLength;
    bool oldBinary;
    std::uint32_t total;
    bool newSpace;
};

class DbtPlan : public ::testing::TestWithParam<DbtPlanCase> {};

// A total of 1023 over an old text of 600 bytes stays in its two blocks, while 1024 would fill
// both to the last byte and is sent to new space. A total of exactly 512 is an exception to that
// pattern: it stays in place even over a value of 3 bytes.
TEST_P(DbtPlan, InPlaceOrNewSpace)
{
    const DbtPlanCase &c = GetParam();
    EXPECT_EQ(DbtNeedsNewSpace(c.hasOld, c.oldLength, c.oldBinary, c.total), c.newSpace);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DbtPlan,
    ::testing::Values(DbtPlanCase{"NoOldValue", false, 0, false, 10, true},
                      DbtPlanCase{"Exactly512OverAShortValue", true, 3, false, 512, false},
                      DbtPlanCase{"Exactly512OverALongValue", true, 5000, false, 512, false},
                      DbtPlanCase{"Value1024Over600NeedsNewSpace", true, 600, false, 1024, true},
                      DbtPlanCase{"Value1023Over600FitsItsBlocks", true, 600, false, 1023, false},
                      DbtPlanCase{"ShorterThanTheOldValue", true, 3000, false, 700, false},
                      // A binary value of exactly two blocks owns no third byte:
                      // a longer value must not run into the next value.
                      DbtPlanCase{"LongerThanABinaryValueOnABoundary", true, 1024, true, 1100, true},
                      DbtPlanCase{"AsLongAsABinaryValueOnABoundary", true, 1024, true, 1024, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MemoValues, BinaryHeaderNeedsSignatureAndMarks)
{
    // Twelve bytes are given and the last four start as zero. The length goes there, at offset 12,
    // after the eight signature bytes and the four marks.
    std::uint8_t h[16] = {'@', 'R', '_', 'B', 'L', 'O', 'B', '@', 0x00, 0x1A, 0x0B, 0x0C};
    plat::PutU32(h + 12, 300);
    EXPECT_TRUE(MemoIsBinaryHeader(h, 16));
    EXPECT_EQ(MemoBinaryDataLength(h), 300u);
    // With 15 bytes the signature and marks are complete, but the last byte of the length is cut
    // off.
    EXPECT_FALSE(MemoIsBinaryHeader(h, 15)) << "too short to hold the length";
    // Only the signature is replaced, so the marks at 8 to 11 stay valid and the second accepted
    // signature is tested alone.
    std::memcpy(h, "@SIXPIC@", 8);
    EXPECT_TRUE(MemoIsBinaryHeader(h, 16));
    // One wrong mark (0x0A for 0x0B) is enough to refuse the header, even with a known signature.
    h[10] = 0x0A;
    EXPECT_FALSE(MemoIsBinaryHeader(h, 16));
}

TEST(MemoValues, FptBlockTypesOfKindsAndTheirMeaning)
{
    // Kinds 0 to 3 map to fixed types. Kind 7 is not one of them and is carried as 0x300 + 7 =
    // 0x307.
    EXPECT_EQ(FptBlockTypeOfKind(0), 0x8000u);
    EXPECT_EQ(FptBlockTypeOfKind(1), 1u);
    EXPECT_EQ(FptBlockTypeOfKind(2), 2u);
    EXPECT_EQ(FptBlockTypeOfKind(3), 0u);
    EXPECT_EQ(FptBlockTypeOfKind(7), 0x307u);
    EXPECT_EQ(FptTextFlagOfType(1), 1);
    for (std::uint32_t t : {2u, 8u, 32u, 128u, 0x8000u}) EXPECT_EQ(FptTextFlagOfType(t), 0) << t;
    // Undoes the mapping of kind 7 above: 0x307 gives back 7, so an unlisted kind survives a write
    // and a read.
    EXPECT_EQ(FptTextFlagOfType(0x307), 7) << "other types are handed back";
}

// ---- FPT free list ----------------------------------------------------------------

FPT_HEADER FptWith(std::uint32_t nextFree, std::vector<std::pair<std::uint16_t, std::uint32_t>> extents)
{
    // Builds a header block byte by byte: next free block at 0 and block size at 4, both
    // big-endian, the signature at 8, the extent count at 18, then six bytes per extent from 20. A
    // 512-byte block has room for (512 - 20) / 6 = 82 extents, and callers must not pass more.
    std::uint8_t raw[512] = {};
    plat::PutU32BE(raw, nextFree);
    plat::PutU32BE(raw + 4, 64);
    std::memcpy(raw + 8, FPT_SIGNATURE, 8);
    plat::PutU16(raw + 18, std::uint16_t(extents.size()));
    for (std::size_t i = 0; i < extents.size(); ++i) {
        // The pair is {length, first block}, length first, as on disk. Extent 2, for example, has
        // its length at byte 32 and its first block at byte 34.
        plat::PutU16(raw + 20 + 6 * i, extents[i].first);
        plat::PutU32(raw + 22 + 6 * i, extents[i].second);
    }
    FPT_HEADER h;
    // The list goes through the real parser, so the header returned can hold fewer extents than
    // were passed in when the list is damaged.
    FptParseHeader(raw, h);
    return h;
}

TEST(FptFreeList, ForeignHeaderIsTakenOverWithAnEmptyList)
{
    std::uint8_t raw[512];
    std::memset(raw, 0x55, sizeof raw);   // another program's bytes
    plat::PutU32BE(raw, 40);
    // With bytes 4 and 5 zero, the 16-bit size at 6 also reads as 64 when all four bytes from 4
    // are taken as one big-endian number.
    raw[4] = 0;
    raw[5] = 0;
    plat::PutU16BE(raw + 6, 64);          // FoxPro keeps a u16 block size at 6
    FPT_HEADER h;
    FptParseHeader(raw, h);
    EXPECT_TRUE(h.bTakenOver);
    // The count field holds 0x5555 here. Without the signature it must not be believed, or filler
    // bytes would be handed out as free blocks.
    EXPECT_EQ(h.usCount, 0);
    EXPECT_EQ(h.ulNextFree, 40u);
    FptFormatHeader(h);
    // Eight bytes are compared, so the zero that ends the string literal is part of the check.
    EXPECT_EQ(std::memcmp(h.aucRaw + 8, "SIxMemo", 8), 0);
    EXPECT_EQ(plat::GetU32BE(h.aucRaw + 4), 64u) << "the block size stays as it was";
    // The old filler must be gone. Once the signature is in place, a later parse would read these
    // bytes as a count and extents.
    for (int i = 16; i < 512; ++i) ASSERT_EQ(h.aucRaw[i], 0) << i;
}

TEST(FptFreeList, AllocationTakesTheFirstFitThenTheEnd)
{
    // The free runs are 10..11, 20..24 and 40..42. The run at 40 fits a request of 3 exactly, yet
    // the earlier and longer one at 20 is taken, which tells first fit from best fit.
    FPT_HEADER h = FptWith(100, {{2, 10}, {5, 20}, {3, 40}});
    std::uint32_t b = 0;
    ASSERT_EQ(FptAllocBlocks(h, 3, &b), 0u);
    EXPECT_EQ(b, 20u) << "first extent in list order that is long enough";
    EXPECT_EQ(h.astExtent[1].ulFirst, 23u);
    EXPECT_EQ(h.astExtent[1].usLength, 2u);
    // Uses up the run at 10 completely, so its entry is removed and the others move down one slot.
    // The list is then 23..24 and 40..42.
    ASSERT_EQ(FptAllocBlocks(h, 2, &b), 0u);
    EXPECT_EQ(b, 10u);
    ASSERT_EQ(h.usCount, 2);
    EXPECT_EQ(h.astExtent[2].usLength, 0u) << "the freed last slot is zeroed";
    ASSERT_EQ(FptAllocBlocks(h, 9, &b), 0u);
    EXPECT_EQ(b, 100u);
    EXPECT_EQ(h.ulNextFree, 109u);
    // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits. The request has to fail, or the end would fall
    // back into blocks already in use.
    h.ulNextFree = 0xFFFFFFF0u;
    EXPECT_EQ(FptAllocBlocks(h, 0x20, &b), ErrServer(7073));
}

TEST(FptFreeList, ReleaseMergesAndLowersTheEnd)
{
    FPT_HEADER h = FptWith(100, {{2, 10}, {5, 20}});
    // Blocks 90..99 touch the end at 100, so they go back to the unused area and take no list
    // entry.
    FptFreeBlocks(h, 90, 10);
    EXPECT_EQ(h.ulNextFree, 90u) << "blocks ending at the next free block lower it";
    EXPECT_EQ(h.usCount, 2);
    // Blocks 12..19 close the gap between both runs: 2 + 8 + 5 = 15 blocks from 10, and one entry
    // fewer.
    FptFreeBlocks(h, 12, 8);   // joins 10..11 and 20..24
    ASSERT_EQ(h.usCount, 1);
    EXPECT_EQ(h.astExtent[0].ulFirst, 10u);
    EXPECT_EQ(h.astExtent[0].usLength, 15u);
    FptFreeBlocks(h, 30, 2);
    FptFreeBlocks(h, 28, 2);   // in front of 30
    ASSERT_EQ(h.usCount, 2);
    EXPECT_EQ(h.astExtent[1].ulFirst, 28u);
    EXPECT_EQ(h.astExtent[1].usLength, 4u);
    // Block 29 lies inside the free run 28..31. Listing it again would let two values be given the
    // same block.
    FptFreeBlocks(h, 29, 1);   // already free: ignored
    EXPECT_EQ(h.astExtent[1].usLength, 4u);
    // Blocks 5..6 touch nothing, since the next run starts at 10. They get an entry of their own
    // at the front because the list is kept in block order.
    FptFreeBlocks(h, 5, 2);
    ASSERT_EQ(h.usCount, 3);
    EXPECT_EQ(h.astExtent[0].ulFirst, 5u);
}

TEST(FptFreeList, FullListDropsWhatBelongsAfterItAndPushesOutTheLast)
{
    std::vector<std::pair<std::uint16_t, std::uint32_t>> ext;
    // One-block runs four blocks apart never touch, so nothing merges and the list stays exactly
    // full.
    for (std::uint32_t i = 0; i < FPT_MAX_EXTENTS; ++i) ext.push_back({1, 100 + 4 * i});
    FPT_HEADER h = FptWith(10000, ext);
    ASSERT_EQ(h.usCount, FPT_MAX_EXTENTS);
    FptFreeBlocks(h, 5000, 3);   // after the last entry
    EXPECT_EQ(h.usCount, FPT_MAX_EXTENTS);
    EXPECT_EQ(h.astExtent[FPT_MAX_EXTENTS - 1].ulFirst, 100 + 4 * (FPT_MAX_EXTENTS - 1));
    // Blocks 50..52 end well before 100, so they cannot merge and need a slot. The list keeps the
    // lowest runs, and the highest one gives way.
    FptFreeBlocks(h, 50, 3);     // before the first
    EXPECT_EQ(h.usCount, FPT_MAX_EXTENTS);
    EXPECT_EQ(h.astExtent[0].ulFirst, 50u);
    EXPECT_EQ(h.astExtent[FPT_MAX_EXTENTS - 1].ulFirst, 100 + 4 * (FPT_MAX_EXTENTS - 2)) << "the last fell off";
}

TEST(FptFreeList, DamagedListKeepsOnlyTheSoundPrefix)
{
    // The first run ends at block 11 and the second starts at 9. The third would be valid alone,
    // but nothing after the first bad entry is kept.
    FPT_HEADER h = FptWith(100, {{2, 10}, {5, 9}, {3, 40}});   // second overlaps the first
    EXPECT_EQ(h.usCount, 1);
    // The run 28..32 reaches beyond the next free block 30, so it claims blocks that were never
    // handed out.
    FPT_HEADER g = FptWith(30, {{2, 10}, {5, 28}});             // second passes the end
    EXPECT_EQ(g.usCount, 1);
}

// ---- JXV free list and size classes -------------------------------------------------

class MapChain : public JXV_CHAIN_IO {
public:
    INTERNAL_ERROR ReadLink(std::uint32_t b, std::uint32_t *len, std::uint32_t *next) override
    {
        // Looks up with find, which adds no entry. A read must leave the map as it was, because
        // one test checks that it stays empty. An unknown block reads as length 0 with no
        // successor.
        const auto it = links.find(b);
        *len = it == links.end() ? 0 : it->second.first;
        *next = it == links.end() ? 0 : it->second.second;
        return 0;
    }
    INTERNAL_ERROR WriteLink(std::uint32_t b, std::uint32_t len, std::uint32_t next) override
    {
        links[b] = {len, next};
        return 0;
    }
    // Maps the first block of a free extent to its length and the next extent in the chain, where
    // 0 ends the chain. It is public so that tests can plant and inspect links.
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> links;
};

TEST(JxvSizeClasses, BoundsAndClassOfABlockCount)
{
    JXV_HEADER h;
    JxvNewHeader(64, h);
    // For blocks of 64 bytes this is 63 + 1 = 64, and 64 * 64 is exactly byte 4096.
    EXPECT_EQ(h.ulNextFree, 4095u / 64 + 1) << "data starts at or after byte 4096";
    EXPECT_EQ(h.usVersion, 1);
    const std::uint32_t expected[] = {29, 33, 38, 44, 50};
    for (std::uint32_t i = 1; i <= 25; ++i) EXPECT_EQ(h.aulBound[i - 1], i);
    for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(h.aulBound[25 + i], expected[i]);
    // Classes count from 1 and the bounds array from 0, so the lower bound of class 26 is
    // aulBound[25], which is 29. A count of 28 is still below it and stays in class 25.
    EXPECT_EQ(JxvClassOf(h, 1), 1u);
    EXPECT_EQ(JxvClassOf(h, 25), 25u);
    EXPECT_EQ(JxvClassOf(h, 28), 25u);
    EXPECT_EQ(JxvClassOf(h, 29), 26u);
    EXPECT_EQ(JxvClassOf(h, 0xFFFFFFF0u), 128u);
    std::uint8_t raw[JXV_LONG_HEADER];
    JxvFormatHeader(h, raw);
    JXV_HEADER back;
    JxvParseHeader(raw, sizeof raw, back);
    // Compares the whole structure, so a field left out by either the writer or the parser shows
    // up here.
    EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0) << "the header reads back as written";
}

TEST(JxvFreeList, ExactFitIsPreferredOverASmallerLongerOne)
{
    JXV_HEADER h;
    JxvNewHeader(64, h);
    // Raises the end above the blocks freed below, which would otherwise lie in space not yet
    // handed out.
    h.ulNextFree = 1000;
    MapChain io;
    ASSERT_EQ(JxvFreeBlocks(h, 100, 4, true, io), 0u);
    ASSERT_EQ(JxvFreeBlocks(h, 200, 6, true, io), 0u);
    ASSERT_EQ(JxvFreeBlocks(h, 300, 3, true, io), 0u);
    std::uint32_t b = 0;
    ASSERT_EQ(JxvAllocBlocks(h, 6, true, io, &b), 0u);
    EXPECT_EQ(b, 200u);
    // Runs of 4 blocks at 100 and 3 at 300 are left. The shorter one is taken and its last block,
    // 302, stays listed.
    ASSERT_EQ(JxvAllocBlocks(h, 2, true, io, &b), 0u);
    EXPECT_EQ(b, 300u) << "the smallest extent that is longer";
    EXPECT_EQ(h.astExtent[1].ulFirst, 302u);
    ASSERT_EQ(JxvAllocBlocks(h, 50, true, io, &b), 0u);
    EXPECT_EQ(b, 1000u);
    EXPECT_EQ(h.ulNextFree, 1050u);
}

TEST(JxvFreeList, FullVersionOneListSendsExtentsToTheirSizeClass)
{
    JXV_HEADER h;
    JxvNewHeader(64, h);
    h.ulNextFree = 100000;
    MapChain io;
    // Single blocks ten apart cannot merge, so every call uses one slot until the list is full.
    for (std::uint32_t i = 0; i < JXV_MAX_EXTENTS; ++i) ASSERT_EQ(JxvFreeBlocks(h, 1000 + 10 * i, 1, true, io), 0u);
    ASSERT_EQ(h.usCount, JXV_MAX_EXTENTS);
    ASSERT_EQ(JxvFreeBlocks(h, 50000, 30, true, io), 0u);
    ASSERT_EQ(JxvFreeBlocks(h, 60000, 31, true, io), 0u);
    EXPECT_EQ(h.usCount, JXV_MAX_EXTENTS);
    EXPECT_EQ(h.aulHead[25], 60000u) << "class 26 (29..32 blocks) heads with the last one freed";
    // The newest extent goes to the head and links to the previous head, so 60000 points to 50000.
    EXPECT_EQ(io.links[60000], (std::pair<std::uint32_t, std::uint32_t>{31, 50000}));
    // A request of 30 blocks walks class 26's chain for the first long enough.
    std::uint32_t b = 0;
    ASSERT_EQ(JxvAllocBlocks(h, 30, true, io, &b), 0u);
    EXPECT_EQ(b, 60000u);
    // 31 blocks were taken for 30: the spare one is released again (onto class 1).
    EXPECT_EQ(h.aulHead[0], 60030u);
    // The remaining extent is exactly 30 blocks long, so nothing is left over and the chain ends
    // up empty.
    ASSERT_EQ(JxvAllocBlocks(h, 30, true, io, &b), 0u);
    EXPECT_EQ(b, 50000u);
    EXPECT_EQ(h.aulHead[25], 0u);
    // A request of 20 blocks takes from the first non-empty higher class.
    ASSERT_EQ(JxvFreeBlocks(h, 70000, 40, true, io), 0u);
    // The 40 blocks at 70000 are in class 28 (38..43), and classes 20 to 27 are empty, so the
    // search has to climb to it.
    ASSERT_EQ(JxvAllocBlocks(h, 20, true, io, &b), 0u);
    EXPECT_EQ(b, 70000u);
    // Without recycling the extents are dropped instead.
    JXV_HEADER g;
    JxvNewHeader(64, g);
    g.ulNextFree = 100000;
    MapChain io2;
    for (std::uint32_t i = 0; i < JXV_MAX_EXTENTS; ++i) ASSERT_EQ(JxvFreeBlocks(g, 1000 + 10 * i, 1, false, io2), 0u);
    ASSERT_EQ(JxvFreeBlocks(g, 50000, 30, false, io2), 0u);
    // No link may be written in this mode, even for the extent that found the list full.
    EXPECT_TRUE(io2.links.empty());
}

TEST(JxvFreeList, BrokenChainLinkIsCutNotFollowed)
{
    JXV_HEADER h;
    JxvNewHeader(64, h);
    h.ulNextFree = 1000;
    MapChain io;
    // Index 4 is class 5, the first class a request of 5 blocks looks in.
    h.aulHead[4] = 900;
    io.links[900] = {5000, 0};   // claims to run past the end of the file
    std::uint32_t b = 0;
    ASSERT_EQ(JxvAllocBlocks(h, 5, true, io, &b), 0u);
    EXPECT_EQ(b, 1000u) << "taken from the end";
    // The head is cleared as well as skipped, so later requests do not meet the same bad link
    // again.
    EXPECT_EQ(h.aulHead[4], 0u);
}

// ---- references ---------------------------------------------------------------------

TEST(MemoReferences, DecimalBinaryAndVarcharForms)
{
    std::uint8_t f[12];
    std::memset(f, 'x', sizeof f);
    ASSERT_EQ(MemoFormatBlockRef(f, 10, 1234, 0), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(f), 10), "      1234");
    // Block 0 stands for no memo and is written as blanks, not as a digit.
    ASSERT_EQ(MemoFormatBlockRef(f, 10, 0, 0), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(f), 10), "          ");
    EXPECT_EQ(MemoFormatBlockRef(f, 3, 1234, 0), ErrServer(7073)) << "more digits than the field holds";
    std::uint8_t j[9];
    std::memset(j, 0xEE, sizeof j);
    // The nine-byte field takes the binary form: block number at 0 and length at 4, four bytes
    // each.
    ASSERT_EQ(MemoFormatBlockRef(j, 9, 77, 500), 0u);
    EXPECT_EQ(plat::GetU32(j), 77u);
    EXPECT_EQ(plat::GetU32(j + 4), 500u);
    EXPECT_EQ(j[8], 0xEE) << "the ninth byte is left as it is";
    std::uint8_t v[20] = {};
    MemoFormatVarcharRef(v, 20, 9, 100, true);
    // The reference fills the last six bytes of the field: the block number at 20 - 6 = 14 and a
    // 16-bit number at 18.
    EXPECT_EQ(plat::GetU32(v + 14), 9u);
    EXPECT_EQ(plat::GetU16(v + 18), 100u + 14);
    MemoFormatVarcharRef(v, 20, 9, 100, false);
    // The last argument moves the stored number by one: 114 with it and 113 without, for the same
    // length of 100.
    EXPECT_EQ(plat::GetU16(v + 18), 100u + 13);
}

} // namespace
