// A client logged in to a data dictionary sets a user property through the
// server (set command 27, call 5): the block travels scrambled with the
// fixed key of the password exchange, the server runs the dictionary export
// on the client's dictionary connection, and a new password holds for the
// next login at once. The dictionary's own refusals come back in class 7400
// with their text; a block whose lengths run past its end is refused before
// anything is asked. On an enciphered session (an internet login to a
// dictionary at security level 2) every request and reply runs through the
// session's keystream and the block is scrambled with the session key; a
// server that stops with such a session open frees its cipher state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/cipher_clients.h"
#include "e2e/dict_api_support.h"
#include "e2e/dict_login_support.h"
#include "e2e/module_fixture.h"
#include "runtime/crypt.h"

using namespace jextest;

namespace {

constexpr std::uint32_t kApiClass = 7400u << 16;
std::uint32_t Server(std::uint32_t code) { return (7000u << 16) | code; }

// The call's block before scrambling: u8, u16 property, u16 length, user
// name, value.
Bytes Block(const std::string &user, std::uint16_t property, const Bytes &value, std::uint16_t length)
{
    Bytes b(5, 0);
    PutLe16(b, 1, property);
    PutLe16(b, 3, length);
    b.insert(b.end(), user.begin(), user.end());
    b.push_back(0);
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

Bytes Text(const std::string &s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

class ServerCallUserProperty : public ModuleServerTest {
protected:
    static void SetUpTestSuite() { StartWithModule(JEX_API_KDL); }
    void RunOk(const std::string &script)
    {
        const auto v = RunApiScript(*c_, data_, script, nullptr);
        ASSERT_FALSE(v.empty());
        for (const ApiLine &l : v) ASSERT_EQ(l.rc, 0u) << l.text;
    }
    dictlogin::Login As(const std::string &user, const std::string &password, std::uint8_t seed) const
    {
        dictlogin::Login l;
        l.path = data_ + dict_;
        l.user = user;
        l.password = password;
        l.seed = seed;
        return l;
    }
    std::string dict_ = "/props.jxy";
    // A fresh client's login over the LAN: request 93's status (the connect's when refused).
    std::uint32_t Login(const std::string &user, const std::string &password, std::uint8_t seed)
    {
        WireClient w(srv_->UdpPort());
        const dictlogin::Outcome o = dictlogin::DatagramLogin(w, As(user, password, seed));
        return o.connectStatus != 0 ? o.connectStatus : o.loginStatus;
    }
    // Set command 27, call 5, for a block of n bytes.
    static Bytes CallHeader(std::size_t n)
    {
        Bytes h = RequestHeader(38, 1);
        h[3] = 27;
        PutLe16(h, 4, 5);
        PutLe16(h, 6, std::uint16_t(n));
        return h;
    }
    static std::uint32_t Call(WireClient &w, Bytes block)
    {
        CryptScrambleFixedKey(block.data(), block.size(), std::uint32_t(block.size()));
        Reply r;
        EXPECT_TRUE(w.Request(CallHeader(block.size()), block, &r));
        return r.status;
    }
    static std::string ApiText(WireClient &w)
    {
        Bytes h = RequestHeader(38, 1);
        h[3] = 26;
        Reply r;
        EXPECT_TRUE(w.Request(h, {}, &r));
        return std::string(r.data.begin(), std::find(r.data.begin(), r.data.end(), 0));
    }
};

TEST_F(ServerCallUserProperty, ALoggedInClientSetsAPasswordThroughTheServer)
{
    RunOk("JexDDCreate s:PATH/props.jxy i:0 n o:H\n"
          "JexDDSetDatabaseProperty $H i:101 t:12:AdminPw01 i:10\n"
          "JexDDCreateUser $H n s:bob s:Old1pw n\n"
          "JexDDCreateUser $H n s:carol s:Carol1pw n\n"
          "JexDisconnect $H\n");
    WireClient admin(srv_->UdpPort());
    ASSERT_EQ(dictlogin::DatagramLogin(admin, As("JEXSYS", "AdminPw01", 1)).loginStatus, 0u);

    EXPECT_EQ(Call(admin, Block("bob", 1101, Text("New2pw"), 7)), 0u) << ApiText(admin);
    EXPECT_EQ(Login("bob", "Old1pw", 2), Server(7078)) << "the old password is gone";
    EXPECT_EQ(Login("bob", "New2pw", 3), 0u);

    // The dictionary's refusals, relayed with their text: no such user; a
    // user who is not the administrator changing another's password.
    EXPECT_EQ(Call(admin, Block("nobody", 1101, Text("Pw3pw3"), 7)) >> 16, 7400u);
    EXPECT_FALSE(ApiText(admin).empty());
    WireClient bob(srv_->UdpPort());
    ASSERT_EQ(dictlogin::DatagramLogin(bob, As("bob", "New2pw", 4)).loginStatus, 0u);
    const std::uint32_t refused = Call(bob, Block("carol", 1101, Text("Taken9pw"), 9));
    EXPECT_EQ(refused & 0xFFFF0000u, kApiClass) << refused;
    EXPECT_FALSE(ApiText(bob).empty());
    EXPECT_EQ(Login("carol", "Carol1pw", 5), 0u) << "carol's password stays";

    // Blocks cut short: no name end, a value shorter than its length.
    EXPECT_EQ(Call(admin, Bytes{0, 0x4D, 0x04, 1, 0, 'b', 'o', 'b'}), (9000u << 16) | 9063u);
    EXPECT_EQ(Call(admin, Block("bob", 1101, Text("Short"), 40)), (9000u << 16) | 9063u);
    EXPECT_EQ(Call(admin, Bytes{0, 1}), (9000u << 16) | 9063u);
    EXPECT_EQ(Login("bob", "New2pw", 6), 0u) << "the refused blocks changed nothing";
}

TEST_F(ServerCallUserProperty, AnAdministratorSetsAPasswordOnAnEncipheredSession)
{
    dict_ = "/sealed.jxy";
    // Logins required; internet logins allowed at security level 2, for the
    // administrator too.
    RunOk("JexDDCreate s:PATH/sealed.jxy i:0 n o:H\n"
          "JexDDSetDatabaseProperty $H i:101 t:12:AdminPw01 i:10\n"
          "JexDDSetDatabaseProperty $H i:103 w:1 i:2\n"
          "JexDDSetDatabaseProperty $H i:107 w:1 i:2\n"
          "JexDDSetDatabaseProperty $H i:108 w:2 i:2\n"
          "JexDDCreateUser $H n s:bob s:Old1pw n\n"
          "JexDDSetUserProperty $H s:JEXSYS i:107 w:1 i:2\n"
          "JexDisconnect $H\n");
    WireClient admin(srv_->TcpPort());
    dictlogin::Proof proof;
    const dictlogin::Outcome o = dictlogin::DatagramLogin(admin, As("JEXSYS", "AdminPw01", 1), false, &proof);
    ASSERT_EQ(o.loginStatus, 0u);
    ASSERT_EQ(o.cipherMode, 2u) << "the session is enciphered";
    CipherSession s(admin, proof.key);

    Bytes block = Block("bob", 1101, Text("New2pw"), 7);
    CryptScrambleBuffer(block.data(), block.size(), proof.key.data(), std::uint32_t(proof.key.size()));
    Reply r;
    ASSERT_TRUE(s.Request(CallHeader(block.size()), block, &r));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(Login("bob", "Old1pw", 2), Server(7078)) << "the old password is gone";
    EXPECT_EQ(Login("bob", "New2pw", 3), 0u);
    // The administrator's session is left open on purpose: the server stops
    // with it still enciphered, and its keystream state must go with it.
}

} // namespace
