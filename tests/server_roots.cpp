// The server code that the unit tests of an area run in their own process
// works on tables in the tests' scratch folder (tests/support/scratch_root.h)
// or the system's temporary folder: for those tests they are data roots, as
// a server's configured data folder would be.
#include "platform/path.h"
#include "support/scratch_root.h"

#include <cstdlib>

namespace {

const bool gbTempIsDataRoot = [] {
    plat::PathAddDataRoot("/tmp");
    plat::PathAddDataRoot(jextest::ScratchRoot());
    if (const char *pszTemp = std::getenv("TMPDIR"); pszTemp && *pszTemp == '/') plat::PathAddDataRoot(pszTemp);
    return true;
}();

} // namespace
