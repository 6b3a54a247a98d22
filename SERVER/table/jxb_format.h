// The JXB table file, the server's own format: a 400-byte header, one
// 200-byte descriptor per field, then fixed-length records (status byte,
// record prefix, fields). Optionally enciphered records and descriptors.
#pragma once
#include <cstdint>

#include "platform/file.h"
#include "runtime/errors.h"
#include "table/table_tables.h"

inline constexpr std::uint32_t JXB_HEADER_SIZE = 400;
inline constexpr std::uint32_t JXB_DESCRIPTOR_SIZE = 200;
inline constexpr char JXB_SIGNATURE[] = "Kestralon Table";
inline constexpr char JXB_DICTIONARY_SIGNATURE[] = "JEX Data Dictionary";
inline constexpr std::uint32_t JXB_SIGNATURE_SIZE = 20;

// Header offsets.
inline constexpr std::uint32_t JXB_OFS_LEVEL = 20;
inline constexpr std::uint32_t JXB_OFS_RECORD_COUNT = 24;
inline constexpr std::uint32_t JXB_OFS_ZERO28 = 28;
inline constexpr std::uint32_t JXB_OFS_HEADER_LENGTH = 32;
inline constexpr std::uint32_t JXB_OFS_RECORD_LENGTH = 36;
inline constexpr std::uint32_t JXB_OFS_FIRST_FREE = 40;
inline constexpr std::uint32_t JXB_OFS_ZERO44 = 44;
inline constexpr std::uint32_t JXB_OFS_FREE_COUNT = 48;
inline constexpr std::uint32_t JXB_OFS_ZERO52 = 52;
inline constexpr std::uint32_t JXB_OFS_CHECK_BLOCK = 56;
inline constexpr std::uint32_t JXB_OFS_ENCRYPT_VERSION = 76;
inline constexpr std::uint32_t JXB_OFS_NEXT_AUTOINC = 80;
inline constexpr std::uint32_t JXB_OFS_ZERO84 = 84;
inline constexpr std::uint32_t JXB_OFS_FLAGS = 88;
inline constexpr std::uint32_t JXB_OFS_NEWER_OPTIONS = 92;
inline constexpr std::uint32_t JXB_OFS_DICTIONARY_ID = 352;
inline constexpr std::uint32_t JXB_OFS_RECORD_PREFIX = 356;
inline constexpr std::uint32_t JXB_OFS_FIELD_COUNT = 358;

// Header flags.
inline constexpr std::uint32_t JXB_FLAG_MEMO = 0x01;
inline constexpr std::uint32_t JXB_FLAG_AUTOINC = 0x02;
inline constexpr std::uint32_t JXB_FLAG_RECORDS_CRYPT = 0x04;
inline constexpr std::uint32_t JXB_FLAG_DESCRIPTORS_CRYPT = 0x08;

// Descriptor offsets.
inline constexpr std::uint32_t JXB_DESC_NAME = 0;   // char[129]
inline constexpr std::uint32_t JXB_DESC_TYPE = 129; // u16
inline constexpr std::uint32_t JXB_DESC_OFFSET = 131; // u32
inline constexpr std::uint32_t JXB_DESC_LENGTH = 135; // u32
inline constexpr std::uint32_t JXB_DESC_DECIMALS = 139;
inline constexpr std::uint32_t JXB_DESC_NAME_SIZE = 129;

// Field types.
enum : std::uint16_t {
    JXB_LOGICAL = 1, JXB_NUMERIC = 2, JXB_DATE = 3, JXB_CHARACTER = 4, JXB_MEMO = 5, JXB_BINARY = 6,
    JXB_IMAGE = 7, JXB_VARCHAR = 8, JXB_SHORTDATE = 9, JXB_DOUBLE = 10, JXB_INTEGER = 11,
    JXB_SHORTINT = 12, JXB_TIME = 13, JXB_TIMESTAMP = 14, JXB_AUTOINC = 15, JXB_RAW = 16,
    JXB_CURDOUBLE = 17, JXB_MONEY = 18, JXB_CICHARACTER = 20,
};

// Whether a type number and length are allowed in a JXB table.
bool JxbFieldValid(std::uint16_t usType, std::uint32_t ulLength);

// Checks the header of an open JXB file (or, with bDictionary, a data
// dictionary) and fills stTable, columns included. pucHeader receives the 400
// header bytes. pszPassword (may be null or empty) deciphers enciphered
// descriptors when the check block accepts it; else 7060. A wrong record
// count that the file size explains is repaired in memory and
// *pbCountRepaired set; as for DBF, the open writes it once every check passed.
INTERNAL_ERROR TblCheckTableHeader(const char *pszPath, plat::File &stFile, std::uint8_t *pucHeader,
                                   OPEN_TABLE &stTable, bool bDictionary, const char *pszPassword,
                                   bool *pbCountRepaired);

// Column list from the (plain) descriptors that follow a checked header:
// names F1, F2, ..., offsets checked to run without gaps from 1 + prefix to
// the record length, at most one autoinc and only with header flag 0x02.
INTERNAL_ERROR TblReadJxbFieldDescriptors(const char *pszPath, const std::uint8_t *pucHeader,
                                          const std::uint8_t *pucDescriptors, OPEN_TABLE &stTable);

// Zeroes the fields that a blank JXB record holds as zeros, and the status
// byte with the record prefix (the rest of the buffer is already blanks).
void JxbBlankFields(const OPEN_TABLE &stTable, std::uint8_t *pucBuffer, std::uint32_t ulLength);

// Unpacks one packed field entry (type, ulFixed - 2 attribute bytes, the
// NUL-terminated name) into a zeroed 200-byte descriptor, placing it at
// *pulOffset and advancing that by the length. Reads nothing at or past
// pucEnd; returns the bytes consumed, or 0 when the entry does not fit.
std::uint32_t JxbUnpackFieldDescriptor(const std::uint8_t *pucEntry, const std::uint8_t *pucEnd,
                                       std::uint8_t ucFixed, std::uint8_t *pucDescriptor,
                                       std::uint32_t *pulOffset);

// Writes a JXB file image: the 400-byte header as given, then for each of
// its fields the descriptor unpacked from the packed field list that follows
// the header in the image (one size byte, then the entries). 7016 when the
// list is shorter than the field count says.
INTERNAL_ERROR DbfCreateJxbImage(plat::File &stFile, const std::uint8_t *pucImage, std::uint32_t ulLength);

// Whether record n of an open JXB table may join its free-record chain: it
// must be deleted and not on the chain already (a record twice on the chain
// is handed to two appends, two rows in one slot). The chain's members are
// kept in memory per open table and brought up to date from the head: the
// records pushed since the last call are read, those popped are dropped, so
// a call reads about as many records as the chain changed by; only a chain
// that changed otherwise (another program) is read whole again. A link
// outside the table or to a record that is not deleted is a broken chain
// (emptied by the next pop): the record may join. A number outside the table
// is left to the push to refuse. Caller holds gcsTableHeader.
bool JxbRecordRecyclable(std::uint32_t ulTable, std::uint32_t ulRecord);
