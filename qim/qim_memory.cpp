/*
 * Allocation, error recording and progress reporting meet here around one QIM_SERVICE_CONTEXT that
 * the caller owns. An engine code goes through QimSetStorageError, which stores it and has
 * BuildStorageDiagnostic write the text beside it; a cancelled query takes its own path through
 * QimSetQueryAborted. The abort word and the progress numbers lie outside the context behind
 * pointers, and the functions that follow one test it for null first, so a caller without them can
 * make the same calls.
 */
#include "qim/qim_memory.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "qim/qim_errors.h"
#include "runtime/alloc.h"
#include "table/charset.h"

void *QimAlloc(std::size_t ulBytes)
{
    void *pv = MEM_ALLOC(ulBytes);
    if (pv != nullptr)
        std::memset(pv, 0, ulBytes);
    return pv;
}

void QimFree(void *pv) { MemFree(pv); }

void *QimRealloc(void *pv, std::size_t ulBytes) { return MEM_REALLOC(pv, ulBytes); }

// The result leaves room to grow: 100 gives 65536, 70000 gives 140000 and 3000000 gives 4048576.
// From 1048576 on the spare room stays at that amount instead of doubling.
std::size_t QimGrowSize(std::size_t ulNeeded)
{
    if (ulNeeded < 65536)
        return 65536;
    if (ulNeeded < 1048576)
        return ulNeeded * 2;
    return ulNeeded + 1048576;
}

namespace {

// The storage layer's diagnostic text: engine codes from the engine's table,
// any other code (a client-API or server code) under the storage prefix.
void BuildStorageDiagnostic(QIM_SERVICE_CONTEXT *pst, std::uint32_t ulCode)
{
    if (ulCode >= 2000 && ulCode <= 2300) {
        // One byte is held back from the size so that the terminator written at index n still fits
        // when the text fills the buffer.
        const std::size_t n = QimGetErrorText(ulCode, pst->szDiagnostic, sizeof pst->szDiagnostic - 1);
        pst->szDiagnostic[n] = '\0';
        return;
    }
    std::snprintf(pst->szDiagnostic, sizeof pst->szDiagnostic,
                  "HY000 HY000 [Velmora][Kestralon SQL][OBX] Error %u", unsigned(ulCode));
}

} // namespace

std::uint16_t QimSetStorageError(QIM_SERVICE_CONTEXT *pstContext, std::uint16_t usCode)
{
    // A null context also gives 0, whatever the code.
    if (usCode == 0 || pstContext == nullptr)
        return 0;
    pstContext->usErrorCode = usCode;
    if (!pstContext->bStorageConnection)
        return 0xFFFF;
    pstContext->lStorageLastStatus = usCode;
    BuildStorageDiagnostic(pstContext, usCode);
    return usCode;
}

char *QimUpperByCharset(std::uint8_t ucAnsi, char *pszText)
{
    return pszText == nullptr ? nullptr : IntrnUpperByCharset(ucAnsi, pszText);
}

char *QimLowerByCharset(std::uint8_t ucAnsi, char *pszText)
{
    return pszText == nullptr ? nullptr : IntrnLowerByCharset(ucAnsi, pszText);
}

// The abort word and the progress values are read by other connections'
// workers without a lock: relaxed atomic access keeps those reads defined.
bool QimAbortRequested(const QIM_SERVICE_CONTEXT *pstContext)
{
    if (pstContext == nullptr || pstContext->pusAbortWord == nullptr)
        return false;
    return std::atomic_ref<std::uint16_t>(*pstContext->pusAbortWord).load(std::memory_order_relaxed) ==
           QIM_ABORT_REQUESTED;
}

void QimAddProgress(QIM_SERVICE_CONTEXT *pstContext, double dUnits)
{
    if (pstContext == nullptr || pstContext->pdProgressValue == nullptr)
        return;
    // The load and the store are two separate operations, so the sum stays exact only while a
    // single thread writes the value; readers see the old or the new number.
    std::atomic_ref<double> v(*pstContext->pdProgressValue);
    v.store(v.load(std::memory_order_relaxed) + dUnits, std::memory_order_relaxed);
}

double QimProgressStep(const QIM_SERVICE_CONTEXT *pstContext)
{
    if (pstContext == nullptr || pstContext->pdProgressStep == nullptr)
        return 0;
    return std::atomic_ref<double>(*pstContext->pdProgressStep).load(std::memory_order_relaxed);
}

void QimSetProgressStep(QIM_SERVICE_CONTEXT *pstContext, double dStep)
{
    if (pstContext != nullptr && pstContext->pdProgressStep != nullptr)
        std::atomic_ref<double>(*pstContext->pdProgressStep).store(dStep, std::memory_order_relaxed);
}

void QimSetProgressValue(QIM_SERVICE_CONTEXT *pstContext, double dValue)
{
    if (pstContext != nullptr && pstContext->pdProgressValue != nullptr)
        std::atomic_ref<double>(*pstContext->pdProgressValue).store(dValue, std::memory_order_relaxed);
}

std::uint16_t QimSetQueryAborted(QIM_SERVICE_CONTEXT *pstContext)
{
    if (pstContext != nullptr) {
        // usErrorCode stays as it was and bStorageConnection is not tested, unlike in
        // QimSetStorageError.
        pstContext->lStorageLastStatus = QIM_ERR_QUERY_ABORTED;
        std::snprintf(pstContext->szDiagnostic, sizeof pstContext->szDiagnostic,
                      "HY000 HY000 [Velmora][Kestralon SQL][OBX] SQL query aborted by user.");
    }
    return QIM_ERR_QUERY_ABORTED;
}
