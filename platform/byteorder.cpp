// Layout checks for the byte-order helpers; the helpers themselves are inline.
#include "platform/byteorder.h"

static_assert(sizeof(std::uint16_t) == 2 && sizeof(std::uint32_t) == 4 && sizeof(double) == 8);
