// Connect, disconnect and release of connection slots for datagram clients:
// connect packets (kinds 18 to 21), the connect reply, semaphore files, the
// disconnect packet and the release or drop of a slot.
#pragma once
#include <cstddef>
#include <cstdint>

#include "SERVER/runtime/errors.h"

struct RCB;
struct THREAD_ENTRY;

// Settings block of a connect (8 bytes).
inline constexpr std::size_t LOGIN_SETTINGS_SIZE = 8;
inline constexpr std::size_t LOGIN_SET_SHOW_DELETED = 2;
inline constexpr std::size_t LOGIN_SET_EXACT = 3;
inline constexpr std::size_t LOGIN_SET_EPOCH = 4;     // u16
inline constexpr std::size_t LOGIN_SET_DECIMALS = 6;  // u16

// Login record of a connect (at most 385 bytes; shorter ones read as zero-padded).
inline constexpr std::size_t LOGIN_RECORD_SIZE = 385;
inline constexpr std::size_t LOGIN_REC_DATE_FORMAT = 0;   // char[11]
inline constexpr std::size_t LOGIN_REC_PATH = 11;         // char[256], OEM
inline constexpr std::size_t LOGIN_REC_SCRAMBLED = 267;   // u8
inline constexpr std::size_t LOGIN_REC_USER_BLOCK = 268;  // 73 bytes
inline constexpr std::size_t LOGIN_REC_DD_USER = 268;     // char[51]
inline constexpr std::size_t LOGIN_REC_NONCE = 319;       // 20 bytes
inline constexpr std::size_t LOGIN_REC_VERSION = 339;     // u16
inline constexpr std::size_t LOGIN_REC_USER_NAME = 341;   // char[16]
inline constexpr std::size_t LOGIN_REC_OPTIONS = 357;     // u32
inline constexpr std::size_t LOGIN_REC_NODE = 361;        // 24 bytes
static_assert(LOGIN_REC_NODE + 24 == LOGIN_RECORD_SIZE, "login record is 385 bytes");

inline constexpr std::uint32_t LOGIN_OPT_COMPRESS_MASK = 0x0C;
inline constexpr std::uint32_t LOGIN_OPT_COMPRESS_ALWAYS = 0x04;
inline constexpr std::uint32_t LOGIN_OPT_COMPRESS_INTERNET = 0x0C;
inline constexpr std::uint32_t LOGIN_OPT_RESTRICTED = 0x10;

// Connect reply header: 10 bytes for kinds 18 and 19, 18 for 20 and 21.
inline constexpr std::size_t LOGIN_REPLY_HDR_OLD = 10;
inline constexpr std::size_t LOGIN_REPLY_HDR_NEW = 18;

// Receive thread: connect packets (types 18 to 21) and the disconnect (120).
void LoginDatagramPacket(RCB *pstRCB);

// Undoes the scrambling of a login record's path and user block, keyed with
// the user name in the record (both transports send it so).
void LoginUnscrambleRecord(std::uint8_t *pucRecord);

// Initialises the connection record of a newly claimed slot from the
// settings block and the login record (also used by the TCP login).
void LoginStoreConnectData(std::uint32_t ulSlot, const std::uint8_t *pucSettings, const std::uint8_t *pucRecord,
                           std::uint8_t ucKind);

// Creates the connection's semaphore file next to the client path (or in the
// SEMAPHORE folder). Slot 0 creates nothing.
INTERNAL_ERROR LoginCreateSemaphoreFile(std::uint32_t ulSlot, const char *pszClientPath);

// Frees a slot: buffer, counters, transport entry, semaphore file.
void LoginReleaseUser(std::uint32_t ulSlot);

// The dictionary step of a datagram connect, on the worker that took the
// slot from the queue (USER_ENTRY::ucConnectPending): opens the user's
// dictionary connection off the login sections, then sends the reply.
void LoginFinishDictionaryConnect(std::uint32_t ulSlot);

// Ends a connection from outside a request (watch dog, management). Returns
// 1 when the connection was ended; *pfGone tells that it is gone (ended now
// or already). With pulClaimNumber, only the client the slot held when that
// claim number was read is ended: a slot claimed since by another counts as
// gone.
int LoginDropConnection(std::uint32_t ulSlot, THREAD_ENTRY *pstThread, int *pfGone,
                        const std::uint32_t *pulClaimNumber = nullptr);
