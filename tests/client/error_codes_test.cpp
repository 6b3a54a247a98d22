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
        EXPECT_TRUE(seen.insert(n.ulValue).second);
        // The client table has no text for 9125: the client answers a failed
        // filtered key count with 5041 instead.
        if (n.ulValue == ERR_KEY_COUNT_FAILED) continue;
        // A code of 0 carries its meaning in the class alone (1027/0).
        const std::uint32_t ulLookup = ErrCode(n.ulValue) != 0 ? ErrCode(n.ulValue) : ErrClass(n.ulValue);
        const char *pszMessage = nullptr;
        EXPECT_TRUE(VukGetErrorMessage(ulLookup, &pszMessage));
    }
    EXPECT_EQ(ERR_NO_MEMORY, ErrServer(7001));
    EXPECT_EQ(ERR_BAD_REQUEST_CODE, ErrInternal(9040));
}

// The number a client gets is the one the name replaced: the class and code
// of each name whose class is not the plain server or internal class.
struct CLASSED_CODE {
    INTERNAL_ERROR ulName;
    std::uint32_t ulClass;
    std::uint32_t ulCode;
};

class ErrorCodeValue : public ::testing::TestWithParam<CLASSED_CODE> {};

TEST_P(ErrorCodeValue, KeepsClassAndCode)
{
    EXPECT_EQ(ErrClass(GetParam().ulName), GetParam().ulClass);
    EXPECT_EQ(ErrCode(GetParam().ulName), GetParam().ulCode);
}

INSTANTIATE_TEST_SUITE_P(ErrorCodes, ErrorCodeValue,
                         ::testing::Values(CLASSED_CODE{ERR_MEMO_OPEN_FAILED, 1002, 7008},
                                           CLASSED_CODE{ERR_INDEX_OPEN_FAILED, 1003, 7008},
                                           CLASSED_CODE{ERR_INDEX_EXCLUSIVE_ELSEWHERE, 1003, 7039},
                                           CLASSED_CODE{ERR_MEMO_CREATE_WRITE, 1005, 7009},
                                           CLASSED_CODE{ERR_READ_OFFSET, 1010, 7012},
                                           CLASSED_CODE{ERR_WRITE_ERROR, 1011, 7009},
                                           CLASSED_CODE{ERR_INDEX_KEY_NOT_FOUND, 1012, 9022},
                                           CLASSED_CODE{ERR_LIMIT_EXCEEDED, 1027, 0},
                                           CLASSED_CODE{ERR_UNSUPPORTED_KEY_TYPE, 4000, 4009},
                                           CLASSED_CODE{ERR_KEY_COUNT_FAILED, 7000, 9125},
                                           CLASSED_CODE{ERR_RENAME, 8000, 8036},
                                           CLASSED_CODE{ERR_API_BAD_POINTER, 0, 5021}));
