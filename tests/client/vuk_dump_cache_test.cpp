// The dictionary cache notice as the bridge sends it to the served
// connection: database values in the header (set command 30), database
// texts as data, and a user's values as the name, its NUL and the value
// (set command 31) with the name's length in the header; a removed user
// sends the name alone.
#include <gtest/gtest.h>

#include <string>

#include "client/vuk_connection.h"
#include "client/vuk_object.h"
#include "client/vuk_table.h"
#include "platform/byteorder.h"
#include "served_connection.h"

namespace {

class DumpCache : public ServedConnection {
protected:
    void SetUp() override
    {
        ServedConnection::SetUp();
        PutRequest(kServed, 38, 1, {}, 8);
    }
};

TEST_F(DumpCache, EachCodeTravelsInItsForm)
{
    struct Case {
        std::uint16_t code;
        const char *name;
        std::uint16_t value;
        std::string buffer;
        std::uint8_t sub;
        std::uint16_t word6;   // header bytes 6-7
        std::string data;
    };
    const std::string block("\x01\x02\x00\x03", 4);
    const std::vector<Case> cases = {
        {103, nullptr, 1, "", 30, 1, ""},
        {104, nullptr, 0, "", 30, 0, ""},
        {107, nullptr, 1, "", 30, 1, ""},
        {108, nullptr, 2, "", 30, 2, ""},
        {109, nullptr, 7, "", 30, 7, ""},
        {113, nullptr, 1, "", 30, 1, ""},
        {114, nullptr, 0, std::string("closed\0", 7), 30, 7, std::string("closed\0", 7)},
        {118, nullptr, 0, std::string("x\0", 2), 30, 2, std::string("x\0", 2)},
        {1101, "bob", 0, block, 31, 3, std::string("bob\0", 4) + block},
        {6908, "JEXSYS", 0, std::string("\x01\x00", 2), 31, 6, std::string("JEXSYS\0\x01\x00", 9)},
        {6935, "al", 0, std::string("\x00\x00", 2), 31, 2, std::string("al\0\x00\x00", 5)},
        {6902, "gone", 0, block, 31, 4, std::string("gone\0", 5)},
    };
    CCONNECTION *c = VukNewObject<CCONNECTION>("srv", "", 2, 0, nullptr, nullptr, 0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->Result(), 0u);
    c->bKeepExchangeData = true;
    auto *t = VukNewObject<CTABLE>(c, "dict.jxy", "", VUK_TABLE_JXB, 1, 1, 1, 0);
    ASSERT_NE(t, nullptr);
    t->usServerHandle = 3;
    for (const Case &k : cases) {
        t->vqDumpCache(k.code, k.name, k.value, std::uint16_t(k.buffer.size()),
                       k.buffer.empty() ? nullptr : reinterpret_cast<const std::uint8_t *>(k.buffer.data()));
        JexClearLastError();
        const VUK_EXCHANGE &x = c->stLastExchange;
        EXPECT_EQ(x.aucRequestHeader[0], 38) << k.code;
        EXPECT_EQ(plat::GetU16(x.aucRequestHeader + 1), 3) << k.code;
        EXPECT_EQ(x.aucRequestHeader[3], k.sub) << k.code;
        EXPECT_EQ(plat::GetU16(x.aucRequestHeader + 4), k.code) << k.code;
        EXPECT_EQ(plat::GetU16(x.aucRequestHeader + 6), k.word6) << k.code;
        EXPECT_EQ(x.strRequestData, k.data) << k.code;
    }
    VukDeleteObject(c);
}

} // namespace
