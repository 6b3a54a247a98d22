// Per-thread engine state: the first error of a call chain wins per thread
// and threads never see each other's errors; task objects outlive the threads
// that made them; the copy-out, date-format, path and collation rules of the
// task with the engine's own examples.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "client/client_errors.h"
#include "client/vuk_task.h"

namespace {

// Asks for the code alone by passing null for the other two outputs; 0 means the calling thread
// holds no error.
std::uint32_t LastCode()
{
    std::uint32_t c = 0;
    JexGetLastError(&c, nullptr, nullptr);
    return c;
}

// JexSetLastError returns the code it was given even when it doesn't store it: the second call
// returns 5023 while 5018 stays stored. The stored error changes only after JexClearLastError, so
// each new case here must clear first.
TEST(LastError, FirstErrorWinsUntilCleared)
{
    JexClearLastError();
    EXPECT_EQ(JexSetLastError(5018, "inner"), 5018u);
    EXPECT_EQ(JexSetLastError(5023, "outer"), 5023u);
    EXPECT_EQ(LastCode(), 5018u);
    EXPECT_STREQ(VukGetLastErrorText(), "inner");
    JexClearLastError();
    // A null text is accepted, and all 32 bits come back, upper half included.
    JexSetLastError((7400u << 16) | 7008u, nullptr);
    EXPECT_EQ(VukGetLastErrorValue(), (7400u << 16) | 7008u);
    JexClearLastError();
    EXPECT_EQ(LastCode(), 0u);
    // A text of 700 characters is cut to 599 and still ends in a terminator, so strlen is well
    // defined on it.
    const std::string strLong(700, 'x');
    JexSetLastError(5001, strLong.c_str());
    EXPECT_EQ(std::strlen(VukGetLastErrorText()), 599u);
    JexClearLastError();
}

TEST(LastError, ThreadsKeepTheirOwn)
{
    JexClearLastError();
    JexSetLastError(5001, "main");
    // The start values are the opposite of what is expected (1 against 0, 0 against 5005), so the
    // checks can't pass if the thread never wrote them.
    std::uint32_t ulOther = 1, ulOtherAfter = 0;
    std::thread t([&] {
        ulOther = LastCode();
        JexSetLastError(5005, "other");
        ulOtherAfter = LastCode();
    });
    // The join must come before the reads: the thread writes both variables by reference, and
    // reading them earlier would be a data race.
    t.join();
    EXPECT_EQ(ulOther, 0u);
    EXPECT_EQ(ulOtherAfter, 5005u);
    EXPECT_EQ(LastCode(), 5001u);
    EXPECT_STREQ(VukGetLastErrorText(), "main");
    JexClearLastError();
}

TEST(ServerError, KeepsTheDetailConnectionForItsCodes)
{
    struct Case { std::uint32_t ulStatus; bool bKept; };
    // The codes are judged by their low 16 bits: 5001 and 7057 carry an upper half, 7076 and 7118
    // have none, and all four keep the connection. 7008 is the one row that must leave it at 0.
    for (Case c : {Case{(7400u << 16) | 5001u, true}, Case{(7000u << 16) | 7057u, true}, Case{7076, true},
                   Case{7118, true}, Case{(7000u << 16) | 7008u, false}}) {
        JexClearLastError();
        // Without this reset, the 3 kept by one row would still be there for the next and hide a
        // row that keeps nothing.
        VukGetThreadObject()->usServerConnection = 0;
        EXPECT_EQ(VukSetServerError(3, c.ulStatus), c.ulStatus & 0xFFFF);
        EXPECT_EQ(VukGetThreadObject()->usServerConnection, c.bKept ? 3 : 0) << c.ulStatus;
    }
    JexClearLastError();
}

TEST(Task, OutlivesItsThreadAndStartsWithTheDefaults)
{
    CTASK *pTask = nullptr;
    std::uint32_t h = 0;
    // The count is read before the thread starts. Don't call VukGetTaskObject on the main thread
    // between here and the count check: it may create that thread's own task and make the
    // difference 2.
    const std::uint32_t ulBefore = VukRegisteredTaskCount();
    std::thread t([&] {
        pTask = VukGetTaskObject();
        h = pTask->Handle();
    });
    t.join();
    EXPECT_EQ(VukRegisteredTaskCount(), ulBefore + 1);
    // Looking the handle up first, and stopping on failure, protects the reads below from using a
    // task that has been deleted.
    ASSERT_EQ(VukLookupHandle(h), pTask) << "the ended thread's task is still alive";
    EXPECT_EQ(pTask->usEpoch, 1900);
    EXPECT_EQ(pTask->usDecimals, 2);
    EXPECT_EQ(pTask->usCursorsKept, 25);
    EXPECT_EQ(pTask->usServerKinds, 2);
    EXPECT_STREQ(pTask->szDateFormat, "MM/DD/CCYY");
    EXPECT_STREQ(pTask->GetName(), "TASK");
    EXPECT_EQ(pTask->Letter(), 'P');
    EXPECT_EQ(pTask->ucCollationLoaded, 1);
    EXPECT_NE(VukGetTaskObject(), pTask);
}

// strWritten holds the exact bytes expected in the buffer, so a written terminator is part of it
// and needs a string built with an explicit length. ulBuffer is the capacity passed in,
// ulLengthOut what the call leaves in the same variable.
struct CopyCase {
    const char *pszValue;
    bool bTerminate;
    std::uint32_t ulBuffer;
    std::string strWritten;
    std::uint32_t ulLengthOut;
    std::uint32_t ulResult;
};
class CopyOut : public testing::TestWithParam<CopyCase> {};
TEST_P(CopyOut, FollowsTheTerminationRule)
{
    const CopyCase &c = GetParam();
    CTASK *t = VukGetTaskObject();
    t->usStringTermination = c.bTerminate;
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    // The same case runs twice, once through the 16-bit length and once through the 32-bit one,
    // because CopyOut takes either.
    std::uint16_t us = std::uint16_t(c.ulBuffer);
    JexClearLastError();
    EXPECT_EQ(t->CopyOut(buf, &us, c.pszValue, c.pszValue ? std::uint32_t(std::strlen(c.pszValue)) : 0), c.ulResult);
    EXPECT_EQ(us, c.ulLengthOut);
    EXPECT_EQ(std::string(buf, c.strWritten.size()), c.strWritten);
    // The longest expected output is 4 bytes, so this index stays well inside the 16-byte buffer.
    EXPECT_EQ(buf[c.strWritten.size()], '#') << "nothing past what the rule writes";
    std::uint32_t ul = c.ulBuffer;
    std::memset(buf, '#', sizeof buf);
    JexClearLastError();
    EXPECT_EQ(t->CopyOut(buf, &ul, c.pszValue, c.pszValue ? std::uint32_t(std::strlen(c.pszValue)) : 0), c.ulResult);
    EXPECT_EQ(ul, c.ulLengthOut);
    // The task belongs to the thread and is shared with the tests that follow, so termination is
    // switched back on.
    t->usStringTermination = 1;
    JexClearLastError();
}
// With termination on, "ABC" needs 4 bytes: a capacity of 3 gets the three letters without a
// terminator, 5005 and the needed 4, while a capacity of 4 succeeds and reports 3, the length
// without the terminator. With termination off, 3 is enough, and 2 gives "AB" with the full length
// 3.
INSTANTIATE_TEST_SUITE_P(Cases, CopyOut,
                         testing::Values(CopyCase{"ABC", true, 3, "ABC", 4, 5005}, CopyCase{"ABC", true, 4, std::string("ABC\0", 4), 3, 0},
                                         CopyCase{"ABC", false, 3, "ABC", 3, 0}, CopyCase{"ABC", false, 2, "AB", 3, 5005},
                                         CopyCase{nullptr, true, 1, std::string("\0", 1), 0, 0},
                                         CopyCase{"ABC", true, 0, "", 4, 5005}));

TEST(AppendOut, CutsAtTheBufferAndReportsTheNeededCapacity)
{
    CTASK *t = VukGetTaskObject();
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    // The capacity is one less than the real buffer, so buf[7] shows any overrun. From position 5
    // there is room for 'X' and the terminator; the position moves to 7 and the capacity becomes 5
    // + 3 + 1 = 9.
    std::uint16_t cap = 7, pos = 5;
    JexClearLastError();
    EXPECT_EQ(t->AppendOut(buf, &cap, &pos, "XYZ", 3), 5005u);
    EXPECT_EQ(buf[5], 'X');
    EXPECT_EQ(buf[6], '\0');
    EXPECT_EQ(buf[7], '#');
    EXPECT_EQ(pos, 7);
    EXPECT_EQ(cap, 9);
    // Appending again at a position equal to the real room writes nothing
    // (no wrap of the remaining count).
    cap = 7;
    // The capacity had to be set back to 7, since the failed call left 9 in it, more than the 8
    // bytes buf has.
    JexClearLastError();
    EXPECT_EQ(t->AppendOut(buf, &cap, &pos, "XYZ", 3), 5005u);
    EXPECT_EQ(buf[7], '#');
    EXPECT_EQ(pos, 7);
    cap = 8;
    pos = 0;
    JexClearLastError();
    EXPECT_EQ(t->AppendOut(buf, &cap, &pos, "ab", 2), 0u);
    EXPECT_EQ(std::string(buf, 3), std::string("ab\0", 3));
    // The position stops on the terminator, not after it, so a following append overwrites it.
    EXPECT_EQ(pos, 2);
    t->usStringTermination = 0;
    cap = 4;
    pos = 2;
    // Without termination no byte is reserved: "cd" fills positions 2 and 3, and the needed
    // capacity is 2 + 4 = 6.
    EXPECT_EQ(t->AppendOut(buf, &cap, &pos, "cdef", 4), 5005u);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(cap, 6);
    t->usStringTermination = 1;
    JexClearLastError();
}

TEST(Task, DateFormatRule)
{
    CTASK *t = VukGetTaskObject();
    JexClearLastError();
    // Lower case is accepted and stored in upper case, with a four-digit year written as CCYY.
    EXPECT_EQ(t->SetDateFormat("dd.mm.yyyy"), 0u);
    EXPECT_STREQ(t->szDateFormat, "DD.MM.CCYY");
    EXPECT_EQ(t->SetDateFormat("MM/DD/YYYYYYY"), 5003u);
    JexClearLastError();
    EXPECT_EQ(t->SetDateFormat("QQ"), 5009u);
    // Both refused formats leave the stored one as it was.
    EXPECT_STREQ(t->szDateFormat, "DD.MM.CCYY");
    JexClearLastError();
    EXPECT_EQ(t->SetDateFormat("MM/DD/CCYY"), 0u);
}

TEST(Task, SecondCollationLoadMustMatch)
{
    CTASK *t = VukGetTaskObject();
    VUK_COLLATION_TABLES st;
    VukServerCollationTables(&st);
    JexClearLastError();
    EXPECT_EQ(t->SetCollationTables(st), 0u);
    const std::uint8_t ucBefore = t->aucAnsiUpper[0x61];
    // One differing byte is enough for 5092, and the refused tables must not replace any of the
    // task's own.
    st.aucAnsiUpper[0x61] = 'Z';
    EXPECT_EQ(t->SetCollationTables(st), 5092u);
    EXPECT_EQ(t->aucAnsiUpper[0x61], ucBefore);
    JexClearLastError();
}

TEST(Task, ResolvesBareNamesThroughTheDefaultPath)
{
    CTASK *t = VukGetTaskObject();
    ASSERT_EQ(t->SetDefault("C:\\DATA"), 0u);
    EXPECT_STREQ(t->szDefaultPath, "C:\\DATA\\");
    // The buffer is both input and output, so it has to be filled with the bare name again before
    // each call. The last argument picks the extension: 2 gives .dbf and 3 gives .jxb.
    char ac[261] = "customers";
    EXPECT_EQ(t->ResolveTablePath(false, 0, ac, 2), 0u);
    EXPECT_STREQ(ac, "C:\\DATA\\customers.dbf");
    std::strcpy(ac, "customers");
    EXPECT_EQ(t->ResolveTablePath(false, 0, ac, 3), 0u);
    EXPECT_STREQ(ac, "C:\\DATA\\customers.jxb");
    // With a search path a candidate must exist unless the table is created.
    ASSERT_EQ(t->SetSearchPath(" D:\\A ; E:\\B"), 0u);
    ASSERT_EQ(t->usSearchFolders, 2);
    EXPECT_STREQ(t->ppszSearchFolders[0], "D:\\A");
    std::strcpy(ac, "t");
    // The callback stands for the disk and accepts only paths containing "E:", so the D:\A
    // candidate is passed over and the second folder wins.
    EXPECT_EQ(t->ResolveTablePath(false, 0, ac, 2, [](const char *p) { return std::strstr(p, "E:") != nullptr; }), 0u);
    EXPECT_STREQ(ac, "E:\\B\\t.dbf");
    std::strcpy(ac, "t");
    EXPECT_EQ(t->ResolveTablePath(true, 0, ac, 2), 0u);
    EXPECT_STREQ(ac, "C:\\DATA\\t.dbf");
    // Both paths live in the shared task, so they are reset for later tests.
    EXPECT_EQ(t->SetSearchPath(nullptr), 0u);
    EXPECT_EQ(t->SetDefault(""), 0u);
    JexClearLastError();
    EXPECT_EQ(t->FindConnection("X:"), 5036u);
    JexClearLastError();
    EXPECT_EQ(t->FailedTransactionRecovery(""), 0u);
    EXPECT_EQ(t->FailedTransactionRecovery("C:\\DATA"), 5033u);
    JexClearLastError();
}

} // namespace
