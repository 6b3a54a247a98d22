// Word splitting of content orders (fts_words.h).
#include "index/fts_words.h"

#include <algorithm>
#include <cstring>

#include "table/charset.h"

void FtsInitWordList(FTS_WORDLIST *pst) { *pst = FTS_WORDLIST{}; }
void FtsFreeWordList(FTS_WORDLIST *pst) { *pst = FTS_WORDLIST{}; }

INTERNAL_ERROR FtsSetText(const char *pszText, std::uint32_t ulLength, FTS_WORDLIST *pst)
{
    // The old views point into vText, so they go before the buffer is refilled.
    pst->vWords.clear();
    // The extra zero byte lets FtsCutToken end a word that runs to the end of the text: for a text
    // of 5 bytes that is index 5.
    pst->vText.assign(std::size_t(ulLength) + 1, 0);
    if (ulLength && pszText) std::memcpy(pst->vText.data(), pszText, ulLength);
    pst->ulTextLength = ulLength;
    return 0;
}

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

bool IsNoise(const FTS_DESCRIPTOR &d, const char *pszWord)
{
    // The binary search works only on a list sorted by the same IntrnCompareText order, and
    // pszWord must be zero-terminated, which FtsCutToken sees to before it calls.
    std::size_t lo = 0, hi = d.vNoiseWords.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        const int c = IntrnCompareText(d.ucAnsi, d.vNoiseWords[mid].c_str(), pszWord);
        if (c == 0) return true;
        if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    return false;
}

} // namespace

bool FtsNextToken(const char *t, std::uint32_t n, const FTS_DESCRIPTOR &d, std::uint32_t *pulPos,
                  std::uint32_t *pulStart)
{
    const auto delim = [&](char c) { return d.aucDelimiter[static_cast<unsigned char>(c)] != 0; };
    std::uint32_t pos = *pulPos;
    while (pos < n && delim(t[pos])) ++pos;
    // *pulStart is left alone here, and a further call from this position gives false again.
    if (pos >= n) return *pulPos = pos, false;
    const std::uint32_t start = pos;
    while (pos < n) {
        const char c = t[pos];
        if (delim(c)) {
            // Both neighbours must be digits: "1,234.5" stays one word, while "12, 13" ends at the
            // comma.
            if (d.sProtectNumbers && (c == ',' || c == '.') && pos > start && Digit(t[pos - 1]) && pos + 1 < n &&
                Digit(t[pos + 1])) {
                ++pos;
                continue;
            }
            break;
        }
        ++pos;
    }
    *pulStart = start;
    *pulPos = pos;
    return true;
}

bool FtsCutToken(bool bCut, bool bUseMin, bool bUseNoise, const FTS_DESCRIPTOR &d, char *t, std::uint32_t b,
                 std::uint32_t len, std::string_view *psv)
{
    const std::uint32_t ulMin = bUseMin ? d.ulMinWordLength : 0;
    // The kept bytes slide left, so w never passes i. With '-' dropped, "co-op" becomes "coop" and
    // len falls from 5 to 4; the length is tested again below.
    if (len >= ulMin && !d.strDrop.empty()) {
        std::uint32_t w = b;
        for (std::uint32_t i = b; i < b + len; ++i)
            if (!d.aucDrop[static_cast<unsigned char>(t[i])]) t[w++] = t[i];
        len = w - b;
    }
    // One strip can take the word below the minimum, which rejects it: with a minimum of 3 and '('
    // conditional, "(ab" becomes "ab" and is skipped.
    while (len > 0 && len >= ulMin && d.aucConditional[static_cast<unsigned char>(t[b])]) {
        ++b;
        --len;
    }
    while (len > 0 && len >= ulMin && d.aucConditional[static_cast<unsigned char>(t[b + len - 1])]) --len;
    if (len == 0 || len < ulMin) return false;
    // The byte behind the word is a delimiter already passed, or a
    // character moved or stripped: zero ends the word there.
    t[b + len] = 0;
    if (!d.usCaseSensitive) IntrnLowerN(d.ucAnsi, t + b, len);
    // Noise is looked up after folding and before cutting, so the whole word is compared and not
    // its first bytes.
    if (bUseNoise && !d.vNoiseWords.empty() && IsNoise(d, t + b)) return false;
    if (bCut && len > d.ulMaxWordLength) {
        std::memset(t + b + d.ulMaxWordLength, 0, len - d.ulMaxWordLength);
        len = d.ulMaxWordLength;
    }
    *psv = std::string_view(t + b, len);
    return true;
}

INTERNAL_ERROR FtsSplitWords(bool bCut, bool bUseMin, bool bUseNoise, const FTS_DESCRIPTOR &d, FTS_WORDLIST *pst)
{
    pst->vWords.clear();
    // A list that never went through FtsSetText has no terminator byte and fails here, even with
    // length 0.
    if (pst->vText.size() < std::size_t(pst->ulTextLength) + 1) return FTS_ERR_INTERNAL;
    pst->vWords.reserve(pst->ulTextLength / 6 + 1);
    char *t = pst->vText.data();
    const std::uint32_t n = pst->ulTextLength;
    std::uint32_t pos = 0, start = 0;
    std::string_view w;
    while (FtsNextToken(t, n, d, &pos, &start))
        if (FtsCutToken(bCut, bUseMin, bUseNoise, d, t, start, pos - start, &w)) pst->vWords.push_back(w);
    return 0;
}

int FtsCompareWords(std::uint8_t ucAnsi, std::string_view a, std::string_view b)
{
    const std::size_t n = std::min(a.size(), b.size());
    const int c = IntrnCompareByCharset(ucAnsi, a.data(), b.data(), n);
    if (c) return c;
    // Length decides before bytes do, so 0 comes back only for identical words.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int m = std::memcmp(a.data(), b.data(), n);
    return m < 0 ? -1 : (m > 0 ? 1 : 0);
}

std::vector<FTS_WORD_RUN> FtsWordRuns(const FTS_WORDLIST &l, std::uint8_t ucAnsi)
{
    std::vector<std::string_view> v = l.vWords;
    std::sort(v.begin(), v.end(),
              [ucAnsi](std::string_view a, std::string_view b) { return FtsCompareWords(ucAnsi, a, b) < 0; });
    std::vector<FTS_WORD_RUN> r;
    for (std::string_view w : v) {
        // Identical words are neighbours after the sort, so comparing with the last run is enough.
        // The runs point into the list's vText and hold only while that buffer does.
        if (!r.empty() && r.back().sv == w) {
            if (r.back().ulCount < 65535) ++r.back().ulCount;
        } else {
            r.push_back({w, 1});
        }
    }
    return r;
}
