// Exports that read and write the fields of the current record (or of an
// index order's key record), the whole record buffer, the field
// descriptions, the record changes and the record and table locks.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "client/api_checks.h"
#include "client/api_handles.h"
#include "client/vuk_order.h"
#include "client/vuk_table.h"
#include "expr/exp_convert.h"
#include "jex_export_impl.h"

namespace {

// Replaces the default text of the handle error in the setters that pass it to VukResolveTarget.
constexpr const char *kOtherKind = "Must be a table, cursor or index order handle.";
// Returned by LockTarget when record 0 was asked for and there is no current record to stand in
// for it.
constexpr std::uint32_t kNoCurrent = 5068;
// Returned by the explicit lock and unlock exports for a table that is not open shared.
constexpr std::uint32_t kNotShared = 5064;
// Returned when a table lock or unlock is asked for on a cursor.
constexpr std::uint32_t kCursorHere = 5115;

// Table and 0-based field of a getter's handle and field argument.
std::uint32_t FieldOfTable(JEXHANDLE h, const char *pucField, CTABLE **ppTable, std::uint16_t *pusField)
{
    *ppTable = VukTableOrCursorOf(h);
    return VukFieldOf(*ppTable, pucField, pusField);
}

// A getter of a fixed-size value: field, out pointer, typed getter.
template <class T, class G>
std::uint32_t GetValue(JEXHANDLE h, const char *pucField, T *pOut, G get)
{
    CTABLE *t = nullptr;
    std::uint16_t f = 0;
    // The field is resolved before the out pointer is checked, so with both wrong the field's
    // error is the one reported. The getter runs once both have passed.
    if (std::uint32_t e = FieldOfTable(h, pucField, &t, &f)) return e;
    if (std::uint32_t e = VukOut(pOut, 3)) return e;
    return get(t, f, pOut);
}

// A getter into a buffer with a 32-bit length word (its low 16 bits used).
template <class G>
std::uint32_t GetText32(JEXHANDLE h, const char *pucField, void *pBuffer, std::uint32_t *pulLength, unsigned nBuffer,
                        unsigned nLength, G get)
{
    CTABLE *t = nullptr;
    std::uint16_t f = 0;
    if (std::uint32_t e = FieldOfTable(h, pucField, &t, &f)) return e;
    // The length word has to be proved readable first, because its value gives the size of the
    // buffer to check next.
    if (!VukCanRead(pulLength, 4)) return VukParameterError(VUK_E_POINTER, nLength);
    // The size checked must match what the getter will see, so the same mask is stored back below:
    // a caller's 0x10005 is checked and used as 5.
    if (!VukCanWrite(pBuffer, *pulLength & 0xFFFF)) return VukParameterError(VUK_E_POINTER, nBuffer);
    if (!VukCanWrite(pulLength, 4)) return VukParameterError(VUK_E_POINTER, nLength);
    *pulLength &= 0xFFFF;
    return get(t, f);
}

// A setter: on a table or cursor the caller's write with its update
// preparation; on an index order the order's key record, swapped in as the
// record buffer for the call, and the value length kept for the field
// (ulKeyLength 0: the field's length).
template <class S>
std::uint32_t SetValue(JEXHANDLE h, const char *pucField, std::uint32_t ulKeyLength, S set,
                       const char *pszOtherKind = nullptr)
{
    VUK_TARGET x;
    // Fills in the table and, when the handle is an index order, the order as well. A null pOrder
    // afterwards means a table or cursor.
    if (std::uint32_t e = VukResolveTarget(h, &x, pszOtherKind)) return e;
    CTABLE *t = x.pTable;
    std::uint16_t f = 0;
    if (std::uint32_t e = VukFieldOf(t, pucField, &f)) return e;
    // The true asks the typed setter for its update preparation; the order path below passes
    // false, since it builds a search key and changes no record.
    if (!x.pOrder) return set(t, f, true);
    CINDEX_ORDER *o = x.pOrder;
    // The key record and the map of value lengths are created at the first set on the order, or
    // again when they are too small for the table.
    if (o->keyRecord.size() < t->ulRecordLength || o->keyFieldMap.size() < t->usFieldCount)
        if (std::uint32_t e = o->InitKeyBuffer()) return e;
    // The typed setters write to wherever pucRecord points. Lending them the key record reuses
    // their conversions, and both saved values must be put back before any return, or the table
    // would go on working on the order's buffer.
    std::uint8_t *pucOwn = t->pucRecord;
    const bool bModified = t->bRecordModified;
    t->pucRecord = o->keyRecord.data();
    const std::uint32_t e = set(t, f, false);
    t->pucRecord = pucOwn;
    // A setter may mark the record as modified although only the key was written, so the table's
    // own flag is restored.
    t->bRecordModified = bModified;
    // Error 5071 does not stop the value's length from being noted; it is still returned to the
    // caller. With other errors the field's entry in the map stays as it was.
    if (e && e != 5071) return e;
    // JexSetLong passes 4, so 4 is kept. JexSetString passes 0, so the column's full length is
    // kept, whatever the length of the caller's text.
    o->keyFieldMap[f] = std::int32_t(ulKeyLength ? ulKeyLength : t->Column(f)->usLength);
    return e;
}


// A field's description: field, out pointer ("Parameter 3"), its value.
template <class T, class V>
std::uint32_t Describe(JEXHANDLE h, const char *pucField, T *pOut, V value)
{
    CTABLE *t = VukTableOrCursorOf(h);
    std::uint16_t f = 0;
    // Turns the caller's field argument into a 0-based index, which Column takes. Only the
    // column's description is read, so no current record is needed.
    if (std::uint32_t e = VukFieldOf(t, pucField, &f)) return e;
    if (std::uint32_t e = VukOut(pOut, 3)) return e;
    *pOut = T(value(*t->Column(f)));
    return 0;
}

// The record number a lock export means: 0 is the current record.
std::uint32_t LockTarget(CTABLE *t, std::uint32_t ulRecord, const char *pszBof, std::uint32_t *pulOut)
{
    // An explicit number is passed on unchecked: 12 stays 12, while 0 becomes 7 when the table
    // stands on record 7.
    if (ulRecord == 0) {
        // Must come before the position is read, as it can change which record is current.
        if (std::uint32_t e = VukResolvePending(t)) return e;
        // Standing at the beginning of the file without a valid record counts as having no current
        // record, even if ulRecord still holds a number.
        ulRecord = t->bBof && !t->bRecordValid ? 0 : t->ulRecord;
        if (ulRecord == 0) return JexSetLastError(kNoCurrent, pszBof);
    }
    *pulOut = ulRecord;
    return 0;
}

bool IsCursor(const CTABLE *t) { return t->Letter() == VUK_LETTER_CURSOR; }

} // namespace

namespace jexapi {

// ---- descriptions

std::uint32_t JexGetNumFields(JEXHANDLE hTable, std::uint16_t *pusCount)
{
    return VukPut(pusCount, VukTableOrCursorOf(hTable)->GetFieldCount(), 2);
}

std::uint32_t JexGetFieldName(JEXHANDLE hTable, std::uint16_t usField, char *pucName, std::uint16_t *pusLength)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukOutBuffer(pucName, pusLength, 3, 4)) return e;
    // Callers count fields from 1, while Column counts from 0: field 1 reads column 0. Zero and
    // numbers above the field count give 5030.
    if (usField == 0 || usField > t->GetFieldCount()) return JexSetLastError(5030, nullptr);
    const char *psz = t->Column(std::uint16_t(usField - 1))->GetName();
    return VukCopyString(pucName, pusLength, psz, std::uint32_t(std::strlen(psz)));
}

std::uint32_t JexGetFieldNum(JEXHANDLE hTable, const char *pucField, std::uint16_t *pusNumber)
{
    // Only the kind of value picked from the column differs between this export and the next four;
    // Describe does the checks and the cast to the caller's type.
    return Describe(hTable, pucField, pusNumber, [](const CCOLUMN &c) { return c.usFieldNumber; });
}

std::uint32_t JexGetFieldType(JEXHANDLE hTable, const char *pucField, std::uint16_t *pusType)
{
    return Describe(hTable, pucField, pusType, [](const CCOLUMN &c) { return c.usFieldType; });
}

std::uint32_t JexGetFieldLength(JEXHANDLE hTable, const char *pucField, std::uint32_t *pulLength)
{
    return Describe(hTable, pucField, pulLength, [](const CCOLUMN &c) { return c.usLength; });
}

std::uint32_t JexGetFieldDecimals(JEXHANDLE hTable, const char *pucField, std::uint16_t *pusDecimals)
{
    return Describe(hTable, pucField, pusDecimals, [](const CCOLUMN &c) { return c.usDecimals; });
}

std::uint32_t JexGetFieldOffset(JEXHANDLE hTable, const char *pucField, std::uint32_t *pulOffset)
{
    return Describe(hTable, pucField, pulOffset, [](const CCOLUMN &c) { return c.usOffset; });
}

std::uint32_t JexGetRecordLength(JEXHANDLE hTable, std::uint32_t *pulLength)
{
    // The length of the whole record buffer, which is also the exact length JexSetRecord demands
    // and the least JexGetNullRecord accepts.
    return VukPut(pulLength, VukTableOrCursorOf(hTable)->ulRecordLength, 2);
}

// ---- getters

std::uint32_t JexGetDouble(JEXHANDLE h, const char *pucField, double *pdValue)
{
    // This and the following fixed-size getters differ in the CTABLE method they call; GetValue
    // resolves the handle and field and checks the out pointer for each of them.
    return GetValue(h, pucField, pdValue, [](CTABLE *t, std::uint16_t f, double *p) { return t->GetDouble(f, p); });
}

std::uint32_t JexGetLong(JEXHANDLE h, const char *pucField, std::int32_t *plValue)
{
    return GetValue(h, pucField, plValue, [](CTABLE *t, std::uint16_t f, std::int32_t *p) { return t->GetLong(f, p); });
}

std::uint32_t JexGetLongLong(JEXHANDLE h, const char *pucField, std::int64_t *pqValue)
{
    return GetValue(h, pucField, pqValue,
                    [](CTABLE *t, std::uint16_t f, std::int64_t *p) { return t->GetLongLong(f, p); });
}

std::uint32_t JexGetShort(JEXHANDLE h, const char *pucField, std::int16_t *psValue)
{
    return GetValue(h, pucField, psValue, [](CTABLE *t, std::uint16_t f, std::int16_t *p) { return t->GetShort(f, p); });
}

std::uint32_t JexGetLogical(JEXHANDLE h, const char *pucField, std::uint16_t *pbValue)
{
    return GetValue(h, pucField, pbValue,
                    [](CTABLE *t, std::uint16_t f, std::uint16_t *p) { return t->GetLogical(f, p); });
}

std::uint32_t JexGetJulian(JEXHANDLE h, const char *pucField, std::int32_t *plDate)
{
    return GetValue(h, pucField, plDate, [](CTABLE *t, std::uint16_t f, std::int32_t *p) { return t->GetJulian(f, p); });
}

std::uint32_t JexGetMilliseconds(JEXHANDLE h, const char *pucField, std::int32_t *plTime)
{
    return GetValue(h, pucField, plTime,
                    [](CTABLE *t, std::uint16_t f, std::int32_t *p) { return t->GetMilliseconds(f, p); });
}

std::uint32_t JexGetMoney(JEXHANDLE h, const char *pucField, std::int64_t *pqValue)
{
    return GetValue(h, pucField, pqValue, [](CTABLE *t, std::uint16_t f, std::int64_t *p) { return t->GetMoney(f, p); });
}

std::uint32_t JexGetMemoLength(JEXHANDLE h, const char *pucField, std::uint32_t *pulLength)
{
    return GetValue(h, pucField, pulLength,
                    [](CTABLE *t, std::uint16_t f, std::uint32_t *p) { return t->GetMemoLength(f, p); });
}

std::uint32_t JexGetMemoDataType(JEXHANDLE h, const char *pucField, std::uint16_t *pusType)
{
    return GetValue(h, pucField, pusType,
                    [](CTABLE *t, std::uint16_t f, std::uint16_t *p) { return t->GetMemoDataType(f, p); });
}

std::uint32_t JexIsEmpty(JEXHANDLE h, const char *pucField, std::uint16_t *pbEmpty)
{
    return GetValue(h, pucField, pbEmpty, [](CTABLE *t, std::uint16_t f, std::uint16_t *p) {
        // The table answers with a bool, whereas the caller's flag is a 16-bit word. The flag is
        // written even when the check returns an error.
        bool b = false;
        const std::uint32_t e = t->IsEmpty(f, &b);
        *p = b ? 1 : 0;
        return e;
    });
}

std::uint32_t JexGetDate(JEXHANDLE h, const char *pucField, char *pucBuffer, std::uint16_t *pusLength)
{
    CTABLE *t = nullptr;
    std::uint16_t f = 0;
    if (std::uint32_t e = FieldOfTable(h, pucField, &t, &f)) return e;
    // The length word here is 16 bits wide, so VukOutBuffer does the checks that GetText32 does
    // for a 32-bit one.
    if (std::uint32_t e = VukOutBuffer(pucBuffer, pusLength, 3, 4)) return e;
    return t->GetDateText(f, pucBuffer, pusLength);
}

std::uint32_t JexGetTime(JEXHANDLE h, const char *pucField, char *pucBuffer, std::uint16_t *pusLength)
{
    CTABLE *t = nullptr;
    std::uint16_t f = 0;
    if (std::uint32_t e = FieldOfTable(h, pucField, &t, &f)) return e;
    if (std::uint32_t e = VukOutBuffer(pucBuffer, pusLength, 3, 4)) return e;
    std::int32_t ms = 0;
    // The time is read as milliseconds and then turned into text, so a field that
    // JexGetMilliseconds refuses is refused here with the same error.
    if (std::uint32_t e = t->GetMilliseconds(f, &ms)) return e;
    // Zeroed so that the text is terminated for strlen.
    char ac[16] = {};
    ConvMillisToTimeText(std::uint32_t(ms), ac);
    return VukCopyString(pucBuffer, pusLength, ac, std::uint32_t(std::strlen(ac)));
}

std::uint32_t JexGetString(JEXHANDLE h, const char *pucField, char *pucBuffer, std::uint32_t *pulLength,
                           std::uint16_t usOption)
{
    // By the time the lambda runs, GetText32 has cut the length word to its low 16 bits, and
    // GetString both reads the room from it and gets it to report through.
    return GetText32(h, pucField, pucBuffer, pulLength, 3, 4, [&](CTABLE *t, std::uint16_t f) {
        return t->GetString(f, pucBuffer, pulLength, usOption);
    });
}

std::uint32_t JexGetField(JEXHANDLE h, const char *pucField, char *pucBuffer, std::uint32_t *pulLength,
                          std::uint16_t usOption)
{
    return GetText32(h, pucField, pucBuffer, pulLength, 3, 4, [&](CTABLE *t, std::uint16_t f) {
        return t->GetField(f, pucBuffer, pulLength, usOption);
    });
}

std::uint32_t JexGetFieldRaw(JEXHANDLE h, const char *pucField, std::uint8_t *pucBuffer, std::uint32_t *pulLength)
{
    // Goes through the same checks as the text getters, so the raw form too is limited to 65535
    // bytes per call.
    return GetText32(h, pucField, pucBuffer, pulLength, 3, 4, [&](CTABLE *t, std::uint16_t f) {
        return t->GetFieldRaw(f, pucBuffer, pulLength);
    });
}

std::uint32_t JexGetRecord(JEXHANDLE hTable, std::uint8_t *pucBuffer, std::uint32_t *pulLength)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (!VukCanRead(pulLength, 4)) return VukParameterError(VUK_E_POINTER, 3);
    // The full 32-bit length is checked here, without the 16-bit mask of the field getters, and it
    // is passed on as the caller gave it.
    if (!VukCanWrite(pucBuffer, *pulLength)) return VukParameterError(VUK_E_POINTER, 2);
    if (!VukCanWrite(pulLength, 4)) return VukParameterError(VUK_E_POINTER, 3);
    return t->GetRecord(pucBuffer, pulLength);
}

std::uint32_t JexIsRecordDeleted(JEXHANDLE hTable, std::uint16_t *pbDeleted)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    return VukPutFlag(pbDeleted, 2, [&](bool *pb) { return t->IsRecordDeleted(pb); });
}

std::uint32_t JexGetNullRecord(JEXHANDLE hTable, std::uint8_t *pucBuffer, std::uint16_t usLength)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (!VukCanWrite(pucBuffer, usLength)) return VukParameterError(VUK_E_POINTER, 2);
    // The buffer must hold a whole record, because BlankRecord is not told how long it is. This
    // error is returned without being recorded as the last error here.
    if (usLength < t->ulRecordLength) return VUK_E_BUFFER;
    // The flag is the only difference from JexClearRecordBuffer, which passes true.
    return t->BlankRecord(pucBuffer, false);
}

std::uint32_t JexClearRecordBuffer(JEXHANDLE hTable, std::uint8_t *pucBuffer, std::uint16_t usLength)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (!VukCanWrite(pucBuffer, usLength)) return VukParameterError(VUK_E_POINTER, 2);
    if (usLength < t->ulRecordLength) return VUK_E_BUFFER;
    return t->BlankRecord(pucBuffer, true);
}

// ---- setters

std::uint32_t JexSetDouble(JEXHANDLE h, const char *pucField, double dValue)
{
    // The 8 is the byte size of the value and matters only on an index order, where SetValue keeps
    // it as the length of this field's key value.
    return SetValue(h, pucField, 8, [=](CTABLE *t, std::uint16_t f, bool u) { return t->SetDouble(f, dValue, u); });
}

std::uint32_t JexSetLong(JEXHANDLE h, const char *pucField, std::int32_t lValue)
{
    return SetValue(h, pucField, 4, [=](CTABLE *t, std::uint16_t f, bool u) { return t->SetLong(f, lValue, u); });
}

std::uint32_t JexSetLongLong(JEXHANDLE h, const char *pucField, std::int64_t qValue)
{
    return SetValue(h, pucField, 8, [=](CTABLE *t, std::uint16_t f, bool u) { return t->SetLongLong(f, qValue, u); });
}

std::uint32_t JexSetShort(JEXHANDLE h, const char *pucField, std::int16_t sValue)
{
    return SetValue(h, pucField, 2, [=](CTABLE *t, std::uint16_t f, bool u) { return t->SetShort(f, sValue, u); });
}

std::uint32_t JexSetLogical(JEXHANDLE h, const char *pucField, std::uint16_t bValue)
{
    // No fixed size is passed, so on an order the column's own length is kept. Any nonzero value
    // from the caller counts as true.
    return SetValue(h, pucField, 0,
                    [=](CTABLE *t, std::uint16_t f, bool u) { return t->SetLogical(f, bValue != 0, u); });
}

std::uint32_t JexSetJulian(JEXHANDLE h, const char *pucField, std::int32_t lDate)
{
    // A date is handed over as a 4-byte day number, so 4 is kept as the key length.
    return SetValue(h, pucField, 4, [=](CTABLE *t, std::uint16_t f, bool u) { return t->SetJulian(f, lDate, u); });
}

std::uint32_t JexSetMilliseconds(JEXHANDLE h, const char *pucField, std::int32_t lTime)
{
    return SetValue(h, pucField, 4,
                    [=](CTABLE *t, std::uint16_t f, bool u) { return t->SetMilliseconds(f, lTime, u); });
}

std::uint32_t JexSetMoney(JEXHANDLE h, const char *pucField, std::int64_t qValue)
{
    return SetValue(h, pucField, 0, [=](CTABLE *t, std::uint16_t f, bool u) {
        // Tested inside the setter, so a bad handle or field is reported before the table type. On
        // an order the refusal still passes through SetValue, which puts the table's buffer back.
        if (t->usTableType != VUK_TABLE_JXB)
            return JexSetLastError(VUK_E_TABLE_TYPE, "JEX_MONEY is available only with JXB tables.");
        return t->SetMoney(f, qValue, u);
    });
}

std::uint32_t JexSetString(JEXHANDLE h, const char *pucField, const char *pucValue, std::uint32_t ulLength)
{
    // The value's memory is checked before the handle is resolved, so an unreadable value is
    // reported even when the handle is wrong too.
    if (!VukCanRead(pucValue, ulLength)) return VukParameterError(VUK_E_POINTER, 3);
    return SetValue(h, pucField, 0,
                    [=](CTABLE *t, std::uint16_t f, bool u) { return t->SetString(f, pucValue, ulLength, u); });
}

std::uint32_t JexSetField(JEXHANDLE h, const char *pucField, const char *pucValue, std::uint32_t ulLength)
{
    if (!VukCanRead(pucValue, ulLength)) return VukParameterError(VUK_E_POINTER, 3);
    // Unlike JexSetString this passes its own text for a handle of the wrong kind.
    return SetValue(
        h, pucField, 0, [=](CTABLE *t, std::uint16_t f, bool u) { return t->SetField(f, pucValue, ulLength, u); },
        kOtherKind);
}

std::uint32_t JexSetDate(JEXHANDLE h, const char *pucField, const char *pucValue, std::uint16_t usLength)
{
    std::uint32_t n = usLength;
    // A length of 0xFFFF means a zero-terminated string. It must be proved readable as a string
    // before strlen may run; an 8-character text then gives n = 8. Other lengths are taken as
    // given.
    if (usLength == 0xFFFF) {
        if (!VukCanReadString(pucValue)) return VukParameterError(VUK_E_POINTER, 3);
        n = std::uint32_t(std::strlen(pucValue));
    }
    if (!VukCanRead(pucValue, n)) return VukParameterError(VUK_E_POINTER, 3);
    return SetValue(h, pucField, 0,
                    [=](CTABLE *t, std::uint16_t f, bool u) { return t->SetDateText(f, pucValue, n, u); });
}

std::uint32_t JexSetTime(JEXHANDLE h, const char *pucField, const char *pucValue, std::uint16_t usLength)
{
    // The length is taken literally; 0xFFFF is not turned into a string length here as it is in
    // JexSetDate.
    if (!VukCanRead(pucValue, usLength)) return VukParameterError(VUK_E_POINTER, 3);
    return SetValue(h, pucField, 0,
                    [=](CTABLE *t, std::uint16_t f, bool u) { return t->SetTimeText(f, pucValue, usLength, u); });
}

std::uint32_t JexSetTimeStamp(JEXHANDLE h, const char *pucField, const char *pucValue, std::uint32_t ulLength)
{
    if (!VukCanRead(pucValue, ulLength)) return VukParameterError(VUK_E_POINTER, 3);
    // Takes the same path as JexSetField, so the conversion of the text is decided by
    // CTABLE::SetField and not by this export.
    return SetValue(
        h, pucField, 0, [=](CTABLE *t, std::uint16_t f, bool u) { return t->SetField(f, pucValue, ulLength, u); },
        kOtherKind);
}

std::uint32_t JexSetFieldRaw(JEXHANDLE h, const char *pucField, const std::uint8_t *pucValue, std::uint32_t ulLength)
{
    if (!VukCanRead(pucValue, ulLength)) return VukParameterError(VUK_E_POINTER, 3);
    return SetValue(h, pucField, 0,
                    [=](CTABLE *t, std::uint16_t f, bool u) { return t->SetFieldRaw(f, pucValue, ulLength, u); });
}

std::uint32_t JexSetTimeStampRaw(JEXHANDLE h, const char *pucField, const std::uint8_t *pucValue,
                                 std::uint32_t ulLength)
{
    // A raw timestamp needs no treatment of its own; its bytes are stored like those of any raw
    // field.
    return JexSetFieldRaw(h, pucField, pucValue, ulLength);
}

std::uint32_t JexSetEmpty(JEXHANDLE h, const char *pucField)
{
    // On an order this sets the field's part of the key record to its empty value and keeps the
    // column's full length for it.
    return SetValue(
        h, pucField, 0, [](CTABLE *t, std::uint16_t f, bool u) { return t->SetEmpty(f, u); }, kOtherKind);
}

std::uint32_t JexSetRecord(JEXHANDLE h, const std::uint8_t *pucRecord, std::uint32_t ulLength)
{
    if (!VukCanRead(pucRecord, ulLength)) return VukParameterError(VUK_E_POINTER, 2);
    VUK_TARGET x;
    if (std::uint32_t e = VukResolveTarget(h, &x, kOtherKind)) return e;
    CTABLE *t = x.pTable;
    // The length must match exactly, neither shorter nor longer, since the bytes are taken as a
    // complete record image.
    if (ulLength != t->ulRecordLength) return JexSetLastError(5073, nullptr);
    // On a table or cursor the table takes the record itself; the rest of the function concerns
    // index orders.
    if (!x.pOrder) return t->SetRecord(pucRecord, true);
    CINDEX_ORDER *o = x.pOrder;
    if (o->keyRecord.size() < t->ulRecordLength || o->keyFieldMap.size() < t->usFieldCount)
        if (std::uint32_t e = o->InitKeyBuffer()) return e;
    // Only the order's key record is filled; the table's current record stays as it is. The room
    // is ensured by the check above and by the equal lengths.
    std::memcpy(o->keyRecord.data(), pucRecord, ulLength);
    // A complete image supplies each field at full width, so the lengths left by earlier
    // single-field sets are overwritten.
    for (std::uint16_t f = 0; f < t->usFieldCount; ++f) o->keyFieldMap[f] = t->Column(f)->usLength;
    return 0;
}

// The address is pointer-sized here: a 32-bit word cannot hold it.
std::uint32_t JexGetRecordPointer(JEXHANDLE hTable, void **ppvRecord)
{
    // The caller receives the table's own buffer and not a copy. Writing through it bypasses the
    // update preparation that the setters ask for.
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukOut(ppvRecord, 2)) return e;
    *ppvRecord = t->pucRecord;
    return 0;
}

// ---- record changes

std::uint32_t JexAppendRecord(JEXHANDLE hTable)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    // The result of an earlier search no longer describes the position once a record is appended.
    // The flag is cleared first, so it is off even when the append fails.
    t->bFound = false;
    return t->AppendRecord();
}

std::uint32_t JexDeleteRecord(JEXHANDLE hTable) { return VukTableOrCursorOf(hTable)->DeleteRecord(); }

std::uint32_t JexRecallRecord(JEXHANDLE hTable) { return VukTableOrCursorOf(hTable)->RecallRecord(); }

std::uint32_t JexRecallAllRecords(JEXHANDLE hTable) { return VukTableOrCursorOf(hTable)->RecallAllRecords(); }

// Statements keep their own value once they exist; an order is no table here.
std::uint32_t JexGetLastAutoinc(JEXHANDLE hObj, std::uint32_t *pulAutoIncVal)
{
    // Looked up as a general object because the kind has to be tested before the cast: an index
    // order is refused here with its own message.
    CBASE_OBJECT *p = VukLookupHandle(hObj);
    if (!p || (p->Letter() != VUK_LETTER_TABLE && p->Letter() != VUK_LETTER_CURSOR))
        return JexSetLastError(VUK_E_HANDLE, "Must be a table or statement handle.");
    if (std::uint32_t e = VukOut(pulAutoIncVal, 2)) return e;
    *pulAutoIncVal = static_cast<CTABLE *>(p)->ulLastAutoinc;
    return 0;
}

std::uint32_t JexWriteRecord(JEXHANDLE hTable) { return VukTableOrCursorOf(hTable)->WriteRecord(); }

std::uint32_t JexCancelUpdate(JEXHANDLE hTable) { return VukTableOrCursorOf(hTable)->CancelUpdate(); }

// ---- locks

std::uint32_t JexLockRecord(JEXHANDLE hTable, std::uint32_t ulRecord)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    // Record locks are refused on a table that is not shared, before the record number is looked
    // at.
    if (!t->bShared) return JexSetLastError(kNotShared, nullptr);
    // The same variable goes in and comes out; LockTarget writes it only on success, replacing 0
    // by the current record number.
    if (std::uint32_t e = LockTarget(t, ulRecord, "Cannot lock BOF.", &ulRecord)) return e;
    // Needed by the call but not reported; the caller learns the outcome from the return code.
    bool bGranted = false;
    return t->LockRecord(ulRecord, VUK_LOCK_EXPLICIT, &bGranted);
}

std::uint32_t JexUnlockRecord(JEXHANDLE hTable, std::uint32_t ulRecord)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (!t->bShared) return JexSetLastError(kNotShared, nullptr);
    if (std::uint32_t e = LockTarget(t, ulRecord, "Cannot unlock BOF.", &ulRecord)) return e;
    // One number past the record count is still accepted: with 10 records, 11 passes and 12 gives
    // 5022.
    if (ulRecord > t->ulRecordCount + 1) return JexSetLastError(5022, nullptr);
    return t->UnlockRecord(ulRecord, false);
}

std::uint32_t JexLockTable(JEXHANDLE hTable)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    // The cursor test comes before the shared test, so a cursor gets the same answer however it
    // was opened.
    if (IsCursor(t)) return JexSetLastError(kCursorHere, "");
    if (!t->bShared) return JexSetLastError(kNotShared, nullptr);
    return t->LockTable();
}

std::uint32_t JexUnlockTable(JEXHANDLE hTable)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (IsCursor(t)) return JexSetLastError(kCursorHere, "");
    if (!t->bShared) return JexSetLastError(kNotShared, nullptr);
    return t->UnlockAll();
}

std::uint32_t JexIsRecordLocked(JEXHANDLE hTable, std::uint32_t ulRecord, std::uint16_t *pbLocked)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    // Record 0 is passed on as it is; it is not replaced by the current record here as in the lock
    // and unlock exports.
    return VukPutFlag(pbLocked, 3, [&](bool *pb) { return t->IsRecordLocked(ulRecord, pb); });
}

std::uint32_t JexIsTableLocked(JEXHANDLE hTable, std::uint16_t *pbLocked)
{
    // Answers from the flag kept in the table object.
    return VukPut(pbLocked, VukTableOrCursorOf(hTable)->bTableLocked ? 1 : 0, 2);
}

std::uint32_t JexGetNumLocks(JEXHANDLE hTable, std::uint16_t *pusNum)
{
    // The caller's word has 16 bits, so only the low 16 bits of the count are returned.
    return VukPut(pusNum, VukTableOrCursorOf(hTable)->GetLockCount() & 0xFFFF, 2);
}

std::uint32_t JexGetAllLocks(JEXHANDLE hTable, std::uint32_t *aulLocks, std::uint16_t *pusArrayLen)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    // The length is both input and output, so it must be readable and writable before its value is
    // used to check the array.
    if (!VukCanRead(pusArrayLen, 2) || !VukCanWrite(pusArrayLen, 2)) return VukParameterError(VUK_E_POINTER, 3);
    // The length counts entries of 4 bytes and not bytes: a length of 10 requires 40 writable
    // bytes. The widening to size_t precedes the multiplication.
    if (!VukCanWrite(aulLocks, std::size_t(*pusArrayLen) * 4)) return VukParameterError(VUK_E_POINTER, 2);
    std::uint32_t n = *pusArrayLen;
    // GetAllLocks counts in 32 bits, hence the local. Whatever it leaves there is given back to
    // the caller, also when it returns an error.
    const std::uint32_t e = t->GetAllLocks(aulLocks, &n);
    *pusArrayLen = std::uint16_t(n);
    return e;
}

} // namespace jexapi

namespace jexapi {

// ---- binary values and implicit locks

std::uint32_t JexGetBinaryLength(JEXHANDLE h, const char *pucField, std::uint32_t *pulLength)
{
    return GetValue(h, pucField, pulLength, [](CTABLE *t, std::uint16_t f, std::uint32_t *p) {
        const std::uint16_t us = t->Column(f)->usFieldType;
        // Only the four binary kinds have a binary length; other fields, text memos included, give
        // 5066 before the memo is consulted.
        if (us != VUK_FT_BINARY && us != VUK_FT_IMAGE && us != VUK_FT_GENERAL && us != VUK_FT_PICTURE)
            return JexSetLastError(5066, nullptr);
        return t->GetMemoLength(f, p);
    });
}

std::uint32_t JexGetBinary(JEXHANDLE h, const char *pucField, std::uint32_t ulOffset, std::uint8_t *pucBuffer,
                           std::uint32_t *pulLength)
{
    CTABLE *t = nullptr;
    std::uint16_t f = 0;
    if (std::uint32_t e = FieldOfTable(h, pucField, &t, &f)) return e;
    // The full 32-bit length counts here, so a piece may be larger than the 65535 bytes the field
    // getters allow.
    if (!VukCanRead(pulLength, 4)) return VukParameterError(VUK_E_POINTER, 5);
    if (!VukCanWrite(pucBuffer, *pulLength)) return VukParameterError(VUK_E_POINTER, 4);
    if (!VukCanWrite(pulLength, 4)) return VukParameterError(VUK_E_POINTER, 5);
    std::uint32_t ulTotal = 0;
    // Besides the size this brings the type check, so a field that is not binary is refused with
    // 5066 before the caller's length word is changed.
    if (std::uint32_t e = JexGetBinaryLength(h, pucField, &ulTotal)) return e;
    // The piece asked for, from the value's place in the memo file. Only
    // offset 0 of an empty value reads nothing; an offset at or past the
    // end of the value names no bytes of it.
    const std::uint32_t ulWanted = *pulLength;
    *pulLength = 0;
    if (ulOffset == 0 && ulTotal == 0) return 0;
    if (ulOffset >= ulTotal) return JexSetLastError(5082, nullptr);
    // The subtraction cannot wrap because the offset is below the total by now. With a total of
    // 100, offset 90 and room for 50, 10 bytes are read.
    std::uint32_t n = std::min(ulTotal - ulOffset, ulWanted);
    // A caller that offers no room gets success with a length of 0.
    if (!n) return 0;
    // The count goes in as the bytes wanted and is reported as it comes back. On failure the
    // caller's length stays 0.
    if (std::uint32_t e = t->vqReadBlob(*t->Column(f), ulOffset, pucBuffer, &n)) return e;
    *pulLength = n;
    return 0;
}

std::uint32_t JexSetBinary(JEXHANDLE h, const char *pucField, std::uint16_t usBinaryType, std::uint32_t ulTotalLength,
                           std::uint32_t ulOffset, const std::uint8_t *pucBinary, std::uint32_t ulLength)
{
    // The data is the sixth parameter, and its own length is checked, not the total length, since
    // a call may carry only a part of the value.
    if (!VukCanRead(pucBinary, ulLength)) return VukParameterError(VUK_E_POINTER, 6);
    if (!VukTableOrCursorOf(h)) return VUK_E_TABLE;
    CTABLE *t = VukTableOrCursorOf(h);
    const bool bJxb = t->usTableType == VUK_TABLE_JXB;
    // General and picture values are accepted for tables of the other types but not for JXB
    // tables; binary and image values are accepted for both.
    const bool bKnown = usBinaryType == VUK_FT_BINARY || usBinaryType == VUK_FT_IMAGE ||
                        (!bJxb && (usBinaryType == VUK_FT_GENERAL || usBinaryType == VUK_FT_PICTURE));
    // The type is refused before the field is looked up, so an unknown type is reported even when
    // the field name is wrong too.
    if (!bKnown) return VukParameterError(5070, 3);
    std::uint16_t f = 0;
    if (std::uint32_t e = VukFieldOf(t, pucField, &f)) return e;
    return t->SetBinary(f, usBinaryType, ulTotalLength, ulOffset, pucBinary, ulLength);
}

std::uint32_t JexLockRecordImplicitly(JEXHANDLE hTable, std::uint32_t ulRecord)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    // Only the read right: no lock to take for a change.
    if ((t->ucRights & 0x0E) == 0) return JexSetLastError(5072, nullptr);
    // The record number is settled once before the loop, so each try aims at the same record even
    // when the caller passed 0.
    if (std::uint32_t e = LockTarget(t, ulRecord, "Cannot lock BOF.", &ulRecord)) return e;
    // Another user's lock is waited out a little: 50 tries, 20 ms apart.
    constexpr int kTries = 50;
    // Counting starts at 1 so that the 50th try returns its result without another sleep: at most
    // 49 pauses, or about a second in all.
    for (int i = 1;; ++i) {
        bool bGranted = false;
        const std::uint32_t e = t->LockRecord(ulRecord, VUK_LOCK_IMPLICIT, &bGranted);
        // Only 5035 is worth waiting for. Success and other errors end the loop at once, and the
        // last try returns 5035 itself.
        if (e != 5035 || i == kTries) return e;
        // The failed try left its error behind; without this a later success would still show 5035
        // as the last error.
        JexClearLastError();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace jexapi
