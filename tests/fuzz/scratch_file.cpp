/*
 * Gives fuzz targets files to work on: one reusable scratch file per process, temporary folders,
 * and a way to put the working folder back to a known set of files. ScratchFile and ScratchFolder
 * build their paths under the root that ScratchRoot picks once, and register exit handlers that
 * delete what they made. FixtureFiles keeps file contents in memory: AddFixture or AddCurrent must
 * load them first, and Restore then removes everything else from the current folder and rewrites
 * what differs.
 */
#include "fuzz/scratch_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "runtime/config.h"

namespace jexfuzz {

namespace {

// In memory where the machine has it: each input rewrites these files.
const std::string &ScratchRoot()
{
    static const std::string dir = [] {
        const std::uint32_t a = plat::GetFileAttributes("/dev/shm");
        return std::string(a != plat::kInvalidFileAttributes && (a & plat::kFileAttributeDirectory) ? "/dev/shm"
                                                                                                     : "/tmp");
    }();
    return dir;
}

} // namespace

std::string ScratchFolder(const char *pszWhat)
{
    std::string name = ScratchRoot() + "/jex_fuzz_" + pszWhat + "_XXXXXX";
    // mkdtemp replaces the six X in place, so name holds the real path from here on.
    if (!::mkdtemp(name.data())) std::abort();
    // Static, so the capture-less exit handler can reach it. The handler is registered while the
    // list is still empty, hence once for all folders.
    static std::vector<std::string> folders;
    if (folders.empty())
        std::atexit([] {
            std::error_code e;
            for (const std::string &f : folders) std::filesystem::remove_all(f, e);
        });
    folders.push_back(name);
    return name;
}

bool ScratchFile(const std::uint8_t *data, std::size_t n, plat::File **f, std::string *path)
{
    static plat::File file;
    static std::string name;
    // Setup runs once; if the file cannot be created, the next call tries again.
    if (!file.IsOpen()) {
        const std::string &dir = ScratchRoot();
        // A log folder in which the error table's name is taken by a folder:
        // every record is skipped. (A folder that does not exist would send
        // the records to the current folder instead.)
        static std::string logs = dir + "/jex_fuzz_logs_" + std::to_string(::getpid());
        plat::CreateDirectory(logs);
        plat::CreateDirectory(logs + "/jex_err.dbf");
        std::snprintf(gstConfigParams.acLogFolder, sizeof gstConfigParams.acLogFolder, "%s/", logs.c_str());
        name = dir + "/jex_fuzz_" + std::to_string(::getpid()) + ".dat";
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
    // Cutting the file to 0 first keeps a shorter input from leaving the tail of a longer one: 10
    // bytes after 100 give a 10-byte file. The length must fit the 32-bit count of the write.
    if (n > 0xFFFFFFFFu || !plat::SetEndOfFileAt(file, 0) ||
        (n && !plat::WriteFileAtExact(file, data, std::uint32_t(n), 0)))
        return false;
    *f = &file;
    *path = name;
    return true;
}

void FixtureFiles::AddFixture(const char *pszName)
{
    std::ifstream in(std::string(JEX_FIXTURES_DIR) + "/" + pszName, std::ios::binary);
    if (!in) std::abort();
    vFixtures_.push_back({pszName, std::string((std::istreambuf_iterator<char>(in)), {}), {}});
}

bool FixtureFiles::AddCurrent(const char *pszName)
{
    std::ifstream in(pszName, std::ios::binary);
    if (!in) return false;
    vFixtures_.push_back({pszName, std::string((std::istreambuf_iterator<char>(in)), {}), {}});
    return true;
}

void FixtureFiles::Restore()
{
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(".", ec)) {
        const std::string name = e.path().filename().string();
        bool fixture = false;
        for (const FIXTURE &f : vFixtures_) fixture = fixture || f.name == name;
        if (!fixture) std::filesystem::remove_all(e.path(), ec);
    }
    for (FIXTURE &f : vFixtures_) {
        std::error_code e1, e2;
        const auto size = std::filesystem::file_size(f.name, e1);
        const auto time = std::filesystem::last_write_time(f.name, e2);
        // written starts as the clock's epoch, so the first Restore normally writes each file;
        // later ones skip those whose size and time still match.
        if (!e1 && !e2 && size == f.bytes.size() && time == f.written) continue;
        plat::File out;
        if (!plat::CreateFile(f.name, plat::kGenericWrite, 0, plat::kCreateAlways, plat::kFileAttributeNormal, out) ||
            !plat::WriteFileAtExact(out, f.bytes.data(), std::uint32_t(f.bytes.size()), 0))
            std::abort();
        out.Close();
        f.written = std::filesystem::last_write_time(f.name, e2);
    }
}

} // namespace jexfuzz
