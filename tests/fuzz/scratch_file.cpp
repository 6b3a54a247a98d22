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
        // A log folder in which the error table's name is taken by a folder:
        // every record is skipped. (A folder that does not exist would send
        // the records to the current folder instead.)
        static std::string logs = "/tmp/jex_fuzz_logs_" + std::to_string(::getpid());
        plat::CreateDirectory(logs);
        plat::CreateDirectory(logs + "/jex_err.dbf");
        std::snprintf(gstConfigParams.acLogFolder, sizeof gstConfigParams.acLogFolder, "%s/", logs.c_str());
        name = "/tmp/jex_fuzz_" + std::to_string(::getpid()) + ".dat";
        if (!plat::CreateFile(name, plat::kGenericRead | plat::kGenericWrite, plat::kFileShareRead | plat::kFileShareWrite,
                              plat::kCreateAlways, plat::kFileAttributeNormal, file))
            return false;
        std::atexit([] {
            file.Close();
            plat::DeleteFile(name);
            plat::RemoveDirectory(logs + "/jex_err.dbf");
            plat::RemoveDirectory(logs);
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
