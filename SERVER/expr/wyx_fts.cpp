// Full-text conditions inside optimized filters (wyx_fts.h).
#include "expr/wyx_fts.h"

#include <string>
#include <vector>

#include "client/error_codes.h"
#include "index/fts_index.h"
#include "index/fts_query.h"
#include "runtime/server_tables.h"
#include "table/table_tables.h"
#include "table/table_util.h"
#include "table/work_area.h"

namespace {

bool IsQuote(char c) { return c == '\'' || c == '"' || c == '['; }
// Only the bracket form ends with a character other than the one that opens it.
char Closing(char c) { return c == '[' ? ']' : c; }

// Column and search text of "CONTAINS(column,text)"; false for any other form.
bool SplitContains(const std::string &s, std::string *pstrColumn, std::string *pstrText)
{
    static const std::string kHead = "CONTAINS(";
    // The match is exact in case and spacing, so "contains(" or "CONTAINS (" is refused.
    if (s.size() <= 8 + 1 || s.compare(0, kHead.size(), kHead) != 0 || s.back() != ')') return false;
    int depth = 0;
    std::size_t comma = std::string::npos;
    // The scan starts behind the call's own parenthesis and stops before the last one, so depth 0
    // means directly inside the call.
    for (std::size_t i = kHead.size(); i + 1 < s.size(); ++i) {
        const char c = s[i];
        if (IsQuote(c)) {
            const std::size_t j = s.find(Closing(c), i + 1);
            if (j == std::string::npos || j + 1 >= s.size()) return false;
            // Jumping to the closing quote keeps commas and parentheses inside a literal out of
            // the count.
            i = j;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth < 0) return false;   // the call closes before the end
        } else if (c == ',' && depth == 0 && comma == std::string::npos) {
            comma = i;
        }
    }
    // For CONTAINS(NAME,'a,b') the comma is at 13 and the size is 20: the column is the 4
    // characters from 9, the text the 5 from 14, quotes included.
    if (depth != 0 || comma == std::string::npos) return false;
    *pstrColumn = s.substr(kHead.size(), comma - kHead.size());
    *pstrText = s.substr(comma + 1, s.size() - 2 - comma);
    return !pstrColumn->empty();
}

// A character literal's text; false for anything else (not a constant we can read).
bool LiteralText(const std::string &s, std::string *pstr)
{
    // The first closing quote must be the last character, so 'a'+'b' is refused while '' passes as
    // an empty text.
    if (s.size() < 2 || !IsQuote(s[0]) || s.find(Closing(s[0]), 1) != s.size() - 1) return false;
    *pstr = s.substr(1, s.size() - 2);
    return true;
}

// Compared with false: the records the text does not select.
bool ComparedWithFalse(const WYX_CONDITION &n)
{
    // Taking a node replaces its operator with 11 or 12 but leaves strRight, so the comparison
    // with false can still be recognised at evaluation.
    return (n.usOperator == WYX_OP_EQ || n.usOperator == WYX_OP_EXACT || n.usOperator == WYX_OP_CONTAINS ||
            n.usOperator == WYX_OP_CONTAINS_ALL) &&
           (n.strRight == ".F." || n.strRight == "0");
}

std::int32_t OrderIndex(const WYX_ANALYSIS &a, const FTS_ORDER_REF &r)
{
    for (std::size_t i = 0; i < a.vOrders.size(); ++i)
        if (a.vOrders[i].sSlot == r.sSlot && a.vOrders[i].sTag == r.sTag) return std::int32_t(i);
    return -1;
}

const OPEN_TABLE *TableOf(std::uint32_t ulWorkArea)
{
    const std::uint32_t t = gpstWorkAreaTable[ulWorkArea].ulOpenTable;
    return t && t < gulFileTableSize ? &gpstFileTable[t] : nullptr;
}

// The content orders a node searches: every one for "*", else those of its column.
INTERNAL_ERROR NodeOrders(const WYX_ANALYSIS &a, bool bStar, std::int32_t lField, std::vector<FTS_ORDER_REF> *pv)
{
    std::vector<FTS_ORDER_REF> all;
    if (const INTERNAL_ERROR e = FtsWorkAreaOrders(a.ulConnection, a.ulWorkArea, &all)) return e;
    // Cleared only once the orders were read: on an error the caller's list is unchanged.
    pv->clear();
    for (FTS_ORDER_REF &r : all)
        if (bStar || r.stDescriptor.lFieldNumber == lField) pv->push_back(std::move(r));
    return 0;
}

} // namespace

// Each return of 0 before the node is written leaves the condition untouched for the residual. The
// fields are set together after the last test, so a node is not left half taken.
INTERNAL_ERROR WyxContainsForm(WYX_ANALYSIS &a, WYX_CONDITION &n)
{
    if (n.Matched() || n.bConstant) return 0;
    std::string column, text, query;
    if (!SplitContains(n.strLeft, &column, &text)) return 0;
    const bool bStar = column == "*";
    const OPEN_TABLE *pt = TableOf(a.ulWorkArea);
    if (!pt) return 0;
    std::int32_t lField = -1;
    if (!bStar) {
        const std::size_t arrow = column.rfind("->");
        // An alias is dropped: CUST->NAME looks up NAME.
        if (arrow != std::string::npos) column.erase(0, arrow + 2);
        if (!FtsFindField(*pt, column.c_str(), &lField)) return 0;
    }
    std::vector<FTS_ORDER_REF> orders;
    if (const INTERNAL_ERROR e = NodeOrders(a, bStar, lField, &orders)) return e;
    // Tested before the literal, so "*" without content orders is an error whatever the text is,
    // while a named column without one just stays with the residual.
    if (bStar && orders.empty()) {
        LOG_ERROR(ERR_NO_FTS_INDEX, a.ulConnection, pt->acTableName);
        return ERR_NO_FTS_INDEX;
    }
    if (orders.empty() || !LiteralText(text, &query)) return 0;
    // Only "CONTAINS(...)" alone or compared with a logical constant.
    const bool bBare = n.usOperator == WYX_OP_NONE;
    const bool bLogical = (n.usOperator == WYX_OP_EQ || n.usOperator == WYX_OP_EXACT) &&
                          (n.strRight == ".T." || n.strRight == ".F." || n.strRight == "0" || n.strRight == "1");
    if (!bBare && !bLogical) return 0;
    // Operator 12 ORs every content order: each must answer the text.
    bool bPartial = false;
    for (const FTS_ORDER_REF &r : orders) {
        FTS_QUERY q;
        // A text that does not parse is no error here; the condition is merely not taken.
        if (FtsParseQuery(r.stDescriptor, query.c_str(), false, &q, a.ulConnection) != 0) return 0;
        const std::uint32_t ulMax = r.stDescriptor.ulMaxWordLength;
        if (!FtsQueryUsesIndex(q, ulMax)) return 0;
        // One such order makes the whole node partial. If the candidates are 1, 2 and 3 of 5
        // records and only 2 truly matches, their complement 4 and 5 lacks 1 and 3, which a
        // residual test cannot bring back.
        bPartial = bPartial || FtsQueryHasLongTerm(q, ulMax);
        if (!bStar) break;
    }
    // The complement of candidates is no superset of the answer.
    if (bPartial && (n.strRight == ".F." || n.strRight == "0")) return 0;
    // The content orders and the analysis's orders are separate lists, matched by slot and tag.
    const std::int32_t lOrder = OrderIndex(a, orders.front());
    if (lOrder < 0) return 0;
    n.lOrder = lOrder;
    n.usOperator = bStar ? WYX_OP_CONTAINS_ALL : WYX_OP_CONTAINS;
    n.bPartial = bPartial;
    n.usKeyType = 8;
    n.usKeyLength = std::uint16_t(orders.front().stDescriptor.ulMaxWordLength);
    n.vLiteral.assign(query.begin(), query.end());
    // Evaluation reads the literal as a C string, and the zero byte also keeps an empty text from
    // looking like a missing literal.
    n.vLiteral.push_back(0);
    return 0;
}

// Meaningful only after WyxContainsForm has run, since it looks for the operators set there.
bool WyxHasContains(const WYX_ANALYSIS &a)
{
    for (const WYX_CONDITION &n : a.vNodes)
        if (n.usOperator == WYX_OP_CONTAINS || n.usOperator == WYX_OP_CONTAINS_ALL) return true;
    return false;
}

INTERNAL_ERROR WyxEvalContains(const WYX_ANALYSIS &a, const WYX_CONDITION &n, WYX_BITMAP *b,
                               std::uint32_t ulRecordCount)
{
    if (!b || n.vLiteral.empty() || n.lOrder < 0 || std::size_t(n.lOrder) >= a.vOrders.size())
        return TblLogged(FTS_ERR_INTERNAL, a.ulConnection);
    const bool bStar = n.usOperator == WYX_OP_CONTAINS_ALL;
    const WYX_ORDER_INFO &o = a.vOrders[std::size_t(n.lOrder)];
    std::vector<FTS_ORDER_REF> orders;
    // All content orders are fetched again because the parser needs their descriptors; the field
    // number is ignored here.
    if (const INTERNAL_ERROR e = NodeOrders(a, true, 0, &orders)) return e;
    const char *pszQuery = reinterpret_cast<const char *>(n.vLiteral.data());
    FTS_RECORD_SET all(ulRecordCount);
    // Tells a search that found no records from one that had no order to search.
    bool bAny = false;
    for (const FTS_ORDER_REF &r : orders) {
        if (!bStar && !(r.sSlot == o.sSlot && r.sTag == o.sTag)) continue;
        FTS_QUERY q;
        if (const INTERNAL_ERROR e = FtsParseQuery(r.stDescriptor, pszQuery, true, &q, a.ulConnection)) return e;
        FTS_INDEX_KEYS k(a.ulConnection, a.ulWorkArea, r);
        if (const INTERNAL_ERROR e = k.Open()) return e;
        FTS_RECORD_SET one(ulRecordCount);
        if (const INTERNAL_ERROR e = FtsEvalQuery(k, q, ulRecordCount, &one)) return e;
        all.Or(one);
        bAny = true;
    }
    // The order the analysis took is gone.
    if (!bAny) return TblLogged(FTS_ERR_INTERNAL, a.ulConnection);
    // Negated once, after the union: with 5 records and hits {1,2} and {2,4} the answer is {3,5},
    // whereas negating each order first would wrongly add 1 and 4.
    if (ComparedWithFalse(n)) all.Not();
    // The bitmap is first touched here, so a failed search leaves it as it was. Bits are only set,
    // and records above its capacity are skipped.
    for (const std::uint32_t r : all.Records())
        if (r <= b->ulCapacity)
            if (const INTERNAL_ERROR e = WyxSetRecordBit(b, r, WYX_BIT_SET)) return e;
    return 0;
}
