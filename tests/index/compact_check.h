// Structure checker for the compact trees of the tests: walks every page
// from the root and reports the first broken rule (key order, interior keys
// equal to the highest key of their child, all leaves at one depth, sibling
// links mirrored on every level with -1 at both ends, no empty page except an
// empty root leaf, entry counts within the page). Returns "" when sound and
// fills the keys in order.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "index/compact_format.h"
#include "index/compact_tree.h"
#include "platform/byteorder.h"

namespace cidxtest {

struct Entry {
    std::string key;
    std::uint32_t recno;
};

class Checker {
public:
    explicit Checker(CIDX_ORDER *o) : o_(o) {}

    std::string Run(std::vector<Entry> *pvOut)
    {
        levels_.clear();
        leafDepth_ = -1;
        pvOut->clear();
        out_ = pvOut;
        std::string hk;
        std::uint32_t hr = 0;
        std::string err = Walk(o_->ulRoot, 0, true, &hk, &hr);
        if (!err.empty()) return err;
        for (auto &[depth, pages] : levels_) {
            for (std::size_t j = 0; j < pages.size(); ++j) {
                const std::uint32_t want_left = j == 0 ? CIDX_NO_PAGE : pages[j - 1].first;
                const std::uint32_t want_right = j + 1 == pages.size() ? CIDX_NO_PAGE : pages[j + 1].first;
                if (pages[j].second.first != want_left || pages[j].second.second != want_right)
                    return "sibling links broken at level " + std::to_string(depth) + " page " +
                           std::to_string(pages[j].first);
            }
        }
        for (std::size_t i = 1; i < pvOut->size(); ++i) {
            const Entry &a = (*pvOut)[i - 1], &b = (*pvOut)[i];
            const int c = CidxCompare(*o_, reinterpret_cast<const std::uint8_t *>(a.key.data()),
                                      reinterpret_cast<const std::uint8_t *>(b.key.data()), o_->ulKeyLength);
            if (c > 0 || (c == 0 && a.recno >= b.recno)) return "keys out of order at " + std::to_string(i);
        }
        return "";
    }

private:
    std::string Walk(std::uint32_t pos, int depth, bool root, std::string *hk, std::uint32_t *hr)
    {
        if (depth > 30) return "too deep";
        std::vector<std::uint8_t> v(o_->pStore->PageSize());
        if (CidxReadRaw(o_, pos, v.data())) return "unreadable page " + std::to_string(pos);
        const std::uint16_t attr = plat::GetU16(v.data());
        if (((attr & CIDX_ATTR_ROOT) != 0) != root) return "root attribute wrong at " + std::to_string(pos);
        const std::uint32_t left = plat::GetU32(v.data() + 4), right = plat::GetU32(v.data() + 8);
        levels_[depth].push_back({pos, {left, right}});
        const std::uint32_t kl = o_->ulKeyLength;
        if (attr & CIDX_ATTR_LEAF) {
            if (leafDepth_ >= 0 && leafDepth_ != depth) return "leaves at different depths";
            leafDepth_ = depth;
            CIDX_LEAF leaf;
            if (CidxDecodeLeaf(v.data(), o_->pStore->PageSize(), kl, o_->ucPad, &leaf)) return "leaf undecodable";
            if (leaf.Count() == 0 && !root) return "empty leaf below the root";
            // Free bytes as the page's own counts give them (other programs
            // compress FOR orders differently from us).
            std::uint32_t used = CIDX_LEAF_HEADER + leaf.Count() * leaf.stLayout.ucEntryBytes;
            for (std::uint32_t i = 0; i < leaf.Count(); ++i) {
                const CIDX_UNPACKED u =
                    CidxUnpackEntry(leaf.stLayout, v.data() + CIDX_LEAF_HEADER + i * leaf.stLayout.ucEntryBytes);
                used += kl - u.ulDup - u.ulTrail;
            }
            if (leaf.Count() && plat::GetU16(v.data() + CIDX_OFS_FREE) != o_->pStore->PageSize() - used)
                return "free bytes wrong at " + std::to_string(pos);
            for (std::uint32_t i = 0; i < leaf.Count(); ++i)
                out_->push_back({std::string(reinterpret_cast<const char *>(leaf.Key(i)), kl), leaf.vRecnos[i]});
            if (leaf.Count()) {
                *hk = out_->back().key;
                *hr = out_->back().recno;
            }
            return "";
        }
        const std::uint32_t n = plat::GetU16(v.data() + 2);
        if (n == 0) return "empty interior page";
        if (n > CidxBranchCapacity(o_->pStore->PageSize(), kl)) return "interior count past capacity";
        for (std::uint32_t i = 0; i < n; ++i) {
            std::string ck;
            std::uint32_t cr = 0;
            std::string e = Walk(CidxBranchChild(v.data(), i, kl, o_->pStore->PageSize()), depth + 1, false, &ck, &cr);
            if (!e.empty()) return e;
            const std::uint8_t *k = CidxBranchKey(v.data(), i, kl, o_->pStore->PageSize());
            if (std::memcmp(k, ck.data(), kl) != 0 || CidxBranchRecno(v.data(), i, kl, o_->pStore->PageSize()) != cr)
                return "interior entry is not its child's highest key at page " + std::to_string(pos);
            *hk = ck;
            *hr = cr;
        }
        return "";
    }

    CIDX_ORDER *o_;
    std::vector<Entry> *out_ = nullptr;
    int leafDepth_ = -1;
    std::map<int, std::vector<std::pair<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>>> levels_;
};

// A fresh order over a memory image: header space, then an empty root leaf.
inline void MakeOrder(CIDX_MEMORY_STORE *store, CIDX_ORDER *o, std::uint32_t kl)
{
    store->vImage.assign(CIDX_HEADER_SIZE < store->PageSize() ? store->PageSize() : CIDX_HEADER_SIZE, 0);
    o->pStore = store;
    o->ulKeyLength = kl;
    o->ulFreeHead = store->PageNumbers() ? 0 : CIDX_NO_PAGE;
    std::uint32_t root = 0;
    store->AppendPage(&root);
    o->ulRoot = root;
    CidxWriteEmptyRoot(o, root);
}

} // namespace cidxtest
