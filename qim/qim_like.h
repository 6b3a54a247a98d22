// The SQL engine's one pattern matcher: LIKE and NOT LIKE of statements, the
// name patterns of the catalogue functions and system procedures, and the
// storage layer's table-name enumeration.
//
// '%' matches any run of characters (none included), '_' exactly one; a
// character is one byte, or two for a lead byte of the system's multi-byte
// code page. Trailing blanks of the text and of the pattern never take part.
// The escape character (0 none, 1 the backslash) makes the next pattern
// character literal. Without the case-sensitive flag single-byte characters
// compare through the ANSI character set's case map, in every shape of
// pattern alike.
//
// The matcher does not recurse: it keeps one resumption point for the last
// '%' it passed, so its work is at most the product of the two lengths
// whatever the number of '%' signs, and it needs no stack beyond its frame.
#pragma once
#include <cstdint>

// Lengths: a byte count, -3 for a NUL-terminated text (measured), -1 for an
// empty text; any other negative length answers no match.
// -> 1 when the text matches the pattern, else 0.
int QimLike(std::uint8_t ucEscape, const char *pszText, std::int32_t lTextLength, const char *pszPattern,
            std::int32_t lPatternLength, bool bCaseSensitive);
// The general matcher behind QimLike, for every pattern shape.
int QimLikeMatch(std::uint8_t ucEscape, const char *pszText, std::int32_t lTextLength, const char *pszPattern,
                 std::int32_t lPatternLength, bool bCaseSensitive);
// The shape test of QimLike over the trimmed pattern.
void QimAnalyzeLikePattern(const char *pszPattern, std::int32_t lLength, bool *pbLeadingPercent,
                           bool *pbTrailingPercent, bool *pbInnerWildcard);

// Lead bytes of the system's multi-byte code page (null: single-byte, the
// default for the server's ANSI code page). For tests and a DBCS locale.
using QIM_LEAD_BYTE_TEST = bool (*)(std::uint8_t ucByte);
void QimSetLeadByteTest(QIM_LEAD_BYTE_TEST pfnTest);
