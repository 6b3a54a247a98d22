// The manager side of the service control manager over the registry store,
// and the dispatcher's refusal outside the manager.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/lasterror.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "support/server_process.h"

namespace {
// Fills the table entry with a valid function pointer; the dispatcher is expected to refuse.
void NoMain(int, char **) {}
} // namespace

// Takes one service through its whole life without starting a process. The steps depend on each
// other: the later ones use the handle and the settings the earlier ones left.
TEST(Scm, CreateOpenChangeDeleteAndQueryWithoutProcess)
{
    std::string dir = jextest::MakeTempFolder("jexscm");
    // Both variables are set before the manager is opened, so that the service database and run
    // folder lie in the temporary folder.
    setenv("JEX_REGISTRY", (dir + "/reg").c_str(), 1);
    setenv("JEX_RUN", (dir + "/run").c_str(), 1);
    plat::ScHandle m = plat::OpenSCManager();
    ASSERT_NE(m, 0u);
    EXPECT_EQ(plat::OpenService(m, "Svc1"), 0u);
    EXPECT_EQ(plat::GetLastError(), plat::kErrServiceDoesNotExist);
    plat::ScHandle s = plat::CreateService(m, "Svc1", "Service One", plat::kServiceDemandStart, "/bin/true");
    ASSERT_NE(s, 0u);
    EXPECT_EQ(plat::CreateService(m, "Svc1", "again", plat::kServiceDemandStart, "/bin/true"), 0u);
    EXPECT_EQ(plat::GetLastError(), plat::kErrServiceExists);
    std::string image;
    // A service is a key below Services, so its settings can be checked through the registry
    // readers.
    EXPECT_TRUE(plat::RegReadString("SYSTEM\\CurrentControlSet\\Services\\Svc1", "ImagePath", &image));
    EXPECT_EQ(image, "/bin/true");
    std::uint32_t type = 0;
    EXPECT_TRUE(plat::RegReadDword("SYSTEM\\CurrentControlSet\\Services\\Svc1", "Type", &type));
    EXPECT_EQ(type, plat::kServiceWin32OwnProcess);

    plat::ServiceStatus st;
    ASSERT_TRUE(plat::QueryServiceStatus(s, &st));
    EXPECT_EQ(st.currentState, plat::kServiceStopped);
    EXPECT_FALSE(plat::ControlService(s, plat::kServiceControlStop, &st));
    EXPECT_EQ(plat::GetLastError(), plat::kErrServiceNotActive);

    ASSERT_TRUE(plat::ChangeServiceConfig(s, plat::kServiceDisabled, "", ""));
    // The disabled start type must be refused before /bin/true is launched.
    EXPECT_FALSE(plat::StartService(s, {}));
    EXPECT_EQ(plat::GetLastError(), plat::kErrServiceDisabled);

    // A service key with a subkey (its Configuration) is deleted whole.
    plat::RegKey k = 0;
    ASSERT_EQ(plat::RegCreateKeyEx(plat::kHkeyLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Svc1\\Configuration",
                                   0, plat::kKeyAllAccess, &k, nullptr), 0u);
    plat::RegCloseKey(k);
    EXPECT_TRUE(plat::DeleteService(s));
    // The handle is still open after the first deletion, so the second call has something to work
    // on and must report the pending deletion, not a missing service.
    EXPECT_FALSE(plat::DeleteService(s));
    EXPECT_EQ(plat::GetLastError(), plat::kErrServiceMarkedForDelete);
    plat::CloseServiceHandle(s);
    EXPECT_EQ(plat::OpenService(m, "Svc1"), 0u);
    plat::CloseServiceHandle(m);
    jextest::RemoveTree(dir);
}

TEST(Scm, DispatcherRefusesOutsideTheManager)
{
    // Cleared in case the environment of the test run carries it, as the refusal is expected when
    // it is absent.
    unsetenv("JEX_SCM_SERVICE");
    // A pair of null pointers ends the table, which is passed without a length.
    const plat::ServiceTableEntry table[] = {{"Kestralon", NoMain}, {nullptr, nullptr}};
    EXPECT_FALSE(plat::StartServiceCtrlDispatcher(table));
    EXPECT_EQ(plat::GetLastError(), plat::kErrFailedServiceControllerConnect);
    EXPECT_EQ(plat::RegisterServiceCtrlHandler("Kestralon", nullptr), 0u);
    EXPECT_EQ(plat::GetLastError(), plat::kErrFailedServiceControllerConnect);
}
