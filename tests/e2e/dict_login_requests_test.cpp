// What a logged-in dictionary user is served: request 89 (properties,
// object lists and permissions with the user's rights), engine errors
// relayed as class 7400 with their text (set command 26), and the user's own
// settings applied on a worker that serves several users in turn.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "e2e/dict_login_support.h"
#include "e2e/e2e_fixture.h"
#include "support/server_process.h"
#include "support/wire_client.h"

namespace {

using namespace jextest;
using dictlogin::Login;

constexpr std::uint32_t Api(std::uint32_t code) { return (7400u << 16) | code; }
constexpr std::uint32_t Internal(std::uint32_t code) { return (9000u << 16) | code; }

class DictLoginRequests : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // One worker: every user's requests run on it, one after another.
        srv_ = dictlogin::StartServer(&data_, 1);
        ASSERT_NE(srv_, nullptr);
        WireClient admin(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(admin, data_ + "/free.dbf"));
        // Rights are verified: ann has none on ben, cid all.
        dictlogin::Script(admin, "create " + Hr() + ";open " + Hr() + ";set 1 6 unset");
        dictlogin::Script(admin, "open " + Hr() + ";key " + dictlogin::kKey +
                                     ";dbset 103 u16:1;mkgroup staff;mkuser ann group=staff pw=a1;mkuser ben pw=b2"
                                     ";mkuser cid pw=c3;uset ben 1 text:BenNote;grant 8 ben - cid 0xFFFFFFFF;mkuser fay pw=f1"
                                     ";obj 1 Table t comment=TNote;grant 1 t - cid 0xFFFFFFFF");
        admin.Disconnect();
    }
    static void TearDownTestSuite()
    {
        if (getenv("DICT_DEBUG"))
            std::system(("/usr/bin/python3 -c \"import dbfread,sys\nfor r in dbfread.DBF(sys.argv[1]): print(r['ERROR_CODE'], r['JEX_SOURCE'], r['SRC_LINE'], r['CNNCT_NUM'], r['FILENAME'])\" " + srv_->Logs() + "/jex_err.dbf").c_str());
        dictlogin::StopServer(srv_);
    }

    static std::string Hr() { return data_ + "/hr.jxy"; }

    std::unique_ptr<WireClient> User(const std::string &name, const std::string &password, Login l = Login())
    {
        auto w = std::make_unique<WireClient>(srv_->UdpPort());
        l.path = Hr();
        l.user = name;
        l.password = password;
        l.seed = std::uint8_t(name.size() * 3 + password.size());
        EXPECT_EQ(dictlogin::DatagramLogin(*w, l).loginStatus, 0u) << name;
        return w;
    }

    static inline ServerProcess *srv_ = nullptr;
    static inline std::string data_;
};

struct Req89 {
    std::uint8_t sub;
    std::uint16_t id;
    std::uint32_t parent;
    std::uint32_t object;
    std::uint16_t buffer;
    std::string first, second;   // names of the request data ("" none)
};

using dictlogin::Ans89;

Ans89 Ask(WireClient &w, const Req89 &q)
{
    std::vector<std::string> names{q.first};
    if (!q.second.empty()) names.push_back(q.second);
    return dictlogin::Ask89(w, q.sub, q.id, q.parent, q.object, q.buffer, names);
}

std::string Text(const Bytes &b, std::size_t from = 0)
{
    return from < b.size() ? std::string(b.begin() + from, b.end()) : std::string();
}

std::string ErrorText(WireClient &w) { return dictlogin::ApiErrorText(w); }

struct PropertyCase {
    const char *name;
    Req89 q;
    std::uint32_t status;
    std::uint16_t items;
    std::string data;   // the whole reply data: item id, length, value
};
void PrintTo(const PropertyCase &c, std::ostream *os) { *os << c.name; }

std::string Item(std::uint16_t id, std::uint16_t length, const std::string &value = "")
{
    std::string s(4, '\0');
    s[0] = char(id & 0xFF), s[1] = char(id >> 8), s[2] = char(length & 0xFF), s[3] = char(length >> 8);
    return s + value;
}

const PropertyCase kProperties[] = {
    {"DatabaseCommentNotSet", {3, 1, 0, 0, 100, "", ""}, 0, 1, Item(1, 0xFFFF)},
    {"OwnGroups", {20, 1102, 1, 0, 100, "ann", ""}, 0, 1, Item(1102, 6, std::string("staff\0", 6))},
    {"ValueLongerThanTheBuffer", {20, 1102, 1, 0, 3, "ann", ""}, 0, 1, Item(1102, 6, "sta")},
    {"UsersListed", {27, 0, 1, 1000, 0, "", ""}, 0, 4, "ann;ben;cid;fay"},
    // Rights are verified and ann holds none on t: it is not listed to her.
    {"TablesListedOnlyWithARight", {4, 0, 1, 1000, 0, "", ""}, 0, 0, ""},
    {"ListCutByItsCapacity", {27, 0, 1, 6, 0, "", ""}, 0, 1, "ann;"},
    {"ListFromASkip", {27, 2, 1, 1000, 0, "", ""}, 0, 2, "cid;fay"},
    {"GroupsListed", {28, 0, 1, 1000, 0, "", ""}, 0, 1, "staff"},
    {"EmptyList", {11, 0, 1, 1000, 0, "", ""}, 0, 0, ""},
    {"NoActiveLinks", {16, 0, 0, 1, 0, "", ""}, 0, 0, std::string("\0\0", 2)},
    {"PermissionsOfAUser", {29, 8, 0, 0, 4, "ann", "::ben"}, 0, 1, ""},
    {"SubCommandZero", {0, 0, 1, 1, 0, "", ""}, Internal(9040), 0, ""},
    {"SubCommandThirty", {30, 0, 1, 1, 0, "", ""}, Internal(9040), 0, ""},
    {"ViewPropertyWithAnObjectId", {8, 1, 1, 5, 10, "v", ""}, Internal(9063), 0, ""},
    {"BadPermissionSelector", {29, 8, 0, 0, 4, "ann", "X::ben"}, Internal(9063), 0, ""},
    {"PropertyOutsideTheList", {20, 200, 1, 0, 10, "ann", ""}, Api(5126), 0, ""},
    {"AnotherUsersBlock", {20, 6907, 1, 0, 60, "ben", ""}, Api(5126), 0, ""},
    {"RightsBypassBit", {20, 0x4000 | 1102, 1, 0, 100, "ben", ""}, Api(5126), 0, ""},
    {"TableByTheIdOfAnotherKind", {1, 1, 1, 2, 100, "", ""}, Api(5021), 0, ""},
    {"FieldBelowAnIdOfAnotherKind", {2, 300, 2, 3, 100, "", ""}, Api(5021), 0, ""},
    {"TablePropertyOutsideTheList", {1, 250, 1, 0, 100, "t", ""}, Api(5126), 0, ""},
};

class DictProperties : public DictLoginRequests, public testing::WithParamInterface<PropertyCase> {};

TEST_P(DictProperties, AnswersItsLayout)
{
    const PropertyCase &c = GetParam();
    auto ann = User("ann", "a1");
    const Ans89 a = Ask(*ann, c.q);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.items, c.items);
    if (std::string(c.name) == "PermissionsOfAUser") {
        ASSERT_EQ(a.data.size(), 8u);
        EXPECT_EQ(GetLe16(a.data, 0), 8);
        EXPECT_EQ(GetLe16(a.data, 2), 4);
    } else {
        EXPECT_EQ(Text(a.data), c.data);
    }
    EXPECT_TRUE(ann->Disconnect());
}

INSTANTIATE_TEST_SUITE_P(Request89, DictProperties, testing::ValuesIn(kProperties),
                         [](const testing::TestParamInfo<PropertyCase> &i) { return std::string(i.param.name); });

// A user without rights on another user is refused that user's properties
// with the engine's own code and text, relayed as class 7400; the text is
// fetched with set command 26, and the next request 89 clears it.
TEST_F(DictLoginRequests, RefusalsAreRelayedWithTheirText)
{
    auto ann = User("ann", "a1");
    const Ans89 a = Ask(*ann, {20, 1, 1, 0, 100, "ben", ""});
    EXPECT_EQ(a.status >> 16, 7400u);
    EXPECT_NE(a.status & 0xFFFF, 0u);
    EXPECT_EQ(a.length, 0u);
    EXPECT_FALSE(ErrorText(*ann).empty());
    const Ans89 b = Ask(*ann, {20, 6907, 1, 0, 60, "ann", ""});
    EXPECT_EQ(b.status, Api(5126));
    const std::string text = ErrorText(*ann);
    EXPECT_EQ(text.rfind("Error 5126:", 0), 0u) << text;
    EXPECT_NE(text.find("The specified property cannot be read through the server."), std::string::npos) << text;
    EXPECT_EQ(Ask(*ann, {28, 0, 1, 1000, 0, "", ""}).status, 0u);
    EXPECT_EQ(ErrorText(*ann), "");
    // A table without a right on it, by name.
    const Ans89 t = Ask(*ann, {1, 1, 1, 0, 100, "t", ""});
    EXPECT_EQ(t.status >> 16, 7400u);
    EXPECT_EQ(t.length, 0u);
    // The same properties for a user granted the right to them.
    auto cid = User("cid", "c3");
    const Ans89 ct = Ask(*cid, {1, 1, 1, 0, 100, "t", ""});
    EXPECT_EQ(ct.status, 0u);
    EXPECT_EQ(Text(ct.data), Item(1, 6, std::string("TNote\0", 6)));
    const Ans89 c = Ask(*cid, {20, 1, 1, 0, 100, "ben", ""});
    EXPECT_EQ(c.status, 0u);
    EXPECT_EQ(Text(c.data), Item(1, 8, std::string("BenNote\0", 8)));
    EXPECT_TRUE(ann->Disconnect());
    EXPECT_TRUE(cid->Disconnect());
}

// The engine's builder of request 89, as the dictionary object of a
// dictionary reached through the server uses it.
TEST_F(DictLoginRequests, TheEnginesBuilder)
{
    auto ann = User("ann", "a1");
    const struct {
        const char *argument, *answer;
    } kCalls[] = {
        {"3 0 2 1 100 - -", "code=5138 size=0 value=0 data="},
        {"20 1 0 1102 100 - ann", "code=0 size=6 value=1 data=737461666600"},
        {"20 1 0 1102 3 - ann", "code=5005 size=6 value=1 data=737461"},
        {"16 0 1 0 10 - -", "code=0 size=2 value=1 data=0000"},
        {"20 1 0 6907 60 - ben", "code=5126 size=60 value=0 data="},
    };
    for (const auto &k : kCalls) {
        Reply r;
        ASSERT_TRUE(RunTestEntry(*ann, "dd_query89", k.argument, &r));
        const std::string s = Text(r.data, 4);
        if (std::string(k.answer).find("data=") + 5 == std::strlen(k.answer))
            EXPECT_EQ(s.substr(0, s.find(" data=") + 6), k.answer) << k.argument;
        else
            EXPECT_EQ(s, k.answer) << k.argument;
    }
    EXPECT_TRUE(ann->Disconnect());
}

std::uint32_t SetCommand(WireClient &w, std::uint8_t sub, std::uint16_t value, std::uint16_t six, const std::string &data)
{
    Bytes h = RequestHeader(38, 1);
    h[3] = sub;
    PutLe16(h, 4, value);
    PutLe16(h, 6, six);
    Bytes d(data.begin(), data.end());
    d.push_back(0);
    Reply r;
    EXPECT_TRUE(w.Request(h, d, &r));
    return r.status;
}

// Set commands 30 and 31 keep the login cache in step with the dictionary:
// only the administrator sets its rules, and a named user's cached block
// is read again from the dictionary, never taken from the client.
TEST_F(DictLoginRequests, TheLoginCacheFollowsTheDictionary)
{
    auto ann = User("ann", "a1");
    EXPECT_EQ(SetCommand(*ann, 30, 113, 1, ""), Internal(9003)) << "the rules are the administrator's";
    EXPECT_EQ(SetCommand(*ann, 31, 1101, 4, "ben"), Internal(9003)) << "another user's password";
    EXPECT_EQ(SetCommand(*ann, 31, 1101, 4, "ann"), 0u);
    EXPECT_EQ(SetCommand(*ann, 37, 0, 1, "x"), Internal(9063)) << "link data too short";
    // fay's password changes in the dictionary; her cached block serves
    // until a client names her in set command 31.
    { auto fay = User("fay", "f1"); EXPECT_TRUE(fay->Disconnect()); }
    WireClient admin(srv_->UdpPort());
    ASSERT_TRUE(ConnectTo(admin, data_ + "/free.dbf"));
    dictlogin::Script(admin, "open " + Hr() + ";key " + dictlogin::kKey + ";uset fay 1101 hex:663900");
    EXPECT_EQ(SetCommand(admin, 30, 113, 1, ""), Internal(9003)) << "no dictionary login";
    EXPECT_EQ(SetCommand(admin, 37, 0, 1, "x"), Internal(9063)) << "no dictionary connection";
    EXPECT_EQ(SetCommand(*ann, 31, 6902, 4, "fay"), 0u);
    Login l;
    l.path = Hr();
    l.user = "fay";
    l.password = "f1";
    WireClient w1(srv_->UdpPort()), w2(srv_->UdpPort());
    EXPECT_EQ(dictlogin::DatagramLogin(w1, l).loginStatus, (7000u << 16) | 7078) << "the old password";
    l.password = "f9";
    EXPECT_EQ(dictlogin::DatagramLogin(w2, l).loginStatus, 0u) << "the new one";
    admin.Disconnect();
    EXPECT_TRUE(ann->Disconnect());
}

// The one worker serves ann and ben in turn: each request that uses the
// engine for a user runs with that user's settings, never the last user's.
TEST_F(DictLoginRequests, EachUsersSettingsOnOneWorker)
{
    Login la;
    la.dateFormat = "DD.MM.YYYY";
    la.exact = 1;
    la.showDeleted = 1;
    la.epoch = 1950;
    la.decimals = 4;
    auto ann = User("ann", "a1", la);
    auto ben = User("ben", "b2");
    const std::string kAnn = "date=DD.MM.CCYY deleted=1 epoch=1950 decimals=4 exact=1";
    const std::string kBen = "date=MM/DD/YY deleted=0 epoch=1900 decimals=2 exact=0";
    for (int round = 0; round < 2; ++round) {
        const std::pair<WireClient *, const std::string *> turns[] = {{ann.get(), &kAnn}, {ben.get(), &kBen}};
        for (const auto &[w, want] : turns) {
            EXPECT_EQ(Ask(*w, {16, 0, 0, 1, 0, "", ""}).status, 0u);
            Reply r;
            ASSERT_TRUE(RunTestEntry(*w, "dd_settings", "", &r));
            const std::string s = Text(r.data, 4);
            EXPECT_EQ(s.substr(0, want->size()), *want) << "round " << round;
        }
    }
    EXPECT_TRUE(ann->Disconnect());
    EXPECT_TRUE(ben->Disconnect());
}

} // namespace
