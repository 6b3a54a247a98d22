// The management lists read other connections' entries under the locks
// those entries change under: while another thread holds the lock in the
// middle of a change, a list waits for it and shows the entry as it is after
// the change, never half changed. A user-name change by set command waits
// for the same lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "index/index_tables.h"
#include "runtime/mgmt.h"
#include "server_fixture.h"
#include "table/set_command.h"
#include "table/table_tables.h"
#include "table/work_area.h"

namespace {

constexpr std::uint32_t kAdmin = 1, kUser = 2;

// Whether thread tid sleeps in the kernel (here: waits for a lock); false
// once it has ended.
bool Sleeping(pid_t tid)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    char ac[512];
    const ssize_t n = ::read(fd, ac, sizeof ac - 1);
    ::close(fd);
    if (n <= 0) return false;
    const std::string stat(ac, std::size_t(n));
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Runs fn on a thread of its own while the calling thread holds cs in the
// middle of a change: once fn waits (for cs) or has finished, finish()
// completes the change and cs is left.
template <class Fn, class Finish>
void RunWhileHeld(plat::CriticalSection &cs, Fn fn, Finish finish)
{
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    cs.Enter();
    std::thread t([&] {
        tid = pid_t(::syscall(SYS_gettid));
        fn();
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && (tid == 0 || !Sleeping(tid)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    finish();
    cs.Leave();
    t.join();
}

enum class Held { kUsers, kFiles };

struct ListCase {
    const char *name;
    Held held;
    std::uint8_t ucSub;
    std::uint16_t usKind;
    std::uint16_t usEntrySize;
    const char *pszUser;   // the user name in the data, or none
    bool bPath;            // the table path first in the data
    const char *pszShown;  // what the list shows after the change
};

void PrintTo(const ListCase &c, std::ostream *o) { *o << c.name; }

class MgmtListLocks : public ServerFixture, public ::testing::WithParamInterface<ListCase> {
protected:
    std::string stTable;   // the open table's name as the server stores it
    std::string stPath;    // as the client names it: inside a data root

    void SetUp() override
    {
        ServerFixture::SetUp();
        if (HasFatalFailure()) return;
        gstConfigParams.usThreads = 2;
        for (std::uint32_t c : {kAdmin, kUser}) {
            gpstCommTable[c].ucInUse = 1;
            User(c).usLockReportNumber = 0;
        }
        std::strcpy(User(kAdmin).szUserName, "ADMIN");
        std::strcpy(User(kUser).szUserName, "ALICE");
        stPath = stLogFolder + "/LISTS.DBF";
        char acPath[TBL_MAX_PATH + 1] = {};
        std::snprintf(acPath, sizeof acPath, "%s", stPath.c_str());
        ASSERT_EQ(TblResolvePath(acPath), 0u);
        stTable = acPath;
        OPEN_TABLE &t = gpstFileTable[1];
        t.usUseCount = 1;
        std::snprintf(t.acTableName, sizeof t.acTableName, "%s", stTable.c_str());
        t.ulLockQueueHead = 1;
        WORK_AREA &w = gpstWorkAreaTable[1];
        w.ucInUse = 1;
        w.ulOwner = kUser;
        w.ulOpenTable = 1;
        w.aulIndex[0] = 1;
        INDEX_ENTRY &x = gpstIndexTable[1];
        x.ucInUse = 1;
        x.ulTable = 1;
        std::snprintf(x.szFileName, sizeof x.szFileName, "/data/AAAAAAAA.CDX");
        LOCK_ENTRY &k = gpstLockTable[1];
        k.ulHolder = kUser;
        k.ulTarget = 7;
        k.ucMode = 5;
        k.ulNext = 0;
        gpstThreadTable[3].usRequestCode = 87;
        gpstThreadTable[3].ulConnection = kUser;
    }

    void TearDown() override
    {
        gpstThreadTable[3].usRequestCode = 0;
        for (std::uint32_t c : {kAdmin, kUser}) gpstCommTable[c].ucInUse = 0;
        ServerFixture::TearDown();
    }

    void PutList(const ListCase &c)
    {
        std::vector<std::uint8_t> data;
        if (c.bPath) {
            data.assign(stPath.begin(), stPath.end());
            data.push_back(0);
        }
        if (c.pszUser) {
            data.insert(data.end(), c.pszUser, c.pszUser + std::strlen(c.pszUser));
            data.push_back(0);
        }
        if (c.ucSub == MGMT_LOCK_OWNER) {
            std::vector<std::uint8_t> d(4);
            plat::PutU32(d.data(), 7);
            data.insert(data.begin(), d.begin(), d.end());
        }
        PutRequest(kAdmin, 66, 0, data);
        std::uint8_t *h = User(kAdmin).stRequestHeader.aucBytes;
        h[MGMT_RQ_SUBCODE] = c.ucSub;
        if (c.ucSub == MGMT_LOCK_OWNER) {
            plat::PutU16(h + 4, MGMT_USER_ENTRY_SIZE);
        } else {
            plat::PutU16(h + 4, c.usKind);
            plat::PutU16(h + 6, 10);
            plat::PutU16(h + 8, c.usEntrySize);
        }
    }

    // The names the reply shows (lock lists: the record numbers), joined.
    std::string Shown(const ListCase &c)
    {
        const USER_ENTRY &u = User(kAdmin);
        const std::uint8_t *h = u.stRequestHeader.aucBytes;
        if (plat::GetU32(h) != 0) return "status " + std::to_string(plat::GetU32(h) & 0xFFFF);
        const char *d = reinterpret_cast<const char *>(u.pucDataBuffer);
        if (c.ucSub == MGMT_LOCK_OWNER) return u.ulDataLength ? std::string(d) : std::string();
        std::string s;
        for (std::uint16_t i = 0; i < plat::GetU16(h + 6); ++i) {
            const char *e = d + std::size_t(i) * c.usEntrySize;
            if (!s.empty()) s += ",";
            if (c.ucSub == MGMT_LOCKS_FIRST) s += std::to_string(plat::GetU32(reinterpret_cast<const std::uint8_t *>(e)));
            else s += std::string(c.ucSub == MGMT_WORKER_ACTIVITY ? e + 6 : e);
        }
        return s;
    }
};

// Writes the first half of the new text over the old one now, the rest in
// finish (both with the terminating zeros).
struct HalfWrite {
    char *p;
    std::size_t n;
    std::string to;
    void Start() { std::memcpy(p, to.data(), to.size() / 2); }
    void Finish()
    {
        std::memset(p, 0, n);
        std::memcpy(p, to.data(), to.size());
    }
};

TEST_P(MgmtListLocks, ListWaitsForAChangeInProgress)
{
    const ListCase &c = GetParam();
    PutList(c);
    HalfWrite w{};
    if (c.held == Held::kUsers)
        w = {User(kUser).szUserName, sizeof User(kUser).szUserName, "BOB"};
    else if (c.ucSub == MGMT_INDEXES_FIRST)
        w = {gpstIndexTable[1].szFileName, sizeof gpstIndexTable[1].szFileName, "/data/BBBBBBBB.CDX"};
    else
        w = {gpstFileTable[1].acTableName, sizeof gpstFileTable[1].acTableName, stTable + ".NEW"};
    w.Start();
    RunWhileHeld(c.held == Held::kUsers ? gcsUserCounts : gcsOpenFiles, [&] { Dispatch(kAdmin); },
                 [&] { w.Finish(); });
    std::string want = c.pszShown;
    if (want == "@table") want = stTable + ".NEW";
    if (want == "@old") want = stTable;
    EXPECT_EQ(Shown(c), want);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, MgmtListLocks,
    ::testing::Values(
        ListCase{"ConnectedUsers", Held::kUsers, MGMT_USERS_FIRST, 2, MGMT_USER_ENTRY_SIZE, nullptr, false, "ADMIN,BOB"},
        ListCase{"UsersOfATable", Held::kUsers, MGMT_USERS_FIRST, 1, MGMT_USER_ENTRY_SIZE, nullptr, true, "BOB"},
        ListCase{"TablesOfAUser", Held::kUsers, MGMT_TABLES_FIRST, 1, MGMT_TABLE_ENTRY_SIZE, "BOB", false, "@old"},
        ListCase{"AllTables", Held::kFiles, MGMT_TABLES_FIRST, 2, MGMT_TABLE_ENTRY_SIZE, nullptr, false, "@table"},
        ListCase{"AllIndexFiles", Held::kFiles, MGMT_INDEXES_FIRST, 4, MGMT_INDEX_ENTRY_SIZE, nullptr, false,
                 "/data/BBBBBBBB.CDX"},
        ListCase{"IndexFilesOfAUser", Held::kUsers, MGMT_INDEXES_FIRST, 2, MGMT_INDEX_ENTRY_SIZE, "BOB", false,
                 "/data/AAAAAAAA.CDX"},
        ListCase{"LocksOfAUser", Held::kUsers, MGMT_LOCKS_FIRST, 1, MGMT_LOCK_ENTRY_SIZE, "BOB", true, "7"},
        ListCase{"LockOwner", Held::kUsers, MGMT_LOCK_OWNER, 0, MGMT_USER_ENTRY_SIZE, nullptr, true, "BOB"},
        ListCase{"WorkerActivity", Held::kUsers, MGMT_WORKER_ACTIVITY, 0, MGMT_WORKER_ENTRY_SIZE, nullptr, false, "BOB"}),
    [](const ::testing::TestParamInfo<ListCase> &i) { return std::string(i.param.name); });

// A set command that names the connection's user waits while the lock that
// the lists read names under is held.
TEST_F(MgmtListLocks, UserNameChangeWaitsForTheUserLock)
{
    const std::string name = "CAROL";
    std::vector<std::uint8_t> data(name.begin(), name.end());
    data.push_back(0);
    if (User(kUser).usHandleCapacity < 2) User(kUser).usHandleCapacity = 2;
    PutRequest(kUser, 38, 1, data);
    std::uint8_t *h = User(kUser).stRequestHeader.aucBytes;
    h[SET_HDR_SUB] = SET_USER_NAME;
    plat::PutU16(h + SET_HDR_DATA_LENGTH, std::uint16_t(data.size()));
    std::string seen;
    RunWhileHeld(gcsUserCounts, [&] { Dispatch(kUser); }, [&] { seen = User(kUser).szUserName; });
    EXPECT_EQ(seen, "ALICE") << "the name changed while the lock was held";
    EXPECT_EQ(std::string(User(kUser).szUserName), name);
}

} // namespace
