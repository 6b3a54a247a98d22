// The SQL storage layer on a data dictionary: the storage connection shares
// the dictionary login of the served connection (its user and that user's
// rights), takes the dictionary's type table, resolves names into the
// dictionary's folders and nowhere else, and keeps working only while the
// login it shares is there.
#include "e2e/sql_storage_support.h"

namespace sqlstorage {
namespace {

class SqlStorageDictionary : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        std::filesystem::create_directories(data_ + "/tables");
        const std::string out = Python("import dbf\n"
                                       "t = dbf.Table('tables/items.dbf', 'NAME C(10); QTY N(5,0)', dbf_type='db3')\n"
                                       "t.open(dbf.READ_WRITE)\n"
                                       "for i in range(5): t.append(('item%d' % i, i * 10))\n"
                                       "t.close()\nprint('ok')\n");
        ASSERT_NE(out.find("ok"), std::string::npos) << out;
        Dd("create " + Dict() + ";open " + Dict() + ";key 0102030405060708090a0b0c0d0e0f1011121314;set 1 6 unset;dbset 100 hex:" + Hex("tables") + "00"
           ";addtable " + data_ + "/tables/items.dbf type=1 name=items"
           ";mkuser ann;mkuser ben;grant 1 items - ann 0xFFFFFFFF");
    }

    std::string Dict() const { return data_ + "/shop.jxy"; }
    static std::string Hex(const std::string &s)
    {
        static const char k[] = "0123456789abcdef";
        std::string h;
        for (unsigned char ch : s) h += {k[ch >> 4], k[ch & 15]};
        return h;
    }

    void Dd(const std::string &script)
    {
        Reply r;
        ASSERT_TRUE(RunTestEntry(*c_, "dd_script", script, &r));
        ASSERT_EQ(r.status, 0u);
        const std::string s(r.data.begin() + 4, r.data.end());
        for (const std::string &l : Lines(s)) {
            const auto sp = l.find(' ');
            ASSERT_TRUE(sp != std::string::npos && l.compare(sp + 1, 1, "0") == 0) << l << " in " << script;
        }
    }
};

// The storage connection made with a dictionary login's handle works as
// that login: the dictionary's type table and folders, and the login's
// user with its rights (ann may not create views, the administrator may).
TEST_F(SqlStorageDictionary, SharesTheUserAndRightsOfTheDictionaryLogin)
{
    const std::string view = "addview v1 SELECT~NAME~FROM~items";
    const auto ann = Run("dictconnect " + Dict() + " user=ann;connect " + Dict() + " dict user=ann;ddprop 100;" + view);
    ASSERT_EQ(ann.size(), 4u);
    EXPECT_EQ(ann[0], "dictconnect 0 kind=6");
    EXPECT_NE(ann[1].find(" types=25 dict=1"), std::string::npos) << ann[1];
    EXPECT_EQ(ann[2], "ddprop 0 " + data_ + "/tables");
    EXPECT_EQ(ann[3].substr(0, 13), "addview 5054 ") << ann[3];

    const auto admin = Run("dictconnect " + Dict() + " user=JEXSYS;connect " + Dict() + " dict user=JEXSYS;" + view);
    ASSERT_EQ(admin.size(), 3u);
    EXPECT_EQ(admin[0], "dictconnect 0 kind=7");
    EXPECT_EQ(admin[2], "addview 0");
    // The view is the dictionary's own, as its own reader sees it.
    Dd("open " + Dict() + ";vget v1 700");

    // Without a dictionary login the same connect is one on free tables.
    const auto free = Run("connect " + Dict() + " dict user=ann;" + view);
    ASSERT_EQ(free.size(), 2u);
    EXPECT_NE(free[0].find(" types=24 dict=0"), std::string::npos) << free[0];
    EXPECT_EQ(free[1].substr(0, 13), "addview 5125 ") << free[1];
}

// Names resolve into the dictionary's default table folder and are taken
// only inside the dictionary's folders (its own, the default table and the
// temporary folder); a name that climbs out of them is refused and nothing
// is made outside.
TEST_F(SqlStorageDictionary, NamesStayInTheDictionarysFolders)
{
    std::filesystem::create_directories(data_ + "/scratch");
    Dd("open " + Dict() + ";key 0102030405060708090a0b0c0d0e0f1011121314;dbset 102 hex:" + Hex("scratch") + "00");
    struct Case {
        std::string name, path;   // path empty: refused
    };
    const std::string out = std::filesystem::path(data_).parent_path().string();
    const Case cases[] = {
        {"x", data_ + "/tables/x.jxb"},
        {"x.dbf", data_ + "/tables/x.dbf"},
        {"../x", data_ + "/tables/../x.jxb"},
        {"../scratch/x", data_ + "/tables/../scratch/x.jxb"},
        {data_ + "/scratch/y.jxb", data_ + "/scratch/y.jxb"},
        {"../../x", ""},
        {"../tables/../../x", ""},
        {out + "/x.jxb", ""},
        {"/etc/passwd", ""},
    };
    std::string script = "dictconnect " + Dict() + " user=ann;connect " + Dict() + " dict user=ann";
    for (const Case &c : cases) script += ";resolve " + c.name;
    script += ";create c made;field c NAME CHAR 10 0;finish c free;create d ../../evil";
    const auto v = Run(script);
    ASSERT_EQ(v.size(), 2 + std::size(cases) + 4);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (cases[i].path.empty()) EXPECT_EQ(v[2 + i].substr(0, 13), "resolve 7041 ") << v[2 + i];
        else EXPECT_EQ(v[2 + i], "resolve 0 " + cases[i].path);
    }
    EXPECT_EQ(v[v.size() - 2], "finish 0 file=");
    EXPECT_EQ(v.back().substr(0, 12), "create 7041 ") << v.back();
    EXPECT_TRUE(std::filesystem::exists(data_ + "/tables/made.jxb"));
    EXPECT_FALSE(std::filesystem::exists(out + "/evil.jxb"));
}

// The login shared belongs to the dictionary connection: once that is gone
// the storage connection has no dictionary (and never reaches the freed
// one); closing them in the other order is as good.
TEST_F(SqlStorageDictionary, TheSharedLoginEndsWithItsDictionaryConnection)
{
    const std::string start = "dictconnect " + Dict() + " user=ann;connect " + Dict() + " dict user=ann;";
    const auto v = Run(start + "ddprop 100;dictclose;ddprop 100;addview v SELECT~1~FROM~items;resolve x");
    ASSERT_EQ(v.size(), 7u);
    EXPECT_EQ(v[2], "ddprop 0 " + data_ + "/tables");
    EXPECT_EQ(v[3], "dictclose 0");
    EXPECT_EQ(v[4].substr(0, 11), "ddprop 5125") << v[4];
    EXPECT_EQ(v[5].substr(0, 12), "addview 5125") << v[5];
    // Without its dictionary's paths a name goes beside the dictionary file.
    EXPECT_EQ(v[6], "resolve 0 " + data_ + "/x.jxb");

    // A new dictionary connection does not bring the old login back.
    const auto w = Run(start + "dictclose;dictconnect " + Dict() + " user=JEXSYS;ddprop 100");
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[4].substr(0, 11), "ddprop 5125") << w[4];
}

} // namespace
} // namespace sqlstorage
