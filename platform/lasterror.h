// The calling thread's last operating-system error, with the Win32 and
// Winsock numbers that the server stores in its error table and compares
// against. Platform functions that fail set it; callers read it right after.
#pragma once
#include <cstdint>

namespace plat {

using ErrorCode = std::uint32_t;

// Win32 error numbers.
inline constexpr ErrorCode kErrSuccess = 0;
inline constexpr ErrorCode kErrInvalidFunction = 1;
inline constexpr ErrorCode kErrFileNotFound = 2;
inline constexpr ErrorCode kErrPathNotFound = 3;
inline constexpr ErrorCode kErrTooManyOpenFiles = 4;
inline constexpr ErrorCode kErrAccessDenied = 5;
inline constexpr ErrorCode kErrInvalidHandle = 6;
inline constexpr ErrorCode kErrNotEnoughMemory = 8;
inline constexpr ErrorCode kErrNoMoreFiles = 18;
inline constexpr ErrorCode kErrWriteFault = 29;
inline constexpr ErrorCode kErrReadFault = 30;
inline constexpr ErrorCode kErrSharingViolation = 32;
inline constexpr ErrorCode kErrLockViolation = 33;
inline constexpr ErrorCode kErrHandleEof = 38;
inline constexpr ErrorCode kErrNotSupported = 50;
inline constexpr ErrorCode kErrFileExists = 80;
inline constexpr ErrorCode kErrInvalidParameter = 87;
inline constexpr ErrorCode kErrDiskFull = 112;
inline constexpr ErrorCode kErrInsufficientBuffer = 122;
inline constexpr ErrorCode kErrInvalidName = 123;
inline constexpr ErrorCode kErrModNotFound = 126;
inline constexpr ErrorCode kErrProcNotFound = 127;
inline constexpr ErrorCode kErrNegativeSeek = 131;
inline constexpr ErrorCode kErrDirNotEmpty = 145;
inline constexpr ErrorCode kErrNotLocked = 158;
inline constexpr ErrorCode kErrAlreadyExists = 183;
inline constexpr ErrorCode kErrPipeBusy = 231;
inline constexpr ErrorCode kErrNoData = 232;
inline constexpr ErrorCode kErrPipeNotConnected = 233;
inline constexpr ErrorCode kErrMoreData = 234;
inline constexpr ErrorCode kErrWaitTimeout = 258;
inline constexpr ErrorCode kErrNoMoreItems = 259;
inline constexpr ErrorCode kErrPipeConnected = 535;
inline constexpr ErrorCode kErrPipeListening = 536;
inline constexpr ErrorCode kErrServiceRequestTimeout = 1053;
inline constexpr ErrorCode kErrServiceAlreadyRunning = 1056;
inline constexpr ErrorCode kErrServiceDisabled = 1058;
inline constexpr ErrorCode kErrServiceDoesNotExist = 1060;
inline constexpr ErrorCode kErrServiceCannotAcceptCtrl = 1061;
inline constexpr ErrorCode kErrServiceNotActive = 1062;
inline constexpr ErrorCode kErrFailedServiceControllerConnect = 1063;
inline constexpr ErrorCode kErrServiceSpecificError = 1066;
inline constexpr ErrorCode kErrServiceMarkedForDelete = 1072;
inline constexpr ErrorCode kErrServiceExists = 1073;
inline constexpr ErrorCode kErrFileInvalid = 1006;
inline constexpr ErrorCode kErrInvalidServiceControl = 1052;

// Added for the sync, system-information and code-page modules.
inline constexpr ErrorCode kErrBufferOverflow = 111;
inline constexpr ErrorCode kErrTooManyPosts = 298;
inline constexpr ErrorCode kErrInvalidFlags = 1004;
inline constexpr ErrorCode kErrNoUnicodeTranslation = 1113;

// Winsock error numbers.
inline constexpr ErrorCode kWsaEIntr = 10004;
inline constexpr ErrorCode kWsaEBadF = 10009;
inline constexpr ErrorCode kWsaEAcces = 10013;
inline constexpr ErrorCode kWsaEFault = 10014;
inline constexpr ErrorCode kWsaEInval = 10022;
inline constexpr ErrorCode kWsaEMFile = 10024;
inline constexpr ErrorCode kWsaEWouldBlock = 10035;
inline constexpr ErrorCode kWsaEInProgress = 10036;
inline constexpr ErrorCode kWsaENotSock = 10038;
inline constexpr ErrorCode kWsaEMsgSize = 10040;
inline constexpr ErrorCode kWsaEProtoNoSupport = 10043;
inline constexpr ErrorCode kWsaEOpNotSupp = 10045;
inline constexpr ErrorCode kWsaEAfNoSupport = 10047;
inline constexpr ErrorCode kWsaEAddrInUse = 10048;
inline constexpr ErrorCode kWsaEAddrNotAvail = 10049;
inline constexpr ErrorCode kWsaENetDown = 10050;
inline constexpr ErrorCode kWsaENetUnreach = 10051;
inline constexpr ErrorCode kWsaEConnAborted = 10053;
inline constexpr ErrorCode kWsaEConnReset = 10054;
inline constexpr ErrorCode kWsaENoBufs = 10055;
inline constexpr ErrorCode kWsaENotConn = 10057;
inline constexpr ErrorCode kWsaETimedOut = 10060;
inline constexpr ErrorCode kWsaEConnRefused = 10061;
inline constexpr ErrorCode kWsaEHostUnreach = 10065;

ErrorCode GetLastError();
void SetLastError(ErrorCode e);

// Maps an errno value of a file or system call to the Win32 number.
ErrorCode ErrorFromErrno(int err);
// Maps an errno value of a socket call to the Winsock number.
ErrorCode WsaErrorFromErrno(int err);
// Sets the last error from errno (file/system flavour) and returns it.
ErrorCode SetLastErrorFromErrno(int err);

} // namespace plat
