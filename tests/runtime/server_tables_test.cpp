// The fixed server tables, their start values and the stop-time passes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "index/index_tables.h"
#include "qim/sql_statement.h"
#include "runtime/alloc.h"
#include "server_fixture.h"
#include "table/table_tables.h"

// The first tests look at what the fixture's SetUp allocated; the others call an initialiser, the
// connect-time reset or a stop-time pass directly and read the outcome from the global tables or
// from a table of their own. Where a test sets a hook, the debug mask or the allocation failure
// switch, it sets it back itself, because the fixture does not. The stop-time passes run on live
// tables, and the fixture's TearDown still frees those tables afterwards.
class ServerTablesTest : public ServerFixture {};

TEST_F(ServerTablesTest, EveryTableHasItsCountPlusOneEntries)
{
    EXPECT_EQ(gulUserTableEntries, kConnections + 1);
    // Threads get two entries beyond the count asked for, not one: 2 makes 4, which leaves index 2
    // valid for the fixture's worker.
    EXPECT_EQ(gulThreadTableEntries, 2u + 2u);
    EXPECT_EQ(gulWorkAreaTableSize, 5u);
    EXPECT_EQ(gulFileTableSize, 3u);
    EXPECT_EQ(gulIndexTableEntries, 3u);
    EXPECT_EQ(gulLockTableSize, 3u);
    // One statement record per work area, each free.
    ASSERT_EQ(gulSqlStatementTableSize, gulWorkAreaTableSize);
    for (std::uint32_t i = 0; i < gulSqlStatementTableSize; ++i)
        EXPECT_EQ(gpstSqlStatementTable[i].pvEngineStatement, nullptr) << i;
    for (std::uint32_t i = 0; i < gulIndexTableEntries; ++i) {
        EXPECT_FALSE(gpstIndexTable[i].hFile.IsOpen()) << i;
        EXPECT_NE(gpstIndexTable[i].pcsFileIo, nullptr) << i;
    }
}

TEST_F(ServerTablesTest, ConnectionRecordsStartFreeWithTheirDefaults)
{
    // The fixture has given the records buffers; check the values the
    // initialiser itself sets on a fresh table.
    std::vector<USER_ENTRY> v(3);
    ASSERT_EQ(MainInitUserTable(v.data(), 3), 0u);
    for (const USER_ENTRY &u : v) {
        // ASSERT rather than EXPECT, since the loops below read through both pointers.
        ASSERT_NE(u.pucWorkBuffer, nullptr);
        ASSERT_NE(u.pulHandleArray, nullptr);
        for (int h = 0; h < USER_HANDLE_CAPACITY_START; ++h)
            ASSERT_EQ(u.pulHandleArray[h], 0u);
        for (std::size_t i = 0; i < USER_WORK_BUFFER_SIZE; ++i)
            ASSERT_EQ(u.pucWorkBuffer[i], 0);
        EXPECT_EQ(u.usHandleCapacity, 512);
        EXPECT_EQ(u.usHandleCount, 256);
        EXPECT_EQ(u.usNextHandle, 255);
        EXPECT_EQ(u.ucHandleFlag, 1);
        EXPECT_EQ(u.ucInRequest, USER_SLOT_FREE);
        EXPECT_EQ(u.usEpoch, 1900);
        EXPECT_EQ(u.usDecimals, 2);
        EXPECT_STREQ(u.szDateFormat, "MM/DD/YY");
        EXPECT_EQ(u.ucEncryptionRequested, 0);
        EXPECT_EQ(u.ucReadAhead, 1);
        EXPECT_EQ(u.ucInTransaction, 0);
        EXPECT_EQ(u.pstQueueNext, nullptr);
    }
    // The initialiser allocates two blocks per entry from different allocators, so each goes back
    // to its own: MemFree for the work buffer, free for the handle array.
    for (USER_ENTRY &u : v) {
        MemFree(u.pucWorkBuffer);
        std::free(u.pulHandleArray);
    }
}

TEST_F(ServerTablesTest, AConnectionTableNeedsAClientSlot)
{
    // Entry 0 is not a client's, so a table of one entry has no room for a client and is refused,
    // as is a null table.
    USER_ENTRY u{};
    EXPECT_NE(MainInitUserTable(&u, 1), 0u);
    EXPECT_NE(MainInitUserTable(nullptr, 3), 0u);
}

TEST_F(ServerTablesTest, ResetAtConnectClearsTheRequestState)
{
    // Every field is given a value the reset must change, so a field it skips shows up below.
    USER_ENTRY &u = User(3);
    u.ucRequestState = REQ_STATE_DROPPING;
    u.ucReplyPending = REPLY_DROPPING;
    u.ucDisconnectPending = 1;
    u.pstTempTables = reinterpret_cast<TEMP_TABLE_NODE *>(&u);   // only cleared, never followed
    std::memset(u.aucSetOptions, 7, sizeof u.aucSetOptions);
    gulDebugMask = 0x1234;
    MainResetRequestState(3);
    EXPECT_EQ(u.ucRequestState, REQ_STATE_IDLE);
    EXPECT_EQ(u.ucReplyPending, REPLY_IDLE);
    EXPECT_EQ(u.ucDisconnectPending, 0);
    EXPECT_EQ(u.pstTempTables, nullptr);
    EXPECT_EQ(u.aucSetOptions[0], 0);
    // The reset copies the global mask into the record, hence the odd value set beforehand.
    EXPECT_EQ(u.ulDebugMask, 0x1234u);
    gulDebugMask = 0xFFFFFFFFu;
}

// Walks a pool's free list from its head; returns the element indexes.
static std::vector<std::int64_t> FreeChain(const TPS_POOL &pool)
{
    std::vector<std::int64_t> v;
    const std::uint8_t *p = static_cast<const std::uint8_t *>(pool.pvFreeHead);
    // The size check ends the walk if the list loops: a pool of 4 stops after 5 elements, which
    // then fails the comparison.
    while (p && v.size() <= pool.ulCount) {
        v.push_back((p - pool.pucElements) / pool.ulElementSize);
        void *pvNext;
        // A free element holds the address of the next one in its first bytes. memcpy reads it
        // without relying on the element's alignment.
        std::memcpy(&pvNext, p, sizeof pvNext);
        p = static_cast<const std::uint8_t *>(pvNext);
    }
    return v;
}

TEST_F(ServerTablesTest, TransactionPoolsAreFreeListsFromTheLastElement)
{
    // One element, several and none: the chain of four must read 3, 2, 1, 0, and the empty pool
    // must have a null head.
    const std::uint32_t aulCounts[TPS_POOL_COUNT] = {1, 4, 0};
    ASSERT_EQ(MainInitTpsPools(aulCounts), 0u);
    EXPECT_GE(gastTpsPools[0].ulElementSize, 44u);
    EXPECT_GE(gastTpsPools[1].ulElementSize, 24u);
    EXPECT_GE(gastTpsPools[2].ulElementSize, 28u);
    EXPECT_EQ(FreeChain(gastTpsPools[0]), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(FreeChain(gastTpsPools[1]), (std::vector<std::int64_t>{3, 2, 1, 0}));
    EXPECT_EQ(gastTpsPools[2].pvFreeHead, nullptr);
}

TEST_F(ServerTablesTest, APoolThatCannotBeAllocatedIs7001)
{
    const std::uint32_t aulCounts[TPS_POOL_COUNT] = {2, 2, 2};
    MemSetFailAllocations(true);
    // The result is kept and checked only after allocations work again, so the check itself does
    // not run with them failing.
    const INTERNAL_ERROR e = MainInitTpsPools(aulCounts);
    MemSetFailAllocations(false);
    // An error code carries 7000 in its upper 16 bits and the specific number in the lower 16.
    EXPECT_EQ(e, (7000u << 16) | 7001u);
}

namespace {
std::vector<std::uint32_t> *pvRolledBack = nullptr;
bool bContextDuringRollback = false;
INTERNAL_ERROR FakeRollback(std::uint32_t c, std::uint32_t ulFlag)
{
    EXPECT_EQ(ulFlag, 0u);
    THREAD_ENTRY *p = nullptr;
    // Zero means the calling thread was found in the thread table, which a rollback depends on.
    bContextDuringRollback = ReqGetThreadContext(&p) == 0;
    pvRolledBack->push_back(c);
    // Connection 2 is the first rolled back, so seeing 3 and 5 after it proves the pass went on.
    return c == 2 ? (7000u << 16) | 7050u : 0;   // an error does not end the pass
}
} // namespace

TEST_F(ServerTablesTest, StopRollsBackEveryOpenTransactionAndLendsEntryZero)
{
    std::vector<std::uint32_t> v;
    pvRolledBack = &v;
    gpfnTpsRollback = FakeRollback;
    User(2).ucInTransaction = 1;
    User(3).ucInTransaction = 1;
    User(5).ucInTransaction = 1;
    User(0).ucInTransaction = 1;   // the server's own record is not a client's
    // The stop runs on a thread the table does not know.
    gpstThreadTable[2].ulThreadId = 0;
    // A recognisable value, to show that the pass puts back entry 0's thread id after borrowing
    // the entry for the calling thread.
    gpstThreadTable[0].ulThreadId = 4242;
    MainEndAllConnections();
    gpfnTpsRollback = nullptr;
    // Clients come in ascending order, and entry 0 is absent although its transaction flag was
    // set.
    EXPECT_EQ(v, (std::vector<std::uint32_t>{2, 3, 5}));
    EXPECT_TRUE(bContextDuringRollback);
    EXPECT_EQ(gpstThreadTable[0].ulThreadId, 4242u);
}

TEST_F(ServerTablesTest, ShutdownClosesIndexFilesAndDeletesTheirLocks)
{
    char acName[] = "/tmp/jex_idx_XXXXXX";
    const int fd = ::mkstemp(acName);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The file is opened straight into the table entry, so the cleanup has a real handle to close.
    ASSERT_TRUE(plat::CreateFile(acName, plat::kGenericRead | plat::kGenericWrite, 0, plat::kOpenExisting,
                                 plat::kFileAttributeNormal, gpstIndexTable[1].hFile));
    MainShutdownCleanup();
    EXPECT_FALSE(gpstIndexTable[1].hFile.IsOpen());
    // The lock pointer must be cleared as well, because TearDown frees the tables after this pass.
    EXPECT_EQ(gpstIndexTable[1].pcsFileIo, nullptr);
    ::unlink(acName);
}
