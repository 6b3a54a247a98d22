// Engine utilities and collated compares with the engine's own examples:
// compares through the task's tables, lists, date formats, packed dates,
// property slots, and the weight tables for OEM and ANSI text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "client/client_errors.h"
#include "client/vuk_collate.h"
#include "client/vuk_string.h"
#include "client/vuk_task.h"
#include "client/vuk_fields.h"
#include "client/vuk_utility.h"
#include "platform/byteorder.h"
#include "platform/codepage.h"

namespace {

TEST(Collate, CompareExamples)
{
    // Each byte weighs its own value at first, so the compare follows plain byte order. When one
    // text is the beginning of the other, the shorter sorts first.
    std::uint8_t w[256];
    for (int i = 0; i < 256; ++i) w[i] = std::uint8_t(i);
    auto cmp = [&](const char *a, const char *b) {
        return VukCollateCompare(w, reinterpret_cast<const std::uint8_t *>(a), reinterpret_cast<const std::uint8_t *>(b),
                                 std::uint32_t(std::strlen(a)), std::uint32_t(std::strlen(b)));
    };
    EXPECT_EQ(cmp("ab", "abc"), -1);
    EXPECT_EQ(cmp("abc", "ab"), 1);
    EXPECT_EQ(cmp("", ""), 0);
    EXPECT_EQ(cmp("b", "a"), 1);
    // Giving the small letters the weights of the capitals makes the compare ignore case; the
    // compare itself knows nothing of letters.
    for (int c = 'a'; c <= 'z'; ++c) w[c] = std::uint8_t(c - 'a' + 'A');
    EXPECT_EQ(cmp("abc", "ABC"), 0);
    std::uint8_t map[256];
    for (int i = 0; i < 256; ++i) map[i] = std::uint8_t(i);
    // Bytes go through the map first and are weighed afterwards: 'x' becomes 'a', which weighs 65
    // like 'A', so the result is 0.
    map[0x78] = 'a';
    const std::uint8_t a[] = {'x'}, b[] = {'A'};
    EXPECT_EQ(VukCollateCompareMapped(w, map, a, b, 1, 1), 0);
    std::uint8_t buf[] = {'x', 'y'};
    // The translation is done in place, on the number of bytes given.
    VukTranslateBuffer(map, buf, 1);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(buf[1], 'y');
}

TEST(Collate, AnsiWeightsComeFromTheOemTable)
{
    std::uint8_t t[256];
    // Falling weights make each value show which entry it came from. For 0xE9 the result must be
    // 255 - 0x82 = 125, where an untouched entry would still hold 22. The table is read and
    // overwritten in one call, so weights must come from the old contents, not from entries
    // already replaced.
    for (int i = 0; i < 256; ++i) t[i] = std::uint8_t(255 - i);
    VukDeriveAnsiWeights(t);
    for (int i : {0x41, 0xE9, 0xC4, 0xFC}) {
        const std::uint8_t oem = plat::AnsiToOemByte(std::uint8_t(i));
        EXPECT_EQ(t[i], 255 - oem) << i;
    }
    // é (ANSI 0xE9) is OEM 0x82.
    EXPECT_EQ(plat::AnsiToOemByte(0xE9), 0x82);
}

TEST(Compares, ThroughTheTaskTables)
{
    // The compares below take their tables from this thread's task, so it has to exist first.
    ASSERT_NE(VukGetTaskObject(), nullptr);
    EXPECT_EQ(VukStrCmpI("a", "A"), 0);
    EXPECT_GT(VukStrCmpI("b", "a"), 0);
    EXPECT_LT(VukStrNCmpI("abc", "abd", 3), 0);
    // Only the first two characters count, so the differing third one is not reached.
    EXPECT_EQ(VukStrNCmpI("abc", "abd", 2), 0);
    // A character above 127 compares by its own weight.
    const CTASK *t = VukGetTaskObject();
    const char s1[] = {char(0xE9), 0}, s2[] = {'e', 0};
    // The result is the difference of the two weights, not just -1, 0 or 1. Both characters are
    // turned to upper case first, which makes 'e' 0x45. 0xE9 may be negative as a char, so it must
    // index the tables as an unsigned byte.
    EXPECT_EQ(VukStrCmpI(s1, s2), int(t->aucAnsiWeights[t->aucAnsiUpper[0xE9]]) - int(t->aucAnsiWeights[0x45]));
    // The result points into the searched text and so keeps that text's own case.
    EXPECT_STREQ(VukStrStrI("Hello World", "WORLD"), "World");
    EXPECT_EQ(VukStrStrI(nullptr, "x"), nullptr);
    EXPECT_TRUE(VukNamesEqualIgnoringSpaces("UPPER( name )", "upper(name)"));
    // Once the space is ignored, "ab" is still one letter short of "abc".
    EXPECT_FALSE(VukNamesEqualIgnoringSpaces("a b", "abc"));
    char ac[] = "abc";
    VukStrUpr(ac);
    EXPECT_STREQ(ac, "ABC");
}

TEST(Lists, SplitAndFree)
{
    std::uint16_t n = 9;
    char **pp = nullptr;
    // Empty items at the ends and between two separators are dropped, so four separators still
    // give two entries.
    ASSERT_EQ(VukSplitList(";C:\\A;;D:\\B;", ";", &n, &pp), 0u);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(pp[0], "C:\\A");
    EXPECT_STREQ(pp[1], "D:\\B");
    // The pointer is passed by address so that the call can set it to null, which leaves no
    // dangling list behind.
    VukFreeList(true, n, &pp);
    EXPECT_EQ(pp, nullptr);
    // An empty list is a success with count 0 and a null pointer, so nothing has to be freed.
    ASSERT_EQ(VukSplitList("", ";", &n, &pp), 0u);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(pp, nullptr);
    ASSERT_EQ(VukSplitList("a\tb  c", "  ", &n, &pp), 0u);
    EXPECT_EQ(n, 3);
    VukFreeList(true, n, &pp);
    // VukAddUnique gets no capacity, so the caller must provide an array large enough for every
    // distinct value.
    std::uint32_t arr[4];
    std::uint16_t c = 0;
    VukAddUnique(arr, &c, 5);
    VukAddUnique(arr, &c, 5);
    VukAddUnique(arr, &c, 6);
    EXPECT_EQ(c, 2);
    // The null pointer ends the argument list and can't be left out; an empty string in the middle
    // doesn't end it. The caller owns the result and releases it with free.
    char *p = VukStrConcat("a", "bc", "", "d", nullptr);
    EXPECT_STREQ(p, "abcd");
    std::free(p);
    char t[] = "  x y \t";
    std::uint32_t len = 0;
    // Trims in place: the tab goes along with the blanks, the inner blank stays, and the new
    // length is 3.
    VukTrimString(t, 3, true, &len);
    EXPECT_STREQ(t, "x y");
    EXPECT_EQ(len, 3u);
}

struct FormatCase {
    const char *pszFormat;
    bool bValid;
};
class DateFormat : public testing::TestWithParam<FormatCase> {};
TEST_P(DateFormat, Validity) { EXPECT_EQ(VukIsValidDateFormat(GetParam().pszFormat), GetParam().bValid); }
// The refused formats show the rule: MMM is too wide, MM/DD has no year, CCYYY has one Y too many,
// and CC must stand directly before its YY.
INSTANTIATE_TEST_SUITE_P(Examples, DateFormat,
                         testing::Values(FormatCase{"MM/DD/YY", true}, FormatCase{"DD.MM.CCYY", true},
                                         FormatCase{"CCYY-MM-DD", true}, FormatCase{"MMM/DD/YY", false},
                                         FormatCase{"MM/DD", false}, FormatCase{"DD/MM/CCYYY", false},
                                         FormatCase{"CC/MM/DDYY", false}));

TEST(Dates, ThreeByteDates)
{
    struct D { std::uint16_t y, m, d; };
    for (D x : {D{2024, 2, 29}, D{1, 1, 1}, D{9999, 12, 31}, D{1900, 7, 4}}) {
        std::uint8_t b[3];
        VukPackDate3(b, x.y, x.m, x.d);
        EXPECT_EQ(b[0], std::uint8_t(x.y >> 7));
        // The cast drops the month's highest bit: for 9999-12-31, 12 << 5 | 31 is 415 and leaves
        // 159. The middle byte therefore has to carry that bit along with the low seven bits of
        // the year, or month 12 would read back as 4.
        EXPECT_EQ(b[2], std::uint8_t(x.m << 5 | x.d));
        std::uint16_t y, m, d;
        VukUnpackDate3(b, &y, &m, &d);
        EXPECT_EQ(y, x.y);
        EXPECT_EQ(m, x.m);
        EXPECT_EQ(d, x.d);
    }
}

TEST(Misc, SoftReturnsTempNamesPortsSlotsKeys)
{
    // Only the pair 0x8D 0x0A is removed. Two pairs go and the lone 0x8D before 'c' stays, so 8
    // bytes become 4.
    std::uint8_t b[] = {'a', 0x8D, 0x0A, 'b', 0x8D, 'c', 0x8D, 0x0A};
    std::uint32_t n = sizeof b;
    VukRemoveSoftReturns(b, &n);
    EXPECT_EQ(n, 4u);
    // The literal is split because a hex escape takes every hex digit that follows, and 'c' is
    // one.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b), n), std::string("ab\x8D" "c"));
    EXPECT_STREQ(VukFindTempTableName("#t"), "#t");
    EXPECT_STREQ(VukFindTempTableName("C:\\x\\#tmp"), "#tmp");
    EXPECT_EQ(VukFindTempTableName("C:\\x\\#"), nullptr);
    EXPECT_EQ(VukFindTempTableName("C:\\x\\t"), nullptr);
    char p[] = "\\\\srv:6262\\share";
    EXPECT_EQ(VukStripServerPort(p), 0u);
    EXPECT_STREQ(p, "\\\\srv\\share");
    char q[] = "C:\\x";
    EXPECT_EQ(VukStripServerPort(q), 5036u);
    // Each entry is a 16-bit length, low byte first, followed by its data; 0xFFFF has no data
    // after it. The entries start at 0, 4 and 6 and are counted from 1. The one at 9 claims 9
    // bytes that the list doesn't hold, so a search for slot 9 stops at offset 6 with count 3.
    const std::uint8_t list[] = {2, 0, 'a', 'b', 0xFF, 0xFF, 1, 0, 'c', 9, 0};
    std::uint16_t c = 0;
    EXPECT_EQ(VukFindPropertySlot(list, sizeof list, 0, &c), 0u);
    EXPECT_EQ(VukFindPropertySlot(list, sizeof list, 2, &c), 4u);
    EXPECT_EQ(c, 2);
    EXPECT_EQ(VukFindPropertySlot(list, sizeof list, 9, &c), 6u) << "the last whole entry";
    EXPECT_EQ(c, 3);
    // The results fit (n - 28) / 2, held at 0 for small sizes: 484 / 2 = 242 and 2 / 2 = 1.
    EXPECT_EQ(VukMaxKeyLength(512), 242u);
    EXPECT_EQ(VukMaxKeyLength(28), 0u);
    EXPECT_EQ(VukMaxKeyLength(30), 1u);
    EXPECT_EQ(VukMaxKeyLength(0), 0u) << "never a wrapped length";
    EXPECT_EQ(VukMaxKeyLength(11), 0u);
}

TEST(Fields, PackedEntriesUnpackIntoTheSameDescriptors)
{
    // Three fields into a list whose entries have a fixed part of 7 bytes
    // (type, u32 length, decimals); the bounded unpacker reads them back.
    struct F {
        const char *name;
        std::uint16_t type;
        std::uint32_t length;
        std::uint8_t decimals;
    };
    const std::string longName(128, 'L'); // the longest name a descriptor holds
    const F fields[] = {{"NAME", 4, 30, 0}, {"AMOUNT", 2, 12, 2}, {longName.c_str(), 3, 8, 0}};
    // The first byte of the list gives the size of the fixed part, so packing starts at position
    // 1.
    std::uint8_t list[400] = {7};
    std::uint32_t pos = 1;
    for (const auto &f : fields) {
        std::uint8_t d[VUK_FIELD_DESCRIPTOR_SIZE] = {};
        // The name is copied without its terminator; the zeroed descriptor supplies it.
        std::memcpy(d, f.name, std::strlen(f.name));
        plat::PutU16(d + VUK_FIELD_TYPE_OFFSET, f.type);
        plat::PutU32(d + VUK_FIELD_ATTRIBUTES, f.length);
        d[VUK_FIELD_ATTRIBUTES + 4] = f.decimals;
        ASSERT_EQ(VukPackFieldDescriptor(sizeof list, list, d, &pos), 0u) << f.name;
    }
    // Each entry takes 7 fixed bytes, the name and its terminator, so the list ends at 1 + 12 + 14
    // + 136 = 163.
    EXPECT_EQ(pos, 1u + (7 + 5) + (7 + 7) + (7 + 129));
    const std::uint8_t *p = list + 1;
    std::uint32_t offset = 1;
    for (const auto &f : fields) {
        std::uint8_t d[VUK_FIELD_DESCRIPTOR_SIZE];
        const std::uint32_t before = offset;
        ASSERT_TRUE(VukUnpackFieldDescriptorBounded(list, &p, list + pos, &offset, d)) << f.name;
        EXPECT_STREQ(reinterpret_cast<const char *>(d), f.name);
        EXPECT_EQ(plat::GetU16(d + VUK_FIELD_TYPE_OFFSET), f.type);
        // The record offset isn't in the packed entry. The unpacker takes it from the running
        // offset, which starts at 1, and moves that on for the next field.
        EXPECT_EQ(plat::GetU32(d + VUK_FIELD_RECORD_OFFSET), before);
        EXPECT_EQ(plat::GetU32(d + VUK_FIELD_ATTRIBUTES), f.length);
        EXPECT_EQ(d[VUK_FIELD_ATTRIBUTES + 4], f.decimals);
    }
    // The unpacker must end exactly where the packer stopped, or the entries would be out of step.
    EXPECT_EQ(p, list + pos);
}

TEST(Fields, PackingPastTheCapacityIsRefusedWithItsText)
{
    std::uint8_t d[VUK_FIELD_DESCRIPTOR_SIZE] = {'A', 'B', 'C'};
    std::uint8_t list[32] = {7};
    // 1 + 7 + 3 + 1 = 12 bytes: a capacity of 12 takes it, 11 does not.
    std::uint32_t pos = 1;
    EXPECT_EQ(VukPackFieldDescriptor(12, list, d, &pos), 0u);
    EXPECT_EQ(pos, 12u);
    pos = 1;
    JexClearLastError();
    EXPECT_EQ(VukPackFieldDescriptor(11, list, d, &pos), 5012u);
    EXPECT_EQ(pos, 1u) << "nothing written";
    EXPECT_STREQ(VukGetLastErrorText(), "The field definition is too large.  Reduce the length of the field names.");
    // A fixed part that cannot hold the type, or reaches past the descriptor.
    for (std::uint8_t fixed : {std::uint8_t(1), std::uint8_t(70)}) {
        list[0] = fixed;
        pos = 1;
        JexClearLastError();
        EXPECT_EQ(VukPackFieldDescriptor(sizeof list, list, d, &pos), 5012u) << int(fixed);
    }
    JexClearLastError();
}

} // namespace
