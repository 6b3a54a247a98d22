// Long and short name forms of expressions: whole names only, never inside
// literals, function names or other names; numbers back to names only where
// a column has that number.
#include <gtest/gtest.h>

#include "client/vuk_expr_names.h"

namespace {

const std::vector<std::string> kNames = {"Name", "LastName", "N", "Amount_1"};

struct Case {
    const char *longForm, *shortForm;
};
const Case kCases[] = {
    {"UPPER(LastName)+Name", "UPPER(F2)+F1"},
    {"Name+'Name'+\"name\"+[NAME]", "F1+'Name'+\"name\"+[NAME]"},
    {"NAME(1)+name", "NAME(1)+F1"},            // a function of that name stays
    {"Name.x+LastName_2+xName", "Name.x+LastName_2+xName"},
    {"N+Amount_1>N*2", "F3+F4>F3*2"},
    {"", ""},
};

} // namespace

TEST(ExpressionNames, LongToShortReplacesWholeNamesOutsideLiterals)
{
    for (const Case &c : kCases) EXPECT_EQ(VukExpressionLongToShort(kNames, c.longForm), c.shortForm) << c.longForm;
}

TEST(ExpressionNames, ShortToLongGivesTheNamesBack)
{
    for (const Case &c : kCases) {
        const std::string back = VukExpressionShortToLong(kNames, c.shortForm);
        EXPECT_EQ(VukExpressionLongToShort(kNames, back), c.shortForm) << c.shortForm;
    }
    // Numbers without a column, inside literals or inside other names stay.
    EXPECT_EQ(VukExpressionShortToLong(kNames, "F5+'F1'+XF1+F1A+F1_+F2"), "F5+'F1'+XF1+F1A+F1_+LastName");
    EXPECT_EQ(VukExpressionShortToLong(kNames, "F0+F01"), "F0+Name");
}
