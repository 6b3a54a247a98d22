/*
 * Sends one dictionary request through VukRunFrame and unpacks the reply by sub-command. The
 * server's status is settled first; after that 13 hands over the whole allocated block, 16 and 17
 * copy raw bytes, and the others unpack a single property record. *pusSize goes in as the caller's
 * room and comes back as the value's length, so it must be set again before the next call.
 */
#include "client/vuk_dd_requests.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_requests.h"
#include "client/vuk_task.h"
#include "platform/byteorder.h"
#include "runtime/alloc.h"

namespace {
// Read from these bytes: a u32 status at 0, a u32 length at 4 and a u16 value at 8.
constexpr std::uint16_t kReplyHeader = 11;
constexpr const char *kBuilder = "vqQueryDictionaryProperties";
} // namespace

std::uint32_t vqQueryDictionaryProperties(CCONNECTION *c, std::uint8_t ucSub, std::uint32_t ulObjectId,
                                          const char *pszName, std::uint32_t ulNameMode, const char *pszText,
                                          std::uint16_t usPropertyId, void *pvOut, std::uint16_t *pusSize,
                                          std::uint32_t *pulValue)
{
    *pulValue = 0;
    VUK_HEADER h(89, 0, 16);
    h.U8(3, ucSub);
    h.U16(4, usPropertyId);
    h.U32(6, ulObjectId);
    h.U32(10, ulNameMode);
    h.U16(14, ucSub == 13 ? 0 : *pusSize);
    std::string strData;
    // An object id makes the name needless; the text depends on the mode alone and may follow
    // without a name.
    if (ulObjectId == 0 && ulNameMode != 1) strData.append(pszName ? pszName : "").push_back('\0');
    if (ulNameMode == 0) strData.append(pszText ? pszText : "").push_back('\0');

    std::uint8_t aucReply[kReplyHeader] = {};
    VUK_FRAME f{kBuilder, h.auc, h.usLength, reinterpret_cast<const std::uint8_t *>(strData.data()),
                std::uint32_t(strData.size()), aucReply, kReplyHeader, nullptr, 0, nullptr, 0};
    std::uint32_t e = VukRunFrame(c, &f, true);
    std::uint8_t *pucData = f.pucAllocated;
    const std::uint32_t ulData = f.ulAllocatedLength;
    // Holds a reference to pucData, not a copy: every return frees the block unless pucData was
    // set to null before.
    struct FREE {
        std::uint8_t *&p;
        ~FREE() { if (p) MemFree(p); }
    } stFree{pucData};
    const std::uint32_t ulStatus = plat::GetU32(aucReply);
    const std::uint32_t ulFour = plat::GetU32(aucReply + 4);
    if (e && ulStatus == 0) return e;   // not delivered: the builder's text is recorded
    if (ulStatus != 0) {
        // A list too long for the buffer still delivers the part that fits, and *pusSize tells the
        // length needed, capped at 65535.
        if ((ulStatus & 0xFFFF) == 5005 && ucSub == 17) {
            std::memcpy(pvOut, pucData ? pucData : reinterpret_cast<const std::uint8_t *>(""),
                        std::min<std::uint32_t>(*pusSize, pucData ? ulData : 0));
            *pusSize = std::uint16_t(std::min<std::uint32_t>(ulFour, 0xFFFF));
        } else if ((ulStatus & 0xFFFF) == 5133 && pucData && ulData >= 4) {
            *pusSize = plat::GetU16(pucData + 2);
        }
        JexClearLastError();
        return VukSetServerError(std::uint16_t(c->ulServerConnection), ulStatus);
    }
    if (ucSub == 13) {
        // The caller's pointer is written only from here on; a failed status returns earlier and
        // leaves it untouched.
        auto **ppBlock = static_cast<std::uint8_t **>(pvOut);
        *ppBlock = nullptr;
        if (ulFour == 0 || !pucData) {
            *pusSize = 0;
            return JexSetLastError(5138, nullptr);
        }
        *pusSize = std::uint16_t(std::min<std::uint32_t>(ulFour, 0xFFFF));
        *pulValue = plat::GetU16(aucReply + 8);
        *ppBlock = pucData;
        pucData = nullptr;   // the caller's now
        return 0;
    }
    if (ucSub == 16 || ucSub == 17) {
        *pulValue = 1;
        // Bounded by the stated length, the bytes received and the caller's room. A cut list still
        // returns 0, so the caller must compare *pusSize with its room.
        const std::uint32_t n = std::min<std::uint32_t>({ulFour, pucData ? ulData : 0, *pusSize});
        if (n) std::memcpy(pvOut, pucData, n);
        *pusSize = std::uint16_t(std::min<std::uint32_t>(ulFour, 0xFFFF));
        return 0;
    }
    // One property record: u16 id, u16 length (0xFFFF: not set), the bytes.
    if (!pucData || ulData < 4 || ulFour < 4) return JexSetInternalError(5133, __FILE__, __LINE__);
    const std::uint16_t usLength = plat::GetU16(pucData + 2);
    if (usLength == 0xFFFF) {
        *pusSize = 0;
        return JexSetLastError(5138, nullptr);
    }
    // Cannot wrap below 0, as both lengths were checked to be at least 4.
    const std::uint32_t ulHave = std::min<std::uint32_t>(ulData, ulFour) - 4;
    const std::uint32_t n = std::min<std::uint32_t>({usLength, *pusSize, ulHave});
    if (n) std::memcpy(pvOut, pucData + 4, n);
    // Compared before *pusSize is overwritten: room 16 for a value of 40 copies 16 bytes, returns
    // 5005 and reports 40.
    e = *pusSize < usLength ? JexSetLastError(5005, nullptr) : 0;
    *pusSize = usLength;
    *pulValue = plat::GetU16(aucReply + 8);
    return e;
}
