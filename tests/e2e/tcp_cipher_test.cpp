// An enciphered session over TCP: an internet login to a dictionary at
// security level 2 enciphers every request frame after its prefix and every
// reply frame after its prefix with one running keystream per direction
// pair, keyed with the session key, in the order the bytes travel. The
// server deciphers what it reads: requests are understood (a disconnect
// ends the session), every reply deciphers to its status, and frames that
// are bad (unknown codes, cut short, of another type, never finished) answer
// an error or end only their own connection, with the keystream still in
// step for the requests after them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "e2e/cipher_clients.h"
#include "e2e/dict_login_support.h"
#include "e2e/e2e_fixture.h"
#include "runtime/crypt.h"
#include "support/time_scale.h"
#include "support/wire_tcp.h"

using namespace jextest;

namespace {

constexpr std::uint32_t kStatus9040 = wire::Status(9000, 9040);
constexpr std::uint32_t kStatus9024 = wire::Status(7000, 9024);

class TcpCipher : public dictlogin::SealedServerTest<class TcpCipherSuite> {
protected:
    // A TCP client logged in to the dictionary with an enciphered session.
    void LoginSealed(TcpClient &t, std::unique_ptr<CipherFrames> *frames, std::uint8_t seed)
    {
        ASSERT_TRUE(t.Connect(srv_->TcpPort()));
        dictlogin::Login l;
        l.path = Dict();
        l.user = "alice";
        l.password = "Secret1";
        l.seed = seed;
        dictlogin::Proof proof;
        const dictlogin::Outcome o = dictlogin::TcpLogin(t, l, false, &proof);
        ASSERT_EQ(o.connectStatus, 0u);
        ASSERT_EQ(o.loginStatus, 0u);
        ASSERT_TRUE(o.replyOk);
        ASSERT_EQ(o.cipherMode, 2u) << "the session is enciphered";
        *frames = std::make_unique<CipherFrames>(t, proof.key);
    }
    // The server as a whole still serves a datagram client.
    static void ExpectServerServes()
    {
        WireClient w(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(w, data_ + "/free.dbf"));
        Reply r;
        ASSERT_TRUE(w.Simple(19, {}, &r));
        EXPECT_NE(r.status, 0xFFFFFFFFu);
        w.Disconnect();
    }
};

TEST_F(TcpCipher, RequestsAreDecipheredAndRepliesEnciphered)
{
    TcpClient t;
    std::unique_ptr<CipherFrames> s;
    LoginSealed(t, &s, 1);
    ASSERT_TRUE(s);
    // Requests without a restricted handler answer 9040, each reply
    // deciphering only when the server's keystream ran over the request too.
    for (std::uint8_t code : {19, 21, 2, 73, 19}) {
        TcpFrame f;
        ASSERT_TRUE(t.SendAll(s->Frame(RequestHeader(code), Bytes(code, std::uint8_t(code * 3)))));
        EXPECT_EQ(s->Answer(&f), kStatus9040) << int(code);
        EXPECT_EQ(f.length, 12u) << int(code);
    }
    // The disconnect is understood as such: no reply, the connection ends.
    ASSERT_TRUE(t.SendAll(s->Frame(RequestHeader(30), {})));
    Bytes extra;
    EXPECT_TRUE(t.WaitClosed(int(ScaledMs(3000)), &extra));
    EXPECT_TRUE(extra.empty());
}

TEST_F(TcpCipher, BadFramesAnswerAnErrorAndKeepTheKeystreamInStep)
{
    TcpClient t;
    std::unique_ptr<CipherFrames> s;
    LoginSealed(t, &s, 2);
    ASSERT_TRUE(s);
    struct Case {
        const char *what;
        Bytes plain;                  // the whole frame before enciphering
        std::uint32_t status;
        std::uint32_t replyLength;
    };
    auto frame = [](std::uint32_t type, const Bytes &body) {
        Bytes f(8, 0);
        PutLe32(f, 0, std::uint32_t(8 + body.size()));
        PutLe32(f, 4, type);
        f.insert(f.end(), body.begin(), body.end());
        return f;
    };
    const Case cases[] = {
        {"code 0", BuildTcpRequest(RequestHeader(0), Bytes(30, 7)), kStatus9040, 12},
        {"code above the last", BuildTcpRequest(RequestHeader(0xEE), Bytes(5, 1)), kStatus9040, 12},
        {"header cut to 4 bytes", frame(tcpwire::kRequest, Bytes{19, 0, 0, 0}), kStatus9040, 12},
        {"header of 1 byte", frame(tcpwire::kRequest, Bytes{0xEE}), kStatus9040, 12},
        {"prefix alone", frame(tcpwire::kRequest, {}), kStatus9040, 12},
        {"another frame type with a body", frame(77, Bytes(60, 0x5A)), kStatus9024, 16},
    };
    for (const Case &k : cases) {
        TcpFrame f;
        ASSERT_TRUE(t.SendAll(s->Seal(k.plain))) << k.what;
        EXPECT_EQ(s->Answer(&f), k.status) << k.what;
        EXPECT_EQ(f.length, k.replyLength) << k.what;
        // The next request is still understood.
        EXPECT_EQ(s->Ask(RequestHeader(19), Bytes(9, 9)), kStatus9040) << "after " << k.what;
    }
    ExpectServerServes();
}

TEST_F(TcpCipher, AFrameNeverFinishedEndsOnlyItsConnection)
{
    TcpClient watcher;
    std::unique_ptr<CipherFrames> w;
    LoginSealed(watcher, &w, 3);
    ASSERT_TRUE(w);
    {
        TcpClient t;
        std::unique_ptr<CipherFrames> s;
        LoginSealed(t, &s, 4);
        ASSERT_TRUE(s);
        // The frame announces 200 bytes; 30 of them arrive, then the peer leaves.
        Bytes f = s->Frame(RequestHeader(19), Bytes(174, 2));
        f.resize(30);
        ASSERT_TRUE(t.SendAll(f));
    }
    EXPECT_EQ(w->Ask(RequestHeader(19)), kStatus9040);
    // A frame longer than the limit ends the connection that sent it.
    {
        TcpClient t;
        std::unique_ptr<CipherFrames> s;
        LoginSealed(t, &s, 5);
        ASSERT_TRUE(s);
        Bytes f(8, 0);
        PutLe32(f, 0, 0x7FFFFFFF);
        PutLe32(f, 4, tcpwire::kRequest);
        f.resize(40, 0xEE);
        ASSERT_TRUE(t.SendAll(f));
        EXPECT_TRUE(t.WaitClosed(int(ScaledMs(3000))));
    }
    EXPECT_EQ(w->Ask(RequestHeader(19)), kStatus9040);
    ExpectServerServes();
}

} // namespace
