// The server-copy block: what the engine builds the server's parser reads
// back field for field, and a block cut anywhere, or with a byte more, is
// refused (the server never reads past the request's data).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "client/vuk_server_copy.h"

namespace {

std::string RandomText(std::mt19937 &g, std::size_t max)
{
    std::string s(g() % (max + 1), 'x');
    for (char &c : s) c = char('a' + g() % 26);
    return s;
}

VUK_COPY_BLOCK RandomBlock(std::mt19937 &g)
{
    VUK_COPY_BLOCK b;
    b.usTableType = std::uint16_t(g() % 4);
    b.usCharType = std::uint16_t(1 + g() % 2);
    b.usLockType = std::uint16_t(g() % 2);
    b.usRights = std::uint16_t(1 + g() % 2);
    b.usCode = std::uint16_t(g());
    b.usShowDeleted = std::uint16_t(g() % 2);
    for (std::string *s : {&b.source, &b.sourceAlias, &b.dest, &b.destAlias, &b.wyx, &b.filter, &b.cursorWyx,
                           &b.indexFile, &b.tag})
        *s = RandomText(g, 40);
    // Keys are bytes: NULs inside them too.
    b.top.resize(g() % 30);
    b.bottom.resize(g() % 30);
    for (auto &c : b.top) c = std::uint8_t(g());
    for (auto &c : b.bottom) c = std::uint8_t(g());
    b.bExacts = true;
    b.ucFilterExact = std::uint8_t(g() % 2);
    b.ucWyxExact = std::uint8_t(g() % 2);
    b.ucCursorWyxExact = std::uint8_t(g() % 2);
    return b;
}

} // namespace

TEST(ServerCopyBlock, WhatIsBuiltParsesBackAndEveryCutIsRefused)
{
    std::mt19937 g(7);
    for (int i = 0; i < 300; ++i) {
        const VUK_COPY_BLOCK b = RandomBlock(g);
        const std::vector<std::uint8_t> v = VukBuildCopyBlock(b);
        VUK_COPY_BLOCK p;
        ASSERT_TRUE(VukParseCopyBlock(VUK_CALL_COPY_EXACT, v.data(), std::uint32_t(v.size()), &p));
        EXPECT_EQ(p.usTableType, b.usTableType);
        EXPECT_EQ(p.usCode, b.usCode);
        EXPECT_EQ(p.usShowDeleted, b.usShowDeleted);
        EXPECT_EQ(p.source, b.source);
        EXPECT_EQ(p.destAlias, b.destAlias);
        EXPECT_EQ(p.cursorWyx, b.cursorWyx);
        EXPECT_EQ(p.tag, b.tag);
        EXPECT_EQ(p.top, b.top);
        EXPECT_EQ(p.bottom, b.bottom);
        EXPECT_EQ(p.ucCursorWyxExact, b.ucCursorWyxExact);
        for (std::size_t n = 0; n < v.size(); ++n)
            EXPECT_FALSE(VukParseCopyBlock(VUK_CALL_COPY_EXACT, v.data(), std::uint32_t(n), &p)) << n;
        std::vector<std::uint8_t> longer = v;
        longer.push_back(0);
        EXPECT_FALSE(VukParseCopyBlock(VUK_CALL_COPY_EXACT, longer.data(), std::uint32_t(longer.size()), &p));
    }
}

// Calls 2 and 4 of older clients: the show-deleted word is 16 bits, call 2
// names no order, neither carries the exactness bytes.
TEST(ServerCopyBlock, OlderCallsHaveTheirOwnShape)
{
    std::vector<std::uint8_t> v = {1, 0, 1, 0, 0, 0, 1, 0, 2, 0, 1, 0};
    for (const char *s : {"src", "", "dst", "D", "", "A>1", ""}) v.insert(v.end(), s, s + std::strlen(s) + 1);
    VUK_COPY_BLOCK p;
    ASSERT_TRUE(VukParseCopyBlock(VUK_CALL_COPY, v.data(), std::uint32_t(v.size()), &p));
    EXPECT_EQ(p.usCode, 2);
    EXPECT_EQ(p.usShowDeleted, 1);
    EXPECT_EQ(p.filter, "A>1");
    EXPECT_FALSE(p.bExacts);
    EXPECT_FALSE(VukParseCopyBlock(VUK_CALL_COPY_ORDER, v.data(), std::uint32_t(v.size()), &p));
    EXPECT_EQ(VukNewTableCopyOption(0xFFFD), 3);
    EXPECT_EQ(VukNewTableCopyOption(2), 0);
}
