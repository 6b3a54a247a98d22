/*
 * Turns the text of a filter into a plan that index orders can answer, and turns the part left for
 * record-by-record testing back into text. All steps work on one WYX_ANALYSIS: vNodes holds the
 * conditions and vTokens the logic, where a number from zero up is a position in vNodes and a
 * negative one is an operator or parenthesis. WyxAnalyze must come first; it cleans the text,
 * splits it and matches conditions to orders, leaving vTokens in written order. WyxMakePlan then
 * rewrites vTokens to postfix, which WyxStaticLevel and WyxBuildResidual expect. WyxCompile and
 * WyxEvalOnRecord test a filter text against single records.
 */
#include "expr/wyx_analysis.h"
#include "expr/wyx_fts.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "expr/exp_compile.h"
#include "expr/exp_eval.h"
#include "expr/exp_keys.h"
#include "expr/wyx_scan.h"
#include "index/index_tables.h"
#include "runtime/alloc.h"
#include "runtime/util.h"
#include "runtime/server_tables.h"
#include "table/dbf_format.h"
#include "table/table_tables.h"

namespace {

// The cast matters here and in Up: a char above 127 may be negative, and the ctype functions are
// undefined for negative values other than EOF.
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

char Up(char c) { return char(std::toupper(static_cast<unsigned char>(c))); }

bool StartsWithNoCase(const std::string &s, std::size_t at, const char *w)
{
    const std::size_t n = std::strlen(w);
    // A word that would run past the end of the text cannot match, so callers may ask at any
    // position without checking the length first.
    if (at + n > s.size()) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (Up(s[at + i]) != Up(w[i])) return false;
    return true;
}

// Position after a quoted string starting at i (the quote), or npos when it is not closed.
std::size_t SkipQuoted(const std::string &s, std::size_t i)
{
    // A bracket string ends at "]", the other two kinds at the same quote that opened them. There
    // is no escape for a doubled quote: it ends one string and starts the next.
    const char close = s[i] == '[' ? ']' : s[i];
    const std::size_t e = s.find(close, i + 1);
    return e == std::string::npos ? std::string::npos : e + 1;
}

bool IsQuote(char c) { return c == '"' || c == '\'' || c == '['; }

// The matching ")" of the "(" at i, or npos; quoted strings are skipped.
std::size_t MatchingParen(const std::string &s, std::size_t i)
{
    int depth = 0;
    for (std::size_t j = i; j < s.size();) {
        if (IsQuote(s[j])) {
            j = SkipQuoted(s, j);
            // An unclosed string gives npos as well, so callers cannot tell it from an unclosed
            // parenthesis.
            if (j == std::string::npos) return j;
            continue;
        }
        if (s[j] == '(') ++depth;
        if (s[j] == ')' && --depth == 0) return j;
        ++j;
    }
    return std::string::npos;
}

// Compiles s under the given role. The caller owns the returned code and must release it with
// MemFree; on failure the result is null and the error goes to *pe when pe is given.
EXP_CODE *Compile(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const std::string &s, std::uint16_t usRole,
                  INTERNAL_ERROR *pe = nullptr)
{
    EXP_CODE *p = nullptr;
    const INTERNAL_ERROR e = ExpCompile(ulWorkArea, ulConnection, s.c_str(), &p, usRole);
    if (pe) *pe = e;
    return e ? nullptr : p;
}

// Reads the result type from word 0 of the code, low byte first. Date text is folded into 'd' and
// raw numeric text into 'N', so that ConvertLiteral can compare two sides by one letter.
char ResultLetter(const EXP_CODE *p)
{
    const std::uint8_t *b = reinterpret_cast<const std::uint8_t *>(p);
    const char c = char(b[0] | (b[1] << 8));
    if (c == 'D') return 'd';
    if (c == 'n') return 'N';
    return c;
}

// A blank record of the work area's table (conditions are evaluated on it).
std::vector<std::uint8_t> BlankRecord(std::uint32_t ulWorkArea)
{
    const OPEN_TABLE &t = gpstFileTable[gpstWorkAreaTable[ulWorkArea].ulOpenTable];
    // At least one byte is allocated so that data() gives the evaluator a real address even when
    // the record length is zero.
    std::vector<std::uint8_t> r(t.ulRecordLength ? t.ulRecordLength : 1, ' ');
    if (t.ulRecordLength) DbfBlankRecord(t, r.data(), t.ulRecordLength);
    return r;
}

// Evaluates code without a real row. For a left side this yields its type and width, for a
// constant its value. The record dies on return, but character results lie in the connection's
// work buffer and stay readable until the next evaluation there. With bNative a 64-bit integer or
// money value keeps its own kind.
bool EvalOnBlank(const WYX_ANALYSIS &a, const EXP_CODE *p, EXP_RESULT *pr, bool bNative)
{
    const std::vector<std::uint8_t> rec = BlankRecord(a.ulWorkArea);
    EXP_CONTEXT c;
    c.ulConnection = a.ulConnection;
    c.pucRecord = rec.data();
    c.ulWorkArea = a.ulWorkArea;
    c.usErrorBase = EXP_ROLE_FILTER;
    c.ucTrailingBlank = a.bTrailingBlank ? 1 : 0;
    c.ucNative = bNative ? 1 : 0;
    return ExpEvaluate(&c, p, pr) == 0;
}

// Removes outer parentheses only when the first one closes at the very end: "((A+B))" becomes
// "A+B", while "(A)+(B)" stays as it is.
std::string StripParens(std::string s)
{
    while (s.size() >= 2 && s.front() == '(' && MatchingParen(s, 0) == s.size() - 1) s = s.substr(1, s.size() - 2);
    return s;
}

// Drops FIELD->, _FIELD-> and the alias prefix; _ORDER-> sets the flag.
std::string NormalizeKeyText(const std::string &s, const char *pszAlias, bool *pbOrderRef)
{
    // Expects squeezed, upper-case text; the alias is raised to upper case below to fit it. Only a
    // prefix at the very start counts: with alias CUST, "CUST->NAME" becomes "NAME", but
    // "UPPER(CUST->NAME)" has the prefix "UPPER(CUST" and stays whole.
    const std::size_t arrow = s.find("->");
    std::string out = s;
    if (arrow != std::string::npos) {
        const std::string prefix = s.substr(0, arrow);
        std::string alias = pszAlias ? pszAlias : "";
        for (char &c : alias) c = Up(c);
        if (prefix == "FIELD" || prefix == "_FIELD" || (!alias.empty() && prefix == alias)) {
            out = s.substr(arrow + 2);
        } else if (prefix == "_ORDER") {
            out = s.substr(arrow + 2);
            if (pbOrderRef) *pbOrderRef = true;
        }
    }
    return StripParens(out);
}

// Splits a.strText into tokens and conditions, writing to the analysis it refers to. pos is the
// read position that Tokenize and ParseCondition move forward together. ChainAndGroups builds a
// second Parser just to call ChainOne, which does not use pos.
struct Parser {
    WYX_ANALYSIS &a;
    std::size_t pos = 0;

    // End of a condition's side from i: "|", "&", ")" at depth 0, "." followed by A, O, N, or the end.
    INTERNAL_ERROR ScanSide(std::size_t i, bool bLeft, std::size_t *pEnd, std::size_t *pOp, std::uint16_t *pusOp,
                            std::size_t *pOpLen)
    {
        const std::string &s = a.strText;
        while (i < s.size()) {
            const char c = s[i];
            // Strings and parenthesised parts are jumped over whole, so an operator inside them,
            // as in NAME='A&B' or F(X=1), does not split the condition.
            if (IsQuote(c)) {
                const std::size_t j = SkipQuoted(s, i);
                if (j == std::string::npos) return WYX_ERR_DELIMITERS;
                i = j;
                continue;
            }
            if (c == '(') {
                const std::size_t j = MatchingParen(s, i);
                if (j == std::string::npos) return WYX_ERR_PARENTHESIS;
                i = j + 1;
                continue;
            }
            // Without this step the ">" of an alias arrow such as CUST->NAME would be taken for
            // the greater-than operator.
            if (c == '-' && i + 1 < s.size() && s[i + 1] == '>') {
                i += 2;
                continue;
            }
            // Inner parentheses were jumped above, so a ")" seen here closes a group opened before
            // this condition.
            if (c == '|' || c == '&' || c == ')') break;
            if (c == '.' && i + 1 < s.size() && (s[i + 1] == 'A' || s[i + 1] == 'O' || s[i + 1] == 'N') && i > 0) {
                // ".AND.", ".OR.", ".NOT." end the condition; ".5" and ".T." do not.
                if (StartsWithNoCase(s, i, ".AND.") || StartsWithNoCase(s, i, ".OR.") || StartsWithNoCase(s, i, ".NOT."))
                    break;
            }
            // Comparison operators are looked for on the left side only; on the right they are
            // ordinary text. Two-character operators are recognised by the next character d, so
            // "A<=5" gives WYX_OP_LE with length 2 and the right side starts at "5".
            if (bLeft) {
                std::uint16_t op = 0;
                std::size_t n = 1;
                const char d = i + 1 < s.size() ? s[i + 1] : '\0';
                if (c == '=') op = d == '=' ? (n = 2, WYX_OP_EXACT) : WYX_OP_EQ;
                else if (c == '#') op = WYX_OP_NE;
                else if (c == '!') {
                    if (d != '=') return WYX_ERR_VALUE;
                    op = WYX_OP_NE, n = 2;
                } else if (c == '<') op = d == '>' ? (n = 2, WYX_OP_NE) : d == '=' ? (n = 2, WYX_OP_LE) : WYX_OP_LT;
                else if (c == '>') op = d == '=' ? (n = 2, WYX_OP_GE) : WYX_OP_GT;
                else if (c == '$') op = WYX_OP_SUBSTR;
                // This return leaves *pEnd unset. The caller sees the operator and runs a second
                // scan, which finds the end behind the right side.
                if (op) {
                    *pOp = i;
                    *pusOp = op;
                    *pOpLen = n;
                    return 0;
                }
            }
            ++i;
        }
        *pEnd = i;
        return 0;
    }

    // Decides that a right side is constant when no column name of the table occurs in it outside
    // quotes. The test is a plain substring search, so a column named D also rules out DATE();
    // such a condition is then simply not matched to an order.
    bool RightIsConstant(const std::string &right) const
    {
        const OPEN_TABLE &t = gpstFileTable[gpstWorkAreaTable[a.ulWorkArea].ulOpenTable];
        std::string bare;
        for (std::size_t i = 0; i < right.size();) {
            if (IsQuote(right[i])) {
                const std::size_t j = SkipQuoted(right, i);
                i = j == std::string::npos ? right.size() : j;
                // The blank keeps the texts before and after a string from joining into something
                // that looks like a column name.
                bare += ' ';
                continue;
            }
            bare += right[i++];
        }
        for (std::uint16_t i = 0; t.pstColumns && i < t.usNumFields; ++i) {
            std::string name = t.pstColumns[i].acName;
            for (char &c : name) c = Up(c);
            if (!name.empty() && bare.find(name) != std::string::npos) return false;
        }
        return true;
    }

    // Matches a left side against the orders; fills the node's order, key type and lengths.
    bool MatchOrder(const std::string &left, WYX_CONDITION &n)
    {
        if (left.empty() || left.size() > 512) return false;
        const WORK_AREA &w = gpstWorkAreaTable[a.ulWorkArea];
        bool bRef = false;
        const std::string l = NormalizeKeyText(left, w.acAlias, &bRef);
        // The reference is recorded on the node even though such a side is not matched here.
        n.bOrderRef = bRef;
        if (bRef) return false;
        for (std::size_t i = 0; i < a.vOrders.size(); ++i) {
            const WYX_ORDER_INFO &o = a.vOrders[i];
            // NTX orders carry no key description here. Descending orders store
            // ascending keys and the scans walk the stored order.
            if (o.ucKind == 0 || o.ucKind == 1 || o.bOption4 || o.bFullText) continue;
            // An xBase unique order lists one record for each key value, so answering from it
            // would lose the duplicates.
            if (o.bUnique && !o.bJxb) continue;
            // A JXK order holds no deleted records: on a DBF table it answers
            // only while they are hidden, as an order FOR !DELETED() does.
            if (o.ucKind == INDEX_TYPE_JXK && !o.bJxb && !a.bHideDeleted) continue;
            const std::string key = NormalizeKeyText(WyxSqueezeText(o.strKey), w.acAlias, nullptr);
            // The left side must be the front of the key text. Both were squeezed and normalised
            // the same way, which makes a plain text comparison enough.
            if (key.size() < l.size() || key.compare(0, l.size(), l) != 0) continue;
            if (key.size() > l.size()) {
                const char c = key[l.size()];
                // What follows must be a boundary: for key "CITY+NAME" the side "CITY" fits, while
                // "CIT" is followed by "Y" and fails. A "+" in a numeric key is an addition, and
                // keys sorted by a sum are not sorted by its first term.
                if (!(c == ')' || c == ';' || (c == '+' && o.cKeyType != 'N' && !o.bJxb))) continue;
            }
            // A filtered order lacks the records its FOR condition excludes. It can stand in for
            // the whole table only when these are deleted records that are hidden anyway, or when
            // the order belongs to a JXB table.
            if (!o.strFor.empty()) {
                const std::string f = WyxSqueezeText(o.strFor);
                if (!((f == "!DELETED()" || f == ".NOT.DELETED()") && (a.bHideDeleted || o.bJxb))) continue;
            }
            // The first fitting order in the list wins. The key text behind the separator is kept
            // as the remainder, from which ChainOne takes further parts: "CITY+NAME" matched by
            // "CITY" leaves "NAME".
            n.lOrder = std::int32_t(i);
            n.strRemainder.clear();
            if (key.size() > l.size() && (key[l.size()] == '+' || key[l.size()] == ';'))
                n.strRemainder = key.substr(l.size() + 1);
            return true;
        }
        return false;
    }

    // The node's literal as key bytes of its order; false leaves it unmatched.
    bool ConvertLiteral(WYX_CONDITION &n, const std::string &left)
    {
        // lOrder must already be a valid order number, as MatchOrder leaves it.
        const WYX_ORDER_INFO &o = a.vOrders[std::size_t(n.lOrder)];
        // A bare logical condition has no right side, so it is treated as the side being equal to
        // .T.
        std::string lit = n.usOperator == WYX_OP_NONE ? ".T." : n.strRight;
        if (n.usOperator == WYX_OP_NONE) n.usOperator = WYX_OP_EQ;
        EXP_CODE *pl = Compile(a.ulConnection, a.ulWorkArea, left, EXP_ROLE_FILTER);
        if (!pl) return false;
        const char cLeft = ResultLetter(pl);
        EXP_RESULT rl{}, rn{};
        // The side is evaluated twice: rl gives the ordinary type and width, rn the native kind
        // needed for the 64-bit test below. The second call may overwrite the data of the first,
        // so only type and length are read from rl.
        const bool bLeftOk = EvalOnBlank(a, pl, &rl, false) && EvalOnBlank(a, pl, &rn, true);
        MemFree(pl);
        if (!bLeftOk) return false;
        n.usKeyType = rl.usType;
        n.usLeftLength = rl.usLength;
        n.usKeyLength = o.usKeyLength;
        EXP_CODE *pv = Compile(a.ulConnection, a.ulWorkArea, lit, EXP_ROLE_FILTER);
        if (!pv) return false;
        char cLit = ResultLetter(pv);
        // A text compared with a date is wrapped in a conversion and compiled again:
        // HIRED='01/02/2020' has its literal compiled as CTOD('01/02/2020').
        if (cLit == 'C' && (cLeft == 'd' || cLeft == 'T' || cLeft == '@')) {
            MemFree(pv);
            lit = std::string(cLeft == 'd' ? "CTOD(" : cLeft == 'T' ? "CTOT(" : "CTOTS(") + lit + ")";
            if (!(pv = Compile(a.ulConnection, a.ulWorkArea, lit, EXP_ROLE_FILTER))) return false;
            cLit = ResultLetter(pv);
        }
        // JXK keys of 64-bit integers and money hold the integer itself: the
        // literal is brought to that kind, the clip saying where it lay.
        if (o.ucKind == INDEX_TYPE_JXK && (rn.usType == EXP_R_INT64 || rn.usType == EXP_R_MONEY)) {
            EXP_RESULT rvn{};
            const bool ok = EvalOnBlank(a, pv, &rvn, true);
            MemFree(pv);
            std::int64_t ll = 0;
            if (!ok || rvn.ucNull || !WyxConvertNumber(rn.usType, rvn, &ll, &n.cClip)) return false;
            n.vLiteral.assign(8, 0);
            UtilInt64ToKey(ll, n.vLiteral.data());
            return true;
        }
        // Only like with like: the key form of the literal must sort with the keys.
        if (cLit != cLeft || (cLit != 'C' && cLit != 'N' && cLit != 'd' && cLit != 'L')) {
            MemFree(pv);
            return false;
        }
        EXP_RESULT rv{};
        // A NULL literal has no key to look for, so the condition is left without an order.
        if (!EvalOnBlank(a, pv, &rv, false) || rv.ucNull) {
            MemFree(pv);
            return false;
        }
        const std::uint16_t usLen = rv.usType == EXP_R_CHAR ? rv.usLength : 8;
        std::vector<std::uint8_t> key(std::size_t(usLen) + 16, 0);
        EXP_KEY_REQUEST q;
        q.ulConnection = a.ulConnection;
        q.ulWorkArea = a.ulWorkArea;
        // This record must outlive the ExpEvalKeyFor call, because the request holds only a
        // pointer into it.
        const std::vector<std::uint8_t> rec = BlankRecord(a.ulWorkArea);
        q.pucRecord = rec.data();
        q.ucTrailingBlank = a.bTrailingBlank ? 1 : 0;
        q.ucIndexKind = o.ucKind == 6 ? EXP_KEY_JXK : EXP_KEY_CDX;
        q.usErrorBase = EXP_ROLE_FILTER;
        std::uint16_t usKey = 0;
        std::int16_t sDec = 0;
        const INTERNAL_ERROR e = ExpEvalKeyFor(q, pv, key.data(), usLen, &usKey, &sDec);
        MemFree(pv);
        if (e) return false;
        // The key is cut to the literal's own length, not filled up to the width of the order:
        // NAME='SM' gives two bytes. A logical gives one byte, and other types keep the length
        // reported by ExpEvalKeyFor.
        if (rv.usType == EXP_R_CHAR) usKey = rv.usLength;
        if (rv.usType == EXP_R_LOGICAL) usKey = 1;
        n.vLiteral.assign(key.begin(), key.begin() + usKey);
        return true;
    }

    // Reads one condition from pos up to the next connector or closing parenthesis, tries the
    // index forms in turn and appends the node; *plNode receives its position in vNodes, which
    // serves as its token.
    INTERNAL_ERROR ParseCondition(std::int32_t *plNode)
    {
        const std::string &s = a.strText;
        std::size_t end = 0, op = 0, oplen = 0;
        std::uint16_t usOp = 0;
        if (const INTERNAL_ERROR e = ScanSide(pos, true, &end, &op, &usOp, &oplen)) return e;
        WYX_CONDITION n;
        // With an operator the scan runs again behind it. For "AGE>=30&X" the first scan stops at
        // ">=", the second at "&", giving the left side "AGE", the right side "30" and the text
        // "AGE>=30".
        if (usOp) {
            n.strLeft = s.substr(pos, op - pos);
            std::size_t rop = 0, rlen = 0;
            std::uint16_t dummy = 0;
            if (const INTERNAL_ERROR e = ScanSide(op + oplen, false, &end, &rop, &dummy, &rlen)) return e;
            n.strRight = s.substr(op + oplen, end - op - oplen);
        } else {
            n.strLeft = s.substr(pos, end - pos);
        }
        n.strText = s.substr(pos, end - pos);
        n.usOperator = usOp;
        pos = end;
        if (n.strText.empty()) return WYX_ERR_SYNTAX;
        if (usOp) n.bRightConstant = RightIsConstant(n.strRight);
        // When the literal cannot take the key form of the order found, lOrder goes back to -1 and
        // the condition counts as unmatched.
        if (n.bRightConstant && MatchOrder(n.strLeft, n) && !ConvertLiteral(n, n.strLeft)) n.lOrder = -1;
        if (const INTERNAL_ERROR e = WyxContainsForm(a, n)) return e;
        // Recognises the fixed texts for true and false, all three characters long. They need no
        // order and no record, so they become constants; other unmatched conditions without an
        // operator are tried as EMPTY().
        if ((!n.Matched() && n.usOperator == WYX_OP_NONE) || (!n.Matched() && n.strText.size() == 3)) {
            const std::string &t = n.strText;
            if (t == ".T." || t == ".F." || t == "1=0" || t == "0=1" || t == "1=1" || t == "0=0") {
                n.bConstant = true;
                n.bConstantValue = t == ".T." || t == "1=1" || t == "0=0";
                n.usOperator = WYX_OP_NONE;
                n.lOrder = -1;
            } else if (!n.Matched() && n.usOperator == WYX_OP_NONE) {
                EmptyForm(n);
            }
        }
        // The date range is tried first, the DTOS() prefix only if that fails. Both need the
        // original right side, so they come after the direct match has been ruled out.
        if (!n.Matched() && !n.bConstant && n.usOperator != WYX_OP_NONE && n.bRightConstant && !YearRangeForm(n))
            YearDtosForm(n);
        // Joining n conditions takes n-1 connectors, 2n-1 tokens in all, so half the token
        // capacity plus one is enough for the nodes of a well-formed text.
        if (a.vNodes.size() >= a.ulCapacity / 2 + 1) return WYX_ERR_TOO_LONG;
        a.vNodes.push_back(std::move(n));
        *plNode = std::int32_t(a.vNodes.size() - 1);
        return 0;
    }

    // EMPTY(x) on an order of x: an equality with the key of the empty value.
    void EmptyForm(WYX_CONDITION &n)
    {
        const std::string &l = n.strLeft;
        // The parenthesis opened at position 5 must close at the last character, so that a longer
        // expression starting with EMPTY( is not mistaken for a single call. "EMPTY(NAME)" has 11
        // characters and yields the 4 from position 6, "NAME".
        if (l.size() < 7 || l.compare(0, 6, "EMPTY(") != 0 || MatchingParen(l, 5) != l.size() - 1) return;
        const std::string arg = l.substr(6, l.size() - 7);
        // Matching is done on a scratch node, so n keeps its state on the early returns.
        WYX_CONDITION m;
        if (!MatchOrder(arg, m)) return;
        EXP_CODE *p = Compile(a.ulConnection, a.ulWorkArea, arg, EXP_ROLE_FILTER);
        if (!p) return;
        EXP_RESULT r{};
        const bool ok = EvalOnBlank(a, p, &r, false);
        MemFree(p);
        if (!ok) return;
        std::vector<std::uint8_t> key;
        if (a.bJxb) {
            // On a JXB table EMPTY() is the NULL test, for every type: the
            // NULL key (or key part) is all zero bytes.
            m.usKeyType = r.usType;
            m.usLeftLength = r.usLength;
            key.assign(WyxNullKeyLength(a.vOrders[std::size_t(m.lOrder)], m), 0);
        } else if (r.usType == EXP_R_CHAR) {
            // An empty character value is blank over its full width, so the key is filled with the
            // blank byte used by this order's keys.
            key.assign(r.usLength, WyxKeyBlank(a.vOrders[std::size_t(m.lOrder)]));
        } else if (r.usType == EXP_R_LOGICAL) {
            // An empty logical is false, stored as the single byte 'F'.
            key.assign(1, 'F');
        } else if (r.usType == EXP_R_DOUBLE || r.usType == EXP_R_INT32 || r.usType == EXP_R_DATE ||
                   r.usType == EXP_R_NUMTEXT) {
            key.resize(8);
            // Empty numbers and empty dates share one key, the eight-byte form of 0.0.
            ExpDoubleToKey(key.data(), 0.0);
        } else {
            return;
        }
        n.lOrder = m.lOrder;
        n.usKeyType = r.usType;
        n.usLeftLength = r.usLength;
        n.usKeyLength = a.vOrders[std::size_t(m.lOrder)].usKeyLength;
        n.vLiteral = std::move(key);
        n.usOperator = WYX_OP_EQ;
    }

    // The argument of YEAR(x) on the left side, or empty.
    static std::string YearArgument(const std::string &l)
    {
        // Position 4 is the parenthesis behind YEAR; it must close at the end, so "YEAR(D)+1"
        // yields nothing. "YEAR()" yields an empty argument, which callers treat as no match.
        if (l.size() < 6 || l.compare(0, 5, "YEAR(") != 0 || MatchingParen(l, 4) != l.size() - 1) return {};
        return l.substr(5, l.size() - 6);
    }

    // The year a constant right side gives: a whole number 1..9999. Another
    // value (a fraction, NULL, a text) leaves the form unused: the year
    // digits or the day range would select records YEAR() does not.
    bool YearValue(const std::string &right, int *piYear)
    {
        EXP_CODE *p = Compile(a.ulConnection, a.ulWorkArea, right, EXP_ROLE_FILTER);
        if (!p) return false;
        EXP_RESULT r{};
        const bool ok = EvalOnBlank(a, p, &r, false);
        MemFree(p);
        if (!ok || r.ucNull) return false;
        double d = 0;
        if (r.usType == EXP_R_DOUBLE) d = r.u.dValue;
        else if (r.usType == EXP_R_INT32) d = r.u.lValue;
        else return false;
        // The range is tested before the cast, so a large value is never converted to int. 2020.5
        // fails because int(d) gives 2020.
        if (d < 1 || d > 9999 || d != double(int(d))) return false;
        *piYear = int(d);
        return true;
    }

    // YEAR(x) = n on an order of the date x: the days of that year, one range.
    bool YearRangeForm(WYX_CONDITION &n)
    {
        // Only equality describes one closed year; for the other operators ParseCondition goes on
        // to YearDtosForm.
        if (n.usOperator != WYX_OP_EQ && n.usOperator != WYX_OP_EXACT) return false;
        const std::string x = YearArgument(n.strLeft);
        int iYear = 0;
        if (x.empty() || !YearValue(n.strRight, &iYear)) return false;
        WYX_CONDITION lo;
        // The order must hold real date keys; an order on a text form of the date would not sort
        // with the day values built below.
        if (!MatchOrder(x, lo) || a.vOrders[std::size_t(lo.lOrder)].cKeyType != 'd') return false;
        char b[32];
        std::snprintf(b, sizeof b, "STOD('%04d0101')", iYear);
        lo.strRight = b;
        // An operator must be set before ConvertLiteral, which would otherwise take .T. as the
        // literal instead of strRight.
        lo.usOperator = WYX_OP_GE;
        WYX_CONDITION hi = lo;
        // YEAR(HIRED)=2020 becomes from 20200101 up to but not including 20210101. Year 9999 has
        // no four-digit successor, so its range ends at 99991231, which is then included through
        // WYX_OP_LE.
        if (iYear < 9999) std::snprintf(b, sizeof b, "STOD('%04d0101')", iYear + 1);
        else std::snprintf(b, sizeof b, "STOD('99991231')");
        hi.strRight = b;
        // Both ends are converted before n is touched, so a failure leaves the node as it was for
        // the next form.
        if (!ConvertLiteral(lo, x) || !ConvertLiteral(hi, x)) return false;
        n.lOrder = lo.lOrder;
        n.usKeyType = lo.usKeyType;
        n.usLeftLength = lo.usLeftLength;
        n.usKeyLength = lo.usKeyLength;
        n.vLiteral = std::move(lo.vLiteral);
        n.usOperator = WYX_OP_GE;
        n.vLiteral2 = std::move(hi.vLiteral);
        n.usOperator2 = iYear < 9999 ? WYX_OP_LT : WYX_OP_LE;
        n.bHasLiteral2 = true;
        return true;
    }

    // YEAR(x) compared with n on an order of DTOS(x): the four year digits as
    // a prefix of the date text. Under the trailing-blank option a prefix is
    // no longer a prefix, so the form is not used then.
    bool YearDtosForm(WYX_CONDITION &n)
    {
        if (a.bTrailingBlank || n.usOperator == WYX_OP_SUBSTR) return false;
        const std::string x = YearArgument(n.strLeft);
        int iYear = 0;
        if (x.empty() || !YearValue(n.strRight, &iYear)) return false;
        // With an order on DTOS(D), YEAR(D)>=2020 is answered as DTOS(D)>='2020', since the year
        // is the first four characters of the date text.
        const std::string left = "DTOS(" + x + ")";
        WYX_CONDITION t;
        if (!MatchOrder(left, t)) return false;
        char b[16];
        std::snprintf(b, sizeof b, "'%04d'", iYear);
        t.strRight = b;
        // An exact comparison would ask for a key of just four digits, while the stored text also
        // has month and day, so "==" becomes a prefix equality.
        t.usOperator = n.usOperator == WYX_OP_EXACT ? WYX_OP_EQ : n.usOperator;
        if (!ConvertLiteral(t, left)) return false;
        // These texts are saved because the next assignment replaces the whole node. They must
        // remain the user's YEAR() condition, since the residual filter is built from strText.
        const std::string text = n.strText, right = n.strRight;
        const std::string leftText = n.strLeft;
        n = std::move(t);
        n.strText = text;
        n.strLeft = leftText;
        n.strRight = right;
        return true;
    }

    // Chains B to the compound key of head A: B's left side is the next part
    // of A's key and both are equalities. Its literal is converted for its
    // own part; A's remainder loses that part.
    bool ChainOne(std::int32_t iA, std::int32_t iB)
    {
        WYX_CONDITION &A = a.vNodes[std::size_t(iA)];
        WYX_CONDITION &B = a.vNodes[std::size_t(iB)];
        if (!A.Matched() || A.bConstant || A.strRemainder.empty() || A.usOperator != WYX_OP_EQ || A.bHasLiteral2)
            return false;
        // R is the part of the key directly before the one B would fill: A itself, or the last
        // node already chained to it.
        const WYX_CONDITION &R = A.vChain.empty() ? A : a.vNodes[std::size_t(A.vChain.back())];
        // Without the trailing-blank option a character part is a prefix: nothing can follow it.
        if (!a.bTrailingBlank && (A.usKeyType == EXP_R_CHAR || R.usKeyType == EXP_R_CHAR)) return false;
        if (B.Matched() || B.bConstant || B.usOperator != WYX_OP_EQ || !B.bRightConstant || !B.vChain.empty())
            return false;
        bool bRef = false;
        const std::string l = NormalizeKeyText(B.strLeft, gpstWorkAreaTable[a.ulWorkArea].acAlias, &bRef);
        // Parts must be filled without a gap. With A's remainder "NAME;ZIP", a condition on NAME
        // can follow, but one on ZIP has to wait until NAME is chained.
        if (bRef || l.empty() || A.strRemainder.compare(0, l.size(), l) != 0) return false;
        const WYX_ORDER_INFO &o = a.vOrders[std::size_t(A.lOrder)];
        std::size_t cut = l.size();
        // The part must end at a separator, so that NO does not match the front of NOTE. cut
        // includes the separator: "NO;ZIP" leaves "ZIP".
        if (A.strRemainder.size() > l.size()) {
            const char c = A.strRemainder[l.size()];
            if (!(c == ';' || (c == '+' && !o.bJxb && R.usKeyType == EXP_R_CHAR))) return false;
            ++cut;
        }
        // The literal is converted on a scratch node with A's order; B receives the result only
        // when that succeeded.
        WYX_CONDITION t;
        t.strText = B.strText;
        t.strLeft = B.strLeft;
        t.strRight = B.strRight;
        t.usOperator = B.usOperator;
        t.lOrder = A.lOrder;
        if (!ConvertLiteral(t, B.strLeft)) return false;
        B.lOrder = t.lOrder;
        B.vLiteral = std::move(t.vLiteral);
        B.usKeyType = t.usKeyType;
        B.usLeftLength = t.usLeftLength;
        B.usKeyLength = t.usKeyLength;
        B.cClip = t.cClip;
        A.strRemainder.erase(0, cut);
        // B stays in vNodes, because the chain refers to it by number; ChainAndGroups removes just
        // its token.
        A.vChain.push_back(iB);
        return true;
    }

    // Tells a parenthesis that groups conditions from one that belongs to an expression, by what
    // follows its partner: a connector, ")" or the end means a group. "(A=1.OR.B=2).AND.C=3" opens
    // a group, "(PRICE+TAX)>10" is the start of a condition.
    bool IsLogicalGroup(std::size_t i) const
    {
        const std::string &s = a.strText;
        const std::size_t j = MatchingParen(s, i);
        if (j == std::string::npos) return false;
        if (j + 1 == s.size()) return true;
        const char c = s[j + 1];
        return c == '&' || c == ')' || c == '|' || StartsWithNoCase(s, j + 1, ".AND.") ||
               StartsWithNoCase(s, j + 1, ".OR.");
    }

    // Writes operators, parentheses and node numbers to vTokens in the order of the text. Whatever
    // is not an operator or group parenthesis goes to ParseCondition, which moves pos itself.
    INTERNAL_ERROR Tokenize()
    {
        const std::string &s = a.strText;
        while (pos < s.size()) {
            std::int32_t tok = 0;
            const char c = s[pos];
            if (c == '(' && IsLogicalGroup(pos)) {
                tok = WYX_TOK_OPEN, ++pos;
            } else if (c == '!' && !(pos + 1 < s.size() && s[pos + 1] == '=')) {
                tok = WYX_TOK_NOT, ++pos;
            } else if (c == '&') {
                tok = WYX_TOK_AND, ++pos;
            } else if (c == '|') {
                tok = WYX_TOK_OR, ++pos;
            } else if (c == ')') {
                tok = WYX_TOK_CLOSE, ++pos;
            } else if (c == '.' && StartsWithNoCase(s, pos, ".AND.")) {
                tok = WYX_TOK_AND, pos += 5;
            } else if (c == '.' && StartsWithNoCase(s, pos, ".NOT.")) {
                tok = WYX_TOK_NOT, pos += 5;
            } else if (c == '.' && StartsWithNoCase(s, pos, ".OR.")) {
                tok = WYX_TOK_OR, pos += 4;
            } else if (c == '.' && !(pos + 1 < s.size() && (std::isdigit(static_cast<unsigned char>(s[pos + 1])) ||
                                                             s[pos + 1] == 'T' || s[pos + 1] == 'F'))) {
                return WYX_ERR_SYNTAX;
            } else {
                if (const INTERNAL_ERROR e = ParseCondition(&tok)) return e;
            }
            if (a.vTokens.size() >= a.ulCapacity) return WYX_ERR_TOO_LONG;
            a.vTokens.push_back(tok);
        }
        return 0;
    }
};

} // namespace

// A bitmap still attached to a node is released here, so one that is to live longer has to be
// detached from its node first.
WYX_ANALYSIS::~WYX_ANALYSIS()
{
    for (WYX_CONDITION &n : vNodes) WyxFreeBitmap(n.pstBitmap);
}

// Counts an upper bound for the parser's tokens and rewrites the bare words AND, OR and NOT to
// one-character operators. This has to happen before WyxSqueezeText: "A=1 AND B=2" would otherwise
// shrink to "A=1ANDB=2", where the word can no longer be told from a name.
std::uint32_t WyxCountTokens(std::string &s)
{
    std::uint32_t n = 1;
    for (std::size_t i = 0; i < s.size();) {
        if (IsQuote(s[i])) {
            const std::size_t j = SkipQuoted(s, i);
            // The count stops at an unclosed string; parsing rejects the text afterwards.
            if (j == std::string::npos) break;
            i = j;
            continue;
        }
        const char c = s[i];
        if (c == '!' || c == '(' || c == ')') {
            ++n;
            ++i;
            continue;
        }
        if (c == '.' && (StartsWithNoCase(s, i, ".AND.") || StartsWithNoCase(s, i, ".NOT."))) {
            // Two are added for a connector: itself and the condition that follows it.
            n += 2;
            i += 5;
            continue;
        }
        if (c == '.' && StartsWithNoCase(s, i, ".OR.")) {
            n += 2;
            i += 4;
            continue;
        }
        // A word counts as an operator only when it stands free on both sides, so BRAND and ORDERS
        // are left alone. A dot before it also rules it out, because the dotted forms were handled
        // above.
        const bool bFree = i == 0 || !(IsWordChar(s[i - 1]) || s[i - 1] == '.');
        if (bFree) {
            for (const char *w : {"AND", "NOT", "OR"}) {
                const std::size_t k = std::strlen(w);
                if (StartsWithNoCase(s, i, w) && (i + k >= s.size() || !IsWordChar(s[i + k]))) {
                    n += 2;
                    // The replacement is padded with blanks to the length of the word, so i and
                    // the rest of the text keep their positions. The blanks vanish in
                    // WyxSqueezeText.
                    s.replace(i, k, k == 3 ? (w[0] == 'A' ? "&  " : "!  ") : "| ");
                    i += k;
                    goto next;
                }
            }
        }
        ++i;
    next:;
    }
    return n;
}

// Brings filter texts and order keys to one spelling so that they can be compared as text: "
// Upper( name )" becomes "UPPER(NAME)". Quoted strings are copied unchanged, and an unclosed one
// is copied to the end.
std::string WyxSqueezeText(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (IsQuote(s[i])) {
            const std::size_t j = SkipQuoted(s, i);
            const std::size_t e = j == std::string::npos ? s.size() : j;
            out.append(s, i, e - i);
            i = e;
            continue;
        }
        if (s[i] != ' ' && s[i] != '\t') out += Up(s[i]);
        ++i;
    }
    return out;
}

// Converts a literal to a whole 64-bit integer or to money, a count of ten-thousandths. *pcClip
// tells where the true value lies relative to *pll: 0 is equal, 1 above, -1 below. A caller
// comparing with "<" or ">" needs this: 5.5 as an integer gives 5 with clip 1. False means that no
// usable number came out.
bool WyxConvertNumber(std::uint16_t usKind, const EXP_RESULT &v, std::int64_t *pll, std::int8_t *pcClip)
{
    constexpr std::int64_t kMax = INT64_MAX;
    constexpr double kInt64Limit = 9.223372036854776e18, kMoneyLimit = 922337203685477.6;
    constexpr std::int64_t kMoneyWhole = 922337203685477;
    const bool bMoney = usKind == EXP_R_MONEY;
    if (usKind != EXP_R_INT64 && !bMoney) return false;
    *pcClip = 0;
    // Values beyond the kind are set to the nearest limit and marked as lying outside it. The
    // lower limit is -INT64_MAX, not INT64_MIN.
    auto limit = [&](bool bUp) {
        *pll = bUp ? kMax : -kMax;
        *pcClip = bUp ? 1 : -1;
        return true;
    };
    switch (v.usType) {
    // A 32-bit value times 10000 always fits into 64 bits, so this case needs no limit test.
    case EXP_R_INT32:
        *pll = bMoney ? std::int64_t(v.u.lValue) * 10000 : v.u.lValue;
        return true;
    case EXP_R_INT64:
        if (!bMoney) return (*pll = v.u.llValue), true;
        // Checked before the multiplication, which would overflow for larger values.
        if (v.u.llValue > kMoneyWhole || v.u.llValue < -kMoneyWhole) return limit(v.u.llValue > 0);
        *pll = v.u.llValue * 10000;
        return true;
    case EXP_R_MONEY: {
        if (bMoney) return (*pll = v.u.llValue), true;
        // Division truncates toward zero, so the rest has the sign of the value: 12345 (1.2345)
        // gives 1 with clip 1, and -12345 gives -1 with clip -1.
        const std::int64_t q = v.u.llValue / 10000, rest = v.u.llValue - q * 10000;
        *pll = q;
        *pcClip = std::int8_t(rest > 0 ? 1 : rest < 0 ? -1 : 0);
        return true;
    }
    case EXP_R_DOUBLE: {
        const double d = v.u.dValue;
        // NaN is unequal to itself and has no place among the keys.
        if (d != d) return false;
        const double lim = bMoney ? kMoneyLimit : kInt64Limit;
        // Must come before the casts below, since converting a double outside the 64-bit range is
        // undefined.
        if (d >= lim || d <= -lim) return limit(d > 0);
        const double x = bMoney ? d * 10000.0 : d;
        // A decimal literal such as 1.2345 is not exact in binary: within
        // rounding noise of a whole number it is that number.
        const double r = std::nearbyint(x);
        // For money, 1.2345 times 10000 may land a hair beside 12345; it is then stored as 12345
        // with clip 0. The tolerance grows with the size of the value.
        if (std::fabs(x - r) <= 1e-9 * std::max(1.0, std::fabs(x))) {
            *pll = std::int64_t(r);
            return true;
        }
        // Here x is not whole, so it lies strictly on one side of t: 5.5 gives 5 and clip 1, -5.5
        // gives -5 and clip -1.
        const double t = std::trunc(x);
        *pll = std::int64_t(t);
        *pcClip = std::int8_t(x > t ? 1 : -1);
        return true;
    }
    case EXP_R_NUMTEXT: {
        // Read as text so that no digit is lost: 5179 is a fraction beyond
        // the kind (the value truncated) or an overflow (the limit).
        if (!v.u.pucData) return false;
        const char *t = reinterpret_cast<const char *>(v.u.pucData);
        std::int64_t x = 0;
        const std::uint32_t rc = bMoney ? UtilTextToMoney(t, v.usLength, false, &x) : UtilTextToInt64(t, v.usLength, &x);
        if (rc != 0 && rc != 5179) return false;
        *pll = x;
        if (rc == 5179) {
            // The sign is read from the text because the truncated value may have lost it: "-0.5"
            // becomes 0, yet the literal lies below it.
            bool bNegative = false;
            for (std::uint16_t i = 0; i < v.usLength && !bNegative; ++i) bNegative = t[i] == '-';
            *pcClip = bNegative ? -1 : 1;
        }
        return true;
    }
    default: return false;
    }
}

// Expects a fresh *a, since nodes and tokens are only appended. On success vTokens is still in
// written order with parentheses, and WyxMakePlan must follow. Errors are logged with the caller's
// original text.
INTERNAL_ERROR WyxAnalyze(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const std::string &strText,
                          std::vector<WYX_ORDER_INFO> vOrders, bool bTrailingBlank, bool bHideDeleted,
                          WYX_ANALYSIS *a)
{
    std::string text = strText;
    // Counting changes the text, so it works on a copy and runs before squeezing. The 3 added
    // equals the number of tokens AddDeletedCondition can append: a node, NOT and AND.
    a->ulCapacity = WyxCountTokens(text) + 3;
    a->strText = WyxSqueezeText(text);
    a->vOrders = std::move(vOrders);
    a->ulConnection = ulConnection;
    a->ulWorkArea = ulWorkArea;
    a->bTrailingBlank = bTrailingBlank;
    a->bHideDeleted = bHideDeleted;
    a->bJxb = gpstFileTable[gpstWorkAreaTable[ulWorkArea].ulOpenTable].ucTableType == TBL_TYPE_JXB;
    // The parser reads the orders, the capacity and the flags while it works, so they have to be
    // filled before this point.
    Parser p{*a};
    const INTERNAL_ERROR e = p.Tokenize();
    if (e) LOG_ERROR(e, ulConnection, strText.c_str());
    return e;
}

// ---- the plan --------------------------------------------------------------------------

namespace {

int Precedence(std::int32_t t) { return t == WYX_TOK_NOT ? 3 : t == WYX_TOK_AND ? 2 : 1; }

// Rewrites the tokens to postfix with an operator stack, dropping the parentheses. For A AND NOT B
// OR C with nodes 0, 1 and 2, the OR first pushes out NOT and AND, giving 0 1 NOT AND 2 OR.
INTERNAL_ERROR ToPostfix(WYX_ANALYSIS &a)
{
    std::vector<std::int32_t> out, stack;
    for (const std::int32_t t : a.vTokens) {
        if (t >= 0) {
            out.push_back(t);
        } else if (t == WYX_TOK_OPEN) {
            stack.push_back(t);
        } else if (t == WYX_TOK_CLOSE) {
            while (!stack.empty() && stack.back() != WYX_TOK_OPEN) {
                out.push_back(stack.back());
                stack.pop_back();
            }
            if (stack.empty()) return WYX_ERR_PARENTHESIS;
            stack.pop_back();
        } else {
            // Equal precedence applies right to left; NOT binds to the operand after it.
            while (!stack.empty() && stack.back() != WYX_TOK_OPEN && Precedence(stack.back()) > Precedence(t)) {
                out.push_back(stack.back());
                stack.pop_back();
            }
            stack.push_back(t);
        }
        if (out.size() > a.ulCapacity) return WYX_ERR_TOO_LONG;
    }
    while (!stack.empty()) {
        // An opening parenthesis still on the stack was never closed.
        if (stack.back() == WYX_TOK_OPEN) return WYX_ERR_PARENTHESIS;
        out.push_back(stack.back());
        stack.pop_back();
    }
    if (out.size() > a.ulCapacity) return WYX_ERR_TOO_LONG;
    a.vTokens = std::move(out);
    return 0;
}

// The postfix list must reduce to one value.
INTERNAL_ERROR CheckShape(const std::vector<std::int32_t> &v)
{
    // depth is the number of values on an imaginary stack: "0 1 AND" goes 1, 2, 1. A two-operand
    // operator must leave at least one value, so it needs two before it. An empty list ends at 0
    // and is an error too.
    std::int32_t depth = 0;
    for (const std::int32_t t : v) {
        if (t >= 0) ++depth;
        else if (t == WYX_TOK_NOT) {
            if (depth < 1) return WYX_ERR_SYNTAX;
        } else if (--depth < 1) {
            return WYX_ERR_SYNTAX;
        }
    }
    return depth == 1 ? 0 : WYX_ERR_SYNTAX;
}

// On a JXB table the filter NOT EMPTY(x) alone is the test that x is not
// NULL: a not-equal scan past the NULL keys.
void NotEmptyToNull(WYX_ANALYSIS &a)
{
    // Applies only when the whole plan is one node followed by NOT; within a larger filter the NOT
    // stays.
    if (!a.bJxb || a.vTokens.size() != 2 || a.vTokens[0] < 0 || a.vTokens[1] != WYX_TOK_NOT) return;
    WYX_CONDITION &n = a.vNodes[std::size_t(a.vTokens[0])];
    if (n.strText.size() <= 6 || n.strText.compare(0, 6, "EMPTY(") != 0 || !n.Matched() || !n.strRight.empty() ||
        n.usOperator != WYX_OP_EQ)
        return;
    // The operator now carries the negation, so the NOT token is removed. Otherwise WyxStaticLevel
    // would grade the NOT on a JXB table as partial at best.
    n.strRight = "NULL";
    n.usOperator = WYX_OP_NE;
    a.vTokens.pop_back();
}

// Conditions on the successive parts of one compound key, joined by AND
// anywhere within one AND group, become one chain with one combined key. A
// group is a maximal tree of ANDs: an OR or a NOT ends it (its result is
// one more operand of the AND above, its inside a group of its own), so a
// chain stands exactly for the AND of its conditions wherever it sits. The
// chained node leaves the postfix list with its own AND (the AND whose
// operand it is, not simply the next AND in the list, which may belong to a
// nested sub-expression).
void ChainAndGroups(WYX_ANALYSIS &a)
{
    // Without a key remainder on some node there is nothing to append to, so the work below is
    // skipped.
    bool bAny = false;
    for (const WYX_CONDITION &n : a.vNodes) bAny = bAny || !n.strRemainder.empty();
    if (!bAny) return;
    Parser p{a};
    // Each chaining removes two tokens and shifts the positions, so groups and parents are
    // computed anew until a pass changes nothing.
    for (bool bChanged = true; bChanged;) {
        bChanged = false;
        const std::vector<std::int32_t> &v = a.vTokens;
        // Both lists run parallel to the tokens: group gives the AND group of a node, parent the
        // position of the AND that takes the node directly as an operand.
        std::vector<std::int32_t> group(v.size(), -1), parent(v.size(), -1);
        struct Entry {
            std::int32_t group, leaf;   // leaf: the node's position, -1 for a sub-expression
        };
        std::vector<Entry> st;
        for (std::size_t i = 0; i < v.size(); ++i) {
            const std::int32_t t = v[i];
            if (t >= 0) {
                group[i] = std::int32_t(i);
                st.push_back({std::int32_t(i), std::int32_t(i)});
                continue;
            }
            const std::size_t need = t == WYX_TOK_NOT ? 1 : 2;
            if (st.size() < need) return;   // the shape was checked; nothing to chain
            if (t != WYX_TOK_AND) {
                st.resize(st.size() - need);
                st.push_back({-1, -1});
                continue;
            }
            const Entry y = st.back();
            st.pop_back();
            const Entry x = st.back();
            st.pop_back();
            for (const Entry &e : {x, y})
                if (e.leaf >= 0) parent[std::size_t(e.leaf)] = std::int32_t(i);
            std::int32_t g = x.group >= 0 ? x.group : y.group;
            // When an AND joins two groups, all members of the right one take the number of the
            // left one.
            if (x.group >= 0 && y.group >= 0)
                for (std::int32_t &k : group)
                    if (k == y.group) k = x.group;
            st.push_back({g, -1});
        }
        for (std::size_t i = 0; i < v.size() && !bChanged; ++i) {
            if (v[i] < 0 || group[i] < 0) continue;
            for (std::size_t j = i + 1; j < v.size() && !bChanged; ++j) {
                if (v[j] < 0 || group[j] != group[i]) continue;
                std::size_t gone = 0;
                // Both directions are tried, because the filter may name the parts of the key in
                // another order than the key does.
                if (p.ChainOne(v[i], v[j])) gone = j;
                else if (p.ChainOne(v[j], v[i])) gone = i;
                else continue;
                // Two nodes share a group only through ANDs, so the removed node has a parent. In
                // "0 1 AND 2 AND", chaining node 1 to node 0 removes positions 1 and 2 and leaves
                // "0 2 AND".
                const std::size_t and_ = std::size_t(parent[gone]);
                // The higher position is erased first, so that the lower one is still right for
                // the second erase.
                a.vTokens.erase(a.vTokens.begin() + std::ptrdiff_t(std::max(gone, and_)));
                a.vTokens.erase(a.vTokens.begin() + std::ptrdiff_t(std::min(gone, and_)));
                bChanged = true;
            }
        }
    }
}

// Adds "and not deleted" to the plan when an order on DELETED() can answer it. If the filter tests
// DELETED() itself, only the flag is set; if no such order exists, plan and flag stay unchanged.
void AddDeletedCondition(WYX_ANALYSIS &a)
{
    for (const WYX_CONDITION &n : a.vNodes)
        if (n.strText == "DELETED()") {
            a.bDeletedCondition = true;
            return;
        }
    std::int32_t lOrder = -1;
    for (std::size_t i = 0; i < a.vOrders.size() && lOrder < 0; ++i) {
        const WYX_ORDER_INFO &o = a.vOrders[i];
        if (o.ucKind <= 1 || o.bOption4 || o.bFullText || (o.bUnique && !o.bJxb)) continue;
        if (WyxSqueezeText(o.strKey) == "DELETED()" && o.strFor.empty()) lOrder = std::int32_t(i);
    }
    if (lOrder < 0) return;
    // A filter that is just .T. adds nothing, so the deleted test replaces it instead of being
    // joined to it.
    if (a.strText == ".T.") {
        a.vNodes.clear();
        a.vTokens.clear();
        a.strText = "!DELETED()";
    }
    WYX_CONDITION n;
    n.strText = n.strLeft = "DELETED()";
    n.lOrder = lOrder;
    n.vLiteral.assign(1, 'T');
    n.usOperator = WYX_OP_EQ;
    // 32 is EXP_R_LOGICAL; the key is the one byte 'T'.
    n.usKeyType = 32;
    n.usLeftLength = 1;
    n.usKeyLength = a.vOrders[std::size_t(lOrder)].usKeyLength;
    // Must be read before the new node is added. The tokens go to the end in postfix order, as
    // "earlier n NOT AND", or just "n NOT" when nothing stood before.
    const bool bEarlier = !a.vNodes.empty();
    a.vNodes.push_back(std::move(n));
    a.vTokens.push_back(std::int32_t(a.vNodes.size() - 1));
    a.vTokens.push_back(WYX_TOK_NOT);
    if (bEarlier) a.vTokens.push_back(WYX_TOK_AND);
    a.bDeletedCondition = true;
}

} // namespace

// Run once after a successful WyxAnalyze: vTokens is converted in place, and a second run would
// take postfix for written order. The steps depend on their order: chaining relies on the checked
// shape, and NotEmptyToNull looks for a plan of exactly two tokens, so it must come before the
// deleted test is appended.
INTERNAL_ERROR WyxMakePlan(WYX_ANALYSIS *a)
{
    INTERNAL_ERROR e = ToPostfix(*a);
    if (!e) e = CheckShape(a->vTokens);
    if (e) {
        LOG_ERROR(e, a->ulConnection, a->strText.c_str());
        return e;
    }
    NotEmptyToNull(*a);
    ChainAndGroups(*a);
    if (a->bHideDeleted) AddDeletedCondition(*a);
    return 0;
}

std::uint16_t WyxNullKeyLength(const WYX_ORDER_INFO &o, const WYX_CONDITION &n)
{
    // Without a remainder the condition covers the whole key, so the NULL key has the full key
    // length.
    if (n.strRemainder.empty()) return o.usKeyLength;
    // Parts of a joined key hold their own key form: character and binary
    // values their width, logicals one byte, numbers and dates eight.
    std::uint16_t w = 8;
    if (n.usKeyType == EXP_R_CHAR || n.usKeyType == EXP_R_BINARY) w = n.usLeftLength;
    else if (n.usKeyType == EXP_R_LOGICAL) w = 1;
    // A width of zero or one larger than the key cannot be a part, so the full key length is used
    // instead.
    return w == 0 || w > o.usKeyLength ? o.usKeyLength : w;
}

// Grades how far the orders answer the plan by running the postfix list over levels: 3 full, 4
// partial, 5 none. No index is read. The second member of an entry tells whether it is still a
// single node, which matters for NOT.
INTERNAL_ERROR WyxStaticLevel(const WYX_ANALYSIS &a, std::int16_t *psLevel)
{
    std::vector<std::pair<int, bool>> st;   // level, single node
    for (const std::int32_t t : a.vTokens) {
        if (t >= 0) {
            if (std::size_t(t) >= a.vNodes.size()) return WYX_ERR_INVALID;
            const WYX_CONDITION &n = a.vNodes[std::size_t(t)];
            st.push_back({(!n.Matched() && !n.bConstant) ? 5 : n.bPartial ? 4 : 3, true});
        } else if (t == WYX_TOK_NOT) {
            if (st.empty()) return WYX_ERR_INVALID;
            int &l = st.back().first;
            // On a JXB table a NOT lowers a full result, to partial for a single node and to none
            // for a combination. A partial result becomes none on other tables too.
            if (l == 3 && a.bJxb) l = st.back().second ? 4 : 5;
            else if (l == 4) l = 5;
            st.back().second = false;
        } else {
            if (st.size() < 2) return WYX_ERR_INVALID;
            const int x = st.back().first;
            st.pop_back();
            const int y = st.back().first;
            int r;
            // One usable side is enough for an AND to narrow the records, so full AND none gives
            // partial. In an OR a side without an order can admit any record, so full OR none
            // gives none.
            if (t == WYX_TOK_AND) r = (x == 3 && y == 3) ? 3 : (x == 5 && y == 5) ? 5 : 4;
            else r = (x == 3 && y == 3) ? 3 : (x == 5 || y == 5) ? 5 : 4;
            st.back() = {r, false};
        }
    }
    if (st.size() != 1) return WYX_ERR_INVALID;
    const int l = st.back().first;
    *psLevel = l == 3 ? WYX_LEVEL_FULL : l == 4 ? WYX_LEVEL_PARTIAL : WYX_LEVEL_NONE;
    return 0;
}

// Turns a postfix list back into a filter text, either the whole plan or just vResidual. An empty
// list gives an empty text.
INTERNAL_ERROR WyxBuildResidual(WYX_ANALYSIS *a)
{
    const std::vector<std::int32_t> &list = a->bWholeResidual ? a->vTokens : a->vResidual;
    std::vector<std::string> st;
    for (const std::int32_t t : list) {
        if (t >= 0) {
            if (std::size_t(t) >= a->vNodes.size()) return WYX_ERR_INVALID;
            st.push_back(WyxChainText(*a, a->vNodes[std::size_t(t)]));
        } else if (t == WYX_TOK_NOT) {
            if (st.empty()) return WYX_ERR_INVALID;
            st.back() = "!(" + st.back() + ")";
        } else {
            if (st.size() < 2) return WYX_ERR_INVALID;
            std::string top = std::move(st.back());
            st.pop_back();
            // The upper operand is written first, so the sides appear swapped, which does not
            // change the logic. An OR gets parentheses because it may become part of an AND: "A B
            // OR C AND" gives "C.AND.(B.OR.A)".
            st.back() = t == WYX_TOK_AND ? top + ".AND." + st.back() : "(" + top + ".OR." + st.back() + ")";
        }
    }
    if (st.size() > 1) return WYX_ERR_INVALID;
    a->strResidual = st.empty() ? std::string() : st.back();
    return 0;
}

// Chained conditions no longer have tokens of their own, so their texts are added back here:
// DEPT=10 with NO=5 chained gives "DEPT=10.AND.NO=5".
std::string WyxChainText(const WYX_ANALYSIS &a, const WYX_CONDITION &n)
{
    std::string s = n.strText;
    for (const std::int32_t i : n.vChain)
        if (i >= 0 && std::size_t(i) < a.vNodes.size()) s += ".AND." + a.vNodes[std::size_t(i)].strText;
    return s;
}

// Removes the last complete operand from the postfix residual. need counts the values still to be
// taken: a node satisfies one, NOT asks for one more and a two-operand operator for two. From "0 1
// 2 NOT AND" it removes four tokens and leaves "0".
INTERNAL_ERROR WyxDropResidual(WYX_ANALYSIS *a)
{
    if (a->bWholeResidual || a->vResidual.empty()) return 0;
    std::int32_t need = 1;
    while (need > 0) {
        // The list ended before the operand was complete; the tokens taken so far are already
        // gone.
        if (a->vResidual.empty()) return WYX_ERR_INVALID;
        const std::int32_t t = a->vResidual.back();
        a->vResidual.pop_back();
        --need;
        if (t == WYX_TOK_NOT) need += 1;
        else if (t < 0) need += 2;
    }
    return 0;
}

// Compiles a filter and accepts it only if its result is logical. On success the caller owns
// *ppstCode and releases it with MemFree; on failure it is null.
INTERNAL_ERROR WyxCompile(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const std::string &strText,
                          EXP_CODE **ppstCode)
{
    *ppstCode = nullptr;
    INTERNAL_ERROR e = 0;
    EXP_CODE *p = Compile(ulConnection, ulWorkArea, strText, EXP_ROLE_FILTER, &e);
    if (e) return e;
    if (ResultLetter(p) != 'L') {
        MemFree(p);
        return WYX_ERR_DATA_TYPE;
    }
    *ppstCode = p;
    return 0;
}

// Tests one record. *pbTrue is set only for a logical result that is true and not NULL, so a NULL
// result does not select the record, and an error leaves it false.
INTERNAL_ERROR WyxEvalOnRecord(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const std::uint8_t *pucRecord,
                               std::uint32_t ulRecord, const EXP_CODE *pstCode, bool bTrailingBlank, bool *pbTrue)
{
    EXP_CONTEXT c;
    c.ulConnection = ulConnection;
    c.pucRecord = pucRecord;
    c.ulWorkArea = ulWorkArea;
    c.usErrorBase = EXP_ROLE_FILTER;
    c.ulRecordNumber = ulRecord;
    c.ucTrailingBlank = bTrailingBlank ? 1 : 0;
    c.ucNative = 1;
    EXP_RESULT r{};
    const INTERNAL_ERROR e = ExpEvaluate(&c, pstCode, &r);
    *pbTrue = !e && r.usType == EXP_R_LOGICAL && !r.ucNull && r.u.sLogical != 0;
    return e;
}
