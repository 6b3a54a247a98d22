// Index files as the engine reads them: the first byte picks the kind (CDX,
// JXK, compact IDX, IDX, NTX), the rest is the file. Headers, the tag
// directory and every page reached are decoded by walking each order both
// ways and seeking; nothing is written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/scratch_file.h"
#include "index/cdx_tags.h"
#include "index/compact_format.h"
#include "index/compact_leaf.h"
#include "index/compact_store.h"
#include "index/compact_tree.h"
#include "index/idx_tree.h"
#include "index/ntx_test_util.h"

namespace {

constexpr std::uint64_t kSteps = 20000;   // a cyclic file is walked at most this far
// Room for a few hundred pages: every layout and tree depth the engine
// reads, without the fuzzer copying files of megabytes.
constexpr std::size_t kMaxInput = 128 * 1024;

using STEP = INTERNAL_ERROR (*)(CIDX_ORDER *, CIDX_PATH *, std::uint32_t *);

// Forward from the top, then backward from the bottom.
void WalkBothWays(CIDX_ORDER &o, STEP top, STEP next, STEP bottom, STEP prev)
{
    CIDX_PATH p;
    std::uint32_t r = 0;
    std::uint64_t n = 0;
    if (top(&o, &p, &r) == 0)
        while (r && ++n < kSteps && next(&o, &p, &r) == 0) {}
    if (bottom(&o, &p, &r) == 0)
        while (r && ++n < 2 * kSteps && prev(&o, &p, &r) == 0) {}
}

void WalkCompact(CIDX_ORDER &o)
{
    WalkBothWays(o, CidxGoTop, CidxNextKey, CidxGoBottom, CidxPrevKey);
    if (o.ulKeyLength == 0 || o.ulKeyLength > 512) return;
    std::vector<std::uint8_t> key(o.ulKeyLength, 'M');
    CIDX_PATH p;
    std::uint32_t r = 0;
    bool exact = false;
    CidxSeek(&o, key.data(), o.ulKeyLength, false, &p, &r, &exact);
    CidxSeekLast(&o, key.data(), o.ulKeyLength, &p, &r);
}

// Every page of the file decoded alone as a leaf of the key length given
// (one leaf reused: its buffers keep their room between pages).
void DecodeEveryLeaf(const std::vector<std::uint8_t> &img, std::uint32_t ulPageSize, std::uint32_t ulKeyLength)
{
    static CIDX_LEAF leaf;
    for (std::size_t at = ulPageSize; at + ulPageSize <= img.size(); at += ulPageSize)
        CidxDecodeLeaf(img.data() + at, ulPageSize, ulKeyLength, ' ', &leaf);
}

// A store of this kind holding the image; one per kind for the process, so
// that each input reuses the room of the ones before.
CIDX_MEMORY_STORE &StoreOf(std::uint32_t ulPageSize, bool bPageNumbers, const std::vector<std::uint8_t> &img)
{
    static std::vector<std::unique_ptr<CIDX_MEMORY_STORE>> stores;
    CIDX_MEMORY_STORE *p = nullptr;
    for (const auto &s : stores)
        if (s->PageSize() == ulPageSize && s->PageNumbers() == bPageNumbers) p = s.get();
    if (!p) {
        if (stores.size() >= 16) stores.clear();   // page sizes come from the input
        stores.push_back(std::make_unique<CIDX_MEMORY_STORE>(ulPageSize, bPageNumbers));
        p = stores.back().get();
    }
    p->vImage.assign(img.begin(), img.end());
    return *p;
}

void Compound(const std::vector<std::uint8_t> &img, bool bJxk)
{
    if (img.size() < CIDX_HEADER_SIZE) return;
    CIDX_HEADER_INFO fi;
    if ((bJxk ? CidxCheckJxkHeader(img.data(), img.size(), &fi) : CidxCheckHeader(img.data(), img.size(), 3, &fi)) != 0)
        return;
    CIDX_MEMORY_STORE &store = StoreOf(fi.ulPageSize, bJxk, img);
    CIDX_ORDER dir;
    CdxDirectoryOrder(&store, fi, bJxk, "fuzz", &dir);
    std::uint32_t count = 0;
    CdxCountTags(&dir, &count);
    std::vector<CDX_TAG> tags;
    if (CdxLoadTags(&dir, bJxk, &tags) != 0) return;
    std::vector<std::uint32_t> decoded;   // key lengths every page was decoded with
    for (const CDX_TAG &t : tags) {
        std::string name;
        if (CdxGetTagName(&dir, t.ulHeaderPos, &name) != 0) continue;
        CIDX_ORDER o;
        CdxTagOrder(&store, t, bJxk, 0, ' ', "fuzz", &o);
        WalkCompact(o);
        if (std::find(decoded.begin(), decoded.end(), o.ulKeyLength) != decoded.end()) continue;
        decoded.push_back(o.ulKeyLength);
        DecodeEveryLeaf(img, fi.ulPageSize, o.ulKeyLength);
    }
}

void CompactIdx(const std::vector<std::uint8_t> &img)
{
    if (img.size() < CIDX_HEADER_SIZE) return;
    CIDX_HEADER_INFO fi;
    if (CidxCheckHeader(img.data(), img.size(), 3, &fi) != 0) return;
    CIDX_MEMORY_STORE &store = StoreOf(512, false, img);
    CIDX_ORDER o;
    CdxDirectoryOrder(&store, fi, false, "fuzz", &o);
    WalkCompact(o);
}

void PlainIdx(const std::vector<std::uint8_t> &img)
{
    if (img.size() < 512) return;
    IDX_HEADER_INFO info;
    if (IdxCheckHeader(img.data(), img.size(), &info) != 0) return;
    CIDX_MEMORY_STORE &store = StoreOf(512, false, img);
    CIDX_ORDER o;
    o.pStore = &store;
    o.ucBinary = 1;
    o.ulRoot = info.ulRoot;
    o.ulFreeHead = info.ulFreeHead;
    o.ulKeyLength = info.ulKeyLength;
    WalkBothWays(o, IdxGoTop, IdxNextKey, IdxGoBottom, IdxPrevKey);
    CIDX_PATH p;
    std::uint32_t r = 0;
    std::vector<std::uint8_t> key(o.ulKeyLength ? o.ulKeyLength : 1, 'K');
    bool exact = false;
    IdxSeek(&o, key.data(), o.ulKeyLength, &p, &r, &exact);
}

void Ntx(const std::uint8_t *data, std::size_t size)
{
    static const bool tables = [] {
        gstConfigParams.ulIndexTableSize = 0;
        return IdxAllocateIndexTable(8) == 0;
    }();
    if (!tables || size < NTX_PAGE_SIZE) return;
    plat::File *f = nullptr;
    std::string path;
    if (!jexfuzz::ScratchFile(data, size, &f, &path)) return;
    ntxtest::LocalOrder t;
    if (t.Open(path) != 0) return;
    t.Walk(true);
    t.Walk(false);
    const std::uint16_t kl = t.Entry().usKeyLength;
    std::vector<std::uint8_t> key(kl ? kl : 1, 'M');
    std::uint32_t r = 0;
    bool exact = false;
    t.Ops().pfnSeek(t.o, key.data(), kl, &r, &exact);
    t.Ops().pfnSeekLast(t.o, key.data(), kl, &r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2 || size > kMaxInput) return 0;
    static std::vector<std::uint8_t> img;
    img.assign(data + 1, data + size);
    switch (data[0] % 5) {
    case 0: Compound(img, false); break;
    case 1: Compound(img, true); break;
    case 2: CompactIdx(img); break;
    case 3: PlainIdx(img); break;
    default: Ntx(data + 1, size - 1); break;
    }
    return 0;
}
