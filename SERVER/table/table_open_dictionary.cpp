// Opens of tables by their dictionary name: request 97 and kind 0 of
// request 87.
//
// Request 97 header: +3 u16 options (bit 0 exclusive, bit 1 the work area's
// option byte), +5 u32 statement (0), +9 u8 locking mode (0: the table
// type's own), +10 u8 lock-sharing value 0 to 2, +11 u8 permissions asked
// (1 read, 2 update, 4 insert, 8 delete). Data: alias[11], the name + NUL.
// Reply header (18): +4 u32 length of the table header, +8 u32 dictionary
// table id, +12 u16 handle, +14 u8 table type (1 NTX, 2 CDX, 3 JXB), +15 u8
// flags (0x01 ANSI, 0x02 the work area enciphers, 0x04 and 0x08 the table's
// option bits 2 and 3), +16 u8 index files opened, +17 u8 permissions
// granted. Reply data: u16 n and n column-rights bytes (n 0: every column
// granted), 21 bytes of table password (scrambled with the session key on
// an enciphered session, else zero: the server holds the key), the path +
// NUL, the table header, u16 slot and u16 order count per index file, the
// primary-key order name + NUL.
//
// Request 87 kind 0 answers its own reply (16 or 14 bytes) with the path +
// NUL, the header, the index entries and a NUL as data.
#include "table/table_open_dictionary.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string.h>

#include "client/error_codes.h"
#include "dictionary/dd_login.h"
#include "dictionary/dd_open_requests.h"
#include "dictionary/dd_rights.h"
#include "index/index_file.h"
#include "jexi.h"
#include "platform/byteorder.h"
#include "platform/file.h"
#include "runtime/alloc.h"
#include "runtime/crypt.h"
#include "runtime/error_log.h"
#include "table/jxb_format.h"
#include "table/table_requests.h"
#include "table/table_tables.h"
#include "table/table_util.h"
#include "table/work_area.h"

namespace {

constexpr std::uint32_t kAliasSize = 11;
constexpr std::size_t kNameMax = 200;
constexpr std::uint32_t kPasswordField = 21;
constexpr std::uint16_t kReservedHandles = 255;

constexpr INTERNAL_ERROR kNoReadRights = ErrServer(7079);
constexpr INTERNAL_ERROR kNoWriteRights = ErrServer(7080);
constexpr INTERNAL_ERROR kNotDirectly = ErrServer(7086);
constexpr INTERNAL_ERROR kNotGranted = ErrServer(7087);
constexpr INTERNAL_ERROR kIdMismatch = ErrServer(7074);

// Table options of the Table row (Info2).
constexpr std::uint32_t kOptionOem = 0x2;
constexpr std::uint32_t kOptionLevel1 = 0x4;
constexpr std::uint32_t kOptionNotDirect = 0x8;

constexpr std::uint8_t kPermRead = 1, kPermUpdate = 2, kPermInsert = 4, kPermDelete = 8, kPermAll = 15;

std::uint8_t Permissions(std::uint32_t ulRights)
{
    std::uint8_t uc = 0;
    if (ulRights & DD_RIGHT_SELECT) uc |= kPermRead;
    if (ulRights & DD_RIGHT_UPDATE) uc |= kPermUpdate;
    if (ulRights & DD_RIGHT_INSERT) uc |= kPermInsert;
    if (ulRights & DD_RIGHT_DELETE) uc |= kPermDelete;
    return uc;
}

// What either request asks for.
struct NAMED_OPEN {
    bool b97 = false;
    std::uint16_t usHandle = 0;
    bool bShared = true;
    bool bReadOnly = false;
    std::uint8_t ucLockingMode = 0;
    std::uint8_t ucOption = 0;
    std::uint8_t ucLockSharing = 0;
    std::uint8_t ucAsked = kPermAll;
    char acAlias[kAliasSize] = {};
    char acName[TBL_MAX_PATH + 1] = {};
};

// What the open gave, for the reply.
struct NAMED_RESULT {
    TBL_DICT_OPEN o;
    DD_TABLE_PLAN plan;
    std::uint8_t ucGranted = 0;
    std::uint8_t ucIndexFiles = 0;
    std::uint32_t ulHeaderAt = 0;   // offset of the table header in the reply data
};

// The request's name: NUL-terminated within the data after the alias,
// 1 to 200 characters.
INTERNAL_ERROR TakeName(std::uint32_t ulConnection, const USER_ENTRY &u, NAMED_OPEN &q)
{
    const std::uint32_t ulLength = u.ulDataLength <= u.ulDataBufferSize ? u.ulDataLength : u.ulDataBufferSize;
    if (!u.pucDataBuffer || ulLength <= kAliasSize) return TblLogged(ERR_BAD_DATA_POINTER, ulConnection);
    std::memcpy(q.acAlias, u.pucDataBuffer, kAliasSize);
    q.acAlias[kAliasSize - 1] = 0;
    const std::uint8_t *p = u.pucDataBuffer + kAliasSize;
    const std::size_t nRoom = ulLength - kAliasSize;
    const void *pNul = std::memchr(p, 0, nRoom);
    if (!pNul) return TblLogged(ERR_BAD_DATA_POINTER, ulConnection);
    const std::size_t n = std::size_t(static_cast<const std::uint8_t *>(pNul) - p);
    if (n < 1 || n > kNameMax) return TblLogged(ERR_BAD_FILE_NAME, ulConnection);
    std::memcpy(q.acName, p, n);
    q.acName[n] = 0;
    return 0;
}

// The rights the user holds against those asked: no read right is 7079.
// Request 97 without the lock-sharing value refuses what is asked and not
// held: 7080 when write rights are asked and none is held, else 7087; with
// it (and for request 87, which asks no single rights) the rights held are
// granted, and an open for writing without any write right is 7080.
INTERNAL_ERROR CheckRights(std::uint32_t ulConnection, const NAMED_OPEN &q, const DD_TABLE_PLAN &p,
                           std::uint8_t *pucGranted)
{
    const std::uint8_t ucHeld = std::uint8_t(kPermAll & ~Permissions(p.ulRightsMissing));
    const std::uint8_t ucAsked = std::uint8_t(q.ucAsked | kPermRead);
    const std::uint8_t ucWrite = kPermUpdate | kPermInsert | kPermDelete;
    if (!(ucHeld & kPermRead)) return TblLogged(kNoReadRights, ulConnection, q.acName);
    const bool bStrict = q.b97 && q.ucLockSharing == 0;
    if (bStrict && (ucAsked & ~ucHeld)) {
        const bool bNoWrite = (ucAsked & ucWrite) && !(ucHeld & ucWrite);
        return TblLogged(bNoWrite ? kNoWriteRights : kNotGranted, ulConnection, q.acName);
    }
    if (!q.b97 && !q.bReadOnly && !(ucHeld & ucWrite)) return TblLogged(kNoWriteRights, ulConnection, q.acName);
    *pucGranted = std::uint8_t(ucAsked & ucHeld);
    return 0;
}

// Opens the dictionary's index files on the new work area and appends
// their entries; for a JXB table first checks that the file belongs to
// this dictionary table.
INTERNAL_ERROR OpenIndexFiles(std::uint32_t ulConnection, std::uint32_t hDictionary, NAMED_RESULT &res,
                              TBL_DICT_OPEN &o, std::uint32_t &ulData)
{
    USER_ENTRY *u = TblUser(ulConnection);
    if (!u) return ERR_BAD_USER_ID;
    if (o.ucKind == 2) {
        const std::uint8_t *h = u->pucDataBuffer + o.ulDataOffset;
        if (o.ulHeaderLength < JXB_HEADER_SIZE || plat::GetU32(h + JXB_OFS_DICTIONARY_ID) != res.plan.ulTableId)
            return TblLogged(kIdMismatch, ulConnection, o.acPath);
    }
    for (const DD_TABLE_PLAN::INDEX_FILE &f : res.plan.indexes) {
        char acPath[TBL_MAX_PATH + 1] = {};
        if (f.strPath.size() > TBL_MAX_PATH) return TblLogged(ERR_BAD_FILE_NAME, ulConnection, f.strPath.c_str());
        std::memcpy(acPath, f.strPath.data(), f.strPath.size());
        if (INTERNAL_ERROR e = TblResolvePath(acPath)) return TblLogged(e, ulConnection, f.strPath.c_str());
        std::int16_t sSlot = -1;
        std::uint16_t usTags = 0;
        INTERNAL_ERROR e = IndexOpen(acPath, ulConnection, o.usHandle, f.ucKind, o.bShared, false, &sSlot, &usTags);
        if ((e & 0xFFFF) == 7041 && res.plan.bAutoCreate && DdAutoCreate(ulConnection, hDictionary, res.plan, f.strName.c_str()) == 0)
            e = IndexOpen(acPath, ulConnection, o.usHandle, f.ucKind, o.bShared, false, &sSlot, &usTags);
        if (e) return e;
        if (u->ulDataBufferSize - ulData < 4) return TblLogged(ERR_NO_MEMORY, ulConnection, acPath);
        plat::PutU16(u->pucDataBuffer + ulData, std::uint16_t(sSlot));
        plat::PutU16(u->pucDataBuffer + ulData + 2, usTags);
        ulData += 4;
        ++res.ucIndexFiles;
    }
    return 0;
}

// The dictionary path both requests share, up to an open work area with its
// header and index entries in the reply data. Request 97 keeps the column
// rights and the password field before the path.
INTERNAL_ERROR OpenNamed(std::uint32_t ulConnection, std::uint32_t hDictionary, USER_ENTRY &u, NAMED_OPEN &q,
                         NAMED_RESULT &res)
{
    if (INTERNAL_ERROR e = DdApplyUserSettings(ulConnection)) return e;
    JexClearLastError();
    u.szApiErrorText[0] = '\0';
    DD_TABLE_PLAN &p = res.plan;
    p.strName = q.acName;
    if (INTERNAL_ERROR e = DdPlanTableOpen(ulConnection, hDictionary, p)) return e;
    if (INTERNAL_ERROR e = CheckRights(ulConnection, q, p, &res.ucGranted)) return e;
    if ((p.ulFlags & kOptionNotDirect) && q.ucLockSharing == 0) return TblLogged(kNotDirectly, ulConnection, q.acName);
    // Views are SQL statements: they open through the SQL engine.
    if (p.usType < 1 || p.usType > 3) return TblLogged(ERR_BAD_TABLE_TYPE, ulConnection, q.acName);
    if (p.strPath.empty() || p.strPath.size() > 259) return TblLogged(ERR_BAD_FILE_NAME, ulConnection, q.acName);
    const std::uint32_t ulBefore = q.b97 ? 2 + std::uint32_t(p.columns.size()) + kPasswordField : 0;

    TBL_DICT_OPEN &o = res.o;
    o.usGivenHandle = q.usHandle;
    o.bShared = q.bShared;
    o.bReadOnly = q.bReadOnly;
    // The work area cannot tell one change from another: it makes changes
    // only for an open that asked for one by a user who may make every kind.
    // (An open asking for inserts alone, as the SQL engine's does, is no
    // less a writer than one asking for all.)
    const std::uint8_t ucWrite = kPermUpdate | kPermInsert | kPermDelete;
    const std::uint8_t ucHeld = std::uint8_t(kPermAll & ~Permissions(p.ulRightsMissing));
    o.bWorkAreaReadOnly = !(res.ucGranted & ucWrite) || (ucHeld & ucWrite) != ucWrite;
    o.ucKind = p.usType == 3 ? 2 : 1;
    o.ucLockingMode = q.ucLockingMode ? q.ucLockingMode : p.usType == 1 ? 2 : p.usType == 2 ? 3 : 1;
    o.ucOption = q.ucOption;
    o.bAnsi = o.ucKind == 2 || !(p.ulFlags & kOptionOem);
    o.ucLockSharing = q.ucLockSharing;
    o.ucPermissions = res.ucGranted;
    std::memcpy(o.acAlias, q.acAlias, kAliasSize);
    std::memcpy(o.acPath, p.strPath.data(), p.strPath.size());
    std::memcpy(o.acPassword, p.acPassword, sizeof o.acPassword);
    o.ulDictionaryTableId = p.ulTableId;
    o.ulTriggerFlags = p.ulTriggerKinds;
    o.ulTriggerOptions = p.ulTriggerOptions;
    res.ulHeaderAt = ulBefore + std::uint32_t(p.strPath.size()) + 1;
    o.ulDataOffset = res.ulHeaderAt;
    o.ulDataRoom = std::uint32_t(4 * p.indexes.size() + p.strPrimaryKey.size() + 2);
    o.fnAfterHeader = [&](TBL_DICT_OPEN &x, std::uint32_t &ulData) {
        return OpenIndexFiles(ulConnection, hDictionary, res, x, ulData);
    };
    const std::string strPath = p.strPath;
    // A missing index file is made again before the table opens here: its
    // build needs the table to itself, which this open would take away.
    if (p.bAutoCreate)
        for (const DD_TABLE_PLAN::INDEX_FILE &f : p.indexes) {
            char acIndex[TBL_MAX_PATH + 1] = {};
            if (f.strPath.size() > TBL_MAX_PATH) continue;
            std::memcpy(acIndex, f.strPath.data(), f.strPath.size());
            plat::PathStatus st;
            if (TblResolvePath(acIndex) == 0 && !plat::GetPathStatus(acIndex, &st))
                DdAutoCreate(ulConnection, hDictionary, p, f.strName.c_str());
        }
    INTERNAL_ERROR e = TblOpenDictionaryTable(ulConnection, o);
    if ((e & 0xFFFF) == 7041 && p.bAutoCreate && DdAutoCreate(ulConnection, hDictionary, p, nullptr) == 0) {
        res.ucIndexFiles = 0;
        std::memset(o.acPath, 0, sizeof o.acPath);
        std::memcpy(o.acPath, strPath.data(), strPath.size());
        std::memcpy(o.acPassword, p.acPassword, sizeof o.acPassword);
        e = TblOpenDictionaryTable(ulConnection, o);
    }
    explicit_bzero(o.acPassword, sizeof o.acPassword);
    if (e) return e;
    // The work area keeps the columns the user may not read (the
    // expression compiler refuses them).
    WORK_AREA &w = gpstWorkAreaTable[o.ulWorkArea];
    const OPEN_TABLE &t = gpstFileTable[o.ulTable];
    if (!p.columns.empty() && t.usNumFields) {
        delete[] w.pucColumnRights;
        w.pucColumnRights = new std::uint8_t[t.usNumFields];
        for (std::uint16_t i = 0; i < t.usNumFields; ++i) w.pucColumnRights[i] = i < p.columns.size() ? p.columns[i] : 0;
    }
    // A table in a referential-integrity rule joins its set-up at the first write.
    if (p.ulGraph) w.ulLinkedWorkArea = 0xFFFFFFFFu;
    std::memcpy(u.pucDataBuffer + ulBefore, strPath.c_str(), strPath.size() + 1);
    return 0;
}

// The 21 bytes of the table password in the reply of request 97, for the
// client that deciphers the records: scrambled with the session key on an
// enciphered session, else with the user's dictionary password, which both
// ends know and the wire never carries. A user without a password (the
// anonymous user) gets zeros: a built-in key would send it in the clear.
void PutPassword(const USER_ENTRY &u, const DD_TABLE_PLAN &p, bool bEncryptOn, std::uint8_t *pucOut)
{
    std::memset(pucOut, 0, kPasswordField);
    if (!bEncryptOn || !p.acPassword[0]) return;
    const std::uint32_t n = u.ucPasswordLength;
    if (!u.ucEncryptionRequested && (n == 0 || n > 20)) return;
    std::memcpy(pucOut, p.acPassword, strnlen(p.acPassword, kPasswordField - 1));
    if (u.ucEncryptionRequested) {
        CryptScrambleBuffer(pucOut, kPasswordField, u.aucSessionValue, USER_SESSION_VALUE_SIZE);
        return;
    }
    // The key block holds the 20-byte key and the password scrambled with
    // it, as the login left them.
    std::uint8_t aucKey[20];
    const auto *pucBlock = reinterpret_cast<const std::uint8_t *>(u.szPassword);
    std::memcpy(aucKey, pucBlock + 20, n);
    CryptUnscrambleBuffer(aucKey, n, pucBlock, 20);
    CryptScrambleBuffer(pucOut, kPasswordField, aucKey, n);
    explicit_bzero(aucKey, sizeof aucKey);
}

void AnswerStatus(USER_ENTRY &u, REQUEST_HEADER *pstHeader, INTERNAL_ERROR e)
{
    plat::PutU32(pstHeader->aucBytes + RPH_STATUS, e);
    u.usReplyHeaderLength = 4;
    u.ulDataLength = 0;
}

} // namespace

void RddOpenDatabaseTable(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *pu = TblUser(ulConnection);
    if (!pu) return;
    USER_ENTRY &u = *pu;
    TblInstallCharsetResolver();
    const std::uint8_t *h = pstHeader->aucBytes;
    NAMED_OPEN q;
    q.b97 = true;
    const std::uint16_t usOptions = plat::GetU16(h + 3);
    const std::uint32_t ulStatement = plat::GetU32(h + 5);
    q.bShared = (usOptions & 0x01) == 0;
    q.ucOption = (usOptions & 0x02) ? 1 : 0;
    q.ucLockingMode = h[9];
    q.ucLockSharing = h[10];
    q.ucAsked = h[11];
    NAMED_RESULT res;
    INTERNAL_ERROR e = 0;
    // Every table of this request belongs to a data dictionary.
    const std::uint32_t hDictionary = DdOpenConnectionFor(ulConnection);
    if (!hDictionary) e = TblLogged(ERR_BAD_TABLE_TYPE, ulConnection, "no data dictionary");
    else if (q.ucAsked > kPermAll || q.ucLockSharing > 2) e = TblLogged(ERR_BAD_COMMAND_VALUE, ulConnection);
    else if (q.ucLockingMode > 4) e = TblLogged(ERR_BAD_LOCKING_MODE, ulConnection);
    else if (ulStatement != 0) e = TblLogged(ERR_BAD_QUERY_TABLE, ulConnection);
    if (!e) e = TakeName(ulConnection, u, q);
    if (!e && q.ucAsked == 0) q.ucAsked = kPermRead;
    if (!e) e = OpenNamed(ulConnection, hDictionary, u, q, res);
    if (!e) {
        std::uint8_t *d = u.pucDataBuffer;
        const std::uint16_t usColumns = std::uint16_t(res.plan.columns.size());
        plat::PutU16(d, usColumns);
        if (usColumns) std::memcpy(d + 2, res.plan.columns.data(), usColumns);
        PutPassword(u, res.plan, res.o.bEncryptOn, d + 2 + usColumns);
        std::uint32_t &ulData = res.o.ulDataLength;
        std::memcpy(d + ulData, res.plan.strPrimaryKey.c_str(), res.plan.strPrimaryKey.size() + 1);
        ulData += std::uint32_t(res.plan.strPrimaryKey.size()) + 1;
    }
    if (e) {
        AnswerStatus(u, pstHeader, e);
        return;
    }
    const WORK_AREA &w = gpstWorkAreaTable[res.o.ulWorkArea];
    std::uint8_t *hr = pstHeader->aucBytes;
    std::memset(hr, 0, 18);
    plat::PutU32(hr + 4, res.o.ulHeaderLength);
    plat::PutU32(hr + 8, res.plan.ulTableId);
    plat::PutU16(hr + 12, res.o.usHandle);
    hr[14] = std::uint8_t(res.plan.usType);
    hr[15] = std::uint8_t((w.ucAnsi ? 0x01 : 0) | (res.o.bEncryptOn ? 0x02 : 0) |
                          ((res.plan.ulFlags & kOptionLevel1) ? 0x04 : 0) | ((res.plan.ulFlags & kOptionNotDirect) ? 0x08 : 0));
    hr[16] = res.ucIndexFiles;
    hr[17] = res.ucGranted;
    u.usReplyHeaderLength = 18;
    u.ulDataLength = res.o.ulDataLength;
}

void TblOpenNamedTable(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *pu = TblUser(ulConnection);
    if (!pu) return;
    USER_ENTRY &u = *pu;
    TblInstallCharsetResolver();
    const std::uint8_t *h = pstHeader->aucBytes;
    NAMED_OPEN q;
    q.usHandle = plat::GetU16(h + 1);
    const std::uint16_t usShared = plat::GetU16(h + 3);
    const std::uint16_t usReadOnly = plat::GetU16(h + 5);
    q.ucLockingMode = h[7];
    q.ucOption = h[8];
    const std::uint32_t ulStatement = plat::GetU32(h + 12);
    q.ucLockSharing = h[16];
    NAMED_RESULT res;
    INTERNAL_ERROR e = 0;
    const std::uint32_t hDictionary = DdOpenConnectionFor(ulConnection);
    if (!hDictionary) e = TblLogged(ERR_BAD_TABLE_TYPE, ulConnection, "no data dictionary");
    else if (usShared > 1 || usReadOnly > 1) e = TblLogged(ERR_BAD_FLAGS, ulConnection);
    else if (q.ucLockingMode < 1 || q.ucLockingMode > 4) e = TblLogged(ERR_BAD_LOCKING_MODE, ulConnection);
    else if (ulStatement != 0) e = TblLogged(ERR_BAD_QUERY_TABLE, ulConnection);
    else if (q.usHandle > kReservedHandles) e = TblLogged(ERR_BAD_WORK_AREA, ulConnection);
    q.bShared = usShared == 1;
    q.bReadOnly = usReadOnly == 1;
    q.ucAsked = q.bReadOnly ? kPermRead : kPermAll;
    if (!e) e = TakeName(ulConnection, u, q);
    if (!e) e = OpenNamed(ulConnection, hDictionary, u, q, res);
    if (e) {
        AnswerStatus(u, pstHeader, e);
        return;
    }
    std::uint32_t ulData = res.o.ulDataLength;
    u.pucDataBuffer[ulData++] = 0;   // room was kept for it
    const WORK_AREA &w = gpstWorkAreaTable[res.o.ulWorkArea];
    std::uint8_t *hr = pstHeader->aucBytes;
    std::memset(hr, 0, 16);
    plat::PutU16(hr + 4, std::uint16_t(res.ulHeaderAt));
    hr[6] = std::uint8_t(res.plan.usType);
    hr[7] = w.ucAnsi;
    hr[8] = res.o.bEncryptOn ? 1 : 0;
    hr[9] = res.ucIndexFiles;
    plat::PutU32(hr + 10, res.plan.ulTableId);
    plat::PutU16(hr + 14, res.o.usHandle);
    u.usReplyHeaderLength = (u.ucHandleFlag && q.ucLockSharing == 0) ? 14 : 16;
    u.ulDataLength = ulData;
}
