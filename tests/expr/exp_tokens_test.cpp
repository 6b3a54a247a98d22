// The token table's sections, overload groups and name matching, and the
// postfix order the compiler writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expr/exp_code.h"
#include "expr/exp_compile.h"
#include "expr/exp_tokens.h"
#include "expr_fixture.h"

namespace exprtest {
namespace {

// The bounds are row numbers of gastExpTokens. Fields fill rows 0 to 19 and literals 21 to 27;
// marker rows separate the sections, and row 435 closes the table. Inserting a row shifts every
// bound after it, here and in the lookups below.
TEST(ExpTokens, SectionBoundsFollowTheMarkers)
{
    const EXP_SECTIONS &s = ExpSections();
    EXPECT_EQ(s.usLastField, 19);
    EXPECT_EQ(s.usLastLiteral, 27);
    EXPECT_EQ(s.usFirstUnary, 30);
    EXPECT_EQ(s.usLastUnary, 46);
    EXPECT_EQ(s.usFirstOperator, 49);
    EXPECT_EQ(s.usLastOperator, 338);
    EXPECT_EQ(s.usFirstFunction, 341);
    EXPECT_EQ(s.usLastFunction, 434);
    EXPECT_EQ(gastExpTokens[435].usCode, 65535);
    const std::uint16_t markers[] = {20, 28, 29, 47, 48, 339, 340};
    // The markers' codes count up from 10001 in row order, so row 20 has 10001 and row 340 has
    // 10007.
    std::uint16_t code = 10001;
    for (std::uint16_t r : markers) EXPECT_EQ(gastExpTokens[r].usCode, code++) << r;
    EXPECT_STREQ(gastExpTokens[23].acName, "NULL");
    EXPECT_STREQ(gastExpTokens[27].acName, "*");
}

TEST(ExpTokens, OverloadGroupsHaveTheirRowCounts)
{
    auto rows = [](const char *name) {
        int n = 0;
        // Counts exact names over the whole table, so an operator's rows are one per overload, not
        // per spelling.
        for (const TOKEN_ENTRY &e : gastExpTokens) n += std::string(e.acName) == name;
        return n;
    };
    for (const char *op : {"#", "<>", "!=", "=", "=="}) EXPECT_EQ(rows(op), 42) << op;
    for (const char *op : {">=", "<=", ">", "<"}) EXPECT_EQ(rows(op), 15) << op;
    EXPECT_EQ(rows("+"), 5);
    EXPECT_EQ(rows("-"), 4);
    EXPECT_EQ(rows("DESCEND"), 7);
    EXPECT_EQ(rows("EMPTY"), 8);
    EXPECT_EQ(rows(".NOT."), 3);
    // Four letters are enough for CTOTS, yet "CTOT" must still find the function of that name, as
    // the next test checks.
    EXPECT_EQ(gastExpTokens[ExpLookupToken("CTOTS", 5, 341, 434)].usMinMatch, 4);
    // Spellings of one operation share its code.
    EXPECT_EQ(gastExpTokens[ExpLookupToken("<>", -1, 49, 338)].usCode, 31);
    EXPECT_EQ(gastExpTokens[ExpLookupToken("!=", -1, 49, 338)].usCode, 31);
    // IIF and IF are not spellings of one operation here: their codes differ.
    EXPECT_EQ(gastExpTokens[ExpLookupToken("IIF", 3, 341, 434)].usCode, 220);
    EXPECT_EQ(gastExpTokens[ExpLookupToken("IF", 2, 341, 434)].usCode, 222);
}

TEST(ExpTokens, LongerSpellingsAreFoundFirst)
{
    // A length of -1 means the token's end is unknown: the lookup matches at the start of the text
    // and ignores what follows. "<=x" must therefore meet "<=" before "<".
    auto op = [](const char *t) {
        const std::int32_t r = ExpLookupToken(t, -1, 49, 338);
        return r < 0 ? std::string("-") : std::string(gastExpTokens[r].acName);
    };
    EXPECT_EQ(op("**2"), "**");
    EXPECT_EQ(op("*2"), "*");
    EXPECT_EQ(op("<=x"), "<=");
    EXPECT_EQ(op("<>x"), "<>");
    EXPECT_EQ(op("<x"), "<");
    EXPECT_EQ(op("==x"), "==");
    EXPECT_EQ(op("=x"), "=");
    EXPECT_EQ(op(">=1"), ">=");
    EXPECT_EQ(op(".and. x"), ".AND.");
    EXPECT_EQ(op("AND x"), "AND");
    EXPECT_EQ(op("or x"), "OR");
    EXPECT_EQ(op("x"), "-");
    auto un = [](const char *t) {
        const std::int32_t r = ExpLookupToken(t, -1, 30, 46);
        return r < 0 ? std::string("-") : std::string(gastExpTokens[r].acName);
    };
    EXPECT_EQ(un(".TRUE."), ".TRUE.");
    EXPECT_EQ(un(".T.AND.x"), ".T.");
    EXPECT_EQ(un(".NOT. x"), ".NOT.");
    EXPECT_EQ(un(".N."), ".N.");
    // A leading period alone is no token, which leaves .5 free to be read as a number.
    EXPECT_EQ(un(".5"), "-");
    // Functions are looked up with their exact length, so the whole word must match a name or an
    // allowed abbreviation: SUBS finds SUBSTR, ST is too short and UPPERX is too long.
    auto fn = [](const char *t) {
        const std::int32_t r = ExpLookupToken(t, std::int32_t(std::string(t).size()), 341, 434);
        return r < 0 ? std::string("-") : std::string(gastExpTokens[r].acName);
    };
    EXPECT_EQ(fn("SUBS"), "SUBSTR");
    EXPECT_EQ(fn("tran"), "TRANSFORM");
    EXPECT_EQ(fn("STR"), "STR");
    EXPECT_EQ(fn("ST"), "-");
    EXPECT_EQ(fn("PAD"), "PAD");
    EXPECT_EQ(fn("AT"), "AT");
    EXPECT_EQ(fn("UPPER"), "UPPER");
    EXPECT_EQ(fn("UPPERW"), "UPPERW");
    EXPECT_EQ(fn("UPPERX"), "-");
    EXPECT_EQ(fn("CTOT"), "CTOT");
    EXPECT_EQ(fn("DTO"), "-");
}

class ExpPostfix : public ExprFixture {
protected:
    // The code's words as names: fields by column, literals by kind, rows by name.
    std::string Words(const char *text)
    {
        EXP_CODE *code = nullptr;
        if (ExpCompile(kDbf, kConn, text, &code, 0)) return "error";
        const std::uint8_t *p = ExpCodeBytes(code);
        std::string out;
        // The first word is the result type, so the tokens start at 2. A word with its top bit set
        // ends the code.
        std::size_t pos = 2;
        for (;;) {
            const std::uint16_t w = plat::GetU16(p + pos);
            pos += 2;
            if (w & 0x8000) break;
            // A field's inline data holds the column's offset in the record four bytes in; "f1@27"
            // is field row 1 on the column at 27.
            if (w <= 19) out += "f" + std::to_string(w) + "@" + std::to_string(plat::GetU16(p + pos + 4)) + " ";
            else if (w >= 21 && w <= 27) out += "lit" + std::to_string(w) + " ";
            else out += std::string(gastExpTokens[w].acName) + " ";
            // Inline data differs in size by token, so a wrong size here would make the walk read
            // data as tokens.
            pos += ExpInlineSize(w, p + pos);
        }
        MemFree(code);
        return out;
    }
};

TEST_F(ExpPostfix, OperatorsFollowTheirOperandsByPrecedence)
{
    // NAME at 1, AMT at 11, DT at 19, OK at 27.
    EXPECT_EQ(Words("OK .OR. OK .AND. OK"), "f1@27 f1@27 f1@27 .AND. .OR. ");
    EXPECT_EQ(Words("OK .AND. OK .OR. OK"), "f1@27 f1@27 .AND. f1@27 .OR. ");
    EXPECT_EQ(Words("(OK .OR. OK) .AND. OK"), "f1@27 f1@27 .OR. f1@27 .AND. ");
    // .NOT. binds tighter than the comparison, so it comes out before .T. and the equals sign.
    EXPECT_EQ(Words(".NOT. OK = .T."), "f1@27 .NOT. .T. = ");
    // Date and numeric text columns take the form their row wants.
    EXPECT_EQ(Words("NAME = 'A'"), "f0@1 lit21 = ");
    // One column can compile to different field rows: DT is row 2 when compared with text and row
    // 3 alone, and AMT is row 4 against a number and row 5 alone.
    EXPECT_EQ(Words("DT = 'A'"), "f2@19 lit21 = ");
    EXPECT_EQ(Words("AMT > 1"), "f4@11 lit24 > ");
    EXPECT_EQ(Words("AMT"), "f5@11 ");
    EXPECT_EQ(Words("DT"), "f3@19 ");
    EXPECT_EQ(Words("1.AND.OK"), "error");
    EXPECT_EQ(Words("OK.AND.OK"), "f1@27 f1@27 .AND. ");
}

} // namespace
} // namespace exprtest
