// The SQL storage layer on a folder of free tables opens the tables that
// other xBase programs wrote (and JXB tables the server makes), describes
// their columns with the SQL types, sizes, scales, nullability and
// selectivities of the engine's type rules, and reads every value exactly
// as python3-dbfread reads it.
#include <cstdio>

#include "e2e/sql_storage_support.h"

namespace sqlstorage {
namespace {

struct FixtureCase {
    const char *table;
    std::vector<const char *> files;
    int type;             // 1 NTX kind, 2 CDX kind
    const char *ctypes;   // C type per column: 1 text, 8 double, 9 date
};

void PrintTo(const FixtureCase &c, std::ostream *os) { *os << c.table; }

class SqlStorageFixtures : public StorageTest, public testing::WithParamInterface<FixtureCase> {};

TEST_P(SqlStorageFixtures, EveryValueEqualsDbfread)
{
    const FixtureCase &p = GetParam();
    for (const char *f : p.files) CopyFixture(f);
    const std::string want = DbfreadRows(data_, p.table);
    ASSERT_FALSE(want.empty());
    const std::vector<std::string> wantLines = Lines(want);
    std::vector<std::string> got;
    // In pieces, so that each answer fits the seam's reply.
    for (std::size_t first = 1; first <= wantLines.size(); first += 400) {
        const auto v = Run("connect " + data_ + " type=" + std::to_string(p.type) + "; open t " + p.table +
                           " ; rows t " + p.ctypes + " first=" + std::to_string(first) + " count=400");
        ASSERT_EQ(LineOf(v, "open").substr(0, 6), "open 0") << LineOf(v, "open");
        for (const std::string &row : RowLines(v)) got.push_back(row);
    }
    ASSERT_EQ(got.size(), wantLines.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], wantLines[i]) << "record " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(
    Tables, SqlStorageFixtures,
    testing::Values(FixtureCase{"tcdx", {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx"}, 2, "1,8,9,8,1"},
                    FixtureCase{"tntx", {"tntx.dbf", "tntx.dbt"}, 1, "1,8,9,8,1"},
                    FixtureCase{"pyfox", {"pyfox.dbf", "pyfox.fpt", "pyfox.cdx"}, 2, "1,8,1"},
                    FixtureCase{"pyclp", {"pyclp.dbf", "pyclp.dbt"}, 1, "1,1"}),
    [](const testing::TestParamInfo<FixtureCase> &i) { return std::string(i.param.table); });

// A DBF column's description follows its field type; a column that leads an
// order keeps its selectivity and every other one gets half of it.
TEST_F(StorageTest, DbfColumnsDescribeByTheirFieldTypes)
{
    CopyFixture("tcdx.dbf");
    CopyFixture("tcdx.fpt");
    CopyFixture("tcdx.cdx");
    const auto v = Run("connect " + data_ + " type=2; open t tcdx");
    ASSERT_GE(v.size(), 8u);
    EXPECT_EQ(v[1], "open 0 cols=6 type=2 segs=3 pk=-");
    // NAME: character 20 (6 x 20 > 99); AMT: numeric 10.2 (size 9, 8 x 10 - 16
    // = 64 capped at 60); DT: date; OK: logical without an order (5 halved);
    // NOTE: memo; ROWID the key of a table without unique orders.
    EXPECT_EQ(v[2], "  NAME sql=1 size=20 scale=0 null=1 sel=99 key=0 mark=1 perm=255 ft=4 money=0 typeinfo=CHAR");
    EXPECT_EQ(v[3], "  AMT sql=2 size=9 scale=2 null=1 sel=60 key=0 mark=1 perm=255 ft=2 money=0 typeinfo=NUMERIC");
    EXPECT_EQ(v[4], "  DT sql=9 size=10 scale=0 null=1 sel=30 key=0 mark=1 perm=255 ft=3 money=0 typeinfo=DATE");
    EXPECT_EQ(v[5], "  OK sql=-7 size=1 scale=0 null=1 sel=2 key=0 mark=0 perm=255 ft=1 money=0 typeinfo=LOGICAL");
    EXPECT_EQ(v[6], "  NOTE sql=-1 size=2147483640 scale=0 null=1 sel=0 key=0 mark=0 perm=255 ft=5 money=0 typeinfo=MEMO");
    EXPECT_EQ(v[7], "  ROWID sql=1 size=18 scale=0 null=0 sel=0 key=1 mark=0 perm=255 ft=0 money=0 typeinfo=CHAR");
}

// The JXB types of a table the helpers create, each described as the type
// rules say (size, scale, nullability, selectivity halved without an order)
// and found again in the connection's data-type table.
TEST_F(StorageTest, JxbColumnsDescribeByTheirFieldTypes)
{
    const auto v = Run("connect " + data_ + "; create n allj; field n L LOGICAL 0 0; field n C CHAR 10 0;"
                       "field n CI CICHAR 12 0; field n M MEMO 0 0; field n V VARCHAR 30 0; field n I INTEGER 0 0;"
                       "field n A AUTOINC 0 0; field n S SHORT 0 0; field n D DOUBLE 0 0; field n CD CURDOUBLE 0 0;"
                       "field n DT DATE 0 0; field n T TIME 0 0; field n TS TIMESTAMP 0 0; field n MO MONEY 0 0;"
                       "field n B BLOB 0 0; field n R RAW 8 0; fieldtext n; finish n free; open t allj");
    ASSERT_EQ(LineOf(v, "finish"), "finish 0 file=") << testing::PrintToString(v);
    EXPECT_EQ(LineOf(v, "fieldtext"),
              "fieldtext 0 L,Logical;C,Char,10;CI,CIChar,12;M,Memo;V,VarChar,30;I,Integer;A,AutoInc;S,ShortInt;"
              "D,Double,15;CD,CurDouble,2;DT,Date;T,Time;TS,TimeStamp;MO,Money;B,Binary;R,Raw,8;");
    const std::vector<std::string> want = {
        "open 0 cols=17 type=3 segs=0 pk=-",
        "  L sql=-7 size=1 scale=0 null=1 sel=2 key=0 mark=0 perm=255 ft=1 money=0 typeinfo=LOGICAL",
        "  C sql=1 size=10 scale=0 null=1 sel=30 key=0 mark=0 perm=255 ft=4 money=0 typeinfo=CHAR",
        "  CI sql=1 size=12 scale=0 null=1 sel=36 key=0 mark=0 perm=255 ft=20 money=0 typeinfo=CICHAR",
        "  M sql=-1 size=2147483640 scale=0 null=1 sel=0 key=0 mark=0 perm=255 ft=5 money=0 typeinfo=MEMO",
        "  V sql=-1 size=64000 scale=0 null=1 sel=49 key=0 mark=0 perm=255 ft=8 money=0 typeinfo=VARCHAR",
        "  I sql=4 size=10 scale=0 null=1 sel=30 key=0 mark=0 perm=255 ft=11 money=0 typeinfo=INTEGER",
        "  A sql=4 size=10 scale=0 null=0 sel=100 key=0 mark=0 perm=255 ft=15 money=0 typeinfo=AUTOINC",
        "  S sql=5 size=5 scale=0 null=1 sel=15 key=0 mark=0 perm=255 ft=12 money=0 typeinfo=SHORT",
        "  D sql=8 size=15 scale=0 null=1 sel=45 key=0 mark=0 perm=255 ft=10 money=0 typeinfo=DOUBLE",
        "  CD sql=8 size=15 scale=0 null=1 sel=45 key=0 mark=0 perm=255 ft=17 money=0 typeinfo=CURDOUBLE",
        "  DT sql=9 size=10 scale=0 null=1 sel=15 key=0 mark=0 perm=255 ft=3 money=0 typeinfo=DATE",
        "  T sql=10 size=8 scale=0 null=1 sel=25 key=0 mark=0 perm=255 ft=13 money=0 typeinfo=TIME",
        "  TS sql=11 size=23 scale=0 null=1 sel=40 key=0 mark=0 perm=255 ft=14 money=0 typeinfo=TIMESTAMP",
        "  MO sql=2 size=22 scale=4 null=1 sel=35 key=0 mark=0 perm=255 ft=18 money=1 typeinfo=MONEY",
        "  B sql=-4 size=2147483647 scale=0 null=1 sel=0 key=0 mark=0 perm=255 ft=6 money=0 typeinfo=BLOB",
        "  R sql=-2 size=8 scale=0 null=1 sel=0 key=0 mark=0 perm=255 ft=16 money=0 typeinfo=RAW",
        "  ROWID sql=1 size=18 scale=0 null=0 sel=0 key=1 mark=0 perm=255 ft=0 money=0 typeinfo=CHAR",
    };
    std::size_t at = 0;
    while (at < v.size() && v[at].compare(0, 6, "open 0") != 0) ++at;
    ASSERT_LE(at + want.size(), v.size()) << testing::PrintToString(v);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(v[at + i], want[i]);
}

// Values written into a JXB table through the storage layer read back in
// every C type the column takes; an empty JXB value is NULL.
TEST_F(StorageTest, JxbValuesReadBackInTheirCTypes)
{
    const auto v = Run("connect " + data_ + "; create n vals; field n C CHAR 10 0; field n I INTEGER 0 0;"
                       "field n D DOUBLE 0 0; field n DT DATE 0 0; field n T TIME 0 0; field n TS TIMESTAMP 0 0;"
                       "field n L LOGICAL 0 0; field n M MEMO 0 0; finish n free; open t vals kind=3;"
                       "append t; set t 0 1 abc; set t 1 8 -42; set t 2 8 2.5; set t 3 9 2001-02-28;"
                       "set t 4 10 13:14:15; set t 5 11 1999-12-31~23:59:58.250; set t 6 8 1; set t 7 1 long~memo~text;"
                       "write t; append t; write t; rewind t;"
                       "rows t 1,8,8,9,10,11,8,1; goto t 1; get t 8 1 room=17; get t 8 1 room=18; get t 7 1 off=5 room=4;"
                       "get t 0 1 room=2; length t 7");
    EXPECT_EQ(LineOf(v, "rows"), "rows 2001 n=2") << testing::PrintToString(v);
    std::vector<std::string> rows;
    for (const auto &l : v)
        if (l[0] == 'R') rows.push_back(l);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "R1|abc       |-42|2.5|2001-02-28|13:14:15|1999-12-31 23:59:58.250000000|1|long memo text");
    EXPECT_EQ(rows[1], "R2|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL");
    // The ROWID needs 18 characters and a NUL; the rest of a long value
    // comes from its offset, with the length that remains.
    EXPECT_EQ(LineOf(v, "get").substr(0, 10), "get 2004 l");
    std::vector<std::string> gets;
    for (const auto &l : v)
        if (l.compare(0, 4, "get ") == 0) gets.push_back(l);
    ASSERT_EQ(gets.size(), 4u);
    EXPECT_EQ(gets[1].substr(0, 19), "get 0 len=18 ind=0 ");
    EXPECT_EQ(gets[1].substr(gets[1].size() - 6), "AAAAAB");
    EXPECT_EQ(gets[2], "get 2002 len=9 ind=0 t:mem");
    // A text cut to its buffer keeps its NUL and tells the whole length.
    EXPECT_EQ(gets[3], "get 2002 len=10 ind=0 t:a");
}

// DBF values have no NULL: an empty value reads with indicator 1 (a date
// of 0), a number or date that is 0 without being empty with indicator 2.
TEST_F(StorageTest, DbfEmptyAndZeroValuesCarryIndicators)
{
    const auto v = Run("connect " + data_ + " type=2; create n z; field n AMT NUMERIC 8 2; field n DT DATE 0 0;"
                       "field n C CHAR 4 0; finish n free; open t z kind=0; append t; write t; append t; set t 0 8 0;"
                       "write t; goto t 1; get t 0 8; get t 1 9; get t 2 1; get t 0 1; goto t 2; get t 0 8; get t 0 1");
    std::vector<std::string> gets;
    for (const auto &l : v)
        if (l.compare(0, 4, "get ") == 0) gets.push_back(l);
    EXPECT_EQ(gets, (std::vector<std::string>{"get 0 len=8 ind=1 d:0", "get 0 len=6 ind=1 date:0000-00-00",
                                              "get 0 len=4 ind=1 t:    ", "get 0 len=0 ind=1 t:",
                                              "get 0 len=8 ind=2 d:0", "get 0 len=4 ind=2 t:0.00"}))
        << testing::PrintToString(v);
}

} // namespace
} // namespace sqlstorage
