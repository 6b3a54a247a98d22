// The rank check of critical sections: entering out of rank order and
// waiting under a no-wait section are reported; the right order, re-entry
// and unranked sections are not.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "platform/thread.h"

#ifdef JEX_LOCK_RANK_CHECK

namespace {

std::vector<std::string> gvReports;

void Record(const char *pszWhat, const plat::CriticalSection *pHeld, const plat::CriticalSection *pEntered)
{
    gvReports.push_back(std::string(pszWhat) + " " + pHeld->Name() + (pEntered ? std::string(" ") + pEntered->Name() : ""));
}

class LockRank : public testing::Test {
protected:
    void SetUp() override
    {
        gvReports.clear();
        previous_ = plat::SetLockRankReport(Record);
    }
    void TearDown() override { plat::SetLockRankReport(previous_); }

    plat::CriticalSection outer_{10, "outer"};
    plat::CriticalSection inner_{20, "inner"};
    plat::CriticalSection brief_{30, "brief", plat::kLockNoWait};

private:
    plat::LockRankReportFn previous_ = nullptr;
};

TEST_F(LockRank, RisingOrderAndReentryPass)
{
    {
        plat::CsGuard a(outer_);
        plat::CsGuard b(inner_);
        plat::CsGuard c(outer_);   // re-entry of a held section
        plat::CsGuard d(brief_);
    }
    plat::CriticalSection unranked;
    {
        plat::CsGuard a(inner_);
        plat::CsGuard b(unranked);
        plat::CsGuard c(brief_);
    }
    EXPECT_TRUE(gvReports.empty());
}

TEST_F(LockRank, FallingOrderIsReported)
{
    {
        plat::CsGuard b(inner_);
        plat::CsGuard a(outer_);
    }
    ASSERT_EQ(gvReports.size(), 1u);
    EXPECT_EQ(gvReports[0], "order inner outer");
    // Left in either order, the thread holds nothing afterwards. (A second
    // pair: entering outer_ and inner_ in rising order as well would show a
    // real lock-order cycle to the thread sanitizer.)
    gvReports.clear();
    plat::CriticalSection low{10, "low"};
    plat::CriticalSection high{20, "high"};
    low.Enter();
    high.Enter();
    low.Leave();
    high.Leave();
    plat::CsGuard a(outer_);
    EXPECT_TRUE(gvReports.empty());
}

TEST_F(LockRank, TwoSectionsOfOneRankAreReported)
{
    plat::CriticalSection twin{20, "twin"};
    plat::CsGuard b(inner_);
    plat::CsGuard t(twin);
    ASSERT_EQ(gvReports.size(), 1u);
    EXPECT_EQ(gvReports[0], "order inner twin");
}

TEST_F(LockRank, WaitingUnderANoWaitSectionIsReported)
{
    plat::Event ev(true, true);
    {
        plat::CsGuard a(outer_);   // may wait
        ev.Wait(10);
        plat::Sleep(0);
    }
    EXPECT_TRUE(gvReports.empty());
    {
        plat::CsGuard c(brief_);
        ev.Wait(0);                // a poll is not a wait
        EXPECT_TRUE(gvReports.empty());
        ev.Wait(10);
        plat::Sleep(1);
    }
    ASSERT_EQ(gvReports.size(), 2u);
    EXPECT_EQ(gvReports[0], "wait brief");
}

TEST_F(LockRank, EachThreadKeepsItsOwnSections)
{
    plat::CsGuard b(inner_);
    std::thread t([&] {
        plat::CsGuard a(outer_);   // this thread holds nothing else
    });
    t.join();
    EXPECT_TRUE(gvReports.empty());
}

} // namespace

#endif
