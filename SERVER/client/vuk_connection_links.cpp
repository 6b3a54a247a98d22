// The connection's switch to a linked dictionary and its list of the links
// the current dictionary has opened.
#include <algorithm>
#include <cstring>
#include <string>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_tables.h"

namespace {

// Whether p is d or a dictionary opened through d's links (at any depth).
bool InLinkTree(const CDICTIONARY *d, const void *p)
{
    if (!d) return false;
    if (d == p) return true;
    for (const CDICTIONARY *l : d->links.v)
        if (InLinkTree(l, p)) return true;
    return false;
}

} // namespace

std::uint32_t CCONNECTION::SwitchDictionary(const char *pszLinkName, void **ppvSaved)
{
    if (!pvDictionary || !ppvSaved) return JexSetInternalError(5021, __FILE__, __LINE__);
    auto *pHome = static_cast<CDICTIONARY *>(HomeDictionary());
    if (pszLinkName) {
        auto *d = static_cast<CDICTIONARY *>(pvDictionary);
        CDICTIONARY *pLinked = d->FindOpenLink(pszLinkName);
        if (!pLinked)
            if (std::uint32_t e = d->OpenLink(pszLinkName, &pLinked)) return e;
        *ppvSaved = pvDictionary;
        // The home first, so that HomeDictionary never sees the link.
        __atomic_store_n(&pvHomeDictionary, static_cast<void *>(pHome), __ATOMIC_RELEASE);
        __atomic_store_n(&pvDictionary, static_cast<void *>(pLinked), __ATOMIC_RELEASE);
        return 0;
    }
    // Only a dictionary of this connection's own tree comes back: a value
    // kept from elsewhere must never make it work on another client's.
    if (!InLinkTree(pHome, *ppvSaved)) return JexSetInternalError(5021, __FILE__, __LINE__);
    __atomic_store_n(&pvDictionary, *ppvSaved, __ATOMIC_RELEASE);
    if (*ppvSaved == pHome) __atomic_store_n(&pvHomeDictionary, static_cast<void *>(nullptr), __ATOMIC_RELEASE);
    return 0;
}

void CCONNECTION::RestoreHomeDictionary()
{
    if (!pvHomeDictionary) return;
    __atomic_store_n(&pvDictionary, pvHomeDictionary, __ATOMIC_RELEASE);
    __atomic_store_n(&pvHomeDictionary, static_cast<void *>(nullptr), __ATOMIC_RELEASE);
}

void CCONNECTION::ForgetGoneDictionary(const void *pvGone)
{
    if (!pvHomeDictionary) return;
    // The connection's own dictionary goes while a link of it is active:
    // the links go with it.
    if (pvGone == pvHomeDictionary) {
        pvHomeDictionary = nullptr;
        pvDictionary = nullptr;
        return;
    }
    // A linked dictionary that goes while it is the active one: the
    // connection is back on its own.
    if (pvDictionary == pvGone) RestoreHomeDictionary();
    if (pvHomeDictionary && !InLinkTree(static_cast<const CDICTIONARY *>(pvHomeDictionary), pvDictionary))
        RestoreHomeDictionary();
}

std::uint32_t CCONNECTION::GetLinkCount(std::uint16_t *pusCount) const
{
    const auto *d = static_cast<const CDICTIONARY *>(pvDictionary);
    *pusCount = d ? std::uint16_t(d->links.v.size()) : 0;
    return 0;
}

std::uint32_t CCONNECTION::GetLinkInfo(std::uint16_t usNumber, char *pucBuffer, std::uint16_t *pusLength) const
{
    const auto *d = static_cast<const CDICTIONARY *>(pvDictionary);
    if (!d || usNumber == 0 || usNumber > d->links.v.size())
        return JexSetLastError(5173, nullptr);
    const CDICTIONARY *l = d->links.v[usNumber - 1u];
    const std::string s = l->strLinkAlias + ";" + l->strUser + ";" + l->szPath;
    const std::size_t ulNeeded = s.size() + 1;
    const std::uint16_t usRoom = *pusLength;
    *pusLength = std::uint16_t(ulNeeded > 0xFFFF ? 0xFFFF : ulNeeded);
    if (usRoom < ulNeeded) {
        std::memcpy(pucBuffer, s.data(), std::min<std::size_t>(usRoom, s.size()));
        return JexSetLastError(5005, nullptr);
    }
    std::memcpy(pucBuffer, s.c_str(), ulNeeded);
    return 0;
}
