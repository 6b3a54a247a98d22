// Typed dates and time stamps of the client engine.
#include "client/vuk_datetext.h"

#include <algorithm>
#include <cstring>

#include "client/client_errors.h"
#include "client/error_codes.h"
#include "client/vuk_connection.h"
#include "client/vuk_convert.h"
#include "client/vuk_task.h"
#include "expr/exp_convert.h"

namespace {

constexpr std::size_t kFormatMax = VUK_DATE_TEXT_SIZE - 1;

const char *FormatOf(CCONNECTION *c)
{
    if (c && c->GetDateFormatText()[0]) return c->GetDateFormatText();
    const CTASK *t = VukGetTaskObject();
    return t ? t->szDateFormat : "MM/DD/CCYY";
}

std::uint16_t EpochOf(CCONNECTION *c)
{
    const CTASK *t = c && c->pTask ? c->pTask : VukGetTaskObject();
    return t ? t->usEpoch : 1900;
}

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

} // namespace

std::uint32_t VukFormatDate(CCONNECTION *pConnection, const char *pszDateText, char *pszOut)
{
    pszOut[0] = 0;
    const char *f = FormatOf(pConnection);
    const std::size_t n = strnlen(f, kFormatMax + 1);
    if (n > kFormatMax) return JexSetInternalError(ERR_API_BUFFER_TOO_SMALL, __FILE__, __LINE__);
    // The expression engine's field holds ten characters; the engine allows
    // formats of eleven, so the same walk is made here over the whole
    // format: C and Y take the century and the year in it, M the month, D
    // the day, two characters each; anything else is copied.
    char acDate[9] = "        ";
    if (pszDateText) std::memcpy(acDate, pszDateText, strnlen(pszDateText, 8));
    int counts[4] = {};
    const int bases[4] = {0, 2, 4, 6};
    for (std::size_t i = 0; i < n; ++i) {
        const char ch = f[i];
        const int k = ch == 'C' ? 0 : ch == 'Y' ? 1 : ch == 'M' ? 2 : ch == 'D' ? 3 : -1;
        if (k < 0) pszOut[i] = ch;
        else pszOut[i] = counts[k] < 2 ? acDate[bases[k] + counts[k]] : ' ';
        if (k >= 0) ++counts[k];
    }
    pszOut[n] = 0;
    return 0;
}

std::uint32_t VukParseDate(CCONNECTION *pConnection, const char *pszText, std::uint32_t ulLength, char *pszOut9)
{
    std::memcpy(pszOut9, "        ", 9);
    const char *f = FormatOf(pConnection);
    if (strnlen(f, kFormatMax + 1) > kFormatMax) return JexSetInternalError(ERR_API_BUFFER_TOO_SMALL, __FILE__, __LINE__);
    const std::uint32_t n = pszText ? std::uint32_t(strnlen(pszText, std::min(ulLength, VUK_DATE_INPUT_MAX))) : 0;
    ConvTextToDate(pszText, n, f, EpochOf(pConnection), pszOut9);
    return 0;
}

std::uint32_t VukParseTimeStamp(CCONNECTION *pConnection, const char *pszText, std::uint32_t ulLength,
                                std::uint32_t *pulJulian, std::uint32_t *pulMillis)
{
    *pulJulian = 0;
    *pulMillis = 0;
    const std::uint32_t n = pszText ? std::uint32_t(strnlen(pszText, ulLength)) : 0;
    // The date part: through the third run of digits.
    std::uint32_t ulEnd = 0;
    for (int iRuns = 0; ulEnd < n && iRuns < 3; ++iRuns) {
        while (ulEnd < n && !IsDigit(pszText[ulEnd])) ++ulEnd;
        while (ulEnd < n && IsDigit(pszText[ulEnd])) ++ulEnd;
    }
    char acDate[9];
    if (std::uint32_t e = VukParseDate(pConnection, pszText, ulEnd, acDate)) return e;
    double dJulian = 0;
    const char *pszWhy = nullptr;
    if (std::uint32_t e = VukDateTextToJulian(acDate, &dJulian, &pszWhy)) return JexSetLastError(e, pszWhy);
    *pulJulian = std::uint32_t(dJulian);
    *pulMillis = ConvTimeTextToMillis(pszText + ulEnd, n - ulEnd);
    return 0;
}
