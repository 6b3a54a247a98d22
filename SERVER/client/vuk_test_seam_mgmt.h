// The management builders for the test seam's builder call (test builds
// only): runs the builder named in strName with the call's arguments and
// writes the builder's outputs as text lines.
#pragma once
#ifdef JEX_FILE_FAULTS
#include <cstdint>
#include <map>
#include <sstream>
#include <string>

class CCONNECTION;

// Bytes as lower-case hexadecimal text.
std::string VukTestHex(const void *p, std::size_t n);

// False when strName is no management builder. Arguments: size, count,
// cfg, mem, file, user, table, opt, num, rec; pages=1 adds one line per
// request sent ("page N <header hex> <reply data length>").
bool VukTestCallMgmtBuilder(CCONNECTION *pConnection, const std::string &strName,
                            const std::map<std::string, std::string> &args, std::ostringstream &extra,
                            std::uint32_t *pulResult);
#endif
