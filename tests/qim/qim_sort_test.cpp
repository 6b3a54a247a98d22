// The SQL sort: the sort text, the key comparison against a model that
// decodes each key to its value, random files sorted under small sort
// buffers (many runs, several merge passes) checked as sorted permutations,
// SQLite's ORDER BY of the same rows, duplicates, progress, cancel, and
// injected file faults that must leave no file behind.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "platform/file_faults.h"
#include "qim/qim_errors.h"
#include "qim/qim_sort.h"
#include "qim_test_folder.h"

namespace {

// ---- the sort text -------------------------------------------------------------------

TEST(QimSortSpec, CountsAndParsesTheFormsTheEngineWrites)
{
    QIM_SORT_SPEC s;
    EXPECT_EQ(QimCountSortKeys("S(1,10,C,A)F(FIX,11)W(xxx)"), 1);
    ASSERT_EQ(QimParseSortSpec("S(1,10,C,A)F(FIX,11)W(xxx)", 1, &s), 0);
    EXPECT_EQ(s.usKeyCount, 1);
    // Offsets are written from 1 in the sort text and held from 0 in the parsed form.
    EXPECT_EQ(s.pstKeys[0].usOffset, 0);
    EXPECT_EQ(s.pstKeys[0].usLength, 10);
    EXPECT_EQ(s.pstKeys[0].cType, 'C');
    EXPECT_EQ(s.pstKeys[0].ulDescending, 0u);
    // The ten bytes of the key are followed by its null mark, which fills the eleventh byte. The R
    // key in the next text has no mark, so four bytes are enough for it.
    EXPECT_EQ(s.usRecordLength, 11);
    ASSERT_EQ(QimParseSortSpec("S(1,4,R,A)F(FIX,4)W(xxx)", 1, &s), 0);
    ASSERT_EQ(QimParseSortSpec("F(FIX,40)W(XXX)", 1, &s), 0);
    EXPECT_EQ(s.usKeyCount, 0);
    // The clauses may come in another order and with blanks between them. The E key starts at 4,
    // takes 8 bytes and a mark at 12, so the N key starts at 13. The duplicate range covers bytes
    // 4 to 19, up to the end of the record.
    ASSERT_EQ(QimParseSortSpec("W(xxx) S(5,8,E,D,14,3,N,A) F(FIX,20) DUPO(B20,5,16)", 1, &s), 0);
    EXPECT_EQ(s.usKeyCount, 2);
    EXPECT_EQ(s.pstKeys[0].ulDescending, 1u);
    EXPECT_EQ(s.pstKeys[1].usOffset, 13);
    EXPECT_EQ(s.usDupOffset, 4);
    EXPECT_EQ(s.usDupLength, 16);
}

TEST(QimSortSpec, ManyKeysAreHeldOutsideTheRecord)
{
    std::string spec = "S(";
    for (int i = 0; i < 30; ++i)
        spec += (i ? "," : "") + std::to_string(i * 2 + 1) + ",1,W,A";
    spec += ")F(FIX,60)";
    QIM_SORT_SPEC s;
    ASSERT_EQ(QimParseSortSpec(spec.c_str(), 1, &s), 0);
    EXPECT_EQ(s.usKeyCount, 30);
    // Thirty keys do not go into the array inside the structure, so the pointer leads elsewhere
    // and the spec has to be freed. The last key is at 29 * 2 = 58 and its null mark takes the
    // last byte of the record.
    EXPECT_NE(s.pstKeys, s.astFixedKeys);
    EXPECT_EQ(s.pstKeys[29].usOffset, 58);
    QimFreeSortSpec(&s);
}

class QimBadSortSpec : public ::testing::TestWithParam<const char *> {};
TEST_P(QimBadSortSpec, IsUnableToDoOrderBy)
{
    QIM_SORT_SPEC s;
    EXPECT_EQ(QimParseSortSpec(GetParam(), 1, &s), QIM_ERR_ORDER_BY) << GetParam();
    // Freeing is allowed after a refused text too, so a caller can free on both paths.
    QimFreeSortSpec(&s);
}
// Several texts miss by one byte: a 10-byte C key or an 8-byte E key in a record of that same
// length leaves no room for the null mark, and the duplicate range 5,7 ends at 11 in a record of
// 10. Others break a fixed key length, 8 for E and 4 for R, or leave a key's group of values
// incomplete.
INSTANTIATE_TEST_SUITE_P(Cases, QimBadSortSpec,
                         ::testing::Values("S(1,10,C,A)", "S(1,10,C,A)F(FIX,10)", "S(0,4,C,A)F(FIX,10)",
                                           "S(1,4,X,A)F(FIX,10)", "S(1,4,C)F(FIX,10)", "S(1,4,E,A)F(FIX,10)",
                                           "S(1,8,E,A)F(FIX,8)", "S(1,3,R,A)F(FIX,10)", "S(1,4,C,A)F(FIX,0)",
                                           "S(1,4,C,A)F(FIX,10)DUPO(B10,5,7)", "S(1,4,C,A,3)F(FIX,10)",
                                           "S(1,4,C,A", "F(FIX,x)", "S(1,99999999999,C,A)F(FIX,10)", ""));

// Random sort texts parse or are refused; one that parses keeps every key,
// its null mark and the duplicate range inside the record.
TEST(QimSortSpec, RandomTextsNeverReachOutsideTheRecord)
{
    std::mt19937 rng(71814);
    const std::string alphabet = "SFDW(),,,0123456789CENRWAD xX";
    int parsed = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string spec;
        // About half the texts start from a plausible key and record clause, since pure noise
        // would hardly ever parse. Its numbers may already be invalid, such as position 0 or an R
        // key of 7 bytes.
        if (rng() % 2)
            spec = "S(" + std::to_string(rng() % 30) + "," + std::to_string(rng() % 12) + "," + "CENRW"[rng() % 5] +
                   ",A)F(FIX," + std::to_string(rng() % 40) + ")";
        const int n = int(rng() % 24);
        for (int k = 0; k < n; ++k)
            spec.insert(spec.begin() + std::ptrdiff_t(rng() % (spec.size() + 1)), alphabet[rng() % alphabet.size()]);
        QIM_SORT_SPEC s;
        const std::uint16_t r = QimParseSortSpec(spec.c_str(), 1, &s);
        ASSERT_TRUE(r == 0 || r == QIM_ERR_ORDER_BY) << spec;
        if (r == 0) {
            ++parsed;
            for (int k = 0; k < s.usKeyCount; ++k)
                ASSERT_LE(s.pstKeys[k].usOffset + s.pstKeys[k].usLength + (s.pstKeys[k].cType == 'R' ? 0 : 1),
                          s.usRecordLength)
                    << spec;
            ASSERT_LE(s.usDupOffset + s.usDupLength, s.usRecordLength) << spec;
        }
        QimFreeSortSpec(&s);
    }
    // Guards against a test that passes because nearly everything was refused and the range checks
    // hardly ran.
    EXPECT_GT(parsed, 100);
}

// ---- key comparison against a model -------------------------------------------------

struct KeyModel {
    // Decodes a numeric-text key to its value (zero is the blank text).
    static long double Numeric(const std::uint8_t *p, std::size_t n)
    {
        // The key has no terminator, so it is copied into a string first. The conversion stops at
        // the trailing blanks, and an all-blank key converts to zero.
        std::string s(reinterpret_cast<const char *>(p), n);
        return std::strtold(s.c_str(), nullptr);
    }
    static int Compare(const QIM_SORT_KEY &k, const std::uint8_t *a, const std::uint8_t *b)
    {
        a += k.usOffset, b += k.usOffset;
        if (k.cType != 'R') {
            // The null mark is the byte right after the key. Two nulls are equal whatever their
            // key bytes hold, and a null sorts before a value, which the descending flag turns
            // round like any other result.
            const bool an = a[k.usLength] == 'N', bn = b[k.usLength] == 'N';
            if (an || bn) {
                const int c = an == bn ? 0 : an ? -1 : 1;
                return k.ulDescending ? -c : c;
            }
        }
        int c = 0;
        if (k.cType == 'N') {
            const long double x = Numeric(a, k.usLength), y = Numeric(b, k.usLength);
            c = x < y ? -1 : x > y ? 1 : 0;
        } else if (k.cType == 'E') {
            double x, y;
            // Copied instead of read through a pointer cast, because a key may start at an offset
            // that is not aligned for its type.
            std::memcpy(&x, a, 8);
            std::memcpy(&y, b, 8);
            c = x < y ? -1 : x > y ? 1 : 0;
        } else if (k.cType == 'R') {
            std::int32_t x, y;
            std::memcpy(&x, a, 4);
            std::memcpy(&y, b, 4);
            c = x < y ? -1 : x > y ? 1 : 0;
        } else {   // C under the identity weights of the built-in collation, and W
            // Reduced to -1, 0 or 1, because the test compares this number with the engine's
            // answer for equality, and memcmp promises no more than a sign.
            c = std::memcmp(a, b, k.usLength);
            c = c < 0 ? -1 : c > 0 ? 1 : 0;
        }
        return k.ulDescending ? -c : c;
    }
    // The first key that differs decides. Records that agree in the keys are equal here even if
    // their other bytes differ.
    static int Compare(const QIM_SORT_SPEC &s, const std::uint8_t *a, const std::uint8_t *b)
    {
        for (int i = 0; i < s.usKeyCount; ++i)
            if (int c = Compare(s.pstKeys[i], a, b))
                return c;
        return 0;
    }
};

// Records of a random layout: a C key, an N key (fixed scale, left-aligned),
// an E key, an R key and a W key, each but R with its null mark, and a
// 4-byte prefix outside the keys.
struct Layout {
    // The offsets work out to C at 4, N at 11, E at 21, R at 30 and W at 34, with a record length
    // of 38. The gaps of one byte after C, N, E and W are the null marks.
    static constexpr int kC = 4, kCLen = 6, kN = kC + kCLen + 1, kNLen = 9, kE = kN + kNLen + 1, kR = kE + 9,
                         kW = kR + 4, kWLen = 3, kLength = kW + kWLen + 1;
};

// A low distinctValues makes the C key repeat often, so later keys have to decide. The random
// prefix lies outside the keys and tells apart records that tie, which the permutation check
// depends on.
std::string RandomRecord(std::mt19937 &rng, int distinctValues)
{
    std::string r(Layout::kLength, ' ');
    for (int i = 0; i < 4; ++i)
        r[i] = char(rng() % 256);
    const int v = int(rng() % distinctValues);
    // The whole C key is derived from v, so equal values of v give equal texts.
    for (int i = 0; i < Layout::kCLen; ++i)
        r[Layout::kC + i] = "aAbB z"[(v >> i) % 6];
    r[Layout::kC + Layout::kCLen] = rng() % 8 == 0 ? 'N' : ' ';
    char num[16];
    // Values run from -20.00 to 20.00, a third of them times 37, so texts of different lengths
    // meet and a byte comparison would order them wrongly. The longest, -740.00, fits into the
    // nine bytes.
    std::snprintf(num, sizeof num, "%.2f", (int(rng() % 4001) - 2000) / 100.0 * (rng() % 3 == 0 ? 37 : 1));
    std::memcpy(&r[Layout::kN], num, std::strlen(num));
    r[Layout::kN + Layout::kNLen] = rng() % 8 == 0 ? 'N' : ' ';
    // Multiples of a quarter are exact in binary, so equal values have equal bits apart from
    // rounding concerns.
    const double d = (int(rng() % 2001) - 1000) * 0.25;
    std::memcpy(&r[Layout::kE], &d, 8);
    r[Layout::kE + 8] = rng() % 10 == 0 ? 'N' : ' ';
    const std::int32_t ri = std::int32_t(rng() % 200) - 100;
    std::memcpy(&r[Layout::kR], &ri, 4);
    // The bytes are 0, 60, 120 and 180. The zero would stop a string comparison early, and 180
    // would sort first if bytes were taken as signed.
    for (int i = 0; i < Layout::kWLen; ++i)
        r[Layout::kW + i] = char(rng() % 4 * 60);
    r[Layout::kW + Layout::kWLen] = ' ';
    return r;
}

std::string RandomSpec(std::mt19937 &rng)
{
    struct K {
        int off, len;
        char t;
    };
    std::vector<K> keys = {{Layout::kC, Layout::kCLen, 'C'}, {Layout::kN, Layout::kNLen, 'N'},
                           {Layout::kE, 8, 'E'},          {Layout::kR, 4, 'R'},
                           {Layout::kW, Layout::kWLen, 'W'}};
    std::shuffle(keys.begin(), keys.end(), rng);
    // Keeps one to five keys after the shuffle, so that any of the types can come first or be the
    // sole key.
    keys.resize(1 + rng() % keys.size());
    std::string s = "S(";
    for (std::size_t i = 0; i < keys.size(); ++i)
        s += (i ? "," : "") + std::to_string(keys[i].off + 1) + "," + std::to_string(keys[i].len) + "," + keys[i].t +
             "," + (rng() % 2 ? "A" : "D");
    return s + ")F(FIX," + std::to_string(Layout::kLength) + ")W(xxx)";
}

TEST(QimSortKeys, CompareAsTheirDecodedValues)
{
    std::mt19937 rng(71810);
    for (int round = 0; round < 200; ++round) {
        QIM_SORT_SPEC s;
        const std::string spec = RandomSpec(rng);
        ASSERT_EQ(QimParseSortSpec(spec.c_str(), 1, &s), 0) << spec;
        for (int i = 0; i < 200; ++i) {
            const std::string a = RandomRecord(rng, 20), b = RandomRecord(rng, 20);
            const auto *pa = reinterpret_cast<const std::uint8_t *>(a.data());
            const auto *pb = reinterpret_cast<const std::uint8_t *>(b.data());
            ASSERT_EQ(QimCompareSortKeys(&s, pa, pb), KeyModel::Compare(s, pa, pb)) << spec;
            // The record comparison answers a yes or no question, whether the first record belongs
            // at or after the second, so equal keys give true.
            ASSERT_EQ(QimCompareSortRecords(&s, pa, pb), KeyModel::Compare(s, pa, pb) >= 0);
        }
    }
}

TEST(QimSortKeys, NumericTextsOrderByValueAndNullsComeFirst)
{
    QIM_SORT_SPEC s;
    ASSERT_EQ(QimParseSortSpec("S(1,6,N,A)F(FIX,7)", 1, &s), 0);
    auto rec = [](const char *t, char mark = ' ') {
        std::string r(7, ' ');
        std::memcpy(&r[0], t, std::strlen(t));
        r[6] = mark;
        return r;
    };
    // The blank text stands between -.5 and .5 because it counts as zero, whereas the marked
    // record comes first although its key bytes are blank as well.
    const std::vector<std::string> ordered = {rec("", 'N'), rec("-10"), rec("-9.5"), rec("-9"), rec("-.5"),
                                              rec(""),     rec(".5"),  rec("9"),    rec("9.5"), rec("10")};
    for (std::size_t i = 0; i + 1 < ordered.size(); ++i)
        EXPECT_LT(QimCompareSortKeys(&s, reinterpret_cast<const std::uint8_t *>(ordered[i].data()),
                                     reinterpret_cast<const std::uint8_t *>(ordered[i + 1].data())),
                  0)
            << "'" << ordered[i] << "' before '" << ordered[i + 1] << "'";
    ASSERT_EQ(QimParseSortSpec("S(1,6,N,D)F(FIX,7)", 1, &s), 0);
    EXPECT_GT(QimCompareSortKeys(&s, reinterpret_cast<const std::uint8_t *>(ordered[0].data()),
                                 reinterpret_cast<const std::uint8_t *>(ordered[1].data())),
              0)
        << "NULL last when descending";
}

// ---- whole sorts ----------------------------------------------------------------------

class QimSort : public QimWorkFolderTest {
protected:
    // The buffer size, the armed fault and the path filter belong to the process, not to the
    // fixture, and would carry over into later tests. They are reset before the base class does
    // its own cleanup.
    void TearDown() override
    {
        QimSetSortBufferBytes(0);
        plat::FileFaultDisarm();
        plat::FileFaultSetPathFilter("");
        QimWorkFolderTest::TearDown();
    }
    // Sorts the records by the sort text; the file's records afterwards.
    std::vector<std::string> Sort(const std::vector<std::string> &records, const std::string &spec, bool distinct,
                                  std::uint16_t *result, QIM_SERVICE_CONTEXT *ctx = nullptr)
    {
        std::string all;
        for (const auto &r : records)
            all += r;
        // The name goes in and comes out: the result may be in a file with another name, which the
        // sort writes back here. The buffer therefore has the full path size, not just room for
        // the first name.
        char name[QIM_PATH_SIZE] = {};
        std::snprintf(name, sizeof name, "%s", WriteWorkFile(all).c_str());
        QIM_SERVICE_CONTEXT local;
        // Both start at values a sort would not produce here, so an output that was never written
        // shows up in the checks.
        std::uint32_t count = 0xFFFFFFFF;
        std::uint16_t res = 0xFFFF;
        *result = QimSortWorkFile(ctx ? ctx : &local, name, spec.c_str(), distinct, &count, &res);
        EXPECT_EQ(res, *result);
        std::vector<std::string> out;
        if (*result != 0) {
            QimReleaseWorkFiles(ctx ? ctx : &local);
            return out;
        }
        const std::string data = ReadAll(name);
        // With no records there is no length to take, and a step of 0 would keep the loop below
        // from ending.
        const std::size_t len = records.empty() ? 1 : records[0].size();
        EXPECT_EQ(data.size(), std::size_t(count) * len);
        for (std::size_t i = 0; i + len <= data.size(); i += len)
            out.push_back(data.substr(i, len));
        lastName_ = name;
        // The names the sort made for its own files; the result keeps its file.
        QimForgetWorkFiles(ctx ? ctx : &local);
        return out;
    }
    std::string lastName_;
};

TEST_F(QimSort, RandomFilesBecomeSortedPermutationsUnderSmallBuffers)
{
    std::mt19937 rng(71811);
    // A record is 38 bytes, so the sizes run from barely one record to more than 500. Zero puts
    // the default back.
    const std::uint32_t budgets[] = {0, 40, 100, 400, 2000, 20000};
    for (int round = 0; round < 24; ++round) {
        const std::string spec = RandomSpec(rng);
        QIM_SORT_SPEC s;
        ASSERT_EQ(QimParseSortSpec(spec.c_str(), 1, &s), 0);
        std::vector<std::string> in;
        const int n = int(rng() % 400);
        // Odd rounds draw from 5 values and so are full of ties; even rounds draw from 60.
        for (int i = 0; i < n; ++i)
            in.push_back(RandomRecord(rng, round % 2 ? 5 : 60));
        QimSetSortBufferBytes(budgets[round % 6]);
        std::uint16_t res;
        const auto out = Sort(in, spec, false, &res);
        ASSERT_EQ(res, 0) << spec;
        ASSERT_EQ(out.size(), in.size());
        // Sorting copies of both sides by their bytes and comparing them finds lost, repeated and
        // altered records, which the order check below would let through.
        auto a = in, b = out;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        ASSERT_EQ(a, b) << "not a permutation of the input: " << spec;
        // Checking neighbours is enough for the whole order. Ties may come out either way, so the
        // test does not ask for a stable sort.
        for (std::size_t i = 1; i < out.size(); ++i)
            ASSERT_LE(KeyModel::Compare(s, reinterpret_cast<const std::uint8_t *>(out[i - 1].data()),
                                        reinterpret_cast<const std::uint8_t *>(out[i].data())),
                      0)
                << spec << " at " << i << " with buffer " << budgets[round % 6];
        // Only the sorted file remains in the folder.
        ASSERT_EQ(Files().size(), 1u);
        // The folder is shared by the rounds, and the count of one file holds in the next round
        // just because this one is removed.
        jextest::RemoveTree(lastName_);
    }
}

TEST_F(QimSort, AnEmptyFileSortsToNoRecords)
{
    std::uint16_t res;
    // Both the plain and the distinct sort are tried, since dropping duplicates has to cope with
    // having no first record.
    EXPECT_TRUE(Sort({}, "S(1,4,C,A)F(FIX,5)", false, &res).empty());
    EXPECT_EQ(res, 0);
    EXPECT_TRUE(Sort({}, "S(1,4,C,A)F(FIX,5)DUPO(B5,1,4)", true, &res).empty());
    EXPECT_EQ(res, 0);
}

TEST_F(QimSort, AFileThatFitsIsOneRunAndNeedsNoOtherFile)
{
    std::vector<std::string> in = {"d ", "b ", "a ", "c "};
    plat::FileFaultResetCounts();
    plat::FileFaultSetPathFilter(folder_);
    std::uint16_t res;
    const auto out = Sort(in, "S(1,1,C,A)F(FIX,2)", false, &res);
    EXPECT_EQ(out, (std::vector<std::string>{"a ", "b ", "c ", "d "}));
    EXPECT_EQ(plat::FileFaultCount(plat::FileCall::kRename), 0u);
    EXPECT_EQ(Files().size(), 1u);
}

TEST_F(QimSort, ASizeThatIsNoMultipleOfTheRecordFailsAndLeavesNoFile)
{
    std::uint16_t res;
    // The records join to 5 bytes, one whole record of 3 and a rest of 2. That is refused, not
    // rounded down to one record.
    Sort({"abc", "de"}, "S(1,2,C,A)F(FIX,3)", false, &res);
    EXPECT_EQ(res, QIM_ERR_ORDER_BY);
    EXPECT_TRUE(Files().empty());
}

TEST_F(QimSort, NullsFirstAscendingAndLastDescending)
{
    const std::vector<std::string> in = {"b ", "xN", "a ", "yN", "c "};
    std::uint16_t res;
    auto out = Sort(in, "S(1,1,C,A)F(FIX,2)", false, &res);
    ASSERT_EQ(out.size(), 5u);
    // The two nulls compare equal, so just their marks are checked; x and y may come in either
    // order.
    EXPECT_EQ(out[0][1], 'N');
    EXPECT_EQ(out[1][1], 'N');
    EXPECT_EQ(out[2], "a ");
    out = Sort(in, "S(1,1,C,D)F(FIX,2)", false, &res);
    EXPECT_EQ(out[0], "c ");
    EXPECT_EQ(out[3][1], 'N');
    EXPECT_EQ(out[4][1], 'N');
}

TEST_F(QimSort, DistinctRowsDifferingInTheirFirstFourBytesCollapseToTheFirst)
{
    // Record: 4-byte row number, 3-byte value, null mark.
    std::vector<std::string> in;
    const char *values[] = {"bbb", "aaa", "bbb", "ccc", "aaa", "aaa", "bbb"};
    for (int i = 0; i < 7; ++i) {
        std::string r(8, ' ');
        std::uint32_t n = std::uint32_t(i);
        std::memcpy(&r[0], &n, 4);
        std::memcpy(&r[4], values[i], 3);
        in.push_back(r);
    }
    // The default buffer sorts the seven records at once, while 20 bytes force several runs.
    // Duplicates that start out in different runs must collapse to the same survivor.
    for (std::uint32_t budget : {0u, 20u}) {
        QimSetSortBufferBytes(budget);
        std::uint16_t res;
        // The row number is the second key, so among equal values the lowest comes first and
        // survives: rows 1, 4 and 5 hold aaa and leave 1. The duplicate range starts at byte 5 and
        // covers the value and its null mark but not the row number, which would make all rows
        // differ.
        const auto out = Sort(in, "S(5,3,C,A,1,4,R,A)F(FIX,8)W(xxx)DUPO(B8,5,4)", true, &res);
        ASSERT_EQ(res, 0);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0].substr(4, 3), "aaa");
        EXPECT_EQ(out[1].substr(4, 3), "bbb");
        EXPECT_EQ(out[2].substr(4, 3), "ccc");
        std::uint32_t first;
        std::memcpy(&first, out[0].data(), 4);
        EXPECT_EQ(first, 1u);   // the first "aaa" in sort order
        std::memcpy(&first, out[1].data(), 4);
        EXPECT_EQ(first, 0u);
        // The new file has the new name; the old one is gone.
        EXPECT_EQ(Files().size(), 1u);
        EXPECT_EQ(folder_ + "/" + Files()[0], lastName_);
        jextest::RemoveTree(folder_ + "/" + Files()[0]);
    }
}

TEST_F(QimSort, ProgressOfThreeRunsWithoutABudgetIsTheMergesTenThousand)
{
    std::vector<std::string> in;
    for (int i = 0; i < 30; ++i)
        in.push_back(std::string(1, char('z' - i % 26)) + "   ");
    QimSetSortBufferBytes(44);   // ten 4-byte records a run: three runs
    double value = 0, step = 0;
    QIM_SERVICE_CONTEXT ctx;
    ctx.pdProgressValue = &value;
    ctx.pdProgressStep = &step;
    std::uint16_t res;
    Sort(in, "S(1,3,C,A)F(FIX,4)", false, &res, &ctx);
    ASSERT_EQ(res, 0);
    // With a step of 0 the base does not move, and the value ends at the full 10000 of the last
    // phase.
    EXPECT_DOUBLE_EQ(value, 10000);
    EXPECT_DOUBLE_EQ(ctx.dProgressBase, 0);
    // With the outermost query's budget every phase adds its 10000.
    value = 0;
    step = 10000;
    Sort(in, "S(1,3,C,A)F(FIX,4)", false, &res, &ctx);
    ASSERT_EQ(res, 0);
    // The context is used again with its base still at 0. Building the runs and merging them in
    // one pass then add 10000 each.
    EXPECT_DOUBLE_EQ(ctx.dProgressBase, 20000);
    EXPECT_DOUBLE_EQ(value, 20000);
}

TEST_F(QimSort, ACancelledQueryEndsTheSortWithItsErrorAndNoFile)
{
    std::vector<std::string> in(50, "abcd ");
    // The word is set before the sort starts, so the first test of it has to end the sort.
    std::uint16_t abort = QIM_ABORT_REQUESTED;
    QIM_SERVICE_CONTEXT ctx;
    ctx.pusAbortWord = &abort;
    ctx.bStorageConnection = true;
    std::uint16_t res;
    QimSetSortBufferBytes(100);
    Sort(in, "S(1,4,C,A)F(FIX,5)", false, &res, &ctx);
    EXPECT_EQ(res, QIM_ERR_QUERY_ABORTED);
    // With the storage flag set, the error is expected in the connection's last status as well as
    // in the return value and the diagnostic text.
    EXPECT_EQ(ctx.lStorageLastStatus, QIM_ERR_QUERY_ABORTED);
    EXPECT_NE(std::string(ctx.szDiagnostic).find("aborted"), std::string::npos);
    EXPECT_TRUE(Files().empty());
}

// A cancel that arrives while the runs are merged: a read of the merge is
// held until the abort word is set, and the sort ends with the cancel's
// error at its next test, leaving no file.
TEST_F(QimSort, ACancelDuringTheMergeEndsTheSort)
{
    if (!plat::FileFaultsCompiledIn())
        GTEST_SKIP() << "no fault hooks in this build";
    std::vector<std::string> in;
    for (int i = 0; i < 1000; ++i)
        in.push_back(std::string(1, char('a' + (i * 7) % 26)) + std::string(1, char('a' + i % 26)) + "  ");
    std::string all;
    for (const auto &r : in)
        all += r;
    char name[QIM_PATH_SIZE];
    std::snprintf(name, sizeof name, "%s", WriteWorkFile(all).c_str());
    QimSetSortBufferBytes(4 * 21);   // 20 records a run: 50 runs
    plat::FileFaultSetPathFilter(folder_);
    plat::FileFault fault;
    fault.call = plat::FileCall::kRead;
    fault.nth = 50 + 10;   // past the run phase's 50 reads
    // Holding the read fixes the timing: the merge is known to be under way when the cancel
    // arrives, on a fast machine as on a slow one.
    fault.mode = plat::FaultMode::kHold;
    fault.holdMs = 20000;
    plat::FileFaultArm(fault);
    std::uint16_t abort = 0;
    QIM_SERVICE_CONTEXT ctx;
    ctx.pusAbortWord = &abort;
    std::thread canceller([&] {
        // The second condition lets the thread go on if the hold has come and gone before this
        // loop saw it.
        while (!plat::FileFaultHolding() && !plat::FileFaultFired())
            std::this_thread::yield();
        // The sorting thread reads the word at the same time, hence the atomic store into a plain
        // integer. It comes before the release; the other way round, the merge could run on and
        // finish without seeing the cancel.
        std::atomic_ref<std::uint16_t>(abort).store(QIM_ABORT_REQUESTED);
        plat::FileFaultRelease();
    });
    std::uint32_t count = 0;
    const std::uint16_t r = QimSortWorkFile(&ctx, name, "S(1,2,C,A)F(FIX,4)", false, &count, nullptr);
    // The thread refers to the local abort word, so it has to end before this function returns.
    canceller.join();
    QimForgetWorkFiles(&ctx);
    EXPECT_TRUE(plat::FileFaultFired());
    EXPECT_EQ(r, QIM_ERR_QUERY_ABORTED);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(Files().empty());
}

// Every read, write, open, rename and size call of a multi-run sort with
// distinct, failed in turn: the sort answers "Unable to do ORDER BY" and
// the folder is left empty.
TEST_F(QimSort, AFaultInAnyFileCallAnswersItsErrorAndLeavesNoFile)
{
    if (!plat::FileFaultsCompiledIn())
        GTEST_SKIP() << "no fault hooks in this build";
    std::mt19937 rng(71812);
    std::vector<std::string> in;
    for (int i = 0; i < 300; ++i)
        in.push_back(RandomRecord(rng, 40));
    // The keys are the C and N fields of the layout, at offsets 4 and 11. The duplicate range is
    // the 34 bytes after the random prefix, up to the end of the record.
    const std::string spec = "S(5,6,C,A,12,9,N,D)F(FIX," + std::to_string(Layout::kLength) + ")DUPO(B" +
                             std::to_string(Layout::kLength) + ",5," + std::to_string(Layout::kLength - 4) + ")";
    QimSetSortBufferBytes(Layout::kLength * 20);   // 15 runs, a merge in passes
    plat::FileFaultSetPathFilter(folder_);
    std::uint16_t res;
    plat::FileFaultResetCounts();
    // A run without faults, to learn how many calls of each kind there are. The counts take in the
    // helper's own file calls too, so they can be higher than what the sort alone makes.
    const auto clean = Sort(in, spec, true, &res);
    ASSERT_EQ(res, 0);
    jextest::RemoveTree(folder_ + "/" + Files()[0]);
    const plat::FileCall kinds[] = {plat::FileCall::kWrite, plat::FileCall::kRead, plat::FileCall::kOpen,
                                    plat::FileCall::kRename};
    std::uint64_t counts[4];
    for (int k = 0; k < 4; ++k)
        counts[k] = plat::FileFaultCount(kinds[k]);
    ASSERT_GT(counts[0], 10u);
    for (int k = 0; k < 4; ++k) {
        // Calls are numbered from 1. Going up to the counted total places a fault on each call of
        // this kind that the sort makes.
        for (std::uint64_t n = 1; n <= counts[k]; ++n) {
            plat::FileFault fault;
            fault.call = kinds[k];
            fault.nth = n;
            // The first write builds the input file itself; count from the sort's own calls.
            plat::FileFaultDisarm();
            // The input is written afresh each time, because the sort before it has removed or
            // replaced its file.
            std::string all;
            for (const auto &r : in)
                all += r;
            char name[QIM_PATH_SIZE];
            std::snprintf(name, sizeof name, "%s", WriteWorkFile(all).c_str());
            // Every third write fault is a short write, which reports fewer bytes than asked for
            // and is a separate case for the code that checks the result.
            fault.mode = (n % 3 == 0 && kinds[k] == plat::FileCall::kWrite) ? plat::FaultMode::kShort
                                                                            : plat::FaultMode::kError;
            plat::FileFaultArm(fault);
            QIM_SERVICE_CONTEXT ctx;
            std::uint32_t count = 0;
            const std::uint16_t r = QimSortWorkFile(&ctx, name, spec.c_str(), true, &count, nullptr);
            const bool fired = plat::FileFaultFired();
            plat::FileFaultDisarm();
            // Forgetting drops the names but leaves the files, so one that the sort failed to
            // delete is still there for the check below.
            QimForgetWorkFiles(&ctx);
            if (!fired) {
                // The fault lay beyond this run's calls: a clean sort.
                EXPECT_EQ(r, 0);
                jextest::RemoveTree(name);
                continue;
            }
            EXPECT_EQ(r, QIM_ERR_ORDER_BY) << plat::FileCallName(kinds[k]) << " " << n;
            EXPECT_TRUE(Files().empty()) << plat::FileCallName(kinds[k]) << " " << n << " left " << Files().size();
            // Clears what a failed check left behind, so that one fault does not make the
            // following ones fail too.
            for (const auto &f : Files())
                jextest::RemoveTree(folder_ + "/" + f);
        }
    }
}

// 40,000 rows of a text and a numeric key under a sort buffer of 4 KB (235
// runs, merged in two passes) come out in SQLite's ORDER BY order. The
// bench sorts 10^6.
TEST_F(QimSort, FortyThousandRowsInSqlitesOrder)
{
    // The record is 10 + 1 + 12 + 1 = 24 bytes, the length in the sort text below, and the numeric
    // key starts at position 12 counted from 1.
    constexpr int kRows = 40000, kText = 10, kNum = 12, kLength = kText + 1 + kNum + 1;
    std::mt19937 rng(71813);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // The number is stored twice: n gives SQLite a value to order by, and ns keeps the
    // blank-padded text to compare with the sorted record.
    sqlite3_exec(db, "CREATE TABLE t(c TEXT, n REAL, ns TEXT)", nullptr, nullptr, nullptr);
    // One transaction for all the inserts spares SQLite a commit for each of the 40,000 rows.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?1, ?2, ?3)", -1, &ins, nullptr);
    std::string all;
    all.reserve(std::size_t(kRows) * kLength);
    for (int i = 0; i < kRows; ++i) {
        std::string c(kText, ' ');
        const int len = 1 + int(rng() % kText);
        for (int k = 0; k < len; ++k)
            c[k] = "abcdefgHIJ0 "[rng() % 12];
        char num[32];
        std::snprintf(num, sizeof num, "%.2f", (double(rng() % 2000001) - 1000000.0) / 100.0);
        std::string n(kNum, ' ');
        std::memcpy(&n[0], num, std::strlen(num));
        all += c + ' ' + n + ' ';
        sqlite3_bind_text(ins, 1, c.c_str(), kText, SQLITE_TRANSIENT);
        // The value is read back from the printed text, so SQLite orders by the same number that
        // stands in the record.
        sqlite3_bind_double(ins, 2, std::strtod(num, nullptr));
        sqlite3_bind_text(ins, 3, n.c_str(), kNum, SQLITE_TRANSIENT);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

    char name[QIM_PATH_SIZE];
    std::snprintf(name, sizeof name, "%s", WriteWorkFile(all).c_str());
    QimSetSortBufferBytes(4 * 1024);
    QIM_SERVICE_CONTEXT ctx;
    std::uint32_t count = 0;
    plat::FileFaultResetCounts();
    plat::FileFaultSetPathFilter(folder_);
    ASSERT_EQ(QimSortWorkFile(&ctx, name, "S(1,10,C,A,12,12,N,D)F(FIX,24)W(xxx)", false, &count, nullptr), 0);
    ASSERT_EQ(count, std::uint32_t(kRows));
    EXPECT_EQ(plat::FileFaultCount(plat::FileCall::kRename), 1u);
    const std::string data = ReadAll(name);
    QimReleaseWorkFiles(&ctx);

    sqlite3_stmt *sel = nullptr;
    // Rows equal in both columns have identical key texts, since equal numbers were printed alike.
    // The order in which either side returns such ties therefore cannot fail the comparison.
    sqlite3_prepare_v2(db, "SELECT c, ns FROM t ORDER BY c COLLATE BINARY, n DESC", -1, &sel, nullptr);
    int i = 0;
    while (sqlite3_step(sel) == SQLITE_ROW) {
        const std::string c(reinterpret_cast<const char *>(sqlite3_column_text(sel, 0)), kText);
        const std::string n(reinterpret_cast<const char *>(sqlite3_column_text(sel, 1)), kNum);
        // Stops before an extra row from SQLite would read past the sorted data; the count after
        // the loop catches the opposite case.
        ASSERT_LT(i, kRows);
        ASSERT_EQ(data.substr(std::size_t(i) * kLength, kText), c) << "row " << i;
        ASSERT_EQ(data.substr(std::size_t(i) * kLength + kText + 1, kNum), n) << "row " << i;
        ++i;
    }
    EXPECT_EQ(i, kRows);
    sqlite3_finalize(sel);
    sqlite3_close(db);
}

} // namespace
