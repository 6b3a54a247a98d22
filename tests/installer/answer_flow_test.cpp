// The answer file written by the cost-finalize action, the install flow's
// choice between answers and wizard pages, and the custom actions.
#include "installer_test_util.h"

#include <fcntl.h>
#include <map>

#include "installer/answer_file.h"
#include "installer/install_flow.h"
#include "installer/msi.h"
#include "platform/dynlib.h"
#include "platform/ini.h"
#include "platform/registry.h"
#include "platform/scm.h"

using namespace insttest;

namespace {

// Runs the installer code against fake sessions and temporary machines, then checks the Setup.ini,
// registry values, return codes and messages that result. TestSession backs an installer handle
// with a map: the handle is the address of header, whose callback and context pointer lead Get
// back to props. Because header keeps the address of its own session, a session has to stay where
// it was built. The first tests call the cost-finalize action and the install flow directly, with
// a page function in place of the wizard, while the CustomActions fixture looks the actions up by
// name in the loaded library and captures what they print.
struct TestSession {
    MSI_SESSION header{MSI_SESSION_MAGIC, &Get, this};
    std::map<std::string, std::string> props;
    MSIHANDLE Handle() { return reinterpret_cast<MSIHANDLE>(&header); }
    static std::uint32_t Get(const MSI_SESSION *p, const char *name, char *buf, std::uint32_t *size)
    {
        const auto *s = static_cast<const TestSession *>(p->pvContext);
        auto it = s->props.find(name);
        // An unset property reads as an empty one and still succeeds, so the code under test
        // cannot tell the two apart.
        std::string v = it == s->props.end() ? "" : it->second;
        // On entry size is the buffer's room including the terminator, and must be at least 1; on
        // return it is the value's full length. "French Can" with a size of 4 yields "Fre", a size
        // of 10 and MSI_ERROR_MORE_DATA.
        std::size_t n = std::min<std::size_t>(v.size(), *size - 1);
        std::memcpy(buf, v.data(), n);
        buf[n] = 0;
        *size = std::uint32_t(v.size());
        return n < v.size() ? MSI_ERROR_MORE_DATA : MSI_ERROR_SUCCESS;
    }
};

} // namespace

TEST(AnswerFile, CostFinalizeWritesTheAnswersOfThePropertiesThatAreSet)
{
    TempMachine m;
    TestSession s;
    // The test does not create this folder itself; the action has to make it before it can write
    // the answer file there.
    const std::string target = m.base + "/opt/two/levels";
    s.props = {{"KESTRALON_TARGETDIR", target}, {"UILevel", "5"}, {"ProductName", "Kestralon"},
               {"INST_SRC_DIR", "/src/"}, {"ANSI_LANGUAGE", "French Can"}, {"OEM_LANGUAGE", ""},
               {"AUTOMATIC_STARTUP", "0"}};
    BoxCapture boxes;
    ASSERT_EQ(SetupAfterCostFinalize(s.Handle()), 0u);
    const std::string ini = target + "/Setup.ini";
    // The path is stored with a slash added at its end, although the property had none.
    EXPECT_EQ(Ini(ini, "Silent_Install", "APPLICATION_PATH"), target + "/");
    EXPECT_EQ(Ini(ini, "Install_Action", "UILevel"), "5");
    EXPECT_EQ(Ini(ini, "Install_Action", "ProductName"), "Kestralon");
    EXPECT_EQ(Ini(ini, "Install_Action", "SourceDir"), "/src/");
    EXPECT_EQ(Ini(ini, "Silent_Install", "ANSI_LANGUAGE"), "French Can");
    EXPECT_EQ(Ini(ini, "Silent_Install", "AUTOMATIC_STARTUP"), "0");
    // Empty or unset properties give no key, so their page will be shown.
    EXPECT_EQ(Ini(ini, "Silent_Install", "OEM_LANGUAGE"), "<absent>");
    EXPECT_EQ(Ini(ini, "Install_Action", "ServerType"), "<absent>");
    // No server file is in the target yet, so there are no old collation names to record.
    EXPECT_EQ(Ini(ini, "Install_Action", "OldValuseExist"), "0");
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts();

    // Upgrading over a stamped server records its collation names.
    WriteAll(target + "/jex", MakeImage({}));
    WriteAll(target + "/OEMTAB.CHR", MakeChrFile(false, {{1, "CP850", ReverseTables()}}));
    // Stamping needs both files in place, as it takes the OEM name from the call together with the
    // table file just written.
    ASSERT_EQ(SetupStampServer(target + "/jex", "CP850", target + "/OEMTAB.CHR", "ENG", ""), 1) << boxes.Texts();
    // Same session and same target as before: only the stamped server makes the flag change from 0
    // to 1.
    ASSERT_EQ(SetupAfterCostFinalize(s.Handle()), 0u);
    EXPECT_EQ(Ini(ini, "Install_Action", "OldValuseExist"), "1");
    EXPECT_EQ(Ini(ini, "OldValues", "OldANSILanguage"), "ENG");
    EXPECT_EQ(Ini(ini, "OldValues", "OldOEMLanguage"), "CP850");
}

TEST(AnswerFile, CostFinalizeRefusesTargetsItCannotUse)
{
    TempMachine m;
    // A plain file, so the last case's folder below it cannot be created.
    WriteText(m.base + "/afile", "x");
    struct Case {
        const char *what;
        std::string target;
    } cases[] = {
        {"no target", ""},
        {"a network path", "//server/share/kestralon"},
        {"a network path, Windows form", "\\\\server\\share"},
        {"a file in the way", m.base + "/afile/sub"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestSession s;
        s.props = {{"KESTRALON_TARGETDIR", c.target}, {"UILevel", "2"}};
        EXPECT_EQ(SetupAfterCostFinalize(s.Handle()), 1603u);
    }
}

TEST(InstallFlow, PagesAreShownOnlyForMissingAnswers)
{
    // An answer of 0 for the startup counts as given, while 2 asks for page 131. The last case
    // leaves out the startup answer as well, yet page 133 comes first and cancelling it ends the
    // flow.
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> answers; // [Silent_Install]
        bool hasOem;
        std::vector<int> pageAnswers;   // per page shown: 1 Next, 0 Cancel, -1 Back
        std::vector<int> wantPages;
        bool wantOk;
    } cases[] = {
        {"all answered: no page", {{"AUTOMATIC_STARTUP", "0"}, {"ANSI_LANGUAGE", "ENU"}, {"OEM_LANGUAGE", "CP850"}},
         true, {}, {}, true},
        {"startup 2 shows the startup page",
         {{"AUTOMATIC_STARTUP", "2"}, {"ANSI_LANGUAGE", "ENU"}, {"OEM_LANGUAGE", "CP850"}}, true, {1}, {131}, true},
        {"no OEM block: no OEM page", {{"AUTOMATIC_STARTUP", "0"}}, false, {1}, {133}, true},
        {"missing ANSI and OEM", {{"AUTOMATIC_STARTUP", "0"}}, true, {1, 1}, {133, 132}, true},
        {"Back from the OEM page shows the ANSI page again", {{"AUTOMATIC_STARTUP", "0"}}, true, {1, -1, 1, 1}, {133, 132, 133, 132}, true},
        {"cancelled ANSI page ends the install", {{"OEM_LANGUAGE", "CP850"}}, true, {0}, {133}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new machine for each case: the cancelled case expects no ImagePath, which an earlier
        // successful case would have left behind.
        TempMachine m;
        // Ends in a slash because the file names are appended to it directly.
        const std::string t = m.base + "/t/";
        ::mkdir(t.c_str(), 0755);
        // The second layout gives a server image without the OEM block, so page 132 must stay away
        // even though its answer is missing.
        WriteAll(t + "jex", MakeImage(c.hasOem ? ImageLayout{} : ImageLayout{16384, 5000, 0, true}));
        WriteAll(t + "OEMTAB.CHR", MakeChrFile(false, {{1, "CP850", ReverseTables()}}));
        for (const auto &kv : c.answers) plat::WritePrivateProfileString("Silent_Install", kv.first, kv.second, t + "Setup.ini");
        plat::WritePrivateProfileString("Install_Action", "UILevel", "5", t + "Setup.ini");
        std::vector<int> shown;
        std::size_t next = 0;
        // Stands in for the wizard: it notes the page, fills in the state as a user would and
        // returns the button.
        SetupSetPageFunction([&](int page, SETUP_INSTALL_STATE &st) {
            shown.push_back(page);
            // When the list runs out the answer is Cancel, so an unexpected extra page ends the
            // flow instead of repeating without end.
            int a = next < c.pageAnswers.size() ? c.pageAnswers[next++] : 0;
            if (a == 0) {
                st.sAnsiName.clear();
                st.sOemName.clear();
            } else if (page == 133) {
                st.sAnsiName = c.hasOem ? "ENU" : "Engl(Amer)";
            } else if (page == 131) {
                st.iStartup = 0;
            } else if (page == 132) {
                // Filled in on Back too, so the flow has to go by the returned button. For {1, -1,
                // 1, 1} that means 133 Next, 132 Back, 133 Next, 132 Next.
                st.sOemName = "CP850";
            }
            return a;
        });
        BoxCapture boxes;
        // Starts at -1 so that the check for 0 below proves the flow has set it.
        int type = 1, start = -1;
        bool ok = SetupInstallService(t, t, &type, &start);
        // The function holds references to this round's locals, so it must be removed before they
        // go out of scope.
        SetupSetPageFunction(nullptr);
        EXPECT_EQ(ok, c.wantOk) << boxes.Texts();
        EXPECT_EQ(shown, c.wantPages);
        std::string image;
        // The read succeeds only if the service was registered, so this also checks that a
        // cancelled install registers nothing.
        EXPECT_EQ(plat::RegReadString("SYSTEM\\CurrentControlSet\\Services\\Kestralon", "ImagePath", &image), c.wantOk);
        if (c.wantOk) {
            EXPECT_EQ(image, t + "jex");
        }
        EXPECT_EQ(start, 0); // never automatic here: nothing was started
    }
}

TEST(InstallFlow, OldValuesReplaceTheAnswersAndThePages)
{
    TempMachine m;
    const std::string t = m.base + "/t/";
    ::mkdir(t.c_str(), 0755);
    WriteAll(t + "jex", MakeImage({}));
    WriteAll(t + "OEMTAB.CHR", MakeChrFile(false, {{1, "CP850", ReverseTables()}}));
    // Only the startup is answered, and no page function is set: both collation names have to come
    // from the existing values.
    plat::WritePrivateProfileString("Silent_Install", "AUTOMATIC_STARTUP", "0", t + "Setup.ini");
    ASSERT_TRUE(SetupSetExistingValues("", "", "ENG", "CP850", ""));
    BoxCapture boxes;
    int type = 1, start = -1;
    EXPECT_TRUE(SetupInstallService(t, t, &type, &start)) << boxes.Texts();
    // The old values outlive this test within the process; without the reset they would answer for
    // later installs as well.
    SetupOldValues() = SETUP_OLD_VALUES();
    bool hasOem = false;
    std::string oem, ansi;
    // Reads the names back out of the server file, which shows that they were stamped and not
    // merely accepted.
    ASSERT_EQ(SetupReadOldOemName(t + "jex", true, &hasOem, &oem, &ansi), 1);
    EXPECT_EQ(ansi, "ENG");
    EXPECT_EQ(oem, "CP850");
}

// The custom actions, loaded as the installer host loads them.
class CustomActions : public ::testing::Test {
protected:
    void SetUp() override
    {
        lib_ = plat::LoadLibrary(JEX_ACTION_LIB);
        ASSERT_NE(lib_, nullptr) << plat::DynLibLastErrorText();
    }
    void TearDown() override { plat::FreeLibrary(lib_); }
    // Calls one action with descriptor 2 pointed at a file, and leaves the text of that run alone
    // in stderr_, since the file is emptied each time.
    std::uint32_t Run(const char *name, TestSession &s)
    {
        using Fn = std::uint32_t (*)(MSIHANDLE);
        auto fn = reinterpret_cast<Fn>(plat::GetProcAddress(lib_, name));
        // An EXPECT, because gtest's fatal ASSERT cannot be used in a function that returns a
        // value. The call below is skipped for a null pointer, and the code returned then matches
        // no expected result.
        EXPECT_NE(fn, nullptr) << name;
        // The library's boxes go to stderr without a window program.
        fflush(stderr);
        int saved = ::dup(2);
        std::string file = m_.base + "/stderr.txt";
        int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        ::dup2(fd, 2);
        ::close(fd);
        std::uint32_t rc = fn ? fn(s.Handle()) : 0xFFFFFFFFu;
        // Must come before descriptor 2 is put back, or text still buffered would go to the real
        // stderr and be missing from the file.
        fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        Bytes b = ReadAll(file);
        stderr_.assign(b.begin(), b.end());
        return rc;
    }
    TempMachine m_;
    plat::ModuleHandle lib_ = nullptr;
    std::string stderr_;
};

TEST_F(CustomActions, InstallWithoutUiLevelOrLibraryFails)
{
    const std::string t = m_.base + "/t";
    ::mkdir(t.c_str(), 0755);
    TestSession s;
    s.props["CustomActionData"] = t;
    // The folder exists but has no Setup.ini yet, so the action stops before it looks for the
    // library.
    EXPECT_EQ(Run("InstallService", s), 1603u);
    EXPECT_NE(stderr_.find("Missing initialization file.\n\n\t" + t + "/Setup.ini"), std::string::npos) << stderr_;

    // Quiet: the missing library fails without a box.
    plat::WritePrivateProfileString("Install_Action", "UILevel", "2", t + "/Setup.ini");
    // The folder holds no svcsetup.so in any of these runs; only the UILevel in Setup.ini decides
    // whether a box reports it.
    EXPECT_EQ(Run("InstallService", s), 1603u);
    EXPECT_EQ(stderr_.find("Unable to load"), std::string::npos) << stderr_;
    // Interactive: it says so.
    plat::WritePrivateProfileString("Install_Action", "UILevel", "5", t + "/Setup.ini");
    EXPECT_EQ(Run("InstallService", s), 1603u);
    EXPECT_NE(stderr_.find("Unable to load Kestralon Install Library:\n\n" + t + "/svcsetup.so"), std::string::npos)
        << stderr_;
    // Setup.ini is still in the folder, but without the path the action has no way to it.
    s.props["CustomActionData"] = "";
    EXPECT_EQ(Run("InstallService", s), 1603u);
}

TEST_F(CustomActions, RollbackAndUninstallRemoveTheAnswerFile)
{
    const std::string t = m_.base + "/t";
    ::mkdir(t.c_str(), 0755);
    TestSession s;
    // Empty data: Rollback answers 1626 and touches nothing.
    WriteText(t + "/Setup.ini", "[Install_Action]\nUILevel=2\n");
    // The property was never set, which the session reports as empty data.
    EXPECT_EQ(Run("Rollback", s), 1626u);
    struct stat st;
    // A stat result of 0 means the file is still there; the checks after the real runs expect a
    // failure instead.
    EXPECT_EQ(::stat((t + "/Setup.ini").c_str(), &st), 0);
    s.props["CustomActionData"] = t;
    EXPECT_EQ(Run("Rollback", s), 0u);
    EXPECT_NE(::stat((t + "/Setup.ini").c_str(), &st), 0);
    // Uninstall deletes it even without the install library.
    WriteText(t + "/Setup.ini", "[Install_Action]\nUILevel=2\n");
    EXPECT_EQ(Run("Uninstall", s), 0u);
    EXPECT_NE(::stat((t + "/Setup.ini").c_str(), &st), 0);
    s.props["CustomActionData"] = "";
    // Without a path Uninstall reports the problem but still returns success, unlike Rollback,
    // which answers 1626 for the same input.
    EXPECT_EQ(Run("Uninstall", s), 0u);
    EXPECT_NE(stderr_.find("Invalid path for svcsetup.DLL"), std::string::npos) << stderr_;
}
