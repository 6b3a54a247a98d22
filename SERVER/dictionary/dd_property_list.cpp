// The property list of a dictionary row: walking, reading and rewriting one
// slot, and the hidden and sealed forms of a slot value.
#include "dictionary/dd_property_list.h"

#include <algorithm>
#include <cstring>
#include <string.h>   // explicit_bzero: secrets are wiped, not optimised away
#include <new>

#include "client/vuk_utility.h"
#include "platform/byteorder.h"

namespace {

std::uint32_t SlotSize(const std::uint8_t *p)
{
    const std::uint16_t L = plat::GetU16(p);
    return L == DD_SLOT_UNSET ? 2u : 2u + L;
}

// The offset just past the last set slot of a stream (0 when none is set).
std::uint32_t EndOfLastSetSlot(const std::uint8_t *s, std::uint32_t n)
{
    std::uint32_t at = 0, end = 0;
    while (n - at >= 2) {
        const std::uint16_t L = plat::GetU16(s + at);
        if (L != DD_SLOT_UNSET && std::uint64_t(at) + 2 + L > n) break;
        at += SlotSize(s + at);
        if (L != DD_SLOT_UNSET) end = at;
    }
    return end;
}

// Copies a whole slot found at offset o of a stream.
std::uint32_t CopySlot(const std::uint8_t *s, std::uint32_t o, std::uint8_t *pucBuffer, std::uint16_t *pusLength)
{
    const std::uint16_t L = plat::GetU16(s + o);
    if (L == DD_SLOT_UNSET) return DD_ERR_NOT_SET;
    const std::uint16_t usRoom = *pusLength;
    *pusLength = L;
    if (L > usRoom) {
        if (pucBuffer && usRoom) std::memcpy(pucBuffer, s + o + 2, usRoom);
        return DD_ERR_BUFFER_TOO_SMALL;
    }
    if (L) std::memcpy(pucBuffer, s + o + 2, L);
    return 0;
}

void Rc4For(const void *pvKey, std::uint32_t ulKeyLength, RC4_STATE &st)
{
    CryptRc4Init(pvKey, ulKeyLength, &st);
}

} // namespace

namespace {

// Walks for a slot: with *pbFound its offset, else the offset just past the
// last whole slot (the shared walker answers that slot's own offset).
std::uint32_t FindSlot(const std::uint8_t *s, std::uint32_t n, std::uint16_t usSlot, std::uint16_t *pusCount,
                       bool *pbFound)
{
    const std::uint32_t o = VukFindPropertySlot(s, n, usSlot, pusCount);
    *pbFound = usSlot != 0 && *pusCount == usSlot;
    if (*pbFound || *pusCount == 0) return *pbFound ? o : 0;
    return o + SlotSize(s + o);
}

} // namespace

void DdResetPropertyList(DD_PROPERTY_LIST &l)
{
    std::memset(l.aucProperty, 0xFF, DD_PROPERTY_SIZE);
    l.aucMore.clear();
}

std::uint32_t DdReadPropertySlot(const DD_PROPERTY_LIST &l, std::uint16_t usSlot, std::uint8_t *pucBuffer,
                                 std::uint16_t *pusLength)
{
    if (usSlot == 0) return DD_ERR_NOT_SET;
    std::uint16_t usCount = 0;
    bool bFound = false;
    const std::uint32_t o = FindSlot(l.aucProperty, DD_PROPERTY_SIZE, usSlot, &usCount, &bFound);
    if (bFound) return CopySlot(l.aucProperty, o, pucBuffer, pusLength);
    if (l.aucMore.empty()) return DD_ERR_NOT_SET;
    // The rest of the list: the tail of Property after its last whole slot,
    // then the whole memo.
    std::vector<std::uint8_t> tail;
    try {
        tail.assign(l.aucProperty + o, l.aucProperty + DD_PROPERTY_SIZE);
        tail.insert(tail.end(), l.aucMore.begin(), l.aucMore.end());
    } catch (const std::bad_alloc &) {
        return DD_ERR_NO_MEMORY;
    }
    const std::uint16_t usRest = std::uint16_t(usSlot - usCount);
    std::uint16_t usMore = 0;
    bool bFound2 = false;
    const std::uint32_t o2 = FindSlot(tail.data(), std::uint32_t(tail.size()), usRest, &usMore, &bFound2);
    if (!bFound2) return DD_ERR_NOT_SET;
    return CopySlot(tail.data(), o2, pucBuffer, pusLength);
}

std::uint32_t DdWritePropertySlot(DD_PROPERTY_LIST &l, std::uint16_t usSlot, const std::uint8_t *pucValue,
                                  std::uint16_t usLength)
{
    if (pucValue && usLength == DD_SLOT_UNSET) return DD_ERR_PROPERTY;
    if (usSlot == 0) return DD_ERR_SLOT_RANGE;
    const std::uint32_t ulNew = pucValue ? usLength : 0;

    // Fast path: the slot lies whole in Property and keeps its length (an
    // unset slot counts as a set value of length 0).
    std::uint16_t usCount = 0;
    bool bFound = false;
    const std::uint32_t o = FindSlot(l.aucProperty, DD_PROPERTY_SIZE, usSlot, &usCount, &bFound);
    if (bFound) {
        const std::uint16_t L = plat::GetU16(l.aucProperty + o);
        const std::uint32_t ulOld = L == DD_SLOT_UNSET ? 0 : L;
        if (ulOld == ulNew) {
            plat::PutU16(l.aucProperty + o, pucValue ? usLength : DD_SLOT_UNSET);
            if (ulNew) std::memcpy(l.aucProperty + o + 2, pucValue, ulNew);
            return 0;
        }
    }

    // The whole stream, rebuilt. Without More Property only the bytes up to
    // the end of the last set slot are kept: the unset headers and padding
    // behind it are made again below.
    std::vector<std::uint8_t> s;
    try {
        s.reserve(DD_PROPERTY_SIZE + l.aucMore.size() + ulNew + 2u * usSlot + 2);
        if (l.aucMore.empty()) {
            s.assign(l.aucProperty, l.aucProperty + EndOfLastSetSlot(l.aucProperty, DD_PROPERTY_SIZE));
        } else {
            s.assign(l.aucProperty, l.aucProperty + DD_PROPERTY_SIZE);
            s.insert(s.end(), l.aucMore.begin(), l.aucMore.end());
        }
        std::uint16_t usHave = 0;
        bool bHave = false;
        const std::uint32_t at = FindSlot(s.data(), std::uint32_t(s.size()), usSlot, &usHave, &bHave);
        std::uint8_t aucHeader[2];
        plat::PutU16(aucHeader, pucValue ? usLength : DD_SLOT_UNSET);
        if (bHave) {
            const std::uint32_t ulOldSize = SlotSize(s.data() + at);
            s.erase(s.begin() + at, s.begin() + at + ulOldSize);
            s.insert(s.begin() + at, aucHeader, aucHeader + 2);
            if (ulNew) s.insert(s.begin() + at + 2, pucValue, pucValue + ulNew);
        } else {
            // A list that ends in a broken slot (its length passes the end)
            // is cut there: those bytes could never be read.
            s.resize(at);
            for (std::uint16_t i = usHave; i + 1 < usSlot; ++i) {
                s.push_back(0xFF);
                s.push_back(0xFF);
            }
            s.insert(s.end(), aucHeader, aucHeader + 2);
            if (ulNew) s.insert(s.end(), pucValue, pucValue + ulNew);
        }
        std::vector<std::uint8_t> more;
        if (s.size() > DD_PROPERTY_SIZE) {
            more.assign(s.begin() + DD_PROPERTY_SIZE, s.end());
            s.resize(DD_PROPERTY_SIZE);
        } else {
            s.resize(DD_PROPERTY_SIZE, 0xFF);
        }
        std::memcpy(l.aucProperty, s.data(), DD_PROPERTY_SIZE);
        l.aucMore.swap(more);
    } catch (const std::bad_alloc &) {
        return DD_ERR_NO_MEMORY;
    }
    return 0;
}

void DdHideValue(std::uint32_t ulRecord, std::uint16_t usSlot, std::uint8_t *pucValue, std::uint32_t ulLength)
{
    if (!ulLength) return;
    // Hidden values are keyed with the default scramble key.
    std::uint32_t ulKeyLen = 0;
    const void *pvKey = CryptDefaultScrambleKey(&ulKeyLen);
    RC4_STATE st;
    Rc4For(pvKey, ulKeyLen, st);
    CryptEncryptBlock(ulRecord + usSlot - 1, pucValue, pucValue, &st, ulLength);
    explicit_bzero(&st, sizeof st);
}

void DdSealValue(const std::uint8_t *pucKey, std::uint32_t ulObjectId, std::uint16_t usSlot,
                 const std::uint8_t *pucValue, std::uint32_t ulLength, std::uint8_t *pucOut)
{
    const std::uint32_t ulCrc = CryptCrc32(pucValue, ulLength);
    if (pucOut != pucValue && ulLength) std::memmove(pucOut, pucValue, ulLength);
    plat::PutU32(pucOut + ulLength, ulCrc);
    RC4_STATE st;
    Rc4For(pucKey, DD_DICTIONARY_KEY_SIZE, st);
    CryptEncryptBlock(ulObjectId + usSlot, pucOut, pucOut, &st, ulLength + DD_SEAL_CRC_SIZE);
    explicit_bzero(&st, sizeof st);
}

std::uint32_t DdUnsealValue(const std::uint8_t *pucKey, std::uint32_t ulObjectId, std::uint16_t usSlot,
                            std::uint8_t *pucStored, std::uint32_t ulStored, std::uint32_t *pulLength)
{
    *pulLength = 0;
    if (ulStored == 0) return 0;
    if (ulStored <= DD_SEAL_CRC_SIZE) return DD_ERR_LENGTH;
    RC4_STATE st;
    Rc4For(pucKey, DD_DICTIONARY_KEY_SIZE, st);
    CryptDecryptBlock(ulObjectId + usSlot, pucStored, pucStored, &st, ulStored);
    explicit_bzero(&st, sizeof st);
    const std::uint32_t n = ulStored - DD_SEAL_CRC_SIZE;
    std::uint8_t aucCrc[4];
    plat::PutU32(aucCrc, CryptCrc32(pucStored, n));
    if (!EqualBytes(aucCrc, pucStored + n, sizeof aucCrc)) return DD_ERR_PROPERTY;
    *pulLength = n;
    return 0;
}
