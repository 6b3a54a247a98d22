/*
 * Carries out the encryption sub-command of request 38: SetTableEncryption resolves the handle to
 * a work area and its table, then picks a step by the request's value. Key steps check or write a
 * proof of the key in the table header and leave an RC4 state in the work area; header steps mark
 * a table as enciphered or plain; the rest change the dictionary binding, the autoinc counter or a
 * field name. The password belongs to the open table, the cipher state to one work area, so a key
 * step must succeed before a header step is accepted. Where locks nest here, the order is append
 * lock, gcsTableHeader, csTableIo.
 */
#include "table/table_cipher.h"
#include "client/error_codes.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "client/vuk_string.h"
#include "platform/byteorder.h"
#include "platform/file.h"
#include "runtime/crypt.h"
#include "runtime/dispatch.h"
#include "runtime/service.h"
#include "runtime/watchdog.h"
#include "table/dbf_format.h"
#include "table/jxb_format.h"
#include "table/locks.h"
#include "table/record.h"
#include "table/table_util.h"
#include "table/work_area.h"

namespace {

constexpr INTERNAL_ERROR kBadCipherInfo = ERR_BAD_ENCRYPTION_INFO;
constexpr INTERNAL_ERROR kWrongPassword = ERR_BAD_ENCRYPTION_PASSWORD;
constexpr INTERNAL_ERROR kOtherAlgorithm = ERR_ENCRYPTION_ALGORITHM;
// Every reason to refuse a rename (bad name, duplicate, stale field number or old name) answers
// this one code, so a caller can't tell them apart.
constexpr INTERNAL_ERROR kRenameRefused = ERR_INTERNAL;
// Version-2 tables key their cipher with the first 5 characters.
constexpr std::size_t kShortPasswordLen = 5;

// Exact read: a short read counts as a failure. The error is logged here, with connection 0
// because the helper isn't told the connection, so callers just pass it on. The guard covers one
// transfer only; a read and a later write that belong together need a lock around both.
INTERNAL_ERROR ReadAt(OPEN_TABLE &t, void *pv, std::uint32_t n, std::uint64_t ullOffset)
{
    plat::CsGuard g(t.csTableIo);
    if (!plat::ReadFileAtExact(t.hTableFile, pv, n, ullOffset)) return TblLogged(ERR_FILE_READ, 0, t.acTableName);
    return 0;
}

INTERNAL_ERROR WriteAt(OPEN_TABLE &t, const void *pv, std::uint32_t n, std::uint64_t ullOffset)
{
    plat::CsGuard g(t.csTableIo);
    if (!plat::WriteFileAtExact(t.hTableFile, pv, n, ullOffset)) return TblLogged(ERR_FILE_WRITE, 0, t.acTableName);
    return 0;
}

// Forgets the key and both encryption marks of the open table in memory only; the header on disk
// and the cipher states of work areas are left to the caller.
void ClearPassword(OPEN_TABLE &t)
{
    TblWipeSecret(t.acPassword, sizeof t.acPassword);
    t.ucEncryptVersion = 0;
    t.ucEncrypted = 0;
}


// The append lock is held for the password and cipher-state steps, and
// released by whoever took it here.
class AppendLockHold {
public:
    AppendLockHold(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle)
        : m_ulConnection(ulConnection), m_ulTable(ulTable), m_usHandle(usHandle)
    {
    }
    // m_bTaken is filled in by the lock call and decides whether the destructor unlocks. Callers
    // keep the object in scope to the end of their step, so every early return releases the lock
    // too.
    INTERNAL_ERROR Take() { return TblLockForAppend(m_ulConnection, m_ulTable, m_usHandle, &m_bTaken); }
    ~AppendLockHold()
    {
        if (m_bTaken) TblUnlockForAppend(m_ulConnection, m_ulTable, m_usHandle);
    }
    // A copy would release the same lock a second time.
    AppendLockHold(const AppendLockHold &) = delete;
    AppendLockHold &operator=(const AppendLockHold &) = delete;

private:
    std::uint32_t m_ulConnection;
    std::uint32_t m_ulTable;
    std::uint16_t m_usHandle;
    bool m_bTaken = false;
};

// The indexes and the pointers name the same two entries: the lock and header functions want the
// table's index, the steps themselves use the pointers.
struct CIPHER_TARGET {
    std::uint32_t ulWorkArea = 0;
    std::uint32_t ulTable = 0;
    WORK_AREA *w = nullptr;
    OPEN_TABLE *t = nullptr;
};

INTERNAL_ERROR Resolve(const SET_REQUEST &r, CIPHER_TARGET &c)
{
    if (const INTERNAL_ERROR e = TblGetWorkArea(r.ulConnection, r.usHandle, &c.ulWorkArea)) return e;
    if (const INTERNAL_ERROR e = TblGetTable(r.ulConnection, r.usHandle, &c.ulTable)) return e;
    c.w = &gpstWorkAreaTable[c.ulWorkArea];
    c.t = &gpstFileTable[c.ulTable];
    return 0;
}

// ---- sub-code 1: a cipher state from the client (DBF) ---------------------------

INTERNAL_ERROR SetCipherState(SET_REQUEST &r, CIPHER_TARGET &c)
{
    WORK_AREA &w = *c.w;
    OPEN_TABLE &t = *c.t;
    // No data means switch the cipher on again: SetEncryptionOff clears only ucEncryptOn and keeps
    // the state, so nothing has to be sent or checked a second time.
    if (r.ulDataLength == 0) {
        if (!w.pstCipher) return TblLogged(kBadCipherInfo, r.ulConnection, t.acTableName);
        w.ucEncryptOn = 1;
        return 0;
    }
    if (r.ulDataLength == 8) return TblLogged(ERR_OLD_ENCRYPTION, r.ulConnection, t.acTableName);
    // An existing cipher is refused rather than replaced, because the pointer is overwritten below
    // without freeing what it held.
    if (r.ulDataLength != TBL_CIPHER_STATE_BYTES || t.ucTableType != TBL_TYPE_DBF || w.pstCipher)
        return TblLogged(kBadCipherInfo, r.ulConnection, t.acTableName);

    // Unscrambled in place, then read by position: bytes 0 to 255 are the permutation, 256 and 257
    // the two indexes, 258 to 513 the saved permutation. The buffer is wiped straight afterwards
    // because it belongs to the connection and outlives this request.
    CryptScrambleFixedKey(r.pucData, TBL_CIPHER_STATE_BYTES, TBL_CIPHER_STATE_BYTES);
    auto pstState = std::make_unique<RC4_STATE>();
    for (int k = 0; k < 256; ++k) pstState->aiS[k] = r.pucData[k];
    pstState->i = r.pucData[256];
    pstState->j = r.pucData[257];
    for (int k = 0; k < 256; ++k) pstState->aiSaved[k] = r.pucData[258 + k];
    TblWipeSecret(r.pucData, TBL_CIPHER_STATE_BYTES);

    AppendLockHold lock(r.ulConnection, c.ulTable, r.usHandle);
    if (const INTERNAL_ERROR e = lock.Take()) return e;
    // The version byte and, behind it, the enciphered check word. Reading them under the append
    // lock keeps two connections from both finding version 0 and each storing a different key.
    std::uint8_t aucCheck[10];
    if (const INTERNAL_ERROR e = ReadAt(t, aucCheck, 10, DBF_OFS_ENCRYPT_VERSION)) return e;
    // Version 2 already has a key: the state is right only if it deciphers the stored bytes to the
    // known check word.
    if (aucCheck[0] == 2) {
        char acWord[CRYPT_CHECK_WORD_LEN + 1] = {};
        CryptDecryptBlock(CRYPT_CHECK_BLOCK, aucCheck + 1, acWord, pstState.get(), CRYPT_CHECK_WORD_LEN);
        if (std::memcmp(acWord, CRYPT_CHECK_WORD, CRYPT_CHECK_WORD_LEN) != 0)
            return TblLogged(kWrongPassword, r.ulConnection, t.acTableName);
    } else if (aucCheck[0] == 0) {
        if (w.usReadOnly || t.ucReadOnly) return TblLogged(ERR_READ_ONLY_NOT_ENCRYPTABLE, r.ulConnection, t.acTableName);
        std::uint8_t aucNew[10];
        aucNew[0] = 2;
        CryptEncryptBlock(CRYPT_CHECK_BLOCK, CRYPT_CHECK_WORD, aucNew + 1, pstState.get(), CRYPT_CHECK_WORD_LEN);
        plat::CsGuard g(gcsTableHeader);
        if (const INTERNAL_ERROR e = WriteAt(t, aucNew, 10, DBF_OFS_ENCRYPT_VERSION)) return e;
        if (const INTERNAL_ERROR e = DbfWriteHeader(c.ulTable, 0, 0)) return e;   // the date
        t.ucEncryptVersion = 2;
    } else {
        return TblLogged(kOtherAlgorithm, r.ulConnection, t.acTableName);
    }
    // From here the work area owns the state. Until this line the unique_ptr frees it on each
    // error return, so a refused request leaves the work area as it was.
    w.pstCipher = pstState.release();
    w.ucEncryptOn = 1;
    return 0;
}

// ---- sub-codes 8 and 9: the password ------------------------------------------

INTERNAL_ERROR SetPassword(SET_REQUEST &r, CIPHER_TARGET &c)
{
    WORK_AREA &w = *c.w;
    OPEN_TABLE &t = *c.t;
    // The dispatcher sends only 8 and 9 here, so the narrowing loses nothing.
    const std::uint8_t ucSubCode = std::uint8_t(r.usValue);
    if (r.ulDataLength == 0) {
        if (!t.acPassword[0] || !w.pstCipher) return TblLogged(kBadCipherInfo, r.ulConnection, t.acTableName);
        w.ucEncryptOn = 1;
        return 0;
    }
    if (r.ulDataLength > TBL_PASSWORD_MAX || w.pstCipher)
        return TblLogged(kBadCipherInfo, r.ulConnection, t.acTableName);

    char acText[TBL_PASSWORD_MAX + 1] = {};
    std::memcpy(acText, r.pucData, r.ulDataLength);
    CryptScrambleFixedKey(acText, r.ulDataLength, r.ulDataLength);
    TblWipeSecret(r.pucData, r.ulDataLength);
    // Declared right after the clear text so that its destructor wipes the text on every return
    // below, the successful ones included.
    struct Wipe {
        char *p;
        ~Wipe() { TblWipeSecret(p, TBL_PASSWORD_MAX + 1); }
    } wipe{acText};
    acText[TBL_PASSWORD_MAX] = 0;
    // Sub-code 8 uses only the first 5 characters: "secret99" becomes "secre". Shorter passwords
    // are unchanged because the array starts zeroed.
    if (ucSubCode == 8) acText[kShortPasswordLen] = 0;

    AppendLockHold lock(r.ulConnection, c.ulTable, r.usHandle);
    if (const INTERNAL_ERROR e = lock.Take()) return e;

    bool bNewPassword = false;
    // Another request has already proved the password for this open table, so a string comparison
    // is enough and the file isn't read.
    if (t.acPassword[0]) {
        if (t.ucEncryptVersion == 3 && ucSubCode != 9) return TblLogged(kOtherAlgorithm, r.ulConnection, t.acTableName);
        if (t.ucEncryptVersion == 4 && ucSubCode == 8 && r.pstUser->usClientProtocol > 9)
            return TblLogged(kOtherAlgorithm, r.ulConnection, t.acTableName);
        // A version-2 table was keyed with 5 characters, so a longer password sent with sub-code 9
        // must be cut the same way before it's compared; otherwise the right password would fail.
        if (t.ucEncryptVersion == 2) acText[kShortPasswordLen] = 0;
        if (std::strcmp(acText, t.acPassword) != 0) return TblLogged(kWrongPassword, r.ulConnection, t.acTableName);
    } else {
        const bool bJxb = t.ucTableType == TBL_TYPE_JXB;
        std::uint8_t aucHeader[JXB_HEADER_SIZE] = {};
        std::uint32_t ulVersion = 0;
        // The whole header is read because the password check works from it. The version is a
        // 32-bit number in a JXB header and a single byte in a DBF header; versions 2 to 4 are
        // checked below, 0 means no password yet.
        if (bJxb) {
            if (const INTERNAL_ERROR e = ReadAt(t, aucHeader, JXB_HEADER_SIZE, 0)) return e;
            ulVersion = plat::GetU32(aucHeader + JXB_OFS_ENCRYPT_VERSION);
        } else {
            if (const INTERNAL_ERROR e = ReadAt(t, aucHeader, DBF_HEADER_SIZE, 0)) return e;
            ulVersion = aucHeader[DBF_OFS_ENCRYPT_VERSION];
        }
        if (ulVersion == 1 || ulVersion > 4) return TblLogged(kOtherAlgorithm, r.ulConnection, t.acTableName);
        if (ulVersion >= 2) {
            if (ulVersion == 2) acText[kShortPasswordLen] = 0;
            if (!CryptCheckTablePassword(acText, aucHeader, bJxb))
                return TblLogged(kWrongPassword, r.ulConnection, t.acTableName);
            t.ucEncryptVersion = std::uint8_t(ulVersion);
        } else {
            if (w.usReadOnly || t.ucReadOnly) return TblLogged(ERR_READ_ONLY_NOT_ENCRYPTABLE, r.ulConnection, t.acTableName);
            bNewPassword = true;
        }
    }
    // An empty first byte of acPassword stands for "no password" throughout this code, so an empty
    // text can't be kept as one.
    if (!acText[0]) return TblLogged(kBadCipherInfo, r.ulConnection, t.acTableName);
    const bool bHadPassword = t.acPassword[0] != 0;
    // Must come before the header is written: the cipher-header functions take the password from
    // the table, not from an argument. If they fail, the password is dropped again, so memory
    // doesn't claim a key the file lacks.
    TblKeepPassword(t, acText);
    if (bNewPassword) {
        const INTERNAL_ERROR e = t.ucTableType == TBL_TYPE_JXB
                                     ? JxbWriteCipherHeader(r.ulConnection, c.ulTable, TBL_HEADER_PASSWORD)
                                     : DbfWriteCipherHeader(r.ulConnection, c.ulTable, TBL_HEADER_PASSWORD);
        if (e) {
            ClearPassword(t);
            return e;
        }
    }
    if (const INTERNAL_ERROR e = TblGiveWorkAreaCipher(w, t.acPassword, r.ulConnection)) {
        // Only a password this request brought in is taken back. One that was there before may be
        // in use by other work areas on the same table.
        if (!bHadPassword) ClearPassword(t);
        return e;
    }
    // The older method still opens the table; the client is told so.
    if (t.ucEncryptVersion == 2 && ucSubCode == 9) return ERR_OLDER_ENCRYPTION_METHOD;
    return 0;
}

// ---- sub-codes 3, 4, 10, 11: header steps of a whole-table change ----------------

INTERNAL_ERROR SetHeaderStep(SET_REQUEST &r, CIPHER_TARGET &c)
{
    WORK_AREA &w = *c.w;
    OPEN_TABLE &t = *c.t;
    if (const INTERNAL_ERROR e = ReqCheckTableUnshared(&t)) return e;
    if (w.usReadOnly) return TblLogged(ERR_READ_ONLY, r.ulConnection, t.acTableName);
    if (!w.ucEncryptOn) return TblLogged(kBadCipherInfo, r.ulConnection, t.acTableName);
    const bool bJxb = t.ucTableType == TBL_TYPE_JXB;
    std::uint32_t ulFlags = 0;
    switch (r.usValue) {
    case 3: ulFlags = TBL_HEADER_ENCIPHER; break;
    case 4: ulFlags = TBL_HEADER_DECIPHER; break;
    // For JXB, 10 marks the records alone and 11 also enciphers the field descriptors. A DBF
    // header has no such split, so both come down to the same step as 3.
    case 10: ulFlags = bJxb ? TBL_HEADER_JXB_RECORDS : TBL_HEADER_ENCIPHER; break;
    case 11: ulFlags = bJxb ? (TBL_HEADER_JXB_RECORDS | TBL_HEADER_JXB_DESCRIPTORS) : TBL_HEADER_ENCIPHER; break;
    default: return TblLogged(ERR_BAD_SET_CODE, r.ulConnection);
    }
    const INTERNAL_ERROR e = bJxb ? JxbWriteCipherHeader(r.ulConnection, c.ulTable, ulFlags)
                                  : DbfWriteCipherHeader(r.ulConnection, c.ulTable, ulFlags);
    if (e) return e;
    // Writing the header has already cleared the table's password; the work area's own key state
    // has to go as well, or it would keep ciphering a table now marked plain. It is wiped before
    // being freed because freed memory keeps its bytes.
    if (r.usValue == 4) {
        if (w.pstCipher) {
            TblWipeSecret(w.pstCipher, sizeof(RC4_STATE));
            delete w.pstCipher;
            w.pstCipher = nullptr;
        }
        w.ucEncryptOn = 0;
    }
    return 0;
}

// ---- sub-codes 5, 6, 7: JXB dictionary binding and autoinc ------------------------

INTERNAL_ERROR SetDictionaryBinding(SET_REQUEST &r, CIPHER_TARGET &c)
{
    OPEN_TABLE &t = *c.t;
    if (t.ucTableType != TBL_TYPE_JXB) return TblLogged(ERR_BAD_TABLE_TYPE, r.ulConnection, t.acTableName);
    if (const INTERNAL_ERROR e = ReqCheckTableUnshared(&t)) return e;
    if (c.w->usReadOnly) return TblLogged(ERR_READ_ONLY, r.ulConnection, t.acTableName);
    std::uint8_t aucBind[TBL_DICTIONARY_BIND_BYTES] = {};
    std::uint8_t aucLevel[4];
    if (r.usValue == 5) {
        if (r.ulDataLength < TBL_DICTIONARY_BIND_BYTES) return TblLogged(ERR_BAD_DATA_POINTER, r.ulConnection);
        std::memcpy(aucBind, r.pucData, TBL_DICTIONARY_BIND_BYTES);
        plat::PutU32(aucLevel, 2);
    } else {
        plat::PutU32(aucLevel, 1);
    }
    plat::CsGuard g(gcsTableHeader);
    if (const INTERNAL_ERROR e = WriteAt(t, aucBind, TBL_DICTIONARY_BIND_BYTES, JXB_OFS_NEWER_OPTIONS)) return e;
    if (const INTERNAL_ERROR e = WriteAt(t, aucLevel, 4, JXB_OFS_LEVEL)) return e;
    // The table id lies inside the bytes just written, at the distance between the two header
    // offsets. After value 6 it is read from zeros and becomes 0.
    t.ulDictionaryTableId = plat::GetU32(aucBind + (JXB_OFS_DICTIONARY_ID - JXB_OFS_NEWER_OPTIONS));
    t.ucHeaderChanged = 1;
    return 0;
}

INTERNAL_ERROR SetAutoIncValue(SET_REQUEST &r, CIPHER_TARGET &c)
{
    OPEN_TABLE &t = *c.t;
    if (t.ucTableType != TBL_TYPE_JXB) return TblLogged(ERR_BAD_TABLE_TYPE, r.ulConnection, t.acTableName);
    if (r.ulDataLength < 4) return TblLogged(ERR_BAD_DATA_POINTER, r.ulConnection);
    plat::CsGuard g(gcsTableHeader);
    const std::uint32_t ulOld = t.ulNextAutoInc;
    // The write raises the stored counter by one, leaving the given value.
    t.ulNextAutoInc = plat::GetU32(r.pucData) - 1;
    const INTERNAL_ERROR e = DbfWriteJxbHeader(false, c.ulTable, TBL_HEADER_AUTOINC, 0, 0, 0, r.ulConnection);
    // The old counter comes back if the write failed or the table has no autoinc field, so the
    // value in memory never runs ahead of the file.
    if (e || !t.ulAutoIncOffset) t.ulNextAutoInc = ulOld;
    return e;
}

// ---- sub-code 12: rename a field ------------------------------------------------

bool NameStartsRight(const char *pszName)
{
    const char ch = pszName[0];
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '_';
}

// Checks the new name against the open table's columns and the old name against the descriptor on
// disk, then writes only the 11 name bytes. Memory is changed after the write succeeds, so a
// failed write leaves the old name in use.
INTERNAL_ERROR RenameDbfField(SET_REQUEST &r, CIPHER_TARGET &c, std::uint16_t usField, const char *pszOld,
                              const char *pszNew)
{
    OPEN_TABLE &t = *c.t;
    const std::size_t nNew = std::strlen(pszNew);
    // The table must open again: a DBF name starts with a letter or '_'
    // and no two fields share a name.
    if (nNew == 0 || nNew >= 11 || !NameStartsRight(pszNew))
        return TblLogged(kRenameRefused, r.ulConnection, t.acTableName);
    // The field itself is skipped so that a change of case, such as "name" to "NAME", isn't taken
    // for a duplicate. Names are copied to 12 bytes so that an 11-byte name still ends in a NUL.
    for (std::uint16_t i = 0; i < t.usNumFields; ++i) {
        char acName[12] = {};
        std::memcpy(acName, t.pstColumns[i].acName, 11);
        if (i != usField && VukStrCmpI(acName, pszNew) == 0)
            return TblLogged(kRenameRefused, r.ulConnection, t.acTableName);
    }
    // The file header is as long as one descriptor, hence the +1: with the DBF format's 32-byte
    // descriptors, field 0 is at 32 and field 2 at 96.
    const std::uint64_t ullAt = std::uint64_t(usField + 1) * DBF_DESCRIPTOR_SIZE;
    std::uint8_t aucDesc[DBF_DESCRIPTOR_SIZE];
    if (const INTERNAL_ERROR e = ReadAt(t, aucDesc, DBF_DESCRIPTOR_SIZE, ullAt)) return e;
    char acStored[12] = {};
    std::memcpy(acStored, aucDesc, 11);
    // The stored name must match the old name the client sent, which catches a field number that
    // no longer fits the table.
    if (VukStrCmpI(acStored, pszOld) != 0) return TblLogged(kRenameRefused, r.ulConnection, t.acTableName);
    COLUMN_ENTRY *pstColumn = nullptr;
    for (std::uint16_t i = 0; i < t.usNumFields && !pstColumn; ++i) {
        char acName[12] = {};
        std::memcpy(acName, t.pstColumns[i].acName, 11);
        if (VukStrCmpI(acName, pszOld) == 0) pstColumn = &t.pstColumns[i];
    }
    if (!pstColumn) return TblLogged(kRenameRefused, r.ulConnection, t.acTableName);
    std::uint8_t aucName[11] = {};
    std::memcpy(aucName, pszNew, nNew);
    plat::CsGuard g(gcsTableHeader);
    if (const INTERNAL_ERROR e = WriteAt(t, aucName, 11, ullAt + DBF_DESC_NAME)) return e;
    std::memset(pstColumn->acName, 0, sizeof pstColumn->acName);
    std::memcpy(pstColumn->acName, pszNew, nNew);
    t.ucHeaderChanged = 1;
    return 0;
}

// The descriptors may be enciphered as one block, so all of them are read and deciphered to
// compare names, but only the renamed one is enciphered again and written back.
INTERNAL_ERROR RenameJxbField(SET_REQUEST &r, CIPHER_TARGET &c, std::uint16_t usField, const char *pszOld,
                              const char *pszNew)
{
    OPEN_TABLE &t = *c.t;
    const std::size_t nNew = std::strlen(pszNew);
    if (nNew == 0 || nNew >= JXB_DESC_NAME_SIZE) return TblLogged(kRenameRefused, r.ulConnection, t.acTableName);
    std::uint8_t aucFlags[4];
    if (const INTERNAL_ERROR e = ReadAt(t, aucFlags, 4, JXB_OFS_FLAGS)) return e;
    const bool bCrypt = (plat::GetU32(aucFlags) & JXB_FLAG_DESCRIPTORS_CRYPT) != 0;
    if (bCrypt && (!c.w->ucEncryptOn || !t.acPassword[0]))
        return TblLogged(kBadCipherInfo, r.ulConnection, t.acTableName);
    const std::size_t nAll = std::size_t(JXB_DESCRIPTOR_SIZE) * t.usNumFields;
    std::vector<std::uint8_t> aucDesc(nAll);
    if (const INTERNAL_ERROR e = ReadAt(t, aucDesc.data(), std::uint32_t(nAll), JXB_HEADER_SIZE)) return e;
    RC4_STATE stState;
    // This must equal the block value DbfCryptJxbDescriptors uses, or the descriptors decipher to
    // rubbish. With 10 fields both use 690.
    const std::uint32_t ulBlock = std::uint32_t(t.usNumFields) * 69u;
    if (bCrypt) {
        CryptRc4Init(t.acPassword, std::uint32_t(std::strlen(t.acPassword)), &stState);
        CryptDecryptBlock(ulBlock, aucDesc.data(), aucDesc.data(), &stState, nAll);
    }
    auto NameOf = [&](std::uint16_t i) {
        char acName[JXB_DESC_NAME_SIZE + 1] = {};
        std::memcpy(acName, &aucDesc[std::size_t(i) * JXB_DESCRIPTOR_SIZE], JXB_DESC_NAME_SIZE);
        return std::string(acName);
    };
    INTERNAL_ERROR e = 0;
    if (VukStrCmpI(NameOf(usField).c_str(), pszOld) != 0) e = kRenameRefused;
    for (std::uint16_t i = 0; i < t.usNumFields && !e; ++i)
        if (i != usField && VukStrCmpI(NameOf(i).c_str(), pszNew) == 0) e = kRenameRefused;
    if (e) {
        TblWipeSecret(&stState, sizeof stState);
        return TblLogged(e, r.ulConnection, t.acTableName);
    }
    std::uint8_t *pucOne = &aucDesc[std::size_t(usField) * JXB_DESCRIPTOR_SIZE];
    std::memset(pucOne, 0, JXB_DESC_NAME_SIZE);
    std::memcpy(pucOne, pszNew, nNew);
    // Enciphers just this descriptor at its byte offset within the block, so its bytes fit between
    // the untouched neighbours on disk. For field 3 the offset is three descriptor sizes.
    if (bCrypt)
        CryptEncryptBlockPart(ulBlock, aucDesc.data(), aucDesc.data(), &stState,
                              std::size_t(usField) * JXB_DESCRIPTOR_SIZE, JXB_DESCRIPTOR_SIZE);
    TblWipeSecret(&stState, sizeof stState);
    plat::CsGuard g(gcsTableHeader);
    e = WriteAt(t, pucOne, JXB_DESCRIPTOR_SIZE, JXB_HEADER_SIZE + std::uint64_t(usField) * JXB_DESCRIPTOR_SIZE);
    if (!e) t.ucHeaderChanged = 1;
    return e;
}

// The data hold the 0-based field number at 0, the old name at 2 and the new name at
// TBL_RENAME_NEW_NAME. The length test guarantees at least one byte of new name. Both names are
// cut to the JXB name size; the tighter DBF limit is applied in RenameDbfField.
INTERNAL_ERROR SetRenameField(SET_REQUEST &r, CIPHER_TARGET &c)
{
    OPEN_TABLE &t = *c.t;
    if (const INTERNAL_ERROR e = ReqCheckTableUnshared(&t)) return e;
    if (c.w->usReadOnly) return TblLogged(ERR_READ_ONLY, r.ulConnection, t.acTableName);
    if (r.ulDataLength < TBL_RENAME_NEW_NAME + 1) return TblLogged(kRenameRefused, r.ulConnection, t.acTableName);
    const std::uint16_t usField = plat::GetU16(r.pucData);
    if (usField >= t.usNumFields) return TblLogged(kRenameRefused, r.ulConnection, t.acTableName);
    char acOld[JXB_DESC_NAME_SIZE + 1] = {};
    char acNew[JXB_DESC_NAME_SIZE + 1] = {};
    std::memcpy(acOld, r.pucData + 2, strnlen(reinterpret_cast<const char *>(r.pucData + 2), JXB_DESC_NAME_SIZE));
    std::memcpy(acNew, r.pucData + TBL_RENAME_NEW_NAME,
                strnlen(reinterpret_cast<const char *>(r.pucData + TBL_RENAME_NEW_NAME),
                        std::min<std::size_t>(JXB_DESC_NAME_SIZE, r.ulDataLength - TBL_RENAME_NEW_NAME)));
    return t.ucTableType == TBL_TYPE_JXB ? RenameJxbField(r, c, usField, acOld, acNew)
                                         : RenameDbfField(r, c, usField, acOld, acNew);
}

} // namespace

void TblWipeSecret(void *pvBuffer, std::uint32_t ulLength)
{
    // Writes through a volatile pointer can't be optimised away, whereas a plain memset on a
    // buffer that is about to die could be.
    volatile auto *p = static_cast<volatile std::uint8_t *>(pvBuffer);
    for (std::uint32_t i = 0; i < ulLength; ++i) p[i] = 0;
}

INTERNAL_ERROR SetTableEncryption(SET_REQUEST &r)
{
    CIPHER_TARGET c;
    // The handle is resolved before the sub-code is looked at, so a bad handle is reported even
    // when the sub-code is unknown too.
    if (const INTERNAL_ERROR e = Resolve(r, c)) return e;
    switch (r.usValue) {
    case 1: return SetCipherState(r, c);
    case 3:
    case 4:
    case 10:
    case 11: return SetHeaderStep(r, c);
    case 5:
    case 6: return SetDictionaryBinding(r, c);
    case 7: return SetAutoIncValue(r, c);
    case 8:
    case 9: return SetPassword(r, c);
    case 12: return SetRenameField(r, c);
    default: return TblLogged(ERR_BAD_SET_CODE, r.ulConnection, "table encryption sub-code");
    }
}

// Each flag is handled in turn under the header lock, and the update date is written last. The
// enciphered state of a DBF is part of its version byte: each plain version has an enciphered
// twin, and the two switches map one to the other.
INTERNAL_ERROR DbfWriteCipherHeader(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulFlags)
{
    if (ulTable == 0 || ulTable >= gulFileTableSize) return ERR_OPEN_TABLE_TABLE;
    OPEN_TABLE &t = gpstFileTable[ulTable];
    plat::CsGuard g(gcsTableHeader);
    std::uint8_t ucVersion = 0;
    if (const INTERNAL_ERROR e = ReadAt(t, &ucVersion, 1, DBF_OFS_VERSION)) return e;
    if (ulFlags & TBL_HEADER_ENCIPHER) {
        std::uint8_t ucNew;
        switch (ucVersion) {
        case DBF_VERSION_PLAIN: ucNew = DBF_VERSION_PLAIN_CRYPT; break;
        case DBF_VERSION_DBT: ucNew = DBF_VERSION_DBT_CRYPT; break;
        case DBF_VERSION_FPT: ucNew = DBF_VERSION_FPT_CRYPT; break;
        // Already enciphered: the call ends here with success, without a new date and without
        // looking at further flags.
        case DBF_VERSION_PLAIN_CRYPT:
        case DBF_VERSION_DBT_CRYPT:
        case DBF_VERSION_FPT_CRYPT: return 0;
        default: return TblLogged(ERR_BAD_TABLE_VERSION, ulConnection, t.acTableName);
        }
        if (const INTERNAL_ERROR e = WriteAt(t, &ucNew, 1, DBF_OFS_VERSION)) return e;
        ucVersion = ucNew;
        t.ucEncrypted = 1;
        const USER_ENTRY *u = TblUser(ulConnection);
        // For a client protocol above 9, a memo table with a password gets a new check block under
        // version 4. SetPassword then refuses sub-code 8 on it from such clients.
        if (u && u->usClientProtocol > 9 && t.ucMemoType != TBL_MEMO_NONE && t.acPassword[0]) {
            std::uint8_t aucBlock[1 + CRYPT_CHECK_WORD_LEN];
            aucBlock[0] = 4;
            CryptMakeTablePasswordBlock(t.acPassword, aucBlock + 1, false, true);
            if (const INTERNAL_ERROR e = WriteAt(t, aucBlock, sizeof aucBlock, DBF_OFS_ENCRYPT_VERSION)) return e;
            t.ucEncryptVersion = 4;
        }
    }
    if (ulFlags & TBL_HEADER_DECIPHER) {
        std::uint8_t ucNew = ucVersion;
        switch (ucVersion) {
        case DBF_VERSION_PLAIN_CRYPT: ucNew = DBF_VERSION_PLAIN; break;
        case DBF_VERSION_DBT_CRYPT: ucNew = DBF_VERSION_DBT; break;
        case DBF_VERSION_FPT_CRYPT: ucNew = DBF_VERSION_FPT; break;
        case DBF_VERSION_PLAIN:
        case DBF_VERSION_DBT:
        case DBF_VERSION_FPT:
        // This version has no enciphered twin and stays as it is. As with the plain ones, the
        // password and check block are still cleared, which also removes a password set on a table
        // that was never enciphered.
        case DBF_VERSION_VFP: break;
        default: return TblLogged(ERR_BAD_TABLE_VERSION, ulConnection, t.acTableName);
        }
        ClearPassword(t);
        if (ucNew != ucVersion) {
            if (const INTERNAL_ERROR e = WriteAt(t, &ucNew, 1, DBF_OFS_VERSION)) return e;
        }
        const std::uint8_t aucZero[10] = {};
        if (const INTERNAL_ERROR e = WriteAt(t, aucZero, 10, DBF_OFS_ENCRYPT_VERSION)) return e;
    }
    if (ulFlags & TBL_HEADER_PASSWORD) {
        std::uint8_t aucBlock[1 + CRYPT_CHECK_WORD_LEN];
        // The password's length decides the version: "hello" gives 2, "hello1" gives 3.
        aucBlock[0] = std::strlen(t.acPassword) > kShortPasswordLen ? 3 : 2;
        if (!CryptMakeTablePasswordBlock(t.acPassword, aucBlock + 1, false, false))
            return TblLogged(kBadCipherInfo, ulConnection, t.acTableName);
        if (const INTERNAL_ERROR e = WriteAt(t, aucBlock, sizeof aucBlock, DBF_OFS_ENCRYPT_VERSION)) return e;
        t.ucEncryptVersion = aucBlock[0];
    }
    return DbfWriteHeader(ulTable, 0, 0);   // the date of the last update
}

// JXB keeps its state in two flag bits, records and descriptors, beside a separate version number.
// Turning the descriptors' cipher on or off also rewrites them in the file, so bit and bytes must
// change together.
INTERNAL_ERROR JxbWriteCipherHeader(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulFlags)
{
    if (ulTable == 0 || ulTable >= gulFileTableSize) return ERR_OPEN_TABLE_TABLE;
    OPEN_TABLE &t = gpstFileTable[ulTable];
    plat::CsGuard g(gcsTableHeader);
    if (ulFlags & TBL_HEADER_PASSWORD) {
        std::uint8_t aucBlock[CRYPT_JXB_CHECK_LEN];
        if (!CryptMakeTablePasswordBlock(t.acPassword, aucBlock, true, false))
            return TblLogged(kBadCipherInfo, ulConnection, t.acTableName);
        std::uint8_t aucVersion[4];
        plat::PutU32(aucVersion, std::strlen(t.acPassword) > kShortPasswordLen ? 3 : 2);
        // The check block goes first and the version second: if the second write fails on a table
        // that had no password, the version is still 0 and the block is ignored.
        if (const INTERNAL_ERROR e = WriteAt(t, aucBlock, CRYPT_JXB_CHECK_LEN, JXB_OFS_CHECK_BLOCK)) return e;
        if (const INTERNAL_ERROR e = WriteAt(t, aucVersion, 4, JXB_OFS_ENCRYPT_VERSION)) return e;
        t.ucEncryptVersion = aucVersion[0];
    }
    if ((ulFlags & TBL_HEADER_JXB_DESCRIPTORS) && !(ulFlags & TBL_HEADER_JXB_RECORDS))
        return TblLogged(kBadCipherInfo, ulConnection, t.acTableName);
    std::uint8_t aucFlags[4];
    if (ulFlags & (TBL_HEADER_JXB_RECORDS | TBL_HEADER_DECIPHER)) {
        if (const INTERNAL_ERROR e = ReadAt(t, aucFlags, 4, JXB_OFS_FLAGS)) return e;
    }
    if (ulFlags & TBL_HEADER_JXB_RECORDS) {
        std::uint32_t ulHeaderFlags = plat::GetU32(aucFlags);
        // The bit is tested because the descriptor call works as a toggle: running it on
        // enciphered descriptors would turn them back to plain text.
        if ((ulFlags & TBL_HEADER_JXB_DESCRIPTORS) && !(ulHeaderFlags & JXB_FLAG_DESCRIPTORS_CRYPT)) {
            if (!t.acPassword[0]) return TblLogged(kBadCipherInfo, ulConnection, t.acTableName);
            if (const INTERNAL_ERROR e = DbfCryptJxbDescriptors(ulTable)) return e;
            ulHeaderFlags |= JXB_FLAG_DESCRIPTORS_CRYPT;
        }
        ulHeaderFlags |= JXB_FLAG_RECORDS_CRYPT;
        plat::PutU32(aucFlags, ulHeaderFlags);
        if (const INTERNAL_ERROR e = WriteAt(t, aucFlags, 4, JXB_OFS_FLAGS)) return e;
        t.ucEncrypted = 1;
        // A short-password table moves to version 3 once its records are enciphered. The password
        // stays the same, but SetPassword then accepts it only through sub-code 9.
        if (t.ucEncryptVersion == 2) {
            std::uint8_t aucVersion[4];
            plat::PutU32(aucVersion, 3);
            if (const INTERNAL_ERROR e = WriteAt(t, aucVersion, 4, JXB_OFS_ENCRYPT_VERSION)) return e;
            t.ucEncryptVersion = 3;
        }
    }
    if (ulFlags & TBL_HEADER_DECIPHER) {
        std::uint32_t ulHeaderFlags = plat::GetU32(aucFlags);
        // Descriptors are turned back before ClearPassword, since the key is made from the
        // password that call wipes.
        if (ulHeaderFlags & JXB_FLAG_DESCRIPTORS_CRYPT) {
            if (!t.acPassword[0]) return TblLogged(kBadCipherInfo, ulConnection, t.acTableName);
            if (const INTERNAL_ERROR e = DbfCryptJxbDescriptors(ulTable)) return e;
            ulHeaderFlags &= ~JXB_FLAG_DESCRIPTORS_CRYPT;
        }
        ClearPassword(t);
        ulHeaderFlags &= ~JXB_FLAG_RECORDS_CRYPT;
        plat::PutU32(aucFlags, ulHeaderFlags);
        if (const INTERNAL_ERROR e = WriteAt(t, aucFlags, 4, JXB_OFS_FLAGS)) return e;
        // Only the version is zeroed. The old check block stays in the header, but at version 0
        // SetPassword doesn't test against it.
        const std::uint8_t aucZero[4] = {};
        if (const INTERNAL_ERROR e = WriteAt(t, aucZero, 4, JXB_OFS_ENCRYPT_VERSION)) return e;
    }
    t.ucHeaderChanged = 1;
    return 0;
}

// Applies the table password's RC4 stream to all field descriptors in the file. RC4 combines data
// and stream by XOR, so the same call enciphers and deciphers; the caller must know the present
// state and update the header bit itself.
INTERNAL_ERROR DbfCryptJxbDescriptors(std::uint32_t ulTable)
{
    if (ulTable == 0 || ulTable >= gulFileTableSize) return ERR_OPEN_TABLE_TABLE;
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (!t.acPassword[0]) return TblLogged(kBadCipherInfo, 0, t.acTableName);
    const std::size_t nAll = std::size_t(JXB_DESCRIPTOR_SIZE) * t.usNumFields;
    if (nAll == 0) return 0;
    std::vector<std::uint8_t> aucDesc(nAll);
    // Held across the read and the write so that no other transfer under this lock falls between
    // them. ReadAt and WriteAt enter the same lock again on this thread, so it has to be
    // re-entrant.
    plat::CsGuard g(t.csTableIo);
    if (const INTERNAL_ERROR e = ReadAt(t, aucDesc.data(), std::uint32_t(nAll), JXB_HEADER_SIZE)) return e;
    RC4_STATE stState;
    CryptRc4Init(t.acPassword, std::uint32_t(std::strlen(t.acPassword)), &stState);
    CryptEncryptBlock(std::uint32_t(t.usNumFields) * 69u, aucDesc.data(), aucDesc.data(), &stState, nAll);
    TblWipeSecret(&stState, sizeof stState);
    return WriteAt(t, aucDesc.data(), std::uint32_t(nAll), JXB_HEADER_SIZE);
}

void TblKeepPassword(OPEN_TABLE &t, const char *pszPassword)
{
    static_assert(sizeof t.acPassword == TBL_PASSWORD_MAX + 1, "a password and its NUL");
    const std::size_t n = strnlen(pszPassword, TBL_PASSWORD_MAX);
    std::memcpy(t.acPassword, pszPassword, n);
    // Zeroing the rest ends the string and removes the tail of a longer earlier password.
    std::memset(t.acPassword + n, 0, sizeof t.acPassword - n);
}

INTERNAL_ERROR TblGiveWorkAreaCipher(WORK_AREA &w, const char *pszPassword, std::uint32_t ulConnection,
                                     const char *pszName)
{
    // The work area becomes the owner and any earlier pointer is overwritten, so callers must make
    // sure it has no cipher yet, as SetPassword does. Without memory the work area is left
    // unchanged.
    auto *pstState = new (std::nothrow) RC4_STATE;
    if (!pstState) return TblLogged(ERR_NO_MEMORY, ulConnection, pszName);
    CryptRc4Init(pszPassword, std::uint32_t(std::strlen(pszPassword)), pstState);
    w.pstCipher = pstState;
    w.ucEncryptOn = 1;
    return 0;
}
