// Collated compares of byte strings and the character-table helpers the
// task and the index orders use. Pure functions on caller-owned memory.
#pragma once
#include <cstdint>

// -1, 0 or 1: byte by byte through the weight table over the shorter
// length; when all compared weights are equal the shorter string is smaller.
std::int16_t VukCollateCompare(const std::uint8_t *pucWeights, const std::uint8_t *a, const std::uint8_t *b,
                               std::uint32_t ulLengthA, std::uint32_t ulLengthB);
// The same with each byte first mapped through a second table.
std::int16_t VukCollateCompareMapped(const std::uint8_t *pucWeights, const std::uint8_t *pucMap,
                                     const std::uint8_t *a, const std::uint8_t *b, std::uint32_t ulLengthA,
                                     std::uint32_t ulLengthB);
// buffer[i] = table[buffer[i]] for the first ulLength bytes.
void VukTranslateBuffer(const std::uint8_t *pucTable, std::uint8_t *pucBuffer, std::uint32_t ulLength);
// A table indexed by OEM codes becomes one indexed by ANSI codes:
// new[i] = table[oem(i)].
void VukDeriveAnsiWeights(std::uint8_t *pucTable);
