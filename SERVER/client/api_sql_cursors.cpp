// Exports that ask an SQL cursor about its statement: whether its result is
// live, and running the view behind it again. The server's SQL engine
// calls both on every table it opens and rewinds, to tell real tables from
// cursors; a table opened by JexOpenTable is never a cursor of a statement.
#include "client/api_checks.h"
#include "client/api_engine.h"
#include "client/vuk_object.h"
#include "jex_export_impl.h"

namespace jexapi {

std::uint32_t JexSqlPeekStatement(JEXHANDLE hCursor, std::uint8_t *pucLive)
{
    // Only a cursor passes: any other handle fails as a handle check does,
    // leaving an earlier error in place.
    if (VukLookupHandle(hCursor)->Letter() != VUK_LETTER_CURSOR)
        return JexSetLastError(VUK_E_HANDLE, "Must be a cursor handle.");
    JexClearLastError();
    if (std::uint32_t e = VukOut(pucLive, 2)) return e;
    // Cursors come only from statements' results, and this engine opens no
    // live results: a cursor's rows are a static copy.
    *pucLive = 0;
    return 0;
}

std::uint32_t JexRefreshView(JEXHANDLE *phCursor)
{
    if (!VukCanRead(phCursor, sizeof *phCursor)) return VukParameterError(VUK_E_POINTER, 1);
    if (std::uint32_t e = VukOut(phCursor, 1)) return e;
    if (std::uint32_t e = VukCheckExportHandle(VUK_CHECK::cursor, *phCursor)) return e;
    // Only a cursor that a view's statement opened keeps its statement to
    // run again; no cursor of this engine has one.
    return JexSetLastError(VUK_E_CURSOR, "The cursor is not a view.");
}

} // namespace jexapi
