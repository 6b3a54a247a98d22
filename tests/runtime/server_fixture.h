// A small server in memory for unit tests of the request path: the fixed
// tables allocated, the calling thread registered as a worker, a data buffer
// per connection, and fakes in place of the transport's reply and release.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/byteorder.h"
#include "platform/sync.h"
#include "runtime/comm_tcp.h"
#include "runtime/comm_udp.h"
#include "runtime/config.h"
#include "runtime/dispatch.h"
#include "runtime/request_queue.h"
#include "runtime/server_tables.h"
#include "runtime/service.h"
#include "support/scratch_root.h"

// SetUp builds the tables and points the two transport hooks at static fakes, which record their
// calls in vectors of the running test. A test writes a request into a connection with PutRequest,
// then runs it through Dispatch or the queue. The handler answers in the same header bytes the
// request came in, so the result is read there with Status, or from the copy FakePost takes.
// Tables, hooks, queue and semaphore are globals, so TearDown has to put them back before the next
// test's SetUp builds its own.
struct PostedReply {
    std::uint32_t ulConnection;
    std::vector<std::uint8_t> vData;
    std::uint8_t aucHeader[REQUEST_HEADER_SIZE];
    std::uint16_t usHeaderLength;
};

class ServerFixture : public ::testing::Test {
protected:
    static constexpr std::uint32_t kConnections = 6;
    static constexpr std::uint32_t kBufferSize = 4096;

    // The hooks are plain function pointers without a context argument, so the static fakes reach
    // the current test's vectors through these pointers, which SetUp sets.
    static inline std::vector<PostedReply> *pvPosted = nullptr;
    static inline std::vector<std::uint32_t> *pvReleased = nullptr;

    std::vector<PostedReply> vPosted;
    std::vector<std::uint32_t> vReleased;
    std::vector<std::vector<std::uint8_t>> vBuffers;
    std::vector<COMM_ENTRY> vComm;
    COMM_ENTRY *pstSavedComm = nullptr;

    static INTERNAL_ERROR FakePost(std::uint8_t *pucReply, std::uint32_t ulLength, std::uint32_t ulConnection)
    {
        PostedReply r{};
        r.ulConnection = ulConnection;
        // A null reply leaves vData empty: the reply is then the header alone.
        if (pucReply)
            r.vData.assign(pucReply, pucReply + ulLength);
        USER_ENTRY &u = gpstUserTable[ulConnection];
        // Copied now because the next PutRequest on this connection overwrites the record's
        // header.
        std::memcpy(r.aucHeader, u.stRequestHeader.aucBytes, REQUEST_HEADER_SIZE);
        r.usHeaderLength = u.usReplyHeaderLength;
        {
            // The in-request byte is shared with the queue code, so it changes under the queue
            // lock. The guard ends before the reply is recorded.
            ReqQueueGuard g;
            u.ucInRequest = USER_IDLE;   // as the transport does when it takes the reply
        }
        pvPosted->push_back(std::move(r));
        return 0;
    }
    static void FakeRelease(std::uint32_t ulConnection)
    {
        pvReleased->push_back(ulConnection);
    }

    std::string stLogFolder;

    void SetUp() override
    {
        // Error records of the refusals go to a folder of the test's own.
        std::string acTemplate = jextest::ScratchTemplate("jex_queue_");
        // mkdtemp fills in the name in place, so acTemplate holds the real folder path from here
        // on.
        ASSERT_NE(::mkdtemp(acTemplate.data()), nullptr);
        stLogFolder = acTemplate;
        std::snprintf(gstConfigParams.acLogFolder, sizeof gstConfigParams.acLogFolder, "%s/", acTemplate.c_str());
        // Entry 0 is the server's own record and clients use 1 to kConnections, so six connections
        // need seven entries.
        gstConfigParams.ulUserTableSize = kConnections + 1;
        gstConfigParams.ulIndexTableSize = 3;
        gstConfigParams.ulLockTableSize = 3;
        SERVER_TABLE_SIZES sz{kConnections, 4, 2, 2, 2, 2};
        ASSERT_EQ(MainAllocateServerTables(sz), 0u);
        // This test thread serves the requests as worker entry 2.
        gpstThreadTable[2].ulThreadId = MainCurrentThreadId();
        // The records keep raw pointers into these vectors, so vBuffers must not be resized while
        // a test runs.
        vBuffers.assign(kConnections + 1, std::vector<std::uint8_t>(kBufferSize));
        for (std::uint32_t c = 0; c <= kConnections; ++c) {
            USER_ENTRY &u = gpstUserTable[c];
            u.pucDataBuffer = vBuffers[c].data();
            u.pucDefaultBuffer = u.pucDataBuffer;
            u.ulDataBufferSize = kBufferSize;
            u.ucInRequest = USER_IDLE;
        }
        vComm.assign(kConnections + 1, COMM_ENTRY{});
        for (COMM_ENTRY &ce : vComm) {
            ce.hStreamSocket = -1;
            ce.ucState = COMM_STATE_READY;
            ce.ucHeaderForm = 1;
            ce.usFragmentSize = COMM_DEFAULT_FRAGMENT;
            ce.lLoginTimeBase = COMM_LOGGED_IN;
        }
        // The server's own pointer is kept for TearDown, since the table put in its place belongs
        // to this test object.
        pstSavedComm = gpstCommTable;
        gpstCommTable = vComm.data();
        pvPosted = &vPosted;
        pvReleased = &vReleased;
        gpfnPostReply = FakePost;
        gpfnReleaseUser = FakeRelease;
        ReqResetQueue();
        delete ghRequestSemaphore;
        // Starts with no request waiting; the limit of 7 leaves room for one count per table
        // entry.
        ghRequestSemaphore = new plat::Semaphore(0, static_cast<std::int32_t>(kConnections + 1));
        gusServerState = SERVER_STATE_RUNNING;
    }

    void TearDown() override
    {
        ReqResetQueue();
        delete ghRequestSemaphore;
        ghRequestSemaphore = nullptr;
        gpfnPostReply = nullptr;
        gpfnReleaseUser = nullptr;
        gpstCommTable = pstSavedComm;
        gusServerState = SERVER_STATE_RUNNING;
        // The buffers belong to vBuffers, so the records let go of them before the tables are
        // freed.
        for (std::uint32_t c = 0; c <= kConnections; ++c) {
            gpstUserTable[c].pucDataBuffer = nullptr;
            gpstUserTable[c].pucDefaultBuffer = nullptr;
        }
        MainFreeServerTables();
        gstConfigParams.acLogFolder[0] = '\0';
        std::error_code ec;
        // The error_code form does not throw, so a folder that cannot be removed does not fail the
        // test.
        std::filesystem::remove_all(stLogFolder, ec);
    }

    USER_ENTRY &User(std::uint32_t c) { return gpstUserTable[c]; }

    // Takes every queued connection off the queue, in order.
    std::vector<std::uint32_t> DrainQueue()
    {
        std::vector<std::uint32_t> v;
        std::uint32_t c = 0;
        // A nonzero result means the queue is empty. The semaphore is not waited on here, so its
        // count stays as it was: after one queued request is drained it is still 1.
        while (ReqDequeue(&c) == 0)
            v.push_back(c);
        return v;
    }

    // Places a request into connection c as the transport would.
    void PutRequest(std::uint32_t c, std::uint8_t ucCode, std::uint16_t usHandle = 0,
                    const std::vector<std::uint8_t> &vData = {}, std::uint32_t ulHeaderLength = 18)
    {
        USER_ENTRY &u = User(c);
        // Clears what the last reply left, so bytes the test does not set are zero.
        std::memset(u.stRequestHeader.aucBytes, 0, REQUEST_HEADER_SIZE);
        u.stRequestHeader.aucBytes[0] = ucCode;
        plat::PutU16(u.stRequestHeader.aucBytes + 1, usHandle);
        u.ulRequestHeaderLength = ulHeaderLength;
        // vData must fit the connection's buffer of kBufferSize bytes. Nothing is queued here; the
        // caller goes on with Dispatch or ReqEnqueue.
        if (!vData.empty())
            std::memcpy(u.pucDataBuffer, vData.data(), vData.size());
        u.ulDataLength = static_cast<std::uint32_t>(vData.size());
    }

    // Calls a handler straight from the table, as the worker does.
    void Dispatch(std::uint32_t c)
    {
        USER_ENTRY &u = User(c);
        // Read before the call, because the handler writes its status over these bytes. A second
        // Dispatch therefore needs a new PutRequest.
        const std::uint8_t ucCode = u.stRequestHeader.aucBytes[0];
        const REQUEST_DISPATCH_ENTRY &cell = gastRequestTable[ucCode];
        (u.ucRestricted ? cell.pfnRestricted : cell.pfnNormal)(c, &u.stRequestHeader);
    }

    // Meaningful only after a handler has run: until then these four bytes hold the request code
    // and handle.
    std::uint32_t Status(std::uint32_t c) { return plat::GetU32(User(c).stRequestHeader.aucBytes); }

    // A TCP client accepted into slot c as the receive thread accepts one
    // (every other slot taken). The caller closes the listener and the
    // client's end, *phPeer.
    void AcceptStream(std::uint32_t c, int *phListener, int *phPeer)
    {
        *phListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(*phListener, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port was left at zero, so bind picks a free one and getsockname below fetches it for
        // the connect.
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(*phListener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(*phListener, 1), 0);
        ASSERT_EQ(::getsockname(*phListener, reinterpret_cast<sockaddr *>(&a), &len), 0);
        *phPeer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // This completes on the same thread before anything accepts, because the kernel holds the
        // connection in the listener's backlog.
        ASSERT_EQ(::connect(*phPeer, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        // With slot c the only free one, the accept has no other slot to choose.
        for (std::uint32_t k = 1; k <= kConnections; ++k) vComm[k].ucInUse = k == c ? 0 : 1;
        User(c).ucInRequest = USER_SLOT_FREE;
        CommAcceptStream(*phListener, false);
        // A failed ASSERT only leaves this function, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(vComm[c].ucInUse, 1);
        ASSERT_GE(vComm[c].hStreamSocket, 0);
    }
};
