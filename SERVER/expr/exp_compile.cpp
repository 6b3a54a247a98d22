/*
 * Translates expression text into a stream of 16-bit words with inline data, operands before their
 * operators, and then checks and completes that stream. ExpCompile sets up one Compiler with its
 * buffers, stack limit and table, and runs Expression over the text. Expression, Operand and
 * FunctionCall call each other recursively and share the text position, the code buffer and a
 * stack of waiting operators. Once the end word is written, TypeCheck replays the stream with a
 * stack of types, picks the row that fits each operation, patches words in place and stores the
 * result type in the first word. The first error is kept in the Compiler and ends the work.
 */
#include "expr/exp_compile.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "client/error_codes.h"
#include "expr/exp_code.h"
#include "expr/exp_convert.h"
#include "expr/exp_tokens.h"
#include "platform/byteorder.h"
#include "platform/thread.h"
#include "runtime/alloc.h"
#include "table/charset.h"
#include "table/table_tables.h"

namespace {

// Starting sizes only; Room and Push enlarge the buffers when needed. The operator stack is
// counted in 16-bit entries, so it starts with 1024 of them.
constexpr std::size_t kCodeStart = 32768;
constexpr std::size_t kOpStackStart = 2048 / 2;
// Both marks share the operator stack's value range with token rows, so no row number may reach
// them. Top returns kStackEmpty for an empty stack, which lets the popping loops do without a
// depth check.
constexpr std::uint16_t kMarkParen = 0xFFFD;   // -3
constexpr std::uint16_t kStackEmpty = 0xFFFE;  // -2

// Compiler error numbers (added to 3000 and the role).
enum : std::uint32_t {
    kIncomplete = 1, kParamCount = 2, kNoDelimiter = 3, kLiteralTooLong = 4, kBadType = 5, kBadOperator = 6,
    kBadFunction = 7, kBadSeparator = 8, kBadParamType = 9, kBadAlias = 10, kUnknownName = 11, kNoMemory = 14,
    kBadFieldType = 15, kParens = 18, kTooDeep = 22, kCoercion = 24
};

// The state of one compile. There is no destructor: ExpCompile allocates code and ops and must
// free them on each way out.
struct Compiler {
    const char *t = nullptr;
    std::size_t pos = 0;
    // Room may move this buffer, so places in the code are remembered as offsets, not as pointers.
    std::uint8_t *code = nullptr;
    std::size_t cap = 0, len = 0;
    std::uint16_t *ops = nullptr;
    std::size_t opsCap = 0, opsDepth = 0;
    std::uint32_t role = 0;
    // Tracks what the first argument of STR or STRZERO consists of, so that FunctionCall can
    // supply a missing width. 1 means that no operand has been seen yet; a field then stores its
    // token, a number 987 and a function one of the larger codes. A further field or number turns
    // a marker from 2 to 999 into 8888.
    std::uint32_t strMarker = 0;
    std::uint16_t strFieldLen = 0, strFieldDec = 0;
    // The compile nests no deeper than this stack address.
    std::uintptr_t stackFloor = 0;
    // Null if the work area number is not usable; tbl is null if no table is open there. Names are
    // then not looked up as fields.
    const WORK_AREA *w = nullptr;
    const OPEN_TABLE *tbl = nullptr;
    std::uint8_t ansi = 1;
    INTERNAL_ERROR err = 0;

    // Compares the address of the current frame with the floor, which relies on a stack that grows
    // downwards.
    bool TooDeep() const { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < stackFloor; }
    // Keeps the first error and returns it, so a later failure while unwinding cannot replace the
    // real cause.
    INTERNAL_ERROR Fail(std::uint32_t n)
    {
        if (!err) err = ExpCompileError(n, role);
        return err;
    }
    char At(std::size_t i) const { return t[i]; }
    char Cur() const { return t[pos]; }
    void SkipBlanks()
    {
        while (t[pos] == ' ' || t[pos] == '\t' || t[pos] == '\r' || t[pos] == '\n') ++pos;
    }

    bool Room(std::size_t n)
    {
        if (len + n <= cap) return true;
        // Doubling keeps reallocations rare; if that is still too small, the exact need plus 128
        // bytes is taken. On failure code keeps its old pointer, which ExpCompile frees.
        std::size_t c2 = cap * 2;
        if (c2 < len + n) c2 = len + n + 128;
        auto *p = static_cast<std::uint8_t *>(MEM_REALLOC(code, c2));
        if (!p) {
            Fail(kNoMemory);
            return false;
        }
        code = p;
        cap = c2;
        return true;
    }
    bool Word(std::uint16_t v)
    {
        if (!Room(2)) return false;
        plat::PutU16(code + len, v);
        len += 2;
        return true;
    }
    bool Bytes(const void *p, std::size_t n)
    {
        if (!Room(n)) return false;
        if (n) std::memcpy(code + len, p, n);
        len += n;
        return true;
    }
    bool Push(std::uint16_t v)
    {
        if (opsDepth == opsCap) {
            auto *p = static_cast<std::uint16_t *>(MEM_REALLOC(ops, opsCap * 2 * sizeof(std::uint16_t)));
            if (!p) {
                Fail(kNoMemory);
                return false;
            }
            ops = p;
            opsCap *= 2;
        }
        ops[opsDepth++] = v;
        return true;
    }
    std::uint16_t Top() const { return opsDepth ? ops[opsDepth - 1] : kStackEmpty; }

    // The ten data bytes, eight for the double and two for the decimals, must agree with what
    // ExpInlineSize returns for this word, or walking the stream would lose its place.
    bool WriteDouble(double d, std::uint16_t dec)
    {
        std::uint8_t b[10];
        std::memcpy(b, &d, 8);
        plat::PutU16(b + 8, dec);
        return Word(EXP_LIT_DOUBLE) && Bytes(b, 10);
    }
    bool WriteText(const char *p, std::size_t n)
    {
        return Word(EXP_LIT_TEXT) && Word(std::uint16_t(n)) && Bytes(p, n);
    }

    INTERNAL_ERROR Expression();
    INTERNAL_ERROR Operand();
    INTERNAL_ERROR Number();
    INTERNAL_ERROR FunctionCall(const char *pszName, std::size_t n);
    // A return of 0 with *pbFound false means "not a column", and Operand then tries the reserved
    // words; a non-zero return is a real error.
    INTERNAL_ERROR Field(std::size_t start, std::size_t n, bool *pbFound);
};

// The cast is needed because isalnum is undefined for negative values, which a plain char above
// 127 can have.
bool IsIdentChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Whether a row has its operation built; rows of families not built yet
// are refused as unknown names.
bool RowBuilt(std::int32_t row)
{
    return row >= 0 && gastExpTokens[row].pfnOperation != nullptr;
}

// Alternates operands and operators and holds each operator back until its right side is complete.
// For 1+2*3 the words come out as 1 2 3 * +, because "*" binds tighter than the waiting "+".
// Popping stops at a parenthesis mark, so a nested call leaves the outer operators alone.
INTERNAL_ERROR Compiler::Expression()
{
    if (TooDeep()) return Fail(kTooDeep);
    for (;;) {
        if (Operand()) return err;
        SkipBlanks();
        const char c = Cur();
        std::int32_t row = -1;
        // The end of the text, ")" and "," finish an expression but are not consumed; the caller
        // decides which of them it accepts.
        if (c && c != ')' && c != ',') {
            const EXP_SECTIONS &s = ExpSections();
            row = ExpLookupToken(t + pos, -1, s.usFirstOperator, s.usLastOperator, ansi);
            if (!RowBuilt(row)) return Fail(kBadOperator);
        }
        if (row < 0) {
            while (Top() != kMarkParen && Top() != kStackEmpty) {
                if (!Word(ops[--opsDepth])) return err;
            }
            break;
        }
        const TOKEN_ENTRY &r = gastExpTokens[row];
        // Popping on equal precedence makes operators group from the left: in 8-3-2 the first
        // minus is written before the second is pushed, giving 3 and not 7.
        while (Top() != kMarkParen && Top() != kStackEmpty && gastExpTokens[Top()].usPrecedence >= r.usPrecedence) {
            if (!Word(ops[--opsDepth])) return err;
        }
        if (!Push(std::uint16_t(row))) return err;
        // The lookup compared just usMinMatch characters, so exactly that many are stepped over.
        pos += r.usMinMatch;
    }
    return 0;
}

INTERNAL_ERROR Compiler::Operand()
{
    SkipBlanks();
    const char c = Cur();
    const EXP_SECTIONS &s = ExpSections();
    if (c == '(') {
        if (!Push(kMarkParen)) return err;
        ++pos;
        if (Expression()) return err;
        SkipBlanks();
        if (Cur() != ')') return Fail(kParens);
        ++pos;
        // Expression has popped everything above the mark, so this removes the mark itself.
        --opsDepth;
        return 0;
    }
    // A "." can open a dotted word or a number such as .5; if no unary row matches, control falls
    // through to the tests below. "not" needs a blank or "(" after it, so that a name like "notes"
    // remains an identifier.
    if (c == '!' || c == '.' || strncasecmp(t + pos, "not ", 4) == 0 || strncasecmp(t + pos, "not(", 4) == 0) {
        const std::int32_t row = ExpLookupToken(t + pos, -1, s.usFirstUnary, s.usLastUnary, ansi);
        if (row >= 0) {
            const TOKEN_ENTRY &r = gastExpTokens[row];
            pos += r.usMinMatch;
            // NOT takes just the next operand, so "NOT a = b" is compiled as (NOT a) = b. It calls
            // Operand directly, bypassing the depth check in Expression, and so makes its own.
            if (r.usCode == EXP_CODE_NOT) {
                if (TooDeep()) return Fail(kTooDeep);
                if (Operand()) return err;
            }
            return Word(std::uint16_t(row)) ? 0 : err;
        }
    }
    if (c == '"' || c == '\'' || c == '[') {
        // There is no escape character: the first closing delimiter ends the text, and a text
        // containing one kind of quote has to be written with another delimiter.
        const char close = c == '[' ? ']' : c;
        const char *start = t + pos + 1;
        const char *end = std::strchr(start, close);
        if (!end) return Fail(kNoDelimiter);
        const std::size_t n = std::size_t(end - start);
        if (n > 32766) return Fail(kLiteralTooLong);
        if (!WriteText(start, n)) return err;
        pos += n + 2;
        return 0;
    }
    // Where an operand is expected, a sign belongs to the number. In 5-3 the minus comes after an
    // operand, so Expression reads it as an operator.
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') return Number();
    if (c == '*' && !IsIdentChar(At(pos + 1))) {
        ++pos;
        return Word(EXP_LIT_STAR) ? 0 : err;
    }
    if (!IsIdentChar(c)) return Fail(kIncomplete);

    // An identifier: a function, an alias or field prefix, a field, or a word.
    std::size_t start = pos, n = 0;
    while (IsIdentChar(At(pos + n))) ++n;
    pos += n;
    SkipBlanks();
    if (Cur() == '(') return FunctionCall(t + start, n);
    const bool bArrow = Cur() == '-' && At(pos + 1) == '>';
    if (bArrow || Cur() == '.') {
        // Just the first 10 characters of a prefix count, as with column names in Field.
        const std::size_t m = n > 10 ? 10 : n;
        const std::string id(t + start, m);
        bool bPrefix = strcasecmp(id.c_str(), "field") == 0 || strcasecmp(id.c_str(), "_field") == 0;
        if (!bPrefix && w && w->acAlias[0]) bPrefix = strncasecmp(id.c_str(), w->acAlias, 11) == 0 && std::strlen(w->acAlias) == m;
        if (bPrefix) {
            pos += bArrow ? 2 : 1;
            SkipBlanks();
            start = pos;
            n = 0;
            while (IsIdentChar(At(pos + n))) ++n;
            pos += n;
            if (n == 0) return Fail(kIncomplete);
        } else if (bArrow) {
            // Only "->" insists on a known prefix. A "." may instead begin an operator, as in
            // a.AND.b, so there the name is looked up as a field and the dot is left for
            // Expression.
            return Fail(kBadAlias);
        }
    }
    bool bFound = false;
    // Fields come before reserved words, so a column named TRUE or NULL hides the word.
    if (Field(start, n, &bFound)) return err;
    if (bFound) return 0;
    const char next = At(start + n);
    auto is = [&](const char *word) {
        return n == std::strlen(word) && strncasecmp(t + start, word, n) == 0 && !IsIdentChar(next);
    };
    if (is("NULL")) return Word(EXP_LIT_NULL) ? 0 : err;
    if (is("TRUE") || is("FALSE")) {
        const std::int32_t row = ExpLookupToken(t + start, -1, s.usFirstUnary, s.usLastUnary, ansi);
        if (row < 0) return Fail(kUnknownName);
        return Word(std::uint16_t(row)) ? 0 : err;
    }
    return Fail(kUnknownName);
}

INTERNAL_ERROR Compiler::Field(std::size_t start, std::size_t n, bool *pbFound)
{
    *pbFound = false;
    if (!tbl || !tbl->pstColumns) return 0;
    const std::size_t m = n > 10 ? 10 : n;
    for (std::uint32_t i = 0; i < tbl->usNumFields; ++i) {
        const COLUMN_ENTRY &col = tbl->pstColumns[i];
        // m is at most 10, so a longer name in the text matches a column by its first 10
        // characters, ignoring case.
        if (strnlen(col.acName, 11) != m || strncasecmp(col.acName, t + start, m) != 0) continue;
        const std::int32_t tok = ExpFieldToken(i, *tbl);
        if (tok < 0) return Fail(kBadFieldType);
        // Columns a dictionary user may not read.
        if (w && w->pucColumnRights && !(w->pucColumnRights[i] & 0x01)) {
            err = ERR_NO_PERMISSION;
            return err;
        }
        std::uint8_t b[6];
        // The six bytes that ExpInlineSize expects after a field word. TypeCheck uses the record
        // offset in the last two to find the column again.
        plat::PutU16(b, col.usLength);
        plat::PutU16(b + 2, col.usDecimals);
        plat::PutU16(b + 4, col.usOffset);
        if (!Word(std::uint16_t(tok)) || !Bytes(b, 6)) return err;
        if (strMarker >= 2 && strMarker <= 999) {
            strMarker = 8888;
        } else if (strMarker == 1) {
            strMarker = std::uint32_t(tok);
            strFieldLen = col.usLength;
            strFieldDec = col.usDecimals;
        }
        *pbFound = true;
        return 0;
    }
    return 0;
}

INTERNAL_ERROR Compiler::Number()
{
    const std::size_t start = pos;
    // The first character, a sign, digit or dot, is taken unconditionally because Operand has
    // already checked it.
    ++pos;
    while ((Cur() >= '0' && Cur() <= '9') || Cur() == '.') ++pos;
    // In 1.AND.x the dot belongs to the operator, so it is given back. For a lone .AND. in operand
    // position this leaves n at 0, which is reported as incomplete.
    if (t[pos - 1] == '.' &&
        (strncasecmp(t + pos, "AND.", 4) == 0 || strncasecmp(t + pos, "OR.", 3) == 0 ||
         strncasecmp(t + pos, "NOT.", 4) == 0))
        --pos;
    const std::size_t n = pos - start;
    if (n == 0) return Fail(kIncomplete);
    if (n >= 32767) return Fail(kLiteralTooLong);
    const char *p = t + start;
    const char *dot = static_cast<const char *>(std::memchr(p, '.', n));
    // For "12.50", n is 5 and the dot is at 2, so dec is 5 - 2 - 1 = 2.
    const std::uint16_t dec = dot ? std::uint16_t(n - std::size_t(dot - p) - 1) : 0;
    bool ok;
    // A literal with a dot, or longer than 9 characters, stays decimal text up to 32 characters
    // and so avoids binary rounding. Without a dot, 9 characters reach at most 999999999, which
    // fits 32 bits. Longer literals become doubles.
    if ((dot || n > 9) && n < 33) {
        ok = Word(EXP_LIT_NUMTEXT) && Word(std::uint16_t(n)) && Word(dec) && Bytes(p, n);
    } else if (n <= 9) {
        const std::int32_t v = ConvTextToInt(p, std::uint32_t(n));
        std::uint8_t b[4];
        plat::PutU32(b, std::uint32_t(v));
        ok = Word(EXP_LIT_INT32) && Bytes(b, 4);
    } else {
        double d = 0;
        ConvTextToDouble(p, std::uint32_t(n), &d);
        ok = WriteDouble(d, dec);
    }
    if (!ok) return err;
    if (strMarker >= 2 && strMarker <= 999) strMarker = 8888;
    else if (strMarker == 1) strMarker = 987;
    return 0;
}

// Compiles the arguments in order, adds defaults for some that were left out and writes the
// function's word last.
INTERNAL_ERROR Compiler::FunctionCall(const char *pszName, std::size_t n)
{
    const EXP_SECTIONS &s = ExpSections();
    const std::int32_t row = ExpLookupToken(pszName, std::int32_t(n), s.usFirstFunction, s.usLastFunction, ansi);
    if (!RowBuilt(row)) return Fail(kBadFunction);
    const TOKEN_ENTRY &r = gastExpTokens[row];
    if (r.usCode == EXP_CODE_COLLATE && (!tbl || tbl->ucTableType != TBL_TYPE_JXB)) return Fail(kBadFunction);
    // Here this function is itself the first operand of an enclosing STR, so its kind is recorded.
    // This must happen before a nested STR resets the marker to 1 for its own argument.
    if (strMarker == 1) {
        switch (r.usCode) {
        case EXP_CODE_VAL: strMarker = 4444; break;
        case EXP_CODE_MONTH:
        case EXP_CODE_DAY: strMarker = 5555; break;
        case EXP_CODE_YEAR: strMarker = 6666; break;
        case EXP_CODE_RECNO: strMarker = 7777; break;
        default: strMarker = 8888; break;
        }
    } else if (strMarker >= 1 && strMarker <= 19) {
        strMarker = 8888;
    }
    if (r.usCode == EXP_CODE_STR || r.usCode == EXP_CODE_STRZERO) strMarker = 1;
    while (Cur() && Cur() != '(') ++pos;
    if (!Cur()) return Fail(kParens);
    ++pos;
    // The mark keeps operators in front of the call waiting: each argument's Expression stops
    // popping here. It is removed once the closing parenthesis has been read.
    if (!Push(kMarkParen)) return err;
    SkipBlanks();
    std::uint32_t count = 0;
    for (;;) {
        if (!Cur()) return Fail(kParens);
        if (Cur() == ')') {
            ++pos;
            break;
        }
        if (Expression()) return err;
        ++count;
        SkipBlanks();
        if (Cur() == ')') {
            ++pos;
            break;
        }
        if (Cur() != ',') return Fail(kBadSeparator);
        ++pos;
    }
    --opsDepth;
    // Trailing arguments the caller may leave out.
    const std::uint16_t code = r.usCode;
    // Left-out arguments are written as ordinary literals behind the given ones, so the call has
    // its full argument count.
    if ((code == EXP_CODE_STR || code == EXP_CODE_STRZERO) && count == 2) {
        if (!WriteDouble(0, 0)) return err;
        ++count;
    } else if ((code == EXP_CODE_STR || code == EXP_CODE_STRZERO) && count == 1) {
        double width = -1, dec = -1;
        switch (strMarker) {
        case EXP_TOK_NUM_TEXT: width = strFieldLen; dec = strFieldDec; break;
        case EXP_TOK_INT32:
        case EXP_TOK_AUTOINC: width = 11; dec = 0; break;
        case EXP_TOK_DOUBLE:
            dec = strFieldDec;
            // With 2 decimals the width is 23; with 15 it would be 36 and is cut to 32. Without
            // decimals it is 20.
            width = strFieldDec > 0 ? strFieldDec + 21 : 20;
            if (width > 32) width = 32;
            break;
        case EXP_TOK_INT16: width = 6; dec = 0; break;
        case 987:
        case 4444:
        // These markers are passed on unchanged as the width argument.
        case 8888: width = strMarker; dec = 0; break;
        case 5555: width = 3; dec = 0; break;
        case 6666: width = 5; dec = 0; break;
        case 7777: width = 7; dec = 0; break;
        default: break;
        }
        if (!WriteDouble(width, 0) || !WriteDouble(dec, 0)) return err;
        count += 2;
    } else if (code == EXP_CODE_SUBSTR && count == 2) {
        if (!WriteDouble(10000, 0)) return err;
        ++count;
    } else if ((code == EXP_CODE_PADC || code == EXP_CODE_PADL || code == EXP_CODE_PADR) && count == 2) {
        if (!WriteText(" ", 1)) return err;
        ++count;
    }
    // Checked after the defaults are added, so a short form that was filled up passes.
    if (count != r.usArgCount) return Fail(kParamCount);
    return Word(std::uint16_t(row)) ? 0 : err;
}

// ---- type check --------------------------------------------------------------------------

struct TypeEntry {
    // Kept so that a field's word can still be patched later, when the operation using it asks for
    // another type.
    std::size_t pos;          // position of the item's word in the code
    std::uint16_t type;
    // 0 means that no usable collation is known; ExpCheckCoercion refuses such a value.
    std::uint8_t prio;
    std::uint8_t coll;
    std::int32_t token;       // field token, literal word, or -1 for a computed value
};

bool Coerces(std::uint8_t p1, std::uint8_t c1, std::uint8_t p2, std::uint8_t c2)
{
    return ExpCheckCoercion(p1, c1, p2, c2) == 0;
}

// Numeric and date fields held as text also fit number and julian arguments, because TypeCheck
// then replaces their token with the converting one. A computed value has token -1 and must match
// by type.
bool ArgFits(std::uint16_t want, const TypeEntry &e)
{
    if (want == e.type) return true;
    if (want == EXP_T_WILD) return e.type != EXP_T_MEMO;
    if (want == EXP_T_NUMBER && e.token == EXP_TOK_NUM_TEXT) return true;
    if (want == EXP_T_JULIAN && e.token == EXP_TOK_DATE_TEXT) return true;
    return false;
}

// Settles which collation a result carries on to the next operation. A text result usually takes
// that of its first argument; one without any text argument ranks as a literal.
void ResultCollation(const TOKEN_ENTRY &r, const TypeEntry *args, TypeEntry *res)
{
    bool bCharArg = false;
    for (std::uint16_t i = 0; i < r.usArgCount; ++i) bCharArg = bCharArg || r.ausArgTypes[i] == EXP_T_CHAR;
    res->coll = JEX_DEFAULT_CS;
    if (r.usResultType == EXP_T_CHAR && bCharArg) {
        if (r.usCode == EXP_CODE_IIF || r.usCode == EXP_CODE_IF) {
            res->prio = args[1].prio > args[2].prio ? args[1].prio : args[2].prio;
            res->coll = args[1].coll;
            // A conflict between the two branches is not an error yet; priority 0 makes a later
            // comparison, or a final text result, fail.
            if (!Coerces(args[1].prio, args[1].coll, args[2].prio, args[2].coll)) res->prio = 0;
        } else if ((r.usCode == EXP_CODE_TRANSFORM || r.usCode == EXP_CODE_PADC || r.usCode == EXP_CODE_PADL ||
                    r.usCode == EXP_CODE_PADR || r.usCode == EXP_CODE_PAD) &&
                   r.ausArgTypes[0] != EXP_T_CHAR) {
            res->prio = EXP_COLL_LITERAL;
        } else {
            res->prio = args[0].prio;
            res->coll = args[0].coll;
        }
    } else {
        res->prio = r.usResultType == EXP_T_CHAR ? EXP_COLL_LITERAL : 0;
    }
}

INTERNAL_ERROR TypeCheck(Compiler &cc)
{
    std::size_t cap = 20, n = 0;
    auto *st = static_cast<TypeEntry *>(MEM_ALLOC(cap * sizeof(TypeEntry)));
    if (!st) return cc.Fail(kNoMemory);
    // Growing may move st, so pointers into it, such as args, must not be used after a push.
    auto push = [&](const TypeEntry &e) -> bool {
        if (n == cap) {
            auto *p = static_cast<TypeEntry *>(MEM_REALLOC(st, cap * 2 * sizeof(TypeEntry)));
            if (!p) {
                cc.Fail(kNoMemory);
                return false;
            }
            st = p;
            cap *= 2;
        }
        st[n++] = e;
        return true;
    };
    std::uint8_t *code = cc.code;
    // Skips the first word, which is reserved for the result type.
    std::size_t pos = 2;
    for (;;) {
        const std::size_t at = pos;
        const std::uint16_t w = plat::GetU16(code + pos);
        pos += 2;
        if (w & 0x8000) break;
        pos += ExpInlineSize(w, code + pos);
        if (w <= EXP_TOK_CICHAR) {
            TypeEntry e{at, gastExpTokens[w].usResultType, EXP_COLL_COLUMN, JEX_DEFAULT_CS, std::int32_t(w)};
            if (cc.tbl) {
                std::uint32_t col = 0;
                // The offset sits 6 bytes from the start of the item: 2 for the word, 2 for the
                // length and 2 for the decimals.
                if (const INTERNAL_ERROR err = ExpFindColumn(*cc.tbl, plat::GetU16(code + at + 6), &col)) {
                    cc.err = err;
                    break;
                }
                if (cc.tbl->ucTableType == TBL_TYPE_JXB && cc.tbl->pstColumns[col].usType == 20)
                    e.coll = JEX_DEFAULT_CI;
            }
            if (w == EXP_TOK_CICHAR) e.coll = JEX_DEFAULT_CI;
            if (!push(e)) break;
            continue;
        }
        if (w >= EXP_LIT_TEXT && w <= EXP_LIT_STAR) {
            TypeEntry e{at, gastExpTokens[w].usResultType, 0, JEX_DEFAULT_CS, std::int32_t(w)};
            if (w == EXP_LIT_TEXT) e.prio = EXP_COLL_LITERAL;
            if (!push(e)) break;
            continue;
        }
        const std::uint16_t k = gastExpTokens[w].usArgCount;
        // A stack with too few values means the operation lacks operands; the check also keeps n -
        // k from wrapping.
        if (k > n) {
            cc.Fail(kBadType);
            break;
        }
        TypeEntry *args = st + (n - k);
        // The first row of the same code, from the written one on, whose arguments fit.
        std::int32_t chosen = -1;
        // The parser wrote the first row matching the name. Rows of the same code must stand next
        // to each other in the table, and as the first fit wins, their order matters.
        for (std::uint16_t r = w; r < EXP_TOKEN_ROWS && gastExpTokens[r].usCode == gastExpTokens[w].usCode; ++r) {
            bool fits = gastExpTokens[r].usArgCount == k;
            for (std::uint16_t i = 0; fits && i < k; ++i) fits = ArgFits(gastExpTokens[r].ausArgTypes[i], args[i]);
            if (fits) {
                chosen = r;
                break;
            }
        }
        if (chosen < 0) {
            cc.Fail(kBadParamType);
            break;
        }
        const TOKEN_ENTRY &row = gastExpTokens[chosen];
        if (!row.pfnOperation) {
            cc.Fail(chosen >= ExpSections().usFirstFunction ? kBadFunction : kBadOperator);
            break;
        }
        // Words are replaced by words of the same size, so no position in the stream shifts.
        plat::PutU16(code + at, std::uint16_t(chosen));
        for (std::uint16_t i = 0; i < k; ++i) {
            // The field's length, decimals and offset remain; only its word changes, so that it
            // delivers the type this operation needs.
            if (row.ausArgTypes[i] == EXP_T_NUMBER && args[i].token == EXP_TOK_NUM_TEXT)
                plat::PutU16(code + args[i].pos, EXP_TOK_NUM_DOUBLE);
            if (row.ausArgTypes[i] == EXP_T_JULIAN && args[i].token == EXP_TOK_DATE_TEXT)
                plat::PutU16(code + args[i].pos, EXP_TOK_DATE_JULIAN);
        }
        TypeEntry res{at, row.usResultType, 0, JEX_DEFAULT_CS, -1};
        const bool bOperator = chosen >= ExpSections().usFirstOperator && chosen <= ExpSections().usLastOperator;
        const bool bPlusMinus = row.usCode == EXP_CODE_PLUS || row.usCode == EXP_CODE_MINUS;
        if (row.usCode == EXP_CODE_COLLATE) {
            // The collation named by a text literal.
            res = args[0];
            res.pos = at;
            res.token = -1;
            bool ok = args[1].token == EXP_LIT_TEXT;
            if (ok) {
                // A text literal is its word, a length word and then the text, hence the offsets 2
                // and 4.
                const std::size_t l = plat::GetU16(code + args[1].pos + 2);
                const char *name = reinterpret_cast<const char *>(code + args[1].pos + 4);
                if (l == 14 && strncasecmp(name, "JEX_DEFAULT_CS", 14) == 0) res.coll = JEX_DEFAULT_CS;
                else if (l == 14 && strncasecmp(name, "JEX_DEFAULT_CI", 14) == 0) res.coll = JEX_DEFAULT_CI;
                else ok = false;
            }
            if (!ok) {
                cc.Fail(kCoercion);
                break;
            }
            res.prio = EXP_COLL_EXPLICIT;
        } else if (bOperator && k == 2 && row.ausArgTypes[0] == EXP_T_CHAR && row.ausArgTypes[1] == EXP_T_CHAR &&
                   !bPlusMinus) {
            // Comparing two texts needs one agreed collation, so a conflict is an error here and
            // not merely recorded.
            if (!Coerces(args[0].prio, args[0].coll, args[1].prio, args[1].coll)) {
                cc.Fail(kCoercion);
                break;
            }
            ResultCollation(row, args, &res);
        } else if (bPlusMinus && row.usResultType == EXP_T_CHAR && args[0].prio == EXP_COLL_COLUMN &&
                   args[1].prio == EXP_COLL_COLUMN && args[0].coll != args[1].coll) {
            // Joining two columns of different collations is allowed, but the result has none and
            // cannot be compared until COLLATE gives it one.
            res.prio = 0;
        } else {
            ResultCollation(row, args, &res);
        }
        n -= k;
        if (!push(res)) break;
    }
    if (!cc.err) {
        // A complete expression leaves exactly one value on the stack.
        if (n != 1) cc.Fail(kBadType);
        else if (st[0].type == EXP_T_MEMO) cc.Fail(kBadFieldType);
        else if (st[0].type == EXP_T_CHAR && st[0].prio == 0) cc.Fail(kCoercion);
        else plat::PutU16(code, st[0].type);
    }
    MemFree(st);
    return cc.err;
}

} // namespace

// Returns 0 if the two values can be compared and 24, the number of kCoercion, if not. Different
// collations clash only when both priorities are 3 or both are 2: 3 against 2 passes, 2 against 2
// does not. A priority of 0 is refused even with equal collations.
std::uint32_t ExpCheckCoercion(std::uint8_t p1, std::uint8_t c1, std::uint8_t p2, std::uint8_t c2)
{
    if (p1 != 0 && p2 != 0 && (c1 == c2 || !((p1 == 3 && p2 == 3) || (p1 == 2 && p2 == 2)))) return 0;
    return 24;
}

// Field words carry no column number, so the record offset identifies the column. Finding none is
// logged as an internal error, and *pulColumn is left unset.
INTERNAL_ERROR ExpFindColumn(const OPEN_TABLE &t, std::uint16_t usOffset, std::uint32_t *pulColumn)
{
    for (std::uint32_t i = 0; t.pstColumns && i < t.usNumFields; ++i) {
        if (t.pstColumns[i].usOffset == usOffset) {
            *pulColumn = i;
            return 0;
        }
    }
    LogInternalError(ERR_FTS_ENGINE, "EXPFUNC", __LINE__, 0, t.acTableName);
    return ERR_FTS_ENGINE;
}

// Maps a column's type to its field token, by number for JXB tables and by letter for the others.
// A result of -1 means the column cannot be used in an expression.
std::int32_t ExpFieldToken(std::uint32_t ulColumn, const OPEN_TABLE &t)
{
    if (!t.pstColumns || ulColumn >= t.usNumFields) return -1;
    const COLUMN_ENTRY &c = t.pstColumns[ulColumn];
    if (t.ucTableType == TBL_TYPE_JXB) {
        switch (c.usType) {
        case 1: return 1;
        case 3: return 15;
        case 4: return 0;
        case 5:
        case 6:
        case 7: return 16;
        case 8: return 8;
        case 10:
        case 17: return 9;
        case 11: return 7;
        case 12: return 13;
        case 13: return 10;
        case 14: return 11;
        case 15: return 12;
        case 16: return 14;
        case 18: return 17;
        case 20: return 19;
        default: return -1;
        }
    }
    switch (std::toupper(c.usType & 0xFF)) {
    case 'B': return 9;
    case 'C': return 0;
    case 'D': return 3;
    case 'F':
    case 'N': return 5;
    case 'I': return 7;
    case 'L': return 1;
    case 'M': return 16;
    // The length selects the token for this type: 3 gives 6, 4 gives 7, and any other length gives
    // 8.
    case 'V': return c.usLength == 3 ? 6 : c.usLength == 4 ? 7 : 8;
    default: return -1;
    }
}

// Returns the first matching row from usFirst to usLast, or -1. A negative length means running
// text, where just the first usMinMatch characters must agree; otherwise the whole given name is
// compared.
std::int32_t ExpLookupToken(const char *pszText, std::int32_t lLength, std::uint16_t usFirst, std::uint16_t usLast,
                            std::uint8_t ucAnsi)
{
    // At most 19 characters are copied, so the zeroed buffer stays NUL-terminated.
    char ac[20] = {};
    std::size_t n = 0;
    if (lLength < 0) {
        while (n < 19 && pszText[n] && pszText[n] != ' ') {
            ac[n] = pszText[n];
            ++n;
        }
    } else {
        while (n < 19 && n < std::size_t(lLength) && pszText[n]) {
            ac[n] = pszText[n];
            ++n;
        }
    }
    IntrnUpperByCharset(ucAnsi, ac);
    for (std::uint16_t r = usFirst; r <= usLast && r < EXP_TOKEN_ROWS; ++r) {
        const TOKEN_ENTRY &e = gastExpTokens[r];
        if (e.acName[0] != ac[0]) continue;
        if (lLength < 0) {
            if (n >= e.usMinMatch && std::strncmp(ac, e.acName, e.usMinMatch) == 0) return r;
        } else {
            const std::size_t l = std::size_t(lLength);
            if (l > sizeof e.acName || l > 19) continue;
            if (std::strncmp(ac, e.acName, l) != 0) continue;
            // Four or more letters may abbreviate a name, but a name of up to three letters must
            // have exactly the minimum length.
            if (l <= 3 && l != e.usMinMatch) continue;
            return r;
        }
    }
    return -1;
}

INTERNAL_ERROR ExpCompile(std::uint32_t ulWorkArea, std::uint32_t, const char *pszText, EXP_CODE **ppstCode,
                          std::uint32_t ulRole)
{
    *ppstCode = nullptr;
    (void)ExpSections();
    Compiler cc;
    cc.role = ulRole;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // Two limits apply and the higher address wins: a fixed budget below this frame, and a reserve
    // above the low end of the thread's stack. The test keeps the subtraction from wrapping.
    cc.stackFloor = here > EXP_STACK_BUDGET ? here - EXP_STACK_BUDGET : 0;
    if (const std::uintptr_t low = plat::CurrentStackLowEnd(); low && low + EXP_STACK_RESERVE > cc.stackFloor)
        cc.stackFloor = low + EXP_STACK_RESERVE;
    // A null text is compiled as an empty one, which ends in the incomplete error.
    cc.t = pszText ? pszText : "";
    if (gpstWorkAreaTable && ulWorkArea && ulWorkArea < gulWorkAreaTableSize) {
        cc.w = &gpstWorkAreaTable[ulWorkArea];
        cc.ansi = cc.w->ucAnsi;
        if (gpstFileTable && cc.w->ulOpenTable && cc.w->ulOpenTable < gulFileTableSize)
            cc.tbl = &gpstFileTable[cc.w->ulOpenTable];
    }
    cc.code = static_cast<std::uint8_t *>(MEM_ALLOC(kCodeStart));
    if (!cc.code) return ExpCompileError(kNoMemory, ulRole);
    cc.cap = kCodeStart;
    cc.ops = static_cast<std::uint16_t *>(MEM_ALLOC(kOpStackStart * sizeof(std::uint16_t)));
    if (!cc.ops) {
        MemFree(cc.code);
        return ExpCompileError(kNoMemory, ulRole);
    }
    cc.opsCap = kOpStackStart;
    // Holds the place of the result type, which TypeCheck fills in at the end.
    cc.Word(0);
    INTERNAL_ERROR e = cc.Expression();
    if (!e) {
        // Only control characters and blanks may follow.
        bool bRest = cc.opsDepth != 0;
        // Expression also stops at a stray ")" or ",", so for "a)" the rest is found here and
        // refused.
        for (const char *p = cc.t + cc.pos; *p && !bRest; ++p)
            if (static_cast<unsigned char>(*p) > 32) bRest = true;
        if (bRest) e = cc.Fail(kIncomplete);
    }
    // TypeCheck reads until it meets this word, so it must be in place first.
    if (!e && !cc.Word(EXP_END_WORD)) e = cc.err;
    if (!e) e = TypeCheck(cc);
    if (!e) {
        // The caller gets its own copy of exactly the used size; on any error *ppstCode stays
        // null.
        auto *p = static_cast<std::uint8_t *>(MEM_ALLOC(cc.len));
        if (!p) e = ExpCompileError(kNoMemory, ulRole);
        else {
            std::memcpy(p, cc.code, cc.len);
            *ppstCode = reinterpret_cast<EXP_CODE *>(p);
        }
    }
    MemFree(cc.code);
    MemFree(cc.ops);
    return e;
}
