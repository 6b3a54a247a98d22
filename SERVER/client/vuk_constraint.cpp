// Field constraints, default values and blank records of the table object.
#include "client/vuk_constraint.h"

#include <cstring>
#include <mutex>
#include <string>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_table.h"
#include "expr/exp_keys.h"
#include "platform/byteorder.h"
#include "runtime/alloc.h"
#include "runtime/util.h"

namespace {

#ifdef JEX_FILE_FAULTS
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
    if (!pCode) return false;
    std::uint8_t out[16] = {};
    std::uint16_t n = 0;
    std::int16_t sDec = 0;
    if (ExpEvalKey(static_cast<EXP_CODE *>(pCode), t.pucRecord, t.ulRecord, ' ', false, true, EXP_KEY_NTX, out,
                   sizeof out, EXP_ROLE_PLAIN, &n, &sDec, t.usServerHandle))
        return false;
    std::int16_t v = 0;
    std::memcpy(&v, out + 1, 2);
    return out[0] == EXP_TYPED_LOGICAL && v != 0;
}

void DropRules(CTABLE &t)
{
    for (CCOLUMN *c : t.columns) {
        c->ucNotNull = 0;
        MemFree(c->pMinimumTest);
        MemFree(c->pMaximumTest);
        c->pMinimumTest = c->pMaximumTest = nullptr;
        std::free(c->pszValidationMessage);
        c->pszValidationMessage = nullptr;
    }
}

} // namespace

std::uint32_t VukQueryTableConstraints(CTABLE &, std::vector<std::uint8_t> *pBlock)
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
    pBlock->clear();
    return 5138;
}

#ifdef JEX_FILE_FAULTS
void VukSetTestConstraints(const std::vector<std::uint8_t> *pBlock)
{
    std::lock_guard<std::mutex> g(gTestMutex);
    gbTestBlock = pBlock != nullptr;
    if (pBlock) gTestBlock = *pBlock;
    else gTestBlock.clear();
}
#endif

std::uint32_t CTABLE::LoadConstraints()
{
    if (bConstraintsLoaded || usTableType != VUK_TABLE_JXB) return 0;
    std::vector<std::uint8_t> b;
    const std::uint32_t q = VukQueryTableConstraints(*this, &b);
    bConstraintsLoaded = true;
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
        if (at + 6 + usLength > b.size()) return fail(5126, "Invalid column constraint property.");
        const std::string data(reinterpret_cast<const char *>(b.data() + at + 6), usLength);
        at += 6 + usLength;
        if (usField == 0) {
            if (usId != VUK_RULE_RECORD && usId != VUK_RULE_RECORD_MESSAGE)
                return fail(5126, "Invalid record-level constraint property.");
            continue;
        }
        if (usField > usFieldCount) return fail(5030, "Invalid field number for the field constraint.");
        CCOLUMN &c = *columns[usField - 1];
        const std::string text(data.c_str());
        switch (usId) {
        case VUK_RULE_DEFAULT:
            if (defaultRecord.empty())
                if (std::uint32_t e = BuildDefaultRecord(true)) return fail(e, nullptr);
            if (std::uint32_t e = SetFieldFromText(defaultRecord.data(), std::uint16_t(usField - 1), text.c_str()))
                return fail(e, nullptr);
            break;
        case VUK_RULE_NULL_VALID: c.ucNotNull = !data.empty() && data[0] == 0; break;
        case VUK_RULE_MINIMUM:
        case VUK_RULE_MAXIMUM: {
            // The test is true when the value breaks the limit.
            char cOpen = '"', cClose = '"';
            UtilChooseQuoteChars(text.data(), std::uint32_t(text.size()), &cOpen, &cClose);
            const std::uint16_t t = c.usFieldType;
            std::string value = text;
            if (t == VUK_FT_DATE) value = std::string("CTOD(\"") + text + "\")";
            else if (t == VUK_FT_CHARACTER || t == VUK_FT_CICHARACTER || t == VUK_FT_TIME || t == VUK_FT_TIMESTAMP)
                value = std::string(1, cOpen) + text + cClose;
            else if (!(t == VUK_FT_DOUBLE || t == VUK_FT_INTEGER || t == VUK_FT_SHORTINT || t == VUK_FT_CURDOUBLE ||
                       t == VUK_FT_MONEY))
                return fail(JexSetInternalError(5012, __FILE__, __LINE__), nullptr);
            // The field by its short name: JXB expressions name columns by position.
            const std::string test = "F" + std::to_string(usField) + (usId == VUK_RULE_MINIMUM ? " < " : " > ") + value;
            EXP_CODE *p = nullptr;
            if (const INTERNAL_ERROR e = ExpCheckIndexExpr(szPath, test.c_str(), &p, EXP_ROLE_PLAIN, usServerHandle))
                return fail(e & 0xFFFF, test.c_str());
            (usId == VUK_RULE_MINIMUM ? c.pMinimumTest : c.pMaximumTest) = p;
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

std::uint32_t CTABLE::SaveFieldValue(std::uint16_t usField)
{
    const CCOLUMN &c = *columns[usField];
    if (!c.pMinimumTest && !c.pMaximumTest && !c.ucNotNull) return 0;
    savedField.assign(pucRecord + c.usOffset, pucRecord + c.usOffset + c.usLength);
    return 0;
}

std::uint32_t CTABLE::CheckFieldConstraints(std::uint16_t usField, bool bRestore)
{
    if (!bRecordModified) return 0;
    if (usTableType == VUK_TABLE_JXB ? (pucRecord[0] & 0x01) : (pucRecord[0] == '*' || pucRecord[0] == 'D')) return 0;
    CCOLUMN &c = *columns[usField];
    if (!c.pMinimumTest && !c.pMaximumTest && !c.ucNotNull) return 0;
    std::uint32_t ulCode = 0;
    if (TestHolds(*this, c.pMinimumTest)) ulCode = 5148;
    else if (TestHolds(*this, c.pMaximumTest)) ulCode = 5149;
    else if (c.ucNotNull) {
        bool bEmpty = false;
        IsValueEmpty(usField, pucRecord + c.usOffset, c.usLength, &bEmpty);
        if (bEmpty && !(IsMemoLike(c.usFieldType) && c.ucModified)) ulCode = 5147;
    }
    if (!ulCode) return 0;
    if (bRestore && savedField.size() == c.usLength) std::memcpy(pucRecord + c.usOffset, savedField.data(), c.usLength);
    return c.ReportConstraintViolation(ulCode);
}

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
    case VUK_FT_TIME: *pbEmpty = n >= 4 && plat::GetU32(p) == 0xFFFFFFFFu; break;
    case VUK_FT_MONEY: {
        static const std::uint8_t k[8] = {0, 0, 0, 0, 0, 0, 0, 0x80};
        *pbEmpty = n >= 8 && std::memcmp(p, k, 8) == 0;
        break;
    }
    case VUK_FT_TIMESTAMP: *pbEmpty = n >= 4 && plat::GetU32(p) == 0; break;
    case VUK_FT_VARCHAR: *pbEmpty = n >= 2 && plat::GetU16(p + n - 2) == 0; break;
    case VUK_FT_AUTOINC: *pbEmpty = false; break;
    default: *pbEmpty = all(0); break;
    }
    return 0;
}

std::uint32_t CTABLE::BlankRecord(std::uint8_t *pucBuffer, bool bDefaults)
{
    if (usTableType != VUK_TABLE_JXB) {
        std::memset(pucBuffer, ' ', ulRecordLength);
        for (const CCOLUMN *c : columns) {
            const std::uint16_t t = c->usFieldType;
            if (t == VUK_FT_SHORTDATE || t == VUK_FT_DOUBLE || t == VUK_FT_INTEGER ||
                (IsMemoLike(t) && c->usLength == 4))
                std::memset(pucBuffer + c->usOffset, 0, c->usLength);
        }
        return 0;
    }
    if (bDefaults) {
        if (defaultRecord.empty())
            if (std::uint32_t e = BuildDefaultRecord(false)) return e;
        std::memcpy(pucBuffer, defaultRecord.data(), ulRecordLength);
        return 0;
    }
    std::uint8_t *pSaved = pucRecord;
    pucRecord = pucBuffer;
    std::memset(pucBuffer, 0, ulRecordLength);
    for (std::uint16_t f = 0; f < usFieldCount; ++f) {
        // The empty images of the JXB field types.
        CCOLUMN &c = *columns[f];
        const std::uint8_t ucModified = c.ucModified;
        c.ucModified = 0;
        SetEmpty(f, false);
        c.ucModified = ucModified;
    }
    pucRecord = pSaved;
    return 0;
}

std::uint32_t CTABLE::BuildDefaultRecord(bool bSkipLoading)
{
    std::vector<std::uint8_t> rec(ulRecordLength ? ulRecordLength : 1);
    if (std::uint32_t e = BlankRecord(rec.data(), false)) return e;
    defaultRecord = rec;
    if (!bSkipLoading && !bConstraintsLoaded) return LoadConstraints();
    return 0;
}

void CTABLE::BlankKeyRecord(std::uint8_t *pucBuffer)
{
    BlankRecord(pucBuffer, false);
    for (const CCOLUMN *c : columns) {
        const std::uint16_t t = c->usFieldType;
        if (t == VUK_FT_CHARACTER || t == VUK_FT_VARCHAR || t == VUK_FT_CICHARACTER)
            std::memset(pucBuffer + c->usOffset, ' ', c->usLength);
        if (t == VUK_FT_VARCHAR && c->usLength >= 2) plat::PutU16(pucBuffer + c->usOffset + c->usLength - 2, 1);
    }
}

std::uint32_t CTABLE::SetFieldFromText(std::uint8_t *pucBuffer, std::uint16_t usField, const char *pszText)
{
    std::uint8_t *pSaved = pucRecord;
    pucRecord = pucBuffer;
    const std::uint32_t e = SetField(usField, pszText, std::uint32_t(std::strlen(pszText)), false);
    pucRecord = pSaved;
    return e;
}
