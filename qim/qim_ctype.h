// Conversion of a result value to the C type an application asks for, by
// the ODBC 3 rules for SQL-to-C data, with long texts and binaries returned
// in pieces over successive calls.
#pragma once
#include <cstddef>
#include <cstdint>

// SQL types of the source.
inline constexpr std::int16_t QIM_SQL_CHAR = 1, QIM_SQL_NUMERIC = 2, QIM_SQL_DECIMAL = 3, QIM_SQL_INTEGER = 4,
                              QIM_SQL_SMALLINT = 5, QIM_SQL_FLOAT = 6, QIM_SQL_REAL = 7, QIM_SQL_DOUBLE = 8,
                              QIM_SQL_DATE = 9, QIM_SQL_TIME = 10, QIM_SQL_TIMESTAMP = 11, QIM_SQL_VARCHAR = 12,
                              QIM_SQL_TYPE_DATE = 91, QIM_SQL_TYPE_TIME = 92, QIM_SQL_TYPE_TIMESTAMP = 93,
                              QIM_SQL_LONGVARCHAR = -1, QIM_SQL_BINARY = -2, QIM_SQL_VARBINARY = -3,
                              QIM_SQL_LONGVARBINARY = -4, QIM_SQL_BIGINT = -5, QIM_SQL_TINYINT = -6, QIM_SQL_BIT = -7;

// C types of the target.
inline constexpr std::int16_t QIM_C_CHAR = 1, QIM_C_NUMERIC = 2, QIM_C_LONG = 4, QIM_C_SHORT = 5, QIM_C_FLOAT = 7,
                              QIM_C_DOUBLE = 8, QIM_C_DATE = 9, QIM_C_TIME = 10, QIM_C_TIMESTAMP = 11,
                              QIM_C_TYPE_DATE = 91, QIM_C_TYPE_TIME = 92, QIM_C_TYPE_TIMESTAMP = 93,
                              QIM_C_DEFAULT = 99, QIM_C_BINARY = -2, QIM_C_BIT = -7, QIM_C_TINYINT = -6,
                              QIM_C_SSHORT = -15, QIM_C_SLONG = -16, QIM_C_USHORT = -17, QIM_C_ULONG = -18,
                              QIM_C_SBIGINT = -25, QIM_C_STINYINT = -26, QIM_C_UBIGINT = -27, QIM_C_UTINYINT = -28;

inline constexpr std::int32_t QIM_NULL_DATA = -1;

// Converts the value (lValueLength bytes; -1 or a null value for NULL; -3 a
// NUL-terminated text) into the buffer. *pulPieceOffset (may be null) counts
// the bytes, or hexadecimal digits, of a text or binary that earlier calls
// returned; the call advances it. A fixed-size value or C type needs its
// whole size: a shorter value (or a buffer that is given and smaller than
// the C type) is a conversion error, never a read or write past it.
// -> 0, 2102 (cut; the converted part is delivered), 2109, 2110, 2111, 2112.
std::uint16_t QimConvertToCType(std::int16_t sSqlType, bool bUnsigned, const void *pvValue, std::int32_t lValueLength,
                                std::uint32_t *pulPieceOffset, std::int16_t sCType, void *pvBuffer,
                                std::int32_t lBufferSize, std::int32_t *plIndicator);

// Size of a fixed-size C type (0 for text and binary, and unknown types).
std::int32_t QimCTypeSize(std::int16_t sCType);
