// Name registration recorded in the registry store.
#include "platform/netreg.h"
#include "platform/lasterror.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include "platform_test_util.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace plat;

// JEX_REGISTRY points the registry store at a temporary folder, so each test starts with no
// records and leaves the machine's own store alone.
class NetReg : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(store_.Made());
        root_ = store_.path();
    }
    plattest::EnvTempFolder store_{"netreg_test", "JEX_REGISTRY"};
    std::string root_;
};

constexpr const char *kGuid = "{A0806342-1AD1-11D0-BBC4-0020AF38EBA8}";

TEST_F(NetReg, RegisterAndWithdrawLeaveARecordAnAdministratorCanRead)
{
    // Eight values are given and the other eight are zero; the comparison below covers all 16, so
    // the trailing zeros must be stored as well.
    const std::uint8_t addr[16] = {2, 0, 0x18, 0x6E, 127, 0, 0, 1};
    ASSERT_EQ(NetRegAddServiceType("JEX_HOST_NT", kGuid, 1915), 0u);
    ASSERT_EQ(NetRegRegisterService("JEX_HOST_NT", kGuid, "Kestralon Database Server", addr, sizeof addr), 0u);
    std::uint32_t sap = 0;
    std::string guid;
    // Looked up in lower case although added in upper case: type names match without case.
    EXPECT_TRUE(NetRegHasServiceType("jex_host_nt", &sap));
    EXPECT_EQ(sap, 1915u);
    EXPECT_TRUE(NetRegIsRegistered("JEX_HOST_NT", &guid));
    EXPECT_EQ(guid, kGuid);
    std::string comment;
    // Reads the record through the registry calls, not the registration calls, since the key and
    // value names are what an administrator sees.
    EXPECT_TRUE(RegReadString(std::string(kNetRegKey) + "\\Services\\JEX_HOST_NT", "Comment", &comment));
    EXPECT_EQ(comment, "Kestralon Database Server");
    RegKey k = 0;
    ASSERT_EQ(RegOpenKeyEx(kHkeyLocalMachine, std::string(kNetRegKey) + "\\Services\\JEX_HOST_NT", 0, kKeyRead, &k),
              0u);
    std::uint8_t back[32] = {};
    // The size goes in as the room in the buffer, 32, and comes back as the stored length, 16.
    std::uint32_t type = 0, size = sizeof back;
    EXPECT_EQ(RegQueryValueEx(k, "Address", &type, back, &size), 0u);
    RegCloseKey(k);
    EXPECT_EQ(type, kRegBinary);
    ASSERT_EQ(size, 16u);
    EXPECT_EQ(0, std::memcmp(back, addr, 16));

    EXPECT_EQ(NetRegDeregisterService("JEX_HOST_NT"), 0u);
    EXPECT_FALSE(NetRegIsRegistered("JEX_HOST_NT", nullptr));
    EXPECT_EQ(NetRegDeleteServiceType("JEX_HOST_NT"), 0u);
    EXPECT_FALSE(NetRegHasServiceType("JEX_HOST_NT", nullptr));
    // Withdrawing twice reports the missing record.
    EXPECT_EQ(NetRegDeregisterService("JEX_HOST_NT"), kErrFileNotFound);
    EXPECT_EQ(NetRegDeleteServiceType("JEX_HOST_NT"), kErrFileNotFound);
}

TEST_F(NetReg, NamesThatWouldLeaveTheirKeyAreRefused)
{
    // Names become parts of a key, and keys are folders in the store, so separators and dot names
    // could lead to another record.
    for (const char *bad : {"", ".", "..", "a\\b", "a/b", "x\ny"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(NetRegAddServiceType(bad, kGuid, 1), kErrInvalidParameter);
        EXPECT_EQ(NetRegRegisterService(bad, kGuid, "c", nullptr, 0), kErrInvalidParameter);
        EXPECT_EQ(GetLastError(), kErrInvalidParameter);
    }
    // The name is valid here, so the length of 129 bytes is the reason for the refusal.
    std::uint8_t big[129] = {};
    EXPECT_EQ(NetRegRegisterService("ok", kGuid, "c", big, sizeof big), kErrInvalidParameter);
    // Looks at the store on disk: the refused call must not leave a half-made key behind.
    EXPECT_FALSE(fs::exists(root_ + "/HKLM/SOFTWARE/Kestralon/Name Registration/Services/ok"));
}

} // namespace
