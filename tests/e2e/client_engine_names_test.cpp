// Index file names completed by the table object, index files marked for
// deletion at close, the dictionary path stored in a JXB header, and copies
// into temporary ("#") tables, inside the real jex through the test seam;
// files are checked on disk and header bytes read outside the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "e2e/module_fixture.h"
#include "support/server_process.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

class EngineNames : public ModuleServerTest {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_TEST_KDL, {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx", "tntx.dbf", "tntx.dbt"});
        if (!srv_ || !srv_->Running()) return;
        for (const char *e : {".dbf", ".fpt", ".cdx"})
            std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/tcdx" + e, data_ + "/tmark" + e,
                                       std::filesystem::copy_options::overwrite_existing);
        std::ofstream(data_ + "/single.idx") << "x";
    }
    void TearDown() override
    {
        Script("drop");
        ModuleServerTest::TearDown();
    }
    // The answer lines of a table-object script (operations separated by ';').
    std::vector<std::string> Lines(const std::string &script)
    {
        std::vector<std::string> lines;
        std::istringstream in(Script(script));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    static std::vector<unsigned char> Bytes(const std::string &file)
    {
        std::ifstream in(data_ + "/" + file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

} // namespace

// A bare name takes the table's folder and the extension of its kind; an
// opened name on a compound table is idx when such a file exists, else cdx;
// a created one cdx for compound files and idx for single orders; a given
// extension or a trailing "." stays; a name with a folder keeps its folder.
TEST_F(EngineNames, IndexFileNamesAreCompletedByTheTablesKind)
{
    const std::string d = data_ + "/";
    struct Case {
        std::string table, op, want;
    };
    const std::vector<Case> cases = {
        {"tcdx.dbf type=2", "idxname -", "idxname 0 " + d + "tcdx.cdx"},
        {"tcdx.dbf type=2", "idxname single", "idxname 0 " + d + "single.idx"},
        {"tcdx.dbf type=2", "idxname other", "idxname 0 " + d + "other.cdx"},
        {"tcdx.dbf type=2", "idxname other create compound", "idxname 0 " + d + "other.cdx"},
        {"tcdx.dbf type=2", "idxname other create", "idxname 0 " + d + "other.idx"},
        {"tcdx.dbf type=2", "idxname other.ntx", "idxname 0 " + d + "other.ntx"},
        {"tcdx.dbf type=2", "idxname other.", "idxname 0 " + d + "other."},
        {"tcdx.dbf type=2", "idxname " + d + "sub/x.cdx", "idxname 0 " + d + "sub/x.cdx"},
        {"tntx.dbf type=1", "idxname -", "idxname 0 " + d + "tntx.ntx"},
        {"tntx.dbf type=1", "idxname byname create", "idxname 0 " + d + "byname.ntx"},
        {"tcdx.dbf type=2 rights=1", "idxname " + d + "nosuch/x create", "idxname 5004 No rights to the directory."},
        {"tcdx.dbf type=2", "idxname " + d + "nosuch/x create", "idxname 0 " + d + "nosuch/x.idx"},
        {"tcdx.dbf type=2", "idxname other room=8", "idxname 5005"},
    };
    for (const Case &c : cases) {
        const std::vector<std::string> l = Lines("new|open t " + d + c.table + ";" + c.op);
        ASSERT_GE(l.size(), 2u) << c.op;
        EXPECT_EQ(l.back(), c.want) << c.op;
    }
    const std::vector<std::string> l = Lines("new|mktable j " + d + "names.jxb type=3 text=A,C,5;idxname -");
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l.back(), "idxname 0 " + d + "names.jxk");
}

// The first mark sends the index file's set command, the second nothing;
// the server deletes the marked file when the table closes it.
TEST_F(EngineNames, AMarkedIndexFileGoesWhenItIsClosed)
{
    const std::vector<std::string> l = Lines("new|open t " + data_ + "/tmark.dbf type=2 excl;marktemp;close");
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[1], "marktemp 0 sent=1,0");
    EXPECT_FALSE(std::filesystem::exists(data_ + "/tmark.cdx"));
    EXPECT_TRUE(std::filesystem::exists(data_ + "/tmark.dbf"));
}

// The path and id go into the JXB header (the binding level then says so);
// 260 characters fit, 261 do not; no path removes them again. (A table so
// bound opens only through its dictionary, so each table is checked after
// one script.)
TEST_F(EngineNames, TheDictionaryPathIsStoredInTheHeaderAndRemoved)
{
    const std::string path = "/srv/dict/sales.jxy";
    std::vector<std::string> l = Lines("new|mktable j " + data_ + "/bound.jxb type=3 text=A,C,5;ddpath 77 " + path +
                                        ";ddpath 5 n:261;close");
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ(l[1], "ddpath 0");
    EXPECT_EQ(l[2], "ddpath 5020 The data dictionary path cannot be stored in the table header.");
    std::vector<unsigned char> h = Bytes("bound.jxb");
    ASSERT_GE(h.size(), 400u);
    EXPECT_EQ(std::string(h.begin() + 92, h.begin() + 92 + long(path.size())), path);
    EXPECT_EQ(h[92 + path.size()], 0);
    EXPECT_EQ(h[352] | h[353] << 8, 77);
    EXPECT_EQ(h[20], 2);

    l = Lines("new|mktable j " + data_ + "/full.jxb type=3 text=A,C,5;ddpath 5 n:260;close");
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[1], "ddpath 0");
    h = Bytes("full.jxb");
    ASSERT_GE(h.size(), 400u);
    EXPECT_EQ(std::string(h.begin() + 92, h.begin() + 352), std::string(260, 'p'));
    EXPECT_EQ(h[352], 5);

    l = Lines("new|mktable j " + data_ + "/unbound.jxb type=3 text=A,C,5;ddpath 9 " + path + ";ddpath 0 -;close");
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ(l[2], "ddpath 0");
    h = Bytes("unbound.jxb");
    ASSERT_GE(h.size(), 400u);
    EXPECT_EQ(std::vector<unsigned char>(h.begin() + 92, h.begin() + 356), std::vector<unsigned char>(264, 0));
    EXPECT_EQ(h[20], 1);
}

// A copy into a "#" name makes a temporary table of the connection, not a
// file of that name in the data folder.
TEST_F(EngineNames, ACopyIntoATemporaryNameMakesATemporaryTable)
{
    const std::vector<std::string> l = Lines("new|open t " + data_ + "/tntx.dbf type=1;copytable #tcopy");
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l.back().substr(0, 11), "copytable 0") << l.back();
    for (const auto &e : std::filesystem::directory_iterator(data_))
        EXPECT_EQ(e.path().filename().string().find('#'), std::string::npos) << e.path();
}
