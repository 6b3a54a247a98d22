// The client's side of a dictionary login, for tests: the connect record
// with its user block, the key block of the connect reply, the proof of
// request 93 and the check of its reply, over datagrams and over TCP.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "platform/byteorder.h"
#include "runtime/crypt.h"
#include "support/server_process.h"
#include "support/time_scale.h"
#include "support/wire_client.h"
#include "support/wire_tcp.h"

namespace dictlogin {

using jextest::Bytes;

inline long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline Bytes Nonce(std::uint8_t seed)
{
    Bytes b(20);
    for (std::size_t i = 0; i < 20; ++i) b[i] = std::uint8_t(seed * 31 + i * 7 + 1);
    return b;
}

// Fills the user block of a login record (the path from offset 11, the user
// name of the client at 341) and scrambles path and block as a client does.
inline void PutUserBlock(std::uint8_t *rec, const std::string &dictUser, const Bytes &nonce)
{
    rec[267] = 1;
    std::memset(rec + 268, 0, 71);
    std::memcpy(rec + 268, dictUser.data(), std::min<std::size_t>(dictUser.size(), 50));
    std::memcpy(rec + 319, nonce.data(), 20);
    const std::string key(reinterpret_cast<const char *>(rec + 341), strnlen(reinterpret_cast<const char *>(rec + 341), 16));
    CryptScrambleBuffer(rec + 11, 256, key.data(), std::uint32_t(key.size()));
    CryptScrambleBuffer(rec + 268, 73, key.data(), std::uint32_t(key.size()));
}

// What the client learns from the key block and what it proves with.
struct Proof {
    bool ok = false;          // the block answered the raised nonce
    Bytes challenge;          // the server challenge
    Bytes key;                // K: the user's key unscrambled with the password
    Bytes passwordBytes;      // the password scrambled with K
};

inline Proof ReadKeyBlock(const Bytes &block, const Bytes &nonce, const std::string &passwordIn)
{
    Proof p;
    if (block.size() < 60) return p;
    const std::string password = passwordIn.substr(0, 20);
    Bytes b(block.end() - 60, block.end());
    Bytes raised = nonce;
    for (auto &x : raised) ++x;
    CryptUnscrambleBuffer(b.data(), 60, raised.data(), 20);
    p.ok = std::equal(raised.begin(), raised.end(), b.begin());
    p.key.assign(b.begin() + 40, b.end());
    CryptScrambleBuffer(p.key.data(), 20, password.empty() ? nullptr : password.data(), std::uint32_t(password.size()));
    p.passwordBytes.assign(password.begin(), password.end());
    if (!password.empty()) CryptScrambleBuffer(p.passwordBytes.data(), p.passwordBytes.size(), p.key.data(), 20);
    p.challenge.assign(b.begin() + 20, b.begin() + 40);
    if (!password.empty())
        CryptScrambleBuffer(p.challenge.data(), 20, p.passwordBytes.data(), std::uint32_t(p.passwordBytes.size()));
    return p;
}

// The 44 bytes of request 93.
inline Bytes LoginData(const Proof &p)
{
    Bytes d(44, 0);
    for (std::size_t i = 0; i < 20; ++i) d[4 + i] = std::uint8_t(p.challenge[i] + 1);
    std::copy(p.key.begin(), p.key.end(), d.begin() + 24);
    if (!p.passwordBytes.empty())
        CryptScrambleBuffer(d.data(), 44, p.passwordBytes.data(), std::uint32_t(p.passwordBytes.size()));
    else
        CryptScrambleBuffer(d.data(), 44, d.data() + 4, 20);   // keyed with the raised challenge, as unscrambled
    return d;
}

// Unscrambles the reply data of request 93 in place; true when it carries
// the challenge raised twice.
inline bool CheckLoginReply(const Proof &p, std::uint8_t *data, std::size_t n)
{
    if (n < 25) return false;
    Bytes twice = p.challenge;
    for (auto &x : twice) x = std::uint8_t(x + 2);
    if (!p.passwordBytes.empty())
        CryptUnscrambleBuffer(data, n, p.passwordBytes.data(), std::uint32_t(p.passwordBytes.size()));
    else
        CryptUnscrambleBuffer(data, n, twice.data(), 20);
    return std::equal(twice.begin(), twice.end(), data + 5);
}

struct Login {
    std::string path;          // the dictionary
    std::string user;          // dictionary user; empty: anonymous
    std::string password;
    std::uint8_t seed = 1;
    std::string dateFormat = "MM/DD/YY";
    std::uint8_t exact = 0, showDeleted = 0;
    std::uint16_t epoch = 1900, decimals = 2;
    bool connectOnly = false;  // no request 93
};

struct Outcome {
    std::uint32_t connectStatus = 0xFFFFFFFF;
    std::uint16_t flags = 0;
    bool keyBlockOk = false;
    std::uint32_t loginStatus = 0xFFFFFFFF;
    bool replyOk = false;
    std::uint8_t cipherMode = 0xFF;
};

// Connect kind 20 with the user block, then request 93 when the connect
// was accepted. The client stays connected on success.
inline Outcome DatagramLogin(jextest::WireClient &c, const Login &l, bool wrongProof = false, Proof *proof = nullptr)
{
    Outcome o;
    jextest::ConnectOptions co;
    co.kind = 20;
    co.path = l.path;
    co.userName = "tester";
    co.dateFormat = l.dateFormat;
    co.exact = l.exact;
    co.showDeleted = l.showDeleted;
    co.epoch = l.epoch;
    co.decimals = l.decimals;
    if (c.Sequence() == 0) c.SetSequence(1);
    jextest::WirePacket p;
    const Bytes raw = c.BuildConnect(co, c.Sequence());
    if (!jextest::WireParse(raw.data(), raw.size(), &p)) return o;
    const Bytes nonce = Nonce(l.seed);
    PutUserBlock(p.data.data(), l.user, nonce);
    c.Drain(0);
    if (!c.SendRaw(jextest::WireBuild(p))) return o;
    jextest::WirePacket r;
    const long long deadline = NowMs() + jextest::ScaledMs(5000);
    bool got = false;
    while (!got && c.Receive(&r, int(std::max<long long>(deadline - NowMs(), 0))))
        got = r.type == jextest::wire::kConnectReply && r.checksumOk && r.inlineBytes.size() >= 13;
    if (!got) return o;
    o.connectStatus = plat::GetU32(&r.inlineBytes[0]);
    o.flags = plat::GetU16(&r.inlineBytes[10]);
    if (o.connectStatus != 0) return o;
    c.SetUser(r.user);
    if (std::uint16_t w = plat::GetU16(&r.inlineBytes[4])) c.SetWindowSize(w);
    Proof pr = ReadKeyBlock(r.data, nonce, wrongProof ? l.password + "x" : l.password);
    o.keyBlockOk = pr.ok;
    if (proof) *proof = pr;
    if (l.connectOnly) return o;
    jextest::Reply rep;
    if (!c.Simple(93, LoginData(pr), &rep)) return o;
    o.loginStatus = rep.status;
    if (rep.status == 0 && rep.data.size() >= 26) {
        o.replyOk = CheckLoginReply(pr, rep.data.data(), rep.data.size());
        o.cipherMode = rep.data[4];
    }
    return o;
}

// The same over TCP: login frame, key block in the connect reply frame,
// request 93 as a request frame.
inline Outcome TcpLogin(jextest::TcpClient &t, const Login &l, bool wrongProof = false, Proof *proof = nullptr)
{
    Outcome o;
    jextest::TcpLoginOptions to;
    to.path = l.path;
    to.userName = "tester";
    Bytes f = jextest::BuildTcpLogin(to);
    const Bytes nonce = Nonce(l.seed);
    PutUserBlock(f.data() + 16, l.user, nonce);
    jextest::TcpFrame reply;
    if (!t.SendAll(f) || !t.ReadFrame(&reply, int(jextest::ScaledMs(5000)))) return o;
    if (reply.bytes.size() < 26) return o;
    o.connectStatus = plat::GetU32(&reply.bytes[8]);
    o.flags = plat::GetU16(&reply.bytes[18]);
    if (o.connectStatus != 0) return o;
    Bytes block(reply.bytes.begin() + 26, reply.bytes.end());
    Proof pr = ReadKeyBlock(block, nonce, wrongProof ? l.password + "x" : l.password);
    o.keyBlockOk = pr.ok && block.size() == 60;
    if (proof) *proof = pr;
    jextest::TcpFrame rep;
    if (!t.Request(jextest::RequestHeader(93), LoginData(pr), &rep)) return o;
    if (rep.bytes.size() < 12) return o;
    o.loginStatus = plat::GetU32(&rep.bytes[8]);
    if (o.loginStatus == 0 && rep.bytes.size() >= 12 + 26) {
        // The reply data follows the status, at frame offset 12.
        Bytes d(rep.bytes.begin() + 12, rep.bytes.end());
        o.replyOk = CheckLoginReply(pr, d.data(), d.size());
        o.cipherMode = d[4];
    }
    return o;
}

inline constexpr const char *kKey = "0102030405060708090a0b0c0d0e0f1011121314";

// A server with the test seam on (its dictionary scripts need no library).
inline jextest::ServerProcess *StartServer(std::string *data, std::uint32_t threads = 0)
{
    auto *srv = new jextest::ServerProcess;
    srv->SetEnv("JEX_TEST_MODULE", "/nonexistent/none.kdl");
    if (threads) srv->SetDword("THREADS", threads);
    if (!srv->Start()) {
        ADD_FAILURE() << srv->Stderr();
        delete srv;
        return nullptr;
    }
    *data = srv->Root() + "/data";
    std::filesystem::create_directories(*data);
    return srv;
}

// A server as StartServer makes it, whose dictionaries are then made by
// make on a client connected as server code (no dictionary user).
inline jextest::ServerProcess *StartServerMaking(std::string *data,
                                                 const std::function<void(jextest::WireClient &)> &make)
{
    jextest::ServerProcess *srv = StartServer(data);
    if (!srv) return nullptr;
    jextest::WireClient admin(srv->UdpPort());
    if (!jextest::ConnectTo(admin, *data + "/free.dbf")) {
        ADD_FAILURE() << "no connection to make the dictionaries";
        return srv;
    }
    make(admin);
    admin.Disconnect();
    return srv;
}

inline void StopServer(jextest::ServerProcess *&srv)
{
    if (srv && srv->Running()) {
        EXPECT_TRUE(srv->Stop()) << srv->Stderr();
    }
    delete srv;
    srv = nullptr;
}

// The lines a test entry answered after its u32 result.
inline std::vector<std::string> Lines(const jextest::Reply &r)
{
    std::vector<std::string> v;
    if (r.data.size() < 4) return v;
    std::string cur;
    for (auto it = r.data.begin() + 4; it != r.data.end(); ++it) {
        if (*it == '\n') {
            v.push_back(cur);
            cur.clear();
        } else {
            cur += char(*it);
        }
    }
    if (!cur.empty()) v.push_back(cur);
    return v;
}

// A dictionary script whose every operation must succeed.
inline void Script(jextest::WireClient &c, const std::string &script)
{
    jextest::Reply r;
    ASSERT_TRUE(jextest::RunTestEntry(c, "dd_script", script, &r));
    ASSERT_EQ(r.status, 0u);
    for (const std::string &l : Lines(r)) {
        const auto sp = l.find(' ');
        ASSERT_TRUE(sp != std::string::npos && l.compare(sp + 1, 1, "0") == 0) << l << " in " << script;
    }
}

// A server whose dictionary data/sealed.jxy requires logins and lets alice
// (password Secret1) log in over the internet port at security level 2:
// her sessions there are enciphered.
inline std::string SealedDictionary(const std::string &data) { return data + "/sealed.jxy"; }
inline jextest::ServerProcess *StartSealedServer(std::string *data)
{
    return StartServerMaking(data, [data](jextest::WireClient &admin) {
        const std::string d = SealedDictionary(*data);
        Script(admin, "create " + d + ";open " + d + ";key " + kKey +
                          ";dbset 103 u16:1;dbset 107 u16:1;dbset 108 u16:2"
                          ";mkuser alice pw=Secret1;uset alice 107 u16:1");
    });
}

// The suite's one sealed server (Suite tells the suites apart).
template <class Suite>
class SealedServerTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        srv_ = StartSealedServer(&data_);
        ASSERT_NE(srv_, nullptr);
    }
    static void TearDownTestSuite() { StopServer(srv_); }
    static std::string Dict() { return SealedDictionary(data_); }

    static inline jextest::ServerProcess *srv_ = nullptr;
    static inline std::string data_;
};

// Request 89 as a client engine sends it: the 16-byte header and the names
// of the request data, each with its NUL; the reply's header fields and its
// data (the terminating NUL, checked, dropped).
struct Ans89 {
    std::uint32_t status = 0xFFFFFFFF;
    std::uint32_t length = 0;    // reply header +4
    std::uint16_t items = 0;
    Bytes data;
};

inline Ans89 Ask89(jextest::WireClient &w, std::uint8_t sub, std::uint16_t id, std::uint32_t parent,
                   std::uint32_t object, std::uint16_t buffer, const std::vector<std::string> &names)
{
    Bytes h(16, 0);
    h[0] = 89;
    h[3] = sub;
    jextest::PutLe16(h, 4, id);
    jextest::PutLe32(h, 6, parent);
    jextest::PutLe32(h, 10, object);
    jextest::PutLe16(h, 14, buffer);
    Bytes d;
    for (const std::string &s : names) {
        d.insert(d.end(), s.begin(), s.end());
        d.push_back(0);
    }
    Ans89 a;
    jextest::Reply r;
    if (!w.Request(h, d, &r) || r.header.size() < 11) return a;
    a.status = r.status;
    a.length = jextest::GetLe32(r.header, 4);
    a.items = jextest::GetLe16(r.header, 8);
    a.data.assign(r.data.begin(), r.data.begin() + std::min<std::size_t>(a.length, r.data.size()));
    if (a.length && a.status != 5005) {   // a cut link name is exactly the client's buffer
        EXPECT_EQ(r.data.size(), a.length + 1u) << "the data goes with its NUL";
    }
    return a;
}

// The error text the server keeps for the last relayed error (set 26).
inline std::string ApiErrorText(jextest::WireClient &w)
{
    Bytes h = jextest::RequestHeader(38, 1);
    h[3] = 26;
    jextest::PutLe16(h, 4, 600);
    jextest::Reply r;
    EXPECT_TRUE(w.Request(h, {}, &r));
    EXPECT_EQ(r.status, 0u);
    std::string s(r.data.begin(), r.data.end());
    return s.substr(0, s.find('\0'));
}

} // namespace dictlogin
