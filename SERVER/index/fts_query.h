// Full-text search conditions: the condition language, its tree, matching a
// tree against the words of one text, the tests the optimizers use, the
// scores, and the evaluation of a tree into a record set from the keys of a
// content order.
//
// Language (white space 0x09..0x0D and blank): "(" ")", the keywords and,
// or, not, near (any case, whole unquoted tokens), words and "phrases".
// Lowest to highest, right-grouping:  or  <  and (also implicit: a word,
// phrase, "(" or not that follows)  <  not  <  near [ "(" n ")" ]  <
// primary. A word with a trailing "*" matches words that begin with it,
// a leading "*" words that end with it, both words that contain it.
//
// Nesting is bounded (FTS_MAX_DEPTH) and so is the size of the tree after
// the NEAR operands are distributed (FTS_MAX_NODES): a condition from a
// client can neither exhaust the stack nor grow without end.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "index/fts_options.h"
#include "index/fts_words.h"
#include "runtime/errors.h"

inline constexpr std::int32_t FTS_AND = 1;
inline constexpr std::int32_t FTS_OR = 2;
inline constexpr std::int32_t FTS_NOT = 3;
inline constexpr std::int32_t FTS_NEAR = 4;
inline constexpr std::int32_t FTS_TERM = 5;
inline constexpr std::int32_t FTS_EMPTY = 6;

inline constexpr std::int32_t FTS_WILD_NONE = 1;
inline constexpr std::int32_t FTS_WILD_PREFIX = 2;    // trailing "*"
inline constexpr std::int32_t FTS_WILD_SUFFIX = 3;    // leading "*"
inline constexpr std::int32_t FTS_WILD_INFIX = 4;     // both

inline constexpr std::uint32_t FTS_NEAR_DEFAULT = 8;
inline constexpr std::uint32_t FTS_MAX_DEPTH = 200;
inline constexpr std::uint32_t FTS_MAX_NODES = 1u << 16;

inline constexpr INTERNAL_ERROR FTS_ERR_PHRASE = ERR_FTS_UNCLOSED_PHRASE;
inline constexpr INTERNAL_ERROR FTS_ERR_PAREN = ERR_FTS_UNCLOSED_EXPRESSION;
inline constexpr INTERNAL_ERROR FTS_ERR_MISSING = ERR_FTS_MISSING_WORD;
inline constexpr INTERNAL_ERROR FTS_ERR_INVALID = ERR_FTS_INVALID_CONDITION;
inline constexpr INTERNAL_ERROR FTS_ERR_NEAR_OPERAND = ERR_FTS_NEAR_OPERANDS;
inline constexpr INTERNAL_ERROR FTS_ERR_NEAR_DISTANCE = ERR_FTS_NEAR_DISTANCE;
inline constexpr INTERNAL_ERROR FTS_ERR_NO_WORDS = ERR_FTS_NO_WORDS;

struct FTS_NODE {
    std::int32_t lKind = 0;
    std::int32_t lWild = 0;           // terms
    std::int32_t lOperand = 0;        // AND, OR, NEAR: left; NOT: the operand
    std::int32_t lRight = 0;
    std::vector<std::string> vWords;  // terms
    std::uint8_t ucCopy = 0;          // copied by the NEAR distribution: not scored
    std::uint32_t ulDistance = 0;     // NEAR
};

struct FTS_QUERY {
    std::vector<FTS_NODE> vNodes;     // node 0 is never used
    std::int32_t lRoot = 0;
    std::string strCondition;
    const FTS_NODE &Node(std::int32_t i) const { return vNodes[std::size_t(i)]; }
};

// Parses a condition with the descriptor of the searched field. Errors are
// class 7000 (7094..7099, 7103) or 9123; each is logged with the condition.
INTERNAL_ERROR FtsParseQuery(const FTS_DESCRIPTOR &d, const char *pszCondition, bool bCut, FTS_QUERY *pst,
                             std::uint32_t ulConnection);
void FtsFreeQuery(FTS_QUERY *pst);
// FtsParseQuery (words cut) for a check that asks one condition of record
// after record: the last parse of the thread is kept with the word rules
// it was made under and given again while condition and rules are the
// same. *ppst stays valid until the thread's next call.
INTERNAL_ERROR FtsParseQueryKept(const FTS_DESCRIPTOR &d, const char *pszCondition, std::uint32_t ulConnection,
                                 const FTS_QUERY **ppst);

class FTS_TEXT_MATCHER;
// The same parse with its matcher (FTS_TEXT_MATCHER), kept with it: the
// patterns of the text search are made once for record after record.
// *ppm stays valid until the thread's next call of either.
INTERNAL_ERROR FtsMatcherKept(const FTS_DESCRIPTOR &d, const char *pszCondition, std::uint32_t ulConnection,
                              FTS_TEXT_MATCHER **ppm);

// The condition against the words of one text (in text order).
INTERNAL_ERROR FtsMatchText(const FTS_WORDLIST &l, const FTS_QUERY &q, bool *pbMatched);
// The same against a text as stored, answered as FtsSplitWords (cut,
// minimum, noise) and FtsMatchText would, mostly without cutting the text:
// an exact word or phrase is looked for as bytes, and only the tokens
// around each find are cut. Terms the search cannot answer (wildcards,
// NEAR) cut the whole text once.
INTERNAL_ERROR FtsMatchRawText(const FTS_DESCRIPTOR &d, const FTS_QUERY &q, const char *pText, std::uint32_t ulLength,
                               bool *pbMatched);
// FtsMatchRawText for many texts of one condition: prepared once, holds
// the descriptor and the query by reference.
class FTS_TEXT_MATCHER {
public:
    FTS_TEXT_MATCHER(const FTS_DESCRIPTOR &d, const FTS_QUERY &q);
    INTERNAL_ERROR MatchText(const char *pText, std::uint32_t ulLength, bool *pbMatched);
    // The widest search the processor's registers allow, at most lLevel
    // (2: 64 bytes a step, 1: 32, 0: 16 or byte by byte): tests and benches
    // compare the searches with it. Every level answers alike.
    static void LimitWideSearch(int lLevel);

private:
    struct PATTERN {
        // The text bytes that fold to a word's first, middle and last byte.
        std::uint8_t aucFirst[2] = {}, aucMiddle[2] = {}, aucLast[2] = {};
        std::uint32_t ulMiddle = 0;
        bool bPairs = false;   // at most two of each
        bool bReady = false;
    };
    struct NEEDLE {
        std::vector<PATTERN> vPatterns;   // by phrase word
        std::uint32_t ulAnchor = 0;       // the phrase word searched for
        std::uint32_t ulChoices = 1;      // the words that may be: 0 .. ulChoices - 1
        bool bAnchored = false;
        std::uint32_t ulSampled = 0;      // texts whose finds of each choice were counted
        std::vector<std::uint32_t> vFinds;
    };
    static constexpr std::uint32_t kSample = 4;       // texts counted before the anchor is settled
    static constexpr std::uint32_t kWideText = 256;   // bytes: shorter texts are searched byte by byte
    static constexpr std::uint32_t kPrefetch = 4096;  // bytes of a text asked into cache before the search
    void Prepare(const std::string &w, PATTERN *pe) const;
    bool Same(const char *p, const std::string &w) const;
    const char *FindBytes(std::uint32_t from, const std::string &w, PATTERN &e);
    bool Whole(std::uint32_t p, std::size_t k);
    bool Around(std::uint32_t p, std::uint32_t end);
    const char *Confirm(std::size_t i, std::uint64_t m, const std::string &w);
    const char *FindWide(std::size_t *pi, const std::string &w, const PATTERN &e);
    const char *FindWidest(std::size_t *pi, const std::string &w, const PATTERN &e);
    static int WideLevel();   // 2: 64-byte registers, 1: 32-byte, 0: neither
    bool Boundary(std::uint32_t i) const;   // a delimiter never kept inside a word
    bool Plain(std::uint32_t i) const;      // neither delimiter nor conditional
    bool Gapless() const;
    bool Follows(std::uint32_t ulEnd, const std::vector<std::string> &w, std::size_t ulFrom) const;
    bool Precedes(std::uint32_t ulStart, const std::vector<std::string> &w, std::size_t ulAt, std::uint32_t *pulFirst) const;
    std::size_t Anchor(const std::vector<std::string> &w) const;
    std::uint32_t Choices(const std::vector<std::string> &w) const;
    void Sample(const std::vector<std::string> &w, NEEDLE &e);
    bool StartsAt(std::uint32_t p, const std::vector<std::string> &w, std::uint32_t *pulTokenEnd);
    bool Find(const FTS_NODE &x, NEEDLE &e);
    INTERNAL_ERROR Node(std::int32_t n, bool *pb);

    const FTS_DESCRIPTOR &d_;
    const FTS_QUERY &q_;
    const std::uint8_t *lower_;
    std::vector<NEEDLE> needles_;           // by node
    const char *t_ = "";
    std::uint32_t n_ = 0;
    bool searchable_ = false;
    bool split_ = false;
    FTS_WORDLIST list_;
    std::vector<std::string> words_;
    std::string scratch_;
    // The phrase Find looks for (null: whole words only), its anchor, and
    // where its first word starts at the last accepted find.
    const std::vector<std::string> *phrase_ = nullptr;
    std::size_t anchor_ = 0;
    std::uint32_t first_ = 0;
};

// A NEAR, a phrase or a term word of at least ulLength (also under NOT):
// an order answers only with candidates to check again.
bool FtsQueryHasLongTerm(const FTS_QUERY &q, std::uint32_t ulLength);
// False when some NOT's operand holds a NEAR, a phrase or a word of at
// least ulLength: such a NOT cannot be computed from the order's keys.
bool FtsQueryUsesIndex(const FTS_QUERY &q, std::uint32_t ulLength);
// Every term outside a NOT has no leading wildcard and only words shorter than ulLength.
bool FtsQueryAllTermsShort(const FTS_QUERY &q, std::uint32_t ulLength);

// The score of a condition against one text, added to *pdScore: for each
// text word, the term words (outside NOT, not copies) it matches. Distinct:
// each term word counts once. The query is not changed.
INTERNAL_ERROR FtsScoreCondition(const FTS_QUERY &q, const FTS_WORDLIST &l, bool bDistinct, double *pdScore);

// ---- keys of a content order --------------------------------------------------------

// Records as the full-text evaluation builds them: bit r for record r.
// Sets of different record counts combine soundly (a table may grow
// between two evaluations): And keeps this set's count and drops what the
// other cannot hold, Or takes the larger count; bits past the count stay clear.
class FTS_RECORD_SET {
public:
    explicit FTS_RECORD_SET(std::uint32_t ulRecordCount = 0) : ulCount_(ulRecordCount), v_(Words(ulRecordCount), 0) {}
    void Set(std::uint32_t r) { if (r >= 1 && r <= ulCount_) v_[r / 64] |= 1ull << (r % 64); }
    bool Test(std::uint32_t r) const { return r >= 1 && r <= ulCount_ && (v_[r / 64] >> (r % 64) & 1); }
    void And(const FTS_RECORD_SET &o);
    void Or(const FTS_RECORD_SET &o);
    void Not();
    std::uint32_t RecordCount() const { return ulCount_; }
    std::vector<std::uint32_t> Records() const;

private:
    static std::size_t Words(std::uint32_t ulRecordCount) { return std::size_t(ulRecordCount) / 64 + 1; }
    std::uint32_t ulCount_;
    std::vector<std::uint64_t> v_;
};

// The keys of one content order as the query code walks them: in key order,
// each with its record and stored occurrence count (0 when none is kept).
class FTS_KEY_SOURCE {
public:
    virtual ~FTS_KEY_SOURCE() = default;
    virtual std::uint32_t KeyLength() const = 0;
    virtual std::uint8_t Pad() const = 0;
    // Key order compare of n bytes.
    virtual int Compare(const std::uint8_t *a, const std::uint8_t *b, std::uint32_t n) const = 0;
    // Visits keys from the first not below pucFrom over ulFromLength (0:
    // from the first key) until fn answers false or the keys end.
    using VISIT = std::function<bool(const std::uint8_t *pucKey, std::uint32_t ulRecord, std::uint16_t usCount)>;
    virtual INTERNAL_ERROR Scan(const std::uint8_t *pucFrom, std::uint32_t ulFromLength, const VISIT &fn) = 0;
    // The records of the keys Scan reaches from pucKey over ulLength whose
    // first ulLength bytes are pucKey's, set in *pstOut: keys of equal
    // weight and other bytes are passed over, the first key above ends the
    // walk. A word's keys are a run of the order; sources over a tree walk
    // it a leaf at a time, this one key by key through Scan.
    virtual INTERNAL_ERROR SetRecords(const std::uint8_t *pucKey, std::uint32_t ulLength, FTS_RECORD_SET *pstOut);
    // The records of every key the test accepts, set in *pstOut; the test
    // is asked once for each run of equal keys. Tree sources walk the
    // leaves; this one walks Scan.
    using KEY_TEST = std::function<bool(const std::uint8_t *pucKey)>;
    virtual INTERNAL_ERROR SetRecordsWhere(const KEY_TEST &fn, FTS_RECORD_SET *pstOut);
    // JXB tables: keys in the translated form (pads included).
    bool bMapped = false;
};

// The key of a word for key length ulKeyLength: cut, padded, and for
// translated keys every byte (pads too) through the character map.
void FtsWordKeyBytes(std::uint32_t ulKeyLength, std::uint8_t ucPad, bool bMapped, std::string_view word,
                     std::uint8_t *pucKey);

// How a word is looked up among the keys (word forms of the filter engine).
inline constexpr std::int32_t FTS_FORM_WORD = 1;
inline constexpr std::int32_t FTS_FORM_BEGIN = 2;
inline constexpr std::int32_t FTS_FORM_END = 3;
inline constexpr std::int32_t FTS_FORM_PART = 4;

// Sets the bit of every record with a key of the word in that form.
// A word that is empty or longer than the key is FTS_ERR_INTERNAL.
INTERNAL_ERROR FtsWordScan(FTS_KEY_SOURCE &src, std::string_view word, std::int32_t lForm, FTS_RECORD_SET *pstOut);
// The records a condition selects from an order's keys: AND, OR and NEAR
// (as AND) combine, NOT inverts over the record count, a term needs all its
// words. Candidates only when FtsQueryHasLongTerm says so.
INTERNAL_ERROR FtsEvalQuery(FTS_KEY_SOURCE &src, const FTS_QUERY &q, std::uint32_t ulRecordCount,
                            FTS_RECORD_SET *pstOut);
// The count of a word's keys (stored occurrence counts, 1 where none is
// kept), for one record or all (ulRecord 0); exact word or prefix.
INTERNAL_ERROR FtsGetWordScore(FTS_KEY_SOURCE &src, std::uint32_t ulRecord, std::string_view word, bool bExact,
                               std::uint32_t *pulCount);
// The score of a condition for one record from the order's keys, added to
// *pdScore: every word of a term outside NOT (copies left out), exact for
// plain terms and by prefix otherwise; distinct counts 1 per word found.
INTERNAL_ERROR FtsScoreQuery(FTS_KEY_SOURCE &src, std::uint32_t ulRecord, const FTS_QUERY &q, bool bDistinct,
                             double *pdScore);
