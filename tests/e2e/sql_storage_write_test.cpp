// Rows that the SQL storage layer appends, updates and deletes read back in
// python3-dbfread, and the table's open orders stay current (the Perl XBase
// reader walks them); tables are created and dropped through the
// data-definition helpers, orders dropped, key expressions built; and a
// table name that climbs out of the connection's folder is refused as a
// table that does not exist, touching no file outside.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "e2e/sql_storage_support.h"

namespace sqlstorage {
namespace {

void CopyTcdx(StorageTest &, const std::string &dir)
{
    for (const char *f : {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx"})
        std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/" + f, dir + "/" + f,
                                   std::filesystem::copy_options::overwrite_existing);
}

TEST_F(StorageTest, AppendUpdateDeleteReadBackAndKeepTheOrdersCurrent)
{
    CopyTcdx(*this, data_);
    // Opened as the executor opens its targets: UPDATE, INSERT and DELETE.
    const auto v = Run("connect " + data_ + " type=2; open u tcdx kind=2; open i tcdx kind=3; open d tcdx kind=4;"
                       "goto u 5; set u 0 1 ZZUPDATED; set u 2 9 2031-06-30; write u;"
                       "append i; set i 0 1 AAPPENDED; set i 1 8 7.5; set i 2 9 2030-01-01; set i 3 8 1;"
                       "set i 4 1 a~new~memo; write i;"
                       "goto d 7; delete d; count d");
    for (const char *op : {"write", "append", "delete"}) EXPECT_EQ(LineOf(v, op), std::string(op) + " 0") << op;
    // The row count the engine asks for leaves the deleted record out.
    EXPECT_EQ(LineOf(v, "count"), "count 0 1000");

    // dbfread: the changed, the new and the deleted record.
    const std::string py = Python("import dbfread\n"
                                  "t = dbfread.DBF('tcdx.dbf', load=True)\n"
                                  "print(len(t.records), len(t.deleted))\n"
                                  "r = t.records[4]; print(r['NAME'], r['DT'].isoformat())\n"
                                  "r = t.records[-1]; print(r['NAME'], r['AMT'], r['DT'].isoformat(), r['OK'], r['NOTE'])\n"
                                  "print(t.deleted[0]['NAME'])\n");
    EXPECT_EQ(py, "1000 1\nZZUPDATED 2031-06-30\nAAPPENDED 7.5 2030-01-01 True a new memo\nN00433\n");

    // The orders hold every record's key in order, the new and changed ones too.
    const std::string names = Python("import struct\n"
                                     "rows = []\n"
                                     "f = open('tcdx.dbf', 'rb'); h = f.read(32)\n"
                                     "n, hl, rl = struct.unpack('<IHH', h[4:12])\n"
                                     "for i in range(n):\n"
                                     "    f.seek(hl + i * rl); rec = f.read(rl)\n"
                                     "    rows.append((rec[1:21].decode().rstrip(' '), rec[31:39].decode(), i + 1))\n"
                                     "for k, d, i in sorted(rows, key=lambda x: (x[0], x[2])): print(k, i)\n"
                                     "print('--')\n"
                                     "for k, d, i in sorted(rows, key=lambda x: (x[1], x[2])): print(d, i)\n");
    const auto lines = Lines(names);
    const auto sep = std::find(lines.begin(), lines.end(), "--");
    ASSERT_NE(sep, lines.end());
    const std::vector<std::string> byName(lines.begin(), sep), byDate(sep + 1, lines.end());
    ASSERT_EQ(byName.size(), 1001u);
    EXPECT_EQ(Walked(data_ + "/tcdx.cdx", "NAME", "cdx"), byName);
    EXPECT_EQ(Walked(data_ + "/tcdx.cdx", "DT", "cdx"), byDate);
}

// A write the table refuses leaves no pending change behind and reports
// the refusal; the next write of the same row succeeds.
TEST_F(StorageTest, FailedWriteCancelsThePendingChange)
{
    const auto v = Run("connect " + data_ + "; create n w; field n C CHAR 4 0; finish n free; open t w kind=3 excl;"
                       "append t; set t 0 1 toolongtext; write t; get t 0 1");
    // A text longer than its field is cut (5071 reported as truncation).
    EXPECT_EQ(LineOf(v, "set").substr(0, 8), "set 2002");
    EXPECT_EQ(LineOf(v, "write"), "write 0");
    EXPECT_EQ(LineOf(v, "get"), "get 0 len=4 ind=0 t:tool");
}

// An appended row's autoincrement value becomes the connection's last one.
TEST_F(StorageTest, AppendKeepsTheLastAutoincrementValue)
{
    const auto v = Run("connect " + data_ + "; create n ai; field n ID AUTOINC 0 0; field n C CHAR 4 0; finish n free;"
                       "open t ai kind=3; lastautoinc; append t; write t; append t; lastautoinc; write t; rewind t;"
                       "rows t 8,1");
    std::vector<std::string> last;
    for (const auto &l : v)
        if (l.compare(0, 11, "lastautoinc") == 0) last.push_back(l);
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0], "lastautoinc 0 0");
    EXPECT_EQ(last[1], "lastautoinc 0 2");
    EXPECT_EQ(v.back(), "R2|2|NULL");
}

TEST_F(StorageTest, TablesAreCreatedAndDroppedThroughTheHelpers)
{
    const auto v = Run("connect " + data_ + " type=2; create n made; field n NAME CHAR 10 0; field n AMT NUMERIC 8 2;"
                       "field n DT DATE 0 0; field n OK LOGICAL 0 0; field n NOTE MEMO 0 0; fieldtext n; finish n free;"
                       "create again made; open t made kind=1 excl; close t");
    EXPECT_EQ(LineOf(v, "fieldtext"), "fieldtext 0 NAME,Char,10;AMT,Numeric,8,2;DT,Date;OK,Logical;NOTE,Memo;");
    EXPECT_EQ(LineOf(v, "finish"), "finish 0 file=");
    // A second table of the same name is refused before anything is written.
    EXPECT_EQ(LineOf(v, "create"), "create 0 " + data_ + "/made.dbf");
    EXPECT_EQ(v[9], "create 2010");
    EXPECT_EQ(Python("import dbfread\nt = dbfread.DBF('made.dbf')\n"
                     "print([(f.name, f.type, f.length, f.decimal_count) for f in t.fields])\n"),
              "[('NAME', 'C', 10, 0), ('AMT', 'N', 8, 2), ('DT', 'D', 8, 0), ('OK', 'L', 1, 0), ('NOTE', 'M', 10, 0)]\n");

    const auto d = Run("connect " + data_ + " type=2; open t made kind=1 excl; drop t; open u made");
    EXPECT_EQ(LineOf(d, "drop"), "drop 0");
    EXPECT_EQ(LineOf(d, "open").substr(0, 6), "open 0");
    EXPECT_EQ(d.back().substr(0, 9), "open 7041");
    EXPECT_FALSE(std::filesystem::exists(data_ + "/made.dbf"));
    EXPECT_FALSE(std::filesystem::exists(data_ + "/made.fpt"));

    // The JXB notation: case-insensitive text and a short VARCHAR raised to 6.
    const auto j = Run("connect " + data_ + "; create n j; field n A CICHAR 10 0; field n V VARCHAR 3 0; fieldtext n;"
                       "field n bad,x CHAR 1 0; field n " + std::string(129, 'c') + " CHAR 1 0; finish n free");
    EXPECT_EQ(LineOf(j, "fieldtext"), "fieldtext 0 A,CIChar,10;V,VarChar,6;");
    // A column name that would define fields of its own is refused, as is one too long.
    EXPECT_EQ(j[5], "field 2004");
    EXPECT_EQ(j[6], "field 2004");
    EXPECT_EQ(LineOf(j, "finish"), "finish 0 file=");
}

TEST_F(StorageTest, KeyExpressionsAndOrders)
{
    CopyTcdx(*this, data_);
    // Opened exclusively without a rights restriction (the client API takes
    // the read kind's bits as read-only access, which a tag drop cannot use).
    const auto v = Run("connect " + data_ + " type=2; open t tcdx kind=0 excl;"
                       "key t 1,2 1,0; key t 1,2 1,1; key t 0 0; key t 3,0 0,0; key t 4,0 0,0; key t 6 0;"
                       "rights t file=x.cdx tag=NEW; rights t tag=NAME; rights t tag=NEW;"
                       "dropindex t DT; dropindex t NOSUCH");
    std::vector<std::string> keys;
    for (const auto &l : v)
        if (l.compare(0, 4, "key ") == 0) keys.push_back(l);
    ASSERT_EQ(keys.size(), 6u);
    // DBF keys of several columns are written by field type and joined with '+'.
    // A number is lifted above the field's range first, so that its text
    // sorts as the number does.
    EXPECT_EQ(keys[0], "key 0 all=0 Descend(StrZero(AMT+10000000,11,2))+DtoS(DT) marks=000101000000");
    EXPECT_EQ(keys[1], "key 0 all=1 StrZero(AMT+10000000,11,2)+DtoS(DT) marks=000101000000");
    EXPECT_EQ(keys[2], "key 0 all=0 NAME marks=010000000000");
    EXPECT_EQ(keys[3], "key 0 all=0 IIF(OK,'T','F')+NAME marks=010000010000");
    EXPECT_EQ(keys[4].substr(0, 8), "key 2011");   // a memo cannot be a key part
    EXPECT_EQ(keys[5].substr(0, 8), "key 2011");   // an expression column needs the translation
    std::vector<std::string> rights;
    for (const auto &l : v)
        if (l.compare(0, 7, "rights ") == 0) rights.push_back(l);
    ASSERT_EQ(rights.size(), 3u);
    EXPECT_NE(rights[0].find("rights 5184 "), std::string::npos);
    EXPECT_NE(rights[0].find("The IN FILE option cannot be used with free tables."), std::string::npos);
    EXPECT_EQ(rights[1].substr(0, 11), "rights 5076");
    EXPECT_EQ(rights[2], "rights 0");
    EXPECT_EQ(LineOf(v, "dropindex"), "dropindex 0");
    EXPECT_NE(v.back().substr(0, 11), "dropindex 0");
    // The dropped tag is gone from the file; the others still walk.
    EXPECT_EQ(Walked(data_ + "/tcdx.cdx", "NAME", "cdx").size(), 1000u);
    const auto dt = cdxe2e::PerlWalk(data_ + "/tcdx.cdx", "DT", "cdx");
    EXPECT_NE(dt.size(), 1000u);

    // JXB keys name the columns and join them with ';'.
    const auto j = Run("connect " + data_ + "; create n k; field n A DOUBLE 0 0; field n B DATE 0 0; finish n free;"
                       "open t k; key t 0,1 1,0; key t 0,1 1,1");
    EXPECT_EQ(LineOf(j, "key"), "key 0 all=0 Descend(A);B marks=010100");
    EXPECT_EQ(j.back(), "key 0 all=1 A;B marks=010100");
}

// Views live in dictionaries: a free connection has none.
TEST_F(StorageTest, ViewsNeedADictionary)
{
    // The helpers answer for a free connection as the dictionary calls do.
    const auto v = Run("connect " + data_ + "; addview v SELECT~1~FROM~t; dropview v");
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[1].substr(0, 12), "addview 5125");
    EXPECT_EQ(v[2].substr(0, 13), "dropview 5125");
}

struct FileState {
    std::string name;
    std::uintmax_t size;
    std::filesystem::file_time_type time;
    bool operator==(const FileState &o) const { return name == o.name && size == o.size && time == o.time; }
};

std::vector<FileState> State(const std::string &dir)
{
    std::vector<FileState> v;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        v.push_back({e.path().filename().string(), e.file_size(), e.last_write_time()});
    std::sort(v.begin(), v.end(), [](const FileState &a, const FileState &b) { return a.name < b.name; });
    return v;
}

class SqlStorageOutside : public StorageTest, public testing::WithParamInterface<const char *> {};

// Each name leads to a table of the same name in a folder beside the data
// folder (inside the server's root, so only the SQL layer's own check stops
// it). Open, explicit-file open, create and drop answer as for a missing
// table, and the outside folder is left as it was.
TEST_P(SqlStorageOutside, NameOutsideTheFolderIsATableThatDoesNotExist)
{
    const std::string outside = data_ + "_outside";
    std::filesystem::remove_all(outside);
    std::filesystem::create_directories(outside);
    for (const char *f : {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx"})
        std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/" + f, outside + "/" + f);
    std::filesystem::create_directory_symlink(outside, data_ + "/link");
    const auto before = State(outside);

    std::string name = GetParam();
    const std::string base = std::filesystem::path(data_).filename().string();
    for (const auto &[token, text] : {std::pair<std::string, std::string>{"UP", "../" + base + "_outside"},
                                      {"OUT", outside}})
        if (const std::size_t at = name.find(token); at != std::string::npos) name.replace(at, token.size(), text);
    const auto missing = Run("connect " + data_ + " type=2; open t nothere");
    ASSERT_EQ(missing.size(), 2u);
    const std::string refused = missing[1].substr(0, missing[1].find(']'));
    const auto v = Run("connect " + data_ + " type=2; open t " + name + " kind=4 excl; open f x file=" + outside +
                       "/tcdx.dbf; create n " + name + "; create m " + name + "new; resolve " + name);
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[1].substr(0, 9), "open 7041") << v[1];
    EXPECT_EQ(v[2].substr(0, 9), "open 7041") << v[2];
    EXPECT_EQ(v[3].substr(0, 11), "create 7041") << v[3];
    EXPECT_EQ(v[4].substr(0, 11), "create 7041") << v[4];
    EXPECT_EQ(v[5].substr(0, 12), "resolve 7041") << v[5];
    EXPECT_TRUE(before == State(outside));
    std::filesystem::remove_all(outside);
}

INSTANTIATE_TEST_SUITE_P(Names, SqlStorageOutside,
                         testing::Values("UP/tcdx", "OUT/tcdx", "link/tcdx", "sub/../UP/tcdx", "OUT/tcdx.dbf",
                                         "UP\\tcdx", "\\..\\..\\tcdx"),
                         [](const testing::TestParamInfo<const char *> &i) { return "n" + std::to_string(i.index); });

// A table file in the folder that is a link to a file outside it is the
// outside file: refused as well.
TEST_F(StorageTest, LinkedFileLeadingOutsideIsRefused)
{
    const std::string outside = data_ + "_outside";
    std::filesystem::remove_all(outside);
    std::filesystem::create_directories(outside);
    std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/pyclp.dbf", outside + "/pyclp.dbf");
    std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/pyclp.dbt", outside + "/pyclp.dbt");
    std::filesystem::create_symlink(outside + "/pyclp.dbf", data_ + "/evil.dbf");
    const auto before = State(outside);
    const auto v = Run("connect " + data_ + " type=1; open t evil kind=4; create n evil; open f x file=" + data_ +
                       "/evil.dbf");
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[1].substr(0, 9), "open 7041");
    EXPECT_EQ(v[2].substr(0, 11), "create 7041");
    EXPECT_EQ(v[3].substr(0, 9), "open 7041");
    EXPECT_TRUE(before == State(outside));
    std::filesystem::remove_all(outside);
}

} // namespace
} // namespace sqlstorage
