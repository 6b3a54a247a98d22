// Shared by the fuzz targets: a scratch file that each input is written to
// (for parsers that read through platform/file.h), scratch folders, and a
// quiet error log. All of them in memory (/dev/shm) where the machine has
// it, else in /tmp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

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

} // namespace jexfuzz
