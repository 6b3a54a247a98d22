// The engine's environment, connection and statement handles are allocated
// and freed in every order, the end-of-transaction call leaves the
// statements as they are, and a freed, null or foreign handle answers -2;
// the storage connection keeps its user, path and password list as the
// engine's rules say.
#include "e2e/sql_storage_support.h"

namespace sqlstorage {
namespace {

struct OrderCase {
    const char *name;
    const char *frees;        // the script that frees
    const char *afterwards;   // calls on the freed handles and their answers
};

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

class SqlHandleOrders : public StorageTest, public testing::WithParamInterface<OrderCase> {};

TEST_P(SqlHandleOrders, FreedInAnyOrderThenInvalid)
{
    const OrderCase &p = GetParam();
    const std::string setup = "env e; conn c e; qconnect c " + data_ + "; stmt s1 c; stmt s2 c; conn d e; stmt s3 d;"
                              "endtx e - 0;";
    const auto v = Run(setup + p.frees + ";" + p.afterwards);
    std::string got;
    for (std::size_t i = 8; i < v.size(); ++i) got += v[i] + "\n";
    EXPECT_EQ(v[7], "endtx 0");
    std::string want;
    std::istringstream in(std::string(p.frees) + ";" + p.afterwards);
    for (std::string op; std::getline(in, op, ';');) {
        const std::size_t eq = op.find('=');
        std::string word = op.substr(0, op.find(' ', op.find_first_not_of(' ')));
        while (!word.empty() && word[0] == ' ') word.erase(0, 1);
        want += word + " " + op.substr(eq + 1) + "\n";
    }
    // The expected answers are written as "op args =answer".
    std::string cleaned;
    for (const auto &l : Lines(want)) cleaned += l + "\n";
    EXPECT_EQ(got, cleaned);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, SqlHandleOrders,
    testing::Values(
        OrderCase{"StatementsConnectionsEnvironment",
                  "free s1 1 =0;free s2 1 =0;free s3 1 =0;disconnect c =0 dsn=;freeconn c =0;freeconn d =0;freeenv e =0",
                  "free s1 1 =-2;stmt x c =-2;freeconn c =-2;freeenv e =-2;conn y e =-2;endtx e - 0 =-2"},
        OrderCase{"EnvironmentFirst", "freeenv e =0",
                  "free s2 0 =-2;free s3 1 =-2;disconnect c =-2;freeconn d =-2;endtx - c 1 =-2;freeenv e =-2"},
        OrderCase{"ConnectionWithItsStatements", "freeconn c =0;free s3 1 =0;freeenv e =0",
                  "free s1 1 =-2;free s2 1 =-2;qconnect c x =-2;freeconn c =-2"},
        OrderCase{"DisconnectedThenStatements", "disconnect c =0 dsn=;free s2 1 =0;free s1 0 =0 err=0;freeconn c =0;freeenv e =0",
                  "free s1 1 =-2;disconnect c =-2;stmt z d =-2"}),
    [](const testing::TestParamInfo<OrderCase> &i) { return std::string(i.param.name); });

TEST_F(StorageTest, ConnectionStatementsAndTheEndOfWork)
{
    const std::string dsn40 = data_ + "/";
    const auto v = Run("env e; conn c e; qconnect c " + data_ + " user=bob; qconnect c " + data_ +
                       "; stmt s1 c; stmt s2 c; descriptors c; resultkind s1 12; resultkind s2 12;"
                       "endtx - c 0; endtx - c 1; endtx - c 2; endtx - - 0; resultkind s1; resultkind s2;"
                       "free s1 1; descriptors c; needdata s2 1; free s2 3; free s2 0; needdata s2 0;"
                       "bind s2 row; bind s2 row kept; bind s2 param; free s2 2; records s2 row; free s2 3;"
                       "records s2 param; free s2 7; freeenv e");
    const std::vector<std::string> want = {
        "env 0 behaviour=2",
        "conn 0",
        // The data source names at most 32 characters; the storage gets the whole path.
        "qconnect 0 err=0 dsn=" + data_.substr(0, 32) + " connected=1 path=" + data_ + " user=bob",
        // A second connect is refused and leaves the first one working.
        "qconnect -1 err=2106 dsn=" + data_.substr(0, 32) + " connected=1 path=" + data_ + " user=bob msg=",
        "stmt 0",
        "stmt 0",
        "descriptors 0 8 statements=2",
        "resultkind 0 12",
        "resultkind 0 12",
        "endtx 0",
        "endtx 0",
        "endtx 0",
        "endtx -2",
        // The end of work leaves both statements' results open.
        "resultkind 0 12",
        "resultkind 0 12",
        "free 0",
        // A dropped statement takes its four descriptors off the connection's list.
        "descriptors 0 4 statements=1",
        "needdata 0",
        // While data is pending, resetting the parameters and closing are refused.
        "free -1 err=2107",
        "free -1 err=2107",
        "needdata 0",
        "bind 0",
        "bind 0",
        "bind 0",
        // Unbinding keeps the kept record without its buffer.
        "free 0 err=0",
        "records 0 1 buffers=0",
        "free 0 err=0",
        "records 0 0 buffers=0",
        "free -1 err=2110",
        "freeenv 0",
    };
    EXPECT_EQ(v, want);
    (void)dsn40;
}

TEST_F(StorageTest, StorageConnectionUserPathAndPasswords)
{
    const std::string longUser(70, 'u');
    const auto v = Run("connect " + data_ + "/; connect " + data_ + " user=" + longUser + "; connect /;"
                       "connect " + std::string(256, 'p') + "; errtext; connect " + data_ +
                       "; passwords Tab1=pw1,tab2=pw2; findpw TAB2; findpw tab3; passwords a=b single; lasterror;"
                       "findpw tab1; passwords -; findpw tab1; userno; passwords abc= single; findpw zzz; findpw ABC");
    ASSERT_EQ(v.size(), 18u) << testing::PrintToString(v);
    // No user name is "Anonymous"; a long one is cut to 63; one trailing
    // separator goes, a path that is one separator keeps it.
    EXPECT_EQ(v[0], "connect 0 user=Anonymous path=" + data_ + " types=24 dict=0 tx=0");
    EXPECT_EQ(v[1], "connect 0 user=" + longUser.substr(0, 63) + " path=" + data_ + " types=24 dict=0 tx=0");
    // A path the client API refuses fails with 2004 and the API's message.
    EXPECT_EQ(v[2].substr(0, 27), "connect 2004 msg=Error 5020");
    // A path of 256 characters fails before any API call, with the engine's text.
    EXPECT_EQ(v[3], "connect 2009 msg=S0000 S0000 [Velmora][Kestralon SQL Engine][ISAM]ISAM path or file name too long");
    EXPECT_EQ(v[4], "errtext nocon");
    EXPECT_EQ(v[6], "passwords 0");
    EXPECT_EQ(v[7], "findpw 0 pw2");
    EXPECT_EQ(v[8], "findpw 0 -");
    // A block that does not end in two NULs is refused, and the old list is gone.
    EXPECT_EQ(v[9], "passwords 9084");
    EXPECT_EQ(v[10], "lasterror 9084");
    EXPECT_EQ(v[11], "findpw 0 -");
    EXPECT_EQ(v[12], "passwords 0");
    EXPECT_EQ(v[13], "findpw 0 -");
    EXPECT_EQ(v[14].substr(0, 9), "userno 0 ");
    // A last name without a password ends the block: the walk stays inside it.
    EXPECT_EQ(v[15], "passwords 0");
    EXPECT_EQ(v[16], "findpw 0 -");
    EXPECT_EQ(v[17], "findpw 0 ");
}

TEST_F(StorageTest, PathHelpers)
{
    const auto v = Run("makepath /d/e t .jxb 255; makepath /d/e/ t.dbf .jxb 255; makepath \\d\\e t .jxb 255;"
                       "makepath d\\e/f t .jxb 255; makepath /d/e \\x\\t .jxb 255; makepath /d c:t .jxb 255;"
                       "makepath /d/e t .jxb 8; makepath - a.b/c .jxb 255; qualified \\a; qualified a:b; qualified a/b");
    const std::vector<std::string> want = {
        "makepath 0 /d/e/t.jxb",  "makepath 0 /d/e/t.dbf", "makepath 0 \\d\\e\\t.jxb", "makepath 0 d\\e/f\\t.jxb",
        "makepath 0 \\x\\t.jxb", "makepath 0 c:t.jxb",      "makepath 2009 ",          "makepath 0 a.b/c.jxb",
        "qualified 0 1",          "qualified 0 1",          "qualified 0 0",
    };
    EXPECT_EQ(v, want);
}

// The diagnostic text of a client-API failure carries the state twice and
// the API's own message; an engine code gives its engine text.
TEST_F(StorageTest, ErrorTexts)
{
    const auto v = Run("connect " + data_ + "; open t x link=other; errtext; resolve " + std::string(260, 'n') +
                       "; errtext");
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[1].substr(0, 9), "open 5041");
    EXPECT_EQ(v[2], "errtext 5041 HY000 HY000 [Velmora][Kestralon SQL][OBX] Error 5041:  The requested object was not "
                    "found.  other - link object is not supported on free connection.");
    EXPECT_EQ(v[3].substr(0, 12), "resolve 2009");
    EXPECT_EQ(v[4], "errtext 2009 S0000 S0000 [Velmora][Kestralon SQL Engine][ISAM]ISAM path or file name too long");
}

// The three data-type tables offer the types of their kind, in the
// engine's order: name, SQL type, column size, and whether it is offered.
TEST_F(StorageTest, DataTypeTables)
{
    auto table = [&](const char *kind) {
        std::string s;
        for (const auto &l : Run(std::string("types ") + kind))
            if (l.compare(0, 2, "  ") == 0) s += l.substr(2) + ";";
        return s;
    };
    EXPECT_EQ(table("jxb"),
              "LOGICAL -7 1 use=1;TINYINT -6 3 use=0;BIGINT -5 19 use=0;BLOB -4 2147483647 use=1;"
              "VARBINARY -3 255 use=0;RAW -2 65535 use=1;MEMO -1 2147483640 use=1;VARCHAR -1 64000 use=1;"
              "CHAR 1 65535 use=1;NUMERIC 2 15 use=0;DECIMAL 3 15 use=0;INTEGER 4 10 use=1;AUTOINC 4 10 use=1;"
              "SHORT 5 5 use=1;FLOAT 6 15 use=0;REAL 7 7 use=0;DOUBLE 8 15 use=1;CURDOUBLE 8 15 use=1;DATE 9 10 use=1;"
              "TIME 10 8 use=1;TIMESTAMP 11 23 use=1;VARCHAR 12 64000 use=0;MONEY 2 22 use=1;CICHAR 1 65535 use=1;");
    EXPECT_EQ(table("dbf"),
              "LOGICAL -7 1 use=1;TINYINT -6 3 use=0;BIGINT -5 19 use=0;BLOB -4 2147483647 use=1;"
              "VARBINARY -3 255 use=0;RAW -2 65535 use=0;MEMO -1 2147483640 use=1;VARCHAR -1 64000 use=1;"
              "CHAR 1 65535 use=1;NUMERIC 2 15 use=1;DECIMAL 3 15 use=0;INTEGER 4 10 use=1;AUTOINC 4 10 use=0;"
              "SHORT 5 5 use=0;FLOAT 6 15 use=0;REAL 7 7 use=0;DOUBLE 8 15 use=1;DATE 9 10 use=1;TIME 10 8 use=0;"
              "TIMESTAMP 11 23 use=0;VARCHAR 12 64000 use=0;MONEY 2 22 use=0;CICHAR 1 65535 use=0;");
    EXPECT_EQ(table("dict"),
              "LOGICAL -7 1 use=1;TINYINT -6 3 use=0;BIGINT -5 19 use=0;BLOB -4 2147483647 use=1;"
              "VARBINARY -3 255 use=0;RAW -2 65535 use=1;MEMO -1 2147483640 use=1;VARCHAR -1 64000 use=1;"
              "CHAR 1 65535 use=1;NUMERIC 2 15 use=0;DECIMAL 3 15 use=0;INTEGER 4 10 use=1;AUTOINC 4 10 use=1;"
              "SHORT 5 5 use=1;FLOAT 6 15 use=0;REAL 7 7 use=0;DOUBLE 8 15 use=1;CURDOUBLE 8 15 use=1;DATE 9 10 use=1;"
              "TIME 10 8 use=1;TIMESTAMP 11 23 use=1;VARCHAR 12 64000 use=0;NUMERIC 2 15 use=1;MONEY 2 22 use=1;"
              "CICHAR 1 65535 use=1;");
}

} // namespace
} // namespace sqlstorage
