// The dispatch table and the runtime's own request handlers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "expr/exp_requests.h"
#include "index/index_tables.h"
#include "platform/clock.h"
#include "runtime/alloc.h"
#include "runtime/mgmt.h"
#include "server_fixture.h"
#include "table/locks.h"
#include "table/move_requests.h"
#include "table/pack.h"
#include "table/record_requests.h"
#include "table/set_command.h"
#include "table/table_copy.h"
#include "table/table_requests.h"
#include "table/table_tables.h"
#include "table/transactions.h"
#include "table/write_back.h"

namespace {

// The handler every code names, written down from the protocol's code list.
struct CellName {
    std::uint32_t ulCode;
    const char *pszNormal;
};
const CellName kCells[] = {
    {0, "RddEcho"}, {1, "RddCreateTable"}, {2, "RddOpenTable"}, {3, "RddCloseTable"}, {4, "RddPack"},
    {5, "RddZap"}, {6, "RddReadDBFHeader"}, {7, "RddCreateIndex"}, {8, "RddIndexOpen"}, {9, "RddCloseIndex"},
    {10, "RddAddTag"}, {11, "RddDeleteTag"}, {12, "RddInsertKey"}, {13, "RddDeleteKey"}, {14, "RddUpdateKey"},
    {15, "RddReadIndexHeader"}, {16, "RddWriteIndexHeader"}, {17, "RddReadIndexPage"}, {18, "RddWriteIndexPage"},
    {19, "RddGoTo"}, {20, "RddWriteRecord"}, {21, "RddGoTop"}, {22, "RddGoBottom"}, {23, "RddSkipOne"},
    {24, "RddSeek"}, {25, "RddGetMemoLength"}, {26, "RddReadMemo"}, {27, "RddWriteMemo"}, {28, "RddLock"},
    {29, "RddUnlock"}, {30, "RddDisconnect"}, {31, "RddAppend"}, {32, "RddUpdate"}, {33, "RddReadTagHeader"},
    {34, "RddScopeEnd"}, {35, "RddClearWorkHandle"}, {36, "RddRepairOrderLinks"}, {37, "RddFlushIndex"},
    {38, "RddSetCommand"}, {39, "RddBuildIndex"}, {40, "RddGetLockOwner"}, {41, "ExpIsExprValid"},
    {42, "RddGetRecordNum"}, {43, "TpsTransaction"}, {44, "TpsLogKey"}, {45, "TpsFailedTransactionCleanup"},
    {46, "RddBinaryKeyComp"}, {47, "RddWriteMemo"}, {48, "RddBuildIndex"}, {49, "TpsFailedTransactionCleanup"},
    {50, "RddKeyNumber"}, {51, "RddGetRelKeyPosition"}, {52, "RddSetRelKeyPosition"},
    {53, "RddRejectOldEncryption"}, {54, "RddInitBlob"}, {55, "RddWriteBlob"}, {56, "RddReadBlob"},
    {57, "RddCreateTable"}, {58, "RddOpenTable"}, {59, "RddCreateIndex"}, {60, "RddReadBlob"},
    {61, "RddInitBlob"}, {62, "RddEcho"}, {63, "TpsSetLogTag"}, {64, "TpsGetKeptLog"}, {65, "WyxCommand"},
    {66, "MgmtCommand"}, {67, "RddSkip"}, {68, "RddGetMemoLength"}, {69, "RddReadMemo"}, {70, "RddGoTo"},
    {71, "RddUpdate"}, {72, "RddOpenTable"}, {73, "CopyTableContents"}, {74, "RddCreateTable"},
    {75, "RddOpenTable"}, {76, "RddAppend"}, {77, "RddInitBlob"}, {78, "RddGetCharTables"},
    {79, "RddBuildIndex"}, {80, "SqlStatementRequest"}, {81, "RddReadRecordCount"}, {82, "RddGoTop"},
    {83, "RddGoBottom"}, {84, "RddGetServerTime"}, {85, "RddOpenTable"}, {86, "RddSetFlushFlag"},
    {87, "RddOpenTable"}, {88, "RddReadRecordNumbers"}, {89, "DdQueryDictionaryProperties"},
    {90, "RddLockIndexes"}, {91, "RddUpdate"}, {92, "RddUpdate"}, {93, "RddLogin"}, {94, "RddNoOperation"},
    {95, "RddGetCharTables"}, {96, "RddInitBlob"}, {97, "RddOpenDatabaseTable"}, {98, "RddScopedKeyCount"},
    {99, "RddInvalidRequest"}, {100, "RddInvalidRequest"}, {101, "RddGetFTSScore"}, {102, "RddGetMemoLength"},
    {103, "RddGetRecordCRC"}, {104, "RddCreateDatabaseTable"}, {105, "RddFilteredKeyCount"},
};
static_assert(sizeof(kCells) / sizeof(kCells[0]) == 106);

// Handlers that exist now; every other cell must answer as RddInvalidRequest.
REQUEST_HANDLER BuiltHandler(const std::string &stName)
{
    static const std::map<std::string, REQUEST_HANDLER> kBuilt = {
        {"RddEcho", RddEcho},
        {"ExpIsExprValid", ExpIsExprValid},
        {"RddDisconnect", RddDisconnect},
        {"RddClearWorkHandle", RddClearWorkHandle},
        {"RddGetRecordNum", RddGetRecordNum},
        {"RddGetServerTime", RddGetServerTime},
        {"RddSetFlushFlag", RddSetFlushFlag},
        {"RddSetCommand", RddSetCommand},
        {"MgmtCommand", MgmtCommand},
        {"TpsFailedTransactionCleanup", TpsFailedTransactionCleanup},
        {"CopyTableContents", CopyTableContents},
        {"RddAppend", RddAppend},
        {"RddCloseTable", RddCloseTable},
        {"RddCreateDatabaseTable", RddCreateDatabaseTable},
        {"RddCreateTable", RddCreateTable},
        {"RddGetCharTables", RddGetCharTables},
        {"RddGetFTSScore", RddGetFTSScore},
        {"RddGetLockOwner", RddGetLockOwner},
        {"RddGetRecordCRC", RddGetRecordCRC},
        {"RddGoBottom", RddGoBottom},
        {"RddGoTo", RddGoTo},
        {"RddGoTop", RddGoTop},
        {"RddLock", RddLock},
        {"RddNoOperation", RddNoOperation},
        {"RddOpenDatabaseTable", RddOpenDatabaseTable},
        {"RddOpenTable", RddOpenTable},
        {"RddPack", RddPack},
        {"RddReadDBFHeader", RddReadDBFHeader},
        {"RddReadRecordCount", RddReadRecordCount},
        {"RddReadRecordNumbers", RddReadRecordNumbers},
        {"RddRejectOldEncryption", RddRejectOldEncryption},
        {"RddScopeEnd", RddScopeEnd},
        {"RddSeek", RddSeek},
        {"RddSkip", RddSkip},
        {"RddSkipOne", RddSkipOne},
        {"RddUnlock", RddUnlock},
        {"RddUpdate", RddUpdate},
        {"RddWriteRecord", RddWriteRecord},
        {"RddZap", RddZap},
    };
    auto it = kBuilt.find(stName);
    return it == kBuilt.end() ? RddInvalidRequest : it->second;
}

std::string RestrictedNameOf(std::uint32_t c)
{
    switch (c) {
    case 30: return "RddDisconnect";
    case 93: return "RddLogin";
    case 80: return "SqlStatementRequest";
    case 99: return "SqlTransactionMode";
    case 100: return "SqlCursorOperation";
    default: return "RddInvalidRequest";
    }
}

constexpr std::uint32_t kErr9040 = (9000u << 16) | 9040u;

} // namespace

class DispatchTest : public ServerFixture {};

TEST_F(DispatchTest, EveryCellHoldsItsHandlerInBothColumns)
{
    for (const CellName &cell : kCells) {
        SCOPED_TRACE(cell.ulCode);
        EXPECT_STREQ(ReqHandlerName(cell.ulCode, false), cell.pszNormal);
        EXPECT_EQ(ReqHandlerName(cell.ulCode, true), RestrictedNameOf(cell.ulCode));
        EXPECT_EQ(gastRequestTable[cell.ulCode].pfnNormal, BuiltHandler(cell.pszNormal));
        EXPECT_EQ(gastRequestTable[cell.ulCode].pfnRestricted, BuiltHandler(RestrictedNameOf(cell.ulCode)));
    }
    EXPECT_EQ(ReqHandlerName(106, false), nullptr);
}

// Every cell that holds RddInvalidRequest answers 9040 with no data on an
// ordinary connection, and the 12-byte frame {12, -, 9040} on a restricted one.
TEST_F(DispatchTest, EmptyCellsAnswer9040InTheFormOfTheConnection)
{
    for (std::uint32_t c = 0; c < REQ_CODE_COUNT; ++c) {
        for (bool bRestricted : {false, true}) {
            const REQUEST_DISPATCH_ENTRY &cell = gastRequestTable[c];
            if ((bRestricted ? cell.pfnRestricted : cell.pfnNormal) != RddInvalidRequest)
                continue;
            SCOPED_TRACE(testing::Message() << c << (bRestricted ? " restricted" : " normal"));
            User(1).ucRestricted = bRestricted;
            PutRequest(1, static_cast<std::uint8_t>(c), 0, {1, 2, 3});
            Dispatch(1);
            EXPECT_EQ(Status(1), kErr9040);
            EXPECT_EQ(User(1).usReplyHeaderLength, 4);
            if (bRestricted) {
                ASSERT_EQ(User(1).ulDataLength, 12u);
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
    for (std::size_t n : {std::size_t(0), std::size_t(100), std::size_t(kBufferSize)}) {
        std::vector<std::uint8_t> v(n);
        for (std::size_t i = 0; i < n; ++i)
            v[i] = static_cast<std::uint8_t>(i * 7 + 1);
        PutRequest(1, 62, 0, v);
        Dispatch(1);
        EXPECT_EQ(Status(1), 0u);
        EXPECT_EQ(User(1).usReplyHeaderLength, 4);
        ASSERT_EQ(User(1).ulDataLength, n);
        if (n) {
            EXPECT_EQ(0, std::memcmp(User(1).pucDataBuffer, v.data(), n));
        }
    }
}

TEST_F(DispatchTest, RecordNumberOfABadHandleIs9012WithRecordZero)
{
    constexpr std::uint32_t kErr9012 = (9000u << 16) | 9012u;
    for (std::uint16_t usHandle : {std::uint16_t(0), std::uint16_t(USER_HANDLE_CAPACITY_START),
                                   std::uint16_t(0xFFFF)}) {
        PutRequest(1, 42, usHandle);
        plat::PutU32(User(1).stRequestHeader.aucBytes + 4, 0xDEADBEEF);
        Dispatch(1);
        EXPECT_EQ(Status(1), kErr9012) << usHandle;
        EXPECT_EQ(plat::GetU32(User(1).stRequestHeader.aucBytes + 4), 0u);
        EXPECT_EQ(User(1).usReplyHeaderLength, 8);
        EXPECT_EQ(User(1).ulDataLength, 0u);
    }
    // A handle in range that names no work area: the work-area lookup's error.
    PutRequest(1, 42, 300);
    Dispatch(1);
    EXPECT_NE(Status(1), 0u);
    EXPECT_EQ(plat::GetU32(User(1).stRequestHeader.aucBytes + 4), 0u);
}

TEST_F(DispatchTest, RecordNumberOfAnOpenWorkArea)
{
    gpstWorkAreaTable[2].ucInUse = 1;
    gpstWorkAreaTable[2].ulRecordNum = 4711;
    User(1).pulHandleArray[257] = 2;
    PutRequest(1, 42, 257);
    Dispatch(1);
    EXPECT_EQ(Status(1), 0u);
    EXPECT_EQ(plat::GetU32(User(1).stRequestHeader.aucBytes + 4), 4711u);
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
    plat::ClockSetFixedLocal(t);
    PutRequest(1, 84);
    std::memset(User(1).stRequestHeader.aucBytes + 1, 0xEE, REQUEST_HEADER_SIZE - 1);
    Dispatch(1);
    plat::ClockSetOffset(0);
    const std::uint8_t *h = User(1).stRequestHeader.aucBytes;
    EXPECT_EQ(plat::GetU32(h), 0u);
    EXPECT_EQ(plat::GetU32(h + 4), 47109000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(h + 8), 8), "20050307");
    EXPECT_EQ(h[16], 0);
    EXPECT_EQ(User(1).usReplyHeaderLength, 17);
    EXPECT_EQ(User(1).ulDataLength, 0u);
}

TEST_F(DispatchTest, FlushFlagIsAcceptedAndChangesNothing)
{
    PutRequest(1, 86, 0, {9, 9});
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
    gpstThreadTable[2].usHandle = 77;
    PutRequest(1, 35);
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
    gpstThreadTable[2].ulThreadId = 0;
    gstWatchDogThreadEntry.ulThreadId = MainCurrentThreadId();
    EXPECT_EQ(ReqGetThreadContext(&p), 0u);
    EXPECT_EQ(p, &gstWatchDogThreadEntry);
    gstWatchDogThreadEntry.ulThreadId = 0;
    EXPECT_EQ(ReqGetThreadContext(&p), (9000u << 16) | 9060u);
    EXPECT_EQ(p, nullptr);
}

TEST_F(DispatchTest, FragmentSizeSetCommandKeepsTheDatagramWithinItsLimit)
{
    struct Case {
        std::uint16_t usValue;
        bool bAccepted;
    };
    const Case kCases[] = {{0, false}, {1, true}, {512, true}, {1392, true}, {1393, false}, {0xFFFF, false}};
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.usValue);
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

TEST_F(DispatchTest, SetCommandsNotBuiltYetAnswerIllegalSetCode)
{
    for (std::uint8_t ucSub : {std::uint8_t(0), std::uint8_t(1), std::uint8_t(255)}) {
        PutRequest(1, 38, 1);
        User(1).stRequestHeader.aucBytes[SET_HDR_SUB] = ucSub;
        // A data length at the buffer's end must not write the terminator outside.
        plat::PutU16(User(1).stRequestHeader.aucBytes + SET_HDR_DATA_LENGTH, 0xFFFF);
        Dispatch(1);
        EXPECT_EQ(Status(1), (9000u << 16) | 9030u) << int(ucSub);
        EXPECT_EQ(User(1).ulDataLength, 0u);
    }
}

TEST_F(DispatchTest, CloseConnectionShrinksAGrownHandleArrayAndResetsNumbering)
{
    USER_ENTRY &u = User(2);
    auto *pulBig = static_cast<std::uint32_t *>(std::realloc(u.pulHandleArray, 1024 * sizeof(std::uint32_t)));
    ASSERT_NE(pulBig, nullptr);
    std::memset(pulBig, 0, 1024 * sizeof(std::uint32_t));
    u.pulHandleArray = pulBig;
    u.usHandleCapacity = 1024;
    u.ucHandleFlag = 0;
    u.usHandleCount = 3;
    u.usNextHandle = 900;
    EXPECT_EQ(ReqCloseConnection(2), 0u);
    EXPECT_EQ(u.usHandleCapacity, 512);
    ASSERT_NE(u.pulHandleArray, nullptr);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(u.pulHandleArray[i], 0u);
    EXPECT_EQ(u.ucHandleFlag, 1);
    EXPECT_EQ(u.usHandleCount, USER_HANDLE_COUNT_START);
    EXPECT_EQ(u.usNextHandle, USER_NEXT_HANDLE_START);
}

TEST_F(DispatchTest, CloseConnectionDeletesItsTemporaryTablesAndFreesItsTexts)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("jex_dispatch_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<std::string> vFiles;
    for (int i = 0; i < 2; ++i) {
        std::string p = (dir / ("tmp" + std::to_string(i) + ".dbf")).string();
        FILE *f = std::fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        auto *pNode = static_cast<TEMP_TABLE_NODE *>(MEM_ALLOC(sizeof(TEMP_TABLE_NODE)));
        ASSERT_NE(pNode, nullptr);
        std::memset(pNode, 0, sizeof *pNode);
        std::strncpy(pNode->szTablePath, p.c_str(), sizeof pNode->szTablePath - 1);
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
    x.stLockQueue.ulHead = 0;
    x.ulUseCount = 2;
    EXPECT_EQ(ReqCheckIndexUnshared(&x, nullptr), (9000u << 16) | 9042u);

    OPEN_TABLE &t = gpstFileTable[1];
    t.usUseCount = 2;
    EXPECT_EQ(ReqCheckTableUnshared(&t), (9000u << 16) | 9042u);
    t.ulLinkedOrderCount = 1;
    EXPECT_EQ(ReqCheckTableUnshared(&t), 0u);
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
        ServerFixture::SetUp();
        ASSERT_EQ(ReqInitSharedFileRegistry(), 0u);
    }
    void TearDown() override
    {
        ReqEndSharedFileRegistry();
        ServerFixture::TearDown();
    }

    static SHARED_FILE_ENTRY Image(const char *pszName, std::uint32_t ulKey, bool bWithList = true)
    {
        SHARED_FILE_ENTRY e{};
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
    ASSERT_EQ(ReqRegisterSharedFile(&e), 0u);
    EXPECT_EQ(gulSharedFileCount, 50u);
    EXPECT_EQ(UsedEntries(), 25u);
    // Everything registered before the growth is still found.
    SHARED_FILE_ENTRY first = Image("f0.cdx", 1, false);
    EXPECT_EQ(ReqUnregisterSharedFile(&first), 0u);
    EXPECT_EQ(UsedEntries(), 24u);
}
