// A copy between tables of two engine connections of this server is made by
// the server in one request even when the connections' name texts differ
// (on Linux the first folder of their paths: "dev" for the data folder by
// its full path, "data" for the same folder from the root of the drive):
// both reach the server the engine runs in. The copy the engine makes
// record by record (forced by a destination opened exclusively) gives the
// same records, which python3-dbfread reads back equal to the source's.
#include <gtest/gtest.h>

#include <string>

#include "e2e/api_script.h"
#include "e2e/module_fixture.h"

using namespace jextest;

namespace {

constexpr int kRows = 60;

class CopySameServer : public ModuleServerTest {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_API_KDL);
        if (!srv_ || !srv_->Running()) return;
        const std::string out =
            tabletest::RunPython(data_, "import dbf\n"
                                        "t = dbf.Table('src.dbf', 'NAME C(10); AGE N(3,0)', dbf_type='db3')\n"
                                        "t.open(dbf.READ_WRITE)\n"
                                        "for i in range(" + std::to_string(kRows) + "): t.append(('row%02d' % i, i))\n"
                                        "t.close()\n"
                                        "for n in ('fast', 'slow', 'plain'):\n"
                                        "    dbf.Table(n + '.dbf', 'NAME C(10); AGE N(3,0)', dbf_type='db3').close()\n"
                                        "print('ok')\n");
        ASSERT_NE(out.find("ok"), std::string::npos) << out;
    }
    struct Copied {
        std::uint32_t rc = 0xFFFFFFFF, err = 0xFFFFFFFF;   // the copy's result and the note it leaves
        std::string names;   // the connections' server names
    };
    // Copies src.dbf (opened through the data folder's full path) into the
    // destination, opened through destPath on a second connection to
    // connectPath; exclusive forces the engine's own copy.
    Copied Copy(const std::string &connectPath, const std::string &destPath, bool exclusive)
    {
        const std::string script = "JexConnect s:" + data_ + "/client.dbf o:A\nJexGetServerName $A b:60 l:60\n"
                                   "JexConnect s:" + connectPath + " o:B\nJexGetServerName $B b:60 l:60\n"
                                   "JexOpenTable $A s:" + data_ + "/src.dbf n i:1 i:1 i:0 i:1 i:0 o:S\n"
                                   "JexOpenTable $B s:" + destPath + " n i:1 i:1 i:0 i:1 i:" +
                                   (exclusive ? "1" : "0") + " o:D\n"
                                   "JexCopyTableContents $S $D i:2\n"
                                   "JexCloseTable $S\nJexCloseTable $D\nJexDisconnect $A\nJexDisconnect $B\n";
        Copied c;
        const std::vector<ApiAnswer> a = RunApiScript(*c_, script);
        if (a.size() < 7) return c;
        for (std::size_t i : {0, 1, 2, 3, 4, 5}) EXPECT_EQ(a[i].rc, 0u) << a[i].line;
        c.names = (a[1].outs.empty() ? "" : a[1].outs[0]) + " " + (a[3].outs.empty() ? "" : a[3].outs[0]);
        c.rc = a[6].rc;
        c.err = a[6].err;
        return c;
    }
};

TEST_F(CopySameServer, DifferentNameTextsStillCopyOnTheServer)
{
    // The same data folder: by its full path and from the root of the drive.
    const Copied fast = Copy("\\data", "\\data\\fast.dbf", false);
    EXPECT_EQ(fast.names, "[dev\\0] [data\\0]") << "the name texts differ";
    EXPECT_EQ(fast.rc, 0u);
    EXPECT_EQ(fast.err, 0u) << "no different-servers note (5034): the server copied";

    const Copied plain = Copy(data_, data_ + "/plain.dbf", false);
    EXPECT_EQ(plain.rc, 0u);
    EXPECT_EQ(plain.err, 0u);

    const Copied slow = Copy("\\data", "\\data\\slow.dbf", true);
    EXPECT_EQ(slow.rc, 0u);
    EXPECT_EQ(slow.err, 5169u) << "the engine copied: the note tells why the server could not";

    const std::string same = tabletest::RunPython(
        data_, "import dbfread\n"
               "def rows(n): return [tuple(r.values()) for r in dbfread.DBF(n)]\n"
               "s = rows('src.dbf')\n"
               "print(len(s), rows('fast.dbf') == s, rows('slow.dbf') == s, rows('plain.dbf') == s)\n");
    EXPECT_EQ(same, std::to_string(kRows) + " True True True\n");
}

} // namespace
