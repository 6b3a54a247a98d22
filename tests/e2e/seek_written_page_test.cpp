// A page that another connection writes whole (request 18) between a
// reader's seeks: where the server keeps pages for a file no other program
// writes (locking mode 1), the reader's next seek and its next skip must
// meet what the file now holds, never the copy kept from before: the error
// of a damaged page, the same one a table in a mode that keeps nothing
// answers, then the record a rewritten key now names, then the old answer
// once the page is written back. Two copies of one NAME table, each with
// an NTX order or a CDX tag, a reader and a writer on each: one copy in
// mode 1, one in a mode that keeps nothing, every answer compared between
// them and with the expected record.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e/cdx_support.h"
#include "e2e/name_orders.h"
#include "platform/byteorder.h"
#include "table/table_test_util.h"

using namespace jextest;
using namespace cdxe2e;

namespace {

constexpr std::uint32_t kRecords = 1500;   // names R1..R1500: a root, branch pages and leaves
constexpr std::uint16_t kKeyLength = 10;   // NAME C(10)

enum class Kind { Ntx, Cdx };

std::string Label(Kind k) { return k == Kind::Ntx ? "Ntx" : "Cdx"; }
void PrintTo(Kind k, std::ostream *os) { *os << Label(k); }

std::string Name(std::uint32_t r) { return ("R" + std::to_string(r) + std::string(kKeyLength, ' ')).substr(0, kKeyLength); }

// What a seek or a skip answered.
struct Answer {
    std::uint32_t status = 0xFFFFFFFFu, record = 0;
    bool operator==(const Answer &) const = default;
};
void PrintTo(const Answer &a, std::ostream *os) { *os << "status " << a.status << " record " << a.record; }

// One copy of the table with its order, a reader and a writer on it.
struct Copy {
    explicit Copy(std::uint16_t port) : reader(port), writer(port) {}
    std::string table, index;
    std::uint8_t mode = 1;
    WireClient reader, writer;
    std::uint16_t hReader = 0, hWriter = 0;
    std::int16_t sReader = -1, sWriter = -1;
};

class SeekWrittenPage : public ServerProcessTest<::testing::TestWithParam<Kind>> {
protected:
    std::uint8_t IndexKind() const { return GetParam() == Kind::Cdx ? 3 : 1; }
    std::int16_t Tag() const { return GetParam() == Kind::Cdx ? 0 : -1; }

    void Make(Copy &c, const std::string &name, std::uint8_t mode)
    {
        c.mode = mode;
        c.table = data_ + "/" + name + ".dbf";
        c.index = data_ + "/" + name + (GetParam() == Kind::Cdx ? ".cdx" : ".ntx");
        ASSERT_TRUE(WriteNameTable(c.table, kRecords));
        {
            WireClient b(srv_.UdpPort());
            ConnectOk(b);
            Reply r;
            std::uint16_t h = 0;
            ASSERT_TRUE(OpenTable(b, c.table, false, mode, 1, &r, &h)) << r.status;
            ASSERT_EQ(BuildNameOrder(b, h, IndexKind(), c.index), "");
            ASSERT_EQ(Status(b, RequestHeader(3, h), {}), 0u);
        }
        ASSERT_NO_FATAL_FAILURE(Open(c, c.reader, &c.hReader, &c.sReader));
        ASSERT_NO_FATAL_FAILURE(Open(c, c.writer, &c.hWriter, &c.sWriter));
    }
    void Open(Copy &c, WireClient &w, std::uint16_t *h, std::int16_t *slot)
    {
        ConnectOk(w);
        Reply r;
        ASSERT_TRUE(OpenShared(w, c.table, c.mode, 1, &r, h)) << r.status;
        Bytes hd = RequestHeader(8, *h);
        PutLe16(hd, 3, 1);
        hd[7] = IndexKind();
        Bytes d(c.index.begin(), c.index.end());
        d.push_back(0);
        ASSERT_EQ(Status(w, hd, d, &r), 0u);
        *slot = std::int16_t(GetLe16(r.header, 4));
    }

    Answer SeekName(Copy &c, std::uint32_t r)
    {
        const std::string k = Name(r);
        const SeekResult s = Seek(c.reader, c.hReader, c.sReader, Tag(), Bytes(k.begin(), k.end()));
        return Answer{s.status, s.found ? s.record : 0};
    }
    // Request 23 of one from the reader's current record (no key: the
    // descent the seek left is stepped on).
    Answer Next(Copy &c, std::uint32_t from)
    {
        Bytes h = OrderRequest(23, c.hReader, c.sReader, Tag());
        h[7] = ' ';
        PutLe32(h, 8, 1);
        PutLe32(h, 12, from);
        Reply r;
        Answer a;
        if (!c.reader.Request(h, {}, &r)) return a;
        a.status = r.status;
        if (r.header.size() >= 12) a.record = GetLe32(r.header, 8);
        return a;
    }
    std::uint32_t WritePage(Copy &c, std::uint32_t pos, const Bytes &page)
    {
        Bytes h = OrderRequest(18, c.hWriter, c.sWriter, 0);
        PutLe32(h, 5, pos);
        return Status(c.writer, h, page);
    }

    // The pages the test rewrites, as the file holds them: the NTX leaf
    // holding the name's key (and where its record number lies), or every
    // leaf of the CDX tag.
    struct Target {
        std::vector<std::uint32_t> pages;
        std::vector<Bytes> bytes;
        std::uint32_t recordAt = 0;   // NTX: offset in the page of the key's record number
    };
    Target Find(Copy &c, std::uint32_t r)
    {
        const Bytes f = tabletest::ReadBytes(c.index);
        Target t;
        if (GetParam() == Kind::Ntx) {
            const std::uint32_t m = plat::GetU16(f.data() + 18), kl = plat::GetU16(f.data() + 14);
            const std::string want = Name(r);
            for (std::uint32_t at = 1024; at + 1024 <= f.size(); at += 1024) {
                const std::uint8_t *p = f.data() + at;
                const std::uint32_t n = plat::GetU16(p);
                if (n == 0 || n > m || plat::GetU32(p + plat::GetU16(p + 2)) != 0) continue;   // leaves only
                for (std::uint32_t i = 0; i < n; ++i) {
                    const std::uint32_t s = plat::GetU16(p + 2 + 2 * i);
                    if (std::string(reinterpret_cast<const char *>(p + s + 8), kl) != want) continue;
                    t.pages.push_back(at);
                    t.bytes.emplace_back(p, p + 1024);
                    t.recordAt = s + 4;
                }
            }
            return t;
        }
        // Leaves of the tag: the pages after the tag's header whose
        // attributes mark a leaf, the directory's root apart.
        const TagHeader h = ReadTag(c.writer, c.hWriter, c.sWriter, 0);
        const std::uint32_t dirRoot = plat::GetU32(f.data());
        for (std::uint32_t at = 1024; at + 512 <= f.size(); at += 512) {
            if (at == dirRoot || (at >= h.position && at < h.position + 1024)) continue;
            if (plat::GetU16(f.data() + at) & 2) {
                t.pages.push_back(at);
                t.bytes.emplace_back(f.begin() + at, f.begin() + at + 512);
            }
        }
        return t;
    }
};

TEST_P(SeekWrittenPage, TheNextSeekAndSkipMeetTheBytesWrittenNotTheKeptCopy)
{
    ASSERT_NO_FATAL_FAILURE(StartWithData());
    Copy kept(srv_.UdpPort()), plain(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Make(kept, "kept", 1));
    ASSERT_NO_FATAL_FAILURE(Make(plain, "plain", GetParam() == Kind::Cdx ? 3 : 2));
    // R700 and, next in key order, R701.
    const std::uint32_t name = 700, next = 701, other = 1499;
    auto both = [&](const char *when, auto ask, const Answer &want) {
        const Answer a = ask(kept), b = ask(plain);
        EXPECT_EQ(a, b) << when << ": kept pages against none kept";
        if (want.status == 0xFFFFFFFFu) {
            EXPECT_NE(a.status, 0u) << when;
        } else {
            EXPECT_EQ(a, want) << when;
        }
    };
    auto seek = [&](Copy &c) { return SeekName(c, name); };
    auto step = [&](Copy &c) {
        const Answer s = SeekName(c, name);
        return s.status ? s : Next(c, s.record);
    };
    // Twice before any write: the second seek finds its pages kept.
    both("first seek", seek, Answer{0, name});
    both("seek from kept pages", seek, Answer{0, name});
    both("skip from kept pages", step, Answer{0, next});

    Target tk = Find(kept, name), tp = Find(plain, name);
    ASSERT_FALSE(tk.pages.empty());
    ASSERT_EQ(tk.pages, tp.pages);
    ASSERT_EQ(tk.bytes, tp.bytes);

    // Damaged: an NTX leaf's count above the page's room, a CDX leaf's key
    // count beyond its page. The kept copy must not answer; the skip from
    // the descent the seek left must not step through it either.
    both("seek from kept pages", seek, Answer{0, name});
    for (std::size_t i = 0; i < tk.pages.size(); ++i) {
        Bytes bad = tk.bytes[i];
        plat::PutU16(bad.data() + (GetParam() == Kind::Ntx ? 0 : 2), 0xFFFF);
        ASSERT_EQ(WritePage(kept, tk.pages[i], bad), 0u);
        ASSERT_EQ(WritePage(plain, tp.pages[i], bad), 0u);
    }
    both("skip after the page was damaged", [&](Copy &c) { return Next(c, name); }, Answer{});
    both("seek after the page was damaged", seek, Answer{});

    if (GetParam() == Kind::Ntx) {
        // The key now names another record.
        Bytes moved = tk.bytes[0];
        plat::PutU32(moved.data() + tk.recordAt, other);
        ASSERT_EQ(WritePage(kept, tk.pages[0], moved), 0u);
        ASSERT_EQ(WritePage(plain, tp.pages[0], moved), 0u);
        both("seek after the record was rewritten", seek, Answer{0, other});
        both("seek again after the record was rewritten", seek, Answer{0, other});
    }
    // Written back: the first answers again.
    for (std::size_t i = 0; i < tk.pages.size(); ++i) {
        ASSERT_EQ(WritePage(kept, tk.pages[i], tk.bytes[i]), 0u);
        ASSERT_EQ(WritePage(plain, tp.pages[i], tp.bytes[i]), 0u);
    }
    both("seek after the page was written back", seek, Answer{0, name});
    both("skip after the page was written back", step, Answer{0, next});
}

INSTANTIATE_TEST_SUITE_P(Kinds, SeekWrittenPage, ::testing::Values(Kind::Ntx, Kind::Cdx),
                         [](const auto &i) { return Label(i.param); });

} // namespace
