// Cutting texts into words by a content order's descriptor. The same rules
// serve indexing, verification, the query parser and CONTAINS, so query
// words and indexed words compare byte for byte.
//
// A word runs between delimiters (with protect numbers a ',' or '.' between
// two digits does not end it); drop characters are removed from inside a
// word that reaches the minimum length; conditional characters are removed
// from its start and then its end while it still reaches the minimum;
// words shorter than the minimum are skipped; unless the order is case
// sensitive the word is folded to lower case; noise words are skipped;
// cutting to the maximum keeps the first maximum bytes. Words are cut out
// of the list's own buffer in place.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/fts_options.h"
#include "runtime/errors.h"

// Movable, not copyable: the words point into the list's own buffer.
struct FTS_WORDLIST {
    FTS_WORDLIST() = default;
    FTS_WORDLIST(FTS_WORDLIST &&) = default;
    FTS_WORDLIST &operator=(FTS_WORDLIST &&) = default;
    FTS_WORDLIST(const FTS_WORDLIST &) = delete;
    FTS_WORDLIST &operator=(const FTS_WORDLIST &) = delete;
    std::vector<char> vText;               // the text, zero-terminated, cut in place
    std::uint32_t ulTextLength = 0;
    std::vector<std::string_view> vWords;  // into vText
};

void FtsInitWordList(FTS_WORDLIST *pst);
void FtsFreeWordList(FTS_WORDLIST *pst);
// Copies the text into the list (zero-terminated) and forgets earlier words.
INTERNAL_ERROR FtsSetText(const char *pszText, std::uint32_t ulLength, FTS_WORDLIST *pst);
// Cuts the list's text into words. With bUseMin off the minimum is 0, with
// bUseNoise off no noise word is removed.
INTERNAL_ERROR FtsSplitWords(bool bCut, bool bUseMin, bool bUseNoise, const FTS_DESCRIPTOR &d, FTS_WORDLIST *pst);
// The two steps of the split, for callers that cut only part of a text.
// The next token from *pulPos: [*pulStart, *pulPos); false at the end.
bool FtsNextToken(const char *t, std::uint32_t n, const FTS_DESCRIPTOR &d, std::uint32_t *pulPos,
                  std::uint32_t *pulStart);
// The word of the token at t + b of len bytes, cut in place (the byte at
// t + b + len is written); false when the token gives no word.
bool FtsCutToken(bool bCut, bool bUseMin, bool bUseNoise, const FTS_DESCRIPTOR &d, char *t, std::uint32_t b,
                 std::uint32_t len, std::string_view *psv);

// The distinct words of a list in the collation order of the descriptor's
// character set, each with how often it occurs (capped at 65,535).
struct FTS_WORD_RUN {
    std::string_view sv;
    std::uint32_t ulCount;
};
std::vector<FTS_WORD_RUN> FtsWordRuns(const FTS_WORDLIST &l, std::uint8_t ucAnsi);
// -1, 0, 1 by the collation of a character set (then by bytes, so that
// words of equal weight stay apart).
int FtsCompareWords(std::uint8_t ucAnsi, std::string_view a, std::string_view b);
