// An NTX number key is the value's text at the key's width. A value whose
// text does not fit that width (too many integer places, or a value that
// rounds up past it) is refused with the error of a value longer than its
// key, instead of a key of zeros that would sort and seek as another
// number; every value that fits keeps the text other programs write.
#include <cstring>
#include <string>

#include "expr/exp_keys.h"
#include "expr_fixture.h"

namespace exprtest {
namespace {

class NtxNumberKeyWidth : public ExprFixture {
protected:
    // The key text, or "E:n" when the key is refused with code n.
    std::string Key(const std::string &text, std::uint16_t usLength, std::int16_t sDecimals)
    {
        const auto rec = Blank(kDbf);
        EXP_CODE *code = nullptr;
        if (const INTERNAL_ERROR e = ExpCompile(kDbf, kConn, text.c_str(), &code, 0))
            return "compile " + std::to_string(ErrCode(e));
        EXP_KEY_REQUEST q;
        q.ulConnection = kConn;
        q.ulWorkArea = kDbf;
        q.pucRecord = rec.data();
        q.ulRecordNumber = 1;
        q.ucIndexKind = EXP_KEY_NTX;
        q.sNtxDecimals = sDecimals;
        char out[300] = {};
        std::uint16_t len = 0;
        std::int16_t dec = 0;
        const INTERNAL_ERROR e =
            ExpEvalKeyFor(q, code, reinterpret_cast<std::uint8_t *>(out), usLength, &len, &dec);
        MemFree(code);
        if (e) return "E:" + std::to_string(ErrCode(e));
        return std::string(out, len);
    }
};

TEST_F(NtxNumberKeyWidth, ValuesThatDoNotFitAreRefused)
{
    struct Case {
        const char *pszExpr;
        std::uint16_t usLength;
        std::int16_t sDecimals;
        const char *pszKey;
    };
    const Case cases[] = {
        // Fit exactly or with room: the usual key texts.
        {"VAL('919')", 3, 0, "919"},
        {"VAL('99999')", 5, 0, "99999"},
        {"VAL('9.99')", 4, 2, "9.99"},
        {"VAL('7')", 4, 0, "0007"},
        {"VAL('-5')", 3, 0, ",,'"},
        // Too many integer places.
        {"VAL('919')", 2, 0, "E:4004"},
        {"VAL('123456')", 5, 0, "E:4004"},
        {"VAL('12.5')", 4, 2, "E:4004"},
        // The sign needs its own place.
        {"VAL('-919')", 3, 0, "E:4004"},
        // Rounding to the decimals carries past the width.
        {"VAL('99.996')", 5, 2, "E:4004"},
        {"VAL('9999.6')", 4, 0, "E:4004"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Key(c.pszExpr, c.usLength, c.sDecimals), c.pszKey)
            << c.pszExpr << " in " << c.usLength << "," << c.sDecimals;
    }
}

// Keys that fit still sort as the numbers do, up to the widest value.
TEST_F(NtxNumberKeyWidth, KeysThatFitSortAsTheirValues)
{
    const char *values[] = {"-9999", "-10", "-1", "0", "1", "10", "99999"};
    std::string prev;
    for (const char *v : values) {
        const std::string k = Key(std::string("VAL('") + v + "')", 5, 0);
        ASSERT_EQ(k.find("E:"), std::string::npos) << v;
        if (!prev.empty()) {
            EXPECT_LT(prev, k) << v;
        }
        prev = k;
    }
}

} // namespace
} // namespace exprtest
