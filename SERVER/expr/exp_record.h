// Key forms of values, shared by the key concatenation and the key builders.
#pragma once
#include <cstdint>

#include "expr/exp_types.h"

// Writes the key form of an item (translated text, sortable numbers and
// dates, 'T'/'F', swapped times; zero bytes for a NULL value); returns its
// length. The buffer must hold the item's length and at least 8 bytes.
std::uint32_t ExpKeyForm(EXP_CONTEXT *c, const VALUE_ITEM *p, std::uint8_t *out);
