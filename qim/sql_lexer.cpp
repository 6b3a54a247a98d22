// SQL lexer, reserved words and accepters.
#include "qim/sql_lexer.h"

#include <cstring>

#include "qim/sql_parse_work.h"

// Turns SQL text into tokens and offers accepters that each read one expected construct. An
// accepter calls QimScanToken, which skips blanks and comments, chooses a branch by the first
// character and moves the caller's cursor over what it read. The token buffer belongs to the
// caller and is overwritten by the next read, so names and string values are copied into the text
// pool of the node array. A new failure returns its code and hands a detail text to QimSetDetail.
// A bounds failure is also kept in pWork, where it makes later token reads fail at once.
const char *const QIM_RESERVED_WORDS[] = {
    "ADD",       "ALL",    "ALTER",   "AND",     "ANY",    "AS",         "ASC",       "AVG",      "BEGIN",
    "BETWEEN",   "BY",     "CASE",    "COLUMN",  "COMMIT", "CONSTRAINT", "COUNT",     "CREATE",   "DEFAULT",
    "DELETE",    "DESC",   "DISTINCT", "DROP",   "ELSE",   "END",        "EXECUTE",   "EXISTS",   "FALSE",
    "FOR",       "FROM",   "GRANT",   "GROUP",   "HAVING", "IN",         "INDEX",     "INNER",    "INSERT",
    "INTO",      "IS",     "JOIN",    "KEY",     "LEFT",   "LIKE",       "MAX",       "MIN",      "NOT",
    "NULL",      "ON",     "OR",      "ORDER",   "OUTPUT", "OUTER",      "PRIMARY",   "PROCEDURE", "REVOKE",
    "ROLLBACK",  "SELECT", "SET",     "SQL",     "SUM",    "TABLE",      "THEN",      "TO",       "TRANSACTION",
    "TRUE",      "UNION",  "UNIQUE",  "UPDATE",  "USER",   "VALUES",     "VIEW",      "WHEN",     "WHERE",
    "WORK",      nullptr};

namespace {

// Changes ASCII letters only, so the result does not depend on the locale and bytes above 127
// compare as they are.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Characters that end a word (besides blanks and NUL).
bool EndsWord(char c) { return c != 0 && std::strchr("()*+,-./;<=>?{}", c) != nullptr; }

// The count is tested before the byte is read, since p may point just past the text when n is 0.
bool AtEnd(const QIM_CURSOR *c) { return c->n == 0 || *c->p == 0; }

// Does no check of its own: k must not exceed n, or the unsigned count would wrap to a huge value.
void Advance(QIM_CURSOR *c, std::size_t k) {
    c->p += k;
    c->n -= k;
}

// Gives 0 past the end, which matches no character looked for, so callers can look ahead without
// testing the length first.
char Peek(const QIM_CURSOR *c, std::size_t k) { return k < c->n ? c->p[k] : 0; }

// Skips blanks and comments; "--" always counts as a comment here. Used
// between the tokens of the long escape opening.
bool SkipPlain(QIM_CURSOR *c) {
    for (;;) {
        if (AtEnd(c)) return true;
        char ch = *c->p;
        if (IsBlank(ch)) {
            Advance(c, 1);
        } else if ((ch == '-' && Peek(c, 1) == '-') || (ch == '/' && Peek(c, 1) == '/')) {
            while (!AtEnd(c) && *c->p != '\n') Advance(c, 1);
        } else if (ch == '/' && Peek(c, 1) == '*') {
            Advance(c, 2);
            while (!AtEnd(c) && !(*c->p == '*' && Peek(c, 1) == '/')) Advance(c, 1);
            // A block comment without its end makes the opening fail to match; no error is set
            // here, because the caller is only probing.
            if (AtEnd(c)) return false;
            Advance(c, 2);
        } else {
            return true;
        }
    }
}

// Measures the whole word first and compares afterwards, so "vendors" does not match "vendor". The
// cursor moves only on a match.
bool MatchWord(QIM_CURSOR *c, const char *pszWord) {
    std::size_t k = 0;
    while (k < c->n && c->p[k] != 0 && !IsBlank(c->p[k]) && !EndsWord(c->p[k])) ++k;
    std::size_t len = std::strlen(pszWord);
    if (k != len) return false;
    for (std::size_t i = 0; i < len; ++i)
        if (Upper(c->p[i]) != Upper(pszWord[i])) return false;
    Advance(c, k);
    return true;
}

// False when the parse has used too much stack or too many tokens. Calling it also counts one
// token, so it belongs once in each token read.
bool CheckBounds(QIM_STATEMENT *st) {
    if (st->pStackMark != nullptr) {
        const char *here = static_cast<const char *>(__builtin_frame_address(0));
        // The stack grows downwards, so the use is the mark minus this frame's address. The first
        // comparison keeps the difference positive before it becomes unsigned.
        if (st->pStackMark > here && static_cast<std::size_t>(st->pStackMark - here) > QIM_PARSE_STACK_LIMIT) return false;
    }
    // A budget of 0 means no limit, and the tokens are then not counted either.
    if (st->pWork != nullptr && st->pWork->ullBudget != 0 && ++st->pWork->ullTokens > st->pWork->ullBudget) return false;
    return true;
}

std::int32_t Fail(QIM_STATEMENT *st, std::int32_t code, const char *pszDetail) {
    QimSetDetail(st, pszDetail);
    return code;
}

// Needs len to be at most QIM_TOKEN_MAX, as szText has just one byte more for the terminator;
// callers cut longer text before they call.
void SetToken(QIM_TOKEN *t, std::uint16_t kind, const char *p, std::size_t len) {
    t->usKind = kind;
    t->ulLength = len;
    std::memcpy(t->szText, p, len);
    t->szText[len] = 0;
}

}  // namespace

bool QimSameWord(const char *a, const char *b) {
    for (; *a != 0 && *b != 0; ++a, ++b)
        if (Upper(*a) != Upper(*b)) return false;
    // The loop ends at the shorter word's end. The words are the same only if both end there, so
    // "IN" and "INT" differ.
    return *a == *b;
}

// Returns a token kind, not a truth value: both results are non-zero, so callers must compare with
// QIM_TOKEN_KEYWORD or QIM_TOKEN_IDENTIFIER.
std::uint16_t QimIsReservedWord(const char *pszWord) {
    // The null entry at the end of the table stops the search and must stay last.
    for (const char *const *w = QIM_RESERVED_WORDS; *w != nullptr; ++w)
        if (QimSameWord(*w, pszWord)) return QIM_TOKEN_KEYWORD;
    return QIM_TOKEN_IDENTIFIER;
}

bool QimScanLongEscapeOpening(QIM_STATEMENT *, QIM_CURSOR *pCursor) {
    // Works on a copy, so that a mismatch at any point leaves the caller's cursor where it was.
    QIM_CURSOR c = *pCursor;
    while (!AtEnd(&c) && IsBlank(*c.p)) Advance(&c, 1);
    if (!(Peek(&c, 0) == '-' && Peek(&c, 1) == '-')) return false;
    Advance(&c, 2);
    static const char *const kSeq[] = {"(", "*", "vendor", "(", "Microsoft", ")", ",", "product", "(", "ODBC", ")"};
    for (const char *tok : kSeq) {
        // SkipPlain is used and not QimSkipBlanks, because that one calls this function whenever
        // it meets "--".
        if (!SkipPlain(&c)) return false;
        // One-character punctuation is compared directly; the other entries are words and go
        // through MatchWord, which ignores case.
        if (tok[1] == 0 && EndsWord(tok[0])) {
            if (AtEnd(&c) || *c.p != tok[0]) return false;
            Advance(&c, 1);
        } else if (!MatchWord(&c, tok)) {
            return false;
        }
    }
    *pCursor = c;
    return true;
}

// Stops at the next character that begins a token, or at the end of the text, which is no error
// here. Only a block comment without its end fails.
std::int32_t QimSkipBlanks(QIM_STATEMENT *st, QIM_CURSOR *c) {
    for (;;) {
        if (AtEnd(c)) return 0;
        char ch = *c->p;
        if (IsBlank(ch)) {
            Advance(c, 1);
        } else if (ch == '-' && Peek(c, 1) == '-') {
            // "--" begins either a line comment or a long escape. The probe decides without moving
            // the real cursor.
            QIM_CURSOR probe = *c;
            if (QimScanLongEscapeOpening(st, &probe)) return 0;  // left for the lexer as the symbol "--"
            while (!AtEnd(c) && *c->p != '\n') Advance(c, 1);
        } else if (ch == '/' && Peek(c, 1) == '/') {
            while (!AtEnd(c) && *c->p != '\n') Advance(c, 1);
        } else if (ch == '/' && Peek(c, 1) == '*') {
            Advance(c, 2);
            while (!AtEnd(c) && !(*c->p == '*' && Peek(c, 1) == '/')) Advance(c, 1);
            if (AtEnd(c)) return Fail(st, QIM_ERR_UNEXPECTED_END, "Cannot find matching */ for comment.");
            Advance(c, 2);
        } else {
            return 0;
        }
    }
}

// Reads one token. The end of the text is a token of its own kind with result 0, so callers that
// need more text must test for it.
std::int32_t QimScanToken(QIM_STATEMENT *st, QIM_CURSOR *c, QIM_TOKEN *t) {
    // A bounds failure stays in force for the rest of the parse. Without this a caller that
    // backtracks would take it for an ordinary mismatch and go on trying alternatives.
    if (st->pWork != nullptr && st->pWork->lFatal != 0) return st->pWork->lFatal;
    if (!CheckBounds(st)) {
        if (st->pWork != nullptr) st->pWork->lFatal = QIM_ERR_STACK_LIMIT;
        return Fail(st, QIM_ERR_STACK_LIMIT, "Recursion depth exceeded.");
    }
    if (std::int32_t rc = QimSkipBlanks(st, c)) return rc;
    // Taken after the blanks, so it points at the token's first character, with the opening quote
    // included for quoted names and strings.
    t->pStart = c->p;
    if (st->pWork != nullptr) st->pWork->pLastToken = c->p;
    if (AtEnd(c)) {
        SetToken(t, QIM_TOKEN_END, "", 0);
        return 0;
    }
    const char ch = *c->p;
    // A quoted name ends at the first closing mark; a doubled mark is not an escape here, so
    // "a""b" gives two identifier tokens. The quotes are not part of the text.
    if (ch == '"' || ch == '[') {
        const char close = ch == '"' ? '"' : ']';
        std::size_t k = 1;
        while (k < c->n && c->p[k] != 0 && c->p[k] != close) ++k;
        std::size_t len = k - 1;
        // Tested before the missing closing mark, so a name that is both too long and unclosed is
        // reported as too large, with its first QIM_TOKEN_MAX bytes as the detail.
        if (len > QIM_TOKEN_MAX) {
            SetToken(t, QIM_TOKEN_IDENTIFIER, c->p + 1, QIM_TOKEN_MAX);
            Advance(c, k);
            return Fail(st, QIM_ERR_TOO_LARGE, t->szText);
        }
        if (k >= c->n || c->p[k] == 0) {
            SetToken(t, QIM_TOKEN_IDENTIFIER, c->p + 1, len);
            Advance(c, k);
            return Fail(st, QIM_ERR_UNEXPECTED_END, t->szText);
        }
        SetToken(t, QIM_TOKEN_IDENTIFIER, c->p + 1, len);
        Advance(c, k + 1);
        return 0;
    }
    if (ch == '\'') {
        std::size_t k = 1, len = 0;
        // Set before the text is read, since QimParseStringLiteral recognises an overlong string
        // by this kind together with QIM_ERR_TOO_LARGE.
        t->usKind = QIM_TOKEN_STRING;
        for (;;) {
            if (k >= c->n || c->p[k] == 0) {
                t->szText[len] = 0;
                t->ulLength = len;
                Advance(c, k);
                return Fail(st, QIM_ERR_UNEXPECTED_END, t->szText);
            }
            if (c->p[k] == '\'') {
                // Two quotes stand for one. In 'it''s' the pair lies at offsets 3 and 4: k goes
                // from 3 to 5 and the byte at 4 is stored, which gives it's with length 4.
                if (Peek(c, k + 1) == '\'') {
                    k += 2;
                } else {
                    break;
                }
            } else {
                ++k;
            }
            // Tested before the store, so exactly QIM_TOKEN_MAX characters still fit and the next
            // one is refused, with the last byte of szText kept for the terminator.
            if (len == QIM_TOKEN_MAX) {
                t->szText[len] = 0;
                t->ulLength = len;
                Advance(c, k);
                return Fail(st, QIM_ERR_TOO_LARGE, t->szText);
            }
            t->szText[len++] = c->p[k - 1];
        }
        t->szText[len] = 0;
        t->ulLength = len;
        Advance(c, k + 1);
        return 0;
    }
    // strchr would also find a NUL, but the end test above has already dealt with that. The signs
    // "-", "<", ">" and "." are missing here because they can begin something longer.
    if (std::strchr("()*+,/;=?{}", ch) != nullptr) {
        SetToken(t, QIM_TOKEN_SYMBOL, c->p, 1);
        Advance(c, 1);
        return 0;
    }
    if (ch == '-') {
        // Two hyphens get this far only when QimSkipBlanks has recognised the opening of a long
        // escape; otherwise they were skipped as a comment.
        std::size_t len = Peek(c, 1) == '-' ? 2 : 1;
        SetToken(t, QIM_TOKEN_SYMBOL, c->p, len);
        Advance(c, len);
        return 0;
    }
    if (ch == '<' || ch == '>') {
        std::size_t len = (Peek(c, 1) == '=' || (ch == '<' && Peek(c, 1) == '>')) ? 2 : 1;
        SetToken(t, QIM_TOKEN_SYMBOL, c->p, len);
        Advance(c, len);
        return 0;
    }
    // A full stop begins a number only when a digit follows, so ".5" is a number and the stop in
    // "a.b" falls through to the symbol branch below.
    if (IsDigit(ch) || (ch == '.' && IsDigit(Peek(c, 1)))) {
        std::size_t k = 0;
        bool dot = false, exp = false;
        for (;;) {
            char d = Peek(c, k);
            if (k >= c->n) d = 0;
            if (IsDigit(d)) {
                ++k;
            } else if (d == '.') {
                // A second full stop, or one after the exponent letter, is malformed. For "1.2.3"
                // the token holds "1.2" and the cursor is left on the second stop.
                if (dot || exp) {
                    SetToken(t, QIM_TOKEN_NUMBER, c->p, k > QIM_TOKEN_MAX ? QIM_TOKEN_MAX : k);
                    Advance(c, k);
                    return Fail(st, QIM_ERR_MALFORMED_NUMBER, t->szText);
                }
                dot = true;
                ++k;
            } else if (d == 'E' || d == 'e') {
                if (exp) {
                    SetToken(t, QIM_TOKEN_NUMBER, c->p, k > QIM_TOKEN_MAX ? QIM_TOKEN_MAX : k);
                    Advance(c, k);
                    return Fail(st, QIM_ERR_MALFORMED_NUMBER, t->szText);
                }
                exp = true;
                ++k;
                if (k >= c->n || c->p[k] == 0) {
                    SetToken(t, QIM_TOKEN_NUMBER, c->p, k > QIM_TOKEN_MAX ? QIM_TOKEN_MAX : k);
                    Advance(c, k);
                    return Fail(st, QIM_ERR_MALFORMED_NUMBER, t->szText);
                }
                // A sign belongs to the number only directly after the exponent letter. Elsewhere
                // it ends the number, so "1-2" is read as three tokens.
                if (c->p[k] == '+' || c->p[k] == '-') {
                    ++k;
                    if (k >= c->n || c->p[k] == 0) {
                        SetToken(t, QIM_TOKEN_NUMBER, c->p, k > QIM_TOKEN_MAX ? QIM_TOKEN_MAX : k);
                        Advance(c, k);
                        return Fail(st, QIM_ERR_MALFORMED_NUMBER, t->szText);
                    }
                }
            } else {
                break;
            }
            if (k > QIM_TOKEN_MAX) {
                SetToken(t, QIM_TOKEN_NUMBER, c->p, QIM_TOKEN_MAX);
                Advance(c, k);
                return Fail(st, QIM_ERR_TOO_LARGE, t->szText);
            }
        }
        SetToken(t, QIM_TOKEN_NUMBER, c->p, k);
        Advance(c, k);
        return 0;
    }
    if (ch == '.') {
        SetToken(t, QIM_TOKEN_SYMBOL, c->p, 1);
        Advance(c, 1);
        return 0;
    }
    std::size_t k = 0;
    // The branches above have taken every character that EndsWord knows, so the first one here
    // always belongs to the word and the cursor is sure to advance.
    while (k < c->n && c->p[k] != 0 && !IsBlank(c->p[k]) && !EndsWord(c->p[k])) {
        ++k;
        if (k > QIM_TOKEN_MAX) {
            SetToken(t, QIM_TOKEN_WORD, c->p, QIM_TOKEN_MAX);
            Advance(c, k);
            return Fail(st, QIM_ERR_TOO_LARGE, t->szText);
        }
    }
    SetToken(t, QIM_TOKEN_WORD, c->p, k);
    Advance(c, k);
    return 0;
}

// A null pszExpected accepts any symbol; otherwise the whole token text must match, so "<" does
// not accept "<=".
std::int32_t QimExpectSymbol(QIM_STATEMENT *st, QIM_CURSOR *c, QIM_TOKEN *t, const char *pszExpected) {
    if (std::int32_t rc = QimScanToken(st, c, t)) return rc;
    if (t->usKind == QIM_TOKEN_SYMBOL && (pszExpected == nullptr || std::strcmp(t->szText, pszExpected) == 0)) return 0;
    return Fail(st, QIM_ERR_EXPECTED, pszExpected != nullptr ? pszExpected : "<symbol>");
}

namespace {

// bAnyWord matters only when pszExpected is null: then it accepts any unquoted word instead of
// reserved ones only. A given word is compared by its text and need not be in the reserved table.
std::int32_t ExpectWordImpl(QIM_STATEMENT *st, QIM_CURSOR *c, QIM_TOKEN *t, const char *pszExpected, bool bAnyWord) {
    const char *pszWhat = pszExpected != nullptr ? pszExpected : "<keyword>";
    if (std::int32_t rc = QimSkipBlanks(st, c)) return rc;
    // Looked at before the token is read, so that a text that ends too soon gives
    // QIM_ERR_UNEXPECTED_END and not QIM_ERR_EXPECTED.
    if (AtEnd(c)) return Fail(st, QIM_ERR_UNEXPECTED_END, pszWhat);
    if (*c->p == '"' || *c->p == '[') {
        // Quoted names are never keywords; the token is still consumed.
        if (std::int32_t rc = QimScanToken(st, c, t)) return rc;
        return Fail(st, QIM_ERR_EXPECTED, pszWhat);
    }
    if (std::int32_t rc = QimScanToken(st, c, t)) return rc;
    if (t->usKind != QIM_TOKEN_WORD) return Fail(st, QIM_ERR_EXPECTED, pszWhat);
    if (pszExpected != nullptr) {
        if (QimSameWord(t->szText, pszExpected)) return 0;
    } else if (bAnyWord || QimIsReservedWord(t->szText) == QIM_TOKEN_KEYWORD) {
        return 0;
    }
    return Fail(st, QIM_ERR_EXPECTED, pszWhat);
}

}  // namespace

// With a null pszExpected only a reserved word passes. The token's kind stays QIM_TOKEN_WORD even
// then.
std::int32_t QimExpectKeyword(QIM_STATEMENT *st, QIM_CURSOR *c, QIM_TOKEN *t, const char *pszExpected) {
    return ExpectWordImpl(st, c, t, pszExpected, false);
}

// Differs from QimExpectKeyword only for a null pszExpected, where words outside the reserved
// table pass too.
std::int32_t QimExpectWord(QIM_STATEMENT *st, QIM_CURSOR *c, QIM_TOKEN *t, const char *pszExpected) {
    return ExpectWordImpl(st, c, t, pszExpected, true);
}

std::int32_t QimExpectIdentifier(QIM_STATEMENT *st, QIM_CURSOR *c, QIM_TOKEN *t, QIM_NODE **ppArray, char **ppszName) {
    if (std::int32_t rc = QimScanToken(st, c, t)) return rc;
    // Quoting lifts the reserved-word test: "ORDER" in double quotes is a valid name, while the
    // bare word is refused.
    bool ok = t->usKind == QIM_TOKEN_IDENTIFIER ||
              (t->usKind == QIM_TOKEN_WORD && QimIsReservedWord(t->szText) == QIM_TOKEN_IDENTIFIER);
    if (!ok) return Fail(st, QIM_ERR_EXPECTED, "<identifier>");
    // The token is reused by later reads, so the name must have its own copy; it lives as long as
    // the node array.
    char *name = QimCopyNodeText(ppArray, t->szText, t->ulLength);
    if (name == nullptr) return Fail(st, QIM_ERR_MEMORY, "");
    *ppszName = name;
    return 0;
}

// Accepts 0 to 2147483647 without a sign: a leading "-" arrives as a symbol token and is refused.
// *plValue is written only on success.
std::int32_t QimExpectInteger(QIM_STATEMENT *st, QIM_CURSOR *c, QIM_TOKEN *t, std::int32_t *plValue) {
    if (std::int32_t rc = QimScanToken(st, c, t)) return rc;
    std::size_t i = 0;
    std::uint64_t v = 0;
    if (t->usKind == QIM_TOKEN_NUMBER) {
        for (; i < t->ulLength && IsDigit(t->szText[i]); ++i) {
            v = v * 10 + static_cast<std::uint64_t>(t->szText[i] - '0');
            // A value past 32 bits would wrap into another number: refuse it.
            if (v > 0x7FFFFFFFu) return Fail(st, QIM_ERR_MALFORMED_NUMBER, t->szText);
        }
    }
    // i stands at the first character that is not a digit, so "12.5" fails with ".5" as the
    // detail.
    if (t->usKind != QIM_TOKEN_NUMBER || i != t->ulLength || t->ulLength == 0)
        return Fail(st, QIM_ERR_MALFORMED_NUMBER, t->szText + i);
    *plValue = static_cast<std::int32_t>(v);
    return 0;
}

std::int32_t QimParseStringLiteral(QIM_STATEMENT *st, QIM_CURSOR *c, QIM_TOKEN *t, QIM_NODE **ppArray, char **ppszValue) {
    if (std::int32_t rc = QimSkipBlanks(st, c)) return rc;
    // Saved after the blanks, so a second reading starts exactly on the opening quote.
    const QIM_CURSOR start = *c;
    std::int32_t rc = QimScanToken(st, c, t);
    if (rc == QIM_ERR_TOO_LARGE && t->usKind == QIM_TOKEN_STRING) {
        // Longer than a token: read again from the text, without a limit.
        QIM_CURSOR r = start;
        Advance(&r, 1);
        std::size_t len = 0, k = 0;
        // The first pass only measures: k moves through the source text while len counts a doubled
        // quote once. It ends with k on the closing quote.
        for (;;) {
            if (k >= r.n || r.p[k] == 0) {
                *c = r;
                Advance(c, k);
                return Fail(st, QIM_ERR_UNEXPECTED_END, "<string>");
            }
            if (r.p[k] == '\'') {
                if (Peek(&r, k + 1) != '\'') break;
                ++k;
            }
            ++k;
            ++len;
        }
        char *out = QimAllocNodeText(ppArray, len + 1);
        if (out == nullptr) return Fail(st, QIM_ERR_MEMORY, "");
        std::size_t o = 0;
        // The second pass copies and, after each quote, steps over its twin. The first pass has
        // shown that quotes before k come in pairs, so len + 1 bytes are enough.
        for (std::size_t i = 0; i < k; ++i) {
            out[o++] = r.p[i];
            if (r.p[i] == '\'') ++i;
        }
        out[o] = 0;
        *c = r;
        Advance(c, k + 1);
        *ppszValue = out;
        return 0;
    }
    if (rc) return rc;
    if (t->usKind != QIM_TOKEN_STRING) return Fail(st, QIM_ERR_EXPECTED, "<string>");
    char *out = QimCopyNodeText(ppArray, t->szText, t->ulLength);
    if (out == nullptr) return Fail(st, QIM_ERR_MEMORY, "");
    *ppszValue = out;
    return 0;
}

std::int32_t QimParseNumber(QIM_STATEMENT *st, QIM_CURSOR *c, QIM_TOKEN *t, QIM_NUMBER *pNumber) {
    if (std::int32_t rc = QimScanToken(st, c, t)) return rc;
    bool negative = false;
    // The scanner yields a sign as a separate symbol, so blanks or comments may stand between it
    // and the digits.
    if (t->usKind == QIM_TOKEN_SYMBOL && (std::strcmp(t->szText, "-") == 0 || std::strcmp(t->szText, "+") == 0)) {
        negative = t->szText[0] == '-';
        if (std::int32_t rc = QimScanToken(st, c, t)) return rc;
    }
    // Truth values become the integers 1 and 0, but their text is ".T." or ".F." and not a digit.
    if (t->usKind == QIM_TOKEN_WORD && (QimSameWord(t->szText, "TRUE") || QimSameWord(t->szText, "FALSE"))) {
        bool truth = QimSameWord(t->szText, "TRUE");
        pNumber->sType = TYPE_INTEGER;
        pNumber->sScale = 0;
        pNumber->dValue = truth ? 1.0 : 0.0;
        std::strcpy(pNumber->szText, truth ? ".T." : ".F.");
        return 0;
    }
    if (t->usKind != QIM_TOKEN_NUMBER) return Fail(st, QIM_ERR_EXPECTED, "<number>");
    // The stricter limit leaves room in szText for a minus sign and the terminator.
    if (t->ulLength >= QIM_TOKEN_MAX) return Fail(st, QIM_ERR_MALFORMED_NUMBER, t->szText);
    const char *s = t->szText;
    const char *dot = std::strchr(s, '.');
    const char *e = std::strpbrk(s, "Ee");
    double value = 0;
    int fraction = 0;
    bool inFraction = false;
    // The full stop is ignored while the digits are gathered, and the digits after it are counted.
    // For "12.34E1" value becomes 1234 and fraction 2; with exponent 1 the power is -1, which
    // gives 123.4.
    for (const char *p = s; *p != 0 && p != e; ++p) {
        if (*p == '.') {
            inFraction = true;
            continue;
        }
        value = value * 10 + (*p - '0');
        if (inFraction) ++fraction;
    }
    long exponent = 0;
    if (e != nullptr) {
        const char *p = e + 1;
        bool eneg = false;
        if (*p == '+' || *p == '-') eneg = *p++ == '-';
        // Once the exponent has reached 100000 further digits are read but not added. This
        // prevents overflow and bounds the scaling loops below.
        for (; IsDigit(*p); ++p)
            if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
        if (eneg) exponent = -exponent;
    }
    long power = exponent - fraction;
    for (; power > 0; --power) value *= 10;
    for (; power < 0; ++power) value /= 10;
    if (negative) value = -value;
    pNumber->dValue = value;
    std::size_t len = t->ulLength;
    // The form of the literal decides the type, not its value: an exponent makes it double, digits
    // after the stop make it numeric, anything else is an integer. "12.50" has length 5 and its
    // stop at 2, so its scale is 5 - 2 - 1 = 2.
    if (e != nullptr) {
        pNumber->sType = TYPE_DOUBLE;
        pNumber->sScale = NO_SCALE;
    } else if (dot != nullptr && dot[1] != 0) {
        pNumber->sType = TYPE_NUMERIC;
        pNumber->sScale = static_cast<std::int16_t>(len - static_cast<std::size_t>(dot - s) - 1);
    } else {
        pNumber->sType = TYPE_INTEGER;
        pNumber->sScale = 0;
        if (dot != nullptr) --len;  // "5." is the integer 5
    }
    // The text is copied from the literal and not printed from dValue, so digits that a double
    // cannot hold are kept. A plus sign is dropped.
    std::size_t o = 0;
    if (negative) pNumber->szText[o++] = '-';
    std::memcpy(pNumber->szText + o, s, len);
    pNumber->szText[o + len] = 0;
    return 0;
}

// Reads from the text without QimScanToken, so it has to repeat the fatal-error and bounds checks.
// *ppStart points into the statement text, not into the token, and is set only on success.
std::int32_t QimScanEscape(QIM_STATEMENT *st, QIM_CURSOR *c, QIM_TOKEN *t, const char **ppStart, std::size_t *pulLength) {
    if (st->pWork != nullptr && st->pWork->lFatal != 0) return st->pWork->lFatal;
    if (!CheckBounds(st)) {
        if (st->pWork != nullptr) st->pWork->lFatal = QIM_ERR_STACK_LIMIT;
        return Fail(st, QIM_ERR_STACK_LIMIT, "Recursion depth exceeded.");
    }
    if (std::int32_t rc = QimSkipBlanks(st, c)) return rc;
    if (st->pWork != nullptr) st->pWork->pLastToken = c->p;
    if (AtEnd(c)) return Fail(st, QIM_ERR_UNEXPECTED_END, "<escape-sequence>");
    std::size_t k;
    // The first "}" ends the escape, even if it stands inside quotes.
    if (*c->p == '{') {
        k = 1;
        while (k < c->n && c->p[k] != 0 && c->p[k] != '}') ++k;
        if (k >= c->n || c->p[k] == 0) return Fail(st, QIM_ERR_UNEXPECTED_END, "<escape-sequence>");
        k += 1;
    } else if (*c->p == '-' && Peek(c, 1) == '-') {
        // The search starts behind the opening hyphens, as they would otherwise be found as the
        // closing pair.
        k = 2;
        while (k < c->n && c->p[k] != 0 && !(c->p[k] == '-' && Peek(c, k + 1) == '-')) ++k;
        if (k >= c->n || c->p[k] == 0) return Fail(st, QIM_ERR_UNEXPECTED_END, "<escape-sequence>");
        k += 2;
    } else {
        return Fail(st, QIM_ERR_EXPECTED, "<escape-sequence>");
    }
    if (k > QIM_TOKEN_MAX) {
        SetToken(t, QIM_TOKEN_SYMBOL, c->p, QIM_TOKEN_MAX);
        Advance(c, k);
        return Fail(st, QIM_ERR_TOO_LARGE, t->szText);
    }
    SetToken(t, QIM_TOKEN_SYMBOL, c->p, k);
    *ppStart = c->p;
    *pulLength = k;
    Advance(c, k);
    return 0;
}
