// The server's dictionary cache follows a change the engine makes: an
// administrator logged in to a dictionary disables a user's logins, or
// removes the user, through the dictionary object inside the server; the
// user's next login is refused although the server had the user cached from
// an earlier login.
#include <gtest/gtest.h>

#include <string>

#include "e2e/dict_login_support.h"
#include "e2e/e2e_fixture.h"
#include "support/server_process.h"
#include "support/wire_client.h"

namespace {

using namespace jextest;
using dictlogin::Login;

constexpr std::uint32_t Server(std::uint32_t code) { return (7000u << 16) | code; }

class DictCacheNotice : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        srv_ = dictlogin::StartServer(&data_);
        ASSERT_NE(srv_, nullptr);
    }
    static void TearDownTestSuite() { dictlogin::StopServer(srv_); }

    // A dictionary whose administrator has a password and logins are required.
    std::string Make(const std::string &name)
    {
        const std::string p = data_ + "/" + name + ".jxy";
        WireClient c(srv_->UdpPort());
        EXPECT_TRUE(ConnectTo(c, data_ + "/free.dbf"));
        dictlogin::Script(c, "create " + p + ";open " + p + ";key " + dictlogin::kKey +
                                 ";dbset 103 u16:0;dbset 101 hex:41646d316e00;mkuser frank pw=f1;mkuser gina pw=g2");
        c.Disconnect();
        return p;
    }
    static Login As(const std::string &path, const std::string &user, const std::string &password)
    {
        Login l;
        l.path = path;
        l.user = user;
        l.password = password;
        l.seed = 3;
        return l;
    }
    std::uint32_t LoginStatus(const std::string &path, const std::string &user, const std::string &password)
    {
        WireClient w(srv_->UdpPort());
        const dictlogin::Outcome o = dictlogin::DatagramLogin(w, As(path, user, password));
        if (o.loginStatus == 0) w.Disconnect();
        return o.connectStatus ? o.connectStatus : o.loginStatus;
    }

    static inline ServerProcess *srv_ = nullptr;
    static inline std::string data_;
};

TEST_F(DictCacheNotice, AUserDisabledOrRemovedByTheEngineCannotLogInAgain)
{
    const std::string p = Make("notice");
    WireClient admin(srv_->UdpPort());
    ASSERT_EQ(dictlogin::DatagramLogin(admin, As(p, "JEXSYS", "Adm1n")).loginStatus, 0u);
    ASSERT_EQ(LoginStatus(p, "frank", "f1"), 0u) << "the server caches frank";
    ASSERT_EQ(LoginStatus(p, "gina", "g2"), 0u) << "and gina";
    dictlogin::Script(admin, "open " + p + ";key " + dictlogin::kKey + ";uset frank 113 u16:1;deluser gina");
    EXPECT_EQ(LoginStatus(p, "frank", "f1"), Server(7113)) << "frank's logins are disabled";
    EXPECT_NE(LoginStatus(p, "gina", "g2"), 0u) << "gina is gone";
    admin.Disconnect();
}

} // namespace
