// Column names as long as a JXB field name may be (128 characters): a table
// that CREATE TABLE makes with them opens again, describes them whole and
// reads and writes through them; a longer name is refused when the table is
// defined, before anything is made.
#include "e2e/sql_storage_support.h"

namespace sqlstorage {
namespace {

TEST_F(StorageTest, ColumnNamesOfUpTo128CharactersOpenAndWork)
{
    const std::string n64(64, 'A'), n128 = std::string(127, 'B') + "Z", n129(129, 'C');
    const auto v = Run("connect " + data_ + "; create c longs; field c " + n64 + " CHAR 10 0; field c " + n128 +
                       " INTEGER 0 0; field c SHORT CHAR 4 0; finish c free; open t longs kind=3;"
                       "append t; set t 0 1 first; set t 1 8 42; set t 2 1 ab; write t; rewind t; scan t;"
                       "create d worse; field d " + n129 + " CHAR 10 0; drop d");
    const std::string open = LineOf(v, "open");
    ASSERT_EQ(open.substr(0, 6), "open 0") << open;
    const std::size_t at = std::find(v.begin(), v.end(), open) - v.begin();
    ASSERT_LT(at + 3, v.size());
    EXPECT_EQ(v[at + 1].substr(0, 2 + 64 + 1), "  " + n64 + " ");
    EXPECT_EQ(v[at + 2].substr(0, 2 + 128 + 1), "  " + n128 + " ");
    EXPECT_EQ(v[at + 3].substr(0, 8), "  SHORT ");
    const std::string scan = LineOf(v, "scan");
    EXPECT_EQ(scan, "scan 2001 rows=1") << scan;
    std::string rows;
    for (const auto &l : v)
        if (l.rfind("  row ", 0) == 0) rows += l;
    EXPECT_NE(rows.find(n64 + " 0 len=10 ind=0 t:first"), std::string::npos) << rows;
    EXPECT_NE(rows.find(n128 + " 0 len=2 ind=0 t:42"), std::string::npos) << rows;
    // The name over the limit: refused as the definition is added.
    EXPECT_EQ(v[v.size() - 2], "field 2004");
    EXPECT_FALSE(std::filesystem::exists(data_ + "/worse.jxb"));
}

} // namespace
} // namespace sqlstorage
