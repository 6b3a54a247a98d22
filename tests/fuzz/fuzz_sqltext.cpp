// The SQL text scanner and the typed time stamp reader on any bytes: the
// text lies in a block of exactly its length and its NUL, so a read past it
// is a fault; both scans keep the length, and the markers-only scan of its
// own result changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/vuk_datetext.h"
#include "client/vuk_sqltext.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    char *p = static_cast<char *>(std::malloc(size + 1));
    if (!p) return 0;
    std::memcpy(p, data, size);
    p[size] = 0;
    const std::size_t n = std::strlen(p);
    for (bool bMarkersOnly : {true, false}) {
        std::memcpy(p, data, size);
        p[size] = 0;
        VukScanSqlText(p, bMarkersOnly);
        if (std::strlen(p) != n) std::abort();
        if (bMarkersOnly) {
            const std::string once(p);
            VukScanSqlText(p, true);
            if (once != p) std::abort();
        }
    }
    std::memcpy(p, data, size);
    std::uint32_t ulJulian = 0, ulMillis = 0;
    VukParseTimeStamp(nullptr, p, std::uint32_t(size), &ulJulian, &ulMillis);
    std::free(p);
    return 0;
}
