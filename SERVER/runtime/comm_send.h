// Send queue and send thread: everything the server sends to a remote client
// (except the datagram echo) is posted here and sent by one thread, which
// cuts replies into windows of fragments and resends only on request.
#pragma once
#include <atomic>
#include <cstdint>

#include "SERVER/runtime/errors.h"

// Message codes of a SEND_NODE.
inline constexpr std::uint8_t SEND_MSG_CONTROL = 0x65;        // control packet of the node's argument type (abort ack 205)
inline constexpr std::uint8_t SEND_MSG_PROGRESS = 0x76;       // 171 with the connection's progress bytes
inline constexpr std::uint8_t SEND_MSG_CONNECT_REPLY = 0x87;  // 35, flags 0x10, reply header inline, node data
inline constexpr std::uint8_t SEND_MSG_DISCONNECT_ACK = 0x98; // 137
inline constexpr std::uint8_t SEND_MSG_NEXT_WINDOW = 0xA9;    // next reply window from the data offset
inline constexpr std::uint8_t SEND_MSG_ASK_MISSING = 0xCB;    // 69 with the complement of the fragment bitmap
inline constexpr std::uint8_t SEND_MSG_RESEND = 0xDC;         // fragments of the last reply window named by the bitmap
inline constexpr std::uint8_t SEND_MSG_REPLY = 0xED;          // a new reply: first window
inline constexpr std::uint8_t SEND_MSG_WINDOW_ACK = 0xFE;     // 103: request window received

struct SEND_NODE {
    SEND_NODE *pstNext;
    std::uint8_t ucMessage;
    std::atomic<std::uint8_t> ucInFlight;  // 1 from posting until the send thread is done with it
    // Every post has its number; the send thread stores the number of the
    // post it is done with. A node goes back to the pool at once and may
    // carry another post before a waiter looks again: the numbers, not the
    // in-flight byte, tell the waiter that its own post is done.
    std::uint32_t ulPostNumber;
    std::atomic<std::uint32_t> ulDoneNumber;
    std::uint16_t usUserID;
    // The connection's claim number when posted: a message that outlives its
    // client (the slot released and claimed again before the send thread
    // took it) is dropped, not sent to the slot's next client.
    std::uint32_t ulClaimNumber;
    std::uint32_t ulLength;
    std::uint16_t usArgument;              // fragment bitmap, or the packet type of SEND_MSG_CONTROL
    const std::uint8_t *pucData;
};

// Waits until a node is free and takes it.
void CommAllocSendNode(SEND_NODE **ppstNode);
// Takes a free node without waiting; false when the pool is exhausted.
// The receive thread uses it for control answers so that a flood of
// packets can never block it.
bool CommTryAllocSendNode(SEND_NODE **ppstNode);
void CommFreeSendNode(SEND_NODE *pstNode);
// Appends the node to the queue (link none, in flight 1); returns the
// post's number (for CommWaitSent).
std::uint32_t CommPostSend(SEND_NODE *pstNode);
// Fills a taken node with a message for a connection and appends it.
std::uint32_t CommPostMessage(SEND_NODE *pstNode, std::uint8_t ucMessage, std::uint32_t ulUserID,
                              const std::uint8_t *pucData = nullptr, std::uint32_t ulLength = 0,
                              std::uint16_t usArgument = 0);
// Waits for a queued node and takes the head: 0 when its connection is being
// dropped or its slot has passed to another client since the post (the node
// must be skipped), else 1 (reply-pending byte now 1).
int CommGetSend(SEND_NODE **ppstNode);
// True while a message of the connection is queued or being sent (its
// data buffer must then stay where it is).
bool CommSendsPending(std::uint32_t ulUserID);
// Waits until the send thread has finished with the post of that number
// (the node may carry a later post by then).
void CommWaitSent(SEND_NODE *pstNode, std::uint32_t ulPostNumber);

// The worker's call after every request: posts the reply (message 0xED)
// when the connection's in-request byte is 1. Returns 0.
INTERNAL_ERROR CommPostReply(std::uint8_t *pucReply, std::uint32_t ulLength, std::uint32_t ulUserID);

// Thread main of the send thread.
void CommSendThread();
// Asks the send thread to leave its loop (stop sequence).
void CommStopSendThread();
// Frees the node pool at stop.
void CommFreeSendTables();

// The two innermost locks of the send side.
namespace plat { class CriticalSection; }
extern plat::CriticalSection gcsSendQueue;
extern plat::CriticalSection gcsSendNodePool;

// Builds and sends a header-only control packet (short form) now, from the
// calling thread. Only the send thread calls it.
INTERNAL_ERROR CommSendControl(std::uint32_t ulUserID, std::uint8_t ucType, std::uint8_t ucCount, const std::uint8_t *pucBytes);
