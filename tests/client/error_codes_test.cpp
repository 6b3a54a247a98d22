// Every error code the server has a name for is a code a client can look up:
// the client error table holds a message for each, and no two names share a
// value.
#include <gtest/gtest.h>

#include <set>

#include "client/client_errors.h"
#include "client/error_codes.h"

TEST(ErrorCodes, EveryNamedCodeHasAClientMessageAndOneName)
{
    std::set<INTERNAL_ERROR> seen;
    for (const JEX_ERROR_NAME &n : gastErrorNames) {
        SCOPED_TRACE(n.pszName);
        const char *pszMessage = nullptr;
        EXPECT_TRUE(VukGetErrorMessage(ErrCode(n.ulValue), &pszMessage));
        EXPECT_TRUE(seen.insert(n.ulValue).second);
    }
    EXPECT_EQ(ERR_NO_MEMORY, ErrServer(7001));
    EXPECT_EQ(ERR_BAD_REQUEST_CODE, ErrInternal(9040));
}
