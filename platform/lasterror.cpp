/*
 * Keeps one last-error value per thread and translates errno into Win32 and Winsock numbers. The
 * two mappings are separate because one errno can need a different number for files and for
 * sockets: EPIPE gives 232 in the first and 10054 in the second. The value stays until it is set
 * again, so an old error outlives a later success unless that success clears it.
 */
#include "platform/lasterror.h"

#include <cerrno>

namespace plat {

namespace {
thread_local ErrorCode tLastError = 0;
}

ErrorCode GetLastError() { return tLastError; }
void SetLastError(ErrorCode e) { tLastError = e; }

// Unlisted values, EINTR among them, give kErrInvalidFunction, so a non-zero errno never turns
// into success.
ErrorCode ErrorFromErrno(int err)
{
    switch (err) {
    case 0: return kErrSuccess;
    case ENOENT: return kErrFileNotFound;
    case ENOTDIR: return kErrPathNotFound;
    case EMFILE: case ENFILE: return kErrTooManyOpenFiles;
    case EACCES: case EPERM: case EROFS: return kErrAccessDenied;
    case EBADF: return kErrInvalidHandle;
    case ENOMEM: return kErrNotEnoughMemory;
    // EAGAIN has the same value on Linux, so a non-blocking lock request refused because of
    // another holder ends up here.
    case EWOULDBLOCK: return kErrSharingViolation;
    case EEXIST: return kErrFileExists;
    case EINVAL: return kErrInvalidParameter;
    case ENOSPC: case EDQUOT: return kErrDiskFull;
    case ENAMETOOLONG: return kErrInvalidName;
    case ENOTEMPTY: return kErrDirNotEmpty;
    case EISDIR: return kErrAccessDenied;
    case EIO: return kErrWriteFault;
    case ENOTSUP: return kErrNotSupported;
    case ETIMEDOUT: return kErrWaitTimeout;
    case EPIPE: return kErrNoData;
    default: return kErrInvalidFunction;
    }
}

ErrorCode WsaErrorFromErrno(int err)
{
    switch (err) {
    case 0: return kErrSuccess;
    case EINTR: return kWsaEIntr;
    case EBADF: return kWsaEBadF;
    case EACCES: return kWsaEAcces;
    case EFAULT: return kWsaEFault;
    case EINVAL: return kWsaEInval;
    case EMFILE: return kWsaEMFile;
    case EWOULDBLOCK: return kWsaEWouldBlock;
    case EINPROGRESS: return kWsaEInProgress;
    case ENOTSOCK: return kWsaENotSock;
    case EMSGSIZE: return kWsaEMsgSize;
    case EPROTONOSUPPORT: return kWsaEProtoNoSupport;
    case EOPNOTSUPP: return kWsaEOpNotSupp;
    case EAFNOSUPPORT: return kWsaEAfNoSupport;
    case EADDRINUSE: return kWsaEAddrInUse;
    case EADDRNOTAVAIL: return kWsaEAddrNotAvail;
    case ENETDOWN: return kWsaENetDown;
    case ENETUNREACH: return kWsaENetUnreach;
    case ECONNABORTED: return kWsaEConnAborted;
    case ECONNRESET: case EPIPE: return kWsaEConnReset;
    case ENOBUFS: return kWsaENoBufs;
    case ENOTCONN: return kWsaENotConn;
    case ETIMEDOUT: return kWsaETimedOut;
    case ECONNREFUSED: return kWsaEConnRefused;
    case EHOSTUNREACH: return kWsaEHostUnreach;
    default: return kWsaEInval;
    }
}

// Pass errno before another call can change it. An err of 0 resets the thread's error to success.
ErrorCode SetLastErrorFromErrno(int err)
{
    ErrorCode e = ErrorFromErrno(err);
    tLastError = e;
    return e;
}

} // namespace plat
