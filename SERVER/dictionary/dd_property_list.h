// The numbered property list of a dictionary row: the 275 bytes of the
// Property field followed by the whole More Property memo form one stream of
// slots numbered from 1, each a u16 little-endian length L and L bytes;
// L = 0xFFFF is an unset slot with no bytes (a set slot of length 0 is not
// unset). A new row's Property is 275 bytes of 0xFF, a run of unset slots,
// and bytes of Property past the last slot the stream uses are 0xFF. A slot
// may straddle the end of Property and go on in More Property.
//
// Everything here works on byte buffers only and never reads or writes past
// the lengths it is given: the lists come from files that anyone may have
// changed. The functions answer client-engine codes without recording them
// as the thread's last error; the dictionary object does that.
#pragma once
#include <cstdint>
#include <vector>

#include "runtime/crypt.h"

inline constexpr std::uint32_t DD_PROPERTY_SIZE = 275;
inline constexpr std::uint16_t DD_SLOT_UNSET = 0xFFFF;
inline constexpr std::uint32_t DD_SEAL_CRC_SIZE = 4;
// The longest value a sealed slot takes: the CRC behind it must still fit a
// slot length below the unset mark.
inline constexpr std::uint32_t DD_SEAL_MAX_VALUE = 65530;
inline constexpr std::uint32_t DD_DICTIONARY_KEY_SIZE = 20;

// Codes of the property list.
inline constexpr std::uint32_t DD_ERR_NO_MEMORY = 5001;
inline constexpr std::uint32_t DD_ERR_BUFFER_TOO_SMALL = 5005;
inline constexpr std::uint32_t DD_ERR_NO_KEY = 5125;
inline constexpr std::uint32_t DD_ERR_SLOT_RANGE = 5126;
inline constexpr std::uint32_t DD_ERR_PROPERTY = 5127;     // too long, or a sealed value that fails its CRC
inline constexpr std::uint32_t DD_ERR_LENGTH = 5133;
inline constexpr std::uint32_t DD_ERR_NOT_SET = 5138;

// The walker is the client engine's own (VukFindPropertySlot, vuk_utility.h).

// One row's list as the dictionary object holds it between its read and the
// row's write.
struct DD_PROPERTY_LIST {
    std::uint8_t aucProperty[DD_PROPERTY_SIZE];
    std::vector<std::uint8_t> aucMore;   // More Property, empty for most rows
};

// A fresh list: every slot unset.
void DdResetPropertyList(DD_PROPERTY_LIST &stList);

// Copies slot usSlot into pucBuffer (room *pusLength; may be null with room
// 0 to ask whether the slot is set). 0 with *pusLength = the value's length;
// 5138 unset or not in the list; 5005 when the room is short (*pusLength then
// holds the value's length and the buffer its first bytes).
std::uint32_t DdReadPropertySlot(const DD_PROPERTY_LIST &stList, std::uint16_t usSlot, std::uint8_t *pucBuffer,
                                 std::uint16_t *pusLength);

// Sets slot usSlot to the value (pucValue null: unset). 5127 for a value of
// length 0xFFFF, 5001 when memory fails (the list then is unchanged).
std::uint32_t DdWritePropertySlot(DD_PROPERTY_LIST &stList, std::uint16_t usSlot, const std::uint8_t *pucValue,
                                  std::uint16_t usLength);

// Hidden values: the built-in key, block = record number + slot - 1; one
// transform enciphers and deciphers, in place.
void DdHideValue(std::uint32_t ulRecord, std::uint16_t usSlot, std::uint8_t *pucValue, std::uint32_t ulLength);

// Sealed values: the 20-byte dictionary key, block = object id + slot, the
// CRC-32 of the plain value behind it and enciphered with the keystream that
// goes on after the value. DdSealValue turns ulLength plain bytes into
// ulLength + 4 stored bytes (pucOut may be pucValue when it has the room).
// DdUnsealValue deciphers ulStored bytes in place and checks them: 0 with
// *pulLength = ulStored - 4; 5133 for a stored length of 1 to 4; 5127 when
// the CRC differs. A stored length 0 is an empty value.
void DdSealValue(const std::uint8_t *pucKey, std::uint32_t ulObjectId, std::uint16_t usSlot,
                 const std::uint8_t *pucValue, std::uint32_t ulLength, std::uint8_t *pucOut);
std::uint32_t DdUnsealValue(const std::uint8_t *pucKey, std::uint32_t ulObjectId, std::uint16_t usSlot,
                            std::uint8_t *pucStored, std::uint32_t ulStored, std::uint32_t *pulLength);
