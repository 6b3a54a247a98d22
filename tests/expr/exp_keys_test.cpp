// Index keys from expressions: NTX text keys, CDX and JXK sortable keys and
// the typed form, and the keys of the NTX and CDX fixture files written by
// another xBase program, reproduced byte for byte from their records and
// key expressions.
#include <cstring>
#include <string>
#include <vector>

#include "expr/exp_keys.h"
#include "expr_fixture.h"
#include "index/compact_format.h"
#include "index/compact_leaf.h"
#include "index/index_file.h"
#include "index/index_tables.h"
#include "runtime/config.h"
#include "runtime/util.h"
#include "table/charset.h"
#include "table/table_test_util.h"

namespace exprtest {
namespace {

// Both outcomes of a key come back as one string, so a test compares hex digits and error codes
// with the same EXPECT_EQ. An error text can never equal the hex of a key, because hex holds no
// colon.
class ExprKeys : public ExprFixture {
protected:
    // The key of an expression as hex (or "E:n" / "EV:n").
    std::string Key(std::uint32_t wa, const std::string &text, const std::vector<std::uint8_t> &rec,
                    std::uint8_t kind, std::uint16_t outLength, bool native = false, std::int16_t ntxDec = 0,
                    std::uint8_t pad = ' ')
    {
        EXP_CODE *code = nullptr;
        // "E:" marks an expression that did not compile, "EV:" further down one that compiled but
        // gave no key for this record and length.
        if (const INTERNAL_ERROR e = ExpCompile(wa, kConn, text.c_str(), &code, 0)) return "E:" + std::to_string(ErrCode(e));
        EXP_KEY_REQUEST q;
        q.ulConnection = kConn;
        q.ulWorkArea = wa;
        q.pucRecord = rec.data();
        q.ulRecordNumber = 1;
        q.ucIndexKind = kind;
        q.ucNative = native ? 1 : 0;
        q.sNtxDecimals = ntxDec;
        q.ucPad = pad;
        // The evaluator is told outLength, not the 300 bytes that are here, so a test must not ask
        // for more than 300. NtxNumberKeysFillTheKeyLength brings its own buffer for that reason.
        std::uint8_t out[300] = {};
        std::uint16_t len = 0;
        std::int16_t dec = 0;
        const INTERNAL_ERROR e = ExpEvalKeyFor(q, code, out, outLength, &len, &dec);
        // Released before the result is looked at, so the failing path frees the code too.
        MemFree(code);
        if (e) return "EV:" + std::to_string(ErrCode(e));
        return Hex(out, len);
    }
    static std::string Hex(const std::uint8_t *p, std::size_t n)
    {
        std::string s;
        // Two hex digits and the terminator for each byte; the digits are lower case, which the
        // expected strings have to match.
        char ac[4];
        for (std::size_t i = 0; i < n; ++i) {
            std::snprintf(ac, sizeof ac, "%02x", p[i]);
            s += ac;
        }
        return s;
    }
    static std::string HexOf(const std::string &s) { return Hex(reinterpret_cast<const std::uint8_t *>(s.data()), s.size()); }
    // The expected key of a number in the CDX and JXK tests. It comes from ExpDoubleToKey itself,
    // so those tests prove which value and form the evaluator picks, not the byte layout of the
    // double.
    static std::string DoubleKey(double d)
    {
        std::uint8_t k[8];
        ExpDoubleToKey(k, d);
        return Hex(k, 8);
    }
};

TEST_F(ExprKeys, NtxKeysAreTexts)
{
    auto rec = Blank(kDbf);
    PutText(rec, kDbf, "NAME", "Smith");
    PutText(rec, kDbf, "AMT", "  -12.50");
    PutText(rec, kDbf, "DT", "19991231");
    PutText(rec, kDbf, "OK", "T");
    // NAME is ten bytes wide, so a key of 12 gets two more blanks after the column's own.
    EXPECT_EQ(Key(kDbf, "NAME", rec, EXP_KEY_NTX, 12), HexOf("Smith       "));
    EXPECT_EQ(Key(kDbf, "DT", rec, EXP_KEY_NTX, 8), HexOf("19991231"));
    EXPECT_EQ(Key(kDbf, "DTOS(DT)", rec, EXP_KEY_NTX, 8), HexOf("19991231"));
    EXPECT_EQ(Key(kDbf, "OK", rec, EXP_KEY_NTX, 1), HexOf("T"));
    // -5 in width 4: "00-5" becomes three commas and the character 92 - '5'.
    EXPECT_EQ(Key(kDbf, "STR(-5, 4)", rec, EXP_KEY_NTX, 4), HexOf("  -5"));
    // The same -5 as a number instead of text: '5' is 53, and 92 - 53 = 39 is the apostrophe. The
    // STR result above is already text and keeps its blanks and minus sign.
    EXPECT_EQ(Key(kDbf, "VAL('  -5')", rec, EXP_KEY_NTX, 4), HexOf(",,,'"));
    EXPECT_EQ(Key(kDbf, "VAL('42')", rec, EXP_KEY_NTX, 2), HexOf("42"));
    // AMT N(8,2) holding -12.50: "  -12.50" -> "00-12.50" -> ",,,+*.'," (92 - c after the sign).
    EXPECT_EQ(Key(kDbf, "AMT", rec, EXP_KEY_NTX, 8, false, 2), HexOf(",,,+*.\',"));
    EXPECT_EQ(Key(kDbf, "STR(AMT, 10, 2)", rec, EXP_KEY_NTX, 10), HexOf("    -12.50"));
    EXPECT_EQ(Key(kDbf, "0", rec, EXP_KEY_NTX, 11), HexOf("00000000000"));
    EXPECT_EQ(Key(kDbf, "UPPER(NAME) + DTOS(DT)", rec, EXP_KEY_NTX, 18), HexOf("SMITH     19991231"));
    // Ten bytes of text do not fit in four: the call fails with 4004 instead of cutting the key,
    // for both index kinds.
    EXPECT_EQ(Key(kDbf, "NAME", rec, EXP_KEY_NTX, 4), "EV:4004");
    EXPECT_EQ(Key(kDbf, "NAME", rec, EXP_KEY_CDX, 4), "EV:4004");
}

// Each key must be below the one before it in the list's order. -12.00 ends in "+*.,," after seven
// commas and -1.00 in "+.,," after eight, so they first differ at '+' (43) against ',' (44) and
// -12 comes first. Positive keys start with '0' (48), above any comma.
TEST_F(ExprKeys, NegativeNtxKeysSortBeforePositiveOnes)
{
    const auto rec = Blank(kDbf);
    const double values[] = {-1000, -99.5, -12, -1, -0.5, 0, 0.5, 1, 12, 99.5, 1000};
    std::string prev;
    for (double v : values) {
        char text[32];
        std::snprintf(text, sizeof text, "%12.2f", v);
        // Key returns hex, but the comparison still follows the bytes: all keys are 12 long, and
        // the digits 0-9 come before a-f in ASCII just as their values do.
        const std::string k = Key(kDbf, std::string("VAL('") + text + "')", rec, EXP_KEY_NTX, 12, false, 2);
        if (!prev.empty()) {
            EXPECT_LT(prev, k) << v;
        }
        prev = k;
    }
}

// A number key is the value right-aligned to the whole key length, whatever
// the value's own width: the key of VAL of five characters in a key of 10
// lines up with a number column's key and a seek's. Longer than any number
// text (32), the key starts with more zeros or commas; a room wider than any
// NTX key holds the value at its own width.
TEST_F(ExprKeys, NtxNumberKeysFillTheKeyLength)
{
    const auto rec = Blank(kDbf);
    struct Case {
        const char *pszExpr;
        std::uint16_t usLength;
        std::int16_t sDec;
        std::string strKey;
    };
    // The zeros written in '00919' are not part of the value, so a key of 3 holds "919" without an
    // error. In the negative rows the comma stands for the fill and for the sign alike: -5 in 8 is
    // seven commas and 92 - '5'.
    const Case cases[] = {
        {"VAL('00919')", 10, 0, "0000000919"},
        {"VAL('00919')", 3, 0, "919"},
        {"VAL('-5')", 8, 0, ",,,,,,,'"},
        // -75.00: seven commas, then 92 - c for each digit.
        {"VAL('12.5') * 2 - 100", 12, 2, ",,,,,,,%'.,,"},
        {"VAL('7')", 40, 0, std::string(39, '0') + "7"},
        {"VAL('-5')", 40, 0, std::string(39, ',') + "'"},
        {"VAL('7')", 256, 0, std::string(255, '0') + "7"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Key(kDbf, c.pszExpr, rec, EXP_KEY_NTX, c.usLength, false, c.sDec), HexOf(c.strKey))
            << c.pszExpr << " in " << c.usLength;
    }
    EXP_CODE *code = nullptr;
    ASSERT_EQ(ExpCompile(kDbf, kConn, "VAL('00919')", &code, 0), 0u);
    EXP_KEY_REQUEST q;
    q.ulConnection = kConn;
    q.ulWorkArea = kDbf;
    q.pucRecord = rec.data();
    q.ucIndexKind = EXP_KEY_NTX;
    // 4083 bytes are more than Key's buffer holds, so this case makes its own request. The
    // returned length must be 5, the width of the value, and not the room offered.
    std::vector<std::uint8_t> out(4083, 0);
    std::uint16_t len = 0;
    std::int16_t dec = 0;
    EXPECT_EQ(ExpEvalKeyFor(q, code, out.data(), std::uint16_t(out.size()), &len, &dec), 0u);
    MemFree(code);
    EXPECT_EQ(std::string(out.begin(), out.begin() + len), "00919");
}

// The pad of a FoxPro-layout key follows the expression's result type:
// numbers and dates are 8-byte keys padded with zeros, the rest blanks.
TEST_F(ExprKeys, CompactKeyPadFollowsTheResultType)
{
    const struct {
        const char *pszExpr;
        int iPad;
    } cases[] = {
        {"AMT", 0}, {"VAL(NAME)", 0}, {"AMT * 2 - 1", 0}, {"DT", 0}, {"CTOD('12/31/1999')", 0},
        {"NAME", ' '}, {"STR(AMT, 10, 2)", ' '}, {"DTOS(DT)", ' '}, {"OK", ' '}, {"UPPER(NAME) + DTOS(DT)", ' '},
    };
    for (const auto &c : cases) {
        // 0xEE is neither of the two possible pads, so a call that leaves the byte unset fails the
        // comparison.
        std::uint8_t uc = 0xEE;
        EXPECT_EQ(ExpCompactKeyPad(kConn, kDbf, c.pszExpr, &uc), 0u) << c.pszExpr;
        EXPECT_EQ(int(uc), c.iPad) << c.pszExpr;
    }
    std::uint8_t uc = 0xEE;
    EXPECT_NE(ExpCompactKeyPad(kConn, kDbf, "NOSUCHFIELD + 1", &uc), 0u);
    // A failing expression still sets the pad, to a blank, along with its error.
    EXPECT_EQ(uc, ' ');
}

TEST_F(ExprKeys, CdxAndJxkKeysAreSortableBytes)
{
    auto rec = Blank(kDbf);
    PutText(rec, kDbf, "NAME", "Ab");
    PutText(rec, kDbf, "AMT", "  123.45");
    PutText(rec, kDbf, "DT", "20000101");
    // A date becomes its Julian day number as a double: 1 January 2000 is 2451545.
    EXPECT_EQ(Key(kDbf, "DT", rec, EXP_KEY_CDX, 8), DoubleKey(2451545.0));
    EXPECT_EQ(Key(kDbf, "AMT", rec, EXP_KEY_CDX, 8), DoubleKey(123.45));
    EXPECT_EQ(Key(kDbf, "-7", rec, EXP_KEY_CDX, 8), DoubleKey(-7));
    EXPECT_EQ(Key(kDbf, "0", rec, EXP_KEY_CDX, 8), DoubleKey(0));
    EXPECT_EQ(Key(kDbf, "NAME", rec, EXP_KEY_CDX, 10), HexOf("Ab        "));
    // The blank record's logical column reads as false, and its key is the letter, not a number.
    EXPECT_EQ(Key(kDbf, "OK", rec, EXP_KEY_CDX, 1), HexOf("F"));
    // Twenty hex digits are ten bytes: DESCEND keeps the length of its argument. An error text
    // would be shorter and fail here as well.
    EXPECT_EQ(Key(kDbf, "DESCEND(NAME)", rec, EXP_KEY_CDX, 10).size(), 20u);
    // JXK: text translated by the ANSI weights, money and 64-bit integers as integer keys.
    auto j = Blank(kJxb);
    PutText(j, kJxb, "JNAME", "Ab");
    PutText(j, kJxb, "JCI", "Ab");
    const std::int64_t m = -12345;
    PutBytes(j, kJxb, "JMONEY", &m, 8);
    const std::int32_t i = 7;
    PutBytes(j, kJxb, "JINT", &i, 4);
    // The expected text keys are built from the same weight table that the engine supplies, so the
    // checks prove that each byte, trailing blanks included, goes through it, not what the weights
    // are.
    const std::uint8_t *w = IntrnGetTables(true).pucWeights;
    std::string mapped, mappedLower;
    for (char c : std::string("Ab        ")) mapped += char(w[std::uint8_t(c)]);
    for (char c : std::string("ab        ")) mappedLower += char(w[std::uint8_t(c)]);
    EXPECT_EQ(Key(kJxb, "JNAME", j, EXP_KEY_JXK, 10), HexOf(mapped));
    // JCI holds "Ab" like JNAME, but its key is that of "ab": the text is lowered before the
    // weights are applied, so spellings differing only in case get equal keys.
    EXPECT_EQ(Key(kJxb, "JCI", j, EXP_KEY_JXK, 10), HexOf(mappedLower));
    std::uint8_t k[8];
    UtilInt64ToKey(-12345, k);
    // Money is keyed as a 64-bit integer, while the 32-bit JINT below goes through a double. Both
    // keys take eight bytes, yet they are not interchangeable.
    EXPECT_EQ(Key(kJxb, "JMONEY", j, EXP_KEY_JXK, 8), Hex(k, 8));
    EXPECT_EQ(Key(kJxb, "JINT", j, EXP_KEY_JXK, 8), DoubleKey(7));
    const std::uint8_t raw[4] = {1, 2, 3, 4};
    PutBytes(j, kJxb, "JRAW", raw, 4);
    // Raw bytes are copied without weights and filled up with the request's pad; 0xEE makes the
    // two filled bytes visible.
    EXPECT_EQ(Key(kJxb, "JRAW", j, EXP_KEY_JXK, 6, false, 0, 0xEE), "01020304eeee");
    // A NULL integer column: zero bytes over the whole key.
    const std::uint32_t nullInt = 0x80000000u;
    PutBytes(j, kJxb, "JINT", &nullInt, 4);
    EXPECT_EQ(Key(kJxb, "JINT", j, EXP_KEY_JXK, 8), "0000000000000000");
    // Key concatenation and DESCEND.
    EXPECT_EQ(Key(kDbf, "NAME;OK", rec, EXP_KEY_CDX, 11).size(), 22u);
}

TEST_F(ExprKeys, TypedFormCarriesTheTypeByte)
{
    auto j = Blank(kJxb);
    PutText(j, kJxb, "JNAME", "Ab");
    PutText(j, kJxb, "JCI", "Ab");
    const std::int32_t i = 7;
    PutBytes(j, kJxb, "JINT", &i, 4);
    const std::int32_t day = 2451545;
    PutBytes(j, kJxb, "JDATE", &day, 4);
    // The type byte 0b, then the integer's four bytes as stored, low byte first. The length is 5
    // although 20 were offered: this form is not padded.
    EXPECT_EQ(Key(kJxb, "JINT", j, EXP_KEY_JXK, 20, true), "0b07000000");
    EXPECT_EQ(Key(kJxb, "JDATE", j, EXP_KEY_JXK, 20, true), "03" + Hex(reinterpret_cast<const std::uint8_t *>(&day), 4));
    EXPECT_EQ(Key(kJxb, "TRIM(JNAME)", j, EXP_KEY_JXK, 20, true), "044162");
    // The type byte is 14 where JNAME gives 04, and the text keeps its capital letter, unlike
    // JCI's sortable key, which is lowered.
    EXPECT_EQ(Key(kJxb, "TRIM(JCI)", j, EXP_KEY_JXK, 20, true), "144162");
    EXPECT_EQ(Key(kJxb, "JLOG", j, EXP_KEY_JXK, 20, true), "010000");
    // A number literal travels as type 02 and its text, "1.5", not as a double.
    EXPECT_EQ(Key(kJxb, "1.5", j, EXP_KEY_JXK, 20, true), "02312e35");
    // Without TRIM the column's text and the type byte exceed five bytes, which is again 4004. The
    // raw column below fails with 4005 even with enough room.
    EXPECT_EQ(Key(kJxb, "JNAME", j, EXP_KEY_JXK, 5, true), "EV:4004");
    EXPECT_EQ(Key(kJxb, "JRAW", j, EXP_KEY_JXK, 20, true), "EV:4005");
}

TEST_F(ExprKeys, KeyLengthsOfExpressions)
{
    const auto rec = Blank(kDbf);
    // Negative results are failures: -1 if the text does not compile, -2 if no length can be had.
    // With present set to false the call gets a null record.
    auto len = [&](const char *text, std::uint8_t kind, bool present = true) -> int {
        EXP_CODE *code = nullptr;
        if (ExpCompile(kDbf, kConn, text, &code, 0)) return -1;
        std::uint16_t n = 0;
        const INTERNAL_ERROR e = ExpValueToKeyFor(kConn, kDbf, present ? rec.data() : nullptr, code, kind, &n);
        MemFree(code);
        return e ? -2 : n;
    };
    // With no record given, the length expected for NAME is 6, not the column's ten bytes that the
    // same expression gives with a record below.
    EXPECT_EQ(len("NAME", 1, false), 6);
    EXPECT_EQ(len("AMT", 3), 8);
    EXPECT_EQ(len("DT", 6), 8);
    EXPECT_EQ(len("OK", 3), 1);
    EXPECT_EQ(len("NAME", 3), 10);
    EXPECT_EQ(len("DT", 1), 8);
    EXPECT_EQ(len("STR(AMT, 12, 2)", 1), 12);
    EXPECT_EQ(len("AMT", 1), 8);
}

// ---- the fixture files ----------------------------------------------------------------

class FixtureKeys : public ExprKeys {
protected:
    static constexpr std::uint32_t kFix = 3;
    void SetUp() override
    {
        ExprKeys::SetUp();
        dbf_ = tabletest::ReadBytes(std::string(JEX_FIXTURES_DIR) + "/" + Table());
        // Guards the fixed header offsets read below; a missing or cut-off file stops the test
        // here.
        ASSERT_GT(dbf_.size(), 1000u);
        // The DBF header gives its own length at 8 and the record length at 10, both in 16 bits.
        hl_ = plat::GetU16(&dbf_[8]);
        rl_ = plat::GetU16(&dbf_[10]);
        std::vector<Col> cols;
        names_.clear();
        // Column descriptors are 32 bytes each, starting at 32, and end at a 0x0D byte or at the
        // header's end. Within one, the name is at 0, the type at 11, the width at 16 and the
        // decimals at 17.
        for (std::size_t d = 32; d + 32 <= hl_ && dbf_[d] != 0x0D; d += 32) {
            names_.emplace_back(reinterpret_cast<const char *>(&dbf_[d]), strnlen(reinterpret_cast<const char *>(&dbf_[d]), 11));
            cols.push_back({nullptr, dbf_[d + 11], dbf_[d + 16], dbf_[d + 17]});
        }
        // The name pointers are set only after the last name is in. Growing names_ moves its
        // strings, and a short string keeps its characters inside the object, so pointers taken in
        // the loop above could dangle.
        for (std::size_t i = 0; i < cols.size(); ++i) cols[i].name = names_[i].c_str();
        MakeTable(kFix, TBL_TYPE_DBF, cols, "FIX");
    }
    virtual std::string Table() const = 0;
    std::vector<std::uint8_t> RecordImage(std::uint32_t recno) const
    {
        // Record numbers start at 1, so record 1 lies directly behind the header. There is no
        // range check: recno must be a record of the file.
        const std::size_t at = hl_ + std::size_t(recno - 1) * rl_;
        return std::vector<std::uint8_t>(dbf_.begin() + std::ptrdiff_t(at), dbf_.begin() + std::ptrdiff_t(at + rl_));
    }
    std::string KeyOf(EXP_CODE *code, std::uint32_t recno, std::uint8_t kind, std::uint16_t keyLength,
                      std::int16_t ntxDec = 0)
    {
        const auto rec = RecordImage(recno);
        EXP_KEY_REQUEST q;
        q.ulConnection = kConn;
        q.ulWorkArea = kFix;
        q.pucRecord = rec.data();
        q.ulRecordNumber = recno;
        q.ucIndexKind = kind;
        q.sNtxDecimals = ntxDec;
        std::uint8_t out[300] = {};
        std::uint16_t len = 0;
        std::int16_t dec = 0;
        // Unlike Key, this returns the raw bytes, ready to compare with a stored key. A failure
        // becomes the text "error", which then shows up as a mismatch.
        if (ExpEvalKeyFor(q, code, out, keyLength, &len, &dec)) return "error";
        return std::string(reinterpret_cast<const char *>(out), len);
    }
    std::vector<std::uint8_t> dbf_;
    std::uint32_t hl_ = 0, rl_ = 0;
    std::vector<std::string> names_;
};

class NtxFixtureKeys : public FixtureKeys {
protected:
    std::string Table() const override { return "tntx.dbf"; }
};

TEST_F(NtxFixtureKeys, EveryKeyOfBothFilesIsReproduced)
{
    for (const char *file : {"tntx_name.ntx", "tntx_dt.ntx"}) {
        SCOPED_TRACE(file);
        const auto ntx = tabletest::ReadBytes(std::string(JEX_FIXTURES_DIR) + "/" + file);
        ASSERT_GE(ntx.size(), 2048u);
        // NTX header fields: item size at 12, key size at 14, decimals at 16, the most items a
        // page may hold at 18, and the key expression from 22, ended by a zero.
        const std::uint16_t itemSize = plat::GetU16(&ntx[12]), keySize = plat::GetU16(&ntx[14]);
        const std::int16_t keyDec = std::int16_t(plat::GetU16(&ntx[16]));
        const std::uint16_t maxItems = plat::GetU16(&ntx[18]);
        const std::string expr(reinterpret_cast<const char *>(&ntx[22]), strnlen(reinterpret_cast<const char *>(&ntx[22]), 256));
        EXP_CODE *code = nullptr;
        ASSERT_EQ(ExpCompile(kFix, kConn, expr.c_str(), &code, 0), 0u) << expr;
        std::size_t keys = 0;
        // Pages are read in file order, without following the tree. An NTX file keeps keys in its
        // branch pages too and never repeats them in the leaves, so this meets every key once.
        for (std::size_t page = 1024; page + 1024 <= ntx.size(); page += 1024) {
            const std::uint16_t count = plat::GetU16(&ntx[page]);
            ASSERT_LE(count, maxItems);
            for (std::uint16_t i = 0; i < count; ++i) {
                // The offset table follows the page's item count. A branch page has one more
                // offset, for the rightmost child, which carries no key; stopping at count leaves
                // it out.
                const std::uint16_t ofs = plat::GetU16(&ntx[page + 2 + 2 * i]);
                ASSERT_LE(std::size_t(ofs) + itemSize, 1024u);
                // An item is a 4-byte child page, the 4-byte record number, then the key.
                const std::uint32_t recno = plat::GetU32(&ntx[page + ofs + 4]);
                ASSERT_GE(recno, 1u);
                ASSERT_LE(recno, 1000u);
                const std::string stored(reinterpret_cast<const char *>(&ntx[page + ofs + 8]), keySize);
                ASSERT_EQ(KeyOf(code, recno, EXP_KEY_NTX, keySize, keyDec), stored) << "record " << recno;
                ++keys;
            }
        }
        EXPECT_EQ(keys, 1000u);
        MemFree(code);
    }
}

// The index engine's key of a record, from the order's own stored expression.
TEST_F(NtxFixtureKeys, IndexEvalKeyCompilesTheStoredExpressionOnce)
{
    const std::uint32_t saved = gstConfigParams.ulIndexTableSize;
    // The configured size is set to zero before the table is allocated and put back at the end,
    // because the setting is global and other tests share it.
    gstConfigParams.ulIndexTableSize = 0;
    ASSERT_EQ(IdxAllocateIndexTable(4), 0u);
    tabletest::TempDir dir;
    for (const char *file : {"tntx_name.ntx", "tntx_dt.ntx"}) {
        SCOPED_TRACE(file);
        const std::string path = dir.File(file);
        // The engine opens a copy in a temporary directory, so the fixture file itself stays
        // untouched.
        tabletest::WriteBytes(path, tabletest::ReadBytes(std::string(JEX_FIXTURES_DIR) + "/" + file));
        std::uint32_t entry = 0;
        ASSERT_EQ(IndexOpenFile(path.c_str(), true, true, 1, &entry, INDEX_TYPE_NTX, false, 0), 0u);
        // The vector returned by ReadBytes lives until the end of this statement, long enough for
        // the string to copy the text up to its zero.
        const std::string expr(reinterpret_cast<const char *>(&tabletest::ReadBytes(path)[22]));
        EXP_CODE *code = nullptr;
        ASSERT_EQ(ExpCompile(kFix, kConn, expr.c_str(), &code, 0), 0u);
        const std::uint16_t len = gpstIndexTable[entry].usKeyLength;
        for (std::uint32_t r : {1u, 2u, 500u, 999u, 1000u}) {
            const auto rec = RecordImage(r);
            std::vector<std::uint8_t> key(len);
            // The engine finds the expression by itself from the open index; KeyOf evaluates a
            // separately compiled copy as the yardstick.
            ASSERT_EQ(IndexEvalKey(kConn, kFix, entry, -1, rec.data(), key.data()), 0u);
            EXPECT_EQ(std::string(key.begin(), key.end()), KeyOf(code, r, EXP_KEY_NTX, len)) << r;
            // The compiled code stays with the table entry after the call, and closing the file
            // below must clear it.
            EXPECT_NE(gpstIndexTable[entry].pucKeyCode, nullptr);
        }
        MemFree(code);
        EXPECT_EQ(IndexCloseFile(entry), 0u);
        EXPECT_EQ(gpstIndexTable[entry].pucKeyCode, nullptr);
    }
    IdxFreeIndexTable();
    gstConfigParams.ulIndexTableSize = saved;
}

class CdxFixtureKeys : public FixtureKeys {
protected:
    std::string Table() const override { return "tcdx.dbf"; }
    static constexpr std::uint32_t kPage = 512;

    // Every (record, key) of the order whose header is at ulHeader.
    std::vector<std::pair<std::uint32_t, std::string>> Keys(const std::vector<std::uint8_t> &f, std::uint32_t ulHeader,
                                                            std::uint8_t ucPad)
    {
        std::vector<std::pair<std::uint32_t, std::string>> out;
        // A header starts with the offset of its root page and has the key length at 12. From the
        // root the walk takes the leftmost child until it meets a leaf.
        std::uint32_t page = plat::GetU32(&f[ulHeader]);
        const std::uint32_t keyLen = plat::GetU16(&f[ulHeader + 12]);
        for (int depth = 0; depth < 20; ++depth) {
            if (page + kPage > f.size()) return {};
            if (plat::GetU16(&f[page]) & CIDX_ATTR_LEAF) break;
            page = CidxBranchChild(&f[page], 0, keyLen, kPage);
        }
        // Leaves are chained to the right, so one pass yields all keys in order. The guard ends a
        // chain that loops.
        for (int guard = 0; guard < 100000 && page != CIDX_NO_PAGE && page + kPage <= f.size(); ++guard) {
            CIDX_LEAF leaf;
            // Leaves store keys without their trailing pad bytes, so decoding needs the right pad
            // to bring each key back to keyLen. A failure empties the result, which the callers'
            // checks on the count catch.
            if (CidxDecodeLeaf(&f[page], kPage, keyLen, ucPad, &leaf)) return {};
            for (std::uint32_t i = 0; i < leaf.Count(); ++i)
                out.emplace_back(leaf.vRecnos[i], std::string(reinterpret_cast<const char *>(leaf.Key(i)), keyLen));
            page = leaf.ulRight;
        }
        return out;
    }
};

TEST_F(CdxFixtureKeys, EveryKeyOfEveryTagIsReproduced)
{
    const auto f = tabletest::ReadBytes(std::string(JEX_FIXTURES_DIR) + "/tcdx.cdx");
    ASSERT_GE(f.size(), 2048u);
    // The tag directory: tag names with the offsets of their headers.
    const auto tags = Keys(f, 0, ' ');
    ASSERT_EQ(tags.size(), 3u);
    std::size_t checked = 0;
    for (const auto &[ofs, name] : tags) {
        SCOPED_TRACE(name);
        const std::string expr(reinterpret_cast<const char *>(&f[ofs + 512]), strnlen(reinterpret_cast<const char *>(&f[ofs + 512]), 220));
        // The FOR condition follows the key expression's terminating zero; it is empty for a tag
        // that indexes every record.
        const std::string forExpr(reinterpret_cast<const char *>(&f[ofs + 512 + expr.size() + 1]),
                                  strnlen(reinterpret_cast<const char *>(&f[ofs + 512 + expr.size() + 1]), 220));
        const std::uint32_t keyLen = plat::GetU16(&f[ofs + 12]);
        EXP_CODE *code = nullptr;
        ASSERT_EQ(ExpCompile(kFix, kConn, expr.c_str(), &code, 0), 0u) << expr;
        // The compiled code begins with its result type, which decides the pad before any leaf is
        // decoded: blanks for text, zero for the rest.
        const std::uint16_t type = plat::GetU16(reinterpret_cast<const std::uint8_t *>(code));
        const bool bBinary = type != EXP_T_CHAR;
        const auto keys = Keys(f, ofs, bBinary ? 0 : ' ');
        ASSERT_FALSE(keys.empty());
        EXP_CODE *cond = nullptr;
        if (!forExpr.empty()) {
            ASSERT_EQ(ExpCompile(kFix, kConn, forExpr.c_str(), &cond, 200), 0u) << forExpr;
        }
        std::size_t passing = 0;
        // A logical result as a one-byte NTX key is "T" or "F", which makes KeyOf serve as the
        // condition test. Without a condition the loop does not run and all 1000 records are
        // expected.
        for (std::uint32_t r = 1; r <= 1000 && cond; ++r) passing += KeyOf(cond, r, EXP_KEY_NTX, 1) == "T";
        EXPECT_EQ(keys.size(), cond ? passing : 1000u);
        for (const auto &[recno, stored] : keys) {
            ASSERT_EQ(KeyOf(code, recno, EXP_KEY_CDX, std::uint16_t(keyLen)), stored) << "record " << recno;
            ++checked;
        }
        MemFree(code);
        MemFree(cond);
    }
    // Three tags over 1000 records with 2500 keys in total: at least one tag is filtered, so the
    // FOR branch is known to have run.
    EXPECT_EQ(checked, 2500u);
}

} // namespace
} // namespace exprtest
