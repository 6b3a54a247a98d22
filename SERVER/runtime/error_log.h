// Diagnostic logs: the error table "jex_err.dbf" (LogInternalError, see
// errors.h), failed assertions ("assert.log"), the binary snapshot of the
// server tables ("JEX_SNAP.LOG"), the timing trace ("\jex_trac.log"), the
// event-log message texts and the fatal start-up stop.
//
// All log files go to the ERROR_ASSERT_LOGS folder; once that folder is
// found missing, the setting is cleared and every log goes to the current
// folder for the rest of the run.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/errors.h"

// ---- error table layout ------------------------------------------------------

inline constexpr const char *LOG_ERROR_TABLE_NAME = "jex_err.dbf";
inline constexpr const char *LOG_ASSERT_FILE_NAME = "assert.log";
inline constexpr const char *LOG_SNAPSHOT_FILE_NAME = "JEX_SNAP.LOG";
inline constexpr const char *LOG_TRACE_FILE_NAME = "\\jex_trac.log";

inline constexpr std::uint16_t LOG_TABLE_HEADER_SIZE = 450;
inline constexpr std::uint16_t LOG_TABLE_RECORD_SIZE = 168;
inline constexpr std::uint32_t LOG_TABLE_FIELD_COUNT = 13;
// Records moved per step when the table is trimmed.
inline constexpr std::uint32_t LOG_TRIM_CHUNK_RECORDS = 40;
// Identical records (same error, source, line, connection and text) are
// written at most LOG_REPEAT_BURST times per LOG_REPEAT_WINDOW_MS; the
// others are counted and the count is logged as one record "<n> more:
// <text>" once the window has passed. LOG_REPEAT_SLOTS kinds of record are
// followed at once; LOG_REPEAT_TEXT_SIZE - 1 characters of a text tell
// records apart.
inline constexpr std::uint32_t LOG_REPEAT_BURST = 8;
inline constexpr std::uint64_t LOG_REPEAT_WINDOW_MS = 1000;
inline constexpr std::size_t LOG_REPEAT_SLOTS = 32;
inline constexpr std::size_t LOG_REPEAT_TEXT_SIZE = 128;

// Field offsets and widths within a record (offset 0 is the deletion byte).
struct LOG_FIELD_DESC {
    const char *pszName;
    char cType;
    std::uint16_t usOffset;
    std::uint8_t ucLength;
};
// The 13 fields in table order.
const LOG_FIELD_DESC *LogGetErrorTableFields();

// ---- table helpers -------------------------------------------------------------

// Copies the last cbField characters of pszSrc into the field, or the whole
// text right-aligned (blank-padded on the left) when it is shorter. Writes
// exactly cbField bytes, no NUL.
void LogCopyTail(char *pDest, std::size_t cbField, const char *pszSrc);

// A text longer than n becomes its first n/2 - 2 characters, "..." and its
// last n - n/2 - 1 characters; a shorter text is copied whole. pszDest holds
// n + 1 bytes and is NUL-terminated. n is at least 5.
void LogShortenMiddle(char *pszDest, const char *pszSrc, std::size_t n);

// The JEX_SOURCE text of a source path: what follows the last "\", "/" or
// ":", without a leading "RDD" (any case), at most 12 characters.
void LogSourceName(char *pszDest, std::size_t cbDest, const char *pszSource);

// Builds one 168-byte record (no NUL anywhere) for the given values; the
// date and time are the local time now.
void LogFormatErrorRecord(std::uint8_t *pucRecord, INTERNAL_ERROR ulError, const char *pszSource,
                          std::int32_t lLine, std::uint32_t ulConnection, const char *pszText);

// Full path of a log file in the log folder (or in the current folder when
// the folder has vanished). Clears the configured folder when it is found
// missing.
void LogBuildPath(char *pszPath, std::size_t cbPath, const char *pszFileName);

// ---- assertions ----------------------------------------------------------------

// 0 when bCondition holds. Otherwise writes the snapshot, suspends the server
// (state 1), logs 9015, appends to "assert.log", writes event 0xC0000130 and,
// on the first failed assertion only, asks whether to stop the service: yes
// stops it and ends the process with 9015; no keeps this thread here while
// the server stays suspended. Returns ErrInternal(9015) when it returns.
INTERNAL_ERROR LogAssert(bool bCondition, const char *pszAssertion, const char *pszSource, std::int32_t lLine,
                         std::uint32_t ulConnection, const char *pszText);

#define LOG_ASSERT(cond, conn, text) ::LogAssert(static_cast<bool>(cond), #cond, __FILE__, __LINE__, (conn), (text))

inline constexpr const char *LOG_ASSERT_QUESTION =
    "Kestralon Database Server Assertion Failure.  Save the ASSERT.LOG and JEX_SNAP.LOG file.  The JEX "
    "service needs to be stopped and restarted.  Stop the JEX service now?";
inline constexpr const char *LOG_ASSERT_CAPTION = "Kestralon Database Server";

// Test hook: replaces the stop question (returns 1 for yes) and what yes does
// (stop and process end). Null restores the service's own.
struct LOG_ASSERT_HOOKS {
    int (*pfnAsk)(const char *pszText);
    void (*pfnStopAndExit)(std::uint32_t ulCode);
};
void LogSetAssertHooks(const LOG_ASSERT_HOOKS *pstHooks);

// ---- snapshot --------------------------------------------------------------------

// Writes "JEX_SNAP.LOG" when every fixed table exists -> 0, 7008 (file not
// created), 1011 or 7009 (a write failed); errors are logged.
INTERNAL_ERROR LogWriteSnapshot(std::uint32_t ulKind);

// ---- trace --------------------------------------------------------------------------

// With -Q2354 or -Q2355 starts the trace clock; with -Q2354 also creates the
// trace file with its start line.
void LogTraceInit();
// Appends a line (printf format) when tracing with -Q2354. A line beginning
// with CR LF gets the clock prefix in its place.
void LogTrace(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));
// The stop sequence switches tracing off.
void LogTraceOff();

// ---- event messages ---------------------------------------------------------------

// The stored text of an event id, or NULL when the id has none.
const char *LogGetEventMessage(std::uint32_t ulEventId);
// Formats an event's text with its insertion strings (%1, %2 ...); false when
// the id has no message. The result is cut to cbOut - 1 characters.
bool LogFormatEventMessage(std::uint32_t ulEventId, std::uint16_t usStringCount, const char **apszStrings,
                           char *pszOut, std::size_t cbOut);

// ---- fatal start-up stop -----------------------------------------------------------

inline constexpr const char *LOG_FATAL_STARTUP_TEXT =
    "Kestralon Database Server initialization failure.  JEX will be stopped.";

// Logs the error, writes event 0xC0000131, shows the message, stops the
// service and ends the process with the code.
[[noreturn]] void LogFatalStartup(INTERNAL_ERROR ulError, const char *pszSource, std::int32_t lLine);
