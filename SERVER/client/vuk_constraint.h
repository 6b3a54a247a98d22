// Field and record rules of dictionary tables as the table object loads
// them: the dictionary's constraint block of a table, one entry a field
// number (0 for the table), a property id, a data length and the data.
#pragma once
#include <cstdint>
#include <vector>

class CTABLE;

inline constexpr std::uint16_t VUK_RULE_RECORD = 200;
inline constexpr std::uint16_t VUK_RULE_RECORD_MESSAGE = 201;
inline constexpr std::uint16_t VUK_RULE_DEFAULT = 300;
inline constexpr std::uint16_t VUK_RULE_NULL_VALID = 301;
inline constexpr std::uint16_t VUK_RULE_MINIMUM = 302;
inline constexpr std::uint16_t VUK_RULE_MAXIMUM = 303;
inline constexpr std::uint16_t VUK_RULE_MESSAGE = 304;

// The table's constraint block from its data dictionary; 5138 (property
// not set) when it holds no rules for the table.
std::uint32_t VukQueryTableConstraints(CTABLE &t, std::vector<std::uint8_t> *pBlock);

#ifdef JEX_FILE_FAULTS
// Test builds: a block handed to the next loads instead of the dictionary's.
void VukSetTestConstraints(const std::vector<std::uint8_t> *pBlock);
#endif
