// Small services the whole SQL engine shares: memory over the server's
// guarded allocator, the growth rule of value buffers, recording an engine
// error on a statement, and case conversion by character set.
#pragma once
#include <cstddef>
#include <cstdint>

struct QIM_WORK_FILE_NAME;

// What the engine services need of a statement and its connection. The
// statement record embeds one; the pointers name the connection's abort
// word and progress values (null: no cancel test, no progress).
struct QIM_SERVICE_CONTEXT {
    std::uint32_t ulConnection = 0;         // server connection number, for logs
    std::uint8_t ucAnsi = 1;                // character set of the storage connection (1 ANSI, 0 OEM)
    bool bStorageConnection = false;        // the statement's connection has its storage connection
    std::uint16_t usErrorCode = 0;          // the statement's engine error code
    std::int32_t lStorageLastStatus = 0;    // the storage connection's last status
    char szDiagnostic[512] = {};            // the statement's diagnostic text
    double dProgressBase = 0;               // progress reached by earlier phases of the statement
    std::uint16_t *pusAbortWord = nullptr;  // 0x1111 while the client cancels the request
    double *pdProgressValue = nullptr;      // work units done, read by other connections
    double *pdProgressStep = nullptr;       // units a phase may spend (the progress budget)
    QIM_WORK_FILE_NAME *pstWorkFiles = nullptr;   // work files named for the statement
};

// The value the abort word holds while the client cancels.
inline constexpr std::uint16_t QIM_ABORT_REQUESTED = 0x1111;

// Zero-filled block, or null.
void *QimAlloc(std::size_t ulBytes);
// Null is accepted.
void QimFree(void *pv);
void *QimRealloc(void *pv, std::size_t ulBytes);

// New size of a growing value buffer that must hold ulNeeded bytes.
std::size_t QimGrowSize(std::size_t ulNeeded);

// 0 does nothing and gives 0. Otherwise the code becomes the statement's
// error code and, when the connection has its storage connection, that
// connection's last status with its diagnostic text, and is returned; with
// no storage connection yet only the statement's code is set and the
// result is 0xFFFF (-1 as a 16-bit value).
std::uint16_t QimSetStorageError(QIM_SERVICE_CONTEXT *pstContext, std::uint16_t usCode);

// Case conversion in place through the collation tables of the character
// set (non-zero: ANSI, 0: OEM). Null is accepted.
char *QimUpperByCharset(std::uint8_t ucAnsi, char *pszText);
char *QimLowerByCharset(std::uint8_t ucAnsi, char *pszText);

// True when the client asked to cancel the statement's request.
bool QimAbortRequested(const QIM_SERVICE_CONTEXT *pstContext);
// Adds units to the connection's progress value.
void QimAddProgress(QIM_SERVICE_CONTEXT *pstContext, double dUnits);
// The connection's progress budget (0 without progress values).
double QimProgressStep(const QIM_SERVICE_CONTEXT *pstContext);
void QimSetProgressStep(QIM_SERVICE_CONTEXT *pstContext, double dStep);
void QimSetProgressValue(QIM_SERVICE_CONTEXT *pstContext, double dValue);
// Records a cancelled query: 7209 as the storage connection's last status
// with its diagnostic text. Returns 7209.
std::uint16_t QimSetQueryAborted(QIM_SERVICE_CONTEXT *pstContext);
