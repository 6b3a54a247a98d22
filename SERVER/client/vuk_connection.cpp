// The engine connection.
#include "client/vuk_connection.h"

#include <cstring>

#include "client/client_errors.h"
#include "client/error_codes.h"
#include "client/vuk_requests.h"
#include "client/vuk_string.h"
#include "client/vuk_utility.h"

CCONNECTION::CCONNECTION(const char *pszServerName, const char *pszConnectPath, std::uint16_t usServerKinds,
                         std::uint8_t ucModeIn, const char *pszUser, const char *pszPassword, std::uint32_t ulOptionsIn)
    : ucMode(ucModeIn), ulOptions(ulOptionsIn)
{
    SetLetter(VUK_LETTER_CONNECTION);
    (void)usServerKinds;
    if (pszUser) strUser = pszUser;
    if (pszPassword && *pszPassword) strPassword.assign(pszPassword, strnlen(pszPassword, 20));
    if (pszConnectPath) {
        strConnectPath = pszConnectPath;
        if (!strConnectPath.empty() && (strConnectPath.back() == '\\' || strConnectPath.back() == '/'))
            strConnectPath.pop_back();
    }
    pTask = VukGetTaskObject();
    ulResult = vqServerConnect(this);
    if (ulResult) return;
    if (pTask) ucExact = pTask->ucExact;
    if (pszServerName) std::strncpy(szServerName, pszServerName, sizeof szServerName - 1);
    tables.Sort(VUK_KIND_SORT_KEY);
    if (ucMode != 0 && VukStrCmpI(strUser.c_str(), "JEXSYS") == 0) SetLetter(VUK_LETTER_ADMIN_CONNECTION);
}

CCONNECTION::~CCONNECTION() = default;

bool CCONNECTION::IsAdminUser() const
{
    if (!HasDictionary()) return false;
    const char *a = strUser.c_str(), *b = "JEXSYS";
    for (; *a && *b; ++a, ++b)
        if ((*a & ~0x20) != *b) return false;
    return *a == 0 && *b == 0;
}

std::uint32_t CCONNECTION::SetDateFormat(const char *pszFormat)
{
    char acFormat[VUK_DATE_FORMAT_SIZE];
    if (std::uint32_t e = VukCheckDateFormat(pszFormat, acFormat)) return e;
    if (std::strcmp(acFormat, szDateFormat) == 0) return 0;
    std::memcpy(szDateFormat, acFormat, sizeof szDateFormat);
    const std::size_t n = std::strlen(pszFormat);
    return vqSetCommand(this, 3, 0, reinterpret_cast<const std::uint8_t *>(pszFormat), std::uint32_t(n + 1), nullptr,
                        nullptr);
}

const char *CCONNECTION::GetDateFormatText() const
{
    if (szDateFormat[0] || !pTask) return szDateFormat;
    return pTask->szDateFormat;
}

std::uint32_t CCONNECTION::GetDateFormat(char *pucBuffer, std::uint16_t *pusLength)
{
    const char *p = GetDateFormatText();
    return pTask->CopyOut(pucBuffer, pusLength, p, std::uint32_t(std::strlen(p)));
}

std::uint32_t CCONNECTION::GetServerName(char *pucBuffer, std::uint16_t *pusLength)
{
    return pTask->CopyOut(pucBuffer, pusLength, szServerName, std::uint32_t(std::strlen(szServerName)));
}

std::uint32_t CCONNECTION::Reset()
{
    ucInTransaction = 0;
    if (ucMode != 0) return 0;
    return vqSetCommand(this, 50, 0, nullptr, 0, nullptr, nullptr);
}

void CCONNECTION::DropConnectPath()
{
    strConnectionPath = std::move(strConnectPath);
    strConnectPath.clear();
}
