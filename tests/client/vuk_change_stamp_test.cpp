// A table object's change stamp is what the server's tables give for its
// handle at the moment it is read, whatever it read before: random steps
// move its handle to other work areas, point work areas at other open
// tables, write through, close and reopen the table files, free the handle
// and take it again, and put values out of range in every link; after each
// step the stamp equals the one looked up afresh (TblGetTable and the
// file's stamp), 0 where the lookup fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "client/vuk_connection.h"
#include "client/vuk_table.h"
#include "platform/file.h"
#include "runtime/server_tables.h"
#include "support/scratch_root.h"
#include "support/served_users.h"
#include "table/table_tables.h"
#include "table/work_area.h"

#include <filesystem>
#include <unistd.h>

namespace {

constexpr std::uint32_t kWorkAreas = 6;
constexpr std::uint32_t kTables = 4;
constexpr std::uint16_t kHandle = 7;

class ChangeStamp : public testing::Test {
protected:
    void SetUp() override
    {
        std::string acTemplate = jextest::ScratchTemplate("jex_stamp_");
        const char *p = ::mkdtemp(acTemplate.data());
        ASSERT_NE(p, nullptr);
        dir_ = p;
        ASSERT_EQ(TblAllocateServerTables(kWorkAreas, kTables, 8, false), 0u);
        for (std::uint32_t i = 1; i <= kTables; ++i) Reopen(i);
        c_ = new CCONNECTION("srv", "", 2, 0, nullptr, nullptr, 0);
        c_->ulServerConnection = 1;
        t_ = VukNewObject<CTABLE>(c_, "t.dbf", "", 1, 1, 0, 1, 0);
        ASSERT_NE(t_, nullptr);
        t_->usServerHandle = kHandle;
    }
    void TearDown() override
    {
        VukDeleteObject(t_);
        VukDeleteObject(c_);
        TblFreeServerTables();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void Reopen(std::uint32_t ulTable)
    {
        plat::File &f = gpstFileTable[ulTable].hTableFile;
        if (f.IsOpen()) plat::CloseHandle(f);
        const std::string path = dir_ + "/t" + std::to_string(ulTable) + ".dbf";
        ASSERT_TRUE(plat::CreateFile(path, plat::kGenericRead | plat::kGenericWrite, 0, plat::kOpenAlways,
                                     plat::kFileAttributeNormal, f));
    }
    // The stamp looked up afresh.
    static std::uint64_t Fresh(std::uint32_t ulConnection, std::uint16_t usHandle)
    {
        std::uint32_t ulTable = 0;
        if (TblGetTable(ulConnection, usHandle, &ulTable) != 0) return 0;
        return plat::FileChangeStamp(gpstFileTable[ulTable].hTableFile);
    }
    std::string dir_;
    jextest::ServedUsers served_{3};
    std::vector<USER_ENTRY> &users_ = served_.users;
    CCONNECTION *c_ = nullptr;
    CTABLE *t_ = nullptr;
};

TEST_F(ChangeStamp, EqualsAFreshLookupAfterEveryChangeOfTheLinks)
{
    users_[1].pulHandleArray[kHandle] = 1;
    gpstWorkAreaTable[1].ulOpenTable = 1;
    ASSERT_NE(t_->ChangeStamp(), 0u);
    std::mt19937 rng(53);
    auto pick = [&](std::uint32_t n) { return std::uint32_t(rng() % n); };
    int iLookupsFailed = 0, iMoves = 0;
    for (int step = 0; step < 4000; ++step) {
        switch (pick(9)) {
        case 0: // the handle names another work area (0 and one past the end included)
            users_[1].pulHandleArray[kHandle] = pick(kWorkAreas + 2);
            ++iMoves;
            break;
        case 1: // a work area is pointed at another open table
            gpstWorkAreaTable[1 + pick(kWorkAreas)].ulOpenTable = pick(kTables + 2);
            ++iMoves;
            break;
        case 2: { // a write through a table file replaces its stamp
            plat::File &f = gpstFileTable[1 + pick(kTables)].hTableFile;
            std::uint32_t done = 0;
            const char b = char(step);
            if (f.IsOpen()) plat::WriteFileAt(f, &b, 1, pick(64), &done);
            break;
        }
        case 3: // a table file closed, or closed and opened again
            if (pick(2)) Reopen(1 + pick(kTables));
            else if (plat::File &f = gpstFileTable[1 + pick(kTables)].hTableFile; f.IsOpen()) plat::CloseHandle(f);
            break;
        case 4: // the object works on another connection, or on one past the table
            c_->ulServerConnection = pick(4);
            break;
        case 5: // the object's handle changes, or its capacity shrinks below it
            if (pick(2)) t_->usServerHandle = std::uint16_t(pick(2) ? kHandle : pick(12));
            else users_[1].usHandleCapacity = pick(2) ? USER_HANDLE_CAPACITY_START : kHandle;
            break;
        case 6: // the connection's handle array goes and comes back
            if (pick(3) == 0) {
                std::swap(users_[1].pulHandleArray, users_[2].pulHandleArray);
            }
            break;
        default: break; // nothing changed: the stamp reads the same
        }
        const std::uint64_t ullWant = Fresh(c_->ulServerConnection, t_->usServerHandle);
        if (!ullWant) ++iLookupsFailed;
        ASSERT_EQ(t_->ChangeStamp(), ullWant) << "step " << step;
        ASSERT_EQ(t_->ChangeStamp(), ullWant) << "read again, step " << step;
    }
    EXPECT_GT(iLookupsFailed, 100) << "the steps reached failing lookups";
    EXPECT_GT(iMoves, 500);
}

} // namespace
