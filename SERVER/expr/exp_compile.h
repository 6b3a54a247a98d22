// The expression compiler: xBase expression text, written against one work
// area, into EXP_CODE (see exp_types.h). Operands are written as read and
// operators in postfix order through an operator stack; a type check over
// the finished code then picks the exact overload row of every operator and
// function, switches date-text and numeric-text column references to the
// form a row wants, and derives the collation of character results.
#pragma once
#include <cstddef>
#include <cstdint>

#include "expr/exp_types.h"
#include "platform/thread.h"

struct OPEN_TABLE;

// Compiles NUL-terminated text for the work area. 0 with *ppstCode a new
// guarded-allocator block holding exactly the code (the caller frees it with
// MemFree), or the compiler's error (class 3000, 3000 + n + role), or 7087
// when a column may not be read. Nothing is logged but 9123.
INTERNAL_ERROR ExpCompile(std::uint32_t ulWorkArea, std::uint32_t ulConnection, const char *pszText,
                          EXP_CODE **ppstCode, std::uint32_t ulRole);

// The field token (0..19) of a column (0-based), or -1.
std::int32_t ExpFieldToken(std::uint32_t ulColumn, const OPEN_TABLE &stTable);
// The row of a name among rows first..last, or -1. lLength -1: the name's
// length is unknown (operators, constants); otherwise a function name of
// that length. ucAnsi: the character set used to upper-case the name.
std::int32_t ExpLookupToken(const char *pszText, std::int32_t lLength, std::uint16_t usFirst, std::uint16_t usLast,
                            std::uint8_t ucAnsi = 1);
// 0 when two character values may meet, else 24.
std::uint32_t ExpCheckCoercion(std::uint8_t ucPriority1, std::uint8_t ucCollation1, std::uint8_t ucPriority2,
                               std::uint8_t ucCollation2);
// The column (0-based) at a record offset; 0, or 9123 (logged) when none.
INTERNAL_ERROR ExpFindColumn(const OPEN_TABLE &stTable, std::uint16_t usRecordOffset, std::uint32_t *pulColumn);

// Stack a compile may use for its nesting of parentheses, function calls
// and NOT before it answers 3022; a worker's stack holds it with room to
// spare. The compile also keeps EXP_STACK_RESERVE bytes clear of the end of
// a thread's stack, so a smaller stack answers 3022 sooner instead of
// overflowing. Builds whose frames are guarded scale it (platform/thread.h).
inline constexpr std::size_t EXP_STACK_BUDGET = 970000 * plat::kStackBudgetScale;
inline constexpr std::size_t EXP_STACK_RESERVE = 64 * 1024;
