// Content-order maintenance on a compact tree: the key changes one record
// update makes (only words that changed touch the order; counts rewritten
// in place), a model-based random run of updates whose tree always holds
// exactly the (word, record, count) entries of the current texts and stays
// structurally sound, and the verification, which passes a sound order and
// reports each kind of damage made on purpose.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "compact_check.h"
#include "fts_test_util.h"
#include "index/compact_format.h"
#include "index/fts_maint.h"

namespace {

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. A failure
// here is recorded, but the test goes on with the descriptor as it is.
FTS_DESCRIPTOR Descriptor(std::uint32_t ulMax, bool bKeepScore)
{
    FTS_DESCRIPTOR_ARGS a;
    a.ulMin = 1;
    a.ulMax = ulMax;
    a.pszDelimiters = " ,.";
    a.pszNoise = "the";
    a.bKeepScore = bKeepScore;
    FTS_DESCRIPTOR d;
    EXPECT_EQ(FtsCreateDescriptor(a, &d, 0), 0u);
    return d;
}

// Splits a text into words under the descriptor's rules, so delimiters and the noise word "the"
// are dropped in the same way for the updates and for the expected results.
FTS_WORDLIST Words(const FTS_DESCRIPTOR &d, const std::string &text)
{
    FTS_WORDLIST l;
    FtsSetText(text.data(), std::uint32_t(text.size()), &l);
    EXPECT_EQ(FtsSplitWords(true, true, true, d, &l), 0u);
    return l;
}

// A content order in memory: a compact tree with occurrence counts.
struct TreeOrder {
    explicit TreeOrder(std::uint32_t kl, std::uint32_t page = CIDX_PAGE_SIZE) : store(page, false)
    {
        // The flags, the occurrence setting and the pad are set before MakeOrder, which gets the
        // half-filled order. The store is declared before the order and so outlives it.
        o.ulFlags = CIDX_OPT_COMPACT | CIDX_OPT_CONTENT;
        o.bOccurrences = true;
        o.ucBinary = 1;
        o.ucPad = ' ';
        cidxtest::MakeOrder(&store, &o, kl);
    }
    // Every entry in key order: (key word, record, count).
    std::vector<ftstest::Entry> Entries()
    {
        // The key source is built anew on the live order for each call, so the result reflects all
        // updates made so far.
        FTS_TREE_KEYS k(&o);
        return ftstest::ScanEntries(k);
    }
    CIDX_MEMORY_STORE store;
    CIDX_ORDER o;
};

// Records what an update asks of the order.
class Recorder final : public FTS_ORDER_KEYS {
public:
    // Wraps another key source and forwards each call to it, so the real tree changes while the
    // requests are logged. It holds only a reference, and the wrapped object has to outlive it.
    explicit Recorder(FTS_ORDER_KEYS &k) : k_(k) {}
    std::uint32_t KeyLength() const override { return k_.KeyLength(); }
    std::uint8_t Pad() const override { return k_.Pad(); }
    int Compare(const std::uint8_t *a, const std::uint8_t *b, std::uint32_t n) const override { return k_.Compare(a, b, n); }
    INTERNAL_ERROR Scan(const std::uint8_t *f, std::uint32_t n, const VISIT &fn) override { return k_.Scan(f, n, fn); }
    INTERNAL_ERROR InsertKey(const std::uint8_t *key, std::uint32_t r, std::uint16_t c) override
    {
        // Logged before the call is forwarded, so a request that fails still shows up. The record
        // number is left out, as the update test works on a single record.
        log.push_back("insert " + FtsKeyWord(k_, key) + " " + std::to_string(c));
        return k_.InsertKey(key, r, c);
    }
    INTERNAL_ERROR DeleteKey(const std::uint8_t *key, std::uint32_t r) override
    {
        log.push_back("delete " + FtsKeyWord(k_, key));
        return k_.DeleteKey(key, r);
    }
    INTERNAL_ERROR SetCount(const std::uint8_t *key, std::uint32_t r, std::uint16_t c) override
    {
        log.push_back("count " + FtsKeyWord(k_, key) + " " + std::to_string(c));
        return k_.SetCount(key, r, c);
    }
    INTERNAL_ERROR FindKey(const std::uint8_t *key, std::uint32_t r, bool *b, std::uint32_t *f, std::uint16_t *c) override
    {
        // Lookups and scans are forwarded without a log entry; only requests that change the order
        // count.
        return k_.FindKey(key, r, b, f, c);
    }
    std::vector<std::string> log;

private:
    FTS_ORDER_KEYS &k_;
};

// One change of a record's text and the exact list of requests it may cause, in order.
struct UpdateCase {
    const char *name;
    bool bKeepScore;
    bool bVarLength;
    const char *before;
    const char *after;
    std::vector<std::string> log;
};
std::ostream &operator<<(std::ostream &o, const UpdateCase &c) { return o << c.name; }

class FtsUpdate : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(FtsUpdate, OnlyChangedWordsTouchTheOrder)
{
    const UpdateCase &c = GetParam();
    const FTS_DESCRIPTOR d = Descriptor(20, c.bKeepScore);
    TreeOrder t(20);
    FTS_TREE_KEYS tk(&t.o);
    const FTS_WORDLIST none, before = Words(d, c.before), after = Words(d, c.after);
    // The first text goes in through the plain key source, so the log holds only the requests of
    // the second update.
    ASSERT_EQ(FtsUpdateWordKeys(tk, d, 7, none, before, c.bVarLength), 0u);
    Recorder rec(tk);
    ASSERT_EQ(FtsUpdateWordKeys(rec, d, 7, before, after, c.bVarLength), 0u);
    // Compares order as well as content: in the table, deletes come first, then inserts, then
    // count changes.
    EXPECT_EQ(rec.log, c.log) << c.name;
    // Whatever the path, the order ends up holding the new words.
    std::vector<std::tuple<std::string, std::uint32_t, std::uint16_t>> want;
    for (const FTS_WORD_RUN &w : FtsWordRuns(after, 0)) want.emplace_back(std::string(w.sv), 7, w.ulCount);
    // In the case "no scores", red was inserted with count 2 and still has it when the new text
    // holds it once, so a comparison of counts would fail although the words are right.
    if (!c.bKeepScore) {
        // Without scores the counts stay as first inserted; compare words only.
        auto got = t.Entries();
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(std::get<0>(got[i]), std::get<0>(want[i]));
    } else {
        EXPECT_EQ(t.Entries(), want);
    }
}

// For "scores", blue disappears, green is new and red falls from 2 to 1, so red needs only its
// count rewritten. Moving words around or adding noise words causes no request. With variable
// length, even the unchanged red is deleted and inserted again.
INSTANTIATE_TEST_SUITE_P(
    Changes, FtsUpdate,
    ::testing::Values(
        UpdateCase{"scores", true, false, "red red blue", "red green", {"delete blue", "insert green 1", "count red 1"}},
        UpdateCase{"no scores", false, false, "red red blue", "red green", {"delete blue", "insert green 1"}},
        UpdateCase{"unchanged", true, false, "one two", "two one", {}},
        UpdateCase{"emptied", true, false, "one two", "", {"delete one", "delete two"}},
        UpdateCase{"noise ignored", true, false, "the cat", "cat the the", {}},
        UpdateCase{"variable length", true, true, "red blue", "red", {"delete blue", "delete red", "insert red 1"}}));

TEST(FtsUpdate, LongWordIsIndexedAsItsFirstLetters)
{
    const FTS_DESCRIPTOR d = Descriptor(20, true);
    TreeOrder t(20);
    FTS_TREE_KEYS tk(&t.o);
    const FTS_WORDLIST none, w = Words(d, std::string(30, 'q') + " " + std::string(25, 'q'));
    ASSERT_EQ(FtsUpdateWordKeys(tk, d, 1, none, w, false), 0u);
    // Both words cut to the same 20 letters: one key with count 2.
    const auto e = t.Entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(std::get<0>(e[0]), std::string(20, 'q'));
    // The words of 30 and 25 letters become equal only after the cut, so their counts have to be
    // added up after it: 1 + 1 = 2.
    EXPECT_EQ(std::get<2>(e[0]), 2u);
}

TEST(FtsUpdate, KeyLongerThanTheLimitIsInternal)
{
    FTS_DESCRIPTOR d = Descriptor(20, true);
    // Raised only after the descriptor was created, and the text is split with a normal one. The
    // words "a" and "b" are short, so the error comes from the descriptor's length and not from a
    // word.
    d.ulMaxWordLength = 4083;
    TreeOrder t(20);
    FTS_TREE_KEYS tk(&t.o);
    const FTS_WORDLIST none, w = Words(Descriptor(20, true), "a b");
    EXPECT_EQ(FtsUpdateWordKeys(tk, d, 1, none, w, false), FTS_ERR_INTERNAL);
}

// Random updates against a model of (word, record) -> count, with pages
// small enough that leaves split and merge.
class FtsUpdateModel : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(FtsUpdateModel, TreeHoldsExactlyTheCurrentWords)
{
    // The key length is also the longest word length and the seed. Even at 8 no word is cut, since
    // the longest in the vocabulary have 7 letters.
    const std::uint32_t kl = GetParam();
    const FTS_DESCRIPTOR d = Descriptor(kl, true);
    TreeOrder t(kl);
    FTS_TREE_KEYS tk(&t.o);
    std::mt19937 rng(kl);
    const std::vector<std::string> vocab = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta",
                                            "iota", "kappa", "lambda", "mu", "nu", "xi", "omicron", "pi"};
    constexpr std::uint32_t kRecords = 120;
    // Records count from 1, so slot 0 stays unused. All texts start empty, which makes the first
    // update of a record a pure insert.
    std::vector<std::string> texts(kRecords + 1);
    for (int step = 0; step < 1500; ++step) {
        const std::uint32_t r = 1 + rng() % kRecords;
        std::string next;
        // Zero to eight words per text: zero removes all keys of the record, and repeated words
        // give counts above 1.
        const int n = int(rng() % 9);
        for (int i = 0; i < n; ++i) next += vocab[rng() % vocab.size()] + (rng() % 2 ? " " : ", ");
        const FTS_WORDLIST old = Words(d, texts[r]), now = Words(d, next);
        ASSERT_EQ(FtsUpdateWordKeys(tk, d, r, old, now, false), 0u);
        // Replaced only after the update, which needs the words of the old text to know which keys
        // to remove.
        texts[r] = next;
        // The full comparison runs after steps 249, 499 and so on up to 1499, six times in all,
        // because it rebuilds the model from all 120 texts.
        if (step % 250 != 249) continue;
        std::set<std::tuple<std::string, std::uint32_t, std::uint16_t>> model;
        for (std::uint32_t x = 1; x <= kRecords; ++x) {
            const FTS_WORDLIST l = Words(d, texts[x]);
            for (const FTS_WORD_RUN &w : FtsWordRuns(l, 0))
                model.emplace(std::string(w.sv), x, std::uint16_t(w.ulCount));
        }
        const auto got = t.Entries();
        const std::set<std::tuple<std::string, std::uint32_t, std::uint16_t>> gotSet(got.begin(), got.end());
        ASSERT_EQ(gotSet, model);
        // Turning the entries into a set hides duplicates, so the sizes are compared too: an entry
        // held twice would pass the set comparison and fail here.
        ASSERT_EQ(got.size(), model.size());
        cidxtest::Checker chk(&t.o);
        std::vector<cidxtest::Entry> walked;
        ASSERT_EQ(chk.Run(&walked), "");
        ASSERT_EQ(walked.size(), model.size());
        // The verification agrees that the order is sound.
        std::string report;
        EXPECT_EQ(FtsVerifyOrder(tk, d, kRecords,
                                 [&](std::uint32_t rr, bool *pbSkip, FTS_WORDLIST *l) {
                                     *pbSkip = false;
                                     return FtsSetText(texts[rr].data(), std::uint32_t(texts[rr].size()), l);
                                 },
                                 &report),
                  0u)
            << report;
    }
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, FtsUpdateModel, ::testing::Values(8u, 20u, 60u));

// One kind of damage made on purpose, and the report it must give.
struct DamageCase {
    const char *name;
    // Null for the sound case. An empty std::function tests as false, so the test then skips the
    // damage and expects 0 instead of the corrupt error.
    std::function<void(FTS_ORDER_KEYS &)> damage;
    const char *report;
};
std::ostream &operator<<(std::ostream &o, const DamageCase &c) { return o << c.name; }

class FtsVerify : public ::testing::TestWithParam<DamageCase> {};

TEST_P(FtsVerify, ReportsTheDamage)
{
    const DamageCase &c = GetParam();
    const FTS_DESCRIPTOR d = Descriptor(12, true);
    TreeOrder t(12);
    FTS_TREE_KEYS tk(&t.o);
    // Record 3 is deleted (skipped, no keys).
    const std::vector<std::string> texts = {"", "red red blue", "green", "", "blue sky"};
    // Starts at 1 because entry 0 only fills the slot below the first record.
    for (std::uint32_t r = 1; r < texts.size(); ++r)
        ASSERT_EQ(FtsUpdateWordKeys(tk, d, r, FTS_WORDLIST{}, Words(d, texts[r]), false), 0u);
    const FTS_READ_TEXT read = [&](std::uint32_t r, bool *pbSkip, FTS_WORDLIST *l) {
        *pbSkip = r == 3;
        return FtsSetText(texts[r].data(), std::uint32_t(texts[r].size()), l);
    };
    std::string report;
    // The order must pass before it is damaged, so that a later report can only come from the
    // damage.
    ASSERT_EQ(FtsVerifyOrder(tk, d, 4, read, &report), 0u) << report;
    if (c.damage) c.damage(tk);
    EXPECT_EQ(FtsVerifyOrder(tk, d, 4, read, &report), c.damage ? FTS_ERR_CORRUPT : 0u) << c.name;
    EXPECT_EQ(report, c.report) << c.name;
}

// The word is turned into a full key first, since InsertKey takes only a pointer. A failed ASSERT
// leaves just this helper, but the test is still marked as failed.
void Insert(FTS_ORDER_KEYS &k, const char *w, std::uint32_t r, std::uint16_t c)
{
    ASSERT_EQ(k.InsertKey(FtsWordKey(k, w).data(), r, c), 0u);
}

// The reports follow from the texts. Setting red of record 1 to 5 gives "1, 2, 5, red": record,
// count in the text, count in the order. Moving green from record 2 to 9 gives "2, 9, green", the
// expected record and then the one found. Record 3 is skipped, so a key under it is reported as
// deleted.
INSTANTIATE_TEST_SUITE_P(
    Damage, FtsVerify,
    ::testing::Values(
        DamageCase{"sound", nullptr, ""},
        DamageCase{"missing key", [](FTS_ORDER_KEYS &k) { k.DeleteKey(FtsWordKey(k, "sky").data(), 4); }, "4, sky"},
        DamageCase{"key under another record",
                   [](FTS_ORDER_KEYS &k) {
                       k.DeleteKey(FtsWordKey(k, "green").data(), 2);
                       Insert(k, "green", 9, 1);
                   },
                   "2, 9, green"},
        DamageCase{"count", [](FTS_ORDER_KEYS &k) { k.SetCount(FtsWordKey(k, "red").data(), 1, 5); }, "1, 2, 5, red"},
        DamageCase{"deleted record", [](FTS_ORDER_KEYS &k) { Insert(k, "ghost", 3, 1); }, "deleted: 3, ghost"},
        DamageCase{"word the record lacks", [](FTS_ORDER_KEYS &k) { Insert(k, "purple", 2, 1); }, "miss: 2, purple"}),
    [](const auto &i) {
        // GoogleTest accepts only letters, digits and underscores in a test name, so "missing key"
        // becomes "missing_key".
        std::string s = i.param.name;
        for (char &ch : s) if (ch == ' ') ch = '_';
        return s;
    });

TEST(FtsVerify, DuplicateEntryIsReported)
{
    // A duplicate (key, record) cannot be made through the tree's insert;
    // the key source below repeats one entry as a damaged leaf would.
    const FTS_DESCRIPTOR d = Descriptor(12, false);
    TreeOrder t(12);
    FTS_TREE_KEYS tk(&t.o);
    ASSERT_EQ(FtsUpdateWordKeys(tk, d, 1, FTS_WORDLIST{}, Words(d, "cat"), false), 0u);
    // Passes the scan on to the real tree but hands each entry to the visitor twice. The second
    // call is made only if the first returns true, so a visitor that asks to stop is still obeyed.
    class Twice final : public FTS_ORDER_KEYS {
    public:
        explicit Twice(FTS_ORDER_KEYS &k) : k_(k) {}
        std::uint32_t KeyLength() const override { return k_.KeyLength(); }
        std::uint8_t Pad() const override { return k_.Pad(); }
        int Compare(const std::uint8_t *a, const std::uint8_t *b, std::uint32_t n) const override { return k_.Compare(a, b, n); }
        INTERNAL_ERROR Scan(const std::uint8_t *f, std::uint32_t n, const VISIT &fn) override
        {
            return k_.Scan(f, n, [&](const std::uint8_t *key, std::uint32_t r, std::uint16_t c) {
                return fn(key, r, c) && fn(key, r, c);
            });
        }
        // The changing calls do nothing and return 0, for success: verification only reads, and
        // the tree below must keep its single entry.
        INTERNAL_ERROR InsertKey(const std::uint8_t *, std::uint32_t, std::uint16_t) override { return 0; }
        INTERNAL_ERROR DeleteKey(const std::uint8_t *, std::uint32_t) override { return 0; }
        INTERNAL_ERROR SetCount(const std::uint8_t *, std::uint32_t, std::uint16_t) override { return 0; }
        INTERNAL_ERROR FindKey(const std::uint8_t *key, std::uint32_t r, bool *b, std::uint32_t *f, std::uint16_t *c) override
        {
            return k_.FindKey(key, r, b, f, c);
        }

    private:
        FTS_ORDER_KEYS &k_;
    } twice(tk);
    std::string report;
    const std::string text = "cat";
    EXPECT_EQ(FtsVerifyOrder(twice, d, 1,
                             [&](std::uint32_t, bool *s, FTS_WORDLIST *l) {
                                 *s = false;
                                 return FtsSetText(text.data(), 3, l);
                             },
                             &report),
              FTS_ERR_CORRUPT);
    // The text holds cat once and the tree has one matching key, so the repeated visit is the only
    // difference the verification can find.
    EXPECT_EQ(report, "dup: 1, cat");
}

} // namespace
