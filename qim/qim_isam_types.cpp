// The SQL data types the storage offers: one table for JXB free tables, one
// for DBF free tables and one for data dictionaries. A type's attributes are
// the same in every table; the tables differ in which types they offer.
#include "qim/qim_isam.h"

#include <cstring>
#include <vector>

namespace {

// Shorter name for QIM_NA, kept apart from 0: INTEGER holds 0 in places where CHAR holds NA, so
// one value must not be swapped for the other.
constexpr std::uint16_t NA = QIM_NA;

// The attributes of each type name, in the order the tables use them.
const QIM_TYPE_INFO kLogical = {1, "LOGICAL", -7, 1, nullptr, nullptr, nullptr, 1, 0, 3, NA, 0, NA, "LOGICAL", NA, NA};
const QIM_TYPE_INFO kTinyint = {1, "TINYINT", -6, 3, nullptr, nullptr, nullptr, 1, 0, 3, 0, 0, 0, "TINYINT", NA, NA};
const QIM_TYPE_INFO kBigint = {1, "BIGINT", -5, 19, nullptr, nullptr, nullptr, 1, 0, 3, 0, 0, 0, "BIGINT", NA, NA};
// The tenth value is 0 here and 3 in all the other entries.
const QIM_TYPE_INFO kBlob = {1, "BLOB", -4, 2147483647u, "'", "'", nullptr, 1, 0, 0, NA, 0, NA, "BLOB", NA, NA};
// VARBINARY is listed in all three tables but offered by none, as are TINYINT, BIGINT, DECIMAL,
// FLOAT, REAL and the VARCHAR numbered 12.
const QIM_TYPE_INFO kVarbinary = {1, "VARBINARY", -3, 255, "'", "'", "max length", 1, 0, 3, NA, 0, NA, "VARBINARY", NA, NA};
const QIM_TYPE_INFO kRaw = {1, "RAW", -2, 65535, nullptr, nullptr, "max length", 1, 0, 3, NA, 0, NA, "RAW", NA, NA};
const QIM_TYPE_INFO kMemo = {1, "MEMO", -1, 2147483640u, "'", "'", nullptr, 1, 1, 3, NA, 0, NA, "MEMO", NA, NA};
// Two entries carry the name VARCHAR. This one, numbered -1 like MEMO, is offered by all three
// tables; kVarchar, numbered 12, by none. Neither the name nor the number alone picks out a single
// entry.
const QIM_TYPE_INFO kVarcharLong = {1, "VARCHAR", -1, 64000, "'", "'", "fixed length", 1, 1, 3, NA, 0, NA, "VARCHAR", NA, NA};
const QIM_TYPE_INFO kChar = {1, "CHAR", 1, 65535, "'", "'", "max length", 1, 1, 3, NA, 0, NA, "CHAR", NA, NA};
const QIM_TYPE_INFO kNumeric = {1, "NUMERIC", 2, 15, nullptr, nullptr, "precision, scale", 1, 0, 3, NA, 0, NA, "NUMERIC", 0, 15};
const QIM_TYPE_INFO kDecimal = {1, "DECIMAL", 3, 15, nullptr, nullptr, "precision, scale", 1, 0, 3, NA, 0, NA, "DECIMAL", 0, 15};
const QIM_TYPE_INFO kInteger = {1, "INTEGER", 4, 10, nullptr, nullptr, nullptr, 1, 0, 3, 0, 0, 0, "INTEGER", NA, NA};
// Has the numbers 4 and 10 in common with INTEGER; apart from the name, only the eighth and
// thirteenth values tell the two apart.
const QIM_TYPE_INFO kAutoinc = {1, "AUTOINC", 4, 10, nullptr, nullptr, nullptr, 0, 0, 3, 0, 0, 1, "AUTOINC", NA, NA};
const QIM_TYPE_INFO kShort = {1, "SHORT", 5, 5, nullptr, nullptr, nullptr, 1, 0, 3, 0, 0, 0, "SHORT", NA, NA};
const QIM_TYPE_INFO kFloat = {1, "FLOAT", 6, 15, nullptr, nullptr, nullptr, 1, 0, 3, NA, 0, NA, "FLOAT", NA, NA};
const QIM_TYPE_INFO kReal = {1, "REAL", 7, 7, nullptr, nullptr, nullptr, 1, 0, 3, NA, 0, NA, "REAL", NA, NA};
const QIM_TYPE_INFO kDouble = {1, "DOUBLE", 8, 15, nullptr, nullptr, nullptr, 1, 0, 3, NA, 0, NA, "DOUBLE", NA, NA};
// Equal to DOUBLE except for the name and the twelfth value, which is 1 here and in MONEY.
const QIM_TYPE_INFO kCurdouble = {1, "CURDOUBLE", 8, 15, nullptr, nullptr, nullptr, 1, 0, 3, NA, 1, NA, "CURDOUBLE", NA, NA};
const QIM_TYPE_INFO kDate = {1, "DATE", 9, 10, nullptr, nullptr, nullptr, 1, 0, 3, NA, 0, NA, "DATE", NA, NA};
const QIM_TYPE_INFO kTime = {1, "TIME", 10, 8, nullptr, nullptr, nullptr, 1, 0, 3, NA, 0, NA, "TIME", NA, NA};
const QIM_TYPE_INFO kTimestamp = {1, "TIMESTAMP", 11, 23, nullptr, nullptr, nullptr, 1, 0, 3, NA, 0, NA, "TIMESTAMP", 3, 3};
const QIM_TYPE_INFO kVarchar = {1, "VARCHAR", 12, 64000, "'", "'", "fixed length", 1, 1, 3, NA, 0, NA, "VARCHAR", NA, NA};
const QIM_TYPE_INFO kMoney = {1, "MONEY", 2, 22, nullptr, nullptr, nullptr, 1, 0, 3, NA, 1, NA, "MONEY", 4, 4};
// Differs from CHAR only in the name and in the ninth value, 0 instead of 1.
const QIM_TYPE_INFO kCichar = {1, "CICHAR", 1, 65535, "'", "'", "max length", 1, 0, 3, NA, 0, NA, "CICHAR", NA, NA};

// One line of a table: a borrowed pointer to a shared entry above, and whether this table offers
// that type.
struct ROW {
    const QIM_TYPE_INFO *p;
    bool bOffered;
};

// Keeps the order of the rows and drops none: a type that is not offered stays in the result with
// ulInUse 0, so readers have to look at that field and not just at presence.
std::vector<QIM_TYPE_INFO> Build(std::initializer_list<ROW> rows)
{
    std::vector<QIM_TYPE_INFO> v;
    for (const ROW &r : rows) {
        // Works on a copy because the entries are shared between tables. The dictionary even lists
        // kNumeric twice, once with ulInUse 0 and once with 1, which a change to the entry itself
        // could not express.
        QIM_TYPE_INFO t = *r.p;
        t.ulInUse = r.bOffered ? 1 : 0;
        v.push_back(t);
    }
    return v;
}

const std::vector<QIM_TYPE_INFO> &Jxb()
{
    // Built on the first call, which C++ makes safe against concurrent first callers, and not
    // changed afterwards, so pointers into it stay valid until the program ends. It has 24 rows,
    // 16 of them offered.
    static const std::vector<QIM_TYPE_INFO> v = Build({
        {&kLogical, true}, {&kTinyint, false}, {&kBigint, false}, {&kBlob, true}, {&kVarbinary, false},
        {&kRaw, true}, {&kMemo, true}, {&kVarcharLong, true}, {&kChar, true}, {&kNumeric, false},
        {&kDecimal, false}, {&kInteger, true}, {&kAutoinc, true}, {&kShort, true}, {&kFloat, false},
        {&kReal, false}, {&kDouble, true}, {&kCurdouble, true}, {&kDate, true}, {&kTime, true},
        {&kTimestamp, true}, {&kVarchar, false}, {&kMoney, true}, {&kCichar, true},
    });
    return v;
}

const std::vector<QIM_TYPE_INFO> &Dbf()
{
    // 23 rows, 9 offered. CURDOUBLE has no row at all here, so the later types sit one place
    // earlier than in the JXB table: DATE is at index 17, not 18. An index from one table must not
    // be used in another.
    static const std::vector<QIM_TYPE_INFO> v = Build({
        {&kLogical, true}, {&kTinyint, false}, {&kBigint, false}, {&kBlob, true}, {&kVarbinary, false},
        {&kRaw, false}, {&kMemo, true}, {&kVarcharLong, true}, {&kChar, true}, {&kNumeric, true},
        {&kDecimal, false}, {&kInteger, true}, {&kAutoinc, false}, {&kShort, false}, {&kFloat, false},
        {&kReal, false}, {&kDouble, true}, {&kDate, true}, {&kTime, false}, {&kTimestamp, false},
        {&kVarchar, false}, {&kMoney, false}, {&kCichar, false},
    });
    return v;
}

const std::vector<QIM_TYPE_INFO> &Dictionary()
{
    // The JXB rows plus a second NUMERIC, this one offered, between VARCHAR and MONEY: 25 rows, 17
    // offered. A search by name that stops at the first NUMERIC finds the one marked as not
    // offered.
    static const std::vector<QIM_TYPE_INFO> v = Build({
        {&kLogical, true}, {&kTinyint, false}, {&kBigint, false}, {&kBlob, true}, {&kVarbinary, false},
        {&kRaw, true}, {&kMemo, true}, {&kVarcharLong, true}, {&kChar, true}, {&kNumeric, false},
        {&kDecimal, false}, {&kInteger, true}, {&kAutoinc, true}, {&kShort, true}, {&kFloat, false},
        {&kReal, false}, {&kDouble, true}, {&kCurdouble, true}, {&kDate, true}, {&kTime, true},
        {&kTimestamp, true}, {&kVarchar, false}, {&kNumeric, true}, {&kMoney, true}, {&kCichar, true},
    });
    return v;
}

const QIM_TYPE_INFO *Out(const std::vector<QIM_TYPE_INFO> &v, std::uint16_t *pus)
{
    // The count covers all rows, offered or not, and may be skipped by passing null. The tables
    // have at most 25 rows, far within 16 bits.
    if (pus) *pus = std::uint16_t(v.size());
    return v.data();
}

} // namespace

// The caller gets a pointer into the static table and must not free it; the same holds for the two
// functions below.
const QIM_TYPE_INFO *QimIsamJxbTypes(std::uint16_t *pusCount) { return Out(Jxb(), pusCount); }
const QIM_TYPE_INFO *QimIsamDbfTypes(std::uint16_t *pusCount) { return Out(Dbf(), pusCount); }
const QIM_TYPE_INFO *QimIsamDictionaryTypes(std::uint16_t *pusCount) { return Out(Dictionary(), pusCount); }
