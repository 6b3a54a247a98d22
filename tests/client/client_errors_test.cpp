// Client-API error texts and the per-thread last error.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include <zlib.h>

#include "client/client_errors.h"
#include "client/vuk_utility.h"

namespace {

TEST(ClientErrorTable, LooksUpTextsByCode)
{
    struct Case {
        std::uint32_t code;
        const char *text;
    } cases[] = {
        {0, "No error occurred."},
        {15, "DOS ERROR: Invalid drive."},
        {1001, "Error opening table."},
        {3001, "Incomplete index key expression."},
        {4004, "Kestralon Expression Engine evaluator stack overflow."},
        {5005, "The supplied buffer was insufficient for the information returned.  The data may have been truncated."},
        {5055, "The error string for the specified error code was not found in string table."},
        {6770, "The read received data that was too large."},
        {6771, "The packet had a bad header."},
        {6772, "The packet had bad data."},
        {7001, "No memory available."},
        {9067, "Invalid data pointer."},
        {9124, "An internal error was encountered."},
    };
    for (const auto &c : cases) {
        const char *p = nullptr;
        ASSERT_TRUE(VukGetErrorMessage(c.code, &p)) << c.code;
        EXPECT_STREQ(p, c.text) << c.code;
    }
}

TEST(ClientErrorTable, MissesLeaveTheOutPointer)
{
    for (std::uint32_t code : {5052u, 5191u, 9125u, 65535u, 65536u + 5005u, 0xFFFFFFFFu}) {
        const char *p = "untouched";
        EXPECT_FALSE(VukGetErrorMessage(code, &p)) << code;
        EXPECT_STREQ(p, "untouched");
    }
}

TEST(ClientErrorTable, EveryEntryIsFoundAndNonEmpty)
{
    ASSERT_EQ(VukGetErrorTableSize(), 885u);
    EXPECT_EQ(VukGetErrorTableEntry(885), nullptr);
    for (std::uint32_t i = 0; i < VukGetErrorTableSize(); ++i) {
        const VUK_ERROR_ENTRY *e = VukGetErrorTableEntry(i);
        ASSERT_NE(e, nullptr);
        const char *p = nullptr;
        ASSERT_TRUE(VukGetErrorMessage(e->usCode, &p)) << e->usCode;
        EXPECT_EQ(p, e->pszMessage);
        EXPECT_GT(std::strlen(p), 0u);
    }
}

TEST(ClientErrorTable, EveryCodeAndTextIsTheSystemsOwn)
{
    // CRC-32 of "code NUL text NUL" over the whole list in ascending code
    // order, computed from the system's list of codes and messages: any
    // changed, missing or added entry changes it.
    std::uint32_t crc = std::uint32_t(crc32(0, nullptr, 0));
    std::uint32_t bytes = 0;
    for (std::uint32_t i = 0; i < VukGetErrorTableSize(); ++i) {
        const VUK_ERROR_ENTRY *e = VukGetErrorTableEntry(i);
        const std::string s = std::to_string(e->usCode) + '\0' + e->pszMessage + '\0';
        crc = std::uint32_t(crc32(crc, reinterpret_cast<const Bytef *>(s.data()), uInt(s.size())));
        bytes += std::uint32_t(s.size());
    }
    EXPECT_EQ(bytes, 52070u);
    EXPECT_EQ(crc, 0x58ab2c10u);
}

class LastErrorTest : public ::testing::Test {
protected:
    void SetUp() override { JexClearLastError(); }
    void TearDown() override { JexClearLastError(); }
    static std::string Message(std::uint32_t *pCode = nullptr)
    {
        char buf[1400];
        std::uint16_t len = sizeof buf;
        std::uint32_t code = 0;
        EXPECT_EQ(JexGetLastError(&code, buf, &len), 0u);
        if (pCode)
            *pCode = code;
        return std::string(buf, len);
    }
};

TEST_F(LastErrorTest, FirstErrorOfAChainWins)
{
    EXPECT_EQ(JexSetLastError((7000u << 16) | 7001, "inner"), 7001u);
    EXPECT_EQ(JexSetLastError(5005, "outer"), 5005u) << "returns the given code anyway";
    EXPECT_EQ(VukGetLastErrorValue(), (7000u << 16) | 7001);
    EXPECT_STREQ(VukGetLastErrorText(), "inner");
    EXPECT_EQ(JexClearLastError(), 0u);
    EXPECT_EQ(VukGetLastErrorValue(), 0u);
    EXPECT_STREQ(VukGetLastErrorText(), "");
    JexSetLastError(5005, nullptr);
    EXPECT_EQ(VukGetLastErrorValue(), 5005u);
}

TEST_F(LastErrorTest, LongTextIsCutTo599)
{
    std::string s700(700, 't');
    JexSetLastError(5020, s700.c_str());
    EXPECT_EQ(std::string(VukGetLastErrorText()), std::string(599, 't'));
}

TEST_F(LastErrorTest, MessageIsBuiltFromCodeTableTextAndDetail)
{
    std::uint32_t code = 0;
    EXPECT_EQ(Message(&code), "");
    EXPECT_EQ(code, 0u);

    JexSetLastError(7001, nullptr);
    EXPECT_EQ(Message(&code), "Error 7001:  No memory available.");
    EXPECT_EQ(code, 7001u);

    JexClearLastError();
    JexSetLastError((7400u << 16) | 5021, "Parameter 2");
    EXPECT_EQ(Message(&code), "Error 5021:  The pointer given was not valid.  Parameter 2");
    EXPECT_EQ(code, 5021u) << "the class is not part of the code";

    // A detail text that already starts with the message replaces it.
    JexClearLastError();
    JexSetLastError(7001, "Error 7001:  No memory available.  while sorting");
    EXPECT_EQ(Message(), "Error 7001:  No memory available.  while sorting");

    // 5147 with a detail text: the detail stands for the table text.
    JexClearLastError();
    JexSetLastError(5147, "Column NAME may not be empty.");
    EXPECT_EQ(Message(), "Error 5147:    Column NAME may not be empty.");

    // An unknown code keeps only its number and detail.
    JexClearLastError();
    JexSetLastError(5052, nullptr);
    EXPECT_EQ(Message(), "Error 5052:  ");
}

TEST_F(LastErrorTest, GetLastErrorBufferRules)
{
    JexSetLastError(7001, nullptr);
    const std::string full = "Error 7001:  No memory available.";

    std::uint32_t code = 0;
    EXPECT_EQ(JexGetLastError(&code, nullptr, nullptr), 0u);
    EXPECT_EQ(code, 7001u);

    char small[10];
    std::memset(small, '#', sizeof small);
    std::uint16_t len = sizeof small;
    EXPECT_EQ(JexGetLastError(&code, small, &len), 5005u);
    EXPECT_EQ(std::string(small, 10), full.substr(0, 10)) << "what fits, without a NUL";
    EXPECT_EQ(len, full.size() + 1);

    char exact[64];
    len = std::uint16_t(full.size() + 1);
    EXPECT_EQ(JexGetLastError(&code, exact, &len), 0u);
    EXPECT_EQ(len, full.size());
    EXPECT_STREQ(exact, full.c_str());

    len = 0;
    EXPECT_EQ(JexGetLastError(&code, exact, &len), 0u);
    EXPECT_EQ(JexGetLastError(nullptr, exact, &len), 5021u);
    // Reading the error never clears it.
    EXPECT_EQ(VukGetLastErrorValue(), 7001u);
}

TEST_F(LastErrorTest, InternalErrorNamesTheSourcePosition)
{
    JexSetInternalError(5001, "vukdll.cpp", 42);
    EXPECT_STREQ(VukGetLastErrorText(), "vukdll.cpp, 42");
}

TEST_F(LastErrorTest, EachThreadHasItsOwn)
{
    JexSetLastError(5005, "main");
    std::uint32_t other = 1;
    std::thread t([&] {
        other = VukGetLastErrorValue();
        JexSetLastError(7001, "worker");
    });
    t.join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(VukGetLastErrorValue(), 5005u);
    EXPECT_STREQ(VukGetLastErrorText(), "main");
}

} // namespace

namespace {

TEST_F(LastErrorTest, NativeErrorOfTheSqlEngine)
{
    struct {
        std::uint32_t code;
        const char *text; // detail text of the last error, null for none
        std::uint32_t native;
    } cases[] = {
        {7200, "State = HY000;   NativeError = 2121;  [OBX] Error 2121", 2121},
        {7200, "State = 42S02;   NativeError = 7041;  table not found", 7041},
        {7200, "State = HY000;   NativeError = 12345;  five digits", 1234},
        {7200, "State = HY000;   NativeError = 7;  one digit", 7},
        {7200, "State = HY000;   NativeError = -1;  no digits", 7200},
        {7200, "no such marker", 7200},
        {7200, nullptr, 7200},
        {5005, "NativeError = 2121", 5005},
        {0, nullptr, 0},
    };
    for (const auto &c : cases) {
        JexClearLastError();
        if (c.text) JexSetLastError(c.code, c.text);
        EXPECT_EQ(VukGetNativeError(c.code), c.native) << (c.text ? c.text : "(none)");
    }
    // The number comes from the first 600 characters only.
    JexClearLastError();
    JexSetLastError(7200, (std::string(700, 'x') + "NativeError = 99").c_str());
    EXPECT_EQ(VukGetNativeError(7200), 7200u);
}

} // namespace
