// The server's login cache follows changes that code inside the server makes
// to a dictionary through the exports (a test library, tests/kdl/api_kdl.c):
// a new password (the administrator's too), a deleted user and the
// logins-disabled switches take effect for the next client login at once,
// while other logins keep the cache entry alive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/dict_api_support.h"
#include "e2e/dict_login_support.h"
#include "e2e/module_fixture.h"

using namespace jextest;

namespace {

std::uint32_t Server(std::uint32_t code) { return (7000u << 16) | code; }

class DictCacheFollow : public ModuleServerTest {
protected:
    static void SetUpTestSuite() { StartWithModule(JEX_API_KDL); }
    std::vector<ApiLine> Run(const std::string &script) { return RunApiScript(*c_, data_, script, nullptr); }
    void RunOk(const std::string &script)
    {
        const auto v = Run(script);
        ASSERT_FALSE(v.empty());
        for (const ApiLine &l : v) ASSERT_EQ(l.rc, 0u) << l.text;
    }
    // A client's dictionary login: its request-93 status (the connect's
    // status when the connect was refused).
    std::uint32_t Login(const std::string &user, const std::string &password, std::uint8_t seed)
    {
        WireClient w(srv_->UdpPort());
        dictlogin::Login l;
        l.path = data_ + "/follow.jxy";
        l.user = user;
        l.password = password;
        l.seed = seed;
        const dictlogin::Outcome o = dictlogin::DatagramLogin(w, l);
        return o.connectStatus != 0 ? o.connectStatus : o.loginStatus;
    }
};

TEST_F(DictCacheFollow, ChangesMadeInsideTheServerReachTheLoginCache)
{
    RunOk("JexDDCreate s:PATH/follow.jxy i:0 n o:H\n"
          "JexDDSetDatabaseProperty $H i:103 w:1 i:2\n"
          "JexDDCreateUser $H n s:bob s:Old1pw n\n"
          "JexDDCreateUser $H n s:keeper s:Keep3pw n\n"
          "JexDisconnect $H\n");
    // The keeper's login holds the cache entry for the whole test.
    WireClient keeper(srv_->UdpPort());
    dictlogin::Login k;
    k.path = data_ + "/follow.jxy";
    k.user = "keeper";
    k.password = "Keep3pw";
    ASSERT_EQ(dictlogin::DatagramLogin(keeper, k).loginStatus, 0u);
    ASSERT_EQ(Login("bob", "Old1pw", 2), 0u) << "bob is cached now";

    RunOk("JexDDOpen s:PATH/follow.jxy n o:H\n"
          "JexDDSetUserProperty $H s:bob i:1101 t:8:New2pw i:7\n"
          "JexDisconnect $H\n");
    EXPECT_EQ(Login("bob", "Old1pw", 3), Server(7078)) << "the old password is gone";
    EXPECT_EQ(Login("bob", "New2pw", 4), 0u);

    RunOk("JexDDOpen s:PATH/follow.jxy n o:H\nJexDDSetDatabaseProperty $H i:113 w:1 i:2\nJexDisconnect $H\n");
    EXPECT_EQ(Login("bob", "New2pw", 5), Server(7109)) << "logins disabled";
    RunOk("JexDDOpen s:PATH/follow.jxy n o:H\nJexDDSetDatabaseProperty $H i:113 w:0 i:2\nJexDisconnect $H\n");
    EXPECT_EQ(Login("bob", "New2pw", 6), 0u);

    RunOk("JexDDOpen s:PATH/follow.jxy n o:H\nJexDDSetUserProperty $H s:bob i:113 w:1 i:2\nJexDisconnect $H\n");
    EXPECT_EQ(Login("bob", "New2pw", 7), Server(7113)) << "bob's logins disabled";
    RunOk("JexDDOpen s:PATH/follow.jxy n o:H\nJexDDSetUserProperty $H s:bob i:113 w:0 i:2\nJexDisconnect $H\n");
    EXPECT_EQ(Login("bob", "New2pw", 8), 0u);

    // The administrator's block is cached as well.
    RunOk("JexDDOpen s:PATH/follow.jxy n o:H\nJexDDSetDatabaseProperty $H i:101 t:12:AdminOld1 i:10\nJexDisconnect $H\n");
    ASSERT_EQ(Login("JEXSYS", "AdminOld1", 11), 0u);
    RunOk("JexDDOpen s:PATH/follow.jxy s:AdminOld1 o:H\nJexDDSetDatabaseProperty $H i:101 t:12:AdminNew2 i:10\n"
          "JexDisconnect $H\n");
    EXPECT_EQ(Login("JEXSYS", "AdminOld1", 12), Server(7078));
    EXPECT_EQ(Login("JEXSYS", "AdminNew2", 13), 0u);

    RunOk("JexDDOpen s:PATH/follow.jxy s:AdminNew2 o:H\nJexDDDeleteUser $H s:bob\nJexDisconnect $H\n");
    EXPECT_EQ(Login("bob", "New2pw", 9), Server(7078)) << "a deleted user";
    EXPECT_EQ(Login("keeper", "Keep3pw", 10), 0u) << "the others stay";
}

} // namespace
