// Where tests make their temporary folders: JEX_TEST_TMP when set, else a
// tmpfs (/dev/shm) where the machine has one, else /tmp. No test is about
// the disk itself (power loss is simulated by the file layer, see
// platform/file_faults.h), and on a tmpfs the servers' flushes and folder
// syncs cost nothing, where on a busy disk each one may wait milliseconds.
#pragma once
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace jextest {

inline const std::string &ScratchRoot()
{
    static const std::string root = [] {
        if (const char *v = std::getenv("JEX_TEST_TMP"); v != nullptr && *v != '\0')
            return std::string(v);
        struct stat st{};
        if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK | X_OK) == 0)
            return std::string("/dev/shm");
        return std::string("/tmp");
    }();
    return root;
}

// A mkdtemp template below the scratch root: <root>/<prefix>XXXXXX.
inline std::string ScratchTemplate(const std::string &prefix) { return ScratchRoot() + "/" + prefix + "XXXXXX"; }

} // namespace jextest
