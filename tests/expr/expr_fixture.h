// In-memory work areas for the expression tests: a DBF table (work area 1)
// and a JXB table (work area 2) with a column of every kind the engine
// reads, record images built from values, and one connection (number 1)
// with the settings the evaluator reads.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "expr/exp_compile.h"
#include "expr/exp_eval.h"
#include "expr/expr_work_areas.h"
#include "platform/byteorder.h"
#include "runtime/alloc.h"
#include "runtime/server_tables.h"
#include "table/table_tables.h"

namespace exprtest {

// Record images the tests share, by name: kA a DBF record with every column
// filled, kB another (blank date, negative numbers), kBadDate with 29
// February 2001, kComma an amount with a decimal comma, kDeleted kA marked
// deleted; kJ a JXB record with every column filled, kJNull with a NULL
// integer and logical, kJDeleted kJ marked deleted.
enum Rec { kA, kB, kBadDate, kComma, kDeleted, kJ, kJNull, kJDeleted };

// The fixture points the server's global tables at its own data: SetUp swaps in a private user
// table and builds both work areas, and TearDown undoes it. A test takes a record image from
// Record, changes it with PutText or PutBytes if needed, and passes it to Eval, whose text result
// covers both values and errors.
class ExprFixture : public ::testing::Test {
protected:
    // An index into users_, so it has to stay below the 3 entries there.
    static constexpr std::uint32_t kConn = 1;
    // MakeWorkArea uses one number for both the open table and the work area, so this and kJxb
    // index gpstFileTable and gpstWorkAreaTable alike.
    static constexpr std::uint32_t kDbf = 1;
    static constexpr std::uint32_t kJxb = 2;

    void SetUp() override
    {
        // Comes first because MakeTable writes straight into the table and work area arrays.
        ASSERT_EQ(TblAllocateServerTables(4, 4, 8, false), 0u);
        // Has to precede the buffer allocation, or it would wipe the pointers stored there.
        std::memset(static_cast<void *>(users_), 0, sizeof users_);
        for (USER_ENTRY &u : users_) u.pucWorkBuffer = static_cast<std::uint8_t *>(MEM_ALLOC(USER_WORK_BUFFER_SIZE));
        savedUsers_ = gpstUserTable;
        savedCount_ = gulUserTableEntries;
        gpstUserTable = users_;
        gulUserTableEntries = 3;
        SetFormat("MM/DD/CCYY", 1900, 2);
        MakeTable(kDbf, TBL_TYPE_DBF, kDbfColumns, "CUST");
        MakeTable(kJxb, TBL_TYPE_JXB, kJxbColumns, "JT");
    }
    void TearDown() override
    {
        // Goes through users_ rather than the global, so it frees exactly the buffers SetUp
        // allocated.
        for (USER_ENTRY &u : users_) MemFree(u.pucWorkBuffer);
        gpstUserTable = savedUsers_;
        gulUserTableEntries = savedCount_;
        TblFreeServerTables();
    }

    void SetFormat(const char *pszFormat, std::uint16_t usEpoch, std::uint16_t usDecimals)
    {
        std::snprintf(users_[kConn].szDateFormat, sizeof users_[kConn].szDateFormat, "%s", pszFormat);
        users_[kConn].usEpoch = usEpoch;
        users_[kConn].usDecimals = usDecimals;
    }

    void MakeTable(std::uint32_t n, std::uint8_t ucType, const std::vector<Col> &cols, const char *pszAlias)
    {
        MakeWorkArea(n, ucType, cols, pszAlias, kConn);
    }

    // An unknown name fails the test without stopping it; the first column is returned so that the
    // caller still gets a valid reference.
    const COLUMN_ENTRY &Column(std::uint32_t wa, const char *name)
    {
        const OPEN_TABLE &t = gpstFileTable[wa];
        for (std::uint32_t i = 0; i < t.usNumFields; ++i)
            if (std::strcmp(t.pstColumns[i].acName, name) == 0) return t.pstColumns[i];
        ADD_FAILURE() << name;
        return t.pstColumns[0];
    }

    // A blank DBF record (JXB: zero bytes, status 0).
    std::vector<std::uint8_t> Blank(std::uint32_t wa)
    {
        // The length includes the status byte before the first column. The DBF columns add up to
        // 67 bytes, so its records have 68.
        std::vector<std::uint8_t> r(gpstFileTable[wa].ulRecordLength, wa == kJxb ? 0 : ' ');
        r[0] = wa == kJxb ? 0 : ' ';
        return r;
    }
    // Pads with blanks on the right or cuts to the column's length, and stores no terminator:
    // "abc" in NAME becomes "abc" and seven blanks. Right-aligned numbers must bring their own
    // leading blanks.
    void PutText(std::vector<std::uint8_t> &r, std::uint32_t wa, const char *name, const std::string &v)
    {
        const COLUMN_ENTRY &c = Column(wa, name);
        std::string s = v;
        s.resize(c.usLength, ' ');
        std::memcpy(r.data() + c.usOffset, s.data(), c.usLength);
    }
    // The copy is not limited by the column's length, so n must be the column's width.
    void PutBytes(std::vector<std::uint8_t> &r, std::uint32_t wa, const char *name, const void *p, std::size_t n)
    {
        const COLUMN_ENTRY &c = Column(wa, name);
        std::memcpy(r.data() + c.usOffset, p, n);
    }

    std::vector<std::uint8_t> Record(Rec r)
    {
        if (r == kJ || r == kJNull || r == kJDeleted) {
            auto v = Blank(kJxb);
            v[0] = r == kJDeleted ? 1 : 0;
            PutText(v, kJxb, "JNAME", "Smith");
            PutText(v, kJxb, "JCI", "SMITH");
            // The smallest 32-bit integer is what marks a NULL in this column.
            const std::int32_t i = r == kJNull ? std::int32_t(0x80000000u) : 5;
            PutBytes(v, kJxb, "JINT", &i, 4);
            const double d = 1.25;
            PutBytes(v, kJxb, "JDBL", &d, 8);
            const std::int64_t m = 12345;
            PutBytes(v, kJxb, "JMONEY", &m, 8);
            PutText(v, kJxb, "JLOG", r == kJNull ? " " : "T");
            // Julian day number of 2000-01-01.
            const std::int32_t day = 2451545;
            PutBytes(v, kJxb, "JDATE", &day, 4);
            // Milliseconds since midnight: 50,700 seconds is 14:05:00.
            const std::uint32_t ms = 50700000;
            PutBytes(v, kJxb, "JTIME", &ms, 4);
            // Day and milliseconds: 1999-12-31 at 23:30:00, the day before JDATE.
            const std::uint32_t st[2] = {2451544, 84600000};
            PutBytes(v, kJxb, "JSTAMP", st, 8);
            const std::int16_t sh = -3;
            PutBytes(v, kJxb, "JSHORT", &sh, 2);
            const std::uint32_t au = 77;
            PutBytes(v, kJxb, "JAUTO", &au, 4);
            const std::uint8_t raw[4] = {1, 2, 3, 4};
            PutBytes(v, kJxb, "JRAW", raw, 4);
            return v;
        }
        auto v = Blank(kDbf);
        // True for kBadDate, kComma and kDeleted too, so each of them differs from kA in one place
        // only.
        const bool a = r != kB;
        if (r == kDeleted) v[0] = '*';
        PutText(v, kDbf, "NAME", a ? "Smith" : "abc");
        PutText(v, kDbf, "AMT", r == kComma ? "  123,45" : a ? "  123.45" : "   -1.50");
        PutText(v, kDbf, "DT", r == kBadDate ? "20010229" : a ? "19991231" : "");
        PutText(v, kDbf, "OK", a ? "T" : "F");
        PutText(v, kDbf, "QTY", a ? "   42" : "    0");
        const std::int32_t cnt = a ? 300000 : -5;
        PutBytes(v, kDbf, "CNT", &cnt, 4);
        const double dbl = a ? 2.5 : -1e10;
        PutBytes(v, kDbf, "DBL", &dbl, 8);
        // Big-endian year * 512 + month * 32 + day: 2000 * 512 + 33 = 1024033, which is 0x0FA021.
        const std::uint8_t packed[3] = {0x0F, 0xA0, 0x21};   // 2000-01-01
        PutBytes(v, kDbf, "PDATE", packed, 3);
        return v;
    }

    // Compiles and evaluates; the result rendered as text (see Render).
    std::string Eval(std::uint32_t wa, const std::string &text, const std::vector<std::uint8_t> &rec,
                     std::uint16_t role = 0, bool bTrailing = false, bool bNative = false, std::uint32_t ulRecno = 7)
    {
        EXP_CODE *code = nullptr;
        const INTERNAL_ERROR e = ExpCompile(wa, kConn, text.c_str(), &code, role);
        // Compile errors start with "E:" and evaluation errors with "EV:", so an expected text
        // also fixes the stage that refuses the expression.
        if (e) return "E:" + std::to_string(ErrCode(e));
        EXP_CONTEXT c;
        c.ulConnection = kConn;
        c.pucRecord = rec.data();
        c.ulWorkArea = wa;
        c.usErrorBase = role;
        c.ulRecordNumber = ulRecno;
        c.ucTrailingBlank = bTrailing ? 1 : 0;
        c.ucNative = bNative ? 1 : 0;
        EXP_RESULT r{};
        const INTERNAL_ERROR ev = ExpEvaluate(&c, code, &r);
        // Freed before the error check, so both outcomes release the code.
        MemFree(code);
        if (ev) return "EV:" + std::to_string(ErrCode(ev));
        return Render(r);
    }

    // The prefix names the result type, so a test fails when the value is right but its type is
    // not: "I:5" never equals a double 5, which starts "N:5/w".
    static std::string Render(const EXP_RESULT &r)
    {
        char ac[128];
        switch (r.usType) {
        case EXP_R_LOGICAL: return std::string("L:") + (r.u.sLogical ? "T" : "F") + (r.ucNull ? "/null" : "");
        case EXP_R_DOUBLE:
            // Ten significant digits hide binary rounding, so 0.1 + 0.2 shows as 0.3; width and
            // decimals follow because they are part of the result.
            std::snprintf(ac, sizeof ac, "N:%.10g/w%u/d%d", r.u.dValue, r.usLength, r.sDecimals);
            return ac;
        case EXP_R_INT32: return "I:" + std::to_string(r.u.lValue);
        case EXP_R_INT64: return "J:" + std::to_string(r.u.llValue);
        case EXP_R_MONEY: return "M:" + std::to_string(r.u.llValue);
        case EXP_R_DATE: return "D:" + std::to_string(r.u.lValue);
        case EXP_R_TIME: return "T:" + std::to_string(r.u.aulPair[0]);
        case EXP_R_STAMP: return "S:" + std::to_string(r.u.aulPair[0]) + "," + std::to_string(r.u.aulPair[1]);
        case EXP_R_CHAR:
            // Built from the length, not a terminator, and the quotes make trailing blanks
            // visible.
            return "C:'" + std::string(reinterpret_cast<const char *>(r.u.pucData), r.usLength) + "'" +
                   (r.ucNull ? "/null" : "");
        case EXP_R_NUMTEXT: return "X:" + std::string(reinterpret_cast<const char *>(r.u.pucData), r.usLength);
        case EXP_R_BINARY: {
            std::string s = "B:";
            for (std::uint16_t i = 0; i < r.usLength; ++i) {
                // Two digits per byte keep leading zeros: bytes 1, 2, 3, 4 give "B:01020304".
                std::snprintf(ac, sizeof ac, "%02x", r.u.pucData[i]);
                s += ac;
            }
            return s;
        }
        default: return "?" + std::to_string(r.usType);
        }
    }

    // gpstUserTable points into this array from SetUp until TearDown restores the saved pointer,
    // so no entry may be used through the global after that.
    USER_ENTRY users_[3];
    USER_ENTRY *savedUsers_ = nullptr;
    std::uint32_t savedCount_ = 0;
};

} // namespace exprtest
