// Decimal text arithmetic: NUMERIC values as digit texts, computed digit by
// digit without binary floating point. Negation, addition, subtraction and
// multiplication are exact; division is cut (never rounded) to the scale of
// the result.
//
// A number text is an optional "-", digits, optionally "." and more digits,
// NUL-terminated. The canonical form has no leading zeros: zero is the empty
// text (or "." and zeros), one half is ".5", and zero carries no "-".
//
// Status of every routine: 0 done; 1 the value was cut (normalisation only);
// 2 the result does not fit the buffer or the precision; 3 unknown operator;
// 4 division by zero.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr int QIM_DEC_OK = 0;
inline constexpr int QIM_DEC_CUT = 1;
inline constexpr int QIM_DEC_NO_ROOM = 2;
inline constexpr int QIM_DEC_BAD_OPERATOR = 3;
inline constexpr int QIM_DEC_DIVIDE_BY_ZERO = 4;

// Operators of QimDecimalCalc.
inline constexpr int QIM_DEC_NEGATE = 13;
inline constexpr int QIM_DEC_ADD = 14;
inline constexpr int QIM_DEC_SUBTRACT = 15;
inline constexpr int QIM_DEC_MULTIPLY = 16;
inline constexpr int QIM_DEC_DIVIDE = 17;

// pszResult = A op B in a buffer of ulSize bytes. The result scale is used by
// division only. After a division, work buffer 1 (when given) holds the
// remainder as an unsigned digit text ("" or zeros when the division was
// exact). Work buffers 2 and 3 are accepted for callers that pass them and
// may be null. The operand texts are not changed.
int QimDecimalCalc(char *pszResult, int iScale, const char *pszA, int iOperator, const char *pszB, char *pszWork1,
                   char *pszWork2, char *pszWork3, std::size_t ulSize);

// Comparison operators of QimCompareDecimal.
inline constexpr int QIM_CMP_EQ = 1;
inline constexpr int QIM_CMP_NE = 2;
inline constexpr int QIM_CMP_LE = 3;
inline constexpr int QIM_CMP_LT = 4;
inline constexpr int QIM_CMP_GE = 5;
inline constexpr int QIM_CMP_GT = 6;

// *pdTruth = 1.0 when "A op B" holds, else 0.0; 3 (nothing stored) for an
// unknown operator.
int QimCompareDecimal(const char *pszA, int iOperator, const char *pszB, double *pdTruth);

// -1, 0 or 1 for two unsigned digit texts (leading zeros do not count).
int QimCompareDecimalDigits(const char *pszA, const char *pszB);

// Writes the text (ulLength bytes) in canonical form with exactly iScale
// digits after the point (no point for scale 0) into pszOut (ulOutSize).
int QimFormatDecimal(const char *pszText, std::size_t ulLength, char *pszOut, std::size_t ulOutSize, int iPrecision,
                     int iScale);

// Engine or client-API error code of a status (see the table of the SQL
// engine's errors): flag 0 gives 0, 2102, 2111, 2119, 2153 (else -1); a
// non-zero flag 0, 5071, 5005, -1, 2153 (else 5048).
std::int32_t QimMapDecimalResult(int iStatus, bool bClientApi);

// Digit routines on unsigned texts (no sign), as QimDecimalCalc uses them.
// Sums keep the longer fraction, differences drop leading zeros (a "-" in
// front when B is the larger), products keep the sum of the fractions,
// quotients are cut to iScale digits (work buffer 1, when given, receives
// the remainder). 0, 2 or 4.
int QimAddDecimalDigits(char *pszResult, const char *pszA, const char *pszB, std::size_t ulSize);
int QimSubtractDecimalDigits(char *pszResult, const char *pszA, const char *pszB, std::size_t ulSize);
int QimMultiplyDecimalDigits(char *pszResult, const char *pszA, const char *pszB, char *pszWork, std::size_t ulSize);
int QimDivideDecimalDigits(char *pszResult, int iScale, const char *pszA, const char *pszB, char *pszWork1,
                           char *pszWork2, char *pszWork3, std::size_t ulSize);
// The point one place right (a point left last is dropped, then one leading
// 0; a text without point gets a "0"): needs strlen + 2 bytes, else 2.
int QimDecimalTimesTen(char *pszText, std::size_t ulSize);
// The point one place left (a text without point gets one before its last
// digit; a point in front gains a 0 after it): needs strlen + 1, else 2.
int QimDecimalDivideByTen(char *pszText, std::size_t ulSize);
// A "-" followed only by "0" and "." characters (or nothing) is removed.
void QimDropNegativeZero(char *pszText, std::size_t ulSize);

