// Unpacking the packed field list of JXB create requests.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "client/vuk_fields.h"
#include "platform/byteorder.h"

namespace {

// The finished list is 34 bytes: the size byte, then 9 + 9 for "Customer" with its NUL and 9 + 6
// for "Price" with its NUL. F counts the fixed part of an entry and leaves the name out.
std::vector<std::uint8_t> List()
{
    // F = 9: type, u32 length, decimals, two more attribute bytes, name.
    std::vector<std::uint8_t> b = {9};
    auto add = [&](std::uint16_t type, std::uint32_t length, std::uint8_t dec, const char *name) {
        std::uint8_t e[9] = {};
        plat::PutU16(e, type);
        plat::PutU32(e + 2, length);
        e[6] = dec;
        // Entry byte 7 is attribute byte 5, since the attributes start behind the two type bytes.
        // The marker shows that bytes past the decimals are carried over; entry byte 8 stays 0.
        e[7] = 0xAB;
        b.insert(b.end(), e, e + 9);
        b.insert(b.end(), name, name + std::strlen(name) + 1);
    };
    add(4, 30, 0, "Customer");
    add(10, 8, 2, "Price");
    return b;
}

} // namespace

TEST(VukFields, UnpacksEntriesWithRunningOffsets)
{
    const std::vector<std::uint8_t> list = List();
    const std::uint8_t *p = list.data() + 1;
    const std::uint8_t *end = list.data() + list.size();
    std::uint32_t offset = 5;
    // d is left uninitialised, so the 0 expected at attribute byte 7 has to be written by the
    // call. With F = 9 the entry fills attribute bytes 0 to 6.
    std::uint8_t d[VUK_FIELD_DESCRIPTOR_SIZE];
    ASSERT_TRUE(VukUnpackFieldDescriptorBounded(list.data(), &p, end, &offset, d));
    EXPECT_STREQ(reinterpret_cast<const char *>(d), "Customer");
    EXPECT_EQ(plat::GetU16(d + VUK_FIELD_TYPE_OFFSET), 4);
    EXPECT_EQ(plat::GetU32(d + VUK_FIELD_RECORD_OFFSET), 5u);
    EXPECT_EQ(plat::GetU32(d + VUK_FIELD_ATTRIBUTES), 30u);
    EXPECT_EQ(d[VUK_FIELD_ATTRIBUTES + 5], 0xAB) << "every attribute byte is copied";
    EXPECT_EQ(d[VUK_FIELD_ATTRIBUTES + 7], 0) << "nothing past F - 2 attribute bytes";
    // The start of 5 plus the length of 30 gives the record offset of the next field.
    EXPECT_EQ(offset, 35u);
    ASSERT_TRUE(VukUnpackFieldDescriptorBounded(list.data(), &p, end, &offset, d));
    EXPECT_EQ(d[VUK_FIELD_ATTRIBUTES + 4], 2);
    EXPECT_EQ(plat::GetU32(d + VUK_FIELD_RECORD_OFFSET), 35u);
    EXPECT_EQ(p, end);
    EXPECT_FALSE(VukUnpackFieldDescriptorBounded(list.data(), &p, end, &offset, d)) << "nothing left";

    // The trusted form gives the same descriptors, and works without an offset.
    const std::uint8_t *q = list.data() + 1;
    std::uint8_t e[VUK_FIELD_DESCRIPTOR_SIZE];
    // Both forms run without an offset, and the comparison below covers the whole descriptor, so
    // the record offset and the unused tail must agree as well.
    VukUnpackFieldDescriptor(list.data(), &q, nullptr, e);
    p = list.data() + 1;
    ASSERT_TRUE(VukUnpackFieldDescriptorBounded(list.data(), &p, end, nullptr, d));
    EXPECT_EQ(0, std::memcmp(d, e, sizeof d));
    EXPECT_EQ(p, q);
}

TEST(VukFields, BoundedFormRefusesWhatDoesNotFit)
{
    const std::vector<std::uint8_t> list = List();
    std::uint8_t d[VUK_FIELD_DESCRIPTOR_SIZE];
    struct Case {
        const char *what;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"name without its NUL", std::vector<std::uint8_t>(list.begin(), list.begin() + 1 + 9 + 8)},
        {"entry cut inside its attributes", std::vector<std::uint8_t>(list.begin(), list.begin() + 5)},
        {"size byte too small for type and length", [&] { auto b = list; b[0] = 5; return b; }()},
        {"size byte spilling past the descriptor", [&] { auto b = list; b[0] = 70; return b; }()},
        {"name of 129 characters", [] {
             // The name and its NUL are both present here, so it is the length of the name that
             // gets the entry refused.
             std::vector<std::uint8_t> b = {9, 4, 0, 1, 0, 0, 0, 0, 0, 0};
             b.insert(b.end(), 129, 'n');
             b.push_back(0);
             return b;
         }()},
    };
    for (const Case &c : cases) {
        const std::uint8_t *p = c.bytes.data() + 1;
        std::uint32_t offset = 5;
        // The fill makes d[0] nonzero, so the 0 checked below proves that a refusal writes an
        // empty name, while the cursor and the offset stay put.
        std::memset(d, 0x77, sizeof d);
        EXPECT_FALSE(VukUnpackFieldDescriptorBounded(c.bytes.data(), &p, c.bytes.data() + c.bytes.size(), &offset, d))
            << c.what;
        EXPECT_EQ(p, c.bytes.data() + 1) << c.what;
        EXPECT_EQ(offset, 5u) << c.what;
        EXPECT_EQ(d[0], 0) << c.what;
    }
}
