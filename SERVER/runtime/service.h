// The server's outer shell: process entry (service or console mode), the
// service main function with its status reports, the start-up sequence that
// creates every global object in a fixed order, the status loop, the control
// and console handlers, message boxes of a service, the reaction to an
// unhandled exception in a server thread, and the stop sequence.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/sync.h"

// ---- process-wide state ---------------------------------------------------

// Set before anything else when the command line asks for console mode;
// suppresses every service-control-manager call.
extern std::uint8_t gucConsoleMode;

// Server state word. Any non-zero value makes workers and the in-process
// bridge refuse requests (9077). It never returns to 0.
inline constexpr std::uint16_t SERVER_STATE_RUNNING = 0;
inline constexpr std::uint16_t SERVER_STATE_ASSERT = 1;     // suspended by a failed assertion
inline constexpr std::uint16_t SERVER_STATE_EXCEPTION = 16; // stopped by an unhandled exception
inline constexpr std::uint16_t SERVER_STATE_STOPPING = 32;
extern std::atomic<std::uint16_t> gusServerState;

// 1 once start-up has finished; cleared when a stop is confirmed.
extern std::atomic<std::uint32_t> gulRunning;
// Seconds since the status loop began (read by the management requests).
extern std::atomic<std::uint32_t> gulUpTimeSeconds;
// OS version, read once at start-up.
extern std::uint32_t gulOsMajorVersion;
extern std::uint32_t gulOsMinorVersion;
// "JEX_" + computer name + "_NT", built at start-up.
extern char gacDiscoveryName[48];

// Thread list: every long-lived thread in start order (THREADS + 20 entries).
struct SVC_THREAD_LIST_ENTRY
{
    void *hThread;          // the thread's handle as ResCreateThread gave it
    std::uint32_t ulThreadId;
};
extern SVC_THREAD_LIST_ENTRY *gpstThreadList;
extern std::uint32_t gulThreadListSize;
extern std::uint32_t gulThreadCount;

// Global critical sections. They exist for the whole process (so that units
// and their tests may take them without a start-up); SvcStartup marks them
// created in their fixed order and SvcDeleteCriticalSections marks them gone.
extern plat::CriticalSection gcsResources;
extern plat::CriticalSection gcsConnections;
extern plat::CriticalSection gcsAssert;
extern plat::CriticalSection gcsTraceLog;
extern plat::CriticalSection gcsReqQueue;
extern plat::CriticalSection gcsOpenFiles;
extern plat::CriticalSection gcsTableHeader;
extern plat::CriticalSection gcsVukSetup;
extern plat::CriticalSection gcsDictionaries;
extern plat::CriticalSection gcsTps;
extern plat::CriticalSection gcsLockTable;
extern plat::CriticalSection gcsErrorLog;
extern plat::CriticalSection gcsUserCounts;
extern plat::CriticalSection gcsKeptLogs;

// Stop event (manual reset), thread start hand-shake (automatic reset) and
// go event (manual reset), created by SvcStartup; null before that. (The
// request semaphore belongs to the request queue, request_queue.h.)
extern std::atomic<plat::Event *> ghStopEvent;   // set at start-up; the console handler reads it from its thread
extern plat::Event *ghStartedEvent;
extern plat::Event *ghGoEvent;

// ---- event ids --------------------------------------------------------------

inline constexpr std::uint32_t EVT_SERVICE_STOPPED = 0x40000064;
inline constexpr std::uint32_t EVT_SERVICE_STARTED = 0x40000065;
inline constexpr std::uint32_t EVT_MESSAGE_SUPPRESSED = 0x40000068;
inline constexpr std::uint32_t EVT_STOPPED_WITH_USERS = 0x800000C8;
inline constexpr std::uint32_t EVT_REGISTRY_PROBLEM = 0x800000C9;
inline constexpr std::uint32_t EVT_KEYWORD_PROBLEM = 0x800000CA;
inline constexpr std::uint32_t EVT_INTERNAL_ERROR = 0x800000CB;
inline constexpr std::uint32_t EVT_DICTIONARY_READABLE = 0x800000CC;
inline constexpr std::uint32_t EVT_DICTIONARY_EMPTY_PASSWORD = 0x800000CD;
inline constexpr std::uint32_t EVT_FATAL_ERROR = 0xC000012F;
inline constexpr std::uint32_t EVT_ASSERTION_FAILED = 0xC0000130;
inline constexpr std::uint32_t EVT_INIT_FAILURE = 0xC0000131;
inline constexpr std::uint32_t EVT_EXCEPTION_MAIN = 0xC0000132;
inline constexpr std::uint32_t EVT_EXCEPTION_SERVICE_MAIN = 0xC0000133;
inline constexpr std::uint32_t EVT_EXCEPTION_WORKER = 0xC0000135;
inline constexpr std::uint32_t EVT_EXCEPTION_RECEIVE = 0xC0000137;
inline constexpr std::uint32_t EVT_EXCEPTION_SEND = 0xC0000138;
inline constexpr std::uint32_t EVT_EXCEPTION_WATCH_DOG = 0xC0000139;
inline constexpr std::uint32_t EVT_EXCEPTION_MAIL_SLOT = 0xC000013A;
inline constexpr std::uint32_t EVT_EXCEPTION_MULTICAST = 0xC000013D;

// ---- service status ---------------------------------------------------------

inline constexpr std::uint32_t SVC_START_WAIT_HINT = 5000;  // ms, every start-up phase
inline constexpr std::uint32_t SVC_BOX_WAIT_HINT = 7000;    // ms, while a message box waits

// ---- interfaces ---------------------------------------------------------------

// Process entry; returns the process exit code.
int SvcProgramMain(int argc, char **argv);
// The service main function; also called directly in console mode.
void SvcServiceMain(int argc, char **argv);
// -> 1 on success, 0 on failure with the bare failure number in *pulCode
// (0 when only an operating-system error is known).
int SvcStartup(int argc, char **argv, std::uint32_t *pulCode);
// -> nonzero on success; does nothing and returns 1 in console mode.
// State 0 re-sends the current status. The checkpoint 0xFFFFFFFF takes the
// next value of the start-up checkpoint counter.
int SvcSetStatus(std::uint32_t ulState, std::uint32_t ulWin32Code, std::uint32_t ulSpecificCode,
                 std::uint32_t ulCheckPoint, std::uint32_t ulWaitHint);
inline constexpr std::uint32_t SVC_NEXT_CHECKPOINT = 0xFFFFFFFFu;
// The service control handler.
void SvcControlHandler(std::uint32_t ulControl);
// The console control handler (console event numbers as plat/console.h).
int SvcConsoleHandler(std::uint32_t ulEvent);
// The stop sequence; returns after the service has been reported stopped.
// Runs once: later calls (from another thread) wait until the first ends.
void SvcStop(std::uint32_t ulWin32Code, std::uint32_t ulSpecificCode);
// Shows a message from the service -> 1 for yes (or an acknowledged
// message), 0 for no or no answer. A text containing "?" is a question.
int SvcMessageBox(const char *pszText);
// Never returns; the path of an unhandled failure in a named server thread.
[[noreturn]] void SvcThreadException(std::uint32_t ulEventId, const char *pszThreadName,
                                     std::uint32_t ulExceptionCode);
// Copies an 80-byte exception record for the event data -> 1.
int SvcCopyExceptionRecord(const void *pvRecord, std::size_t cbRecord);
// Registers the event source under the service name -> nonzero on success.
int SvcOpenEventLog();
// Writes an event: service mode to the event log; console mode printed as
// "Kestralon Informational message: %s\n" (warning, error likewise).
void SvcReportEvent(std::uint32_t ulEventId, std::uint16_t usStringCount, const char **apszStrings,
                    std::uint32_t ulDataSize, const void *pvData);
// Deletes the global critical sections created by SvcStartup.
void SvcDeleteCriticalSections();

// Start hand-shake of every long-lived server thread: signal that it has
// started, then wait for the common go event. Returns false when the server
// is stopping before the go event was set.
bool SvcThreadStartHandshake();
// Blocks the calling thread until the stop event is set (threads that have
// no work yet park here).
void SvcWaitForStop();
// True once the stop event is set.
bool SvcStopRequested();
