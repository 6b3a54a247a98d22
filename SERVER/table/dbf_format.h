// The DBF table file (dBASE III, Clipper, FoxPro and Visual FoxPro forms,
// plain or enciphered): header and descriptor checks made at open, the
// column list, the record status byte, blank records, the end-of-file mark
// and creation of a new table file.
//
// Header (32 bytes): version, last-update date, u32 record count, u16
// header length, u16 record length, encryption version and check word at
// 12..21, table flags at 28. Descriptors (32 bytes each) follow from 32 up
// to the 0x0D terminator. Records: a status byte, then the fields.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"
#include "runtime/errors.h"
#include "table/table_tables.h"

inline constexpr std::uint32_t DBF_HEADER_SIZE = 32;
inline constexpr std::uint32_t DBF_DESCRIPTOR_SIZE = 32;
inline constexpr std::uint8_t DBF_TERMINATOR = 0x0D;
inline constexpr std::uint8_t DBF_EOF_MARK = 0x1A;
inline constexpr std::uint32_t DBF_VFP_BACKLINK_SIZE = 263;

// Header offsets.
inline constexpr std::uint32_t DBF_OFS_VERSION = 0;
inline constexpr std::uint32_t DBF_OFS_DATE = 1;
inline constexpr std::uint32_t DBF_OFS_RECORD_COUNT = 4;
inline constexpr std::uint32_t DBF_OFS_HEADER_LENGTH = 8;
inline constexpr std::uint32_t DBF_OFS_RECORD_LENGTH = 10;
inline constexpr std::uint32_t DBF_OFS_ENCRYPT_VERSION = 12;
inline constexpr std::uint32_t DBF_OFS_TABLE_FLAGS = 28;

// Descriptor offsets.
inline constexpr std::uint32_t DBF_DESC_NAME = 0;     // char[11]
inline constexpr std::uint32_t DBF_DESC_TYPE = 11;
inline constexpr std::uint32_t DBF_DESC_LENGTH = 16;
inline constexpr std::uint32_t DBF_DESC_DECIMALS = 17;
inline constexpr std::uint32_t DBF_DESC_MEMO_FLAGS = 19;

// Version bytes.
inline constexpr std::uint8_t DBF_VERSION_PLAIN = 0x03;
inline constexpr std::uint8_t DBF_VERSION_DBT = 0x83;
inline constexpr std::uint8_t DBF_VERSION_FPT = 0xF5;
inline constexpr std::uint8_t DBF_VERSION_VFP = 0x30;
inline constexpr std::uint8_t DBF_VERSION_PLAIN_CRYPT = 0x07;
inline constexpr std::uint8_t DBF_VERSION_DBT_CRYPT = 0x87;
inline constexpr std::uint8_t DBF_VERSION_FPT_CRYPT = 0xF7;
// Table flag bit of a version-0x30 table with an FPT memo file.
inline constexpr std::uint8_t DBF_FLAG_VFP_MEMO = 0x02;
// Table flag bit set while the table's structural CDX has tags.
inline constexpr std::uint8_t DBF_FLAG_STRUCTURAL_INDEX = 0x01;

// Record status bytes.
inline constexpr std::uint8_t DBF_STATUS_NORMAL = ' ';
inline constexpr std::uint8_t DBF_STATUS_DELETED = '*';
inline constexpr std::uint8_t DBF_STATUS_CRYPT = 'E';
inline constexpr std::uint8_t DBF_STATUS_CRYPT_DELETED = 'D';
// JXB status bits.
inline constexpr std::uint8_t JXB_STATUS_DELETED = 0x01;
inline constexpr std::uint8_t JXB_STATUS_CRYPT = 0x02;
inline constexpr std::uint8_t JXB_STATUS_TPS_APPENDED = 0x10;
inline constexpr std::uint8_t JXB_STATUS_TPS_CHANGED = 0x80;

// The hidden column of transaction marks in DBF tables.
inline constexpr char DBF_TPS_COLUMN_NAME[] = "vqs_tps";

// Status tests for either table type (TBL_TYPE_DBF / TBL_TYPE_JXB).
bool TblIsRecordDeleted(std::uint8_t ucStatus, std::uint8_t ucTableType);
bool TblIsRecordEncrypted(std::uint8_t ucStatus, std::uint8_t ucTableType);

// Version byte check (the first test of the open check): 0 with *pbEncrypted set,
// 7066 for the obsolete enciphered forms, 7014 for anything else.
INTERNAL_ERROR DbfCheckVersion(std::uint8_t ucVersion, bool *pbEncrypted);

// Number of descriptors of a header of ulHeaderLength bytes in pucHeader:
// counting stops at the 0x0D terminator, so a header padded after it (as
// some programs write FoxPro tables) still counts right; without a
// terminator it is (header length - 32) / 32, or (header length - 295) / 32
// for version 0x30.
std::uint32_t DbfCountDescriptors(const std::uint8_t *pucHeader, std::uint32_t ulHeaderLength);

// Memo kind of a DBF table: DBT for 0x83/0x87, FPT for 0xF5/0xF7, FPT for a
// version-0x30 table whose flag bit 0x02 is set or that has memo (M, G or P)
// columns (some writers leave the flag clear); none otherwise.
std::uint8_t DbfMemoTypeOf(std::uint8_t ucVersion, std::uint8_t ucTableFlags, bool bHasMemoColumns);

// Builds the column list from the descriptors of a whole header already in
// memory (the descriptor checks): fills pstColumns, usNumFields and
// ulTpsColumnOffset of stTable. 7016 (class 1012) on an unknown type, a bad
// length or a bad name; the record length must be the sum of the lengths + 1.
INTERNAL_ERROR TblReadFieldDescriptors(const char *pszPath, const std::uint8_t *pucHeader,
                                       std::uint32_t ulHeaderLength, OPEN_TABLE &stTable);

// Checks the DBF header of an open table file and fills stTable (type,
// counts, lengths, flags, encryption, memo kind, columns). pucHeader receives
// the first 32 bytes (updated when the count is repaired). A wrong record
// count whose recomputed value fits the file size is repaired in memory and
// *pbCountRepaired set: the check never writes, so a table that a later check
// refuses stays as it was; the open stores the count with
// TblStoreRepairedCount once every check has passed (unless read-only).
INTERNAL_ERROR TblCheckDbfHeader(const char *pszPath, plat::File &stFile, std::uint8_t *pucHeader,
                                 OPEN_TABLE &stTable, bool *pbCountRepaired);

// Writes the record count of a checked DBF or JXB table into its header.
INTERNAL_ERROR TblStoreRepairedCount(const char *pszPath, plat::File &stFile, const OPEN_TABLE &stTable);

// Fills a record buffer with a blank record of the table (all blanks but
// the binary fields, which are zeroed).
void DbfBlankRecord(const OPEN_TABLE &stTable, std::uint8_t *pucBuffer, std::uint32_t ulLength);

// Writes the end-of-file mark after the last record (DBF only) under the
// table file's section; with bCut the file is cut right after it (JXB:
// right after the last record). 7011 on a write failure, 8018 on a failed cut.
INTERNAL_ERROR DbfWriteEof(OPEN_TABLE &stTable, bool bCut);

// Creates a table file (create always, no sharing: a file that is open
// anywhere is refused and left whole) and writes the image: a DBF image as
// given, a JXB image through its packed field list. 7040 when it cannot be
// created or written.
INTERNAL_ERROR DbfCreateFile(const char *pszPath, const std::uint8_t *pucImage, std::uint32_t ulLength,
                             bool bJxb);

// One field of a DBF header that the server builds itself.
struct DBF_FIELD_SPEC {
    std::string strName;   // at most 10 characters
    char cType;
    std::uint16_t usLength;
    std::uint8_t ucDecimals;
};

// Builds a DBF header image (32-byte header, descriptors, terminator, and
// for version 0x30 the 263-byte area) with a record count of 0 and the date
// given. 7016 when a field breaks the descriptor rules.
INTERNAL_ERROR DbfBuildHeaderImage(std::uint8_t ucVersion, const std::vector<DBF_FIELD_SPEC> &astFields,
                                   const std::uint8_t aucDate[3], std::vector<std::uint8_t> &aucOut);
