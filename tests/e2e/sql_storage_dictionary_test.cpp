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
        MakeDbf("tables/items.dbf", "NAME C(10); QTY N(5,0)", "('item%d' % i, i * 10) for i in range(5)");
        Dd("create " + Dict() + ";" + Open() + "set 1 6 unset;dbset 100 hex:" + Hex("tables") + "00"
           ";addtable " + data_ + "/tables/items.dbf type=1 name=items"
           ";mkuser ann;mkuser ben;grant 1 items - ann 0xFFFFFFFF");
    }

    std::string Dict() const { return data_ + "/shop.jxy"; }
    // The dictionary opened for changes: its key loaded, as a login holds it.
    static constexpr const char *kKey = "key 0102030405060708090a0b0c0d0e0f1011121314;";
    std::string Open() const { return "open " + Dict() + ";" + kKey; }
    // A DBF table written by python3-dbf: its fields and a Python generator of its rows.
    void MakeDbf(const std::string &file, const std::string &fields, const std::string &rows)
    {
        std::filesystem::create_directories(std::filesystem::path(data_ + "/" + file).parent_path());
        const std::string out = Python("import dbf\nt = dbf.Table('" + file + "', '" + fields + "', dbf_type='db3')\n"
                                       "t.open(dbf.READ_WRITE)\nfor r in (" + rows + "): t.append(r)\n"
                                       "t.close()\nprint('ok')\n");
        ASSERT_NE(out.find("ok"), std::string::npos) << out;
    }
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

    // A handle that is no dictionary login is refused, with the API's text.
    const auto plain = Run("plainconnect " + data_ + ";connect " + Dict() + " dict user=ann");
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0], "plainconnect 0");
    EXPECT_EQ(plain[1].substr(0, 15), "connect 2004 ms") << plain[1];
    EXPECT_NE(plain[1].find("Parameter 5"), std::string::npos) << plain[1];

    // Without a dictionary login the same connect is one on free tables.
    const auto free = Run("connect " + Dict() + " dict user=ann;" + view);
    ASSERT_EQ(free.size(), 2u);
    EXPECT_NE(free[0].find(" types=24 dict=0"), std::string::npos) << free[0];
    EXPECT_EQ(free[1].substr(0, 13), "addview 5125 ") << free[1];
}

// CREATE TABLE on a dictionary adds the table to it, when the login's user
// may create tables: the administrator's table is the dictionary's under
// its name; ann's is refused before any file is made.
TEST_F(SqlStorageDictionary, CreatedTablesJoinTheDictionaryWithTheUsersRight)
{
    const std::string make = "create c made;field c NAME CHAR 10 0;field c QTY INTEGER 0 0;finish c dict";
    const auto ann = Run("dictconnect " + Dict() + " user=ann;connect " + Dict() + " dict user=ann;" + make);
    ASSERT_EQ(ann.size(), 6u);
    EXPECT_EQ(ann[5].substr(0, 12), "finish 5054 ") << ann[5];
    EXPECT_FALSE(std::filesystem::exists(data_ + "/tables/made.jxb"));

    const auto admin = Run("dictconnect " + Dict() + " user=JEXSYS;connect " + Dict() + " dict user=JEXSYS;" + make);
    ASSERT_EQ(admin.size(), 6u);
    EXPECT_EQ(admin[5], "finish 0 file=made");
    EXPECT_TRUE(std::filesystem::exists(data_ + "/tables/made.jxb"));
    Dd("open " + Dict() + ";opentable m made");
    // A free table stays out of the dictionary.
    const auto free = Run("dictconnect " + Dict() + " user=JEXSYS;connect " + Dict() + " dict user=JEXSYS;"
                          "create c loose;field c NAME CHAR 10 0;finish c free");
    EXPECT_EQ(free.back(), "finish 0 file=");
    EXPECT_TRUE(std::filesystem::exists(data_ + "/tables/loose.jxb"));
    Reply r;
    ASSERT_TRUE(RunTestEntry(*c_, "dd_script", "open " + Dict() + ";exists loose;exists made", &r));
    const auto lines = Lines(std::string(r.data.begin() + 4, r.data.end()));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].substr(0, 8), "exists 0");
    EXPECT_EQ(lines[2].substr(0, 8), "exists 1");
}

// Every fixture table, added to a dictionary (with its structural index
// file, which the dictionary lists), opens by its dictionary name and reads
// as python3-dbfread reads the file; the CDX tables keep their orders.
struct DictFixture {
    const char *table;
    std::vector<const char *> files;
    int type;             // 1 NTX kind, 2 CDX kind
    const char *ctypes;   // C type per column: 1 text, 8 double, 9 date
    int segments;         // key segments the open counts
};

void PrintTo(const DictFixture &c, std::ostream *os) { *os << c.table; }

class SqlStorageDictionaryFixtures : public SqlStorageDictionary, public testing::WithParamInterface<DictFixture> {};

TEST_P(SqlStorageDictionaryFixtures, OpenByNameAndReadAsDbfreadDoes)
{
    const DictFixture &p = GetParam();
    for (const char *f : p.files)
        std::filesystem::copy_file(Fixtures() + "/" + f, data_ + "/tables/" + f,
                                   std::filesystem::copy_options::overwrite_existing);
    Dd(Open() + "addtable " + data_ + "/tables/" + p.table +
       ".dbf type=" + std::to_string(p.type) + " name=fx;grant 1 fx - ann 1");
    const std::string want = DbfreadRows(data_ + "/tables", p.table);
    const std::vector<std::string> wantLines = Lines(want);
    ASSERT_FALSE(wantLines.empty());
    std::vector<std::string> got;
    for (std::size_t first = 1; first <= wantLines.size(); first += 400) {
        const auto v = Run("dictconnect " + Dict() + " user=ann;connect " + Dict() + " dict user=ann;open t fx;rows t " +
                           p.ctypes + " first=" + std::to_string(first) + " count=400");
        ASSERT_EQ(LineOf(v, "open").substr(0, 6), "open 0") << LineOf(v, "open");
        EXPECT_NE(LineOf(v, "open").find(" type=" + std::to_string(p.type) + " segs=" + std::to_string(p.segments) + " "),
                  std::string::npos)
            << LineOf(v, "open");
        for (const std::string &row : RowLines(v)) got.push_back(row);
    }
    ASSERT_EQ(got.size(), wantLines.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], wantLines[i]) << "record " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(
    Tables, SqlStorageDictionaryFixtures,
    testing::Values(DictFixture{"tcdx", {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx"}, 2, "1,8,9,8,1", 3},
                    DictFixture{"tntx", {"tntx.dbf", "tntx.dbt"}, 1, "1,8,9,8,1", 0},
                    DictFixture{"pyfox", {"pyfox.dbf", "pyfox.fpt", "pyfox.cdx"}, 2, "1,8,1", 1},
                    DictFixture{"pyclp", {"pyclp.dbf", "pyclp.dbt"}, 1, "1,1", 0}),
    [](const testing::TestParamInfo<DictFixture> &i) { return std::string(i.param.table); });

// Names resolve into the dictionary's default table folder and are taken
// only inside the dictionary's folders (its own, the default table and the
// temporary folder); a name that climbs out of them is refused and nothing
// is made outside.
TEST_F(SqlStorageDictionary, NamesStayInTheDictionarysFolders)
{
    std::filesystem::create_directories(data_ + "/scratch");
    Dd(Open() + "dbset 102 hex:" + Hex("scratch") + "00");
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

    // A connection that shares the storage connection's login holds the
    // dictionary login's own, and loses it with it.
    const auto c = Run(start + "chain;ddprop 100 chained;dictclose;ddprop 100 chained");
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(c[2], "chain 0");
    EXPECT_EQ(c[3], "ddprop 0 " + data_ + "/tables");
    EXPECT_EQ(c[5].substr(0, 11), "ddprop 5125") << c[5];

    // A new dictionary connection does not bring the old login back.
    const auto w = Run(start + "dictclose;dictconnect " + Dict() + " user=JEXSYS;ddprop 100");
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[4].substr(0, 11), "ddprop 5125") << w[4];
}

// Tables open by their dictionary names with the rights of the login's
// user: ann reads and writes (what she wrote is in the file for another
// reader), cid may only read, ben may not open the table at all. Index
// rights follow the ALTER right.
TEST_F(SqlStorageDictionary, TablesOpenByDictionaryNameWithTheUsersRights)
{
    Dd(Open() + "mkuser cid;grant 1 items - cid 1");
    auto as = [&](const std::string &user, const std::string &ops) {
        return Run("dictconnect " + Dict() + " user=" + user + ";connect " + Dict() + " dict user=" + user + ";" + ops);
    };
    const std::string want = Python("import dbfread\n"
                                    "for i, r in enumerate(dbfread.DBF('tables/items.dbf').records, 1):\n"
                                    "    print('R%d|%s|%d' % (i, r['NAME'].rstrip(), r['QTY']))\n");
    const auto ann = as("ann", "open t items; rows t 1,8; rights t tag=NEW; close t; open w items kind=3;"
                               "append w; set w 0 1 added; set w 1 8 -7; write w");
    ASSERT_EQ(LineOf(ann, "open").substr(0, 6), "open 0") << LineOf(ann, "open");
    std::string got;
    for (const std::string &row : RowLines(ann)) got += row + "\n";
    EXPECT_EQ(got, want);
    EXPECT_EQ(LineOf(ann, "rights"), "rights 0");
    EXPECT_EQ(LineOf(ann, "write"), "write 0");
    const std::string after = Python("import dbfread\nr = list(dbfread.DBF('tables/items.dbf').records)\n"
                                     "print(len(r), r[-1]['NAME'], r[-1]['QTY'])\n");
    EXPECT_EQ(after, "6 added -7\n");

    const auto cid = as("cid", "open t items; rights t tag=NEW; close t; open w items kind=3; append w");
    ASSERT_EQ(LineOf(cid, "open").substr(0, 6), "open 0") << LineOf(cid, "open");
    EXPECT_NE(LineOf(cid, "rights").find("rights 5054 [Error 5054"), std::string::npos) << LineOf(cid, "rights");
    // The open for inserting gives her a table that takes no change.
    EXPECT_EQ(LineOf(cid, "append").substr(0, 11), "append 5072") << LineOf(cid, "append");
    EXPECT_EQ(Python("import dbfread\nprint(len(dbfread.DBF('tables/items.dbf').records))\n"), "6\n");

    const auto ben = as("ben", "open t items");
    EXPECT_EQ(ben.back().substr(0, 9), "open 7079") << ben.back();

    const auto admin = as("JEXSYS", "open t items; rights t tag=NEW; count t");
    EXPECT_EQ(LineOf(admin, "rights"), "rights 0");
    EXPECT_EQ(LineOf(admin, "count"), "count 0 6");
}

// A name the dictionary does not know is a file in its default table
// folder; one that leaves the dictionary's folders is refused like a
// missing table.
TEST_F(SqlStorageDictionary, NamesTheDictionaryDoesNotKnowAreFilesInItsFolders)
{
    const auto v = Run("dictconnect " + Dict() + " user=ann;connect " + Dict() + " dict user=ann;"
                       "create c loose;field c NAME CHAR 10 0;finish c free;open f loose;open g nothere;"
                       "open h ../../shop");
    ASSERT_EQ(LineOf(v, "finish"), "finish 0 file=");
    std::vector<std::string> opens;
    for (const auto &l : v)
        if (l.rfind("open ", 0) == 0) opens.push_back(l);
    ASSERT_EQ(opens.size(), 3u);
    EXPECT_EQ(opens[0].substr(0, 6), "open 0") << opens[0];
    EXPECT_EQ(opens[1].substr(0, 9), "open 7041") << opens[1];
    EXPECT_NE(opens[2].find("open 7041 [Error 7041"), std::string::npos) << opens[2];
    EXPECT_NE(opens[2].find("../../shop"), std::string::npos) << opens[2];
}

// A JXB table of the dictionary takes as its primary key the unique order
// the dictionary names (table property 202), else its first unique order.
TEST_F(SqlStorageDictionary, ThePrimaryKeyIsTheOrderTheDictionaryNames)
{
    const std::string t = data_ + "/tables/";
    const std::string dd = Open();
    Dd(dd + "mkfile " + t + "keyed.jxb type=3 text=A,C,5~B,C,4 idx=" + t + "ka.jxk:UA:F1:5:6:1," + t +
       "kb.jxk:UB:F2:4:6:1;addtable " + t + "keyed.jxb type=3 name=keyed idx=" + t + "ka.jxk," + t +
       "kb.jxk;grant 1 keyed - ann 1");
    const std::string open = "dictconnect " + Dict() + " user=ann;connect " + Dict() + " dict user=ann;open t keyed";
    auto columns = [](const std::vector<std::string> &v) {
        std::string s;
        for (const auto &l : v)
            if (l.rfind("  ", 0) == 0) s += l.substr(2, l.find(' ', 2) - 2) + l.substr(l.find(" key="), 6) + ";";
        return s;
    };
    const auto first = Run(open);
    EXPECT_EQ(LineOf(first, "open"), "open 0 cols=3 type=3 segs=2 pk=UA");
    EXPECT_EQ(columns(first), "A key=1;B key=0;ROWID key=0;");
    Dd(dd + "tput keyed 202 sz:UB");
    const auto named = Run(open);
    EXPECT_EQ(LineOf(named, "open"), "open 0 cols=3 type=3 segs=2 pk=UB");
    EXPECT_EQ(columns(named), "A key=0;B key=1;ROWID key=0;");
}

// A table of a linked dictionary opens through the link's name, as the
// link lets the login's user: the administrator reads it, ann only once she
// holds ACCESS on the link. Ending the connection that opened the link
// ends the linked dictionary once.
TEST_F(SqlStorageDictionary, LinkedTablesOpenThroughTheLinkWithItsAccessRight)
{
    MakeDbf("other/parts.dbf", "PART C(8)", "('p%d' % i,) for i in range(3)");
    const std::string other = data_ + "/other/other.jxy";
    Dd("create " + other + ";open " + other + ";" + kKey + "addtable " + data_ + "/other/parts.dbf type=1 name=parts;" +
       Open() + "mklink oth " + other + " - - 1");
    const std::string want = Python("import dbfread\nprint(','.join(r['PART'] for r in dbfread.DBF('other/parts.dbf')))\n");
    auto read = [&](const std::string &user) {
        const auto v = Run("dictconnect " + Dict() + " user=" + user + ";connect " + Dict() + " dict user=" + user +
                           ";open t parts link=oth;rows t 1");
        std::string s = LineOf(v, "open").substr(0, 9);
        for (const std::string &row : RowLines(v)) s += " " + row.substr(row.find('|') + 1);
        return s;
    };
    const std::string rows = " p0 p1 p2";
    EXPECT_EQ(want, "p0,p1,p2\n");
    EXPECT_EQ(read("JEXSYS"), "open 0 co" + rows);
    EXPECT_EQ(read("ann"), "open 5054");
    Dd(Open() + "grant 12 oth - ann 0x40");
    EXPECT_EQ(read("ann"), "open 0 co" + rows);
}

// CREATE INDEX on a dictionary table records the new order in the
// dictionary, so that the table opens with it again: a JXB table's unique
// order becomes its primary key, an NTX order ann makes is walked by the
// Perl XBase reader in the order of its keys.
TEST_F(SqlStorageDictionary, OrdersCreatedOnDictionaryTablesOpenWithThem)
{
    const auto admin = Run("dictconnect " + Dict() + " user=JEXSYS;connect " + Dict() + " dict user=JEXSYS;"
                           "create c keyed;field c A CHAR 5 0;field c B INTEGER 0 0;finish c dict;"
                           "open t keyed excl kind=0;mkindex t UA 0 0 unique;mkindex t NB 1 0;close t;open t keyed");
    std::vector<std::string> opens;
    for (const auto &l : admin)
        if (l.rfind("open ", 0) == 0 || l.rfind("mkindex ", 0) == 0) opens.push_back(l);
    ASSERT_EQ(opens.size(), 4u);
    EXPECT_EQ(opens[0], "open 0 cols=3 type=3 segs=0 pk=-");
    EXPECT_EQ(opens[1], "mkindex 0");
    EXPECT_EQ(opens[2], "mkindex 0");
    EXPECT_EQ(opens[3], "open 0 cols=3 type=3 segs=2 pk=UA");

    const auto ann = Run("dictconnect " + Dict() + " user=ann;connect " + Dict() + " dict user=ann;"
                         "open n items excl kind=0;mkindex n BYNAME 0 0;close n;open n items");
    EXPECT_EQ(LineOf(ann, "mkindex"), "mkindex 0");
    EXPECT_EQ(LineOf(std::vector<std::string>(ann.rbegin(), ann.rend()), "open"), "open 0 cols=3 type=1 segs=1 pk=-");
    // The dictionary lists the files with their orders.
    Dd("open " + Dict() + ";kget keyed UA 400;kget keyed NB 400;kget items BYNAME 400");
    std::vector<std::string> walk;
    for (const std::string &l : Walked(data_ + "/tables/BYNAME.ntx", "BYNAME", "ntx")) walk.push_back(l);
    EXPECT_EQ(walk, (std::vector<std::string>{"item0 1", "item1 2", "item2 3", "item3 4", "item4 5"}));
}

} // namespace
} // namespace sqlstorage
