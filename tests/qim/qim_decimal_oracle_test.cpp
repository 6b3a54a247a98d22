// Decimal text arithmetic, comparison and normalisation against Python's
// decimal module: tests/qim/decimal_vectors.txt holds random operands with
// the results decimal gives for them (gen_decimal_vectors.py makes it, with
// a fixed seed).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qim/qim_decimal.h"

namespace {

// One line of the vector file. The two numbers change meaning with the kind: for "fmt" lines op
// carries the precision and b is not used. The line number is kept for the failure messages.
struct Vector {
    std::string kind, a, b, expected;
    int op = 0, scale = 0;
    int line = 0;
};

std::vector<Vector> LoadVectors()
{
    std::vector<Vector> v;
    // If the file cannot be opened, the loop below does not run and the list stays empty;
    // VectorsArePresent turns that into a failure.
    std::ifstream in(std::string(JEX_SOURCE_DIR) + "/tests/qim/decimal_vectors.txt");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        // Counts skipped lines too, so the number matches the position in the file.
        ++n;
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, '\t'))
            f.push_back(part);
        // Splitting with getline yields no last part after a trailing tab, so a line whose sixth
        // field is empty arrives with five.
        if (f.size() == 5)
            f.emplace_back();   // an empty expected text
        // Lines with any other number of fields are passed over without a message.
        if (f.size() != 6)
            continue;
        // The file order is kind, a, op, b, scale, expected, while the struct groups the texts
        // before the numbers. Keep this mapping in step with both.
        v.push_back(Vector{f[0], f[1], f[3], f[5], std::stoi(f[2]), std::stoi(f[4]), n});
    }
    return v;
}

const std::vector<Vector> &Vectors()
{
    // Loaded on the first call and kept until the program ends, so the tests share one read of the
    // file and may hold references into it.
    static const std::vector<Vector> v = LoadVectors();
    return v;
}

// The other tests loop over the vectors and would pass on an empty list. This one fails when the
// file is missing or too many lines were skipped.
TEST(QimDecimalOracle, VectorsArePresent)
{
    std::size_t calc = 0, cmp = 0, fmt = 0;
    for (const Vector &v : Vectors()) {
        calc += v.kind == "calc";
        cmp += v.kind == "cmp";
        fmt += v.kind == "fmt";
    }
    EXPECT_GT(calc, 2000u);
    EXPECT_GT(cmp, 1000u);
    EXPECT_GT(fmt, 700u);
}

TEST(QimDecimalOracle, ArithmeticEqualsPythonDecimal)
{
    int failures = 0;
    for (const Vector &v : Vectors()) {
        if (v.kind != "calc")
            continue;
        // Only one size is passed to the call, that of out, so the three work buffers are given
        // the same length.
        char out[256] = {}, w1[256] = {}, w2[256] = {}, w3[256] = {};
        const int st = QimDecimalCalc(out, v.scale, v.a.c_str(), v.op, v.b.c_str(), w1, w2, w3, sizeof out);
        // The texts are compared character by character, so 1.5 and 1.50 count as different
        // results.
        if (st != 0 || v.expected != out) {
            ADD_FAILURE() << "line " << v.line << ": " << v.a << " op " << v.op << " " << v.b << " scale " << v.scale
                          << " gave status " << st << " '" << out << "', decimal gives '" << v.expected << "'";
            // Stops at the 21st failure, so that one broken rule does not flood the output.
            if (++failures > 20)
                return;
        }
    }
}

TEST(QimDecimalOracle, ComparisonEqualsPythonDecimal)
{
    int failures = 0;
    for (const Vector &v : Vectors()) {
        if (v.kind != "cmp")
            continue;
        // Starts as neither 0 nor 1, so a call that reports success without storing an answer
        // still fails.
        double truth = -1;
        const int st = QimCompareDecimal(v.a.c_str(), v.op, v.b.c_str(), &truth);
        if (st != 0 || truth != (v.expected == "1" ? 1.0 : 0.0)) {
            ADD_FAILURE() << "line " << v.line << ": " << v.a << " cmp " << v.op << " " << v.b << " gave " << truth;
            if (++failures > 20)
                return;
        }
    }
}

TEST(QimDecimalOracle, NormalisationEqualsPythonDecimalCutToTheScale)
{
    int failures = 0;
    for (const Vector &v : Vectors()) {
        if (v.kind != "fmt")
            continue;
        char out[256] = {};
        const int st = QimFormatDecimal(v.a.c_str(), v.a.size(), out, sizeof out, v.op, v.scale);
        // Status and text are joined into one string, in the form the file uses, such as "0:12.5".
        // With status 2 the buffer is left out of the comparison and the expected text is just
        // "2:".
        const std::string got = std::to_string(st) + ":" + (st == 2 ? "" : out);
        if (got != v.expected) {
            ADD_FAILURE() << "line " << v.line << ": '" << v.a << "' precision " << v.op << " scale " << v.scale
                          << " gave " << got << ", decimal gives " << v.expected;
            if (++failures > 20)
                return;
        }
    }
}

} // namespace

namespace {

// A buffer one byte short of the result and its terminator answers "does
// not fit" for every operator, never a cut result presented as success.
TEST(QimDecimalOracle, AResultOneByteTooLongForTheBufferIsRefused)
{
    int failures = 0;
    for (const Vector &v : Vectors()) {
        // One-character results are skipped, so the size passed is at least 2.
        if (v.kind != "calc" || v.expected.size() < 2)
            continue;
        char out[256] = {}, w1[256] = {}, w2[256] = {}, w3[256] = {};
        // The size passed equals the number of characters, which leaves no place for the
        // terminator: "12.5" needs five bytes and is offered four. The real buffer has 256, so an
        // overrun would show as a wrong status and not damage the stack.
        const int st = QimDecimalCalc(out, v.scale, v.a.c_str(), v.op, v.b.c_str(), w1, w2, w3, v.expected.size());
        if (st != QIM_DEC_NO_ROOM) {
            ADD_FAILURE() << "line " << v.line << ": size " << v.expected.size() << " gave status " << st << " '"
                          << out << "'";
            if (++failures > 20)
                return;
        }
    }
}

} // namespace

namespace {

// The unsigned digit routines give what the signed calculation gives for
// non-negative operands (the calculation itself is checked against decimal).
TEST(QimDecimalDigits, AgreeWithTheCalculationOnUnsignedOperands)
{
    int checked = 0;
    for (const Vector &v : Vectors()) {
        // The digit routines take no sign, so negation and operands with a minus are left out. A
        // result may still be negative, as in 1 - 2.
        if (v.kind != "calc" || v.op == QIM_DEC_NEGATE || v.a.find('-') != std::string::npos ||
            v.b.find('-') != std::string::npos)
            continue;
        char want[256] = {}, got[256] = {}, w1[256] = {}, w2[256] = {}, w3[256] = {};
        ASSERT_EQ(QimDecimalCalc(want, v.scale, v.a.c_str(), v.op, v.b.c_str(), w1, w2, w3, sizeof want), 0);
        int st = -1;
        switch (v.op) {
        case QIM_DEC_ADD: st = QimAddDecimalDigits(got, v.a.c_str(), v.b.c_str(), sizeof got); break;
        case QIM_DEC_SUBTRACT: st = QimSubtractDecimalDigits(got, v.a.c_str(), v.b.c_str(), sizeof got); break;
        case QIM_DEC_MULTIPLY: st = QimMultiplyDecimalDigits(got, v.a.c_str(), v.b.c_str(), w1, sizeof got); break;
        // Add, subtract and multiply are handled above and negation was filtered out, so what
        // remains is treated as division. It is the only one of the four that takes the scale.
        default: st = QimDivideDecimalDigits(got, v.scale, v.a.c_str(), v.b.c_str(), w1, w2, w3, sizeof got); break;
        }
        // A zero with a minus sign would differ from the wanted text though the value is equal, so
        // the sign is dropped before comparing.
        QimDropNegativeZero(got, sizeof got);
        ASSERT_EQ(st, 0) << "line " << v.line;
        ASSERT_STREQ(got, want) << "line " << v.line;
        ++checked;
    }
    // Guards against a filter that lets nothing through, which would leave the loop without a
    // single check.
    EXPECT_GT(checked, 400);
}

struct ShiftCase {
    const char *text, *times, *divided;
};
class QimDecimalShifts : public ::testing::TestWithParam<ShiftCase> {};
TEST_P(QimDecimalShifts, MoveThePointOnePlace)
{
    // Both routines change the text in place, so each gets its own copy.
    char t[32], d[32];
    std::snprintf(t, sizeof t, "%s", GetParam().text);
    std::snprintf(d, sizeof d, "%s", GetParam().text);
    EXPECT_EQ(QimDecimalTimesTen(t, sizeof t), 0);
    EXPECT_STREQ(t, GetParam().times);
    EXPECT_EQ(QimDecimalDivideByTen(d, sizeof d), 0);
    EXPECT_STREQ(d, GetParam().divided);
}
// The cases show the written form as well as the shift: a point at the end disappears ("1.2" to
// "12"), and no zero is kept before the point ("0.5" to ".05"). Empty text becomes "0" when
// multiplied but stays empty when divided.
INSTANTIATE_TEST_SUITE_P(Cases, QimDecimalShifts,
                         ::testing::Values(ShiftCase{"1.25", "12.5", ".125"}, ShiftCase{"12", "120", "1.2"},
                                           ShiftCase{"5", "50", ".5"}, ShiftCase{".5", "5", ".05"},
                                           ShiftCase{"0.5", "5", ".05"}, ShiftCase{".05", ".5", ".005"},
                                           ShiftCase{"1.2", "12", ".12"}, ShiftCase{"", "0", ""}));

TEST(QimDecimalShifts, RefuseABufferTooSmall)
{
    char t[8] = "12345";
    // The result "123450" needs seven bytes with its terminator. At size 6 the call is refused and
    // the text must be left as it was, so the same buffer can be used for the next call.
    EXPECT_EQ(QimDecimalTimesTen(t, 6), QIM_DEC_NO_ROOM);
    EXPECT_STREQ(t, "12345");
    EXPECT_EQ(QimDecimalTimesTen(t, 7), 0);
    EXPECT_STREQ(t, "123450");
    char d[8] = "123";
    // Dividing "123" adds a point, so "12.3" needs five bytes with its terminator and four are
    // refused.
    EXPECT_EQ(QimDecimalDivideByTen(d, 4), QIM_DEC_NO_ROOM);
    EXPECT_EQ(QimDecimalDivideByTen(d, 5), 0);
    EXPECT_STREQ(d, "12.3");
    // Only a zero loses its minus: "-0.00" has no digit other than 0, while the 1 in "-0.01" keeps
    // the sign.
    char z[8] = "-0.00";
    QimDropNegativeZero(z, sizeof z);
    EXPECT_STREQ(z, "0.00");
    char m[8] = "-0.01";
    QimDropNegativeZero(m, sizeof m);
    EXPECT_STREQ(m, "-0.01");
}

} // namespace
