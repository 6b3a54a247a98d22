// The argument checks of the management calls, on an in-memory server:
// each bad argument answers its code and names its parameter before any
// request is sent; the user list asks again with the caller's own text when
// the normalised name is not open; the lock owner's outputs are set before
// the request.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_mgmt_requests.h"
#include "served_connection.h"

namespace {

class MgmtHelpers : public ServedEngineConnection {
protected:
    // The code and the detail text of the last error.
    static std::string Detail()
    {
        // A std::string must not be built from a null pointer, so a missing text becomes an empty
        // one and the comparisons below fail normally instead of crashing.
        const char *p = VukGetLastErrorText();
        return p ? p : "";
    }
};

TEST_F(MgmtHelpers, EachBadArgumentNamesItsParameterAndSendsNothing)
{
    std::uint8_t buf[300];
    // The cases share these variables by reference, so the table relies on a refused call leaving
    // them alone: if zero were overwritten, the later cases that expect 5005 would no longer pass
    // a 0.
    std::uint16_t zero = 0, size = 132, count = 4, type = 0;
    // The two lengths are chosen to be refused, 300 characters as a table name (5020) and 50 as a
    // user name (5100).
    const std::string longName(300, 'n'), longUser(50, 'u');
    struct Case {
        const char *name;
        // Wrapped in a function so that the call runs inside the loop, after the old error is
        // planted and the request counter is read.
        std::function<std::uint32_t()> call;
        std::uint32_t code;
        const char *text;
    };
    // The codes follow the kind of mistake: 5024 for a null connection, 5021 for a null pointer,
    // 5005 for a size or count of 0, 5020 for an unusable table name and 5100 for an unusable user
    // name. Parameters are numbered from 1, the connection being the first. The order of the
    // checks counts too: in "users size 0" both the count and the size are 0, and the answer is
    // Parameter 5, so the size is looked at before the count.
    std::vector<Case> cases = {
        {"no connection", [&] { return VukMgGetCommStats(nullptr, buf, &size); }, 5024, "Parameter 1"},
        {"stats size", [&] { return VukMgGetCommStats(c_, buf, nullptr); }, 5021, "Parameter 3"},
        {"stats buffer", [&] { return VukMgGetCommStats(c_, nullptr, &size); }, 5021, "Parameter 2"},
        {"stats size 0", [&] { return VukMgGetCommStats(c_, buf, &zero); }, 5005, "Parameter 3"},
        {"activity buffer", [&] { return VukMgGetActivityInfo(c_, nullptr, &size); }, 5021, "Parameter 2"},
        {"install size 0", [&] { return VukMgGetInstallInfo(c_, buf, &zero); }, 5005, "Parameter 3"},
        {"config memory size", [&] { return VukMgGetConfigInfo(c_, buf, &size, buf, nullptr); }, 5021, "Parameter 5"},
        {"config size 0", [&] { return VukMgGetConfigInfo(c_, buf, &zero, buf, &size); }, 5005, "Parameter 3"},
        {"config memory 0", [&] { return VukMgGetConfigInfo(c_, buf, &size, buf, &zero); }, 5005, "Parameter 5"},
        {"reset no connection", [&] { return VukMgResetCommStats(nullptr); }, 5024, "Parameter 1"},
        {"dump no connection", [&] { return VukMgDumpInternalTables(nullptr); }, 5024, "Parameter 1"},
        {"users array", [&] { return VukMgGetUserNames(c_, nullptr, nullptr, &count, &size); }, 5021, "Parameter 3"},
        {"users count", [&] { return VukMgGetUserNames(c_, nullptr, buf, nullptr, &size); }, 5021, "Parameter 4"},
        {"users size", [&] { return VukMgGetUserNames(c_, nullptr, buf, &count, nullptr); }, 5021, "Parameter 5"},
        {"users size 0", [&] { return VukMgGetUserNames(c_, nullptr, buf, &zero, &zero); }, 5005, "Parameter 5"},
        {"users count 0", [&] { return VukMgGetUserNames(c_, nullptr, buf, &zero, &size); }, 5005, "Parameter 4"},
        {"users empty file", [&] { return VukMgGetUserNames(c_, "", buf, &count, &size); }, 5020, "Parameter 2"},
        {"users long file", [&] { return VukMgGetUserNames(c_, longName.c_str(), buf, &count, &size); }, 5020,
         "Parameter 2"},
        {"tables array", [&] { return VukMgGetOpenTables(c_, nullptr, 0, nullptr, &count, &size); }, 5021,
         "Parameter 4"},
        {"tables size 0", [&] { return VukMgGetOpenTables(c_, nullptr, 0, buf, &count, &zero); }, 5005, "Parameter 6"},
        {"tables long user", [&] { return VukMgGetOpenTables(c_, longUser.c_str(), 0, buf, &count, &size); }, 5100,
         "Parameter 2"},
        {"tables empty user", [&] { return VukMgGetOpenTables(c_, "", 0, buf, &count, &size); }, 5100, "Parameter 2"},
        {"indexes count", [&] { return VukMgGetOpenIndexes(c_, nullptr, nullptr, 0, buf, nullptr, &size); }, 5021,
         "Parameter 6"},
        {"indexes user", [&] { return VukMgGetOpenIndexes(c_, "t.dbf", "", 0, buf, &count, &size); }, 5100,
         "Parameter 3"},
        {"indexes table", [&] { return VukMgGetOpenIndexes(c_, longName.c_str(), "u", 0, buf, &count, &size); }, 5020,
         "Parameter 2"},
        {"locks need a table", [&] { return VukMgGetLocks(c_, nullptr, nullptr, 0, buf, &count, &size); }, 5021,
         "Parameter 2"},
        {"locks size", [&] { return VukMgGetLocks(c_, "t.dbf", nullptr, 0, buf, &count, nullptr); }, 5021,
         "Parameter 7"},
        {"server type out", [&] { return VukMgGetServerType(c_, nullptr); }, 5021, "Parameter 2"},
        {"kill nobody", [&] { return VukMgKillUser(c_, nullptr, 0); }, 5100, "Parameter 2"},
        {"kill long name", [&] { return VukMgKillUser(c_, longUser.c_str(), 0); }, 5100, "Parameter 2"},
        {"workers array", [&] { return VukMgGetWorkerThreadActivity(c_, nullptr, &count, &size); }, 5021,
         "Parameter 2"},
        {"workers count 0", [&] { return VukMgGetWorkerThreadActivity(c_, buf, &zero, &size); }, 5005, "Parameter 3"},
        {"owner table", [&] { return VukMgGetLockOwner(c_, nullptr, 1, buf, &size, &type); }, 5021, "Parameter 2"},
        {"owner size 0", [&] { return VukMgGetLockOwner(c_, "t.dbf", 1, buf, &zero, &type); }, 5005, "Parameter 5"},
        {"owner type", [&] { return VukMgGetLockOwner(c_, "t.dbf", 1, buf, &size, nullptr); }, 5021, "Parameter 6"},
        {"owner buffer", [&] { return VukMgGetLockOwner(c_, "t.dbf", 1, nullptr, &size, &type); }, 5021,
         "Parameter 4"},
        {"owner long table", [&] { return VukMgGetLockOwner(c_, longName.c_str(), 1, buf, &size, &type); }, 5020,
         "Parameter 2"},
    };
    for (const Case &k : cases) {
        // A code that no case expects. If a call returned its code without recording it, this one
        // would still be there and the comparison of the last error would fail.
        JexSetLastError(9999, "an earlier error");
        const std::uint32_t before = c_->ulRequestCounter;
        EXPECT_EQ(k.call(), k.code) << k.name;
        // The comparison takes the low 16 bits of the value, which is enough for the codes in the
        // table.
        EXPECT_EQ(VukGetLastErrorValue() & 0xFFFF, k.code) << k.name << ": the earlier error was cleared first";
        EXPECT_EQ(Detail(), k.text) << k.name;
        EXPECT_EQ(c_->ulRequestCounter, before) << k.name << ": nothing sent";
    }
}

TEST_F(MgmtHelpers, UserListAsksAgainWithTheCallersTextWhenTheNormalNameIsNotOpen)
{
    std::vector<VUK_EXCHANGE> history;
    // The connection records its exchanges in this local vector through a plain pointer. The
    // pointer is taken back before the first ASSERT, because a failing ASSERT leaves the function
    // and the connection would keep the address of a destroyed vector.
    c_->pHistory = &history;
    std::uint8_t buf[132 * 4];
    std::uint16_t count = 4, size = 132;
    // The table is open under neither name, so both requests fail and the caller gets 7051 from
    // the exchange.
    EXPECT_EQ(VukMgGetUserNames(c_, "srv:/data/t.dbf", buf, &count, &size), 7051u);
    c_->pHistory = nullptr;
    ASSERT_EQ(history.size(), 2u);
    // The normalised name is 16 characters long, and the request carries its NUL as well, 17 bytes
    // in all. The drive-like "srv:" prefix has become a leading double backslash, and the slashes
    // have become backslashes.
    EXPECT_EQ(history[0].strRequestData, std::string("\\\\srv\\data\\t.dbf", 16) + '\0');
    EXPECT_EQ(history[1].strRequestData, std::string("srv:/data/t.dbf") + '\0');
    EXPECT_EQ(count, 0) << "no records on failure";
    // A name that normalises to itself is asked once.
    history.clear();
    c_->pHistory = &history;
    // The failed call above set count to 0. Without a new value this call would be refused with
    // 5005 before anything is sent, and the history would stay empty.
    count = 4;
    EXPECT_EQ(VukMgGetUserNames(c_, "\\\\srv\\data\\t.dbf", buf, &count, &size), 7051u);
    c_->pHistory = nullptr;
    EXPECT_EQ(history.size(), 1u);
}

TEST_F(MgmtHelpers, LockOwnerOutputsAreSetBeforeTheRequest)
{
    std::uint8_t buf[132];
    // Neither the 0xEE fill nor the type of 9 is a value the test expects back, so the zeros and
    // the 1 checked below must come from the call, even though it fails. All 132 bytes named by
    // size are cleared, not just the first.
    std::memset(buf, 0xEE, sizeof buf);
    std::uint16_t size = 132, type = 9;
    // The table is not open: the request fails, the outputs are already set.
    EXPECT_EQ(VukMgGetLockOwner(c_, "t.dbf", 1, buf, &size, &type), 7051u);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + sizeof buf), std::vector<std::uint8_t>(sizeof buf, 0));
}

TEST_F(MgmtHelpers, ServerKindOfTheConnectionWithoutARequest)
{
    std::uint16_t type = 0;
    // An unchanged counter shows that the kind is answered from what the connection already holds.
    // type starts at 0, so the 2 has to be written by the call.
    const std::uint32_t before = c_->ulRequestCounter;
    EXPECT_EQ(VukMgGetServerType(c_, &type), 0u);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(c_->ulRequestCounter, before);
}

} // namespace
