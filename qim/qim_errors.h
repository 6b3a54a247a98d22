// The SQL engine's error table: every failure the engine reports is a 16-bit
// code with an ODBC 2 SQLSTATE, an ODBC 3 SQLSTATE and a message. The text of
// a code is "SSSSS SSSSS " and the message, so that characters 0-4 are the
// ODBC 2 state, 6-10 the ODBC 3 state and the message begins at 12.
#pragma once
#include <cstddef>
#include <cstdint>

// Codes the engine services return by name.
inline constexpr std::uint16_t QIM_ERR_ISAM_NO_DATA = 2001;
inline constexpr std::uint16_t QIM_ERR_ISAM_TRUNCATED = 2002;
inline constexpr std::uint16_t QIM_ERR_ISAM_NOT_SUPPORTED = 2003;
inline constexpr std::uint16_t QIM_ERR_ISAM_STACK = 2013;
inline constexpr std::uint16_t QIM_ERR_MEMORY = 2101;
inline constexpr std::uint16_t QIM_ERR_TRUNCATED = 2102;
inline constexpr std::uint16_t QIM_ERR_NOT_SUPPORTED = 2103;
inline constexpr std::uint16_t QIM_ERR_CONVERSION = 2109;
inline constexpr std::uint16_t QIM_ERR_NOT_CAPABLE = 2110;
inline constexpr std::uint16_t QIM_ERR_OUT_OF_RANGE = 2111;
inline constexpr std::uint16_t QIM_ERR_ASSIGNMENT = 2112;
inline constexpr std::uint16_t QIM_ERR_INTERNAL = 2119;
inline constexpr std::uint16_t QIM_ERR_NO_MORE_ROWS = 2138;
inline constexpr std::uint16_t QIM_ERR_ORDER_BY = 2146;
inline constexpr std::uint16_t QIM_ERR_DIVIDE_BY_ZERO = 2153;
inline constexpr std::uint16_t QIM_ERR_TEMP_FILE_READ = 2203;

// The server's code for a query the client cancelled.
inline constexpr std::uint16_t QIM_ERR_QUERY_ABORTED = 7209;

// One row of the table.
struct QIM_ERROR {
    std::uint16_t usCode;
    const char *pszOdbc2State;
    const char *pszOdbc3State;
    const char *pszMessage;   // after the common prefix; "" for code 0
};

inline constexpr const char *QIM_ERROR_PREFIX = "[Velmora][Kestralon SQL Engine]";

// Copies the text of the code (its low 16 bits) into the buffer, at most
// ulLength characters, as a bounded string copy does: no NUL when the text
// fills the buffer. Returns the characters copied; never fails.
std::size_t QimGetErrorText(std::uint32_t ulCode, char *pszOut, std::size_t ulLength);

// The row of a code, or null for an unknown code.
const QIM_ERROR *QimFindError(std::uint16_t usCode);
// Number of rows and row i (for walks over the whole table).
std::size_t QimErrorCount();
const QIM_ERROR &QimErrorAt(std::size_t i);
