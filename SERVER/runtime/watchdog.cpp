// The watch dog thread and the statistics log.
#include "SERVER/runtime/watchdog.h"
#include "SERVER/client/error_codes.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "SERVER/index/index_tables.h"
#include "SERVER/runtime/alloc.h"
#include "SERVER/runtime/comm_udp.h"
#include "SERVER/runtime/config.h"
#include "SERVER/runtime/login.h"
#include "SERVER/runtime/request_queue.h"
#include "SERVER/runtime/server_tables.h"
#include "SERVER/runtime/service.h"
#include "SERVER/runtime/status_record.h"
#include "SERVER/runtime/util.h"
#include "SERVER/table/table_tables.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/lasterror.h"
#include "platform/path.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"
#include "platform/thread.h"

namespace {

// Exception code reported for a C++ exception that reached the top of the thread.
constexpr std::uint32_t kUnhandledThreadException = 0xE06D7363;

// Today's date packed as year - 1900 << 16 | month << 8 | day, one word so
// that readers never see half of a change.
std::atomic<std::uint32_t> gulToday{0};

// Retired blocks: the pending list of this tick and the list of the
// previous tick, both under gcsDictionaries.
std::vector<void *> gvRetiredPending;
std::vector<void *> gvRetiredToFree;

std::uint32_t TableSize() { return std::min(gstConfigParams.ulUserTableSize, gulUserTableEntries); }

// Frees the blocks of the previous tick and makes the pending list the next
// one to free, so every block lives at least one whole tick.
void FreeRetiredBlocks()
{
    std::vector<void *> vFree;
    {
        plat::CsGuard g(gcsDictionaries);
        vFree.swap(gvRetiredToFree);
        gvRetiredToFree.swap(gvRetiredPending);
    }
    for (void *pv : vFree)
        MemFree(pv);
}

// A datagram connection with a semaphore file: the client holds the file
// open as long as it lives. Returns true when the connection is to be dropped.
bool SemaphoreReleased(COMM_ENTRY &e)
{
    char szPath[sizeof e.szSemaphorePath];
    {
        plat::CsGuard g(gcsUserCounts);
        std::memcpy(szPath, e.szSemaphorePath, sizeof szPath);
    }
    szPath[sizeof szPath - 1] = '\0';
    plat::File f;
    if (!plat::CreateFile(szPath, plat::kGenericRead | plat::kGenericWrite, 0, plat::kOpenExisting,
                          plat::kFileAttributeNormal, f)) {
        if (plat::GetLastError() == plat::kErrSharingViolation) {
            // The client still holds it: from now on the connection counts
            // as logged in, and a later release ends it.
            plat::CsGuard g(gcsUserCounts);
            if (e.ucInUse && e.lLoginTimeBase == 0)
                e.lLoginTimeBase = COMM_LOGGED_IN;
            return false;
        }
    } else {
        plat::CloseHandle(f);
    }
    plat::CsGuard g(gcsUserCounts);
    return e.lLoginTimeBase != 0;
}

void DropIdleConnections(const WATCHDOG_TIMING &t)
{
    if (gpstCommTable == nullptr || gpstUserTable == nullptr)
        return;
    {
        plat::CsGuard g(gcsUserCounts);
        ++gpstCommTable[0].ulIdleTicks;
    }
    const std::uint32_t ulSize = TableSize();
    for (std::uint32_t i = 1; i < ulSize; ++i) {
        COMM_ENTRY &e = gpstCommTable[i];
        bool fInUse, fStream, fSemaphore;
        std::uint16_t usStreamError;
        std::uint32_t ulIdle = 0;
        bool fInternet;
        // What is seen here is about this client: a drop decided on it
        // leaves alone a client that takes the slot meanwhile.
        std::uint32_t ulClaim;
        {
            plat::CsGuard g(gcsUserCounts);
            fInUse = e.ucInUse != 0;
            if (!fInUse)
                continue;
            ulClaim = e.ulClaimNumber;
            fStream = e.hStreamSocket >= 0;
            usStreamError = e.usPendingStreamError;
            fSemaphore = e.szSemaphorePath[0] != '\0';
            fInternet = gpstUserTable[i].ucInternet != 0;
            if (!fStream || usStreamError != 0)
                ulIdle = ++e.ulIdleTicks;
        }
        int fGone = 0;
        if (fStream) {
            if (usStreamError != 0) {
                // Its peer closed during a request: ended once the request is over.
                if (std::uint64_t(ulIdle) * t.ulTickMs > WATCHDOG_ABORT_LOG_MS) {
                    LOG_ERROR(ERR_ABORT_NOT_ANSWERED, i, "Active process did not repond to abort request.");
                    plat::CsGuard g(gcsUserCounts);
                    e.ulIdleTicks = 0;
                }
                if (LoginDropConnection(i, &gstWatchDogThreadEntry, &fGone, &ulClaim) == 1) {
                    gaulCommCounters[CNT_WATCHDOG_DROPS].fetch_add(1);
                    continue;
                }
            }
        } else {
            bool fDrop;
            if (!fSemaphore)
                fDrop = ulIdle > (fInternet ? t.ulInternetIdleTicks : t.ulLanIdleTicks);
            else
                fDrop = SemaphoreReleased(e);
            if (fDrop && LoginDropConnection(i, &gstWatchDogThreadEntry, &fGone, &ulClaim) == 1) {
                gaulCommCounters[CNT_WATCHDOG_DROPS].fetch_add(1);
                continue;
            }
        }
        // Partial connections (connect not finished: semaphore file never
        // opened, dictionary login pending).
        bool fOverdue = false;
        {
            plat::CsGuard g(gcsUserCounts);
            if (!e.ucInUse || e.ulClaimNumber != ulClaim)
                continue;
            if (e.lLoginTimeBase == 0)
                e.lPartialTime = std::int32_t(std::min<std::int64_t>(
                    std::int64_t(e.lPartialTime) + WATCHDOG_NOMINAL_TICK_MS, INT32_MAX));
            fOverdue = std::int64_t(e.lLoginTimeBase) + e.lPartialTime >
                       std::int64_t(gstConfigParams.ulPartialConnectionTimeout);
        }
        if (fOverdue) {
            fGone = 0;
            if (LoginDropConnection(i, &gstWatchDogThreadEntry, &fGone, &ulClaim) == 1) {
                gaulCommCounters[CNT_PARTIAL_DROPS].fetch_add(1);
            } else if (!fGone) {
                plat::CsGuard g(gcsUserCounts);
                if (e.ucInUse && e.ulClaimNumber == ulClaim)
                    e.lPartialTime = 0;
            }
        }
    }
}

// Entries are claimed, opened and released under gcsOpenFiles: each one is
// looked at under it, and its file section entered before it is left. What
// the writers change (the changed marks, the file) is read under that
// section, which a close takes too; the slow flush holds up no open.
void FlushChangedFiles()
{
    auto flush = [](plat::File &f, INTERNAL_ERROR eFailed, const char *pszName) {
        if (f.IsOpen() && !plat::FlushFileBuffers(f)) {
            LOG_ERROR(plat::GetLastError(), 0, pszName);
            LOG_ERROR(eFailed, 0, pszName);
        }
    };
    if (gpstFileTable != nullptr) {
        std::uint32_t n = std::min(gulFileTableSize, gstConfigParams.ulTableTableSize);
        for (std::uint32_t i = 1; i < n; ++i) {
            OPEN_TABLE &t = gpstFileTable[i];
            gcsOpenFiles.Enter();
            const bool bChanged = t.usUseCount != 0 && t.ucHeaderChanged;
            if (bChanged)
                t.csTableIo.Enter();
            gcsOpenFiles.Leave();
            if (!bChanged)
                continue;
            flush(t.hTableFile, ERR_TABLE_FILE_SIZE, t.acTableName);
            t.csTableIo.Leave();
            plat::CsGuard g(t.csMemoIo);
            flush(t.hMemoFile, ERR_MEMO_FILE_SIZE, t.pszMemoFileName ? t.pszMemoFileName : t.acTableName);
        }
    }
    if (gpstIndexTable != nullptr) {
        std::uint32_t n = std::min(gulIndexTableEntries, gstConfigParams.ulIndexTableSize);
        for (std::uint32_t i = 1; i < n; ++i) {
            INDEX_ENTRY &x = gpstIndexTable[i];
            gcsOpenFiles.Enter();
            plat::CriticalSection *pcs = x.ucInUse ? x.pcsFileIo : nullptr;
            if (pcs)
                pcs->Enter();
            gcsOpenFiles.Leave();
            if (!pcs)
                continue;
            if (x.hFile.IsOpen() && x.ucChanged) {
                flush(x.hFile, ERR_INDEX_FILE_SIZE, x.szFileName);
                x.ucChanged = 0;
            }
            pcs->Leave();
        }
    }
}

// Waits one tick; false when the thread is to end.
bool WaitTick(std::uint32_t ulTickMs)
{
    if (plat::Event *pStop = ghStopEvent.load()) {
        if (pStop->Wait(ulTickMs) == plat::kWaitObject0)
            return false;
    } else {
        plat::Sleep(ulTickMs);
    }
    if (gusServerState.load() != 0) {
        // Stopping or failed: no more rounds. The stop sequence finds the
        // thread parked (or releases it to end).
        if (SvcStopRequested())
            return false;
        return plat::ThreadParkSelf();
    }
    return true;
}

const MGMT_USAGE_COUNTER &Counter(MGMT_COUNTER_GROUP g) { return gastStatusCounters[g]; }

} // namespace

WATCHDOG_TIMING LoginWatchDogTiming(std::uint32_t ulFlushFrequency, std::uint32_t ulClientTimeout,
                                    std::uint32_t ulInternetClientTimeout)
{
    WATCHDOG_TIMING t{};
    t.ulTickMs = (ulFlushFrequency >= 1 && ulFlushFrequency < WATCHDOG_NOMINAL_TICK_MS) ? ulFlushFrequency
                                                                                      : WATCHDOG_NOMINAL_TICK_MS;
    t.ulLanIdleTicks = ulClientTimeout / WATCHDOG_NOMINAL_TICK_MS;
    t.ulInternetIdleTicks = ulInternetClientTimeout / WATCHDOG_NOMINAL_TICK_MS;
    t.fFlush = ulFlushFrequency != 0;
    return t;
}

bool LoginStatisticsDue(std::int64_t llNow, std::uint32_t ulStatDump, std::int64_t *pllNext)
{
    if (ulStatDump == 0 || llNow < *pllNext)
        return false;
    *pllNext = llNow + std::int64_t(ulStatDump) * 60;
    return true;
}

void LoginRefreshToday()
{
    std::time_t now = static_cast<std::time_t>(plat::TimeNow());
    std::tm tmNow{};
    localtime_r(&now, &tmNow);
    gulToday.store(std::uint32_t(tmNow.tm_year & 0xFF) << 16 | std::uint32_t(tmNow.tm_mon + 1) << 8 |
                   std::uint32_t(tmNow.tm_mday));
}

void LoginGetToday(std::uint8_t aucDate[3])
{
    std::uint32_t v = gulToday.load();
    if (v == 0) {
        LoginRefreshToday();
        v = gulToday.load();
    }
    aucDate[0] = std::uint8_t(v >> 16);
    aucDate[1] = std::uint8_t(v >> 8);
    aucDate[2] = std::uint8_t(v);
}

void LoginRetireBlock(void *pvBlock)
{
    if (pvBlock == nullptr)
        return;
    plat::CsGuard g(gcsDictionaries);
    gvRetiredPending.push_back(pvBlock);
}

void LoginFreeRetiredBlocks()
{
    std::vector<void *> a, b;
    {
        plat::CsGuard g(gcsDictionaries);
        a.swap(gvRetiredPending);
        b.swap(gvRetiredToFree);
    }
    for (void *pv : a)
        MemFree(pv);
    for (void *pv : b)
        MemFree(pv);
}

void LoginFormatStatistics(std::int64_t llUnixSeconds, char *pszOut, std::uint32_t cbOut, std::uint32_t *pulLength)
{
    std::string s;
    char acLine[WATCHDOG_STAT_LINE_SIZE];
    char acTime[128] = {};
    std::time_t tt = static_cast<std::time_t>(llUnixSeconds);
    std::tm tmNow{};
    localtime_r(&tt, &tmNow);
    std::strftime(acTime, sizeof acTime, "%c", &tmNow);
    std::snprintf(acLine, sizeof acLine, "\r\n\r\n%s : ", acTime);
    s += acLine;
    std::snprintf(acLine, sizeof acLine, "\r\n\tTotal Operations : %" PRIu32, gulOperationsServed.load());
    s += acLine;
    std::snprintf(acLine, sizeof acLine, "\r\n\tLog Entries      : %" PRIu32, gulStatusErrors.load());
    s += acLine;
    std::snprintf(acLine, sizeof acLine, "\r\n\t                      Current    Max Used Configured   Rejected");
    s += acLine;
    struct Row {
        const char *pszLabel;
        MGMT_COUNTER_GROUP eGroup;
        std::uint32_t ulConfigured;
    };
    // Every connection counts as a user (the status record's configured user
    // count is the connection count as well).
    const Row aRows[] = {
        {"Apps Connected    ", MGMT_GROUP_CONNECTIONS, gstConfigParams.ulUserTableSize - 1},
        {"Dbf Files Opened  ", MGMT_GROUP_TABLES, gstConfigParams.ulTableTableSize - 1},
        {"Index Files Opened", MGMT_GROUP_INDEXES, gstConfigParams.ulIndexTableSize - 1},
        {"Data Locks        ", MGMT_GROUP_LOCKS, gstConfigParams.ulLockTableSize - 1},
    };
    for (const Row &r : aRows) {
        const MGMT_USAGE_COUNTER &c = Counter(r.eGroup);
        std::snprintf(acLine, sizeof acLine, "\r\n\t%s %10" PRIu32 "  %10" PRIu32 " %10" PRIu32 " %10" PRIu32 " ",
                      r.pszLabel, c.ulInUse.load(), c.ulHighest.load(), r.ulConfigured, c.ulRejected.load());
        s += acLine;
    }
    std::uint32_t n = std::uint32_t(std::min<std::size_t>(s.size(), cbOut ? cbOut - 1 : 0));
    if (cbOut != 0) {
        std::memcpy(pszOut, s.data(), n);
        pszOut[n] = '\0';
    }
    if (pulLength)
        *pulLength = n;
}

std::uint32_t LoginWriteStatistics(std::int64_t llUnixSeconds)
{
    std::string strLocal;
    if (!plat::PathResolve(WATCHDOG_STAT_LOG, strLocal))
        return 0;
    plat::File f;
    if (!plat::CreateFile(strLocal, plat::kGenericWrite, 0, plat::kOpenAlways, plat::kFileAttributeNormal, f))
        return 0; // skipped for this dump
    char acText[9 * WATCHDOG_STAT_LINE_SIZE];
    std::uint32_t ulLength = 0;
    LoginFormatStatistics(llUnixSeconds, acText, sizeof acText, &ulLength);
    std::uint32_t ulError = 0;
    std::uint32_t ulDone = 0;
    if (!plat::SetFilePointer(f, 0, plat::kFileEnd, nullptr) || !plat::WriteFile(f, acText, ulLength, &ulDone) ||
        ulDone != ulLength)
        ulError = plat::GetLastError() != 0 ? plat::GetLastError() : plat::kErrWriteFault;
    plat::CloseHandle(f);
    return ulError;
}

void LoginWatchDogThread()
{
    gstWatchDogThreadEntry = THREAD_ENTRY{};
    gstWatchDogThreadEntry.ulThreadId = MainCurrentThreadId();
    if (!SvcThreadStartHandshake())
        return;
    try {
        LoginRefreshToday();
        const WATCHDOG_TIMING t = LoginWatchDogTiming(gstConfigParams.ulFlushFrequency, gstConfigParams.ulClientTimeout,
                                                      gstConfigParams.ulInternetClientTimeout);
        std::uint32_t ulDateMs = 0, ulTrimMs = 0;
        std::int64_t llNextStat = 0; // the first tick writes at once
        std::int64_t llFlushCountdown = gstConfigParams.ulFlushFrequency;
        for (;;) {
            if (!WaitTick(t.ulTickMs))
                return;
            ulDateMs += t.ulTickMs;
            if (ulDateMs >= WATCHDOG_DATE_PERIOD_MS) {
                ulDateMs = 0;
                LoginRefreshToday();
            }
            ulTrimMs += t.ulTickMs;
            if (ulTrimMs >= WATCHDOG_TRIM_PERIOD_MS) {
                ulTrimMs = 0;
                plat::ReturnFreedMemory();
            }
            FreeRetiredBlocks();
            DropIdleConnections(t);
            const std::int64_t llNow = plat::TimeNow();
            if (LoginStatisticsDue(llNow, gstConfigParams.ulStatDump, &llNextStat))
                LoginWriteStatistics(llNow);
            if (t.fFlush) {
                llFlushCountdown -= t.ulTickMs;
                if (llFlushCountdown <= 0) {
                    FlushChangedFiles();
                    llFlushCountdown = std::int64_t(gstConfigParams.ulFlushFrequency) - t.ulTickMs;
                }
            }
            // The COM run time is never loaded here, so there is nothing to unload.
            if (void *pv = UtilComEntry("CoFreeUnusedLibraries"))
                reinterpret_cast<void (*)()>(pv)();
            SvcCheckAliasFileChanged();
        }
    } catch (...) {
        SvcThreadException(EVT_EXCEPTION_WATCH_DOG, "watch dog", kUnhandledThreadException);
    }
}
