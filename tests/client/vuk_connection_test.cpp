// The engine connection on an in-memory server: its letter, the files it
// deletes (only inside the data roots, never one that is held open), the
// temporary names it makes, and the tables it owns going with it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_datetext.h"
#include "client/vuk_object.h"
#include "client/vuk_table.h"
#include "platform/file.h"
#include "runtime/alloc.h"
#include "served_connection.h"
#include "support/scratch_root.h"

namespace {

// Gives each test a folder of its own for table files. Tests make their connections with Make and
// delete them themselves; TearDown removes the folder with whatever is left in it.
class EngineConnection : public ServedConnection {
protected:
    void SetUp() override
    {
        ServedConnection::SetUp();
        PutRequest(kServed, 38, 1, {}, 8);
        std::string t = jextest::ScratchTemplate("jex_conn_");
        // mkdtemp replaces the end of the template in place, so t holds the real folder name only
        // after this call.
        ASSERT_NE(::mkdtemp(t.data()), nullptr);
        folder_ = t;
    }
    void TearDown() override
    {
        std::error_code ec;
        // This overload reports a failure in ec and does not throw from TearDown for it.
        std::filesystem::remove_all(folder_, ec);
        ServedConnection::TearDown();
    }
    std::string Write(const std::string &name)
    {
        const std::string p = folder_ + "/" + name;
        // The stream is a temporary and closes the file at the end of this statement. That matters
        // because DeleteFile refuses a file that is still held open.
        std::ofstream(p) << "data";
        return p;
    }
    static bool Exists(const std::string &p) { return ::access(p.c_str(), F_OK) == 0; }
    // The test owns the connection returned and ends it with VukDeleteObject.
    CCONNECTION *Make(const char *pszPath = "", std::uint8_t ucMode = 0, const char *pszUser = nullptr)
    {
        auto *c = VukNewObject<CCONNECTION>("srv", pszPath, 2, ucMode, pszUser, nullptr, 0);
        EXPECT_NE(c, nullptr);
        EXPECT_EQ(c->Result(), 0u);
        return c;
    }
    std::string folder_;
};

// D needs both mode 1 or 2 and the whole name in any case: JEXSYS in mode 0 gives C, and so does
// JEXSYSX in mode 1, since a matching beginning is not enough.
TEST_F(EngineConnection, LetterDOnlyForTheAdministratorInADictionaryMode)
{
    struct {
        std::uint8_t mode;
        const char *user;
        char letter;
    } cases[] = {{2, "jexsys", 'D'}, {1, "JexSys", 'D'}, {2, "JEXSYS", 'D'}, {2, "adam", 'C'},
                 {0, "JEXSYS", 'C'}, {2, nullptr, 'C'},  {1, "JEXSYSX", 'C'}};
    for (const auto &c : cases) {
        CCONNECTION *p = Make("", c.mode, c.user);
        EXPECT_EQ(p->Letter(), c.letter) << int(c.mode) << " " << (c.user ? c.user : "(none)");
        VukDeleteObject(p);
    }
}

TEST_F(EngineConnection, DatesFollowTheConnectionsFormatElseTheTasks)
{
    CCONNECTION *c = Make();
    CTASK *t = VukGetTaskObject();
    ASSERT_NE(t, nullptr);
    // Differs from the format given to the connection below, so each text shows whose format was
    // used: 12/24/2026 is the task's, 24.12.2026 the connection's.
    ASSERT_EQ(t->SetDateFormat("MM/DD/CCYY"), 0u);
    char ac[VUK_DATE_TEXT_SIZE], d[9];
    ASSERT_EQ(VukFormatDate(c, "20261224", ac), 0u);
    EXPECT_STREQ(ac, "12/24/2026") << "no format of its own yet: the task's";
    ASSERT_EQ(c->SetDateFormat("dd.mm.yyyy"), 0u);
    EXPECT_EQ(c->stLastExchange.aucRequestHeader[3], 3) << "set command 3 to the served connection";
    ASSERT_EQ(VukFormatDate(c, "20261224", ac), 0u);
    EXPECT_STREQ(ac, "24.12.2026");
    // The 10 is the length of the text. Parsing under the connection's format gives back the eight
    // digits that were formatted above.
    ASSERT_EQ(VukParseDate(c, "24.12.2026", 10, d), 0u);
    EXPECT_STREQ(d, "20261224");
    ASSERT_EQ(VukFormatDate(nullptr, "20261224", ac), 0u);
    EXPECT_STREQ(ac, "12/24/2026") << "the task keeps its own";
    VukDeleteObject(c);
}

// A folder that is no data root of the unit tests (they take /tmp, the
// scratch folder and TMPDIR), wherever the build folder lies.
std::string OutsideTheRoots()
{
    std::vector<std::string> roots = {"/tmp", jextest::ScratchRoot()};
    // An empty TMPDIR must stay out of the list: the prefix test below would then look for a bare
    // slash and count every absolute path as inside a root.
    if (const char *t = std::getenv("TMPDIR"); t && *t) roots.push_back(t);
    const char *home = std::getenv("HOME");
    for (std::string c : {std::string("/var/tmp"), std::filesystem::current_path().string(),
                          std::string(home ? home : "")}) {
        // Passes over an unset HOME, which arrives as an empty string, and folders where the probe
        // file could not be written.
        if (c.empty() || ::access(c.c_str(), W_OK) != 0) continue;
        bool bInRoot = false;
        // The slash is part of the comparison so that only whole folder names match: /tmp/x is
        // inside /tmp, but /tmpx is not.
        for (const std::string &r : roots)
            bInRoot = bInRoot || c == r || c.compare(0, r.size() + 1, r + "/") == 0;
        if (!bInRoot) return c;
    }
    return "/var/tmp";
}

TEST_F(EngineConnection, DeletesFilesInsideTheRootsThatNobodyHolds)
{
    CCONNECTION *c = Make();
    const std::string a = Write("a.dbf"), b = Write("b.dbf");
    EXPECT_EQ(c->DeleteFile(a.c_str(), false, true), 0u);
    EXPECT_FALSE(Exists(a));
    JexClearLastError();
    EXPECT_EQ(c->DeleteFile(a.c_str(), false, true), 5059u) << "no such file";
    JexClearLastError();
    {
        // Held open by another handle: refused, and the file stays whole.
        plat::File f;
        // The handle shares both reading and writing and still blocks the delete. It lasts until
        // the end of this block, and the delete after the block relies on its being closed.
        ASSERT_TRUE(plat::CreateFile(b, plat::kGenericRead, plat::kFileShareRead | plat::kFileShareWrite,
                                     plat::kOpenExisting, plat::kFileAttributeNormal, f));
        EXPECT_EQ(c->DeleteFile(b.c_str(), false, true), 5054u);
        EXPECT_TRUE(Exists(b));
        JexClearLastError();
    }
    EXPECT_EQ(c->DeleteFile(b.c_str(), false, true), 0u);
    EXPECT_FALSE(Exists(b));
    // Outside the data roots: not found, and untouched.
    const std::string outside = OutsideTheRoots() + "/jex_conn_outside_probe.txt";
    std::ofstream(outside) << "keep";
    JexClearLastError();
    EXPECT_EQ(c->DeleteFile(outside.c_str(), false, true), 5059u);
    EXPECT_TRUE(Exists(outside));
    JexClearLastError();
    // Names the same probe by a path that begins inside a root and climbs out through the parent
    // folders. A check of the path's beginning alone would accept it.
    EXPECT_EQ(c->DeleteFile((folder_ + "/../../../" + outside).c_str(), false, true), 5059u);
    EXPECT_TRUE(Exists(outside));
    // The probe lies outside folder_, so TearDown would not remove it.
    std::filesystem::remove(outside);
    JexClearLastError();
    EXPECT_EQ(c->DeleteFile("", false, true), 5059u);
    JexClearLastError();
    // A name of 300 characters gets its own code and not the 5059 of a missing file.
    EXPECT_EQ(c->DeleteFile(std::string(300, 'x').c_str(), false, true), 5020u);
    VukDeleteObject(c);
}

TEST_F(EngineConnection, ForcedDeletesGoThroughTheServersDelete)
{
    CCONNECTION *c = Make();
    const std::string a = Write("forced.dbf");
    // Taken after Make, so the difference counts the delete alone.
    const std::uint32_t before = c->ulRequestCounter;
    EXPECT_EQ(c->DeleteFile(a.c_str(), true, true), 0u);
    EXPECT_EQ(c->ulRequestCounter, before + 1) << "one set command";
    // Byte 0 of the request header is the request code and byte 3 the number of the set command.
    EXPECT_EQ(c->stLastExchange.aucRequestHeader[0], 38);
    EXPECT_EQ(c->stLastExchange.aucRequestHeader[3], 41);
    EXPECT_FALSE(Exists(a));
    JexClearLastError();
    EXPECT_NE(c->DeleteFile(a.c_str(), true, true), 0u) << "the server finds no file";
    VukDeleteObject(c);
}

TEST_F(EngineConnection, TemporaryNamesAreNewFilesOfTheConnectionsFolder)
{
    // The folder is given with and without its closing slash, and both forms must give the same
    // kind of name.
    for (const std::string &path : {folder_, folder_ + "/"}) {
        CCONNECTION *c = Make(path.c_str());
        std::set<std::string> seen;
        for (int i = 0; i < 50; ++i) {
            char ac[261];
            ASSERT_EQ(c->MakeTempTableName(ac), 0u);
            const std::string s = ac;
            // rfind with position 0 tests only the start of the text, so 0 means that the name
            // begins with the folder.
            EXPECT_EQ(s.rfind(folder_ + "/", 0), 0u) << s;
            EXPECT_EQ(s.substr(s.size() - 4), ".tmp") << s;
            // One slash and 12 characters, that is 8 for the name and 4 for .tmp. A doubled slash
            // would make the text one longer and fail.
            EXPECT_EQ(s.size(), folder_.size() + 1 + 12) << s;
            EXPECT_TRUE(seen.insert(s).second) << "repeats " << s;
        }
        // After connect the connection path serves.
        c->DropConnectPath();
        char ac[261];
        ASSERT_EQ(c->MakeTempTableName(ac), 0u);
        EXPECT_EQ(std::string(ac).rfind(folder_ + "/", 0), 0u) << ac;
        VukDeleteObject(c);
    }
}

TEST_F(EngineConnection, FindsItsTablesByPath)
{
    CCONNECTION *c = Make();
    auto *a = VukNewObject<CTABLE>(c, (folder_ + "/Alpha.dbf").c_str(), "", 1, 1, 0, 1, 0);
    auto *b = VukNewObject<CTABLE>(c, (folder_ + "/beta.dbf").c_str(), "", 1, 1, 0, 1, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    CTABLE *t = nullptr;
    EXPECT_EQ(c->FindTable((folder_ + "/ALPHA.DBF").c_str(), false, &t), 0u);
    EXPECT_EQ(t, a) << "without regard to case";
    EXPECT_EQ(c->FindTable((folder_ + "/beta.dbf").c_str(), false, &t), 0u);
    EXPECT_EQ(t, b);
    // Through the task's path rule: the default folder and the extension.
    CTASK *task = VukGetTaskObject();
    // The default path belongs to the task and not to c, so deleting the connection would not undo
    // the change; the old bytes are kept here and put back after the search.
    char acSaved[VUK_DEFAULT_PATH_SIZE];
    std::memcpy(acSaved, task->szDefaultPath, sizeof acSaved);
    ASSERT_EQ(task->SetDefault(folder_.c_str()), 0u);
    // The bare name takes the default folder and the .dbf extension, then matches Alpha.dbf
    // without regard to case.
    EXPECT_EQ(c->FindTable("alpha", true, &t), 0u);
    EXPECT_EQ(t, a);
    std::memcpy(task->szDefaultPath, acSaved, sizeof acSaved);
    JexClearLastError();
    EXPECT_EQ(c->FindTable((folder_ + "/gamma.dbf").c_str(), false, &t), 5041u);
    // t still pointed to a from the search before, so null shows that a failed search clears the
    // caller's pointer.
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(VukGetLastErrorText()[0], '\0') << "an empty text";
    JexClearLastError();
    // Setting the state by hand is enough to make the table count as closed in the cache. The
    // search still finds it by path, but answers 5094 and not the 5041 of an unknown table.
    b->ucOpenState = VUK_OPEN_CACHED_TABLE;
    EXPECT_EQ(c->FindTable((folder_ + "/beta.dbf").c_str(), false, &t), 5094u);
    EXPECT_STREQ(VukGetLastErrorText(), "  Table is closed in cache.");
    b->ucOpenState = 0;
    JexClearLastError();
    EXPECT_EQ(c->FindTable(std::string(300, 'x').c_str(), false, &t), 5020u);
    VukDeleteObject(c);
}

TEST_F(EngineConnection, TablesGoWithTheirConnection)
{
    // The first round deletes the connection with its tables still attached. The second resets it
    // first, which removes the tables but leaves the connection's handle valid.
    for (bool bReset : {false, true}) {
        CCONNECTION *c = Make();
        const std::uint32_t h = c->Handle();
        std::uint32_t tables[3];
        for (std::uint32_t &t : tables) {
            // All three tables have the same path and still count as three, so the connection does
            // not merge them.
            auto *p = VukNewObject<CTABLE>(c, (folder_ + "/t.dbf").c_str(), "", 1, 1, 0, 1, 0);
            ASSERT_NE(p, nullptr);
            // Only the number is kept, because p points to a destroyed object once the connection
            // has let its tables go.
            t = p->Handle();
            ASSERT_TRUE(VukValidateTableHandle(t));
        }
        EXPECT_EQ(c->tables.Count(), 3);
        if (bReset) {
            EXPECT_EQ(c->Reset(), 0u);
            EXPECT_EQ(c->tables.Count(), 0);
            EXPECT_EQ(c->stLastExchange.aucRequestHeader[3], 50) << "then set command 50";
            EXPECT_TRUE(VukValidateConnectionHandle(h));
        }
        VukDeleteObject(c);
        EXPECT_FALSE(VukValidateConnectionHandle(h));
        // A table handle kept past its connection is refused, never a
        // table whose connection is gone.
        for (std::uint32_t t : tables) {
            // Cleared for each handle, so the code read below comes from this check and not from
            // the one before.
            JexClearLastError();
            EXPECT_FALSE(VukValidateTableHandle(t));
            // Only the low 16 bits are compared with the code; whatever stands above them is
            // ignored.
            EXPECT_EQ(VukGetLastErrorValue() & 0xFFFF, 5018u);
        }
    }
}

} // namespace
