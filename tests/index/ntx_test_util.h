// NTX files for tests: an empty file writer and a structure checker that
// reads the raw bytes without the engine (key order, page fill, levels,
// free chain, file length), plus an in-process order on one open entry.
#pragma once
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "index/index_file.h"
#include "index/ntx.h"
#include "platform/byteorder.h"
#include "runtime/config.h"

namespace ntxtest {

// Builds, checks and drives NTX files for tests. NtxShape supplies the header values for
// EmptyNtxImage, while CheckNtx takes an image as plain bytes and hands back its keys and record
// numbers in a CheckResult, so a test can compare content as well as structure. LocalOrder goes
// through the engine instead: Open ties an order to the object's own descent, cache and record,
// and the later calls pass that order to the function table of the entry's kind. Open must succeed
// before those calls, since they reach the entry through the order.
struct NtxShape {
    std::uint16_t usKeyLength = 10;
    std::uint16_t usDecimals = 0;
    bool bUnique = false;
    bool bDescending = false;
    std::string strExpression = "NAME";
};

// Header and one empty root page, as a build of an empty table writes them.
inline std::vector<std::uint8_t> EmptyNtxImage(const NtxShape &s)
{
    // The zero fill matters: it leaves the free chain empty and ends the expression text, which is
    // copied below without its terminator.
    std::vector<std::uint8_t> f(2 * NTX_PAGE_SIZE, 0);
    std::uint8_t *h = f.data();
    const std::uint16_t m = NtxMaxItems(s.usKeyLength);
    plat::PutU16(h + NTX_HDR_SIGNATURE, s.bDescending ? 7 : 6);
    plat::PutU16(h + NTX_HDR_COUNTER, 1);
    plat::PutU32(h + NTX_HDR_ROOT, NTX_PAGE_SIZE);
    // An item is a 4-byte child page, a 4-byte record number and then the key, so a 10-byte key
    // makes an 18-byte item.
    plat::PutU16(h + NTX_HDR_ITEM_SIZE, std::uint16_t(s.usKeyLength + 8));
    plat::PutU16(h + NTX_HDR_KEY_LENGTH, s.usKeyLength);
    plat::PutU16(h + NTX_HDR_DECIMALS, s.usDecimals);
    plat::PutU16(h + NTX_HDR_MAX_ITEMS, m);
    plat::PutU16(h + NTX_HDR_HALF_PAGE, std::uint16_t(m / 2));
    std::memcpy(h + NTX_HDR_EXPRESSION, s.strExpression.c_str(), s.strExpression.size());
    plat::PutU16(h + NTX_HDR_UNIQUE, s.bUnique ? 1 : 0);
    plat::PutU16(h + NTX_HDR_DESCENDING, s.bDescending ? 1 : 0);
    NtxInitPage(f.data() + NTX_PAGE_SIZE, m, std::uint16_t(s.usKeyLength + 8));
    return f;
}

// Test strError before using the rest. After a failure aKeys can have gaps, because parent pages
// still add their own items while the recursion unwinds.
struct CheckResult {
    std::string strError;                                  // empty when the file is sound
    std::vector<std::pair<std::string, std::uint32_t>> aKeys; // in file order
    // Levels from root to leaf: a root that is itself the leaf gives 1.
    std::uint32_t ulDepth = 0;
};

// Walks the whole tree of an NTX file image. Checks: file length, header
// geometry, every page inside the file and visited once, key order (equal
// keys allowed), every non-root page at least h keys, all leaves on one
// level, free chain acyclic and disjoint from the tree.
inline CheckResult CheckNtx(const std::vector<std::uint8_t> &f)
{
    CheckResult r;
    // Only the first failure is kept; a parent page goes on after a child has failed and could
    // otherwise replace the real cause.
    auto fail = [&r](const std::string &s) {
        if (r.strError.empty()) r.strError = s;
    };
    if (f.size() < 2048 || f.size() % 1024) {
        fail("file length");
        return r;
    }
    const std::uint8_t *h = f.data();
    const std::uint32_t kl = plat::GetU16(h + 14), m = plat::GetU16(h + 18), half = plat::GetU16(h + 20);
    // Both marks must agree before the order counts as descending; otherwise the keys are checked
    // as ascending.
    const bool desc = (plat::GetU16(h) & 7) == 7 && plat::GetU16(h + 280) == 1;
    const std::uint32_t root = plat::GetU32(h + 4);
    // Shared by the tree walk and the free chain, so a page that is in both is caught by the
    // second insert.
    std::set<std::uint32_t> seen;
    int leafLevel = -1;
    std::string prev;
    // Needed because an empty prev is no usable start: in a descending file the first key would
    // compare greater than it and fail.
    bool havePrev = false;
    struct Walker {
        static void Walk(const std::vector<std::uint8_t> &f, std::uint32_t page, int level, bool isRoot,
                         std::uint32_t kl, std::uint32_t m, std::uint32_t half, bool desc, std::set<std::uint32_t> &seen,
                         int &leafLevel, std::string &prev, bool &havePrev, CheckResult &r,
                         const std::function<void(const std::string &)> &fail)
        {
            if (!r.strError.empty()) return;
            if (page < 1024 || page % 1024 || page + 1024 > f.size()) return fail("page outside the file");
            // The page is recorded before its children are followed, so a link back to an ancestor
            // stops here instead of recursing forever.
            if (!seen.insert(page).second) return fail("page visited twice");
            if (level > 30) return fail("too deep");
            const std::uint8_t *p = f.data() + page;
            const std::uint32_t n = plat::GetU16(p);
            if (n > m) return fail("count above maximum");
            if (!isRoot && n < half) return fail("page below minimum");
            // The slot table follows the 2-byte count, and each slot holds an item's offset within
            // the page: slot 3 is read at byte 8.
            auto slot = [&](std::uint32_t i) { return plat::GetU16(p + 2 + 2 * i); };
            // Slots past the count are checked too. With a 10-byte key an item may start at 1006
            // at the latest, as 1006 + 18 = 1024.
            for (std::uint32_t i = 0; i <= m; ++i)
                if (slot(i) + kl + 8 > 1024) return fail("item outside page");
            // The first child decides the page's kind; the loop below then requires the other
            // children to agree with it.
            const bool leaf = plat::GetU32(p + slot(0)) == 0;
            if (leaf) {
                if (leafLevel < 0) leafLevel = level;
                else if (leafLevel != level) return fail("leaves on different levels");
            }
            // In-order walk: n keys have n + 1 children, so a page with one key gives child 0, key
            // 0, child 1. The last slot has a child but no key.
            for (std::uint32_t i = 0; i <= n; ++i) {
                const std::uint32_t child = plat::GetU32(p + slot(i));
                if (leaf && child != 0) return fail("child in a leaf");
                if (!leaf) {
                    if (child == 0) return fail("missing child");
                    Walk(f, child, level + 1, false, kl, m, half, desc, seen, leafLevel, prev, havePrev, r, fail);
                }
                if (i == n) break;
                std::string k(reinterpret_cast<const char *>(p + slot(i) + 8), kl);
                const std::uint32_t rec = plat::GetU32(p + slot(i) + 4);
                // Keys compare as raw bytes, without a collation. The strict comparison lets equal
                // keys through.
                if (havePrev && (desc ? k > prev : k < prev)) return fail("keys out of order at " + k);
                prev = k;
                havePrev = true;
                r.aKeys.emplace_back(k, rec);
            }
            if (isRoot && n == 0 && !leaf) return fail("empty interior root");
        }
    };
    std::function<void(const std::string &)> f2 = fail;
    Walker::Walk(f, root, 0, true, kl, m, half, desc, seen, leafLevel, prev, havePrev, r, f2);
    r.ulDepth = std::uint32_t(leafLevel + 1);
    std::uint32_t fr = plat::GetU32(h + 8);
    std::size_t steps = 0;
    // A zero link ends the chain. The next link sits in the first item's child field, found
    // through slot 0 just as in a tree page.
    while (fr != 0 && r.strError.empty()) {
        if (fr % 1024 || fr + 1024 > f.size()) fail("free page outside the file");
        else if (!seen.insert(fr).second) fail("free page in use or cyclic");
        else if (++steps > f.size() / 1024) fail("free chain too long");
        else fr = plat::GetU32(f.data() + fr + plat::GetU16(f.data() + fr + 2));
    }
    // The header is the one page not in seen, hence the minus one: a 4096-byte file must account
    // for three pages.
    if (r.strError.empty() && seen.size() != f.size() / 1024 - 1) fail("pages neither in the tree nor free");
    return r;
}

// One NTX order opened in process, with a private descent and cache.
class LocalOrder {
public:
    LocalOrder() = default;
    ~LocalOrder() { Close(); }
    // Not copyable: o points into this object's members, and a copy would close the same entry
    // again.
    LocalOrder(const LocalOrder &) = delete;
    LocalOrder &operator=(const LocalOrder &) = delete;

    // Any kind whose pages fit the buffer (NTX by default; the compact kinds for benches).
    INTERNAL_ERROR Open(const std::string &strPath, bool bShared = false, std::uint8_t ucKind = INDEX_TYPE_NTX,
                        std::int16_t sTag = -1)
    {
        const INTERNAL_ERROR e = IndexOpenFile(strPath.c_str(), bShared, false, 1, &ulEntry_, ucKind, false, 0);
        if (e) return e;
        cache_.pucBuffer = buffer_;
        cache_.usSize = sizeof buffer_;
        // Marks the cache as holding no page, so the zeroed buffer is not taken for one.
        cache_.ulPage = 0xFFFFFFFFu;
        descent_.usDepth = INDEX_DEPTH_NONE;
        o.ulEntry = ulEntry_;
        o.pstEntry = &gpstIndexTable[ulEntry_];
        o.sSlot = 0;
        o.sTag = sTag;
        o.pstDescent = &descent_;
        o.pstCache = &cache_;
        o.pulRecord = &ulRecord_;
        return 0;
    }
    void Close()
    {
        // Entry 0 stands for not open, which makes a second Close, or the destructor after a
        // Close, do nothing.
        if (ulEntry_) (void)IndexCloseFile(ulEntry_);
        ulEntry_ = 0;
    }
    const INDEX_KIND_OPS &Ops() const { return *IndexKindOps(o.pstEntry->ucIndexType); }
    INDEX_ENTRY &Entry() { return *o.pstEntry; }

    INTERNAL_ERROR Insert(const std::string &k, std::uint32_t r, bool *pbAdded = nullptr)
    {
        // Starts false so that the caller's flag is defined even when the insert fails early.
        bool b = false;
        const INTERNAL_ERROR e = Ops().pfnInsertKey(o, Key(k).data(), r, ' ', 0, &b);
        if (pbAdded) *pbAdded = b;
        return e;
    }
    INTERNAL_ERROR Delete(const std::string &k, std::uint32_t r, bool *pbRemoved = nullptr)
    {
        bool b = false;
        const INTERNAL_ERROR e = Ops().pfnDeleteKey(o, Key(k).data(), r, 0, &b);
        if (pbRemoved) *pbRemoved = b;
        return e;
    }
    std::vector<std::uint8_t> Key(const std::string &k) const
    {
        // Fits the text to the key length: with length 10, "AB" gains eight blanks and a
        // 12-character text loses its last two. A kind without its own length function uses the
        // entry's length.
        const std::uint16_t kl = Ops().pfnKeyLength ? Ops().pfnKeyLength(*o.pstEntry, o.sTag) : o.pstEntry->usKeyLength;
        std::vector<std::uint8_t> v(kl, ' ');
        std::memcpy(v.data(), k.data(), std::min<std::size_t>(k.size(), v.size()));
        return v;
    }
    // Records in order, walking forward (or backward) from one end.
    std::vector<std::uint32_t> Walk(bool bForward)
    {
        std::vector<std::uint32_t> v;
        std::uint32_t r = 0;
        // An error replaces the whole result with one marker value, a different one for a failed
        // start than for a failed skip, so a comparison with the expected records shows which step
        // went wrong.
        if ((bForward ? Ops().pfnGoTop(o, &r) : Ops().pfnGoBottom(o, &r)) != 0) return {0xFFFFFFFFu};
        while (r != 0) {
            v.push_back(r);
            // Ends a walk that never reaches record 0, such as one going round in a circle.
            if (v.size() > 1000000) break;
            if (Ops().pfnSkip(o, r, bForward ? 1 : -1, nullptr, &r) != 0) return {0xFFFFFFFEu};
        }
        return v;
    }

    // Public so that tests can pass it to operations that have no wrapper here, such as a seek.
    INDEX_ORDER o;

private:
    std::uint32_t ulEntry_ = 0;
    std::uint32_t ulRecord_ = 0;
    INDEX_DESCENT descent_{};
    INDEX_PAGE_CACHE cache_{};
    std::uint8_t buffer_[1024] = {};
};

} // namespace ntxtest
