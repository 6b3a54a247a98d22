// The server code that the unit tests of an area run in their own process
// works on tables in the system's temporary folder: for those tests it is
// a data root, as a server's configured data folder would be.
#include "platform/path.h"

#include <cstdlib>

namespace {

const bool gbTempIsDataRoot = [] {
    plat::PathAddDataRoot("/tmp");
    if (const char *pszTemp = std::getenv("TMPDIR"); pszTemp && *pszTemp == '/') plat::PathAddDataRoot(pszTemp);
    return true;
}();

} // namespace
