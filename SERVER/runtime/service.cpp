// Process entry, service main, start-up sequence, status loop, control and
// console handlers, message boxes and the stop sequence.
#include "runtime/service.h"

#include "runtime/lock_ranks.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "client/vuk_setup.h"
#include "installer/collation_blocks.h"
#include "platform/console.h"
#include "platform/eventlog.h"
#include "platform/lasterror.h"
#include "platform/namedpipe.h"
#include "platform/path.h"
#include "platform/ready_notice.h"
#include "platform/scm.h"
#include "platform/sysinfo.h"
#include "platform/thread.h"
#include "qim/qim_workfile.h"
#include "runtime/comm_send.h"
#include "runtime/comm_udp.h"
#include "runtime/config.h"
#include "runtime/discovery.h"
#include "runtime/dispatch.h"
#include "runtime/error_log.h"
#include "runtime/errors.h"
#include "runtime/login.h"
#include "runtime/request_queue.h"
#include "runtime/resources.h"
#include "runtime/server_tables.h"
#include "runtime/status_record.h"
#include "runtime/mgmt.h"
#include "runtime/util.h"
#include "runtime/watchdog.h"
#include "table/file_swap.h"

// ---- process-wide state -------------------------------------------------------

std::uint8_t gucConsoleMode = 0;
// SvcStop changes this with a compare-exchange from SERVER_STATE_RUNNING, so an exception state
// stored by SvcThreadException survives the stop sequence.
std::atomic<std::uint16_t> gusServerState{SERVER_STATE_RUNNING};
// Set to 1 after SvcStartup succeeds and back to 0 when a stop is accepted. SvcStop reads it to
// decide whether a plain Win32 code may become the exit code of the process.
std::atomic<std::uint32_t> gulRunning{0};
std::atomic<std::uint32_t> gulUpTimeSeconds{0};
std::uint32_t gulOsMajorVersion = 0;
std::uint32_t gulOsMinorVersion = 0;
char gacDiscoveryName[48] = {};
// Allocated by SvcStartup and freed by SvcStop. The first gulThreadCount of its gulThreadListSize
// entries are filled.
SVC_THREAD_LIST_ENTRY *gpstThreadList = nullptr;
std::uint32_t gulThreadListSize = 0;
std::uint32_t gulThreadCount = 0;

plat::CriticalSection gcsResources{LOCK_RANK_RESOURCES, "gcsResources", plat::kLockNoWait};
plat::CriticalSection gcsConnections{LOCK_RANK_CONNECTIONS, "gcsConnections", plat::kLockNoWait};
plat::CriticalSection gcsAssert{LOCK_RANK_ASSERT, "gcsAssert", plat::kLockNoWait};
plat::CriticalSection gcsTraceLog{LOCK_RANK_TRACE_LOG, "gcsTraceLog", plat::kLockNoWait};
plat::CriticalSection gcsReqQueue{LOCK_RANK_REQ_QUEUE, "gcsReqQueue", plat::kLockNoWait};
plat::CriticalSection gcsOpenFiles{LOCK_RANK_OPEN_FILES, "gcsOpenFiles"};
plat::CriticalSection gcsTableHeader{LOCK_RANK_TABLE_HEADER, "gcsTableHeader", plat::kLockNoWait};
plat::CriticalSection gcsVukSetup{LOCK_RANK_VUK_SETUP, "gcsVukSetup"};
plat::CriticalSection gcsDictionaries{LOCK_RANK_DICTIONARIES, "gcsDictionaries"};
plat::CriticalSection gcsTps{LOCK_RANK_TPS, "gcsTps"};
plat::CriticalSection gcsLockTable{LOCK_RANK_LOCK_TABLE, "gcsLockTable", plat::kLockNoWait};
plat::CriticalSection gcsErrorLog{LOCK_RANK_ERROR_LOG, "gcsErrorLog", plat::kLockNoWait};
// May-wait until the connect reply is posted outside it (see SERVER/README.md).
plat::CriticalSection gcsUserCounts{LOCK_RANK_USER_COUNTS, "gcsUserCounts", plat::kLockNoWait};
plat::CriticalSection gcsKeptLogs{LOCK_RANK_KEPT_LOGS, "gcsKeptLogs", plat::kLockNoWait};

// Null before SvcStartup creates the event and again once SvcStop has released it, so handlers
// must test it before use. It is atomic because the console handler, the control handler and
// server threads read it while the service thread changes it.
std::atomic<plat::Event *> ghStopEvent{nullptr};
plat::Event *ghStartedEvent = nullptr;
plat::Event *ghGoEvent = nullptr;

namespace {

constexpr const char *SVC_NAME = "Kestralon";
constexpr const char *SVC_BOX_CAPTION = "Kestralon Database Server";
constexpr const char *SVC_PIPE_NAME = "\\\\.\\pipe\\JEXMgmtPipe";
constexpr const char *SVC_NOT_A_SERVICE =
    "The Kestralon Database Server is a Windows NT/2000 Service.  It can only be started from the "
    "Windows NT/2000 Service Control Manager.";
constexpr const char *SVC_CONFIRM_STOP_TEXT =
    "Warning!  You have three minutes to make the following decision or the JEX service stop will be "
    "aborted:  Users are actively using the Kestralon Database Server!  Database corruption is possible if "
    "the Kestralon Database Server is stopped with users active!  Do you still want to stop the JEX "
    "service now?";
constexpr std::uint32_t SVC_START_HANDSHAKE_MS = 60000; // a thread that never signals ends start-up
// Bounds three separate steps of SvcStop: the wait for busy workers (500 turns of 10 ms), the
// shared deadline for thread endings, and the parking of the threads that are left.
constexpr std::uint32_t SVC_STOP_WAIT_MS = 5000;        // in-flight requests and thread endings at stop
constexpr std::uint32_t SVC_RECOVERY_WAIT_MS = 60000;

// Critical sections in the order SvcStartup creates them.
enum SVC_CS : int
{
    CS_RESOURCES, CS_CONNECTIONS, CS_ASSERT, CS_TRACE_LOG, CS_REQ_QUEUE, CS_OPEN_FILES, CS_TABLE_HEADER,
    CS_VUK_SETUP, CS_DICTIONARIES, CS_TPS, CS_LOCK_TABLE, CS_ERROR_LOG, CS_USER_COUNTS, CS_KEPT_LOGS,
    CS_COUNT
};
bool gabCsCreated[CS_COUNT] = {};

// Guards the status handle, the status block and the check point. It is not recursive, so
// SvcSetStatus must not be called while it is held.
std::mutex gmtxStatus;
plat::ServiceStatus gstServiceStatus;
plat::ServiceStatusHandle ghStatusHandle = 0;
// Incremented before use, so the first report made with SVC_NEXT_CHECKPOINT carries 2. Reports
// that pass an explicit check point leave this counter alone.
std::uint32_t gulCheckPoint = 1;

plat::EventSourceHandle ghEventSource = 0;

// Guards the pipe handle between the status loop, which writes to it, and SvcStop, which may close
// it from another thread.
std::mutex gmtxPipe;
plat::PipeHandle ghMgmtPipe = nullptr;

std::uint8_t gaucExceptionRecord[80] = {};

// Long-lived threads in start order, for the stop sequence.
std::vector<plat::Thread *> gvThreads;
// These four flags record how far SvcStartup came. SvcStartup undoes nothing itself when it fails;
// SvcStop reads the flags and takes down just the parts that were reached.
bool gbThreadStorageSetup = false;
bool gbQueueCreated = false;
bool gbTablesAllocated = false;
bool gbTransportStarted = false;

// The stop sequence runs once; later callers wait for it.
std::mutex gmtxStop;
// Read and written under gmtxStop, while gbStopStarted is atomic so that waiting threads can poll
// it without taking that mutex.
bool gbStopDone = false;
std::atomic<bool> gbStopStarted{false};

// A console event that arrived before the stop event existed.
std::atomic<bool> gbConsoleStopPending{false};
// What SvcProgramMain returns once the service has ended. SvcStop fills it in, and it stays 0
// after an ordinary stop.
std::atomic<std::uint32_t> gulExitCode{0};

std::uint8_t gaucStatusRecord[MGMT_STATUS_RECORD_SIZE];

void CsMark(SVC_CS e) { gabCsCreated[e] = true; }

// Reports progress with the next check point. False means that the service manager could not be
// told, and SvcStartup then gives up; in console mode the answer is true.
bool ReportPhase()
{
    return SvcSetStatus(plat::kServiceStartPending, 0, 0, SVC_NEXT_CHECKPOINT, SVC_START_WAIT_HINT) != 0;
}


// Handed out through gpfnShutdownNeighbours during start-up, and called directly by SvcStop when
// no server tables were allocated. ResReleaseAll comes last because the events, the semaphore and
// the thread objects obtained through the resource list go with it.
void ShutdownNeighbours()
{
    SvcCloseAliasWatch();
    VukExitTriggerAgent();
    LogTraceOff();
    ResReleaseAll();
}

// Thread routines as the resource list starts them.
std::uint32_t RunWorker(void *) { return MainWorkerThread(nullptr); }
std::uint32_t RunReceive(void *) { CommReceiveThread(); return 0; }
std::uint32_t RunSend(void *) { CommSendThread(); return 0; }
std::uint32_t RunWatchDog(void *) { LoginWatchDogThread(); return 0; }
std::uint32_t RunMailSlot(void *) { CommMailSlotThread(); return 0; }
std::uint32_t RunMulticast(void *) { CommMulticastThread(); return 0; }

// Starts one listed thread and waits for its start signal. 0 or a failure
// number (8003 list full, 0 when only an OS error is known).
std::uint32_t StartListedThread(plat::Thread::StartRoutine pfn, std::uint32_t *pulThreadId)
{
    // The list has usThreads + 20 entries and SvcStartup fills usThreads + 5: the workers, the
    // receive thread and four others. With 10 workers that is 15 of 30, so a new long-lived thread
    // still fits without a larger list.
    if (gulThreadCount >= gulThreadListSize)
        return ErrCode(ERR_THREAD_LIST_FULL);
    std::uint32_t ulId = 0;
    plat::Thread *t = ResCreateThread(pfn, plat::kThreadPriorityNormal, &ulId, nullptr);
    if (t == nullptr)
        return 0;
    // The thread is entered in both lists before its signal is awaited, so that SvcStop also finds
    // a thread that was created but did not report in time. The resource list owns the object;
    // gvThreads merely borrows the pointer.
    gpstThreadList[gulThreadCount].hThread = t;
    gpstThreadList[gulThreadCount].ulThreadId = ulId;
    ++gulThreadCount;
    gvThreads.push_back(t);
    if (pulThreadId != nullptr)
        *pulThreadId = ulId;
    // The new thread sets this event in SvcThreadStartHandshake. Threads are started one at a
    // time, so a signal can be matched to the thread just created.
    if (ghStartedEvent->Wait(SVC_START_HANDSHAKE_MS) != plat::kWaitObject0) {
        // The caller gets 0, which carries no server error number. SvcServiceMain then passes the
        // last error to SvcStop, and this line makes that error the timeout.
        plat::SetLastError(plat::kErrServiceRequestTimeout);
        return 0;
    }
    // Success needs a value of its own because 0 already stands for a failure known just by its OS
    // error.
    return 0xFFFFFFFFu; // started
}

// For a question, true means yes; for a notice, it means that a line was read. A timeout, a poll
// failure or end of input gives false, so silence does not count as consent.
bool TerminalAnswer(const char *pszText, bool bQuestion)
{
    std::fprintf(stdout, "%s: %s%s", SVC_BOX_CAPTION, pszText, bQuestion ? " (y/n) " : " [Enter] ");
    std::fflush(stdout);
    // About three minutes, as the service's boxes wait.
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 180000) <= 0)
        return false;
    char acLine[64] = {};
    if (std::fgets(acLine, sizeof acLine, stdin) == nullptr)
        return false;
    if (!bQuestion)
        return true;
    // The first character decides: "yes" and "Y" are accepted, while an empty line or " y" with a
    // leading blank counts as no.
    return acLine[0] == 'y' || acLine[0] == 'Y';
}

} // namespace

// ---- status reports ---------------------------------------------------------------

int SvcSetStatus(std::uint32_t ulState, std::uint32_t ulWin32Code, std::uint32_t ulSpecificCode,
                 std::uint32_t ulCheckPoint, std::uint32_t ulWaitHint)
{
    // No service manager listens in console mode, so the report counts as delivered. Otherwise
    // ReportPhase would fail and end start-up.
    if (gucConsoleMode)
        return 1;
    // Held across the call to the platform as well, so that two threads cannot mix their fields or
    // send their reports in a different order from the one in which they filled the block.
    std::lock_guard<std::mutex> g(gmtxStatus);
    if (ghStatusHandle == 0)
        return 0;
    // State 0 changes nothing and sends the stored status again. SvcControlHandler uses this to
    // answer controls it has no special handling for.
    if (ulState != 0) {
        if (ulCheckPoint == SVC_NEXT_CHECKPOINT)
            ulCheckPoint = ++gulCheckPoint;
        gstServiceStatus.serviceType = plat::kServiceWin32OwnProcess;
        gstServiceStatus.currentState = ulState;
        // No stop or shutdown control is accepted while start-up is pending, which keeps the
        // control handler from starting a stop in the middle of SvcStartup. The other states
        // accept both.
        gstServiceStatus.controlsAccepted =
            ulState == plat::kServiceStartPending ? 0 : plat::kServiceAcceptStop | plat::kServiceAcceptShutdown;
        // A specific code takes precedence: with ulSpecificCode 8003 the Win32 field becomes
        // kErrServiceSpecificError and 8003 goes into the specific field, whatever ulWin32Code
        // holds.
        gstServiceStatus.win32ExitCode = ulSpecificCode != 0 ? plat::kErrServiceSpecificError : ulWin32Code;
        gstServiceStatus.serviceSpecificExitCode = ulSpecificCode;
        gstServiceStatus.checkPoint = ulCheckPoint;
        gstServiceStatus.waitHint = ulWaitHint;
    }
    return plat::SetServiceStatus(ghStatusHandle, gstServiceStatus) ? 1 : 0;
}

// ---- event log ----------------------------------------------------------------------

int SvcOpenEventLog()
{
    // Calling it again with the source open is harmless and succeeds. SvcStop sets the handle back
    // to 0 when it closes the source.
    if (ghEventSource != 0)
        return 1;
    ghEventSource = plat::RegisterEventSource(SVC_NAME);
    return ghEventSource != 0;
}

void SvcReportEvent(std::uint32_t ulEventId, std::uint16_t usStringCount, const char **apszStrings,
                    std::uint32_t ulDataSize, const void *pvData)
{
    char acText[2048];
    bool bHasText = LogFormatEventMessage(ulEventId, usStringCount, apszStrings, acText, sizeof acText);
    // The top two bits of an event id hold its severity. 0x40000001 gives 1 (information),
    // 0x80000001 gives 2 (warning) and 0xC0000001 gives 3; whatever is neither 1 nor 2 is reported
    // as an error.
    const std::uint32_t ulSeverity = ulEventId >> 30;
    // Console mode prints the text and returns before the event source is looked at, so the binary
    // data in pvData is not shown there.
    if (gucConsoleMode) {
        if (!bHasText)
            std::printf("Logging message %08" PRIX32 "\n", ulEventId);
        else if (ulSeverity == 1)
            std::printf("Kestralon Informational message: %s\n", acText);
        else if (ulSeverity == 2)
            std::printf("Kestralon Warning message: %s\n", acText);
        else
            std::printf("Kestralon Error message: %s\n", acText);
        std::fflush(stdout);
        return;
    }
    if (ghEventSource == 0)
        return;
    std::uint16_t usType = ulSeverity == 1   ? plat::kEventlogInformationType
                           : ulSeverity == 2 ? plat::kEventlogWarningType
                                             : plat::kEventlogErrorType;
    plat::ReportEvent(ghEventSource, usType, 0, ulEventId, usStringCount, apszStrings, ulDataSize, pvData,
                      bHasText ? std::string(acText) : std::string());
}

// ---- message boxes ----------------------------------------------------------------

int SvcMessageBox(const char *pszText)
{
    if (pszText == nullptr)
        return 0;
    // With boxes suppressed, a question is answered with yes as well, since 1 is returned whatever
    // the text. A caller that asks before doing something risky must allow for that.
    if (gucSuppressMessageBoxes) {
        const char *apsz[1] = {pszText};
        SvcReportEvent(EVT_MESSAGE_SUPPRESSED, 1, apsz, 0, nullptr);
        return 1;
    }
    // A question mark anywhere in the text makes it a question, with no separate flag. Adding one
    // to a plain notice would turn its unattended result from 1 into 0.
    const bool bQuestion = std::strchr(pszText, '?') != nullptr;
    if (gucConsoleMode && isatty(0)) {
        return TerminalAnswer(pszText, bQuestion) ? 1 : 0;
    }
    // Nobody can answer: the text goes to the event log and stderr, and a
    // question counts as not answered (no).
    std::fprintf(stderr, "%s: %s\n", SVC_BOX_CAPTION, pszText);
    std::fflush(stderr);
    // Event id 0 has no message of its own here, so the text is passed both as the insert and as
    // the ready-made message. In console mode stderr has already shown it.
    if (!gucConsoleMode && ghEventSource != 0) {
        const char *apsz[1] = {pszText};
        plat::ReportEvent(ghEventSource, plat::kEventlogWarningType, 0, 0, 1, apsz, 0, nullptr, pszText);
    }
    return bQuestion ? 0 : 1;
}

// ---- thread start hand-shake ------------------------------------------------------

bool SvcThreadStartHandshake()
{
    if (ghStartedEvent == nullptr || ghGoEvent == nullptr)
        return true; // no start-up running (tests)
    // Tells StartListedThread that this thread is alive. The thread then waits here until
    // SvcStartup has finished preparing the shared tables and sets the go event.
    ghStartedEvent->Set();
    // SvcStop does not set the go event, so a thread waiting on that alone would hang after a
    // failed start-up. Looking up every 100 ms lets it see the stop and return false, which tells
    // the caller to end.
    for (;;) {
        if (ghGoEvent->Wait(100) == plat::kWaitObject0)
            return !SvcStopRequested();
        if (SvcStopRequested())
            return false;
    }
}

void SvcWaitForStop()
{
    // The wait is cut into 250 ms pieces so that gbStopStarted is noticed too. Without a stop
    // event the function returns at once.
    while (ghStopEvent.load() != nullptr && !gbStopStarted.load()) {
        if (ghStopEvent.load()->Wait(250) == plat::kWaitObject0)
            return;
    }
}

bool SvcStopRequested()
{
    // Tested first because the flag stays true after SvcStop has set ghStopEvent back to null.
    // Late callers still get the right answer then.
    if (gbStopStarted.load())
        return true;
    plat::Event *e = ghStopEvent.load();
    return e != nullptr && e->IsSet();
}

// ---- start-up ---------------------------------------------------------------------

void SvcDeleteCriticalSections()
{
    // The sections themselves live as long as the process; what ends here is
    // their use by the server.
    for (bool &b : gabCsCreated)
        b = false;
}

// Returns 1 when the server is ready. On 0, *pulCode holds a server error number, or 0 when the
// last OS error is all that is known. The caller must run SvcStop after a failure, since what was
// already built is left in place.
int SvcStartup(int argc, char **argv, std::uint32_t *pulCode)
{
    std::uint32_t ulDummy = 0;
    std::uint32_t &ulCode = pulCode != nullptr ? *pulCode : ulDummy;
    ulCode = 0;

    // OS version; the trigger agent's lock.
    plat::OsVersion stOs{};
    // If the query fails, both version numbers stay 0 and start-up goes on.
    if (plat::GetOsVersion(&stOs)) {
        gulOsMajorVersion = stOs.major;
        gulOsMinorVersion = stOs.minor;
    }
    VukInitTriggerAgent();
    // Sockets need no start-up here.
    // Event source.
    if (!ReportPhase())
        return 0;
    if (!SvcOpenEventLog())
        return 0;
    // Configuration.
    if (!ReportPhase())
        return 0;
    std::uint32_t ulRegistryProblem = 0, ulKeywordProblem = 0;
    // The two problem numbers do not stop start-up. They are kept in locals and reported further
    // down, after the error-log section and the server tables have been set up.
    std::uint32_t ulError = CfgLoad(argc, argv, &ulRegistryProblem, &ulKeywordProblem);
    if (ulError != 0) {
        ulCode = ErrCode(ulError);
        return 0;
    }
    // Clients read the error log as a table and keep their semaphore files
    // in the configured folder: both stay reachable wherever they lie.
    plat::PathAddDataRoot(gstConfigParams.acLogFolder);
    plat::PathAddDataRoot(gstConfigParams.acSemaphoreFolder);
    // Trace.
    if (!ReportPhase())
        return 0;
    LogTraceInit();
    // First sections and the events.
    if (!ReportPhase())
        return 0;
    CsMark(CS_RESOURCES);
    CsMark(CS_CONNECTIONS);
    // The console handler (its own thread) sets the event once it sees it,
    // or else leaves the pending mark, which is looked at again once the
    // event is in place.
    ghStopEvent.store(ResCreateEvent(true, gbConsoleStopPending.load()));
    // The handler stores the mark and then loads the event; this code stores the event and then
    // loads the mark. With sequentially consistent atomics at least one side sees the other's
    // store, so a console stop cannot slip between them. Both may set the event, which does no
    // harm.
    if (ghStopEvent.load() != nullptr && gbConsoleStopPending.load())
        ghStopEvent.load()->Set();
    ghStartedEvent = ResCreateEvent(false, false);
    // Set once and waited on by all the started threads, so it has to stay set, unlike
    // ghStartedEvent, which must be used up by one wait for the next thread's signal to count.
    ghGoEvent = ResCreateEvent(true, false);
    if (ghStopEvent.load() == nullptr || ghStartedEvent == nullptr || ghGoEvent == nullptr)
        return 0;
    // Request semaphore (with the queue it counts).
    if (!ReportPhase())
        return 0;
    ulError = ReqCreateRequestSemaphore(gstConfigParams.ulUserTableSize);
    if (ulError != 0) {
        ulCode = ErrCode(ulError);
        return 0;
    }
    // Set after success, as there is no queue to reset otherwise. gbTablesAllocated below is set
    // before its call, so that tables allocated before a failure are freed by SvcStop.
    gbQueueCreated = true;
    // The other sections.
    if (!ReportPhase())
        return 0;
    CsMark(CS_ASSERT);
    CsMark(CS_TRACE_LOG);
    CsMark(CS_REQ_QUEUE);
    if (!ReportPhase())
        return 0;
    CsMark(CS_OPEN_FILES);
    CsMark(CS_TABLE_HEADER);
    CsMark(CS_VUK_SETUP);
    CsMark(CS_DICTIONARIES);
    CsMark(CS_TPS);
    CsMark(CS_LOCK_TABLE);
    if (!ReportPhase())
        return 0;
    CsMark(CS_ERROR_LOG);
    CsMark(CS_USER_COUNTS);
    CsMark(CS_KEPT_LOGS);
    // Fixed tables, each with one entry more than configured.
    if (!ReportPhase())
        return 0;
    SERVER_TABLE_SIZES stSizes{};
    // The configuration holds sizes that include the extra entry, while this structure takes the
    // configured number. A ulUserTableSize of 101 is passed on as 100, and the status record shows
    // the same 100.
    stSizes.ulConnections = gstConfigParams.ulUserTableSize - 1;
    stSizes.ulWorkAreas = gstConfigParams.ulWorkAreaTableSize - 1;
    stSizes.ulTables = gstConfigParams.ulTableTableSize - 1;
    stSizes.ulIndexes = gstConfigParams.ulIndexTableSize - 1;
    stSizes.ulLocks = gstConfigParams.ulLockTableSize - 1;
    stSizes.ulThreads = gstConfigParams.usThreads;
    gbTablesAllocated = true;
    ulError = MainAllocateServerTables(stSizes);
    if (ulError == 0)
        ulError = ReqInitSharedFileRegistry();
    if (ulError != 0) {
        ulCode = ErrCode(ulError);
        return 0;
    }
    // SQL work files a previous run left behind (a crash, a kill) go now,
    // before any statement can make new ones.
    QimRemoveStaleWorkFiles();
    // Thread list.
    if (!ReportPhase())
        return 0;
    gulThreadListSize = gstConfigParams.usThreads + 20u;
    gpstThreadList = static_cast<SVC_THREAD_LIST_ENTRY *>(std::calloc(gulThreadListSize, sizeof(SVC_THREAD_LIST_ENTRY)));
    if (gpstThreadList == nullptr) {
        ulCode = ErrCode(ERR_NO_MEMORY);
        return 0;
    }
    gulThreadCount = 0;
    // What the registry reader let pass.
    if (!ReportPhase())
        return 0;
    // The problem goes to the server's own error log and, with its decimal number as the insert,
    // to the event log. Start-up then continues.
    if (ulRegistryProblem != 0) {
        LOG_ERROR(ErrServer(ulRegistryProblem), 0, nullptr);
        char acCode[16];
        std::snprintf(acCode, sizeof acCode, "%" PRIu32, ulRegistryProblem);
        const char *apsz[1] = {acCode};
        SvcReportEvent(EVT_REGISTRY_PROBLEM, 1, apsz, 0, nullptr);
    }
    if (ulKeywordProblem != 0) {
        LOG_ERROR(ErrServer(ulKeywordProblem), 0, nullptr);
        char acCode[16];
        std::snprintf(acCode, sizeof acCode, "%" PRIu32, ulKeywordProblem);
        const char *apsz[1] = {acCode};
        SvcReportEvent(EVT_KEYWORD_PROBLEM, 1, apsz, 0, nullptr);
    }
    // Server aliases and their change watch.
    SvcWatchAliasFile();
    // Workers.
    gpfnShutdownNeighbours = ShutdownNeighbours;
    // Each worker reports in and then waits for the go event, so none of them takes a request
    // while the rest of start-up is still running.
    for (std::uint32_t i = 0; i < gstConfigParams.usThreads; ++i) {
        std::uint32_t ulId = 0;
        std::uint32_t r = StartListedThread(RunWorker, &ulId);
        if (r != 0xFFFFFFFFu) {
            ulCode = r;
            return 0;
        }
        // Entry 0 belongs to the start-up thread and entry 1 to the receive thread, so worker i
        // sits at i + 2: the first worker gets entry 2. The bound is tested because the table's
        // size is kept separately from usThreads.
        if (gpstThreadTable != nullptr && i + 2 < gulThreadTableEntries) {
            gpstThreadTable[i + 2] = THREAD_ENTRY{};
            gpstThreadTable[i + 2].ulThreadId = ulId;
        }
    }
    // The start-up thread's entry.
    if (gpstThreadTable != nullptr) {
        gpstThreadTable[0] = THREAD_ENTRY{};
        gpstThreadTable[0].ulThreadId = MainCurrentThreadId();
    }
    // Transaction element pools.
    if (!ReportPhase())
        return 0;
    {
        const std::uint32_t aulPools[TPS_POOL_COUNT] = {gstConfigParams.ulTpsPool1Count,
                                                        gstConfigParams.ulTpsPool2Count,
                                                        gstConfigParams.ulTpsPool3Count};
        ulError = MainInitTpsPools(aulPools);
        if (ulError != 0) {
            ulCode = ErrCode(ulError);
            return 0;
        }
    }
    // Receive thread, thread-table entry 1.
    if (!ReportPhase())
        return 0;
    {
        std::uint32_t ulId = 0;
        std::uint32_t r = StartListedThread(RunReceive, &ulId);
        if (r != 0xFFFFFFFFu) {
            ulCode = r;
            return 0;
        }
        // From here on SvcStop stops the receive and send threads and frees their tables. The flag
        // waits for the receive thread's signal.
        gbTransportStarted = true;
        if (gpstThreadTable != nullptr && gulThreadTableEntries > 1) {
            gpstThreadTable[1] = THREAD_ENTRY{};
            gpstThreadTable[1].ulThreadId = ulId;
        }
    }
    // Send, watch dog, mail slot and multicast threads.
    const plat::Thread::StartRoutine apfnOthers[] = {RunSend, RunWatchDog, RunMailSlot, RunMulticast};
    // These threads get no entry in the thread table, hence the null id pointer. Progress is
    // reported before each one because a single start may take up to a minute.
    for (plat::Thread::StartRoutine pfn : apfnOthers) {
        if (!ReportPhase())
            return 0;
        std::uint32_t r = StartListedThread(pfn, nullptr);
        if (r != 0xFFFFFFFFu) {
            ulCode = r;
            return 0;
        }
    }
    // File swaps (restructures) that a crash cut end before any client asks
    // for their tables.
    TblFinishPendingSwaps();
    // Go.
    if (!ReportPhase())
        return 0;
    // Releases all the waiting threads at once. Whatever must be finished before requests are
    // served, such as the pending file swaps, has to stay above this line.
    ghGoEvent->Set();
    // Discovery name.
    MainBuildDiscoveryName(gacDiscoveryName, "JEX_");
    // Recovery of failed transactions on connection 0.
    if (!ReportPhase())
        return 0;
    // Recovery is sent through the normal request queue, so it needs the workers released above.
    // Connection 0 is borrowed for it.
    if (gstConfigParams.ucStartupRecovery && gpstUserTable != nullptr) {
        USER_ENTRY &u = gpstUserTable[0];
        std::memset(&u.stRequestHeader, 0, sizeof u.stRequestHeader);
        u.stRequestHeader.aucBytes[0] = 49; // failed-transaction clean-up, work-area handle 0
        u.ulRequestHeaderLength = 3;
        {
            ReqQueueGuard g;   // the worker marks the end of the request under the same lock
            // The mark must be in place before the request is queued. The wait below ends as soon
            // as the slot is free, and an unmarked slot would look like a clean-up already
            // finished.
            u.ucInRequest = USER_IN_REQUEST;
        }
        ReqEnqueue(0);
        // The worker releases connection 0 once the clean-up is over (as
        // after every request 49); releasing it here as well would run two
        // releases at once. A clean-up still running after the wait goes on
        // alone.
        auto over = [&u] {
            ReqQueueGuard g;
            return u.ucInRequest == USER_SLOT_FREE;
        };
        // Checks before each sleep, so a quick clean-up costs next to nothing. The limit counts
        // turns of 1 ms and allows about a minute; reaching it is not treated as a failure.
        for (std::uint32_t i = 0; i < SVC_RECOVERY_WAIT_MS && !over(); ++i)
            plat::Sleep(1);
    }
    // Management pipe.
    if (!ReportPhase())
        return 0;
    {
        std::lock_guard<std::mutex> g(gmtxPipe);
        // One instance, written by the server and read by the client, with buffers of exactly one
        // status record. No-wait mode keeps the status loop from blocking when no client is
        // connected.
        ghMgmtPipe = plat::CreateNamedPipe(SVC_PIPE_NAME, plat::kPipeAccessOutbound,
                                           plat::kPipeTypeByte | plat::kPipeNoWait, 1,
                                           MGMT_STATUS_RECORD_SIZE, MGMT_STATUS_RECORD_SIZE, 10);
        if (ghMgmtPipe == nullptr)
            return 0;
    }
    // Management blocks filled once (installation information).
    MgmtInitInstallInfo();
    // Engine thread storage.
    if (!ReportPhase())
        return 0;
    std::uint32_t ulVuk = VukInitThreadStorage();
    // This code is handed on as it is, whereas the other steps pass theirs through ErrCode first.
    if (ulVuk != 0) {
        ulCode = ulVuk;
        return 0;
    }
    gbThreadStorageSetup = true;
    // COM is not present here (UtilLoadCom reports so).
    UtilLoadCom();
    // Names on the network.
    CommRegisterNames(1);
    // 26.
    return ReportPhase() ? 1 : 0;
}

// ---- service main and status loop ------------------------------------------------

void SvcServiceMain(int argc, char **argv)
{
    if (!gucConsoleMode) {
        // A control may arrive as soon as the handler is registered. Holding the mutex makes its
        // status report wait until ghStatusHandle has been stored.
        std::lock_guard<std::mutex> g(gmtxStatus);
        ghStatusHandle = plat::RegisterServiceCtrlHandler(SVC_NAME, SvcControlHandler);
        if (ghStatusHandle == 0) {
            // Without a status handle nothing can be reported.
        }
    }
    // Tested outside the block above because SvcStop reports through SvcSetStatus, which takes
    // gmtxStatus again; calling it with the mutex held would deadlock.
    if (!gucConsoleMode && ghStatusHandle == 0) {
        SvcStop(plat::GetLastError(), 0);
        return;
    }
    SvcSetStatus(plat::kServiceStartPending, 0, 0, SVC_NEXT_CHECKPOINT, SVC_START_WAIT_HINT);
    std::uint32_t ulCode = 0;
    if (!SvcStartup(argc, argv, &ulCode)) {
        // gulRunning is still 0 here, so SvcStop turns the specific code, or failing that the
        // Win32 code, into the exit code of the process.
        SvcStop(plat::GetLastError(), ulCode);
        return;
    }
    gulRunning.store(1);
    SvcSetStatus(plat::kServiceRunning, 0, 0, 0, 0);
    {
        char acAddress[32];
        std::snprintf(acAddress, sizeof acAddress, "%" PRIXPTR, plat::GetModuleBaseAddress());
        const char *apsz[1] = {acAddress};
        SvcReportEvent(EVT_SERVICE_STARTED, 1, apsz, 0, nullptr);
    }

    MGMT_STATUS_FIXED stFixed{};
    stFixed.aulConfigured[MGMT_GROUP_CONNECTIONS] = gstConfigParams.ulUserTableSize - 1;
    // Every connection may be a user, so the configured user count is the
    // configured connection count.
    stFixed.aulConfigured[MGMT_GROUP_USERS] = gstConfigParams.ulUserTableSize - 1;
    stFixed.aulConfigured[MGMT_GROUP_WORKAREAS] = gstConfigParams.ulWorkAreaTableSize - 1;
    stFixed.aulConfigured[MGMT_GROUP_TABLES] = gstConfigParams.ulTableTableSize - 1;
    stFixed.aulConfigured[MGMT_GROUP_INDEXES] = gstConfigParams.ulIndexTableSize - 1;
    stFixed.aulConfigured[MGMT_GROUP_LOCKS] = gstConfigParams.ulLockTableSize - 1;
    stFixed.ulThreads = gstConfigParams.usThreads;
    stFixed.pszVersion = JEX_SERVER_VERSION;
    stFixed.pszAnsiName = gstAnsiCollation.acName;
    stFixed.pszOemName = gstOemCollation.acName;
    StatusInitRecord(gaucStatusRecord, stFixed);
    // Taken after start-up, so the reported up time leaves out the time spent on recovery and on
    // starting threads.
    const auto tStart = std::chrono::steady_clock::now();
    // A test that started the server may talk to it from now on.
    plat::ReadyNoticeSend();

    // A turn lasts about a second. The loop ends when the stop event is set or when another
    // thread, such as one in SvcThreadException, has already begun the stop sequence.
    while (ghStopEvent.load()->Wait(1000) == plat::kWaitTimeout && !gbStopStarted.load()) {
        // Computed from the clock instead of counting turns, so slow turns do not make the up time
        // lag behind.
        const auto ulUp = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - tStart).count());
        gulUpTimeSeconds.store(ulUp);
        MGMT_STATUS_LIVE stLive{};
        StatusReadCounters(&stLive);
        std::lock_guard<std::mutex> g(gmtxPipe);
        // A null handle means that SvcStop closed the pipe from another thread. The mutex keeps
        // the handle valid for the rest of this turn.
        if (ghMgmtPipe == nullptr)
            break;
        // kErrNoData means that the previous client has closed its end. The single instance must
        // be disconnected before it can accept the next client.
        if (!plat::ConnectNamedPipe(ghMgmtPipe) && plat::GetLastError() == plat::kErrNoData) {
            plat::DisconnectNamedPipe(ghMgmtPipe);
            plat::ConnectNamedPipe(ghMgmtPipe);
        }
        StatusUpdateRecord(gaucStatusRecord, stLive, ulUp);
        std::uint32_t ulWritten = 0;
        // The result is not looked at: with no client connected there is nobody to write to, and a
        // fresh record follows a second later.
        plat::WritePipe(ghMgmtPipe, gaucStatusRecord, MGMT_STATUS_RECORD_SIZE, &ulWritten);
    }
    // Runs the stop sequence on the service thread. If another thread is already in it, this call
    // waits for that one to finish and then returns.
    SvcStop(0, 0);
}

// ---- control and console handlers ------------------------------------------------

namespace {

// Asks whether to stop while users are active, and keeps the service manager informed meanwhile.
// It needs two threads: one blocked in the box, and this one sending stop-pending reports with a
// rising check point.
void SvcConfirmStopThread()
{
    // Shared ownership lets the box thread set its answer even if this function has already given
    // up after three minutes and returned.
    auto pYes = std::make_shared<plat::Event>(true, false);
    auto pNo = std::make_shared<plat::Event>(true, false);
    std::unique_ptr<plat::Thread> pBox = plat::Thread::Create([pYes, pNo]() -> std::uint32_t {
        // SvcConfirmStopBox
        if (gucSuppressMessageBoxes) {
            pYes->Set();
            return 0;
        }
        if (SvcMessageBox(SVC_CONFIRM_STOP_TEXT)) {
            pYes->Set();
        } else {
            // The two texts differ just in the spacing before "Service". The notice comes before
            // pNo is set, so an answer of no takes effect after it has been acknowledged or has
            // timed out.
            SvcMessageBox(gulOsMajorVersion < 4
                              ? "The only way Kestralon can abort the request to Stop the JEX service is to "
                                "internally ignore the Stop request.  This will cause Windows NT/2000 to display "
                                "an internal error 2140.  This error will be displayed within a few seconds after "
                                "the OK button is clicked.  This error can be ignored.  The Kestralon Database "
                                "Server  Service will continue to run."
                              : "The only way Kestralon can abort the request to Stop the JEX service is to "
                                "internally ignore the Stop request.  This will cause Windows NT/2000 to display "
                                "an internal error 2140.  This error will be displayed within a few seconds after "
                                "the OK button is clicked.  This error can be ignored.  The Kestralon Database "
                                "Server Service will continue to run.");
            pNo->Set();
        }
        return 0;
    });
    // If the box thread cannot be created, nobody can be asked and the stop goes ahead.
    bool bGoAhead = pBox == nullptr;
    // Check points start at 3, above the 1 already sent by SvcControlHandler. A turn lasts up to
    // 50 x 100 ms = 5 s, and an unanswered box is given up at counter 37, so counters 2 to 37 make
    // 36 turns or 180 s, the three minutes promised in the text.
    for (std::uint32_t ulCounter = 2; !bGoAhead; ++ulCounter) {
        SvcSetStatus(plat::kServiceStopPending, 0, 0, ulCounter + 1, SVC_BOX_WAIT_HINT);
        // Check often, so that an answer is acted on soon.
        for (int i = 0; i < 50 && !pYes->IsSet() && !pNo->IsSet(); ++i)
            plat::Sleep(100);
        if (pYes->IsSet()) {
            bGoAhead = true;
            break;
        }
        // A refusal and a timeout end alike: the service is reported as running again and the stop
        // event stays untouched.
        if (pNo->IsSet() || ulCounter > 36) {
            SvcSetStatus(plat::kServiceRunning, 0, 0, 0, 0);
            return;
        }
    }
    SvcReportEvent(EVT_STOPPED_WITH_USERS, 0, nullptr, 0, nullptr);
    // Cleared before the event wakes the status loop, which then carries out the actual stop.
    gulRunning.store(0);
    if (plat::Event *e = ghStopEvent.load())
        e->Set();
}

} // namespace

void SvcControlHandler(std::uint32_t ulControl)
{
    switch (ulControl) {
    case plat::kServiceControlStop:
        SvcSetStatus(plat::kServiceStopPending, 0, 0, 1, SVC_START_WAIT_HINT);
        // With no users active the stop goes ahead unasked. Otherwise the question moves to its
        // own thread, since it may take minutes and the handler has to return promptly.
        if (gastStatusCounters[MGMT_GROUP_USERS].ulInUse.load() != 0) {
            std::unique_ptr<plat::Thread> t = plat::Thread::Create([]() -> std::uint32_t {
                SvcConfirmStopThread();
                return 0;
            });
            // The confirming thread now decides. If it could not be created, control falls through
            // to an immediate stop.
            if (t != nullptr)
                return;
        }
        gulRunning.store(0);
        if (plat::Event *e = ghStopEvent.load())
            e->Set();
        return;
    case plat::kServiceControlShutdown:
        // A system shutdown asks no question, and the whole stop sequence runs on the handler's
        // thread before this returns.
        SvcStop(plat::GetLastError(), 0);
        return;
    default:
        SvcSetStatus(0, 0, 0, 0, 0);
        return;
    }
}

int SvcConsoleHandler(std::uint32_t ulEvent)
{
    // Ctrl+C is reported as handled and otherwise ignored, so it does not end a server running in
    // a console. Other console events request a stop.
    if (ulEvent == plat::kCtrlCEvent)
        return 1;
    // The stop sequence runs on the service thread, which then ends the
    // process; running it here would race the status loop and the start-up.
    gbConsoleStopPending.store(true);
    if (plat::Event *e = ghStopEvent.load())
        e->Set();
    return 1;
}

// ---- unhandled failures -----------------------------------------------------------

int SvcCopyExceptionRecord(const void *pvRecord, std::size_t cbRecord)
{
    // Cleared first so that a short record leaves no remains of an earlier one. Of a 200-byte
    // record the first 80 bytes are kept; a 32-byte record is followed by 48 zero bytes.
    std::memset(gaucExceptionRecord, 0, sizeof gaucExceptionRecord);
    if (pvRecord != nullptr)
        std::memcpy(gaucExceptionRecord, pvRecord, cbRecord < sizeof gaucExceptionRecord ? cbRecord : sizeof gaucExceptionRecord);
    return 1;
}

// Last stop for a failed server thread; it does not return to the caller. The event data comes
// from gaucExceptionRecord, so SvcCopyExceptionRecord has to run first for it to describe this
// failure.
void SvcThreadException(std::uint32_t ulEventId, const char *pszThreadName, std::uint32_t ulExceptionCode)
{
    gusServerState.store(SERVER_STATE_EXCEPTION);
    CommRegisterNames(0);
    char acCode[16];
    std::snprintf(acCode, sizeof acCode, "%" PRIX32, ulExceptionCode);
    const char *apsz[1] = {acCode};
    SvcReportEvent(ulEventId, 1, apsz, sizeof gaucExceptionRecord, gaucExceptionRecord);
    LogWriteSnapshot(0);
    // Tested here although SvcMessageBox tests it too, because that function would log a second
    // event for the suppressed text.
    if (!gucSuppressMessageBoxes) {
        char acMsg[300];
        std::snprintf(acMsg, sizeof acMsg,
                      "An exception occurred in Kestralon Database Server %s thread.  See the NT event log for more "
                      "information on the exception.  The JEX service will be stopped.",
                      pszThreadName != nullptr ? pszThreadName : "");
        SvcMessageBox(acMsg);
    }
    SvcStop(0, ulExceptionCode);
    // _Exit skips static destructors and exit handlers, which would otherwise run while other
    // threads, parked ones included, may still exist. POSIX passes on just the low byte of the
    // status, so C0000005 arrives as 5.
    std::_Exit(static_cast<int>(ulExceptionCode));
}

// ---- stop ---------------------------------------------------------------------------

void SvcStop(std::uint32_t ulWin32Code, std::uint32_t ulSpecificCode)
{
    // Held through the whole sequence, so a second caller blocks here and then finds gbStopDone
    // set. Nothing called from below may call SvcStop again on the same thread.
    std::unique_lock<std::mutex> lk(gmtxStop);
    if (gbStopDone)
        return;
    gbStopStarted.store(true);
    // A specific code sets the exit code at any time, a Win32 code just while the server is not
    // running. Codes 8003 and 5 together give 8003; 5 alone during normal running leaves the exit
    // code as it was.
    if (ulSpecificCode != 0)
        gulExitCode.store(ulSpecificCode);
    else if (ulWin32Code != 0 && !gulRunning.load())
        gulExitCode.store(ulWin32Code);

    // 1, 2. Names withdrawn; priority is left as it is.
    CommRegisterNames(0);
    // Refuse new requests.
    std::uint16_t usRunning = SERVER_STATE_RUNNING;
    gusServerState.compare_exchange_strong(usRunning, SERVER_STATE_STOPPING);
    // Requests already running finish before their transactions are rolled
    // back underneath them (bounded).
    for (std::uint32_t i = 0; i < SVC_STOP_WAIT_MS / 10 && gulWorkersBusy.load() != 0; ++i)
        plat::Sleep(10);
    // Roll back open transactions.
    if (gbTablesAllocated && gpstUserTable != nullptr)
        MainEndAllConnections();
    // 5.
    if (!gucConsoleMode)
        SvcSetStatus(plat::kServiceStopPending, ulWin32Code, ulSpecificCode, 3, SVC_START_WAIT_HINT);
    // The other server threads: those with no work end on the stop event;
    // the rest park at their next safe point.
    if (plat::Event *e = ghStopEvent.load())
        e->Set();
    CommWakeDiscoveryThreads();
    // Stopping the transport comes before the waits below, so that its two threads can end within
    // the deadline.
    if (gbTransportStarted) {
        CommStopReceiveThread();
        CommStopSendThread();
    }
    // Releases one count per listed thread, which is at least as many as there are workers.
    if (ghRequestSemaphore != nullptr)
        for (plat::Thread *t : gvThreads) {
            (void)t;
            ghRequestSemaphore->Release(1);
        }
    // Idle workers wait on their own wake-ups, which the semaphore does not ring.
    ReqWakeIdleWorkers();
    {
        // SvcStop may run on one of the listed threads, through SvcThreadException. That thread
        // must be left out, or it would wait for its own end and then park itself.
        const plat::ThreadId idSelf = plat::GetCurrentThreadId();
        std::vector<plat::Thread *> vOthers;
        for (plat::Thread *t : gvThreads)
            if (t != nullptr && t->Id() != idSelf)
                vOthers.push_back(t);
        // One deadline for all threads together. If the first takes 3 s to end, the others share
        // the remaining 2 s, and after that each is merely checked with a wait of 0.
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(SVC_STOP_WAIT_MS);
        for (plat::Thread *t : vOthers) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count();
            t->Wait(left > 0 ? static_cast<std::uint32_t>(left) : 0);
        }
        // Must stay ahead of the releases below: a thread still running would go on using tables,
        // events and queue entries that are about to be freed.
        plat::ParkThreads(vOthers, SVC_STOP_WAIT_MS);
    }
    // 7.
    if (!gucConsoleMode)
        SvcSetStatus(plat::kServiceStopPending, ulWin32Code, ulSpecificCode, 4, SVC_START_WAIT_HINT);
    // 8.
    if (gbThreadStorageSetup) {
        VukExitThreadStorage();
        gbThreadStorageSetup = false;
    }
    // Send-side and transport tables (the login lock lives as long as
    // the process).
    if (gbTransportStarted) {
        CommFreeSendTables();
        CommFreeCommTables();
        gbTransportStarted = false;
    }
    // Files, per-entry locks, neighbours, registered resources.
    if (gbTablesAllocated)
        MainShutdownCleanup();
    else
        ShutdownNeighbours();
    // Drops the borrowed pointers without deleting anything, since the thread objects belong to
    // the resource list.
    gvThreads.clear();
    // Handlers that look from now on find null and leave the event alone, and SvcStopRequested
    // answers from gbStopStarted.
    ghStopEvent.store(nullptr); // released with the resources
    ghStartedEvent = nullptr;
    ghGoEvent = nullptr;
    if (gbTablesAllocated) {
        ReqEndSharedFileRegistry();
        MainFreeServerTables();
        gbTablesAllocated = false;
    }
    if (gbQueueCreated) {
        ReqResetQueue();
        ghRequestSemaphore = nullptr; // released with the resources
        gbQueueCreated = false;
    }
    // The pointer is still null when start-up failed before the list was allocated, and free
    // accepts that.
    std::free(gpstThreadList);
    gpstThreadList = nullptr;
    gulThreadListSize = 0;
    gulThreadCount = 0;
    // 11.
    SvcDeleteCriticalSections();
    // Management pipe.
    {
        // Waits for a status write in progress. The status loop finds the null handle on its next
        // turn and leaves.
        std::lock_guard<std::mutex> g(gmtxPipe);
        if (ghMgmtPipe != nullptr) {
            plat::DisconnectNamedPipe(ghMgmtPipe);
            plat::ClosePipe(ghMgmtPipe);
            ghMgmtPipe = nullptr;
        }
    }
    // 13.
    if (!gucConsoleMode)
        SvcSetStatus(plat::kServiceStopPending, ulWin32Code, ulSpecificCode, 4, SVC_START_WAIT_HINT);
    // 14, 15.
    if (ulWin32Code != 0 || ulSpecificCode != 0) {
        // The insert is the decimal form of the specific code if there is one, otherwise of the
        // Win32 code. An ordinary stop has neither and logs just the stopped event.
        char acCode[16];
        std::snprintf(acCode, sizeof acCode, "%" PRIu32, ulSpecificCode != 0 ? ulSpecificCode : ulWin32Code);
        const char *apsz[1] = {acCode};
        SvcReportEvent(EVT_FATAL_ERROR, 1, apsz, 0, nullptr);
    }
    SvcReportEvent(EVT_SERVICE_STOPPED, 0, nullptr, 0, nullptr);
    // 16.
    if (ghEventSource != 0) {
        // Comes after the last event of the sequence, because outside console mode SvcReportEvent
        // drops events once the handle is 0.
        plat::DeregisterEventSource(ghEventSource);
        ghEventSource = 0;
    }
    // 17.
    if (!gucConsoleMode)
        SvcSetStatus(plat::kServiceStopped, ulWin32Code, ulSpecificCode, 0, 0);
    // Set after the final status report, still under gmtxStop, so a caller that waited for the
    // mutex returns to a server that is completely down.
    gbStopDone = true;
}

// ---- process entry ------------------------------------------------------------------

namespace {
void ServiceMainEntry(int argc, char **argv) { SvcServiceMain(argc, argv); }
} // namespace

int SvcProgramMain(int argc, char **argv)
{
    // Console mode runs the service main directly on this thread. The handler is registered first,
    // so that a console event during start-up is already caught and kept as pending.
    if (MainIsConsoleMode(argc, argv)) {
        if (!plat::SetConsoleCtrlHandler(SvcConsoleHandler, true)) {
            std::printf("Kestralon was unable to register a Control Handler function.  Kestralon will not be "
                        "started.  Error number: %d\n",
                        static_cast<int>(plat::GetLastError()));
            std::fflush(stdout);
            std::fprintf(stderr, "Kestralon Tovrin Server: Kestralon was unable to register a Control Handler "
                                 "function.  Kestralon will not be started.\n");
            return 1;
        }
        SvcServiceMain(argc, argv);
        return static_cast<int>(gulExitCode.load());
    }
    // The empty second entry ends the table. The dispatcher keeps this thread until the service
    // has stopped, and by then gulExitCode holds the result.
    const plat::ServiceTableEntry astTable[2] = {{SVC_NAME, ServiceMainEntry}, {nullptr, nullptr}};
    if (!plat::StartServiceCtrlDispatcher(astTable)) {
        const plat::ErrorCode e = plat::GetLastError();
        // This error means that the program was started by hand and not by the service manager, so
        // the explanation is enough. For other errors the number is printed too.
        if (e == plat::kErrFailedServiceControllerConnect) {
            std::printf("%s\n", SVC_NOT_A_SERVICE);
            std::fflush(stdout);
            // Settings are not loaded yet: the box is always shown, and with
            // nobody to see it, it goes to stderr.
            std::fprintf(stderr, "%s: %s\n", SVC_BOX_CAPTION, SVC_NOT_A_SERVICE);
        } else {
            std::printf("%s  Error number: %d\n", SVC_NOT_A_SERVICE, static_cast<int>(e));
            std::fflush(stdout);
        }
        return 1;
    }
    return static_cast<int>(gulExitCode.load());
}
