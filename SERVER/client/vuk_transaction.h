// Transactions of an engine connection (begin 1, commit 2, rollback 3).
#pragma once
#include <cstdint>

class CCONNECTION;

// Whether the served connection has a transaction open.
bool VukConnectionInTransaction(const CCONNECTION *pConnection);
// Brings the engine's flag to the served connection's state; when the
// client ended a transaction the engine knew of, the tables release the
// locks whose unlock waited for its end. 0 or the first error.
std::uint32_t VukSyncTransaction(CCONNECTION *pConnection);
// Sends the transaction request on the served connection, takes its real
// state as the connection's flag and settles every table of the connection
// (deferred unlocks, JXB counts; after a rollback the current records read
// again). 0 or the first error.
std::uint32_t vqTransaction(CCONNECTION *pConnection, std::uint8_t ucAction);
