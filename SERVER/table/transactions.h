// Transactions: begin, commit, rollback, logs and recovery. Until the
// transaction log exists there is never a failed transaction to recover, so
// the recovery request finds nothing and answers success.
#pragma once
#include <cstdint>

#include "runtime/server_tables.h"

// Request 49: rolls back the transactions whose logs a failed run left.
void TpsFailedTransactionCleanup(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);
