// The engine's handles in the manner of ODBC 3: an environment owns
// connections, a connection owns statements and explicit descriptors, and
// a statement owns four implicit descriptors. Engine calls return a 16-bit
// result (0 success, 1 with information, 99 need data, 100 no data, -1
// error, -2 invalid handle) and keep the engine error code in the handle.
// A handle is valid from its allocation until it is freed; any other value
// (null, freed, of another kind) is an invalid handle.
#pragma once
#include <cstdint>

#include "qim/qim_descriptor.h"
#include "qim/qim_statement.h"

struct QIM_ISAM_CONNECTION;
struct QIM_CONNECTION;

enum : std::int16_t {
    QIM_RC_SUCCESS = 0, QIM_RC_SUCCESS_WITH_INFO = 1, QIM_RC_NEED_DATA = 99, QIM_RC_NO_DATA = 100, QIM_RC_ERROR = -1,
    QIM_RC_INVALID_HANDLE = -2
};

enum : std::uint16_t { QIM_KIND_ENVIRONMENT = 1, QIM_KIND_CONNECTION = 2, QIM_KIND_STATEMENT = 3, QIM_KIND_DESCRIPTOR = 4 };

inline constexpr std::uint16_t QIM_ERR_CONNECTION_IN_USE = 2106;
inline constexpr std::uint16_t QIM_ERR_CURSOR_STATE = 2107;

// Free-statement options.
enum : std::uint16_t { QIM_CLOSE = 0, QIM_DROP = 1, QIM_UNBIND = 2, QIM_RESET_PARAMS = 3 };
// End-of-transaction completions.
enum : std::int16_t { QIM_COMMIT = 0, QIM_ROLLBACK = 1 };

struct QIM_ENVIRONMENT {
    std::uint16_t usKind;
    QIM_CONNECTION *pFirstConnection;
    std::int32_t lOdbcBehaviour;     // 2 at allocation
    std::int16_t sLastError;
    char szMessage[514];
};

struct QIM_CONNECTION {
    std::uint16_t usKind;
    QIM_CONNECTION *pNextConnection;
    QIM_STATEMENT *pFirstStatement;
    QIM_DESCRIPTOR *pFirstDescriptor;
    std::int16_t sLastError;
    char szMessage[1025];
    char szStorageMessage[513];
    QIM_ENVIRONMENT *pEnvironment;
    char szDataSource[36];           // at most 32 characters; non-empty: connected or connecting
    QIM_ISAM_CONNECTION *pIsam;
    std::int32_t lStorageHandle;     // -1 at allocation
    std::int32_t lConnected;
    std::int32_t lDescriptorOption;
    std::int16_t asStatementDefaults[4];   // 1, 0, 1, 0
    std::int32_t lStatementDefault5;
    std::uint32_t ulLastAutoinc;     // copied from the storage connection at connect
};

std::int16_t QimAllocEnvironment(QIM_ENVIRONMENT **ppEnvironment);
std::int16_t QimAllocConnection(QIM_ENVIRONMENT *pEnvironment, QIM_CONNECTION **ppConnection);
// pvPassword: the address of the server connection's dictionary-connection
// handle (a u32), with length -1; a length of -3 means NUL-terminated texts.
std::int16_t QimConnect(QIM_CONNECTION *pConnection, const char *pszDataSource, std::int16_t sDataSourceLength,
                        const char *pszUser, std::int16_t sUserLength, const void *pvPassword,
                        std::int16_t sPasswordLength);
std::int16_t QimDisconnect(QIM_CONNECTION *pConnection);
std::int16_t QimFreeConnection(QIM_CONNECTION *pConnection);
std::int16_t QimFreeEnvironment(QIM_ENVIRONMENT *pEnvironment);
std::int16_t QimAllocStatement(QIM_CONNECTION *pConnection, QIM_STATEMENT **ppStatement);
std::int16_t QimFreeStatement(QIM_STATEMENT *pStatement, std::uint16_t usOption);
void QimFreePlanRecord(QIM_STATEMENT *pStatement);

std::int16_t QimEndTransaction(QIM_ENVIRONMENT *pEnvironment, QIM_CONNECTION *pConnection, std::int16_t sCompletion);
std::int16_t QimEndConnectionWork(QIM_CONNECTION *pConnection, bool bCommit);

// True while the record is a live handle of the kind.
bool QimIsHandle(const void *pv, std::uint16_t usKind);
