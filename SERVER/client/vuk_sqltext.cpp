// The SQL text scanner.
#include "client/vuk_sqltext.h"

#include <cstring>
#include <vector>

namespace {

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
// What ends a colon that is not followed by a name.
bool IsBreak(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsNameChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// After the quote at p: just past its closing quote, or null.
const char *AfterLiteral(const char *p)
{
    const char *q = std::strchr(p + 1, *p);
    return q ? q + 1 : nullptr;
}

// Just past the line feed that ends the line, or the NUL.
char *AfterLine(char *p)
{
    while (*p && *p != '\n') ++p;
    return *p ? p + 1 : p;
}

// Just past the "*/" that closes a block comment, or null. (A plain walk:
// the text may be long and each comment is searched from where it starts.)
char *CommentEnd(char *p)
{
    for (; *p; ++p)
        if (p[0] == '*' && p[1] == '/') return p + 2;
    return nullptr;
}

void Blank(char *p, const char *pEnd)
{
    while (p < pEnd) *p++ = ' ';
}

// An escape turned to "~~" at both ends: where it opens and just past where
// it closes.
struct ESCAPE {
    char *pOpen;
    char *pEnd;
};

char *NextItem(char *p, char **ppEnd, std::vector<ESCAPE> *pEscapes)
{
    for (;;) {
        const char c = *p;
        if (!c) {
            *ppEnd = p;
            return nullptr;
        }
        if (c == '?') {
            *ppEnd = p + 1;
            return p;
        }
        if (c == ':') {
            if (p[1] == '"') {
                if (char *q = std::strchr(p + 2, '"')) {
                    *ppEnd = q + 1;
                    return p;
                }
                ++p; // no closing quote: not a marker
                continue;
            }
            char *q = p + 1;
            while (IsNameChar(*q)) ++q;
            if (q > p + 1 || *q == 0 || IsBreak(*q)) {
                *ppEnd = q; // a name, or the colon alone
                return p;
            }
            // "::", ":=" and the like are no markers: skip the word.
            while (*q && !IsBreak(*q)) ++q;
            p = q;
            continue;
        }
        if (c == '/' && p[1] == '/') {
            *ppEnd = AfterLine(p + 2);
            return p;
        }
        if (c == '\'' || c == '"') {
            if (const char *q = AfterLiteral(p)) {
                *ppEnd = const_cast<char *>(q);
                return p;
            }
            ++p;
            continue;
        }
        if (c == '/' && p[1] == '*') {
            if (char *q = CommentEnd(p + 2)) {
                *ppEnd = q;
                return p;
            }
            p += 2;
            continue;
        }
        if (c == '-' && p[1] == '-') {
            if (char *q = VukMatchEscape(p)) {
                p[0] = p[1] = '~';
                q[-2] = q[-1] = '~';
                pEscapes->push_back({p, q});
                p += 2; // the content is scanned as SQL
                continue;
            }
            *ppEnd = AfterLine(p + 2);
            return p;
        }
        ++p;
    }
}

} // namespace

const char *VukMatchEscape(const char *pszAt)
{
    if (!pszAt) return nullptr;
    const char c = pszAt[0];
    if (c == 0 || pszAt[1] != c) return nullptr;
    const char *p = pszAt + 2;
    while (IsWhite(*p)) ++p;
    if (*p != '(') return nullptr;
    ++p;
    while (IsWhite(*p)) ++p;
    if (*p != '*') return nullptr;
    ++p;
    while (*p) {
        if (*p == '\'' || *p == '"') {
            p = AfterLiteral(p);
            if (!p) return nullptr;
            continue;
        }
        if (*p == '*') {
            const char *q = p + 1;
            while (IsWhite(*q)) ++q;
            if (*q == ')') {
                ++q;
                while (IsWhite(*q)) ++q;
                if (q[0] == c && q[1] == c) return q + 2;
            }
        }
        ++p;
    }
    return nullptr;
}

char *VukMatchEscape(char *pszAt) { return const_cast<char *>(VukMatchEscape(static_cast<const char *>(pszAt))); }

char *VukNextSqlItem(char *pszText, char **ppszEnd, bool *pbEscape)
{
    std::vector<ESCAPE> escapes;
    char *pItem = NextItem(pszText, ppszEnd, &escapes);
    if (!escapes.empty() && pbEscape) *pbEscape = true;
    return pItem;
}

void VukScanSqlText(char *pszText, bool bMarkersOnly)
{
    if (!pszText) return;
    std::vector<ESCAPE> escapes;
    char *pStart = pszText;
    for (;;) {
        char *pEnd = nullptr;
        char *pItem = NextItem(pStart, &pEnd, &escapes);
        if (!pItem) {
            if (bMarkersOnly) Blank(pStart, pEnd);
            break;
        }
        const bool bMarker = *pItem == '?' || *pItem == ':';
        const bool bLiteral = *pItem == '\'' || *pItem == '"';
        if (bMarkersOnly) {
            Blank(pStart, bMarker ? pItem : pEnd);
        } else if (*pItem == ':') {
            *pItem = '?';
            Blank(pItem + 1, pEnd);
        } else if (!bMarker && !bLiteral) {
            Blank(pItem, pEnd); // a comment
        }
        pStart = pEnd;
    }
    if (bMarkersOnly) return;
    // Only the escapes this scan marked get their dashes back: a "~~" that
    // the text itself holds (in a literal, say) stays as written. A closing
    // pair that a comment inside the escape blanked stays blank.
    for (const ESCAPE &e : escapes) {
        e.pOpen[0] = e.pOpen[1] = '-';
        if (e.pEnd[-2] == '~' && e.pEnd[-1] == '~') e.pEnd[-2] = e.pEnd[-1] = '-';
    }
}
