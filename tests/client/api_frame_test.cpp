// The export frame's pointer checks against real mappings: ranges that end
// in a page without access, read-only pages, page and batch boundaries, and
// texts whose NUL lies past the limit or past the mapping; checked against
// a byte-by-byte model of the same mappings.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include "client/api_engine.h"
#include "client/api_frame.h"

namespace {

// Pages: readable-writable, read-only, no access, readable-writable ... in a
// repeating pattern, so a range can cross every kind of boundary.
class Mapping {
public:
    static constexpr int kPages = 200;
    enum Access { RW, RO, NONE };
    Mapping()
    {
        page_ = std::size_t(sysconf(_SC_PAGESIZE));
        base_ = static_cast<unsigned char *>(
            mmap(nullptr, page_ * kPages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        std::memset(base_, 'a', page_ * kPages);
        for (int i = 0; i < kPages; ++i) {
            // Long runs of writable pages (more than one probe batch), then one
            // inaccessible and one read-only page.
            const Access a = i % 80 == 78 ? NONE : i % 80 == 79 ? RO : RW;
            access_.push_back(a);
            if (a != RW) mprotect(base_ + page_ * std::size_t(i), page_, a == RO ? PROT_READ : PROT_NONE);
        }
    }
    ~Mapping() { munmap(base_, page_ * kPages); }
    unsigned char *At(std::size_t off) { return base_ + off; }
    std::size_t Size() const { return page_ * kPages; }
    bool ModelRead(std::size_t off, std::size_t n) const
    {
        for (std::size_t i = off / page_; n && i <= (off + n - 1) / page_; ++i)
            if (access_[i] == NONE) return false;
        return true;
    }
    bool ModelWrite(std::size_t off, std::size_t n) const
    {
        for (std::size_t i = off / page_; n && i <= (off + n - 1) / page_; ++i)
            if (access_[i] != RW) return false;
        return true;
    }
    std::size_t page_ = 0;

private:
    unsigned char *base_ = nullptr;
    std::vector<Access> access_;
};

TEST(ApiFramePointers, RangesAgreeWithTheMappings)
{
    Mapping m;
    std::mt19937 rng(40);
    for (int k = 0; k < 3000; ++k) {
        const std::size_t off = rng() % m.Size();
        const std::size_t n = std::min<std::size_t>(rng() % (m.page_ * 90), m.Size() - off);
        SCOPED_TRACE("offset " + std::to_string(off) + " length " + std::to_string(n));
        EXPECT_EQ(VukCanRead(m.At(off), n), m.ModelRead(off, n));
        EXPECT_EQ(VukCanWrite(m.At(off), n), m.ModelWrite(off, n));
    }
}

TEST(ApiFramePointers, WriteProbeLeavesTheBytesAsTheyWere)
{
    Mapping m;
    unsigned char *p = m.At(10);
    for (int i = 0; i < 5000; ++i) p[i] = static_cast<unsigned char>(i * 7);
    ASSERT_TRUE(VukCanWrite(p, 5000));
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(p[i], static_cast<unsigned char>(i * 7));
}

TEST(ApiFramePointers, NullAndEmptyRanges)
{
    EXPECT_TRUE(VukCanRead(nullptr, 0));
    EXPECT_TRUE(VukCanWrite(nullptr, 0));
    EXPECT_FALSE(VukCanRead(nullptr, 1));
    EXPECT_FALSE(VukCanWrite(nullptr, 1));
    EXPECT_FALSE(VukCanReadString(nullptr));
    // A range that wraps the address space.
    EXPECT_FALSE(VukCanRead(reinterpret_cast<void *>(~std::uintptr_t(0) - 4), 16));
}

TEST(ApiFramePointers, TextsReadToTheirNulWithinTheLimit)
{
    Mapping m;
    const std::size_t page = m.page_;
    // The NUL as the last byte before the inaccessible page 78.
    unsigned char *end = m.At(78 * page);
    struct Case {
        std::size_t length;
        std::uint32_t max;
        bool ok;
    } cases[] = {
        {0, 5000, true},      {1, 5000, true},   {4999, 5000, true}, {5000, 5000, true},
        {5001, 5000, false},  {10, 10, true},    {11, 10, false},
    };
    for (const Case &c : cases) {
        unsigned char *p = end - c.length - 1;
        std::memset(p, 'x', c.length);
        p[c.length] = 0;
        EXPECT_EQ(VukCanReadString(reinterpret_cast<char *>(p), c.max), c.ok) << c.length << " of " << c.max;
        p[c.length] = 'x';
    }
    // No NUL before the inaccessible page: refused, not read past.
    std::memset(end - 100, 'x', 100);
    EXPECT_FALSE(VukCanReadString(reinterpret_cast<char *>(end - 100), 5000));
    // A text in a read-only page is readable.
    unsigned char *ro = m.At(79 * page);
    EXPECT_FALSE(VukCanReadString(reinterpret_cast<char *>(ro), 100)) << "no NUL in 101 bytes";
    ro[page + 5] = 0;
    EXPECT_TRUE(VukCanReadString(reinterpret_cast<char *>(ro + page - 10), 5000)) << "its NUL in the next page";
}

TEST(ApiEngineEntries, ThreadObjectsAndCacheTrimOfTheSqlEngine)
{
    EXPECT_EQ(VukCheckThreadObjects(), 0u);
    JexClearLastError();
    EXPECT_EQ(VukTrimTableCache(0, 5), 5024u);
    EXPECT_EQ(VukTrimTableCache(0xFFFFFFFFu, 5), 5024u);
    std::uint32_t code = 0;
    JexGetLastError(&code, nullptr, nullptr);
    EXPECT_EQ(code, 5018u) << "the tag check's own code is recorded";
    JexClearLastError();
}

} // namespace
