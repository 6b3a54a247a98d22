// Dictionary logins over datagrams and TCP: the connect with its user block
// and key block, the proof of request 93, and the codes of every refusal.
// The dictionaries are made inside the server through the test seam; the
// client side of the login is the one in dict_login_support.h.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/dict_login_support.h"
#include "e2e/e2e_fixture.h"
#include "support/server_process.h"
#include "support/wire_client.h"
#include "support/wire_tcp.h"

namespace {

using namespace jextest;
using dictlogin::Login;
using dictlogin::Outcome;

constexpr std::uint32_t Server(std::uint32_t code) { return (7000u << 16) | code; }
constexpr std::uint32_t Api(std::uint32_t code) { return (7400u << 16) | code; }

class DictLogin : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        srv_ = dictlogin::StartServer(&data_);
        ASSERT_NE(srv_, nullptr);
        WireClient admin(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(admin, data_ + "/free.dbf"));
        // "sales": users with and without a password, one whose login is
        // disabled, a group; logins required. "open": anonymous allowed.
        // Over the internet port (the fixture's TCP port) "sales" admits
        // alice, carol and erin, at security level 1, three failed logins.
        dictlogin::Script(admin, "create " + Sales() + ";open " + Sales() + ";key " + dictlogin::kKey +
                                     ";dbset 103 u16:1;dbset 107 u16:1;dbset 108 u16:1;dbset 109 u16:3"
                                     ";mkgroup clerks;mkuser alice group=clerks pw=Secret1;mkuser bob;mkuser carol pw=pw3"
                                     ";mkuser erin pw=e5;uset carol 113 u16:1;uset alice 107 u16:1;uset carol 107 u16:1"
                                     ";uset erin 107 u16:1");
        dictlogin::Script(admin, "create " + Open() + ";open " + Open() + ";key " + dictlogin::kKey +
                                     ";dbset 103 u16:0;mkuser dave pw=d4");
        // "admin": the administrator has a password.
        dictlogin::Script(admin, "create " + Admin() + ";open " + Admin() + ";key " + dictlogin::kKey +
                                     ";dbset 105 hex:" + Hex(std::string("TablePw0123\0", 12)) + ";dbset 101 hex:" + Hex(std::string("Adm1n\0", 6)));
        admin.Disconnect();
    }
    static void TearDownTestSuite() { dictlogin::StopServer(srv_); }
    static std::string Sales() { return data_ + "/sales.jxy"; }
    static std::string Admin() { return data_ + "/admin.jxy"; }
    static std::string Hex(const std::string &s)
    {
        static const char k[] = "0123456789abcdef";
        std::string h;
        for (unsigned char ch : s) h += {k[ch >> 4], k[ch & 15]};
        return h;
    }
    static Login As(const std::string &path, const std::string &user, const std::string &password, std::uint8_t seed = 1)
    {
        Login l;
        l.path = path;
        l.user = user;
        l.password = password;
        l.seed = seed;
        return l;
    }
    static std::string Open() { return data_ + "/open.jxy"; }

    static inline ServerProcess *srv_ = nullptr;
    static inline std::string data_;
};

struct LoginCase {
    const char *name;
    const char *dictionary;   // "sales" or "open"
    const char *user;
    const char *password;
    bool wrongProof;
    std::uint32_t connectStatus;
    std::uint32_t loginStatus;
    // Over TCP, which the fixture serves on the internet port.
    std::uint32_t tcpConnectStatus;
    std::uint32_t tcpLoginStatus;
};
void PrintTo(const LoginCase &c, std::ostream *os) { *os << c.name; }

const LoginCase kCases[] = {
    {"RightPassword", "sales", "alice", "Secret1", false, 0, 0, 0, 0},
    {"UserNameAnyCase", "sales", "ALICE", "Secret1", false, 0, 0, 0, 0},
    {"NoPassword", "sales", "bob", "", false, 0, 0, Server(7082), 0},
    {"WrongPassword", "sales", "alice", "Secret1", true, 0, Server(7078), 0, Server(7078)},
    {"UnknownUser", "sales", "mallory", "x", false, Server(7078), 0, Server(7078), 0},
    {"DisabledLogin", "sales", "carol", "pw3", false, Server(7113), 0, Server(7113), 0},
    {"AnonymousRefused", "sales", "", "", false, Server(7078), 0, Server(7082), 0},
    {"AnonymousAllowed", "open", "", "", false, 0, 0, Server(7082), 0},
    {"OtherDictionary", "open", "dave", "d4", false, 0, 0, Server(7082), 0},
    {"Administrator", "admin", "JEXSYS", "Adm1n", false, 0, 0, Server(7082), 0},
    {"AdministratorWrongPassword", "admin", "JEXSYS", "Adm1n", true, 0, Server(7078), Server(7082), 0},
};

class DictLoginCases : public DictLogin, public testing::WithParamInterface<LoginCase> {};

Login Make(const LoginCase &c, const std::string &data)
{
    Login l;
    l.path = data + "/" + c.dictionary + ".jxy";
    l.user = c.user;
    l.password = c.password;
    l.seed = std::uint8_t(std::strlen(c.name));
    return l;
}

void Expect(std::uint32_t connectStatus, std::uint32_t loginStatus, std::uint8_t cipherMode, const Outcome &o)
{
    EXPECT_EQ(o.connectStatus, connectStatus);
    if (connectStatus != 0) return;
    EXPECT_EQ(o.flags & 2, 2) << "the connect reply carries a key block";
    EXPECT_TRUE(o.keyBlockOk) << "the key block answers the raised nonce";
    EXPECT_EQ(o.loginStatus, loginStatus);
    if (loginStatus == 0) {
        EXPECT_TRUE(o.replyOk) << "the login reply carries the challenge raised twice";
        EXPECT_EQ(o.cipherMode, cipherMode) << "LAN sessions 0, internet ones the dictionary's level";
    }
}

TEST_P(DictLoginCases, OverDatagrams)
{
    const LoginCase &c = GetParam();
    WireClient w(srv_->UdpPort());
    const Outcome o = dictlogin::DatagramLogin(w, Make(c, data_), c.wrongProof);
    Expect(c.connectStatus, c.loginStatus, 0, o);
    if (o.loginStatus == 0) {
        // A logged-in dictionary user is served.
        Reply r;
        ASSERT_TRUE(w.Simple(94, {}, &r));
        EXPECT_EQ(r.status, 0u);
        EXPECT_TRUE(w.Disconnect());
    }
}

TEST_P(DictLoginCases, OverTcp)
{
    const LoginCase &c = GetParam();
    TcpClient t;
    ASSERT_TRUE(t.Connect(srv_->TcpPort()));
    const Outcome o = dictlogin::TcpLogin(t, Make(c, data_), c.wrongProof);
    Expect(c.tcpConnectStatus, c.tcpLoginStatus, 1, o);
}

INSTANTIATE_TEST_SUITE_P(Users, DictLoginCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<LoginCase> &i) { return std::string(i.param.name); });

// A request other than 93 before the proof is refused, and so is every
// request after a refused proof.
TEST_F(DictLogin, NothingIsServedBeforeTheProof)
{
    Reply r;
    {
        WireClient w(srv_->UdpPort());
        Login l = As(Sales(), "alice", "Secret1");
        l.connectOnly = true;
        ASSERT_EQ(dictlogin::DatagramLogin(w, l).connectStatus, 0u);
        ASSERT_TRUE(w.Simple(94, {}, &r));
        EXPECT_EQ(r.status, (9000u << 16) | 9040) << "before the proof";
    }
    WireClient w(srv_->UdpPort());
    ASSERT_EQ(dictlogin::DatagramLogin(w, As(Sales(), "alice", "Secret1"), true).loginStatus, Server(7078));
    ASSERT_TRUE(w.Simple(94, {}, &r));
    EXPECT_EQ(r.status, (9000u << 16) | 9040) << "after a refused proof";
}

// Over the internet, the dictionary's count of failed logins locks the
// user out: the next connect, even with the right password, is refused.
TEST_F(DictLogin, FailedInternetLoginsLockTheUserOut)
{
    Login l = As(Sales(), "erin", "e5");
    for (int i = 0; i < 3; ++i) {
        TcpClient t;
        ASSERT_TRUE(t.Connect(srv_->TcpPort()));
        l.seed = std::uint8_t(40 + i);
        EXPECT_EQ(dictlogin::TcpLogin(t, l, true).loginStatus, Server(7078)) << i;
    }
    TcpClient t;
    ASSERT_TRUE(t.Connect(srv_->TcpPort()));
    EXPECT_EQ(dictlogin::TcpLogin(t, l).connectStatus, Server(7082));
    // The LAN still admits the user: only internet access was taken.
    WireClient w(srv_->UdpPort());
    EXPECT_EQ(dictlogin::DatagramLogin(w, l).loginStatus, 0u);
}

// One client, two dictionaries at once: each connection is its own user.
TEST_F(DictLogin, TwoDictionariesFromOneClient)
{
    WireClient a(srv_->UdpPort()), b(srv_->UdpPort());
    const Outcome oa = dictlogin::DatagramLogin(a, As(Sales(), "alice", "Secret1"));
    const Outcome ob = dictlogin::DatagramLogin(b, As(Open(), "dave", "d4", 9));
    ASSERT_EQ(oa.loginStatus, 0u);
    ASSERT_EQ(ob.loginStatus, 0u);
    EXPECT_NE(a.User(), b.User());
    // Each sees its own dictionary's users (request 89, list of users).
    auto users = [](WireClient &w) {
        Bytes h = RequestHeader(89);
        h[3] = 27;
        PutLe32(h, 6, 1);
        PutLe32(h, 10, 1000);
        PutLe16(h, 14, 200);
        Reply r;
        EXPECT_TRUE(w.Request(h, Bytes{0}, &r));
        EXPECT_EQ(r.status, 0u);
        const std::uint32_t n = r.header.size() >= 8 ? GetLe32(r.header, 4) : 0;
        return std::string(r.data.begin(), r.data.begin() + std::min<std::size_t>(n, r.data.size()));
    };
    EXPECT_EQ(users(a), "alice;bob;carol;erin");
    EXPECT_EQ(users(b), "dave");
    EXPECT_TRUE(a.Disconnect());
    EXPECT_TRUE(b.Disconnect());
}

// Failed logins are logged with the user name and the client's address,
// never with the password.
TEST_F(DictLogin, FailuresAreLoggedWithoutThePassword)
{
    WireClient w(srv_->UdpPort());
    ASSERT_EQ(dictlogin::DatagramLogin(w, As(Sales(), "alice", "Secret1"), true).loginStatus, Server(7078));
    std::string all = srv_->Stderr();
    for (const auto &f : std::filesystem::recursive_directory_iterator(srv_->Logs())) {
        if (!f.is_regular_file() || f.path().extension() == ".jxy" || f.path().extension() == ".xv") continue;
        std::ifstream in(f.path(), std::ios::binary);
        all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(all.find("alice"), std::string::npos) << "the user name is logged";
    EXPECT_NE(all.find("127.0.0.1"), std::string::npos) << "the address is logged";
    EXPECT_EQ(all.find("Secret1"), std::string::npos) << "the password never is";
}

} // namespace
