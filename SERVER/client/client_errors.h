// Client-API error texts and the calling thread's last API error.
//
// Every code an export can return has one message in the built-in error
// table; the last-error calls keep, per thread, the first error of a call
// chain with an optional detail text.
#pragma once
#include <cstdint>

#define JEX_EXPORT extern "C" __attribute__((visibility("default")))

// Longest detail text kept with the last error (the text buffer holds 600
// bytes: 599 characters and the NUL).
inline constexpr std::uint32_t VUK_ERROR_TEXT_MAX = 599;
// Longest message that JexGetLastError builds.
inline constexpr std::uint32_t VUK_ERROR_MESSAGE_MAX = 1200;

struct VUK_ERROR_ENTRY {
    std::uint16_t usCode;
    const char *pszMessage;
};

// The message of an error code. True with *ppszMessage set when the code is
// in the table; false (and *ppszMessage untouched) when it is not. The text
// belongs to the table.
bool VukGetErrorMessage(std::uint32_t ulCode, const char **ppszMessage);

// Number of distinct codes in the table, and entry i in ascending code order
// (for checks that walk the whole table).
std::uint32_t VukGetErrorTableSize();
const VUK_ERROR_ENTRY *VukGetErrorTableEntry(std::uint32_t ulIndex);

// Records value (class << 16 | code) and text (NULL for none, cut to 599
// characters) as the thread's last error when no error is pending; returns
// the low 16 bits of value in any case.
JEX_EXPORT std::uint32_t JexSetLastError(std::uint32_t ulValue, const char *pszText);

// Records value with the text "<source>, <line>" (as JexSetLastError).
JEX_EXPORT std::uint32_t JexSetInternalError(std::uint32_t ulValue, const char *pszSource,
                                             std::uint32_t ulLine);

// Clears code, class and text; returns 0.
JEX_EXPORT std::uint32_t JexClearLastError();

// The thread's last error: *pulCode gets the code (without its class). With a
// buffer and a non-zero length the message "Error <code>:  <table text>"
// followed by two blanks and the detail text (or the detail text alone when
// it already starts with that message) goes into the buffer, NUL-terminated;
// *pusLength gets its length. A buffer too small gets what fits, *pusLength
// the needed length + 1, and the result is 5005. Never clears the error.
// pszServerText, when given, is the server's detail text that takes the
// place of the recorded one.
std::uint32_t VukGetLastErrorMessage(std::uint32_t *pulCode, char *pucBuf, std::uint16_t *pusLength,
                                     const char *pszServerText = nullptr);
// The export (JexGetLastError) checks the caller's pointers first.
extern "C" std::uint32_t JexGetLastError(std::uint32_t *pulCode, char *pucBuf, std::uint16_t *pusLength);

// Raw access for server code that relays the API error: the full value
// (class << 16 | code), and the detail text ("" when none).
std::uint32_t VukGetLastErrorValue();
const char *VukGetLastErrorText();
