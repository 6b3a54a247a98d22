/*
 * Tests for the last-error value and for the two translations from errno, one for files and one
 * for sockets. The tables pair each input with the code expected for it, and the remaining tests
 * check that the stored value belongs to one thread and that the combined call both stores and
 * returns its code.
 */
#include "platform/lasterror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

using namespace plat;

TEST(LastError, IsPerThread)
{
    // Set before the thread starts, so that a value shared between threads would show up in its
    // first read.
    SetLastError(kErrSharingViolation);
    // Starts as a value other than the expected one, so the check depends on the thread's own
    // read.
    ErrorCode seenByOther = 1;
    std::thread t([&] {
        seenByOther = GetLastError();
        SetLastError(kErrAccessDenied);
    });
    // Joining first makes seenByOther readable without a race and puts the other thread's
    // SetLastError before the last check.
    t.join();
    EXPECT_EQ(seenByOther, kErrSuccess) << "a new thread starts with no error";
    EXPECT_EQ(GetLastError(), kErrSharingViolation) << "another thread's error leaked in";
}

TEST(LastError, NumbersTheServerStoresAndComparesAgainst)
{
    struct Case { ErrorCode code, number; };
    // Literal numbers on purpose: comparing the constants with each other would not notice a
    // changed value.
    const Case cases[] = {
        {kErrFileNotFound, 2}, {kErrPathNotFound, 3}, {kErrAccessDenied, 5}, {kErrSharingViolation, 32},
        {kErrLockViolation, 33}, {kErrModNotFound, 126}, {kErrProcNotFound, 127}, {kErrNoData, 232},
        {kErrMoreData, 234}, {kErrWaitTimeout, 258}, {kErrNoMoreItems, 259}, {kErrPipeConnected, 535},
        {kErrPipeListening, 536}, {kErrFailedServiceControllerConnect, 1063}, {kErrServiceSpecificError, 1066},
        {kErrTooManyPosts, 298}, {kErrBufferOverflow, 111}, {kErrNoUnicodeTranslation, 1113},
        {kWsaEMsgSize, 10040}, {kWsaEProtoNoSupport, 10043}, {kWsaEAfNoSupport, 10047},
        {kWsaEAddrNotAvail, 10049}, {kWsaEConnReset, 10054}, {kWsaEWouldBlock, 10035},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.code, c.number);
}

TEST(LastError, FileErrnoMapping)
{
    struct Case { int err; ErrorCode want; };
    // Several errno values may share one code, as EACCES, EPERM and EROFS do.
    const Case cases[] = {
        {0, kErrSuccess}, {ENOENT, kErrFileNotFound}, {ENOTDIR, kErrPathNotFound},
        {EACCES, kErrAccessDenied}, {EPERM, kErrAccessDenied}, {EROFS, kErrAccessDenied},
        {EBADF, kErrInvalidHandle}, {EMFILE, kErrTooManyOpenFiles}, {ENOMEM, kErrNotEnoughMemory},
        {EWOULDBLOCK, kErrSharingViolation}, {EEXIST, kErrFileExists}, {EINVAL, kErrInvalidParameter},
        {ENOSPC, kErrDiskFull}, {ENAMETOOLONG, kErrInvalidName}, {ENOTEMPTY, kErrDirNotEmpty},
        {EPIPE, kErrNoData}, {ETIMEDOUT, kErrWaitTimeout}, {EXDEV, kErrInvalidFunction},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ErrorFromErrno(c.err), c.want) << "errno " << c.err;
}

TEST(LastError, SocketErrnoMapping)
{
    struct Case { int err; ErrorCode want; };
    // The same errno can differ from the file table: EWOULDBLOCK is a sharing violation there and
    // kWsaEWouldBlock here, so callers must pick the function that fits the failed call.
    const Case cases[] = {
        {0, kErrSuccess}, {EWOULDBLOCK, kWsaEWouldBlock}, {EINPROGRESS, kWsaEInProgress},
        {EMSGSIZE, kWsaEMsgSize}, {EPROTONOSUPPORT, kWsaEProtoNoSupport}, {EAFNOSUPPORT, kWsaEAfNoSupport},
        {EADDRINUSE, kWsaEAddrInUse}, {EADDRNOTAVAIL, kWsaEAddrNotAvail}, {ECONNRESET, kWsaEConnReset},
        {EPIPE, kWsaEConnReset}, {ECONNREFUSED, kWsaEConnRefused}, {ENOTCONN, kWsaENotConn},
        {ENOTSOCK, kWsaENotSock}, {ETIMEDOUT, kWsaETimedOut}, {EXDEV, kWsaEInval},
    };
    for (const Case &c : cases)
        EXPECT_EQ(WsaErrorFromErrno(c.err), c.want) << "errno " << c.err;
}

TEST(LastError, SetFromErrnoStoresAndReturns)
{
    SetLastError(0);
    EXPECT_EQ(SetLastErrorFromErrno(ENOENT), kErrFileNotFound);
    EXPECT_EQ(GetLastError(), kErrFileNotFound);
    // Runs while the ENOENT code is still stored, which shows that errno 0 overwrites an old error
    // instead of leaving it.
    EXPECT_EQ(SetLastErrorFromErrno(0), kErrSuccess);
    EXPECT_EQ(GetLastError(), kErrSuccess);
}
