// Message texts of operating-system error numbers, as the window programs
// show them in their error boxes (the system's FormatMessage for a Win32 or
// Winsock number).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// Copies the text of code (NUL-terminated, cut to fit) into buffer and
// returns its length, or 0 when the system has no text for the code (the
// buffer then holds an empty text).
std::size_t FormatMessage(std::uint32_t code, char *buffer, std::size_t size);
// The same as a string (empty when there is no text).
std::string ErrorText(std::uint32_t code);

} // namespace plat
