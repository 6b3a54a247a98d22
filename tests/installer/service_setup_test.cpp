// Service registration, removal and the registry file import against the
// service-manager emulation in a temporary registry.
#include "installer_test_util.h"

#include "installer/config_values.h"
#include "installer/service_setup.h"
#include "platform/registry.h"
#include "platform/scm.h"

using namespace insttest;

namespace {

// Relative to the local machine root. The emulation keeps the same path as folders under reg/HKLM,
// which is where the later tests block or look for it on disk.
const char kSvcKey[] = "SYSTEM\\CurrentControlSet\\Services\\Kestralon";

std::uint32_t Dword(const char *key, const char *name)
{
    // The result of the read is dropped, so a missing value comes back as this all-ones start
    // value. The removal check below relies on that, and a stored 0xFFFFFFFF could not be told
    // apart from it.
    std::uint32_t v = 0xFFFFFFFFu;
    plat::RegReadDword(key, name, &v);
    return v;
}

std::string Text(const char *key, const char *name)
{
    // A missing value reads as the empty string, the same as a value stored empty.
    std::string s;
    plat::RegReadString(key, name, &s);
    return s;
}

} // namespace

TEST(ServiceSetup, RegisterWritesEntryEventSourceAndDefaultsAndReregisterUpdates)
{
    // Must come before the paths, which are built from its base folder. Destruction runs in
    // reverse, so the message box handler is put back before the environment is restored and the
    // folder removed.
    TempMachine m;
    BoxCapture boxes;
    const std::string exe1 = m.base + "/jex1", exe2 = m.base + "/jex2";
    // One byte is enough, because registration with start flag 0 needs the file to exist but never
    // runs it.
    WriteText(exe1, "x");
    WriteText(exe2, "x");
    // Start flag 0: on demand, and not started.
    ASSERT_EQ(SetupRegisterServer(exe1, 1, 0, 0, m.base + "/nosource"), 1) << boxes.Texts();
    // Windows service numbers: 3 is start on demand, and the 2 expected after the second
    // registration is automatic start.
    EXPECT_EQ(Dword(kSvcKey, "Start"), 3u);
    EXPECT_EQ(Dword(kSvcKey, "Type"), 0x10u);
    EXPECT_EQ(Dword(kSvcKey, "ErrorControl"), 1u);
    EXPECT_EQ(Text(kSvcKey, "ImagePath"), exe1);
    EXPECT_EQ(Text(kSvcKey, "DisplayName"), "Kestralon Database Server");
    EXPECT_EQ(Text(kSvcKey, "ObjectName"), "LocalSystem");
    EXPECT_EQ(plat::ServiceProcessId("Kestralon"), 0);
    const char *ev = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Kestralon";
    EXPECT_EQ(Text(ev, "EventMessageFile"), exe1);
    EXPECT_EQ(Dword(ev, "TypesSupported"), 7u);
    // The source folder passed above is never created, so these values have to appear without it.
    EXPECT_EQ(Dword(CFGV_CONFIGURATION_KEY, "CONNECTIONS"), 20u);
    EXPECT_EQ(Dword(CFGV_CONFIGURATION_KEY, "FLUSH_FREQUENCY"), 600000u);

    // Over the existing entry: path and start type change, no failure.
    plat::RegKey k = 0;
    // The dependency value is deleted first, so that finding it after the next call proves that
    // call wrote it and it is not left over from the first registration.
    ASSERT_EQ(plat::RegOpenKeyEx(plat::kHkeyLocalMachine, kSvcKey, 0, plat::kKeyAllAccess, &k), 0u);
    plat::RegDeleteValue(k, "DependOnService");
    plat::RegCloseKey(k);
    ASSERT_EQ(SetupCreateService(exe2, 1), 1) << boxes.Texts();
    EXPECT_EQ(Dword(kSvcKey, "Start"), 2u);
    EXPECT_EQ(Text(kSvcKey, "ImagePath"), exe2);
    std::uint32_t type = 0, size = 0;
    ASSERT_EQ(plat::RegOpenKeyEx(plat::kHkeyLocalMachine, kSvcKey, 0, plat::kKeyRead, &k), 0u);
    // With no data buffer the query yields only type and size, which is all the multi-string check
    // needs.
    EXPECT_EQ(plat::RegQueryValueEx(k, "DependOnService", &type, nullptr, &size), 0u);
    plat::RegCloseKey(k);
    EXPECT_EQ(type, plat::kRegMultiSz);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts();

    // Removal takes the entry and the event source away; again is silent.
    EXPECT_EQ(SetupRegisterServer(exe2, 0, 0, 0, ""), 1);
    // The second removal finds nothing and must still return 1.
    EXPECT_EQ(SetupRegisterServer(exe2, 0, 0, 0, ""), 1);
    EXPECT_EQ(Dword(kSvcKey, "Start"), 0xFFFFFFFFu);
    EXPECT_EQ(Text(ev, "EventMessageFile"), "");
    EXPECT_EQ(SetupIsServiceRunning(1), 0);
    // Stopping a service that is no longer registered counts as success too.
    EXPECT_EQ(SetupStopService(0, 1), 1);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts();
}

TEST(ServiceSetup, MissingExecutableAndBlockedKeysGiveTheirMessages)
{
    TempMachine m;
    struct Case {
        const char *what;
        const char *blockFile; // a file where a key folder would go (relative to reg/HKLM)
        bool missingExe;
        const char *wantText;
    } cases[] = {
        {"no executable", nullptr, true,
         "Specified service exectuable does not exist.  Contact Kestralon technical support.\n\nError Code 10"},
        {"configuration key blocked", "SYSTEM/CurrentControlSet/Services/Kestralon", false,
         "Error creating/opening congifuration registry key.  You must have Administrator privileges to install "
         "Kestralon Database Server.\n\nError Code 40"},
        {"event log blocked", "SYSTEM/CurrentControlSet/Services/EventLog", false,
         "Error creating event log registry key.  You must have Administrator privileges to install Kestralon "
         "Database Server.\n\nError Code 30"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one registry, so keys or a blocking file from the previous case would
        // otherwise decide this one.
        jextest::RemoveTree(m.base + "/reg/HKLM/SYSTEM");
        const std::string exe = m.base + "/jex";
        if (c.missingExe)
            ::unlink(exe.c_str());
        else
            WriteText(exe, "x");
        if (c.blockFile) {
            std::string path = m.base + "/reg/HKLM/" + c.blockFile;
            ASSERT_EQ(::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str()), 0);
            // Keys are folders here, so a plain file of the same name stops the key from being
            // created. Unlike permission bits, this also works when the tests run as root.
            WriteText(path, "in the way");
        }
        BoxCapture boxes;
        EXPECT_EQ(SetupRegisterServer(exe, 1, 0, 0, ""), 0);
        // Fatal, because the next lines index the first box.
        ASSERT_FALSE(boxes.boxes.empty());
        EXPECT_EQ(boxes.boxes[0].text, c.wantText);
        EXPECT_EQ(boxes.boxes[0].caption, "Service Installation error");
    }
}

TEST(ServiceSetup, RegistryFileImportStaysInsideTheServiceKey)
{
    TempMachine m;
    struct Case {
        const char *what;
        const char *text;
        bool accepted;
    } cases[] = {
        {"configuration values", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kestralon\\"
                                 "Configuration]\n\"THREADS\"=dword:0000000c\n\"TPS_LOGS\"=\"a \\\"b\\\"\"\n",
         true},
        {"another key", "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Other]\n\"X\"=dword:1\n", false},
        {"a key that only starts alike",
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KestralonX]\n\"X\"=dword:1\n", false},
        {"another root", "[HKEY_CURRENT_USER\\SYSTEM\\CurrentControlSet\\Services\\Kestralon]\n\"X\"=dword:1\n",
         false},
        {"good lines then a bad section", "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kestralon]\n"
                                          "\"Y\"=dword:1\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"X\"=dword:1\n",
         false},
        {"a malformed line", "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kestralon]\nY=1\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        jextest::RemoveTree(m.base + "/reg/HKLM/SYSTEM");
        WriteText(m.base + "/JEX_CFG.Reg", c.text);
        // The import returns 0 on success, whereas the registration calls return 1.
        EXPECT_EQ(SetupImportRegFile(m.base + "/JEX_CFG.Reg") == 0, c.accepted);
        if (c.accepted) {
            // The file's dword digits are hexadecimal: 0000000c is 12.
            EXPECT_EQ(Dword(CFGV_CONFIGURATION_KEY, "THREADS"), 12u);
            EXPECT_EQ(Text(CFGV_CONFIGURATION_KEY, "TPS_LOGS"), "a \"b\"");
        } else {
            // Nothing was written.
            struct stat st;
            // Not even the key folder may exist. In the case with good lines before a bad section,
            // "Y" is valid on its own, so the import has to judge the whole file before its first
            // write.
            EXPECT_NE(::stat((m.base + "/reg/HKLM/SYSTEM").c_str(), &st), 0);
            EXPECT_NE(::stat((m.base + "/reg/HKLM/SOFTWARE").c_str(), &st), 0);
        }
    }
}
