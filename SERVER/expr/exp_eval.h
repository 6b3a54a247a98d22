// The expression evaluator: runs compiled code against one record image of
// a work area and delivers a typed result; and the item helpers that the
// operation families share.
#pragma once
#include <cstdint>
#include <cstring>

#include "expr/exp_types.h"

// Runs the code. 0 or an evaluator error value (also left in the context).
// The caller fills connection, record image, work area, error base, record
// number and the trailing-blank and native flags.
INTERNAL_ERROR ExpEvaluate(EXP_CONTEXT *pstCtx, const EXP_CODE *pstCode, EXP_RESULT *pstResult);

// Makes sure that ulBytes more bytes are free after the bytes in use; 0 or
// an error (also set in the context).
INTERNAL_ERROR ExpReserveWork(std::int64_t llBytes, EXP_CONTEXT *pstCtx);
// Makes room for ulBytes of data at the item's data (the item is the top of
// the stack: nothing after it is live). 0 or an error (set in the context).
INTERNAL_ERROR ExpItemRoom(VALUE_ITEM *pstItem, std::uint32_t ulBytes, EXP_CONTEXT *pstCtx);

// The NULL test of a JXB column value.
INTERNAL_ERROR ExpIsJxbNull(std::uint16_t usFieldToken, const std::uint8_t *pucData, std::uint16_t usLength,
                            std::uint8_t ucTableType, bool *pbNull);

// ---- item helpers ----------------------------------------------------------------------
inline std::uint8_t *ExpData(EXP_CONTEXT *c, const VALUE_ITEM *p) { return c->pucBuffer + p->ulData; }
inline double ExpGetDouble(EXP_CONTEXT *c, const VALUE_ITEM *p)
{
    double d;
    std::memcpy(&d, ExpData(c, p), 8);
    return d;
}
inline void ExpPutDouble(EXP_CONTEXT *c, VALUE_ITEM *p, double d) { std::memcpy(ExpData(c, p), &d, 8); }
inline std::int32_t ExpGetI32(EXP_CONTEXT *c, const VALUE_ITEM *p)
{
    std::int32_t v;
    std::memcpy(&v, ExpData(c, p), 4);
    return v;
}
inline void ExpPutI32(EXP_CONTEXT *c, VALUE_ITEM *p, std::int32_t v) { std::memcpy(ExpData(c, p), &v, 4); }
inline std::int64_t ExpGetI64(EXP_CONTEXT *c, const VALUE_ITEM *p)
{
    std::int64_t v;
    std::memcpy(&v, ExpData(c, p), 8);
    return v;
}
inline void ExpPutI64(EXP_CONTEXT *c, VALUE_ITEM *p, std::int64_t v) { std::memcpy(ExpData(c, p), &v, 8); }
inline std::int16_t ExpGetLogical(EXP_CONTEXT *c, const VALUE_ITEM *p)
{
    std::int16_t v;
    std::memcpy(&v, ExpData(c, p), 2);
    return v;
}
// Makes the item a logical (16-bit) with the given value and null flag.
void ExpSetLogical(EXP_CONTEXT *c, VALUE_ITEM *p, bool bValue, bool bNull);
// Makes the item an "N" double with decimals and the numeric width rule.
void ExpSetDouble(EXP_CONTEXT *c, VALUE_ITEM *p, double d, std::int16_t sDecimals);

// Converts one "N" item in place to a kind; false with 4005 + base set.
bool ExpConvertKind(VALUE_ITEM *p, std::uint8_t ucKind, EXP_CONTEXT *c);
// Brings two "N" items to one kind; false with the context's error set.
bool ExpPromotePair(VALUE_ITEM *pLeft, VALUE_ITEM *pRight, EXP_CONTEXT *c);
// A numeric argument as a signed 16-bit integer.
std::int16_t ExpGetInt(VALUE_ITEM *p, EXP_CONTEXT *c);
// The value of a numeric item ("N" of any kind, or "n") as a double.
double ExpNumberAsDouble(VALUE_ITEM *p, EXP_CONTEXT *c);

// Readers of typed text, in the connection's date format and epoch.
double ExpTextToJulian(EXP_CONTEXT *c, const char *pszText, std::uint32_t ulLength);
void ExpTextToStamp(EXP_CONTEXT *c, const char *pszText, std::uint32_t ulLength, std::uint32_t *pulDay,
                    std::uint32_t *pulMillis);

// Sets the evaluator error n (+ the error base) unless one is set.
void ExpFail(EXP_CONTEXT *c, std::uint32_t n);
