// The dictionary's side of the opens by name (request 97 and kind 0 of
// request 87): what the user's dictionary connection says of a table before
// the table engine opens it, and the auto-creation of a missing table.
//
// Runs on the worker serving the request. In process, the engine connection
// that sends the open names itself (DD_OPEN_CONNECTION) so that its own
// dictionary answers; over the wire the user's dictionary connection does.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/errors.h"

// An engine connection with a dictionary sending an open by name from this
// thread: its dictionary answers the open, not the served user's.
struct DD_OPEN_CONNECTION {
    explicit DD_OPEN_CONNECTION(std::uint32_t hConnection);
    ~DD_OPEN_CONNECTION();
    DD_OPEN_CONNECTION(const DD_OPEN_CONNECTION &) = delete;
    DD_OPEN_CONNECTION &operator=(const DD_OPEN_CONNECTION &) = delete;

private:
    std::uint32_t hWas_;
};

// The dictionary connection that answers an open by name for the served
// connection (0: none; the open answers 9087). Takes the in-process hint.
std::uint32_t DdOpenConnectionFor(std::uint32_t ulConnection);

// What the dictionary says of one table.
struct DD_TABLE_PLAN {
    // in
    std::string strName;
    // out
    std::string strPath;               // full path as the dictionary stores it
    std::string strName2;              // the name in the dictionary that holds it (after a link)
    std::uint16_t usType = 0;          // 1 NTX, 2 CDX, 3 JXB, 255 view
    std::uint32_t ulFlags = 0;         // Info2 of the Table row
    std::uint32_t ulTableId = 0;
    std::uint32_t ulGraph = 0;
    bool bRightsChecked = false;
    std::uint32_t ulRightsMissing = 0; // of select, update, insert, delete
    std::vector<std::uint8_t> columns; // per field; empty when all are granted
    std::uint32_t ulTriggerKinds = 0;
    std::uint32_t ulTriggerOptions = 0;
    char acPassword[21] = {};
    bool bAutoCreate = false;
    struct INDEX_FILE {
        std::string strName;           // the Index row's name
        std::string strPath;
        std::uint8_t ucKind = 0;       // 1 NTX, 3 CDX, 6 JXK
    };
    std::vector<INDEX_FILE> indexes;
    std::string strPrimaryKey;         // order name, JXB tables only
    ~DD_TABLE_PLAN();
};

// Reads the plan from the dictionary of hDictionary. 5132, 5054 and 5174
// come back relayed as class 7400 (with the engine's text for set command
// 26); any other engine error is logged with its text and answered 7207.
INTERNAL_ERROR DdPlanTableOpen(std::uint32_t ulConnection, std::uint32_t hDictionary, DD_TABLE_PLAN &p);

// Creates a missing table (bIndex false) or index file of a table whose
// dictionary asks for auto-creation, and logs 5168. 0 when it was made.
INTERNAL_ERROR DdAutoCreate(std::uint32_t ulConnection, std::uint32_t hDictionary, const DD_TABLE_PLAN &p,
                            const char *pszIndexFile);
