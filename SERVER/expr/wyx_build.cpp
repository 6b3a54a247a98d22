/*
 * Turns a filter expression into a bitmap of candidate records and, where index orders cannot
 * decide everything, a residual text to test record by record. WyxBuild compiles and analyses the
 * text and calls WyxEvaluatePlan, whose Evaluator walks postfix tokens with a stack, scans orders
 * into bitmaps and combines them. A node's state drives each step: 1 not evaluated, 2 empty, 3
 * exact, 4 a superset narrowed by the residual, 5 no usable bitmap. Bitmaps and the one shared
 * residual token list must change in step with these states. The finished slot is installed on the
 * table or cursor, or handed to the caller.
 */
#include "expr/wyx_build.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "expr/exp_types.h"
#include "expr/wyx_analysis.h"
#include "expr/wyx_fts.h"
#include "expr/wyx_scan.h"
#include "index/index_file.h"
#include "runtime/alloc.h"
#include "runtime/server_tables.h"
#include "table/connection_settings.h"
#include "table/dbf_format.h"
#include "table/positioning.h"
#include "table/record.h"
#include "table/table_tables.h"
#include "table/table_util.h"
#include "table/work_area.h"

namespace {

// 327680 records, which is five whole segments of 65536. Until a bit is set up there the slack
// costs only null entries in the segment table.
constexpr std::uint32_t kCapacitySlack = 0x50000;

// A start at or past the end counts as blank, since there is nothing left to contradict it.
bool IsBlankTail(const std::vector<std::uint8_t> &v, std::size_t from, std::uint8_t ucBlank)
{
    for (std::size_t i = from; i < v.size(); ++i)
        if (v[i] != ucBlank) return false;
    return true;
}

// Holds references only, so the analysis and the scans must outlive it. The combining steps keep
// references from N across calls that evaluate and push, so nothing run from here may grow vNodes.
struct Evaluator {
    WYX_ANALYSIS &a;
    std::uint32_t ulCapacity;
    std::uint32_t ulRecordCount;
    const WYX_SCANS &scans;

    WYX_CONDITION &N(std::int32_t i) { return a.vNodes[std::size_t(i)]; }
    // A constant needs no order: EvalNode either fills the bitmap or leaves it as it is. A node
    // that has been evaluated once is no longer evaluable, which keeps a condition from being
    // scanned twice.
    bool Evaluable(const WYX_CONDITION &n) const { return n.sState == WYX_STATE_NEW && (n.Matched() || n.bConstant); }

    // Push itself does not check, so a step asks here for the most tokens it may add, before it
    // changes any state.
    INTERNAL_ERROR Room(std::size_t n) const
    {
        return a.vResidual.size() + n > a.ulCapacity ? WYX_ERR_TOO_LONG : 0;
    }
    void Push(std::int32_t t) { a.vResidual.push_back(t); }
    // The pointer is cleared because later steps read a null bitmap as "none yet" and make a new
    // one when they need it.
    void DropBitmap(WYX_CONDITION &n)
    {
        WyxFreeBitmap(n.pstBitmap);
        n.pstBitmap = nullptr;
    }
    // The header stays with the node, so its bitmap still reads as a valid empty one.
    void FreeSegments(WYX_CONDITION &n)
    {
        if ((n.sState == WYX_STATE_EXACT || n.sState == WYX_STATE_SUPERSET) && n.pstBitmap) WyxReleaseSegments(n.pstBitmap);
    }
    // Only states 4 and 5 stand for tokens already pushed on the residual. An exact, empty or
    // unevaluated operand has pushed none, and dropping for it would take away tokens that belong
    // to another operand.
    INTERNAL_ERROR DropResidualOf(const WYX_CONDITION &n)
    {
        return (n.sState == WYX_STATE_SUPERSET || n.sState == WYX_STATE_NONE) ? WyxDropResidual(&a) : 0;
    }
    WYX_BITMAP *NewBitmap()
    {
        return WyxNewBitmap(ulCapacity);
    }

    // Character literals against the left side's width: padded under the
    // trailing-blank option, and a literal longer than the value cut.
    void Fit(WYX_CONDITION &n, std::vector<std::uint8_t> &v, std::uint16_t &op, bool *pbNothing)
    {
        const std::size_t w = n.usLeftLength;
        // Other key types, references to an order and a left side of unknown width keep their
        // literal and operator as they are.
        if (n.usKeyType != 8 || n.bOrderRef || w == 0) return;
        const std::uint8_t ucBlank = WyxKeyBlank(a.vOrders[std::size_t(n.lOrder)]);
        if (v.size() > w) {
            // Surplus blanks carry no meaning: with width 3, "AB" followed by four blanks is cut
            // to "AB" and one blank, and the operator stays.
            if (IsBlankTail(v, w, ucBlank)) {
                v.resize(w);
            } else if (op == WYX_OP_EQ || op == WYX_OP_EXACT) {
                *pbNothing = true;
                return;
            } else {
                // No value of the left side's width begins with the longer literal.
                v.resize(w);
                // With width 3, x < "ABCD" is also true for x = "ABC", so after the cut it must
                // read x <= "ABC". In the same way x >= "ABCD" is false for "ABC" and becomes x >
                // "ABC".
                if (op == WYX_OP_LT) op = WYX_OP_LE;
                if (op == WYX_OP_GE) op = WYX_OP_GT;
            }
        }
        // Under the option "AB" against width 4 becomes "AB" and two blanks, so it meets the
        // stored key byte for byte. A substring search is left alone, because added blanks would
        // have to be found too.
        if (a.bTrailingBlank && v.size() < w && op != WYX_OP_SUBSTR) v.resize(w, ucBlank);
    }

    // The combined key of a chain head: every part but the last fills its
    // width exactly, the last is fitted as a single literal. False when a
    // part cannot fit (its literal is longer than its part, or the parts
    // are longer than the key): no key selects anything.
    bool ChainKey(WYX_CONDITION &head, std::vector<std::uint8_t> *pKey)
    {
        const WYX_ORDER_INFO &o = a.vOrders[std::size_t(head.lOrder)];
        const std::uint8_t ucBlank = WyxKeyBlank(o);
        std::vector<WYX_CONDITION *> parts{&head};
        for (const std::int32_t i : head.vChain) {
            // A link outside the node table makes the whole chain select nothing.
            if (i < 0 || std::size_t(i) >= a.vNodes.size()) return false;
            parts.push_back(&a.vNodes[std::size_t(i)]);
        }
        for (std::size_t k = 0; k < parts.size(); ++k) {
            WYX_CONDITION &p = *parts[k];
            std::vector<std::uint8_t> v = p.vLiteral;
            // A clipped literal lies between two key values, so no stored part can equal it, and
            // the chain joins its parts by equality.
            if (p.cClip != 0) return false;
            if (k + 1 < parts.size()) {
                if (p.usKeyType == EXP_R_CHAR) {
                    const std::size_t w = p.usLeftLength;
                    if (v.size() > w && !IsBlankTail(v, w, ucBlank)) return false;
                    // One resize does both jobs: it cuts a blank tail and pads a short literal.
                    // With widths 3 and 2, the literals "A" and "XY" give "A", two blanks, "XY";
                    // without the padding the second part would start at the wrong offset in the
                    // key.
                    v.resize(w, ucBlank);
                }
            } else {
                // A stand-alone operator for Fit to work on. The chain is scanned as an equality
                // whatever Fit leaves in it, so only bNothing matters here.
                std::uint16_t op = WYX_OP_EQ;
                bool bNothing = false;
                Fit(p, v, op, &bNothing);
                if (bNothing) return false;
            }
            pKey->insert(pKey->end(), v.begin(), v.end());
        }
        return pKey->size() <= o.usKeyLength;
    }

    // Evaluates one condition into its own bitmap or, when pstTarget is given, into a bitmap lent
    // by another node. The constant, fill and scan cases add to whatever bits are there, so
    // evaluating into a filled bitmap amounts to an OR. The state set at the end then describes
    // the whole bitmap, not this condition alone.
    INTERNAL_ERROR EvalNode(WYX_CONDITION &n, WYX_BITMAP *pstTarget)
    {
        WYX_BITMAP *own = n.pstBitmap;
        if (pstTarget) {
            n.pstBitmap = pstTarget;
        } else if (!n.pstBitmap && !(n.pstBitmap = NewBitmap())) {
            return WYX_ERR_NO_MEMORY;
        }
        WYX_BITMAP *b = n.pstBitmap;
        // Single-bit changes keep the count exact only when they start from a known one, so an
        // unknown count is settled before the scan begins.
        if (b->ulSetCount == WYX_COUNT_UNKNOWN) WyxCountBits(b);
        INTERNAL_ERROR e = 0;
        switch (n.usOperator) {
        case WYX_OP_NONE:
            if (!n.bConstant) e = WYX_ERR_INVALID;
            else if (n.bConstantValue) e = WyxFillAll(b, ulRecordCount);
            break;
        case WYX_OP_ALL: e = WyxFillAll(b, ulRecordCount); break;
        case WYX_OP_EQ:
        case WYX_OP_EXACT:
        case WYX_OP_NE:
        case WYX_OP_LT:
        case WYX_OP_LE:
        case WYX_OP_GT:
        case WYX_OP_GE:
        case WYX_OP_SUBSTR: {
            // The literal was clipped to fit the key, so no key can equal it. Nothing is scanned
            // and the bitmap stays as it was.
            if (n.cClip != 0 && (n.usOperator == WYX_OP_EQ || n.usOperator == WYX_OP_EXACT)) break;
            if (!n.vChain.empty()) {
                std::vector<std::uint8_t> key;
                if (ChainKey(n, &key)) {
                    // The combined key is already padded and checked, so the scan gets only the
                    // order, an equality and the key bytes. When ChainKey fails, no record is
                    // added.
                    WYX_CONDITION m = {};
                    m.lOrder = n.lOrder;
                    m.usOperator = WYX_OP_EQ;
                    m.vLiteral = std::move(key);
                    e = scans.fnScan(a, m, b);
                }
                break;
            }
            // The scan works on a copy, because the operators and literals are adjusted below and
            // the node must keep its own for its text and for a later negation.
            WYX_CONDITION m = {};
            m.lOrder = n.lOrder;
            m.usOperator = n.usOperator;
            m.usLeftLength = n.usLeftLength;
            m.usKeyType = n.usKeyType;
            m.vLiteral = n.vLiteral;
            m.bHasLiteral2 = n.bHasLiteral2;
            m.vLiteral2 = n.vLiteral2;
            m.usOperator2 = n.usOperator2;
            m.strRemainder = n.strRemainder;   // a compound key's part: where its NULL keys end
            // A clipped literal lies between two key values: the bound moves to the value.
            if (n.cClip > 0 && m.usOperator == WYX_OP_LT) m.usOperator = WYX_OP_LE;
            if (n.cClip > 0 && m.usOperator == WYX_OP_GE) m.usOperator = WYX_OP_GT;
            // Example: x < 7.5 held as 7 has a positive clip and becomes x <= 7. Held as 8 it
            // would have a negative clip: x <= 7.5 becomes x < 8, and x > 7.5 becomes x >= 8.
            if (n.cClip < 0 && m.usOperator == WYX_OP_LE) m.usOperator = WYX_OP_LT;
            if (n.cClip < 0 && m.usOperator == WYX_OP_GT) m.usOperator = WYX_OP_GE;
            // No key equals a clipped literal, so "not equal" holds for every key.
            if (n.cClip != 0 && m.usOperator == WYX_OP_NE) m.usOperator = WYX_OP_ALL;
            bool bNothing = false;
            Fit(n, m.vLiteral, m.usOperator, &bNothing);
            if (m.bHasLiteral2) Fit(n, m.vLiteral2, m.usOperator2, &bNothing);
            // Checked after Fit, so blanks added under the trailing-blank option count towards the
            // width. A literal still shorter than the left side cannot match it exactly.
            if (m.usOperator == WYX_OP_EXACT && n.usKeyType == 8 && m.vLiteral.size() != n.usLeftLength) bNothing = true;
            if (!bNothing) e = scans.fnScan(a, m, b);
            break;
        }
        case WYX_OP_CONTAINS:
        case WYX_OP_CONTAINS_ALL: e = WyxEvalContains(a, n, b, ulRecordCount); break;
        default: e = WYX_ERR_INVALID; break;
        }
        if (!e) {
            const std::uint32_t c = WyxCountBits(b);
            // An empty result is final even for a partial condition: if the superset has no
            // record, the true set has none either, and no residual is needed.
            n.sState = c == 0 ? WYX_STATE_EMPTY : n.bPartial ? WYX_STATE_SUPERSET : WYX_STATE_EXACT;
        }
        // The lent bitmap remains with its owner. Leaving it in this node as well would let two
        // nodes free it. This runs on a failed scan too.
        if (pstTarget) n.pstBitmap = own;
        return e;
    }

    // Brings one operand out of state 1 and pushes its token where the residual still has to test
    // it: for a superset, and for a condition no order answers. An exact or empty result pushes
    // nothing. The caller must have asked Room beforehand.
    INTERNAL_ERROR Operand(std::int32_t i)
    {
        WYX_CONDITION &n = N(i);
        if (n.sState != WYX_STATE_NEW) return 0;
        if (n.Matched() || n.bConstant) {
            if (const INTERNAL_ERROR e = EvalNode(n, nullptr)) return e;
            if (n.sState == WYX_STATE_SUPERSET) Push(i);
        } else {
            n.sState = WYX_STATE_NONE;
            Push(i);
        }
        return 0;
    }

    // Two bounds on one order become one range on the lower bound's node.
    bool MergeRange(WYX_CONDITION &A, WYX_CONDITION &B, std::int32_t iA, std::int32_t iB, std::int32_t *piSurvivor)
    {
        // Both bounds must be on the same expression in the same order, and neither may already be
        // a range, since a node has room for only one second literal.
        if (A.lOrder != B.lOrder || A.strLeft != B.strLeft || A.bHasLiteral2 || B.bHasLiteral2) return false;
        auto lessFamily = [](std::uint16_t op) { return op == WYX_OP_LT || op == WYX_OP_LE; };
        auto greaterFamily = [](std::uint16_t op) { return op == WYX_OP_GT || op == WYX_OP_GE; };
        std::int32_t iL, iU;
        // Exactly one lower and one upper bound are needed; two bounds of the same direction are
        // left to be scanned and combined separately.
        if (greaterFamily(A.usOperator) && lessFamily(B.usOperator)) iL = iA, iU = iB;
        else if (greaterFamily(B.usOperator) && lessFamily(A.usOperator)) iL = iB, iU = iA;
        else return false;
        WYX_CONDITION &L = N(iL), &U = N(iU);
        const WYX_ORDER_INFO &info = a.vOrders[std::size_t(L.lOrder)];
        INDEX_ORDER o;
        o.pstEntry = &gpstIndexTable[info.ulEntry];
        o.ulEntry = info.ulEntry;
        o.ucAnsi = gpstWorkAreaTable[a.ulWorkArea].ucAnsi;
        const std::size_t n = std::min(L.vLiteral.size(), U.vLiteral.size());
        // Compares the common length only, in the order's own key sequence; the sign tells whether
        // the lower bound lies above the upper one.
        int c = n ? IndexCompareKeys(o, WyxBinaryKey(info), L.vLiteral.data(), U.vLiteral.data(), std::uint32_t(n)) : 0;
        // With trailing blanks the shorter literal counts as filled with blanks, so the rest of
        // the longer one is compared with blanks. "AB" and "AB" plus one blank are equal; "ABC" is
        // above "AB".
        if (c == 0 && a.bTrailingBlank && L.vLiteral.size() != U.vLiteral.size()) {
            const std::vector<std::uint8_t> &longer = L.vLiteral.size() > n ? L.vLiteral : U.vLiteral;
            for (std::size_t i = n; i < longer.size() && c == 0; ++i)
                if (longer[i] != ' ') c = (&longer == &L.vLiteral) ? (longer[i] > ' ' ? 1 : -1) : (longer[i] > ' ' ? -1 : 1);
        }
        bool bVoid = c > 0;
        if (c == 0) {
            // With equal bounds one strict side empties the range: x >= 5 and x < 5 selects
            // nothing, while x >= 5 and x <= 5 still selects 5. Without the blank option a shorter
            // literal stands for all keys beginning with it, so x > "A" and x <= "AB" is empty as
            // well.
            if (a.bTrailingBlank) bVoid = L.usOperator == WYX_OP_GT || U.usOperator == WYX_OP_LT;
            else bVoid = (L.usOperator == WYX_OP_GT && L.vLiteral.size() <= U.vLiteral.size()) ||
                         (U.usOperator == WYX_OP_LT && U.vLiteral.size() <= L.vLiteral.size());
        }
        if (bVoid) {
            DropBitmap(L);
            L.pstBitmap = NewBitmap();
            L.sState = WYX_STATE_EMPTY;
        } else {
            // Only the upper bound's clip is applied here, since its node is not evaluated again.
            // The lower bound keeps its cClip, which EvalNode applies to the first operator.
            L.vLiteral2 = U.vLiteral;
            L.usOperator2 = U.usOperator;
            if (U.cClip > 0 && L.usOperator2 == WYX_OP_LT) L.usOperator2 = WYX_OP_LE;
            if (U.cClip < 0 && L.usOperator2 == WYX_OP_LE) L.usOperator2 = WYX_OP_LT;
            L.bHasLiteral2 = true;
        }
        *piSurvivor = iL;
        return true;
    }

    // Combines the two top operands and names the node that carries the result. The cheap ways out
    // come first: an empty side decides the result without a scan, and two bounds on one order
    // need one scan instead of two. Otherwise both are evaluated, and the pair of states chooses
    // between bitmap and residual work.
    INTERNAL_ERROR And(std::int32_t iA, std::int32_t iB, std::int32_t *piRes)
    {
        WYX_CONDITION &A = N(iA), &B = N(iB);
        *piRes = iA;
        if (A.sState == WYX_STATE_EMPTY) {
            if (B.sState != WYX_STATE_EMPTY) {
                DropBitmap(B);
                // The other operand may have left tokens on the residual. An empty result needs no
                // test, so they must go, or they would join the tokens of conditions handled
                // later.
                if (const INTERNAL_ERROR e = DropResidualOf(B)) return e;
            }
            return 0;
        }
        if (B.sState == WYX_STATE_EMPTY) {
            DropBitmap(A);
            *piRes = iB;
            return DropResidualOf(A);
        }
        if (A.sState == WYX_STATE_NEW && B.sState == WYX_STATE_NEW && A.Matched() && B.Matched()) {
            std::int32_t iS = -1;
            if (MergeRange(A, B, iA, iB, &iS)) {
                *piRes = iS;
                WYX_CONDITION &S = N(iS);
                if (S.sState != WYX_STATE_EMPTY) {
                    if (const INTERNAL_ERROR e = EvalNode(S, nullptr)) return e;
                    if (S.sState == WYX_STATE_SUPERSET) Push(iS);
                }
                return 0;
            }
        }
        // At most one token for each operand and one operator.
        if (const INTERNAL_ERROR e = Room(3)) return e;
        if (const INTERNAL_ERROR e = Operand(iA)) return e;
        // Tested before the second operand is evaluated, so an empty first one saves the other
        // scan.
        if (A.sState == WYX_STATE_EMPTY) {
            FreeSegments(B);
            return DropResidualOf(B);
        }
        if (const INTERNAL_ERROR e = Operand(iB)) return e;
        if (B.sState == WYX_STATE_EMPTY) {
            *piRes = iB;
            FreeSegments(A);
            return DropResidualOf(A);
        }
        const std::int16_t sa = A.sState, sb = B.sState;
        std::int16_t r = 0;
        auto andInto = [&]() -> INTERNAL_ERROR {
            const INTERNAL_ERROR e = WyxAndBitmaps(A.pstBitmap, B.pstBitmap, &r);
            // The second bitmap is released even when the AND failed, as its node will not be used
            // again.
            DropBitmap(B);
            return e;
        };
        // The result codes 2 and 3 are also the states empty and exact, so r can be stored as it
        // is.
        if (sa == 3 && sb == 3) {
            if (const INTERNAL_ERROR e = andInto()) return e;
            A.sState = r;
        } else if (sa == 4 && sb == 4) {
            if (const INTERNAL_ERROR e = andInto()) return e;
            // Each superset has its own residual, and both tests must hold, so they are joined by
            // the operator token. With one exact side only one residual exists, and an operator
            // would lack its second operand.
            Push(WYX_TOK_AND);
            A.sState = r == WYX_NODE_EMPTY ? WYX_STATE_EMPTY : WYX_STATE_SUPERSET;
        } else if ((sa == 3 && sb == 4) || (sa == 4 && sb == 3)) {
            if (const INTERNAL_ERROR e = andInto()) return e;
            A.sState = r == WYX_NODE_EMPTY ? WYX_STATE_EMPTY : WYX_STATE_SUPERSET;
        } else if (sa == 4 && sb == 5) {
            Push(WYX_TOK_AND);
        } else if (sa == 5 && sb == 4) {
            *piRes = iB;
            Push(WYX_TOK_AND);
        } else if (sa == 3 && sb == 5) {
            // The exact bitmap limits the candidates and the other side's condition, already on
            // the residual, tests them. Example: records 1 to 100 from an index and an unindexed
            // condition give 100 records to test.
            A.sState = WYX_STATE_SUPERSET;
        } else if (sa == 5 && sb == 3) {
            B.sState = WYX_STATE_SUPERSET;
            *piRes = iB;
        } else if (sa == 5 && sb == 5) {
            Push(WYX_TOK_AND);
        } else {
            return WYX_ERR_INVALID;
        }
        return 0;
    }

    // Combines the two top operands by OR. This is harder than AND, because a side without a
    // usable bitmap may select any record. Conditions still open are evaluated into a shared
    // bitmap where possible, and what cannot be expressed by joining residual tokens falls back to
    // testing the whole expression.
    INTERNAL_ERROR Or(std::int32_t iA, std::int32_t iB, std::int32_t *piRes)
    {
        WYX_CONDITION &A = N(iA), &B = N(iB);
        *piRes = iA;
        if (const INTERNAL_ERROR e = Room(3)) return e;
        // A partial condition is evaluated on its own first, since it becomes a superset with a
        // residual token. In a shared bitmap its unproved records could not be told from the other
        // side's exact ones.
        if (Evaluable(A) && A.bPartial)
            if (const INTERNAL_ERROR e = Operand(iA)) return e;
        if (Evaluable(B) && B.bPartial)
            if (const INTERNAL_ERROR e = Operand(iB)) return e;
        if (Evaluable(A) && Evaluable(B)) {
            // Two plain index conditions share one bitmap.
            if (const INTERNAL_ERROR e = EvalNode(A, nullptr)) return e;
            if (const INTERNAL_ERROR e = EvalNode(B, A.pstBitmap)) return e;
            // EvalNode put the state of the shared bitmap on B, while A may have been marked empty
            // before B added its records. So A's state is taken again from the final count.
            A.sState = WyxCountBits(A.pstBitmap) ? WYX_STATE_EXACT : WYX_STATE_EMPTY;
            B.sState = WYX_STATE_EMPTY;
            return 0;
        }
        const auto done = [](std::int16_t s) { return s >= WYX_STATE_EMPTY && s <= WYX_STATE_SUPERSET; };
        if (A.sState == 3 && B.sState == 3) {
            std::int16_t r = 0;
            const INTERNAL_ERROR e = WyxOrBitmaps(A.pstBitmap, B.pstBitmap, &r);
            DropBitmap(B);
            return e;
        }
        // Evaluates the open condition X straight into the bitmap of the finished side Y, which
        // saves a second bitmap and the OR. Y gives the bitmap up, so it has one owner.
        auto takeAndEval = [&](WYX_CONDITION &X, std::int32_t iX, WYX_CONDITION &Y) -> INTERNAL_ERROR {
            const std::int16_t sy = Y.sState;
            DropBitmap(X);
            X.pstBitmap = Y.pstBitmap ? Y.pstBitmap : NewBitmap();
            Y.pstBitmap = nullptr;
            if (!X.pstBitmap) return WYX_ERR_NO_MEMORY;
            if (const INTERNAL_ERROR e = EvalNode(X, nullptr)) return e;
            // The superset's residual alone would reject records that only X selects, so X is
            // added to it by OR. Y's tokens are already on the list, which leaves X and the
            // operator to push.
            if (sy == WYX_STATE_SUPERSET && X.sState == WYX_STATE_EXACT) {
                X.sState = WYX_STATE_SUPERSET;
                Push(iX);
                Push(WYX_TOK_OR);
            }
            return 0;
        };
        if (Evaluable(A) && done(B.sState)) return takeAndEval(A, iA, B);
        if (Evaluable(B) && done(A.sState)) {
            *piRes = iB;
            return takeAndEval(B, iB, A);
        }
        // What is left: 1 now stands for a condition no order answers.
        std::int16_t sa = A.sState, sb = B.sState;
        std::int16_t r = 0;
        // Neither side has an order, so both conditions and the operator go to the residual and no
        // bitmap is made.
        if (sa == 1 && sb == 1) {
            A.sState = WYX_STATE_NONE;
            Push(iA);
            Push(iB);
            Push(WYX_TOK_OR);
        } else if (sa == 1 && sb == 5) {
            Push(iA);
            Push(WYX_TOK_OR);
            *piRes = iB;
        } else if (sa == 5 && sb == 1) {
            Push(iB);
            Push(WYX_TOK_OR);
        } else if (sa == 1 && done(sb)) {
            // The unindexed side may select records that the bitmap lacks, so the bitmap cannot
            // limit the candidates. The node becomes state 5 and the whole expression is tested.
            B.sState = WYX_STATE_NONE;
            *piRes = iB;
            a.bWholeResidual = true;
        } else if (done(sa) && sb == 1) {
            A.sState = WYX_STATE_NONE;
            // The union holds every possible record, but joined residuals would be wrong. For (a
            // .AND. p) .OR. (b .AND. q), a record with a and q true but b and p false would pass
            // "p .OR. q". Hence the whole expression is the test.
            a.bWholeResidual = true;
        } else if ((sa == 4 && sb == 4) || (sa == 3 && sb == 4) || (sa == 4 && sb == 3)) {
            const INTERNAL_ERROR e = WyxOrBitmaps(A.pstBitmap, B.pstBitmap, &r);
            DropBitmap(B);
            if (e) return e;
            A.sState = WyxCountBits(A.pstBitmap) ? WYX_STATE_SUPERSET : WYX_STATE_EMPTY;
            a.bWholeResidual = true;
        } else if (sa == 2 && sb == 4) {
            DropBitmap(A);
            *piRes = iB;
            a.bWholeResidual = true;
        } else if (sa == 4 && sb == 2) {
            DropBitmap(B);
            a.bWholeResidual = true;
        } else if ((sa == 5 && done(sb)) || (done(sa) && sb == 5)) {
            // One side has no bitmap, so the other's is of no use for an OR and its records are
            // found again through the full test.
            DropBitmap(B);
            A.sState = WYX_STATE_NONE;
            a.bWholeResidual = true;
        } else if (sa == 2 && sb == 2) {
            DropBitmap(B);
        } else if (sa == 2 && sb == 3) {
            *piRes = iB;
        } else if (sa == 3 && sb == 2) {
        } else if (sa == 5 && sb == 5) {
            Push(WYX_TOK_OR);
        } else {
            return WYX_ERR_INVALID;
        }
        return 0;
    }

    // vSub: the postfix tokens of the operand, for a residual of its own.
    INTERNAL_ERROR Not(std::int32_t iA, const std::vector<std::int32_t> &vSub)
    {
        WYX_CONDITION &A = N(iA);
        // An operand still unevaluated is one condition (or one chained key).
        const bool bSingle = A.sState == WYX_STATE_NEW;
        if (const INTERNAL_ERROR e = Room(2)) return e;
        if (A.sState == WYX_STATE_NEW) {
            if (A.Matched() || A.bConstant) {
                if (const INTERNAL_ERROR e = EvalNode(A, nullptr)) return e;
            } else {
                A.sState = WYX_STATE_NONE;
                Push(iA);
            }
        }
        if (A.sState == WYX_STATE_EMPTY || A.sState == WYX_STATE_EXACT) {
            // An empty node may have lost its bitmap, yet its negation selects records, so there
            // must be one to invert.
            if (!A.pstBitmap && !(A.pstBitmap = NewBitmap())) return WYX_ERR_NO_MEMORY;
            // On a JXB table a NULL satisfies neither a condition nor its
            // negation. For one condition its NULL keys are the records to
            // leave out. A combination (or a chained key) can be NULL in ways
            // no one key shows (A .AND. B is NULL for A NULL and B true, but
            // false for B false): its complement holds every record its
            // negation selects and maybe others, which the residual tests.
            const bool bNullKeys = a.bJxb && A.Matched() && A.strText.compare(0, 6, "EMPTY(") != 0;
            const bool bSuperset = a.bJxb && (!bSingle || (bNullKeys && !A.vChain.empty()));
            if (bNullKeys && !bSuperset)
                if (const INTERNAL_ERROR e = scans.fnNullKeys(a, A, A.pstBitmap)) return e;
            std::int16_t r = 0;
            if (const INTERNAL_ERROR e = WyxNotBitmap(A.pstBitmap, ulRecordCount, &r)) return e;
            // The inversion reports 2 or 3, the same numbers as the states empty and exact.
            A.sState = r;
            if (bSuperset && r != WYX_NODE_EMPTY) {
                // Under the whole-expression flag the whole text is the residual already.
                if (!a.bWholeResidual) {
                    // The operand was exact and left no residual of its own, so its full postfix
                    // tokens are pushed and negated. Their number depends on the expression, so
                    // the earlier request for two does not cover them.
                    if (const INTERNAL_ERROR e = Room(vSub.size() + 1)) return e;
                    a.vResidual.insert(a.vResidual.end(), vSub.begin(), vSub.end());
                    Push(WYX_TOK_NOT);
                }
                A.sState = WYX_STATE_SUPERSET;
            }
        } else if (A.sState == WYX_STATE_SUPERSET) {
            // If the superset is 1, 2, 3 and the true set is 1, 2, the inverted bitmap would lack
            // record 3, which the negation selects. No later test can bring a missing record back.
            a.bWholeResidual = true;
            A.sState = WYX_STATE_NONE;
        } else if (A.sState == WYX_STATE_NONE) {
            Push(WYX_TOK_NOT);
        }
        if (A.sState == WYX_STATE_EMPTY && A.pstBitmap) WyxReleaseSegments(A.pstBitmap);
        return 0;
    }

    // Walks the postfix tokens: values from 0 up are node numbers, negative ones operators. The
    // stack holds one node for each finished subexpression, so exactly one must be left at the
    // end. That node then gets a bitmap, and the residual text is built or cleared to match its
    // state.
    INTERNAL_ERROR Plan(std::int32_t *piFinal)
    {
        std::vector<std::int32_t> st;
        std::vector<std::size_t> from;   // where each entry's tokens begin
        for (std::size_t k = 0; k < a.vTokens.size(); ++k) {
            const std::int32_t t = a.vTokens[k];
            if (st.size() >= a.ulCapacity) return WYX_ERR_TOO_LONG;
            if (t >= 0) {
                st.push_back(t);
                from.push_back(k);
                continue;
            }
            if (t == WYX_TOK_NOT) {
                if (st.empty()) return WYX_ERR_INVALID;
                // For the tokens a, b, AND, NOT the entry begins at 0 and NOT stands at 3, so the
                // copy holds a, b, AND.
                const std::vector<std::int32_t> sub(a.vTokens.begin() + std::ptrdiff_t(from.back()),
                                                    a.vTokens.begin() + std::ptrdiff_t(k));
                if (const INTERNAL_ERROR e = Not(st.back(), sub)) return e;
                continue;
            }
            if (st.size() < 2) return WYX_ERR_INVALID;
            const std::int32_t iA = st.back();
            st.pop_back();
            // The top entry is the right operand. Dropping its start leaves the left operand's,
            // which is where the combined subexpression begins.
            from.pop_back();
            const std::int32_t iB = st.back();
            std::int32_t iR = iA;
            if (const INTERNAL_ERROR e = t == WYX_TOK_AND ? And(iA, iB, &iR) : Or(iA, iB, &iR)) return e;
            st.back() = iR;
        }
        if (st.size() != 1) return WYX_ERR_INVALID;
        const std::int32_t iF = st.back();
        WYX_CONDITION &F = N(iF);
        // Still unevaluated here means that the expression is a single condition: no operator has
        // touched it, so its one token is the whole residual if one is needed.
        if (F.sState == WYX_STATE_NEW) {
            if (!F.Matched() && !F.bConstant) {
                a.vResidual.assign(1, a.vTokens.front());
                F.sState = WYX_STATE_NONE;
            } else {
                if (const INTERNAL_ERROR e = EvalNode(F, nullptr)) return e;
                if (F.sState == WYX_STATE_SUPERSET) a.vResidual.assign(1, a.vTokens.front());
            }
        }
        // A final node without a usable bitmap leaves every record to the residual.
        if (F.sState == WYX_STATE_NONE || !F.pstBitmap) {
            if (!F.pstBitmap && !(F.pstBitmap = NewBitmap())) return WYX_ERR_NO_MEMORY;
            if (F.sState == WYX_STATE_NONE) {
                // The node may still hold bits from a side that was given up, so all records are
                // set before the full test is relied on.
                if (const INTERNAL_ERROR e = WyxFillAll(F.pstBitmap, ulRecordCount)) return e;
                a.bWholeResidual = true;
            }
        }
        if (F.sState == WYX_STATE_SUPERSET || F.sState == WYX_STATE_NONE ||
            (F.sState == WYX_STATE_EMPTY && (a.bWholeResidual || !a.vResidual.empty()))) {
            if (const INTERNAL_ERROR e = WyxBuildResidual(&a)) return e;
        } else {
            a.strResidual.clear();
        }
        *piFinal = iF;
        return 0;
    }
};

// Tests the compiled residual on each record whose bit is set and clears those that fail, so that
// afterwards the bitmap alone answers the filter. Only bits are cleared, never set; a failed read
// or evaluation ends it with the pending mark untouched.
INTERNAL_ERROR ResolveResidual(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulWorkArea,
                               std::uint32_t ulTable, WYX_BITMAP *b, const EXP_CODE *pstCode, bool bTrailingBlank)
{
    OPEN_TABLE &t = gpstFileTable[ulTable];
    const std::uint32_t n = std::min<std::uint32_t>(t.ulRecordCount, b->ulCapacity);
    std::vector<std::uint8_t> rec(t.ulRecordLength + 1);
    // Settles an unknown count and with it the lowest and highest record, which bound the loop.
    // Clearing bits leaves those bounds alone, so the loop may clear while it runs. An empty
    // bitmap has highest 0 and reads no record.
    WyxCountBits(b);
    for (std::uint32_t r = b->ulLowest ? b->ulLowest : 1; r <= n && r <= b->ulHighest; ++r) {
        if (!WyxTestRecordBit(b, r)) continue;
        const INTERNAL_ERROR e = DbfReadRecord(ulTable, r, rec.data(), nullptr, ulConnection, usHandle, ' ');
        if (e == MOVE_NOT_VISIBLE) continue;   // another connection's open change keeps its bit
        if (e) return TblLogged(e, ulConnection, t.acTableName);
        if (t.ucTableType == TBL_TYPE_JXB && TblIsRecordDeleted(rec[0], t.ucTableType)) {
            (void)WyxSetRecordBit(b, r, WYX_BIT_CLEAR);
            continue;
        }
        bool bTrue = false;
        if (const INTERNAL_ERROR ev = WyxEvalOnRecord(ulConnection, ulWorkArea, rec.data(), r, pstCode, bTrailingBlank, &bTrue))
            return TblLogged(ev, ulConnection, t.acTableName);
        if (!bTrue) (void)WyxSetRecordBit(b, r, WYX_BIT_CLEAR);
    }
    b->ucResidualPending = 0;
    return 0;
}

} // namespace

// Chooses between two ways to a result: at level none every record is a candidate, otherwise the
// plan is run. On success the caller owns the returned bitmap; on failure it gets null.
INTERNAL_ERROR WyxEvaluatePlan(WYX_ANALYSIS &a, std::int16_t sLevel, std::uint32_t ulCapacity,
                               std::uint32_t ulRecordCount, const WYX_SCANS &scans, WYX_BITMAP **ppstBitmap,
                               std::int16_t *psState)
{
    *ppstBitmap = nullptr;
    *psState = WYX_STATE_NONE;
    if (a.vTokens.empty()) return WYX_ERR_INVALID;
    Evaluator ev{a, ulCapacity, ulRecordCount, scans};
    std::int32_t iFinal = -1;
    INTERNAL_ERROR e = 0;
    if (sLevel == WYX_LEVEL_NONE) {
        // Every record is a candidate; the whole text decides.
        iFinal = a.vTokens.front();
        // In postfix form the first token is an operand, and its node is borrowed to carry the
        // filled bitmap.
        if (iFinal < 0 || std::size_t(iFinal) >= a.vNodes.size()) return WYX_ERR_INVALID;
        WYX_CONDITION &n = a.vNodes[std::size_t(iFinal)];
        n.usOperator = WYX_OP_ALL;
        n.sState = WYX_STATE_NEW;
        e = ev.EvalNode(n, nullptr);
        a.bWholeResidual = true;
        if (!e) e = WyxBuildResidual(&a);
        // EvalNode marked the filled bitmap exact, but it only lists candidates, so the state is
        // corrected before it is reported.
        if (!e) n.sState = WYX_STATE_NONE;
    } else {
        e = ev.Plan(&iFinal);
    }
    if (e) return e;
    WYX_CONDITION &f = a.vNodes[std::size_t(iFinal)];
    *ppstBitmap = f.pstBitmap;
    *psState = f.sState;
    // Ownership has passed to the caller, so the node must let go of the bitmap.
    f.pstBitmap = nullptr;
    return 0;
}

// Builds a filter and reports its level. Without bKeep it stops after the analysis, with no scan
// and no change to the current filter. With bKeep it evaluates the plan and makes a slot, which is
// installed for the table and cursor kinds and returned in pstOut for others.
INTERNAL_ERROR WyxBuild(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint16_t usKind,
                        std::uint32_t ulCapacityHint, bool bResolveNow, bool bKeep, bool bTrailingBlank,
                        const std::string &strText, WYX_BUILD_OUT *pstOut, std::uint32_t ulOptions)
{
    *pstOut = WYX_BUILD_OUT{};
    const bool bInstall = usKind == WYX_KIND_TABLE || usKind == WYX_KIND_CURSOR;
    if (strText.empty()) return TblLogged(WYX_ERR_EXPRESSION_LENGTH, ulConnection);
    std::uint32_t ulWorkArea = 0, ulTable = 0;
    if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, &ulWorkArea)) return e;
    if (const INTERNAL_ERROR e = TblGetTable(ulConnection, usHandle, &ulTable)) return e;
    OPEN_TABLE &t = gpstFileTable[ulTable];
    // The full text is compiled before anything is cleared, so an expression that does not compile
    // leaves the current filter in place. A failure further down comes after the clearing.
    EXP_CODE *pstFilter = nullptr;
    if (const INTERNAL_ERROR e = WyxCompile(ulConnection, ulWorkArea, strText, &pstFilter))
        return TblLogged(e, ulConnection, t.acTableName);
    std::unique_ptr<EXP_CODE, void (*)(EXP_CODE *)> filter(pstFilter, [](EXP_CODE *p) { WyxSafeFree(p); });

    std::uint32_t ulCapacity = ulCapacityHint;
    if (bKeep) {
        if (usKind == WYX_KIND_TABLE) WyxClearTableFilter(ulWorkArea);
        if (usKind == WYX_KIND_CURSOR) WyxClearCursorFilter(ulWorkArea);
        (void)MoveRefreshRecordCount(ulTable, nullptr);
        // Slack lets a kept filter take records appended later.
        if (ulCapacity < t.ulRecordCount + kCapacitySlack) ulCapacity = t.ulRecordCount + kCapacitySlack;
    }
    WYX_ANALYSIS a;
    std::vector<WYX_ORDER_INFO> orders;
    INTERNAL_ERROR e = WyxCollectOrders(ulConnection, ulWorkArea, &orders);
    if (!e) e = WyxAnalyze(ulConnection, ulWorkArea, strText, std::move(orders), bTrailingBlank,
                           ConnHidesDeleted(ulConnection), &a);
    if (!e) e = WyxMakePlan(&a);
    std::int16_t sLevel = WYX_LEVEL_NONE;
    if (!e) e = WyxStaticLevel(a, &sLevel);
    if (e) return TblLogged(e, ulConnection, t.acTableName);
    pstOut->ucLevel = std::uint8_t(sLevel);
    if (!bKeep) return 0;
    // Writes do not re-evaluate a filter answered from content orders.
    const bool bFullText = WyxHasContains(a);

    WYX_BITMAP *b = nullptr;
    std::int16_t sState = 0;
    if ((e = WyxEvaluatePlan(a, sLevel, ulCapacity, t.ulRecordCount, WYX_SCANS{}, &b, &sState)) != 0)
        return TblLogged(e, ulConnection, t.acTableName);
    // From here each early return frees the bitmap.
    std::unique_ptr<WYX_BITMAP, void (*)(WYX_BITMAP *)> bitmap(b, WyxFreeBitmap);
    EXP_CODE *pstResidual = nullptr;
    if (!a.strResidual.empty()) {
        if ((e = WyxCompile(ulConnection, ulWorkArea, a.strResidual, &pstResidual)) != 0)
            return TblLogged(e, ulConnection, a.strResidual.c_str());
    }
    // The bitmap owns the residual code from this point, so freeing the bitmap on a later failure
    // frees the code too.
    b->pstResidualCode = pstResidual;
    b->sLevel = sLevel;
    // At full level, or without a residual, the bitmap already answers the filter and no record
    // has to be read.
    if (bResolveNow && sLevel != WYX_LEVEL_FULL && pstResidual)
        if ((e = ResolveResidual(ulConnection, usHandle, ulWorkArea, ulTable, b, pstResidual, bTrailingBlank)) != 0)
            return e;

    WYX_SLOT *p = WyxNewSlot();
    if (!p) return WYX_ERR_NO_MEMORY;
    p->sActive = 1;
    // The owners let go only now that a slot exists. The raw pointer b remains usable below
    // because the slot keeps the bitmap.
    p->pstBitmap = bitmap.release();
    // Slot and bitmap point to the same compiled code; it is one block and must be freed once.
    p->pstResidualCode = pstResidual;
    p->sLevel = sLevel;
    p->ucTrailingBlank = bTrailingBlank ? 1 : 0;
    p->pstFilterCode = filter.release();
    p->ucNotMaintained = bFullText ? 1 : 0;
    p->ulOptions = ulOptions;
    // The residual was not applied, so set bits are only candidates. Slot and bitmap are both
    // marked, and the count reported below may then be higher than the number of matching records.
    if (!bResolveNow && sLevel != WYX_LEVEL_FULL && pstResidual) p->ucResidualPending = b->ucResidualPending = 1;
    pstOut->strResidual = a.strResidual;
    pstOut->ulCount = WyxCountBits(b);
    // Comes last, when the slot is completely filled in and the count has been taken.
    if (bInstall) WyxInstallSlot(std::uint8_t(usKind), ulTable, ulWorkArea, p);
    else pstOut->pstSlot = p;
    return 0;
}
