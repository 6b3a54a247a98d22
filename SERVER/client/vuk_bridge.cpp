// The in-process request bridge.
#include "client/vuk_bridge.h"

#include <algorithm>
#include <cstring>

#include "client/error_codes.h"
#include "platform/byteorder.h"
#include "platform/sync.h"
#include "runtime/alloc.h"
#include "runtime/dispatch.h"
#include "runtime/errors.h"
#include "runtime/lock_ranks.h"
#include "runtime/request_queue.h"
#include "runtime/server_tables.h"
#include "runtime/service.h"

namespace {

// The data buffer of one call: a cached buffer of the worker or one of its own.
struct LENT_BUFFER {
    std::uint8_t *puc = nullptr;
    std::uint32_t ulSize = 0;
    std::uint8_t *pucInUse = nullptr;   // the cached buffer's in-use flag
};

bool ChooseBuffer(THREAD_ENTRY &t, std::uint32_t ulDataLength, LENT_BUFFER *p)
{
    const std::uint32_t ulSize = std::max(ulDataLength, VUK_BRIDGE_BUFFER_SIZE);
    if (ulDataLength <= VUK_BRIDGE_BUFFER_SIZE) {
        struct { std::uint8_t **ppuc; std::uint8_t *pucFlag; } cache[2] = {
            {&t.pucBridgeBuffer1, &t.ucBridgeBuffer1InUse}, {&t.pucBridgeBuffer2, &t.ucBridgeBuffer2InUse}};
        for (auto &c : cache) {
            if (*c.pucFlag) continue;
            if (!*c.ppuc) *c.ppuc = static_cast<std::uint8_t *>(MEM_ALLOC(VUK_BRIDGE_BUFFER_SIZE));
            if (!*c.ppuc) return false;
            *c.pucFlag = 1;
            p->puc = *c.ppuc;
            p->ulSize = VUK_BRIDGE_BUFFER_SIZE;
            p->pucInUse = c.pucFlag;
            return true;
        }
    }
    p->puc = static_cast<std::uint8_t *>(MEM_ALLOC(ulSize));
    p->ulSize = ulSize;
    return p->puc != nullptr;
}

// Frees the buffer in place after the handler unless it is a cached buffer
// or the connection's default buffer; clears the cached buffer's flag.
void ReleaseBuffer(THREAD_ENTRY &t, USER_ENTRY &u, std::uint8_t *pucCurrent, const LENT_BUFFER &b)
{
    if (pucCurrent && pucCurrent != t.pucBridgeBuffer1 && pucCurrent != t.pucBridgeBuffer2 &&
        pucCurrent != u.pucDefaultBuffer)
        MemFree(pucCurrent);
    // A lent buffer that the handler replaced was already released by the
    // growth (or is a cached one): only the flag remains.
    if (b.pucInUse) *b.pucInUse = 0;
}

void LowerDepth(USER_ENTRY &u)
{
    if (u.usCallDepth) --u.usCallDepth;
}

} // namespace

std::uint32_t VukSendRequest(std::uint32_t ulConnection, const VUK_REQUEST_DESC *pstRequest,
                             VUK_REQUEST_DESC *pstReply, std::uint32_t *pulReplyLength)
{
    if (pulReplyLength) *pulReplyLength = 0;
    if (gusServerState.load() != 0) {
        LOG_ERROR(ERR_SERVER_SUSPENDED, 0, "VukSendRequest");
        return ERR_SERVER_SUSPENDED & 0xFFFF;
    }
    THREAD_ENTRY *pt = nullptr;
    if (ReqGetThreadContext(&pt) != 0) return ERR_NO_THREAD_CONTEXT & 0xFFFF; // logged there
    THREAD_ENTRY &t = *pt;
    const std::uint32_t ulServed = t.ulConnection;
    if (ulServed == 0 || !gpstUserTable || ulServed >= gulUserTableEntries ||
        gpstUserTable[ulServed].ucInRequest == USER_SLOT_FREE) {
        LOG_ERROR(ERR_NOT_LOGGED_IN, ulServed, "VukSendRequest: no served connection");
        return ERR_NOT_LOGGED_IN & 0xFFFF;
    }
    if (ulConnection != ulServed) {
        // An engine object kept by extension code works only on the
        // connection it was made on.
        LOG_ERROR(ERR_NOT_LOGGED_IN, ulServed, "VukSendRequest: the engine connection belongs to another connection");
        return ERR_NOT_LOGGED_IN & 0xFFFF;
    }
    USER_ENTRY &u = gpstUserTable[ulServed];

    // Nesting is bounded inside a request and outside one (clean-up on the
    // watch dog), so no chain of calls can exhaust the stack.
    if (u.usCallDepth > VUK_MAX_NESTING) {
        LOG_ERROR(ERR_RECURSION_TOO_DEEP, ulServed, "VukSendRequest");
        return ERR_RECURSION_TOO_DEEP & 0xFFFF;
    }
    if (u.ucInRequest != USER_IN_REQUEST && u.usCallDepth == 0) u.usCallDepth = 1;
    else ++u.usCallDepth;

    LENT_BUFFER b;
    if (!ChooseBuffer(t, pstRequest->ulDataLength, &b)) {
        LowerDepth(u);
        LOG_ERROR(ERR_NO_MEMORY, ulServed, "VukSendRequest");
        return ERR_NO_MEMORY & 0xFFFF;
    }
    if (pstRequest->usHeaderLength > REQUEST_HEADER_SIZE || pstRequest->usHeaderLength == 0) {
        ReleaseBuffer(t, u, b.puc, b);
        LowerDepth(u);
        LOG_ERROR(ERR_API_REQUEST_TOO_LONG, ulServed, "VukSendRequest");
        return ERR_API_REQUEST_TOO_LONG & 0xFFFF;
    }
    const std::uint8_t ucCode = pstRequest->pucHeader[0];
    if (ucCode < REQ_CODE_FIRST || ucCode > REQ_CODE_LAST) {
        ReleaseBuffer(t, u, b.puc, b);
        LowerDepth(u);
        ReqLogInvalidCode(ulServed, ucCode);
        return ERR_BAD_REQUEST_CODE & 0xFFFF;
    }

    // Lend the connection to the inner request.
    REQUEST_HEADER stSavedHeader = u.stRequestHeader;
    const std::uint16_t usSavedReplyLength = u.usReplyHeaderLength;
    const std::uint32_t ulSavedRequestLength = u.ulRequestHeaderLength;
    std::memset(u.stRequestHeader.aucBytes, 0, REQUEST_HEADER_SIZE);
    std::memcpy(u.stRequestHeader.aucBytes, pstRequest->pucHeader, pstRequest->usHeaderLength);
    u.ulRequestHeaderLength = pstRequest->usHeaderLength;
    const std::uint16_t usSavedHandle = t.usHandle, usSavedCode = t.usRequestCode;
    t.usHandle = plat::GetU16(u.stRequestHeader.aucBytes + RQH_HANDLE);
    t.usRequestCode = ucCode;
    std::uint8_t *pucSavedBuffer = u.pucDataBuffer;
    const std::uint32_t ulSavedLength = u.ulDataLength, ulSavedSize = u.ulDataBufferSize;
    u.pucDataBuffer = b.puc;
    u.ulDataBufferSize = b.ulSize;
    u.ulDataLength = pstRequest->ulDataLength;
    if (pstRequest->ulDataLength) std::memcpy(b.puc, pstRequest->pucData, pstRequest->ulDataLength);

#ifdef JEX_LOCK_RANK_CHECK
    // Only the operation sections (statement, table update, transaction,
    // dictionaries, engine set-up) may be held across a nested request.
    if (const plat::CriticalSection *pHeld = plat::LockRankHeldAtOrAbove(LOCK_RANK_FILE_REGISTRY))
        plat::LockRankReport("nest", pHeld);
#endif
    const int iLevel = plat::LockRankNestBegin();
    gastRequestTable[ucCode].pfnNormal(ulServed, &u.stRequestHeader);
    plat::LockRankNestEnd(iLevel);
    gulOperationsServed.fetch_add(1, std::memory_order_relaxed);

    t.usHandle = usSavedHandle;
    t.usRequestCode = usSavedCode;

    const std::uint32_t ulStatus = plat::GetU32(u.stRequestHeader.aucBytes + RPH_STATUS);
    // A failing handler often answers the status alone: only a successful
    // reply of another length than agreed is a fault.
    if (u.usReplyHeaderLength != pstReply->usHeaderLength && ulStatus == 0)
        LOG_ERROR(ERR_API_REPLY_LENGTH, ulServed, "VukSendRequest");
    const std::uint32_t ulReplyLength = u.ulDataLength;
    if (pulReplyLength) *pulReplyLength = ulReplyLength;
    std::uint32_t ulCopy = ulReplyLength;
    if (ulReplyLength && pstReply->ulDataLength == 0) {
        pstReply->pucData = static_cast<std::uint8_t *>(MEM_ALLOC(ulReplyLength));
        if (pstReply->pucData) {
            pstReply->ulDataLength = ulReplyLength;
        } else {
            LOG_ERROR(ERR_API_LOW_MEMORY, ulServed, "VukSendRequest");
            ulCopy = 0;
        }
    } else if (ulReplyLength > pstReply->ulDataLength) {
        LOG_ERROR(ERR_API_REPLY_TOO_LONG, ulServed, "VukSendRequest");
        ulCopy = pstReply->ulDataLength;
    }
    // The reply header area holds 18 bytes; never copy more than that.
    const std::uint16_t usHeaderCopy = std::min<std::uint16_t>(pstReply->usHeaderLength, REQUEST_HEADER_SIZE);
    if (pstReply->pucHeader) std::memcpy(pstReply->pucHeader, u.stRequestHeader.aucBytes, usHeaderCopy);
    if (ulCopy && pstReply->pucData) std::memcpy(pstReply->pucData, u.pucDataBuffer, ulCopy);

    std::uint8_t *pucCurrent = u.pucDataBuffer;
    u.pucDataBuffer = pucSavedBuffer;
    u.ulDataLength = ulSavedLength;
    u.ulDataBufferSize = ulSavedSize;
    u.stRequestHeader = stSavedHeader;
    u.usReplyHeaderLength = usSavedReplyLength;
    u.ulRequestHeaderLength = ulSavedRequestLength;
    ReleaseBuffer(t, u, pucCurrent, b);
    LowerDepth(u);
    return 0;
}

std::uint32_t VukConnectLocal(std::uint8_t *pucReply, std::uint16_t usReplyLength, std::uint32_t *pulServerConnection)
{
    std::uint8_t auc[REQUEST_HEADER_SIZE] = {};
    plat::PutU32(auc + 0, 0);
    plat::PutU16(auc + 4, 0);
    plat::PutU16(auc + 6, 768);
    plat::PutU16(auc + 8, 1566);
    plat::PutU16(auc + 10, 1);
    auc[12] = 2;
    auc[13] = 1;
    if (pucReply) std::memcpy(pucReply, auc, std::min<std::size_t>(usReplyLength, sizeof auc));
    THREAD_ENTRY *pt = nullptr;
    if (ReqGetThreadContext(&pt) != 0) return ERR_NO_THREAD_CONTEXT & 0xFFFF;
    *pulServerConnection = pt->ulConnection;
    return 0;
}
