/*
 * Checks expression texts for a client and manages the filter of a work area. A validity request
 * compiles the text, drops the code and reports the outcome in the reply header. Setting a filter
 * compiles the text too, but keeps the code in the work area, which owns it until it is replaced
 * or cleared. ExpFilterTest then evaluates such code against a record to decide whether the record
 * passes.
 */
#include "expr/exp_requests.h"

#include <cstring>
#include <string>

#include "client/error_codes.h"
#include "expr/exp_code.h"
#include "expr/exp_compile.h"
#include "expr/exp_eval.h"
#include "platform/byteorder.h"
#include "runtime/alloc.h"
#include "table/table_tables.h"
#include "table/table_util.h"
#include "table/work_area.h"

namespace {

constexpr std::size_t kReplyCode = 4;       // u16 compiler code
// The compiler code is the last field: offset 4 plus its 2 bytes.
constexpr std::uint16_t kReplyLength = 6;

// The request text, ended at its NUL or at the end of the request data.
std::string RequestText(const USER_ENTRY &u)
{
    if (!u.pucDataBuffer) return {};
    std::uint32_t n = u.ulDataLength;
    // The stated length is capped by the buffer size, so the search for the NUL cannot run past
    // the buffer.
    if (n > u.ulDataBufferSize) n = u.ulDataBufferSize;
    const char *p = reinterpret_cast<const char *>(u.pucDataBuffer);
    return std::string(p, strnlen(p, n));
}

// Serves the error log only; nullptr stands for a work area without an open table.
const char *TableName(std::uint32_t ulWorkArea)
{
    if (!gpstWorkAreaTable || !ulWorkArea || ulWorkArea >= gulWorkAreaTableSize || !gpstFileTable) return nullptr;
    const std::uint32_t t = gpstWorkAreaTable[ulWorkArea].ulOpenTable;
    return t && t < gulFileTableSize ? gpstFileTable[t].acTableName : nullptr;
}

} // namespace

void ExpIsExprValid(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = TblUser(ulConnection);
    if (!u) return;
    std::uint8_t *h = pstHeader->aucBytes;
    // The handle and the text are taken out first, because the reply is written into the same
    // header and the data length is set to 0 below.
    const std::uint16_t usHandle = plat::GetU16(h + RQH_HANDLE);
    const std::string text = RequestText(*u);
    u->usReplyHeaderLength = kReplyLength;
    u->ulDataLength = 0;
    INTERNAL_ERROR e = 0;
    std::uint16_t usCode = 0;
    std::uint32_t ulWorkArea = 0;
    // Handle 0 is not valid. The reply still gets a compiler code in this case, next to the error
    // in the status field.
    if (usHandle == 0 || usHandle >= u->usHandleCapacity) {
        e = ERR_BAD_WORK_AREA;
        LogInternalError(e, "EXPPARSE", __LINE__, ulConnection, nullptr);
        usCode = std::uint16_t(ErrCode(ExpCompileError(0, EXP_ROLE_VALIDITY)));
    } else if ((e = TblGetWorkArea(ulConnection, usHandle, &ulWorkArea)) != 0) {
        usCode = std::uint16_t(ErrCode(ExpCompileError(0, EXP_ROLE_VALIDITY)));
    } else {
        EXP_CODE *pstCode = nullptr;
        // A text that does not compile is an answer, not a failed request: e stays 0 and only the
        // compiler code tells the client.
        const INTERNAL_ERROR c = ExpCompile(ulWorkArea, ulConnection, text.c_str(), &pstCode, EXP_ROLE_VALIDITY);
        MemFree(pstCode);
        usCode = std::uint16_t(ErrCode(c));
    }
    plat::PutU32(h + RPH_STATUS, e);
    plat::PutU16(h + kReplyCode, usCode);
}

// The new text must compile to a logical value before the old filter is touched, so after an error
// the previous filter stays in force.
INTERNAL_ERROR ExpSetWorkAreaFilter(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const char *pszText,
                                    std::uint32_t ulLength)
{
    if (!gpstWorkAreaTable || !ulWorkArea || ulWorkArea >= gulWorkAreaTableSize)
        return TblLogged(ERR_WORK_AREA_TABLE, ulConnection);
    // A null text is compiled as an empty one, and the text ends at ulLength if no NUL comes
    // earlier.
    const std::string text(pszText ? pszText : "", pszText ? strnlen(pszText, ulLength) : 0);
    EXP_CODE *pstCode = nullptr;
    INTERNAL_ERROR e = ExpCompile(ulWorkArea, ulConnection, text.c_str(), &pstCode, EXP_ROLE_FILTER);
    // A filter decides visibility by its logical value: anything else can
    // never be read as true or false.
    if (!e && plat::GetU16(ExpCodeBytes(pstCode)) != EXP_T_LOGICAL) {
        MemFree(pstCode);
        pstCode = nullptr;
        e = ExpCompileError(5, EXP_ROLE_FILTER);
    }
    if (e) return TblLogged(e, ulConnection, TableName(ulWorkArea));
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    // Reached only with a usable new filter, so the old code can go and the work area takes over
    // the new one.
    MemFree(w.pucFilter);
    w.pucFilter = pstCode;
    return 0;
}

void ExpClearWorkAreaFilter(std::uint32_t ulWorkArea)
{
    if (!gpstWorkAreaTable || !ulWorkArea || ulWorkArea >= gulWorkAreaTableSize) return;
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    MemFree(w.pucFilter);
    // A null filter lets records pass in ExpFilterTest, and resetting the pointer keeps the freed
    // code from being used or freed again.
    w.pucFilter = nullptr;
}

// Without a filter the record passes. With one, only a logical result that is true and not NULL
// lets it through. The flag still reads true when an error is returned, so callers must check the
// return value first.
INTERNAL_ERROR ExpFilterTest(EXP_CODE *pstFilter, std::uint32_t ulConnection, std::uint8_t *pucRecord,
                             std::uint32_t ulWorkArea, std::uint32_t ulRecord, bool *pbTrue)
{
    *pbTrue = true;
    if (!pstFilter) return 0;
    EXP_CONTEXT c;
    c.ulConnection = ulConnection;
    c.pucRecord = pucRecord;
    c.ulWorkArea = ulWorkArea;
    c.usErrorBase = EXP_ROLE_FILTER;
    c.ulRecordNumber = ulRecord;
    // The work area index is checked before its setting is read; if it is out of range, the
    // context keeps its default.
    if (gpstWorkAreaTable && ulWorkArea && ulWorkArea < gulWorkAreaTableSize)
        c.ucTrailingBlank = gpstWorkAreaTable[ulWorkArea].ucExact;
    EXP_RESULT r{};
    if (const INTERNAL_ERROR e = ExpEvaluate(&c, pstFilter, &r)) return e;
    *pbTrue = r.usType == EXP_R_LOGICAL && !r.ucNull && r.u.sLogical != 0;
    return 0;
}
