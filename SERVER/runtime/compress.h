// Packet compression of datagram connections.
//
// A connection that switched compression on owns one deflate and one inflate
// stream for its whole life. Every message is compressed with a sync flush,
// so the streams carry their history from one message to the next and the
// client keeps its own pair in step. Compressed message data:
//   u32 length of the data before compression (little-endian),
//   then the bytes the stream produced for this message (ending 00 00 FF FF).
// The request and reply headers are never compressed. Restricted (TCP)
// connections never go through here.
//
// Streams are opaque here (zlib stays out of this header); each is a zlib
// stream record allocated with MemAlloc.
#pragma once
#include <cstddef>
#include <cstdint>

#include "SERVER/runtime/errors.h"
#include "SERVER/client/error_codes.h"

// Replies of more than this many data bytes are compressed.
inline constexpr std::uint32_t COMPRESS_REPLY_THRESHOLD = 40;
// Size of a worker's work buffer when first needed.
inline constexpr std::uint32_t COMPRESS_WORK_BUFFER_SIZE = 65537;
// Bytes of the length field in front of the compressed bytes.
inline constexpr std::uint32_t COMPRESS_LENGTH_FIELD = 4;
// Largest inflated request accepted: the length field is client-controlled
// and sizes an allocation.
inline constexpr std::uint32_t COMPRESS_MAX_INFLATED = 16u * 1024u * 1024u;

// Level 1, deflate, window bits 15, memory level 8, default strategy.
// 0, or ERR_COMPRESSION_INIT after logging zlib's code and message.
INTERNAL_ERROR CompressCreateDeflater(void **ppvStream);
// Window bits 15. 0 or ERR_COMPRESSION_INIT.
INTERNAL_ERROR CompressCreateInflater(void **ppvStream);
// End and free the stream, clear the pointer; ERR_COMPRESSION_FREE when zlib reports
// an error (logged). A null pointer or stream is ignored.
INTERNAL_ERROR CompressFreeDeflater(void **ppvStream);
INTERNAL_ERROR CompressFreeInflater(void **ppvStream);

// Switches compression on for the connection: both streams are created (a
// failed inflater frees the deflater again). Nothing happens when it is on.
INTERNAL_ERROR CompressSwitchOn(std::uint32_t ulConnection);
// Frees the connection's streams and switches compression off (slot release).
void CompressSwitchOff(std::uint32_t ulConnection);

// Deflates one message with a sync flush. *pulOutSize receives the bytes
// produced; the output must have room for them (ulCapacity): returns 1 when
// the room was filled before the input was used up (the caller grows and
// calls again with the rest), 0 when done, or ERR_DEFLATE.
// *pulUsed receives the input bytes consumed.
INTERNAL_ERROR CompressDeflateBuffer(void *pvStream, std::uint8_t *pucOut, std::uint32_t *pulOutSize,
                                     std::uint32_t ulCapacity, const std::uint8_t *pucIn, std::uint32_t ulInLength,
                                     std::uint32_t *pulUsed);
// Inflates one message of ulInLength bytes into pucOut (ulCapacity bytes of
// room). The message must give exactly ulNeeded bytes and use all of its
// input; *pulOutSize receives the bytes of this message (not the stream's
// running total). 0 or ERR_INFLATE, logged with zlib's message.
INTERNAL_ERROR CompressInflateBuffer(void *pvStream, std::uint8_t *pucOut, std::uint32_t *pulOutSize,
                                     std::uint32_t ulCapacity, std::uint32_t ulNeeded, const std::uint8_t *pucIn,
                                     std::uint32_t ulInLength);

// Gives the connection the work buffer as its data buffer. When the data
// buffer is the connection's default buffer, the worker is left without a
// work buffer (allocated again at its next use); otherwise the two change
// places. A connection never gives its default buffer to a worker.
void CompressSwapBuffers(std::uint32_t ulConnection, std::uint8_t **ppucWork, std::uint32_t *pulWorkSize);

// Replaces the connection's compressed request data by its inflated form.
// Data length 0: nothing to do. 0, ERR_NO_MEMORY or ERR_INFLATE.
INTERNAL_ERROR CompressExpandRequest(std::uint32_t ulConnection, std::uint8_t **ppucWork,
                                     std::uint32_t *pulWorkSize);
// Replaces the connection's reply data by its compressed form (length field
// first). 0, ERR_NO_MEMORY or ERR_DEFLATE.
INTERNAL_ERROR CompressPackReply(std::uint32_t ulConnection, std::uint8_t **ppucWork, std::uint32_t *pulWorkSize);
