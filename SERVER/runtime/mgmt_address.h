// Text form of a client socket address, for user lists and error texts.
#pragma once
#include <cstddef>
#include <cstdint>

// Writes the 16-byte address (family, then IP: port and address; IPX:
// network, node, socket) as "a.b.c.d" for IP or "NNNNNNNN:HHHHHHHHHHHH" for
// IPX into pszText (cbText bytes, always NUL-terminated). An unknown family
// gives an empty text.
void MgmtFormatAddress(char *pszText, std::size_t cbText, const std::uint8_t *pucAddress);
