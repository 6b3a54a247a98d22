// The dictionary connection that extension code makes in process (the
// connect export's open-dictionary mode, JexDDOpen, JexDDCreate): unlike
// the server's own login, which has proved the user before it connects,
// it checks the user's login itself.
#pragma once
#include <cstdint>

class CCONNECTION;

// Opens the dictionary on the connection for the user (empty: the anonymous
// user) and checks the login with the password as a client's login is
// checked: the logins-disabled switches, the anonymous rule and the
// password (5100 unknown user, 5054 refused, 5097 wrong password). On a
// failure the connection is left without a dictionary.
std::uint32_t DdConnectCheckedDictionary(CCONNECTION *c, const char *pszUser, const char *pszPassword,
                                         const char *pszPath);
