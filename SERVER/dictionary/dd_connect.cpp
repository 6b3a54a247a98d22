// The in-process dictionary connection of extension code, checked as a
// client's dictionary login.
#include "dictionary/dd_connect.h"

#include <string>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_object.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_login.h"

std::uint32_t DdConnectCheckedDictionary(CCONNECTION *c, const char *pszUser, const char *pszPassword,
                                         const char *pszPath)
{
    if (const std::uint32_t e = VukOpenConnectionDictionary(c, pszUser, pszPath)) return e;
    auto *d = static_cast<CDICTIONARY *>(c->pvDictionary);
    const std::uint32_t e = d->CheckLogin(pszPassword, false);
    if (!e) return 0;
    // The refusal's own text survives the dictionary's close.
    const std::string strText = VukGetLastErrorText();
    c->pvDictionary = nullptr;
    c->ucMode = 0;
    VukDeleteObject(d);
    return JexSetLastError(e, strText.empty() ? nullptr : strText.c_str());
}
