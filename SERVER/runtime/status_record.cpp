// Builder of the status record of the management pipe, and the usage
// counters it shows.
#include "runtime/status_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/byteorder.h"
#include "runtime/request_queue.h"

// Usage figures travel from shared atomic counters into a fixed-layout byte record. Claims,
// releases and rejections change the counters without a lock, StatusReadCounters copies them into
// a MGMT_STATUS_LIVE, and StatusUpdateRecord writes that copy into the record. StatusInitRecord
// has to come first, because it clears the whole record and fills the parts that updates leave
// alone.
MGMT_USAGE_COUNTER gastStatusCounters[MGMT_GROUP_COUNT];
std::atomic<std::uint32_t> gulStatusErrors{0};

void StatusCountClaim(MGMT_COUNTER_GROUP eGroup)
{
    MGMT_USAGE_COUNTER &c = gastStatusCounters[eGroup];
    std::uint32_t ulNow = c.ulInUse.fetch_add(1) + 1;
    std::uint32_t ulMax = c.ulHighest.load();
    // A failed exchange reloads ulMax, so the loop ends once the peak is at least ulNow. If one
    // thread claims 5 and another 6, and 6 is stored first, the first thread sees 6 and leaves it.
    while (ulNow > ulMax && !c.ulHighest.compare_exchange_weak(ulMax, ulNow)) {
    }
}

void StatusCountRelease(MGMT_COUNTER_GROUP eGroup)
{
    MGMT_USAGE_COUNTER &c = gastStatusCounters[eGroup];
    std::uint32_t ulNow = c.ulInUse.load();
    // Stops at 0, so a release without a claim cannot wrap the unsigned count round to 4294967295.
    while (ulNow > 0 && !c.ulInUse.compare_exchange_weak(ulNow, ulNow - 1)) {
    }
}

void StatusCountReject(MGMT_COUNTER_GROUP eGroup)
{
    gastStatusCounters[eGroup].ulRejected.fetch_add(1);
}

// Copies a text into a fixed field: at most cbField - 1 characters and a NUL.
static void PutText(std::uint8_t *pucField, std::size_t cbField, const char *pszText)
{
    // Clearing the whole field first supplies the NUL and wipes what a longer earlier text left
    // behind. cbField must be at least 1.
    std::memset(pucField, 0, cbField);
    if (pszText == nullptr)
        return;
    std::size_t n = strnlen(pszText, cbField - 1);
    std::memcpy(pucField, pszText, n);
}

static void PutBlanks(std::uint8_t *pucField, std::size_t cbBlanks)
{
    std::memset(pucField, ' ', cbBlanks);
    // The NUL goes after the blanks, so the field takes cbBlanks + 1 bytes: 35 blanks fill 36.
    pucField[cbBlanks] = '\0';
}

void StatusInitRecord(std::uint8_t *pucRecord, const MGMT_STATUS_FIXED &stFixed)
{
    std::memset(pucRecord, 0, MGMT_STATUS_RECORD_SIZE);
    for (std::uint32_t g = 0; g < MGMT_GROUP_COUNT; ++g)
        plat::PutU32(pucRecord + MSR_COUNTERS + 16 * g + 8, stFixed.aulConfigured[g]);
    PutBlanks(pucRecord + MSR_RESERVED1, 35);
    PutBlanks(pucRecord + MSR_RESERVED2, 10);
    PutBlanks(pucRecord + MSR_RESERVED3, 5);
    // MSR_RESERVED4 stays zero-filled.
    std::memset(pucRecord + MSR_VERSION, ' ', 12);
    // Unlike the PutText fields, this one is padded with blanks and gets no NUL from this copy; a
    // 4-character version is followed by 8 blanks.
    if (stFixed.pszVersion != nullptr)
        std::memcpy(pucRecord + MSR_VERSION, stFixed.pszVersion, strnlen(stFixed.pszVersion, 12));
    PutBlanks(pucRecord + MSR_RESERVED5, 12);
    PutText(pucRecord + MSR_ANSI_NAME, 11, stFixed.pszAnsiName);
    PutText(pucRecord + MSR_OEM_NAME, 9, stFixed.pszOemName);
    plat::PutU32(pucRecord + MSR_THREADS, stFixed.ulThreads);
}

void StatusFormatUpTime(std::uint32_t ulSeconds, char *pszOut, std::size_t cbOut)
{
    // Each remainder strips the larger units: 93784 seconds gives 1 day, 2 hours, 3 minutes and 4
    // seconds.
    const unsigned long ulDays = ulSeconds / 86400;
    const unsigned long ulHours = (ulSeconds % 86400) / 3600;
    const unsigned long ulMinutes = (ulSeconds % 3600) / 60;
    const unsigned long ulSecs = ulSeconds % 60;
    // Formatted whole, then cut to the caller's field.
    char acText[96];
    const int n = std::snprintf(acText, sizeof acText, "%lu Days %lu Hours %lu Minutes %lu Seconds", ulDays, ulHours,
                                ulMinutes, ulSecs);
    if (cbOut == 0)
        return;
    // One byte is kept for the NUL, and a formatting error (negative n) yields an empty text. The
    // check above keeps cbOut - 1 from wrapping.
    const std::size_t ulLen = std::min<std::size_t>(n > 0 ? std::size_t(n) : 0, cbOut - 1);
    std::memcpy(pszOut, acText, ulLen);
    pszOut[ulLen] = '\0';
}

void StatusUpdateRecord(std::uint8_t *pucRecord, const MGMT_STATUS_LIVE &stLive, std::uint32_t ulUpSeconds)
{
    for (std::uint32_t g = 0; g < MGMT_GROUP_COUNT; ++g) {
        std::uint8_t *p = pucRecord + MSR_COUNTERS + 16 * g;
        plat::PutU32(p, stLive.aulInUse[g]);
        plat::PutU32(p + 4, stLive.aulHighest[g]);
        // Offset 8 is skipped, which preserves the configured value from StatusInitRecord.
        plat::PutU32(p + 12, stLive.aulRejected[g]);
    }
    plat::PutU32(pucRecord + MSR_OPERATIONS, stLive.ulOperations);
    plat::PutU32(pucRecord + MSR_ERRORS, stLive.ulErrors);
    char acUp[MSR_UP_TIME_SIZE];
    StatusFormatUpTime(ulUpSeconds, acUp, sizeof acUp);
    PutText(pucRecord + MSR_UP_TIME, MSR_UP_TIME_SIZE, acUp);
    plat::PutU32(pucRecord + MSR_WORKERS_BUSY, stLive.ulWorkersBusy);
    plat::PutU32(pucRecord + MSR_WORKERS_BUSY_MAX, stLive.ulWorkersBusyMax);
}

void StatusReadCounters(MGMT_STATUS_LIVE *pstLive)
{
    for (std::uint32_t g = 0; g < MGMT_GROUP_COUNT; ++g) {
        // Every value is loaded separately, so the copy is no snapshot of one moment. As a claim
        // raises the in-use count before the peak, a reader may briefly see 6 in use with a
        // highest of 5.
        pstLive->aulInUse[g] = gastStatusCounters[g].ulInUse.load(std::memory_order_relaxed);
        pstLive->aulHighest[g] = gastStatusCounters[g].ulHighest.load(std::memory_order_relaxed);
        pstLive->aulRejected[g] = gastStatusCounters[g].ulRejected.load(std::memory_order_relaxed);
    }
    pstLive->ulOperations = gulOperationsServed.load(std::memory_order_relaxed);
    pstLive->ulErrors = gulStatusErrors.load(std::memory_order_relaxed);
    pstLive->ulWorkersBusy = gulWorkersBusy.load(std::memory_order_relaxed);
    pstLive->ulWorkersBusyMax = gulWorkersBusyMax.load(std::memory_order_relaxed);
}
