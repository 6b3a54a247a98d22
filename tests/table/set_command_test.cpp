// Set command 38 on the connection records of an in-memory server: each
// connection setting lands in the requesting connection's record and in no
// other, text data end at the length that really arrived, and the
// sub-commands that answer data answer it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/byteorder.h"
#include "runtime/server_fixture.h"
#include "table/connection_settings.h"
#include "table/set_command.h"
#include "table/table_cipher.h"
#include "table/table_tables.h"

namespace {

constexpr std::uint32_t k9012 = (9000u << 16) | 9012u;
constexpr std::uint32_t k9030 = (9000u << 16) | 9030u;
constexpr std::uint32_t k9067 = (9000u << 16) | 9067u;

class SetCommandTest : public ServerFixture {
protected:
    // Request 38 on connection c with handle 1 (the connection level).
    std::uint32_t Set(std::uint32_t c, std::uint8_t sub, std::uint16_t value, const std::string &text = "",
                      std::uint16_t claimed = 0xFFFF, std::uint16_t handle = 1)
    {
        std::vector<std::uint8_t> data(text.begin(), text.end());
        PutRequest(c, 38, handle, data);
        std::uint8_t *h = User(c).stRequestHeader.aucBytes;
        h[SET_HDR_SUB] = sub;
        plat::PutU16(h + SET_HDR_VALUE, value);
        plat::PutU16(h + SET_HDR_DATA_LENGTH, claimed == 0xFFFF ? std::uint16_t(data.size()) : claimed);
        Dispatch(c);
        return Status(c);
    }
};

TEST_F(SetCommandTest, DateFormatIsUpperCasedAndTellsTheCentury)
{
    struct Case {
        const char *sent;
        const char *stored;
        std::uint8_t century;
    } cases[] = {
        {"yyyy-mm-dd", "CCYY-MM-DD", 1},
        {"dd.mm.yy", "DD.MM.YY", 0},
        {"MM/DD/CCYY", "MM/DD/CCYY", 1},
        {"mm/dd/yyyyxxxx", "MM/DD/CCYY", 1},   // cut at 10 characters
        {"", "", 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.sent);
        std::memset(User(2).szDateFormat, 'Q', USER_DATE_FORMAT_SIZE);
        User(2).ucCenturyFlag = 7;
        ASSERT_EQ(Set(1, SET_DATE_FORMAT, 0, k.sent), 0u);
        EXPECT_STREQ(User(1).szDateFormat, k.stored);
        EXPECT_EQ(User(1).ucCenturyFlag, k.century);
        for (std::size_t i = std::strlen(k.stored); i < USER_DATE_FORMAT_SIZE; ++i)
            EXPECT_EQ(User(1).szDateFormat[i], 0) << "zero-padded at " << i;
        EXPECT_EQ(User(2).szDateFormat[0], 'Q') << "the other connection keeps its format";
        EXPECT_EQ(User(2).ucCenturyFlag, 7);
    }
}

TEST_F(SetCommandTest, TextEndsAtTheDataThatArrivedNotAtTheClaimedLength)
{
    // The buffer holds stale bytes after what arrived; a claim past them must
    // neither read them nor place the terminator out there.
    std::memset(User(1).pucDataBuffer, 'Z', 64);
    User(1).pucDataBuffer[40] = 0x55;
    ASSERT_EQ(Set(1, SET_USER_NAME, 0, "alice", 40), 0u);
    EXPECT_STREQ(User(1).szUserName, "alice");
    EXPECT_EQ(User(1).pucDataBuffer[40], 0x55) << "nothing written at the claimed length";
    // A claim shorter than the data ends the text there.
    ASSERT_EQ(Set(1, SET_USER_NAME, 0, "bobby-long", 3), 0u);
    EXPECT_STREQ(User(1).szUserName, "bob");
    // A name longer than the record keeps its first 49 characters and the NUL.
    ASSERT_EQ(Set(1, SET_USER_NAME, 0, std::string(80, 'n')), 0u);
    EXPECT_EQ(std::string(User(1).szUserName), std::string(USER_NAME_SIZE - 1, 'n'));
}

TEST_F(SetCommandTest, NumberSettingsChangeOnlyTheRequestingConnection)
{
    struct Case {
        std::uint8_t sub;
        std::uint16_t value;
        std::function<std::uint32_t(std::uint32_t)> read;
        std::uint32_t expected;
    } cases[] = {
        {SET_EPOCH, 1950, [&](std::uint32_t c) { return std::uint32_t(User(c).usEpoch); }, 1950},
        {SET_DECIMALS, 6, [&](std::uint32_t c) { return std::uint32_t(User(c).usDecimals); }, 6},
        {SET_EXACT, 5, [&](std::uint32_t c) { return std::uint32_t(User(c).ucExact); }, 1},
        {SET_EXACT, 0, [&](std::uint32_t c) { return std::uint32_t(User(c).ucExact); }, 0},
        {SET_DELETED, 3, [](std::uint32_t c) { return std::uint32_t(ConnHidesDeleted(c)); }, 1},
        {SET_DELETED, 0, [](std::uint32_t c) { return std::uint32_t(ConnHidesDeleted(c)); }, 0},
        {SET_READ_AHEAD, 0, [](std::uint32_t c) { return std::uint32_t(ConnAllowsReadAhead(c)); }, 0},
        {SET_READ_AHEAD, 1, [](std::uint32_t c) { return std::uint32_t(ConnAllowsReadAhead(c)); }, 1},
        {SET_WRITE_CHECK_1, 0, [](std::uint32_t c) { return std::uint32_t(ConnUniqueCheckOff(c)); }, 1},
        {SET_WRITE_CHECK_2, 0, [](std::uint32_t c) { return std::uint32_t(ConnRiOff(c)); }, 1},
        {SET_WRITE_CHECK_3, 0, [](std::uint32_t c) { return std::uint32_t(ConnAutoIncTracking(c)); }, 1},
        {SET_WRITE_CHECK_3, 1, [](std::uint32_t c) { return std::uint32_t(ConnAutoIncTracking(c)); }, 0},
        {SET_SKIP_TRIGGERS_ONCE, 0, [](std::uint32_t c) { return std::uint32_t(ConnSettings(c)->ucSkipTriggersOnce); }, 1},
        {SET_CLIENT_VERSION, 21, [&](std::uint32_t c) { return std::uint32_t(User(c).usClientVersion); }, 21},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(int(k.sub));
        SCOPED_TRACE(k.value);
        const std::uint32_t before = k.read(2);
        ASSERT_EQ(Set(1, k.sub, k.value), 0u);
        EXPECT_EQ(k.read(1), k.expected);
        EXPECT_EQ(k.read(2), before) << "connection 2 unchanged";
        EXPECT_EQ(User(1).usReplyHeaderLength, 4);
        EXPECT_EQ(User(1).ulDataLength, 0u);
    }
    EXPECT_EQ(User(1).usClientProtocol, 0) << "sub-command 51 sets the protocol level to 0";
}

TEST_F(SetCommandTest, TriggerContextAndVerifyOptionsAnswerTheirPreviousValue)
{
    ASSERT_EQ(Set(1, SET_TRIGGER_CONTEXT, 0, std::string("\x11\x22\x33\x44\x05", 5)), 0u);
    ASSERT_EQ(User(1).ulDataLength, 5u);
    EXPECT_EQ(plat::GetU32(User(1).pucDataBuffer), 0u);
    ASSERT_EQ(Set(1, SET_TRIGGER_CONTEXT, 0, std::string("\x01\x00\x00\x00\x02", 5)), 0u);
    ASSERT_EQ(User(1).ulDataLength, 5u);
    EXPECT_EQ(plat::GetU32(User(1).pucDataBuffer), 0x44332211u);
    EXPECT_EQ(User(1).pucDataBuffer[4], 5);
    EXPECT_EQ(ConnSettings(2)->ulTriggerTable, 0u);

    ASSERT_EQ(Set(1, SET_VERIFY_OPTIONS, 0, std::string("\x07\x00\x00\x00", 4)), 0u);
    ASSERT_EQ(User(1).ulDataLength, 4u);
    EXPECT_EQ(plat::GetU32(User(1).pucDataBuffer), 0u);
    EXPECT_EQ(ConnSettings(1)->ulVerifyOptions, 7u);
    // Too few bytes change nothing.
    EXPECT_EQ(Set(1, SET_VERIFY_OPTIONS, 0, std::string("\x01\x00", 2)), k9067);
    EXPECT_EQ(ConnSettings(1)->ulVerifyOptions, 7u);
    EXPECT_EQ(User(1).ulDataLength, 0u);
}

TEST_F(SetCommandTest, ApiErrorTextIsAnsweredWithItsTerminator)
{
    std::strcpy(User(1).szApiErrorText, "last failure");
    ASSERT_EQ(Set(1, SET_API_ERROR_TEXT, 0), 0u);
    ASSERT_EQ(User(1).ulDataLength, 13u);
    EXPECT_STREQ(reinterpret_cast<const char *>(User(1).pucDataBuffer), "last failure");
}

TEST_F(SetCommandTest, UnknownSubCommandsAndBadHandlesAreRefused)
{
    for (std::uint8_t sub : {std::uint8_t(0), std::uint8_t(57), std::uint8_t(255)}) {
        SCOPED_TRACE(int(sub));
        EXPECT_EQ(Set(1, sub, 0, "", 0xFFF0), k9030);
        EXPECT_EQ(User(1).ulDataLength, 0u);
    }
    // The handle check comes first, for every sub-command.
    EXPECT_EQ(Set(1, SET_EPOCH, 1990, "", 0, 0), k9012);
    EXPECT_EQ(Set(1, SET_EPOCH, 1990, "", 0, User(1).usHandleCapacity), k9012);
    EXPECT_NE(User(1).usEpoch, 1990);
    // Work-area sub-commands need a work area on the handle.
    EXPECT_NE(Set(1, SET_CHARSET, 1), 0u);
    EXPECT_NE(Set(1, SET_NO_TRANSACTION, 0), 0u);
    // Older encryption calls are refused as such.
    EXPECT_EQ(Set(1, SET_OLD_ENCRYPTION, 0), (7000u << 16) | 7061u);
    EXPECT_EQ(Set(1, SET_OLD_ENCRYPTION2, 0), (7000u << 16) | 7061u);
}

} // namespace

// A password kept in the table entry is cut to 20 characters, and a shorter
// one that replaces it leaves nothing of the old one behind the NUL.
TEST(TablePassword, IsCutToItsFieldAndClearsTheRest)
{
    OPEN_TABLE t;
    TblKeepPassword(t, "abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(std::string(t.acPassword), "abcdefghijklmnopqrst");
    TblKeepPassword(t, "xy");
    EXPECT_EQ(std::string(t.acPassword, sizeof t.acPassword), std::string("xy") + std::string(19, '\0'));
}
