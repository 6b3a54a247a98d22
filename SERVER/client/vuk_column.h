// The column object: one field of a table object, with the buffer that
// holds its memo, binary or variable-length value while it is read or
// written and the memo block reference the server returned for it.
#pragma once
#include <cstdint>

#include "client/vuk_object.h"

// Field types of the column (16-bit codes of the API and the table object).
enum : std::uint16_t {
    VUK_FT_LOGICAL = 1, VUK_FT_NUMERIC = 2, VUK_FT_DATE = 3, VUK_FT_CHARACTER = 4, VUK_FT_MEMO = 5,
    VUK_FT_BINARY = 6, VUK_FT_IMAGE = 7, VUK_FT_VARCHAR = 8, VUK_FT_SHORTDATE = 9, VUK_FT_DOUBLE = 10,
    VUK_FT_INTEGER = 11, VUK_FT_SHORTINT = 12, VUK_FT_TIME = 13, VUK_FT_TIMESTAMP = 14, VUK_FT_AUTOINC = 15,
    VUK_FT_RAW = 16, VUK_FT_CURDOUBLE = 17, VUK_FT_MONEY = 18, VUK_FT_INT64 = 19, VUK_FT_CICHARACTER = 20,
    VUK_FT_GENERAL = 51, VUK_FT_PICTURE = 52,
};

// Table kinds that size a column's value buffer.
inline constexpr std::uint16_t VUK_TABLE_NTX = 1;
inline constexpr std::uint16_t VUK_TABLE_CDX = 2;
inline constexpr std::uint16_t VUK_TABLE_JXB = 3;

class CCOLUMN : public CBASE_OBJECT {
public:
    CCOLUMN();
    ~CCOLUMN() override;

    std::uint16_t GetType() const override { return VUK_TYPE_COLUMN; }
    const char *GetName() const override { return pszName ? pszName : ""; }
    std::uint32_t GetSortKey() const override;

    std::uint32_t SetName(const char *pszText);
    std::uint32_t GetValueLength() const { return ulValueLength; }
    std::uint32_t GetMemoBlock() const { return ulMemoBlock; }
    void SetMemoBlock(std::uint32_t ul) { ulMemoBlock = ul; }
    // Makes room for a value of ulLength bytes (prefix-only: the 16-byte
    // picture prefix). 0 or 5001.
    std::uint32_t ReserveValue(std::uint32_t ulLength, bool bPrefixOnly, std::uint16_t usTableType);
    // The loaded value is forgotten (a new record entered the buffer).
    void ForgetValue();
    // Sets the last error for a constraint violation of this column.
    std::uint32_t ReportConstraintViolation(std::uint32_t ulCode);

    std::uint8_t *pucValue = nullptr;
    std::uint32_t ulMemoBlock = 0;
    std::uint32_t ulValueLength = 0;
    std::uint32_t ulCapacity = 0;
    std::uint16_t usFieldNumber = 0;   // from 1
    std::uint16_t usOffset = 0;
    std::uint16_t usFieldType = 0;
    std::uint16_t usDataType = 0;
    std::uint16_t usLength = 0;
    std::uint16_t usDecimals = 0;
    std::uint16_t usNumericWidth = 0;  // DBF N and F: length - 2
    std::uint8_t ucModified = 0;
    char *pszName = nullptr;
    char *pszValidationMessage = nullptr;
    void *pMinimumTest = nullptr;      // compiled expression code (owned)
    void *pMaximumTest = nullptr;
    std::uint8_t ucNotNull = 0;
    void *pDefault = nullptr;
    std::uint8_t ucRights = 255;
};
