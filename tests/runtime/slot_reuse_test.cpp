// A connection slot that ends while it still has work queued, and the next
// user of that slot: whatever the old user left in the request queue must
// neither reach the new user nor cut the queue for everyone behind it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "runtime/comm_send.h"
#include "runtime/comm_udp.h"
#include "runtime/login.h"
#include "server_fixture.h"

namespace {

// A stream descriptor nobody reads: the queue code only looks at whether
// the slot has one.
constexpr int kSomeStream = 1 << 20;

class SlotReuseTest : public ServerFixture {
protected:
    // The slot as a logged-in restricted connection of the given transport.
    void MakeRestricted(std::uint32_t c, bool fStream)
    {
        User(c).ucRestricted = 1;
        vComm[c].ucInUse = 1;
        vComm[c].hStreamSocket = fStream ? kSomeStream : -1;
        vComm[c].ucState = COMM_STATE_READY;
    }

    // What a datagram connect does to a free slot it claims.
    void ClaimForNewUser(std::uint32_t c)
    {
        std::uint8_t aucSettings[LOGIN_SETTINGS_SIZE] = {};
        std::uint8_t aucRecord[LOGIN_RECORD_SIZE] = {};
        std::memcpy(aucRecord + LOGIN_REC_PATH, "/data", 5);
        {
            plat::CsGuard g(gcsUserCounts);
            LoginStoreConnectData(c, aucSettings, aucRecord, PKT_CONNECT_20);
        }
        vComm[c].ucInUse = 1;
        vComm[c].hStreamSocket = -1;
        vComm[c].ucState = COMM_STATE_READY;
    }
};

// The slot in the middle, at the head and at the tail of the queue.
TEST_F(SlotReuseTest, ASlotReleasedWhileQueuedLeavesTheQueueWholeForTheNextUser)
{
    struct Case {
        std::vector<std::uint32_t> vOrder;
        std::vector<std::uint32_t> vLeft;
    };
    const Case aCases[] = {
        {{1, 2, 3}, {1, 3}},
        {{2, 1, 3}, {1, 3}},
        {{1, 3, 2}, {1, 3}},
    };
    for (const Case &k : aCases) {
        ReqResetQueue();
        while (ghRequestSemaphore->Wait(0) == plat::kWaitObject0) {
        }
        for (std::uint32_t c = 1; c <= 3; ++c) {
            User(c).ucRestricted = 0;
            User(c).ucInRequest = USER_IDLE;
            User(c).ucRequestState = REQ_STATE_IDLE;
            vComm[c].ucInUse = 1;
            vComm[c].hStreamSocket = -1;
            vComm[c].ucState = COMM_STATE_READY;
        }
        // Slot 2 is a restricted connection whose socket event queued it
        // once more while its disconnect ran.
        MakeRestricted(2, false);
        for (std::uint32_t c : k.vOrder)
            ReqEnqueue(c);
        LoginReleaseUser(2);
        ClaimForNewUser(2);
        EXPECT_EQ(DrainQueue(), k.vLeft) << "queued as " << k.vOrder[0] << k.vOrder[1] << k.vOrder[2];
        // One count per connection still queued: no worker wakes for one
        // that is gone, none is left asleep for one that is there.
        EXPECT_EQ(ghRequestSemaphore->Count(), 2) << "queued as " << k.vOrder[0] << k.vOrder[1] << k.vOrder[2];
    }
}

// A closed stream connection gets no reply, so queuing it again (a socket
// event that raced with its disconnect) would only keep the slot queued
// past its release.
TEST_F(SlotReuseTest, AClosedStreamConnectionIsNotQueuedAgain)
{
    MakeRestricted(4, true);
    vComm[4].ucState = COMM_STATE_CLOSED;
    ReqEnqueue(4);
    EXPECT_EQ(ReqQueueLength(), 0u);
    EXPECT_EQ(ghRequestSemaphore->Count(), 0);
    // A closed datagram connection still takes its disconnect.
    MakeRestricted(5, false);
    vComm[5].ucState = COMM_STATE_CLOSED;
    ReqEnqueue(5);
    EXPECT_EQ(DrainQueue(), (std::vector<std::uint32_t>{5}));
}

// The watch dog ends a connection only when nothing of it is in flight: a
// restricted connection waiting in the request queue (its disconnect about
// to run, say) is in flight even though no request byte says so.
TEST_F(SlotReuseTest, ADropLeavesAQueuedConnectionToItsWorker)
{
    MakeRestricted(3, false);
    ReqEnqueue(3);
    int fGone = -1;
    EXPECT_EQ(LoginDropConnection(3, nullptr, &fGone), 0);
    EXPECT_EQ(fGone, 0);
    EXPECT_EQ(vComm[3].ucInUse, 1);
    EXPECT_NE(vComm[3].ucState, COMM_STATE_CLOSED);
    EXPECT_NE(User(3).ucRequestState, REQ_STATE_DROPPING);
    EXPECT_EQ(DrainQueue(), (std::vector<std::uint32_t>{3}));
    // Once taken off the queue and idle, it is dropped as before.
    EXPECT_EQ(LoginDropConnection(3, nullptr, &fGone), 1);
    EXPECT_EQ(fGone, 1);
    EXPECT_EQ(vComm[3].ucInUse, 0);
}

// The watch dog decides about the client it saw; when the slot has gone to
// another client since (the old one left and a new one was claimed at
// once), the drop meant for the old one leaves the new one alone.
TEST_F(SlotReuseTest, ADropMeantForTheSlotsLastClientLeavesTheNextAlone)
{
    MakeRestricted(2, false);
    const std::uint32_t ulSeen = vComm[2].ulClaimNumber;
    vComm[2].ulClaimNumber = ulSeen + 1;   // claimed again meanwhile
    int fGone = -1;
    EXPECT_EQ(LoginDropConnection(2, nullptr, &fGone, &ulSeen), 0);
    EXPECT_EQ(fGone, 1) << "the client meant is gone";
    EXPECT_EQ(vComm[2].ucInUse, 1);
    EXPECT_NE(vComm[2].ucState, COMM_STATE_CLOSED);
    EXPECT_NE(User(2).ucRequestState, REQ_STATE_DROPPING);
    // The client the slot holds now is the one dropped.
    const std::uint32_t ulNow = vComm[2].ulClaimNumber;
    EXPECT_EQ(LoginDropConnection(2, nullptr, &fGone, &ulNow), 1);
    EXPECT_EQ(vComm[2].ucInUse, 0);
}

// A node goes back to the pool as soon as its message is out, and the next
// post may take it before the thread that waits for the first one looks
// again. That wait ends with its own message, not with whatever the node
// carries next (here a frame that cannot leave until its peer reads).
TEST_F(SlotReuseTest, AWaitForASentMessageEndsWithItsOwnPost)
{
    int aiSlow[2], aiFree[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, aiSlow), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, aiFree), 0);
    // The slow connection's socket is full: its next frame waits for room.
    ASSERT_EQ(::fcntl(aiSlow[0], F_SETFL, O_NONBLOCK), 0);
    const std::vector<std::uint8_t> vFill(4096, 0);
    while (::send(aiSlow[0], vFill.data(), vFill.size(), MSG_DONTWAIT) > 0) {
    }
    vComm[1].hStreamSocket = aiSlow[0];
    vComm[2].hStreamSocket = aiFree[0];
    for (std::uint32_t c : {1u, 2u}) vComm[c].ucInUse = 1;

    std::thread send(CommSendThread);
    SEND_NODE *pstNode = nullptr;
    while (!CommTryAllocSendNode(&pstNode)) std::this_thread::yield();
    const std::uint32_t ulFirst = CommPostMessage(pstNode, SEND_MSG_PROGRESS, 2);
    while (CommSendsPending(2)) std::this_thread::yield();
    // The same node, next in the pool, now carries the slow connection's frame.
    SEND_NODE *pstAgain = nullptr;
    CommAllocSendNode(&pstAgain);
    ASSERT_EQ(pstAgain, pstNode);
    CommPostMessage(pstAgain, SEND_MSG_PROGRESS, 1);
    for (;;) {
        plat::CsGuard g(gcsSendQueue);
        if (User(1).ucReplyPending == REPLY_SENDING) break;   // the send thread is in it
    }
    CommWaitSent(pstNode, ulFirst);
    EXPECT_TRUE(CommSendsPending(1)) << "the wait lasted into the node's next message";

    // Room for the frame; then the send thread stops.
    std::vector<std::uint8_t> vSink(65536);
    while (CommSendsPending(1)) {
        if (::recv(aiSlow[1], vSink.data(), vSink.size(), MSG_DONTWAIT) <= 0) std::this_thread::yield();
    }
    CommStopSendThread();
    send.join();
    CommFreeSendTables();
    for (int h : {aiSlow[0], aiSlow[1], aiFree[0], aiFree[1]}) ::close(h);
    for (std::uint32_t c : {1u, 2u}) vComm[c].hStreamSocket = -1;
}

// A worker that took a slot off the queue before the slot was released
// serves nothing on it.
TEST_F(SlotReuseTest, AReleasedSlotIsNotServed)
{
    PutRequest(6, 30);
    ReqEnqueue(6);
    std::uint32_t c = 0;
    ASSERT_EQ(ReqDequeue(&c), 0);
    ASSERT_EQ(c, 6u);
    LoginReleaseUser(6);
    ReqServeConnection(6);
    EXPECT_TRUE(vPosted.empty());
    EXPECT_TRUE(vReleased.empty());
    EXPECT_EQ(User(6).ucInRequest, USER_SLOT_FREE);
}

} // namespace
