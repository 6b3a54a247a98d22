// The plan of a restructure: where each field of the new table comes from,
// the message of every wrong list, the new table's definition text and the
// renames that key expressions take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_column.h"
#include "client/vuk_restructure.h"

namespace {

// Shared source table for the tests below. Plans number these fields from one, so NAME is 1 and
// NOTE is 5, and zero marks a field with no source. Adding, removing or reordering an entry shifts
// the expected layouts, the definition texts and the position limits in the error cases.
const std::vector<VUK_OLD_FIELD> kFields = {
    {"NAME", VUK_FT_CHARACTER, 20, 0}, {"AMT", VUK_FT_NUMERIC, 10, 2}, {"DT", VUK_FT_DATE, 8, 0},
    {"OK", VUK_FT_LOGICAL, 1, 0},      {"NOTE", VUK_FT_MEMO, 10, 0},
};
// Both texts count as uses of a field: DT occurs only in the first and OK only in the second, and
// deleting either is refused with this index's name. AMT and NOTE occur in neither, so the
// deletion cases can use them.
const std::vector<VUK_ORDER_TEXTS> kOrders = {{"people.cdx", "UPPER(NAME)+DTOS(DT)", "OK"}};

std::string ErrorText()
{
    // A null answer becomes an empty string, because building a std::string from a null pointer is
    // undefined.
    const char *t = VukGetLastErrorText();
    return t ? t : "";
}

// The plan as "marker old>new" entries.
std::string Layout(const VUK_RESTRUCTURE_PLAN &p)
{
    // An unchanged field has a blank as its marker, so its entry starts with a space and two
    // spaces appear between entries in the expected layouts.
    std::string s;
    for (const VUK_COLUMN_CHANGE &c : p.changes)
        s += std::string(1, c.cMarker) + c.strOld + ">" + c.strNew + "#" + std::to_string(c.usOldField) + " ";
    return s;
}

// Clearing on both sides keeps an earlier message out of ErrorText() and leaves none behind for
// later tests.
class Restructure : public testing::Test {
protected:
    void SetUp() override { JexClearLastError(); }
    void TearDown() override { JexClearLastError(); }
};

// The first three members are the semicolon-separated lists given to the planner; layout is in the
// form Layout() prints, and text is the new table's field definition.
struct PlanCase {
    const char *add, *del, *change;
    const char *layout;
    const char *text;
};

class RestructurePlans : public Restructure, public testing::WithParamInterface<PlanCase> {};

TEST_P(RestructurePlans, PlaceEveryFieldAndDefineTheNewTable)
{
    const PlanCase &c = GetParam();
    VUK_RESTRUCTURE_PLAN p;
    // A failed plan ends the test here, with the planner's message in the output, since its layout
    // and text would mean nothing.
    ASSERT_EQ(VukPlanRestructure(kFields, c.add, c.del, c.change, kOrders, nullptr, &p), 0u) << ErrorText();
    EXPECT_EQ(Layout(p), c.layout);
    std::string text;
    ASSERT_EQ(VukRestructureFieldText(p, kFields, &text), 0u);
    EXPECT_EQ(text, c.text);
}

// A field without a position keeps its place if it is old and goes last if it is added; deleted
// fields trail the layout in the order of the delete list and are absent from the text. In the
// last case NOTE takes position 1 and X position 2, NAME, DT and OK fill 3 to 5, Y follows, and
// DAMT closes the layout. Added and changed fields keep the length and decimals as written,
// without the position, so X gives "X,C,1" while NAME gives "NAME,CH,20,0".
INSTANTIATE_TEST_SUITE_P(
    Cases, RestructurePlans,
    testing::Values(
        PlanCase{"QTY,N,5,0", "", "",
                 " NAME>NAME#1  AMT>AMT#2  DT>DT#3  OK>OK#4  NOTE>NOTE#5 A>QTY#0 ",
                 "NAME,CH,20,0;AMT,N,10,2;DT,D,8,0;OK,L,1,0;NOTE,M,10,0;QTY,N,5,0;"},
        PlanCase{" QTY , N , 5 , 0 , (1) ;", "", "",
                 "A>QTY#0  NAME>NAME#1  AMT>AMT#2  DT>DT#3  OK>OK#4  NOTE>NOTE#5 ",
                 "QTY,N,5,0;NAME,CH,20,0;AMT,N,10,2;DT,D,8,0;OK,L,1,0;NOTE,M,10,0;"},
        PlanCase{"", "NOTE;AMT", "",
                 " NAME>NAME#1  DT>DT#3  OK>OK#4 DNOTE>NOTE#5 DAMT>AMT#2 ", "NAME,CH,20,0;DT,D,8,0;OK,L,1,0;"},
        PlanCase{"", "", "AMT,TOTAL,N,12,2",
                 " NAME>NAME#1 CAMT>TOTAL#2  DT>DT#3  OK>OK#4  NOTE>NOTE#5 ",
                 "NAME,CH,20,0;TOTAL,N,12,2;DT,D,8,0;OK,L,1,0;NOTE,M,10,0;"},
        PlanCase{"X,C,1,(2);Y,C,2", "AMT", "NOTE,NOTE,M,10,(1)",
                 "CNOTE>NOTE#5 A>X#0  NAME>NAME#1  DT>DT#3  OK>OK#4 A>Y#0 DAMT>AMT#2 ",
                 "NOTE,M,10;X,C,1;NAME,CH,20,0;DT,D,8,0;OK,L,1,0;Y,C,2;"}));

// The type and size must stay the same for a pure rename. OK,FLAG,L gives no length and still
// qualifies, while a position or an added field rules it out.
TEST_F(Restructure, OnlyRenamesInPlaceAreARenameOnlyPlan)
{
    VUK_RESTRUCTURE_PLAN p;
    ASSERT_EQ(VukPlanRestructure(kFields, "", "", "AMT,TOTAL,N,10,2;OK,FLAG,L", {}, nullptr, &p), 0u);
    EXPECT_TRUE(VukPlanIsRenameOnly(p));
    ASSERT_EQ(VukPlanRestructure(kFields, "", "", "AMT,TOTAL,N,10,2,(1)", {}, nullptr, &p), 0u);
    EXPECT_FALSE(VukPlanIsRenameOnly(p)) << "a field that moves";
    ASSERT_EQ(VukPlanRestructure(kFields, "Q,C,1", "", "AMT,TOTAL,N,10,2", {}, nullptr, &p), 0u);
    EXPECT_FALSE(VukPlanIsRenameOnly(p)) << "a field added";
}

// A null validation means the table has no validation expression; message is compared whole,
// including its double spaces.
struct BadPlan {
    const char *add, *del, *change;
    const char *validation;
    std::uint32_t code;
    const char *message;
};

class RestructureErrors : public Restructure, public testing::WithParamInterface<BadPlan> {};

TEST_P(RestructureErrors, AnswerTheirCodeAndMessage)
{
    const BadPlan &c = GetParam();
    VUK_RESTRUCTURE_PLAN p;
    EXPECT_EQ(VukPlanRestructure(kFields, c.add, c.del, c.change, kOrders, c.validation, &p), c.code);
    EXPECT_EQ(ErrorText(), c.message);
}

// Names match without regard to case, but the message repeats the caller's spelling. One added
// field makes six positions, so 0 and 7 are both refused; a change alone leaves five, so 9 is
// refused. Deleting all five fields reports that error even though NAME, DT and OK are used by the
// index, so that check comes before the index check.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestructureErrors,
    testing::Values(
        BadPlan{"", "", "", nullptr, 5152, "Nothing to be done."},
        BadPlan{" ; ", ";", "", nullptr, 5152, "Nothing to be done."},
        BadPlan{"QTY", "", "", nullptr, 5012, "The add field information is incorrect.  The info is \"QTY\"."},
        BadPlan{"QTY,N,5,(x)", "", "", nullptr, 5012,
                "The add field information is incorrect.  The info is \"QTY,N,5,(x)\"."},
        BadPlan{"name,C,3", "", "", nullptr, 5012, "The field to be added named \"name\" already exists in the table."},
        BadPlan{"Q,C,1,(7)", "", "", nullptr, 5012,
                "The add field information specified an incorrect position.  The info is \"Q,C,1,(7)\"."},
        BadPlan{"Q,C,1,(0)", "", "", nullptr, 5012,
                "The add field information specified an incorrect position.  The info is \"Q,C,1,(0)\"."},
        BadPlan{"Q,C,1,(2);R,C,1,(2)", "", "", nullptr, 5011,
                "The add field information specified a position that is in conflict with another added field.  The "
                "info is \"R,C,1,(2)\"."},
        BadPlan{"", "NAME;AMT;DT;OK;NOTE", "", nullptr, 5152, "Cannot delete all fields in the source table."},
        BadPlan{"", "GONE", "", nullptr, 5011, "The field to be deleted named \"GONE\" does not exist in the table."},
        BadPlan{"", "dt", "", nullptr, 5152,
                "The restructure may not proceed because the field to be deleted named \"dt\" is used by an index "
                "named \"people.cdx\"."},
        BadPlan{"", "OK", "", nullptr, 5152,
                "The restructure may not proceed because the field to be deleted named \"OK\" is used by an index "
                "named \"people.cdx\"."},
        BadPlan{"", "AMT", "", "AMT > 0", 5152,
                "A field to be deleted named \"AMT\" is used in the table validation expression."},
        BadPlan{"", "AMT;amt", "", nullptr, 5152, "The field to be deleted named \"amt\" is specified twice."},
        BadPlan{"", "", "AMT", nullptr, 5012, "No comma after field name."},
        BadPlan{"", "", "AMT,TOTAL", nullptr, 5012,
                "The change field information is incorrect.  The info is \"AMT,TOTAL\"."},
        BadPlan{"", "", "GONE,X,C,1", nullptr, 5011,
                "The field to be changed named \"GONE\" does not exist in the table."},
        BadPlan{"", "", "AMT,X,C,1;AMT,Y,C,1", nullptr, 5012, "The field to be changed named \"AMT\" is defined twice."},
        BadPlan{"", "", "AMT,X,C,1,(9)", nullptr, 5012,
                "The changed field information specified an incorrect position.  The info is \"AMT,X,C,1,(9)\"."},
        BadPlan{"Q,C,1,(1)", "", "AMT,X,C,1,(1)", nullptr, 5012,
                "The changed field information specified a position that is in conflict with an added field.  The "
                "info is \"AMT,X,C,1,(1)\"."},
        BadPlan{"", "", "AMT,X,C,1,(1);DT,Y,D,(1)", nullptr, 5012,
                "The changed field information specified a position that is in conflict with another changed field "
                "definition.  The info is  \"DT,Y,D,(1)\"."}));

// The item has no comma, so it fails as a malformed add, and 700 characters plus the fixed wording
// exceed the 599 that are kept.
TEST_F(Restructure, ALongItemIsCutToTheMessageRoom)
{
    const std::string add = std::string(700, 'x');
    VUK_RESTRUCTURE_PLAN p;
    EXPECT_EQ(VukPlanRestructure(kFields, add.c_str(), "", "", {}, nullptr, &p), 5012u);
    EXPECT_EQ(ErrorText().size(), 599u);
}

struct RenameCase {
    const char *expr, *old, *with, *out;
};

class FieldNameReplace : public Restructure, public testing::WithParamInterface<RenameCase> {};

TEST_P(FieldNameReplace, TakesWholeNamesOutsideLiteralsAndFunctionNames)
{
    std::string e = GetParam().expr;
    ASSERT_EQ(VukReplaceFieldName(&e, GetParam().old, GetParam().with, 1024), 0u);
    EXPECT_EQ(e, GetParam().out);
}

// A name followed by a parenthesis is a function and stays, so DT(1)+DT becomes DT(1)+D2. An alias
// prefix does not prevent a rename, an unclosed quote protects the rest of the text, and a name
// directly after ";;" stays while a later one is replaced.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldNameReplace,
    testing::Values(RenameCase{"UPPER(NAME)+DTOS(DT)", "name", "FULLNAME", "UPPER(FULLNAME)+DTOS(DT)"},
                    RenameCase{"NAME+NAMES+XNAME+NAME_2", "NAME", "N", "N+NAMES+XNAME+NAME_2"},
                    RenameCase{"DT(1)+DT", "DT", "D2", "DT(1)+D2"},
                    RenameCase{"NAME = 'NAME' .AND. NAME <> \"NAME\"", "NAME", "N",
                               "N = 'NAME' .AND. N <> \"NAME\""},
                    RenameCase{"T->NAME", "NAME", "N", "T->N"},
                    RenameCase{"A;;NAME+NAME", "NAME", "N", "A;;NAME+N"},
                    RenameCase{"'unclosed NAME", "NAME", "N", "'unclosed NAME"},
                    RenameCase{"", "NAME", "N", ""}));

// Three replacements of 400 characters and two plus signs make 1202, over the limit of 1024. The
// expression must come back whole, not partly renamed.
TEST_F(Restructure, ARenameThatOverflowsTheExpressionIsRefused)
{
    std::string e = "A+A+A";
    EXPECT_EQ(VukReplaceFieldName(&e, "A", std::string(400, 'B'), 1024), 5012u);
    EXPECT_EQ(e, "A+A+A") << "left as it was";
    EXPECT_EQ(ErrorText(), "The change field information results in an index expression that is too long.");
}

TEST_F(Restructure, RenamesApplyToTheOriginalTextOnly)
{
    // A swap of two names: each occurrence is renamed once.
    VUK_RESTRUCTURE_PLAN p;
    // Taking DT as a new name is accepted because DT is itself renamed in the same list. Applying
    // the renames one after the other would give NAME+DTOS(NAME), losing the difference between
    // the two fields.
    ASSERT_EQ(VukPlanRestructure(kFields, "", "", "NAME,DT,C,20;DT,NAME,D", {}, nullptr, &p), 0u) << ErrorText();
    std::string e = "NAME+DTOS(DT)";
    ASSERT_EQ(VukApplyRenames(p, &e, 1024), 0u);
    EXPECT_EQ(e, "DT+DTOS(NAME)");
}

} // namespace
