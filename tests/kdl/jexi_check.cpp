// The public header alone compiles as strict C++ (see jexi_check.c).
#include "jexi.h"

uint32_t jexi_check_cxx() { return JEX_LIBRARY_VERSION; }
