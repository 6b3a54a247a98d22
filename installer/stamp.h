// Collation stamping: the chosen ANSI and OEM collations are written into the
// installed server executable's collation blocks, found by their identifier
// texts, and the executable's image checksum is brought up to date. Every
// function returns 1 on success and 0 after its message box.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Character-set file layouts.
inline constexpr std::size_t ANSI_CHR_ENTRY_SIZE = 16;   // u8 used, char name[11], u32 offset
inline constexpr std::size_t ANSI_CHR_ENTRIES = 100;
inline constexpr std::size_t OEMTAB_CHR_ENTRY_SIZE = 14; // u8 used, char name[9], u32 offset
inline constexpr std::size_t OEMTAB_CHR_ENTRIES = 50;
inline constexpr std::size_t COLL_TABLE_SET_SIZE = 1024;

struct ANSI_CHR_ENTRY {
    std::uint8_t ucUsed;
    char acName[11];
    std::uint32_t ulOffset;
};
struct OEMTAB_CHR_ENTRY {
    std::uint8_t ucUsed;
    char acName[9];
    std::uint32_t ulOffset;
};
void SetupDecodeAnsiEntry(const std::uint8_t *pucRaw, ANSI_CHR_ENTRY *pst);
void SetupDecodeOemEntry(const std::uint8_t *pucRaw, OEMTAB_CHR_ENTRY *pst);

// The built-in French Canadian table set (weights, order, upper, lower).
void SetupFrenchCanadianTables(std::uint8_t aucTables[COLL_TABLE_SET_SIZE]);

// An open without sharing (flock, as the server's opens take); -1 when the
// file cannot be opened or another open holds it.
int SetupOpenExclusive(const std::string &sPath, int iFlags);

// First occurrence of the pattern in the open file.
int SetupFindPattern(int fd, const char *pattern, std::size_t length, std::uint64_t *pulOffset);

// The whole procedure; the ANSI name and ANSI.CHR come from the install flow.
int SetupStampServer(const std::string &sServerFile, const std::string &sOemName,
                     const std::string &sOemTabPath, const std::string &sAnsiName,
                     const std::string &sAnsiChrPath);
int SetupStampAnsi(int fd, const std::string &sAnsiChrPath, const std::string &sAnsiName, bool bHasOem);
int SetupStampOem(int fd, const std::string &sOemName, const std::string &sOemTabPath);

// The checksum of the image with the stored checksum taken as 0: 16-bit
// one's-complement sum of the file's little-endian words plus the file's
// length. False when the file has no checksum note.
bool SetupComputeImageChecksum(const std::uint8_t *pucImage, std::size_t ulSize, std::uint32_t *pulSum,
                               std::size_t *pulChecksumOffset);
int SetupUpdateImageChecksum(const std::string &sServerFile);

// 0 when the file cannot be opened; else 1, with *pbHasOem and the 9-byte
// OEM name (and the 11-byte ANSI name) read from the file.
int SetupReadOldOemName(const std::string &sServerFile, bool bQuiet, bool *pbHasOem, std::string *psOemName,
                        std::string *psAnsiName = nullptr);

// The machine's language abbreviation ("enu" when none is configured).
std::string SetupMachineLanguage();
