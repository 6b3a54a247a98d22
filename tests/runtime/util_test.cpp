// Shared utilities: names, quotes, money and integer conversions, temporary
// names, ports and the path helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "runtime/util.h"

TEST(UtilCriticalSection, ZeroFilledIsNotReadyUntilInitialised)
{
    UTIL_CRITICAL_SECTION cs;
    // Zeroed memory has to read as "not initialised", so a structure in zero-filled storage can be
    // asked, entered and left before its init. Without this line the bytes would be indeterminate
    // and the first check would mean nothing.
    std::memset(&cs, 0, sizeof cs);
    EXPECT_EQ(UtilIsCriticalSectionReady(&cs), 0);
    UtilEnterCriticalSection(&cs); // not ready: does nothing, must not crash
    UtilLeaveCriticalSection(&cs);
    UtilInitCriticalSection(&cs);
    EXPECT_NE(UtilIsCriticalSectionReady(&cs), 0);
    UtilEnterCriticalSection(&cs);
    UtilEnterCriticalSection(&cs); // re-entrant on one thread
    UtilLeaveCriticalSection(&cs);
    UtilLeaveCriticalSection(&cs);
    UtilDeleteCriticalSection(&cs);
    // Deleting returns the structure to the not-ready state, the same answer as for zeroed memory.
    EXPECT_EQ(UtilIsCriticalSectionReady(&cs), 0);
}

TEST(UtilFieldTypeFromName, FirstNameThatBeginsWithTheText)
{
    // The text is matched as the beginning of a type name, and when several names fit, the first
    // one in the lookup's order wins: "C" gives 4, while "CU" and "CI" are long enough to reach 17
    // and 20. Empty text begins every name and so yields the first. Code 0 means no match, which
    // covers lower case ("char") and text that runs on past a name ("CHARACTERS").
    struct Case {
        const char *name;
        std::uint16_t code;
    } cases[] = {
        {"VAR", 8},   {"X", 0},       {"TIMESTAMP", 14}, {"", 4},        {"TIME", 13},     {"C", 4},
        {"CU", 17},   {"CI", 20},     {"D", 3},          {"DO", 10},     {"SHORTD", 9},    {"SHORTI", 12},
        {"S", 9},     {"M", 5},       {"MO", 18},        {"I", 11},      {"IM", 7},        {"T", 13},
        {"char", 0},  {"CHARACTERS", 0}, {"RAW", 16},    {"GENERAL", 51}, {"PICTURE", 52}, {"AUTOINC", 15},
        {"LOGICAL", 1}, {"NUMERIC", 2}, {"BINARY", 6},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UtilFieldTypeFromName(c.name), c.code) << c.name;
}

TEST(UtilChooseQuoteChars, PicksAQuoteTheTextLacks)
{
    // The order of preference is double quote, single quote, then brackets. Only text holding both
    // kinds of quote, such as it's "x", gets the brackets, the one pair whose opening and closing
    // characters differ.
    struct Case {
        const char *text;
        char open, close;
    } cases[] = {{"plain", '"', '"'}, {"it's", '"', '"'}, {"say \"hi\"", '\'', '\''},
                 {"it's \"x\"", '[', ']'}, {"", '"', '"'}};
    for (const auto &c : cases) {
        char o = 0, cl = 0;
        UtilChooseQuoteChars(c.text, std::uint32_t(std::strlen(c.text)), &o, &cl);
        EXPECT_EQ(o, c.open) << c.text;
        EXPECT_EQ(cl, c.close) << c.text;
    }
}

TEST(UtilLoadCom, NotPresentHere)
{
    // A result of 1 means COM could not be loaded. After that an entry lookup must give null, and
    // the unload must still be callable.
    EXPECT_EQ(UtilLoadCom(), 1u);
    EXPECT_EQ(UtilComEntry("CoInitializeEx"), nullptr);
    UtilUnloadCom();
}

TEST(UtilMoney, ToInt64AndDouble)
{
    // Money is an integer count of ten-thousandths, so 12345 stands for 1.2345. Conversion to a
    // whole number rounds half away from zero: 4999 gives 0, 5000 gives 1 and -5000 gives -1. At
    // the limit, 922337203685477.5807 rounds up to 922337203685478.
    struct Case {
        std::int64_t money, whole;
    } cases[] = {{0, 0},     {4999, 0},   {5000, 1},   {-4999, 0},  {-5000, -1},
                 {15000, 2}, {-15000, -2}, {12345, 1}, {INT64_MAX, 922337203685478}, {INT64_MIN, -922337203685478}};
    for (const auto &c : cases)
        EXPECT_EQ(UtilMoneyToInt64(c.money), c.whole) << c.money;

    double d = 0;
    EXPECT_EQ(UtilMoneyToDouble(-12345, &d), 0u);
    EXPECT_DOUBLE_EQ(d, -1.2345);

    // The double is scaled by 10000 and rounded half away from zero: -1.23456 becomes -12345.6 and
    // then -12346. 9e14 scales to 9e18, which still fits in 64 bits; 1e15 scales to 1e19, which
    // does not, hence 5179.
    struct DCase {
        double value;
        std::uint32_t result;
        std::int64_t money;
    } dcases[] = {{2.5, 0, 25000},       {-0.00005, 0, -1}, {0.00005, 0, 1},   {1.23454, 0, 12345},
                  {-1.23456, 0, -12346}, {9e14, 0, 9000000000000000000}, {1e15, 5179, 0}, {-1e15, 5179, 0}};
    for (const auto &c : dcases) {
        std::int64_t m = 0;
        ASSERT_EQ(UtilDoubleToMoney(c.value, &m), c.result) << c.value;
        if (c.result == 0) {
            EXPECT_EQ(m, c.money) << c.value;
        }
    }
    // NaN compares false with every limit, so a check written as "too large or too small" would
    // let it through. It has to be refused as its own case.
    std::int64_t m = 7;
    EXPECT_EQ(UtilDoubleToMoney(std::nan(""), &m), 5179u) << "not a number";
}

TEST(UtilNumberText, TrimTakesSignAndBlanks)
{
    // The two written zeros come on top of the terminator the compiler adds. Taking 1 from sizeof
    // drops only the latter, so the length passed in still covers two NULs, which must be trimmed
    // from the end like blanks.
    const char t[] = "   -  42  \0\0";
    std::uint32_t n = sizeof t - 1;
    bool neg = false;
    const char *p = UtilTrimNumberText(t, &n, &neg);
    EXPECT_TRUE(neg);
    EXPECT_EQ(std::string(p, n), "42");
    // The length goes in as the size of the text and comes back as the size of the trimmed part,
    // so it must be set again before each call. The flag is still true from the first text, which
    // shows that a plus sign actively clears it.
    n = 4;
    p = UtilTrimNumberText("+7  ", &n, &neg);
    EXPECT_FALSE(neg);
    EXPECT_EQ(std::string(p, n), "7");
}

TEST(UtilNumberText, TextToInt64)
{
    // The value is checked on failures too. 5179 means the number was changed to fit: "1.5" is cut
    // to 1, and text out of range stops at INT64_MAX or -INT64_MAX, not INT64_MIN. 5070 means a
    // stray character, and the value then holds the digits before it, 12 for "12a". A fraction of
    // zeros loses nothing and succeeds; empty text counts as 0.
    struct Case {
        const char *text;
        std::uint32_t result;
        std::int64_t value;
    } cases[] = {
        {"1.0", 0, 1},
        {"1.5", 5179, 1},
        {"12a", 5070, 12},
        {"99999999999999999999", 5179, INT64_MAX},
        {"-99999999999999999999", 5179, -INT64_MAX},
        {"9223372036854775807", 0, INT64_MAX},
        {"9223372036854775808", 5179, INT64_MAX},
        {"-9223372036854775807", 0, -INT64_MAX},
        {"  -0042 ", 0, -42},
        {"000", 0, 0},
        {"", 0, 0},
        {"7.000", 0, 7},
        {"7.", 0, 7},
        {"7.0x", 5070, 7},
        {"1 2", 5070, 1},
    };
    for (const auto &c : cases) {
        // No row expects -1, so a call that leaves the output untouched fails the comparison.
        std::int64_t v = -1;
        EXPECT_EQ(UtilTextToInt64(c.text, std::uint32_t(std::strlen(c.text)), &v), c.result) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(UtilNumberText, TextToMoney)
{
    // The round flag decides about digits after the fourth decimal. Without it "1.23456" is cut to
    // 12345 and reported as 5179; with it the result is 12346 and success. Extra zeros are no loss
    // either way. Rounding can itself overflow: 922337203685477.58075 would become ...5808, one
    // above INT64_MAX. Unlike the integer conversion, empty text is an error here.
    struct Case {
        const char *text;
        bool round;
        std::uint32_t result;
        std::int64_t money;
    } cases[] = {
        {"1.23456", false, 5179, 12345},
        {"1.23456", true, 0, 12346},
        {"1.23454", true, 0, 12345},
        {"-1.23455", true, 0, -12346},
        {"1.23450000", false, 0, 12345},
        {"1.2", false, 0, 12000},
        {".5", false, 0, 5000},
        {"12", false, 0, 120000},
        {"  -3.0001 ", false, 0, -30001},
        {"", false, 5070, 0},
        {"abc", false, 5070, 0},
        {"-x", false, 5070, 0},
        {"1.2x", false, 5070, 0},
        {"1x", false, 5070, 0},
        {"1.234567x", true, 5070, 0},
        {"922337203685477.5807", false, 0, INT64_MAX},
        {"922337203685477.5808", false, 5179, INT64_MAX},
        {"-922337203685478", false, 5179, -INT64_MAX},
        {"922337203685477.58075", true, 5179, INT64_MAX},
    };
    for (const auto &c : cases) {
        std::int64_t m = -1;
        std::uint32_t r = UtilTextToMoney(c.text, std::uint32_t(std::strlen(c.text)), c.round, &m);
        EXPECT_EQ(r, c.result) << c.text;
        // 5179 still delivers a cut or limited amount that callers can use, so it is compared. For
        // 5070 the amount is left unchecked.
        if (r != 5070) {
            EXPECT_EQ(m, c.money) << c.text;
        }
    }
}

TEST(UtilNumberText, MoneyAndIntegerToText)
{
    // Four decimals are written in all cases, and there is no zero before the point: 5 becomes
    // ".0005" and -5 becomes "-.0005". INT64_MIN has no positive counterpart in 64 bits, so
    // printing it by negating first would overflow.
    struct Case {
        std::int64_t money;
        const char *text;
    } cases[] = {{-12345, "-1.2345"}, {0, ".0000"}, {5, ".0005"},       {10000, "1.0000"},
                 {-5, "-.0005"},      {123456789, "12345.6789"}, {INT64_MIN, "-922337203685477.5808"}};
    for (const auto &c : cases) {
        char buf[32];
        // The size carries the buffer's capacity in and the bytes used, terminator included, out.
        std::uint32_t size = sizeof buf;
        ASSERT_EQ(UtilMoneyToText(c.money, buf, &size), 0u);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(size, std::strlen(c.text) + 1);
    }
    // "-1.2345" has seven characters and needs eight bytes with its terminator, so this buffer is
    // one short. On 5005 the size tells the caller how much to provide.
    char small[7];
    std::uint32_t size = sizeof small;
    EXPECT_EQ(UtilMoneyToText(-12345, small, &size), 5005u);
    EXPECT_EQ(size, 8u);

    struct ICase {
        std::int64_t v;
        const char *text;
    } icases[] = {{0, "0"}, {-1, "-1"}, {INT64_MAX, "9223372036854775807"}, {INT64_MIN, "-9223372036854775808"}};
    for (const auto &c : icases) {
        char buf[32];
        std::uint32_t sz = sizeof buf;
        ASSERT_EQ(UtilInt64ToText(c.v, buf, &sz), 0u);
        EXPECT_STREQ(buf, c.text);
    }
    char two[2];
    size = 2;
    EXPECT_EQ(UtilInt64ToText(10, two, &size), 5005u);
    EXPECT_EQ(size, 3u);
}

TEST(UtilInt64ToKey, KeysSortInNumericOrder)
{
    // The values are listed in ascending order, so their keys must come out sorted as well.
    // Comparing the vectors goes byte by byte, unsigned, from the front, the way memcmp orders
    // keys.
    std::vector<std::int64_t> values = {INT64_MIN, -1000000, -2, -1, 0, 1, 2, 255, 256, 1000000, INT64_MAX};
    std::vector<std::vector<std::uint8_t>> keys;
    for (auto v : values) {
        std::vector<std::uint8_t> k(8);
        UtilInt64ToKey(v, k.data());
        keys.push_back(k);
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    std::vector<std::uint8_t> k(8);
    UtilInt64ToKey(1, k.data());
    // The high byte comes first and the sign bit is flipped. Without the flip, negative numbers
    // would start with a set bit and sort after the positive ones; with it, -1 starts with 0x7F
    // and 0 with 0x80.
    EXPECT_EQ(k, (std::vector<std::uint8_t>{0x80, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(UtilMoney, MultiplyAndDivideExactly)
{
    struct Case {
        // Both operands are scaled by 10000, so the raw product must be divided by 10000 once and
        // the dividend multiplied by it: 15000 * 25000 / 10000 = 37500, and 15000 * 10000 / 25000
        // = 6000. For INT64_MAX that intermediate value exceeds 64 bits even when the final
        // quotient fits.
        std::int64_t a, b;
        std::uint32_t mulResult;
        std::int64_t product;
        std::uint32_t divResult;
        std::int64_t quotient;
    } cases[] = {
        // 1.5 * 2.5 = 3.75; 1.5 / 2.5 = 0.6
        {15000, 25000, 0, 37500, 0, 6000},
        // 1.2345 * 1.2345 = 1.52399025 -> 1.5240; 1 / 3 = 0.33333.. -> 0.3333
        {12345, 12345, 0, 15240, 0, 10000},
        {10000, 30000, 0, 30000, 0, 3333},
        // 2 / 3 = 0.6667 (half away from zero), -2 / 3 = -0.6667
        {20000, 30000, 0, 60000, 0, 6667},
        {-20000, 30000, 0, -60000, 0, -6667},
        {20000, -30000, 0, -60000, 0, -6667},
        // 0.0001 * 0.5 = 0.00005 -> 0.0001 away from zero
        {1, 5000, 0, 1, 0, 2},
        {-1, 5000, 0, -1, 0, -2},
        // Overflow of the product.
        {INT64_MAX, 20000, 5179, INT64_MAX, 0, INT64_MAX / 2 + 1},
        {INT64_MAX, -20000, 5179, -INT64_MAX, 0, -(INT64_MAX / 2 + 1)},
        // Overflow of the quotient.
        {INT64_MAX, 1, 0, 922337203685478, 5179, INT64_MAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
        std::int64_t r = 0;
        EXPECT_EQ(UtilMoneyMultiply(c.a, c.b, &r), c.mulResult);
        // The result is compared on overflow too: it is set to INT64_MAX or -INT64_MAX, following
        // the sign of the exact result.
        EXPECT_EQ(r, c.product);
        // Cleared so that the product cannot pass for a quotient the division never wrote.
        r = 0;
        EXPECT_EQ(UtilMoneyDivide(c.a, c.b, &r), c.divResult);
        EXPECT_EQ(r, c.quotient);
    }
    std::int64_t r = 5;
    EXPECT_EQ(UtilMoneyDivide(10000, 0, &r), 4020u);
}

TEST(UtilTempFileName, FormatsAndUniqueness)
{
    // The name is always eight characters plus ".tmp". The hexadecimal number sits at the right,
    // padded to four digits, and each further digit replaces one more character of "tim_" from its
    // end: 0x10000 gives tim10000, and 0x10000000 leaves no letter of it.
    struct Case {
        std::uint32_t v;
        const char *name;
    } cases[] = {{1, "d\\tim_0001.tmp"},       {0xFFFF, "d\\tim_FFFF.tmp"},  {0x10000, "d\\tim10000.tmp"},
                 {0xFFFFF, "d\\timFFFFF.tmp"}, {0x100000, "d\\ti100000.tmp"}, {0x1000000, "d\\t1000000.tmp"},
                 {0x10000000, "d\\10000000.tmp"}, {0xFFFFFFFF, "d\\FFFFFFFF.tmp"}};
    for (const auto &c : cases) {
        char out[64];
        UtilFormatTempFileName("d\\", c.v, out, sizeof out);
        EXPECT_STREQ(out, c.name);
    }

    // A set drops duplicates, so fifty entries at the end prove that no name came twice.
    std::set<std::string> names;
    for (int k = 0; k < 50; ++k) {
        char out[261];
        ASSERT_EQ(UtilMakeTempFileName("\\\\srv:6262\\share\\dir\\table.dbf", out, sizeof out), 0u);
        std::string s = out;
        EXPECT_EQ(s.rfind("\\\\srv\\share\\dir\\", 0), 0u) << s << ": folder kept, port removed";
        EXPECT_EQ(s.size(), std::strlen("\\\\srv\\share\\dir\\") + 12);
        names.insert(s);
    }
    EXPECT_EQ(names.size(), 50u);
    char out[261];
    // Without a folder in the given path, the result is the bare twelve-character name. With its
    // terminator that takes 13 bytes, which is why the eight-byte buffer below is refused.
    ASSERT_EQ(UtilMakeTempFileName("nofolder", out, sizeof out), 0u);
    EXPECT_EQ(std::strlen(out), 12u);
    char tiny[8];
    EXPECT_EQ(UtilMakeTempFileName("x", tiny, sizeof tiny), 5005u);
}

TEST(UtilStripPortFromPath, OnlyAPortBeforeASeparator)
{
    // A colon starts a port only if digits follow it and a separator follows them. "x:12" lacks
    // the separator, while "srv:\x" and "c:\data" lack the digits, so all three stay as they are.
    struct Case {
        const char *in, *out;
    } cases[] = {{"server:6262\\share", "server\\share"}, {"\\\\srv:12/share/x", "\\\\srv/share/x"},
                 {"x:12", "x:12"},                      {"c:\\data", "c:\\data"},
                 {"srv:abc\\x", "srv:abc\\x"},          {"srv:\\x", "srv:\\x"},
                 {"noport", "noport"}};
    for (const auto &c : cases) {
        char buf[64];
        // The path is edited in place, so the literal has to be copied into writable memory first.
        std::strcpy(buf, c.in);
        UtilStripPortFromPath(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(UtilFindSubstring, CaseInsensitiveFirstMatch)
{
    const char *t = "Hello World, hello";
    EXPECT_EQ(UtilFindSubstring(t, "WORLD"), t + 6);
    EXPECT_EQ(UtilFindSubstring(t, "hello"), t);
    EXPECT_EQ(UtilFindSubstring(t, ""), t);
    EXPECT_EQ(UtilFindSubstring(t, "xyz"), nullptr);
    // The last "hello" ends exactly at the end of the text, so the comparison must stop at the
    // terminator and not read on for the "!".
    EXPECT_EQ(UtilFindSubstring(t, "hello!"), nullptr);
    EXPECT_EQ(UtilFindSubstring(nullptr, "a"), nullptr);
    EXPECT_EQ(UtilFindSubstring(t, nullptr), nullptr);
}

TEST(UtilDiscoveryName, PrefixComputerNameSuffix)
{
    char name[48];
    ASSERT_EQ(MainBuildDiscoveryName(name, "JEX_"), 0u);
    std::string s = name;
    EXPECT_EQ(s.rfind("JEX_", 0), 0u);
    // Four characters of prefix and three of suffix leave at least one for the computer name. As a
    // fatal check it also protects the substr below, which throws on a string shorter than three.
    ASSERT_GE(s.size(), 8u);
    EXPECT_EQ(s.substr(s.size() - 3), "_NT");
    EXPECT_LT(s.size(), 48u);
}

TEST(PathHelpers, AppendCharIfMissing)
{
    char buf[8] = "c:\\x";
    EXPECT_EQ(PathAppendCharIfMissing('\\', buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "c:\\x\\");
    EXPECT_EQ(PathAppendCharIfMissing('\\', buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "c:\\x\\");
    char empty[2] = "";
    EXPECT_EQ(PathAppendCharIfMissing('\\', empty, sizeof empty), 0u);
    EXPECT_STREQ(empty, "\\");
    // Three characters and the terminator fill the buffer, so there is no room for a fourth. The
    // refusal must leave the text unchanged.
    char full[4] = "abc";
    EXPECT_EQ(PathAppendCharIfMissing('\\', full, sizeof full), 5005u);
    EXPECT_STREQ(full, "abc");
}

TEST(PathHelpers, NormalizeServerPaths)
{
    // A name of several letters before a colon is a server and becomes \\name\, with slashes
    // turned into backslashes; a single letter is a drive and is left alone. A path that stops at
    // the share gets a closing backslash, so "srv:share" becomes "\\srv\share\".
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"srv:\\share\\dir", "\\\\srv\\share\\dir"},
        {"srv:/share/dir/t.dbf", "\\\\srv\\share\\dir\\t.dbf"},
        {"srv:share", "\\\\srv\\share\\"},
        {"srv:share\\", "\\\\srv\\share\\"},
        {"srv:share\\dir\\.", "\\\\srv\\share\\dir\\."},
        {"c:\\data\\x", "c:\\data\\x"},
        {"\\\\srv\\share", "\\\\srv\\share\\"},
        {"\\\\srv\\share\\x", "\\\\srv\\share\\x"},
        {"relative\\x", "relative\\x"},
        {"\\root:x", "\\root:x"},
    };
    for (const auto &c : cases) {
        char buf[UTIL_PATH_BUFFER];
        std::strcpy(buf, c.in);
        EXPECT_EQ(PathNormalizeServerPath(0, buf), 0u) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    char buf[UTIL_PATH_BUFFER];
    // Rewriting "srv:" as "\\srv\" makes the path longer, so the limit must be checked before the
    // caller's buffer is touched.
    std::string longServer = "srv:" + std::string(256, 'x');
    std::strcpy(buf, longServer.c_str());
    EXPECT_EQ(PathNormalizeServerPath(0, buf), 5020u);
    EXPECT_STREQ(buf, longServer.c_str()) << "a refused path is left as it was";
}

TEST(PathHelpers, ServerName)
{
    // A drive keeps its colon, whereas a server name loses both colon and port. The output is
    // compared on failure as well: "\\" names no server, and the buffer, uninitialised here, must
    // still come back as an empty string.
    struct Case {
        const char *in;
        std::uint32_t result;
        const char *out;
    } cases[] = {{"c:\\data", 0, "c:"},
                 {"\\\\Srv\\share\\x", 0, "Srv"},
                 {"srv:\\share", 0, "srv"},
                 {"srv:6262\\share", 0, "srv"},
                 {"\\\\", 5020, ""}};
    for (const auto &c : cases) {
        char out[49];
        EXPECT_EQ(PathGetServerName(0, c.in, out), c.result) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

namespace {
struct PathCase {
    const char *base, *path;
    std::uint32_t result;
    // May be null in rows that expect an error, since it is read only when the result is 0.
    const char *out;
    const char *error; // last error text, or NULL
};

void RunPathCases(std::uint32_t (*fn)(const char *, const char *, char *, std::uint32_t *),
                  const std::vector<PathCase> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.path);
        // Cleared for each row, so that an error text left by an earlier one cannot satisfy this
        // row's check.
        JexClearLastError();
        char out[UTIL_PATH_BUFFER] = {};
        std::uint32_t size = sizeof out;
        EXPECT_EQ(fn(c.base, c.path, out, &size), c.result);
        if (c.result == 0) {
            EXPECT_STREQ(out, c.out);
            EXPECT_EQ(size, std::strlen(c.out) + 1);
        }
        if (c.error != nullptr) {
            EXPECT_STREQ(VukGetLastErrorText(), c.error);
        }
    }
}
} // namespace

TEST(PathHelpers, MakeFull)
{
    // These strings must outlive the call, because the rows keep only their c_str() pointers. The
    // first has 261 characters and is refused as a base. The second has 253 and is accepted, but a
    // backslash and eleven more characters make 265, which is too long as a result.
    std::string longBase = "c:\\" + std::string(258, 'b');
    std::string base250 = "c:\\" + std::string(250, 'b');
    // A leading run of n dots before a separator climbs n - 1 folders: "..\b" from c:\x\y gives
    // c:\x\b and "...\b" gives c:\b. From c:\x the latter would climb above the root and fails.
    // ".hidden" has no separator after its dot and is an ordinary name. A path starting with one
    // backslash keeps the base's drive, or its server and share.
    RunPathCases(PathMakeFull, {
        {"c:\\x\\y", "..\\b", 0, "c:\\x\\b", nullptr},
        {"c:\\x\\y", "...\\b", 0, "c:\\b", nullptr},
        {"c:\\x\\y", ".\\b", 0, "c:\\x\\y\\b", nullptr},
        {"c:\\x\\y\\", "b\\c.dbf", 0, "c:\\x\\y\\b\\c.dbf", nullptr},
        {"c:\\x\\y", "b", 0, "c:\\x\\y\\b", nullptr},
        {"c:\\x\\y", ".hidden", 0, "c:\\x\\y\\.hidden", nullptr},
        {"c:\\x\\y", "d:\\other", 0, "d:\\other", nullptr},
        {"c:\\x\\y", "\\\\srv\\share\\t", 0, "\\\\srv\\share\\t", nullptr},
        {"c:\\x\\y", "/abs/t", 0, "/abs/t", nullptr},
        {"c:\\x\\y", "\\rooted\\t", 0, "c:\\rooted\\t", nullptr},
        {"\\\\srv\\share\\x\\y", "\\rooted", 0, "\\\\srv\\share\\rooted", nullptr},
        {"\\\\srv\\share\\x\\y", "..\\z", 0, "\\\\srv\\share\\x\\z", nullptr},
        {"c:\\x", "...\\b", 5020, nullptr, "The path ...\\b cannot be converted to full path."},
        {longBase.c_str(), "a", 5020, nullptr, "The from path is too long."},
        {base250.c_str(), "abcdefghijk", 5020, nullptr, "Path too long."},
    });
    // The result must fit the buffer; the size needed comes back.
    char small[5];
    std::uint32_t size = sizeof small;
    EXPECT_EQ(PathMakeFull("c:\\x\\y", "..\\b", small, &size), 5005u);
    EXPECT_EQ(size, 7u);
}

TEST(PathHelpers, MakeRelative)
{
    // The folders shared with the base are dropped, ignoring case, and each base folder left over
    // adds one level of climbing. From c:\x\y\z to c:\x\b\t.dbf, y and z are left, so the path
    // starts with three dots. A path that is already relative comes back as given, but only if the
    // base is deep enough: "....\b" needs three levels and c:\x\y has two.
    RunPathCases(PathMakeRelative, {
        {"c:\\x\\y", "c:\\x\\b", 0, "..\\b", nullptr},
        {"c:\\x\\y", "C:\\X\\Y", 0, ".", nullptr},
        {"c:\\x\\y", "c:\\x\\y\\t.dbf", 0, ".\\t.dbf", nullptr},
        {"c:\\x\\y\\z", "c:\\x\\b\\t.dbf", 0, "...\\b\\t.dbf", nullptr},
        {"c:\\x\\y", "C:\\x\\b", 0, "..\\b", nullptr},
        {"\\\\srv\\share\\a", "\\\\SRV\\share\\b", 0, "..\\b", nullptr},
        {"\\\\srv\\share\\a", "\\\\other\\share\\b", 5020, nullptr, "The path cannot be on a different server."},
        {"\\\\srv\\share\\a", "\\\\srv", 5020, nullptr, "Share name or volume name is not specified in the path."},
        {"c:\\x", "d:\\x", 5020, nullptr, "The supplied path cannot be converted to relative path."},
        {"c:\\x", "c:x", 5020, nullptr, "The supplied path cannot be converted to relative path."},
        {"c:\\x\\y", "..\\b", 0, "..\\b", nullptr},
        {"c:\\x\\y", "...\\b", 0, "...\\b", nullptr},
        {"c:\\x\\y", "....\\b", 5020, nullptr, "The supplied path cannot be resolved to full path."},
        {"c:\\x\\y", "t.dbf", 0, "t.dbf", nullptr},
    });
    char small[3];
    std::uint32_t size = sizeof small;
    EXPECT_EQ(PathMakeRelative("c:\\x\\y", "c:\\x\\b", small, &size), 5005u);
    EXPECT_EQ(size, 5u);
}
