// Exports of the dictionary family: each checks its arguments in the order
// and with the texts of the family and calls one method of the dictionary
// that hangs off the connection (the frame checked the connection first).
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/api_checks.h"
#include "client/vuk_connection.h"
#include "client/vuk_index.h"
#include "client/vuk_index_create.h"
#include "client/vuk_string.h"
#include "client/vuk_table.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_database.h"
#include "dictionary/dd_indexes.h"
#include "dictionary/dd_rights.h"
#include "dictionary/dd_tables.h"
#include "jex_export_impl.h"
#include "platform/byteorder.h"
#include "runtime/util.h"

namespace {

// These exports read and set properties of dictionary objects, add and remove tables, index files,
// views, procedures, triggers and links, rebuild missing files from their stored definitions, and
// run searches over object names. Small helpers test the arguments and return zero or an error to
// hand straight back, after which the dictionary on the connection does the work. Adding or
// rebuilding a table or index file first opens the table exclusively here and then works on that
// object. Searches share one process-wide map, under a mutex, from handle number to dictionary and
// search, so a handle must be used with the dictionary that issued it.
CDICTIONARY &Dict(JEXHANDLE h) { return *static_cast<CDICTIONARY *>(VukConnectionOf(h)->pvDictionary); }

// "Parameter N is not a valid string." (the long form) or "Parameter N".
std::uint32_t Str(const char *psz, unsigned n, bool bLong = true)
{
    // A null pointer is not treated apart here; it goes to VukCanReadString like any other value.
    if (VukCanReadString(psz)) return 0;
    if (!bLong) return VukParameterError(VUK_E_POINTER, n);
    char ac[64];
    std::snprintf(ac, sizeof ac, "Parameter %u is not a valid string.", n);
    return JexSetLastError(VUK_E_POINTER, ac);
}
// Null is an accepted value here and gives zero, so the callee receives the null and must be able
// to take it.
std::uint32_t StrOpt(const char *psz, unsigned n, bool bLong = true) { return psz ? Str(psz, n, bLong) : 0; }

// A value of a Set export: NULL, or readable for its length.
std::uint32_t Value(const void *pv, std::uint16_t usLength, unsigned n)
{
    return !pv || VukCanRead(pv, usLength) ? 0 : VukParameterError(VUK_E_POINTER, n);
}

// The Get exports answer an unset property with the code's own text.
std::uint32_t Got(std::uint32_t e)
{
    // Only the low 16 bits are compared, as they hold the code: 0x00021412 has 0x1412 there, which
    // is 5138. Any other result is returned with its high bits kept. For 5138 the recorded error
    // is cleared first, then set again with no text of its own.
    if ((e & 0xFFFF) != 5138) return e;
    JexClearLastError();
    return JexSetLastError(5138, nullptr);
}

std::uint32_t Code(std::uint32_t ulCode, const char *pszText) { return JexSetLastError(ulCode, pszText); }

// A table argument that may be an object id (negative property id).
bool ById(std::uint16_t usId) { return usId >= 0xFF00; }

// Find handles: the dictionary's searches under numbers of their own.
struct FINDS {
    // Guards both the map and the counter, so a new number and its entry are made under one lock.
    std::mutex m;
    // The dictionary is stored beside the search so that a handle presented on a different
    // connection's dictionary can be told apart and refused.
    std::map<std::uint32_t, std::pair<CDICTIONARY *, DD_FIND_HANDLE *>> open;
    // It is raised before use, so the first handle is 0x46440001. JexDDFindFirstObject leaves zero
    // in the caller's handle when no search was opened.
    std::uint32_t ulNext = 0x46440000;
};
// The table is built on the first call and then lasts for the process. C++ makes the
// initialisation of a local static run once even when several threads arrive together.
FINDS &Finds()
{
    static FINDS f;
    return f;
}

// The word rules of a full-text order as the dictionary holds them: the key
// length is the longest word; a list that is not set takes the built-in one.
std::uint32_t ReadFtsRules(CDICTIONARY &d, const char *pszTable, const char *pszOrder, std::uint16_t usKeyLength,
                           VUK_FTS_SETTINGS &fts)
{
    fts.ulMaxWord = usKeyLength;
    // Starts as zero, so an order with no stored minimum ends up with a minimum word length of 0.
    std::uint8_t aucMin[2] = {};
    std::uint16_t n = 2;
    if (std::uint32_t e = d.GetIndexProperty(pszTable, pszOrder, DD_P_INDEX_FTS_MIN | DD_PROPERTY_SERVER, aucMin, &n)) {
        // "Not set" is the one error that is tolerated, and it is cleared so that it does not
        // remain as the last error of a call that succeeds. Any other error ends the read.
        if ((e & 0xFFFF) != 5138) return e;
        JexClearLastError();
    }
    // The two bytes are stored low byte first: 03 00 gives 3.
    fts.ulMinWord = std::uint32_t(aucMin[0] | aucMin[1] << 8);
    // Ties a property id to the string that receives its list and to the text used when the
    // dictionary has none, so that one loop can treat the four lists alike.
    struct LIST {
        std::uint16_t usId;
        std::string *p;
        const char *pszDefault;
    };
    // The noise and drop lists have no names of their own: their ids are taken as the two that
    // follow DD_P_INDEX_FTS_DELIMITERS, so those three ids must stay consecutive.
    const LIST lists[] = {{DD_P_INDEX_FTS_DELIMITERS, &fts.strDelimiters, VUK_FTS_DEFAULT_DELIMITERS},
                          {DD_P_INDEX_FTS_DELIMITERS + 1, &fts.strNoise, VUK_FTS_DEFAULT_NOISE},
                          {DD_P_INDEX_FTS_DELIMITERS + 2, &fts.strDrop, VUK_FTS_DEFAULT_DROP},
                          {DD_P_INDEX_FTS_CONDITIONALS, &fts.strConditional, VUK_FTS_DEFAULT_CONDITIONAL}};
    for (const LIST &l : lists) {
        // A fresh zeroed buffer of 65535 bytes for each list, with 65534 announced as its size, so
        // nothing of a longer list is left behind and the last byte stays zero.
        std::vector<std::uint8_t> v(0xFFFF, 0);
        std::uint16_t nl = std::uint16_t(v.size() - 1);
        if (std::uint32_t e = d.GetIndexProperty(pszTable, pszOrder, std::uint16_t(l.usId | DD_PROPERTY_SERVER), v.data(), &nl)) {
            if ((e & 0xFFFF) != 5138) return e;
            // Without this the "not set" error would outlive the fallback to the built-in list and
            // be seen as the outcome of the whole call.
            JexClearLastError();
            *l.p = l.pszDefault;
            continue;
        }
        // The text ends at its first NUL or at the returned length, whichever comes first, so it
        // does not matter whether that length counts a NUL.
        l.p->assign(reinterpret_cast<const char *>(v.data()), strnlen(reinterpret_cast<const char *>(v.data()), nl));
    }
    return 0;
}

} // namespace

namespace jexapi {

// ---- properties ---------------------------------------------------------------------------

std::uint32_t JexDDGetFieldProperty(JEXHANDLE hConnect, const char *pucTableName, const char *pucFieldName,
                                    std::uint16_t usPropertyID, void *pvProperty, std::uint16_t *pusPropertyLen)
{
    // The last two arguments are the positions of the buffer and its length in this export. They
    // differ between exports (4 and 5 where there is one name, 5 and 6 where there are two) and
    // must match the parameter list.
    if (std::uint32_t e = VukOutBuffer(pvProperty, pusPropertyLen, 5, 6)) return e;
    return Got(Dict(hConnect).GetFieldProperty(pucTableName, pucFieldName, usPropertyID,
                                               static_cast<std::uint8_t *>(pvProperty), pusPropertyLen));
}

std::uint32_t JexDDGetIndexFileProperty(JEXHANDLE hConnect, const char *pucTableName, const char *pucIndexFileName,
                                        std::uint16_t usPropertyID, void *pvProperty, std::uint16_t *pusPropertyLen)
{
    // With false the error has the short text "Parameter 3" form rather than the sentence about a
    // valid string. The choice differs from export to export and is visible to callers.
    if (std::uint32_t e = Str(pucIndexFileName, 3, false)) return e;
    if (std::uint32_t e = VukOutBuffer(pvProperty, pusPropertyLen, 5, 6)) return e;
    return Got(Dict(hConnect).GetIndexFileProperty(pucTableName, pucIndexFileName, usPropertyID,
                                                   static_cast<std::uint8_t *>(pvProperty), pusPropertyLen));
}

std::uint32_t JexDDGetIndexProperty(JEXHANDLE hConnect, const char *pucTableName, const char *pucIndexName,
                                    std::uint16_t usPropertyID, void *pvProperty, std::uint16_t *pusPropertyLen)
{
    if (std::uint32_t e = Str(pucTableName, 2, false)) return e;
    if (std::uint32_t e = Str(pucIndexName, 3, false)) return e;
    if (std::uint32_t e = VukOutBuffer(pvProperty, pusPropertyLen, 5, 6)) return e;
    return Got(Dict(hConnect).GetIndexProperty(pucTableName, pucIndexName, usPropertyID,
                                               static_cast<std::uint8_t *>(pvProperty), pusPropertyLen));
}

// An id with the server bit is turned away with 5126 here, not masked. Ids from 0xFF00 up are
// exempt, because ById reads their high bits as the mark of an object id.
std::uint32_t JexDDGetLinkProperty(JEXHANDLE hConnect, const char *pucLinkName, std::uint16_t usPropertyID,
                                   void *pvProperty, std::uint16_t *pusPropertyLen)
{
    if (std::uint32_t e = Str(pucLinkName, 2, false)) return e;
    if (std::uint32_t e = VukOutBuffer(pvProperty, pusPropertyLen, 4, 5)) return e;
    // The server bit is the server's own: an export never passes it on.
    if (!ById(usPropertyID) && (usPropertyID & DD_PROPERTY_SERVER)) return JexSetLastError(5126, nullptr);
    return Got(Dict(hConnect).GetLinkProperty(pucLinkName, usPropertyID, static_cast<std::uint8_t *>(pvProperty),
                                              pusPropertyLen));
}

std::uint32_t JexDDGetTableOpenOptions(JEXHANDLE hConnect, const char *pucTableName, char *pucPath,
                                       std::uint16_t usPathLen, std::uint16_t *pusTableType,
                                       std::uint32_t *pulTableFlags, const char **ppucPassword,
                                       std::uint32_t *pulTableId, std::uint32_t *pulGraphId, std::uint32_t *pulRights,
                                       std::uint8_t *pucColumnRights, std::uint16_t *pusColumnRightsLen,
                                       std::uint32_t *pulTriggerKinds, std::uint32_t *pulTriggerOptions,
                                       char *pucAlias)
{
    if (std::uint32_t e = Str(pucTableName, 2, false)) return e;
    // The whole announced length must be writable, although a shorter path will use less of it.
    if (!pucPath || !VukCanWrite(pucPath, usPathLen)) return VukParameterError(VUK_E_POINTER, 3);
    if (std::uint32_t e = VukOut(pusTableType, 5)) return e;
    if (std::uint32_t e = VukOut(pulTableFlags, 6)) return e;
    // The password is optional. Passing a pointer for it is also what makes the request below ask
    // the dictionary for it.
    if (ppucPassword)
        if (std::uint32_t e = VukOut(ppucPassword, 7)) return e;
    if (std::uint32_t e = VukOut(pulTableId, 8)) return e;
    if (std::uint32_t e = VukOut(pulGraphId, 9)) return e;
    // This parameter works both ways, hence both tests: it brings in the rights the caller wants
    // and takes back the ones that are missing.
    if (!VukCanRead(pulRights, 4) || !VukCanWrite(pulRights, 4)) return VukParameterError(VUK_E_POINTER, 10);
    // The length must be found readable before the writable test of the column buffer further down
    // reads its value, so these checks cannot be reordered.
    if (pusColumnRightsLen && (!VukCanRead(pusColumnRightsLen, 2) || !VukCanWrite(pusColumnRightsLen, 2)))
        return VukParameterError(VUK_E_POINTER, 12);
    // Buffer and length come as a pair or not at all. A length alone is reported as parameter 11,
    // a buffer alone as parameter 12, so the error names the one that is absent.
    if (pusColumnRightsLen && !pucColumnRights) return VukParameterError(VUK_E_POINTER, 11);
    if (pucColumnRights && !pusColumnRightsLen) return VukParameterError(VUK_E_POINTER, 12);
    if (pucColumnRights && !VukCanWrite(pucColumnRights, *pusColumnRightsLen)) return VukParameterError(VUK_E_POINTER, 11);
    if (pulTriggerKinds)
        if (std::uint32_t e = VukOut(pulTriggerKinds, 13)) return e;
    if (pulTriggerOptions)
        if (std::uint32_t e = VukOut(pulTriggerOptions, 14)) return e;
    // An alias buffer holds any alias a name can carry and its NUL.
    if (pucAlias && !VukCanWrite(pucAlias, DD_NAME_WIDTH + 1)) return VukParameterError(VUK_E_POINTER, 15);
    // Carries the request into the dictionary call and the answers back out. The rest of the
    // function copies from it to the caller's pointers.
    DD_OPEN_SETTINGS o;
    o.ulRightsRequested = *pulRights;
    o.bColumns = pucColumnRights != nullptr;
    o.usColumnRoom = pusColumnRightsLen ? *pusColumnRightsLen : 0;
    o.bWantPassword = ppucPassword != nullptr;
    const std::uint32_t e = Dict(hConnect).GetTableOpenOptions(pucTableName, 0, o);
    // The alias is written before the result is tested, so the caller gets it even when the call
    // failed. It is cut to DD_NAME_WIDTH bytes and ended with a NUL, which fits the DD_NAME_WIDTH
    // + 1 bytes tested above.
    if (pucAlias) {
        const std::size_t n = std::min<std::size_t>(o.strAlias.size(), DD_NAME_WIDTH);
        std::memcpy(pucAlias, o.strAlias.data(), n);
        pucAlias[n] = 0;
    }
    // On 5005 the caller's length takes the value the dictionary left in usColumnRoom. Other
    // errors leave the length as it came in.
    if ((e & 0xFFFF) == 5005 && pusColumnRightsLen) *pusColumnRightsLen = o.usColumnRoom;
    if (e) return e;
    // The NUL counts: a path of 20 characters needs a usPathLen of 21. A path that does not fit is
    // not copied in part, and the outputs below stay unset.
    if (o.strPath.size() + 1 > usPathLen) return JexSetLastError(5005, nullptr);
    std::memcpy(pucPath, o.strPath.c_str(), o.strPath.size() + 1);
    *pusTableType = o.usType;
    *pulTableFlags = o.ulFlags;
    // The pointer itself is handed out; the characters are not copied into storage of the
    // caller's.
    if (ppucPassword) *ppucPassword = o.pszPassword;
    *pulTableId = o.ulTableId;
    *pulGraphId = o.ulGraph;
    *pulRights = o.ulRightsMissing;
    if (pucColumnRights) {
        // There is no size test at this point: the copy relies on the dictionary call having kept
        // the columns within the usColumnRoom it was given.
        std::memcpy(pucColumnRights, o.columns.data(), o.columns.size());
        *pusColumnRightsLen = std::uint16_t(o.columns.size());
    }
    if (pulTriggerKinds) *pulTriggerKinds = o.ulTriggerKinds;
    if (pulTriggerOptions) *pulTriggerOptions = o.ulTriggerOptions;
    return 0;
}

std::uint32_t JexDDGetTableProperty(JEXHANDLE hConnect, const char *pucTableName, std::uint16_t usPropertyID,
                                    void *pvProperty, std::uint16_t *pusPropertyLen)
{
    if (std::uint32_t e = VukOutBuffer(pvProperty, pusPropertyLen, 4, 5)) return e;
    return Got(Dict(hConnect).GetTableProperty(pucTableName, usPropertyID, static_cast<std::uint8_t *>(pvProperty),
                                               pusPropertyLen));
}

std::uint32_t JexDDSetFieldProperty(JEXHANDLE hConnect, const char *pucTableName, const char *pucFieldName,
                                    std::uint16_t usPropertyID, const void *pvProperty, std::uint16_t usPropertyLen,
                                    std::uint16_t usValidateOption, const char *pucFailTable)
{
    // Flushed before the arguments are looked at, so a refused call flushes the cache as well.
    VukFlushConnectionCache(VukConnectionOf(hConnect));
    // A field number stands in the pointer's place: a pointer to check is a name.
    if (reinterpret_cast<std::uintptr_t>(pucFieldName) > 0xFFFF)
        if (std::uint32_t e = Str(pucFieldName, 3, false)) return e;
    if (std::uint32_t e = Value(pvProperty, usPropertyLen, 5)) return e;
    // Options run from 0 to DD_VALIDATE_REFUSE; a higher value is refused before the dictionary is
    // called.
    if (usValidateOption > DD_VALIDATE_REFUSE) return VukParameterError(VUK_E_OPTION, 7);
    if (std::uint32_t e = StrOpt(pucFailTable, 8, false)) return e;
    // The dictionary takes the validate option and fail table ahead of the property, while the
    // export has them last. Both option and property id are 16-bit numbers, so swapping them would
    // compile without complaint.
    return Dict(hConnect).SetFieldProperty(pucTableName, pucFieldName, usValidateOption, pucFailTable, usPropertyID,
                                           static_cast<const std::uint8_t *>(pvProperty), usPropertyLen);
}

// The strings are still tested, so a bad pointer is reported as one. Good arguments end in
// VUK_E_NOT_SUPPORTED, and no dictionary is touched.
std::uint32_t JexDDSetObjectAccessRights(JEXHANDLE, const char *pucObjectName, const char *pucAccessorName,
                                         const char *pucAllowedAccess)
{
    if (std::uint32_t e = Str(pucObjectName, 2, false)) return e;
    if (std::uint32_t e = Str(pucAccessorName, 3, false)) return e;
    if (std::uint32_t e = StrOpt(pucAllowedAccess, 4, false)) return e;
    return VUK_INTERNAL_ERROR(VUK_E_NOT_SUPPORTED);
}

std::uint32_t JexDDSetTableProperty(JEXHANDLE hConnect, const char *pucTableName, std::uint16_t usPropertyID,
                                    const void *pvProperty, std::uint16_t usPropertyLen, std::uint16_t usValidateOption,
                                    const char *pucFailTable)
{
    VukFlushConnectionCache(VukConnectionOf(hConnect));
    // For ids from 0xFF00 up (-256 to -1 when read as signed 16 bits) the name argument may hold
    // an object id in place of a pointer, so testing it as a string would be wrong.
    if (!ById(usPropertyID))
        if (std::uint32_t e = Str(pucTableName, 2, false)) return e;
    if (std::uint32_t e = Value(pvProperty, usPropertyLen, 4)) return e;
    if (std::uint32_t e = StrOpt(pucFailTable, 7, false)) return e;
    return Dict(hConnect).SetTableProperty(pucTableName, usValidateOption, pucFailTable, usPropertyID,
                                           static_cast<const std::uint8_t *>(pvProperty), usPropertyLen);
}

std::uint32_t JexDDSetViewProperty(JEXHANDLE hConnect, const char *pucViewName, std::uint16_t usPropertyID,
                                   const void *pvProperty, std::uint16_t usPropertyLen)
{
    if (std::uint32_t e = Str(pucViewName, 2, false)) return e;
    if (std::uint32_t e = Value(pvProperty, usPropertyLen, 4)) return e;
    return Dict(hConnect).SetViewProperty(pucViewName, usPropertyID, static_cast<const std::uint8_t *>(pvProperty),
                                          usPropertyLen);
}

std::uint32_t JexDDSetProcedureProperty(JEXHANDLE hConnect, const char *pucProcName, std::uint16_t usPropertyID,
                                        const void *pvProperty, std::uint16_t usPropertyLen)
{
    if (std::uint32_t e = Str(pucProcName, 2, false)) return e;
    if (std::uint32_t e = Value(pvProperty, usPropertyLen, 4)) return e;
    return Dict(hConnect).SetProcedureProperty(pucProcName, usPropertyID, static_cast<const std::uint8_t *>(pvProperty),
                                               usPropertyLen);
}

std::uint32_t JexDDGetProcedureProperty(JEXHANDLE hConnect, const char *pucProcName, std::uint16_t usPropertyID,
                                        void *pvProperty, std::uint16_t *pusPropertyLen)
{
    if (std::uint32_t e = VukOutBuffer(pvProperty, pusPropertyLen, 4, 5)) return e;
    const std::uint16_t usPlain = std::uint16_t(usPropertyID & ~DD_PROPERTY_SERVER);
    // The refusal needs all of these together: a plain property id, the server bit, a property
    // between DD_P_PROC_LIBRARY and DD_P_PROC_KIND, and ucMode 0. In the other cases the id goes
    // on below with its server bit as it came, since usPlain serves the range test alone.
    if (!ById(usPropertyID) && (usPropertyID & DD_PROPERTY_SERVER) && usPlain >= DD_P_PROC_LIBRARY &&
        usPlain <= DD_P_PROC_KIND && VukConnectionOf(hConnect)->ucMode == 0)
        return JexSetLastError(5126, nullptr);
    return Got(Dict(hConnect).GetProcedureProperty(pucProcName, usPropertyID, static_cast<std::uint8_t *>(pvProperty),
                                                   pusPropertyLen));
}

std::uint32_t JexDDGetViewProperty(JEXHANDLE hConnect, const char *pucViewName, std::uint16_t usPropertyID,
                                   void *pvProperty, std::uint16_t *pusPropertyLen)
{
    if (std::uint32_t e = VukOutBuffer(pvProperty, pusPropertyLen, 4, 5)) return e;
    return Got(Dict(hConnect).GetViewProperty(pucViewName, usPropertyID, static_cast<std::uint8_t *>(pvProperty),
                                              pusPropertyLen));
}

std::uint32_t JexDDGetTriggerProperty(JEXHANDLE hConnect, const char *pucTriggerName, std::uint16_t usPropertyID,
                                      void *pvProperty, std::uint16_t *pusPropertyLen)
{
    if (std::uint32_t e = VukOutBuffer(pvProperty, pusPropertyLen, 4, 5)) return e;
    return Got(Dict(hConnect).GetTriggerProperty(pucTriggerName, usPropertyID, static_cast<std::uint8_t *>(pvProperty),
                                                 pusPropertyLen));
}

// ---- tables -------------------------------------------------------------------------------

std::uint32_t JexDDAddTable(JEXHANDLE hConnect, const char *pucTableName, const char *pucTablePath,
                            std::uint16_t usTableType, std::uint16_t usCharType, const char *pucIndexFiles,
                            const char *pucComments)
{
    VukFlushConnectionCache(VukConnectionOf(hConnect));
    // The name may be null and is then passed to AddTable as null; a given name must be readable
    // and free of semicolons.
    if (pucTableName) {
        if (std::uint32_t e = Str(pucTableName, 2)) return e;
        if (std::strchr(pucTableName, ';')) return Code(5132, "';' is not allowed in table name.");
    }
    if (std::uint32_t e = Str(pucTablePath, 3, false)) return e;
    if (usTableType < 1 || usTableType > 3) return VukParameterError(VUK_E_TABLE_TYPE, 4);
    if (usCharType != 1 && usCharType != 2) return VukParameterError(VUK_E_CHAR_TYPE, 5);
    if (std::uint32_t e = StrOpt(pucIndexFiles, 6)) return e;
    if (std::uint32_t e = StrOpt(pucComments, 7)) return e;
    CDICTIONARY &d = Dict(hConnect);
    // The path is the dictionary folder's, with the type's extension.
    const std::string strDict = d.szPath;
    // The folder keeps its closing separator: "/data/shop.jxy" gives "/data/". A dictionary path
    // with no separator gives an empty folder.
    const std::size_t at = strDict.find_last_of("/\\");
    const std::string strFolder = at == std::string::npos ? std::string() : strDict.substr(0, at + 1);
    char acPath[VUK_MAX_PATH + 1] = {};
    std::uint32_t ulSize = sizeof acPath;
    // PathMakeFull's error is cut to its low 16 bits, the code proper, before it is recorded.
    if (std::uint32_t e = PathMakeFull(strFolder.c_str(), pucTablePath, acPath, &ulSize)) return JexSetLastError(e & 0xFFFF, nullptr);
    std::string strPath = acPath;
    const std::size_t slash = strPath.find_last_of("/\\");
    // The dot is looked for in the file name alone, so a dot in a folder does not count as an
    // extension: "/data.v1/orders" with type 3 becomes "/data.v1/orders.jxb".
    const std::string strName = slash == std::string::npos ? strPath : strPath.substr(slash + 1);
    if (strName.find('.') == std::string::npos) {
        // The four characters about to be added are counted in, so a bare name of 252 characters
        // passes and one of 253 does not.
        if (strName.size() + 4 > 256) return Code(VUK_E_PATH, "Path is too long.");
        strPath += usTableType == 3 ? ".jxb" : ".dbf";
    }
    // Tested once more after the extension, which may have taken the full path over the limit.
    if (strPath.size() > VUK_MAX_PATH) return Code(VUK_E_PATH, "Path is too long.");
    auto *t = VukNewObject<CTABLE>(VukConnectionOf(hConnect), strPath.c_str(), nullptr, usTableType,
                                   std::uint8_t(usCharType), 0, 1, VUK_OPEN_EXCLUSIVE);
    if (!t) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
    // The returns below do not delete the table themselves, so the hold has to be in place before
    // the first of them.
    DD_TABLE_HOLD stHold{t};
    std::uint32_t e = t->ulResult;
    if (!e) e = t->OpenOnServer();
    // Opening a table that belongs to a dictionary ends in 5159. The caller is given 5130 with a
    // fuller text instead, and the first error is cleared before that one is recorded.
    if ((e & 0xFFFF) == 5159) {
        JexClearLastError();
        return Code(5130, "The table is not a free table.  It is already associated with a data dictionary.");
    }
    if (e) return e;
    const std::string strList = pucIndexFiles ? pucIndexFiles : "";
    // Index files are resolved against the table's folder, which need not be the dictionary's. If
    // the path has no separator, npos + 1 wraps to 0 and the folder is empty.
    const std::string strTableFolder = strPath.substr(0, strPath.find_last_of("/\\") + 1);
    // Walks the list split at semicolons. For "a.jxk;;b.jxk" the start goes 0, 6, 7 and then 13,
    // past the size of 12, which ends the loop; the empty piece at 6 is skipped. An empty list
    // does not enter the loop.
    for (std::size_t p = 0; p <= strList.size() && !strList.empty();) {
        std::size_t end = strList.find(';', p);
        if (end == std::string::npos) end = strList.size();
        const std::string f = strList.substr(p, end - p);
        p = end + 1;
        if (f.empty()) continue;
        if (f.size() >= 260) return Code(VUK_E_NAME_TOO_LONG, "Index name too long.");
        char acIndex[VUK_MAX_PATH + 1] = {};
        std::uint32_t ulIndex = sizeof acIndex;
        if (std::uint32_t x = PathMakeFull(strTableFolder.c_str(), f.c_str(), acIndex, &ulIndex))
            return JexSetLastError(x & 0xFFFF, nullptr);
        bool bOpen = false;
        // A listed file the table already has open is passed over without an error, because
        // opening it a second time would give the table two objects for one file.
        // JexDDAddIndexFile answers the same case with 5065.
        for (const CINDEX_FILE *o : t->indexFiles) bOpen = bOpen || VukStrCmpI(o->szName, acIndex) == 0;
        if (bOpen) continue;
        auto *pFile = VukNewObject<CINDEX_FILE>(t, acIndex, -1, std::uint16_t(0), false);
        if (!pFile) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
        // The result is copied out before the object is deleted, since it is a member of that
        // object. A file that opened well stays on the table for the AddTable call at the end.
        if (std::uint32_t x = pFile->ulResult) {
            VukDeleteObject(pFile);
            return x;
        }
    }
    // The table goes in with its listed index files open, so the loop above has to be finished
    // first.
    return d.AddTable(t, pucTableName, pucComments, 0);
}

std::uint32_t JexDDRemoveTable(JEXHANDLE hConnect, const char *pucTableName, std::uint16_t usDeleteFiles)
{
    VukFlushConnectionCache(VukConnectionOf(hConnect));
    if (std::uint32_t e = Str(pucTableName, 2)) return e;
    // Any non-zero usDeleteFiles counts as true.
    return Dict(hConnect).RemoveTable(pucTableName, usDeleteFiles != 0);
}

std::uint32_t JexDDAddIndexFile(JEXHANDLE hConnect, const char *pucTableName, const char *pucIndexFilePath,
                                const char *pucComment)
{
    VukFlushConnectionCache(VukConnectionOf(hConnect));
    if (std::uint32_t e = Str(pucTableName, 2)) return e;
    if (std::uint32_t e = Str(pucIndexFilePath, 3)) return e;
    if (std::uint32_t e = StrOpt(pucComment, 4)) return e;
    CDICTIONARY &d = Dict(hConnect);
    CTABLE *t = nullptr;
    // The table is opened through its dictionary entry and exclusively; the object it yields
    // supplies both the dictionary id and the path used below.
    if (std::uint32_t e = d.OpenTableByName(pucTableName, VUK_OPEN_EXCLUSIVE, false, &t, true)) return e;
    DD_TABLE_HOLD stHold{t};
    // Goes in as the right that is needed and comes back as what is missing of it, so a non-zero
    // value after the call means refusal with 5054. The call's own result tells only whether the
    // check could be made.
    std::uint32_t ulRights = DD_RIGHT_ALTER;
    if (std::uint32_t e = d.CheckRights(t->ulDictionaryId, &ulRights)) return e;
    if (ulRights) return JexSetLastError(5054, nullptr);
    const std::string strTable = t->szPath;
    // A relative index path is taken from the folder of the table.
    const std::string strFolder = strTable.substr(0, strTable.find_last_of("/\\") + 1);
    char acIndex[VUK_MAX_PATH + 1] = {};
    std::uint32_t ulSize = sizeof acIndex;
    if (std::uint32_t e = PathMakeFull(strFolder.c_str(), pucIndexFilePath, acIndex, &ulSize))
        return JexSetLastError(e & 0xFFFF, nullptr);
    // Compared by full path, after PathMakeFull, so the same file given once relative and once in
    // full is still recognised.
    for (const CINDEX_FILE *o : t->indexFiles)
        if (VukStrCmpI(o->szName, acIndex) == 0) return JexSetLastError(5065, nullptr);
    auto *pFile = VukNewObject<CINDEX_FILE>(t, acIndex, -1, std::uint16_t(0), false);
    if (!pFile) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
    // On failure the file object is removed here, and its result is saved before that. After
    // success it is left with the table and handed to the dictionary.
    if (std::uint32_t e = pFile->ulResult) {
        VukDeleteObject(pFile);
        return e;
    }
    return d.AddIndexFile(t->ulDictionaryId, pFile, pucComment);
}

std::uint32_t JexDDDeleteIndex(JEXHANDLE hConnect, const char *pucTableName, const char *pucIndexName)
{
    VukFlushConnectionCache(VukConnectionOf(hConnect));
    if (std::uint32_t e = Str(pucTableName, 2)) return e;
    if (std::uint32_t e = Str(pucIndexName, 3)) return e;
    // The index name is looked at before the table name, so when both are empty the text speaks of
    // the index.
    if (!*pucIndexName) return Code(5132, "There is no such named index in the data dictionary.");
    if (!*pucTableName) return Code(5132, "There is no such named table in the data dictionary.");
    return Dict(hConnect).DeleteIndex(pucTableName, pucIndexName);
}

std::uint32_t JexDDRemoveIndexFile(JEXHANDLE hConnect, const char *pucTableName, const char *pucIndexFileName,
                                   std::uint16_t usDeleteFile)
{
    VukFlushConnectionCache(VukConnectionOf(hConnect));
    if (std::uint32_t e = Str(pucTableName, 2)) return e;
    if (std::uint32_t e = Str(pucIndexFileName, 3)) return e;
    return Dict(hConnect).RemoveIndexFile(pucTableName, pucIndexFileName, usDeleteFile != 0);
}

// Creates a table's file again from what the dictionary stores: the field definitions, memo block
// size and open settings are read first, then the file is created, tied to its dictionary entry
// and encrypted if so marked. At the end the index files listed for it are deleted.
std::uint32_t JexDDAutoCreateTable(JEXHANDLE hConnect, const char *pucTableName)
{
    CDICTIONARY &d = Dict(hConnect);
    std::string strFields;
    if (std::uint32_t e = d.GetTableFieldDefinitions(pucTableName, strFields, true)) return e;
    std::uint8_t aucMemo[2] = {};
    std::uint16_t n = 2;
    // A failure here is not fatal. The bytes stay zero, the error is cleared, and the default
    // block size is chosen further down.
    if (d.GetTableProperty(pucTableName, DD_P_TABLE_MEMO_BLOCK | DD_PROPERTY_SERVER, aucMemo, &n)) JexClearLastError();
    DD_OPEN_SETTINGS o;
    // The password has to be asked for now, because encrypting the new file below needs it.
    o.bWantPassword = true;
    if (std::uint32_t e = d.GetTableOpenOptions(pucTableName, 0, o)) return e;
    auto *t = VukNewObject<CTABLE>(VukConnectionOf(hConnect), o.strPath.c_str(), nullptr, o.usType, 1, 0, 1,
                                   VUK_OPEN_EXCLUSIVE);
    if (!t) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
    DD_TABLE_HOLD stHold{t};
    std::uint32_t e = t->ulResult;
    // Low byte first: 40 00 in hexadecimal gives 64.
    const std::uint16_t usMemo = std::uint16_t(aucMemo[0] | (aucMemo[1] << 8));
    // A stored memo block size wins; zero means none, and then a VUK_TABLE_JXB table takes 8 and
    // other types take 64.
    if (!e) e = t->CreateFromFieldText(strFields.c_str(), usMemo ? usMemo : o.usType == VUK_TABLE_JXB ? 8 : 64);
    if (e) return e;
    // The object was opened by path, without a dictionary id, so it is given the id of its entry
    // before SetTableRelativePath receives it.
    t->ulDictionaryId = o.ulTableId;
    if ((e = d.SetTableRelativePath(t))) return e;
    // The order matters: EncryptTable runs once EnableEncryption has accepted the password, and
    // the || skips it when the first step fails.
    if ((o.ulFlags & DD_TABLE_ENCRYPTED) && o.pszPassword)
        if ((e = t->EnableEncryption(o.pszPassword)) || (e = t->EncryptTable())) return e;
    // The listed index files go, so that their own auto-creation makes them anew.
    std::vector<std::uint32_t> aFiles;
    if ((e = d.ListChildren(o.ulTableId, "Index", aFiles))) return e;
    for (std::uint32_t f : aFiles) {
        char acName[DD_NAME_WIDTH + 1] = {}, acFull[VUK_MAX_PATH + 1] = {};
        // Both lengths go in as the buffer size and may come back changed, so they are set anew
        // for each file.
        std::uint16_t nn = sizeof acName, nf = sizeof acFull;
        if (d.GetNameOfObjectID(f, acName, &nn) ||
            d.GetIndexFileProperty(pucTableName, acName, DD_P_INDEX_FILE_PATH | DD_PROPERTY_SERVER,
                                   reinterpret_cast<std::uint8_t *>(acFull), &nf)) {
            // An entry whose name or path cannot be read is passed over and its error cleared, so
            // one such entry does not stop the others from being handled.
            JexClearLastError();
            continue;
        }
        // A failed deletion, for example of a file that is not there, does not fail the export:
        // the error is cleared and the loop goes on.
        if (VukConnectionOf(hConnect)->DeleteFile(acFull, true, true)) JexClearLastError();
    }
    return 0;
}

// Builds one index file again from the orders the dictionary lists for it. The table is opened,
// the file's entry is found, and the table's keys are walked; those that belong to this file are
// built one after another. The file itself is made at the first such key, because its page size
// can depend on the key length, so a file without orders is not created and the result is still
// zero.
std::uint32_t JexDDAutoCreateIndex(JEXHANDLE hConnect, const char *pucTableName, const char *pucIndexFileName)
{
    CDICTIONARY &d = Dict(hConnect);
    CTABLE *t = nullptr;
    if (std::uint32_t e = d.OpenTableByName(pucTableName, VUK_OPEN_EXCLUSIVE, false, &t, true)) return e;
    DD_TABLE_HOLD stHold{t};
    const std::uint32_t ulTable = t->ulDictionaryId;
    std::uint32_t ulFile = 0;
    // A null name gets the same answer as a name that is not found among the table's index files.
    if (!pucIndexFileName || !d.FindObject(ulTable, "Index", pucIndexFileName, &ulFile))
        return JexSetLastError(5132, "The index file is not part of the database.");
    char acFull[VUK_MAX_PATH + 1] = {};
    std::uint16_t nf = sizeof acFull;
    if (std::uint32_t e = d.GetIndexFileProperty(pucTableName, pucIndexFileName, DD_P_INDEX_FILE_PATH | DD_PROPERTY_SERVER,
                                                 reinterpret_cast<std::uint8_t *>(acFull), &nf))
        return e;
    std::uint8_t aucPage[4] = {};
    std::uint16_t np = 4;
    // A page size that cannot be read leaves the bytes zero, which the choice of page size below
    // treats as not stored.
    if (d.GetIndexFileProperty(pucTableName, pucIndexFileName, DD_P_INDEX_FILE_PAGE_SIZE | DD_PROPERTY_SERVER, aucPage, &np))
        JexClearLastError();
    const std::uint32_t ulStoredPage = plat::GetU32(aucPage);
    // CurrentInfo takes no object id but reads the object the dictionary stands on, so the move to
    // the file must come right before it.
    if (!d.GotoObjectID(ulFile)) return VUK_INTERNAL_ERROR(5131);
    const std::uint8_t ucKind = std::uint8_t(d.CurrentInfo(1) & 0xFF);
    // The orders of the file from the dictionary, built straight into the
    // new file: the dictionary has them already.
    std::vector<std::uint32_t> aKeys;
    if (std::uint32_t e = d.ListChildren(ulTable, "Key", aKeys)) return e;
    CINDEX_FILE *f = nullptr;
    std::uint16_t usTag = 0;
    for (std::uint32_t k : aKeys) {
        // Moves to the key and then reads its info, which for a key is the id of the index file it
        // belongs to. Keys of the table's other files, and keys that cannot be reached, are
        // skipped.
        if (!d.GotoObjectID(k) || std::uint32_t(d.CurrentInfo(1)) != ulFile) continue;
        char acName[DD_NAME_WIDTH + 1] = {};
        std::uint16_t nn = sizeof acName;
        // Also reads the current object, so it has to come before any call that could move the
        // dictionary off this key.
        if (std::uint32_t e = d.GetObjectName(acName, &nn)) return e;
        std::uint8_t auc[4] = {};
        std::uint16_t n = 4;
        // Unlike the condition below, the options, expression and key length are required: failing
        // to read one ends the export with that error.
        if (std::uint32_t e = d.GetIndexProperty(pucTableName, acName, DD_P_INDEX_OPTIONS | DD_PROPERTY_SERVER, auc, &n)) return e;
        const std::uint32_t ulOptions = plat::GetU32(auc);
        // The dictionary answers the texts in field names; the server
        // builds the order from its own form of them.
        std::vector<char> vExpr(0xFFFF, 0), vCond(0xFFFF, 0);
        // One less than the buffers hold, so the last zero byte stays and the text is terminated
        // even at full length.
        std::uint16_t ne = 0xFFFE, nc = 0xFFFE;
        if (std::uint32_t e = d.GetIndexProperty(pucTableName, acName, DD_P_INDEX_EXPRESSION | DD_PROPERTY_SERVER,
                                                 reinterpret_cast<std::uint8_t *>(vExpr.data()), &ne))
            return e;
        // An order need not have a condition. The error is cleared and the first byte is set to
        // zero, so whatever the failed call may have written is read as an empty text.
        if (d.GetIndexProperty(pucTableName, acName, DD_P_INDEX_CONDITION | DD_PROPERTY_SERVER,
                               reinterpret_cast<std::uint8_t *>(vCond.data()), &nc))
            JexClearLastError(), vCond[0] = 0;
        const std::string strExpr = t->ExpressionLongToShort(vExpr.data()), strCond = t->ExpressionLongToShort(vCond.data());
        // These point into the two strings of the line above, which live to the end of this pass,
        // so the pointers must not be kept beyond it.
        const char *acExpr = strExpr.c_str(), *acCond = strCond.c_str();
        std::uint8_t aucLength[2] = {};
        n = 2;
        if (std::uint32_t e = d.GetIndexProperty(pucTableName, acName, DD_P_INDEX_KEY_LENGTH | DD_PROPERTY_SERVER, aucLength, &n))
            return e;
        const std::uint16_t usKeyLength = plat::GetU16(aucLength);
        // True for the first matching key alone; later orders go into the same file.
        if (!f) {
            // The new file as the index creation makes one: a compound file
            // starts empty; a JXK file's page holds three keys.
            std::uint32_t ulPage = ucKind == VUK_INDEX_NTX ? 1024 : 512;
            if (ucKind == VUK_INDEX_JXK) {
                // A stored size outside 512 to 8192 is replaced by 512. The size then doubles
                // until three keys and 36 bytes fit, or 8192 is reached: a key of 240 needs 756,
                // so 512 grows to 1024. Only the first order's key length is considered.
                ulPage = ulStoredPage >= 512 && ulStoredPage <= 8192 ? ulStoredPage : 512;
                while (ulPage < 8192 && ulPage < 3u * usKeyLength + 36) ulPage *= 2;
            }
            std::uint16_t usHandle = 0;
            // Creates the file on disk and yields the handle that the CINDEX_FILE object below is
            // built on, so the two steps cannot change places.
            if (std::uint32_t e = t->vqCreateIndex(acFull, ucKind, &usHandle)) return e;
            f = VukNewObject<CINDEX_FILE>(acFull, t, usHandle, ucKind, ulPage);
            if (!f) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
            if (std::uint32_t e = f->ulResult) {
                VukDeleteObject(f);
                return e;
            }
            // The empty structure has to be in the file before the first order is built into it.
            // Other kinds get no such step.
            if (f->IsCompound())
                if (std::uint32_t e = VukWriteEmptyCompoundFile(*t, *f, 0)) return e;
        }
        std::uint16_t usBuild = VukBuildOptionsOfFlags(ulOptions);
        VUK_FTS_SETTINGS fts;
        const bool bFts = (ulOptions & DD_KEY_FTS) != 0;
        if (bFts) {
            // A full-text order with the word rules the dictionary holds.
            if (std::uint32_t e = ReadFtsRules(d, pucTableName, acName, usKeyLength, fts)) return e;
            // The full-text option bits sit one position higher in the build options than in the
            // stored flags, hence the shift by one to the left.
            usBuild = std::uint16_t(usBuild | ((ulOptions & VUK_CREATE_FTS_BITS) << 1));
        }
        // NTX number keys are stored with the decimals of their value; the
        // dictionary keeps none, so the key expression says.
        std::int16_t sDecimals = 0;
        if (ucKind == VUK_INDEX_NTX) {
            std::uint16_t usIgnored = 0;
            // The call insists on a place for a value that is not needed here, hence usIgnored.
            // For other index kinds the decimals stay 0.
            if (std::uint32_t e = t->TestKeyExpression(acExpr, &usIgnored, 0, &sDecimals)) return e;
        }
        // Orders in a compound file are numbered from 0 in the order the dictionary lists them,
        // and the counter moves only for keys of this file. Other files pass 0xFFFF in place of a
        // number. The word rules are passed for a full-text order and are null otherwise.
        if (std::uint32_t e = VukBuildOrder(*t, *f, f->IsCompound() ? usTag++ : 0xFFFF, usBuild, acName, usKeyLength,
                                            sDecimals, acExpr, acCond, nullptr, bFts ? &fts : nullptr, -1, -1))
            return e;
    }
    return 0;
}

// ---- views, procedures, triggers ----------------------------------------------------------

std::uint32_t JexDDAddView(JEXHANDLE hConnect, const char *pucName, const char *pucComments, const char *pucSQL)
{
    // Name and SQL text are required, while the comments may be null.
    if (std::uint32_t e = Str(pucName, 2)) return e;
    if (std::uint32_t e = StrOpt(pucComments, 3)) return e;
    if (std::uint32_t e = Str(pucSQL, 4, true)) return e;
    return Dict(hConnect).AddView(pucName, pucComments, pucSQL);
}

std::uint32_t JexDDRemoveView(JEXHANDLE hConnect, const char *pucName)
{
    if (std::uint32_t e = Str(pucName, 2)) return e;
    return Dict(hConnect).RemoveView(pucName);
}

std::uint32_t JexDDAddProcedure(JEXHANDLE hConnect, const char *pucName, const char *pucContainer,
                                const char *pucProcName, std::uint32_t ulProcType, const char *pucInParams,
                                const char *pucOutParams, const char *pucComments)
{
    if (std::uint32_t e = Str(pucName, 2, false)) return e;
    if (std::uint32_t e = Str(pucContainer, 3, false)) return e;
    if (std::uint32_t e = Str(pucProcName, 4, false)) return e;
    // The type is a closed choice of two numbers, tested between the strings on either side of it
    // so that the lowest-numbered bad parameter is the one reported.
    if (ulProcType != 1 && ulProcType != 2)
        return Code(VUK_E_RANGE, "Parameter 5 must be equal to JEX_STORED_PROC or JEX_COMSTOREDPROC.");
    if (std::uint32_t e = StrOpt(pucInParams, 6, false)) return e;
    if (std::uint32_t e = StrOpt(pucOutParams, 7, false)) return e;
    if (std::uint32_t e = StrOpt(pucComments, 8, false)) return e;
    return Dict(hConnect).AddProcedure(pucName, pucContainer, pucProcName, ulProcType, pucInParams, pucOutParams,
                                       pucComments);
}

std::uint32_t JexDDRemoveProcedure(JEXHANDLE hConnect, const char *pucName)
{
    // Flushed before the name is tested, so the cache is emptied even if the removal is then
    // refused.
    VukFlushConnectionCache(VukConnectionOf(hConnect));
    if (std::uint32_t e = Str(pucName, 2, false)) return e;
    return Dict(hConnect).RemoveProcedure(pucName);
}

std::uint32_t JexDDCreateTrigger(JEXHANDLE hConnect, const char *pucName, const char *pucTableName,
                                 std::uint32_t ulEventType, std::uint32_t ulTriggerType, std::uint32_t ulContainerType,
                                 const char *pucContainer, const char *pucFunctionName, std::uint32_t ulPriority,
                                 const char *pucComments, std::uint32_t ulOptions)
{
    if (std::uint32_t e = Str(pucName, 2)) return e;
    if (std::uint32_t e = Str(pucTableName, 3)) return e;
    if (ulEventType < 1 || ulEventType > 3) return Code(VUK_E_OPTION, "Parameter 4.");
    if (ulTriggerType < 1 || ulTriggerType > 7) return Code(VUK_E_OPTION, "Parameter 5.");
    if (ulContainerType < 1 || ulContainerType > 3) return Code(VUK_E_OPTION, "Parameter 6.");
    // The container may be long, so the readable test is given its own limit of 65536, and this
    // must come before strlen runs over the text.
    if (!VukCanReadString(pucContainer, 65536)) return Str(pucContainer, 7);
    // The longest container has 65535 characters, which makes 64K with its NUL.
    if (std::strlen(pucContainer) >= 65536) return Code(VUK_E_POINTER, "Parameter 7 is too big. Container is limited to 64K.");
    // Container type 3 has no function name. Whatever the caller passed there is not tested, and
    // the call below replaces it with null.
    if (ulContainerType != 3)
        if (std::uint32_t e = Str(pucFunctionName, 8)) return e;
    if (std::uint32_t e = StrOpt(pucComments, 10)) return e;
    // Options are the three lowest bits in any combination, 0 to 7.
    if (ulOptions > 7) return Code(VUK_E_OPTION, "Parameter 11.");
    return Dict(hConnect).CreateTrigger(pucName, pucTableName, ulEventType, ulTriggerType, ulContainerType, pucContainer,
                                        ulContainerType == 3 ? nullptr : pucFunctionName, ulPriority, pucComments,
                                        ulOptions);
}

std::uint32_t JexDDRemoveTrigger(JEXHANDLE hConnect, const char *pucName)
{
    if (std::uint32_t e = Str(pucName, 2)) return e;
    return Dict(hConnect).RemoveTrigger(pucName);
}

// ---- links --------------------------------------------------------------------------------

namespace {

// Shared by create and modify, whose parameters stand at the same positions, so the numbers in the
// errors hold for both.
std::uint32_t LinkArgs(const char *pucLinkAlias, const char *pucLinkedDDPath, const char *pucUserName,
                       const char *pucPassword, std::uint32_t ulOptions)
{
    if (std::uint32_t e = Str(pucLinkAlias, 2)) return e;
    // Must come before the strlen further down, which runs over this first path to find the second
    // one behind its NUL.
    if (std::uint32_t e = Str(pucLinkedDDPath, 3)) return e;
    if (std::uint32_t e = StrOpt(pucUserName, 4)) return e;
    if (std::uint32_t e = StrOpt(pucPassword, 5)) return e;
    // Allowed are the three lowest bits and the two flags 0x01000000 and 0x02000000; an option of
    // 8, for instance, is refused.
    if (ulOptions & ~0x03000007u) return Code(VUK_E_OPTION, "Parameter 6.");
    // Two paths, one after the other: the second must be readable too.
    if (ulOptions & 0x01000000u)
        if (std::uint32_t e = Str(pucLinkedDDPath + std::strlen(pucLinkedDDPath) + 1, 3)) return e;
    return 0;
}

} // namespace

std::uint32_t JexDDCreateLink(JEXHANDLE hConnect, const char *pucLinkAlias, const char *pucLinkedDDPath,
                              const char *pucUserName, const char *pucPassword, std::uint32_t ulOptions)
{
    if (std::uint32_t e = LinkArgs(pucLinkAlias, pucLinkedDDPath, pucUserName, pucPassword, ulOptions)) return e;
    return Dict(hConnect).SetLink(pucLinkAlias, pucLinkedDDPath, pucUserName, pucPassword, ulOptions);
}

std::uint32_t JexDDModifyLink(JEXHANDLE hConnect, const char *pucLinkAlias, const char *pucLinkedDDPath,
                              const char *pucUserName, const char *pucPassword, std::uint32_t ulOptions)
{
    if (std::uint32_t e = LinkArgs(pucLinkAlias, pucLinkedDDPath, pucUserName, pucPassword, ulOptions)) return e;
    // Create and modify use the same SetLink. A modify is marked by the two bits added here, so
    // options of 4 arrive as 0x02000005, whether or not the caller set those bits.
    return Dict(hConnect).SetLink(pucLinkAlias, pucLinkedDDPath, pucUserName, pucPassword, ulOptions | 0x02000001u);
}

std::uint32_t JexDDDropLink(JEXHANDLE hConnect, const char *pucLinkedDD, std::uint16_t usDropGlobal)
{
    if (std::uint32_t e = Str(pucLinkedDD, 2)) return e;
    // The number is passed on as it is, not reduced to true or false as the delete flags of the
    // table exports are.
    return Dict(hConnect).DropLink(pucLinkedDD, usDropGlobal);
}

std::uint32_t JexGetNumActiveLinks(JEXHANDLE hConnect, std::uint16_t *pusNumLinks)
{
    // The count comes from the links held on this connection's dictionary object and not from a
    // search of the dictionary's stored entries.
    if (std::uint32_t e = VukOut(pusNumLinks, 2)) return e;
    *pusNumLinks = std::uint16_t(Dict(hConnect).links.v.size());
    return 0;
}

std::uint32_t JexGetActiveLinkInfo(JEXHANDLE hConnect, std::uint16_t usLinkNum, char *pucLinkAlias,
                                   std::uint16_t *pusBufferLen)
{
    // The length is tested first because the next line reads it to know how many bytes of the
    // buffer must be writable.
    if (!VukCanRead(pusBufferLen, 2) || !VukCanWrite(pusBufferLen, 2)) return VukParameterError(VUK_E_POINTER, 4);
    if (!VukCanWrite(pucLinkAlias, *pusBufferLen)) return VukParameterError(VUK_E_POINTER, 3);
    const auto &v = Dict(hConnect).links.v;
    // Numbers start at 1: with three links 1 to 3 are valid, and 0 is refused. The test must
    // precede the access below, where 0 - 1 would leave the vector.
    if (usLinkNum < 1 || usLinkNum > v.size()) return JexSetLastError(VUK_E_NOT_FOUND, "There is no active link of that number.");
    const std::string &s = v[usLinkNum - 1u]->strLinkAlias;
    return VukCopyString(pucLinkAlias, pusBufferLen, s.c_str(), std::uint32_t(s.size()));
}

// ---- searches -----------------------------------------------------------------------------

std::uint32_t JexDDFindFirstObject(JEXHANDLE hConnect, std::uint16_t usObjectType, const char *pucParentName,
                                   char *pucObjectName, std::uint16_t *pusObjectNameLen, JEXHANDLE *phFindHandle)
{
    // Fourteen object types, numbered from 1; anything else is refused before the dictionary is
    // asked.
    if (usObjectType < 1 || usObjectType > 14) return VukParameterError(5136, 2);
    if (std::uint32_t e = StrOpt(pucParentName, 3)) return e;
    if (std::uint32_t e = VukOutBuffer(pucObjectName, pusObjectNameLen, 4, 5)) return e;
    if (std::uint32_t e = VukOut(phFindHandle, 6)) return e;
    *phFindHandle = 0;
    CDICTIONARY &d = Dict(hConnect);
    DD_FIND_HANDLE *p = nullptr;
    // An error, including one for the first name, returns before a number is given out, so the
    // caller's handle stays zero and there is nothing to close.
    if (std::uint32_t e = d.FindFirstObject(usObjectType, pucParentName, pucObjectName, pusObjectNameLen, &p)) return e;
    FINDS &f = Finds();
    // Taken after the search has been opened, so the shared lock covers just the counter and the
    // map and not the dictionary's work.
    std::lock_guard<std::mutex> g(f.m);
    const std::uint32_t ulHandle = ++f.ulNext;
    // The caller gets a number and not the pointer itself, so a stale or invented handle can be
    // looked up and refused without being followed.
    f.open[ulHandle] = {&d, p};
    *phFindHandle = ulHandle;
    return 0;
}

std::uint32_t JexDDFindNextObject(JEXHANDLE hConnect, JEXHANDLE hFindHandle, char *pucObjectName,
                                  std::uint16_t *pusObjectNameLen)
{
    if (std::uint32_t e = VukOutBuffer(pucObjectName, pusObjectNameLen, 3, 4)) return e;
    CDICTIONARY &d = Dict(hConnect);
    DD_FIND_HANDLE *p = nullptr;
    {
        // The lock ends with this block, so other connections are not held up while the dictionary
        // fetches the next name.
        FINDS &f = Finds();
        std::lock_guard<std::mutex> g(f.m);
        const auto it = f.open.find(hFindHandle);
        // Three things must hold: the number is known, it was issued for this very dictionary, and
        // the dictionary still recognises the search. Otherwise the pointer stays null and the
        // caller gets VUK_E_HANDLE.
        if (it != f.open.end() && it->second.first == &d && d.IsFindHandle(it->second.second)) p = it->second.second;
    }
    if (!p) return JexSetLastError(VUK_E_HANDLE, nullptr);
    return d.FindNextObject(p, pucObjectName, pusObjectNameLen);
}

std::uint32_t JexDDFindClose(JEXHANDLE hConnect, JEXHANDLE hFindHandle)
{
    CDICTIONARY &d = Dict(hConnect);
    DD_FIND_HANDLE *p = nullptr;
    {
        FINDS &f = Finds();
        std::lock_guard<std::mutex> g(f.m);
        const auto it = f.open.find(hFindHandle);
        // A handle that belongs to a different dictionary is left in the map, so a mistaken close
        // does not end another connection's search.
        if (it != f.open.end() && it->second.first == &d) {
            p = it->second.second;
            // The entry goes before the search is closed, so the number cannot be found again in
            // the meantime, and a second close is answered with VUK_E_HANDLE.
            f.open.erase(it);
        }
    }
    // If the dictionary no longer knows the search, the map entry is already gone and the pointer
    // is not passed to FindClose.
    if (!p || !d.IsFindHandle(p)) return JexSetLastError(VUK_E_HANDLE, nullptr);
    return d.FindClose(p);
}

} // namespace jexapi
