// Views and stored procedures as dictionary objects.
//
// View row: slot 1 the SELECT text with its NUL, slot 2 its length (u16).
// StoredProc row: slots 1 and 2 the input and output field lists, 3 the
// library path relative to the dictionary's folder (kind 1) or the COM name
// (kind 2), 4 the function name, 5 the kind (u32). Running a procedure and
// using a view are other layers' work.
#include <cctype>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "client/api_frame.h"
#include "client/client_errors.h"
#include "client/vuk_column.h"
#include "client/vuk_field_text.h"
#include "client/vuk_sqltext.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_database.h"
#include "dictionary/dd_rights.h"
#include "dictionary/dd_tables.h"
#include "platform/byteorder.h"
#include "runtime/util.h"
#include "table/work_area.h"

namespace {

// These numbers are places in stored rows: changing one would make existing views unreadable.
enum : std::uint16_t { kViewText = 1, kViewLength = 2 };
// The first four stand in the same order as the ids from DD_P_PROC_INPUT to DD_P_PROC_FUNCTION,
// and kProcKind follows. SetProcedureProperty and GetProcedureProperty turn an id into a slot by
// subtraction, so the two orders must stay in step.
enum : std::uint16_t { kProcInput = 1, kProcOutput = 2, kProcLibrary = 3, kProcFunction = 4, kProcKind = 5 };

// Shows that a value ends inside its n bytes, so that it can be read as a C string. A null pointer
// or a length of 0 gives false.
bool HoldsNul(const std::uint8_t *p, std::uint16_t n) { return p && std::memchr(p, 0, n) != nullptr; }

// Parses the list only for its error and drops the result. A null or empty list is valid: the
// procedure then has no such fields.
std::uint32_t CheckFieldList(const char *psz)
{
    if (!psz || !*psz) return 0;
    VUK_FIELD_DEFINITIONS d;
    return VukParseFieldDefinitions(psz, VUK_TABLE_JXB, false, 65534, &d);
}

// Reads the comment of the current row, so the caller must have gone to the object first. An empty
// comment is reported as 5138, not as an empty string.
std::uint32_t ReadComment(CDICTIONARY &d, std::uint8_t *pucBuffer, std::uint16_t *pusLength)
{
    std::string s;
    if (std::uint32_t e = d.GetComment(s)) return e;
    if (s.empty()) return JexSetLastError(5138, nullptr);
    return VukCopyString(reinterpret_cast<char *>(pucBuffer), pusLength, s.c_str(), std::uint32_t(s.size()));
}

// Takes a value with or without its NUL: the text ends at the first NUL or after n bytes,
// whichever comes first. A null pointer gives an empty comment.
std::string CommentOf(const std::uint8_t *p, std::uint16_t n)
{
    return p ? std::string(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), n)) : std::string();
}

} // namespace

// Finds an object by name or, when the property id comes negated, by an object id passed in place
// of the name pointer. *pusId is turned back into the plain id, so callers must test it only after
// this call. *pulId is 0 after the refusals by id and for an unreadable name.
std::uint32_t DdResolveObjectArgument(CDICTIONARY &d, const char *pszName, std::uint16_t *pusId, const char *pszType,
                                      const char *pszBadName, const char *pszNotFound, std::uint32_t *pulId)
{
    *pulId = 0;
    // Read as a signed number, 0xFF00 to 0xFFFF is -256 to -1. For example 0xFF9C is -100, and the
    // id becomes 100.
    if (*pusId >= 0xFF00) {
        *pusId = std::uint16_t(-std::int16_t(*pusId));
        // Here pszName is a number and must not be read as memory; its low 32 bits are the object
        // id.
        const std::uint32_t ulId = std::uint32_t(reinterpret_cast<std::uintptr_t>(pszName));
        char ac[16] = {};
        std::uint16_t n = sizeof ac;
        // The id alone does not say what kind of object it names, so the type text is compared
        // too: a table's id given for a view is refused like an id that does not exist.
        if (!d.GotoObjectID(ulId) || d.GetObjectTypeText(ac, &n) || std::strcmp(ac, pszType) != 0) {
            JexClearLastError();
            return JexSetLastError(5021, pszBadName);
        }
        *pulId = ulId;
        return 0;
    }
    if (!pszName || !VukCanReadString(pszName)) return JexSetLastError(5021, pszBadName);
    if (!d.FindObject(1, pszType, pszName, pulId)) return JexSetLastError(5132, pszNotFound);
    return 0;
}

// ---- views --------------------------------------------------------------------------------

std::uint32_t CDICTIONARY::CheckViewStatement(const char *pszText)
{
    // The SQL engine's own verification comes first where one serves the
    // connection; the dictionary's rules are checked here in any case.
    std::vector<char> v(pszText, pszText + std::strlen(pszText) + 1);
    // The scan works on a writable copy, which leaves the caller's text as it was. The rules below
    // look at what the scan left in the copy.
    VukScanSqlText(v.data(), false);
    std::string s(v.data());
    const std::size_t a = s.find_first_not_of(" \t\r\n\f\v");
    const std::size_t b = s.find_last_not_of(" \t\r\n\f\v");
    // A text of nothing but white space becomes empty and then fails the SELECT test.
    s = a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    if (s.size() < 6 || strncasecmp(s.c_str(), "select", 6) != 0)
        return JexSetLastError(5153, "The view definition must be a SELECT statement.");
    // ORDER and BY as words outside quotes, with any white space between.
    char cQuote = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // Inside quotes only the closing character counts. A doubled quote as in 'it''s' closes
        // and opens again at once, so the text after it is still taken as quoted.
        if (cQuote) {
            if (c == cQuote) cQuote = 0;
            continue;
        }
        if (c == '\'' || c == '"' || c == '[') {
            cQuote = c == '[' ? ']' : c;
            continue;
        }
        // "order" must begin a word: in "reorder by" the letter before it rules it out.
        // Parentheses play no part, so an ORDER BY in a subquery is refused as well.
        if ((i > 0 && (std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_')) ||
            strncasecmp(s.c_str() + i, "order", 5) != 0)
            continue;
        std::size_t j = i + 5;
        // White space must follow directly, so a column named order_by or orders does not count.
        if (j >= s.size() || !std::isspace(static_cast<unsigned char>(s[j]))) continue;
        while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
        // "by" must end as a word too: "order by x" is refused, while "order bytes" passes.
        if (strncasecmp(s.c_str() + j, "by", 2) == 0 &&
            (j + 2 >= s.size() || !(std::isalnum(static_cast<unsigned char>(s[j + 2])) || s[j + 2] == '_')))
            return JexSetLastError(5153, "The view definition cannot contain an ORDER BY clause.");
    }
    return 0;
}

std::uint32_t CDICTIONARY::AddView(const char *pszName, const char *pszComment, const char *pszText)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    if (std::uint32_t e = CheckCreatePermission(DD_VIEW)) return e;
    std::uint32_t ulOther = 0;
    // Views and tables may not share a name, so both kinds are searched before anything is
    // created.
    if (FindObject(1, "Table", pszName, &ulOther)) return JexSetLastError(5132, "Table exists in the dictionary with the same name.");
    if (FindObject(1, "View", pszName, &ulOther))
        return JexSetLastError(5132, "View already exists in the dictionary with the same name.");
    // A stored view is always one the statement rules accept.
    if (std::uint32_t e = CheckViewStatement(pszText)) return e;
    const std::size_t n = std::strlen(pszText) + 1;
    // The length counts the NUL and must fit the 16-bit slot length, so the longest text has 65533
    // characters.
    if (n > 0xFFFE) return JexSetLastError(5127, "The property is too long.");
    std::uint32_t ulView = 0;
    if (std::uint32_t e = CreateObject(1, "View", pszName, pszComment, &ulView)) return e;
    std::uint8_t aucLength[2];
    plat::PutU16(aucLength, std::uint16_t(n));
    std::uint32_t e = GotoObjectID(ulView) ? 0 : JexSetInternalError(5131, __FILE__, __LINE__);
    if (!e) e = WriteProperty(ulView, DdHighestSlot("View"), kViewText, reinterpret_cast<const std::uint8_t *>(pszText), std::uint16_t(n));
    if (!e && GotoObjectID(ulView)) e = WriteProperty(ulView, DdHighestSlot("View"), kViewLength, aucLength, 2);
    // While checks are suspended the creator is given no rights of his own on the view.
    if (!e && !bChecksSuspended) e = GrantCreatorRights(ulView, DD_VIEW);
    if (e) {
        // A view with only part of its slots must not stay, so the row is deleted. The error text
        // is saved first, because DeleteObject may replace it.
        const std::string strText = VukGetLastErrorText();
        DeleteObject(ulView);
        return JexSetLastError(e, strText.empty() ? nullptr : strText.c_str());
    }
    return 0;
}

std::uint32_t CDICTIONARY::RemoveView(const char *pszName)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    std::uint32_t ulView = 0;
    if (!pszName || !FindObject(1, "View", pszName, &ulView)) return JexSetLastError(5132, "The view is not part of the database.");
    if (std::uint32_t e = RequireRights(ulView, DD_RIGHT_DROP, "Permission to drop the view is not granted.")) return e;
    return DeleteObject(ulView);
}

std::uint32_t CDICTIONARY::SetViewProperty(const char *pszName, std::uint16_t usId, const std::uint8_t *pucValue,
                                           std::uint16_t usLength)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    if (usId == DD_P_VIEW_TEXT) {
        // CheckViewStatement and strlen both read up to a NUL, so one must be shown to lie within
        // usLength first. This and the statement check run before the row is locked.
        if (!HoldsNul(pucValue, usLength)) return JexSetInternalError(5133, __FILE__, __LINE__);
        if (std::uint32_t e = CheckViewStatement(reinterpret_cast<const char *>(pucValue))) return e;
    }
    std::uint32_t ulView = 0;
    if (std::uint32_t e = LockNamedObject(1, "View", pszName, &ulView)) return e;
    DD_ROW_LOCK stLock{*this, ulRecord};
    if (std::uint32_t e = RequireRights(ulView, DD_RIGHT_ALTER, nullptr)) return e;
    if (usId == DD_P_COMMENT) return SetObjectComment(ulView, CommentOf(pucValue, usLength).c_str());
    if (usId != DD_P_VIEW_TEXT) return JexSetLastError(5126, "The specified property cannot be set for a view object.");
    // The NUL was found inside usLength, so n is at most usLength and the casts to 16 bits lose
    // nothing. Bytes after the NUL are not stored.
    const std::size_t n = std::strlen(reinterpret_cast<const char *>(pucValue)) + 1;
    std::uint8_t aucLength[2];
    plat::PutU16(aucLength, std::uint16_t(n));
    if (!GotoObjectID(ulView)) return JexSetInternalError(5131, __FILE__, __LINE__);
    if (std::uint32_t e = WriteProperty(ulView, DdHighestSlot("View"), kViewText, pucValue, std::uint16_t(n))) return e;
    if (!GotoObjectID(ulView)) return JexSetInternalError(5131, __FILE__, __LINE__);
    return WriteProperty(ulView, DdHighestSlot("View"), kViewLength, aucLength, 2);
}

std::uint32_t CDICTIONARY::GetViewProperty(const char *pszName, std::uint16_t usId, std::uint8_t *pucBuffer,
                                           std::uint16_t *pusLength)
{
    std::uint32_t ulView = 0;
    if (std::uint32_t e = DdResolveObjectArgument(*this, pszName, &usId, "View", "View name",
                                                  "There is no such named view in the data dictionary.", &ulView))
        return e;
    // The server bit only says that the access check is to be left out. It is masked off before
    // the id is compared with the known properties.
    const bool bServer = (usId & DD_PROPERTY_SERVER) != 0;
    usId &= std::uint16_t(~DD_PROPERTY_SERVER);
    if (usId != DD_P_COMMENT && usId != DD_P_VIEW_TEXT && usId != DD_P_VIEW_LENGTH)
        return JexSetLastError(5126, "The specified property cannot be read for the view object.");
    if (!bServer)
        if (std::uint32_t e = CheckObjectAccess(ulView, usId != DD_P_COMMENT, 0, nullptr)) return e;
    if (!GotoObjectID(ulView)) return JexSetInternalError(5131, __FILE__, __LINE__);
    if (usId == DD_P_COMMENT) return ReadComment(*this, pucBuffer, pusLength);
    if (usId == DD_P_VIEW_LENGTH) {
        if (*pusLength != 2) return JexSetLastError(5133, "The property is a 16-bit integer.");
        std::uint16_t n = 0;
        // Reading with no room is a way to ask for the length: 5005, buffer too small, is the
        // expected answer and n then holds the size. The length is measured on the text itself;
        // slot 2 is not read.
        const std::uint32_t e = ReadProperty(kViewText, nullptr, &n);
        if (e && e != 5005) return e;
        if (e) JexClearLastError();
        plat::PutU16(pucBuffer, n);
        return 0;
    }
    // ReadProperty overwrites *pusLength with the length it read, so the buffer's size is kept for
    // the test below.
    const std::uint16_t usRoom = *pusLength;
    std::uint32_t e = ReadProperty(kViewText, pucBuffer, pusLength);
    if (e) return e;
    // A stored text without its NUL is given one. The test for length 0 must come first, or the
    // index would fall before the buffer.
    if (*pusLength == 0 || pucBuffer[*pusLength - 1] != 0) {
        // For 10 unterminated bytes a buffer of 11 returns 11, while a buffer of 10 returns 5005
        // and asks for 11.
        if (*pusLength + 1u > usRoom) {
            *pusLength = std::uint16_t(*pusLength + 1);
            return JexSetLastError(5005, nullptr);
        }
        pucBuffer[(*pusLength)++] = 0;
    }
    return 0;
}

// ---- stored procedures --------------------------------------------------------------------

std::uint32_t CDICTIONARY::ProcedureLibraryPath(const char *pszLibrary, std::string &strOut)
{
    char acFull[UTIL_PATH_BUFFER] = {};
    std::uint16_t n = sizeof acFull;
    if (std::uint32_t e = MakeFullPath(pszLibrary, acFull, &n)) return e;
    // The library must lie inside the data roots: a path that leads out of
    // them is no path a procedure may name.
    char acLocal[UTIL_PATH_BUFFER] = {};
    // TblResolvePath is given a copy of its own, because acFull is needed unchanged for the
    // relative path below. The zeroed buffer and the size less one keep the copy terminated.
    std::strncpy(acLocal, acFull, sizeof acLocal - 1);
    if (TblResolvePath(acLocal)) return JexSetLastError(5020, "The procedure library must lie inside the server's data folders.");
    char acRelative[UTIL_PATH_BUFFER] = {};
    std::uint16_t nr = sizeof acRelative;
    if (std::uint32_t e = MakeRelativePath(acFull, acRelative, &nr)) return e;
    strOut = acRelative;
    return 0;
}

std::uint32_t CDICTIONARY::AddProcedure(const char *pszName, const char *pszLibrary, const char *pszFunction,
                                        std::uint32_t ulKind, const char *pszInput, const char *pszOutput,
                                        const char *pszComment)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    if (std::uint32_t e = CheckCreatePermission(DD_PROC)) return e;
    std::uint32_t ulOther = 0;
    if (FindObject(1, "StoredProc", pszName, &ulOther))
        return JexSetLastError(5132, "Procedure already exists in the dictionary with the same name.");
    std::string strLibrary;
    // Only a library of kind 1 is a file and goes through the path check. A COM name is stored as
    // given.
    if (ulKind == 1) {
        if (std::uint32_t e = ProcedureLibraryPath(pszLibrary, strLibrary)) return e;
    } else if (ulKind == 2) {
        strLibrary = pszLibrary;
    } else {
        return JexSetLastError(5101, "Parameter 5 must be equal to JEX_STORED_PROC or JEX_COMSTOREDPROC.");
    }
    // Both lists are checked before the row exists, so a bad one leaves nothing to undo.
    if (std::uint32_t e = CheckFieldList(pszInput)) return e;
    if (std::uint32_t e = CheckFieldList(pszOutput)) return e;
    std::uint32_t ulProc = 0;
    if (std::uint32_t e = CreateObject(1, "StoredProc", pszName, pszComment, &ulProc)) return e;
    const std::uint16_t usHighest = DdHighestSlot("StoredProc");
    // Goes back to the new row before each write and stores the text with its NUL.
    auto put = [&](std::uint16_t usSlot, const char *psz) -> std::uint32_t {
        if (!GotoObjectID(ulProc)) return JexSetInternalError(5131, __FILE__, __LINE__);
        return WriteProperty(ulProc, usHighest, usSlot, reinterpret_cast<const std::uint8_t *>(psz),
                             std::uint16_t(std::strlen(psz) + 1));
    };
    std::uint8_t aucKind[4];
    plat::PutU32(aucKind, ulKind);
    std::uint32_t e = 0;
    // An empty field list writes nothing, and its slot stays as CreateObject left it.
    if (pszInput && *pszInput) e = put(kProcInput, pszInput);
    if (!e && pszOutput && *pszOutput) e = put(kProcOutput, pszOutput);
    if (!e) e = put(kProcLibrary, strLibrary.c_str());
    if (!e) e = put(kProcFunction, pszFunction);
    if (!e && GotoObjectID(ulProc)) e = WriteProperty(ulProc, usHighest, kProcKind, aucKind, 4);
    if (!e && !bChecksSuspended) e = GrantCreatorRights(ulProc, DD_PROC);
    if (e) {
        // Saved before the half-made procedure is deleted, so that the first error reaches the
        // caller.
        const std::string strText = VukGetLastErrorText();
        DeleteObject(ulProc);
        return JexSetLastError(e, strText.empty() ? nullptr : strText.c_str());
    }
    return 0;
}

std::uint32_t CDICTIONARY::RemoveProcedure(const char *pszName)
{
    std::uint32_t ulProc = 0;
    // The name is looked up before the read-only test, so an unknown procedure is reported as such
    // even in a read-only dictionary.
    if (!pszName || !FindObject(1, "StoredProc", pszName, &ulProc))
        return JexSetLastError(5132, "The Procedure is not part of the database.");
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    if (std::uint32_t e = RequireRights(ulProc, DD_RIGHT_DROP, "Permission to drop the procedure is not granted.")) return e;
    return DeleteObject(ulProc);
}

std::uint32_t CDICTIONARY::SetProcedureProperty(const char *pszName, std::uint16_t usId, const std::uint8_t *pucValue,
                                                std::uint16_t usLength)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    std::uint32_t ulProc = 0;
    if (std::uint32_t e = LockNamedObject(1, "StoredProc", pszName, &ulProc)) return e;
    DD_ROW_LOCK stLock{*this, ulRecord};
    if (std::uint32_t e = RequireRights(ulProc, DD_RIGHT_ALTER, nullptr)) return e;
    if (usId == DD_P_COMMENT) return SetObjectComment(ulProc, CommentOf(pucValue, usLength).c_str());
    // The range ends before the kind, so a procedure keeps the kind that AddProcedure gave it.
    if (usId < DD_P_PROC_INPUT || usId > DD_P_PROC_FUNCTION)
        return JexSetLastError(5126, "The specified property cannot be set for a procedure object.");
    if (pucValue && usLength && !HoldsNul(pucValue, usLength)) return JexSetInternalError(5133, __FILE__, __LINE__);
    // A null pointer or a length of 0 means an empty value.
    const char *psz = pucValue && usLength ? reinterpret_cast<const char *>(pucValue) : "";
    std::string s = psz;
    if (usId == DD_P_PROC_INPUT || usId == DD_P_PROC_OUTPUT)
        if (std::uint32_t e = CheckFieldList(psz)) return e;
    if (usId == DD_P_PROC_LIBRARY && *psz) {
        if (!GotoObjectID(ulProc)) return JexSetInternalError(5131, __FILE__, __LINE__);
        std::uint8_t auc[4] = {};
        std::uint16_t n = sizeof auc;
        // If the kind cannot be read, the procedure counts as a library, and the new path has to
        // pass the folder check.
        const bool bCom = ReadProperty(kProcKind, auc, &n) == 0 && n == 4 && plat::GetU32(auc) == 2;
        if (!bCom)
            if (std::uint32_t e = ProcedureLibraryPath(psz, s)) return e;
    }
    if (!GotoObjectID(ulProc)) return JexSetInternalError(5131, __FILE__, __LINE__);
    // The slot follows from the id's distance to DD_P_PROC_INPUT: an id two above it gives slot 3,
    // the library.
    const std::uint16_t usSlot = std::uint16_t(usId - DD_P_PROC_INPUT + kProcInput);
    // An empty field list clears its slot to length 0. An empty library or function name is
    // written below as a single NUL, one byte long.
    if (s.empty() && (usId == DD_P_PROC_INPUT || usId == DD_P_PROC_OUTPUT))
        return WriteProperty(ulProc, DdHighestSlot("StoredProc"), usSlot, nullptr, 0);
    return WriteProperty(ulProc, DdHighestSlot("StoredProc"), usSlot, reinterpret_cast<const std::uint8_t *>(s.c_str()),
                         std::uint16_t(s.size() + 1));
}

std::uint32_t CDICTIONARY::GetProcedureProperty(const char *pszName, std::uint16_t usId, std::uint8_t *pucBuffer,
                                                std::uint16_t *pusLength)
{
    std::uint32_t ulProc = 0;
    if (std::uint32_t e = DdResolveObjectArgument(*this, pszName, &usId, "StoredProc", "Procedure name",
                                                  "There is no such named stored procedure in the data dictionary.",
                                                  &ulProc))
        return e;
    const bool bServer = (usId & DD_PROPERTY_SERVER) != 0;
    usId &= std::uint16_t(~DD_PROPERTY_SERVER);
    const bool bKnown = usId == DD_P_COMMENT || (usId >= DD_P_PROC_INPUT && usId <= DD_P_PROC_KIND) || usId == DD_P_PROC_CAN_EXECUTE;
    if (!bKnown) return JexSetLastError(5126, "The specified property cannot be read for the Procedure object.");
    // Whether a procedure may be run can be asked without access to the procedure itself; the
    // answer is only 1 or 0.
    if (!bServer && usId != DD_P_PROC_CAN_EXECUTE)
        if (std::uint32_t e = CheckObjectAccess(ulProc, usId >= DD_P_PROC_LIBRARY && usId <= DD_P_PROC_KIND, 0, nullptr))
            return e;
    if (!GotoObjectID(ulProc)) return JexSetInternalError(5131, __FILE__, __LINE__);
    if (usId == DD_P_COMMENT) return ReadComment(*this, pucBuffer, pusLength);
    if (usId == DD_P_PROC_CAN_EXECUTE) {
        if (*pusLength != 2)
            return JexSetLastError(5133, "The specified property lenght was not the correct length, expected UNSIGNED16");
        // When rights are not verified at all, the answer is 1 for everybody.
        plat::PutU16(pucBuffer, std::uint16_t(!bVerifyRights ? 1 : CanExecuteProcedure(ulProc)));
        return 0;
    }
    // The slot is returned as stored: texts with their NUL, the kind as the four bytes that PutU32
    // wrote.
    return ReadProperty(std::uint16_t(usId - DD_P_PROC_INPUT + kProcInput), pucBuffer, pusLength);
}

// The administrator may run everything and the anonymous user nothing; for others the effective
// EXECUTE right decides.
std::uint32_t CDICTIONARY::CanExecuteProcedure(std::uint32_t ulProc)
{
    if (IsAdministrator()) return 1;
    if (ulUserId == 0) return 0;
    std::uint32_t ulRights = 0;
    // Rights that cannot be determined count as not granted. The error is cleared because the
    // caller gets a plain 0.
    if (GetEffectiveRights(ulUserId, ulProc, true, false, DD_RIGHT_EXECUTE, &ulRights)) {
        JexClearLastError();
        return 0;
    }
    return (ulRights & DD_RIGHT_EXECUTE) ? 1 : 0;
}
