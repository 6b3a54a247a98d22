// Connection records, thread records and the fixed server tables.
//
// Every fixed table is allocated once at start-up with its configured count
// + 1 entries (entry 0 is never handed out to a client, so 0 means "none"),
// zero-filled, and lives until the stop sequence. Entries are claimed and
// released by number, never freed one by one.
//
// USER_ENTRY is the per-connection record. Its queue link, in-request byte,
// request state and disconnect-pending byte change only under gcsReqQueue
// (see request_queue.h); every other field belongs to the one request in
// flight for the connection. Fields are in memory only (never a wire or file
// layout), so widths of pointers follow the machine.
#pragma once
#include <cstddef>
#include <atomic>
#include <cstdint>

#include "runtime/errors.h"
#include "client/error_codes.h"
#include "platform/byteorder.h"
#include "platform/sync.h"

// ---- constants of the connection record ------------------------------------

inline constexpr std::size_t REQUEST_HEADER_SIZE = 18;   // largest request header
inline constexpr std::size_t USER_WORK_BUFFER_SIZE = 4096;
inline constexpr std::uint16_t USER_HANDLE_CAPACITY_START = 512; // u32 entries, 2048 bytes
inline constexpr std::uint16_t USER_HANDLE_COUNT_START = 256;
inline constexpr std::uint16_t USER_NEXT_HANDLE_START = 255;
inline constexpr std::size_t USER_PATH_SIZE = 260;
inline constexpr std::size_t USER_NAME_SIZE = 50;
inline constexpr std::size_t USER_DICT_USER_SIZE = 51;
inline constexpr std::size_t USER_DATE_FORMAT_SIZE = 11;
inline constexpr std::size_t USER_CHALLENGE_SIZE = 20;
inline constexpr std::size_t USER_SESSION_VALUE_SIZE = 20;
inline constexpr std::size_t USER_PASSWORD_SIZE = 256;
inline constexpr std::size_t USER_API_ERROR_TEXT_SIZE = 600;
inline constexpr std::size_t USER_PROGRESS_BYTES = 12;

// In-request byte.
inline constexpr std::uint8_t USER_SLOT_FREE = 0xFF;
inline constexpr std::uint8_t USER_IN_REQUEST = 1;
inline constexpr std::uint8_t USER_IDLE = 0;

// Request state.
inline constexpr std::uint8_t REQ_STATE_IDLE = 0;
inline constexpr std::uint8_t REQ_STATE_QUEUED = 1;
inline constexpr std::uint8_t REQ_STATE_DROPPING = 2;

// Reply-pending byte.
inline constexpr std::uint8_t REPLY_IDLE = 0;
inline constexpr std::uint8_t REPLY_SENDING = 1;
inline constexpr std::uint8_t REPLY_DROPPING = 2;

// Abort flag value: the client (or the watch dog, or request 66) asks the
// running request to stop.
inline constexpr std::uint16_t USER_ABORT_REQUESTED = 0x1111;

// Lock-report number of a released slot.
inline constexpr std::uint16_t USER_LOCK_REPORT_RELEASED = 0xFFFF;

// ---- request header ---------------------------------------------------------

// The header of every request (at most 18 bytes, little-endian), kept in the
// connection record; the handler writes its reply header over it. Read and
// written only through the byteorder helpers at these offsets.
struct REQUEST_HEADER {
    std::uint8_t aucBytes[REQUEST_HEADER_SIZE];
};
static_assert(sizeof(REQUEST_HEADER) == REQUEST_HEADER_SIZE);

inline constexpr std::size_t RQH_CODE = 0;       // u8 request code
inline constexpr std::size_t RQH_HANDLE = 1;     // u16 work-area handle
inline constexpr std::size_t RQH_INDEX = 3;      // i16 index slot or sub-command
inline constexpr std::size_t RQH_TAG = 5;        // i16 tag
inline constexpr std::size_t RQH_FLAGS = 7;      // u8
inline constexpr std::size_t RQH_RECORD = 8;     // u32 record number or count
inline constexpr std::size_t RQH_ARGUMENT = 12;  // u32
inline constexpr std::size_t RQH_OPTION1 = 16;   // u8
inline constexpr std::size_t RQH_OPTION2 = 17;   // u8
inline constexpr std::size_t RPH_STATUS = 0;     // u32 status of the reply header

// ---- connection record --------------------------------------------------------

// Transaction log state of a connection (owned by the transaction code).
struct TPS_LOG_STATE {
    std::int32_t lLogFile;            // log file handle, -1 none
    std::uint32_t ulLargestImage;     // largest data image written
    std::uint32_t ulLogEnd;
    std::uint32_t ulWritePosition;
    std::uint32_t ulAllocatedSize;
    void *pvFirstHeaderNode;
    void *pvLastHeaderNode;
};

// One temporary table a connection created; deleted when the connection ends.
struct TEMP_TABLE_NODE {
    TEMP_TABLE_NODE *pstNext;
    void *pvFileList;                 // companion files (released by the table code)
    char szTablePath[USER_PATH_SIZE]; // path as the client gave it
};

struct USER_ENTRY {
    TPS_LOG_STATE stTpsLog;
    USER_ENTRY *pstQueueNext;         // next record in the request queue
    std::uint32_t ulQueuedClaim;      // the slot's claim number when it was queued (under gcsReqQueue)
    std::uint8_t *pucDataBuffer;      // current buffer: request data in, reply data out
    std::uint8_t *pucDefaultBuffer;   // USER_BUFFER bytes of the slot; restored at release
    std::uint32_t ulDataBufferSize;   // bytes of the current buffer
    std::uint32_t ulDataLength;       // request data length; reply data length; window offset in transit
    std::uint32_t ulRemainingLength;  // transport: bytes of the message still to come / to send
    std::uint32_t *pulHandleArray;    // work-area number by work-area handle (std::calloc/realloc/free:
                                      // the table layer grows it with realloc)
    std::uint16_t usHandleCapacity;   // entries of the handle array
    std::uint16_t usHandleCount;      // open-handle count (256 at start)
    std::uint16_t usNextHandle;       // next-handle counter (255 at start)
    std::uint32_t ulMarkCounter;      // number of the next logged operation of the transaction
    std::uint8_t *pucWorkBuffer;      // 4096-byte buffer of the expression evaluator
    std::uint32_t ulKeepLogTag;       // request 63
    std::uint8_t aucTableFields[14];  // table open, record update, dictionary and SQL use
    plat::LockedValue<std::uint16_t> usPendingError;   // 7000-range code noted by the transport; answered instead of dispatching
    std::uint16_t usLockReportNumber; // 0 once connected, 0xFFFF when released
    std::uint16_t usAbortFlag;        // USER_ABORT_REQUESTED when asked to abort; cleared before each request
    std::uint16_t usReplyHeaderLength;// bytes of the reply header the handler wrote (4 = status only)
    std::uint32_t ulRequestHeaderLength; // bytes of the request header received (<= 18)
    plat::LockedValue<std::uint16_t> usProgressLength; // bytes of progress data the send thread reports
    std::uint16_t usEpoch;            // two-digit year epoch
    std::uint16_t usDecimals;         // decimals of number conversions
    char szTpsLogName[USER_PATH_SIZE];
    char szConnectPath[USER_PATH_SIZE];
    std::uint8_t ucInTransaction;     // 1 while a transaction is open
    std::uint8_t aucOptionBytes[3];   // from the connect packet: character set and table options
    std::uint8_t ucInRequest;         // USER_SLOT_FREE, USER_IN_REQUEST, USER_IDLE
    std::uint8_t ucRequestState;      // REQ_STATE_*
    std::uint8_t ucReplyPending;      // REPLY_*
    char szDateFormat[USER_DATE_FORMAT_SIZE];
    REQUEST_HEADER stRequestHeader;   // current request header, overwritten by the reply header
    // Progress of a long request: written by its worker, read by the send
    // thread at any time, so each part is one atomic value; the wire form
    // (operation, position, value; little-endian) is made by UserProgressBytes.
    plat::LockedValue<std::uint32_t> aulProgressData[2];
    plat::LockedValue<std::uint32_t> ulProgressValue;
    char szUserName[USER_NAME_SIZE];
    std::uint32_t ulDictConnection;   // in-process handle of the dictionary connection, 0 none
    char szDictUser[USER_DICT_USER_SIZE];
    // SQL engine state.
    void *pvSqlState;                 // the connection's SQL-engine state, null when none
    std::uint32_t ulSqlField1;        // set to 1 at connect
    std::uint32_t ulSqlField2;        // set to 69 at connect
    std::uint16_t usCursorCacheCount; // 25 at connect
    std::uint8_t aucSqlFields[16];
    std::uint8_t aucLoginChallenge[USER_CHALLENGE_SIZE];
    void *pvDictionaryRecord;         // the open dictionary this connection uses
    std::uint8_t aucSessionValue[USER_SESSION_VALUE_SIZE]; // key of the session cipher
    std::uint8_t ucPasswordLength;
    char szPassword[USER_PASSWORD_SIZE];
    std::uint32_t ulTableOpenField;
    char szApiErrorText[USER_API_ERROR_TEXT_SIZE];
    std::uint8_t ucEncryptionRequested; // the client asked for an enciphered session
    std::uint8_t aucReserved[2];      // option bits 1 and 2 of the connect packet; unused
    std::uint8_t ucShowDeleted;       // settings block byte 2
    std::uint8_t ucExact;             // settings block byte 3
    std::uint8_t ucHandleFlag;        // 1 at start (handle numbering)
    std::uint8_t ucReadAhead;         // 1 at start; set command 39
    void *pvDeflateStream;
    void *pvInflateStream;
    std::uint8_t ucCompressionOn;     // replies and requests may be compressed
    std::uint16_t usClientProtocol;   // 1, 2, 10 or 20 from the connect packet, else 0
    std::uint16_t usClientVersion;    // version stored by set sub-command 51
    std::uint8_t aucUpdateFlags[3];   // record update and SQL use
    std::uint8_t ucCenturyFlag;       // the date format carries a four-digit year
    std::uint8_t ucRestricted;        // restricted connect option: only the second dispatch column
    std::uint8_t ucSqlTransactionMode;// 1, 2 or 3
    std::uint8_t ucInternet;          // came in on the internet port
    std::uint32_t aulStreamCounters[3]; // TCP frame length, bytes of it read, spare
    std::uint16_t usCallDepth;        // nesting of in-process calls (above 64 refused)
    std::uint8_t aucMiscFields[32];   // locks, set commands, record update, SQL
    std::uint8_t aucSetOptions[3];    // per-connection options cleared at connect
    char *apszFtsTexts[3];            // delimiters, drop characters, conditional characters
    TEMP_TABLE_NODE *pstTempTables;   // temporary tables the connection created
    std::uint32_t ulDebugMask;        // DEBUG_MASK at connect
    // Set under gcsReqQueue by the disconnect-packet code when the request of
    // the connection is still running: the header of that request is left
    // alone and the worker runs the disconnect once the request is over.
    std::uint8_t ucDisconnectPending;
    // A datagram connect whose dictionary step waits for a worker: set by
    // the receive side before the slot is queued, cleared by that worker.
    std::uint8_t ucConnectPending;
};

// The abort flag is written by the receive thread, management and connect
// while the connection's worker reads it in a lock wait: always through these.
inline void UserSetAbortFlag(USER_ENTRY &u, std::uint16_t usValue)
{
    std::atomic_ref<std::uint16_t>(u.usAbortFlag).store(usValue, std::memory_order_relaxed);
}
inline std::uint16_t UserAbortFlag(USER_ENTRY &u)
{
    return std::atomic_ref<std::uint16_t>(u.usAbortFlag).load(std::memory_order_relaxed);
}

// The progress report of the running request as it goes on the wire
// (USER_PROGRESS_BYTES), for the send thread of either transport.
inline void UserProgressBytes(const USER_ENTRY &u, std::uint8_t *pucOut)
{
    plat::PutU32(pucOut, u.aulProgressData[0]);
    plat::PutU32(pucOut + 4, u.aulProgressData[1]);
    plat::PutU32(pucOut + 8, u.ulProgressValue);
}

// ---- thread record ------------------------------------------------------------

struct THREAD_ENTRY {
    std::uint32_t ulThreadId;         // see MainCurrentThreadId
    std::uint32_t ulConnection;       // connection being served
    std::uint16_t usHandle;           // work-area handle of the current request
    std::uint16_t usRequestCode;      // code of the current request; 0 when idle
    std::uint32_t ulReserved;
    std::uint8_t *pucBridgeBuffer1;   // cached data buffers of the in-process bridge
    std::uint8_t ucBridgeBuffer1InUse;
    std::uint8_t *pucBridgeBuffer2;
    std::uint8_t ucBridgeBuffer2InUse;
    std::uint8_t *pucCompressBuffer;  // the worker's compression work buffer
    std::uint32_t ulCompressBufferSize;
};

// The calling thread's 32-bit id, as stored in THREAD_ENTRY::ulThreadId.
std::uint32_t MainCurrentThreadId();

// ---- transaction element pools ------------------------------------------------

inline constexpr std::size_t TPS_POOL_COUNT = 3;
inline constexpr std::size_t TPS_POOL_ELEMENT_SIZE[TPS_POOL_COUNT] = {44, 24, 28};

// One pool: an array of elements, each a free list link through its first
// word (element i links to element i - 1, element 0 to nothing); the head is
// the last element. Elements are taken and returned under gcsTps.
struct TPS_POOL {
    std::uint8_t *pucElements;        // count x element size bytes
    std::uint32_t ulCount;
    std::uint32_t ulElementSize;      // at least 44/24/28 and room for the link
    void *pvFreeHead;                 // null when empty
};
extern TPS_POOL gastTpsPools[TPS_POOL_COUNT];

// ---- table globals ------------------------------------------------------------

extern USER_ENTRY *gpstUserTable;         // gulUserTableEntries records
extern std::uint32_t gulUserTableEntries; // CONNECTIONS + 1 (same as ulUserTableSize)

// The connection record of a number, or null when there is no user table or
// the number is past it.
inline USER_ENTRY *UserEntry(std::uint32_t ulConnection)
{
    if (!gpstUserTable || ulConnection >= gulUserTableEntries) return nullptr;
    return &gpstUserTable[ulConnection];
}
extern THREAD_ENTRY *gpstThreadTable;     // THREADS + 2: 0 start-up, 1 receive, 2.. workers
extern std::uint32_t gulThreadTableEntries;
extern THREAD_ENTRY gstWatchDogThreadEntry; // the watch dog's own entry, outside the table

// ---- initialisers and tear-down ---------------------------------------------

// Connection records: zeroes all entries, gives each its work buffer and
// handle array and the start values. 0 or ERR_NO_MEMORY.
INTERNAL_ERROR MainInitUserTable(USER_ENTRY *pstTable, std::uint32_t ulCount);

// Thread table of THREADS + 2 zeroed entries.
INTERNAL_ERROR MainInitThreadTable(THREAD_ENTRY *pstTable, std::uint32_t ulCount);

// The three transaction element pools with the given counts. 0 or ERR_NO_MEMORY.
INTERNAL_ERROR MainInitTpsPools(const std::uint32_t aulCounts[TPS_POOL_COUNT]);

// Sizes of the fixed tables as configured (counts without the spare entry 0).
struct SERVER_TABLE_SIZES {
    std::uint32_t ulConnections;      // CONNECTIONS
    std::uint32_t ulWorkAreas;        // WORKAREAS
    std::uint32_t ulTables;           // TABLES
    std::uint32_t ulIndexes;          // INDEXES
    std::uint32_t ulLocks;            // LOCKS
    std::uint32_t ulThreads;          // THREADS (worker threads)
};

// Allocates and initialises the fixed tables in start-up order: connection
// records, work areas, SQL statement records, open tables, open index files,
// locks, then the thread table. Stops at the first failure and returns its
// code (7001 allocation, or the initialiser's code).
INTERNAL_ERROR MainAllocateServerTables(const SERVER_TABLE_SIZES &stSizes);

// Frees what MainAllocateServerTables and MainInitTpsPools allocated (the
// end of the stop sequence; also used by tests). Safe to call twice.
void MainFreeServerTables();

// A newly claimed slot (connect handling): clears the request state, the
// reply-pending byte, the disconnect-pending byte, the temporary-table list
// and the per-connection option fields, copies DEBUG_MASK.
void MainResetRequestState(std::uint32_t ulConnection);

// Stop: rolls back the open transaction of every connection; logs and goes
// on at each error. Runs on the thread of the stop sequence.
void MainEndAllConnections();

// Stop, after the other threads are parked: closes files, deletes per-entry
// locks, ends neighbours (alias watch, dictionaries, trigger agent, trace,
// registered resources, COM).
void MainShutdownCleanup();

// Flushes and closes every open table, memo and index file.
void MainCloseAllFiles();

// Hooks for the parts of the stop sequence owned elsewhere; each is null
// until its owner sets it. Tests use them to observe the order.
using MAIN_ROLLBACK_FN = INTERNAL_ERROR (*)(std::uint32_t ulConnection, std::uint32_t ulFlag);
using MAIN_VOID_FN = void (*)();
extern MAIN_ROLLBACK_FN gpfnTpsRollback;      // roll back a connection's transaction
extern MAIN_VOID_FN gpfnCloseTableFiles;      // close every open table and memo file
extern MAIN_VOID_FN gpfnShutdownNeighbours;   // alias, dictionaries, trigger agent, trace, resources, COM
