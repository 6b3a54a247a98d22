// Shared by the fuzz targets: a scratch file that each input is written to
// (for parsers that read through platform/file.h), scratch folders, and a
// quiet error log. All of them in memory (/dev/shm) where the machine has
// it, else in /tmp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"

namespace jexfuzz {

// The scratch file of this process holding exactly the n bytes; it stays
// open read-write in *f. False when it cannot be written. The first call also
// makes every error record be skipped (the error table cannot be opened in
// the log folder it sets), so that refused inputs do not grow a table.
bool ScratchFile(const std::uint8_t *data, std::size_t n, plat::File **f, std::string *path);

// A new empty folder of this process, removed with all it holds at exit;
// aborts when none can be made.
std::string ScratchFolder(const char *pszWhat);

// The files a target's inputs work on, in the process's working folder:
// Restore brings the folder back to them alone (each input starts from the
// same files, and what a run created or grew is gone). A file is written
// again only when a run changed it (its size or its time), which most runs
// do not.
class FixtureFiles {
public:
    // The fixture of the shared xBase fixtures folder of that name.
    void AddFixture(const char *pszName);
    // The file of that name in the working folder as it is now (one the
    // target made); false when it cannot be read.
    bool AddCurrent(const char *pszName);
    void Restore();

private:
    struct FIXTURE {
        std::string name;
        std::string bytes;
        std::filesystem::file_time_type written;   // when Restore last wrote it
    };
    std::vector<FIXTURE> vFixtures_;
};

} // namespace jexfuzz
