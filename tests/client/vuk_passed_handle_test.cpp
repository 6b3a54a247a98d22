// The object the export frame's short check passed is what the routine's
// handle accessors answer during the call, and only then: a table destroyed
// inside the routine is gone for its later accessors, a nested export
// leaves the outer routine's accessors answering what the handle table
// answers, nothing of a call outlives it, and the frame's last-error rule
// runs as before (cleared for "clear", kept for "keep", before the routine).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "client/api_frame.h"
#include "client/api_handles.h"
#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_object.h"
#include "client/vuk_table.h"

namespace {

CCONNECTION *NewConnection() { return new CCONNECTION("srv", "", 2, 0, nullptr, nullptr, 0); }
CTABLE *NewTable(CCONNECTION *c)
{
    CTABLE *t = VukNewObject<CTABLE>(c, "t.dbf", "", 1, 1, 0, 1, 0);
    if (t) t->ucOpenState = VUK_OPEN_IN_USE;
    return t;
}

std::uint32_t LastCode()
{
    std::uint32_t c = 0;
    JexGetLastError(&c, nullptr, nullptr);
    return c;
}

// What a routine saw, filled in by the routines below.
struct Seen {
    CTABLE *pBefore = nullptr;
    CTABLE *pAfter = nullptr;
    std::uint32_t ulLastError = 0xFFFFFFFFu;
};
Seen gSeen;
CTABLE *gpDoomed = nullptr;
std::uint32_t ghOther = 0;

std::uint32_t DestroysItsTable(std::uint32_t h)
{
    gSeen.pBefore = VukTableOrCursorOf(h);
    VukDeleteObject(gpDoomed);
    gpDoomed = nullptr;
    gSeen.pAfter = VukTableOrCursorOf(h);
    return 0;
}

std::uint32_t Inner(std::uint32_t h)
{
    return VukTableOrCursorOf(h) ? 0 : 1;
}

std::uint32_t CallsAnotherExport(std::uint32_t h)
{
    gSeen.pBefore = VukTableOrCursorOf(h);
    const std::uint32_t e = VukExport<VUK_CHECK::table, VUK_ERRORS::clear>(&Inner, ghOther);
    gSeen.pAfter = VukTableOrCursorOf(h);
    return e;
}

std::uint32_t ReadsLastError(std::uint32_t h)
{
    gSeen.ulLastError = LastCode();
    gSeen.pBefore = VukTableOrCursorOf(h);
    return 0;
}

std::uint32_t ResolvesTarget(std::uint32_t h)
{
    VUK_TARGET x;
    if (std::uint32_t e = VukResolveTarget(h, &x)) return e;
    gSeen.pBefore = x.pTable;
    return x.pOrder ? 1 : 0;
}

class PassedHandle : public testing::Test {
protected:
    void SetUp() override
    {
        gSeen = {};
        c_ = NewConnection();
    }
    void TearDown() override
    {
        VukDeleteObject(gpDoomed);
        gpDoomed = nullptr;
        for (CTABLE *t : tables_) VukDeleteObject(t);
        VukDeleteObject(c_);
        JexClearLastError();
    }
    CTABLE *Table()
    {
        CTABLE *t = NewTable(c_);
        EXPECT_NE(t, nullptr);
        tables_.push_back(t);
        return t;
    }
    CCONNECTION *c_ = nullptr;
    std::vector<CTABLE *> tables_;
};

TEST_F(PassedHandle, ATableDestroyedInsideTheRoutineIsGoneForItsLaterAccessors)
{
    gpDoomed = NewTable(c_);
    ASSERT_NE(gpDoomed, nullptr);
    CTABLE *const pDoomed = gpDoomed;
    const std::uint32_t h = gpDoomed->Handle();
    EXPECT_EQ((VukExport<VUK_CHECK::table, VUK_ERRORS::clear>(&DestroysItsTable, h)), 0u);
    EXPECT_EQ(gSeen.pBefore, pDoomed);
    EXPECT_EQ(gSeen.pAfter, nullptr);
    EXPECT_EQ(VukLookupPassed(h), nullptr);
}

TEST_F(PassedHandle, ANestedExportLeavesTheOuterAccessorsRight)
{
    CTABLE *outer = Table();
    CTABLE *inner = Table();
    ghOther = inner->Handle();
    EXPECT_EQ((VukExport<VUK_CHECK::any, VUK_ERRORS::clear>(&CallsAnotherExport, outer->Handle())), 0u);
    EXPECT_EQ(gSeen.pBefore, outer);
    EXPECT_EQ(gSeen.pAfter, outer);
}

TEST_F(PassedHandle, NothingOfACallOutlivesIt)
{
    CTABLE *t = Table();
    const std::uint32_t h = t->Handle();
    EXPECT_EQ((VukExport<VUK_CHECK::table, VUK_ERRORS::clear>(&ReadsLastError, h)), 0u);
    EXPECT_EQ(vukhandle::tlPassed.ulHandle, 0u);
    EXPECT_EQ(vukhandle::tlPassed.pObject, nullptr);
    // The slot freed after the call: the handle names nothing any more.
    tables_.clear();
    VukDeleteObject(t);
    EXPECT_EQ(VukLookupPassed(h), nullptr);
    EXPECT_EQ(VukTableOrCursorOf(h), nullptr);
    EXPECT_EQ(VukLookupPassed(0), nullptr);
}

TEST_F(PassedHandle, TheLastErrorRuleRunsBeforeTheRoutine)
{
    const std::uint32_t h = Table()->Handle();
    struct Case {
        const char *pszRule;
        std::uint32_t (*pfnRun)(std::uint32_t);
        std::uint32_t ulSeen;
    };
    const Case cases[] = {
        {"clear", [](std::uint32_t x) { return VukExport<VUK_CHECK::table, VUK_ERRORS::clear>(&ReadsLastError, x); }, 0},
        {"first", [](std::uint32_t x) { return VukExport<VUK_CHECK::table, VUK_ERRORS::first>(&ReadsLastError, x); }, 0},
        {"keep", [](std::uint32_t x) { return VukExport<VUK_CHECK::table, VUK_ERRORS::keep>(&ReadsLastError, x); },
         5066},
        {"own", [](std::uint32_t x) { return VukExport<VUK_CHECK::any, VUK_ERRORS::own>(&ReadsLastError, x); }, 5066},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pszRule);
        JexClearLastError();
        JexSetLastError(5066, "pending");
        gSeen = {};
        EXPECT_EQ(c.pfnRun(h), 0u);
        EXPECT_EQ(gSeen.ulLastError, c.ulSeen);
        EXPECT_NE(gSeen.pBefore, nullptr);
    }
}

TEST_F(PassedHandle, ATableHandleResolvesToItselfAndNoOrder)
{
    CTABLE *t = Table();
    EXPECT_EQ((VukExport<VUK_CHECK::any, VUK_ERRORS::clear>(&ResolvesTarget, t->Handle())), 0u);
    EXPECT_EQ(gSeen.pBefore, t);
    // A connection handle fails the any-kind routine's own kind check the
    // same way inside the call as outside it.
    JexClearLastError();
    VUK_TARGET x;
    EXPECT_EQ(VukResolveTarget(c_->Handle(), &x), VUK_E_HANDLE);
}

} // namespace
