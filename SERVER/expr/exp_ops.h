// The operations of the token table's rows, one family per source file.
// Each works on the first argument's item in place (exp_eval.h has the
// item helpers they share).
#pragma once
#include "expr/exp_types.h"

// Comparisons, "$", AND, OR, NOT and the logical constants (exp_compare.cpp).
void ExpOpTrue(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpOpFalse(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpOpNot(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpOpEqual(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpOpExactEqual(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpOpNotEqual(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpOpGreaterEqual(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpOpLessEqual(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpOpGreater(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpOpLess(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpOpContained(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpOpOr(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpOpAnd(VALUE_ITEM *p, EXP_CONTEXT *c);

// Arithmetic and numeric functions (exp_numeric.cpp).
void ExpOpAdd(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpOpSubtract(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpOpMultiply(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpOpDivide(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpOpModulo(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpOpPower(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnRound(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnAbs(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnMin(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnMax(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnVal(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnStr(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnStrZero(VALUE_ITEM *p, EXP_CONTEXT *c);

// Character operators and functions (exp_string.cpp).
void ExpOpConcat(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpOpTrimConcat(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnAllTrim(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnLTrim(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnRTrim(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnAt(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnRat(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnChr(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnI2Bin(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnL2Bin(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnLeft(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnRight(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnSubstr(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnLen(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnLower(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnUpper(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnLowerW(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnUpperW(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnSpace(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnReverse(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnPadL(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnPadR(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnPadC(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnTransform(VALUE_ITEM *p, EXP_CONTEXT *c);

// Date and time functions (exp_date.cpp).
void ExpFnCtod(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnCtot(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnCtots(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnDtos(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnDtoc(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnTstod(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnDate(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnDay(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnMonth(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnYear(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnNow(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnTime(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnStod(VALUE_ITEM *p, EXP_CONTEXT *c);
void ExpFnStots(VALUE_ITEM *p, EXP_CONTEXT *c);

// Record, key and full-text functions (exp_record.cpp).
void ExpFnDeleted(VALUE_ITEM *p, EXP_CONTEXT *c);
// Takes the number from the context and not from p, whose old contents are overwritten. The result
// is a number with no decimals that is not NULL.
void ExpFnRecno(VALUE_ITEM *p, EXP_CONTEXT *c);
// The table type decides what counts as empty. For TBL_TYPE_JXB only NULL does, so 0 or blank text
// is not empty there; for other types the value itself is examined.
void ExpFnEmpty(VALUE_ITEM *p, EXP_CONTEXT *c);
// Expects three items in a row: the condition at p, then p[1] for true and p[2] for false. Both
// values must already be in the buffer, as one of them is copied down to p.
void ExpFnIif(VALUE_ITEM *p, EXP_CONTEXT *c);
// Rewrites the value so that an ascending key over the results runs in descending order of the
// originals. The type of the item decides how; a type without a rule fails with 9.
void ExpFnDescend(VALUE_ITEM *p, EXP_CONTEXT *c);
// Joins p and p[1] into one EXP_T_BINARY item. An argument longer than 4096 bytes fails with 4.
void ExpOpKeyJoin(VALUE_ITEM *p, EXP_CONTEXT *c);
// Changes only the collation marks of p, not its bytes. The effect shows later, when ExpKeyForm or
// ExpFnDescend folds the case of text marked JEX_DEFAULT_CI.
void ExpFnCollate(VALUE_ITEM *p, EXP_CONTEXT *c);
// Needs an open table in the context's work area as well as the two arguments. Failures are left
// in ulError of the context, and p then holds no result.
void ExpFnContains(VALUE_ITEM *p, EXP_CONTEXT *c);
