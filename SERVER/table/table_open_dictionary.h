// Tables opened by their name in a data dictionary: request 97 and kind 0 of
// request 87. The dictionary (on the user's dictionary connection) gives the
// path, type, character set, password, rights, index files and trigger
// kinds; the table engine opens the file as any open does and keeps the
// dictionary's identifier and trigger kinds in the open table, so the
// record writes of every work area fire the table's triggers.
#pragma once
#include <cstdint>
#include <functional>

#include "runtime/errors.h"
#include "runtime/server_tables.h"
#include "table/table_tables.h"

// One open through a dictionary: what the request and the dictionary decided
// (in), and what the open made (out).
struct TBL_DICT_OPEN {
    // in
    std::uint16_t usGivenHandle = 0;     // 87: a handle the client chose
    bool bShared = true;
    bool bReadOnly = false;              // the file opens read only
    bool bWorkAreaReadOnly = false;      // the user may not change records
    std::uint8_t ucLockingMode = 1;
    std::uint8_t ucOption = 0;
    bool bAnsi = true;
    std::uint8_t ucKind = 1;             // 1 DBF, 2 JXB
    std::uint8_t ucLockSharing = 0;
    std::uint8_t ucPermissions = 0;      // rights granted: 1 read, 2 update, 4 insert, 8 delete
    char acAlias[11] = {};
    char acPath[TBL_MAX_PATH + 1] = {};  // local path after the open
    char acPassword[21] = {};
    std::uint32_t ulDictionaryTableId = 0;
    std::uint32_t ulTriggerFlags = 0;
    std::uint32_t ulTriggerOptions = 0;
    std::uint32_t ulDataOffset = 0;      // reply bytes kept before the table header
    std::uint32_t ulDataRoom = 0;        // reply bytes the hook adds after it
    // Runs once the header is in the reply data (the work area is claimed
    // and the table open): opens the dictionary's index files and appends
    // their entries at *pulData. A failure undoes the whole open.
    std::function<INTERNAL_ERROR(TBL_DICT_OPEN &o, std::uint32_t &ulData)> fnAfterHeader;
    // out
    std::uint16_t usHandle = 0;
    std::uint32_t ulTable = 0;
    std::uint32_t ulWorkArea = 0;
    std::uint32_t ulHeaderLength = 0;    // the table header alone
    std::uint32_t ulDataLength = 0;      // everything in the reply data so far
    bool bEncryptOn = false;
};

// The table-engine part of a dictionary open (handle, table, work area,
// header at ulDataOffset, the hook); a failure leaves nothing open.
INTERNAL_ERROR TblOpenDictionaryTable(std::uint32_t ulConnection, TBL_DICT_OPEN &o);

// Request 87 with table kind 0: the table named in the data is the
// dictionary's.
void TblOpenNamedTable(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);
