// Decimal text arithmetic, checked against the documented cases and against an
// independent computation in 128-bit integers on random operands.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "qim/qim_calendar.h"
#include "qim/qim_decimal.h"

namespace {

// Returns the output text even when the status is not zero. Size is the room the calculation is
// told it has, not the real 256 bytes, so a small value provokes a no-room answer and a value
// above 256 must not be passed. The remainder comes from the first work area, which is why that
// one is zeroed like the output.
std::string Calc(const char *a, int op, const char *b, int scale = 0, int *pst = nullptr, std::size_t size = 128,
                 std::string *rem = nullptr)
{
    char out[256] = {}, w1[256] = {}, w2[256], w3[256];
    const int st = QimDecimalCalc(out, scale, a, op, b, w1, w2, w3, size);
    if (pst) *pst = st;
    if (rem) *rem = w1;
    return out;
}

struct CalcCase {
    const char *a;
    int op;
    const char *b;
    int scale;
    int status;
    const char *result;
};

class DecimalCalc : public ::testing::TestWithParam<CalcCase> {};

TEST_P(DecimalCalc, GivesTheDigitsOfTheResult)
{
    const CalcCase &c = GetParam();
    int st = -1;
    const std::string r = Calc(c.a, c.op, c.b, c.scale, &st);
    EXPECT_EQ(st, c.status);
    if (c.status == 0) {
        EXPECT_EQ(r, c.result);
    }
}

// A whole part of zero is not written, so 2/3 at scale 2 is .66, and zero without a fraction is
// the empty text. Trailing zeros stay: 1.5 * 2.0 is 3.00, one digit from each operand. The scale
// column bears on the divisions; 9.5 + .75 keeps both decimals at scale 0. Rows with a nonzero
// status do not have their result compared.
INSTANTIATE_TEST_SUITE_P(Cases, DecimalCalc, ::testing::Values(
    CalcCase{"9.5", QIM_DEC_ADD, ".75", 0, 0, "10.25"},
    CalcCase{".5", QIM_DEC_SUBTRACT, ".75", 0, 0, "-.25"},
    CalcCase{"2.5", QIM_DEC_SUBTRACT, "2.50", 0, 0, ".00"},
    CalcCase{"1.5", QIM_DEC_MULTIPLY, "2.0", 0, 0, "3.00"},
    CalcCase{"0", QIM_DEC_MULTIPLY, "7", 0, 0, ""},
    CalcCase{"10", QIM_DEC_DIVIDE, "3", 2, 0, "3.33"},
    CalcCase{"2", QIM_DEC_DIVIDE, "3", 2, 0, ".66"},
    CalcCase{"1", QIM_DEC_DIVIDE, "3", 0, 0, ""},
    CalcCase{"1", QIM_DEC_DIVIDE, "0.00", 2, QIM_DEC_DIVIDE_BY_ZERO, ""},
    CalcCase{"", QIM_DEC_NEGATE, "", 0, 0, ""},
    CalcCase{"-5", QIM_DEC_NEGATE, "", 0, 0, "5"},
    CalcCase{"-7", QIM_DEC_ADD, "-3", 0, 0, "-10"},
    CalcCase{"-7", QIM_DEC_ADD, "3", 0, 0, "-4"},
    CalcCase{"7", QIM_DEC_ADD, "-3", 0, 0, "4"},
    CalcCase{"-7", QIM_DEC_SUBTRACT, "-3", 0, 0, "-4"},
    CalcCase{"-3", QIM_DEC_SUBTRACT, "-7", 0, 0, "4"},
    CalcCase{"7", QIM_DEC_SUBTRACT, "-3", 0, 0, "10"},
    CalcCase{"-7", QIM_DEC_SUBTRACT, "3", 0, 0, "-10"},
    CalcCase{"-1.5", QIM_DEC_MULTIPLY, "2", 0, 0, "-3.0"},
    CalcCase{"-6", QIM_DEC_DIVIDE, "-3", 0, 0, "2"},
    CalcCase{"-0", QIM_DEC_MULTIPLY, "5", 0, 0, ""},
    CalcCase{"99", QIM_DEC_ADD, "1", 0, 0, "100"},
    CalcCase{"1", 99, "2", 0, QIM_DEC_BAD_OPERATOR, ""}));

TEST(DecimalCalc, UnknownOperatorIsThree)
{
    int st = 0;
    Calc("1", 12, "2", 0, &st);
    EXPECT_EQ(st, QIM_DEC_BAD_OPERATOR);
}

TEST(DecimalCalc, ResultsThatDoNotFitAreStatusTwo)
{
    int st = 0;
    char out[2] = {};
    // Two bytes hold one digit and the terminator. The text -5 needs three, while the later -1
    // becomes 1 and fits exactly.
    EXPECT_EQ(QimDecimalCalc(out, 0, "5", QIM_DEC_NEGATE, "", nullptr, nullptr, nullptr, 2), QIM_DEC_NO_ROOM);
    // Dropping the sign is refused too when the digits do not fit, never cut.
    EXPECT_EQ(QimDecimalCalc(out, 0, "-12", QIM_DEC_NEGATE, "", nullptr, nullptr, nullptr, 2), QIM_DEC_NO_ROOM);
    EXPECT_EQ(QimDecimalCalc(out, 0, "-1", QIM_DEC_NEGATE, "", nullptr, nullptr, nullptr, 2), QIM_DEC_OK);
    EXPECT_STREQ(out, "1");
    Calc("99", QIM_DEC_ADD, "1", 0, &st, 3);
    EXPECT_EQ(st, QIM_DEC_NO_ROOM);
    Calc("123456", QIM_DEC_MULTIPLY, "654321", 0, &st, 8);
    EXPECT_EQ(st, QIM_DEC_NO_ROOM);
}

TEST(DecimalCalc, DivisionLeavesItsRemainder)
{
    std::string rem;
    int st = 0;
    EXPECT_EQ(Calc("7", QIM_DEC_DIVIDE, "2", 30, &st, 128, &rem).substr(0, 4), "3.50");
    // With 7/2 the remainder text may hold nothing but zeros and a point, or be empty. With 1/3
    // some other digit must be left, however many places the quotient has.
    EXPECT_EQ(rem.find_first_not_of("0."), std::string::npos);
    Calc("1", QIM_DEC_DIVIDE, "3", 30, &st, 128, &rem);
    EXPECT_NE(rem.find_first_not_of("0."), std::string::npos);
}

// ---- random operands against 128-bit integers ------------------------------------------

using i128 = __int128;

struct Scaled {
    i128 v;
    int scale;
};

// Writes v / 10^scale in the canonical form. The digits are padded until at least one stands
// before the point: -5 at scale 1 gives 05, splits into 0 and 5, loses the zero and becomes -.5.
// Zero at scale 0 gives the empty text, so the random operands can include that form too.
std::string ToText(i128 v, int scale)
{
    const bool neg = v < 0;
    if (neg) v = -v;
    std::string digits;
    do {
        digits.insert(digits.begin(), char('0' + int(v % 10)));
        v /= 10;
    } while (v);
    while (int(digits.size()) <= scale) digits.insert(digits.begin(), '0');
    std::string s = digits.substr(0, digits.size() - std::size_t(scale));
    while (s.size() > 1 && s[0] == '0') s.erase(0, 1);
    if (s == "0") s.clear();
    if (scale) s += "." + digits.substr(digits.size() - std::size_t(scale));
    return (neg ? "-" : "") + s;
}

// The inverse of ToText for well-formed text: -.25 gives v = -25 and scale 2, and the empty text
// gives zero. Trailing zeros count toward the scale, which lets callers check the length of the
// fraction.
Scaled Parse(const std::string &t)
{
    Scaled r{0, 0};
    bool neg = false, point = false;
    for (char c : t) {
        if (c == '-') neg = true;
        else if (c == '.') point = true;
        else {
            r.v = r.v * 10 + (c - '0');
            if (point) ++r.scale;
        }
    }
    if (neg) r.v = -r.v;
    return r;
}

i128 Pow10(int n)
{
    i128 p = 1;
    while (n-- > 0) p *= 10;
    return p;
}

TEST(DecimalCalc, AgreesWithIntegerArithmeticOnRandomOperands)
{
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 3000; ++i) {
        const int sa = int(rng() % 6), sb = int(rng() % 6);
        const i128 va = i128(std::int64_t(rng() % 2000000000000ull)) * ((rng() & 1) ? -1 : 1);
        const i128 vb = i128(std::int64_t(rng() % 20000000ull)) * ((rng() & 1) ? -1 : 1);
        const std::string ta = ToText(va, sa), tb = ToText(vb, sb);
        SCOPED_TRACE(ta + " , " + tb);
        const int s = std::max(sa, sb);
        // Both operands are brought to the longer fraction before they are added: with scales 1
        // and 3, va is multiplied by 100 and vb stays.
        const i128 a = va * Pow10(s - sa), b = vb * Pow10(s - sb);
        int st = -1;
        // Add and subtract: exact, with the longer fraction.
        Scaled r = Parse(Calc(ta.c_str(), QIM_DEC_ADD, tb.c_str(), 0, &st));
        ASSERT_EQ(st, 0);
        EXPECT_TRUE(r.v * Pow10(s - r.scale) == a + b && r.scale == s);
        r = Parse(Calc(ta.c_str(), QIM_DEC_SUBTRACT, tb.c_str(), 0, &st));
        ASSERT_EQ(st, 0);
        EXPECT_TRUE(r.v * Pow10(s - r.scale) == a - b && r.scale == s);
        // Multiply: exact, with the summed fractions.
        r = Parse(Calc(ta.c_str(), QIM_DEC_MULTIPLY, tb.c_str(), 0, &st));
        ASSERT_EQ(st, 0);
        EXPECT_TRUE(r.v == va * vb && r.scale == sa + sb);
        // Divide: cut toward zero to the scale.
        if (vb != 0) {
            const int q = int(rng() % 8);
            r = Parse(Calc(ta.c_str(), QIM_DEC_DIVIDE, tb.c_str(), q, &st));
            ASSERT_EQ(st, 0);
            // va/10^sa / (vb/10^sb) * 10^q, truncated.
            const i128 num = va * Pow10(sb + q), den = vb * Pow10(sa);
            // C++ integer division cuts toward zero, the rounding expected of the decimal code.
            // For 10/3 at scale 2 this is 1000/3 = 333, read as 3.33.
            const i128 expect = num / den;
            EXPECT_TRUE(r.v == expect);
            EXPECT_EQ(r.scale, q);
        }
    }
}

TEST(DecimalCompare, ComparesSignedTexts)
{
    double t = -1;
    EXPECT_EQ(QimCompareDecimal("-.5", QIM_CMP_LT, ".25", &t), 0);
    EXPECT_EQ(t, 1.0);
    EXPECT_EQ(QimCompareDecimal("1.50", QIM_CMP_EQ, "1.5", &t), 0);
    EXPECT_EQ(t, 1.0);
    EXPECT_EQ(QimCompareDecimal("-2", QIM_CMP_GT, "-1", &t), 0);
    EXPECT_EQ(t, 0.0);
    // An arbitrary mark that shows the truth value is left alone when the operator is refused.
    t = 7;
    EXPECT_EQ(QimCompareDecimal("1", 9, "2", &t), QIM_DEC_BAD_OPERATOR);
    EXPECT_EQ(t, 7);
    EXPECT_EQ(QimCompareDecimalDigits("10", "9"), 1);
    EXPECT_EQ(QimCompareDecimalDigits("1.10", "1.1"), 0);
}

TEST(DecimalFormat, WritesTheCanonicalFormAtAScale)
{
    char out[32];
    // Leading zeros go and the fraction is shortened to two digits. The digits dropped here are
    // zeros, so the status is still 0.
    EXPECT_EQ(QimFormatDecimal("-000.5000", 9, out, sizeof out, 5, 2), 0);
    EXPECT_STREQ(out, "-.50");
    EXPECT_EQ(QimFormatDecimal("12345.6", 7, out, sizeof out, 5, 2), QIM_DEC_NO_ROOM);
    // Losing the nonzero digit 9 is reported, yet the shortened text is written; it is cut, not
    // rounded to 1.24.
    EXPECT_EQ(QimFormatDecimal("1.239", 5, out, sizeof out, 5, 2), QIM_DEC_CUT);
    EXPECT_STREQ(out, "1.23");
    EXPECT_EQ(QimFormatDecimal("-0.00", 5, out, sizeof out, 5, 2), 0);
    EXPECT_STREQ(out, ".00");
}

TEST(DecimalMap, MapsStatusesToEngineAndApiCodes)
{
    // The flag changes the answer for the same status: 2 gives 2111 without it and 5005 with it,
    // and 7 has a code only with it.
    EXPECT_EQ(QimMapDecimalResult(1, false), 2102);
    EXPECT_EQ(QimMapDecimalResult(2, false), 2111);
    EXPECT_EQ(QimMapDecimalResult(4, true), 2153);
    EXPECT_EQ(QimMapDecimalResult(2, true), 5005);
    EXPECT_EQ(QimMapDecimalResult(7, true), 5048);
    EXPECT_EQ(QimMapDecimalResult(7, false), -1);
}

TEST(Calendar, DaysBeforeYearFollowsTheGregorianRule)
{
    EXPECT_EQ(QimDaysBeforeYear(1), 0);
    EXPECT_EQ(QimDaysBeforeYear(2), 365);
    EXPECT_EQ(QimDaysBeforeYear(5), 4 * 365 + 1);
    EXPECT_EQ(QimDaysBeforeYear(101), 100 * 365 + 24);
    EXPECT_EQ(QimDaysBeforeYear(401), 400 * 365 + 97);
    // The 1999 years before 2000 hold 1999 * 365 + 499 - 19 + 4 = 730119 days, which puts 1
    // January 2000 at Julian day number 2451545.
    EXPECT_EQ(QimDaysBeforeYear(2000) + 1 + 1721425, 2451545);
}

} // namespace
