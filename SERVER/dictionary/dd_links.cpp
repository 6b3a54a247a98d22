// Links to other dictionaries: the Link rows and the dictionaries opened
// through them.
#include <cstring>
#include <string>

#include "client/client_errors.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_tables.h"

std::uint32_t CDICTIONARY::OpenLink(const char *pszAlias, CDICTIONARY **ppLinked)
{
    *ppLinked = nullptr;
    std::uint32_t ulLink = 0;
    if (!pszAlias || !FindObject(1, "LinkedDD", pszAlias, &ulLink))
        return JexSetLastError(5174, "The link alias is not defined in the data dictionary.");
    return JexSetLastError(5174, "The linked data dictionary cannot be opened.");
}

std::uint32_t CDICTIONARY::OpenLinkedTableOptions(const char *pszAlias, const char *pszTable, DD_OPEN_SETTINGS &o)
{
    CDICTIONARY *pLinked = nullptr;
    if (std::uint32_t e = OpenLink(pszAlias, &pLinked)) return e;
    return pLinked->GetTableOpenOptions(pszTable, 0, o);
}
