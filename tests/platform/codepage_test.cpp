/*
 * Checks the conversions between the ANSI page 1252, the OEM page 437, UTF-8 and UTF-16. Fixed
 * byte pairs and a peer table from Python pin the single-byte tables, and a loop over all 256
 * bytes ties the direct ANSI/OEM functions to the route through UTF-16. The remaining tests cover
 * malformed input, default characters, buffer sizes and rejected arguments. Wide and Narrow wrap
 * the usual pair of calls, one for the size and one for the conversion. Where an error code
 * matters, the last error is cleared beforehand so that a stale value cannot pass.
 */
#include "platform/codepage.h"
#include "platform/lasterror.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

using namespace plat;

namespace {

// One page's byte -> UTF-16 table as Python's codecs (built from the
// published mapping files, independent of iconv) give it; the five bytes
// that code page 1252 leaves undefined are passed through as U+0080..U+009F.
std::vector<int> PeerTable(const char *codec)
{
    // Stays empty without the interpreter; the caller takes a size other than 256 as the sign to
    // skip.
    std::vector<int> t;
    if (access("/usr/bin/python3", X_OK) != 0)
        return t;
    // The Python code prints one decimal number per line for each byte. An undefined byte raises
    // UnicodeDecodeError and prints its own value, so 0x81 gives 129, which is U+0081.
    std::string cmd = std::string("/usr/bin/python3 -c \"import sys\nfor b in range(256):\n"
                                  "    try: print(ord(bytes([b]).decode('") +
                      codec + "')))\n    except UnicodeDecodeError: print(b)\"";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return t;
    int v;
    while (std::fscanf(p, "%d", &v) == 1)
        t.push_back(v);
    pclose(p);
    return t;
}

// The first call has no buffer and returns the number of UTF-16 units needed. A failed conversion
// returns 0 and so ends as an empty string.
std::u16string Wide(std::uint32_t cp, const std::string &s, std::uint32_t flags = 0)
{
    int n = MultiByteToWideChar(cp, flags, s.data(), int(s.size()), nullptr, 0);
    std::u16string w(std::size_t(n), u'\0');
    if (n > 0)
        MultiByteToWideChar(cp, flags, s.data(), int(s.size()), w.data(), n);
    return w;
}

// dflt and used are null unless given, which UTF-8 requires: it rejects a call that passes either
// one.
std::string Narrow(std::uint32_t cp, const std::u16string &w, std::uint32_t flags = 0, bool *used = nullptr,
                   const char *dflt = nullptr)
{
    int n = WideCharToMultiByte(cp, flags, w.data(), int(w.size()), nullptr, 0, dflt, used);
    std::string s(std::size_t(n), '\0');
    if (n > 0)
        WideCharToMultiByte(cp, flags, w.data(), int(w.size()), s.data(), n, dflt, used);
    return s;
}

} // namespace

TEST(CodePage, KnownAnsiOemPairs)
{
    struct Pair { std::uint8_t ansi, oem; };
    // These characters exist in both pages, so each pair is checked in both directions. Control
    // bytes map to themselves.
    const Pair exact[] = {
        {0xFC, 0x81}, // ü
        {0xE9, 0x82}, // é
        {0xC4, 0x8E}, // Ä
        {0xD6, 0x99}, // Ö
        {0xDF, 0xE1}, // ß
        {0xA3, 0x9C}, // £
        {0xB0, 0xF8}, // °
        {0xF1, 0xA4}, // ñ
        {0xAB, 0xAE}, // «
        {0xB5, 0xE6}, // µ
        {0xA0, 0xFF}, // no-break space
        {'A', 'A'}, {0x00, 0x00}, {0x1B, 0x1B}, {0x7F, 0x7F},
    };
    for (const Pair &p : exact) {
        EXPECT_EQ(AnsiToOemByte(p.ansi), p.oem) << std::hex << int(p.ansi);
        EXPECT_EQ(OemToAnsiByte(p.oem), p.ansi) << std::hex << int(p.oem);
    }
}

TEST(CodePage, BestFitWhereNoExactCounterpartExists)
{
    // One direction only, because the way back differs: ANSI 0xC0 becomes a plain 'A', and 'A'
    // converts back to 'A'. Where not even a similar character is at hand the result is '?', as
    // for the euro sign 0x80.
    struct Pair { std::uint8_t from, to; };
    const Pair toOem[] = {
        {0xC0, 'A'}, {0xC3, 'A'}, {0xD8, 'O'}, {0x8A, 'S'}, {0x9E, 'z'}, {0x93, '"'}, {0x92, '\''},
        {0x96, '-'}, {0x85, '.'}, {0x95, 0xF9}, {0xA7, 0x15}, {0xB6, 0x14}, {0xD7, 'x'},
        {0x80, '?'}, {0x81, '?'}, {0xFE, '?'},
    };
    for (const Pair &p : toOem)
        EXPECT_EQ(AnsiToOemByte(p.from), p.to) << "ANSI " << std::hex << int(p.from);
    const Pair toAnsi[] = {
        {0xB3, '|'}, {0xBA, '|'}, {0xC4, '-'}, {0xCD, '='}, {0xC5, '+'}, {0xDA, '+'}, {0xBC, '+'},
        {0xE0, 'a'}, {0xE3, 'p'}, {0xF9, 0xB7}, {0xA9, 0xAC}, {0xF2, '>'}, {0xB0, '?'}, {0xDB, '?'},
    };
    for (const Pair &p : toAnsi)
        EXPECT_EQ(OemToAnsiByte(p.from), p.to) << "OEM " << std::hex << int(p.from);
}

TEST(CodePage, TablesAgreeWithAnIndependentPeer)
{
    for (auto [cp, codec] : {std::pair{kCp437, "cp437"}, std::pair{kCp1252, "cp1252"}}) {
        std::vector<int> peer = PeerTable(codec);
        if (peer.size() != 256)
            GTEST_SKIP() << "python3 not available";
        for (int b = 0; b < 256; ++b) {
            char c = char(b);
            char16_t w = 0;
            // Asserted, not expected, since a failed call would leave w without the character to
            // compare.
            ASSERT_EQ(MultiByteToWideChar(cp, 0, &c, 1, &w, 1), 1);
            EXPECT_EQ(int(w), peer[std::size_t(b)]) << codec << " byte " << b;
        }
    }
}

TEST(CodePage, AllBytesMapAndExactOnesRoundTrip)
{
    // A byte whose character exists in the other page must come back
    // unchanged; the others take a best fit. Count both kinds: 182 of the
    // ANSI characters exist in the OEM page and as many OEM characters in ANSI.
    int ansiExact = 0, oemExact = 0;
    for (int b = 0; b < 256; ++b) {
        char a = char(b);
        char16_t u = 0;
        MultiByteToWideChar(kCp1252, 0, &a, 1, &u, 1);
        char o = 0;
        bool used = false;
        // With best fits disallowed, used tells whether the other page has exactly this character.
        // ANSI 0xFC goes through U+00FC to OEM 0x81 and counts; 0xC0 has no OEM counterpart, sets
        // used and is left out.
        WideCharToMultiByte(kCp437, kWcNoBestFitChars, &u, 1, &o, 1, nullptr, &used);
        if (!used) {
            ++ansiExact;
            EXPECT_EQ(AnsiToOemByte(std::uint8_t(b)), std::uint8_t(o));
            EXPECT_EQ(OemToAnsiByte(AnsiToOemByte(std::uint8_t(b))), b) << "ANSI byte " << b;
        }
        // The same byte value is now read as an OEM byte. used needs no reset, as the next
        // conversion writes it whether or not a default was needed.
        MultiByteToWideChar(kCp437, 0, &a, 1, &u, 1);
        WideCharToMultiByte(kCp1252, kWcNoBestFitChars, &u, 1, &o, 1, nullptr, &used);
        if (!used) {
            ++oemExact;
            EXPECT_EQ(AnsiToOemByte(OemToAnsiByte(std::uint8_t(b))), b) << "OEM byte " << b;
        }
    }
    // The totals are equal because an exact pair is found once from each side. The other 74 bytes
    // of each page take a best fit or '?'.
    EXPECT_EQ(ansiExact, 182);
    EXPECT_EQ(oemExact, 182);
}

TEST(CodePage, CharToOemFamily)
{
    // NUL-terminated, in place.
    char text[] = "M\xFCller \xC0 la carte";
    // Source and target may be the same array because each byte becomes exactly one byte.
    ASSERT_TRUE(CharToOem(text, text));
    EXPECT_STREQ(text, "M\x81ller A la carte");
    ASSERT_TRUE(OemToChar(text, text));
    // The capital A with grave was reduced to 'A' on the way to OEM, so converting back cannot
    // restore it.
    EXPECT_STREQ(text, "M\xFCller A la carte");

    // Buffer forms convert exactly len bytes, NULs included, and no more.
    char src[6] = {'\xE9', '\0', '\xFC', 'x', 'y', 'z'};
    char dst[6] = {'-', '-', '-', '-', '-', '-'};
    ASSERT_TRUE(CharToOemBuff(src, dst, 3));
    EXPECT_EQ(std::uint8_t(dst[0]), 0x82);
    EXPECT_EQ(dst[1], '\0');
    EXPECT_EQ(std::uint8_t(dst[2]), 0x81);
    // The fourth byte still holds its filler, which shows that the length limits the write.
    EXPECT_EQ(dst[3], '-');
    ASSERT_TRUE(OemToCharBuff(dst, dst, 3));
    EXPECT_EQ(std::memcmp(dst, src, 3), 0);

    EXPECT_FALSE(CharToOem(nullptr, dst));
    EXPECT_FALSE(OemToCharBuff(src, nullptr, 1));
    EXPECT_EQ(GetAcp(), 1252u);
    EXPECT_EQ(GetOemCp(), 437u);
}

TEST(CodePage, Utf8Decoding)
{
    // Sequences of two, three and four bytes. The last is U+1D11E: less 0x10000 it is 0xD11E,
    // whose upper bits give 0xD834 and whose low ten bits give 0xDD1E.
    EXPECT_EQ(Wide(kCpUtf8, "\xC3\xBC\xE2\x82\xAC\xF0\x9D\x84\x9E"), (std::u16string{0x00FC, 0x20AC, 0xD834, 0xDD1E}));
    struct Bad { const char *bytes; std::u16string replaced; };
    // Each rejected byte gets its own U+FFFD, so the four-byte sequence gives four. Decoding
    // resumes at the next byte, which is why '(' survives after the lone lead byte.
    const Bad bad[] = {
        {"\xC3\x28", {0xFFFD, '('}},                 // missing continuation
        {"\xC0\xAF", {0xFFFD, 0xFFFD}},              // overlong
        {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},  // encoded surrogate
        {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}}, // above U+10FFFF
        {"a\xE2\x82", {'a', 0xFFFD, 0xFFFD}},        // cut short
    };
    for (const Bad &b : bad) {
        EXPECT_EQ(Wide(kCpUtf8, b.bytes), b.replaced) << b.bytes;
        SetLastError(0);
        char16_t out[8];
        // The same bytes under the strict flag make the whole call fail instead of being replaced.
        EXPECT_EQ(MultiByteToWideChar(kCpUtf8, kMbErrInvalidChars, b.bytes, int(std::strlen(b.bytes)), out, 8), 0);
        EXPECT_EQ(GetLastError(), kErrNoUnicodeTranslation);
    }
}

TEST(CodePage, Utf8EncodingAndRoundTrip)
{
    // 0xFFFF is a noncharacter but still a valid code point, so it is encoded in three bytes and
    // must survive the round trip.
    std::u16string w = {'A', 0x00E9, 0x20AC, 0xD834, 0xDD1E, 0xFFFF};
    std::string s = Narrow(kCpUtf8, w);
    EXPECT_EQ(s, "A\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\xEF\xBF\xBF");
    EXPECT_EQ(Wide(kCpUtf8, s), w);

    // A high surrogate with no low one after it has no UTF-8 form. By default it becomes EF BF BD,
    // the encoding of U+FFFD; the strict flag refuses the string.
    std::u16string lone = {'x', 0xD800, 'y'};
    EXPECT_EQ(Narrow(kCpUtf8, lone), "x\xEF\xBF\xBDy");
    SetLastError(0);
    char out[16];
    EXPECT_EQ(WideCharToMultiByte(kCpUtf8, kWcErrInvalidChars, lone.data(), 3, out, 16, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), kErrNoUnicodeTranslation);
    bool used = false;
    EXPECT_EQ(WideCharToMultiByte(kCpUtf8, 0, w.data(), 1, out, 16, "?", nullptr), 0)
        << "a default character has no meaning for UTF-8";
    EXPECT_EQ(WideCharToMultiByte(kCpUtf8, 0, w.data(), 1, out, 16, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), kErrInvalidParameter);
}

TEST(CodePage, SingleByteEncodingWithDefaultAndBestFit)
{
    // Starts as true so that the first EXPECT_FALSE proves the call stores false and does not
    // merely leave the flag alone.
    bool used = true;
    EXPECT_EQ(Narrow(kCpOemCp, u"\u00FC\u00C9", 0, &used), "\x81\x90");
    EXPECT_FALSE(used);
    EXPECT_EQ(Narrow(kCpOemCp, u"\u00C0", 0, &used), "A") << "best fit";
    EXPECT_FALSE(used) << "a best fit is not the default character";
    EXPECT_EQ(Narrow(kCpOemCp, u"\u00C0", kWcNoBestFitChars, &used), "?");
    EXPECT_TRUE(used);
    EXPECT_EQ(Narrow(kCpAcp, u"\u4E2D", 0, &used, "*"), "*");
    EXPECT_TRUE(used);
    // The euro sign has a place in page 1252 at 0x80. The two units of the surrogate pair yield a
    // single '?', and that one replacement is enough to set used.
    EXPECT_EQ(Narrow(kCp1252, u"\u20AC\U0001D11E", 0, &used), "\x80?") << "a surrogate pair is one character";
    EXPECT_TRUE(used);
}

TEST(CodePage, LengthsBuffersAndArguments)
{
    // -1 counts and converts the terminating NUL.
    EXPECT_EQ(MultiByteToWideChar(kCp1252, 0, "ab", -1, nullptr, 0), 3);
    // Filled with ones so that a zero in w[2] can only come from the converted terminator.
    char16_t w[3] = {1, 1, 1};
    EXPECT_EQ(MultiByteToWideChar(kCp1252, 0, "ab", -1, w, 3), 3);
    EXPECT_EQ(w[2], 0);
    EXPECT_EQ(WideCharToMultiByte(kCp437, 0, u"ab", -1, nullptr, 0, nullptr, nullptr), 3);

    SetLastError(0);
    // Three units do not fit in two, so the result is 0, not a partial count.
    EXPECT_EQ(MultiByteToWideChar(kCp1252, 0, "abc", 3, w, 2), 0);
    EXPECT_EQ(GetLastError(), kErrInsufficientBuffer);
    char n[2];
    EXPECT_EQ(WideCharToMultiByte(kCp1252, 0, u"abc", 3, n, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), kErrInsufficientBuffer);

    struct Bad { std::uint32_t cp; const char *src; int len; std::uint32_t flags; plat::ErrorCode err; };
    // Covers a page that is not supported, a length of zero, a negative length other than -1, a
    // null source, and flags that the given page does not accept.
    const Bad bad[] = {
        {850, "a", 1, 0, kErrInvalidParameter},
        {kCp1252, "a", 0, 0, kErrInvalidParameter},
        {kCp1252, "a", -2, 0, kErrInvalidParameter},
        {kCp1252, nullptr, 1, 0, kErrInvalidParameter},
        {kCpUtf8, "a", 1, kMbPrecomposed, kErrInvalidFlags},
        {kCp437, "a", 1, 0x100, kErrInvalidFlags},
    };
    for (const Bad &b : bad) {
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(b.cp, b.flags, b.src, b.len, w, 3), 0) << b.cp << "/" << b.len;
        EXPECT_EQ(GetLastError(), b.err) << b.cp << "/" << b.len;
    }
    SetLastError(0);
    // A null target is allowed only with size 0, where it asks for the length; with a size of 4 it
    // is an error.
    EXPECT_EQ(WideCharToMultiByte(kCp1252, 0, u"a", 1, nullptr, 4, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), kErrInvalidParameter);
}
