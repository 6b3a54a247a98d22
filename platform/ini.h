// Reader of settings files of the INI form ("[Section]" headers, "key=value"
// lines, ';' comments), as the server alias file "JexServer.ini" is written.
#pragma once
#include <cstdint>
#include <string>

namespace plat {

// Copies the lines of section (name compared without case; the first such
// section counts) of file into buffer, each line NUL-terminated ("key=value"
// with blanks around the key and the value removed; lines without '=' as
// they stand; blank and comment lines left out), and a final extra NUL.
// Returns the characters copied without the final NUL. When the lines do not
// fit, the last one is cut, the buffer ends in two NULs and the result is
// size - 2. A missing file or section gives an empty list and 0.
std::uint32_t GetPrivateProfileSection(const std::string &section, char *buffer, std::uint32_t size,
                                       const std::string &file);

} // namespace plat
