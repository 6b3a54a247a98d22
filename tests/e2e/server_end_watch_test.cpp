// A client of a server that this process started learns at once that the
// server has ended (as a server stopped by a sanitizer report does): its
// connect and its requests fail without waiting out their time-outs and
// retries, and the first failure reports the end of the server's stderr.
// The waits below are long on purpose: a client that waited them out would
// hold the test far beyond any run's limit.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <string>

#include "e2e/e2e_fixture.h"
#include "support/server_process.h"
#include "support/wire_client.h"

namespace jextest {
namespace {

constexpr int kLongWaitMs = 600000;

// Ends the server as a crash would: the signal does not come through
// ServerProcess::Signal, so the end is not one the test asked for. A line
// stands for the report the server wrote before it stopped.
void EndUnasked(ServerProcess &srv, const std::string &line)
{
    std::ofstream(srv.Base() + "/stderr.txt", std::ios::app) << line << "\n";
    ASSERT_EQ(::kill(srv.Pid(), SIGKILL), 0);
}

class ServerEndWatch : public ServerProcessTest<> {};

TEST_F(ServerEndWatch, ConnectFailsAtOnceAndReportsTheServersStderr)
{
    ASSERT_NO_FATAL_FAILURE(StartWithData());
    ASSERT_NO_FATAL_FAILURE(EndUnasked(srv_, "WARNING: stand-in report before the stop"));
    WireClient c(srv_.UdpPort());
    ASSERT_TRUE(c.Ok());
    ConnectOptions o;
    o.path = data_ + "/client.dbf";
    ConnectReply r;
    testing::internal::CaptureStderr();
    const bool connected = c.Connect(o, &r, kLongWaitMs, 3);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(connected);
    EXPECT_FALSE(r.received);
    EXPECT_NE(err.find("has ended with code 137"), std::string::npos) << err;
    EXPECT_NE(err.find("stand-in report before the stop"), std::string::npos) << err;
    EXPECT_EQ(srv_.Wait(10000), 128 + SIGKILL);
}

TEST_F(ServerEndWatch, RequestOfAConnectedClientFailsOnceTheServerEnds)
{
    ASSERT_NO_FATAL_FAILURE(StartWithData());
    WireClient c(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(ConnectOk(c));
    ASSERT_NO_FATAL_FAILURE(EndUnasked(srv_, "stand-in report"));
    RequestOptions ro;
    ro.stepTimeoutMs = kLongWaitMs;
    ro.totalTimeoutMs = kLongWaitMs;
    Reply rep;
    testing::internal::CaptureStderr();
    const bool answered = c.Simple(19, Bytes(), &rep, ro);
    // A second wait on the same ended server fails as fast, reported once.
    const bool again = c.Simple(19, Bytes(), &rep, ro);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(answered);
    EXPECT_FALSE(again);
    EXPECT_FALSE(rep.complete);
    const std::size_t first = err.find("has ended");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("has ended", first + 1), std::string::npos) << err;
}

TEST_F(ServerEndWatch, AnEndTheTestAskedForIsNotReported)
{
    ASSERT_NO_FATAL_FAILURE(StartWithData());
    WireClient c(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(ConnectOk(c));
    ASSERT_TRUE(srv_.Signal(SIGKILL));
    RequestOptions ro;
    ro.stepTimeoutMs = kLongWaitMs;
    ro.totalTimeoutMs = kLongWaitMs;
    Reply rep;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.Simple(19, Bytes(), &rep, ro));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("has ended"), std::string::npos) << err;
}

// A server started again on the same ports is the one the client waits for.
TEST_F(ServerEndWatch, AServerStartedAgainOnItsPortsServesTheClient)
{
    ASSERT_NO_FATAL_FAILURE(StartWithData());
    ASSERT_TRUE(srv_.Stop());
    ASSERT_TRUE(srv_.Start()) << srv_.Stderr();
    WireClient c(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(ConnectOk(c));
    EXPECT_TRUE(c.Disconnect());
}

} // namespace
} // namespace jextest
