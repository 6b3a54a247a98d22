// The dictionary's table password for the table object's open.
#include "dictionary/dd_table_cipher.h"

#include <cstring>
#include <string>
#include <string.h>   // explicit_bzero

#include "client/client_errors.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_tables.h"

DD_TABLE_SECRET::~DD_TABLE_SECRET() { explicit_bzero(ac, sizeof ac); }

void DdTablePasswordOf(const CTABLE &t, DD_TABLE_SECRET &out)
{
    out.ac[0] = 0;
    CDICTIONARY *d = DdDictionaryOfTable(t);
    if (!d) return;
    // An unset password is no failure of the open: the error it leaves
    // goes, and one that was pending before stays.
    const std::uint32_t ulPending = VukGetLastErrorValue();
    const std::string strPending = ulPending ? VukGetLastErrorText() : std::string();
    const char *psz = nullptr;
    if (d->GetTablePassword(&psz) || !psz) {
        if (ulPending) JexSetLastError(ulPending, strPending.empty() ? nullptr : strPending.c_str());
        else JexClearLastError();
        return;
    }
    std::strncpy(out.ac, psz, sizeof out.ac - 1);
}
