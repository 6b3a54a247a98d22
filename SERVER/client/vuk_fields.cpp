/*
 * Expands packed field entries, one per call, into zero-filled 200-byte descriptors and moves the
 * caller's cursor to the next entry. One function relies on a well-formed list; the bounded one
 * checks sizes and the end before it lets Fill copy. The cursor must start one byte behind the
 * list's start, past the size byte, and entries must be taken in list order, because the record
 * offset is a running sum.
 */
#include "client/vuk_fields.h"

#include <cstring>

#include "platform/byteorder.h"

namespace {

// Type (2 bytes) plus at least the 4-byte length, and no attribute past the
// end of the descriptor.
bool FixedSizeValid(std::uint8_t ucFixed)
{
    // 200 - 135 leaves 65 attribute bytes, so 6 to 67 pass. Testing the lower limit first keeps
    // the subtraction from going negative.
    return ucFixed >= 6 && std::uint32_t(ucFixed - 2) <= VUK_FIELD_DESCRIPTOR_SIZE - VUK_FIELD_ATTRIBUTES;
}

void Fill(std::uint8_t ucFixed, const std::uint8_t *pucEntry, std::size_t nName, std::uint32_t *pulOffset,
          std::uint8_t *pucDescriptor)
{
    // Copies without checks of its own; the caller must have validated ucFixed and nName.
    std::memcpy(pucDescriptor + VUK_FIELD_TYPE_OFFSET, pucEntry, 2);
    std::memcpy(pucDescriptor + VUK_FIELD_ATTRIBUTES, pucEntry + 2, std::size_t(ucFixed) - 2);
    std::memcpy(pucDescriptor, pucEntry + ucFixed, nName);
    if (pulOffset) {
        // The offset is stored before it is raised: at 5 with length 10, the field gets 5 and the
        // next one 15.
        plat::PutU32(pucDescriptor + VUK_FIELD_RECORD_OFFSET, *pulOffset);
        *pulOffset += plat::GetU32(pucDescriptor + VUK_FIELD_ATTRIBUTES);
    }
}

} // namespace

void VukUnpackFieldDescriptor(const std::uint8_t *pucList, const std::uint8_t **ppucEntry,
                              std::uint32_t *pulOffset, std::uint8_t *pucDescriptor)
{
    std::memset(pucDescriptor, 0, VUK_FIELD_DESCRIPTOR_SIZE);
    const std::uint8_t ucFixed = pucList[0];
    const std::uint8_t *pucEntry = *ppucEntry;
    // Even a trusted list cannot make the copies leave the descriptor.
    const std::size_t nAttr = ucFixed < 2 ? 0 : std::size_t(ucFixed) - 2;
    std::memcpy(pucDescriptor + VUK_FIELD_TYPE_OFFSET, pucEntry, 2);
    const std::size_t nRoom = VUK_FIELD_DESCRIPTOR_SIZE - VUK_FIELD_ATTRIBUTES;
    std::memcpy(pucDescriptor + VUK_FIELD_ATTRIBUTES, pucEntry + 2, nAttr < nRoom ? nAttr : nRoom);
    const char *pszName = reinterpret_cast<const char *>(pucEntry + ucFixed);
    const std::size_t nName = std::strlen(pszName);
    // Cuts a name after 128 bytes, while the cursor below still moves by its full length and finds
    // the next entry.
    std::memcpy(pucDescriptor, pszName, nName < VUK_FIELD_NAME_SIZE - 1 ? nName : VUK_FIELD_NAME_SIZE - 1);
    if (pulOffset) {
        plat::PutU32(pucDescriptor + VUK_FIELD_RECORD_OFFSET, *pulOffset);
        *pulOffset += plat::GetU32(pucDescriptor + VUK_FIELD_ATTRIBUTES);
    }
    *ppucEntry = pucEntry + ucFixed + nName + 1;
}

bool VukUnpackFieldDescriptorBounded(const std::uint8_t *pucList, const std::uint8_t **ppucEntry,
                                     const std::uint8_t *pucEnd, std::uint32_t *pulOffset,
                                     std::uint8_t *pucDescriptor)
{
    std::memset(pucDescriptor, 0, VUK_FIELD_DESCRIPTOR_SIZE);
    if (!pucList || pucList >= pucEnd) return false;
    const std::uint8_t ucFixed = pucList[0];
    const std::uint8_t *pucEntry = *ppucEntry;
    if (!FixedSizeValid(ucFixed) || pucEntry < pucList + 1 || pucEntry > pucEnd) return false;
    // The extra byte guarantees that the name part has room for at least its NUL.
    if (std::size_t(pucEnd - pucEntry) < std::size_t(ucFixed) + 1) return false;
    const std::uint8_t *pucName = pucEntry + ucFixed;
    const void *pNul = std::memchr(pucName, 0, std::size_t(pucEnd - pucName));
    if (!pNul) return false;
    const std::size_t nName = std::size_t(static_cast<const std::uint8_t *>(pNul) - pucName);
    // Leaves the last name byte zero as terminator.
    if (nName >= VUK_FIELD_NAME_SIZE) return false;
    // Cursor and offset change only from here on, after every check has passed.
    Fill(ucFixed, pucEntry, nName, pulOffset, pucDescriptor);
    *ppucEntry = pucName + nName + 1;
    return true;
}
