// The type code a table object reports: a cursor is a table object with the
// cursor's letter and reports the cursor's code, so the handle checks and the
// cache of closed objects (table or cursor limit, cache kind) tell the two
// apart by it.
#include <gtest/gtest.h>

#include "client/vuk_object.h"
#include "client/vuk_table.h"

namespace {

// A table object carrying the cursor's letter, as a cursor of a statement does.
class CursorShaped : public CTABLE {
public:
    CursorShaped() : CTABLE(nullptr, "result.jxb", "", VUK_TABLE_JXB, 1, 1, 1, 0) { SetLetter(VUK_LETTER_CURSOR); }
};

TEST(TableObjectType, TableAndCursorReportTheirOwnCodes)
{
    CTABLE *t = VukNewObject<CTABLE>(nullptr, "plain.jxb", "", VUK_TABLE_JXB, 1, 1, 1, 0);
    CursorShaped *c = VukNewObject<CursorShaped>();
    ASSERT_NE(t, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(t->Letter(), VUK_LETTER_TABLE);
    EXPECT_EQ(t->GetType(), VUK_TYPE_TABLE);
    EXPECT_EQ(c->Letter(), VUK_LETTER_CURSOR);
    EXPECT_EQ(c->GetType(), VUK_TYPE_CURSOR);
    // Through the base, as the handle checks ask.
    const CBASE_OBJECT *pc = c;
    EXPECT_EQ(pc->GetType(), 10u);
    VukDeleteObject(c);
    VukDeleteObject(t);
}

} // namespace
