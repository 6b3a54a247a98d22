// Conversions of the expression engine between dates, times, numbers and
// their texts, and the key-form helpers. Also called by the client engine,
// the SQL engine, the index engine and the transaction code.
#pragma once
#include <cstdint>

// Numeric display width of a double result with the given decimals.
std::int16_t ExpDoubleWidth(double dValue, std::int32_t lDecimals);

// ---- dates -------------------------------------------------------------------------
// CCYYMMDD -> Julian day. True and 0 when year, month or day is 0 (blank text
// included); false and 0 for an impossible date.
bool ConvDateTextToJulian(const char *pszText, double *pdJulian);
// Julian day -> eight characters (no NUL). 0 gives blanks; a negative number
// has 2250343 added (the caller's value changes); below 1721426 the value
// becomes 0 and the text "00000000". 0, or 4000 for a day in no month.
std::uint32_t ConvJulianToDateText(char *pszOut, double *pdJulian);
// Date text in the connection's format: ten blanks and a NUL, then the
// format walked (C century, Y year, M month, D day, others copied).
void ConvFormatDate(const char *pszDateText, char *pszOut11, const char *pszFormat);
// Typed date text (format, epoch) -> CCYYMMDD in a 9-byte field.
void ConvTextToDate(const char *pszText, std::uint32_t ulLength, const char *pszFormat, std::uint16_t usEpoch,
                    char *pszOut9);
// 3-byte packed date -> CCYYMMDD (9 bytes with NUL).
void ConvPackedDateToText(const std::uint8_t *pucPacked, char *pszOut9);

// ---- times --------------------------------------------------------------------------
std::uint32_t ConvTimeTextToMillis(const char *pszText, std::uint32_t ulLength);
// "hh:mm:ss AM" on the 12-hour clock (12 bytes with NUL).
void ConvMillisToTimeText(std::uint32_t ulMillis, char *pszOut12);

// ---- numbers -------------------------------------------------------------------------
void ConvTextToDouble(const char *pszText, std::uint32_t ulLength, double *pdOut);
std::int32_t ConvTextToInt(const char *pszText, std::uint32_t ulLength);
// |value| as exactly |width| digits (see the source for blanks and sign).
void ConvIntToDigits(std::int64_t llValue, char *pszOut, std::int32_t lWidth);
// Fixed-width text of a double; modes 1 (overflow: '*'), 2 (as built),
// 3 (overflow: zeros). Writes a NUL after the text; the buffer must hold
// 33 bytes. An invalid width or decimals give the empty text.
inline constexpr int CONV_MODE_STARS = 1;
inline constexpr int CONV_MODE_AS_BUILT = 2;
inline constexpr int CONV_MODE_ZEROS = 3;
void ConvFormatNumber(double dValue, char *pszOut, std::int32_t lWidth, std::int32_t lDecimals, int iMode);
// True when a terminated text holds only blanks.
bool ConvIsBlank(const char *pszText);

// ---- key forms (big-endian so that keys compare bytewise) ----------------------------
void ConvDoubleToKey(double dValue, std::uint8_t *pucOut8);
// Each byte replaced by its ANSI collation weight.
void ConvMapChars(std::uint8_t *pucBuffer, std::uint32_t n);
void ConvSwapIncrement32(std::uint32_t ulValue, std::uint8_t *pucOut4);
void ConvSwapIncrementPair(std::uint32_t ulDay, std::uint32_t ulMillis, std::uint8_t *pucOut8);
