// The request queue and the steps of the worker.
#include <gtest/gtest.h>


#include <latch>
#include <new>
#include <thread>

#include "runtime/crypt.h"
#include "server_fixture.h"

namespace {
constexpr std::uint32_t E9000(std::uint32_t c) { return (9000u << 16) | c; }
constexpr std::uint32_t E7000(std::uint32_t c) { return (7000u << 16) | c; }
} // namespace

class RequestQueueTest : public ServerFixture {
protected:
    // Serves the next queued connection as a worker does.
    bool ServeNext()
    {
        std::uint32_t c = 0;
        if (ReqDequeue(&c) != 0)
            return false;
        ReqServeConnection(c);
        return true;
    }
};

TEST_F(RequestQueueTest, IsFirstInFirstOut)
{
    for (std::uint32_t c : {3u, 1u, 5u, 2u})
        ReqEnqueue(c);
    EXPECT_EQ(ReqQueueLength(), 4u);
    EXPECT_EQ(DrainQueue(), (std::vector<std::uint32_t>{3, 1, 5, 2}));
    std::uint32_t c = 0;
    EXPECT_EQ(ReqDequeue(&c), -1);
    EXPECT_EQ(c, 0xFFFFFFFFu);
}

TEST_F(RequestQueueTest, MarksTheConnectionQueued)
{
    ReqEnqueue(2);
    EXPECT_EQ(User(2).ucRequestState, REQ_STATE_QUEUED);
    EXPECT_EQ(User(2).ucInRequest, USER_IN_REQUEST);
}

TEST_F(RequestQueueTest, AConnectionIsQueuedAtMostOnce)
{
    // Twice as head, twice as tail, twice in the middle.
    ReqEnqueue(1);
    ReqEnqueue(1);
    ReqEnqueue(2);
    ReqEnqueue(3);
    ReqEnqueue(3);
    ReqEnqueue(2);
    EXPECT_EQ(ghRequestSemaphore->Count(), 3);
    EXPECT_EQ(DrainQueue(), (std::vector<std::uint32_t>{1, 2, 3}));
    // Taken off the queue, it may be queued again.
    ReqEnqueue(1);
    EXPECT_EQ(DrainQueue(), (std::vector<std::uint32_t>{1}));
}

TEST_F(RequestQueueTest, ADroppedConnectionAndBadNumbersAreNotQueued)
{
    User(4).ucRequestState = REQ_STATE_DROPPING;
    ReqEnqueue(4);
    ReqEnqueue(kConnections + 1);
    ReqEnqueue(0xFFFFFFFFu);
    EXPECT_EQ(ReqQueueLength(), 0u);
    EXPECT_EQ(ghRequestSemaphore->Count(), 0);
}

TEST_F(RequestQueueTest, ARestrictedConnectionMovesItsTransportToReceiving)
{
    User(3).ucRestricted = 1;
    ReqEnqueue(3);
    EXPECT_EQ(gpstCommTable[3].ucState, COMM_STATE_RECEIVING);
    EXPECT_EQ(User(3).ucInRequest, USER_IDLE);   // the stream reader sets it
}

TEST_F(RequestQueueTest, InvalidCodesAnswer9040AndTheConnectionStaysUsable)
{
    for (std::uint8_t ucCode : {std::uint8_t(0), std::uint8_t(106), std::uint8_t(255)}) {
        PutRequest(1, ucCode, 0, {1, 2, 3, 4});
        ReqEnqueue(1);
        ASSERT_TRUE(ServeNext());
        ASSERT_FALSE(vPosted.empty());
        EXPECT_EQ(plat::GetU32(vPosted.back().aucHeader), E9000(9040)) << int(ucCode);
        EXPECT_TRUE(vPosted.back().vData.empty());
    }
    PutRequest(1, 62, 0, {5, 6});
    ReqEnqueue(1);
    ASSERT_TRUE(ServeNext());
    EXPECT_EQ(plat::GetU32(vPosted.back().aucHeader), 0u);
    EXPECT_EQ(vPosted.back().vData, (std::vector<std::uint8_t>{5, 6}));
    EXPECT_EQ(gpstCommTable[1].ucReplyPacketType, PKT_DATA_SHORT);
}

TEST_F(RequestQueueTest, AStoppingServerAnswers9077)
{
    gusServerState = SERVER_STATE_STOPPING;
    PutRequest(1, 62, 0, {1});
    ReqEnqueue(1);
    ASSERT_TRUE(ServeNext());
    ASSERT_EQ(vPosted.size(), 1u);
    EXPECT_EQ(plat::GetU32(vPosted[0].aucHeader), E9000(9077));
    EXPECT_TRUE(vPosted[0].vData.empty());
}

TEST_F(RequestQueueTest, DisconnectReleasesTheSlotWithoutReply)
{
    PutRequest(2, 30);
    ReqEnqueue(2);
    ASSERT_TRUE(ServeNext());
    EXPECT_TRUE(vPosted.empty());
    EXPECT_EQ(vReleased, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(User(2).ucInRequest, USER_IDLE);
}

// Only the start-up's own recovery run (connection 0) ends without a reply;
// a client's recovery request is answered and its connection goes on.
TEST_F(RequestQueueTest, ARecoveryRequestOfAClientIsAnswered)
{
    PutRequest(2, 49);
    ReqEnqueue(2);
    ASSERT_TRUE(ServeNext());
    EXPECT_EQ(vPosted.size(), 1u);
    EXPECT_TRUE(vReleased.empty());
    EXPECT_EQ(User(2).ucInRequest, USER_IDLE);
}

TEST_F(RequestQueueTest, BeforeADictionaryLoginOnlyLoginDisconnectAndCleanupPass)
{
    gpstCommTable[1].lLoginTimeBase = 0;   // not logged in yet
    User(1).ulDictConnection = 99;         // a dictionary login is waiting for request 93
    PutRequest(1, 62, 0, {1});
    ReqEnqueue(1);
    ASSERT_TRUE(ServeNext());
    EXPECT_EQ(plat::GetU32(vPosted.back().aucHeader), E9000(9040));

    // A disconnect passes the gate.
    PutRequest(1, 30);
    ReqEnqueue(1);
    ASSERT_TRUE(ServeNext());
    EXPECT_EQ(vReleased, (std::vector<std::uint32_t>{1}));

    // Once logged in, the gate is gone.
    gpstCommTable[1].lLoginTimeBase = COMM_LOGGED_IN;
    PutRequest(1, 62, 0, {1});
    ReqEnqueue(1);
    ASSERT_TRUE(ServeNext());
    EXPECT_EQ(plat::GetU32(vPosted.back().aucHeader), 0u);
}

TEST_F(RequestQueueTest, PendingErrorIsAnsweredWithoutDispatch)
{
    // Datagram: status in the reply header, no data.
    PutRequest(1, 62, 0, {1, 2, 3});
    User(1).usPendingError = 7001;
    ReqEnqueue(1);
    ASSERT_TRUE(ServeNext());
    EXPECT_EQ(plat::GetU32(vPosted.back().aucHeader), E7000(7001));
    EXPECT_TRUE(vPosted.back().vData.empty());

    // Streams read their frame in the worker, where a pending error is
    // noted while reading; the TCP end-to-end tests and the reply-layout test
    // below cover that path.
}

// An abort that the client sent while its request waited in the queue must
// still be seen by the handler: the worker does not clear it (the transport
// clears it when the next request arrives).
TEST_F(RequestQueueTest, AnAbortSentWhileQueuedReachesTheRequest)
{
    PutRequest(1, 62, 0, {1, 2});
    ReqEnqueue(1);
    User(1).usAbortFlag = USER_ABORT_REQUESTED;
    ASSERT_TRUE(ServeNext());
    EXPECT_EQ(User(1).usAbortFlag, USER_ABORT_REQUESTED);
}

TEST_F(RequestQueueTest, AShortHeaderLeavesNoBytesOfAnOlderOne)
{
    USER_ENTRY &u = User(1);
    std::memset(u.stRequestHeader.aucBytes, 0xAA, REQUEST_HEADER_SIZE);
    u.stRequestHeader.aucBytes[0] = 62;
    u.ulRequestHeaderLength = 3;
    u.ulDataLength = 0;
    ReqEnqueue(1);
    ASSERT_TRUE(ServeNext());
    for (std::size_t i = 4; i < REQUEST_HEADER_SIZE; ++i)
        EXPECT_EQ(vPosted.back().aucHeader[i], 0) << i;
}

TEST_F(RequestQueueTest, LengthsBeyondTheConnectionsBuffersAreRefused)
{
    PutRequest(1, 62);
    User(1).ulDataLength = kBufferSize + 1;
    ReqEnqueue(1);
    ASSERT_TRUE(ServeNext());
    EXPECT_EQ(plat::GetU32(vPosted.back().aucHeader), E9000(9084));
    EXPECT_TRUE(vPosted.back().vData.empty());

    PutRequest(1, 62, 0, {1});
    User(1).ulRequestHeaderLength = 19;
    ReqEnqueue(1);
    ASSERT_TRUE(ServeNext());
    EXPECT_EQ(plat::GetU32(vPosted.back().aucHeader), E9000(9084));
}

TEST_F(RequestQueueTest, CountsOperationsAndBusyWorkers)
{
    const std::uint32_t ulBefore = gulOperationsServed.load();
    for (int i = 0; i < 3; ++i) {
        PutRequest(1, 62);
        ReqEnqueue(1);
        ASSERT_TRUE(ServeNext());
    }
    EXPECT_EQ(gulOperationsServed.load(), ulBefore + 3);
    EXPECT_EQ(gulWorkersBusy.load(), 0u);
    EXPECT_GE(gulWorkersBusyMax.load(), 1u);
    EXPECT_EQ(gpstThreadTable[2].ulConnection, 1u);
    EXPECT_EQ(gpstThreadTable[2].usRequestCode, 0);
}

TEST_F(RequestQueueTest, AnUnknownThreadAnswers9060)
{
    gpstThreadTable[2].ulThreadId = 0;
    PutRequest(1, 62, 0, {1});
    ReqEnqueue(1);
    ASSERT_TRUE(ServeNext());
    EXPECT_EQ(plat::GetU32(vPosted.back().aucHeader), E9000(9060));
    EXPECT_TRUE(vPosted.back().vData.empty());
}

// A disconnect packet that arrives while the request runs is noted, not
// written over the running header; when the request ends the client gets no
// reply and the disconnect runs, freeing the slot.
TEST_F(RequestQueueTest, ADisconnectDuringARequestFreesTheSlotWhenItEnds)
{
    PutRequest(3, 62, 0, {1, 2});
    ReqEnqueue(3);
    std::uint32_t c = 0;
    ASSERT_EQ(ReqDequeue(&c), 0);
    {
        ReqQueueGuard g;   // as the receive thread marks it
        ASSERT_EQ(User(3).ucInRequest, USER_IN_REQUEST);
        User(3).ucDisconnectPending = 1;
        gpstCommTable[3].ucState = COMM_STATE_CLOSED;
    }
    ReqServeConnection(c);
    EXPECT_TRUE(vPosted.empty());
    EXPECT_EQ(User(3).ucDisconnectPending, 0);
    ASSERT_EQ(ReqQueueLength(), 1u);
    EXPECT_EQ(User(3).stRequestHeader.aucBytes[0], 30);
    ASSERT_TRUE(ServeNext());
    EXPECT_EQ(vReleased, (std::vector<std::uint32_t>{3}));
    EXPECT_TRUE(vPosted.empty());
}

TEST_F(RequestQueueTest, EncipheredSessionsDecipherRequestsAndEncipherReplies)
{
    // A session keyed as the login leaves it: both sides run one keystream.
    const std::uint8_t aucKey[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    RC4_STATE stClient{};
    CryptRc4Init(aucKey, 20, &stClient);
    auto *pstServer = new RC4_STATE();
    CryptRc4Init(aucKey, 20, pstServer);
    gpstCommTable[1].pvCipherState = pstServer;
    gpstCommTable[1].usCipherMode = 2;
    User(1).ucEncryptionRequested = 1;

    std::uint8_t aucHeader[3] = {62, 0, 0};
    std::vector<std::uint8_t> vData = {10, 20, 30, 40};
    CryptRc4Xor(aucHeader, aucHeader, &stClient, 3);
    CryptRc4Xor(vData.data(), vData.data(), &stClient, vData.size());
    USER_ENTRY &u = User(1);
    std::memset(u.stRequestHeader.aucBytes, 0, REQUEST_HEADER_SIZE);
    std::memcpy(u.stRequestHeader.aucBytes, aucHeader, 3);
    u.ulRequestHeaderLength = 3;
    std::memcpy(u.pucDataBuffer, vData.data(), vData.size());
    u.ulDataLength = 4;
    ReqEnqueue(1);
    ASSERT_TRUE(ServeNext());
    ASSERT_EQ(vPosted.size(), 1u);
    std::uint8_t aucStatus[4];
    std::memcpy(aucStatus, vPosted[0].aucHeader, 4);
    CryptRc4Xor(aucStatus, aucStatus, &stClient, 4);
    EXPECT_EQ(plat::GetU32(aucStatus), 0u);
    std::vector<std::uint8_t> vReply = vPosted[0].vData;
    CryptRc4Xor(vReply.data(), vReply.data(), &stClient, vReply.size());
    EXPECT_EQ(vReply, (std::vector<std::uint8_t>{10, 20, 30, 40}));
    ReqCloseConnection(1);   // frees the cipher state
    EXPECT_EQ(gpstCommTable[1].pvCipherState, nullptr);
}

TEST_F(RequestQueueTest, TheLoginReplyTravelsInClearAndKeysTheSession)
{
    gpstCommTable[1].usCipherMode = 2;
    User(1).ucEncryptionRequested = 1;
    std::memset(User(1).aucSessionValue, 0x5A, USER_SESSION_VALUE_SIZE);
    PutRequest(1, 62, 0, {7, 7});
    ReqEnqueue(1);
    ASSERT_TRUE(ServeNext());
    EXPECT_EQ(plat::GetU32(vPosted.back().aucHeader), 0u);
    EXPECT_EQ(vPosted.back().vData, (std::vector<std::uint8_t>{7, 7}));
    ASSERT_NE(gpstCommTable[1].pvCipherState, nullptr);
    ReqCloseConnection(1);
}

TEST_F(RequestQueueTest, PendingErrorReplyLayout)
{
    User(2).usPendingError = 7033;
    plat::PutU32(User(2).pucDataBuffer + 4, 0x12345678);
    MainSendPendingError(2);
    EXPECT_EQ(User(2).ulDataLength, 16u);
    EXPECT_EQ(plat::GetU32(User(2).pucDataBuffer), 16u);
    EXPECT_EQ(plat::GetU32(User(2).pucDataBuffer + 4), 0x12345678u);   // left as it was
    EXPECT_EQ(plat::GetU32(User(2).pucDataBuffer + 8), E7000(7033));
    EXPECT_EQ(plat::GetU32(User(2).pucDataBuffer + 12), 0u);
}

// A handler that runs out of memory ends its request with 7001 and the
// connection's next request is served as usual.
TEST_F(RequestQueueTest, AHandlerOutOfMemoryAnswers7001AndTheServerGoesOn)
{
    PutRequest(1, 62, 0, {1, 2, 3});
    ReqRunHandler([](std::uint32_t, REQUEST_HEADER *) { throw std::bad_alloc(); }, 1, User(1));
    EXPECT_EQ(plat::GetU32(User(1).stRequestHeader.aucBytes), E7000(7001));
    EXPECT_EQ(User(1).ulDataLength, 0u);
    EXPECT_EQ(User(1).usReplyHeaderLength, 4u);
    PutRequest(1, 62, 0, {5, 6});
    ReqEnqueue(1);
    ASSERT_TRUE(ServeNext());
    EXPECT_EQ(plat::GetU32(vPosted.back().aucHeader), 0u);
    EXPECT_EQ(vPosted.back().vData, (std::vector<std::uint8_t>{5, 6}));
}

// Several producers and two real worker loops: every request is served once.
TEST_F(RequestQueueTest, WorkerThreadsServeEveryQueuedConnection)
{
    if (ghStopEvent || ghGoEvent)
        GTEST_SKIP() << "start-up events already exist";
    // Without the start-up events the hand-shake has nothing to wait for.
    std::atomic<int> iServed{0};
    static std::atomic<int> *piServed = nullptr;
    piServed = &iServed;
    gpfnPostReply = [](std::uint8_t *, std::uint32_t, std::uint32_t c) -> INTERNAL_ERROR {
        {
            ReqQueueGuard g;
            gpstUserTable[c].ucInRequest = USER_IDLE;
        }
        piServed->fetch_add(1);
        return 0;
    };
    // The stop event is in place before the loops start (they read it
    // without a lock) and set when they are to leave.
    plat::Event stStop(true, false);
    ghStopEvent = &stStop;
    // Each loop finds its thread entry by scanning the table: both entries
    // are filled in before either loop starts, as the start-up does.
    std::latch stRegistered(2);
    std::vector<std::thread> vWorkers;
    for (int i = 0; i < 2; ++i) {
        vWorkers.emplace_back([i, &stRegistered] {
            gpstThreadTable[2 + i].ulThreadId = MainCurrentThreadId();
            stRegistered.arrive_and_wait();
            MainWorkerThread(nullptr);
        });
    }
    constexpr int kRounds = 20;
    for (int r = 0; r < kRounds; ++r) {
        for (std::uint32_t c = 1; c <= 4; ++c) {
            // Wait (bounded) until the connection's previous request is over.
            for (int w = 0; w < 2000; ++w) {
                {
                    ReqQueueGuard g;
                    if (User(c).ucInRequest != USER_IN_REQUEST)
                        break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            PutRequest(c, 62, 0, {static_cast<std::uint8_t>(r)});
            ReqEnqueue(c);
        }
    }
    for (int w = 0; w < 5000 && iServed.load() < kRounds * 4; ++w)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(iServed.load(), kRounds * 4);
    // Let the loops leave: mark the stop and wake both.
    stStop.Set();
    ghRequestSemaphore->Release(2);
    for (std::thread &t : vWorkers)
        t.join();
    ghStopEvent = nullptr;
}
