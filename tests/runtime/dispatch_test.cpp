// The dispatch table and the runtime's own request handlers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "index/index_tables.h"
#include "platform/clock.h"
#include "runtime/alloc.h"
#include "runtime/mgmt.h"
#include "server_fixture.h"
#include "table/locks.h"
#include "table/move_requests.h"
#include "expr/exp_requests.h"
#include "table/pack.h"
#include "table/record_requests.h"
#include "table/set_command.h"
#include "table/table_copy.h"
#include "table/table_requests.h"
#include "table/table_tables.h"
#include "table/transactions.h"
#include "table/write_back.h"

namespace {

// Status values carry 9000 in the upper 16 bits and the error number in the lower 16, here
// 0x23282350.
constexpr std::uint32_t kErr9040 = (9000u << 16) | 9040u;

} // namespace

// The class adds nothing to the fixture, but gives these tests a suite name of their own.
class DispatchTest : public ServerFixture {};

// The dispatch table is the request table's handlers; a handler stands only in
// a column its request belongs to.
TEST_F(DispatchTest, TheDispatchTableIsMadeFromTheRequestTable)
{
    for (std::uint32_t c = 0; c < REQ_CODE_COUNT; ++c) {
        SCOPED_TRACE(c);
        const REQUEST_TABLE_ENTRY &r = gastRequests[c];
        // The table is indexed by request code, so each entry must stand at the position of its
        // own code. One missing or swapped row would shift requests to the wrong handlers.
        EXPECT_EQ(r.ucCode, c);
        ASSERT_NE(r.pszName, nullptr);
        EXPECT_NE(r.ucColumns, 0);
        // The rule runs one way. A real handler needs its column bit, but a column that is set may
        // still hold RddInvalidRequest.
        EXPECT_TRUE(r.pfnNormal == RddInvalidRequest || (r.ucColumns & REQ_NORMAL));
        EXPECT_TRUE(r.pfnRestricted == RddInvalidRequest || (r.ucColumns & REQ_RESTRICTED));
        EXPECT_EQ(gastRequestTable[c].pfnNormal, r.pfnNormal);
        EXPECT_EQ(gastRequestTable[c].pfnRestricted, r.pfnRestricted);
        // The name follows the column bit and not the pointer. A request that belongs to a column
        // but has no handler there is still logged under its own name.
        EXPECT_STREQ(ReqHandlerName(c, false), (r.ucColumns & REQ_NORMAL) ? r.pszName : "RddInvalidRequest");
        EXPECT_STREQ(ReqHandlerName(c, true), (r.ucColumns & REQ_RESTRICTED) ? r.pszName : "RddInvalidRequest");
    }
    // The count itself is the first code past the end, and the lookup must answer null for it.
    EXPECT_EQ(ReqHandlerName(REQ_CODE_COUNT, false), nullptr);
}

// A few cells the protocol fixes, read through the names the logs use.
TEST_F(DispatchTest, ProtocolCellsKeepTheirHandlers)
{
    EXPECT_STREQ(ReqHandlerName(91, false), "RddUpdate");
    EXPECT_EQ(gastRequestTable[91].pfnNormal, RddUpdate);
    EXPECT_EQ(gastRequestTable[91].pfnRestricted, RddInvalidRequest);
    EXPECT_STREQ(ReqHandlerName(30, true), "RddDisconnect");
    EXPECT_EQ(gastRequestTable[30].pfnRestricted, RddDisconnect);
    EXPECT_STREQ(ReqHandlerName(93, true), "RddLogin");
    // Code 99 belongs to the restricted column only, while 66 below belongs to the normal one. The
    // pair shows that the two columns are filled independently.
    EXPECT_STREQ(ReqHandlerName(99, false), "RddInvalidRequest");
    EXPECT_STREQ(ReqHandlerName(99, true), "SqlTransactionMode");
    EXPECT_STREQ(ReqHandlerName(66, true), "RddInvalidRequest");
    EXPECT_EQ(gastRequestTable[66].pfnNormal, MgmtCommand);
    EXPECT_EQ(gastRequestTable[41].pfnNormal, ExpIsExprValid);
    EXPECT_EQ(gastRequestTable[41].pfnRestricted, RddInvalidRequest);
}

// Every cell that holds RddInvalidRequest answers 9040 with no data on an
// ordinary connection, and the 12-byte frame {12, -, 9040} on a restricted one.
TEST_F(DispatchTest, EmptyCellsAnswer9040InTheFormOfTheConnection)
{
    for (std::uint32_t c = 0; c < REQ_CODE_COUNT; ++c) {
        for (bool bRestricted : {false, true}) {
            const REQUEST_DISPATCH_ENTRY &cell = gastRequestTable[c];
            // Cells with a real handler are skipped, so the loop follows the table when requests
            // are added or removed.
            if ((bRestricted ? cell.pfnRestricted : cell.pfnNormal) != RddInvalidRequest)
                continue;
            SCOPED_TRACE(testing::Message() << c << (bRestricted ? " restricted" : " normal"));
            // This flag decides both which column is used and which form the error reply takes.
            User(1).ucRestricted = bRestricted;
            // The request carries three data bytes, so an ordinary reply with length 0 shows that
            // the input is not sent back.
            PutRequest(1, static_cast<std::uint8_t>(c), 0, {1, 2, 3});
            Dispatch(1);
            EXPECT_EQ(Status(1), kErr9040);
            EXPECT_EQ(User(1).usReplyHeaderLength, 4);
            if (bRestricted) {
                ASSERT_EQ(User(1).ulDataLength, 12u);
                // The first word of the frame is its own length, 12, and the error stands at byte
                // 8. The word at byte 4 is left unchecked.
                EXPECT_EQ(plat::GetU32(User(1).pucDataBuffer), 12u);
                EXPECT_EQ(plat::GetU32(User(1).pucDataBuffer + 8), kErr9040);
            } else {
                EXPECT_EQ(User(1).ulDataLength, 0u);
            }
        }
    }
}

TEST_F(DispatchTest, EchoReturnsTheRequestData)
{
    // The sizes cover no data, a short block and a completely full buffer, where a write past the
    // end of the data would leave the buffer.
    for (std::size_t n : {std::size_t(0), std::size_t(100), std::size_t(kBufferSize)}) {
        std::vector<std::uint8_t> v(n);
        for (std::size_t i = 0; i < n; ++i)
            v[i] = static_cast<std::uint8_t>(i * 7 + 1);
        PutRequest(1, 62, 0, v);
        Dispatch(1);
        EXPECT_EQ(Status(1), 0u);
        EXPECT_EQ(User(1).usReplyHeaderLength, 4);
        ASSERT_EQ(User(1).ulDataLength, n);
        // An empty vector may return a null data pointer, which must not be passed to memcmp.
        if (n) {
            EXPECT_EQ(0, std::memcmp(User(1).pucDataBuffer, v.data(), n));
        }
    }
}

TEST_F(DispatchTest, RecordNumberOfABadHandleIs9012WithRecordZero)
{
    constexpr std::uint32_t kErr9012 = (9000u << 16) | 9012u;
    // These are the reserved handle 0, the first handle past the starting capacity and the largest
    // 16-bit value.
    for (std::uint16_t usHandle : {std::uint16_t(0), std::uint16_t(USER_HANDLE_CAPACITY_START),
                                   std::uint16_t(0xFFFF)}) {
        PutRequest(1, 42, usHandle);
        // The marker stands where the record number goes, so the 0 expected below must have been
        // written by the handler.
        plat::PutU32(User(1).stRequestHeader.aucBytes + 4, 0xDEADBEEF);
        Dispatch(1);
        EXPECT_EQ(Status(1), kErr9012) << usHandle;
        EXPECT_EQ(plat::GetU32(User(1).stRequestHeader.aucBytes + 4), 0u);
        EXPECT_EQ(User(1).usReplyHeaderLength, 8);
        EXPECT_EQ(User(1).ulDataLength, 0u);
    }
    // A handle in range that names no work area: the work-area lookup's error.
    PutRequest(1, 42, 300);
    // Handle 300 passes the range check and fails one step later, so only a nonzero status is
    // required. The record number must still be 0.
    Dispatch(1);
    EXPECT_NE(Status(1), 0u);
    EXPECT_EQ(plat::GetU32(User(1).stRequestHeader.aucBytes + 4), 0u);
}

TEST_F(DispatchTest, RecordNumberOfAnOpenWorkArea)
{
    gpstWorkAreaTable[2].ucInUse = 1;
    gpstWorkAreaTable[2].ulRecordNum = 4711;
    // The client's handle is an index into this array, and the array holds the work area number.
    // Handle 257 thus leads to work area 2 and its record 4711.
    User(1).pulHandleArray[257] = 2;
    PutRequest(1, 42, 257);
    Dispatch(1);
    EXPECT_EQ(Status(1), 0u);
    EXPECT_EQ(plat::GetU32(User(1).stRequestHeader.aucBytes + 4), 4711u);
    // The reply header is the 4-byte status followed by the 4-byte record number, with no data
    // after it.
    EXPECT_EQ(User(1).usReplyHeaderLength, 8);
}

TEST_F(DispatchTest, ServerTimeIsMillisecondsSinceMidnightAndTheDate)
{
    plat::SystemTime t{};
    t.wYear = 2005;
    t.wMonth = 3;
    t.wDay = 7;
    t.wHour = 13;
    t.wMinute = 5;
    t.wSecond = 9;
    // The clock is fixed for the whole process, so it is put back right after the dispatch, before
    // any check runs.
    plat::ClockSetFixedLocal(t);
    PutRequest(1, 84);
    // Byte 0 keeps the request code and the rest is filled with 0xEE. Zeros in the reply, such as
    // the one after the date, must therefore come from the handler.
    std::memset(User(1).stRequestHeader.aucBytes + 1, 0xEE, REQUEST_HEADER_SIZE - 1);
    Dispatch(1);
    plat::ClockSetOffset(0);
    const std::uint8_t *h = User(1).stRequestHeader.aucBytes;
    EXPECT_EQ(plat::GetU32(h), 0u);
    // 13:05:09 is 46800 + 300 + 9 = 47109 seconds, or 47109000 milliseconds.
    EXPECT_EQ(plat::GetU32(h + 4), 47109000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(h + 8), 8), "20050307");
    EXPECT_EQ(h[16], 0);
    // 4 bytes of status, 4 of time, 8 of date and the closing zero make 17.
    EXPECT_EQ(User(1).usReplyHeaderLength, 17);
    EXPECT_EQ(User(1).ulDataLength, 0u);
}

TEST_F(DispatchTest, FlushFlagIsAcceptedAndChangesNothing)
{
    PutRequest(1, 86, 0, {9, 9});
    // A plain copy of the entry is enough, because only its number fields are compared afterwards.
    const USER_ENTRY before = User(1);
    Dispatch(1);
    EXPECT_EQ(Status(1), 0u);
    EXPECT_EQ(User(1).usReplyHeaderLength, 4);
    EXPECT_EQ(User(1).ulDataLength, 0u);
    EXPECT_EQ(User(1).usHandleCount, before.usHandleCount);
    EXPECT_EQ(User(1).ucReadAhead, before.ucReadAhead);
}

TEST_F(DispatchTest, ClearWorkHandleAnswersElevenZeroBytes)
{
    // Entry 2 is the one that belongs to the thread running the test, so the handler must find it
    // through the thread id.
    gpstThreadTable[2].usHandle = 77;
    PutRequest(1, 35);
    // The fill shows both edges of the reply: bytes 0 to 10 must turn to 0, and byte 11 must keep
    // 0xAB.
    std::memset(User(1).pucDataBuffer, 0xAB, 32);
    Dispatch(1);
    EXPECT_EQ(Status(1), 0u);
    EXPECT_EQ(gpstThreadTable[2].usHandle, 0);
    ASSERT_EQ(User(1).ulDataLength, 11u);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(User(1).pucDataBuffer[i], 0) << i;
    EXPECT_EQ(User(1).pucDataBuffer[11], 0xAB);

    // On a thread the table does not know: 9060.
    gpstThreadTable[2].ulThreadId = 0;
    PutRequest(1, 35);
    Dispatch(1);
    EXPECT_EQ(Status(1), (9000u << 16) | 9060u);
}

TEST_F(DispatchTest, ThreadContextFindsWorkersAndTheWatchDog)
{
    THREAD_ENTRY *p = nullptr;
    EXPECT_EQ(ReqGetThreadContext(&p), 0u);
    EXPECT_EQ(p, &gpstThreadTable[2]);
    // Clearing the worker's id leaves the watch dog entry as the only match for this thread.
    gpstThreadTable[2].ulThreadId = 0;
    gstWatchDogThreadEntry.ulThreadId = MainCurrentThreadId();
    EXPECT_EQ(ReqGetThreadContext(&p), 0u);
    EXPECT_EQ(p, &gstWatchDogThreadEntry);
    gstWatchDogThreadEntry.ulThreadId = 0;
    EXPECT_EQ(ReqGetThreadContext(&p), (9000u << 16) | 9060u);
    // On failure the pointer is set to null, so a caller cannot go on with the entry found by an
    // earlier call.
    EXPECT_EQ(p, nullptr);
}

TEST_F(DispatchTest, FragmentSizeSetCommandKeepsTheDatagramWithinItsLimit)
{
    struct Case {
        std::uint16_t usValue;
        bool bAccepted;
    };
    // The limits are tested from both sides: 1 and 1392 are accepted, 0 and 1393 refused.
    const Case kCases[] = {{0, false}, {1, true}, {512, true}, {1392, true}, {1393, false}, {0xFFFF, false}};
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.usValue);
        // The size starts from 700 in each case, so a refused value can be seen to leave the old
        // setting in place.
        gpstCommTable[1].usFragmentSize = 700;
        PutRequest(1, 38, 1);
        User(1).stRequestHeader.aucBytes[SET_HDR_SUB] = SET_FRAGMENT_SIZE;
        plat::PutU16(User(1).stRequestHeader.aucBytes + SET_HDR_VALUE, k.usValue);
        Dispatch(1);
        EXPECT_EQ(User(1).usReplyHeaderLength, 4);
        if (k.bAccepted) {
            EXPECT_EQ(Status(1), 0u);
            EXPECT_EQ(gpstCommTable[1].usFragmentSize, k.usValue);
        } else {
            EXPECT_EQ(Status(1), (9000u << 16) | 9030u);
            EXPECT_EQ(gpstCommTable[1].usFragmentSize, 700);
        }
    }
}

TEST_F(DispatchTest, UnknownSetCommandsAnswerIllegalSetCode)
{
    for (std::uint8_t ucSub : {std::uint8_t(0), std::uint8_t(57), std::uint8_t(255)}) {
        PutRequest(1, 38, 1);
        User(1).stRequestHeader.aucBytes[SET_HDR_SUB] = ucSub;
        // A data length at the buffer's end must not write the terminator outside.
        plat::PutU16(User(1).stRequestHeader.aucBytes + SET_HDR_DATA_LENGTH, 0xFFFF);
        // The length field claims 0xFFFF bytes although the request has no data. The answer must
        // still be the error for an unknown subcommand, with no data.
        Dispatch(1);
        EXPECT_EQ(Status(1), (9000u << 16) | 9030u) << int(ucSub);
        EXPECT_EQ(User(1).ulDataLength, 0u);
    }
}

TEST_F(DispatchTest, CloseConnectionShrinksAGrownHandleArrayAndResetsNumbering)
{
    USER_ENTRY &u = User(2);
    // The array is enlarged with realloc and then handed to the code under test, so both must use
    // the same C allocator. The block may move, hence the new pointer is stored in the entry
    // below.
    auto *pulBig = static_cast<std::uint32_t *>(std::realloc(u.pulHandleArray, 1024 * sizeof(std::uint32_t)));
    ASSERT_NE(pulBig, nullptr);
    // realloc leaves the added part undefined. Zeroing the whole block makes the entries empty
    // handles rather than random work area numbers.
    std::memset(pulBig, 0, 1024 * sizeof(std::uint32_t));
    u.pulHandleArray = pulBig;
    u.usHandleCapacity = 1024;
    u.ucHandleFlag = 0;
    u.usHandleCount = 3;
    u.usNextHandle = 900;
    EXPECT_EQ(ReqCloseConnection(2), 0u);
    EXPECT_EQ(u.usHandleCapacity, 512);
    ASSERT_NE(u.pulHandleArray, nullptr);
    // The connection can be used again after closing, so the remaining 512 entries must not hold
    // any old work area number.
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(u.pulHandleArray[i], 0u);
    EXPECT_EQ(u.ucHandleFlag, 1);
    EXPECT_EQ(u.usHandleCount, USER_HANDLE_COUNT_START);
    EXPECT_EQ(u.usNextHandle, USER_NEXT_HANDLE_START);
}

TEST_F(DispatchTest, CloseConnectionDeletesItsTemporaryTablesAndFreesItsTexts)
{
    // The process id in the name keeps test runs that go on at the same time out of each other's
    // files.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("jex_dispatch_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<std::string> vFiles;
    for (int i = 0; i < 2; ++i) {
        std::string p = (dir / ("tmp" + std::to_string(i) + ".dbf")).string();
        FILE *f = std::fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        // The node is released by the close call, so it has to come from the runtime's allocator
        // and not from new or malloc.
        auto *pNode = static_cast<TEMP_TABLE_NODE *>(MEM_ALLOC(sizeof(TEMP_TABLE_NODE)));
        ASSERT_NE(pNode, nullptr);
        std::memset(pNode, 0, sizeof *pNode);
        // The node was zeroed and the copy stops one byte short of the field, so the path is
        // terminated even if it is cut.
        std::strncpy(pNode->szTablePath, p.c_str(), sizeof pNode->szTablePath - 1);
        // Each node goes in front of the list, so the second file is the head. Both files
        // disappear only if the close follows pstNext to the end.
        pNode->pstNext = User(2).pstTempTables;
        User(2).pstTempTables = pNode;
        vFiles.push_back(p);
    }
    User(2).apszFtsTexts[0] = static_cast<char *>(MEM_ALLOC(8));
    EXPECT_EQ(ReqCloseConnection(2), 0u);
    EXPECT_EQ(User(2).pstTempTables, nullptr);
    EXPECT_EQ(User(2).apszFtsTexts[0], nullptr);
    for (const std::string &p : vFiles)
        EXPECT_FALSE(std::filesystem::exists(p)) << p;
    std::filesystem::remove_all(dir);
}

TEST_F(DispatchTest, UnsharedTestsReportTheLastFailedTest)
{
    struct Case {
        UNSHARED_FACTS stFacts;
        std::uint32_t ulExpected;
    };
    // The first flag allows one more user: a count of 2 passes with it and 3 does not. The second
    // flag set gives 9043, and the third one cleared gives 9044. When several tests fail, the
    // later one wins, so a count of 5 with both other faults answers 9044, not 9042.
    const Case kCases[] = {
        {{1, false, false, true, "a"}, 0},
        {{2, true, false, true, "a"}, 0},
        {{2, false, false, true, "a"}, 9042},
        {{3, true, false, true, "a"}, 9042},
        {{1, false, true, true, "a"}, 9043},
        {{1, false, false, false, "a"}, 9044},
        {{5, false, true, false, "a"}, 9044},
        {{5, false, true, true, "a"}, 9043},
    };
    for (const Case &k : kCases)
        EXPECT_EQ(ReqCheckUnshared(k.stFacts), k.ulExpected ? ((9000u << 16) | k.ulExpected) : 0u);
}

TEST_F(DispatchTest, UnsharedTestsOfIndexFilesAndTables)
{
    INDEX_ENTRY &x = gpstIndexTable[1];
    std::strcpy(x.szFileName, "ORDERS.CDX");
    x.ulUseCount = 1;
    EXPECT_EQ(ReqCheckIndexUnshared(&x, nullptr), 0u);
    x.stLockQueue.ulHead = 3;
    EXPECT_EQ(ReqCheckIndexUnshared(&x, nullptr), (9000u << 16) | 9044u);
    // The queue head must be cleared first, since its 9044 would hide the 9042 expected for the
    // second user.
    x.stLockQueue.ulHead = 0;
    x.ulUseCount = 2;
    EXPECT_EQ(ReqCheckIndexUnshared(&x, nullptr), (9000u << 16) | 9042u);

    OPEN_TABLE &t = gpstFileTable[1];
    t.usUseCount = 2;
    EXPECT_EQ(ReqCheckTableUnshared(&t), (9000u << 16) | 9042u);
    // With one linked order a use count of 2 is accepted, where the same count was refused just
    // above.
    t.ulLinkedOrderCount = 1;
    EXPECT_EQ(ReqCheckTableUnshared(&t), 0u);
    // A waiting lock is reported even though the use count is acceptable, so the two conditions
    // are tested separately.
    t.ulLockQueueHead = 1;
    EXPECT_EQ(ReqCheckTableUnshared(&t), (9000u << 16) | 9044u);
    t.ulLockQueueHead = 0;
    t.ulLinkedOrderCount = 0;
    t.usUseCount = 0;
}

// ---- shared-file registry ----------------------------------------------------

class SharedFileRegistryTest : public ServerFixture {
protected:
    void SetUp() override
    {
        // The registry is started after the base fixture and ended before it. TearDown keeps the
        // reverse order, so the registry is released while the runtime is still up.
        ServerFixture::SetUp();
        ASSERT_EQ(ReqInitSharedFileRegistry(), 0u);
    }
    void TearDown() override
    {
        ReqEndSharedFileRegistry();
        ServerFixture::TearDown();
    }

    // Builds a registration request as a caller would. The list and its items come from the
    // runtime's allocator because the registry may free them. Requests that only look up a name
    // and key pass false and carry no list.
    static SHARED_FILE_ENTRY Image(const char *pszName, std::uint32_t ulKey, bool bWithList = true)
    {
        SHARED_FILE_ENTRY e{};
        // The entry starts as zeros and the last byte is not written, so the name is terminated at
        // any length.
        std::strncpy(e.szFileName, pszName, sizeof e.szFileName - 1);
        e.ulKey = ulKey;
        if (bWithList) {
            e.pstList = static_cast<SHARED_FILE_LIST *>(MEM_ALLOC(sizeof(SHARED_FILE_LIST)));
            std::memset(e.pstList, 0, sizeof(SHARED_FILE_LIST));
            e.pstList->pvItems = MEM_ALLOC(SHARED_FILE_ITEM_SIZE);
            e.pstList->ulItemCount = 1;
        }
        return e;
    }
    static std::uint32_t UsedEntries()
    {
        std::uint32_t n = 0;
        // Starts at 1 because entry 0 is the staging entry, which is marked used even in an empty
        // registry.
        for (std::uint32_t i = 1; i < gulSharedFileCount; ++i)
            n += gpstSharedFileTable[i].ucUsed;
        return n;
    }
};

TEST_F(SharedFileRegistryTest, StartsWithTwentyFiveEntriesAndTheStagingEntry)
{
    EXPECT_EQ(gulSharedFileCount, 25u);
    EXPECT_EQ(gpstSharedFileTable[0].ucUsed, 1);
    EXPECT_EQ(UsedEntries(), 0u);
}

TEST_F(SharedFileRegistryTest, SameNameAndKeyNeedTwoReleases)
{
    SHARED_FILE_ENTRY a = Image("C:\\DATA\\ORDERS.CDX", 7);
    SHARED_FILE_ENTRY b = Image("c:\\data\\orders.cdx", 7);   // the same file, other case
    ASSERT_EQ(ReqRegisterSharedFile(&a), 0u);
    ASSERT_EQ(ReqRegisterSharedFile(&b), 0u);
    EXPECT_EQ(b.pstList, nullptr);   // the second copy of the list was freed
    EXPECT_EQ(UsedEntries(), 1u);
    // Two registrations share one entry, so the first release only lowers its count. The second
    // one empties the entry, and a third finds nothing and answers 9117.
    EXPECT_EQ(ReqUnregisterSharedFile(&a), 0u);
    EXPECT_EQ(UsedEntries(), 1u);
    EXPECT_EQ(ReqUnregisterSharedFile(&a), 0u);
    EXPECT_EQ(UsedEntries(), 0u);
    EXPECT_EQ(ReqUnregisterSharedFile(&a), (9000u << 16) | 9117u);
}

TEST_F(SharedFileRegistryTest, AnotherKeyIsAnotherEntryAndUnknownNamesAre9117)
{
    SHARED_FILE_ENTRY a = Image("X.CDX", 1);
    SHARED_FILE_ENTRY b = Image("X.CDX", 2);
    ASSERT_EQ(ReqRegisterSharedFile(&a), 0u);
    ASSERT_EQ(ReqRegisterSharedFile(&b), 0u);
    EXPECT_EQ(UsedEntries(), 2u);
    // The lookup fails on the name alone, as key 1 is registered for another file.
    SHARED_FILE_ENTRY never = Image("NEVER.CDX", 1, false);
    EXPECT_EQ(ReqUnregisterSharedFile(&never), (9000u << 16) | 9117u);
}

// Entry 0 is the staging entry, so 24 files fit the first 25 entries and the
// 25th different file grows the registry by 25.
TEST_F(SharedFileRegistryTest, GrowsByTwentyFiveWhenFull)
{
    for (int i = 0; i < 24; ++i) {
        SHARED_FILE_ENTRY e = Image(("F" + std::to_string(i) + ".CDX").c_str(), 1);
        ASSERT_EQ(ReqRegisterSharedFile(&e), 0u);
    }
    EXPECT_EQ(gulSharedFileCount, 25u);
    SHARED_FILE_ENTRY e = Image("F24.CDX", 1);
    // All 24 places are taken, so this call must enlarge the table before it can store the entry.
    // The pointer gpstSharedFileTable may change here and should be read again afterwards.
    ASSERT_EQ(ReqRegisterSharedFile(&e), 0u);
    EXPECT_EQ(gulSharedFileCount, 50u);
    EXPECT_EQ(UsedEntries(), 25u);
    // Everything registered before the growth is still found.
    SHARED_FILE_ENTRY first = Image("f0.cdx", 1, false);
    // The name is given in lower case, so the lookup in the enlarged table must still ignore case.
    // F0.CDX was registered once, and one release takes the count from 25 to 24.
    EXPECT_EQ(ReqUnregisterSharedFile(&first), 0u);
    EXPECT_EQ(UsedEntries(), 24u);
}
