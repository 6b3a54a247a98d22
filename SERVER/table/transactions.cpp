#include "table/transactions.h"

#include "runtime/dispatch.h"

void TpsFailedTransactionCleanup(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    // No transaction log is ever written yet, so there is nothing to recover.
    ReqAnswerError(ulConnection, pstHeader, 0);
}
