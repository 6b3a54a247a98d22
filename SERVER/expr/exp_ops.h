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
