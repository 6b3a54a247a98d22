// Record and memo encryption of the table object. The table engine stores
// records and memo values as it gets them; this side enciphers them before
// they are sent and deciphers them when they arrive, with the table
// password's RC4 state restarted for each record (block = record number).
// What is enciphered: a record after its status byte (and, JXB, after its
// record header); a memo, binary or image value whole, when the table's
// memos are enciphered. The status byte says which records are (JXB bit
// 0x02; DBF 'E', or 'D' when deleted).
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_order.h"
#include "client/vuk_table.h"
#include "platform/byteorder.h"
#include "runtime/crypt.h"

namespace {

// Sub-codes of table set command 15 and the encryption-off command.
constexpr std::uint8_t kSetEncryption = 15;
constexpr std::uint8_t kSetEncryptionOff = 11;
constexpr std::uint16_t kDecipherHeader = 4;
constexpr std::uint16_t kPassword = 9;
constexpr std::uint16_t kRecordsEnciphered = 10;
constexpr std::uint16_t kRecordsAndDescriptors = 11;
constexpr std::uint32_t kOlderMethod = 7081;
// The older scheme keys with the first 5 characters of the password.
constexpr std::size_t kOlderKeyLength = 5;
// A full-text order whose first key field is a memo is rebuilt after a
// table pass unless it is marked as not reading memo values.
constexpr std::uint32_t kOrderNoMemoValues = 0x40;

const char kCannotEncrypt[] = "Cannot encrypt table.";
const char kCannotDecrypt[] = "Cannot decrypt table.";

bool IsMemoValueField(std::uint16_t t)
{
    return t == VUK_FT_MEMO || t == VUK_FT_BINARY || t == VUK_FT_IMAGE || t == VUK_FT_GENERAL ||
           t == VUK_FT_PICTURE;
}

void Wipe(void *pv, std::size_t n)
{
    volatile auto *p = static_cast<volatile std::uint8_t *>(pv);
    for (std::size_t i = 0; i < n; ++i) p[i] = 0;
}

// The key as the cipher uses it: at most 20 characters, 5 for the older scheme.
std::string KeyOf(const char *psz, bool bOlder)
{
    std::string s(psz, strnlen(psz, CRYPT_MAX_KEY_LEN));
    if (bOlder && s.size() > kOlderKeyLength) s.resize(kOlderKeyLength);
    return s;
}

} // namespace

void CTABLE::DropCipher()
{
    Wipe(acCipherKey, sizeof acCipherKey);
    if (!pstCipher) return;
    Wipe(pstCipher, sizeof(RC4_STATE));
    delete pstCipher;
    pstCipher = nullptr;
}

std::uint32_t CTABLE::IsEncryptionEnabled(bool *pb) const
{
    *pb = bEncryptionEnabled;
    return 0;
}

void CTABLE::DecipherRecordBuffer()
{
    if (!pstCipher || !pucRecord) return;
    const std::uint32_t ulStart = 1u + (usTableType == VUK_TABLE_JXB ? usJxbRecordHeader : 0u);
    if (ulStart >= ulRecordLength) return;
    CryptDecryptBlock(ulRecord, pucRecord + ulStart, pucRecord + ulStart, pstCipher, ulRecordLength - ulStart);
}

void CTABLE::DecipherArrivedRecord(std::uint8_t *p, std::uint32_t ulNumber)
{
    if (!bEncryptionEnabled || !pstCipher) return;
    const bool bMarked = usTableType == VUK_TABLE_JXB ? (p[0] & 0x02) != 0 : (p[0] == 'E' || p[0] == 'D');
    if (!bMarked) return;
    const std::uint32_t ulStart = 1u + (usTableType == VUK_TABLE_JXB ? usJxbRecordHeader : 0u);
    if (ulStart >= ulRecordLength) return;
    CryptDecryptBlock(ulNumber, p + ulStart, p + ulStart, pstCipher, ulRecordLength - ulStart);
}

void CTABLE::EncipherOutgoingImage(std::uint8_t *p) const
{
    if (!bEncryptionEnabled || !pstCipher) return;
    const bool bMarked = usTableType == VUK_TABLE_JXB ? (p[0] & 0x02) != 0 : (p[0] == 'E' || p[0] == 'D');
    if (!bMarked) return;
    const std::uint32_t ulStart = 1u + (usTableType == VUK_TABLE_JXB ? usJxbRecordHeader : 0u);
    if (ulStart >= ulRecordLength) return;
    CryptEncryptBlock(ulRecord, p + ulStart, p + ulStart, pstCipher, ulRecordLength - ulStart);
}

bool CTABLE::MemoBytesDeciphered() const
{
    if (!pstCipher) return false;
    if (cMemoLoadCipher >= 0) return cMemoLoadCipher == 1;
    // A record left plain (a deleted JXB record a table pass skipped) keeps
    // plain memo values.
    return bMemosEnciphered && bEncryptionEnabled && bRecordValid && RecordEnciphered();
}

bool CTABLE::MemoBytesEnciphered() const { return pstCipher && bMemosEnciphered && bEncryptionEnabled; }

void CTABLE::MemoCipher(std::uint8_t *p, std::uint32_t n, std::uint32_t ulOffset) const
{
    if (pstCipher && n) CryptXorBlockAt(ulRecord, pstCipher, ulOffset, p, p, n);
}

bool CTABLE::HasFtsOrderOnMemo() const
{
    for (const CINDEX_ORDER *o : indexOrders) {
        if (!o || !(o->ulFlags & VUK_ORDER_CONTENT) || (o->ulFlags & kOrderNoMemoValues)) continue;
        if (o->keyColumns.empty()) continue;
        const std::uint16_t f = o->keyColumns[0].usField;
        if (f < usFieldCount && IsMemoValueField(columns[f]->usFieldType)) return true;
    }
    return false;
}

std::uint32_t CTABLE::EnableEncryption(const char *pszPassword)
{
    // A table of a dictionary is enciphered with the dictionary's table
    // password, which only the dictionary layer hands in (the export
    // refuses a caller's for such a table).
    const bool bDictionaryTable = ulDictionaryId != 0;
    if (!pszPassword || !*pszPassword)
        return JexSetLastError(5097, bDictionaryTable ? "Cannot open encrypted database table"
                                                      : "Empty passwords are not valid.");
    std::string key = KeyOf(pszPassword, ucEncryptionVersion == 2);
    struct KeyWipe {
        std::string &s;
        ~KeyWipe() { Wipe(s.data(), s.size()); }
    } keyWipe{key};
    if (!pstCipher) {
        // The table engine checks the password against the table header;
        // it travels scrambled with the exchange's fixed key, numbered by
        // its length as the engine unscrambles it.
        std::uint8_t auc[CRYPT_MAX_KEY_LEN] = {};
        std::memcpy(auc, pszPassword, strnlen(pszPassword, sizeof auc));
        CryptScrambleFixedKey(auc, sizeof auc, sizeof auc);
        const std::uint32_t e = vqSetCommand(kSetEncryption, kPassword, auc, sizeof auc);
        Wipe(auc, sizeof auc);
        if (e == kOlderMethod && !bDictionaryTable) {
            JexClearLastError();
            if (key.size() > kOlderKeyLength) key.resize(kOlderKeyLength);
            ucEncryptionVersion = 2;
        } else if (e) {
            return e;
        }
        auto *p = new (std::nothrow) RC4_STATE;
        if (!p) return JexSetLastError(5001, "Enabling encryption.");
        CryptRc4Init(key.data(), std::uint32_t(key.size()), p);
        pstCipher = p;
        static_assert(sizeof acCipherKey == CRYPT_MAX_KEY_LEN + 1, "a key and its NUL");
        std::memcpy(acCipherKey, key.data(), key.size());
    } else {
        // Enabled before: the password must give the same key schedule.
        RC4_STATE st;
        CryptRc4Init(key.data(), std::uint32_t(key.size()), &st);
        const bool bSame = std::memcmp(st.aiSaved, pstCipher->aiSaved, sizeof st.aiSaved) == 0;
        Wipe(&st, sizeof st);
        if (!bSame) return JexSetLastError(7060, nullptr);
        if (bEncryptionEnabled) return 0;
        if (std::uint32_t e = vqSetCommand(kSetEncryption, kPassword, nullptr, 0)) return e;
    }
    bEncryptionEnabled = true;
    // Kept records were kept as they arrived.
    DiscardReadAhead();
    if (pRecordCache) pRecordCache->Clear();
    if (bRecordValid && ulRecord && !bRecordModified && RecordEnciphered()) DecipherRecordBuffer();
    return 0;
}

std::uint32_t CTABLE::DisableEncryption()
{
    if (!bEncryptionEnabled) return JexSetLastError(5096, nullptr);
    if (std::uint32_t e = vqSetCommand(kSetEncryptionOff, 0, nullptr, 0)) return e;
    // An unchanged record goes back to the form it arrived in, so that a
    // later enabling deciphers it once.
    if (bRecordValid && ulRecord && !bRecordModified && RecordEnciphered()) DecipherRecordBuffer();
    bEncryptionEnabled = false;
    DiscardReadAhead();
    if (pRecordCache) pRecordCache->Clear();
    return 0;
}

std::uint32_t CTABLE::EncipherLikeSource(CTABLE *pNew) const
{
    if (!bEncrypted) return 0;
    if (!bEncryptionEnabled || !acCipherKey[0])
        return JexSetLastError(5096, "Password is required because the table may contain encrypted records.");
    if (std::uint32_t e = pNew->EnableEncryption(acCipherKey)) return e;
    return pNew->EncryptTable();
}

std::uint32_t CTABLE::EnableDictionaryTableEncryption(const std::uint8_t *pucHeader, const char *pszPassword)
{
    if (!bEncrypted || (usTableType == VUK_TABLE_JXB && ucEncryptionVersion < 3))
        return JexSetLastError(5164, nullptr);
    static const char kOther[] =
        "The database's table encryption password is not the same as the one the table is encrypted with.";
    if (!pszPassword || !*pszPassword) return JexSetLastError(5097, kOther);
    if (!pucHeader) {
        const std::uint32_t e = EnableEncryption(pszPassword);
        if ((e & 0xFFFF) != 7060) return e;
        JexClearLastError();
        return JexSetLastError(5097, kOther);
    }
    // From the open reply: the engine took the password with the open and
    // keyed its side; this side checks it against the header and keys its own.
    if (!CryptCheckTablePassword(pszPassword, pucHeader, usTableType == VUK_TABLE_JXB))
        return JexSetLastError(5097, kOther);
    if (!pstCipher) {
        const std::string key = KeyOf(pszPassword, false);
        auto *p = new (std::nothrow) RC4_STATE;
        if (!p) return JexSetLastError(5001, "Enabling database table encryption.");
        CryptRc4Init(key.data(), std::uint32_t(key.size()), p);
        pstCipher = p;
        std::memcpy(acCipherKey, key.data(), key.size());
        std::string k = key;
        Wipe(k.data(), k.size());
    }
    bEncryptionEnabled = true;
    return 0;
}

void CTABLE::DecipherOpenDescriptors(std::uint8_t *pucHeader, std::uint32_t ulLength, const char *pszPassword) const
{
    // The packed field list behind the 400-byte header, one run keyed with
    // the password, block = field count x 69.
    constexpr std::uint32_t kHeader = 400, kDescriptorsEnciphered = 0x08, kFlags = 88, kFields = 358;
    if (usTableType != VUK_TABLE_JXB || ulLength <= kHeader || !(plat::GetU32(pucHeader + kFlags) & kDescriptorsEnciphered))
        return;
    const std::string key = KeyOf(pszPassword, false);
    RC4_STATE st;
    CryptRc4Init(key.data(), std::uint32_t(key.size()), &st);
    CryptDecryptBlock(std::uint32_t(plat::GetU16(pucHeader + kFields)) * 69u, pucHeader + kHeader, pucHeader + kHeader,
                      &st, ulLength - kHeader);
    Wipe(&st, sizeof st);
    std::string k = key;
    Wipe(k.data(), k.size());
}

namespace {

// The common refusals of a whole-table pass.
std::uint32_t CheckTablePass(CTABLE &t, const char *pszText)
{
    if (!t.bEncryptionEnabled) return JexSetLastError(5096, pszText);
    if (t.bShared) return JexSetLastError(5067, pszText);
    if ((t.ucRights & 0x0E) != 0x0E) return JexSetLastError(5072, pszText);
    if (t.InTransaction()) return JexSetLastError(5063, pszText);
    return 0;
}

// Back to the record remembered before a pass: 0 is no current record
// (BOF, and EOF when the table is empty); past the end is EOF only.
std::uint32_t RestorePosition(CTABLE &t, std::uint32_t ulSaved)
{
    if (ulSaved >= 1 && ulSaved <= t.ulRecordCount) return t.GotoRecord(ulSaved);
    t.GotoPhantomRecord();
    if (ulSaved == 0) {
        t.bBof = true;
        t.bEof = t.ulRecordCount == 0;
    } else {
        t.bBof = false;
    }
    return 0;
}

// Where the table stands before a pass: the record, 0 for none, or past
// the end at EOF.
std::uint32_t PositionBefore(const CTABLE &t)
{
    return t.bRecordValid ? t.ulRecord : (t.bEof && !t.bBof ? t.ulRecordCount + 1 : 0);
}

// Every record from 1 to the count through the step (deleted JXB records
// are left as they are).
std::uint32_t VisitRecords(CTABLE &t, std::uint32_t (CTABLE::*pfnStep)(bool))
{
    const std::uint32_t ulCount = t.ulRecordCount;
    for (std::uint32_t r = 1; r <= ulCount; ++r) {
        if (std::uint32_t e = t.vqGoTo(r)) return e;
        if (!t.bRecordValid) continue;
        if (t.usTableType == VUK_TABLE_JXB && (t.pucRecord[0] & 0x01)) continue;
        if (std::uint32_t e = (t.*pfnStep)(true)) return e;
    }
    return 0;
}

} // namespace

std::uint32_t CTABLE::EncryptTable()
{
    if (std::uint32_t e = CheckTablePass(*this, kCannotEncrypt)) return e;
    const bool bJxb = usTableType == VUK_TABLE_JXB;
    if (bEncrypted && !(bJxb && ucEncryptionVersion < 3)) return JexSetLastError(5098, nullptr);
    if (std::uint32_t e = FlushRecord(false)) return e;
    bool bMemoFields = false;
    for (const CCOLUMN *c : columns) bMemoFields = bMemoFields || IsMemoValueField(c->usFieldType);
    const bool bMemoCipher = bJxb || bMemoFields;
    const bool bMemosBefore = bMemosEnciphered;
    if (bMemoCipher) bMemosEnciphered = true;
    const std::uint32_t ulSaved = PositionBefore(*this);
    if (std::uint32_t e = RefreshRecordCount()) return e;
    // Values are read as stored (plain) and sent enciphered.
    cMemoLoadCipher = 0;
    auto fail = [&](std::uint32_t e) {
        cMemoLoadCipher = -1;
        if (!bJxb) bMemosEnciphered = bMemosBefore;
        return e;
    };
    if (std::uint32_t e = VisitRecords(*this, &CTABLE::EncryptRecord)) return fail(e);
    cMemoLoadCipher = -1;
    const std::uint16_t usStep = bJxb && ulDictionaryId ? kRecordsAndDescriptors : kRecordsEnciphered;
    if (std::uint32_t e = vqSetCommand(kSetEncryption, usStep, nullptr, 0)) return fail(e);
    bEncrypted = true;
    if (bJxb) ucEncryptionVersion = 3;
    else if (bMemoFields) ucEncryptionVersion = 4;
    else if (!ucEncryptionVersion) ucEncryptionVersion = 3;
    // A full-text order over memo values indexed words the memo file no
    // longer holds in the clear.
    if (HasFtsOrderOnMemo())
        if (std::uint32_t e = Reindex(0, nullptr)) return e;
    return RestorePosition(*this, ulSaved);
}

std::uint32_t CTABLE::DecryptTable()
{
    if (std::uint32_t e = CheckTablePass(*this, kCannotDecrypt)) return e;
    const bool bJxb = usTableType == VUK_TABLE_JXB;
    if (std::uint32_t e = FlushRecord(false)) return e;
    const bool bEncryptedBefore = bEncrypted, bMemosBefore = bMemosEnciphered;
    const bool bMemosStored =
        bEncrypted && ((bJxb && ucEncryptionVersion >= 3) || (!bJxb && ucEncryptionVersion == 4));
    const std::uint32_t ulSaved = PositionBefore(*this);
    if (std::uint32_t e = RefreshRecordCount()) return e;
    // Values are read as stored and sent plain.
    cMemoLoadCipher = bMemosStored ? 1 : 0;
    bEncrypted = false;
    bMemosEnciphered = false;
    auto fail = [&](std::uint32_t e) {
        cMemoLoadCipher = -1;
        bEncrypted = bEncryptedBefore;
        bMemosEnciphered = bMemosBefore;
        return e;
    };
    if (std::uint32_t e = VisitRecords(*this, &CTABLE::DecryptRecord)) return fail(e);
    cMemoLoadCipher = -1;
    if (std::uint32_t e = vqSetCommand(kSetEncryption, kDecipherHeader, nullptr, 0)) return fail(e);
    DropCipher();
    bEncryptionEnabled = false;
    ucEncryptionVersion = 0;
    DiscardReadAhead();
    if (pRecordCache) pRecordCache->Clear();
    if (HasFtsOrderOnMemo())
        if (std::uint32_t e = Reindex(0, nullptr)) return e;
    return RestorePosition(*this, ulSaved);
}

namespace {

// Every memo, binary and image value of the current record read as stored
// and given back to be written with the record (text) or at once (binary),
// so that the write side's cipher decides its stored form.
std::uint32_t RewriteMemoValues(CTABLE &t)
{
    for (std::uint16_t f = 0; f < t.usFieldCount; ++f) {
        CCOLUMN &c = *t.columns[f];
        if (!IsMemoValueField(c.usFieldType) || c.ucModified) continue;
        const bool bBinaryField = c.usFieldType != VUK_FT_MEMO;
        std::uint32_t e = t.LoadMemo(f, bBinaryField);
        if (e == 5066) {
            JexClearLastError();
            e = t.LoadMemo(f, !bBinaryField);
        }
        if (e) return e;
        if (c.ulMemoBlock == 0 || c.ulValueLength == 0) continue;
        const std::uint16_t usType = t.usTableType == VUK_TABLE_JXB ? c.usFieldType : c.usDataType;
        if (usType == VUK_FT_MEMO) {
            // The text is in the column as read: written with the record.
            c.ucModified = 1;
            t.bMemoModified = true;
            continue;
        }
        std::vector<std::uint8_t> v(c.ulValueLength);
        std::uint32_t n = c.ulValueLength;
        if ((e = t.vqReadBlob(c, 0, v.data(), &n)) != 0) return e;
        if (n != v.size()) return JexSetInternalError(5062, __FILE__, __LINE__);
        if ((e = t.SetBinary(f, usType, n, 0, v.data(), n)) != 0) return e;
    }
    return 0;
}

} // namespace

std::uint32_t CTABLE::EncryptRecord(bool bMemos)
{
    if (!bRecordValid || ulRecord == 0) return 0;
    if (std::uint32_t e = PrepareUpdate(true)) return e;
    if (bMemos)
        if (std::uint32_t e = RewriteMemoValues(*this)) return e;
    return FlushRecord(false);
}

std::uint32_t CTABLE::DecryptRecord(bool bMemos)
{
    if (bEncrypted) return JexSetLastError(5098, nullptr);
    if (!bRecordValid || ulRecord == 0 || !RecordEnciphered()) return 0;
    if (std::uint32_t e = PrepareUpdate(true)) return e;
    if (bMemos)
        if (std::uint32_t e = RewriteMemoValues(*this)) return e;
    const bool bWas = bEncryptionEnabled;
    bEncryptionEnabled = false;
    const std::uint32_t e = FlushRecord(false);
    bEncryptionEnabled = bWas;
    return e;
}
