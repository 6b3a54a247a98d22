// Checks that the implementation routines of the exports share: each
// returns 0, or records 5021 (or the given code) with the text "Parameter N"
// and returns it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "client/api_frame.h"

// An input string of at most ulMax characters.
inline std::uint32_t VukInString(const char *psz, unsigned n, std::uint32_t ulMax = VUK_STRING_MAX)
{
    return VukCanReadString(psz, ulMax) ? 0 : VukParameterError(VUK_E_POINTER, n);
}
// An optional input string: checked only when given.
inline std::uint32_t VukInStringOpt(const char *psz, unsigned n)
{
    return psz ? VukInString(psz, n) : 0;
}
// An output scalar of sizeof(T) bytes.
template <class T>
std::uint32_t VukOut(T *p, unsigned n)
{
    return VukCanWrite(p, sizeof(T)) ? 0 : VukParameterError(VUK_E_POINTER, n);
}
// A string result buffer with its 16-bit length in and out: the length
// readable, the buffer writable for it, the length writable.
inline std::uint32_t VukOutBuffer(void *pBuffer, std::uint16_t *pusLength, unsigned nBuffer, unsigned nLength)
{
    if (!VukCanRead(pusLength, sizeof *pusLength)) return VukParameterError(VUK_E_POINTER, nLength);
    if (!VukCanWrite(pBuffer, *pusLength)) return VukParameterError(VUK_E_POINTER, nBuffer);
    if (!VukCanWrite(pusLength, sizeof *pusLength)) return VukParameterError(VUK_E_POINTER, nLength);
    return 0;
}
