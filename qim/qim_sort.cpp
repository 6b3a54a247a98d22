/*
 * Sorts a file of fixed-length records within a bounded amount of memory and can drop duplicates
 * afterwards. QimSortWorkFile parses the sort text into a spec, SortRuns orders memory-sized runs
 * and writes them back, MergeRuns joins the runs through temporary files, and RemoveDuplicates
 * compares neighbours in the finished order. These phases share one SortState with the spec, the
 * record counts, the cancel flag and the temporary names, and must run in that order.
 * QimCompareSortKeys decides the order in the run sort and in the merge alike. Every outcome
 * leaves through Finish, which cleans up and reports.
 */
#include "qim/qim_sort.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/file.h"
#include "platform/lasterror.h"
#include "qim/qim_errors.h"
#include "qim/qim_workfile.h"
#include "runtime/config.h"
#include "runtime/error_log.h"
#include "table/charset.h"

namespace {

std::atomic<std::uint32_t> gulSortBufferBytes{0};

// Progress units that one finished phase adds to the statement's base; the merge and the duplicate
// pass divide the same amount among their steps.
constexpr double kPhaseUnits = 10000;

// ---- sort text parsing -------------------------------------------------------------

bool ReadNumber(const char *&p, std::uint32_t *pul)
{
    if (*p < '0' || *p > '9')
        return false;
    std::uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + std::uint64_t(*p++ - '0');
        if (v > 0xFFFFFFFFull)
            return false;
    }
    *pul = std::uint32_t(v);
    return true;
}

bool Expect(const char *&p, char c)
{
    if (*p != c)
        return false;
    ++p;
    return true;
}

// ---- key comparison ---------------------------------------------------------------

int Sign(int d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

// Characters before the first "." or blank, within the key.
std::size_t IntegerWidth(const std::uint8_t *p, std::size_t n)
{
    std::size_t i = 0;
    while (i < n && p[i] != '.' && p[i] != ' ')
        ++i;
    return i;
}

int CompareNumericText(const std::uint8_t *a, const std::uint8_t *b, std::size_t n)
{
    const bool na = n > 0 && a[0] == '-', nb = n > 0 && b[0] == '-';
    if (nb && !na)
        return 1;
    if (na && !nb)
        return -1;
    const std::size_t wa = IntegerWidth(a, n), wb = IntegerWidth(b, n);
    if (wa != wb)
        return (wa > wb) == !na ? 1 : -1;
    const int c = Sign(std::memcmp(a, b, n));
    return na ? -c : c;
}

int CompareDouble(const std::uint8_t *a, const std::uint8_t *b)
{
    double x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    // A total order, NaN last, so that no value breaks the partition.
    const bool nx = std::isnan(x), ny = std::isnan(y);
    if (nx || ny)
        return nx == ny ? 0 : nx ? 1 : -1;
    return x < y ? -1 : x > y ? 1 : 0;
}

int CompareKey(const QIM_SORT_SPEC *pst, const QIM_SORT_KEY &k, const std::uint8_t *pa, const std::uint8_t *pb)
{
    const std::uint8_t *a = pa + k.usOffset, *b = pb + k.usOffset;
    if (k.cType != 'R') {
        // The byte after the key is its null mark. A null equals another null and ranks below a
        // value, so nulls come first in ascending order and last in descending order, where
        // QimCompareSortKeys negates the result. Type R has no mark.
        const bool an = a[k.usLength] == 'N', bn = b[k.usLength] == 'N';
        if (an || bn)
            return an == bn ? 0 : an ? -1 : 1;
    }
    switch (k.cType) {
    case 'C':
        return IntrnCompareByCharset(pst->ucAnsi, a, b, k.usLength);
    case 'E':
        return CompareDouble(a, b);
    case 'N':
        return CompareNumericText(a, b, k.usLength);
    case 'R': {
        std::int32_t x, y;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    default:
        // QimParseSortSpec admits only C, E, N, R and W, so this branch serves W with plain byte
        // order.
        return Sign(std::memcmp(a, b, k.usLength));
    }
}

} // namespace

void QimSetSortBufferBytes(std::uint32_t ulBytes) { gulSortBufferBytes.store(ulBytes); }

// A key has four fields, so n keys hold 4n - 1 commas: S(1,4,R,A,6,10,C,D) has 7, and (7 + 1) / 4
// gives 2. An empty list gives 0. Only the first S( group is counted, and QimParseSortSpec sizes
// its key array by this number.
std::uint16_t QimCountSortKeys(const char *pszSpec)
{
    const char *p = pszSpec ? std::strstr(pszSpec, "S(") : nullptr;
    if (p == nullptr)
        return 0;
    std::uint32_t ulCommas = 0;
    for (p += 2; *p && *p != ')'; ++p)
        ulCommas += *p == ',';
    return std::uint16_t(std::min<std::uint32_t>((ulCommas + 1) / 4, 0xFFFF));
}

// Scans the text once, handling the groups that start with S(, F(, D and W( and stepping over
// other characters. On each return with a non-null pst, pstKeys points to a usable array, so
// QimFreeSortSpec may follow a failure as well. The memset does not release an earlier allocation,
// so a spec must be freed before it is parsed again.
std::uint16_t QimParseSortSpec(const char *pszSpec, std::uint8_t ucAnsi, QIM_SORT_SPEC *pst)
{
    if (pst == nullptr)
        return QIM_ERR_ORDER_BY;
    std::memset(pst, 0, sizeof *pst);
    pst->ucAnsi = ucAnsi;
    pst->pstKeys = pst->astFixedKeys;
    if (pszSpec == nullptr)
        return QIM_ERR_ORDER_BY;
    const std::uint16_t usCounted = QimCountSortKeys(pszSpec);
    if (usCounted > QIM_SORT_FIXED_KEYS) {
        pst->pstKeys = static_cast<QIM_SORT_KEY *>(QimAlloc(sizeof(QIM_SORT_KEY) * usCounted));
        if (pst->pstKeys == nullptr) {
            pst->pstKeys = pst->astFixedKeys;
            return QIM_ERR_ORDER_BY;
        }
    }
    bool bRecordLength = false;
    const char *p = pszSpec;
    while (*p) {
        const char c = *p;
        if (c == 'S' && p[1] == '(') {
            p += 2;
            for (;;) {
                std::uint32_t ulOffset, ulLength;
                if (!ReadNumber(p, &ulOffset) || !Expect(p, ',') || !ReadNumber(p, &ulLength) || !Expect(p, ','))
                    return QIM_ERR_ORDER_BY;
                const char cType = *p;
                if (std::strchr("CENRW", cType) == nullptr || cType == '\0')
                    return QIM_ERR_ORDER_BY;
                ++p;
                if (!Expect(p, ',') || *p == '\0' || *p == ')' || *p == ',')
                    return QIM_ERR_ORDER_BY;
                const char cOrder = *p++;
                // The key count test keeps a second S( group, which QimCountSortKeys did not
                // count, from writing past the array. Offsets in the text start at 1: the key
                // 5,4,R,D is stored with offset 4, length 4 and the descending flag. Any order
                // letter but A means descending.
                if (pst->usKeyCount >= usCounted || ulOffset == 0 || ulOffset > 0xFFFF || ulLength > 0xFFFF)
                    return QIM_ERR_ORDER_BY;
                pst->pstKeys[pst->usKeyCount++] =
                    QIM_SORT_KEY{std::uint16_t(ulOffset - 1), std::uint16_t(ulLength), cType, cOrder != 'A' ? 1u : 0u};
                if (*p == ',') {
                    ++p;
                    continue;
                }
                if (!Expect(p, ')'))
                    return QIM_ERR_ORDER_BY;
                break;
            }
        } else if (c == 'F' && p[1] == '(') {
            // What stands before the first comma is skipped, so F(X,120) sets a record length of
            // 120. Zero is refused, since QimSortWorkFile divides by this length.
            p = std::strchr(p, ',');
            std::uint32_t ul;
            if (p == nullptr || !Expect(p, ',') || !ReadNumber(p, &ul) || !Expect(p, ')') || ul == 0 || ul > 0xFFFF)
                return QIM_ERR_ORDER_BY;
            pst->usRecordLength = std::uint16_t(ul);
            bRecordLength = true;
        } else if (c == 'D') {
            // The text up to the first comma is not read.
            p = std::strchr(p, ',');
            std::uint32_t ulOffset, ulLength;
            if (p == nullptr || !Expect(p, ',') || !ReadNumber(p, &ulOffset) || !Expect(p, ',') ||
                !ReadNumber(p, &ulLength) || !Expect(p, ')') || ulOffset == 0 || ulOffset > 0xFFFF ||
                ulLength > 0xFFFF)
                return QIM_ERR_ORDER_BY;
            // D(X,9,4) selects bytes 8 to 11 of the record as the check range. A D that ends a
            // sort key is consumed by the S( loop and does not arrive here.
            pst->usDupOffset = std::uint16_t(ulOffset - 1);
            pst->usDupLength = std::uint16_t(ulLength);
        } else if (c == 'W' && p[1] == '(') {
            p = std::strchr(p, ')');
            if (p == nullptr)
                return QIM_ERR_ORDER_BY;
            ++p;
        } else {
            ++p;
        }
    }
    if (!bRecordLength)
        return QIM_ERR_ORDER_BY;
    // Every key, its null mark and the duplicate range lie inside the record.
    for (std::uint16_t i = 0; i < pst->usKeyCount; ++i) {
        const QIM_SORT_KEY &k = pst->pstKeys[i];
        // The extra byte is the null mark: an E key at offset 4 ends at 4 + 8 + 1 = 13, so the
        // record needs at least 13 bytes. E and R must have exactly the sizes that CompareKey
        // copies. The comparisons rely on these checks and make no bounds tests of their own.
        const std::uint32_t ulEnd = std::uint32_t(k.usOffset) + k.usLength + (k.cType == 'R' ? 0 : 1);
        if (ulEnd > pst->usRecordLength || (k.cType == 'E' && k.usLength != 8) ||
            (k.cType == 'R' && k.usLength != 4))
            return QIM_ERR_ORDER_BY;
    }
    if (std::uint32_t(pst->usDupOffset) + pst->usDupLength > pst->usRecordLength)
        return QIM_ERR_ORDER_BY;
    return 0;
}

// Resetting the pointer makes a second call harmless. usKeyCount keeps its value, so the spec must
// be parsed again before it is used in a comparison.
void QimFreeSortSpec(QIM_SORT_SPEC *pst)
{
    if (pst != nullptr && pst->pstKeys != nullptr && pst->pstKeys != pst->astFixedKeys)
        QimFree(pst->pstKeys);
    if (pst != nullptr)
        pst->pstKeys = pst->astFixedKeys;
}

// The first key that differs decides, and with no keys all records are equal.
int QimCompareSortKeys(const QIM_SORT_SPEC *pst, const std::uint8_t *pucA, const std::uint8_t *pucB)
{
    for (std::uint16_t i = 0; i < pst->usKeyCount; ++i) {
        const QIM_SORT_KEY &k = pst->pstKeys[i];
        int c = CompareKey(pst, k, pucA, pucB);
        if (c != 0)
            return k.ulDescending ? -c : c;
    }
    return 0;
}

bool QimCompareSortRecords(const QIM_SORT_SPEC *pst, const std::uint8_t *pucA, const std::uint8_t *pucB)
{
    return QimCompareSortKeys(pst, pucA, pucB) >= 0;
}

namespace {

// ---- one sort ------------------------------------------------------------------------

struct SortState {
    QIM_SERVICE_CONTEXT *pstContext;
    // pstKeys may point at the fixed array inside this very member, so a SortState must be handed
    // on by reference; a copy would keep pointing into the original.
    QIM_SORT_SPEC spec;
    std::uint32_t ulLength = 0;       // record length
    std::uint32_t ulRecords = 0;
    std::uint32_t ulPerRun = 0;
    std::uint16_t usResult = 0;
    bool bCancelled = false;
    std::vector<std::string> vTempFiles;   // files of the sort to remove on failure

    // Once the request is seen, the answer stays true even if the abort word changes.
    // QimSortWorkFile reads bCancelled afterwards to tell a cancelled sort from a failed one.
    bool Cancelled()
    {
        if (!bCancelled && QimAbortRequested(pstContext))
            bCancelled = true;
        return bCancelled;
    }
    const std::uint8_t *At(const std::uint8_t *pucBase, std::uint32_t i) const
    {
        return pucBase + std::size_t(i) * ulLength;
    }
};

bool ReadAt(plat::File *f, void *pv, std::size_t n, std::uint64_t off)
{
    return n == 0 || (n <= 0xFFFFFFFFu && plat::ReadFileAtExact(*f, pv, std::uint32_t(n), off));
}

bool WriteAt(plat::File *f, const void *pv, std::size_t n, std::uint64_t off)
{
    return n == 0 || (n <= 0xFFFFFFFFu && plat::WriteFileAtExact(*f, pv, std::uint32_t(n), off));
}

// Index quicksort of one run without recursion: an explicit stack of
// ranges, the smaller side first so that the stack stays shallow, a range
// already in order taken off at the cost of one comparison per record, and
// the median of first, middle and last as pivot.
bool SortIndices(SortState &s, const std::uint8_t *pucBase, std::uint32_t *pul, std::uint32_t n)
{
    // pul must hold 0 to n - 1 on entry; only these indices move, the records stay where they are.
    // Records with equal keys may end up in either order.
    if (n < 2)
        return true;
    auto cmp = [&](std::uint32_t a, std::uint32_t b) { return QimCompareSortKeys(&s.spec, s.At(pucBase, a), s.At(pucBase, b)); };
    struct Range {
        std::uint32_t lo, hi;
    };
    // Of two parts the larger is stacked and the smaller, at most half of the range, is worked on,
    // so with 32-bit counts no more than about 32 entries wait at once.
    Range astStack[64];
    int iTop = 0;
    astStack[iTop++] = Range{0, n - 1};
    while (iTop > 0) {
        Range r = astStack[--iTop];
        if (s.Cancelled())
            return false;
        while (r.hi > r.lo) {
            bool bOrdered = true;
            for (std::uint32_t i = r.lo + 1; i <= r.hi && bOrdered; ++i)
                bOrdered = cmp(pul[i], pul[i - 1]) >= 0;
            if (bOrdered)
                break;
            if (r.hi - r.lo < 12) {
                for (std::uint32_t i = r.lo + 1; i <= r.hi; ++i) {
                    const std::uint32_t v = pul[i];
                    std::uint32_t j = i;
                    while (j > r.lo && cmp(v, pul[j - 1]) < 0) {
                        pul[j] = pul[j - 1];
                        --j;
                    }
                    pul[j] = v;
                }
                break;
            }
            const std::uint32_t mid = r.lo + (r.hi - r.lo) / 2;
            if (cmp(pul[mid], pul[r.lo]) < 0)
                std::swap(pul[mid], pul[r.lo]);
            if (cmp(pul[r.hi], pul[r.lo]) < 0)
                std::swap(pul[r.hi], pul[r.lo]);
            if (cmp(pul[r.hi], pul[mid]) < 0)
                std::swap(pul[r.hi], pul[mid]);
            std::swap(pul[r.lo], pul[mid]);   // the median becomes the pivot at lo
            const std::uint32_t pivot = pul[r.lo];
            std::uint32_t i = r.lo, j = r.hi + 1;
            // Both scans stop on keys equal to the pivot, which splits long stretches of equal
            // keys evenly. The upward scan needs its bound test; the downward one halts at lo at
            // the latest, where the pivot compares equal to itself.
            for (;;) {
                do
                    ++i;
                while (i <= r.hi && cmp(pul[i], pivot) < 0);
                do
                    --j;
                while (cmp(pul[j], pivot) > 0);
                if (i >= j)
                    break;
                std::swap(pul[i], pul[j]);
            }
            std::swap(pul[r.lo], pul[j]);
            // [lo, j-1] and [j+1, hi]; the larger waits on the stack.
            Range left{r.lo, j > r.lo ? j - 1 : r.lo}, right{j + 1, r.hi};
            // Empty parts are dropped before sizes are compared, since the unsigned hi - lo of an
            // empty right part would wrap.
            const bool bLeft = j > r.lo, bRight = j < r.hi;
            if (!bLeft && !bRight)
                break;
            if (!bLeft) {
                r = right;
                continue;
            }
            if (!bRight) {
                r = left;
                continue;
            }
            if (left.hi - left.lo > right.hi - right.lo) {
                astStack[iTop++] = left;
                r = right;
            } else {
                astStack[iTop++] = right;
                r = left;
            }
        }
    }
    return true;
}

// Puts the records of the buffer into index order in place (slot 0 of the
// run buffer is the swap space).
void PermuteInPlace(SortState &s, std::uint8_t *pucSlots, std::uint32_t *pul, std::uint32_t n)
{
    // pul[i] names the record that belongs in slot i. Each cycle is walked once with a single
    // saved record: for {2, 0, 1} record 0 goes to the swap slot, 2 moves to slot 0, 1 to slot 2,
    // and the saved 0 closes the cycle in slot 1. Settled slots get their own index, so the outer
    // loop passes over them.
    std::uint8_t *pucSwap = pucSlots;
    std::uint8_t *pucBase = pucSlots + s.ulLength;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (pul[i] == i)
            continue;
        std::memcpy(pucSwap, pucBase + std::size_t(i) * s.ulLength, s.ulLength);
        std::uint32_t j = i;
        for (;;) {
            const std::uint32_t k = pul[j];
            pul[j] = j;
            if (k == i) {
                std::memcpy(pucBase + std::size_t(j) * s.ulLength, pucSwap, s.ulLength);
                break;
            }
            std::memcpy(pucBase + std::size_t(j) * s.ulLength, pucBase + std::size_t(k) * s.ulLength, s.ulLength);
            j = k;
        }
    }
}

// ---- merging -----------------------------------------------------------------------

struct Run {
    std::uint64_t ullFirst;   // first record
    std::uint64_t ullCount;
};

// Window on one run: pucBuffer holds ulHave records, ulPos is the one due next, and ullLeft counts
// what is still in the file. Current is meaningful only while ulPos is below ulHave.
struct RunReader {
    std::uint64_t ullNext = 0, ullLeft = 0;   // next record in the file, records not yet read
    std::uint8_t *pucBuffer = nullptr;
    std::uint32_t ulCapacity = 0, ulHave = 0, ulPos = 0;
    const std::uint8_t *Current(std::uint32_t ulLength) const { return pucBuffer + std::size_t(ulPos) * ulLength; }
};

bool Refill(SortState &s, plat::File *f, RunReader &r)
{
    const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(r.ulCapacity, r.ullLeft));
    if (!ReadAt(f, r.pucBuffer, std::size_t(n) * s.ulLength, r.ullNext * s.ulLength))
        return false;
    r.ullNext += n;
    r.ullLeft -= n;
    r.ulHave = n;
    r.ulPos = 0;
    return true;
}

struct Writer {
    plat::File *f;
    std::uint8_t *pucBuffer;
    std::uint32_t ulCapacity, ulHave = 0;
    std::uint64_t ullAt = 0;   // bytes written
    bool Flush(std::uint32_t ulLength)
    {
        if (!WriteAt(f, pucBuffer, std::size_t(ulHave) * ulLength, ullAt))
            return false;
        ullAt += std::uint64_t(ulHave) * ulLength;
        ulHave = 0;
        return true;
    }
    bool Put(const std::uint8_t *p, std::uint32_t ulLength)
    {
        std::memcpy(pucBuffer + std::size_t(ulHave) * ulLength, p, ulLength);
        // A full buffer is written at once, so a successful call leaves room for another record;
        // the rest needs the final Flush in MergeRuns.
        return ++ulHave < ulCapacity || Flush(ulLength);
    }
};

// Merges the runs [first, first + count) of the input into one run of the
// output at its writer's position. Ties go to the earlier run.
bool MergeGroup(SortState &s, plat::File *in, const std::vector<Run> &vRuns, std::size_t first, std::size_t count,
                std::vector<RunReader> &vReaders, Writer &w, double dStep)
{
    std::vector<std::uint32_t> heap;   // reader indices
    for (std::size_t k = 0; k < count; ++k) {
        RunReader &r = vReaders[k];
        r.ullNext = vRuns[first + k].ullFirst;
        r.ullLeft = vRuns[first + k].ullCount;
        r.ulHave = r.ulPos = 0;
        if (r.ullLeft == 0)
            continue;
        if (!Refill(s, in, r))
            return false;
        heap.push_back(std::uint32_t(k));
    }
    // The standard heap keeps its greatest element in front, so the test is turned round and the
    // front is the record that comes first. At equal keys the higher reader index counts as later.
    auto after = [&](std::uint32_t a, std::uint32_t b) {   // a comes after b
        const int c = QimCompareSortKeys(&s.spec, vReaders[a].Current(s.ulLength), vReaders[b].Current(s.ulLength));
        return c != 0 ? c > 0 : a > b;
    };
    std::make_heap(heap.begin(), heap.end(), after);
    std::uint32_t ulTick = 0;
    while (!heap.empty()) {
        if ((++ulTick & 1023) == 0 && s.Cancelled())
            return false;
        // The reader leaves the heap before it advances and is pushed back afterwards, since
        // changing the record under an element inside the heap would break its order. Put has
        // copied the record before Refill overwrites the buffer.
        std::pop_heap(heap.begin(), heap.end(), after);
        const std::uint32_t k = heap.back();
        RunReader &r = vReaders[k];
        if (!w.Put(r.Current(s.ulLength), s.ulLength))
            return false;
        if (++r.ulPos == r.ulHave) {
            if (r.ullLeft == 0) {
                heap.pop_back();
                // One merge step ends with every exhausted run but the group's last.
                if (!heap.empty()) {
                    QimAddProgress(s.pstContext, dStep);
                    if (s.Cancelled())
                        return false;
                }
                continue;
            }
            if (!Refill(s, in, r))
                return false;
        }
        std::push_heap(heap.begin(), heap.end(), after);
    }
    return true;
}

// Creates a new work file of the sort and remembers it for removal on failure.
plat::File *CreateSortFile(SortState &s, char *pszName)
{
    if (QimMakeWorkFileName(s.pstContext, true, pszName) != 1)
        return nullptr;
    plat::File *f = QimCreateWorkFile(pszName, 0);
    if (f != nullptr)
        s.vTempFiles.emplace_back(pszName);
    return f;
}

void DropTempFile(SortState &s, const char *pszName)
{
    QimDeleteWorkFile(pszName);
    s.vTempFiles.erase(std::remove(s.vTempFiles.begin(), s.vTempFiles.end(), std::string(pszName)),
                       s.vTempFiles.end());
}

// Merges every run of the named file into a new file that then takes the
// name. Merges as many runs at once as the merge memory allows, in passes.
bool MergeRuns(SortState &s, const char *pszFileName, std::vector<Run> vRuns)
{
    // Merging n runs takes n - 1 steps, so all passes together take one step fewer than there are
    // runs: 300 runs make 255 + 43 in groups of 256 and 44, then 1, in total 299. The caller must
    // pass at least two runs, or the divisor is 0.
    const double dStep = kPhaseUnits / double(vRuns.size() - 1);
    QimSetProgressStep(s.pstContext, dStep);
    // Two buffers of one run each, shared by the inputs and the output.
    const std::uint64_t ullMemory = std::uint64_t(s.ulPerRun) * 2;
    // ullMemory counts records. With 100 records a run, 200 / 8 lets 25 runs merge at once, and
    // each of the 26 buffers then holds 200 / 26 = 7 records. The floor of 2 makes each pass
    // shrink the number of runs, so the loop ends.
    std::size_t fanIn = std::size_t(std::max<std::uint64_t>(2, std::min<std::uint64_t>(256, ullMemory / 8)));
    std::string strInput = pszFileName;
    bool bInputIsTemp = false;
    while (true) {
        const bool bLast = vRuns.size() <= fanIn;
        const std::size_t groupInputs = std::min(fanIn, vRuns.size());
        const std::uint32_t ulEach =
            std::uint32_t(std::max<std::uint64_t>(1, ullMemory / (groupInputs + 1)));
        std::vector<RunReader> vReaders(groupInputs);
        std::vector<std::uint8_t *> vBuffers;
        bool bOk = true;
        for (auto &r : vReaders) {
            r.ulCapacity = ulEach;
            r.pucBuffer = static_cast<std::uint8_t *>(QimAlloc(std::size_t(ulEach) * s.ulLength));
            vBuffers.push_back(r.pucBuffer);
            bOk = bOk && r.pucBuffer != nullptr;
        }
        auto *pucOut = static_cast<std::uint8_t *>(QimAlloc(std::size_t(ulEach) * s.ulLength));
        auto freeAll = [&] {
            for (auto *p : vBuffers)
                QimFree(p);
            QimFree(pucOut);
        };
        char szOut[QIM_PATH_SIZE] = {};
        plat::File *in = bOk && pucOut ? QimOpenWorkFile(strInput.c_str(), QIM_OPEN_READ) : nullptr;
        plat::File *out = in ? CreateSortFile(s, szOut) : nullptr;
        if (out == nullptr) {
            QimCloseWorkFile(in);
            freeAll();
            return false;
        }
        Writer w{out, pucOut, ulEach};
        std::vector<Run> vNext;
        for (std::size_t g = 0; g < vRuns.size() && bOk; g += groupInputs) {
            const std::size_t n = std::min(groupInputs, vRuns.size() - g);
            // The new run starts after the records already flushed and those still in the buffer:
            // 4000 bytes of 100-byte records plus 5 waiting gives record 45.
            Run merged{w.ullAt / s.ulLength + w.ulHave, 0};
            for (std::size_t k = 0; k < n; ++k)
                merged.ullCount += vRuns[g + k].ullCount;
            bOk = MergeGroup(s, in, vRuns, g, n, vReaders, w, dStep);
            vNext.push_back(merged);
        }
        bOk = bOk && w.Flush(s.ulLength);
        QimCloseWorkFile(in);
        QimCloseWorkFile(out);
        freeAll();
        // Only the output of an earlier pass is deleted; the caller's file stays until the move
        // below replaces it.
        if (bInputIsTemp)
            DropTempFile(s, strInput.c_str());
        if (!bOk)
            return false;
        strInput = szOut;
        bInputIsTemp = true;
        vRuns.swap(vNext);
        if (bLast)
            break;
    }
    // The merged file takes the work file's name.
    if (!plat::MoveFile(strInput, pszFileName, true)) {
        LOG_ERROR(ErrMake(ERR_CLASS_WIN32, plat::GetLastError()), 0, pszFileName);
        return false;
    }
    // The moved file is now the result, so its old name leaves the cleanup list. If the move
    // fails, the name stays listed and Finish removes the file.
    s.vTempFiles.erase(std::remove(s.vTempFiles.begin(), s.vTempFiles.end(), strInput), s.vTempFiles.end());
    return true;
}

// Copies the sorted file to a new one without records whose check bytes
// equal those of the record kept before them; the new name replaces the old.
bool RemoveDuplicates(SortState &s, char *pszFileName)
{
    // Only neighbours are compared, so the file must already be in its final order, with equal
    // check ranges next to each other.
    const std::uint32_t ulChunks = s.ulPerRun ? s.ulRecords / s.ulPerRun : 0;
    QimSetProgressStep(s.pstContext, (ulChunks == 0) ? kPhaseUnits : kPhaseUnits / ulChunks);
    const double dStep = QimProgressStep(s.pstContext);
    auto *pucBuffer = static_cast<std::uint8_t *>(QimAlloc(std::size_t(s.ulPerRun + 1) * s.ulLength));
    if (pucBuffer == nullptr)
        return false;
    char szNew[QIM_PATH_SIZE] = {};
    plat::File *in = QimOpenWorkFile(pszFileName, QIM_OPEN_READ);
    plat::File *out = in ? CreateSortFile(s, szNew) : nullptr;
    bool bOk = out != nullptr;
    bool bHaveLast = false;
    std::uint64_t ullRead = 0, ullWritten = 0;
    std::uint32_t ulKept = 0;
    const std::uint16_t usDupOff = s.spec.usDupOffset, usDupLen = s.spec.usDupLength;
    while (bOk && ullRead < s.ulRecords) {
        const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(s.ulPerRun, s.ulRecords - ullRead));
        // Slot 0 carries the last kept record of the previous chunk.
        std::uint8_t *pucSlots = pucBuffer + s.ulLength;
        if (!ReadAt(in, pucSlots, std::size_t(n) * s.ulLength, ullRead * s.ulLength)) {
            bOk = false;
            break;
        }
        ullRead += n;
        std::uint32_t ulOut = 0;   // kept records compacted into slots 1..
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint8_t *pRec = pucSlots + std::size_t(i) * s.ulLength;
            // The last kept record is the one before ulOut in this chunk, or the carried one in
            // slot 0. With A carried over, a chunk of A, A, B keeps only B, which moves to the
            // chunk's first slot.
            const std::uint8_t *pLast = ulOut > 0 ? pucSlots + std::size_t(ulOut - 1) * s.ulLength : pucBuffer;
            if ((ulOut > 0 || bHaveLast) && std::memcmp(pRec + usDupOff, pLast + usDupOff, usDupLen) == 0)
                continue;
            if (i != ulOut)
                std::memmove(pucSlots + std::size_t(ulOut) * s.ulLength, pRec, s.ulLength);
            ++ulOut;
        }
        // A chunk of nothing but duplicates writes nothing and leaves the carried record as it
        // was.
        if (ulOut > 0) {
            bOk = WriteAt(out, pucSlots, std::size_t(ulOut) * s.ulLength, ullWritten * s.ulLength);
            ullWritten += ulOut;
            ulKept += ulOut;
            std::memcpy(pucBuffer, pucSlots + std::size_t(ulOut - 1) * s.ulLength, s.ulLength);
            bHaveLast = true;
        }
        QimAddProgress(s.pstContext, dStep);
        if (s.Cancelled())
            bOk = false;
    }
    bOk = bOk && plat::SetEndOfFileAt(*out, ullWritten * s.ulLength);
    QimCloseWorkFile(in);
    QimCloseWorkFile(out);
    QimFree(pucBuffer);
    if (!bOk)
        return false;
    QimDeleteWorkFile(pszFileName);
    // Unlike MergeRuns this changes the caller's file name. strncpy pads with zeros and writes
    // QIM_PATH_SIZE - 1 bytes whatever the name's length, so the array behind pszFileName must be
    // at least that long.
    std::strncpy(pszFileName, szNew, QIM_PATH_SIZE - 1);
    s.vTempFiles.erase(std::remove(s.vTempFiles.begin(), s.vTempFiles.end(), std::string(szNew)), s.vTempFiles.end());
    s.ulRecords = ulKept;
    return true;
}

// Sorts each run of the open file in memory and writes it back in place.
bool SortRuns(SortState &s, plat::File *f, std::vector<Run> &vRuns)
{
    // A small file gets no more slots than records, and an empty one still gets one. The extra
    // slot allocated below is the swap space of PermuteInPlace.
    const std::uint32_t ulRunSlots = std::min(s.ulPerRun, std::max<std::uint32_t>(s.ulRecords, 1));
    auto *pucSlots = static_cast<std::uint8_t *>(QimAlloc(std::size_t(ulRunSlots + 1) * s.ulLength));
    auto *pulIndex = static_cast<std::uint32_t *>(QimAlloc(sizeof(std::uint32_t) * ulRunSlots));
    bool bOk = pucSlots != nullptr && pulIndex != nullptr;
    const std::uint32_t ulQuotient = s.ulRecords / s.ulPerRun;
    const double dRunStep = QimProgressStep(s.pstContext) / double(ulQuotient == 0 ? 1 : ulQuotient);
    // With 250 records and 100 a run this gives the runs (0, 100), (100, 100) and (200, 50), each
    // sorted within its own stretch of the file.
    for (std::uint64_t first = 0; bOk && first < s.ulRecords; first += s.ulPerRun) {
        const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(s.ulPerRun, s.ulRecords - first));
        std::uint8_t *pucBase = pucSlots + s.ulLength;
        bOk = ReadAt(f, pucBase, std::size_t(n) * s.ulLength, first * s.ulLength);
        for (std::uint32_t i = 0; bOk && i < n; ++i)
            pulIndex[i] = i;
        bOk = bOk && SortIndices(s, pucBase, pulIndex, n);
        if (bOk) {
            PermuteInPlace(s, pucSlots, pulIndex, n);
            bOk = WriteAt(f, pucBase, std::size_t(n) * s.ulLength, first * s.ulLength);
        }
        vRuns.push_back(Run{first, n});
        QimAddProgress(s.pstContext, dRunStep);
        if (s.Cancelled())
            bOk = false;
    }
    QimFree(pucSlots);
    QimFree(pulIndex);
    return bOk;
}

std::uint16_t Finish(SortState &s, std::uint16_t usResult, char *pszFileName, std::uint32_t *pulCount,
                     std::uint16_t *pusResult)
{
    if (usResult != 0) {
        // Nothing of a failed sort stays behind: its own files, and the
        // work file it was given, which the caller would remove.
        for (const std::string &str : s.vTempFiles)
            QimDeleteWorkFile(str.c_str());
        QimDeleteWorkFile(pszFileName);
        // A cancelled sort leaves its diagnostic on the context, while other failures go to the
        // log.
        if (usResult == QIM_ERR_QUERY_ABORTED)
            QimSetQueryAborted(s.pstContext);
        else
            LOG_ERROR(ErrMake(ERR_CLASS_SQL, usResult), s.pstContext ? s.pstContext->ulConnection : 0, pszFileName);
        s.ulRecords = 0;
    }
    QimFreeSortSpec(&s.spec);
    if (pulCount)
        *pulCount = s.ulRecords;
    if (pusResult)
        *pusResult = usResult;
    return usResult;
}

} // namespace

std::uint16_t QimSortWorkFile(QIM_SERVICE_CONTEXT *pstContext, char *pszFileName, const char *pszSpec,
                              bool bDistinct, std::uint32_t *pulCount, std::uint16_t *pusResult)
{
    SortState s;
    s.pstContext = pstContext;
    if (pszFileName == nullptr ||
        QimParseSortSpec(pszSpec, pstContext ? pstContext->ucAnsi : 1, &s.spec) != 0)
        return Finish(s, QIM_ERR_ORDER_BY, pszFileName, pulCount, pusResult);
    s.ulLength = s.spec.usRecordLength;
    plat::File *f = QimOpenWorkFile(pszFileName, QIM_OPEN_READ_WRITE_EXCLUSIVE);
    std::uint64_t ullSize = 0;
    // The parser guarantees a length of at least 1 for the division. A size that is no multiple of
    // it means a partial record and fails.
    if (f == nullptr || !plat::GetFileSize(*f, &ullSize) || ullSize % s.ulLength != 0 ||
        ullSize / s.ulLength > 0xFFFFFFFFull) {
        QimCloseWorkFile(f);
        return Finish(s, QIM_ERR_ORDER_BY, pszFileName, pulCount, pusResult);
    }
    s.ulRecords = std::uint32_t(ullSize / s.ulLength);
    std::uint64_t ullBuffer = gulSortBufferBytes.load();
    if (ullBuffer == 0)
        ullBuffer = std::uint64_t(gstConfigParams.usSortBuffer == 0 ? 1 : gstConfigParams.usSortBuffer) * 1024;
    // The swap slot counts too. With a buffer of 1024 bytes and records of 100, a file of 900
    // bytes fits in one run of 9; one of 1000 does not and is split by (1024 - 100) / 100 = 9 into
    // runs of 9 and 1. The inner min keeps the subtraction from wrapping when a record is longer
    // than the buffer.
    if (ullSize + s.ulLength <= ullBuffer)
        s.ulPerRun = std::max<std::uint32_t>(s.ulRecords, 1);
    else
        s.ulPerRun = std::uint32_t(std::min<std::uint64_t>((ullBuffer - std::min(ullBuffer, std::uint64_t(s.ulLength))) /
                                                               s.ulLength,
                                                           0xFFFFFFFFull));
    // A buffer too small for a record still sorts, one record a run.
    s.ulPerRun = std::max<std::uint32_t>(s.ulPerRun, 1);
    // Read before the later phases overwrite the step; with 0 here endPhase leaves the progress
    // values alone.
    const bool bRunProgress = QimProgressStep(pstContext) != 0;
    std::vector<Run> vRuns;
    bool bOk = SortRuns(s, f, vRuns);
    // The handle is closed before MergeRuns, which opens the file again by name and finally
    // replaces it.
    QimCloseWorkFile(f);
    if (!bOk)
        return Finish(s, s.bCancelled ? QIM_ERR_QUERY_ABORTED : QIM_ERR_ORDER_BY, pszFileName, pulCount, pusResult);
    auto endPhase = [&] {
        if (!bRunProgress || pstContext == nullptr)
            return;
        pstContext->dProgressBase += kPhaseUnits;
        // The absolute value replaces the sum of the steps, which need not hit the phase's total
        // exactly.
        QimSetProgressValue(pstContext, pstContext->dProgressBase);
        QimSetProgressStep(pstContext, kPhaseUnits);
    };
    endPhase();
    // A single run is already the sorted file and an empty file has no run, so the merge, which
    // needs two, is skipped.
    if (vRuns.size() > 1) {
        if (s.Cancelled() || !MergeRuns(s, pszFileName, vRuns))
            return Finish(s, s.bCancelled ? QIM_ERR_QUERY_ABORTED : QIM_ERR_ORDER_BY, pszFileName, pulCount,
                          pusResult);
        endPhase();
    }
    // Duplicates go last, since only the merged order brings equal records together across runs.
    if (bDistinct && s.spec.usDupLength > 0) {
        if (!RemoveDuplicates(s, pszFileName))
            return Finish(s, s.bCancelled ? QIM_ERR_QUERY_ABORTED : QIM_ERR_ORDER_BY, pszFileName, pulCount,
                          pusResult);
        endPhase();
    }
    return Finish(s, 0, pszFileName, pulCount, pusResult);
}
