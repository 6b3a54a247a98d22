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

namespace plat {

// The value of key in section (both compared without case) of file, or
// def when the file, the section or the key is missing. Returns the
// characters copied (cut to size - 1 and NUL-terminated).
std::uint32_t GetPrivateProfileString(const std::string &section, const std::string &key, const std::string &def,
                                      char *buffer, std::uint32_t size, const std::string &file);
// Sets key=value in section, creating the file and the section when
// missing; the file is rewritten through a temporary file renamed over it.
// False (errno set) when it cannot be written.
bool WritePrivateProfileString(const std::string &section, const std::string &key, const std::string &value,
                               const std::string &file);

} // namespace plat
