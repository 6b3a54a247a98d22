// Dictionary logins: the cache of dictionaries and their users, the
// dictionary part of a connect and the login request (93).
//
// The challenge: the connect reply carries the user's 20-byte key S (the
// first bytes of the user's block) and a fresh challenge. The client, which
// knows its password P, answers with K = S scrambled with P (the default key
// without a password) and proves it knows P by sending the raised challenge
// scrambled with the password bytes the block holds. The block's first
// 20 + |P| bytes are the check form of K (CryptCheckChallengeResponse), and
// each successful login replaces them in the cache with the form of a new
// random key, so a recorded answer does not open the next session.
#include "dictionary/dd_server_cache.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/error_codes.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_database.h"
#include "dictionary/dd_login.h"
#include "dictionary/dd_rights.h"
#include "jexi.h"
#include "platform/byteorder.h"
#include "platform/sync.h"
#include "runtime/comm_udp.h"
#include "runtime/comm_tcp.h"
#include "runtime/config.h"
#include "runtime/crypt.h"
#include "runtime/dispatch.h"
#include "runtime/error_log.h"
#include "runtime/login.h"
#include "runtime/mgmt_address.h"
#include "runtime/server_tables.h"
#include "runtime/service.h"
#include "table/table_tables.h"
#include "table/work_area.h"

namespace {

constexpr std::size_t kRecDictUser = 268;   // 51 bytes
constexpr std::size_t kRecNonce = 319;      // 20 bytes
constexpr std::uint16_t kUserInternet = 0x4000 | 107;
constexpr std::uint16_t kUserDisabled = 0x4000 | 113;
constexpr std::uint16_t kUserBlock = 0x4000 | 6902;
constexpr std::uint16_t kUserKeyFirst = 0x4000 | 6902;
constexpr std::uint16_t kUserKeyLater = 0x4000 | 6904;
constexpr std::uint16_t kUserInternetLogin = 0x4000 | 6934;

struct DICTIONARY_USER_NODE {
    std::string strName;
    std::uint32_t ulLoginId = 0;
    std::uint8_t aucBlock[DD_KEY_BLOCK_SIZE] = {};
    std::uint16_t usBlockLength = 0;
    bool fInternet = false;
    bool fDisabled = false;
    std::uint16_t usFailed = 0;
    ~DICTIONARY_USER_NODE() { explicit_bzero(aucBlock, sizeof aucBlock); }
};

struct DICTIONARY_LOGIN_ENTRY {
    std::string strKey;                  // the resolved path
    std::string strPath;                 // set once the rules are read
    bool fAnonymous = false;
    bool fInternet = false;
    std::uint16_t usSecurity = 2;
    std::uint16_t usMaxFailed = 0;
    bool fLoginsDisabled = false;
    std::string strDisabledText;
    // The dictionary's session token as the cache last saw it: a dictionary
    // that holds another one was changed behind the cache (an administrator
    // login through another server renews it), so its users are read again.
    std::uint8_t aucSession[20] = {};
    bool fSession = false;
    std::uint32_t ulConnections = 0;     // logins that use the entry, from their start
    std::uint32_t ulNextLoginId = 0;
    std::list<DICTIONARY_USER_NODE> users;
};

// Under gcsDictionaries.
std::list<DICTIONARY_LOGIN_ENTRY> glEntries;
std::vector<std::uint32_t> gaulLoginIds;   // by slot

std::uint32_t &LoginIdOf(std::uint32_t ulSlot)
{
    if (gaulLoginIds.size() <= ulSlot) gaulLoginIds.resize(std::max<std::size_t>(ulSlot + 1, gulUserTableEntries), 0);
    return gaulLoginIds[ulSlot];
}

DICTIONARY_LOGIN_ENTRY *EntryOf(USER_ENTRY &u) { return static_cast<DICTIONARY_LOGIN_ENTRY *>(u.pvDictionaryRecord); }

DICTIONARY_USER_NODE *FindUser(DICTIONARY_LOGIN_ENTRY &d, const char *pszName)
{
    for (DICTIONARY_USER_NODE &n : d.users)
        if (strcasecmp(n.strName.c_str(), pszName) == 0) return &n;
    return nullptr;
}

bool LiveHandle(std::uint32_t h) { return h != 0 && h != DD_CONNECTION_PENDING; }

bool IsAdministratorName(const char *psz) { return strcasecmp(psz, "JEXSYS") == 0; }

void SetPartial(std::uint32_t ulSlot, std::int32_t lPartial)
{
    plat::CsGuard g(gcsUserCounts);
    gpstCommTable[ulSlot].lLoginTimeBase = 0;
    gpstCommTable[ulSlot].lPartialTime = lPartial;
}

std::uint16_t Flag16(CDICTIONARY &d, std::uint16_t usId, bool fUser, const char *pszUser, std::uint32_t *pe)
{
    std::uint8_t ac[2] = {};
    std::uint16_t n = 2;
    const std::uint32_t e = fUser ? d.GetUserProperty(pszUser, usId, ac, &n) : d.GetDatabaseProperty(usId, ac, &n);
    if (e == 5138) {
        JexClearLastError();
        return 0;
    }
    if (e) *pe = e;
    return plat::GetU16(ac);
}

// The dictionary's login rules into the entry (read without a lock, kept
// under it by the caller).
std::uint32_t ReadRules(CDICTIONARY &d, DICTIONARY_LOGIN_ENTRY &r)
{
    std::uint32_t e = 0;
    r.fAnonymous = Flag16(d, 0x4000 | DD_DB_LOG_IN_REQUIRED, false, nullptr, &e) == 0;
    r.fInternet = Flag16(d, 0x4000 | DD_DB_ENABLE_INTERNET, false, nullptr, &e) != 0;
    r.usSecurity = Flag16(d, 0x4000 | DD_DB_INTERNET_SECURITY_LEVEL, false, nullptr, &e);
    r.usMaxFailed = Flag16(d, 0x4000 | DD_DB_MAX_FAILED_ATTEMPTS, false, nullptr, &e);
    r.fLoginsDisabled = Flag16(d, 0x4000 | DD_DB_LOGINS_DISABLED, false, nullptr, &e) != 0;
    if (e) return e;
    char ac[1024] = {};
    std::uint16_t n = sizeof ac - 1;
    const std::uint32_t e2 = d.GetDatabaseProperty(0x4000 | DD_DB_LOGINS_DISABLED_MSG, reinterpret_cast<std::uint8_t *>(ac), &n);
    if (e2 == 5138) JexClearLastError();
    else if (e2) return e2;
    else r.strDisabledText.assign(ac, strnlen(ac, n));
    return 0;
}

// The token the dictionary holds now (the server's own read); false when
// it has none, which leaves the cache without one.
bool ReadSessionToken(CDICTIONARY &d, std::uint8_t *pucOut)
{
    std::uint16_t n = 20;
    if (!d.GotoObjectID(1) || d.ReadHiddenProperty(1, pucOut, &n) != 0 || n != 20) {
        JexClearLastError();
        return false;
    }
    return true;
}

// Whether the dictionary still holds the cache's token. A connect compares
// it with the server's own read (nothing is written for a client that has
// proved nothing); an administrator's proved login presents it as property
// 6905, which renews it in the dictionary, and keeps the new one. A token
// the dictionary no longer holds drops the cached users (with bKeepIds
// their login ids stay unique for logins in progress) and takes the
// current one. -> 0, or the engine's code of a failed renewal.
std::uint32_t FollowSessionToken(CDICTIONARY &pd, DICTIONARY_LOGIN_ENTRY &d, bool bRenew, bool bKeepIds,
                                 bool *pbDropped)
{
    std::uint8_t auc[20], aucNow[20];
    DD_WIPE w1{auc, sizeof auc}, w2{aucNow, sizeof aucNow};
    bool fKnown;
    {
        plat::CsGuard g(gcsDictionaries);
        fKnown = d.fSession;
        std::memcpy(auc, d.aucSession, sizeof auc);
    }
    bool fStale = !fKnown, fNow = false;
    if (fKnown && bRenew) {
        std::uint16_t n = sizeof auc;
        const std::uint32_t e = pd.GetDatabaseProperty(DD_PROPERTY_SERVER | DD_DB_SESSION, auc, &n) & 0xFFFF;
        if (e == 5155) {
            JexClearLastError();
            fStale = true;
        } else if (e) {
            return e;
        }
        fNow = !fStale;
    } else if (fKnown) {
        std::uint8_t ucDiffer = 0;
        if (ReadSessionToken(pd, aucNow))
            for (std::size_t i = 0; i < sizeof auc; ++i) ucDiffer |= std::uint8_t(auc[i] ^ aucNow[i]);
        else
            ucDiffer = 1;
        fStale = ucDiffer != 0;
        fNow = !fStale;
    }
    if (fStale) fNow = ReadSessionToken(pd, auc);
    plat::CsGuard g(gcsDictionaries);
    if (fStale && fKnown) {
        d.users.clear();
        if (!bKeepIds) d.ulNextLoginId = 0;
    }
    if (pbDropped) *pbDropped = fStale && fKnown;
    d.fSession = fNow;
    std::memcpy(d.aucSession, auc, sizeof auc);
    return 0;
}

void LogRefusal(INTERNAL_ERROR r, std::uint32_t ulSlot, const USER_ENTRY &u, const char *pszAddress)
{
    LOG_ERROR(r, ulSlot, u.szDictUser[0] ? u.szDictUser : "Anonymous");
    LOG_ERROR(r, ulSlot, u.szConnectPath);
    if (pszAddress) LOG_ERROR(r, ulSlot, pszAddress);
}

std::string AddressText(std::uint32_t ulSlot)
{
    char sz[48] = {};
    MgmtFormatAddress(sz, sizeof sz, gpstCommTable[ulSlot].aucClientAddress);
    return sz;
}

// The key block's first 20 + key length bytes: the check form of a key.
void CheckForm(const std::uint8_t *pucKey, const std::uint8_t *pucPassword, std::uint32_t n, std::uint8_t *pucOut)
{
    std::memcpy(pucOut, pucKey, 20);
    if (n == 0) return;
    CryptUnscrambleBuffer(pucOut, 20, pucPassword, n);
    std::memcpy(pucOut + 20, pucPassword, n);
    CryptUnscrambleBuffer(pucOut + 20, n, pucKey, 20);
}

} // namespace

void LoginCacheCounts(std::uint32_t *pulEntries, std::uint32_t *pulConnections)
{
    plat::CsGuard g(gcsDictionaries);
    *pulEntries = std::uint32_t(glEntries.size());
    *pulConnections = 0;
    for (const DICTIONARY_LOGIN_ENTRY &d : glEntries) *pulConnections += d.ulConnections;
}

void LoginEndDictionaryUse(std::uint32_t ulSlot)
{
    USER_ENTRY *pu = UserEntry(ulSlot);
    if (!pu) return;
    // A slot that holds no entry has nothing to give back: its release may
    // run under the datagram sections (a refused free-table login), which
    // rank after gcsDictionaries.
    if (__atomic_load_n(&pu->pvDictionaryRecord, __ATOMIC_ACQUIRE) == nullptr) {
        explicit_bzero(pu->szPassword, sizeof pu->szPassword);
        pu->ucPasswordLength = 0;
        return;
    }
    plat::CsGuard g(gcsDictionaries);
    DICTIONARY_LOGIN_ENTRY *d = EntryOf(*pu);
    __atomic_store_n(&pu->pvDictionaryRecord, nullptr, __ATOMIC_RELEASE);
    if (ulSlot < gaulLoginIds.size()) gaulLoginIds[ulSlot] = 0;
    explicit_bzero(pu->szPassword, sizeof pu->szPassword);
    pu->ucPasswordLength = 0;
    if (!d) return;
    if (d->ulConnections > 0) --d->ulConnections;
    else LOG_ERROR(ERR_NEGATIVE_COUNT, ulSlot, "dictionary logins");
    // An entry nobody uses is read again at its next use; its users stay
    // cached unless the rules were never read.
    if (d->ulConnections == 0 && d->strPath.empty())
        glEntries.remove_if([d](const DICTIONARY_LOGIN_ENTRY &x) { return &x == d; });
}

INTERNAL_ERROR LoginStartDictionaryLogin(std::uint32_t ulSlot, std::uint8_t *pucRecord, const char *pszAddress)
{
    USER_ENTRY &u = gpstUserTable[ulSlot];
    {
        plat::CsGuard g(gcsUserCounts);
        std::memset(u.szDictUser, 0, sizeof u.szDictUser);
        std::memcpy(u.szDictUser, pucRecord + kRecDictUser, std::min<std::size_t>(50, USER_DICT_USER_SIZE - 1));
    }
    char acLocal[TBL_MAX_PATH + 1] = {};
    std::memcpy(acLocal, u.szConnectPath, strnlen(u.szConnectPath, TBL_MAX_PATH));
    if (TblResolvePath(acLocal) != 0) {
        LOG_ERROR(DD_ERR_CANNOT_AUTHENTICATE, ulSlot, u.szConnectPath);
        if (pszAddress) LOG_ERROR(DD_ERR_CANNOT_AUTHENTICATE, ulSlot, pszAddress);
        return DD_ERR_CANNOT_AUTHENTICATE;
    }
    const bool fAnonymous = u.szDictUser[0] == '\0';
    bool fFirst = false, fCached = fAnonymous, fLoaded = false, fRefused = false;
    DICTIONARY_LOGIN_ENTRY *d = nullptr;
    {
        plat::CsGuard g(gcsDictionaries);
        for (DICTIONARY_LOGIN_ENTRY &x : glEntries)
            if (strcasecmp(x.strKey.c_str(), acLocal) == 0) d = &x;
        if (!d) {
            glEntries.emplace_back();
            d = &glEntries.back();
            d->strKey = acLocal;
        }
        fFirst = d->ulConnections == 0;
        ++d->ulConnections;
        __atomic_store_n(&u.pvDictionaryRecord, static_cast<void *>(d), __ATOMIC_RELEASE);
        fLoaded = !d->strPath.empty();
        if (!fAnonymous) fCached = FindUser(*d, u.szDictUser) != nullptr;
        fRefused = u.ucInternet && fLoaded && !d->fInternet;
    }
    auto fail = [&](INTERNAL_ERROR r) {
        DdDisconnectUser(ulSlot);
        LoginEndDictionaryUse(ulSlot);
        return r;
    };
    if (fRefused) {
        LogRefusal(DD_ERR_INTERNET_REFUSED, ulSlot, u, pszAddress);
        return fail(DD_ERR_INTERNET_REFUSED);
    }
    u.ulDictConnection = DD_CONNECTION_PENDING;
    if (fFirst || !fCached || !fLoaded) {
        if (INTERNAL_ERROR r = DdConnectUser(ulSlot)) {
            if (r == DD_ERR_CANNOT_AUTHENTICATE && pszAddress) LOG_ERROR(r, ulSlot, pszAddress);
            return fail(r);
        }
    }
    CDICTIONARY *pd = DdDictionaryOf(u.ulDictConnection);
    if (fFirst || !fLoaded) {
        DICTIONARY_LOGIN_ENTRY stRules;
        bool fDropped = false;
        std::uint32_t e = pd ? FollowSessionToken(*pd, *d, false, !fFirst, &fDropped) : 5125;
        if (fDropped && !fAnonymous) fCached = false;
        if (!e) e = ReadRules(*pd, stRules);
        if (e) {
            INTERNAL_ERROR r = ErrMake(ERR_CLASS_CLIENT_API, e);
            DdRelayApiError(ulSlot, &r);
            LOG_ERROR(r, ulSlot, u.szConnectPath);
            return fail(r);
        }
        plat::CsGuard g(gcsDictionaries);
        d->strPath = acLocal;
        d->fAnonymous = stRules.fAnonymous;
        d->fInternet = stRules.fInternet;
        d->usSecurity = stRules.usSecurity;
        d->usMaxFailed = stRules.usMaxFailed;
        d->fLoginsDisabled = stRules.fLoginsDisabled;
        d->strDisabledText = stRules.strDisabledText;
    }
    bool fInternet, fAllowAnonymous;
    std::uint16_t usSecurity;
    {
        plat::CsGuard g(gcsDictionaries);
        fInternet = d->fInternet;
        fAllowAnonymous = d->fAnonymous;
        usSecurity = d->usSecurity;
    }
    if (u.ucInternet && !(fInternet && (!fAnonymous || usSecurity == 0))) {
        LogRefusal(DD_ERR_INTERNET_REFUSED, ulSlot, u, pszAddress);
        return fail(DD_ERR_INTERNET_REFUSED);
    }
    std::uint8_t *pucBlock = reinterpret_cast<std::uint8_t *>(u.szPassword);
    if (fAnonymous) {
        if (!fAllowAnonymous) {
            LOG_ERROR(DD_ERR_CANNOT_AUTHENTICATE, ulSlot, "Anonymous");
            if (pszAddress) LOG_ERROR(DD_ERR_CANNOT_AUTHENTICATE, ulSlot, pszAddress);
            return fail(DD_ERR_CANNOT_AUTHENTICATE);
        }
        if (INTERNAL_ERROR r = CryptRandomBytes(pucBlock, 20)) return fail(r);
        u.ucPasswordLength = 0;
    } else {
        bool fUserInternet = false, fDisabled = false;
        if (!fCached) {
            std::uint32_t e = 0;
            fUserInternet = Flag16(*pd, kUserInternet, true, u.szDictUser, &e) != 0;
            if (!e && !IsAdministratorName(u.szDictUser)) fDisabled = Flag16(*pd, kUserDisabled, true, u.szDictUser, &e) != 0;
            std::uint16_t n = DD_KEY_BLOCK_SIZE;
            if (!e) e = pd->GetUserProperty(u.szDictUser, kUserBlock, pucBlock, &n);
            if (!e && (n < 40 || n > DD_KEY_BLOCK_SIZE)) e = JexSetLastError(5097, nullptr);
            if (e == 5132 || e == 5138 || e == 5097) {
                LogRefusal(DD_ERR_CANNOT_AUTHENTICATE, ulSlot, u, pszAddress);
                return fail(DD_ERR_CANNOT_AUTHENTICATE);
            }
            if (e) {
                INTERNAL_ERROR r = e;
                DdRelayApiError(ulSlot, &r);
                LOG_ERROR(r, ulSlot, u.szDictUser);
                return fail(r);
            }
            plat::CsGuard g(gcsDictionaries);
            DICTIONARY_USER_NODE *pn = FindUser(*d, u.szDictUser);
            if (!pn) {
                d->users.emplace_back();
                pn = &d->users.back();
                pn->strName = u.szDictUser;
                pn->ulLoginId = ++d->ulNextLoginId;
                std::memcpy(pn->aucBlock, pucBlock, n);
                pn->usBlockLength = n;
                pn->fInternet = fUserInternet;
                pn->fDisabled = fDisabled;
            }
        }
        bool fFound = false;
        {
            plat::CsGuard g(gcsDictionaries);
            if (DICTIONARY_USER_NODE *pn = FindUser(*d, u.szDictUser)) {
                fFound = true;
                std::memcpy(pucBlock, pn->aucBlock, pn->usBlockLength);
                u.ucPasswordLength = std::uint8_t(pn->usBlockLength - 40);
                LoginIdOf(ulSlot) = pn->ulLoginId;
                fUserInternet = pn->fInternet;
                fDisabled = pn->fDisabled;
            }
        }
        if (!fFound) return fail(DD_ERR_CANNOT_AUTHENTICATE);
        if (u.ucInternet && !fUserInternet) {
            LogRefusal(DD_ERR_INTERNET_REFUSED, ulSlot, u, pszAddress);
            return fail(DD_ERR_INTERNET_REFUSED);
        }
        if (fDisabled) {
            LOG_ERROR(DD_ERR_LOGIN_DISABLED, ulSlot, u.szDictUser);
            return fail(DD_ERR_LOGIN_DISABLED);
        }
    }
    if (INTERNAL_ERROR r = CryptRandomBytes(u.aucLoginChallenge, USER_CHALLENGE_SIZE)) return fail(r);
    for (std::size_t i = 0; i < 20; ++i) pucRecord[kRecNonce + i] = std::uint8_t(pucRecord[kRecNonce + i] + 1);
    SetPartial(ulSlot, 0);
    return 0;
}

void LoginBuildKeyBlock(std::uint32_t ulSlot, const std::uint8_t *pucRecord, std::uint8_t *pucOut)
{
    const USER_ENTRY &u = gpstUserTable[ulSlot];
    const auto *pucBlock = reinterpret_cast<const std::uint8_t *>(u.szPassword);
    const std::uint32_t n = u.ucPasswordLength;
    std::memcpy(pucOut, pucRecord + kRecNonce, 20);
    std::memcpy(pucOut + 20, u.aucLoginChallenge, 20);
    if (n) CryptScrambleBuffer(pucOut + 20, 20, pucBlock + 20, n);
    std::memcpy(pucOut + 40, pucBlock, 20);
    CryptUnscrambleBuffer(pucOut, DD_KEY_BLOCK_SIZE, pucRecord + kRecNonce, 20);
}

// ---- set commands 30, 31, 37, 38 -------------------------------------------------------------

namespace {

// A rule of set command 30 into the entry (under gcsDictionaries).
void ApplyRule(DICTIONARY_LOGIN_ENTRY &d, std::uint16_t usValue, std::uint16_t usNumber, const std::string &strText)
{
    switch (usValue) {
    case DD_DB_LOG_IN_REQUIRED: d.fAnonymous = usNumber == 0; break;
    case DD_DB_ENABLE_INTERNET: d.fInternet = usNumber != 0; break;
    case DD_DB_INTERNET_SECURITY_LEVEL: d.usSecurity = usNumber; break;
    case DD_DB_MAX_FAILED_ATTEMPTS: d.usMaxFailed = usNumber; break;
    case DD_DB_LOGINS_DISABLED: d.fLoginsDisabled = usNumber != 0; break;
    case DD_DB_LOGINS_DISABLED_MSG: d.strDisabledText = strText.substr(0, usNumber); break;
    default: break;   // rules the login does not use
    }
}

// The named user of the entry as the dictionary now holds it (read from pd
// with no lock held); a user the dictionary no longer has leaves the entry.
// The entry is the one pfnEntry finds under gcsDictionaries (none: nothing).
template <class FIND>
std::uint32_t RefreshUser(CDICTIONARY &pd, const std::string &strName, FIND pfnEntry)
{
    if (strName.empty()) return 0;
    // The administrator's block and internet access are the database row's;
    // it has no logins switch of its own (the login reads none for it).
    const bool fAdmin = IsAdministratorName(strName.c_str());
    std::uint8_t aucBlock[DD_KEY_BLOCK_SIZE];
    DD_WIPE w{aucBlock, sizeof aucBlock};
    std::uint16_t n = sizeof aucBlock;
    std::uint32_t e = pd.GetUserProperty(strName.c_str(), kUserBlock, aucBlock, &n);
    std::uint32_t eFlags = 0;
    const bool fInternet = e ? false : Flag16(pd, kUserInternet, true, strName.c_str(), &eFlags) != 0;
    const bool fDisabled =
        e || eFlags || fAdmin ? false : Flag16(pd, kUserDisabled, true, strName.c_str(), &eFlags) != 0;
    if (e == 5132) JexClearLastError();
    else if (e || eFlags) return e ? e : eFlags;
    plat::CsGuard g(gcsDictionaries);
    DICTIONARY_LOGIN_ENTRY *d = pfnEntry();
    if (!d) return 0;
    for (auto it = d->users.begin(); it != d->users.end(); ++it) {
        if (strcasecmp(it->strName.c_str(), strName.c_str()) != 0) continue;
        if (e == 5132 || n < 40 || n > DD_KEY_BLOCK_SIZE) {
            // Logins in progress hold the login id only, which no longer matches.
            d->users.erase(it);
        } else {
            std::memcpy(it->aucBlock, aucBlock, n);
            it->usBlockLength = n;
            it->fInternet = fInternet;
            it->fDisabled = fDisabled;
            it->ulLoginId = ++d->ulNextLoginId;
        }
        break;
    }
    return 0;
}

} // namespace

INTERNAL_ERROR LoginSetDictionaryCache(std::uint32_t c, std::uint8_t ucSub, std::uint16_t usValue, std::uint16_t usNumber,
                                       const std::uint8_t *pucData, std::uint32_t ulData)
{
    USER_ENTRY &u = gpstUserTable[c];
    CDICTIONARY *pd = DdDictionaryOf(u.ulDictConnection);
    if (!u.pvDictionaryRecord || !pd) {
        LOG_ERROR(ERR_BAD_USER_ID, c, "no dictionary login");
        return ERR_BAD_USER_ID;
    }
    const bool fAdmin = IsAdministratorName(u.szDictUser);
    const bool fObjectValue = usValue == 1101 || usValue == 6902 || usValue == 6908 || usValue == 6935;
    if (!fAdmin && !fObjectValue) {
        LOG_ERROR(ERR_BAD_USER_ID, c, "dictionary cache value");
        return ERR_BAD_USER_ID;
    }
    if (ucSub == 30) {
        std::string strText(reinterpret_cast<const char *>(pucData), pucData ? strnlen(reinterpret_cast<const char *>(pucData), ulData) : 0);
        plat::CsGuard g(gcsDictionaries);
        ApplyRule(*EntryOf(u), usValue, usNumber, strText);
        return 0;
    }
    // 31: the named user as the dictionary now holds it. The cache never
    // takes a block or a flag from the client.
    if (usNumber > ulData) {
        LOG_ERROR(ERR_BAD_COMMAND_VALUE, c, "dictionary cache payload");
        return ERR_BAD_COMMAND_VALUE;
    }
    const std::string strName(reinterpret_cast<const char *>(pucData), pucData ? strnlen(reinterpret_cast<const char *>(pucData), ulData) : 0);
    if (usValue == 1101 && !fAdmin && strcasecmp(strName.c_str(), u.szDictUser) != 0) {
        LOG_ERROR(ERR_BAD_USER_ID, c, "another user's password");
        return ERR_BAD_USER_ID;
    }
    if (const std::uint32_t e = RefreshUser(*pd, strName, [&u] { return EntryOf(u); })) {
        INTERNAL_ERROR r = e;
        DdRelayApiError(c, &r);
        return r;
    }
    return 0;
}

std::uint32_t LoginCacheFollowChange(CDICTIONARY &d, std::uint16_t usCode, std::uint16_t usValue, const char *pszText,
                                     const char *pszUser)
{
    const std::string strKey = d.NormalPath();
    if (strKey.empty()) return 0;
    auto entry = [&strKey]() -> DICTIONARY_LOGIN_ENTRY * {
        for (DICTIONARY_LOGIN_ENTRY &x : glEntries)
            if (strcasecmp(x.strKey.c_str(), strKey.c_str()) == 0) return &x;
        return nullptr;
    };
    if (usCode == 1101 || usCode == 6902 || usCode == 6908 || usCode == 6935)
        return RefreshUser(d, pszUser ? pszUser : "", entry);
    plat::CsGuard g(gcsDictionaries);
    if (DICTIONARY_LOGIN_ENTRY *x = entry()) ApplyRule(*x, usCode, usValue, pszText ? pszText : "");
    return 0;
}

void LoginDescrambleData(std::uint32_t ulConnection, std::uint8_t *pucData, std::uint32_t ulLength)
{
    const USER_ENTRY &u = gpstUserTable[ulConnection];
    if (u.ucEncryptionRequested) CryptScrambleBuffer(pucData, ulLength, u.aucSessionValue, USER_SESSION_VALUE_SIZE);
    else CryptScrambleFixedKey(pucData, ulLength, ulLength);
}

namespace {

constexpr std::uint32_t kLinkPasswordField = 21;
constexpr std::uint32_t kLinkTwoPaths = 0x01000000u;

// The texts of a link's creation, each NUL-terminated inside the data.
struct LINK_TEXTS {
    const char *pszAlias = nullptr, *pszPath = nullptr, *pszUser = nullptr, *pszPassword = nullptr;
    std::uint32_t ulOptions = 0;
};

// Clients above level 19: u32 options, alias, path (a second path behind
// it with option 0x01000000), user, 21-byte password field ending the data.
// Older clients: alias, path, user, the password field, u32 options last.
bool ParseLinkTexts(char *p, std::uint32_t n, bool bNew, LINK_TEXTS &t)
{
    std::uint32_t at = 0, end = n;
    if (bNew) {
        if (n < 4) return false;
        t.ulOptions = plat::GetU32(reinterpret_cast<std::uint8_t *>(p));
        at = 4;
    } else {
        if (n < 4) return false;
        end = n - 4;
        t.ulOptions = plat::GetU32(reinterpret_cast<std::uint8_t *>(p + end));
    }
    if (end < at + kLinkPasswordField) return false;
    const std::uint32_t ulTexts = end - kLinkPasswordField;
    auto take = [&](const char **ppsz) {
        const void *z = at < ulTexts ? std::memchr(p + at, 0, ulTexts - at) : nullptr;
        if (!z) return false;
        *ppsz = p + at;
        at = std::uint32_t(static_cast<const char *>(z) - p) + 1;
        return true;
    };
    const char *pszSecond = nullptr;
    if (!take(&t.pszAlias) || !take(&t.pszPath)) return false;
    if (bNew && (t.ulOptions & kLinkTwoPaths) && !take(&pszSecond)) return false;
    if (!take(&t.pszUser) || at != ulTexts) return false;
    t.pszPassword = p + ulTexts;
    return std::memchr(t.pszPassword, 0, kLinkPasswordField) != nullptr;
}

} // namespace

INTERNAL_ERROR LoginDictionaryLink(std::uint32_t c, std::uint8_t ucSub, std::uint16_t usValue, std::uint8_t *pucData,
                                   std::uint32_t ulData)
{
    USER_ENTRY &u = gpstUserTable[c];
    if (!LiveHandle(u.ulDictConnection)) {
        LOG_ERROR(ERR_BAD_COMMAND_VALUE, c, "no dictionary connection");
        return ERR_BAD_COMMAND_VALUE;
    }
    if (INTERNAL_ERROR r = DdApplyUserSettings(c)) return r;
    // Level 20 and later: the link objects; older clients only open and
    // close a link for their connection.
    const bool bNew = u.usClientProtocol > 19;
    const std::uint32_t h = u.ulDictConnection;
    std::uint32_t e = 0;
    if (ucSub == 37) {
        std::vector<char> v(ulData);
        if (ulData) std::memcpy(v.data(), pucData, ulData);
        DD_WIPE w{v.data(), v.size()};
        LoginDescrambleData(c, reinterpret_cast<std::uint8_t *>(v.data()), std::uint32_t(v.size()));
        LINK_TEXTS t;
        if (!ParseLinkTexts(v.data(), std::uint32_t(v.size()), bNew, t)) {
            LOG_ERROR(ERR_BAD_COMMAND_VALUE, c, "dictionary link data");
            return ERR_BAD_COMMAND_VALUE;
        }
        const char *pszUser = *t.pszUser ? t.pszUser : nullptr;
        const char *pszPassword = *t.pszPassword ? t.pszPassword : nullptr;
        e = bNew ? JexDDCreateLink(h, t.pszAlias, t.pszPath, pszUser, pszPassword, t.ulOptions)
                 : JexDDCreateLink(h, t.pszAlias, t.pszPath, pszUser, pszPassword, t.ulOptions & ~0x1u);
    } else {
        const char *pszAlias = pucData ? reinterpret_cast<const char *>(pucData) : "";
        e = bNew ? JexDDDropLink(h, pszAlias, usValue) : JexDDDropLink(h, pszAlias, 0);
    }
    if (!e) return 0;
    INTERNAL_ERROR r = e;
    DdRelayApiError(c, &r);
    LOG_ERROR(r, c, ucSub == 37 ? "dictionary link creation" : "dictionary link drop");
    return r;
}

// ---- request 93 ---------------------------------------------------------------------------

namespace {

// The raised challenge is proved; the key is renewed in the cache and the
// dictionary connection loads the dictionary key. 0 or the refusal.
INTERNAL_ERROR CompleteLogin(std::uint32_t c, USER_ENTRY &u, const std::uint8_t *pucBefore)
{
    auto *pucBlock = reinterpret_cast<std::uint8_t *>(u.szPassword);
    const std::uint32_t n = u.ucPasswordLength;
    const bool fAnonymous = u.szDictUser[0] == '\0';
    DICTIONARY_LOGIN_ENTRY *d = EntryOf(u);
    bool fOpened = false;
    if (u.ulDictConnection == DD_CONNECTION_PENDING || u.ulDictConnection == 0) {
        u.ulDictConnection = DD_CONNECTION_PENDING;
        if (INTERNAL_ERROR r = DdConnectUser(c)) return r;
        fOpened = true;
    }
    if (fAnonymous) {
        bool fAllowed;
        {
            plat::CsGuard g(gcsDictionaries);
            fAllowed = d && d->fAnonymous;
        }
        if (!fAllowed) {
            LOG_ERROR(DD_ERR_CANNOT_AUTHENTICATE, c, "Anonymous");
            return DD_ERR_CANNOT_AUTHENTICATE;
        }
        // The anonymous user's block read loads the dictionary's key for
        // anonymous logins into the connection's dictionary; the block
        // itself (the key in the clear) is not kept.
        std::uint8_t aucAnonymous[DD_KEY_BLOCK_SIZE];
        DD_WIPE w{aucAnonymous, sizeof aucAnonymous};
        std::uint16_t nBlock = sizeof aucAnonymous;
        CDICTIONARY *pd = DdDictionaryOf(u.ulDictConnection);
        const std::uint32_t e = pd ? pd->GetUserProperty("", kUserBlock, aucAnonymous, &nBlock) : 5125;
        if (e) {
            INTERNAL_ERROR r = e;
            DdRelayApiError(c, &r);
            LOG_ERROR(r, c, "Anonymous");
            return DD_ERR_CANNOT_AUTHENTICATE;
        }
        return 0;
    }
    // A new key for the next login of this user.
    std::uint8_t aucNew[20], aucForm[40];
    DD_WIPE w1{aucNew, sizeof aucNew}, w2{aucForm, sizeof aucForm};
    if (INTERNAL_ERROR r = CryptRandomBytes(aucNew, sizeof aucNew)) return r;
    CheckForm(aucNew, pucBlock + 20, n, aucForm);
    {
        plat::CsGuard g(gcsDictionaries);
        DICTIONARY_USER_NODE *pn = d ? FindUser(*d, u.szDictUser) : nullptr;
        if (!pn || pn->ulLoginId != LoginIdOf(c)) {
            LOG_ERROR(DD_ERR_CANNOT_AUTHENTICATE, c, u.szDictUser);
            return DD_ERR_CANNOT_AUTHENTICATE;
        }
        if (pn->usBlockLength >= 40 + n && std::memcmp(pn->aucBlock, pucBefore, 20 + n) == 0)
            std::memcpy(pn->aucBlock, aucForm, 20 + n);
        if (u.ucInternet) pn->usFailed = 0;
    }
    // The dictionary connection loads the dictionary key: the password
    // scrambled with the key, then the key.
    std::uint8_t aucValue[40];
    DD_WIPE w3{aucValue, sizeof aucValue};
    std::memcpy(aucValue + n, pucBlock + 20 + n, 20);
    CryptScrambleBuffer(aucValue + n, 20, n ? pucBlock + 20 : nullptr, n);
    std::memcpy(aucValue, pucBlock + 20, n);
    CryptUnscrambleBuffer(aucValue, n, aucValue + n, 20);
    CDICTIONARY *pd = DdDictionaryOf(u.ulDictConnection);
    const std::uint32_t e = pd ? pd->SetUserProperty(u.szDictUser, fOpened ? kUserKeyFirst : kUserKeyLater, aucValue,
                                                    std::uint16_t(n + 20))
                               : 5125;
    if (e) {
        INTERNAL_ERROR r = e;
        DdRelayApiError(c, &r);
        LOG_ERROR(r, c, u.szDictUser);
        return DD_ERR_CANNOT_AUTHENTICATE;
    }
    // The administrator's login renews the dictionary's session token, and
    // the cache keeps the new one. A cache that held an old token drops its
    // users; the administrator has proved the password all the same.
    if (IsAdministratorName(u.szDictUser) && d)
        if (const std::uint32_t e2 = FollowSessionToken(*pd, *d, true, true, nullptr)) {
            INTERNAL_ERROR r = e2;
            DdRelayApiError(c, &r);
            LOG_ERROR(r, c, u.szDictUser);
            return r;
        }
    return 0;
}

// A failed proof over the internet counts against the user; at the
// dictionary's limit the user loses internet access, in the cache and in
// the dictionary.
void CountFailure(std::uint32_t c, USER_ENTRY &u)
{
    if (!u.ucInternet || u.szDictUser[0] == '\0') return;
    bool fLock = false;
    {
        plat::CsGuard g(gcsDictionaries);
        DICTIONARY_LOGIN_ENTRY *d = EntryOf(u);
        DICTIONARY_USER_NODE *pn = d ? FindUser(*d, u.szDictUser) : nullptr;
        if (!pn) return;
        ++pn->usFailed;
        if (d->usMaxFailed != 0 && pn->usFailed >= d->usMaxFailed && pn->fInternet) {
            pn->fInternet = false;
            fLock = true;
        }
    }
    if (!fLock) return;
    if (!DdDictionaryOf(u.ulDictConnection)) {
        u.ulDictConnection = DD_CONNECTION_PENDING;
        if (DdConnectUser(c) != 0) return;
    }
    const std::uint8_t aucOff[2] = {0, 0};
    if (const std::uint32_t e = DdDictionaryOf(u.ulDictConnection)->SetUserProperty(u.szDictUser, kUserInternetLogin, aucOff, 2)) {
        INTERNAL_ERROR r = e;
        DdRelayApiError(c, &r);
        LOG_ERROR(r, c, u.szDictUser);
    }
}

} // namespace

void RddLogin(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const std::uint32_t c = ulConnection;
    USER_ENTRY &u = gpstUserTable[c];
    COMM_ENTRY &e = gpstCommTable[c];
    const std::uint32_t ulOffset = u.ucRestricted ? 12 : 0;
    std::uint32_t ulLength = 0;
    INTERNAL_ERROR r = 0;
    const std::string strAddress = AddressText(c);
    if (u.pvDictionaryRecord && e.lLoginTimeBase == COMM_LOGGED_IN) {
        // Logged in already: refused, and the login, its dictionary
        // connection and an enciphered session's keystream stay as they are
        // (the refusal goes out enciphered like every reply of the session).
        LOG_ERROR(ERR_BAD_REQUEST_CODE, c, "login request on a connection logged in already");
        plat::PutU32(pstHeader->aucBytes, ERR_BAD_REQUEST_CODE);
        u.usReplyHeaderLength = 4;
        u.ulDataLength = 0;
        if (u.ucRestricted && u.ulDataBufferSize >= 12) {
            plat::PutU32(u.pucDataBuffer, 12);
            plat::PutU32(u.pucDataBuffer + 8, ERR_BAD_REQUEST_CODE);
            u.ulDataLength = 12;
        }
        return;
    }
    if (!u.pvDictionaryRecord) {
        r = ERR_BAD_REQUEST_CODE;
        LOG_ERROR(r, c, "login request without a dictionary login");
    } else if (u.ulDataLength < 44 || u.ulDataBufferSize < ulOffset + 46) {
        r = DD_ERR_CANNOT_AUTHENTICATE;
        const std::string strText = "login request data of " + std::to_string(u.ulDataLength) + " bytes";
        LOG_ERROR(r, c, strText.c_str());
    } else {
        if (LiveHandle(u.ulDictConnection)) r = DdApplyUserSettings(c);
    }
    auto *pucBlock = reinterpret_cast<std::uint8_t *>(u.szPassword);
    const std::uint32_t n = u.ucPasswordLength;
    if (r == 0) {
        std::uint8_t aucRequest[44], aucBefore[40];
        DD_WIPE w1{aucRequest, sizeof aucRequest}, w2{aucBefore, sizeof aucBefore};
        std::memcpy(aucRequest, u.pucDataBuffer, 44);
        for (std::uint8_t &b : u.aucLoginChallenge) b = std::uint8_t(b + 1);
        if (n) CryptUnscrambleBuffer(aucRequest, 44, pucBlock + 20, n);
        else CryptUnscrambleBuffer(aucRequest, 44, u.aucLoginChallenge, 20);
        std::uint8_t ucDiffer = 0;
        for (std::size_t i = 0; i < 20; ++i) ucDiffer |= std::uint8_t(aucRequest[4 + i] ^ u.aucLoginChallenge[i]);
        std::memcpy(aucBefore, pucBlock, 20 + n);
        if (ucDiffer == 0) {
            for (std::uint8_t &b : u.aucLoginChallenge) b = std::uint8_t(b + 1);
            if (!CryptCheckChallengeResponse(pucBlock, 20 + n, aucRequest + 24)) {
                r = DD_ERR_CANNOT_AUTHENTICATE;
                LOG_ERROR(r, c, u.szDictUser[0] ? u.szDictUser : "Anonymous");
            } else {
                r = CompleteLogin(c, u, aucBefore);
            }
        } else {
            r = DD_ERR_CANNOT_AUTHENTICATE;
            CountFailure(c, u);
            LogRefusal(r, c, u, strAddress.c_str());
        }
    }
    std::uint8_t *pucReply = u.pucDataBuffer + ulOffset;
    if (r == 0) {
        bool fDisabled = false, fInternetCipher = false;
        std::uint16_t usSecurity = 0;
        std::string strText;
        {
            plat::CsGuard g(gcsDictionaries);
            if (DICTIONARY_LOGIN_ENTRY *d = EntryOf(u)) {
                fDisabled = d->fLoginsDisabled && !IsAdministratorName(u.szDictUser);
                strText = d->strDisabledText.substr(0, std::min<std::size_t>(512, u.ulDataBufferSize - ulOffset - 46));
                usSecurity = d->usSecurity;
            }
        }
        fInternetCipher = u.ucInternet != 0;
        if (fDisabled) {
            r = DD_ERR_LOGINS_DISABLED;
            LOG_ERROR(r, c, u.szDictUser);
            std::memset(pucReply + 4, 0, 21);
            std::memcpy(pucReply + 25, strText.c_str(), strText.size() + 1);
            ulLength = std::max<std::uint32_t>(26 + std::uint32_t(strText.size()), u.usClientProtocol >= 20 ? 0 : 45);
        } else {
            ulLength = u.usClientProtocol >= 20 ? 26 : 45;
            std::memset(pucReply + 4, 0, ulLength - 4);
            pucReply[4] = std::uint8_t(fInternetCipher ? usSecurity : 0);
            std::memcpy(pucReply + 5, u.aucLoginChallenge, 20);
            // The table-password value older clients asked for stays on the
            // server: its field is sent empty.
            std::uint8_t aucKey[DD_KEY_BLOCK_SIZE];
            DD_WIPE w{aucKey, sizeof aucKey};
            if (n) {
                std::memcpy(aucKey, pucBlock + 20, n);
                CryptUnscrambleBuffer(aucKey, n, pucBlock, 20);
                CryptUnscrambleBuffer(pucReply, ulLength, aucKey, n);
            } else {
                CryptUnscrambleBuffer(pucReply, ulLength, u.aucLoginChallenge, 20);
            }
            if (fInternetCipher && usSecurity == 2) {
                e.usCipherMode = 2;
                u.ucEncryptionRequested = 1;
                std::memcpy(u.aucSessionValue, pucBlock, USER_SESSION_VALUE_SIZE);
            }
            plat::CsGuard g(gcsUserCounts);
            e.lLoginTimeBase = COMM_LOGGED_IN;
            e.lPartialTime = 0;
            e.ulIdleTicks = 0;
            if (e.ucInternetCounted) {
                e.ucInternetCounted = 0;
                CommReleaseInternetPartial(c);
            }
        }
    }
    if (r != 0 && r != DD_ERR_LOGINS_DISABLED) ulLength = 0;
    if (r != 0 && u.pvDictionaryRecord) {
        DdDisconnectUser(c);
        LoginEndDictionaryUse(c);
        // Still a dictionary login that is not done: nothing but the
        // disconnect is served until the watch dog drops it.
        u.ulDictConnection = DD_CONNECTION_PENDING;
        SetPartial(c, std::int32_t(gstConfigParams.ulPartialConnectionTimeout + 1));
    }
    plat::PutU32(pstHeader->aucBytes, r);
    u.usReplyHeaderLength = 4;
    if (u.ucRestricted) {
        plat::PutU32(u.pucDataBuffer, 12 + ulLength);
        plat::PutU32(u.pucDataBuffer + 8, r);
        u.ulDataLength = 12 + ulLength;
    } else {
        u.ulDataLength = ulLength;
    }
}
