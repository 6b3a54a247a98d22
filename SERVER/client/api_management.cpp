// The management exports: counters, configuration, activity and install
// information, the lists of users, open tables, index files and locks, the
// worker threads, the owner of a lock and ending a user. Each checks that
// the caller's memory is there (mapped, readable, writable for its sizes),
// then hands its arguments to the management helper, which checks them in
// the call's order and sends the request.
#include "client/api_checks.h"
#include "client/vuk_mgmt_requests.h"
#include "jex_export_impl.h"

namespace {

// A 16-bit size or count in and out.
bool InOut16(std::uint16_t *p) { return !p || (VukCanRead(p, 2) && VukCanWrite(p, 2)); }

// A buffer and its 16-bit size: the size, then the buffer for that size.
std::uint32_t Sized(void *pBuffer, unsigned nBuffer, std::uint16_t *pusSize, unsigned nSize)
{
    // The size is tested before the next line reads through it. A null size passes here and is
    // left to the management helper.
    if (!InOut16(pusSize)) return VukParameterError(VUK_E_POINTER, nSize);
    // The buffer is tested for as many bytes as the caller claims. Without a buffer or without a
    // size there is nothing to measure, so the pair goes on to the helper.
    if (pBuffer && pusSize && !VukCanWrite(pBuffer, *pusSize)) return VukParameterError(VUK_E_POINTER, nBuffer);
    return 0;
}

// A list's array with its count and record size (positions n, n+1, n+2).
std::uint32_t List(void *pArray, std::uint16_t *pusCount, std::uint16_t *pusSize, unsigned n)
{
    // Count and record size are both read to work out the extent of the array, so they are checked
    // first and a bad one is reported before a bad array.
    if (!InOut16(pusCount)) return VukParameterError(VUK_E_POINTER, n + 1);
    if (!InOut16(pusSize)) return VukParameterError(VUK_E_POINTER, n + 2);
    // The cast makes the product a size_t. Two 16-bit values would otherwise multiply as int, and
    // 65535 times 65535 is 4294836225, beyond a 32-bit int.
    if (pArray && pusCount && pusSize && !VukCanWrite(pArray, std::size_t(*pusCount) * *pusSize))
        return VukParameterError(VUK_E_POINTER, n);
    return 0;
}

// An optional name that must be a readable text when given.
std::uint32_t Name(const char *psz, unsigned n)
{
    // The condition groups as "null or readable", so a null name answers 0 and only a given but
    // unreadable one is refused.
    return !psz || VukCanReadString(psz, 300) ? 0 : VukParameterError(VUK_E_POINTER, n);
}

} // namespace

namespace jexapi {

std::uint32_t JexMgConnect(const char *pucServerName, const char *pucUserName, const char *pucPassword,
                           JEXHANDLE *phMgmtHandle)
{
    if (std::uint32_t e = VukInStringOpt(pucUserName, 2)) return e;
    if (std::uint32_t e = VukInStringOpt(pucPassword, 3)) return e;
    // The ordinary connect and disconnect, with their own checks.
    return ::JexConnect(pucServerName, phMgmtHandle);
}

// The leading :: picks the global export, so a management handle is closed in the same way as an
// ordinary connection.
std::uint32_t JexMgDisconnect(JEXHANDLE hMgmtHandle) { return ::JexDisconnect(hMgmtHandle); }

std::uint32_t JexMgGetCommStats(JEXHANDLE hMgmt, std::uint8_t *pucStats, std::uint16_t *pusStatsSize)
{
    // The numbers are the argument positions of this export, which end up in the error. They must
    // follow the parameter list if it changes.
    if (std::uint32_t e = Sized(pucStats, 2, pusStatsSize, 3)) return e;
    return VukMgGetCommStats(VukConnectionOf(hMgmt), pucStats, pusStatsSize);
}

std::uint32_t JexMgGetConfigInfo(JEXHANDLE hMgmt, std::uint8_t *pucConfig, std::uint16_t *pusConfigSize,
                                 std::uint8_t *pucMemory, std::uint16_t *pusMemorySize)
{
    // Two independent pairs, checked in argument order. A fault in the configuration pair hides
    // one in the memory pair, and no request goes out unless both pass.
    if (std::uint32_t e = Sized(pucConfig, 2, pusConfigSize, 3)) return e;
    if (std::uint32_t e = Sized(pucMemory, 4, pusMemorySize, 5)) return e;
    return VukMgGetConfigInfo(VukConnectionOf(hMgmt), pucConfig, pusConfigSize, pucMemory, pusMemorySize);
}

std::uint32_t JexMgGetActivityInfo(JEXHANDLE hMgmt, std::uint8_t *pucActivity, std::uint16_t *pusSize)
{
    if (std::uint32_t e = Sized(pucActivity, 2, pusSize, 3)) return e;
    return VukMgGetActivityInfo(VukConnectionOf(hMgmt), pucActivity, pusSize);
}

std::uint32_t JexMgGetInstallInfo(JEXHANDLE hMgmt, std::uint8_t *pucInstall, std::uint16_t *pusSize)
{
    if (std::uint32_t e = Sized(pucInstall, 2, pusSize, 3)) return e;
    return VukMgGetInstallInfo(VukConnectionOf(hMgmt), pucInstall, pusSize);
}

// Takes no caller memory besides the handle, so there is nothing to check before the helper is
// called.
std::uint32_t JexMgResetCommStats(JEXHANDLE hMgmt) { return VukMgResetCommStats(VukConnectionOf(hMgmt)); }

std::uint32_t JexMgDumpInternalTables(JEXHANDLE hMgmt) { return VukMgDumpInternalTables(VukConnectionOf(hMgmt)); }

std::uint32_t JexMgGetUserNames(JEXHANDLE hMgmt, const char *pucFileName, std::uint8_t *pucUsers,
                                std::uint16_t *pusArrayLen, std::uint16_t *pusStructSize)
{
    // The array group is checked before the file name, although the name comes earlier in the
    // argument list; with both bad, the caller hears about the array group. Base 3 makes the count
    // parameter 4 and the record size parameter 5.
    if (std::uint32_t e = List(pucUsers, pusArrayLen, pusStructSize, 3)) return e;
    if (std::uint32_t e = Name(pucFileName, 2)) return e;
    return VukMgGetUserNames(VukConnectionOf(hMgmt), pucFileName, pucUsers, pusArrayLen, pusStructSize);
}

std::uint32_t JexMgGetOpenTables(JEXHANDLE hMgmt, const char *pucUserName, std::uint16_t usConnNumber,
                                 std::uint8_t *pucTables, std::uint16_t *pusArrayLen, std::uint16_t *pusStructSize)
{
    // The connection number sits between the name and the array, so the group starts at 4 and
    // reports count and size as 5 and 6.
    if (std::uint32_t e = List(pucTables, pusArrayLen, pusStructSize, 4)) return e;
    if (std::uint32_t e = Name(pucUserName, 2)) return e;
    return VukMgGetOpenTables(VukConnectionOf(hMgmt), pucUserName, usConnNumber, pucTables, pusArrayLen,
                              pusStructSize);
}

std::uint32_t JexMgGetOpenIndexes(JEXHANDLE hMgmt, const char *pucTableName, const char *pucUserName,
                                  std::uint16_t usConnNumber, std::uint8_t *pucIndexes, std::uint16_t *pusArrayLen,
                                  std::uint16_t *pusStructSize)
{
    // Two names and a connection number come before the array here, so its group covers parameters
    // 5 to 7. Both names may be null; the helper receives them as given.
    if (std::uint32_t e = List(pucIndexes, pusArrayLen, pusStructSize, 5)) return e;
    if (std::uint32_t e = Name(pucTableName, 2)) return e;
    if (std::uint32_t e = Name(pucUserName, 3)) return e;
    return VukMgGetOpenIndexes(VukConnectionOf(hMgmt), pucTableName, pucUserName, usConnNumber, pucIndexes,
                               pusArrayLen, pusStructSize);
}

std::uint32_t JexMgGetLocks(JEXHANDLE hMgmt, const char *pucTableName, const char *pucUserName,
                            std::uint16_t usConnNumber, std::uint8_t *pucLocks, std::uint16_t *pusArrayLen,
                            std::uint16_t *pusStructSize)
{
    // Same argument layout as JexMgGetOpenIndexes, and therefore the same positions.
    if (std::uint32_t e = List(pucLocks, pusArrayLen, pusStructSize, 5)) return e;
    if (std::uint32_t e = Name(pucTableName, 2)) return e;
    if (std::uint32_t e = Name(pucUserName, 3)) return e;
    return VukMgGetLocks(VukConnectionOf(hMgmt), pucTableName, pucUserName, usConnNumber, pucLocks, pusArrayLen,
                         pusStructSize);
}

std::uint32_t JexMgGetServerType(JEXHANDLE hMgmt, std::uint16_t *pusServerType)
{
    // The only output of this call, so it has no exemption for null like the sizes and counts
    // have; the pointer goes straight to the write test.
    if (!VukCanWrite(pusServerType, 2)) return VukParameterError(VUK_E_POINTER, 2);
    return VukMgGetServerType(VukConnectionOf(hMgmt), pusServerType);
}

std::uint32_t JexMgKillUser(JEXHANDLE hMgmt, const char *pucUserName, std::uint16_t usConnNumber)
{
    // A null name is passed on together with the connection number, and the helper decides what
    // the pair means.
    if (std::uint32_t e = Name(pucUserName, 2)) return e;
    return VukMgKillUser(VukConnectionOf(hMgmt), pucUserName, usConnNumber);
}

std::uint32_t JexMgGetWorkerThreadActivity(JEXHANDLE hMgmt, std::uint8_t *pucWorkerThreadActivity,
                                           std::uint16_t *pusArrayLen, std::uint16_t *pusStructSize)
{
    // No name or connection filter precedes the array, so the group starts at parameter 2.
    if (std::uint32_t e = List(pucWorkerThreadActivity, pusArrayLen, pusStructSize, 2)) return e;
    return VukMgGetWorkerThreadActivity(VukConnectionOf(hMgmt), pucWorkerThreadActivity, pusArrayLen,
                                        pusStructSize);
}

std::uint32_t JexMgGetLockOwner(JEXHANDLE hMgmt, const char *pucTableName, std::uint32_t ulRecordNumber,
                                std::uint8_t *pucUserInfo, std::uint16_t *pusStructSize, std::uint16_t *pusLockType)
{
    if (std::uint32_t e = Name(pucTableName, 2)) return e;
    // Sized is not used because the lock type is checked between the size and the buffer. The size
    // still has to come before the buffer test, which reads it. A null lock type or buffer is
    // accepted at this point.
    if (!InOut16(pusStructSize)) return VukParameterError(VUK_E_POINTER, 5);
    if (pusLockType && !VukCanWrite(pusLockType, 2)) return VukParameterError(VUK_E_POINTER, 6);
    if (pucUserInfo && pusStructSize && !VukCanWrite(pucUserInfo, *pusStructSize))
        return VukParameterError(VUK_E_POINTER, 4);
    return VukMgGetLockOwner(VukConnectionOf(hMgmt), pucTableName, ulRecordNumber, pucUserInfo, pusStructSize,
                             pusLockType);
}

} // namespace jexapi
