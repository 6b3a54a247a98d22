#include "fuzz/scratch_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/config.h"

namespace jexfuzz {

bool ScratchFile(const std::uint8_t *data, std::size_t n, plat::File **f, std::string *path)
{
    static plat::File file;
    static std::string name;
    if (!file.IsOpen()) {
        std::snprintf(gstConfigParams.acLogFolder, sizeof gstConfigParams.acLogFolder, "/nonexistent/jex_fuzz/");
        name = "/tmp/jex_fuzz_" + std::to_string(::getpid()) + ".dat";
        if (!plat::CreateFile(name, plat::kGenericRead | plat::kGenericWrite, plat::kFileShareRead | plat::kFileShareWrite,
                              plat::kCreateAlways, plat::kFileAttributeNormal, file))
            return false;
        std::atexit([] {
            file.Close();
            plat::DeleteFile(name);
        });
    }
    if (n > 0xFFFFFFFFu || !plat::SetEndOfFileAt(file, 0) ||
        (n && !plat::WriteFileAtExact(file, data, std::uint32_t(n), 0)))
        return false;
    *f = &file;
    *path = name;
    return true;
}

} // namespace jexfuzz
