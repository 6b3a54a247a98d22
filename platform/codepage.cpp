#include "platform/codepage.h"

#include "platform/lasterror.h"

#include <iconv.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace plat {

namespace {

// Best-fit stand-ins for characters that one of the two single-byte pages
// lacks: the nearest character by look. Entries whose stand-in is missing
// too end as "?". Section and pilcrow go to the positions where the OEM
// page shows those glyphs (0x15, 0x14), as DOS programs display them.
struct BestFit {
    char16_t from;
    char16_t to;
};
const BestFit kBestFit[] = {
    // Latin letters: drop the accent or stroke.
    {0x00C0, 'A'}, {0x00C1, 'A'}, {0x00C2, 'A'}, {0x00C3, 'A'},
    {0x00C8, 'E'}, {0x00CA, 'E'}, {0x00CB, 'E'},
    {0x00CC, 'I'}, {0x00CD, 'I'}, {0x00CE, 'I'}, {0x00CF, 'I'},
    {0x00D0, 'D'}, {0x00D2, 'O'}, {0x00D3, 'O'}, {0x00D4, 'O'}, {0x00D5, 'O'}, {0x00D8, 'O'},
    {0x00D9, 'U'}, {0x00DA, 'U'}, {0x00DB, 'U'}, {0x00DD, 'Y'},
    {0x00E3, 'a'}, {0x00F0, 'd'}, {0x00F5, 'o'}, {0x00F8, 'o'}, {0x00FD, 'y'},
    {0x0152, 'O'}, {0x0153, 'o'}, {0x0160, 'S'}, {0x0161, 's'}, {0x0178, 'Y'}, {0x017D, 'Z'}, {0x017E, 'z'},
    // Punctuation and signs.
    {0x00A6, '|'}, {0x00A7, 0x0015}, {0x00A8, '"'}, {0x00A9, 'c'}, {0x00AD, '-'}, {0x00AE, 'R'},
    {0x00AF, '-'}, {0x00B3, '3'}, {0x00B4, '\''}, {0x00B6, 0x0014}, {0x00B8, ','}, {0x00B9, '1'},
    {0x00D7, 'x'}, {0x02C6, '^'}, {0x02DC, '~'},
    {0x2013, '-'}, {0x2014, '-'}, {0x2018, '\''}, {0x2019, '\''}, {0x201A, ','}, {0x201C, '"'},
    {0x201D, '"'}, {0x201E, '"'}, {0x2020, '+'}, {0x2021, '+'}, {0x2022, 0x2219}, {0x2026, '.'},
    {0x2030, '%'}, {0x2039, '<'}, {0x203A, '>'}, {0x2122, 'T'},
    // OEM graphics and Greek letters.
    {0x20A7, 'P'}, {0x2310, 0x00AC}, {0x2219, 0x00B7}, {0x207F, 'n'},
    {0x0393, 'G'}, {0x0398, 'T'}, {0x03A3, 'S'}, {0x03A6, 'F'}, {0x03A9, 'O'},
    {0x03B1, 'a'}, {0x03B4, 'd'}, {0x03B5, 'e'}, {0x03C0, 'p'}, {0x03C3, 's'}, {0x03C4, 't'}, {0x03C6, 'f'},
    {0x221A, 'v'}, {0x221E, '8'}, {0x2229, 'n'}, {0x2248, '~'}, {0x2261, '='}, {0x2264, '<'}, {0x2265, '>'},
    {0x2500, '-'}, {0x2502, '|'}, {0x2550, '='}, {0x2551, '|'},
};

char16_t BestFitOf(char16_t u)
{
    for (const BestFit &b : kBestFit)
        if (b.from == u)
            return b.to;
    // Box drawing corners and junctions.
    if (u >= 0x2500 && u <= 0x257F)
        return '+';
    return 0;
}

// One single-byte page in both directions. toUni has an entry for every byte; fromUni is indexed
// by a UTF-16 unit and uses a 16-bit signed type so that it can hold 0 to 255 as well as -1.
struct SingleBytePage {
    char16_t toUni[256];
    std::vector<std::int16_t> fromUni; // 65536 entries, -1 = none

    void Build(const char *iconvName)
    {
        fromUni.assign(65536, -1);
        // If iconv does not know the page, the loop still fills the table, with every byte
        // standing for the code point of the same number.
        iconv_t cd = iconv_open("UTF-16LE", iconvName);
        for (int b = 0; b < 256; ++b) {
            char16_t u = char16_t(b); // undefined bytes pass through, as the Windows tables do
            if (cd != iconv_t(-1)) {
                char in[1] = {char(b)};
                unsigned char out[8];
                char *ip = in, *op = reinterpret_cast<char *>(out);
                size_t il = 1, ol = sizeof out;
                // Resets the converter, so that state left by one byte, such as after a failed
                // conversion, cannot affect the next.
                iconv(cd, nullptr, nullptr, nullptr, nullptr);
                // Only a result of exactly one UTF-16 unit is taken; anything else keeps the
                // pass-through value.
                if (iconv(cd, &ip, &il, &op, &ol) != size_t(-1) && sizeof out - ol == 2)
                    u = char16_t(out[0] | (out[1] << 8));
            }
            toUni[b] = u;
        }
        // Going down from 255 lets lower bytes overwrite higher ones, so the lowest byte wins when
        // several share a character.
        if (cd != iconv_t(-1))
            iconv_close(cd);
        // Reverse map: the first byte of a character wins.
        for (int b = 255; b >= 0; --b)
            fromUni[toUni[b]] = std::int16_t(b);
    }

    // -1 when the page has no such character, not even by best fit.
    int Encode(char16_t u, bool bestFit) const
    {
        int r = fromUni[u];
        if (r >= 0 || !bestFit)
            return r;
        char16_t f = BestFitOf(u);
        if (!f)
            return -1;
        r = fromUni[f];
        if (r < 0) {
            char16_t g = BestFitOf(f);
            if (g)
                r = fromUni[g];
        }
        return r;
    }
};

// Both pages with the byte-to-byte maps between them. The maps are lossy: ANSI 0xC0 (A grave) is
// not in the OEM page, becomes 'A' (0x41), and stays 'A' on the way back.
struct Tables {
    SingleBytePage ansi, oem;
    std::uint8_t ansiToOem[256];
    std::uint8_t oemToAnsi[256];
};

const Tables &GetTables()
{
    // A function-local static is initialized once even when several threads arrive together. The
    // tables are never freed, so they stay usable while other static objects are being destroyed.
    static Tables *t = [] {
        auto *p = new Tables;
        p->ansi.Build("CP1252");
        p->oem.Build("IBM437");
        for (int b = 0; b < 256; ++b) {
            // Both pages must be built by now, since each map decodes with one page and encodes
            // with the other. ANSI 0xE9 (e acute), for example, goes through U+00E9 to OEM 0x82.
            int o = p->oem.Encode(p->ansi.toUni[b], true);
            p->ansiToOem[b] = std::uint8_t(o >= 0 ? o : '?');
            int a = p->ansi.Encode(p->oem.toUni[b], true);
            p->oemToAnsi[b] = std::uint8_t(a >= 0 ? a : '?');
        }
        return p;
    }();
    return *t;
}

// Returns null for UTF-8 as well as for unknown pages, so callers must handle UTF-8 before they
// use the result.
const SingleBytePage *PageOf(std::uint32_t cp)
{
    switch (cp) {
    case kCpAcp: case kCp1252: return &GetTables().ansi;
    case kCpOemCp: case kCp437: return &GetTables().oem;
    default: return nullptr;
    }
}

bool IsKnownPage(std::uint32_t cp) { return cp == kCpUtf8 || PageOf(cp) != nullptr; }

// Appends the UTF-16 form of UTF-8 text. False on an invalid sequence when
// strict; otherwise each bad byte becomes U+FFFD.
bool DecodeUtf8(const unsigned char *s, std::size_t n, bool strict, std::u16string &out)
{
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out.push_back(char16_t(c));
            ++i;
            continue;
        }
        int len = 0;
        std::uint32_t cp = 0, min = 0;
        // The lead byte gives the length and the first payload bits; min is the smallest code
        // point that needs that length. A stray continuation byte matches none of these and leaves
        // len at 0.
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
        // The length is checked against the end of the input before any continuation byte is read.
        bool ok = len != 0 && i + std::size_t(len) <= n;
        for (int k = 1; ok && k < len; ++k) {
            unsigned char d = s[i + std::size_t(k)];
            if ((d & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (d & 0x3F);
        }
        // Rejects overlong forms, values beyond Unicode and encoded surrogates. C0 80, for
        // example, decodes to 0, which is below the two-byte minimum of 0x80.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            if (strict)
                return false;
            out.push_back(char16_t(0xFFFD));
            // Only one byte is skipped, so decoding resumes at the very next one: a cut-off E2 82
            // gives two U+FFFD.
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // Splits the value into two 10-bit halves: U+1F600 leaves 0xF600, which gives D83D and
            // DE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
        i += std::size_t(len);
    }
    return true;
}

// Appends one code point in its shortest form, for example U+20AC as E2 82 AC. It checks nothing
// itself; EncodeUtf8 replaces lone surrogates before calling it.
void PutUtf8(std::uint32_t cp, std::string &out)
{
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// Joins surrogate pairs into one code point before encoding, so D83D DE00 becomes the four bytes
// of U+1F600. A lone surrogate fails the call when strict and otherwise becomes U+FFFD; after a
// failure, out still holds the text converted so far.
bool EncodeUtf8(const char16_t *s, std::size_t n, bool strict, std::string &out)
{
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t u = s[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            std::uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (std::uint32_t(s[i + 1]) - 0xDC00);
            PutUtf8(cp, out);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            if (strict)
                return false;
            PutUtf8(0xFFFD, out);
        } else {
            PutUtf8(u, out);
        }
    }
    return true;
}

} // namespace

// The two pages are fixed and do not follow the host's locale.
std::uint32_t GetAcp() { return kCp1252; }
std::uint32_t GetOemCp() { return kCp437; }

std::uint8_t AnsiToOemByte(std::uint8_t c) { return GetTables().ansiToOem[c]; }
std::uint8_t OemToAnsiByte(std::uint8_t c) { return GetTables().oemToAnsi[c]; }

namespace {

// dst[i] = table[src[i]] for len bytes; src and dst may be one buffer.
bool MapBuffer(const std::uint8_t *table, const char *src, char *dst, std::uint32_t len)
{
    if (!src || !dst) {
        SetLastError(kErrInvalidParameter);
        return false;
    }
    for (std::uint32_t i = 0; i < len; ++i)
        dst[i] = char(table[std::uint8_t(src[i])]);
    return true;
}

} // namespace

bool CharToOemBuff(const char *src, char *dst, std::uint32_t len)
{
    return MapBuffer(GetTables().ansiToOem, src, dst, len);
}

bool OemToCharBuff(const char *src, char *dst, std::uint32_t len)
{
    return MapBuffer(GetTables().oemToAnsi, src, dst, len);
}

bool CharToOem(const char *src, char *dst)
{
    if (!src || !dst) {
        SetLastError(kErrInvalidParameter);
        return false;
    }
    // The length includes the NUL, which both pages map to itself, so the result is terminated.
    // dst needs as many bytes as src, terminator included.
    return CharToOemBuff(src, dst, std::uint32_t(std::strlen(src) + 1));
}

bool OemToChar(const char *src, char *dst)
{
    if (!src || !dst) {
        SetLastError(kErrInvalidParameter);
        return false;
    }
    return OemToCharBuff(src, dst, std::uint32_t(std::strlen(src) + 1));
}

int MultiByteToWideChar(std::uint32_t codePage, std::uint32_t flags, const char *src, int srcLen, char16_t *dst,
                        int dstLen)
{
    // An empty input is an error here, so a return of 0 always means failure and never an empty
    // result.
    if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (!dst && dstLen > 0)) {
        SetLastError(kErrInvalidParameter);
        return 0;
    }
    if (!IsKnownPage(codePage)) {
        SetLastError(kErrInvalidParameter);
        return 0;
    }
    // UTF-8 accepts only the invalid-character flag; the single-byte pages also accept the
    // precomposed flag.
    if (codePage == kCpUtf8 ? (flags & ~kMbErrInvalidChars) != 0
                            : (flags & ~(kMbPrecomposed | kMbErrInvalidChars)) != 0) {
        SetLastError(kErrInvalidFlags);
        return 0;
    }
    // With -1 the terminator is converted and counted too; with an explicit length, no NUL is
    // added.
    std::size_t n = srcLen == -1 ? std::strlen(src) + 1 : std::size_t(srcLen);
    std::u16string out;
    // No input byte yields more than one UTF-16 unit (four UTF-8 bytes give two), so n units are
    // enough.
    out.reserve(n);
    if (codePage == kCpUtf8) {
        if (!DecodeUtf8(reinterpret_cast<const unsigned char *>(src), n, (flags & kMbErrInvalidChars) != 0, out)) {
            SetLastError(kErrNoUnicodeTranslation);
            return 0;
        }
    } else {
        // PageOf cannot return null here, because unknown pages and UTF-8 have already been dealt
        // with.
        const SingleBytePage *p = PageOf(codePage);
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(p->toUni[std::uint8_t(src[i])]);
    }
    // A zero dstLen asks for the needed size in UTF-16 units. It comes after the conversion, so
    // invalid input is reported by the size query as well.
    if (dstLen == 0)
        return int(out.size());
    if (out.size() > std::size_t(dstLen)) {
        SetLastError(kErrInsufficientBuffer);
        return 0;
    }
    std::memcpy(dst, out.data(), out.size() * sizeof(char16_t));
    return int(out.size());
}

int WideCharToMultiByte(std::uint32_t codePage, std::uint32_t flags, const char16_t *src, int srcLen, char *dst,
                        int dstLen, const char *defaultChar, bool *usedDefault)
{
    if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (!dst && dstLen > 0)) {
        SetLastError(kErrInvalidParameter);
        return 0;
    }
    if (!IsKnownPage(codePage)) {
        SetLastError(kErrInvalidParameter);
        return 0;
    }
    std::size_t n = 0;
    if (srcLen == -1) {
        while (src[n])
            ++n;
        ++n;
    } else {
        n = std::size_t(srcLen);
    }
    std::string out;
    out.reserve(n);
    if (codePage == kCpUtf8) {
        // The default character and its report belong to the single-byte pages; with UTF-8,
        // passing either one is an error.
        if (defaultChar || usedDefault) {
            SetLastError(kErrInvalidParameter);
            return 0;
        }
        if ((flags & ~kWcErrInvalidChars) != 0) {
            SetLastError(kErrInvalidFlags);
            return 0;
        }
        if (!EncodeUtf8(src, n, (flags & kWcErrInvalidChars) != 0, out)) {
            SetLastError(kErrNoUnicodeTranslation);
            return 0;
        }
    } else {
        if ((flags & ~(kWcNoBestFitChars | kWcErrInvalidChars)) != 0) {
            SetLastError(kErrInvalidFlags);
            return 0;
        }
        const SingleBytePage *p = PageOf(codePage);
        const bool bestFit = (flags & kWcNoBestFitChars) == 0;
        const char dflt = defaultChar ? *defaultChar : '?';
        bool used = false;
        for (std::size_t i = 0; i < n; ++i) {
            char16_t u = src[i];
            // A surrogate pair is one character the page cannot have.
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF)
                ++i;
            // After a pair, u still holds the high surrogate, so the whole pair yields a single
            // default character, just as a lone surrogate does.
            int b = (u >= 0xD800 && u <= 0xDFFF) ? -1 : p->Encode(u, bestFit);
            if (b < 0) {
                out.push_back(dflt);
                // Set only when the default character is used, not for a best fit: U+2265 to 1252
                // gives '>' and leaves it false, but with best fit turned off it gives the default
                // and sets it.
                used = true;
            } else {
                out.push_back(char(b));
            }
        }
        // Reported before the size checks, so a size query or a buffer that is too small still
        // fills it in.
        if (usedDefault)
            *usedDefault = used;
    }
    if (dstLen == 0)
        return int(out.size());
    if (out.size() > std::size_t(dstLen)) {
        SetLastError(kErrInsufficientBuffer);
        return 0;
    }
    std::memcpy(dst, out.data(), out.size());
    return int(out.size());
}

} // namespace plat
