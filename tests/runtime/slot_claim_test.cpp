// A request decided on, queued or taken for a slot's client, and the slot
// released and claimed by another client before the request is queued or
// served. A TCP client that leaves puts a disconnect (request 30) into its
// header; served for the next client of the slot, a datagram client that
// has just connected, that disconnect would end the new client, and its
// next request (an open, say) would go unanswered.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/byteorder.h"
#include "runtime/comm_tcp.h"
#include "runtime/comm_udp.h"
#include "runtime/login.h"
#include "server_fixture.h"

namespace {

class SlotClaimTest : public ServerFixture {
protected:
    // A logged-in client in the slot; restricted ones (TCP clients, say)
    // are queued without the in-request byte.
    void Connected(std::uint32_t c, bool fRestricted)
    {
        Claim(c);
        User(c).ucRestricted = fRestricted ? 1 : 0;
    }

public:
    // What a datagram connect does to the free slot it claims.
    void Claim(std::uint32_t c)
    {
        std::uint8_t aucSettings[LOGIN_SETTINGS_SIZE] = {};
        std::uint8_t aucRecord[LOGIN_RECORD_SIZE] = {};
        std::memcpy(aucRecord + LOGIN_REC_PATH, "/data", 5);
        plat::CsGuard g(gcsUserCounts);
        ReqRaiseClaimNumber(c);
        LoginStoreConnectData(c, aucSettings, aucRecord, PKT_CONNECT_20);
        vComm[c].ucInUse = 1;
        vComm[c].hStreamSocket = -1;
        vComm[c].ucState = COMM_STATE_READY;
    }

protected:
    std::int32_t Queued() { return ghRequestSemaphore->Count(); }
};

// The worker that took the last client's disconnect off the queue looks at
// it only after the slot went to a new client: it serves nothing, and the
// new client's own request is served as usual.
TEST_F(SlotClaimTest, ARequestTakenForTheSlotsLastClientIsNotServedForTheNext)
{
    for (const bool fRestricted : {true, false}) {
        SCOPED_TRACE(fRestricted ? "restricted" : "not restricted");
        vPosted.clear();
        vReleased.clear();
        Connected(6, fRestricted);
        PutRequest(6, 30);
        ReqEnqueue(6);
        std::uint32_t c = 0, ulClaim = 0;
        ASSERT_EQ(ReqDequeue(&c, &ulClaim), 0);
        ASSERT_EQ(c, 6u);
        ASSERT_EQ(ghRequestSemaphore->Wait(0), plat::kWaitObject0);   // the worker's count
        LoginReleaseUser(6);
        Claim(6);
        ReqServeConnection(6, ulClaim);
        EXPECT_TRUE(vReleased.empty()) << "the new client was disconnected";
        EXPECT_TRUE(vPosted.empty());
        EXPECT_EQ(User(6).ucInRequest, USER_IDLE);

        // The new client's first request: code 0, answered with its error.
        PutRequest(6, 0);
        ReqEnqueue(6);
        ASSERT_EQ(ReqDequeue(&c, &ulClaim), 0);
        ASSERT_EQ(ghRequestSemaphore->Wait(0), plat::kWaitObject0);
        ReqServeConnection(6, ulClaim);
        EXPECT_TRUE(vReleased.empty());
        ASSERT_EQ(vPosted.size(), 1u);
        EXPECT_NE(plat::GetU32(vPosted[0].aucHeader), 0u);
        LoginReleaseUser(6);
    }
}

// The worker's reply is out; before it looks for a disconnect noted while
// the request ran, the client leaves, a new client claims the slot and
// leaves during its own first request. That mark is the new client's: the
// old worker leaves it for the new client's worker, which ends the new
// client, and queues nothing itself.
TEST_F(SlotClaimTest, AMarkOfTheNextClientIsLeftForItsOwnWorker)
{
    static SlotClaimTest *pstSelf = nullptr;
    pstSelf = this;
    Connected(3, false);
    PutRequest(3, 0);
    ReqEnqueue(3);
    std::uint32_t c = 0, ulClaim = 0;
    ASSERT_EQ(ReqDequeue(&c, &ulClaim), 0);
    ASSERT_EQ(ghRequestSemaphore->Wait(0), plat::kWaitObject0);
    gpfnPostReply = [](std::uint8_t *pucReply, std::uint32_t ulLength, std::uint32_t ulConnection) {
        const INTERNAL_ERROR e = FakePost(pucReply, ulLength, ulConnection);
        gpfnPostReply = FakePost;
        LoginReleaseUser(ulConnection);
        pstSelf->Claim(ulConnection);
        ReqQueueGuard q;
        gpstUserTable[ulConnection].ucInRequest = USER_IN_REQUEST;
        gpstUserTable[ulConnection].ucDisconnectPending = 1;   // the new client left while its request ran
        return e;
    };
    ReqServeConnection(3, ulClaim);
    gpfnPostReply = FakePost;
    ASSERT_EQ(vPosted.size(), 1u);
    EXPECT_EQ(User(3).ucDisconnectPending, 1) << "the old client's worker took the new client's mark";
    EXPECT_EQ(DrainQueue(), std::vector<std::uint32_t>{}) << "a disconnect queued by the old client's worker";
    {
        ReqQueueGuard q;
        User(3).ucDisconnectPending = 0;
        User(3).ucInRequest = USER_IDLE;
    }
    LoginReleaseUser(3);
}

// A socket event decides to queue the slot for its client outside the
// locks a release and a claim take; by the time it queues, the client may
// be gone, and another one may hold the slot.
TEST_F(SlotClaimTest, ARequestIsQueuedOnlyForTheClientItWasMeantFor)
{
    struct Case {
        const char *pszName;
        bool fClaimedAgain;  // a new client holds the slot by then
        bool fByClaim;       // queued for the claim number read before (else plain)
        bool fNewClaim;      // the claim number is the new client's
        bool fQueued;
    };
    const Case aCases[] = {
        {"released, queued plainly", false, false, false, false},
        {"released, queued for its client", false, true, false, false},
        {"claimed again, queued for the last client", true, true, false, false},
        {"claimed again, queued for the new client", true, true, true, true},
    };
    for (const Case &k : aCases) {
        SCOPED_TRACE(k.pszName);
        ReqResetQueue();
        while (ghRequestSemaphore->Wait(0) == plat::kWaitObject0) {
        }
        Connected(4, true);
        const std::uint32_t ulSeen = ReqClaimNumber(4);
        LoginReleaseUser(4);
        if (k.fClaimedAgain) Claim(4);
        if (!k.fByClaim)
            ReqEnqueue(4);
        else
            ReqEnqueueClaim(4, k.fNewClaim ? ReqClaimNumber(4) : ulSeen);
        EXPECT_EQ(DrainQueue(), k.fQueued ? std::vector<std::uint32_t>{4} : std::vector<std::uint32_t>{});
        EXPECT_EQ(Queued(), k.fQueued ? 1 : 0) << "a count without a queued request, or the reverse";
        if (vComm[4].ucInUse) LoginReleaseUser(4);
    }
}

// A worker begins to read a TCP client's socket; meanwhile another worker
// runs that client's disconnect, and a datagram client claims the slot.
// The read then fails (the socket was shut): that is not the datagram
// client's peer going, so its connection is neither closed nor ended, and
// the socket, closed only once the read is over, is not handed to anyone
// while the read still holds its number.
TEST_F(SlotClaimTest, AStreamReadThatOutlivesItsClientLeavesTheNextClientAlone)
{
    int hListener = -1, hPeer = -1;
    ASSERT_NO_FATAL_FAILURE(AcceptStream(5, &hListener, &hPeer));
    const int hStream = vComm[5].hStreamSocket;
    User(5).ucRestricted = 1;
    vComm[5].ucRequestSeen = 1;   // logged in
    vComm[5].ucState = COMM_STATE_READY;

    static SlotClaimTest *pstSelf = nullptr;
    pstSelf = this;
    gpfnStreamReadBegun = [](std::uint32_t c) {
        gpfnStreamReadBegun = nullptr;
        LoginReleaseUser(c);
        pstSelf->Claim(c);
    };
    ReqServeConnection(5);
    gpfnStreamReadBegun = nullptr;

    EXPECT_TRUE(vReleased.empty()) << "the datagram client was disconnected";
    EXPECT_TRUE(vPosted.empty());
    EXPECT_EQ(vComm[5].ucInUse, 1);
    EXPECT_EQ(vComm[5].ucState, COMM_STATE_READY);
    EXPECT_EQ(User(5).ucInRequest, USER_IDLE);
    EXPECT_EQ(::fcntl(hStream, F_GETFD), -1) << "the socket is left open";
    EXPECT_EQ(errno, EBADF);

    LoginReleaseUser(5);
    CommStreamCloseAll();
    ::close(hPeer);
    ::close(hListener);
}

} // namespace
