/* The public header alone compiles as strict C (and, as jexi_check.cpp, as
 * strict C++): the build fails when it does not. */
#include "jexi.h"

uint32_t jexi_check_c(void) { return JEX_LIBRARY_VERSION; }
