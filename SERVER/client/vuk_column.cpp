// The column object.
#include "client/vuk_column.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/client_errors.h"
#include "client/vuk_utility.h"
#include "runtime/alloc.h"

// Manages one column's texts and value buffer. ReserveValue makes room and sets the length;
// ForgetValue clears the length but keeps the buffer, so the next ReserveValue can reuse it.
CCOLUMN::CCOLUMN() { SetLetter(VUK_LETTER_COLUMN); }

CCOLUMN::~CCOLUMN()
{
    MemFree(pucValue);
    // Texts are VukStrDup copies (the C heap).
    std::free(pszName);
    std::free(pszValidationMessage);
    MemFree(pMinimumTest);
    MemFree(pMaximumTest);
    MemFree(pDefault);
}

std::uint32_t CCOLUMN::GetSortKey() const
{
    // The longest names come first in a list sorted on this key.
    return 128u - std::uint32_t(pszName ? std::strlen(pszName) : 0);
}

std::uint32_t CCOLUMN::SetName(const char *pszText)
{
    // Copied before the old name is freed, so a failed allocation leaves the column its name.
    char *p = VukStrDup(pszText ? pszText : "");
    if (!p) return JexSetLastError(5001, nullptr);
    std::free(pszName);
    pszName = p;
    return 0;
}

std::uint32_t CCOLUMN::ReserveValue(std::uint32_t ulLength, bool bPrefixOnly, std::uint16_t usTableType)
{
    const bool bJxb = usTableType == VUK_TABLE_JXB;
    std::uint32_t ulNeeded;
    if (usFieldType == VUK_FT_GENERAL || usFieldType == VUK_FT_PICTURE) ulNeeded = 0;
    else if (bPrefixOnly) ulNeeded = bJxb ? 0 : 16;
    else ulNeeded = ulLength + (bJxb ? 4 : 1);
    // The buffer only grows: a 10-byte value needs 14 bytes in a JXB table, 11 in the others.
    // Growing discards the old contents, and a reused buffer is not cleared.
    if (ulCapacity < ulNeeded) {
        MemFree(pucValue);
        pucValue = static_cast<std::uint8_t *>(MEM_ALLOC(ulNeeded));
        if (!pucValue) {
            ulCapacity = ulValueLength = 0;
            return JexSetInternalError(5001, __FILE__, __LINE__);
        }
        std::memset(pucValue, 0, ulNeeded);
        ulCapacity = ulNeeded;
    }
    // The full length even for a prefix-only reserve, so it can exceed ulCapacity.
    ulValueLength = ulLength;
    return 0;
}

void CCOLUMN::ForgetValue()
{
    // A modified value keeps its length and memo block.
    if (ucModified) return;
    ulMemoBlock = 0;
    ulValueLength = 0;
    usDataType = usFieldType;
}

std::uint32_t CCOLUMN::ReportConstraintViolation(std::uint32_t ulCode)
{
    // The column's own message replaces the whole standard text, column name included.
    if (pszValidationMessage) return JexSetLastError(ulCode, pszValidationMessage);
    const char *pszMessage = "";
    VukGetErrorMessage(ulCode, &pszMessage);
    char acText[601];
    std::snprintf(acText, sizeof acText, "Constraint violation while updating column \"%s\".  %s", GetName(),
                  pszMessage ? pszMessage : "");
    return JexSetLastError(ulCode, acText);
}
