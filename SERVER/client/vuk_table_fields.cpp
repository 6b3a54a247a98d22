// Reading the fields of the table object's current record: typed getters
// over the record buffer, with memo values fetched from the server on first
// use.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_convert.h"
#include "client/vuk_table.h"
#include "client/vuk_task.h"
#include "client/vuk_utility.h"
#include "expr/exp_convert.h"
#include "platform/byteorder.h"
#include "runtime/util.h"
#include "table/memo_file.h"

namespace {

// Reads the current record out of pucRecord and returns field values as text, numbers, dates or
// raw bytes. Getters begin with ReadableField, which checks the zero-based field number and that a
// record is current, and then test the field type where it matters. Where a getter tests the read
// right, a column without it gives blanks, zero or an empty value and no error for the missing
// right. LoadMemo keeps a memo's value and block number in the column, so a repeated read can be
// answered from there. GetField sorts by type and turns what the typed getters return into text.
bool IsMemoLike(std::uint16_t t)
{
    return t == VUK_FT_MEMO || t == VUK_FT_BINARY || t == VUK_FT_IMAGE || t == VUK_FT_GENERAL || t == VUK_FT_PICTURE;
}

// True for n of 0, as no byte then differs.
bool AllBytes(const std::uint8_t *p, std::uint32_t n, std::uint8_t b)
{
    for (std::uint32_t i = 0; i < n; ++i)
        if (p[i] != b) return false;
    return true;
}

// Text results leave through the task object's CopyOut, so the rule for short buffers and the
// returned length is the same for them all. With no task object nothing is copied and 5001 comes
// back.
std::uint32_t CopyText(char *pucBuffer, std::uint32_t *pulLength, const char *p, std::uint32_t n)
{
    CTASK *t = VukGetTaskObject();
    if (!t) return JexSetLastError(5001, nullptr);
    return t->CopyOut(pucBuffer, pulLength, p, n);
}

// A text value with its white space trimmed as usTrim asks (1 leading, 2
// trailing), copied by the string rule.
std::uint32_t CopyTrimmed(char *pucBuffer, std::uint32_t *pulLength, const char *pcValue, std::size_t nValue,
                          std::uint16_t usTrim)
{
    // b and e close in on the kept part. A value of white space alone with usTrim 3 moves b up to
    // e, the second loop then stops at once, and the result has length 0. NUL bytes count as white
    // space.
    std::size_t b = 0, e = nValue;
    auto white = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == 0; };
    if (usTrim & 1)
        while (b < e && white(pcValue[b])) ++b;
    if (usTrim & 2)
        while (e > b && white(pcValue[e - 1])) --e;
    return CopyText(pucBuffer, pulLength, pcValue + b, std::uint32_t(e - b));
}

// CCYYMMDD formatted by a date format of CC, YY, MM and DD parts.
std::string FormatDate(const char *acDate8, const char *pszFormat)
{
    // With "20240315" the format "MM/DD/CCYY" gives "03/15/2024". A blank date gives ten spaces,
    // since separators are blanked as well and the width stays that of the format.
    std::string out;
    const bool bBlank = AllBytes(reinterpret_cast<const std::uint8_t *>(acDate8), 8, ' ');
    for (const char *f = pszFormat; *f;) {
        // Tests for one token at f and, on a match, adds its digits and moves f past it. That is
        // why the loop has no step of its own. The match is case-sensitive, so a lower-case "mm"
        // is copied as it stands.
        auto take = [&](const char *tok, const char *src, int n) {
            if (std::strncmp(f, tok, std::strlen(tok)) != 0) return false;
            out.append(bBlank ? std::string(std::size_t(n), ' ') : std::string(src, std::size_t(n)));
            f += std::strlen(tok);
            return true;
        };
        if (take("CCYY", acDate8, 4) || take("CC", acDate8, 2) || take("YY", acDate8 + 2, 2) ||
            take("MM", acDate8 + 4, 2) || take("DD", acDate8 + 6, 2))
            continue;
        out.push_back(bBlank ? ' ' : *f);
        ++f;
    }
    return out;
}

} // namespace

// ResolveRelation has to run before the test, so that the validity flag and record number are read
// after any work it does.
bool CTABLE::RecordIsCurrent()
{
    ResolveRelation();
    return bRecordValid && ulRecord > 0;
}

// Bit 1 of the column's rights is the read right.
bool CTABLE::ColumnReadable(const CCOLUMN &c) const { return (c.ucRights & 1) != 0; }

// The common read: a DBF text taken as it stands in the record image.
bool CTABLE::DirectText(const CCOLUMN &c) const
{
    return c.usFieldType == VUK_FT_CHARACTER && usTableType != VUK_TABLE_JXB && ColumnReadable(c);
}

// The first record byte carries the mark: bit 0x02 in a JXB table, a letter in the others. 'D'
// means both enciphered and deleted, so IsRecordDeleted accepts it too, next to '*'.
bool CTABLE::RecordEnciphered() const
{
    if (usTableType == VUK_TABLE_JXB) return (pucRecord[0] & 0x02) != 0;
    return pucRecord[0] == 'E' || pucRecord[0] == 'D';
}

// The gate for the getters. The range is checked before columns is indexed, and *pp is set only on
// success, so callers must not use it after an error.
std::uint32_t CTABLE::ReadableField(std::uint16_t usField, CCOLUMN **pp)
{
    if (usField >= usFieldCount) return JexSetLastError(5030, nullptr);
    if (!RecordIsCurrent()) return JexSetLastError(5068, nullptr);
    *pp = columns[usField];
    return 0;
}

std::uint32_t CTABLE::IsRecordDeleted(bool *pb)
{
    if (!RecordIsCurrent()) return JexSetLastError(5068, nullptr);
    // The JXB marks are separate bits, so a first byte of 0x03 is a record both deleted and
    // enciphered.
    if (usTableType == VUK_TABLE_JXB) *pb = (pucRecord[0] & 0x01) != 0;
    else *pb = pucRecord[0] == '*' || pucRecord[0] == 'D';
    return 0;
}

// For a record that was modified or appended the answer is the object's encryption setting;
// otherwise the mark in the record's first byte decides.
std::uint32_t CTABLE::IsRecordEncrypted(bool *pb)
{
    if (!RecordIsCurrent()) return JexSetLastError(5068, nullptr);
    *pb = (bRecordModified || bAppended) ? bEncryptionEnabled : RecordEnciphered();
    return 0;
}

// A column without the read right counts as empty. JXB fields are judged by IsValueEmpty, the
// others by comparing every byte with the fill that an unset field of the type holds.
std::uint32_t CTABLE::IsEmpty(std::uint16_t usField, bool *pb)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = ReadableField(usField, &c)) return e;
    *pb = true;
    if (!ColumnReadable(*c)) return 0;
    const std::uint8_t *p = pucRecord + c->usOffset;
    const std::uint32_t n = c->usLength;
    if (usTableType == VUK_TABLE_JXB) {
        IsValueEmpty(usField, p, n, pb);
        // A memo-like field with a value waiting to be written is not empty.
        if (IsMemoLike(c->usFieldType) && c->ucModified) *pb = false;
        return 0;
    }
    // Text fields are blank when unset and binary ones zero. A memo reference of 4 or 9 bytes
    // holds a binary block number, so its fill is 0; a 10-byte reference holds digits and is
    // blank.
    std::uint8_t ucFill = ' ';
    switch (c->usFieldType) {
    case VUK_FT_SHORTDATE:
    case VUK_FT_DOUBLE:
    case VUK_FT_INTEGER:
    case VUK_FT_SHORTINT:
    case VUK_FT_TIME:
    case VUK_FT_TIMESTAMP:
    case VUK_FT_AUTOINC:
    case VUK_FT_RAW:
    case VUK_FT_CURDOUBLE: ucFill = 0; break;
    default:
        if (IsMemoLike(c->usFieldType) && (n == 4 || n == 9)) ucFill = 0;
        break;
    }
    *pb = AllBytes(p, n, ucFill);
    if (IsMemoLike(c->usFieldType) && c->ucModified) *pb = false;
    // The last two bytes of a varchar hold its length, so a length of 0 means empty even when
    // other bytes of the field are not blank.
    if (c->usFieldType == VUK_FT_VARCHAR && !*pb && n >= 2 && plat::GetU16(p + n - 2) == 0) *pb = true;
    return 0;
}

// Brings a memo field's value into its column. It takes the block number from the record, returns
// early when that block is already held, then finds the length, reserves room, reads, and looks
// for a binary marker. With bBinary only the marker is fetched, enough to learn the type and
// length.
std::uint32_t CTABLE::LoadMemo(std::uint16_t usField, bool bBinary)
{
    if (bInMemory) return MemLoadMemo(usField);
    CCOLUMN &c = *columns[usField];
    // The column holds a new value that is still to be written; reading the stored one would
    // overwrite it.
    if (c.ucModified) return 0;
    if (bMemosEnciphered && usTableType != VUK_TABLE_JXB && RecordEnciphered() && !bEncryptionEnabled)
        return JexSetLastError(5096, nullptr);
    const std::uint8_t *p = pucRecord + c.usOffset;
    std::uint32_t ulBlock = 0;
    // The reference in an enciphered record cannot be read as a number without the key, so it is
    // treated as no memo.
    if (RecordEnciphered() && !bEncryptionEnabled) ulBlock = 0;
    else if (c.usLength == 4 || c.usLength == 9) ulBlock = plat::GetU32(p);
    else {
        // A block number kept as text stands right-aligned after blanks. "       123" passes over
        // seven blanks and builds 1, 12, 123. An all-blank field leaves 0, which means no memo.
        std::uint32_t i = 0;
        while (i < c.usLength && i < 10 && p[i] == ' ') ++i;
        for (std::uint32_t k = 0; i < c.usLength && k < 10 && p[i] >= '0' && p[i] <= '9'; ++i, ++k)
            ulBlock = ulBlock * 10 + std::uint32_t(p[i] - '0');
    }
    // The same block with a value in memory needs no second request. Block 0 is left out because
    // it also marks a column with nothing loaded.
    if (ulBlock == c.ulMemoBlock && ulBlock != 0 && c.pucValue) return 0;
    if (ulBlock == 0) {
        c.ulMemoBlock = 0;
        c.ulValueLength = 0;
        c.usDataType = c.usFieldType;
        return 0;
    }
    // Set ahead of the read, so the failure paths below put it back to 0. Otherwise the next call
    // could take an older buffer in pucValue for this block's value.
    c.ulMemoBlock = ulBlock;
    std::uint32_t ulLength = 0;
    std::uint32_t e = 0;
    // A JXB record carries the value's length right behind the block number, which saves the
    // request the other types need.
    if (usTableType == VUK_TABLE_JXB) ulLength = plat::GetU32(p + 4);
    else e = vqGetMemoLength(ulBlock, &ulLength);
    if (e) {
        c.ulMemoBlock = 0;
        return e;
    }
    if (ulLength == 0) {
        c.ulValueLength = 0;
        c.usDataType = c.usFieldType;
        return 0;
    }
    const bool bByOffset = c.usFieldType == VUK_FT_GENERAL || c.usFieldType == VUK_FT_PICTURE ||
                           (usTableType == VUK_TABLE_JXB && (c.usFieldType == VUK_FT_BINARY || c.usFieldType == VUK_FT_IMAGE));
    // A value read by offset goes piece by piece into the caller's buffer:
    // nothing is kept here, so the length a record claims (up to 4 GB in a
    // JXB record, whatever the memo file holds) reserves nothing.
    if (bByOffset) {
        // Only the length is recorded; pucValue holds none of the value's bytes on this path.
        c.ulValueLength = ulLength;
        return 0;
    }
    // The length is what the block claims: a value read whole gets room
    // only for what one read can answer.
    const std::uint32_t ulRoom = std::min(ulLength, MemoMaxRead());
    if (c.ReserveValue(ulRoom, false, usTableType)) {
        c.ulMemoBlock = 0;
        char acText[200];
        std::snprintf(acText, sizeof acText, " Not enough memory for memo field %s.", c.GetName());
        return JexSetLastError(5001, acText);
    }
    // Sixteen bytes are the whole marker: 8 of text, a NUL, 3 fixed bytes and a 4-byte length. A
    // shorter value is read in full and cannot pass the marker test below.
    const std::uint32_t ulRead = bBinary && ulRoom >= 16 ? 16 : ulRoom;
    if ((e = vqReadMemo(c, ulRead)) != 0) {
        c.ulMemoBlock = 0;
        return e;
    }
    std::uint16_t usDetected = VUK_FT_MEMO;
    // The marker's NUL at 8, then 1A 0B 0C, as other drivers and the table engine write them.
    if (c.ulValueLength >= 16 && c.pucValue[8] == 0 && c.pucValue[9] == 0x1A && c.pucValue[10] == 0x0B &&
        c.pucValue[11] == 0x0C) {
        if (std::memcmp(c.pucValue, "@R_BLOB@", 8) == 0) usDetected = VUK_FT_BINARY;
        else if (std::memcmp(c.pucValue, "@SIXPIC@", 8) == 0) usDetected = VUK_FT_IMAGE;
        if (usDetected != VUK_FT_MEMO) {
            // The marker's length counts the bytes behind it: never more than the value holds.
            const std::uint32_t ulMarked = plat::GetU32(c.pucValue + 12);
            // ulLength includes the 16 marker bytes. A block of 1016 bytes may claim up to 1000;
            // 1001 gives 7019. The subtraction cannot wrap, as at least 16 bytes were read.
            if (ulMarked > ulLength - 16) {
                c.ulMemoBlock = 0;
                c.ulValueLength = 0;
                return JexSetLastError(7019, nullptr);
            }
            // From here the length counts the data alone, although pucValue still begins with the
            // marker.
            c.ulValueLength = ulMarked;
        }
    }
    if (usTableType != VUK_TABLE_JXB) c.usDataType = usDetected;
    // A binary or image field whose block has no marker holds plain memo text. The block number is
    // cleared so that a later call reads again instead of finding this value in the column.
    if ((c.usFieldType == VUK_FT_BINARY || c.usFieldType == VUK_FT_IMAGE) && usDetected == VUK_FT_MEMO &&
        usTableType != VUK_TABLE_JXB) {
        c.ulValueLength = 0;
        c.ulMemoBlock = 0;
        return JexSetLastError(5066, "The field contains memo data (not binary data).");
    }
    if (bBinary && usDetected == VUK_FT_MEMO && c.usFieldType == VUK_FT_MEMO) {
        c.ulMemoBlock = 0;
        return JexSetLastError(5066, "The field contains memo data (not binary data).");
    }
    // Only text is changed; soft return codes in binary data would be part of the value. The
    // length goes in by pointer because removal can shorten the text.
    if (bSoftReturns && usDetected == VUK_FT_MEMO) VukRemoveSoftReturns(c.pucValue, &c.ulValueLength);
    return 0;
}

std::uint32_t CTABLE::GetString(std::uint16_t usField, char *pucBuffer, std::uint32_t *pulLength, std::uint16_t usTrim)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = ReadableField(usField, &c)) return e;
    return StringOfColumn(usField, c, pucBuffer, pulLength, usTrim);
}

// Expects a column that ReadableField has already passed, so GetField can call it without
// repeating the check. usField is still needed for LoadMemo and IsEmpty.
std::uint32_t CTABLE::StringOfColumn(std::uint16_t usField, CCOLUMN *c, char *pucBuffer, std::uint32_t *pulLength,
                                     std::uint16_t usTrim)
{
    const std::uint16_t t = c->usFieldType;
    if (!(t == 1 || t == 2 || t == 3 || t == 4 || t == 5 || t == 8 || t == 20)) return JexSetLastError(5066, nullptr);
    const std::uint8_t *p = pucRecord + c->usOffset;
    if (DirectText(*c)) return CopyTrimmed(pucBuffer, pulLength, reinterpret_cast<const char *>(p), c->usLength, usTrim);
    // A value read straight from the record image is copied from there; the
    // others are made in v first.
    std::string v;
    const char *pcValue = nullptr;
    std::size_t nValue = 0;
    if (!ColumnReadable(*c)) {
        // Untrimmed, an unreadable column gives blanks of its usual width: 8 for a date, the field
        // length for character types, nothing for memo and varchar. With any trimming the result
        // is empty.
        const std::size_t n = usTrim ? 0 : t == VUK_FT_DATE ? 8 : (t == VUK_FT_MEMO || t == VUK_FT_VARCHAR) ? 0 : c->usLength;
        v.assign(n, ' ');
        const std::uint32_t e = CopyText(pucBuffer, pulLength, v.data(), std::uint32_t(v.size()));
        if (e == 5005 && pucBuffer && *pulLength) std::memset(pucBuffer, ' ', *pulLength);
        return e;
    }
    if (t == VUK_FT_MEMO) {
        if (std::uint32_t e = LoadMemo(usField, false)) return e;
        // This test must follow LoadMemo, which is what sets usDataType from the marker it finds.
        if (c->usDataType != VUK_FT_MEMO) return JexSetLastError(5066, "Memo field contains binary data");
        v.assign(reinterpret_cast<const char *>(c->pucValue), c->pucValue ? c->ulValueLength : 0);
    } else if (t == VUK_FT_VARCHAR) {
        // The last two bytes are the length and the last six together are the tail that is blank
        // in an unset field. Read as a length, two blanks would be 8224, so the blank test has to
        // come before n is used.
        const std::uint16_t n = plat::GetU16(p + c->usLength - 2);
        const bool bBlank = AllBytes(p + c->usLength - 6, 6, ' ');
        if (!bBlank) {
            if (n > 64000) return JexSetLastError(5070, "VarChar fields must contain character data.");
            // Values longer than the record part continue in the memo file,
            // which the variable-length requests read.
            const std::uint32_t ulIn = n <= std::uint32_t(c->usLength - 2) ? n : std::uint32_t(c->usLength - 6);
            v.assign(reinterpret_cast<const char *>(p), ulIn);
        }
    } else if (t == VUK_FT_DATE) {
        // A JXB date is a 32-bit day number, with 0 for no date; the other types store CCYYMMDD
        // text that can be copied as it is.
        if (usTableType == VUK_TABLE_JXB) {
            char ac[9] = {};
            const std::uint32_t ulDay = plat::GetU32(p);
            if (ulDay == 0) std::memset(ac, ' ', 8);
            else VukJulianToDateText(ac, double(ulDay));
            v.assign(ac, 8);
        } else {
            pcValue = reinterpret_cast<const char *>(p);
            nValue = 8;
        }
    } else if (usTableType == VUK_TABLE_JXB) {
        // An empty JXB field is answered as blanks rather than as its stored bytes, so callers see
        // the same text as from a DBF field.
        bool bEmpty = false;
        IsEmpty(usField, &bEmpty);
        if (bEmpty) v.assign(c->usLength, ' ');
        else v.assign(reinterpret_cast<const char *>(p), c->usLength);
    } else {
        pcValue = reinterpret_cast<const char *>(p);
        nValue = c->usLength;
    }
    // A null pcValue says the value was built in v. The pointer is taken only now, after the last
    // assignment, as assigning to v could move its storage.
    if (!pcValue) {
        pcValue = v.data();
        nValue = v.size();
    }
    return CopyTrimmed(pucBuffer, pulLength, pcValue, nValue, usTrim);
}

std::uint32_t CTABLE::GetLogical(std::uint16_t usField, std::uint16_t *pus)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = ReadableField(usField, &c)) return e;
    if (c->usFieldType != VUK_FT_LOGICAL) return JexSetLastError(5066, nullptr);
    // A byte of 1 or one of T, t, Y and y is true. Any other byte gives 0, so a blank logical
    // cannot be told from false here.
    const std::uint8_t b = pucRecord[c->usOffset];
    *pus = ColumnReadable(*c) && (b == 1 || b == 'T' || b == 't' || b == 'Y' || b == 'y') ? 1 : 0;
    return 0;
}

namespace {

// Gates the numeric getters. Their switches name the other types it admits, so the default branch
// there is reached by money alone; a type added here would fall into that branch.
bool NumberType(std::uint16_t t)
{
    return t == VUK_FT_NUMERIC || t == VUK_FT_DOUBLE || t == VUK_FT_INTEGER || t == VUK_FT_SHORTINT ||
           t == VUK_FT_AUTOINC || t == VUK_FT_CURDOUBLE || t == VUK_FT_MONEY;
}

// Copied byte by byte because a field can start at any offset in the record, where reading through
// a double pointer could be misaligned.
double GetF64(const std::uint8_t *p)
{
    double d;
    std::memcpy(&d, p, 8);
    return d;
}

} // namespace

std::uint32_t CTABLE::GetLongLong(std::uint16_t usField, std::int64_t *pll)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = ReadableField(usField, &c)) return e;
    if (!NumberType(c->usFieldType)) return JexSetLastError(5066, nullptr);
    *pll = 0;
    bool bEmpty = false;
    if (usTableType == VUK_TABLE_JXB) IsEmpty(usField, &bEmpty);
    if (!ColumnReadable(*c) || bEmpty) return 0;
    const std::uint8_t *p = pucRecord + c->usOffset;
    switch (c->usFieldType) {
    case VUK_FT_NUMERIC: {
        // The copy adds the terminating NUL that the record does not have, without which strtoll
        // could run on into the next field. It stops at the decimal point, so "  12.75" gives 12.
        std::string s(reinterpret_cast<const char *>(p), c->usLength);
        *pll = std::strtoll(s.c_str(), nullptr, 10);
        return 0;
    }
    case VUK_FT_DOUBLE:
    case VUK_FT_CURDOUBLE: {
        // A stored value past the 64-bit range (or not a number) has no such value.
        const double d = GetF64(p);
        // The upper bound is 2^63, itself one too large, hence < and not <=. Writing the test as a
        // negation makes a NaN fail it too; the cast below would be undefined for such values.
        if (!(d < 9223372036854775808.0 && d >= -9223372036854775808.0)) return JexSetLastError(5003, nullptr);
        *pll = std::int64_t(std::trunc(d));
        return 0;
    }
    // The cast to a signed type comes before widening: four FF bytes give -1. For the
    // autoincrement case the same bytes stay unsigned and give 4294967295.
    case VUK_FT_INTEGER: *pll = std::int32_t(plat::GetU32(p)); return 0;
    case VUK_FT_SHORTINT: *pll = std::int16_t(plat::GetU16(p)); return 0;
    case VUK_FT_AUTOINC: *pll = std::int64_t(plat::GetU32(p)); return 0;
    default: {
        std::int64_t m;
        std::memcpy(&m, p, 8);
        *pll = UtilMoneyToInt64(m);
        return 0;
    }
    }
}

std::uint32_t CTABLE::GetLong(std::uint16_t usField, std::int32_t *pl)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = ReadableField(usField, &c)) return e;
    if (!NumberType(c->usFieldType)) return JexSetLastError(5066, nullptr);
    *pl = 0;
    bool bEmpty = false;
    if (usTableType == VUK_TABLE_JXB) IsEmpty(usField, &bEmpty);
    if (!ColumnReadable(*c) || bEmpty) return 0;
    const std::uint8_t *p = pucRecord + c->usOffset;
    switch (c->usFieldType) {
    case VUK_FT_NUMERIC: *pl = VukTextToLong(reinterpret_cast<const char *>(p), c->usLength); return 0;
    case VUK_FT_DOUBLE:
    case VUK_FT_CURDOUBLE: {
        const double d = GetF64(p);
        // The test is made before the fraction is dropped, so 2147483647.5 already gives 5003.
        if (!(d <= 2147483647.0 && d >= -2147483648.0)) return JexSetLastError(5003, nullptr);
        *pl = std::int32_t(std::trunc(d));
        return 0;
    }
    case VUK_FT_INTEGER:
    case VUK_FT_AUTOINC: *pl = std::int32_t(plat::GetU32(p)); return 0;
    case VUK_FT_SHORTINT: *pl = std::int16_t(plat::GetU16(p)); return 0;
    default: {
        std::int64_t m;
        std::memcpy(&m, p, 8);
        // Money covers a wider range than 32 bits, so the whole part is taken as 64 bits and
        // checked before it is narrowed.
        const std::int64_t v = UtilMoneyToInt64(m);
        if (v > 2147483647ll || v < -2147483648ll) return JexSetLastError(5179, nullptr);
        *pl = std::int32_t(v);
        return 0;
    }
    }
}

std::uint32_t CTABLE::GetShort(std::uint16_t usField, std::int16_t *ps)
{
    std::int32_t l = 0;
    if (std::uint32_t e = GetLong(usField, &l)) return e;
    // Only money is range-checked, between -32767 and 32767. For the other types the low 16 bits
    // are kept: 70000 gives 4464.
    if (columns[usField]->usFieldType == VUK_FT_MONEY && (l > 32767 || l < -32767)) return JexSetLastError(5179, nullptr);
    *ps = std::int16_t(std::uint16_t(std::uint32_t(l) & 0xFFFF));
    return 0;
}

// NumberType and the empty test work as in GetLong, but no range check is needed, since a double
// holds every 32-bit integer exactly.
std::uint32_t CTABLE::GetDouble(std::uint16_t usField, double *pd)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = ReadableField(usField, &c)) return e;
    if (!NumberType(c->usFieldType)) return JexSetLastError(5066, nullptr);
    *pd = 0.0;
    bool bEmpty = false;
    if (usTableType == VUK_TABLE_JXB) IsEmpty(usField, &bEmpty);
    if (!ColumnReadable(*c) || bEmpty) return 0;
    const std::uint8_t *p = pucRecord + c->usOffset;
    switch (c->usFieldType) {
    case VUK_FT_NUMERIC: *pd = VukTextToDouble(reinterpret_cast<const char *>(p), c->usLength); return 0;
    case VUK_FT_DOUBLE:
    case VUK_FT_CURDOUBLE: *pd = GetF64(p); return 0;
    case VUK_FT_INTEGER: *pd = std::int32_t(plat::GetU32(p)); return 0;
    case VUK_FT_SHORTINT: *pd = std::int16_t(plat::GetU16(p)); return 0;
    case VUK_FT_AUTOINC: *pd = plat::GetU32(p); return 0;
    default: {
        std::int64_t m;
        std::memcpy(&m, p, 8);
        return UtilMoneyToDouble(m, pd);
    }
    }
}

std::uint32_t CTABLE::GetMoney(std::uint16_t usField, std::int64_t *pll)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = ReadableField(usField, &c)) return e;
    if (!NumberType(c->usFieldType)) return JexSetLastError(5066, nullptr);
    *pll = 0;
    bool bEmpty = false;
    if (usTableType == VUK_TABLE_JXB) IsEmpty(usField, &bEmpty);
    if (!ColumnReadable(*c) || bEmpty) return 0;
    const std::uint8_t *p = pucRecord + c->usOffset;
    std::uint32_t e = 0;
    switch (c->usFieldType) {
    case VUK_FT_NUMERIC: e = UtilTextToMoney(reinterpret_cast<const char *>(p), c->usLength, true, pll); break;
    case VUK_FT_DOUBLE:
    case VUK_FT_CURDOUBLE: e = UtilDoubleToMoney(GetF64(p), pll); break;
    // Money is a 64-bit count of ten-thousandths, so 5 becomes 50000. Widening before the
    // multiplication matters: 2147483647 * 10000 would overflow 32 bits.
    case VUK_FT_INTEGER: *pll = std::int64_t(std::int32_t(plat::GetU32(p))) * 10000; break;
    case VUK_FT_SHORTINT: *pll = std::int64_t(std::int16_t(plat::GetU16(p))) * 10000; break;
    case VUK_FT_AUTOINC: *pll = std::int64_t(plat::GetU32(p)) * 10000; break;
    default: std::memcpy(pll, p, 8); break;
    }
    // The conversion helpers hand back a code; it is entered as the last error here, once for all
    // branches.
    return e ? JexSetLastError(e, nullptr) : 0;
}

std::uint32_t CTABLE::GetDateText(std::uint16_t usField, char *pucBuffer, std::uint16_t *pusLength)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = ReadableField(usField, &c)) return e;
    const std::uint16_t t = c->usFieldType;
    if (t != VUK_FT_DATE && t != VUK_FT_SHORTDATE && t != VUK_FT_TIMESTAMP) return JexSetLastError(5066, nullptr);
    // Starts as eight blanks, so an unreadable column or an unset date reaches FormatDate as a
    // blank date and comes out as spaces.
    char ac[9];
    std::memset(ac, ' ', 8);
    ac[8] = 0;
    const std::uint8_t *p = pucRecord + c->usOffset;
    if (ColumnReadable(*c)) {
        if (usTableType == VUK_TABLE_JXB && (t == VUK_FT_DATE || t == VUK_FT_TIMESTAMP)) {
            const std::uint32_t d = plat::GetU32(p);
            if (d) VukJulianToDateText(ac, double(d));
        } else if (t == VUK_FT_SHORTDATE) {
            std::uint16_t y = 0, m = 0, d = 0;
            VukUnpackDate3(p, &y, &m, &d);
            // The remainders hold the text to 4 + 2 + 2 digits, which fits the nine bytes with the
            // NUL. A date whose parts are all 0 is left blank.
            if (y || m || d) std::snprintf(ac, sizeof ac, "%04u%02u%02u", unsigned(y % 10000), unsigned(m % 100), unsigned(d % 100));
        } else {
            std::memcpy(ac, p, 8);
        }
    }
    // The format belongs to the connection, so the same field can read differently through another
    // one.
    const std::string s = FormatDate(ac, pConnection->GetDateFormatText());
    CTASK *task = VukGetTaskObject();
    if (!task) return JexSetLastError(5001, nullptr);
    return task->CopyOut(pucBuffer, pusLength, s.data(), std::uint32_t(s.size()));
}

std::uint32_t CTABLE::GetJulian(std::uint16_t usField, std::int32_t *pl)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = ReadableField(usField, &c)) return e;
    const std::uint16_t t = c->usFieldType;
    if (t != VUK_FT_DATE && t != VUK_FT_SHORTDATE && t != VUK_FT_TIMESTAMP) return JexSetLastError(5066, nullptr);
    const std::uint8_t *p = pucRecord + c->usOffset;
    *pl = 0;
    // JXB dates and timestamps already store the day number, so it is returned unchanged, 0 for no
    // date. The other forms go through CCYYMMDD text to VukDateTextToJulian.
    if (usTableType == VUK_TABLE_JXB && t != VUK_FT_SHORTDATE) {
        *pl = std::int32_t(plat::GetU32(p));
        return 0;
    }
    char ac[9] = {};
    if (t == VUK_FT_SHORTDATE) {
        std::uint16_t y = 0, m = 0, d = 0;
        VukUnpackDate3(p, &y, &m, &d);
        std::snprintf(ac, sizeof ac, "%04u%02u%02u", unsigned(y % 10000), unsigned(m % 100), unsigned(d % 100));
    } else {
        std::memcpy(ac, p, 8);
    }
    double dj = 0;
    const char *pszWhy = nullptr;
    if (std::uint32_t e = VukDateTextToJulian(ac, &dj, &pszWhy)) return JexSetLastError(e, pszWhy);
    *pl = std::int32_t(dj);
    return 0;
}

std::uint32_t CTABLE::GetMilliseconds(std::uint16_t usField, std::int32_t *pl)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = ReadableField(usField, &c)) return e;
    if (c->usFieldType != VUK_FT_TIME && c->usFieldType != VUK_FT_TIMESTAMP) return JexSetLastError(5066, nullptr);
    *pl = 0;
    bool bEmpty = false;
    if (usTableType == VUK_TABLE_JXB) IsEmpty(usField, &bEmpty);
    if (!ColumnReadable(*c) || bEmpty) return 0;
    // A time field is the 4-byte value itself; a timestamp keeps it behind 4 bytes of date, hence
    // p + 4.
    const std::uint8_t *p = pucRecord + c->usOffset;
    *pl = std::int32_t(plat::GetU32(c->usFieldType == VUK_FT_TIME ? p : p + 4));
    return 0;
}

std::uint32_t CTABLE::GetFieldRaw(std::uint16_t usField, std::uint8_t *pucBuffer, std::uint32_t *pulLength)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = ReadableField(usField, &c)) return e;
    const std::uint32_t n = c->usLength;
    // The bytes are copied so that the fill for an unreadable column, NUL in a JXB table and
    // blanks in the others, replaces the copy and never the record.
    std::string v(reinterpret_cast<const char *>(pucRecord + c->usOffset), n);
    if (!ColumnReadable(*c)) v.assign(n, usTableType == VUK_TABLE_JXB ? '\0' : ' ');
    // The room is saved first because *pulLength is overwritten with the full length. A 10-byte
    // field read into 4 bytes copies 4, sets *pulLength to 10 and returns 5005.
    const std::uint32_t ulRoom = *pulLength;
    std::memcpy(pucBuffer, v.data(), ulRoom < n ? ulRoom : n);
    *pulLength = n;
    return ulRoom < n ? JexSetLastError(5005, nullptr) : 0;
}

// Gives the whole record image, first mark byte included, under the same short-buffer rule as
// GetFieldRaw.
std::uint32_t CTABLE::GetRecord(std::uint8_t *pucBuffer, std::uint32_t *pulLength)
{
    if (!RecordIsCurrent()) return JexSetLastError(5068, nullptr);
    const std::uint32_t ulRoom = *pulLength;
    std::memcpy(pucBuffer, pucRecord, ulRoom < ulRecordLength ? ulRoom : ulRecordLength);
    *pulLength = ulRecordLength;
    return ulRoom < ulRecordLength ? JexSetLastError(5005, "Buffer size less than record length.") : 0;
}

std::uint32_t CTABLE::GetMemoLength(std::uint16_t usField, std::uint32_t *pul)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = ReadableField(usField, &c)) return e;
    *pul = 0;
    if (c->usFieldType == VUK_FT_VARCHAR) {
        if (!ColumnReadable(*c)) return 0;
        const std::uint8_t *p = pucRecord + c->usOffset;
        // A blank tail means no value was set; the length bytes would otherwise read as 8224.
        if (AllBytes(p + c->usLength - 6, 6, ' ')) return 0;
        const std::uint16_t n = plat::GetU16(p + c->usLength - 2);
        if (n > 64000) return JexSetLastError(5070, "VarChar fields must contain character data.");
        *pul = n;
        return 0;
    }
    if (!IsMemoLike(c->usFieldType)) return JexSetLastError(5066, nullptr);
    if (!ColumnReadable(*c)) return 0;
    // For binary and image fields LoadMemo then fetches no more than the marker, which is enough
    // for the length. The result leaves out the marker's 16 bytes.
    const bool bBinary = c->usFieldType == VUK_FT_BINARY || c->usFieldType == VUK_FT_IMAGE;
    if (std::uint32_t e = LoadMemo(usField, bBinary)) return e;
    *pul = c->ulValueLength;
    return 0;
}

std::uint32_t CTABLE::GetMemoDataType(std::uint16_t usField, std::uint16_t *pus)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = ReadableField(usField, &c)) return e;
    // A memo field can hold marked binary data, so its value must be loaded to learn the type. The
    // other memo-like types are answered from the field definition without a request.
    if (c->usFieldType == VUK_FT_MEMO) {
        if (std::uint32_t e = LoadMemo(usField, false)) return e;
        *pus = c->usDataType;
        return 0;
    }
    if (!IsMemoLike(c->usFieldType)) return JexSetLastError(5066, nullptr);
    *pus = c->usFieldType;
    return 0;
}

// Returns a field as text. usTrim applies to the types handed to CopyTrimmed or StringOfColumn;
// the formatted types lose their outer blanks whatever it says, and binary and raw values are
// copied whole.
std::uint32_t CTABLE::GetField(std::uint16_t usField, char *pucBuffer, std::uint32_t *pulLength, std::uint16_t usTrim)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = ReadableField(usField, &c)) return e;
    if (DirectText(*c))
        return CopyTrimmed(pucBuffer, pulLength, reinterpret_cast<const char *>(pucRecord + c->usOffset), c->usLength,
                           usTrim);
    // Text fields first: the common read, with nothing to format.
    switch (c->usFieldType) {
    case 1: case 2: case 4: case 5: case 8: case 20: return StringOfColumn(usField, c, pucBuffer, pulLength, usTrim);
    default: break;
    }
    const std::uint8_t *p = pucRecord + c->usOffset;
    char ac[64] = {};
    std::string v;
    switch (c->usFieldType) {
    case 3:
    case 9: {
        // A date in a record that cannot be deciphered gives empty text and no error, as its bytes
        // would not form a date.
        if (RecordEnciphered() && !bEncryptionEnabled) return CopyText(pucBuffer, pulLength, "", 0);
        std::uint16_t n = sizeof ac;
        if (std::uint32_t e = GetDateText(usField, ac, &n)) return e;
        return CopyText(pucBuffer, pulLength, ac, std::uint32_t(std::strlen(ac)));
    }
    case 6: case 7: case 51: case 52: {
        if (std::uint32_t e = LoadMemo(usField, true)) return e;
        if (usTableType == VUK_TABLE_JXB || c->usFieldType >= 51) return JexSetLastError(5066, nullptr);
        // The marker is still at the front of pucValue, so a marked value begins 16 bytes in,
        // while ulValueLength already leaves the marker out.
        const std::uint32_t ulOff = c->usDataType == VUK_FT_MEMO ? 0 : 16;
        const std::uint32_t n = c->ulValueLength;
        if (ulOff && n) {
            // Only the binary value's marker was read: its bytes come by
            // offset, as a binary read takes them (as much as one read answers).
            std::uint32_t ulGot = std::min(n, MemoMaxRead());
            v.assign(ulGot, '\0');
            if (std::uint32_t e = vqReadBlob(*c, 0, reinterpret_cast<std::uint8_t *>(v.data()), &ulGot)) return e;
        } else {
            v.assign(reinterpret_cast<const char *>(c->pucValue ? c->pucValue + ulOff : nullptr), c->pucValue ? n : 0);
        }
        return CopyText(pucBuffer, pulLength, v.data(), std::uint32_t(v.size()));
    }
    case 10:
    case 17: {
        double d = 0;
        if (std::uint32_t e = GetDouble(usField, &d)) return e;
        VukFormatDouble(d, ac, 32, c->usDecimals);
        // Ends the text after the 32 characters asked for; the padding is cut with the other
        // blanks at the end.
        ac[32] = 0;
        break;
    }
    case 11:
    case 12: {
        std::int32_t l = 0;
        if (std::uint32_t e = GetLong(usField, &l)) return e;
        std::snprintf(ac, sizeof ac, "%32ld", long(l));
        break;
    }
    case 13: {
        std::int32_t ms = 0;
        if (std::uint32_t e = GetMilliseconds(usField, &ms)) return e;
        ConvMillisToTimeText(std::uint32_t(ms), ac);
        break;
    }
    case 14: {
        if (RecordEnciphered() && !bEncryptionEnabled) return CopyText(pucBuffer, pulLength, "", 0);
        // Limits the date to 52 of the 64 bytes in ac, keeping 12 for the space and the time text
        // appended below.
        std::uint16_t n = 52;
        if (std::uint32_t e = GetDateText(usField, ac, &n)) return e;
        std::int32_t ms = 0;
        // The result can go untested: the field number, the current record and the type were
        // checked by GetDateText just before, and ms stays 0 for an empty value.
        GetMilliseconds(usField, &ms);
        char at[12] = {};
        ConvMillisToTimeText(std::uint32_t(ms), at);
        std::strcat(ac, " ");
        std::strcat(ac, at);
        break;
    }
    case 15: std::snprintf(ac, sizeof ac, "%lu", static_cast<unsigned long>(plat::GetU32(p))); break;
    // Copied by length and not through ac, where a NUL byte inside the raw value would end the
    // text early.
    case 16: return CopyText(pucBuffer, pulLength, reinterpret_cast<const char *>(p), c->usLength);
    case 18: {
        std::int64_t m = 0;
        std::memcpy(&m, p, 8);
        std::uint32_t n = 33;
        UtilMoneyToText(m, ac, &n);
        break;
    }
    default: return JexSetInternalError(5070, __FILE__, __LINE__);
    }
    v = ac;
    const std::size_t b = v.find_first_not_of(' ');
    const std::size_t e = v.find_last_not_of(' ');
    // A text of blanks alone has no first character to find, and substr would throw for npos, so
    // it becomes an empty string.
    v = b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
    return CopyText(pucBuffer, pulLength, v.data(), std::uint32_t(v.size()));
}
