// The wait for a pending service: the poll period follows the wait hint,
// a growing checkpoint keeps the wait going, a checkpoint that stands still
// ends it once the wait hint has passed, and the status record's fields go
// to their panels.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "config-utility/service_control.h"
#include "config-utility/status_display.h"
#include "platform/byteorder.h"
#include "platform/lasterror.h"

namespace {

// The period is a tenth of the hint, held between 1000 and 10000 ms: a hint of 3000 would give 300
// and is raised to 1000, while 200000 would give 20000 and is cut to 10000.
TEST(ServiceWait, PollPeriodIsATenthOfTheHintWithinLimits)
{
    // The hints 10000 and 100000 land exactly on the two limits, and 0 shows that a service giving
    // no hint is still polled once a second.
    const struct { std::uint32_t hint, period; } rows[] = {
        {0, 1000}, {3000, 1000}, {10000, 1000}, {50000, 5000}, {100000, 10000}, {200000, 10000}};
    for (auto r : rows)
        EXPECT_EQ(SvcPollPeriod(r.hint), r.period) << r.hint;
}

// A service that reports the statuses of a script, one per query, on a
// clock that only the sleeps move.
struct ScriptedService
{
    std::vector<plat::ServiceStatus> script;
    std::size_t next = 0;
    std::uint64_t now = 0;
    std::vector<std::uint32_t> sleeps;
    // Both closures hold this object's address, so the ScriptedService has to outlive the wait
    // that uses them. Since a sleep only moves the clock on, a wait of many seconds takes no real
    // time.
    SERVICE_WAIT_HOOKS Hooks()
    {
        return {[this](std::uint32_t ms) {
                    sleeps.push_back(ms);
                    now += ms;
                },
                [this] { return now; }};
    }
    bool Query(plat::ServiceStatus *s)
    {
        // Running out of script counts as a failed query and leaves *s as it was, so a wait that
        // goes on too long ends here instead of looping.
        if (next >= script.size())
            return false;
        *s = script[next++];
        return true;
    }
};

plat::ServiceStatus Status(std::uint32_t state, std::uint32_t checkPoint, std::uint32_t hint)
{
    plat::ServiceStatus s;
    s.currentState = state;
    s.checkPoint = checkPoint;
    s.waitHint = hint;
    return s;
}

TEST(ServiceWait, EndsWhenTheStateChanges)
{
    ScriptedService svc;
    svc.script = {Status(plat::kServiceStartPending, 2, 3000), Status(plat::kServiceRunning, 0, 0)};
    plat::ServiceStatus st = Status(plat::kServiceStartPending, 1, 3000);
    SvcWaitWhilePending(plat::kServiceStartPending, &st, [&](plat::ServiceStatus *s) { return svc.Query(s); },
                        svc.Hooks());
    EXPECT_EQ(st.currentState, plat::kServiceRunning);
    // A sleep comes before each query, the first one included, so two statuses read mean two
    // sleeps.
    EXPECT_EQ(svc.sleeps, (std::vector<std::uint32_t>{1000, 1000}));
}

TEST(ServiceWait, LongHintsArePolledEveryTenSeconds)
{
    ScriptedService svc;
    // The checkpoints 2, 3 and 4 each exceed the one before, starting from the 1 in st, so these
    // polls all see progress.
    for (std::uint32_t cp = 2; cp < 5; ++cp)
        svc.script.push_back(Status(plat::kServiceStopPending, cp, 200000));
    svc.script.push_back(Status(plat::kServiceStopped, 0, 0));
    plat::ServiceStatus st = Status(plat::kServiceStopPending, 1, 200000);
    SvcWaitWhilePending(plat::kServiceStopPending, &st, [&](plat::ServiceStatus *s) { return svc.Query(s); },
                        svc.Hooks());
    EXPECT_EQ(st.currentState, plat::kServiceStopped);
    // With parentheses this is four copies of 10000; braces would make a list of the two values 4
    // and 10000.
    EXPECT_EQ(svc.sleeps, (std::vector<std::uint32_t>(4, 10000)));
}

TEST(ServiceWait, StandingCheckpointGivesUpAfterTheHint)
{
    ScriptedService svc;
    // The checkpoint grows once, then stands still.
    svc.script.push_back(Status(plat::kServiceStartPending, 2, 3000));
    // Twenty repeats are far more than the wait may use, so the end of the script cannot be what
    // stops it.
    for (int i = 0; i < 20; ++i)
        svc.script.push_back(Status(plat::kServiceStartPending, 2, 3000));
    plat::ServiceStatus st = Status(plat::kServiceStartPending, 1, 3000);
    // Cleared first, so the timeout code checked at the end must have been set during the wait.
    plat::SetLastError(0);
    SvcWaitWhilePending(plat::kServiceStartPending, &st, [&](plat::ServiceStatus *s) { return svc.Query(s); },
                        svc.Hooks());
    // The clock reads 1000 at the growth and 2000 to 5000 at the next four polls. At 4000 exactly
    // 3000 ms have passed, not yet more than the hint; at 5000 the wait ends with the state still
    // pending.
    EXPECT_EQ(st.currentState, plat::kServiceStartPending);
    // 1 s to the growth, then more than 3 s without: 4 more polls.
    EXPECT_EQ(svc.sleeps.size(), 5u);
    EXPECT_EQ(plat::GetLastError(), plat::kErrServiceRequestTimeout);
}

TEST(ServiceWait, FailedQueryEndsTheWait)
{
    // The script stays empty, so the first query after the first sleep already fails and no second
    // sleep may follow.
    ScriptedService svc;
    plat::ServiceStatus st = Status(plat::kServiceStopPending, 1, 3000);
    SvcWaitWhilePending(plat::kServiceStopPending, &st, [&](plat::ServiceStatus *s) { return svc.Query(s); },
                        svc.Hooks());
    EXPECT_EQ(svc.sleeps.size(), 1u);
}

TEST(StatusPanels, EveryFieldGoesToItsPanel)
{
    std::uint8_t rec[STATUS_RECORD_SIZE];
    std::memset(rec, 0, sizeof rec);
    // Each number carries its own offset, so a panel that reads from the wrong place shows the
    // wrong value: offset 36 holds 1036.
    for (std::uint32_t off = 0; off < 104; off += 4)
        plat::PutU32(rec + off, 1000 + off);
    std::memcpy(rec + 104, "0 Days 1 Hours 2 Minutes 3 Seconds", 34);
    std::memcpy(rec + 210, "7.10.0.1    ", 12);          // full width, no NUL
    // The 11 bytes end right where the next text begins, with no NUL between them, so a read past
    // the field's width would run on into "USA".
    std::memcpy(rec + 235, "ENGL(AMER) ", 11);
    std::memcpy(rec + 246, "USA\0junk", 8);                // ends at its NUL
    plat::PutU32(rec + 255, 3);
    plat::PutU32(rec + 259, 5);
    plat::PutU32(rec + 263, 8);
    std::size_t seen = 0;
    for (std::size_t i = 0; i < gulStatusPanelCount; ++i) {
        const STATUS_PANEL &p = gastStatusPanels[i];
        std::string t = StatusPanelText(p, rec);
        if (p.usOffset < 104) {
            EXPECT_EQ(t, std::to_string(1000 + p.usOffset)) << p.pszControl;
        }
        ++seen;
    }
    EXPECT_EQ(seen, 33u);
    auto text = [&](const char *name) {
        for (std::size_t i = 0; i < gulStatusPanelCount; ++i)
            if (std::strcmp(gastStatusPanels[i].pszControl, name) == 0)
                return StatusPanelText(gastStatusPanels[i], rec);
        return std::string("<none>");
    };
    EXPECT_EQ(text("UpTimeEdit"), "0 Days 1 Hours 2 Minutes 3 Seconds");
    EXPECT_EQ(text("JEXRevision"), "7.10.0.1    ");
    EXPECT_EQ(text("AnsiCharacterSet"), "ENGL(AMER) ");
    EXPECT_EQ(text("OEMCharacterSet"), "USA");
    EXPECT_EQ(text("CurrentWorkerThreads"), "3");
    EXPECT_EQ(text("MaxWorkerThreads"), "5");
    EXPECT_EQ(text("ConfiguredWorkerThreads"), "8");
    EXPECT_EQ(text("RejectedWorkerThreads"), "<none>");
    EXPECT_EQ(text("MaxWorkareas"), "1036");
    EXPECT_EQ(text("CurrentDBFs"), "1048");
    // 10000 configured users show as ">1000"; 10000 elsewhere as itself.
    plat::PutU32(rec + 24, 10000);
    plat::PutU32(rec + 8, 10000);
    // In the loop above the same panel showed 1024 as a plain number, so passing 1000 is not
    // enough to bring up ">1000".
    EXPECT_EQ(text("ConfiguredUsers"), ">1000");
    EXPECT_EQ(text("ConfiguredConnections"), "10000");
}

} // namespace

#include "cfg_test_util.h"

namespace {

TEST(ErrorBox, ShowsTheSystemTextOrSaysThereIsNone)
{
    cfgtest::ScriptedBoxes boxes;
    plat::SetLastError(plat::kErrServiceNotActive);
    ShowLastSystemError();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].caption, "Error");
    EXPECT_EQ(boxes.shown[0].type, plat::kMbOk | plat::kMbIconError);
    EXPECT_EQ(boxes.shown[0].text, "The service has not been started.\r\n");
    boxes.Clear();
    plat::SetLastError(4242424);
    ShowLastSystemError();
    // A code without a system text gives two entries in this order: the empty text, then the
    // sentence that explains it.
    EXPECT_EQ(boxes.Texts(), (std::vector<std::string>{"", "Could not retrieve error from Operating System."}));
}

} // namespace
