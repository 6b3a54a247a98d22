// Exports that create and open data dictionaries: JexDDCreate (a new file,
// then a connection to it as its administrator), JexDDOpen (a connection as
// the administrator with the password) and JexDDCreateOBX (a new file on a
// given connection, not opened). Every connection made here is checked as
// a client's login is (dictionary/dd_connect.h).
#include <cstring>
#include <string>

#include "client/api_checks.h"
#include "client/api_engine.h"
#include "client/client_errors.h"
#include "client/vuk_object.h"
#include "client/vuk_table.h"
#include "client/vuk_connection.h"
#include "client/vuk_task.h"
#include "dictionary/cdiction.h"
#include "jex_export_impl.h"
#include "runtime/util.h"

namespace {

constexpr std::uint16_t kModeOpenDictionary = 0x4000;
constexpr std::size_t kPathMax = 259;

// The file created on the connection and closed again: the create's error
// with its text, else the first error the object recorded.
std::uint32_t CreateFile(CCONNECTION *c, const char *pszPath, bool bEncrypt, const char *pszDescription,
                         const char *pszPassword)
{
    auto *d = VukNewObject<CDICTIONARY>(c, nullptr, pszPath, VUK_OPEN_EXCLUSIVE);
    if (!d) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
    std::uint32_t e = d->ulResult;
    if (!e) e = d->Create(bEncrypt, pszDescription, pszPassword, nullptr);
    const std::string strText = e ? VukGetLastErrorText() : std::string();
    VukDeleteObject(d);
    if (!e) e = VukGetLastErrorValue() & 0xFFFF;
    else JexSetLastError(e, strText.empty() ? nullptr : strText.c_str());
    return e;
}

// ".jxy" when the file name has no extension.
std::uint32_t AddExtension(char *pszPath)
{
    const char *pName = pszPath;
    for (const char *p = pszPath; *p; ++p)
        if (*p == '/' || *p == '\\') pName = p + 1;
    if (std::strchr(pName, '.')) return 0;
    if (std::strlen(pszPath) + 4 > kPathMax) return JexSetLastError(VUK_E_PATH, nullptr);
    std::strcat(pszPath, ".jxy");
    return 0;
}

} // namespace

namespace jexapi {

std::uint32_t JexDDCreate(const char *pucDictionaryPath, std::uint16_t usEncrypt, const char *pucDescription,
                          JEXHANDLE *phConnect)
{
    if (std::uint32_t e = VukInString(pucDictionaryPath, 1)) return e;
    if (std::uint32_t e = VukInStringOpt(pucDescription, 3)) return e;
    if (std::uint32_t e = VukOut(phConnect, 4)) return e;
    if (std::strlen(pucDictionaryPath) > kPathMax) return JexSetLastError(VUK_E_PATH, nullptr);
    CTASK *t = VukTask();
    if (!t) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
    char acPath[kPathMax + 2] = {};
    std::memcpy(acPath, pucDictionaryPath, std::strlen(pucDictionaryPath) + 1);
    if (std::uint32_t e = PathNormalizeServerPath(t->usServerKinds, acPath)) return JexSetLastError(e & 0xFFFF, nullptr);
    if (std::uint32_t e = AddExtension(acPath)) return e;
    char acServer[64] = {};
    if (std::uint32_t e = PathGetServerName(t->usServerKinds, acPath, acServer)) return JexSetLastError(e & 0xFFFF, nullptr);
    auto *c = VukNewObject<CCONNECTION>(acServer, acPath, t->usServerKinds, 0, nullptr, nullptr, 0);
    if (!c) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
    std::uint32_t e = c->Result();
    if (!e) e = CreateFile(c, acPath, usEncrypt != 0, pucDescription, nullptr);
    const std::string strText = e ? VukGetLastErrorText() : std::string();
    VukDeleteObject(c);
    if (e) return JexSetLastError(e, strText.empty() ? nullptr : strText.c_str());
    JexClearLastError();
    return JexConnect60(acPath, kModeOpenDictionary, "JEXSYS", nullptr, 0, phConnect);
}

std::uint32_t JexDDOpen(const char *pucDictionaryPath, const char *pucPassword, JEXHANDLE *phConnect)
{
    return JexConnect60(pucDictionaryPath, kModeOpenDictionary, "JEXSYS", pucPassword, 0, phConnect);
}

std::uint32_t JexDDCreateOBX(JEXHANDLE hConnect, const char *pucDictionaryPath, std::uint16_t usEncrypt,
                             const char *pucDescription, const char *pucPassword)
{
    if (std::uint32_t e = VukInString(pucDictionaryPath, 2)) return e;
    if (std::uint32_t e = VukInStringOpt(pucDescription, 4)) return e;
    if (std::uint32_t e = VukInStringOpt(pucPassword, 5)) return e;
    if (std::strlen(pucDictionaryPath) > kPathMax) return JexSetLastError(VUK_E_PATH, nullptr);
    // The connection is taken as given, but only a connection: the object
    // is built on it.
    CCONNECTION *c = VukConnectionOf(hConnect);
    if (!c) return JexSetLastError(5024, nullptr);
    return CreateFile(c, pucDictionaryPath, usEncrypt != 0, pucDescription, pucPassword);
}

} // namespace jexapi
