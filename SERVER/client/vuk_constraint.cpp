// Field constraints, default values and blank records of the table object.
#include "client/vuk_constraint.h"
#include "dictionary/dd_tables.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_table.h"
#include "client/vuk_utility.h"
#include "expr/exp_code.h"
#include "expr/exp_keys.h"
#include "platform/byteorder.h"
#include "runtime/alloc.h"
#include "runtime/util.h"

namespace {

#ifdef JEX_FILE_FAULTS
// A constraint block set by a test stands in for the dictionary's answer. The flag is kept apart
// from the block because an empty block is a valid answer of its own: a table without rules. The
// mutex guards both.
std::mutex gTestMutex;
bool gbTestBlock = false;
std::vector<std::uint8_t> gTestBlock;
#endif

bool IsMemoLike(std::uint16_t t)
{
    return t == VUK_FT_MEMO || t == VUK_FT_BINARY || t == VUK_FT_IMAGE || t == VUK_FT_GENERAL || t == VUK_FT_PICTURE;
}

// Evaluates a compiled test on the record buffer: true when it holds.
bool TestHolds(CTABLE &t, void *pCode)
{
    // A limit that is not set has no code and so counts as not broken.
    if (!pCode) return false;
    std::uint8_t out[16] = {};
    std::uint16_t n = 0;
    std::int16_t sDec = 0;
    if (ExpEvalKey(static_cast<EXP_CODE *>(pCode), t.pucRecord, t.ulRecord, ' ', false, true, EXP_KEY_NTX, out,
                   sizeof out, EXP_ROLE_PLAIN, &n, &sDec, t.usServerHandle))
        return false;
    // The result is a type byte followed by the value, so the logical is copied out of the
    // unaligned position 1 as 16 bits.
    std::int16_t v = 0;
    std::memcpy(&v, out + 1, 2);
    return out[0] == EXP_TYPED_LOGICAL && v != 0;
}

// Takes the table back to having no rules. Compiled expressions go through MemFree, but the
// messages come from strdup and need std::free. The pointers are cleared because LoadConstraints
// frees whatever they hold before it stores a new rule.
void DropRules(CTABLE &t)
{
    for (CCOLUMN *c : t.columns) {
        c->ucNotNull = 0;
        MemFree(c->pMinimumTest);
        MemFree(c->pMaximumTest);
        MemFree(c->pDefault);
        c->pMinimumTest = c->pMaximumTest = c->pDefault = nullptr;
        std::free(c->pszValidationMessage);
        c->pszValidationMessage = nullptr;
    }
    MemFree(t.pRecordConstraint);
    t.pRecordConstraint = nullptr;
    std::free(t.pszRecordConstraintMessage);
    t.pszRecordConstraintMessage = nullptr;
}

std::uint32_t Compile(CTABLE &t, const std::string &text, EXP_CODE **pp)
{
    *pp = nullptr;
    // The low 16 bits of the internal error become the thread's last error, with the expression as
    // its text. A caller that can do without the expression has to clear that error again, as
    // CheckDefaultValue does.
    if (const INTERNAL_ERROR e = ExpCheckIndexExpr(t.szPath, text.c_str(), pp, EXP_ROLE_PLAIN, t.usServerHandle))
        return JexSetLastError(e & 0xFFFF, text.c_str());
    return 0;
}

// A rule names its own field by the short name JXB expressions use.
std::string ShortName(std::uint16_t usField1) { return "F" + std::to_string(usField1); }

// Looks for the words anywhere in the text, so a match inside a longer word counts too. Such a
// match only means that the default is evaluated again for each new record, not copied from the
// prepared one.
bool IsDynamicText(const char *p)
{
    for (const char *w : {"DATE", "TODAY", "TIME", "DAY", "YEAR", "NOW"})
        if (VukStrStrI(p, w)) return true;
    return false;
}

// Swaps a scratch buffer in as the record buffer, with a current record,
// for as long as it lives.
class ScratchRecord {
public:
    ScratchRecord(CTABLE &t, std::uint8_t *pucBuffer)
        : t_(t), pSaved_(t.pucRecord), bValid_(t.bRecordValid), ulRecord_(t.ulRecord), bPending_(t.bRelationPending)
    {
        // The expression code and the field getters and setters work on the table's current
        // record. These three settings make the buffer that record, with no relation left to
        // follow first.
        t.pucRecord = pucBuffer;
        t.bRecordValid = true;
        t.bRelationPending = false;
        // A table that stands on no record has number 0; the evaluation is given 1 instead.
        if (!t.ulRecord) t.ulRecord = 1;
    }
    // Runs on every way out, early error returns included, so the table is not left pointing at a
    // buffer that is about to go.
    ~ScratchRecord()
    {
        t_.pucRecord = pSaved_;
        t_.bRecordValid = bValid_;
        t_.ulRecord = ulRecord_;
        t_.bRelationPending = bPending_;
    }
    ScratchRecord(const ScratchRecord &) = delete;
    ScratchRecord &operator=(const ScratchRecord &) = delete;

private:
    CTABLE &t_;
    std::uint8_t *pSaved_;
    bool bValid_;
    std::uint32_t ulRecord_;
    bool bPending_;
};

} // namespace

std::uint32_t VukQueryTableConstraints(CTABLE &t, std::vector<std::uint8_t> *pBlock)
{
#ifdef JEX_FILE_FAULTS
    {
        std::lock_guard<std::mutex> g(gTestMutex);
        if (gbTestBlock) {
            *pBlock = gTestBlock;
            return 0;
        }
    }
#endif
    return DdQueryTableConstraints(t, pBlock);
}

#ifdef JEX_FILE_FAULTS
void VukSetTestConstraints(const std::vector<std::uint8_t> *pBlock)
{
    // The block is copied under the lock, so the caller may free its own at once. Null switches
    // back to the dictionary.
    std::lock_guard<std::mutex> g(gTestMutex);
    gbTestBlock = pBlock != nullptr;
    if (pBlock) gTestBlock = *pBlock;
    else gTestBlock.clear();
}
#endif

// Reads the table's rules once and turns them into compiled tests, messages and default values.
// The block is a run of entries, each with three 16-bit numbers (field, rule, data length) and
// then the data. Field 0 stands for the whole record, and fields count from 1. An entry with 3
// data bytes takes 9 bytes. Any entry that cannot be used drops all the rules read so far, so a
// table never works with half of them.
std::uint32_t CTABLE::LoadConstraints()
{
    if (bInMemory) return 0;   // no dictionary rules
    if (bConstraintsLoaded || usTableType != VUK_TABLE_JXB) return 0;
    std::vector<std::uint8_t> b;
    const std::uint32_t q = VukQueryTableConstraints(*this, &b);
    // Set before the entries are worked through, so that nothing called on the way starts a second
    // load. The fail helper below clears it again, and the next call then reads the block anew.
    bConstraintsLoaded = true;
    // 5138 is the answer for a table that has no rules, which is no error here.
    if (q == 5138) return 0;
    if (q) return JexSetLastError(q, nullptr);
    auto fail = [&](std::uint32_t e, const char *pszText) {
        DropRules(*this);
        bConstraintsLoaded = false;
        return JexSetLastError(e, pszText);
    };
    for (std::size_t at = 0; at + 6 <= b.size();) {
        const std::uint16_t usField = plat::GetU16(b.data() + at), usId = plat::GetU16(b.data() + at + 2),
                            usLength = plat::GetU16(b.data() + at + 4);
        // The length comes from the block itself, so it is checked before the data is copied.
        // Fewer than 6 bytes left at the end are not an entry and end the loop.
        if (at + 6 + usLength > b.size()) return fail(5126, "Invalid column constraint property.");
        const std::string data(reinterpret_cast<const char *>(b.data() + at + 6), usLength);
        at += 6 + usLength;
        if (usField == 0) {
            // Texts end at their first zero byte, whatever length the entry gives.
            const std::string text(data.c_str());
            if (usId == VUK_RULE_RECORD) {
                EXP_CODE *p = nullptr;
                if (std::uint32_t e = Compile(*this, text, &p)) return fail(e, text.c_str());
                MemFree(pRecordConstraint);
                pRecordConstraint = p;
            } else if (usId == VUK_RULE_RECORD_MESSAGE) {
                std::free(pszRecordConstraintMessage);
                pszRecordConstraintMessage = strdup(text.c_str());
            } else {
                return fail(5126, "Invalid record-level constraint property.");
            }
            continue;
        }
        // Field 0 was handled above, so from here on the number is at least 1 and the index below
        // cannot wrap.
        if (usField > usFieldCount) return fail(5030, "Invalid field number for the field constraint.");
        CCOLUMN &c = *columns[usField - 1];
        const std::string text(data.c_str());
        switch (usId) {
        case VUK_RULE_DEFAULT: {
            // The default value is written straight into the prepared record, which must therefore
            // exist. Passing true keeps BuildDefaultRecord from calling back into this method.
            if (defaultRecord.empty())
                if (std::uint32_t e = BuildDefaultRecord(true)) return fail(e, nullptr);
            void *pDynamic = nullptr;
            if (std::uint32_t e = CheckDefaultValue(text.c_str(), c.GetName(), &pDynamic, defaultRecord.data()))
                return fail(e, nullptr);
            // Stays null for a fixed default, whose value now sits in defaultRecord. Only a
            // default that depends on the day or time keeps its code, for BlankRecord to run.
            MemFree(c.pDefault);
            c.pDefault = pDynamic;
            break;
        }
        // A first byte of 0 forbids empty values; an entry without data leaves them allowed.
        case VUK_RULE_NULL_VALID: c.ucNotNull = !data.empty() && data[0] == 0; break;
        case VUK_RULE_MINIMUM:
        case VUK_RULE_MAXIMUM: {
            // The limit is first stored as a value of the field in a scratch record and then read
            // back as text, so the test compares with the value as the field can hold it. A
            // minimum that reads back as 10 on field 3 becomes the test "F3 < 10".
            std::vector<std::uint8_t> scratch(ulRecordLength ? ulRecordLength : 1, 0);
            if (std::uint32_t e = CheckDefaultValue(text.c_str(), c.GetName(), nullptr, scratch.data()))
                return fail(e, nullptr);
            char acTest[1200];
            if (std::uint32_t e = BuildFieldLimitExpression(usId, c.GetName(), scratch.data(), acTest, sizeof acTest))
                return fail(e, nullptr);
            EXP_CODE *p = nullptr;
            if (std::uint32_t e = Compile(*this, acTest, &p)) return fail(e, acTest);
            // A reference to the slot, so one piece of code serves both limits. When a rule comes
            // twice, the later one replaces the earlier.
            void *&pSlot = usId == VUK_RULE_MINIMUM ? c.pMinimumTest : c.pMaximumTest;
            MemFree(pSlot);
            pSlot = p;
            break;
        }
        case VUK_RULE_MESSAGE:
            std::free(c.pszValidationMessage);
            c.pszValidationMessage = strdup(text.c_str());
            break;
        default: return fail(5126, "Invalid column constraint property.");
        }
    }
    return 0;
}

// Keeps the field's bytes before a change, for CheckFieldConstraints to put back. The field index
// counts from 0. There is one buffer for the whole table, so save, change and check must follow
// each other for the same field. Fields without a rule are skipped to spare the copy.
std::uint32_t CTABLE::SaveFieldValue(std::uint16_t usField)
{
    const CCOLUMN &c = *columns[usField];
    if (!c.pMinimumTest && !c.pMaximumTest && !c.ucNotNull) return 0;
    savedField.assign(pucRecord + c.usOffset, pucRecord + c.usOffset + c.usLength);
    return 0;
}

// Checks one field after a change and reports the first broken rule: 5148 below the minimum, 5149
// above the maximum, 5147 empty where a value is required. With bRestore the old bytes go back
// first, so the record no longer holds the refused value when the error is reported.
std::uint32_t CTABLE::CheckFieldConstraints(std::uint16_t usField, bool bRestore)
{
    if (!bRecordModified) return 0;
    // A record whose first byte carries this mark is not checked: bit 0 in a JXB table, '*' or 'D'
    // in the others.
    if (usTableType == VUK_TABLE_JXB ? (pucRecord[0] & 0x01) : (pucRecord[0] == '*' || pucRecord[0] == 'D')) return 0;
    CCOLUMN &c = *columns[usField];
    if (!c.pMinimumTest && !c.pMaximumTest && !c.ucNotNull) return 0;
    std::uint32_t ulCode = 0;
    // The limit tests are built the other way round: true means that the value breaks the limit.
    if (TestHolds(*this, c.pMinimumTest)) ulCode = 5148;
    else if (TestHolds(*this, c.pMaximumTest)) ulCode = 5149;
    else if (c.ucNotNull) {
        bool bEmpty = false;
        IsValueEmpty(usField, pucRecord + c.usOffset, c.usLength, &bEmpty);
        // A memo field that has been changed is not judged by its record bytes, so it passes even
        // when they still look empty.
        if (bEmpty && !(IsMemoLike(c.usFieldType) && c.ucModified)) ulCode = 5147;
    }
    if (!ulCode) return 0;
    // The size is all that ties the saved bytes to this field; it keeps the copy within the field
    // but cannot tell two fields of equal length apart.
    if (bRestore && savedField.size() == c.usLength) std::memcpy(pucRecord + c.usOffset, savedField.data(), c.usLength);
    return c.ReportConstraintViolation(ulCode);
}

// Tells whether the bytes are the empty image of the field's type. For most numeric types that is
// a reserved pattern, not zero: an integer of 0 is a value, while 0x80000000 is empty. The length
// checks make a value that is too short count as not empty.
std::uint32_t CTABLE::IsValueEmpty(std::uint16_t usField, const std::uint8_t *p, std::uint32_t n, bool *pbEmpty)
{
    const CCOLUMN &c = *columns[usField];
    auto all = [&](std::uint8_t b) {
        for (std::uint32_t i = 0; i < n; ++i)
            if (p[i] != b) return false;
        return true;
    };
    switch (c.usFieldType) {
    case VUK_FT_LOGICAL: *pbEmpty = n && p[0] == ' '; break;
    case VUK_FT_DOUBLE:
    case VUK_FT_CURDOUBLE: {
        static const std::uint8_t k[8] = {0x20, 0, 0, 0, 0, 0, 0, 0x80};
        *pbEmpty = n >= 8 && std::memcmp(p, k, 8) == 0;
        break;
    }
    case VUK_FT_INTEGER: *pbEmpty = n >= 4 && plat::GetU32(p) == 0x80000000u; break;
    case VUK_FT_SHORTINT: *pbEmpty = n >= 2 && plat::GetU16(p) == 0x8000u; break;
    // Midnight is 0 milliseconds and a real time, so the empty time is all ones.
    case VUK_FT_TIME: *pbEmpty = n >= 4 && plat::GetU32(p) == 0xFFFFFFFFu; break;
    case VUK_FT_MONEY: {
        static const std::uint8_t k[8] = {0, 0, 0, 0, 0, 0, 0, 0x80};
        *pbEmpty = n >= 8 && std::memcmp(p, k, 8) == 0;
        break;
    }
    case VUK_FT_TIMESTAMP: *pbEmpty = n >= 4 && plat::GetU32(p) == 0; break;
    // The last two bytes of the field hold the length of the text, so what stands before them does
    // not matter.
    case VUK_FT_VARCHAR: *pbEmpty = n >= 2 && plat::GetU16(p + n - 2) == 0; break;
    case VUK_FT_AUTOINC: *pbEmpty = false; break;
    // Only zero bytes count as empty here; a character field filled with spaces therefore holds a
    // value.
    default: *pbEmpty = all(0); break;
    }
    return 0;
}

// Fills a whole record buffer of ulRecordLength bytes. Tables other than JXB have no default
// values, so bDefaults changes nothing for them. For a JXB table it chooses between the prepared
// record with the defaults and the bare empty images.
std::uint32_t CTABLE::BlankRecord(std::uint8_t *pucBuffer, bool bDefaults)
{
    if (usTableType != VUK_TABLE_JXB) {
        std::memset(pucBuffer, ' ', ulRecordLength);
        for (const CCOLUMN *c : columns) {
            const std::uint16_t t = c->usFieldType;
            // These fields are binary, where spaces would read as a number. A memo reference is
            // binary only when it is 4 bytes long; any other length stays spaces.
            if (t == VUK_FT_SHORTDATE || t == VUK_FT_DOUBLE || t == VUK_FT_INTEGER ||
                (IsMemoLike(t) && c->usLength == 4))
                std::memset(pucBuffer + c->usOffset, 0, c->usLength);
        }
        return 0;
    }
    if (bDefaults) {
        // The first use builds the record. Passing false also loads the rules, and these write
        // their default values into it.
        if (defaultRecord.empty())
            if (std::uint32_t e = BuildDefaultRecord(false)) return e;
        std::memcpy(pucBuffer, defaultRecord.data(), ulRecordLength);
        // Defaults that depend on the day or the time are evaluated anew.
        for (std::uint16_t f = 0; f < usFieldCount; ++f)
            if (columns[f]->pDefault)
                if (std::uint32_t e = SetFieldFromExpression(pucBuffer, f, columns[f]->pDefault)) return e;
        return 0;
    }
    // SetEmpty writes to the current record, so the buffer takes its place for the loop.
    std::uint8_t *pSaved = pucRecord;
    pucRecord = pucBuffer;
    std::memset(pucBuffer, 0, ulRecordLength);
    for (std::uint16_t f = 0; f < usFieldCount; ++f) {
        // The empty images of the JXB field types.
        CCOLUMN &c = *columns[f];
        // The flag is put back after the call, since blanking a buffer is no change to the table's
        // current record.
        const std::uint8_t ucModified = c.ucModified;
        c.ucModified = 0;
        SetEmpty(f, false);
        c.ucModified = ucModified;
    }
    pucRecord = pSaved;
    return 0;
}

// Prepares the record that new records are copied from. The blank is made without defaults, as
// BlankRecord would otherwise call back here. LoadConstraints passes true because it is already
// filling in the rules itself.
std::uint32_t CTABLE::BuildDefaultRecord(bool bSkipLoading)
{
    // At least one byte, so that an empty defaultRecord can only mean that it has not been built.
    std::vector<std::uint8_t> rec(ulRecordLength ? ulRecordLength : 1);
    if (std::uint32_t e = BlankRecord(rec.data(), false)) return e;
    defaultRecord = rec;
    if (!bSkipLoading && !bConstraintsLoaded) return LoadConstraints();
    return 0;
}

// A blank record for keys, in which text fields hold spaces and not their empty image.
void CTABLE::BlankKeyRecord(std::uint8_t *pucBuffer)
{
    BlankRecord(pucBuffer, false);
    for (const CCOLUMN *c : columns) {
        const std::uint16_t t = c->usFieldType;
        if (t == VUK_FT_CHARACTER || t == VUK_FT_VARCHAR || t == VUK_FT_CICHARACTER)
            std::memset(pucBuffer + c->usOffset, ' ', c->usLength);
        // The spaces have just overwritten the length bytes too, so the length is written after
        // them. In a field of 12 bytes, bytes 10 and 11 then say 1: a text of one space, which
        // IsValueEmpty does not take for empty.
        if (t == VUK_FT_VARCHAR && c->usLength >= 2) plat::PutU16(pucBuffer + c->usOffset + c->usLength - 2, 1);
    }
}

std::uint32_t CTABLE::SetFieldFromText(std::uint8_t *pucBuffer, std::uint16_t usField, const char *pszText)
{
    std::uint8_t *pSaved = pucRecord;
    // Only the record pointer changes; the record number and the valid flag stay the table's own.
    // The pointer is put back whatever SetField returns. The text must not be null, as its length
    // is taken here.
    pucRecord = pucBuffer;
    const std::uint32_t e = SetField(usField, pszText, std::uint32_t(std::strlen(pszText)), false);
    pucRecord = pSaved;
    return e;
}

// The record rule is written as a condition for a good record, the opposite of the field limits:
// true passes. A false result or one that is not logical gives 5150 with the rule's message, and
// an evaluation that fails is returned as an error.
std::uint32_t CTABLE::CheckRecordConstraint()
{
    if (!pRecordConstraint) return 0;
    std::uint8_t out[16] = {};
    std::uint16_t n = 0;
    std::int16_t sDec = 0;
    std::uint32_t e = ExpEvalKey(static_cast<EXP_CODE *>(pRecordConstraint), pucRecord, ulRecord, ' ', false, true,
                                 EXP_KEY_NTX, out, sizeof out, EXP_ROLE_PLAIN, &n, &sDec, usServerHandle);
    if (e) return JexSetLastError(e & 0xFFFF, nullptr);
    std::int16_t v = 0;
    std::memcpy(&v, out + 1, 2);
    if (out[0] == EXP_TYPED_LOGICAL && v != 0) return 0;
    return JexSetLastError(5150, pszRecordConstraintMessage);
}

// Evaluates the code with the buffer as the record and stores the result in the field (index from
// 0) through the setter for the result's type. A result type that does not suit the field gives
// 5066.
std::uint32_t CTABLE::SetFieldFromExpression(std::uint8_t *pucBuffer, std::uint16_t usField, void *pCode)
{
    if (usField >= usFieldCount || !pCode) return JexSetLastError(5030, nullptr);
    // Must live until the setter has returned, because the setter writes to the current record.
    // The returns below keep to that, as the destructor runs after the returned call.
    ScratchRecord scratch(*this, pucBuffer);
    std::vector<std::uint8_t> out(2048, 0);
    std::uint16_t n = 0;
    std::int16_t sDec = 0;
    if (const INTERNAL_ERROR e = ExpEvalKey(static_cast<EXP_CODE *>(pCode), pucBuffer, ulRecord, ' ', false, true,
                                            EXP_KEY_NTX, out.data(), std::uint16_t(out.size()), EXP_ROLE_PLAIN, &n, &sDec,
                                            usServerHandle))
        return JexSetLastError(e & 0xFFFF, nullptr);
    const CCOLUMN &c = *columns[usField];
    const std::uint8_t *v = out.data() + 1;
    const char *text = reinterpret_cast<const char *>(v);
    // The length n includes the type byte: n = 6 means 5 characters of text.
    const std::uint32_t ulText = n ? n - 1u : 0u;
    std::int16_t s16 = 0;
    std::int32_t l32 = 0;
    std::int64_t l64 = 0;
    double d = 0;
    switch (out[0]) {
    case EXP_TYPED_LOGICAL: std::memcpy(&s16, v, 2); return SetLogical(usField, s16 != 0, false);
    case EXP_TYPED_NUMTEXT: {
        const std::uint16_t t = c.usFieldType;
        if (!(t == VUK_FT_NUMERIC || t == VUK_FT_DOUBLE || t == VUK_FT_INTEGER || t == VUK_FT_SHORTINT ||
              t == VUK_FT_AUTOINC || t == VUK_FT_CURDOUBLE || t == VUK_FT_MONEY))
            return JexSetLastError(5066, nullptr);
        return SetField(usField, text, ulText, false);
    }
    case EXP_TYPED_DATE: std::memcpy(&l32, v, 4); return SetJulian(usField, l32, false);
    case EXP_TYPED_CHAR:
    case EXP_TYPED_CICHAR: return SetField(usField, text, ulText, false);
    case EXP_TYPED_DOUBLE: std::memcpy(&d, v, 8); return SetDouble(usField, d, false);
    case EXP_TYPED_INT32: std::memcpy(&l32, v, 4); return SetLong(usField, l32, false);
    case EXP_TYPED_TIME: std::memcpy(&l32, v, 4); return SetMilliseconds(usField, l32, false);
    case EXP_TYPED_STAMP:
        // A timestamp is copied as it is, without a setter, so the field must have exactly its 8
        // bytes.
        if (c.usLength != 8) return JexSetLastError(5066, nullptr);
        std::memcpy(pucBuffer + c.usOffset, v, 8);
        return 0;
    case EXP_TYPED_MONEY: std::memcpy(&l64, v, 8); return SetMoney(usField, l64, false);
    case EXP_TYPED_INT64: std::memcpy(&l64, v, 8); return SetLongLong(usField, l64, false);
    default: return JexSetLastError(5066, nullptr);
    }
}

// Stores a default value, or a limit, in one field of the buffer. The text is tried as an
// expression first; when it does not compile or gives the wrong kind, it is taken literally. If
// 5+5 compiles as a number, a character field gets the text 5+5 and an integer field the result
// 10. Without a buffer, a temporary one serves to check that the field takes the value.
std::uint32_t CTABLE::CheckDefaultValue(const char *pszValue, const char *pszField, void **ppDynamic,
                                        std::uint8_t *pucBuffer)
{
    if (ppDynamic) *ppDynamic = nullptr;
    std::uint16_t us = 0;
    if (std::uint32_t e = GetFieldNumber(pszField, &us)) return e;
    const std::uint16_t f = std::uint16_t(us - 1);
    std::vector<std::uint8_t> own;
    if (!pucBuffer) {
        own.assign(ulRecordLength ? ulRecordLength : 1, 0);
        pucBuffer = own.data();
    }
    if (!pszValue || !*pszValue) return SetFieldFromText(pucBuffer, f, "");
    EXP_CODE *p = nullptr;
    const std::uint16_t t = columns[f]->usFieldType;
    bool bLiteral = Compile(*this, pszValue, &p) != 0;
    if (!bLiteral) {
        // Compiled code starts with the type of its result.
        const std::uint16_t r = plat::GetU16(reinterpret_cast<const std::uint8_t *>(p));
        if ((t == VUK_FT_CHARACTER || t == VUK_FT_CICHARACTER) && r != EXP_T_CHAR) bLiteral = true;
        if ((t == VUK_FT_DATE || t == VUK_FT_SHORTDATE) && r != EXP_T_DATETEXT && r != EXP_T_JULIAN) bLiteral = true;
    }
    if (bLiteral) {
        // Not an expression of the field's kind: the text as it is.
        MemFree(p);
        // Compile may have left its failure as the last error, but a plain text is a valid
        // default.
        JexClearLastError();
        return SetFieldFromText(pucBuffer, f, pszValue);
    }
    const std::uint32_t e = SetFieldFromExpression(pucBuffer, f, p);
    // The code passes to the caller, who frees it with MemFree. In every other case it is freed
    // here, as the value is already in the buffer.
    if (!e && ppDynamic && IsDynamicText(pszValue)) *ppDynamic = p;
    else MemFree(p);
    return e;
}

// Writes the test for a minimum or maximum, with the limit read from the field in pucLimitRecord.
// Only the types handled below can have a limit; a logical or varchar field, for instance, ends
// with 5012.
std::uint32_t CTABLE::BuildFieldLimitExpression(std::uint16_t usId, const char *pszField, std::uint8_t *pucLimitRecord,
                                                char *pszOut, std::uint32_t ulOutSize)
{
    std::uint16_t us = 0;
    if (std::uint32_t e = GetFieldNumber(pszField, &us)) return e;
    const CCOLUMN &c = *columns[us - 1];
    std::string value;
    {
        ScratchRecord scratch(*this, pucLimitRecord);
        std::vector<char> buf(100);
        std::uint32_t n = std::uint32_t(buf.size());
        std::uint32_t e = GetField(std::uint16_t(us - 1), buf.data(), &n, 0);
        // 5005 means that the buffer was too small and n now holds the length needed, so the
        // second try gets that and one byte more.
        if (e == 5005) {
            JexClearLastError();
            buf.resize(n + 1);
            n = std::uint32_t(buf.size());
            e = GetField(std::uint16_t(us - 1), buf.data(), &n, 0);
        }
        if (e) return e;
        value.assign(buf.data(), std::min<std::size_t>(n, buf.size()));
    }
    if (usId == VUK_RULE_MINIMUM) {
        std::string trimmed = value;
        while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
        // A minimum of nothing but spaces is kept as it is and not cut to an empty text.
        if (!trimmed.empty()) value = trimmed;
    }
    const std::uint16_t t = c.usFieldType;
    char cOpen = '"', cClose = '"';
    // The quotes are chosen by the value, since it may contain a quote character itself.
    UtilChooseQuoteChars(value.data(), std::uint32_t(value.size()), &cOpen, &cClose);
    if (t == VUK_FT_DATE) value = "CTOD(\"" + value + "\")";
    else if (t == VUK_FT_CHARACTER || t == VUK_FT_CICHARACTER || t == VUK_FT_TIME || t == VUK_FT_TIMESTAMP)
        value = std::string(1, cOpen) + value + cClose;
    else if (!(t == VUK_FT_DOUBLE || t == VUK_FT_INTEGER || t == VUK_FT_SHORTINT || t == VUK_FT_CURDOUBLE ||
               t == VUK_FT_MONEY))
        return JexSetInternalError(5012, __FILE__, __LINE__);
    // The test is true when the value breaks the limit.
    const std::string test = ShortName(us) + (usId == VUK_RULE_MINIMUM ? " < " : " > ") + value;
    // The terminating zero needs room too: 1200 bytes hold a test of up to 1199 characters.
    if (test.size() + 1 > ulOutSize) return JexSetLastError(5005, nullptr);
    std::memcpy(pszOut, test.c_str(), test.size() + 1);
    return 0;
}
