// Packet compression of datagram connections (zlib streams per connection).
#include "SERVER/runtime/compress.h"
#include "SERVER/client/error_codes.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "SERVER/runtime/alloc.h"
#include "SERVER/runtime/error_log.h"
#include "SERVER/runtime/server_tables.h"
#include "platform/byteorder.h"

namespace {

// zlib's allocations go through the guarded allocator; blocks come
// zero-filled as the streams expect of a fresh record.
voidpf ZAlloc(voidpf, uInt ulItems, uInt ulSize)
{
    // The product is formed in size_t, so with a 64-bit size_t two uInt factors can't wrap at 32
    // bits.
    std::size_t n = std::size_t(ulItems) * ulSize;
    void *p = MEM_ALLOC(n);
    // A failed allocation goes back as null, which zlib turns into Z_MEM_ERROR from the init call.
    if (p != nullptr) std::memset(p, 0, n);
    return p;
}

void ZFree(voidpf, voidpf p) { MemFree(p); }

// zlib reads zalloc, zfree and opaque in its init calls, so they must be set before deflateInit2
// or inflateInit2 runs. Zeroing the rest leaves next_in null and avail_in 0, a valid "no input
// yet" state.
z_stream *NewStreamRecord()
{
    auto *z = static_cast<z_stream *>(MEM_ALLOC(sizeof(z_stream)));
    if (z == nullptr) return nullptr;
    std::memset(z, 0, sizeof *z);
    z->zalloc = ZAlloc;
    z->zfree = ZFree;
    z->opaque = nullptr;
    return z;
}

void LogZlib(INTERNAL_ERROR ulError, int iCode, const z_stream *z, std::uint32_t ulConnection)
{
    char szText[128];
    // msg is null for many zlib codes. Callers that have already released the record pass a null z
    // and get the same fallback text. Longer text is cut to the array.
    std::snprintf(szText, sizeof szText, "zlib %d: %s", iCode, (z && z->msg) ? z->msg : "no message");
    LOG_ERROR(ulError, ulConnection, szText);
}

// The worker's work buffer, allocated at its first use.
INTERNAL_ERROR EnsureWorkBuffer(std::uint8_t **ppucWork, std::uint32_t *pulWorkSize, std::uint32_t c)
{
    // Tested on each request and reply, because CompressSwapBuffers can hand the buffer to a
    // connection and leave the worker with null.
    if (*ppucWork != nullptr) return 0;
    *ppucWork = static_cast<std::uint8_t *>(MEM_ALLOC(COMPRESS_WORK_BUFFER_SIZE));
    if (*ppucWork == nullptr) {
        *pulWorkSize = 0;
        LOG_ERROR(ERR_NO_MEMORY, c, "compression work buffer");
        return ERR_NO_MEMORY;
    }
    *pulWorkSize = COMPRESS_WORK_BUFFER_SIZE;
    return 0;
}

// A buffer of the connection's own replaces its data buffer.
void AdoptBuffer(USER_ENTRY &u, std::uint8_t *pucNew, std::uint32_t ulSize)
{
    // The default buffer stays allocated when it is replaced. Any other old buffer ends here, so
    // the caller must have finished reading its data. The data length is left for the caller to
    // set.
    if (u.pucDataBuffer != u.pucDefaultBuffer) MemFree(u.pucDataBuffer);
    u.pucDataBuffer = pucNew;
    u.ulDataBufferSize = ulSize;
}

} // namespace

INTERNAL_ERROR CompressCreateDeflater(void **ppvStream)
{
    *ppvStream = nullptr;
    z_stream *z = NewStreamRecord();
    if (z == nullptr) return ERR_COMPRESSION_INIT;
    // Positive window bits select the zlib format, so the stream's first message also carries the
    // two-byte zlib header and later ones don't.
    int r = deflateInit2(z, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    if (r != Z_OK) {
        // Logged before the record is freed, since the message is read through z. A failed init
        // has released zlib's inner state itself, so only the record is left to free.
        LogZlib(ERR_COMPRESSION_INIT, r, z, 0);
        MemFree(z);
        return ERR_COMPRESSION_INIT;
    }
    *ppvStream = z;
    return 0;
}

INTERNAL_ERROR CompressCreateInflater(void **ppvStream)
{
    *ppvStream = nullptr;
    z_stream *z = NewStreamRecord();
    if (z == nullptr) return ERR_COMPRESSION_INIT;
    // A 32 KB window is the largest deflate allows, so it can follow a peer that uses any smaller
    // one.
    int r = inflateInit2(z, 15);
    if (r != Z_OK) {
        LogZlib(ERR_COMPRESSION_INIT, r, z, 0);
        MemFree(z);
        return ERR_COMPRESSION_INIT;
    }
    *ppvStream = z;
    return 0;
}

INTERNAL_ERROR CompressFreeDeflater(void **ppvStream)
{
    if (ppvStream == nullptr || *ppvStream == nullptr) return 0;
    auto *z = static_cast<z_stream *>(*ppvStream);
    // Finish into a small sink first, so the stream ends in a clean state.
    std::uint8_t aucSink[4];
    z->next_in = nullptr;
    z->avail_in = 0;
    z->next_out = aucSink;
    z->avail_out = sizeof aucSink;
    // The result is ignored: the sink's bytes are thrown away and deflateEnd's code decides the
    // outcome.
    deflate(z, Z_FINISH);
    // deflateEnd releases the inner state through the record's zfree, so the record itself must go
    // after it.
    int r = deflateEnd(z);
    MemFree(z);
    *ppvStream = nullptr;
    // Z_DATA_ERROR only says the stream was ended before its end was written.
    if (r != Z_OK && r != Z_DATA_ERROR) {
        LogZlib(ERR_COMPRESSION_FREE, r, nullptr, 0);
        return ERR_COMPRESSION_FREE;
    }
    return 0;
}

INTERNAL_ERROR CompressFreeInflater(void **ppvStream)
{
    if (ppvStream == nullptr || *ppvStream == nullptr) return 0;
    auto *z = static_cast<z_stream *>(*ppvStream);
    int r = inflateEnd(z);
    MemFree(z);
    *ppvStream = nullptr;
    if (r != Z_OK) {
        LogZlib(ERR_COMPRESSION_FREE, r, nullptr, 0);
        return ERR_COMPRESSION_FREE;
    }
    return 0;
}

INTERNAL_ERROR CompressSwitchOn(std::uint32_t ulConnection)
{
    USER_ENTRY *u = UserEntry(ulConnection);
    if (u == nullptr) return ERR_BAD_USER_ID;
    // The flag alone is not enough: with either stream missing, both are torn down and rebuilt, so
    // the pair starts together with empty history.
    if (u->ucCompressionOn && u->pvDeflateStream && u->pvInflateStream) return 0;
    CompressFreeDeflater(&u->pvDeflateStream);
    CompressFreeInflater(&u->pvInflateStream);
    INTERNAL_ERROR r = CompressCreateDeflater(&u->pvDeflateStream);
    if (r != 0) return r;
    r = CompressCreateInflater(&u->pvInflateStream);
    if (r != 0) {
        CompressFreeDeflater(&u->pvDeflateStream);
        return r;
    }
    // Set only once both streams exist, so a failed creation doesn't turn compression on.
    u->ucCompressionOn = 1;
    return 0;
}

void CompressSwitchOff(std::uint32_t ulConnection)
{
    USER_ENTRY *u = UserEntry(ulConnection);
    if (u == nullptr) return;
    // Both calls ignore a null stream, so switching off a connection that has none, or doing it
    // twice, is harmless.
    CompressFreeDeflater(&u->pvDeflateStream);
    CompressFreeInflater(&u->pvInflateStream);
    u->ucCompressionOn = 0;
}

INTERNAL_ERROR CompressDeflateBuffer(void *pvStream, std::uint8_t *pucOut, std::uint32_t *pulOutSize,
                                     std::uint32_t ulCapacity, const std::uint8_t *pucIn, std::uint32_t ulInLength,
                                     std::uint32_t *pulUsed)
{
    auto *z = static_cast<z_stream *>(pvStream);
    *pulOutSize = 0;
    *pulUsed = 0;
    if (z == nullptr) return ERR_DEFLATE;
    // zlib declares next_in without const by default, but deflate only reads from it.
    z->next_in = const_cast<Bytef *>(pucIn);
    z->avail_in = ulInLength;
    z->next_out = pucOut;
    z->avail_out = ulCapacity;
    int r = deflate(z, Z_SYNC_FLUSH);
    *pulOutSize = ulCapacity - z->avail_out;
    *pulUsed = ulInLength - z->avail_in;
    // Z_BUF_ERROR means that no progress was possible, which doesn't damage the stream. The tests
    // below sort it out: full output asks for more room, leftover input with room to spare is an
    // error, and no input left counts as done.
    if (r != Z_OK && r != Z_BUF_ERROR) {
        LogZlib(ERR_DEFLATE, r, z, 0);
        return ERR_DEFLATE;
    }
    // A full output may still hold back flushed bytes: ask for more room.
    if (z->avail_out == 0) return 1;
    if (r == Z_BUF_ERROR && z->avail_in != 0) {
        LogZlib(ERR_DEFLATE, r, z, 0);
        return ERR_DEFLATE;
    }
    return 0;
}

INTERNAL_ERROR CompressInflateBuffer(void *pvStream, std::uint8_t *pucOut, std::uint32_t *pulOutSize,
                                     std::uint32_t ulCapacity, std::uint32_t ulNeeded, const std::uint8_t *pucIn,
                                     std::uint32_t ulInLength)
{
    auto *z = static_cast<z_stream *>(pvStream);
    *pulOutSize = 0;
    if (z == nullptr) return ERR_INFLATE;
    z->next_in = const_cast<Bytef *>(pucIn);
    z->avail_in = ulInLength;
    z->next_out = pucOut;
    z->avail_out = ulCapacity;
    int r = Z_OK;
    // Runs until the message's input is used up; the room is one byte more
    // than needed, so a message that gives too much is seen as such.
    while (z->avail_in != 0 && z->avail_out != 0) {
        // Z_STREAM_END also leaves the loop and is reported as an error below, because the stream
        // has to stay open for the connection's next message.
        r = inflate(z, Z_SYNC_FLUSH);
        if (r != Z_OK) break;
    }
    // The bytes of this message alone: the stream's total counts every
    // message since the connection switched compression on.
    std::uint32_t ulOut = ulCapacity - z->avail_out;
    *pulOutSize = ulOut;
    if (r != Z_OK && r != Z_BUF_ERROR) {
        LogZlib(ERR_INFLATE, r, z, 0);
        return ERR_INFLATE;
    }
    // With 100 bytes announced and 101 of room, a message that inflates to 101 or more stops at
    // ulOut 101 and fails, and one that gives 99 fails too. At exactly 100 the unused byte shows
    // that inflate held nothing back.
    if (z->avail_in != 0 || ulOut != ulNeeded) {
        char szText[96];
        std::snprintf(szText, sizeof szText, "inflated %u bytes of %u announced, %u input bytes left", ulOut,
                      ulNeeded, z->avail_in);
        LOG_ERROR(ERR_INFLATE, 0, szText);
        return ERR_INFLATE;
    }
    return 0;
}

void CompressSwapBuffers(std::uint32_t ulConnection, std::uint8_t **ppucWork, std::uint32_t *pulWorkSize)
{
    USER_ENTRY *u = UserEntry(ulConnection);
    if (u == nullptr) return;
    // Pointer and size move as a pair. The data length isn't touched, so the caller sets it
    // afterwards. The work buffer must exist, which EnsureWorkBuffer has seen to in both callers.
    std::uint8_t *pucOld = u->pucDataBuffer;
    std::uint32_t ulOldSize = u->ulDataBufferSize;
    u->pucDataBuffer = *ppucWork;
    u->ulDataBufferSize = *pulWorkSize;
    if (pucOld == u->pucDefaultBuffer) {
        *ppucWork = nullptr;
        *pulWorkSize = 0;
    } else {
        *ppucWork = pucOld;
        *pulWorkSize = ulOldSize;
    }
}

INTERNAL_ERROR CompressExpandRequest(std::uint32_t ulConnection, std::uint8_t **ppucWork,
                                     std::uint32_t *pulWorkSize)
{
    USER_ENTRY *u = UserEntry(ulConnection);
    if (u == nullptr) return ERR_BAD_USER_ID;
    if (u->ulDataLength == 0) return 0;
    if (INTERNAL_ERROR r = EnsureWorkBuffer(ppucWork, pulWorkSize, ulConnection)) return r;
    // Must come before the length field is read and before the subtraction below, which would wrap
    // for fewer than 4 bytes. Exactly 4 bytes passes and then succeeds only if the field announces
    // 0.
    if (u->ulDataLength < COMPRESS_LENGTH_FIELD || u->pucDataBuffer == nullptr) {
        LOG_ERROR(ERR_INFLATE, ulConnection, "compressed request too short");
        return ERR_INFLATE;
    }
    std::uint32_t ulNeeded = plat::GetU32(u->pucDataBuffer);
    // Checked before it sizes anything.
    if (ulNeeded > COMPRESS_MAX_INFLATED) {
        LOG_ERROR(ERR_INFLATE, ulConnection, "compressed request announces too many bytes");
        return ERR_INFLATE;
    }
    std::uint8_t *pucOut = *ppucWork;
    std::uint32_t ulCapacity = *pulWorkSize;
    std::uint8_t *pucNew = nullptr;
    // With a work buffer of 65537 bytes, 65536 announced bytes still fit with one to spare, while
    // 65537 need a separate buffer of 65538.
    if (ulNeeded >= ulCapacity) {
        // One byte of slack, as in the work buffer, to see a message that
        // gives more than it announced.
        pucNew = static_cast<std::uint8_t *>(MEM_ALLOC(std::size_t(ulNeeded) + 1));
        if (pucNew == nullptr) {
            LOG_ERROR(ERR_NO_MEMORY, ulConnection, "inflated request");
            return ERR_NO_MEMORY;
        }
        pucOut = pucNew;
        // Can't wrap, as ulNeeded is at most COMPRESS_MAX_INFLATED here.
        ulCapacity = ulNeeded + 1;
    }
    std::uint32_t ulOut = 0;
    // Output goes to a separate buffer because the input is still being read from the data buffer.
    // On failure the connection's buffer and length stay as they were, though the stream may have
    // advanced.
    INTERNAL_ERROR r = CompressInflateBuffer(u->pvInflateStream, pucOut, &ulOut, ulCapacity, ulNeeded,
                                             u->pucDataBuffer + COMPRESS_LENGTH_FIELD,
                                             u->ulDataLength - COMPRESS_LENGTH_FIELD);
    if (r != 0) {
        MemFree(pucNew);
        return r;
    }
    if (pucNew != nullptr)
        AdoptBuffer(*u, pucNew, ulCapacity);
    else
        CompressSwapBuffers(ulConnection, ppucWork, pulWorkSize);
    u->ulDataLength = ulOut;
    return 0;
}

INTERNAL_ERROR CompressPackReply(std::uint32_t ulConnection, std::uint8_t **ppucWork, std::uint32_t *pulWorkSize)
{
    USER_ENTRY *u = UserEntry(ulConnection);
    if (u == nullptr) return ERR_BAD_USER_ID;
    if (u->ulDataLength == 0) return 0;
    if (INTERNAL_ERROR r = EnsureWorkBuffer(ppucWork, pulWorkSize, ulConnection)) return r;
    const std::uint8_t *pucIn = u->pucDataBuffer;
    std::uint32_t ulInLength = u->ulDataLength;
    std::uint8_t *pucOut = *ppucWork;
    std::uint32_t ulCapacity = *pulWorkSize;
    std::uint8_t *pucNew = nullptr;
    std::uint32_t ulProduced = 0;
    std::uint32_t ulUsed = 0;
    for (;;) {
        std::uint32_t ulOut = 0, ulTook = 0;
        // Output starts behind the 4 bytes kept for the length field. Each pass resumes where the
        // last one stopped, in both input and output, and the same stream carries on.
        INTERNAL_ERROR r = CompressDeflateBuffer(u->pvDeflateStream, pucOut + COMPRESS_LENGTH_FIELD + ulProduced,
                                                 &ulOut, ulCapacity - COMPRESS_LENGTH_FIELD - ulProduced,
                                                 pucIn + ulUsed, ulInLength - ulUsed, &ulTook);
        ulProduced += ulOut;
        ulUsed += ulTook;
        if (r == 0) break;
        if (r != 1) {
            MemFree(pucNew);
            LOG_ERROR(r, ulConnection, "reply not compressed");
            return r;
        }
        // The room is full: continue in a larger buffer of the reply's own.
        std::uint64_t ullRoom = std::uint64_t(ulInLength) + (ulInLength >> 15) * 20 + 26;
        // Keeps the new room above what is already produced, so each pass gains space: if 100086
        // bytes were filled, the next room is 200236.
        if (ullRoom <= ulProduced) ullRoom = std::uint64_t(ulProduced) * 2 + 64;
        std::uint64_t ullSize = ullRoom + COMPRESS_LENGTH_FIELD;
        // Capacities and data lengths are 32-bit, so a larger size could not be recorded.
        if (ullSize > 0xFFFFFFFFull) {
            MemFree(pucNew);
            LOG_ERROR(ERR_DEFLATE, ulConnection, "reply too large to compress");
            return ERR_DEFLATE;
        }
        auto *pucGrown = static_cast<std::uint8_t *>(MEM_ALLOC(std::size_t(ullSize)));
        if (pucGrown == nullptr) {
            MemFree(pucNew);
            LOG_ERROR(ERR_NO_MEMORY, ulConnection, "compressed reply");
            return ERR_NO_MEMORY;
        }
        // The bytes already produced must be carried over, as the stream has moved past them and
        // won't emit them again. The length field is still unwritten and needs no copy.
        std::memcpy(pucGrown + COMPRESS_LENGTH_FIELD, pucOut + COMPRESS_LENGTH_FIELD, ulProduced);
        // Frees only a buffer grown in an earlier pass. The work buffer is never held in pucNew
        // and remains the worker's.
        MemFree(pucNew);
        pucNew = pucGrown;
        pucOut = pucGrown;
        ulCapacity = std::uint32_t(ullSize);
    }
    // Written after the loop, when pucOut no longer changes. It holds the length before
    // compression, which the receiver needs to size its output.
    plat::PutU32(pucOut, ulInLength);
    if (pucNew != nullptr)
        AdoptBuffer(*u, pucNew, ulCapacity);
    else
        CompressSwapBuffers(ulConnection, ppucWork, pulWorkSize);
    // Neither way of replacing the buffer sets the length. A 300-byte reply deflated to 120 bytes
    // becomes 124 here, with 300 in the length field.
    u->ulDataLength = ulProduced + COMPRESS_LENGTH_FIELD;
    return 0;
}
