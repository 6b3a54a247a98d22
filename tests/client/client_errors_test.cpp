// Client-API error texts and the per-thread last error.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "client/client_errors.h"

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
