// Damaged pages of small valid NTX and CDX files, read the way a server
// reads a file no other program writes (the entry's kept pages, the work
// area's checked page, the store's kept pages and decoded leaves) and, side
// by side, the way it reads a shared file (every page from the file, no
// copy kept). Both must answer every seek, skip, key read and leaf walk
// alike: the same error, the same record, the same key. A page another
// connection writes meanwhile (request 18), a key it adds or removes and a
// header it writes back (request 16) go to both files; a copy kept from
// before the write must not answer after it.
//
// An input: the kind (ascending NTX, descending NTX with equal keys, a tag
// of a CDX), then up to eight bytes set in the file's pages, then the
// operations, each a byte and its arguments.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/scratch_file.h"
#include "index/cdx_kind.h"
#include "index/index_file.h"
#include "index/index_kinds.h"
#include "index/ntx.h"
#include "index/ntx_test_util.h"
#include "platform/byteorder.h"
#include "runtime/config.h"

namespace {

constexpr std::size_t kMaxOps = 48;
constexpr std::size_t kMaxPatches = 8;
constexpr std::uint32_t kMaxWalk = 64;   // keys of one leaf walk looked at
constexpr std::uint32_t kLockScheme = 1; // server only: the entry may keep pages

std::vector<std::uint8_t> ReadFixture(const char *pszName)
{
    std::ifstream in(std::string(JEX_FIXTURES_DIR) + "/" + pszName, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

bool WriteAll(const std::string &path, const std::vector<std::uint8_t> &img)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(img.data()), std::streamsize(img.size()));
    return bool(out);
}

// One order on one open file: its own descent, record and (or no) page
// cache, as one work area has them.
class Side {
public:
    Side() = default;
    Side(const Side &) = delete;
    Side &operator=(const Side &) = delete;
    ~Side() { Close(); }

    INTERNAL_ERROR Open(const std::string &path, std::uint8_t ucKind, std::int16_t sTag, bool bKept)
    {
        Close();
        if (const INTERNAL_ERROR e = IndexOpenFile(path.c_str(), false, false, kLockScheme, &ulEntry_, ucKind, false, 0))
            return e;
        INDEX_ENTRY &e = gpstIndexTable[ulEntry_];
        // The usual path: what a file that other programs may write gets.
        if (!bKept) e.astSharedPages.clear();
        reader_.Bind(ulEntry_, sTag, bKept);
        writer_.Bind(ulEntry_, sTag, bKept);
        return 0;
    }
    void Close()
    {
        if (ulEntry_) (void)IndexCloseFile(ulEntry_);
        ulEntry_ = 0;
    }
    const INDEX_KIND_OPS &Ops() const { return *IndexKindOps(Entry().ucIndexType); }
    INDEX_ENTRY &Entry() const { return gpstIndexTable[ulEntry_]; }

    struct ORDER {
        void Bind(std::uint32_t ulEntry, std::int16_t sTag, bool bCache)
        {
            cache = INDEX_PAGE_CACHE{0xFFFFFFFFu, buffer, sizeof buffer, 0, 0};
            descent = INDEX_DESCENT{};
            descent.usDepth = INDEX_DEPTH_NONE;
            ulRecord = 0;
            o = INDEX_ORDER{};
            o.ulEntry = ulEntry;
            o.pstEntry = &gpstIndexTable[ulEntry];
            o.sTag = sTag;
            o.pstDescent = &descent;
            o.pstCache = bCache ? &cache : nullptr;
            o.pulRecord = &ulRecord;
        }
        INDEX_ORDER o;
        INDEX_DESCENT descent{};
        INDEX_PAGE_CACHE cache{};
        std::uint32_t ulRecord = 0;
        std::uint8_t buffer[1024] = {};
    };
    ORDER reader_;   // the connection whose reads are compared
    ORDER writer_;   // another connection, which writes pages

private:
    std::uint32_t ulEntry_ = 0;
};

// What one operation answered.
struct ANSWER {
    INTERNAL_ERROR e = 0;
    std::uint32_t r = 0;
    bool bExact = false;
    std::vector<std::uint8_t> key;
    std::vector<std::uint32_t> walk;
    bool operator==(const ANSWER &) const = default;
};

void Report(const char *pszWhat, std::size_t nOp, const ANSWER &a, const ANSWER &b)
{
    std::fprintf(stderr, "operation %zu (%s): kept copies answered %u record %u exact %d keys %zu walk %zu, "
                         "the file answered %u record %u exact %d keys %zu walk %zu\n",
                 nOp, pszWhat, a.e, a.r, int(a.bExact), a.key.size(), a.walk.size(), b.e, b.r, int(b.bExact),
                 b.key.size(), b.walk.size());
    std::abort();
}

struct BASE {
    std::uint8_t ucKind = INDEX_TYPE_NTX;
    std::uint32_t ulPageSize = NTX_PAGE_SIZE;
    std::uint32_t ulFirstPage = 1;     // pages before it (headers) are left whole
    std::vector<std::uint8_t> img;
    std::vector<std::int16_t> tags;    // -1: the single order
    std::vector<std::vector<std::vector<std::uint8_t>>> keys;   // the keys of each order, in order
};

// Keys of the order of a sound file, in order (the seeks' keys).
std::vector<std::vector<std::uint8_t>> KeysOf(Side &s)
{
    std::vector<std::vector<std::uint8_t>> v;
    Side::ORDER &o = s.reader_;
    const std::uint16_t kl = s.Ops().pfnKeyLength(s.Entry(), o.o.sTag);
    std::uint32_t r = 0;
    if (s.Ops().pfnGoTop(o.o, &r) != 0) return v;
    while (r != 0 && v.size() < 100000) {
        std::vector<std::uint8_t> k(kl);
        if (s.Ops().pfnCurrentKey(o.o, k.data()) != 0) break;
        v.push_back(k);
        if (s.Ops().pfnSkip(o.o, r, 1, nullptr, &r) != 0) break;
    }
    return v;
}

// A descending order whose keys repeat, built by inserts.
std::vector<std::uint8_t> DescendingNtx(const std::string &dir)
{
    ntxtest::NtxShape shape;
    shape.bDescending = true;
    shape.usKeyLength = 8;
    const std::string path = dir + "/built.ntx";
    if (!WriteAll(path, ntxtest::EmptyNtxImage(shape))) std::abort();
    {
        ntxtest::LocalOrder t;
        if (t.Open(path) != 0) std::abort();
        // Three records a key, inserted out of key order.
        for (std::uint32_t i = 0; i < 420; ++i) {
            const std::uint32_t v = (i * 37) % 140;
            char k[16];
            std::snprintf(k, sizeof k, "K%04u", v);
            if (t.Insert(k, i + 1) != 0) std::abort();
        }
    }
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

std::vector<BASE> &Bases()
{
    static std::vector<BASE> bases = [] {
        gstConfigParams.ulIndexTableSize = 0;
        if (IdxAllocateIndexTable(8) != 0) std::abort();
        // The error log goes nowhere (see ScratchFile).
        plat::File *f = nullptr;
        std::string unused;
        const std::uint8_t none = 0;
        if (!jexfuzz::ScratchFile(&none, 1, &f, &unused)) std::abort();
        const std::string dir = jexfuzz::ScratchFolder("kept_pages");
        std::vector<BASE> v(3);
        v[0].img = ReadFixture("tntx_name.ntx");
        v[0].tags = {-1};
        v[1].img = DescendingNtx(dir);
        v[1].tags = {-1};
        v[2].ucKind = INDEX_TYPE_CDX;
        v[2].ulPageSize = 512;
        v[2].ulFirstPage = 2;
        v[2].img = ReadFixture("tcdx.cdx");
        v[2].tags = {0, 1, 2};
        for (BASE &b : v) {
            if (b.img.empty()) std::abort();
            const std::string path = dir + "/keys.idx";
            for (std::int16_t tag : b.tags) {
                if (!WriteAll(path, b.img)) std::abort();
                Side s;
                if (s.Open(path, b.ucKind, tag, false) != 0) std::abort();
                b.keys.push_back(KeysOf(s));
                if (b.keys.back().empty()) std::abort();
            }
        }
        return v;
    }();
    return bases;
}

const std::string &Folder()
{
    static const std::string dir = jexfuzz::ScratchFolder("kept_pages_run");
    return dir;
}

// Reads the input from the front.
class INPUT {
public:
    INPUT(const std::uint8_t *p, std::size_t n) : p_(p), n_(n) {}
    bool Empty() const { return at_ >= n_; }
    std::uint8_t U8() { return at_ < n_ ? p_[at_++] : 0; }
    std::uint16_t U16()
    {
        const std::uint16_t lo = U8();
        return std::uint16_t(lo | (U8() << 8));
    }

private:
    const std::uint8_t *p_;
    std::size_t n_;
    std::size_t at_ = 0;
};

// One byte set in a page after the headers.
struct PATCH {
    std::uint32_t ulAt;
    std::uint8_t ucValue;
};

PATCH ReadPatch(INPUT &in, const BASE &b)
{
    const std::uint32_t ulPages = std::uint32_t(b.img.size() / b.ulPageSize);
    const std::uint32_t ulPage = b.ulFirstPage + in.U8() % (ulPages - b.ulFirstPage);
    const std::uint32_t ulAt = ulPage * b.ulPageSize + in.U16() % b.ulPageSize;
    return PATCH{ulAt, in.U8()};
}

// Another connection writes the page holding the byte, as request 18 does.
INTERNAL_ERROR WritePageAsAnother(Side &s, const BASE &b, const PATCH &p)
{
    const std::uint32_t ulPos = p.ulAt / b.ulPageSize * b.ulPageSize;
    std::vector<std::uint8_t> page(b.ulPageSize);
    INDEX_ENTRY &e = s.Entry();
    if (const INTERNAL_ERROR err = IndexReadAt(e, 0, page.data(), b.ulPageSize, ulPos)) return err;
    page[p.ulAt - ulPos] = p.ucValue;
    INDEX_ORDER &o = s.writer_.o;
    const INTERNAL_ERROR err =
        b.ucKind == INDEX_TYPE_NTX ? IndexWriteNtxPage(o, page.data(), ulPos) : CdxKindWritePage(o, page.data(), ulPos);
    IndexDropCache(o.pstCache);
    IndexDescentDrop(o);
    return err;
}

ANSWER Run(Side &s, std::uint8_t ucOp, INPUT &args, const BASE &b, std::size_t nTag)
{
    ANSWER a;
    const INDEX_KIND_OPS &ops = s.Ops();
    INDEX_ORDER &o = s.reader_.o;
    const std::vector<std::vector<std::uint8_t>> &keys = b.keys[nTag];
    const std::uint16_t kl = ops.pfnKeyLength(s.Entry(), o.sTag);
    switch (ucOp) {
    case 0: a.e = ops.pfnGoTop(o, &a.r); break;
    case 1: a.e = ops.pfnGoBottom(o, &a.r); break;
    case 2:
    case 3:
    case 4: {
        // One step either way, or a count of up to a page's keys.
        const std::int32_t n = ucOp == 2 ? 1 : ucOp == 3 ? -1 : std::int32_t(std::int8_t(args.U8()));
        a.e = ops.pfnSkip(o, *o.pulRecord, n, nullptr, &a.r);
        break;
    }
    case 5:
    case 6: {
        // A key of the file, cut short or changed in its last byte.
        // (A damaged tag header may give another key length than the sound file.)
        std::vector<std::uint8_t> k = keys[args.U16() % keys.size()];
        k.resize(std::max<std::size_t>(kl, 1), ' ');
        const std::uint8_t ucHow = args.U8();
        std::uint16_t usLen = kl;
        if (kl && (ucHow & 0x80)) usLen = std::uint16_t(1 + ucHow % kl);
        if (usLen && (ucHow & 0x40)) k[usLen - 1] = std::uint8_t(k[usLen - 1] + (ucHow & 0x3F) - 0x20);
        if (ucOp == 5) a.e = ops.pfnSeek(o, k.data(), usLen, &a.r, &a.bExact);
        else a.e = ops.pfnSeekLast(o, k.data(), usLen, &a.r);
        break;
    }
    case 7:
        a.key.assign(std::max<std::size_t>(kl, 1), 0);
        a.e = ops.pfnCurrentKey(o, a.key.data());
        if (a.e) a.key.clear();
        break;
    case 8: {
        // A step from a descent dropped: the order finds the record again by its key.
        const bool bForward = args.U8() & 1;
        std::vector<std::uint8_t> k(std::max<std::size_t>(kl, 1), 0);
        const std::uint32_t r = *o.pulRecord;
        if (ops.pfnCurrentKey(o, k.data()) != 0) {
            k = keys[r % keys.size()];
            k.resize(std::max<std::size_t>(kl, 1), ' ');
        }
        IndexDescentDrop(o);
        a.e = ops.pfnSkip(o, r, bForward ? 1 : -1, k.data(), &a.r);
        break;
    }
    case 9: {
        // Where a read-ahead refills from: the keys along the leaves.
        struct WALK {
            std::vector<std::uint32_t> *pv;
        } w{&a.walk};
        a.e = IndexLeafWalk(
            o, *o.pulRecord,
            [](void *pv, const std::uint8_t *, std::uint32_t r) {
                auto &v = *static_cast<WALK *>(pv)->pv;
                v.push_back(r);
                return v.size() < kMaxWalk;
            },
            &w);
        break;
    }
    case 10: {
        const PATCH p = ReadPatch(args, b);
        a.e = WritePageAsAnother(s, b, p);
        break;
    }
    case 13: {
        // Another connection writes the header back with one byte changed
        // (request 16): the key length, the root, the counter may change.
        const std::uint32_t ulLen = ops.ulHeaderLength;
        const std::uint16_t usAt = args.U16();
        const std::uint8_t ucValue = args.U8();
        std::vector<std::uint8_t> h(ulLen ? ulLen : 1);
        if (!ops.pfnWriteHeader || !ulLen) break;
        if ((a.e = IndexReadAt(s.Entry(), 0, h.data(), ulLen, 0)) != 0) break;
        h[usAt % ulLen] = ucValue;
        INDEX_ORDER &w = s.writer_.o;
        a.e = ops.pfnWriteHeader(w, h.data(), ulLen);
        IndexDropCache(w.pstCache);
        break;
    }
    default: {
        // Another connection adds or removes a key (pages split, merge,
        // leave the free chain, and the change counter rises).
        std::vector<std::uint8_t> k = keys[args.U16() % keys.size()];
        k.resize(std::max<std::size_t>(kl, 1), ' ');
        const std::uint8_t ucHow = args.U8();
        if (kl && (ucHow & 0x80)) k[ucHow % kl] = std::uint8_t(k[ucHow % kl] + 1);
        const std::uint32_t r = 1 + args.U16() % 1200;
        INDEX_ORDER &w = s.writer_.o;
        bool bDone = false;
        a.e = ucOp == 11 ? ops.pfnInsertKey(w, k.data(), r, ' ', 0, &bDone) : ops.pfnDeleteKey(w, k.data(), r, 0, &bDone);
        a.bExact = bDone;
        break;
    }
    }
    return a;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2) return 0;
    std::vector<BASE> &bases = Bases();
    INPUT in(data, size);
    const std::uint8_t ucWhich = in.U8();
    const BASE &b = bases[ucWhich % bases.size()];
    const std::size_t nTag = (ucWhich / bases.size()) % b.tags.size();
    std::vector<std::uint8_t> img = b.img;
    const std::size_t nPatches = in.U8() % (kMaxPatches + 1);
    for (std::size_t i = 0; i < nPatches; ++i) {
        const PATCH p = ReadPatch(in, b);
        img[p.ulAt] = p.ucValue;
    }
    const std::string kept = Folder() + "/kept.idx", plain = Folder() + "/plain.idx";
    if (!WriteAll(kept, img) || !WriteAll(plain, img)) std::abort();
    Side a, f;
    const INTERNAL_ERROR ea = a.Open(kept, b.ucKind, b.tags[nTag], true);
    const INTERNAL_ERROR ef = f.Open(plain, b.ucKind, b.tags[nTag], false);
    if (ea != ef) {
        ANSWER x, y;
        x.e = ea;
        y.e = ef;
        Report("open", 0, x, y);
    }
    if (ea) return 0;
    static const char *const kNames[] = {"top", "bottom", "next", "previous", "skip", "seek", "seek last",
                                         "current key", "step found again", "leaf walk", "page written",
                                         "key added",   "key removed", "header written"};
    for (std::size_t n = 0; n < kMaxOps && !in.Empty(); ++n) {
        const std::uint8_t ucOp = in.U8() % 14;
        // Both sides take the same arguments.
        INPUT args = in;
        const ANSWER x = Run(a, ucOp, args, b, nTag);
        const ANSWER y = Run(f, ucOp, in, b, nTag);
        if (!(x == y)) Report(kNames[ucOp], n, x, y);
    }
    return 0;
}
