// A login request (93) on a connection that has already logged in to its
// dictionary is refused as a request that does not belong there (9040) and
// changes nothing: the connection stays logged in, and on an enciphered
// session the refusal travels through the session's keystream like every
// other reply, so the requests after it are understood and answered.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "e2e/cipher_clients.h"
#include "e2e/dict_login_support.h"
#include "e2e/e2e_fixture.h"
#include "support/wire_tcp.h"

using namespace jextest;

namespace {

constexpr std::uint32_t kStatus9040 = wire::Status(9000, 9040);

class LoginAgain : public dictlogin::SealedServerTest<class LoginAgainSuite> {
protected:
    static dictlogin::Login Alice(std::uint8_t seed)
    {
        dictlogin::Login l;
        l.path = Dict();
        l.user = "alice";
        l.password = "Secret1";
        l.seed = seed;
        return l;
    }
    static Bytes EchoData(std::uint8_t seed) { return Bytes(40, seed); }
};

// Over the LAN the session is not enciphered: the refusal is plain, and the
// connection still serves requests a partial dictionary login would refuse.
TEST_F(LoginAgain, OnALanSessionIsRefusedAndTheLoginStays)
{
    WireClient w(srv_->UdpPort());
    dictlogin::Proof proof;
    const dictlogin::Outcome o = dictlogin::DatagramLogin(w, Alice(1), false, &proof);
    ASSERT_EQ(o.loginStatus, 0u);
    ASSERT_EQ(o.cipherMode, 0u);
    for (int i = 0; i < 2; ++i) {
        Reply r;
        ASSERT_TRUE(w.Simple(93, dictlogin::LoginData(proof), &r)) << i;
        EXPECT_EQ(r.status, kStatus9040) << i;
        EXPECT_TRUE(r.data.empty()) << i;
        ASSERT_TRUE(w.Simple(62, EchoData(std::uint8_t(i)), &r)) << i;
        EXPECT_EQ(r.status, 0u) << "still logged in after login request " << i;
        EXPECT_EQ(r.data, EchoData(std::uint8_t(i))) << i;
    }
    EXPECT_TRUE(w.Disconnect());
}

TEST_F(LoginAgain, OnAnEncipheredDatagramSessionIsRefusedThroughTheKeystream)
{
    WireClient w(srv_->TcpPort());
    dictlogin::Proof proof;
    const dictlogin::Outcome o = dictlogin::DatagramLogin(w, Alice(2), false, &proof);
    ASSERT_EQ(o.loginStatus, 0u);
    ASSERT_EQ(o.cipherMode, 2u) << "the session is enciphered";
    CipherSession s(w, proof.key);
    for (int i = 0; i < 2; ++i) {
        Reply r;
        ASSERT_TRUE(s.Request(RequestHeader(93), dictlogin::LoginData(proof), &r)) << i;
        EXPECT_EQ(r.status, kStatus9040) << "the refusal deciphers: " << i;
        ASSERT_TRUE(s.Request(RequestHeader(62), EchoData(std::uint8_t(i)), &r)) << i;
        EXPECT_EQ(r.status, 0u) << "still logged in and in step after login request " << i;
        EXPECT_EQ(r.data, EchoData(std::uint8_t(i))) << i;
    }
}

TEST_F(LoginAgain, OnAnEncipheredTcpSessionIsRefusedThroughTheKeystream)
{
    TcpClient t;
    ASSERT_TRUE(t.Connect(srv_->TcpPort()));
    dictlogin::Proof proof;
    const dictlogin::Outcome o = dictlogin::TcpLogin(t, Alice(3), false, &proof);
    ASSERT_EQ(o.loginStatus, 0u);
    ASSERT_EQ(o.cipherMode, 2u) << "the session is enciphered";
    CipherFrames s(t, proof.key);
    for (int i = 0; i < 2; ++i) {
        TcpFrame f;
        ASSERT_TRUE(t.SendAll(s.Frame(RequestHeader(93), dictlogin::LoginData(proof)))) << i;
        EXPECT_EQ(s.Answer(&f), kStatus9040) << "the refusal deciphers: " << i;
        EXPECT_EQ(f.length, 12u) << i;
        // The keystream is still in step: the next refusal deciphers too.
        EXPECT_EQ(s.Ask(RequestHeader(19)), kStatus9040) << i;
    }
    // And the disconnect is understood as such.
    ASSERT_TRUE(t.SendAll(s.Frame(RequestHeader(30), {})));
    EXPECT_TRUE(t.WaitClosed(int(ScaledMs(3000))));
}

} // namespace
