// The referential-integrity exports of the dictionary family: each checks
// its strings in parameter order and calls the rule method of the
// connection's dictionary (the frame has checked the dictionary already).
#include <cstdint>

#include "client/api_checks.h"
#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "dictionary/cdiction.h"
#include "jex_export_impl.h"

namespace {

// Casts the connection's untyped dictionary pointer with no check of its own. The handle must
// already be known to belong to a dictionary connection, and pvDictionary must point to a
// CDICTIONARY, or the reference is invalid.
CDICTIONARY &DictionaryOf(JEXHANDLE h) { return *static_cast<CDICTIONARY *>(VukConnectionOf(h)->pvDictionary); }

// A string parameter probed up to 5000 characters; the text names it.
std::uint32_t NeedString(const char *psz, const char *pszText)
{
    // Zero means the string passed. Otherwise the result of JexSetLastError goes back, and callers
    // hand it straight on as their own return value.
    return VukCanReadString(psz, 5000) ? 0 : JexSetLastError(VUK_E_POINTER, pszText);
}
// Only a null pointer skips the probe. An empty string is not null, so it is probed like any
// other.
std::uint32_t OptString(const char *psz, const char *pszText) { return psz ? NeedString(psz, pszText) : 0; }

// Shared body of both create exports. The checks run one at a time and the first failure returns,
// so a call with several bad arguments reports just one, and the dictionary is not touched until
// all have passed.
std::uint32_t CreateRule(JEXHANDLE hDictionary, const char *pucRIName, const char *pucFailTable,
                         const char *pucParentTableName, const char *pucParentTagName, const char *pucChildTableName,
                         const char *pucChildTagName, std::uint16_t usUpdateRule, std::uint16_t usDeleteRule,
                         const char *pucNoPrimaryError, const char *pucCascadeError, bool bTexts)
{
    if (std::uint32_t e = NeedString(pucRIName, "Parameter 2 is not a valid string.")) return e;
    if (std::uint32_t e = OptString(pucFailTable, "Parameter 3 is not NULL or a valid string.")) return e;
    if (std::uint32_t e = NeedString(pucParentTableName, "Parameter 4 is not a valid string.")) return e;
    // The parent tag may be null and is then passed on as null, whereas the child tag below is
    // required.
    if (std::uint32_t e = OptString(pucParentTagName, "Parameter 5 is not a valid string.")) return e;
    if (std::uint32_t e = NeedString(pucChildTableName, "Parameter 6 is not a valid string.")) return e;
    if (std::uint32_t e = NeedString(pucChildTagName, "Parameter 7 is not a valid string.")) return e;
    // The two error texts are probed before the rule numbers, so a bad text pointer is reported
    // ahead of a rule that is out of range.
    if (bTexts) {
        if (std::uint32_t e = OptString(pucNoPrimaryError, "Parameter 8 is not a valid string.")) return e;
        if (std::uint32_t e = OptString(pucCascadeError, "Parameter 9 is not a valid string.")) return e;
    }
    // Both rules must lie in 1 to 4. The values are unsigned, so 0 fails the lower test and 5 the
    // upper one, each giving 5127.
    if (usUpdateRule < 1 || usUpdateRule > 4) return JexSetLastError(5127, "Parameter 8 is not a valid update rule.");
    if (usDeleteRule < 1 || usDeleteRule > 4) return JexSetLastError(5127, "Parameter 9 is not a valid delete rule.");
    return DictionaryOf(hDictionary)
        .CreateRefIntegrity(pucRIName, pucFailTable, pucParentTableName, pucParentTagName, pucChildTableName,
                            pucChildTagName, usUpdateRule, usDeleteRule, pucNoPrimaryError, pucCascadeError, false);
}

} // namespace

namespace jexapi {

std::uint32_t JexDDGetRefIntegrityProperty(JEXHANDLE hDictionary, const char *pucRIName, std::uint16_t usPropertyID,
                                           void *pvProperty, std::uint16_t *pusPropertyLen)
{
    // The buffer and its length, parameters 4 and 5, are checked before the name, so a call with
    // both a bad buffer and a bad name reports the buffer.
    if (std::uint32_t e = VukOutBuffer(pvProperty, pusPropertyLen, 4, 5)) return e;
    if (std::uint32_t e = NeedString(pucRIName, "Parameter 2 is not a valid string.")) return e;
    // Only the low 16 bits are compared, so 0x00011412 also counts as 5138 (0x1412). Any other
    // result, zero included, is returned whole with its upper bits intact.
    const std::uint32_t e =
        DictionaryOf(hDictionary)
            .GetRefIntegrityProperty(pucRIName, usPropertyID, static_cast<std::uint8_t *>(pvProperty), pusPropertyLen);
    // A missing property explains itself in the caller's last error.
    return (e & 0xFFFF) == 5138 ? JexSetLastError(5138, nullptr) : e;
}

std::uint32_t JexDDCreateRefIntegrity(JEXHANDLE hDictionary, const char *pucRIName, const char *pucFailTable,
                                      const char *pucParentTableName, const char *pucParentTagName,
                                      const char *pucChildTableName, const char *pucChildTagName,
                                      std::uint16_t usUpdateRule, std::uint16_t usDeleteRule)
{
    // The flush comes before any argument check, so it happens even when the call is then
    // rejected.
    VukFlushConnectionCache(VukConnectionOf(hDictionary));
    // This form takes no error texts, so null goes to the dictionary for both and their checks are
    // skipped.
    return CreateRule(hDictionary, pucRIName, pucFailTable, pucParentTableName, pucParentTagName, pucChildTableName,
                      pucChildTagName, usUpdateRule, usDeleteRule, nullptr, nullptr, false);
}

std::uint32_t JexDDCreateRefIntegrity62(JEXHANDLE hDictionary, const char *pucRIName, const char *pucFailTable,
                                        const char *pucParentTableName, const char *pucParentTagName,
                                        const char *pucChildTableName, const char *pucChildTagName,
                                        std::uint16_t usUpdateRule, std::uint16_t usDeleteRule,
                                        const char *pucNoPrimaryError, const char *pucCascadeError)
{
    // Flushes first, as the shorter create export does, then has both texts checked as optional
    // strings, so null is accepted for either.
    VukFlushConnectionCache(VukConnectionOf(hDictionary));
    return CreateRule(hDictionary, pucRIName, pucFailTable, pucParentTableName, pucParentTagName, pucChildTableName,
                      pucChildTagName, usUpdateRule, usDeleteRule, pucNoPrimaryError, pucCascadeError, true);
}

std::uint32_t JexDDRemoveRefIntegrity(JEXHANDLE hDictionary, const char *pucRIName)
{
    // Removal also flushes before the name is checked; the property read above does not flush at
    // all.
    VukFlushConnectionCache(VukConnectionOf(hDictionary));
    if (std::uint32_t e = NeedString(pucRIName, "Parameter 2 is not a valid string.")) return e;
    return DictionaryOf(hDictionary).RemoveRefIntegrity(pucRIName);
}

} // namespace jexapi
