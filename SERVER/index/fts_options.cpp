// Options blocks and descriptors of content orders (fts_options.h).
#include "index/fts_options.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <strings.h>

#include "index/fts_words.h"
#include "platform/byteorder.h"
#include "runtime/alloc.h"
#include "runtime/server_tables.h"
#include "table/charset.h"
#include "table/table_tables.h"

// Moves the settings of a content order between their stored block, a plain options structure and
// the descriptor used for splitting words. A block is read by FtsParseOptionsBlock, passed through
// FtsArgsFromOptions and turned into lookup tables and a sorted noise list by FtsCreateDescriptor;
// FtsFormatOptionsBlock writes the block back in the same layout. The argument structure only
// borrows its texts, so the options must live until the descriptor has been built. Separate
// helpers resolve a field name to a zero-based number and fill in missing connection settings.
const char *const gpszFtsDefaultDelimiters = "\x08\x09\x0A\x0B\x0C\x0D ";
const char *const gpszFtsDefaultDrop = "'\"`";
const char *const gpszFtsDefaultConditional = ",.?!;:@#$%^&()-_";

INTERNAL_ERROR FtsParseOptionsBlock(const std::uint8_t *p, std::uint32_t ulAvailable, FTS_OPTIONS *pst)
{
    *pst = FTS_OPTIONS{};
    // The header must be complete before its version and length fields can be read.
    if (!p || ulAvailable < FTS_BLOCK_HEADER) return FTS_ERR_CORRUPT;
    const std::uint32_t ulVersion = plat::GetU32(p + FTS_OFS_VERSION);
    if (ulVersion >= 2) return FTS_ERR_VERSION;
    const std::uint32_t ulTotal = plat::GetU32(p + FTS_OFS_LENGTH);
    // Once this holds, ulTotal bounds all further reads, and bytes after the block are ignored.
    if (ulTotal < FTS_BLOCK_MIN || ulTotal > FTS_BLOCK_MAX || ulTotal > ulAvailable) return FTS_ERR_CORRUPT;
    pst->ulVersion = ulVersion;
    pst->ulFlags = plat::GetU32(p + FTS_OFS_FLAGS);
    pst->ulMinWordLength = plat::GetU32(p + FTS_OFS_MIN);
    pst->ulMaxWordLength = plat::GetU32(p + FTS_OFS_MAX);
    // This order is part of the block format and must match the array in FtsFormatOptionsBlock.
    std::string *texts[4] = {&pst->strDelimiters, &pst->strNoise, &pst->strDrop, &pst->strConditional};
    std::uint32_t ulPos = FTS_OFS_TEXTS;
    for (std::string *s : texts) {
        // Each item: a length that fits what is left, then that many bytes ending in 0.
        if (ulTotal - ulPos < 4) return FTS_ERR_CORRUPT;
        const std::uint32_t L = plat::GetU32(p + ulPos);
        ulPos += 4;
        // The length includes the closing zero, so 0 is invalid. It is compared with the bytes
        // left rather than added to ulPos, which could wrap, and the last byte is read only after
        // that comparison.
        if (L == 0 || L > ulTotal - ulPos || p[ulPos + L - 1] != 0) return FTS_ERR_CORRUPT;
        // The text ends at its first zero (a zero inside shortens it, as a C text would).
        const char *t = reinterpret_cast<const char *>(p + ulPos);
        s->assign(t, ::strnlen(t, L - 1));
        ulPos += L;
    }
    // The four items must fill the block exactly; padding is therefore counted in the last text.
    if (ulPos != ulTotal) return FTS_ERR_CORRUPT;
    return 0;
}

std::vector<std::uint8_t> FtsFormatOptionsBlock(const FTS_OPTIONS &st)
{
    const std::string *texts[4] = {&st.strDelimiters, &st.strNoise, &st.strDrop, &st.strConditional};
    std::uint32_t ulTotal = FTS_OFS_TEXTS;
    // Each text takes 4 length bytes, its characters and a closing zero.
    for (const std::string *s : texts) ulTotal += 4 + std::uint32_t(s->size()) + 1;
    // The smallest block is 40 bytes: the last text takes the padding zeros.
    const std::uint32_t ulPad = ulTotal < FTS_BLOCK_MIN ? FTS_BLOCK_MIN - ulTotal : 0;
    ulTotal += ulPad;
    // The zero fill supplies the terminators and the padding, so only lengths and characters are
    // written below.
    std::vector<std::uint8_t> v(ulTotal, 0);
    // The version written is 1, whatever st.ulVersion holds.
    plat::PutU32(v.data() + FTS_OFS_VERSION, 1);
    plat::PutU32(v.data() + FTS_OFS_LENGTH, ulTotal);
    plat::PutU32(v.data() + FTS_OFS_FLAGS, st.ulFlags);
    plat::PutU32(v.data() + FTS_OFS_MIN, st.ulMinWordLength);
    plat::PutU32(v.data() + FTS_OFS_MAX, st.ulMaxWordLength);
    std::uint32_t ulPos = FTS_OFS_TEXTS;
    for (int i = 0; i < 4; ++i) {
        // Adding the padding to the last length makes the items end exactly at ulTotal. A
        // two-character text with 3 bytes of padding gets length 6, and the parser still reads two
        // characters because it stops at the first zero.
        const std::uint32_t L = std::uint32_t(texts[i]->size()) + 1 + (i == 3 ? ulPad : 0);
        plat::PutU32(v.data() + ulPos, L);
        std::memcpy(v.data() + ulPos + 4, texts[i]->data(), texts[i]->size());
        ulPos += 4 + L;
    }
    return v;
}

// Translates request bits to the flags kept in the block; 0x300, for example, gives FTS_OPT_CASE
// and FTS_OPT_KEEP_SCORE. Bits not tested here are dropped.
std::uint32_t FtsFlagsFromRequest(std::uint32_t r)
{
    std::uint32_t f = 0;
    if (r & 0x100) f |= FTS_OPT_CASE;
    if (r & 0x80) f |= FTS_OPT_NOT_MAINTAINED;
    if (r & 0x200) f |= FTS_OPT_KEEP_SCORE;
    if (r & 0x400) f |= FTS_OPT_PROTECT_NUMBERS;
    return f;
}

FTS_DESCRIPTOR_ARGS FtsArgsFromOptions(const FTS_OPTIONS &st, std::uint8_t ucAnsi, std::int32_t lFieldNumber)
{
    FTS_DESCRIPTOR_ARGS a;
    a.ulMin = st.ulMinWordLength;
    a.ulMax = st.ulMaxWordLength;
    // This and the three pointers below refer to the strings inside st. Changing or destroying st
    // makes them invalid.
    a.pszDelimiters = st.strDelimiters.c_str();
    a.pszNoise = st.strNoise.c_str();
    a.pszDrop = st.strDrop.c_str();
    a.pszConditional = st.strConditional.c_str();
    a.bCaseSensitive = (st.ulFlags & FTS_OPT_CASE) != 0;
    a.bNotMaintained = (st.ulFlags & FTS_OPT_NOT_MAINTAINED) != 0;
    a.bKeepScore = (st.ulFlags & FTS_OPT_KEEP_SCORE) != 0;
    a.bProtectNumbers = (st.ulFlags & FTS_OPT_PROTECT_NUMBERS) != 0;
    a.ucAnsi = ucAnsi;
    a.lFieldNumber = lFieldNumber;
    return a;
}

void FtsFreeDescriptor(FTS_DESCRIPTOR *pst) { *pst = FTS_DESCRIPTOR{}; }

// The target is cleared first, so the argument texts must not point into the descriptor being
// rebuilt. The texts are copied, and the caller may release them afterwards.
INTERNAL_ERROR FtsCreateDescriptor(const FTS_DESCRIPTOR_ARGS &a, FTS_DESCRIPTOR *pst, std::uint32_t ulConnection)
{
    FtsFreeDescriptor(pst);
    // Only the delimiters are mandatory; the other texts may be null and then count as empty.
    if (!a.pszDelimiters || !*a.pszDelimiters) {
        LOG_ERROR(FTS_ERR_INTERNAL, ulConnection, "empty delimiter text");
        return FTS_ERR_INTERNAL;
    }
    FTS_DESCRIPTOR &d = *pst;
    d.ulMinWordLength = a.ulMin;
    d.ulMaxWordLength = a.ulMax;
    d.usCaseSensitive = a.bCaseSensitive ? 1 : 0;
    d.sNotMaintained = a.bNotMaintained ? 1 : 0;
    d.sKeepScore = a.bKeepScore ? 1 : 0;
    d.sProtectNumbers = a.bProtectNumbers ? 1 : 0;
    d.ucAnsi = a.ucAnsi;
    d.lFieldNumber = a.lFieldNumber;
    d.strDelimiters = a.pszDelimiters;
    d.strNoise = a.pszNoise ? a.pszNoise : "";
    d.strDrop = a.pszDrop ? a.pszDrop : "";
    d.strConditional = a.pszConditional ? a.pszConditional : "";

    if (!d.strNoise.empty()) {
        // Noise words obey the order's minimum length and case rule; they
        // are split on white space only, never cut and never noise-checked.
        FTS_DESCRIPTOR_ARGS w;
        w.ulMin = a.ulMin;
        w.ulMax = 99999;
        w.pszDelimiters = gpszFtsDefaultDelimiters;
        w.bCaseSensitive = a.bCaseSensitive;
        w.ucAnsi = a.ucAnsi;
        FTS_DESCRIPTOR tmp;
        // The nested call builds a temporary descriptor just for splitting the noise text. If it
        // fails, the partly filled target is cleared before the error is returned.
        if (const INTERNAL_ERROR e = FtsCreateDescriptor(w, &tmp, ulConnection)) {
            FtsFreeDescriptor(pst);
            return e;
        }
        FTS_WORDLIST l;
        FtsSetText(d.strNoise.data(), std::uint32_t(d.strNoise.size()), &l);
        FtsSplitWords(false, true, false, tmp, &l);
        // The split words are views, so they are copied into strings that outlive the local word
        // list.
        for (const std::string_view &s : l.vWords) d.vNoiseWords.emplace_back(s);
        const std::uint8_t ucAnsi = a.ucAnsi;
        // Ordered by the text comparison for ucAnsi, not by plain byte value; a search of this
        // list has to use the same order.
        std::sort(d.vNoiseWords.begin(), d.vNoiseWords.end(), [ucAnsi](const std::string &x, const std::string &y) {
            return IntrnCompareText(ucAnsi, x.c_str(), y.c_str()) < 0;
        });
    }

    // The unsigned type matters: bytes from 0x80 up would give negative table indexes with a
    // signed char.
    for (unsigned char c : d.strDelimiters) d.aucDelimiter[c] = 1;
    // A zero byte cannot occur in the delimiter text itself, so it is marked here.
    d.aucDelimiter[0] = 1;
    // With line feed as a delimiter, carriage return becomes one too, so a CR LF line end leaves
    // no stray character on a word.
    if (d.aucDelimiter[0x0A]) d.aucDelimiter[0x0D] = 1;
    for (unsigned char c : d.strDrop) d.aucDrop[c] = 1;
    for (unsigned char c : d.strConditional) d.aucConditional[c] = 1;
    return 0;
}

INTERNAL_ERROR FtsFieldNumber(const OPEN_TABLE &t, const char *pszField, std::int32_t *plField,
                              std::uint32_t ulConnection)
{
    *plField = 0;
    // A null name is accepted and leaves the number at 0, the same value the first field has. Only
    // a name that cannot be found is logged and refused.
    if (!pszField || FtsFindField(t, pszField, plField)) return 0;
    LOG_ERROR(FTS_ERR_INTERNAL, ulConnection, pszField);
    return FTS_ERR_INTERNAL;
}

bool FtsFindField(const OPEN_TABLE &t, const char *pszField, std::int32_t *plField)
{
    // Key expressions may carry blanks around the name.
    std::string name(pszField);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    std::size_t b = 0;
    while (b < name.size() && (name[b] == ' ' || name[b] == '\t')) ++b;
    name.erase(0, b);
    if (t.ucTableType == TBL_TYPE_JXB) {
        // Fields of these tables are addressed as F and a number of one to five digits, in either
        // case; the length limit keeps the conversion within the range of long.
        if (name.size() >= 2 && name.size() <= 6 && (name[0] == 'F' || name[0] == 'f') &&
            std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            const long n = std::strtol(name.c_str() + 1, nullptr, 10);
            // Numbers count from 1 in the name and from 0 in the result: F1 gives 0, while F0 or a
            // number above the field count is not found.
            if (n >= 1 && n <= long(t.usNumFields)) {
                *plField = std::int32_t(n - 1);
                return true;
            }
        }
    } else {
        for (std::uint16_t i = 0; i < t.usNumFields && t.pstColumns; ++i) {
            // The comparison stops at the size of the column's name array. The length test beside
            // it refuses longer names, which could otherwise match on their first characters
            // alone.
            if (::strncasecmp(t.pstColumns[i].acName, name.c_str(), sizeof t.pstColumns[i].acName) == 0 &&
                name.size() < sizeof t.pstColumns[i].acName) {
                *plField = i;
                return true;
            }
        }
    }
    return false;
}

INTERNAL_ERROR FtsConnectionDefaults(USER_ENTRY *u)
{
    // No data dictionary serves full-text properties yet: every missing
    // setting takes the built-in default.
    const char *defaults[3] = {gpszFtsDefaultDelimiters, gpszFtsDefaultDrop, gpszFtsDefaultConditional};
    // The index order is delimiters, drop characters, conditional characters, in both arrays.
    for (int i = 0; i < 3; ++i) {
        // A setting that already has text is kept; null and empty ones are replaced.
        if (u->apszFtsTexts[i] && *u->apszFtsTexts[i]) continue;
        MemFree(u->apszFtsTexts[i]);
        const std::size_t n = std::strlen(defaults[i]) + 1;
        // Each default is copied to allocated memory because a later call may pass the pointer to
        // MemFree. If an allocation fails, the settings filled before it stay in place.
        u->apszFtsTexts[i] = static_cast<char *>(MEM_ALLOC(n));
        if (!u->apszFtsTexts[i]) return FTS_ERR_MEMORY;
        std::memcpy(u->apszFtsTexts[i], defaults[i], n);
    }
    return 0;
}
