// Full-text conditions: parser, matcher, optimizer tests, scores and the
// evaluation from an order's keys (fts_query.h).
#include "index/fts_query.h"

#include "table/charset.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include <strings.h>
#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace {

// Open and Close serve both for grouping and for the distance written after NEAR. End is what Next
// gives once the text is used up, and it gives End again on each further call.
enum class Tok { End, Open, Close, And, Or, Not, Near, Word, Phrase };

// lWild only ever changes for a Word. A Phrase keeps FTS_WILD_NONE, so a star inside quotes stays
// part of the text handed to the word cutter.
struct TOKEN {
    Tok kind = Tok::End;
    std::string text;
    std::int32_t lWild = FTS_WILD_NONE;
};

bool White(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Recursive descent with one method per precedence level: OR binds loosest, then AND (written or
// implied), NOT, and NEAR tightest. The condition a b or not c near d becomes (a AND b) OR (NOT (c
// NEAR d)). Nodes are appended to q_ and named by index, because a growing vector moves its
// elements. On an error the nodes made so far stay in q_; FtsParseQuery clears them.
class Parser {
public:
    Parser(const FTS_DESCRIPTOR &d, const std::string &s, bool bCut, FTS_QUERY &q) : d_(d), s_(s), cut_(bCut), q_(q) {}

    // A complete expression must use up the whole text. A token left over, such as the second
    // parenthesis in (a)), stops OrExpr without an error of its own and is refused here.
    INTERNAL_ERROR Condition(std::int32_t *plRoot)
    {
        if (const INTERNAL_ERROR e = OrExpr(plRoot)) return e;
        TOKEN t;
        if (const INTERNAL_ERROR e = Next(&t)) return e;
        return t.kind == Tok::End ? 0 : FTS_ERR_INVALID;
    }

private:
    // Gives the token pushed back, if there is one, or else cuts the next from the text. Errors
    // come only from a phrase without its closing quote; whatever else is not a parenthesis or a
    // quoted phrase ends up as a keyword or a word.
    INTERNAL_ERROR Next(TOKEN *pt)
    {
        if (pushed_) {
            *pt = std::move(back_);
            pushed_ = false;
            return 0;
        }
        *pt = TOKEN{};
        while (pos_ < s_.size() && White(s_[pos_])) ++pos_;
        if (pos_ >= s_.size()) return 0;
        const char c = s_[pos_];
        if (c == '(' || c == ')') {
            pt->kind = c == '(' ? Tok::Open : Tok::Close;
            ++pos_;
            return 0;
        }
        // A single quote mark opens a phrase, but a doubled one here stands for a literal quote
        // and starts an ordinary word. Inside the phrase a doubled quote likewise gives one quote
        // character, and only a lone one closes it.
        if (c == '"' && !(pos_ + 1 < s_.size() && s_[pos_ + 1] == '"')) {
            ++pos_;
            for (;;) {
                if (pos_ >= s_.size()) return FTS_ERR_PHRASE;
                if (s_[pos_] == '"') {
                    if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '"') {
                        pt->text += '"';
                        pos_ += 2;
                        continue;
                    }
                    ++pos_;
                    break;
                }
                pt->text += s_[pos_++];
            }
            pt->kind = Tok::Phrase;
            return 0;
        }
        // A word runs to white space or a parenthesis, so near(5) cuts into near, (, 5 and ). A
        // doubled quote inside gives one: 5""x becomes 5"x. A lone quote after the first character
        // is kept as it stands.
        while (pos_ < s_.size() && !White(s_[pos_]) && s_[pos_] != '(' && s_[pos_] != ')') {
            if (s_[pos_] == '"' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '"') ++pos_;
            pt->text += s_[pos_++];
        }
        // Keywords are tested before the stars are taken off and only for unquoted text. So "and"
        // in quotes is a phrase to search for, and and* is a prefix search, not an operator.
        static const struct { const char *w; Tok k; } kw[] = {
            {"and", Tok::And}, {"or", Tok::Or}, {"not", Tok::Not}, {"near", Tok::Near}};
        for (const auto &k : kw) {
            if (pt->text.size() == std::strlen(k.w) && ::strcasecmp(pt->text.c_str(), k.w) == 0) {
                pt->kind = k.k;
                return 0;
            }
        }
        pt->kind = Tok::Word;
        // The leading star goes first and the trailing one is looked for in what remains, so a
        // single * counts as leading only and leaves an empty text. car* is a prefix, *car a
        // suffix, *car* an infix search.
        const bool bLead = !pt->text.empty() && pt->text.front() == '*';
        if (bLead) pt->text.erase(0, 1);
        const bool bTrail = !pt->text.empty() && pt->text.back() == '*';
        if (bTrail) pt->text.pop_back();
        pt->lWild = bLead ? (bTrail ? FTS_WILD_INFIX : FTS_WILD_SUFFIX) : (bTrail ? FTS_WILD_PREFIX : FTS_WILD_NONE);
        return 0;
    }
    // There is room for one token only: a second Push before the next Next would lose the first.
    // Each level that reads one token too many hands it back here for the level above to judge.
    void Push(TOKEN t)
    {
        back_ = std::move(t);
        pushed_ = true;
    }
    INTERNAL_ERROR Peek(Tok *pk)
    {
        TOKEN t;
        if (const INTERNAL_ERROR e = Next(&t)) return e;
        *pk = t.kind;
        Push(std::move(t));
        return 0;
    }
    // The node limit is reported as a memory error. The new node is the last of the vector, and
    // making it may move the others, so callers must fetch references to nodes after this call,
    // not before.
    INTERNAL_ERROR NewNode(std::int32_t lKind, std::int32_t *pl)
    {
        if (q_.vNodes.size() >= FTS_MAX_NODES) return FTS_ERR_MEMORY;
        q_.vNodes.emplace_back();
        q_.vNodes.back().lKind = lKind;
        *pl = std::int32_t(q_.vNodes.size() - 1);
        return 0;
    }
    INTERNAL_ERROR Binary(std::int32_t lKind, std::int32_t l, std::int32_t r, std::int32_t *pl)
    {
        if (const INTERNAL_ERROR e = NewNode(lKind, pl)) return e;
        q_.vNodes[std::size_t(*pl)].lOperand = l;
        q_.vNodes[std::size_t(*pl)].lRight = r;
        return 0;
    }
    // Counts the nesting through its destructor, so that the many early error returns cannot leave
    // depth_ too high. OrExpr, AndExpr and NearExpr share the one counter.
    struct Depth {
        explicit Depth(std::uint32_t &n) : n_(n) { ++n_; }
        ~Depth() { --n_; }
        std::uint32_t &n_;
    };

    // The right side is read by calling itself, so a or b or c groups as a OR (b OR c). Each
    // further operand of a chain therefore costs a level of depth too, and a long flat list can
    // reach FTS_MAX_DEPTH just as nested parentheses do.
    INTERNAL_ERROR OrExpr(std::int32_t *pl)
    {
        Depth g(depth_);
        if (depth_ > FTS_MAX_DEPTH) return FTS_ERR_INVALID;
        std::int32_t l;
        if (const INTERNAL_ERROR e = AndExpr(&l)) return e;
        TOKEN t;
        if (const INTERNAL_ERROR e = Next(&t)) return e;
        if (t.kind != Tok::Or) {
            Push(std::move(t));
            *pl = l;
            return 0;
        }
        std::int32_t r;
        if (const INTERNAL_ERROR e = OrExpr(&r)) return e;
        return Binary(FTS_OR, l, r, pl);
    }
    INTERNAL_ERROR AndExpr(std::int32_t *pl)
    {
        Depth g(depth_);
        if (depth_ > FTS_MAX_DEPTH) return FTS_ERR_INVALID;
        std::int32_t l;
        if (const INTERNAL_ERROR e = NotExpr(&l)) return e;
        TOKEN t;
        if (const INTERNAL_ERROR e = Next(&t)) return e;
        if (t.kind != Tok::And) {
            // Two operands side by side are joined by AND. The token seen here is already the
            // start of the right operand, so it is pushed back before AndExpr reads on; a written
            // AND is simply consumed. Any other token ends this level and goes back to the caller.
            const bool bImplicit = t.kind == Tok::Not || t.kind == Tok::Open || t.kind == Tok::Word || t.kind == Tok::Phrase;
            Push(std::move(t));
            if (!bImplicit) {
                *pl = l;
                return 0;
            }
        }
        std::int32_t r;
        if (const INTERNAL_ERROR e = AndExpr(&r)) return e;
        return Binary(FTS_AND, l, r, pl);
    }
    // NOT takes a whole NEAR expression as its operand: not a near b is NOT (a NEAR b). A second
    // NOT directly after the first reaches Primary, which refuses it with FTS_ERR_MISSING; not
    // (not a) is accepted.
    INTERNAL_ERROR NotExpr(std::int32_t *pl)
    {
        TOKEN t;
        if (const INTERNAL_ERROR e = Next(&t)) return e;
        if (t.kind != Tok::Not) {
            Push(std::move(t));
            return NearExpr(pl);
        }
        std::int32_t x;
        if (const INTERNAL_ERROR e = NearExpr(&x)) return e;
        if (const INTERNAL_ERROR e = NewNode(FTS_NOT, pl)) return e;
        q_.vNodes[std::size_t(*pl)].lOperand = x;
        return 0;
    }
    INTERNAL_ERROR NearExpr(std::int32_t *pl)
    {
        Depth g(depth_);
        if (depth_ > FTS_MAX_DEPTH) return FTS_ERR_INVALID;
        std::int32_t l;
        if (const INTERNAL_ERROR e = Primary(&l)) return e;
        TOKEN t;
        if (const INTERNAL_ERROR e = Next(&t)) return e;
        if (t.kind != Tok::Near) {
            Push(std::move(t));
            *pl = l;
            return 0;
        }
        // NEAR alone and NEAR () use the default distance. A parenthesis after NEAR is read as the
        // distance and never as a group, so a near (b or c) is an error, while a near () (b or c)
        // works.
        std::uint32_t ulDistance = FTS_NEAR_DEFAULT;
        if (const INTERNAL_ERROR e = Next(&t)) return e;
        if (t.kind == Tok::Open) {
            if (const INTERNAL_ERROR e = Next(&t)) return e;
            if (t.kind != Tok::Close) {
                // At most nine digits are taken, so the greatest value, 999999999, fits 32 bits
                // and std::stoul cannot throw on it. Zero is refused below, as Match accepts only
                // distances from 1 up.
                if (t.kind != Tok::Word || t.lWild != FTS_WILD_NONE || t.text.empty() || t.text.size() > 9 ||
                    !std::all_of(t.text.begin(), t.text.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    return FTS_ERR_NEAR_DISTANCE;
                ulDistance = std::uint32_t(std::stoul(t.text));
                if (ulDistance == 0) return FTS_ERR_NEAR_DISTANCE;
                if (const INTERNAL_ERROR e = Next(&t)) return e;
                if (t.kind != Tok::Close)
                    return (t.kind == Tok::And || t.kind == Tok::Or) ? FTS_ERR_NEAR_DISTANCE : FTS_ERR_PAREN;
            }
        } else {
            Push(std::move(t));
        }
        // Chains group to the right: a near b near c is a NEAR (b NEAR c). Distribute later turns
        // this into pairs of terms.
        std::int32_t r;
        if (const INTERNAL_ERROR e = NearExpr(&r)) return e;
        if (const INTERNAL_ERROR e = Binary(FTS_NEAR, l, r, pl)) return e;
        q_.vNodes[std::size_t(*pl)].ulDistance = ulDistance;
        return 0;
    }
    INTERNAL_ERROR Primary(std::int32_t *pl)
    {
        TOKEN t;
        if (const INTERNAL_ERROR e = Next(&t)) return e;
        if (t.kind == Tok::Open) {
            if (const INTERNAL_ERROR e = OrExpr(pl)) return e;
            if (const INTERNAL_ERROR e = Next(&t)) return e;
            return t.kind == Tok::Close ? 0 : FTS_ERR_PAREN;
        }
        // An operator, a closing parenthesis or the end of the text where an operand is due means
        // that the operand is missing, as in a and or b.
        if (t.kind != Tok::Word && t.kind != Tok::Phrase) return FTS_ERR_MISSING;
        return Term(t, pl);
    }
    // Turns one token into one node, cutting its text by the same rules as the texts to be
    // searched. A quoted phrase, and also a plain word the rules cut into several, gives a term
    // whose words must follow one another.
    INTERNAL_ERROR Term(const TOKEN &t, std::int32_t *pl)
    {
        FTS_WORDLIST l;
        FtsSetText(t.text.data(), std::uint32_t(t.text.size()), &l);
        const bool bPlain = t.lWild == FTS_WILD_NONE;
        if (const INTERNAL_ERROR e = FtsSplitWords(cut_, bPlain, bPlain, d_, &l)) return e;
        // A wildcard matches within one word: a wildcard term the word rules
        // cut into several words is no condition the search can answer.
        if (!bPlain && l.vWords.size() > 1) return FTS_ERR_INVALID;
        // A term with no word left, for example one made of noise words only, is not an error
        // here. It becomes an FTS_EMPTY node that DropEmpty takes out once the whole tree is
        // known.
        if (const INTERNAL_ERROR e = NewNode(l.vWords.empty() ? FTS_EMPTY : FTS_TERM, pl)) return e;
        FTS_NODE &n = q_.vNodes[std::size_t(*pl)];
        n.lWild = t.lWild;
        // The words are copied into the node because the list they were cut into ends with this
        // call.
        for (std::string_view w : l.vWords) n.vWords.emplace_back(w);
        return 0;
    }

    const FTS_DESCRIPTOR &d_;
    const std::string &s_;
    bool cut_;
    FTS_QUERY &q_;
    std::size_t pos_ = 0;
    bool pushed_ = false;
    TOKEN back_;
    std::uint32_t depth_ = 0;
};

// Empty terms leave their operators: one empty operand gives the other,
// two give an empty term; a NOT of an empty term is empty.
std::int32_t DropEmpty(FTS_QUERY &q, std::int32_t n)
{
    // This pass adds no nodes, so references into the vector stay valid across the recursion. It
    // returns the index that now stands for the subtree, which the caller must store in place of
    // the old one; nodes dropped stay in the vector without a parent.
    FTS_NODE &x = q.vNodes[std::size_t(n)];
    switch (x.lKind) {
    case FTS_AND:
    case FTS_OR:
    case FTS_NEAR: {
        const std::int32_t l = DropEmpty(q, x.lOperand), r = DropEmpty(q, x.lRight);
        FTS_NODE &y = q.vNodes[std::size_t(n)];
        y.lOperand = l;
        y.lRight = r;
        const bool el = q.vNodes[std::size_t(l)].lKind == FTS_EMPTY, er = q.vNodes[std::size_t(r)].lKind == FTS_EMPTY;
        // With both sides empty either would do as the empty answer. With one empty, as in a AND
        // (empty OR b), the OR gives b and the tree becomes a AND b; a NEAR that loses one side
        // leaves the plain term.
        if (el && er) return l;
        if (el) return r;
        if (er) return l;
        return n;
    }
    case FTS_NOT: {
        const std::int32_t o = DropEmpty(q, x.lOperand);
        q.vNodes[std::size_t(n)].lOperand = o;
        return q.vNodes[std::size_t(o)].lKind == FTS_EMPTY ? o : n;
    }
    default: return n;
    }
}

// Clones a subtree, children before parent. Terms in the clone are marked with ucCopy so that
// ScoredTerms passes over them; otherwise a word repeated by Distribute would count twice in the
// score.
INTERNAL_ERROR Copy(FTS_QUERY &q, std::int32_t n, std::int32_t *pl)
{
    if (q.vNodes.size() >= FTS_MAX_NODES) return FTS_ERR_MEMORY;
    // Taken by value, not by reference: the recursive calls append nodes and may move the vector
    // while c is still in use.
    FTS_NODE c = q.vNodes[std::size_t(n)];
    if (c.lKind == FTS_TERM) c.ucCopy = 1;
    if (c.lKind == FTS_AND || c.lKind == FTS_OR || c.lKind == FTS_NEAR || c.lKind == FTS_NOT) {
        std::int32_t a = 0, b = 0;
        if (const INTERNAL_ERROR e = Copy(q, c.lOperand, &a)) return e;
        if (c.lKind != FTS_NOT)
            if (const INTERNAL_ERROR e = Copy(q, c.lRight, &b)) return e;
        c.lOperand = a;
        c.lRight = b;
    }
    // Asked again because cloning the children may have used up the room that was there at the
    // start.
    if (q.vNodes.size() >= FTS_MAX_NODES) return FTS_ERR_MEMORY;
    q.vNodes.push_back(std::move(c));
    *pl = std::int32_t(q.vNodes.size() - 1);
    return 0;
}

INTERNAL_ERROR Add(FTS_QUERY &q, std::int32_t lKind, std::int32_t l, std::int32_t r, std::uint32_t ulDistance,
                   std::int32_t *pl)
{
    if (q.vNodes.size() >= FTS_MAX_NODES) return FTS_ERR_MEMORY;
    FTS_NODE x;
    x.lKind = lKind;
    x.lOperand = l;
    x.lRight = r;
    x.ulDistance = ulDistance;
    q.vNodes.push_back(std::move(x));
    *pl = std::int32_t(q.vNodes.size() - 1);
    return 0;
}

// Distributes every NEAR over its operators until each NEAR joins two terms.
INTERNAL_ERROR Distribute(FTS_QUERY &q, std::int32_t n, std::uint32_t ulDepth)
{
    // Bounds the recursion over the rewritten tree, which can be deeper than the parsed one
    // because the rewriting adds levels.
    if (ulDepth > 4 * FTS_MAX_DEPTH) return FTS_ERR_INVALID;
    const std::int32_t k = q.vNodes[std::size_t(n)].lKind;
    // A NEAR over a NOT is not rewritten. It stays as it is and Check then refuses it with
    // FTS_ERR_NEAR_OPERAND. The same happens to (a AND NOT b) NEAR c, once the AND has been pulled
    // out of the NEAR.
    if (k == FTS_NEAR) {
        const std::int32_t L = q.vNodes[std::size_t(n)].lOperand, R = q.vNodes[std::size_t(n)].lRight;
        const std::uint32_t ulDist = q.vNodes[std::size_t(n)].ulDistance;
        const std::int32_t kl = q.vNodes[std::size_t(L)].lKind, kr = q.vNodes[std::size_t(R)].lKind;
        if (!(kl == FTS_TERM && kr == FTS_TERM) && kl != FTS_NOT && kr != FTS_NOT) {
            std::int32_t chosen = 0, other = 0;
            // OR is pulled out first, then AND, then an inner NEAR, each looked for on the left
            // before the right. Which side is chosen does not change the result, since Distance
            // gives the same number with its two terms swapped.
            for (std::int32_t want : {FTS_OR, FTS_AND, FTS_NEAR}) {
                if (kl == want) { chosen = L; other = R; break; }
                if (kr == want) { chosen = R; other = L; break; }
            }
            // Index 0 is never a real node (FtsParseQuery puts a placeholder there), so it can
            // mean that nothing was chosen.
            if (chosen) {
                const std::int32_t ck = q.vNodes[std::size_t(chosen)].lKind;
                const std::int32_t P = q.vNodes[std::size_t(chosen)].lOperand, Q = q.vNodes[std::size_t(chosen)].lRight;
                std::int32_t a = 0, b = 0;
                if (ck == FTS_OR || ck == FTS_AND) {
                    // (P op Q) NEAR X  ->  (P NEAR X') op (Q NEAR X)
                    std::int32_t x2 = 0;
                    // Each half needs its own X, so one is a copy and the other the original,
                    // which keeps X scored once. (a OR b) NEAR c with distance 3 becomes (a NEAR
                    // c') OR (b NEAR c), both with distance 3.
                    if (const INTERNAL_ERROR e = Copy(q, other, &x2)) return e;
                    if (const INTERNAL_ERROR e = Add(q, FTS_NEAR, P, x2, ulDist, &a)) return e;
                    if (const INTERNAL_ERROR e = Add(q, FTS_NEAR, Q, other, ulDist, &b)) return e;
                    FTS_NODE &x = q.vNodes[std::size_t(n)];
                    x.lKind = ck;
                    x.lOperand = a;
                    x.lRight = b;
                    x.ulDistance = 0;
                } else {
                    // (P NEAR Q) NEAR X  ->  (P NEAR Q) AND (X NEAR (P' AND Q'))
                    std::int32_t p2 = 0, q2 = 0, both = 0;
                    // For a NEAR (b NEAR c) this gives (b NEAR c) AND (a NEAR (b' AND c')), and
                    // the next round splits the second part into (b' NEAR a') AND (c' NEAR a). So
                    // a must be near both, within the outer distance, while b and c keep their
                    // own.
                    if (const INTERNAL_ERROR e = Copy(q, P, &p2)) return e;
                    if (const INTERNAL_ERROR e = Copy(q, Q, &q2)) return e;
                    if (const INTERNAL_ERROR e = Add(q, FTS_AND, p2, q2, 0, &both)) return e;
                    if (const INTERNAL_ERROR e = Add(q, FTS_NEAR, other, both, ulDist, &b)) return e;
                    FTS_NODE &x = q.vNodes[std::size_t(n)];
                    x.lKind = FTS_AND;
                    x.lOperand = chosen;
                    x.lRight = b;
                    x.ulDistance = 0;
                }
                // Node n was rewritten in place, so its parent and the root still point to the
                // right node. Its kind is now AND or OR while k still says NEAR, hence the fresh
                // call for it instead of going on below.
                return Distribute(q, n, ulDepth + 1);
            }
        }
    }
    // Fetched anew, and both child indexes are copied before the recursion, as the calls below may
    // grow the vector and leave x dangling.
    const FTS_NODE &x = q.vNodes[std::size_t(n)];
    const std::int32_t a = x.lOperand, b = x.lRight;
    if (k == FTS_AND || k == FTS_OR || k == FTS_NEAR) {
        if (const INTERNAL_ERROR e = Distribute(q, a, ulDepth + 1)) return e;
        return Distribute(q, b, ulDepth + 1);
    }
    if (k == FTS_NOT) return Distribute(q, a, ulDepth + 1);
    return 0;
}

// Confirms the shape the matcher and the key evaluation count on: each NEAR joins two terms, each
// term has words and a known wildcard, and no empty node is left in the tree.
INTERNAL_ERROR Check(const FTS_QUERY &q, std::int32_t n)
{
    const FTS_NODE &x = q.Node(n);
    switch (x.lKind) {
    case FTS_NEAR:
        if (q.Node(x.lOperand).lKind != FTS_TERM || q.Node(x.lRight).lKind != FTS_TERM) return FTS_ERR_NEAR_OPERAND;
        return 0;
    case FTS_AND:
    case FTS_OR:
        if (const INTERNAL_ERROR e = Check(q, x.lOperand)) return e;
        return Check(q, x.lRight);
    case FTS_NOT: return Check(q, x.lOperand);
    case FTS_TERM:
        return (x.vWords.empty() || x.lWild < FTS_WILD_NONE || x.lWild > FTS_WILD_INFIX) ? FTS_ERR_INTERNAL : 0;
    default: return FTS_ERR_INTERNAL;
    }
}

} // namespace

// Parse, drop empty terms, distribute NEAR, check: the order matters. An empty operand must be
// gone before Distribute looks at operand kinds, and Check can only ask for NEAR between terms
// after the distribution. On any error the query is left cleared.
INTERNAL_ERROR FtsParseQuery(const FTS_DESCRIPTOR &d, const char *pszCondition, bool bCut, FTS_QUERY *pst,
                             std::uint32_t ulConnection)
{
    // Clearing comes first, so pszCondition must not point into the query being filled, such as at
    // its own strCondition.
    FtsFreeQuery(pst);
    INTERNAL_ERROR e = 0;
    if (!pszCondition) {
        e = FTS_ERR_INTERNAL;
    } else {
        pst->strCondition = pszCondition;
        pst->vNodes.reserve(16);
        // A placeholder at index 0, so that real nodes count from 1 and an lRoot of 0 stands for
        // no query.
        pst->vNodes.emplace_back();
        // Also true for an empty text, so both blank and empty conditions report that there are no
        // words rather than a missing operand.
        if (std::all_of(pst->strCondition.begin(), pst->strCondition.end(), White)) {
            e = FTS_ERR_NO_WORDS;
        } else {
            Parser p(d, pst->strCondition, bCut, *pst);
            std::int32_t lRoot = 0;
            e = p.Condition(&lRoot);
            if (!e) {
                lRoot = DropEmpty(*pst, lRoot);
                if (pst->Node(lRoot).lKind == FTS_EMPTY) e = FTS_ERR_NO_WORDS;
            }
            if (!e) e = Distribute(*pst, lRoot, 0);
            if (!e) e = Check(*pst, lRoot);
            pst->lRoot = lRoot;
        }
    }
    if (e) {
        LOG_ERROR(e, ulConnection, pszCondition);
        FtsFreeQuery(pst);
    }
    return e;
}

void FtsFreeQuery(FTS_QUERY *pst) { *pst = FTS_QUERY{}; }

namespace {

// What a parse depends on: the word rules, not the field or the upkeep flags.
bool SameRules(const FTS_DESCRIPTOR &a, const FTS_DESCRIPTOR &b)
{
    return a.ulMinWordLength == b.ulMinWordLength && a.ulMaxWordLength == b.ulMaxWordLength &&
           a.usCaseSensitive == b.usCaseSensitive && a.sProtectNumbers == b.sProtectNumbers && a.ucAnsi == b.ucAnsi &&
           a.strDelimiters == b.strDelimiters && a.strNoise == b.strNoise && a.strDrop == b.strDrop &&
           a.strConditional == b.strConditional && a.vNoiseWords == b.vNoiseWords &&
           std::memcmp(a.aucDelimiter, b.aucDelimiter, sizeof a.aucDelimiter) == 0 &&
           std::memcmp(a.aucDrop, b.aucDrop, sizeof a.aucDrop) == 0 &&
           std::memcmp(a.aucConditional, b.aucConditional, sizeof a.aucConditional) == 0;
}

// The last condition parsed, with copies of the rules it was parsed by. The matcher refers to
// stRules and stQuery in place, so it must be dropped before either is changed.
struct KEPT_PARSE {
    bool bValid = false;
    FTS_DESCRIPTOR stRules;
    FTS_QUERY stQuery;   // its strCondition is the condition parsed
    std::unique_ptr<FTS_TEXT_MATCHER> pMatcher;   // over stRules and stQuery, made when first asked for
};

// One entry per thread, so no lock is needed. A program that goes back and forth between two
// conditions on a thread parses again at each change.
thread_local KEPT_PARSE tlKept;

} // namespace

// Gives the kept query when the text and the word rules are the same, or else parses anew. The
// pointer belongs to the thread's entry: it holds until a call on the same thread with another
// condition or other rules, and must not be freed or handed to a different thread.
INTERNAL_ERROR FtsParseQueryKept(const FTS_DESCRIPTOR &d, const char *pszCondition, std::uint32_t ulConnection,
                                 const FTS_QUERY **ppst)
{
    *ppst = nullptr;
    KEPT_PARSE &k = tlKept;
    if (!(k.bValid && pszCondition && k.stQuery.strCondition == pszCondition && SameRules(k.stRules, d))) {
        // Marked invalid before the parse, so that a failure leaves no entry that a later call
        // could take for a good one. The rules are stored only after the parse has succeeded.
        k.bValid = false;
        k.pMatcher.reset();
        if (const INTERNAL_ERROR e = FtsParseQuery(d, pszCondition, true, &k.stQuery, ulConnection)) return e;
        k.stRules = d;
        k.bValid = true;
    }
    *ppst = &k.stQuery;
    return 0;
}

// The matcher outlives the call and keeps its byte patterns and sampled anchors from one text to
// the next, which a matcher made per text would lose. It ends when FtsParseQueryKept replaces the
// entry.
INTERNAL_ERROR FtsMatcherKept(const FTS_DESCRIPTOR &d, const char *pszCondition, std::uint32_t ulConnection,
                              FTS_TEXT_MATCHER **ppm)
{
    *ppm = nullptr;
    const FTS_QUERY *q = nullptr;
    if (const INTERNAL_ERROR e = FtsParseQueryKept(d, pszCondition, ulConnection, &q)) return e;
    KEPT_PARSE &k = tlKept;
    // Built over the kept copy of the rules and not over d, which may be gone by the time the
    // matcher is next used.
    if (!k.pMatcher) k.pMatcher = std::make_unique<FTS_TEXT_MATCHER>(k.stRules, k.stQuery);
    *ppm = k.pMatcher.get();
    return 0;
}

// ---- matching ------------------------------------------------------------------------

namespace {

// Compares bytes without folding, so both words must already be in the form the word cutter gives.
// The default case is the infix search.
bool WordMatches(std::int32_t lWild, std::string_view textWord, std::string_view w)
{
    switch (lWild) {
    case FTS_WILD_NONE: return textWord == w;
    case FTS_WILD_PREFIX: return textWord.size() >= w.size() && textWord.compare(0, w.size(), w) == 0;
    case FTS_WILD_SUFFIX:
        return textWord.size() >= w.size() && textWord.compare(textWord.size() - w.size(), w.size(), w) == 0;
    default: return textWord.find(w) != std::string_view::npos;
    }
}

// Positions at which a term occurs; with bFirst only the first.
INTERNAL_ERROR Occurrences(const FTS_WORDLIST &l, const FTS_NODE &t, std::vector<std::size_t> *pv, bool bFirst = false)
{
    pv->clear();
    const std::size_t n = t.vWords.size();
    if (t.lWild != FTS_WILD_NONE && n > 1) return FTS_ERR_INTERNAL;
    if (n == 0) return 0;
    // Writing the bound as a + n keeps it from going below zero when the text has fewer words than
    // the phrase. Two words in a text of five are tried at 0 to 3.
    for (std::size_t a = 0; a + n <= l.vWords.size(); ++a) {
        bool ok = true;
        for (std::size_t i = 0; i < n && ok; ++i) ok = WordMatches(t.lWild, l.vWords[a + i], t.vWords[i]);
        if (ok) {
            pv->push_back(a);
            if (bFirst) break;
        }
    }
    return 0;
}

// Counted in words, from the end of the earlier term to the start of the later one. Neighbours
// have distance 1: a one-word term at 3 and another at 4 give 4 - 3 - 1 + 1 = 1, and at 3 and 6
// they give 3. Overlapping terms count as 1. Only the same start gives 0, which Match refuses, so
// a near a needs the word twice.
std::size_t Distance(std::size_t a, std::size_t b, std::size_t nl, std::size_t nr)
{
    if (a == b) return 0;
    if (a < b) return b >= a + nl ? b - a - nl + 1 : 1;
    return a >= b + nr ? a - b - nr + 1 : 1;
}

// Evaluates the tree over a text already cut into words. A line of the form return *pb = value, 0
// stores the answer and then returns 0 for no error.
INTERNAL_ERROR Match(const FTS_WORDLIST &l, const FTS_QUERY &q, std::int32_t n, bool *pb)
{
    const FTS_NODE &x = q.Node(n);
    bool a = false, b = false;
    switch (x.lKind) {
    case FTS_TERM: {
        if (x.vWords.empty()) return *pb = true, 0;
        std::vector<std::size_t> v;
        if (const INTERNAL_ERROR e = Occurrences(l, x, &v, true)) return e;   // one is enough
        *pb = !v.empty();
        return 0;
    }
    case FTS_AND:
    case FTS_OR:
        if (const INTERNAL_ERROR e = Match(l, q, x.lOperand, &a)) return e;
        if ((x.lKind == FTS_AND) != a) return *pb = a, 0;   // AND false or OR true: decided
        if (const INTERNAL_ERROR e = Match(l, q, x.lRight, &b)) return e;
        *pb = b;
        return 0;
    case FTS_NOT:
        if (const INTERNAL_ERROR e = Match(l, q, x.lOperand, &a)) return e;
        *pb = !a;
        return 0;
    case FTS_NEAR: {
        const FTS_NODE &L = q.Node(x.lOperand), &R = q.Node(x.lRight);
        if (L.lKind != FTS_TERM || R.lKind != FTS_TERM) return FTS_ERR_INTERNAL;
        std::vector<std::size_t> va, vb;
        if (const INTERNAL_ERROR e = Occurrences(l, L, &va)) return e;
        if (const INTERNAL_ERROR e = Occurrences(l, R, &vb)) return e;
        *pb = false;
        for (std::size_t pa : va)
            for (std::size_t pbp : vb) {
                const std::size_t d = Distance(pa, pbp, L.vWords.size(), R.vWords.size());
                if (d >= 1 && d <= x.ulDistance) return *pb = true, 0;
            }
        return 0;
    }
    default: return FTS_ERR_INTERNAL;
    }
}

bool IsPhraseOrNear(const FTS_NODE &x) { return x.lKind == FTS_NEAR || (x.lKind == FTS_TERM && x.vWords.size() > 1); }

// Phrases and NEAR count as long whatever the length of their words. UsesIndex relies on this to
// keep them out from under a NOT.
bool HasLong(const FTS_QUERY &q, std::int32_t n, std::uint32_t len)
{
    const FTS_NODE &x = q.Node(n);
    if (IsPhraseOrNear(x)) return true;
    if (x.lKind == FTS_TERM)
        return std::any_of(x.vWords.begin(), x.vWords.end(), [len](const std::string &w) { return w.size() >= len; });
    if (x.lKind == FTS_NOT) return HasLong(q, x.lOperand, len);
    if (x.lKind == FTS_AND || x.lKind == FTS_OR) return HasLong(q, x.lOperand, len) || HasLong(q, x.lRight, len);
    return false;
}

// Evaluation from keys finds records holding all words of a phrase or NEAR, wherever they stand,
// so the set may be too large. That is harmful under NOT: for NOT "red car" a record with "car is
// red" would be in the set and then be taken out, although it meets the condition. Hence a NOT
// passes only if nothing long is below it.
bool UsesIndex(const FTS_QUERY &q, std::int32_t n, std::uint32_t len)
{
    const FTS_NODE &x = q.Node(n);
    if (x.lKind == FTS_NOT) return !HasLong(q, x.lOperand, len) && UsesIndex(q, x.lOperand, len);
    if (x.lKind == FTS_AND || x.lKind == FTS_OR || x.lKind == FTS_NEAR)
        return UsesIndex(q, x.lOperand, len) && UsesIndex(q, x.lRight, len);
    return true;
}

// Suffix and infix terms never count as short, whatever their length. What stands under a NOT is
// not looked at, and a phrase passes when each of its words is below len.
bool AllShort(const FTS_QUERY &q, std::int32_t n, std::uint32_t len)
{
    const FTS_NODE &x = q.Node(n);
    if (x.lKind == FTS_NOT) return true;
    if (x.lKind == FTS_AND || x.lKind == FTS_OR || x.lKind == FTS_NEAR)
        return AllShort(q, x.lOperand, len) && AllShort(q, x.lRight, len);
    if (x.lKind == FTS_TERM) {
        if (x.lWild == FTS_WILD_SUFFIX || x.lWild == FTS_WILD_INFIX) return false;
        return std::all_of(x.vWords.begin(), x.vWords.end(), [len](const std::string &w) { return w.size() < len; });
    }
    return true;
}

// The scored terms: outside NOT, not copies.
void ScoredTerms(const FTS_QUERY &q, std::int32_t n, std::vector<const FTS_NODE *> *pv)
{
    const FTS_NODE &x = q.Node(n);
    if (x.lKind == FTS_TERM) {
        if (!x.ucCopy) pv->push_back(&x);
    } else if (x.lKind == FTS_AND || x.lKind == FTS_OR || x.lKind == FTS_NEAR) {
        ScoredTerms(q, x.lOperand, pv);
        ScoredTerms(q, x.lRight, pv);
    }
}

} // namespace

INTERNAL_ERROR FtsMatchText(const FTS_WORDLIST &l, const FTS_QUERY &q, bool *pbMatched)
{
    *pbMatched = false;
    // Refuses a cleared query, whose root is 0, and a root outside the nodes.
    if (q.lRoot <= 0 || std::size_t(q.lRoot) >= q.vNodes.size()) return FTS_ERR_INTERNAL;
    return Match(l, q, q.lRoot, pbMatched);
}

// A null lower_ stands for a case-sensitive comparison. There is one needle per node, found by the
// node's index, so the query must not gain nodes while the matcher is in use.
FTS_TEXT_MATCHER::FTS_TEXT_MATCHER(const FTS_DESCRIPTOR &d, const FTS_QUERY &q)
    : d_(d), q_(q), lower_(d.usCaseSensitive ? nullptr : IntrnGetTables(d.ucAnsi != 0).pucLower),
      needles_(q.vNodes.size())
{
}

// The bytes a text may hold where the word has its first, middle and last
// byte; made when a text first is long enough for the wide search (short
// texts, as of one record's character field, never pay for it).
void FTS_TEXT_MATCHER::Prepare(const std::string &w, PATTERN *pe) const
{
    // Collects the text bytes that fold to c, at most two, as for a letter with one upper and one
    // lower form. A lone byte is stored twice so that both compares stay meaningful. With none, or
    // with three or more, the pattern cannot be used and FindBytes goes byte by byte.
    const auto sources = [this](std::uint8_t c, std::uint8_t *puc) {
        if (!lower_) return puc[0] = puc[1] = c, true;
        int n = 0;
        for (int x = 0; x < 256; ++x)
            if (lower_[x] == c) {
                if (n == 2) return false;
                puc[n++] = std::uint8_t(x);
            }
        if (n == 0) return false;
        if (n == 1) puc[1] = puc[0];
        return true;
    };
    // For a word of five bytes this is 2, for two bytes 1 and for one byte 0, so the middle always
    // lies inside the word.
    pe->ulMiddle = std::uint32_t(w.size() / 2);
    pe->bPairs = sources(std::uint8_t(w.front()), pe->aucFirst) && sources(std::uint8_t(w[pe->ulMiddle]), pe->aucMiddle) &&
                 sources(std::uint8_t(w.back()), pe->aucLast);
    pe->bReady = true;
}

// Only the text is folded; w must already be in folded form. The caller makes sure that w.size()
// bytes remain from p.
bool FTS_TEXT_MATCHER::Same(const char *p, const std::string &w) const
{
    if (!lower_) return std::memcmp(p, w.data(), w.size()) == 0;
    for (std::size_t j = 0; j < w.size(); ++j)
        if (char(lower_[static_cast<std::uint8_t>(p[j])]) != w[j]) return false;
    return true;
}

// A find of a word of k bytes at p is that word only when every byte of
// its token before p is a conditional character the front strip took
// away; one shorter than the maximum (not a cut longer word) ends at its
// token's end or where its conditional tail begins.
inline bool FTS_TEXT_MATCHER::Whole(std::uint32_t p, std::size_t k)
{
    // A cheap filter, not the final word. With protected numbers, 14 passes inside 3.14 because
    // the point is no plain character; StartsAt then cuts the real token and refuses it. A word of
    // the maximum length skips the test at its end, since a longer token may have been cut down to
    // it.
    const std::uint32_t end = p + std::uint32_t(k);
    if ((p > 0 && Plain(p - 1)) || (end < n_ && k < d_.ulMaxWordLength && Plain(end))) return false;
    return !phrase_ || Around(p, end);
}

// A phrase's search goes on past a find its other words do not follow
// and precede, without leaving the search loop.
bool FTS_TEXT_MATCHER::Around(std::uint32_t p, std::uint32_t end)
{
    const std::vector<std::string> &w = *phrase_;
    // Order matters: first_ is the place where the phrase's first word would start, and Find
    // passes it on to StartsAt. With anchor 0 that is the find itself, otherwise Precedes moves it
    // back.
    if (!Follows(end, w, anchor_)) return false;
    first_ = p;
    return !anchor_ || (Precedes(p, w, anchor_, &first_) && !(first_ > 0 && Plain(first_ - 1)));
}

// The candidates of one block of the wide search (bit b: a first, middle
// and last byte that fit at i + b), checked byte by byte and as a word.
// Inline where it is used: a call would spill the search's patterns.
inline const char *FTS_TEXT_MATCHER::Confirm(std::size_t i, std::uint64_t m, const std::string &w)
{
    const std::size_t k = w.size();
    // The lowest bit is the earliest place, and m &= m - 1 clears it, so the first find returned
    // is also the first in the text.
    while (m) {
        const char *at = t_ + i + unsigned(__builtin_ctzll(m));
        std::size_t j = 1;
        if (lower_)
            while (j < k && char(lower_[static_cast<std::uint8_t>(at[j])]) == w[j]) ++j;
        else
            while (j < k && at[j] == w[j]) ++j;
        // The first byte is one that folds to w[0].
        if (j == k && Whole(std::uint32_t(at - t_), k)) return at;
        m &= m - 1;
    }
    return nullptr;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Thirty-two places at a time where the processor has the wide registers
// (and the rest of a text the widest search leaves).
__attribute__((target("avx2"))) const char *FTS_TEXT_MATCHER::FindWide(std::size_t *pi, const std::string &w,
                                                                       const PATTERN &e)
{
    const std::size_t k = w.size(), n = n_;
    std::size_t i = *pi;
    const __m256i f1 = _mm256_set1_epi8(char(e.aucFirst[0])), f2 = _mm256_set1_epi8(char(e.aucFirst[1]));
    const __m256i m1 = _mm256_set1_epi8(char(e.aucMiddle[0])), m2 = _mm256_set1_epi8(char(e.aucMiddle[1]));
    const __m256i l1 = _mm256_set1_epi8(char(e.aucLast[0])), l2 = _mm256_set1_epi8(char(e.aucLast[1]));
    // The bound covers the farthest of the three loads, the one for the last byte. With 100 bytes
    // and a word of 5, i takes 0, 32 and 64 (64 + 4 + 32 = 100), which tests the places 0 to 95,
    // the last at which the word fits. Places left over are handed on through *pi.
    for (; i + k - 1 + 32 <= n; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t_ + i));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t_ + i + e.ulMiddle));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t_ + i + k - 1));
        const __m256i ma = _mm256_or_si256(_mm256_cmpeq_epi8(a, f1), _mm256_cmpeq_epi8(a, f2));
        const __m256i mc = _mm256_or_si256(_mm256_cmpeq_epi8(c, m1), _mm256_cmpeq_epi8(c, m2));
        const __m256i mb = _mm256_or_si256(_mm256_cmpeq_epi8(b, l1), _mm256_cmpeq_epi8(b, l2));
        const std::uint32_t m = std::uint32_t(_mm256_movemask_epi8(_mm256_and_si256(_mm256_and_si256(ma, mc), mb)));
        if (m)
            if (const char *at = Confirm(i, m, w)) return at;
    }
    *pi = i;
    return nullptr;
}

// Sixty-four places at a time, the three tests as masks.
__attribute__((target("avx512f,avx512bw"))) const char *FTS_TEXT_MATCHER::FindWidest(std::size_t *pi, const std::string &w,
                                                                                      const PATTERN &e)
{
    const std::size_t k = w.size(), n = n_;
    std::size_t i = *pi;
    const __m512i f1 = _mm512_set1_epi8(char(e.aucFirst[0])), f2 = _mm512_set1_epi8(char(e.aucFirst[1]));
    const __m512i m1 = _mm512_set1_epi8(char(e.aucMiddle[0])), m2 = _mm512_set1_epi8(char(e.aucMiddle[1]));
    const __m512i l1 = _mm512_set1_epi8(char(e.aucLast[0])), l2 = _mm512_set1_epi8(char(e.aucLast[1]));
    for (; i + k - 1 + 64 <= n; i += 64) {
        const __m512i a = _mm512_loadu_si512(t_ + i);
        const __m512i c = _mm512_loadu_si512(t_ + i + e.ulMiddle);
        const __m512i b = _mm512_loadu_si512(t_ + i + k - 1);
        const std::uint64_t m = (_mm512_cmpeq_epi8_mask(a, f1) | _mm512_cmpeq_epi8_mask(a, f2)) &
                                (_mm512_cmpeq_epi8_mask(c, m1) | _mm512_cmpeq_epi8_mask(c, m2)) &
                                (_mm512_cmpeq_epi8_mask(b, l1) | _mm512_cmpeq_epi8_mask(b, l2));
        if (m)
            if (const char *at = Confirm(i, m, w)) return at;
    }
    // The last places in one more step: masked loads read no byte past the text.
    if (i + k <= n) {
        // Continuing with 100 bytes and a word of 5, the loop stops at i = 64 and 100 - 5 + 1 - 64
        // = 32 places remain. The first load then takes only the 36 bytes from 64 on.
        const std::size_t ulPlaces = n - k + 1 - i;   // at most 64
        const auto bytes = [n](std::size_t at) { return at >= n ? 0 : n - at >= 64 ? ~0ull : (1ull << (n - at)) - 1; };
        const __m512i a = _mm512_maskz_loadu_epi8(bytes(i), t_ + i);
        const __m512i c = _mm512_maskz_loadu_epi8(bytes(i + e.ulMiddle), t_ + i + e.ulMiddle);
        const __m512i b = _mm512_maskz_loadu_epi8(bytes(i + k - 1), t_ + i + k - 1);
        std::uint64_t m = (_mm512_cmpeq_epi8_mask(a, f1) | _mm512_cmpeq_epi8_mask(a, f2)) &
                          (_mm512_cmpeq_epi8_mask(c, m1) | _mm512_cmpeq_epi8_mask(c, m2)) &
                          (_mm512_cmpeq_epi8_mask(b, l1) | _mm512_cmpeq_epi8_mask(b, l2));
        // Bytes masked out of the loads read as 0 and could pass for a fit. Places where the word
        // would run past the text are cut off here, because Confirm reads all its k bytes.
        if (ulPlaces < 64) m &= (1ull << ulPlaces) - 1;
        if (m)
            if (const char *at = Confirm(i, m, w)) return at;
        // Nothing is left to test, so the narrower searches that follow in FindBytes must not
        // start again on these places.
        i = n;
    }
    *pi = i;
    return nullptr;
}

namespace {
// An upper limit on the search width: 2 allows 64 places at a time, 1 allows 32, and 0 leaves the
// 16-place search. It is a lone number that guards no other data, so relaxed access is enough.
std::atomic<int> gWideLimit{2};
}

int FTS_TEXT_MATCHER::WideLevel()
{
    // The processor is asked once, on first use. The limit is read at each call, so a change takes
    // effect from the next search.
    static const int lLevel = __builtin_cpu_supports("avx512bw") ? 2 : __builtin_cpu_supports("avx2") ? 1 : 0;
    return std::min(lLevel, gWideLimit.load(std::memory_order_relaxed));
}

void FTS_TEXT_MATCHER::LimitWideSearch(int lLevel) { gWideLimit.store(lLevel, std::memory_order_relaxed); }
#else
void FTS_TEXT_MATCHER::LimitWideSearch(int) {}
#endif

// Texts of words that share their first letters make a search by the first
// byte stop at every word: many places at a time are tried by the bytes
// that fold to the word's first, middle and last byte. Only finds that are
// the word (Whole) are answered.
const char *FTS_TEXT_MATCHER::FindBytes(std::uint32_t from, const std::string &w, PATTERN &e)
{
    const std::size_t k = w.size();
    const char *hay = t_;
    const std::size_t n = n_;
    // Must come before the search: the wide loops count with k - 1, which would wrap for an empty
    // word.
    if (k == 0 || k > n) return nullptr;
    std::size_t i = from;
#ifdef __SSE2__
    // The pattern is made once per word and then kept. If bPairs stays false, the plain loop below
    // does the whole search.
    if (!e.bReady && n >= kWideText) Prepare(w, &e);
    if (e.bPairs && n >= kWideText) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
        const int lWide = WideLevel();
        if (lWide == 2)
            if (const char *at = FindWidest(&i, w, e)) return at;
        if (lWide >= 1)
            if (const char *at = FindWide(&i, w, e)) return at;
#endif
        const __m128i f1 = _mm_set1_epi8(char(e.aucFirst[0])), f2 = _mm_set1_epi8(char(e.aucFirst[1]));
        const __m128i m1 = _mm_set1_epi8(char(e.aucMiddle[0])), m2 = _mm_set1_epi8(char(e.aucMiddle[1]));
        const __m128i l1 = _mm_set1_epi8(char(e.aucLast[0])), l2 = _mm_set1_epi8(char(e.aucLast[1]));
        for (; i + k - 1 + 16 <= n; i += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hay + i));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hay + i + e.ulMiddle));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hay + i + k - 1));
            const __m128i ma = _mm_or_si128(_mm_cmpeq_epi8(a, f1), _mm_cmpeq_epi8(a, f2));
            const __m128i mc = _mm_or_si128(_mm_cmpeq_epi8(c, m1), _mm_cmpeq_epi8(c, m2));
            const __m128i mb = _mm_or_si128(_mm_cmpeq_epi8(b, l1), _mm_cmpeq_epi8(b, l2));
            const unsigned m = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(ma, mc), mb)));
            if (m)
                if (const char *at = Confirm(i, m, w)) return at;
        }
    }
#endif
    // Takes what the wide searches leave over: the last places, short texts, and words whose bytes
    // fit no pair pattern. It starts where they stopped, so no place is skipped.
    for (; i + k <= n; ++i)
        if (Same(hay + i, w) && Whole(std::uint32_t(i), k)) return hay + i;
    return nullptr;
}

// A comma or point between two digits does not end a token when numbers are protected: in 1,5 the
// comma is no boundary, in 1, 5 it is, as a blank follows it. StartsAt walks back to a token's
// start by this test.
bool FTS_TEXT_MATCHER::Boundary(std::uint32_t i) const
{
    const char c = t_[i];
    if (!d_.aucDelimiter[static_cast<unsigned char>(c)]) return false;
    const auto digit = [this](std::uint32_t j) { return t_[j] >= '0' && t_[j] <= '9'; };
    return !(d_.sProtectNumbers && (c == ',' || c == '.') && i > 0 && digit(i - 1) && i + 1 < n_ && digit(i + 1));
}

bool FTS_TEXT_MATCHER::Plain(std::uint32_t i) const
{
    const unsigned char c = static_cast<unsigned char>(t_[i]);
    return !d_.aucDelimiter[c] && !d_.aucConditional[c];
}

// Without noise words and without a minimum every token between two words
// holds only conditional characters (it gives no word): after a word
// shorter than the maximum, the next one starts at the first byte that is
// neither delimiter nor conditional. False: no phrase at this find.
bool FTS_TEXT_MATCHER::Gapless() const { return d_.vNoiseWords.empty() && d_.ulMinWordLength <= 1; }

// True means only that the phrase is not ruled out here; StartsAt decides. For red car in the text
// red, car the first word ends at 3, the comma and blank are stepped over to 5, and car is
// compared there.
bool FTS_TEXT_MATCHER::Follows(std::uint32_t ulEnd, const std::vector<std::string> &w, std::size_t ulFrom) const
{
    if (!Gapless()) return true;
    for (std::size_t j = ulFrom + 1; j < w.size(); ++j) {
        if (w[j - 1].size() >= d_.ulMaxWordLength) return true;   // a cut word: the rest of its token is unknown
        while (ulEnd < n_ && !Plain(ulEnd)) ++ulEnd;
        if (w[j].size() > n_ - ulEnd || !Same(t_ + ulEnd, w[j])) return false;
        ulEnd += std::uint32_t(w[j].size());
    }
    return true;
}

// The same backwards from a word starting at ulStart: where the phrase's
// first word would start, or false. A word's last byte is never a
// delimiter or conditional, so the gap before a word ends at its last byte.
bool FTS_TEXT_MATCHER::Precedes(std::uint32_t ulStart, const std::vector<std::string> &w, std::size_t ulAt,
                                std::uint32_t *pulFirst) const
{
    // Runs from the word before ulAt down to the first. Comparing the word's size with ulStart
    // first keeps the subtraction from going below the start of the text.
    for (std::size_t j = ulAt; j-- > 0;) {
        while (ulStart > 0 && !Plain(ulStart - 1)) --ulStart;
        if (w[j].size() > ulStart || !Same(t_ + ulStart - w[j].size(), w[j])) return false;
        ulStart -= std::uint32_t(w[j].size());
    }
    *pulFirst = ulStart;
    return true;
}

// The word a phrase is looked for by: its longest (the rarest, as a rule,
// and the fewest finds of the byte search), when the words before it can
// be followed back, that is none is cut and no gap can hide a token.
std::size_t FTS_TEXT_MATCHER::Anchor(const std::vector<std::string> &w) const
{
    if (!Gapless()) return 0;
    std::size_t a = 0;
    // Stops at the first word that follows one of maximum length, since the rest of that word's
    // token would lie in the gap. Equal lengths keep the earlier word: in memory of the machine,
    // machine (7) wins over memory (6).
    for (std::size_t j = 1; j < w.size(); ++j) {
        if (w[j - 1].size() >= d_.ulMaxWordLength) break;
        if (w[j].size() > w[a].size()) a = j;
    }
    return a;
}

// The phrase words Anchor may choose from: the first, and each one after
// words none of which is cut.
std::uint32_t FTS_TEXT_MATCHER::Choices(const std::vector<std::string> &w) const
{
    if (!Gapless()) return 1;
    std::uint32_t n = 1;
    // With a maximum of 6 and words of 3, 6 and 4 bytes the answer is 2: the second word may be
    // the anchor, but the third follows a word that may have been cut.
    for (std::size_t j = 1; j < w.size() && w[j - 1].size() < d_.ulMaxWordLength; ++j) n = std::uint32_t(j + 1);
    return n;
}

// The longest word is rarest only as a rule: words of one length may be
// found once or twenty times a text. The finds of each choice are counted
// over the first few long texts, and the anchor is then the word found
// least (of those, the longest, then the first).
void FTS_TEXT_MATCHER::Sample(const std::vector<std::string> &w, NEEDLE &e)
{
    // Must run while phrase_ is null, so that Whole counts each word by itself. With the phrase
    // set, finds that its other words do not surround would be left out of the count.
    for (std::uint32_t j = 0; j < e.ulChoices; ++j)
        for (std::uint32_t from = 0; from < n_;) {
            const char *hit = FindBytes(from, w[j], e.vPatterns[j]);
            if (!hit) break;
            ++e.vFinds[j];
            from = std::uint32_t(hit - t_) + 1;
        }
    if (++e.ulSampled < kSample) return;
    std::uint32_t a = 0;
    // Finds of 20, 3 and 3 for words of 4, 5 and 7 bytes move the anchor to the second word by
    // count and then to the third by length.
    for (std::uint32_t j = 1; j < e.ulChoices; ++j)
        if (e.vFinds[j] < e.vFinds[a] || (e.vFinds[j] == e.vFinds[a] && w[j].size() > w[a].size())) a = j;
    e.ulAnchor = a;
}

// Whether the phrase's first word is the word of the token that holds p,
// by cutting the tokens from that one on; *pulTokenEnd: that token's end.
bool FTS_TEXT_MATCHER::StartsAt(std::uint32_t p, const std::vector<std::string> &w, std::uint32_t *pulTokenEnd)
{
    // The byte search only proposes a place. This cuts the tokens around it by the real word
    // rules, so noise words, the minimum and maximum length and conditional characters are treated
    // as when a whole text is split.
    std::uint32_t s = p;
    while (s > 0 && !Boundary(s - 1)) --s;
    // The words of the tokens that start at or before p, then as many as the phrase needs.
    words_.clear();
    // The index of the last word cut from a token that starts at or before p; SIZE_MAX while there
    // is none. If the token at p gives no word, the phrase cannot start here.
    std::size_t last = SIZE_MAX;
    std::uint32_t pos = s, start = 0, tokenEnd = p + 1;
    while (FtsNextToken(t_, n_, d_, &pos, &start)) {
        // Enough has been read once the phrase would fit even when it starts at word last. For
        // last = 0 and a phrase of three, three words are needed.
        if (start > p && (last == SIZE_MAX || words_.size() >= last + w.size())) break;
        if (start <= p) tokenEnd = pos;
        // Cut in a scratch copy with a closing 0, as the text itself is only read. Tokens that
        // give no word are left out of words_, so a phrase may reach across them.
        scratch_.assign(t_ + start, pos - start);
        scratch_.push_back(0);
        std::string_view sv;
        if (FtsCutToken(true, true, true, d_, scratch_.data(), 0, pos - start, &sv)) {
            words_.emplace_back(sv);
            if (start <= p) last = words_.size() - 1;
        }
    }
    *pulTokenEnd = tokenEnd;
    for (std::size_t i = 0; last != SIZE_MAX && i <= last && i + w.size() <= words_.size(); ++i)
        if (std::equal(w.begin(), w.end(), words_.begin() + std::ptrdiff_t(i))) return true;
    return false;
}

bool FTS_TEXT_MATCHER::Find(const FTS_NODE &x, NEEDLE &e)
{
    const std::vector<std::string> &w = x.vWords;
    // Set up on the first search for this term and kept for later texts: the anchor, one pattern
    // per word and the find counters.
    if (!e.bAnchored) {
        e.ulAnchor = std::uint32_t(Anchor(w));
        e.ulChoices = Choices(w);
        e.vPatterns.assign(w.size(), PATTERN{});
        e.vFinds.assign(e.ulChoices, 0);
        e.bAnchored = true;
    }
    if (e.ulChoices > 1 && e.ulSampled < kSample && n_ >= kWideText) Sample(w, e);
    const std::size_t a = e.ulAnchor;
    const std::string &word = w[a];
    PATTERN &pattern = e.vPatterns[a];
    std::uint32_t from = 0;
    // While phrase_ is set, Whole also checks the neighbouring words through Around, so FindBytes
    // answers only places where the whole phrase can stand. It is taken back before returning, as
    // Sample needs it null.
    phrase_ = &w;
    anchor_ = a;
    bool bFound = false;
    while (from < n_ && !bFound) {
        // Only finds the other words follow and precede (Whole).
        const char *hit = FindBytes(from, word, pattern);
        if (!hit) break;
        from = std::uint32_t(hit - t_) + 1;
        std::uint32_t tokenEnd = 0;
        // Checked from first_, where the phrase's first word would be, not from the find itself.
        // The token end it gives belongs to that first word, so it can move the search on only
        // when the first word is the anchor.
        bFound = StartsAt(first_, w, &tokenEnd);
        // A later find inside the same token sees the same words.
        if (!a) from = std::max(from, tokenEnd);
    }
    phrase_ = nullptr;
    return bFound;
}

// Plain terms are searched for in the raw bytes; wildcards, NEAR and texts with drop characters
// need the word list. AND, OR and NOT are resolved here, so one condition can use both ways and
// cuts the text only if a part that needs it is reached.
INTERNAL_ERROR FTS_TEXT_MATCHER::Node(std::int32_t n, bool *pb)
{
    const FTS_NODE &x = q_.Node(n);
    bool a = false;
    switch (x.lKind) {
    case FTS_TERM:
        if (searchable_ && x.lWild == FTS_WILD_NONE && !x.vWords.empty() && !x.vWords.front().empty())
            return *pb = Find(x, needles_[std::size_t(n)]), 0;
        break;
    case FTS_AND:
    case FTS_OR:
        if (const INTERNAL_ERROR e = Node(x.lOperand, &a)) return e;
        if ((x.lKind == FTS_AND) != a) return *pb = a, 0;
        return Node(x.lRight, pb);
    case FTS_NOT:
        if (const INTERNAL_ERROR e = Node(x.lOperand, &a)) return e;
        *pb = !a;
        return 0;
    default: break;
    }
    // Cut once per text. Later nodes of the same condition use the same list.
    if (!split_) {
        FtsSetText(t_, n_, &list_);
        if (const INTERNAL_ERROR e = FtsSplitWords(true, true, true, d_, &list_)) return e;
        split_ = true;
    }
    return Match(list_, q_, n, pb);
}

// Sets up the state for one text (t_, n_, split_, searchable_) and evaluates from the root. This
// state lives in the matcher, so one matcher can serve only one thread at a time. A null text
// counts as empty, which a condition such as not a accepts.
INTERNAL_ERROR FTS_TEXT_MATCHER::MatchText(const char *pText, std::uint32_t ulLength, bool *pbMatched)
{
    *pbMatched = false;
    if (q_.lRoot <= 0 || std::size_t(q_.lRoot) >= q_.vNodes.size()) return FTS_ERR_INTERNAL;
    t_ = pText ? pText : "";
    n_ = pText ? ulLength : 0;
    split_ = false;
    // A text not in cache would be read a line at a time as the search
    // gets there: its first lines are asked for at once.
    if (n_ >= kWideText)
        for (std::uint32_t i = 0; i < n_ && i < kPrefetch; i += 64) __builtin_prefetch(t_ + i);
    // The search finds every word only where no drop character joins a word
    // across bytes: a text holding one is cut whole.
    searchable_ = true;
    // With few drop characters, one memchr each is quicker than a table lookup for each byte. With
    // the built-in drop characters, don't is the word dont, which a search of the bytes would
    // miss.
    if (d_.strDrop.size() <= 8) {
        for (const char c : d_.strDrop)
            if (std::memchr(t_, c, n_)) searchable_ = false;
    } else {
        for (std::uint32_t i = 0; i < n_ && searchable_; ++i)
            if (d_.aucDrop[static_cast<unsigned char>(t_[i])]) searchable_ = false;
    }
    return Node(q_.lRoot, pbMatched);
}

INTERNAL_ERROR FtsMatchRawText(const FTS_DESCRIPTOR &d, const FTS_QUERY &q, const char *pText, std::uint32_t ulLength,
                               bool *pbMatched)
{
    // Patterns and anchor samples end with this matcher. For many texts against one condition,
    // FtsMatcherKept keeps them.
    FTS_TEXT_MATCHER m(d, q);
    return m.MatchText(pText, ulLength, pbMatched);
}

bool FtsQueryHasLongTerm(const FTS_QUERY &q, std::uint32_t ulLength)
{
    // A cleared query answers false here and in the two tests below, so false does not tell that
    // there is a query at all.
    return q.lRoot > 0 && HasLong(q, q.lRoot, ulLength);
}
bool FtsQueryUsesIndex(const FTS_QUERY &q, std::uint32_t ulLength)
{
    return q.lRoot > 0 && UsesIndex(q, q.lRoot, ulLength);
}
bool FtsQueryAllTermsShort(const FTS_QUERY &q, std::uint32_t ulLength)
{
    return q.lRoot > 0 && AllShort(q, q.lRoot, ulLength);
}

// Adds to *pdScore and does not set it, so the caller gives the starting value. Each word of a
// phrase scores by itself, wherever it stands. For red car and the text red red car the plain
// score is 3 and the distinct score 2.
INTERNAL_ERROR FtsScoreCondition(const FTS_QUERY &q, const FTS_WORDLIST &l, bool bDistinct, double *pdScore)
{
    if (q.lRoot <= 0 || std::size_t(q.lRoot) >= q.vNodes.size()) return FTS_ERR_INTERNAL;
    std::vector<const FTS_NODE *> terms;
    ScoredTerms(q, q.lRoot, &terms);
    // Distinct scoring takes matched words out of a copy, never out of the
    // caller's query, so that the query scores the next text the same way.
    struct LEFT { std::int32_t lWild; std::vector<std::string_view> v; };
    std::vector<LEFT> left;
    std::size_t ulLeft = 0;
    for (const FTS_NODE *t : terms) {
        // The views point into the query's own words, so only the list of views is copied and
        // shortened, and q must stay unchanged during the call.
        left.push_back({t->lWild, {t->vWords.begin(), t->vWords.end()}});
        ulLeft += t->vWords.size();
    }
    double d = 0;
    for (std::string_view w : l.vWords) {
        if (bDistinct && ulLeft == 0) break;
        for (LEFT &t : left) {
            for (std::size_t i = 0; i < t.v.size();) {
                if (WordMatches(t.lWild, w, t.v[i])) {
                    d += 1;
                    if (bDistinct) {
                        // The next word moves into place i, so i is not advanced. One text word
                        // can still take out several query words, for instance when two terms hold
                        // the same word.
                        t.v.erase(t.v.begin() + std::ptrdiff_t(i));
                        --ulLeft;
                        continue;
                    }
                }
                ++i;
            }
        }
    }
    *pdScore += d;
    return 0;
}

// ---- evaluation from keys --------------------------------------------------------------

void FTS_RECORD_SET::And(const FTS_RECORD_SET &o)
{
    // The other set's bits past its count are clear, so its words clear ours there.
    const std::size_t n = std::min(v_.size(), o.v_.size());
    for (std::size_t i = 0; i < n; ++i) v_[i] &= o.v_[i];
    std::fill(v_.begin() + std::ptrdiff_t(n), v_.end(), 0);
}

void FTS_RECORD_SET::Or(const FTS_RECORD_SET &o)
{
    // Grows to the larger count first, so that the loop below finds a place for each of the other
    // set's words.
    if (o.ulCount_ > ulCount_) {
        ulCount_ = o.ulCount_;
        v_.resize(Words(ulCount_), 0);
    }
    for (std::size_t i = 0; i < o.v_.size(); ++i) v_[i] |= o.v_[i];
}

void FTS_RECORD_SET::Not()
{
    for (std::uint64_t &w : v_) w = ~w;
    // Bit 0 and the bits past the record count are never records.
    v_[0] &= ~1ull;
    // For 100 records ulEnd is 101, so 101 % 64 = 37 bits of word 1 are kept, which are records 64
    // to 100. For 63 records ulEnd is 64: word 0 is kept whole and clearing starts at word 1.
    const std::uint32_t ulEnd = ulCount_ + 1;
    if (ulEnd % 64) v_[ulEnd / 64] &= (1ull << (ulEnd % 64)) - 1;
    for (std::size_t i = ulEnd / 64 + (ulEnd % 64 ? 1 : 0); i < v_.size(); ++i) v_[i] = 0;
}

// Builds the key image that a word has in the order, in a buffer of kl bytes. A longer word is cut
// to kl, a shorter one padded.
void FtsWordKeyBytes(std::uint32_t kl, std::uint8_t ucPad, bool bMapped, std::string_view word, std::uint8_t *pucKey)
{
    const std::size_t n = word.size() < kl ? word.size() : kl;
    std::memcpy(pucKey, word.data(), n);
    if (bMapped) {
        // Blanks go in before the mapping, so the padding gets the weight of a blank like any
        // other character. Padding afterwards would leave raw blanks that match no stored key.
        std::memset(pucKey + n, ' ', kl - n);
        const std::uint8_t *w = IntrnGetTables(true).pucWeights;
        for (std::uint32_t i = 0; i < kl; ++i) pucKey[i] = w[pucKey[i]];
    } else {
        std::memset(pucKey + n, ucPad, kl - n);
    }
}

std::vector<std::uint32_t> FTS_RECORD_SET::Records() const
{
    std::size_t n = 0;
    // Counted first so that the list is allocated once. The records come out in ascending order;
    // bit 36 of word 1 is record 64 + 36 = 100.
    for (const std::uint64_t w : v_) n += std::size_t(__builtin_popcountll(w));
    std::vector<std::uint32_t> r;
    r.reserve(n);
    // Only bits 1..count are ever set (Set and Not keep the others clear).
    for (std::size_t i = 0; i < v_.size(); ++i)
        for (std::uint64_t w = v_[i]; w; w &= w - 1) r.push_back(std::uint32_t(i * 64 + unsigned(__builtin_ctzll(w))));
    return r;
}

namespace {

// The key bytes of a word without their trailing pad.
// The word of a key: translated keys back through the map, trailing pads off.
std::string KeyWord(const FTS_KEY_SOURCE &src, const std::uint8_t *k, std::uint32_t kl)
{
    // The reverse of FtsWordKeyBytes. Mapped keys are turned back before the pads are cut, because
    // only then is the padding a blank again. Zero bytes at the end go too, whatever the pad is.
    std::string s(reinterpret_cast<const char *>(k), kl);
    const std::uint8_t pad = src.bMapped ? ' ' : src.Pad();
    if (src.bMapped) {
        const std::uint8_t *back = IntrnGetTables(true).pucByWeight;
        for (char &c : s) c = char(back[static_cast<std::uint8_t>(c)]);
    }
    while (!s.empty() && (static_cast<std::uint8_t>(s.back()) == pad || s.back() == 0)) s.pop_back();
    return s;
}

// Visits the keys from the first not below key over n whose first n bytes
// are key's; the range ends at the first key past it in key order.
INTERNAL_ERROR VisitRun(FTS_KEY_SOURCE &src, const std::uint8_t *key, std::uint32_t n, const FTS_KEY_SOURCE::VISIT &fn)
{
    // Keys that sort equal can still differ in their bytes and may stand between the wanted ones.
    // They are passed over without a visit, and only a key that sorts higher ends the run.
    return src.Scan(key, n, [&](const std::uint8_t *k, std::uint32_t r, std::uint16_t c) {
        if (std::memcmp(k, key, n) == 0) return fn(k, r, c);
        return src.Compare(k, key, n) <= 0;   // equal weight, other bytes: keep going
    });
}

// The keys of a word: the exact padded key, or every key beginning with it.
INTERNAL_ERROR VisitWord(FTS_KEY_SOURCE &src, std::string_view word, bool bExact, const FTS_KEY_SOURCE::VISIT &fn)
{
    const std::uint32_t kl = src.KeyLength();
    if (word.empty() || word.size() > kl) return FTS_ERR_INTERNAL;
    std::vector<std::uint8_t> key(kl);
    FtsWordKeyBytes(kl, src.Pad(), src.bMapped, word, key.data());
    // Comparing the full key length includes the padding, so car finds only car. Comparing just
    // the word's bytes also finds cart.
    return VisitRun(src, key.data(), bExact ? kl : std::uint32_t(word.size()), fn);
}

// pOut must be empty on entry, because scans only set bits. It gives the records that hold the
// words; the order of a phrase and the distance of a NEAR are not checked, as both are treated
// like AND.
INTERNAL_ERROR EvalTerm(FTS_KEY_SOURCE &src, const FTS_QUERY &q, std::int32_t n, std::uint32_t ulRecords,
                        FTS_RECORD_SET *pOut)
{
    const FTS_NODE &x = q.Node(n);
    switch (x.lKind) {
    case FTS_AND:
    case FTS_OR:
    case FTS_NEAR: {
        // The right side needs a set of its own: scanned into pOut it would join the left side's
        // bits, which only OR allows.
        FTS_RECORD_SET b(ulRecords);
        if (const INTERNAL_ERROR e = EvalTerm(src, q, x.lOperand, ulRecords, pOut)) return e;
        if (const INTERNAL_ERROR e = EvalTerm(src, q, x.lRight, ulRecords, &b)) return e;
        if (x.lKind == FTS_OR) pOut->Or(b);
        else pOut->And(b);
        return 0;
    }
    case FTS_NOT:
        if (const INTERNAL_ERROR e = EvalTerm(src, q, x.lOperand, ulRecords, pOut)) return e;
        pOut->Not();
        return 0;
    case FTS_TERM: {
        if (x.vWords.empty()) return FTS_ERR_INTERNAL;
        const std::int32_t form = x.lWild == FTS_WILD_NONE     ? FTS_FORM_WORD
                                  : x.lWild == FTS_WILD_PREFIX ? FTS_FORM_BEGIN
                                  : x.lWild == FTS_WILD_INFIX  ? FTS_FORM_PART
                                                               : FTS_FORM_END;
        // The first word is scanned straight into pOut, and each further one into a fresh set that
        // is then intersected. This leaves the records that hold all words of the phrase.
        for (std::size_t i = 0; i < x.vWords.size(); ++i) {
            FTS_RECORD_SET w(ulRecords);
            if (const INTERNAL_ERROR e = FtsWordScan(src, x.vWords[i], form, i ? &w : pOut)) return e;
            if (i) pOut->And(w);
        }
        return 0;
    }
    default: return FTS_ERR_INTERNAL;
    }
}

} // namespace

INTERNAL_ERROR FTS_KEY_SOURCE::SetRecords(const std::uint8_t *pucKey, std::uint32_t ulLength, FTS_RECORD_SET *pOut)
{
    return VisitRun(*this, pucKey, ulLength, [pOut](const std::uint8_t *, std::uint32_t r, std::uint16_t) {
        pOut->Set(r);
        return true;
    });
}

// Reads the whole order from its first key, since a test on the middle or end of a word has no
// range to start from. The test may be costly, so it is asked once for a run of equal keys and the
// answer reused for their other records.
INTERNAL_ERROR FTS_KEY_SOURCE::SetRecordsWhere(const KEY_TEST &fn, FTS_RECORD_SET *pOut)
{
    std::vector<std::uint8_t> last;
    bool bTaken = false;
    const std::uint32_t kl = KeyLength();
    return Scan(nullptr, 0, [&](const std::uint8_t *k, std::uint32_t r, std::uint16_t) {
        // last is empty before the first key, so its size differs from kl and that key is tested.
        if (last.size() != kl || std::memcmp(last.data(), k, kl) != 0) {
            last.assign(k, k + kl);
            bTaken = fn(k);
        }
        if (bTaken) pOut->Set(r);
        return true;
    });
}

// Whole words and beginnings use the key order and read one range; parts and endings must look at
// all keys. Any other form value is handled as an ending. A word longer than the key is refused,
// not cut.
INTERNAL_ERROR FtsWordScan(FTS_KEY_SOURCE &src, std::string_view word, std::int32_t lForm, FTS_RECORD_SET *pOut)
{
    const std::uint32_t kl = src.KeyLength();
    if (word.empty() || word.size() > kl) return FTS_ERR_INTERNAL;
    if (lForm == FTS_FORM_WORD || lForm == FTS_FORM_BEGIN) {
        std::vector<std::uint8_t> key(kl);
        FtsWordKeyBytes(kl, src.Pad(), src.bMapped, word, key.data());
        return src.SetRecords(key.data(), lForm == FTS_FORM_WORD ? kl : std::uint32_t(word.size()), pOut);
    }
    return src.SetRecordsWhere(
        [&](const std::uint8_t *k) {
            const std::string kw = KeyWord(src, k, kl);
            return lForm == FTS_FORM_PART
                       ? kw.find(word) != std::string_view::npos
                       : kw.size() >= word.size() && std::string_view(kw).substr(kw.size() - word.size()) == word;
        },
        pOut);
}

// pOut is replaced by an empty set for ulRecordCount records before the query is checked. After an
// error it may be partly filled and is no result.
INTERNAL_ERROR FtsEvalQuery(FTS_KEY_SOURCE &src, const FTS_QUERY &q, std::uint32_t ulRecordCount,
                            FTS_RECORD_SET *pOut)
{
    *pOut = FTS_RECORD_SET(ulRecordCount);
    if (q.lRoot <= 0 || std::size_t(q.lRoot) >= q.vNodes.size()) return FTS_ERR_INTERNAL;
    return EvalTerm(src, q, q.lRoot, ulRecordCount, pOut);
}

// Adds up the counts stored with the keys of a word, for one record or, with ulRecord 0, for all.
// The word is cut to the key length here, unlike in FtsWordScan, because the stored key holds no
// more of it.
INTERNAL_ERROR FtsGetWordScore(FTS_KEY_SOURCE &src, std::uint32_t ulRecord, std::string_view word, bool bExact,
                               std::uint32_t *pulCount)
{
    *pulCount = 0;
    if (word.empty()) return FTS_ERR_INTERNAL;
    if (word.size() > src.KeyLength()) word = word.substr(0, src.KeyLength());
    std::uint32_t n = 0;
    const INTERNAL_ERROR e = VisitWord(src, word, bExact, [&](const std::uint8_t *, std::uint32_t r, std::uint16_t c) {
        // A key that carries no count stands for one occurrence, so counts of 3 and 0 add up to 4.
        if (ulRecord == 0 || r == ulRecord) n += c ? c : 1;
        return true;
    });
    *pulCount = n;
    return e;
}

// The score from keys instead of from the text, added to the caller's *pdScore. Counts of 3 for
// red and 2 for car add 5, or 2 with bDistinct, where each word found gives 1. After an error the
// words before it have already been added.
INTERNAL_ERROR FtsScoreQuery(FTS_KEY_SOURCE &src, std::uint32_t ulRecord, const FTS_QUERY &q, bool bDistinct,
                             double *pdScore)
{
    if (q.lRoot <= 0 || std::size_t(q.lRoot) >= q.vNodes.size()) return FTS_ERR_INTERNAL;
    std::vector<const FTS_NODE *> terms;
    ScoredTerms(q, q.lRoot, &terms);
    for (const FTS_NODE *t : terms) {
        for (const std::string &w : t->vWords) {
            std::uint32_t c = 0;
            if (const INTERNAL_ERROR e = FtsGetWordScore(src, ulRecord, w, t->lWild == FTS_WILD_NONE, &c)) return e;
            *pdScore += bDistinct ? (c ? 1 : 0) : c;
        }
    }
    return 0;
}
