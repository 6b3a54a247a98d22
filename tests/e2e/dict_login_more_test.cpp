// More of what a logged-in dictionary user is served: a table's validation
// rules (request 89 sub-command 13), objects named by id with the user's
// rights, the anonymous user's dictionary key, the dictionary's session
// token that tells the login cache of changes behind it, links made and
// dropped by set commands 37 and 38, and a user property set through the
// server-side call 27/5.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/dict_login_support.h"
#include "e2e/e2e_fixture.h"
#include "runtime/crypt.h"
#include "support/server_process.h"
#include "support/wire_client.h"

namespace {

using namespace jextest;
using dictlogin::Login;

constexpr std::uint32_t Api(std::uint32_t code) { return (7400u << 16) | code; }
constexpr std::uint32_t Internal(std::uint32_t code) { return (9000u << 16) | code; }
constexpr std::uint32_t Server(std::uint32_t code) { return (7000u << 16) | code; }

std::string Hex(const std::string &s)
{
    static const char k[] = "0123456789abcdef";
    std::string h;
    for (unsigned char ch : s) h += {k[ch >> 4], k[ch & 15]};
    return h;
}

std::string Z(const char *s) { return std::string(s) + '\0'; }

class DictLoginMore : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        srv_ = dictlogin::StartServer(&data_, 2);
        ASSERT_NE(srv_, nullptr);
        WireClient admin(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(admin, data_ + "/free.dbf"));
        // hr: rights verified, logins required; RULES carries a record rule
        // and field rules; cid holds every right on it, ann none.
        dictlogin::Script(admin, "create " + Hr() + ";open " + Hr() + ";set 1 6 unset");
        dictlogin::Script(admin, "open " + Hr() + ";key " + dictlogin::kKey + ";dbset 103 u16:1;dbset 101 hex:" +
                                     Hex(Z("Adm1n")) + ";mkuser ann pw=a1;mkuser cid pw=c3;mkfile " + data_ +
                                     "/rules.jxb type=3 text=NAME,C,10~AGE,N,3,0~NOTE,C,8 rows=x;addtable " + data_ +
                                     "/rules.jxb type=3 name=RULES;tput RULES 200 sz:AGE>0;tput RULES 201 sz:hex:" +
                                     Hex("Too young") + ";fput RULES NAME 301 u16:0;fput RULES AGE 302 sz:1"
                                     ";fput RULES AGE 303 sz:120;fput RULES AGE 304 sz:hex:" + Hex("Bad age") +
                                     ";fput RULES AGE 300 sz:18;grant 1 RULES - cid 0xFFFFFFFF");
        // ext: the target of links.
        dictlogin::Script(admin, "create " + Ext() + ";open " + Ext() + ";key " + dictlogin::kKey + ";mkuser guest pw=g1");
        // anon: anonymous logins allowed (the key's anonymous copy is the
        // key in use), rights not verified, a table-encryption password.
        dictlogin::Script(admin, "create " + Anon() + ";open " + Anon() + ";key " + dictlogin::kKey +
                                     ";dbset 103 u16:0;dbset 105 hex:" + Hex(Z("TablePw0123")));
        admin.Disconnect();
    }
    static void TearDownTestSuite() { dictlogin::StopServer(srv_); }

    static std::string Hr() { return data_ + "/hr.jxy"; }
    static std::string Ext() { return data_ + "/ext.jxy"; }
    static std::string Anon() { return data_ + "/anon.jxy"; }

    static std::unique_ptr<WireClient> User(const std::string &path, const std::string &name,
                                            const std::string &password, std::uint32_t want = 0)
    {
        auto w = std::make_unique<WireClient>(srv_->UdpPort());
        Login l;
        l.path = path;
        l.user = name;
        l.password = password;
        l.seed = std::uint8_t(name.size() * 7 + password.size() + (++seed_));
        EXPECT_EQ(dictlogin::DatagramLogin(*w, l).loginStatus, want) << name << " " << password;
        return w;
    }

    // Disconnects finish on workers: wait until no login holds a dictionary.
    static void WaitNoLogins()
    {
        WireClient free(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(free, data_ + "/free.dbf"));
        std::string left;
        for (long long end = dictlogin::NowMs() + ScaledMs(10000); dictlogin::NowMs() < end;) {
            Reply r;
            ASSERT_TRUE(RunTestEntry(free, "dd_settings", "", &r));
            const std::string s(r.data.begin() + std::min<std::size_t>(4, r.data.size()), r.data.end());
            left = s.substr(s.find("logins=") + 7);
            if (left == "0") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(left, "0");
        free.Disconnect();
    }

    static inline ServerProcess *srv_ = nullptr;
    static inline std::string data_;
    static inline int seed_ = 0;
};

using dictlogin::Ans89;
constexpr auto Ask = dictlogin::Ask89;

std::string Item(std::uint16_t id, const std::string &value)
{
    std::string s(4, '\0');
    s[0] = char(id & 0xFF), s[1] = char(id >> 8), s[2] = char(value.size() & 0xFF), s[3] = char(value.size() >> 8);
    return s + value;
}

std::string Text(const Bytes &b) { return std::string(b.begin(), b.end()); }

std::string ErrorText(WireClient &w) { return dictlogin::ApiErrorText(w); }

std::uint32_t SetCommand(WireClient &w, std::uint8_t sub, std::uint16_t value, const Bytes &data)
{
    Bytes h = RequestHeader(38, 1);
    h[3] = sub;
    PutLe16(h, 4, value);
    PutLe16(h, 6, std::uint16_t(data.size()));
    Reply r;
    EXPECT_TRUE(w.Request(h, data, &r));
    return r.status;
}

// The items of a rules reply: {field, property id, length} and the value.
std::vector<std::string> RuleItems(const Bytes &d)
{
    std::vector<std::string> v;
    for (std::size_t at = 0; at + 6 <= d.size();) {
        const std::uint16_t n = GetLe16(d, at + 4);
        std::string value(d.begin() + at + 6, d.begin() + std::min(d.size(), at + 6 + n));
        while (!value.empty() && value.back() == '\0') value.pop_back();
        if (GetLe16(d, at + 2) == 301) value = std::to_string(GetLe16(d, at + 6));
        v.push_back(std::to_string(GetLe16(d, at)) + ":" + std::to_string(GetLe16(d, at + 2)) + "=" + value);
        at += 6u + n;
    }
    return v;
}

// Sub-command 13 answers the table's rule and message, then per field the
// must-not-be-empty mark (only for such fields), minimum, maximum, message
// and default that are set, in that order; fields without rules add nothing.
TEST_F(DictLoginMore, ValidationRulesOfATable)
{
    auto cid = User(Hr(), "cid", "c3");
    const Ans89 a = Ask(*cid, 13, 0, 1, 0, 0, {"RULES"});
    EXPECT_EQ(a.status, 0u);
    const std::vector<std::string> want = {"0:200=AGE>0", "0:201=Too young", "1:301=0", "2:302=1",
                                           "2:303=120",   "2:304=Bad age",   "2:300=18"};
    EXPECT_EQ(RuleItems(a.data), want);
    EXPECT_EQ(a.items, want.size());
    // The engine's builder hands the reply block to its caller whole.
    Reply r;
    ASSERT_TRUE(RunTestEntry(*cid, "dd_query89", "13 1 0 0 0 - RULES", &r));
    const std::string s(r.data.begin() + 4, r.data.end());
    EXPECT_EQ(s.rfind("code=0 size=" + std::to_string(a.length) + " value=7 data=", 0), 0u) << s;
    // No right on the table, no such table, and a header that names a parent.
    auto ann = User(Hr(), "ann", "a1");
    const Ans89 b = Ask(*ann, 13, 0, 1, 0, 0, {"RULES"});
    EXPECT_EQ(b.status, Api(5054));
    EXPECT_EQ(b.length, 0u);
    EXPECT_FALSE(ErrorText(*ann).empty());
    EXPECT_EQ(Ask(*cid, 13, 0, 1, 0, 0, {"NOPE"}).status, Api(5132));
    EXPECT_EQ(Ask(*cid, 13, 0, 0, 0, 0, {"RULES"}).status, Internal(9063));
    EXPECT_TRUE(ann->Disconnect());
    EXPECT_TRUE(cid->Disconnect());
}

// Objects given by id (tables, fields by id or number) answer what their
// names answer, with the same rights: a user without a right on the table
// is refused by id as by name, and an id of another kind is no table.
TEST_F(DictLoginMore, ObjectsByIdKeepTheRights)
{
    auto cid = User(Hr(), "cid", "c3");
    const Ans89 id = Ask(*cid, 1, 208, 1, 0, 4, {"RULES"});
    ASSERT_EQ(id.status, 0u);
    ASSERT_EQ(id.data.size(), 8u);
    const std::uint32_t ulTable = GetLe32(id.data, 4);
    std::uint32_t ulField = 0;
    {
        WireClient free(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(free, data_ + "/free.dbf"));
        Reply r;
        ASSERT_TRUE(RunTestEntry(free, "dd_script", "open " + Hr() + ";fieldno " + std::to_string(ulTable) + " 2", &r));
        const std::vector<std::string> lines = dictlogin::Lines(r);
        free.Disconnect();
        ASSERT_EQ(lines.size(), 2u);
        ASSERT_EQ(lines[1].rfind("fieldno 1 ", 0), 0u) << lines[1];
        ulField = std::uint32_t(std::stoul(lines[1].substr(10)));
    }
    const std::string kCount = Item(206, std::string("\3\0", 2)), kDefault = Item(300, Z("18"));
    EXPECT_EQ(Text(Ask(*cid, 1, 206, 1, 0, 2, {"RULES"}).data), kCount);
    EXPECT_EQ(Text(Ask(*cid, 1, 206, 1, ulTable, 2, {}).data), kCount);
    EXPECT_EQ(Text(Ask(*cid, 2, 300, 0, 0, 100, {"RULES", "AGE"}).data), kDefault);
    EXPECT_EQ(Text(Ask(*cid, 2, 300, ulTable, 0, 100, {"AGE"}).data), kDefault);
    EXPECT_EQ(Text(Ask(*cid, 2, 300, ulTable, 2, 100, {}).data), kDefault) << "field by number";
    EXPECT_EQ(Text(Ask(*cid, 2, 300, ulTable, ulField, 100, {}).data), kDefault) << "field by id";
    EXPECT_EQ(Text(Ask(*cid, 2, 300, 0, ulField, 100, {"RULES"}).data), kDefault);
    EXPECT_EQ(Ask(*cid, 1, 206, 1, 1, 2, {}).status, Api(5021)) << "the database row is no table";
    EXPECT_EQ(Ask(*cid, 2, 300, ulField, 2, 100, {}).status, Api(5021)) << "a field is no table";
    EXPECT_EQ(Ask(*cid, 2, 300, ulTable, ulTable, 100, {}).status, Api(5021)) << "a table is no field";
    auto ann = User(Hr(), "ann", "a1");
    EXPECT_EQ(Ask(*ann, 1, 206, 1, 0, 2, {"RULES"}).status, Api(5054));
    EXPECT_EQ(Ask(*ann, 1, 206, 1, ulTable, 2, {}).status, Api(5054));
    EXPECT_EQ(Ask(*ann, 2, 300, ulTable, ulField, 100, {}).status, Api(5054));
    EXPECT_EQ(Ask(*ann, 2, 300, ulTable, 2, 100, {}).status, Api(5054));
    EXPECT_TRUE(ann->Disconnect());
    EXPECT_TRUE(cid->Disconnect());
}

// An anonymous login loads the dictionary key for anonymous logins: the
// values kept under that key (the table-encryption password that opens
// enciphered tables) read right on the user's dictionary connection.
TEST_F(DictLoginMore, AnonymousLoginLoadsTheKey)
{
    auto anon = User(Anon(), "", "");
    Reply r;
    ASSERT_TRUE(RunTestEntry(*anon, "dd_settings", "", &r));
    const std::string s(r.data.begin() + std::min<std::size_t>(4, r.data.size()), r.data.end());
    EXPECT_NE(s.find(" tablepw=TablePw0123 "), std::string::npos) << s;
    EXPECT_TRUE(anon->Disconnect());
}

// The login cache keeps a user's key block between logins and renews its
// key at each one; the dictionary keeps the block it was given. When the
// dictionary's session token changes behind the cache (as another server's
// administrator login renews it), the cache reads its users again; the
// administrator's login through this server renews the token in both.
TEST_F(DictLoginMore, SessionTokenTellsTheCacheOfAChangedDictionary)
{
    const std::string path = data_ + "/tok.jxy";
    {
        WireClient admin(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(admin, data_ + "/free.dbf"));
        dictlogin::Script(admin, "create " + path + ";open " + path + ";key " + dictlogin::kKey +
                                     ";dbset 103 u16:1;dbset 101 hex:" + Hex(Z("Adm1n")) + ";mkuser eve pw=e1");
        admin.Disconnect();
    }
    // The key the connect reply hands eve, after a login and its logout.
    auto key = [&](const char *user, const char *password) {
        WireClient w(srv_->UdpPort());
        Login l;
        l.path = path;
        l.user = user;
        l.password = password;
        l.seed = std::uint8_t(++seed_);
        dictlogin::Proof p;
        EXPECT_EQ(dictlogin::DatagramLogin(w, l, false, &p).loginStatus, 0u) << user;
        EXPECT_TRUE(w.Disconnect());
        WaitNoLogins();
        return p.key;
    };
    const Bytes k1 = key("eve", "e1"), k2 = key("eve", "e1");
    EXPECT_NE(k1, k2) << "each login renews the cached key";
    {
        WireClient admin(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(admin, data_ + "/free.dbf"));
        dictlogin::Script(admin, "open " + path + ";set 1 1 hex:" + Hex(std::string(20, '\x5a')) + " mode=hidden");
        admin.Disconnect();
    }
    EXPECT_EQ(key("eve", "e1"), k1) << "the users were read again from the dictionary";
    key("JEXSYS", "Adm1n");
    const Bytes k4 = key("eve", "e1");
    EXPECT_NE(k4, k1) << "the administrator's renewal is the cache's own: nothing read again";
}

// Link data as a client sends it: scrambled with the fixed exchange key on
// a session that is not enciphered.
Bytes Scrambled(std::string s)
{
    CryptScrambleFixedKey(s.data(), s.size(), std::uint32_t(s.size()));
    return Bytes(s.begin(), s.end());
}

std::string U32(std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

std::string Password21(const std::string &p)
{
    std::string s = p;
    s.resize(21, '\0');
    return s;
}

std::string List(WireClient &w, std::uint8_t sub)
{
    const Ans89 a = Ask(w, sub, 0, 1, 1000, 0, {""});
    EXPECT_EQ(a.status, 0u);
    return Text(a.data);
}

std::uint16_t ActiveLinks(WireClient &w)
{
    const Ans89 a = Ask(w, 16, 0, 0, 1, 0, {});
    EXPECT_EQ(a.status, 0u);
    return a.data.size() >= 2 ? GetLe16(a.data, 0) : 0xFFFF;
}

// Set command 37 makes a link object (clients of level 20 on) and opens the
// link; 38 drops it. Older clients only open and close a link for their
// connection. Data that do not end where their texts do change nothing.
TEST_F(DictLoginMore, LinksBySetCommands)
{
    auto admin = User(Hr(), "JEXSYS", "Adm1n");
    const std::string kNew = U32(1) + Z("EXTL") + Z(Ext().c_str()) + Z("guest") + Password21("g1");
    EXPECT_EQ(SetCommand(*admin, 37, 0, Scrambled(kNew)), 0u) << ErrorText(*admin);
    EXPECT_EQ(List(*admin, 25), "EXTL");
    EXPECT_EQ(ActiveLinks(*admin), 1u);
    EXPECT_EQ(SetCommand(*admin, 37, 0, Scrambled(kNew)), Api(5132)) << "the alias is in use";
    EXPECT_EQ(SetCommand(*admin, 37, 0, Scrambled(kNew.substr(0, kNew.size() - 1))), Internal(9063));
    EXPECT_EQ(SetCommand(*admin, 37, 0, Scrambled(U32(1) + Z("EXTW") + Z(Ext().c_str()) + Z("guest") + Password21("no"))),
              0u) << "a wrong password is stored all the same";
    EXPECT_EQ(List(*admin, 25), "EXTL;EXTW");
    EXPECT_EQ(SetCommand(*admin, 38, 1, Bytes{'E', 'X', 'T', 'W', 0}), 0u);
    EXPECT_EQ(SetCommand(*admin, 38, 1, Bytes{'E', 'X', 'T', 'L', 0}), 0u);
    EXPECT_EQ(List(*admin, 25), "");
    EXPECT_EQ(ActiveLinks(*admin), 0u);
    EXPECT_EQ(SetCommand(*admin, 38, 1, Bytes{'E', 'X', 'T', 'L', 0}), Api(5132));
    // A user without the right to create links.
    auto ann = User(Hr(), "ann", "a1");
    EXPECT_EQ(SetCommand(*ann, 37, 0, Scrambled(kNew)) >> 16, 7400u);
    EXPECT_EQ(List(*admin, 25), "");
    // An older client: set command 51 takes the client back below level 20.
    const std::string kOld = Z("EXTO") + Z(Ext().c_str()) + Z("guest") + Password21("g1") + U32(1);
    EXPECT_EQ(SetCommand(*admin, 51, 7, {}), 0u);
    EXPECT_EQ(SetCommand(*admin, 37, 0, Scrambled(kOld)), 0u) << ErrorText(*admin);
    EXPECT_EQ(ActiveLinks(*admin), 1u);
    EXPECT_EQ(List(*admin, 25), "") << "no link object";
    EXPECT_EQ(SetCommand(*admin, 37, 0, Scrambled(kNew)), Internal(9063)) << "the newer layout";
    EXPECT_EQ(SetCommand(*admin, 38, 1, Bytes{'E', 'X', 'T', 'O', 0}), 0u);
    EXPECT_EQ(ActiveLinks(*admin), 0u);
    EXPECT_TRUE(ann->Disconnect());
    EXPECT_TRUE(admin->Disconnect());
}

// Call 27/5 sets a user property on the user's dictionary connection, with
// that user's rights; a free connection has no dictionary to set it in.
TEST_F(DictLoginMore, UserPropertyThroughTheServerCall)
{
    auto call = [](WireClient &w, const std::string &user, std::uint16_t id, const std::string &value) {
        std::string d(1, '\0');
        d += std::string{char(id), char(id >> 8), char(value.size()), char(value.size() >> 8)} + Z(user.c_str()) + value;
        return SetCommand(w, 27, 5, Scrambled(d));
    };
    auto admin = User(Hr(), "JEXSYS", "Adm1n");
    EXPECT_EQ(call(*admin, "ann", 1, Z("Hello")), 0u) << ErrorText(*admin);
    EXPECT_EQ(Text(Ask(*admin, 20, 1, 1, 0, 100, {"ann"}).data), Item(1, Z("Hello")));
    auto ann = User(Hr(), "ann", "a1");
    EXPECT_EQ(call(*ann, "cid", 1, Z("Mine")), Api(5054));
    EXPECT_EQ(call(*ann, "cid", 0x4000 | 6907, std::string(40, 'x')) >> 16, 7400u) << "login ids stay the server's";
    EXPECT_EQ(Ask(*admin, 20, 1, 1, 0, 100, {"cid"}).data.size(), 4u) << "cid's comment still unset";
    WireClient free(srv_->UdpPort());
    ASSERT_TRUE(ConnectTo(free, data_ + "/free.dbf"));
    EXPECT_EQ(call(free, "ann", 1, Z("x")), Api(5024));
    free.Disconnect();
    EXPECT_TRUE(ann->Disconnect());
    EXPECT_TRUE(admin->Disconnect());
}

// Every sub-command of request 89 on a dictionary that has one object of
// each kind: the property sub-commands answer one item {id, length, value}
// (the value cut to the client's buffer), the lists their names joined by
// ';', the active links a u16; each one's header checks refuse with 9063.
struct LayoutCase {
    const char *name;
    std::uint8_t sub;
    std::uint16_t id;
    std::uint32_t parent, object;
    std::uint16_t buffer;
    std::vector<std::string> names;
    const char *list;   // nullptr: one property item; "*..." a list that holds the names
};
void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

const LayoutCase kLayouts[] = {
    {"TableProperty", 1, 204, 1, 0, 2, {"PEOPLE"}, nullptr},
    {"FieldProperty", 2, 307, 0, 0, 2, {"PEOPLE", "AGE"}, nullptr},
    {"DatabaseProperty", 3, 100, 0, 0, 300, {}, nullptr},
    {"Tables", 4, 0, 1, 1000, 0, {""}, "PEOPLE"},
    {"IndexOrders", 5, 0, 1, 1000, 0, {"PEOPLE"}, "NAME"},
    {"IndexFiles", 6, 0, 1, 1000, 0, {"PEOPLE"}, "people.cdx"},
    {"Fields", 7, 0, 1, 1000, 0, {"PEOPLE"}, "NAME;AGE"},
    {"ViewProperty", 8, 700, 1, 0, 100, {"V1"}, nullptr},
    {"Views", 9, 0, 1, 1000, 0, {""}, "V1"},
    {"TablesAndViews", 10, 0, 1, 1000, 0, {""}, "PEOPLE;V1"},
    {"Procedures", 11, 0, 1, 1000, 0, {""}, "P1"},
    {"ProcedureProperty", 12, 800, 1, 0, 100, {"P1"}, nullptr},
    {"Relations", 14, 0, 1, 1000, 0, {""}, ""},
    {"TablesViewsAndLinks", 18, 0, 1, 1000, 0, {""}, "*PEOPLE;V1"},
    // A link stands for the tables of its dictionary, each in the link form.
    {"LinksListTheirTables", 18, 0, 1, 1000, 0, {""}, "PEOPLE;V1;:L1::EXTT"},
    {"GroupProperty", 19, 1005, 1, 0, 100, {"g1"}, nullptr},
    {"UserProperty", 20, 1102, 1, 0, 100, {"amy"}, nullptr},
    {"IndexFileProperty", 21, 900, 0, 0, 100, {"PEOPLE", "people.cdx"}, nullptr},
    {"IndexOrderProperty", 22, 402, 0, 0, 100, {"PEOPLE", "NAME"}, nullptr},
    {"TriggerProperty", 23, 1400, 1, 0, 4, {"T1"}, nullptr},
    {"Triggers", 24, 0, 1, 1000, 0, {"PEOPLE"}, "T1"},
    {"Links", 25, 0, 1, 1000, 0, {""}, "L1"},
    {"LinkProperty", 26, 1300, 1, 0, 300, {"L1"}, nullptr},
    {"Users", 27, 0, 1, 1000, 0, {""}, "amy"},
    {"Groups", 28, 0, 1, 1000, 0, {""}, "g1"},
    {"Permissions", 29, 1, 0, 0, 4, {"amy", "::PEOPLE"}, nullptr},
};

class DictLayouts : public DictLoginMore, public testing::WithParamInterface<LayoutCase> {
protected:
    static void SetUpTestSuite()
    {
        DictLoginMore::SetUpTestSuite();
        WireClient admin(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(admin, data_ + "/free.dbf"));
        dictlogin::Script(admin, "create " + All() + ";open " + All() + ";key " + dictlogin::kKey + ";dbset 101 hex:" +
                                     Hex(Z("Adm1n")) + ";mkgroup g1;mkuser amy pw=a1 group=g1;mkfile " + data_ +
                                     "/people.dbf type=2 text=NAME,C,10~AGE,N,3,0 idx=" + data_ +
                                     "/people.cdx:NAME:NAME:10:3 rows=ann,bob;addtable " + data_ +
                                     "/people.dbf type=2 name=PEOPLE" +
                                     ";addview V1 SELECT~NAME~FROM~PEOPLE;addproc P1 " + data_ +
                                     "/none.kdl fn 1;mktrig T1 PEOPLE 2 4 1 " + data_ + "/none.kdl fn 1 1;mklink L1 " +
                                     Ext() + " guest g1 1");
        dictlogin::Script(admin, "open " + Ext() + ";key " + dictlogin::kKey + ";mkfile " + data_ +
                                     "/extt.dbf type=2 text=NAME,C,10 rows=x;addtable " + data_ +
                                     "/extt.dbf type=2 name=EXTT");
        admin.Disconnect();
    }
    static std::string All() { return data_ + "/all.jxy"; }
};

TEST_P(DictLayouts, AnswersItsLayout)
{
    const LayoutCase &c = GetParam();
    auto admin = User(All(), "JEXSYS", "Adm1n");
    const Ans89 a = Ask(*admin, c.sub, c.id, c.parent, c.object, c.buffer, c.names);
    EXPECT_EQ(a.status, 0u) << ErrorText(*admin);
    if (c.list && c.list[0] == '*') {
        EXPECT_NE(Text(a.data).find(c.list + 1), std::string::npos) << Text(a.data);
    } else if (c.list) {
        EXPECT_EQ(Text(a.data), c.list);
    } else {
        ASSERT_EQ(a.items, 1u);
        ASSERT_GE(a.data.size(), 4u);
        EXPECT_EQ(GetLe16(a.data, 0), c.id);
        const std::uint16_t n = GetLe16(a.data, 2);
        EXPECT_EQ(a.data.size(), 4u + (n == 0xFFFF ? 0u : std::min<std::uint16_t>(n, c.buffer)));
    }
    // The same request with a parent where the sub-command takes none, or
    // without where it needs one, is refused as a malformed header.
    const std::uint32_t badParent = c.parent == 1 ? 0 : 1;
    const bool checked = c.sub == 1 || c.sub == 3 || c.sub == 8 || c.sub == 12 || c.sub == 19 || c.sub == 20 ||
                         c.sub == 29;
    if (checked) {
        EXPECT_EQ(Ask(*admin, c.sub, c.id, badParent, c.object, c.buffer, c.names).status, Internal(9063));
    }
    EXPECT_TRUE(admin->Disconnect());
}

INSTANTIATE_TEST_SUITE_P(Request89, DictLayouts, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<LayoutCase> &i) { return std::string(i.param.name); });

// Sub-commands 16 and 17 on a connection with one link open.
TEST_F(DictLoginMore, ActiveLinks)
{
    auto admin = User(Hr(), "JEXSYS", "Adm1n");
    const std::string kNew = U32(0) + Z("EXTA") + Z(Ext().c_str()) + Z("guest") + Password21("g1");
    ASSERT_EQ(SetCommand(*admin, 37, 0, Scrambled(kNew)), 0u) << ErrorText(*admin);
    EXPECT_EQ(ActiveLinks(*admin), 1u);
    // Links are numbered from 1.
    const Ans89 a = Ask(*admin, 17, 1, 0, 1, 100, {});
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(Text(a.data).substr(0, 4), "EXTA");
    const Ans89 b = Ask(*admin, 17, 1, 0, 1, 2, {});
    EXPECT_EQ(b.status, 5005u) << "not relayed";
    EXPECT_GT(b.length, 2u) << "the length the information needs";
    EXPECT_EQ(Ask(*admin, 17, 2, 0, 1, 100, {}).status >> 16, 7400u) << "no second link";
    EXPECT_EQ(Ask(*admin, 16, 0, 1, 1, 0, {}).status, Internal(9063));
    EXPECT_TRUE(admin->Disconnect());
}

// Rules longer than the connection's buffer grow it (its contents kept)
// and come whole: here three messages of 1,500 characters each through a
// 4,096-byte buffer.
TEST(DictRulesReply, GrowsTheConnectionsBuffer)
{
    auto *srv = new ServerProcess;
    srv->SetEnv("JEX_TEST_MODULE", "/nonexistent/none.kdl");
    srv->SetDword("USER_BUFFER", 4096);
    ASSERT_TRUE(srv->Start()) << srv->Stderr();
    const std::string data = srv->Root() + "/data", dict = data + "/big.jxy";
    std::filesystem::create_directories(data);
    const std::string kLong(1500, 'm');
    {
        WireClient admin(srv->UdpPort());
        ASSERT_TRUE(ConnectTo(admin, data + "/free.dbf"));
        dictlogin::Script(admin, "create " + dict + ";open " + dict + ";key " + dictlogin::kKey +
                                     ";mkuser cid pw=c3;mkfile " + data + "/big.jxb type=3 text=A,C,4~B,C,4~C,C,4 rows=x;addtable " +
                                     data + "/big.jxb type=3 name=BIG");
        for (const char *f : {"A", "B", "C"})
            dictlogin::Script(admin, "open " + dict + ";fput BIG " + f + " 304 sz:hex:" + Hex(kLong));
        admin.Disconnect();
    }
    {
        WireClient w(srv->UdpPort());
        Login l;
        l.path = dict;
        l.user = "cid";
        l.password = "c3";
        ASSERT_EQ(dictlogin::DatagramLogin(w, l).loginStatus, 0u);
        const Ans89 a = Ask(w, 13, 0, 1, 0, 0, {"BIG"});
        EXPECT_EQ(a.status, 0u);
        EXPECT_EQ(RuleItems(a.data), (std::vector<std::string>{"1:304=" + kLong, "2:304=" + kLong, "3:304=" + kLong}));
        EXPECT_GT(a.length, 4096u);
        EXPECT_TRUE(w.Disconnect());
    }
    EXPECT_TRUE(srv->Stop()) << srv->Stderr();
    delete srv;
}

} // namespace
