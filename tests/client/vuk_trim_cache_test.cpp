// The SQL engine's trim of a connection's cache: below the task's cursor
// count it closes for good every cached table older than the given age,
// younger ones and open tables stay; at or above the count nothing goes.
#include <gtest/gtest.h>

#include <vector>

#include "client/api_engine.h"
#include "client/vuk_connection.h"
#include "client/vuk_object.h"
#include "client/vuk_table.h"
#include "client/vuk_task.h"
#include "served_connection.h"

namespace {

class TrimCache : public ServedConnection {};

TEST_F(TrimCache, OlderThanTheAgeGoBelowTheCursorCount)
{
    PutRequest(kServed, 38, 1, {}, 8);
    CCONNECTION *c = VukNewObject<CCONNECTION>("srv", "", 2, 0, nullptr, nullptr, 0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->Result(), 0u);
    CTASK *task = VukGetTaskObject();
    ASSERT_NE(task, nullptr);
    const std::uint16_t usKept = task->usCursorsKept;
    task->usCursorsKept = 10;
    // Not opened on the server (no handle): closing sends nothing.
    std::vector<std::uint32_t> handles;
    for (std::uint16_t age = 1; age <= 4; ++age) {
        auto *t = VukNewObject<CTABLE>(c, ("t" + std::to_string(age) + ".dbf").c_str(), "", 1, 1, 0, 1, 0);
        ASSERT_NE(t, nullptr);
        t->ucOpenState = VUK_OPEN_CACHED_TABLE;
        t->usCacheAge = age;
        handles.push_back(t->Handle());
    }
    auto *open = VukNewObject<CTABLE>(c, "open.dbf", "", 1, 1, 0, 1, 0);
    ASSERT_NE(open, nullptr);
    open->ucOpenState = VUK_OPEN_IN_USE;
    auto alive = [&](std::uint32_t h) { return VukLookupHandle(h) != nullptr; };

    EXPECT_EQ(VukTrimTableCache(c->Handle(), 10), 0u);
    for (std::uint32_t h : handles) EXPECT_TRUE(alive(h)) << "at the cursor count nothing goes";
    EXPECT_EQ(VukTrimTableCache(c->Handle(), 2), 0u);
    EXPECT_TRUE(alive(handles[0]));
    EXPECT_TRUE(alive(handles[1]));
    EXPECT_FALSE(alive(handles[2]));
    EXPECT_FALSE(alive(handles[3]));
    EXPECT_TRUE(alive(open->Handle())) << "a table open for its caller is no cached one";
    EXPECT_EQ(c->FlushCache(), 0u);
    EXPECT_FALSE(alive(handles[0]));
    EXPECT_FALSE(alive(handles[1]));
    EXPECT_TRUE(alive(open->Handle()));
    open->ucOpenState = 0;
    task->usCursorsKept = usKept;
    VukDeleteObject(c);
}

} // namespace
