// Tables of a linked dictionary opened through the link in process (the
// exports of a test library inside a real jex): the linked dictionary's field
// rules hold and its own table password deciphers its enciphered JXB table,
// even though the dictionary that holds the link has another one; the
// rights-check flags of a dictionary connection (properties 16 and 17 of
// JexSetProperty); and a missing index file made again from the dictionary
// with its full-text order and the order's word rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/dict_api_support.h"
#include "e2e/dict_login_support.h"
#include "e2e/module_fixture.h"
#include "support/server_process.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

// A text as hex with its NUL, as the dictionary scripts take a password.
std::string Hex0(const std::string &s)
{
    static const char *d = "0123456789abcdef";
    std::string h;
    for (unsigned char ch : s) h += {d[ch >> 4], d[ch & 15]};
    return h + "00";
}

class DictLinkObjects : public ModuleServerTest {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_API_KDL);
        if (!srv_ || !srv_->Running()) return;
        WireClient c(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(c, data_ + "/client.dbf"));
        // ext.jxy: ITEMS in the clear and SECRET enciphered with ext's table
        // password, both with a maximum of 100 on QTY; linked from hr.jxy as
        // EXTL with the user guest. hr.jxy has a table password of its own.
        const std::string ext = data_ + "/ext.jxy", hr = data_ + "/hr.jxy";
        dictlogin::Script(c, "create " + ext + ";open " + ext + " user=JEXSYS;checkpw" +
                                 ";mkuser guest pw=g1;dbset 105 hex:" + Hex0("ExtTablePw1") + ";mkfile " + data_ +
                                 "/items.jxb type=3 text=ITEM,C,8~QTY,N,4,0 rows=nut,bolt;addtable " + data_ +
                                 "/items.jxb type=3 name=ITEMS;fput ITEMS QTY 303 sz:100;dbset 106 u16:1;mkfile " +
                                 data_ + "/secret.jxb type=3 text=ITEM,C,8~QTY,N,4,0 rows=gold,gems;addtable " + data_ +
                                 "/secret.jxb type=3 name=SECRET;fput SECRET QTY 303 sz:100;dbset 106 u16:0");
        dictlogin::Script(c, "create " + hr + ";open " + hr + " user=JEXSYS;checkpw" +
                                 ";dbset 105 hex:" + Hex0("HrTablePw22") + ";mklink EXTL " + ext + " guest g1 1;dbset 106 u16:1;mkfile " +
                                 data_ + "/hrsecret.jxb type=3 text=ITEM,C,8~QTY,N,4,0 rows=cash,coin;addtable " +
                                 data_ + "/hrsecret.jxb type=3 name=HRSECRET;fput HRSECRET QTY 303 sz:100;dbset 106 u16:0");
        c.Disconnect();
    }
    std::vector<ApiLine> Run(const std::string &script) { return RunApiScript(*c_, data_, script, nullptr); }
};

// Through the link, in process: a value above the linked dictionary's
// maximum is refused with the rule's code and changes nothing; one within
// it is written and read back. The enciphered table opens with the linked
// dictionary's own password.
TEST_F(DictLinkObjects, LinkedTableKeepsTheLinkedDictionarysRules)
{
    struct Case {
        const char *name, *second;
    };
    for (const Case &k : {Case{"EXTL::ITEMS", "bolt"}, Case{"EXTL::SECRET", "gems"}, Case{"HRSECRET", "coin"}}) {
        SCOPED_TRACE(k.name);
        const auto v = Run(std::string("JexDDOpen s:PATH/hr.jxy s: o:H\n") + "JexOpenTable $H s:" + k.name +
                           " n i:0 i:1 i:0 i:2 i:0 o:T\n"
                           "JexGotoRecord $T i:2\nJexLockRecord $T i:2\nJexSetLong $T s:QTY i:500\n"
                           "JexSetLong $T s:QTY i:50\nJexWriteRecord $T\nJexGotoRecord $T i:2\n"
                           "JexGetLong $T s:QTY w:0\nJexGetString $T s:ITEM b:9 l:9 i:0\n"
                           "JexCloseTable $T\nJexDisconnect $H\n");
        ASSERT_EQ(v.size(), 12u);
        EXPECT_EQ(v[1].rc, 0u) << v[1].text;
        EXPECT_EQ(v[4].rc, 5149u) << v[4].text;
        EXPECT_NE(v[4].msg.find("maximum"), std::string::npos) << v[4].text;
        EXPECT_EQ(v[5].rc, 0u) << v[5].text;
        EXPECT_EQ(v[6].rc, 0u) << v[6].text;
        EXPECT_EQ(v[8].out, "50 ") << v[8].text;
        EXPECT_EQ(v[9].out.substr(0, 5), std::string("[") + k.second)
            << v[9].text;
    }
}

// The dictionary's own open by name (the one the server's table requests
// use) of the linked dictionary's enciphered table reads it in the clear.
TEST_F(DictLinkObjects, DictionaryOpenOfALinkedEncipheredTableUsesTheLinkedPassword)
{
    Reply r;
    ASSERT_TRUE(RunTestEntry(*c_, "dd_script",
                             "open " + data_ + "/hr.jxy user=JEXSYS;checkpw;opentable t EXTL::SECRET;field t ITEM 1;"
                             "closetable t",
                             &r));
    ASSERT_EQ(r.status, 0u);
    const std::vector<std::string> lines = dictlogin::Lines(r);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2].rfind("opentable 0", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "field 0 gold") << lines[3];
}

} // namespace
