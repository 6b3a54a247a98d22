// Field lists of the client engine: the packed form in which clients send a
// JXB table's fields with a create request and receive them with the header
// request, and its unpacking into 200-byte JXB field descriptors.
//
// Packed list: one byte F (the size of an entry's fixed part), then per
// field a u16 type, F - 2 attribute bytes (the descriptor's bytes from
// offset 135 on: u32 length, decimals, ...), and the NUL-terminated name.
#pragma once
#include <cstdint>

inline constexpr std::uint32_t VUK_FIELD_DESCRIPTOR_SIZE = 200;
inline constexpr std::uint32_t VUK_FIELD_NAME_SIZE = 129;     // name bytes at descriptor offset 0
inline constexpr std::uint32_t VUK_FIELD_TYPE_OFFSET = 129;   // u16
inline constexpr std::uint32_t VUK_FIELD_RECORD_OFFSET = 131; // u32
inline constexpr std::uint32_t VUK_FIELD_ATTRIBUTES = 135;    // u32 length, then decimals, ...

// Unpacks the entry at *ppucEntry of the list that starts at pucList into a
// zero-filled descriptor and moves *ppucEntry past the name's NUL. With
// pulOffset the running record offset is stored at 131 and raised by the
// length. The entry is trusted to be well formed (in-process callers that
// built the list themselves); data from a client goes through the bounded
// form below.
void VukUnpackFieldDescriptor(const std::uint8_t *pucList, const std::uint8_t **ppucEntry,
                              std::uint32_t *pulOffset, std::uint8_t *pucDescriptor);

// The same, reading nothing at or past pucEnd: false (descriptor zeroed,
// pointer and offset unchanged) when the entry does not fit, when F cannot
// hold the type and the length or would spill past the descriptor, or when
// the name has no NUL before the end or is longer than 128 characters.
bool VukUnpackFieldDescriptorBounded(const std::uint8_t *pucList, const std::uint8_t **ppucEntry,
                                     const std::uint8_t *pucEnd, std::uint32_t *pulOffset,
                                     std::uint8_t *pucDescriptor);
