/*
 * Puts known values through the byte-order helpers and checks where single bytes land, then that
 * the matching getter reads the same value back.
 */
#include "platform/byteorder.h"
#include <gtest/gtest.h>

TEST(ByteOrder, LittleAndBigEndianRoundTrip)
{
    std::uint8_t b[8] = {};
    plat::PutU32(b, 0x11223344u);
    EXPECT_EQ(b[0], 0x44);
    EXPECT_EQ(b[3], 0x11);
    EXPECT_EQ(plat::GetU32(b), 0x11223344u);
    plat::PutU32BE(b, 0x11223344u);
    EXPECT_EQ(b[0], 0x11);
    EXPECT_EQ(plat::GetU32BE(b), 0x11223344u);
    plat::PutF64(b, -2.5);
    EXPECT_EQ(plat::GetF64(b), -2.5);
    plat::PutU16(b, 0xBEEF);
    EXPECT_EQ(plat::GetI16(b), std::int16_t(0xBEEF));
}
