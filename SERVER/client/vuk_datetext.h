// Dates and time stamps as the user types and reads them: the connection's
// date format (or the task's when the connection has none) and the task's
// epoch, through the expression engine's conversions.
#pragma once
#include <cstdint>

class CCONNECTION;

// Room of a formatted date: the longest date format and its NUL.
inline constexpr std::uint32_t VUK_DATE_TEXT_SIZE = 12;
// Characters of a typed date that are read.
inline constexpr std::uint32_t VUK_DATE_INPUT_MAX = 24;

// The eight-digit date text (CCYYMMDD) in the date format, NUL-terminated,
// as long as the format (pszOut holds VUK_DATE_TEXT_SIZE bytes). 0, or 5005
// (internal) for a format longer than 11 characters.
std::uint32_t VukFormatDate(CCONNECTION *pConnection, const char *pszDateText, char *pszOut);

// A typed date (at most 24 of its ulLength characters) into CCYYMMDD and a
// NUL (9 bytes). 0, or 5005 (internal) for a format longer than 11.
std::uint32_t VukParseDate(CCONNECTION *pConnection, const char *pszText, std::uint32_t ulLength, char *pszOut9);

// A typed time stamp: the date part ends after the third run of digits and
// is read as VukParseDate reads it; the rest is a time of day. 0 with the
// Julian day (0 for an empty date) and the milliseconds, or the date's
// failure (5095 with its text, recorded as the last error; 5005).
std::uint32_t VukParseTimeStamp(CCONNECTION *pConnection, const char *pszText, std::uint32_t ulLength,
                                std::uint32_t *pulJulian, std::uint32_t *pulMillis);
