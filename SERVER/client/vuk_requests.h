// Request builders: the frame every builder shares, the connection's own
// requests and the table requests that need no more of a table object than
// its server handle, current record and record buffer. Each packs the
// request as a remote client would, runs it through the bridge and copies
// the reply fields back; 0 or a client-API code (the thread's last error).
#pragma once
#include <cstddef>
#include <cstdint>

class CCONNECTION;

// One request of the frame. Reply data: pucReplyData with capacity
// *pulReplyData; a capacity of 0 (or no buffer) makes the bridge allocate
// a block (*ppucAllocated, the caller frees it with MemFree).
struct VUK_FRAME {
    const char *pszBuilder;            // text of a delivery failure
    const std::uint8_t *pucHeader;
    std::uint16_t usHeaderLength;
    const std::uint8_t *pucData;
    std::uint32_t ulDataLength;
    std::uint8_t *pucReplyHeader;      // at least usReplyHeaderLength bytes
    std::uint16_t usReplyHeaderLength;
    std::uint8_t *pucReplyData;
    std::uint32_t ulReplyCapacity;
    std::uint8_t *pucAllocated;        // out: block the bridge allocated
    std::uint32_t ulAllocatedLength;
};

// Sends one request on the connection: request counter, bridge, delivery
// failure as the builder's text, server status through VukSetServerError
// (bRawStatus: returned as it is and recorded without text).
std::uint32_t VukRunFrame(CCONNECTION *pConnection, VUK_FRAME *pstFrame, bool bRawStatus = false);

// A request header of up to 18 bytes: code at 0, handle at 1.
struct VUK_HEADER {
    std::uint8_t auc[18] = {};
    std::uint16_t usLength = 0;
    VUK_HEADER(std::uint8_t ucCode, std::uint16_t usHandle, std::uint16_t usLen);
    void U8(std::size_t o, std::uint8_t v) { auc[o] = v; }
    void U16(std::size_t o, std::uint16_t v);
    void U32(std::size_t o, std::uint32_t v);
};

// One request through VukRunFrame with the builders' buffers: reply data
// into pucInto (capacity ulCapacity); *pulGot (when given) the reply's data
// length as received. A block the bridge made for a reply the builder did
// not expect is not kept.
std::uint32_t VukSendHeader(CCONNECTION *pConnection, const char *pszBuilder, const VUK_HEADER &stHeader,
                            std::uint8_t *pucReply, std::uint16_t usReplyLength, const std::uint8_t *pucData = nullptr,
                            std::uint32_t ulData = 0, std::uint8_t *pucInto = nullptr, std::uint32_t ulCapacity = 0,
                            std::uint32_t *pulGot = nullptr, bool bRaw = false);

// The state of a table the table builders read and write.
struct VUK_TABLE_WIRE {
    CCONNECTION *pConnection = nullptr;
    std::uint16_t usHandle = 0;        // work-area handle
    std::uint32_t ulRecord = 0;
    std::uint32_t ulRecordCount = 0;
    std::uint32_t ulSecondCount = 0;
    std::uint16_t usRecordLength = 0;
    std::uint8_t *pucRecord = nullptr; // usRecordLength bytes
    bool bBof = false;
    bool bEof = false;
    bool bLocked = false;
    bool bTemporaryDrop = false;
    std::uint32_t ulCrc = 0;
    std::uint32_t ulAppendValue = 0;
    std::uint8_t ucFilterState = 0;
    std::uint32_t ulFilterCount = 0;
};

// Connection requests.
std::uint32_t vqServerConnect(CCONNECTION *pConnection);
std::uint32_t vqDisconnect(CCONNECTION *pConnection);
std::uint32_t vqEcho(CCONNECTION *pConnection, std::uint8_t *pucBlock, std::uint32_t ulLength);
std::uint32_t vqGetServerTime(CCONNECTION *pConnection, std::uint32_t *pulTime, char *acDate9);
std::uint32_t vqSetFlushFlag(CCONNECTION *pConnection, std::uint16_t usFlag);
std::uint32_t vqFailedTransactionCleanup(CCONNECTION *pConnection);
// Connection set command (request 38, handle 1). Reply data go to pucReply
// (capacity *pulReply, the length received back) when given. Sub-code 41's
// status is returned as it is.
std::uint32_t vqSetCommand(CCONNECTION *pConnection, std::uint8_t ucSub, std::uint16_t usValue,
                           const std::uint8_t *pucData, std::uint32_t ulLength, std::uint8_t *pucReply,
                           std::uint32_t *pulReply);
// Set command 27 with a block (restructure, integrity checks, server copy).
std::uint32_t vqCallOBX(CCONNECTION *pConnection, std::uint16_t usValue, std::uint16_t usLength,
                        const std::uint8_t *pucBlock);
// The server's detail text of the last error (set command 26) into a
// 600-byte buffer.
std::uint32_t vqGetServerErrorText(CCONNECTION *pConnection, char *acText600);

// Table requests.
std::uint32_t vqCloseTable(VUK_TABLE_WIRE &t);
std::uint32_t vqGoTo(VUK_TABLE_WIRE &t, std::uint32_t ulRecord);
std::uint32_t vqReadRecord(VUK_TABLE_WIRE &t);
std::uint32_t vqGoTop(VUK_TABLE_WIRE &t, std::uint32_t ulArgument);
std::uint32_t vqGoBottom(VUK_TABLE_WIRE &t);
std::uint32_t vqReadRecordCount(VUK_TABLE_WIRE &t);
std::uint32_t vqLock(VUK_TABLE_WIRE &t, bool bFileLock);
// Sends at most 8000 record numbers a request.
std::uint32_t vqUnlock(VUK_TABLE_WIRE &t, bool bAll, const std::uint32_t *pulRecords, std::uint32_t ulCount);
std::uint32_t vqAppend(VUK_TABLE_WIRE &t);
std::uint32_t vqLockAndRead(VUK_TABLE_WIRE &t);
std::uint32_t vqGetRecordCRC(VUK_TABLE_WIRE &t);
std::uint32_t vqReadDBFHeader(VUK_TABLE_WIRE &t, std::uint8_t *pucBuffer, std::uint32_t ulSize);

inline constexpr std::uint32_t VUK_UNLOCK_BATCH = 8000;
