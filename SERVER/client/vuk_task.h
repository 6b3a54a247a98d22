// Per-thread engine state: the thread error state (CTHREAD) and the task
// (CTASK) with the thread's engine settings and collation tables.
//
// Both objects of a thread live in a process-wide registry and outlive the
// thread that made them: a connection keeps the task of the thread that used
// it last and may use it on another thread (clean-up on the watch dog), so a
// task is freed only when the engine shuts down.
#pragma once
#include <atomic>
#include <cstdint>

#include "client/vuk_object.h"

inline constexpr std::uint32_t VUK_DATE_FORMAT_SIZE = 12;
inline constexpr std::uint32_t VUK_DEFAULT_PATH_SIZE = 261;
inline constexpr std::uint32_t VUK_THREAD_TEXT_SIZE = 600;

class CTHREAD : public CBASE_OBJECT {
public:
    CTHREAD() { SetLetter(VUK_LETTER_THREAD); }
    std::uint16_t GetType() const override { return VUK_TYPE_THREAD; }
    const char *GetName() const override { return "THREAD"; }

    void SetErrorText(const char *pszText);
    const char *GetErrorText() const { return acText[0] ? acText : nullptr; }

    std::uint32_t ulReserved = 0;
    std::uint16_t usCode = 0;
    std::uint16_t usClass = 0;
    // Connection whose server detail text belongs to the last error (beside
    // the code, so that clearing a clear error reads one cache line).
    std::uint16_t usServerConnection = 0;
    std::uint16_t usNtxKeyDecimals = 0;
    char acText[VUK_THREAD_TEXT_SIZE] = {};
};

// Collation tables of a task, in the order of the loading block.
struct VUK_COLLATION_TABLES {
    std::uint8_t aucOemWeights[256];
    std::uint8_t aucOemSecond[256];
    std::uint8_t aucOemUpper[256];
    std::uint8_t aucOemLower[256];
    std::uint8_t aucAnsiWeights[256];
    std::uint8_t aucAnsiSecond[256];
    std::uint8_t aucAnsiUpper[256];
    std::uint8_t aucAnsiLower[256];
};

class CTASK : public CBASE_OBJECT {
public:
    CTASK();
    ~CTASK() override;
    std::uint16_t GetType() const override { return VUK_TYPE_TASK; }
    const char *GetName() const override { return "TASK"; }

    // Copy-out of results into caller buffers (the string termination rule
    // of the task). 0 or 5005.
    std::uint32_t CopyOut(char *pucBuffer, std::uint16_t *pusLength, const char *pValue, std::uint32_t ulValueLength);
    std::uint32_t CopyOut(char *pucBuffer, std::uint32_t *pulLength, const char *pValue, std::uint32_t ulValueLength);
    std::uint32_t AppendOut(char *pucBuffer, std::uint16_t *pusCapacity, std::uint16_t *pusPosition, const char *pValue,
                            std::uint32_t ulValueLength);

    std::uint32_t SetCollationTables(const VUK_COLLATION_TABLES &stTables);
    std::uint32_t SetDateFormat(const char *pszFormat);
    std::uint32_t SetDefault(const char *pszPath);
    std::uint32_t SetSearchPath(const char *pszPath);
    void SetDecimals(std::uint16_t us) { if (usDecimals != us) usDecimals = us; }
    void SetEpoch(std::uint16_t us) { if (usEpoch != us) usEpoch = us; }
    void SetExact(std::uint8_t uc) { if (ucExact != uc) ucExact = uc; }

    // Candidates: default path, search folders, bare name (see the task's
    // path rule). pszPath is a 261-byte in/out buffer.
    std::uint32_t ResolveTablePath(bool bCreate, std::uint16_t usRightsChecking, char *pszPath, std::uint16_t usTableType,
                                   bool (*pfnExists)(const char *pszPath) = nullptr);

    // Task-level lookups that find nothing in the server (its connection
    // list stays empty).
    std::uint32_t FindConnection(const char *pszServer);
    std::uint32_t IsServerLoaded(const char *pszPath);
    std::uint32_t FailedTransactionRecovery(const char *pszPath);

    std::uint16_t usTablesKept = 0;
    std::uint16_t usCursorsKept = 25;
    std::uint16_t usServerKinds = 2;
    COBJECT_LIST connections;
    std::uint8_t ucLocalConnections = 1;
    std::uint8_t ucShowDeleted = 1;
    std::uint8_t ucExact = 0;
    std::uint8_t ucCollationLoaded = 0;
    std::uint16_t usEpoch = 1900;
    std::uint16_t usDecimals = 2;
    std::uint16_t usSearchFolders = 0;
    std::uint16_t usStringTermination = 1;
    char szDefaultPath[VUK_DEFAULT_PATH_SIZE] = {};
    char szCollationName[9] = "unknown";
    char *pszSearchPath = nullptr;
    char **ppszSearchFolders = nullptr;
    char szDateFormat[VUK_DATE_FORMAT_SIZE] = "MM/DD/CCYY";
    std::uint32_t ulAnsiWeightsCrc = 0;
    // OEM weights, OEM second weights, OEM weights by ANSI character, ANSI
    // weights, ANSI second weights, OEM upper, OEM lower, ANSI upper, ANSI lower.
    std::uint8_t aucOemWeights[256] = {};
    std::uint8_t aucOemSecond[256] = {};
    std::uint8_t aucOemWeightsByAnsi[256] = {};
    std::uint8_t aucAnsiWeights[256] = {};
    std::uint8_t aucAnsiSecond[256] = {};
    std::uint8_t aucOemUpper[256] = {};
    std::uint8_t aucOemLower[256] = {};
    std::uint8_t aucAnsiUpper[256] = {};
    std::uint8_t aucAnsiLower[256] = {};
};

// The calling thread's objects, made on first use (null when they cannot be
// made). During shut-down they name the object being destroyed.
//
// Every export asks for them, so the thread keeps them at hand while no
// shut-down of the engine ran since: the epoch moves before and after one,
// so objects seen live during one are asked for again.
namespace vuktask {
struct KEPT {
    CTHREAD *pThread = nullptr;
    CTASK *pTask = nullptr;
    std::uint32_t ulEpoch = 0;
};
inline thread_local KEPT tlKept __attribute__((tls_model("initial-exec")));   // as vukhandle::tlPassed
inline std::atomic<std::uint32_t> gulEpoch{1};
inline std::atomic<CTHREAD *> gpDestroyingThread{nullptr};
inline std::atomic<CTASK *> gpDestroyingTask{nullptr};
CTHREAD *ThreadObjectSlow();
CTASK *TaskObjectSlow();
} // namespace vuktask

inline CTHREAD *VukGetThreadObject()
{
    if (CTHREAD *p = vuktask::gpDestroyingThread.load(std::memory_order_acquire)) return p;
    if (vuktask::tlKept.ulEpoch == vuktask::gulEpoch.load(std::memory_order_acquire)) return vuktask::tlKept.pThread;
    return vuktask::ThreadObjectSlow();
}
inline CTASK *VukGetTaskObject()
{
    if (CTASK *p = vuktask::gpDestroyingTask.load(std::memory_order_acquire)) return p;
    if (vuktask::tlKept.ulEpoch == vuktask::gulEpoch.load(std::memory_order_acquire)) return vuktask::tlKept.pTask;
    return vuktask::TaskObjectSlow();
}
// Both objects of the calling thread, as the two calls above give them.
inline void VukGetThreadObjects(CTHREAD **ppThread, CTASK **ppTask)
{
    if (!vuktask::gpDestroyingThread.load(std::memory_order_acquire) &&
        !vuktask::gpDestroyingTask.load(std::memory_order_acquire) &&
        vuktask::tlKept.ulEpoch == vuktask::gulEpoch.load(std::memory_order_acquire)) {
        *ppThread = vuktask::tlKept.pThread;
        *ppTask = vuktask::tlKept.pTask;
        return;
    }
    *ppThread = VukGetThreadObject();
    *ppTask = VukGetTaskObject();
}
// Clears a thread's last error: code, class, text and the connection of the
// server's text (a clear error is only read).
inline void VukClearThreadError(CTHREAD *p)
{
    if (p && (p->usCode || p->usClass || p->acText[0] || p->usServerConnection)) {
        p->usCode = p->usClass = 0;
        p->acText[0] = 0;
        p->usServerConnection = 0;
    }
}
// The calling thread's task when it has one (no creation).
CTASK *VukPeekTaskObject();
// 0, 5001 or 5044.
std::uint32_t VukCreateThreadObjects();
// Destroys every registered object (shut-down and tests).
void VukDestroyThreadObjects();
// Number of registered task objects (tests).
std::uint32_t VukRegisteredTaskCount();

// The collation block of the server executable as the tables a task loads.
void VukServerCollationTables(VUK_COLLATION_TABLES *pstOut);

// Records a server status as the last error; for class 7400 and the codes
// 7057, 7076 and 7118 also keeps the connection whose detail text can be
// fetched. Returns the code.
std::uint32_t VukSetServerError(std::uint16_t usConnection, std::uint32_t ulStatus);

// Library version of the engine.
inline constexpr std::uint32_t VUK_LIBRARY_VERSION = 0x00220000;
