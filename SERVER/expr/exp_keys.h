// Expression checks for the client engine and index key building: an
// expression result turned into the key bytes of each index kind (NTX text
// keys, FoxPro and JXK sortable keys) or the typed value form.
#pragma once
#include <cstdint>

#include "expr/exp_types.h"

// Index kinds of ExpEvalKey (the table's index kind).
inline constexpr std::uint8_t EXP_KEY_NTX = 1;
inline constexpr std::uint8_t EXP_KEY_CDX = 2;   // and IDX
inline constexpr std::uint8_t EXP_KEY_JXK = 3;

// Typed value form: one type byte, then the value.
inline constexpr std::uint8_t EXP_TYPED_LOGICAL = 1;
inline constexpr std::uint8_t EXP_TYPED_NUMTEXT = 2;
inline constexpr std::uint8_t EXP_TYPED_DATE = 3;
inline constexpr std::uint8_t EXP_TYPED_CHAR = 4;
inline constexpr std::uint8_t EXP_TYPED_DOUBLE = 10;
inline constexpr std::uint8_t EXP_TYPED_INT32 = 11;
inline constexpr std::uint8_t EXP_TYPED_TIME = 13;
inline constexpr std::uint8_t EXP_TYPED_STAMP = 14;
inline constexpr std::uint8_t EXP_TYPED_MONEY = 18;
inline constexpr std::uint8_t EXP_TYPED_INT64 = 19;
inline constexpr std::uint8_t EXP_TYPED_CICHAR = 20;

// What a key evaluation needs besides the code and the record.
struct EXP_KEY_REQUEST {
    std::uint32_t ulConnection = 0;
    std::uint32_t ulWorkArea = 0;
    const std::uint8_t *pucRecord = nullptr;
    std::uint32_t ulRecordNumber = 0;
    std::uint8_t ucPad = ' ';         // pad byte of JXK binary keys
    std::uint8_t ucTrailingBlank = 0;
    std::uint8_t ucNative = 0;        // the typed value form
    std::uint8_t ucIndexKind = EXP_KEY_NTX;
    std::int16_t sNtxDecimals = 0;    // the NTX order's key decimals
    std::uint16_t usErrorBase = 0;
};

// Evaluates a key (or condition) expression for a record and writes its key
// into pucOut (usOutLength bytes; a shorter key is padded to it as the kind
// stores it: blanks on NTX, the pad byte otherwise; an NTX number is its
// text right-aligned to the whole length, unless the length is wider than
// any NTX key, 256, which gives the value at its own width). *pusLength
// the key's length, *psDecimals the result's decimals. 0 or an evaluator
// error (class 4000 + the error base); nothing is logged.
INTERNAL_ERROR ExpEvalKeyFor(const EXP_KEY_REQUEST &stRequest, const EXP_CODE *pstCode, std::uint8_t *pucOut,
                             std::uint16_t usOutLength, std::uint16_t *pusLength, std::int16_t *psDecimals);

// The same for the client engine in-process: the connection and work area
// come from the calling worker's thread entry and the table handle, whose
// current handle is set for the evaluation and restored afterwards.
INTERNAL_ERROR ExpEvalKey(const EXP_CODE *pstCode, const std::uint8_t *pucRecord, std::uint32_t ulRecordNumber,
                          std::uint8_t ucPad, bool bTrailingBlank, bool bNative, std::uint8_t ucIndexKind,
                          std::uint8_t *pucOut, std::uint16_t usOutLength, std::uint16_t usErrorBase,
                          std::uint16_t *pusLength, std::int16_t *psDecimals, std::uint16_t usHandle);

// The key length of an expression on an index file kind (1 NTX, 2-4 FoxPro
// kinds, 6 JXK): 6 without a record; 8 for dates and numbers on the binary
// kinds, 1 for logicals; otherwise the evaluated result's length.
INTERNAL_ERROR ExpValueToKeyFor(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const std::uint8_t *pucRecord,
                                const EXP_CODE *pstCode, std::uint8_t ucFileKind, std::uint16_t *pusLength);
INTERNAL_ERROR ExpValueToKey(const std::uint8_t *pucRecord, bool bRecordPresent, const EXP_CODE *pstCode,
                             std::uint8_t ucFileKind, std::uint16_t *pusLength, std::uint16_t usHandle);

// The pad byte of a FoxPro-layout key on an expression, from its compiled
// result type: 0 for results the key holds as an 8-byte sortable number
// (numbers and dates; a leaf leaves out their trailing zeros), a blank for
// text and logicals. 0 or the compiler's error (nothing is logged).
INTERNAL_ERROR ExpCompactKeyPad(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const char *pszExpression,
                                std::uint8_t *pucPad);
// True for a compiled result type the FoxPro layouts keep as a number key.
bool ExpIsNumberKeyType(std::uint16_t usType);

// The 8-byte sortable key of a double (big-endian; sign bit set for x >= 0,
// every bit inverted for x < 0).
void ExpDoubleToKey(std::uint8_t *pucOut8, double x);

// Compiles an expression for the client engine against a table handle of
// the calling worker's connection (the thread's current handle is set for
// the compile and restored). 0 or the compiler's error.
INTERNAL_ERROR ExpCheckIndexExpr(const char *pszTableName, const char *pszExpression, EXP_CODE **ppstCode,
                                 std::uint32_t ulRole, std::uint16_t usHandle);

struct INDEX_ENTRY;

// The key of a record image for an order of an open index file (tag -1 or
// the slot of a compound file's tag), evaluated from the key expression in
// the file's header (NTX at 22 with the key decimals at 16, non-compact IDX
// at 16, the compact kinds at 512 of the order's header), compiled on first
// use with the stored-key role and, for single-order files, kept in the
// entry until it is freed. pucKey receives the order's key length.
INTERNAL_ERROR ExpIndexKey(std::uint32_t ulConnection, std::uint32_t ulWorkArea, INDEX_ENTRY &stEntry,
                           std::int16_t sTag, const std::uint8_t *pucRecord, std::uint8_t *pucKey);
