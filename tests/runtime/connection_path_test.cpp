// The connection path while a slot changes hands: a message queued for a
// slot's last client is not sent to its next one, and a TCP login being read
// is not ended under the reader by the watch dog (whose release would let
// another client claim the slot, which the login would then overwrite or
// release).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/byteorder.h"
#include "runtime/comm_send.h"
#include "runtime/comm_tcp.h"
#include "runtime/comm_udp.h"
#include "runtime/config.h"
#include "runtime/login.h"
#include "server_fixture.h"

namespace {

class ConnectionPathTest : public ServerFixture {
protected:
    void TearDown() override
    {
        if (fSending) {
            CommStopSendThread();
            send.join();
            CommFreeSendTables();
        }
        for (int h : vClose) ::close(h);
        ServerFixture::TearDown();
    }
    void StartSendThread()
    {
        send = std::thread(CommSendThread);
        fSending = true;
        SEND_NODE *pstNode = nullptr;
        while (!CommTryAllocSendNode(&pstNode)) std::this_thread::yield();   // the pool is made
        CommFreeSendNode(pstNode);
    }
    void Post(std::uint8_t ucMessage, std::uint32_t c)
    {
        SEND_NODE *pstNode = nullptr;
        CommAllocSendNode(&pstNode);
        ASSERT_NE(pstNode, nullptr);
        CommPostMessage(pstNode, ucMessage, c);
    }
    // Both ends of a stream socket pair, closed at the end.
    void Pair(int *ai)
    {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ai), 0);
        vClose.push_back(ai[0]);
        vClose.push_back(ai[1]);
    }
    // Everything waiting on a socket now.
    static std::vector<std::uint8_t> Waiting(int h)
    {
        std::vector<std::uint8_t> v, b(4096);
        for (ssize_t n; (n = ::recv(h, b.data(), b.size(), MSG_DONTWAIT)) > 0;) v.insert(v.end(), b.begin(), b.begin() + n);
        return v;
    }

    std::thread send;
    bool fSending = false;
    std::vector<int> vClose;
};

// The send thread is held by a client that takes no bytes while a message
// for slot 3's client waits behind it; the slot passes to another client
// (its release gives up waiting for the message after a while), whose own
// message follows. The new client gets its own message only.
TEST_F(ConnectionPathTest, AMessageQueuedForASlotsLastClientIsNotSentToTheNext)
{
    int aiSlow[2], aiOld[2], aiNew[2];
    Pair(aiSlow);
    Pair(aiOld);
    Pair(aiNew);
    ASSERT_EQ(::fcntl(aiSlow[0], F_SETFL, O_NONBLOCK), 0);
    const std::vector<std::uint8_t> vFill(4096, 0);
    while (::send(aiSlow[0], vFill.data(), vFill.size(), MSG_DONTWAIT) > 0) {
    }
    vComm[1].hStreamSocket = aiSlow[0];
    vComm[3].hStreamSocket = aiOld[0];
    for (std::uint32_t c : {1u, 3u}) vComm[c].ucInUse = 1;

    StartSendThread();
    ASSERT_NO_FATAL_FAILURE(Post(SEND_MSG_PROGRESS, 1));
    for (;;) {
        plat::CsGuard g(gcsSendQueue);
        if (User(1).ucReplyPending == REPLY_SENDING) break;   // the send thread is in it
    }
    ASSERT_NO_FATAL_FAILURE(Post(SEND_MSG_PROGRESS, 3));
    {
        plat::CsGuard g(gcsUserCounts);
        ReqRaiseClaimNumber(3);
    }
    vComm[3].hStreamSocket = aiNew[0];
    ASSERT_NO_FATAL_FAILURE(Post(SEND_MSG_PROGRESS, 3));

    std::vector<std::uint8_t> vSink(65536);
    while (CommSendsPending(1) || CommSendsPending(3)) {
        if (::recv(aiSlow[1], vSink.data(), vSink.size(), MSG_DONTWAIT) <= 0) std::this_thread::yield();
    }
    const std::vector<std::uint8_t> vNew = Waiting(aiNew[1]);
    EXPECT_EQ(vNew.size(), STREAM_PROGRESS_FRAME_SIZE) << "the last client's message went to the new one";
    EXPECT_TRUE(Waiting(aiOld[1]).empty());
    for (std::uint32_t c : {1u, 3u}) vComm[c].hStreamSocket = -1;
}

// The watch dog finds a TCP connection's login overdue just as the receive
// thread begins to read it (the login frame is there). The connection is
// not ended under the reader: were it, its slot would be free, a datagram
// client could claim it, and the login would be stored over that client or
// release it. The login is read and answered, the slot stays the TCP
// client's.
TEST_F(ConnectionPathTest, ALoginBeingReadIsNotEndedUnderItsReader)
{
    int hListener = -1, hPeer = -1;
    ASSERT_NO_FATAL_FAILURE(AcceptStream(5, &hListener, &hPeer));
    vClose.push_back(hListener);
    vClose.push_back(hPeer);
    const int hStream = vComm[5].hStreamSocket;

    // A restricted login to an existing folder, whole in the socket.
    std::vector<std::uint8_t> vFrame(STREAM_LOGIN_FRAME_SIZE, 0);
    plat::PutU32(vFrame.data() + STREAM_PFX_LENGTH, STREAM_LOGIN_FRAME_SIZE);
    plat::PutU32(vFrame.data() + STREAM_PFX_TYPE, STREAM_FRAME_LOGIN);
    std::uint8_t *pucRecord = vFrame.data() + STREAM_PREFIX_SIZE + LOGIN_SETTINGS_SIZE;
    std::memcpy(pucRecord + LOGIN_REC_PATH, stLogFolder.data(), stLogFolder.size());
    std::memcpy(pucRecord + LOGIN_REC_USER_NAME, "tcp", 3);
    plat::PutU32(pucRecord + LOGIN_REC_OPTIONS, LOGIN_OPT_RESTRICTED);
    ASSERT_EQ(::send(hPeer, vFrame.data(), vFrame.size(), 0), ssize_t(vFrame.size()));
    pollfd p{hStream, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);

    StartSendThread();
    static int iDropped = -1, fGone = -1;
    iDropped = fGone = -1;
    gpfnStreamReadBegun = [](std::uint32_t c) {
        gpfnStreamReadBegun = nullptr;
        {
            plat::CsGuard g(gcsUserCounts);
            gpstCommTable[c].lPartialTime = std::int32_t(gstConfigParams.ulPartialConnectionTimeout + 1);
        }
        iDropped = LoginDropConnection(c, nullptr, &fGone);
        if (iDropped == 1) {
            // The slot is free: a datagram client takes it.
            plat::CsGuard g(gcsUserCounts);
            ReqRaiseClaimNumber(c);
            gpstCommTable[c].ucInUse = 1;
            gpstCommTable[c].hStreamSocket = -1;
            gpstUserTable[c].ucInRequest = USER_IDLE;
        }
    };
    CommStreamLogin(5);
    gpfnStreamReadBegun = nullptr;

    EXPECT_EQ(iDropped, 0) << "the connection was ended while its login was read";
    EXPECT_EQ(fGone, 0);
    EXPECT_EQ(vComm[5].ucInUse, 1);
    EXPECT_EQ(vComm[5].hStreamSocket, hStream);
    EXPECT_EQ(vComm[5].ucRequestSeen, 1);
    EXPECT_EQ(vComm[5].lLoginTimeBase, COMM_LOGGED_IN);
    EXPECT_EQ(User(5).ucRestricted, 1);
    EXPECT_NE(User(5).ucRequestState, REQ_STATE_QUEUED) << "the login's claim outlived it";
    // The connect reply, status 0.
    std::vector<std::uint8_t> vReply(STREAM_REQUEST_OVERHEAD);
    p = pollfd{hPeer, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_EQ(::recv(hPeer, vReply.data(), vReply.size(), MSG_WAITALL), ssize_t(vReply.size()));
    EXPECT_EQ(plat::GetU32(vReply.data() + STREAM_PFX_TYPE), STREAM_FRAME_CONNECT_REPLY);
    EXPECT_EQ(plat::GetU32(vReply.data() + STREAM_PREFIX_SIZE), 0u);

    LoginReleaseUser(5);
    CommStreamCloseAll();
}

} // namespace
