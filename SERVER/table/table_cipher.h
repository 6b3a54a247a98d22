// Table encryption: the password and cipher-state steps of set command 15,
// the header rewrites that encipher and decipher a whole DBF or JXB table
// (the client rewrites the records itself, record by record), binding a JXB
// table to a dictionary, its autoinc counter, and renaming a field.
//
// Sub-codes of set command 15 (the value of the request):
//   1  DBF: the client hands over a cipher state (514 low bytes, scrambled)
//   3  header step of enciphering (DBF version byte, version 4 with memos)
//   4  header step of deciphering; the work area's cipher is dropped
//   5  bind a JXB table to a dictionary (264 bytes at 92, level 2)
//   6  free it again (264 zero bytes, level 1)
//   7  the JXB next autoinc value
//   8  the password, older form (5 characters)
//   9  the password
//   10 JXB: records enciphered (DBF: as 3)
//   11 JXB: records and descriptors enciphered (DBF: as 3)
//   12 rename a field
// Passwords and cipher states arrive scrambled with the fixed key, keyed by
// their data length (CryptScrambleFixedKey); they are never logged.
#pragma once
#include <cstdint>

#include "runtime/errors.h"
#include "table/set_command.h"

inline constexpr std::uint32_t TBL_CIPHER_STATE_BYTES = 514;   // sub-code 1
inline constexpr std::uint32_t TBL_PASSWORD_MAX = 20;          // sub-codes 8, 9
inline constexpr std::uint32_t TBL_DICTIONARY_BIND_BYTES = 264; // sub-code 5
inline constexpr std::uint32_t TBL_RENAME_NEW_NAME = 131;       // sub-code 12: offset of the new name

// Header rewrite bits of the cipher steps (DbfWriteCipherHeader, JxbWriteCipherHeader).
inline constexpr std::uint32_t TBL_HEADER_JXB_RECORDS = 0x01;    // JXB: records enciphered
inline constexpr std::uint32_t TBL_HEADER_JXB_DESCRIPTORS = 0x04;// JXB with 0x01: descriptors too
inline constexpr std::uint32_t TBL_HEADER_ENCIPHER = 0x08;       // DBF version byte
inline constexpr std::uint32_t TBL_HEADER_DECIPHER = 0x10;
inline constexpr std::uint32_t TBL_HEADER_PASSWORD = 0x80;       // write the check block

// Set command 15 (the value is the sub-code).
INTERNAL_ERROR SetTableEncryption(SET_REQUEST &stRequest);

// DBF header rewrite of the cipher bits in the order encipher (0x08),
// decipher (0x10), password (0x80), then the date, under gcsTableHeader.
// Enciphering an enciphered table changes nothing; a version byte without an
// enciphered form is 9072.
INTERNAL_ERROR DbfWriteCipherHeader(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulFlags);

// JXB header rewrite: password (0x80), encipher (0x01, with 0x04 also the
// descriptors; 0x04 alone is 9109), decipher (0x10), under gcsTableHeader.
INTERNAL_ERROR JxbWriteCipherHeader(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulFlags);

// Passes every 200-byte descriptor of a JXB table through the table
// password's cipher (one run reset for field count x 69) and writes it back.
INTERNAL_ERROR DbfCryptJxbDescriptors(std::uint32_t ulTable);

// Keeps a password in the table entry: at most TBL_PASSWORD_MAX characters,
// the rest of the field cleared.
struct OPEN_TABLE;
void TblKeepPassword(OPEN_TABLE &t, const char *pszPassword);

// A new 2056-byte cipher for the work area keyed with the password, and its
// encryption on; 7001 (logged with pszName) when out of memory.
struct WORK_AREA;
INTERNAL_ERROR TblGiveWorkAreaCipher(WORK_AREA &w, const char *pszPassword, std::uint32_t ulConnection,
                                     const char *pszName = nullptr);

// Wipes a password buffer so that no copy outlives its use.
void TblWipeSecret(void *pvBuffer, std::uint32_t ulLength);
