/*
 * Stamps the chosen OEM and ANSI collations into the server's executable in place, then renews the
 * checksum stored in that file and gives the file back its earlier write time. SetupStampServer
 * drives the run: OEM block, ANSI block, checksum, time, in that order, because the checksum
 * covers the stamped bytes and any later write would move the time. Each block is found by
 * searching for an identifier text and overwriting what follows it, so the identifier survives and
 * the same server can be stamped again. The steps hand results on through the file itself, and a
 * step that fails shows its message and ends the run with 0, leaving earlier writes in place.
 * SetupReadOldOemName goes the other way and reads the stamped names back.
 */
#include "installer/stamp.h"

#include "installer/collation_blocks.h"
#include "installer/setup_messages.h"
#include "platform/byteorder.h"
#include "platform/registry.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Joins short reads until ulSize bytes are there. End of file counts as failure just as a read
// error does, and the buffer may then be partly filled. pread leaves the descriptor's file
// position alone, so callers can read in any order.
bool ReadAt(int fd, std::uint64_t ulOffset, void *pv, std::size_t ulSize)
{
    std::size_t done = 0;
    while (done < ulSize) {
        ssize_t n = ::pread(fd, static_cast<char *>(pv) + done, ulSize - done, off_t(ulOffset + done));
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

// Writes bytes at an offset through a shared mapping of the whole file, with
// the mapping messages of the block being stamped.
int WriteThroughMapping(int fd, std::uint64_t ulOffset, const std::uint8_t *pucData, std::size_t ulSize,
                        int iMapError)
{
    // A mapping cannot make the file longer, and touching pages beyond its end raises SIGBUS, so
    // the whole target range must lie inside the file before anything is mapped. iMapError is the
    // first of four consecutive error numbers: 215 from the OEM stamp gives 215 to 218.
    struct stat st;
    if (::fstat(fd, &st) != 0 || std::uint64_t(st.st_size) < ulOffset + ulSize) {
        SetupShowNumbered("Error: CreateFileMapping failed.", iMapError);
        return 0;
    }
    // The mapping starts at 0 because mmap takes only page-aligned file offsets, while a block can
    // begin at any byte.
    void *pv = ::mmap(nullptr, std::size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pv == MAP_FAILED) {
        SetupShowNumbered("Error: MapViewOfFile failed.", iMapError + 1);
        return 0;
    }
    std::memcpy(static_cast<std::uint8_t *>(pv) + ulOffset, pucData, ulSize);
    // The synchronous flush reports a write error here, while the caller can still be told; munmap
    // alone would not wait for the data to reach the file.
    if (::msync(pv, std::size_t(st.st_size), MS_SYNC) != 0) {
        ::munmap(pv, std::size_t(st.st_size));
        SetupShowNumbered("Error: FlushViewOfFile failed.", iMapError + 2);
        return 0;
    }
    if (::munmap(pv, std::size_t(st.st_size)) != 0) {
        SetupShowNumbered("Error: UnmapViewOfFile failed.", iMapError + 3);
        return 0;
    }
    return 1;
}

std::string Upper(std::string s)
{
    // The cast matters for codes above 127: where char is signed they would reach toupper as
    // negative values, which it does not accept.
    for (char &c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The tables of the machine's own collation: the codes sorted by the
// locale's comparison of one-character strings (a bubble sort from the
// identity order, so equal codes keep their order), the case maps of the
// C library.
void MachineTables(std::uint8_t *pucTables)
{
    // The order comes from the process's current LC_COLLATE setting, so a locale change between
    // two runs can give different tables. Code 0 takes part as an empty string.
    std::uint8_t aucOrder[256];
    for (int c = 0; c < 256; ++c) aucOrder[c] = std::uint8_t(c);
    for (int i = 0; i < 255; ++i)
        for (int j = 0; j < 255 - i; ++j) {
            char a[2] = {char(aucOrder[j]), 0}, b[2] = {char(aucOrder[j + 1]), 0};
            if (std::strcoll(a, b) > 0)
                std::swap(aucOrder[j], aucOrder[j + 1]);
        }
    // Fills two tables that are inverses of each other: bytes 0 to 255 give the sort position of a
    // code, bytes 256 to 511 the code at a position. If code 97 ended at position 60,
    // pucTables[97] would be 60 and pucTables[316] would be 97. The upper-case map follows at 512
    // and the lower-case map at 768, so the caller must provide 1024 bytes.
    for (int pos = 0; pos < 256; ++pos) {
        pucTables[aucOrder[pos]] = std::uint8_t(pos);
        pucTables[256 + pos] = aucOrder[pos];
    }
    for (int c = 0; c < 256; ++c) {
        pucTables[512 + c] = std::uint8_t(std::toupper(c));
        pucTables[768 + c] = std::uint8_t(std::tolower(c));
    }
}

// The index is the sort position and the value is the code standing there: entry 9 is 14, so code
// 14 sorts at position 9. SetupFrenchCanadianTables inverts the list, so an edit that drops a code
// would leave that code's position unset in the caller's buffer.
const std::uint8_t kFrenchCanadianOrder[256] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 14, 15, 16, 17, 18, 19, 20,
    21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 127, 129, 141, 143, 144,
    157, 39, 45, 173, 150, 151, 32, 160, 9, 10, 11, 12, 13, 33, 34, 35,
    36, 37, 38, 40, 41, 42, 44, 46, 47, 58, 59, 63, 64, 91, 92, 93,
    94, 136, 95, 96, 123, 124, 125, 126, 161, 166, 168, 175, 180, 184, 191, 152,
    145, 146, 130, 147, 148, 132, 139, 155, 43, 60, 61, 62, 177, 171, 187, 215,
    247, 162, 163, 164, 165, 167, 169, 172, 174, 176, 181, 182, 183, 134, 135, 149,
    133, 137, 128, 48, 188, 189, 190, 49, 185, 50, 178, 51, 179, 52, 53, 54,
    55, 56, 57, 97, 65, 170, 225, 193, 224, 192, 226, 194, 228, 196, 227, 195,
    229, 197, 230, 198, 98, 66, 99, 67, 231, 199, 100, 68, 240, 208, 101, 69,
    233, 201, 232, 200, 234, 202, 235, 203, 102, 70, 131, 103, 71, 104, 72, 105,
    73, 237, 205, 236, 204, 238, 206, 239, 207, 106, 74, 107, 75, 108, 76, 109,
    77, 110, 78, 241, 209, 111, 79, 186, 243, 211, 242, 210, 244, 212, 246, 214,
    245, 213, 248, 216, 156, 140, 112, 80, 113, 81, 114, 82, 115, 83, 154, 138,
    223, 116, 84, 254, 222, 153, 117, 85, 250, 218, 249, 217, 251, 219, 252, 220,
    118, 86, 119, 87, 120, 88, 121, 89, 253, 221, 255, 159, 122, 90, 158, 142,
};

} // namespace

// An exclusive open ("no sharing"): flock conflicts with every other open
// of the file that takes a lock, as the server's own opens do.
int SetupOpenExclusive(const std::string &sPath, int iFlags)
{
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, and with it the
    // lock.
    int fd = ::open(sPath.c_str(), iFlags | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // LOCK_NB makes a lock held elsewhere fail at once instead of blocking Setup. The lock belongs
    // to this one open, so a second open of the same file within this process conflicts too;
    // callers must close the first descriptor before they open again.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Entry layout: byte 0 the used mark, bytes 1 to 11 the name, bytes 12 to 15 the offset of the
// tables. The last name byte is forced to zero, so a name has at most 10 characters and can be
// handled as a C string even if the entry lacks a terminator.
void SetupDecodeAnsiEntry(const std::uint8_t *p, ANSI_CHR_ENTRY *pst)
{
    pst->ucUsed = p[0];
    std::memcpy(pst->acName, p + 1, 11);
    pst->acName[10] = '\0';
    pst->ulOffset = plat::GetU32(p + 12);
}

// The same scheme with a shorter name: bytes 1 to 9, at most 8 characters kept, and the offset at
// byte 10. Decoding field by field avoids depending on the padding a compiler would put before
// that offset.
void SetupDecodeOemEntry(const std::uint8_t *p, OEMTAB_CHR_ENTRY *pst)
{
    pst->ucUsed = p[0];
    std::memcpy(pst->acName, p + 1, 9);
    pst->acName[8] = '\0';
    pst->ulOffset = plat::GetU32(p + 10);
}

// Produces the same 1024-byte layout as MachineTables, but from the fixed list, so the result does
// not depend on the locale.
void SetupFrenchCanadianTables(std::uint8_t *t)
{
    for (int pos = 0; pos < 256; ++pos) {
        t[kFrenchCanadianOrder[pos]] = std::uint8_t(pos);
        t[256 + pos] = kFrenchCanadianOrder[pos];
    }
    // Both case maps start as identity, so a code without a partner maps to itself; the pairs
    // below then overwrite single entries. For pair(97, 65), t[609] becomes 65 and t[833] becomes
    // 97.
    for (int c = 0; c < 256; ++c) {
        t[512 + c] = std::uint8_t(c);
        t[768 + c] = std::uint8_t(c);
    }
    // The letter pairs of code page 1252.
    auto pair = [t](int lower, int upper) {
        t[512 + lower] = std::uint8_t(upper);
        t[768 + upper] = std::uint8_t(lower);
    };
    for (int c = 97; c <= 122; ++c) pair(c, c - 32);
    pair(154, 138);
    pair(156, 140);
    pair(158, 142);
    // Code 255 needs its own pair because its capital is 159; subtracting 32 would give 223, the
    // sharp s.
    pair(255, 159);
    // The accented letters also lie 32 apart, 224 with 192 up to 254 with 222. 247 is the division
    // sign and 215 the multiplication sign, which are no case pair.
    for (int c = 224; c <= 254; ++c)
        if (c != 247) pair(c, c - 32);
}

// Gives the offset of the first occurrence, searching the file in windows of 4096 bytes. Without a
// match it returns 0, shows nothing and leaves *pulOffset unwritten; the message is the caller's
// business.
int SetupFindPattern(int fd, const char *pattern, std::size_t length, std::uint64_t *pulOffset)
{
    if (length == 0 || length > 4096)
        return 0;
    std::vector<char> window(4096);
    std::uint64_t ulStart = 0;
    for (;;) {
        ssize_t n = ::pread(fd, window.data(), window.size(), off_t(ulStart));
        // The sign is tested first, because -1 converted to std::size_t would pass as a huge
        // count.
        if (n < 0 || std::size_t(n) < length)
            return 0;
        const void *pv = ::memmem(window.data(), std::size_t(n), pattern, length);
        if (pv != nullptr) {
            *pulOffset = ulStart + std::uint64_t(static_cast<const char *>(pv) - window.data());
            return 1;
        }
        // A window that was not filled means the end of the file has been reached.
        if (std::size_t(n) < window.size())
            return 0;
        // Steps back by the pattern length so that a match cut by the window's edge is whole in
        // the next one. With a length of 40 the second window starts at 4056, and a pattern
        // beginning at 4080 is found there.
        ulStart += std::uint64_t(n) - length;
    }
}

int SetupStampOem(int fd, const std::string &sOemName, const std::string &sOemTabPath)
{
    struct stat st;
    if (::stat(sOemTabPath.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR))
        ::chmod(sOemTabPath.c_str(), st.st_mode | S_IWUSR);
    int chr = SetupOpenExclusive(sOemTabPath, O_RDONLY);
    if (chr < 0) {
        SetupShowNumbered("Error: OEMTAB.CHR could not be opened.", 210);
        return 0;
    }
    // aucBlock mirrors what follows the identifier in the server: 9 name bytes, then the table
    // set. It is filled completely before the server is touched, so a failed lookup or read
    // changes nothing there.
    std::uint8_t aucDir[OEMTAB_CHR_ENTRIES * OEMTAB_CHR_ENTRY_SIZE];
    std::uint8_t aucBlock[9 + COLL_TABLE_SET_SIZE];
    bool bFound = false, bRead = ReadAt(chr, 0, aucDir, sizeof aucDir);
    for (std::size_t i = 0; bRead && i < OEMTAB_CHR_ENTRIES && !bFound; ++i) {
        OEMTAB_CHR_ENTRY e;
        SetupDecodeOemEntry(aucDir + i * OEMTAB_CHR_ENTRY_SIZE, &e);
        // Case is ignored. Comparing 9 characters includes the terminator at index 8, so a longer
        // requested name does not match an entry that merely agrees in its first 8.
        if (e.ucUsed == 1 && ::strncasecmp(e.acName, sOemName.c_str(), 9) == 0) {
            bFound = true;
            // The name is taken raw from the directory, so the server receives the spelling of
            // OEMTAB.CHR and not that of the caller.
            std::memcpy(aucBlock, aucDir + i * OEMTAB_CHR_ENTRY_SIZE + 1, 9);
            // The file stays below 64 KiB: only the low 16 bits count.
            bRead = ReadAt(chr, e.ulOffset & 0xFFFFu, aucBlock + 9, COLL_TABLE_SET_SIZE);
        }
    }
    ::close(chr);
    if (!bFound) {
        SetupShowNumbered("Error: International character set not found.", 211);
        return 0;
    }
    if (!bRead) {
        SetupShowNumbered("Error reading character set from OEMTAB.CHR.", 212);
        return 0;
    }
    std::uint64_t ulAt = 0;
    if (!SetupFindPattern(fd, COLL_OEM_IDENTIFIER, COLL_IDENTIFIER_LENGTH, &ulAt)) {
        SetupShowError("Error: International character set pattern\nnot found in Kestralon Server.  Report this "
                       "error\nto Kestralon Technical Support.\n\nError Code 213");
        return 0;
    }
    // Writing starts behind the identifier, which has to stay intact for later searches.
    return WriteThroughMapping(fd, ulAt + COLL_IDENTIFIER_LENGTH, aucBlock, sizeof aucBlock, 215);
}

std::string SetupMachineLanguage()
{
    std::string s;
    if (plat::RegReadString("Control Panel\\International", "sLanguage", &s) && !s.empty())
        return s;
    // The fallback is one of the English names SetupStampAnsi knows, so a machine without the
    // setting gets its name stamped and no tables.
    return "enu";
}

// Chooses between three outcomes. With an OEM block, an English name writes the name alone and any
// other name also writes tables, computed for the machine's language or read from ANSI.CHR.
// Without an OEM block, "French Can" gets the built-in tables, the two ENGL names write the name
// alone and everything else is refused with error 237.
int SetupStampAnsi(int fd, const std::string &sAnsiChrPath, const std::string &sAnsiName, bool bHasOem)
{
    std::string sName = sAnsiName;
    bool bMachine = false;
    if (sName == "<default>" && bHasOem) {
        sName = SetupMachineLanguage();
        bMachine = true;
    }
    // Upper case makes the plain comparisons below independent of how the name was typed; the
    // error text uses sAnsiName to show the original spelling.
    sName = Upper(sName);
    std::uint8_t aucBlock[11 + COLL_TABLE_SET_SIZE] = {};
    // At most 10 characters are copied, so byte 10 stays zero and ends the name; the tables begin
    // at byte 11.
    std::memcpy(aucBlock, sName.data(), std::min<std::size_t>(sName.size(), 10));
    // By default just the 10 name bytes are written and the tables already in the server stay as
    // they are. Branches that fill the tables raise this to the whole block.
    std::size_t ulWrite = 10;
    bool bEnglish = sName == "ENG" || sName == "ENC" || sName == "ENU" || sName == "USA";
    if (bHasOem && !bEnglish) {
        // Tables for the machine's language come from the C library, so ANSI.CHR is neither opened
        // nor needed in this case.
        if (bMachine) {
            MachineTables(aucBlock + 11);
        } else {
            int chr = SetupOpenExclusive(sAnsiChrPath, O_RDWR);
            if (chr < 0) {
                SetupShowNumbered("Error: File open failed.", 230);
                return 0;
            }
            static const char kShortRead[] =
                "Error reading ANSI information from ANSI.CHR. Incorrectnumber of bytes read. Report this error "
                "to KestralonTechnical Support.\n\nError Code 212";
            std::uint8_t aucDir[ANSI_CHR_ENTRIES * ANSI_CHR_ENTRY_SIZE];
            if (!ReadAt(chr, 0, aucDir, sizeof aucDir)) {
                ::close(chr);
                SetupShowError(kShortRead);
                return 0;
            }
            bool bFound = false, bRead = true;
            for (std::size_t i = 0; i < ANSI_CHR_ENTRIES && !bFound; ++i) {
                ANSI_CHR_ENTRY e;
                SetupDecodeAnsiEntry(aucDir + i * ANSI_CHR_ENTRY_SIZE, &e);
                // The 11 compared characters include the terminator at index 10, so a requested
                // name longer than 10 characters matches no entry.
                if (e.ucUsed == 1 && ::strncasecmp(e.acName, sName.c_str(), 11) == 0) {
                    bFound = true;
                    bRead = ReadAt(chr, e.ulOffset, aucBlock + 11, COLL_TABLE_SET_SIZE);
                }
            }
            ::close(chr);
            if (!bFound) {
                SetupShowNumbered("Error: ANSI character set not found.", 211);
                return 0;
            }
            if (!bRead) {
                SetupShowError(kShortRead);
                return 0;
            }
        }
        ulWrite = sizeof aucBlock;
    } else if (::strcasecmp(sName.c_str(), "French Can") == 0) {
        SetupFrenchCanadianTables(aucBlock + 11);
        ulWrite = sizeof aucBlock;
    } else if (!bHasOem && sName != "ENGL(AMER)" && sName != "ENGL(CAN)") {
        SetupShowError("Error: The " + sAnsiName +
                       " language is not suported by the USA JEX install.\n\nError Code 237");
        return 0;
    }
    std::uint64_t ulAt = 0;
    if (!SetupFindPattern(fd, COLL_ANSI_IDENTIFIER, COLL_IDENTIFIER_LENGTH, &ulAt)) {
        SetupShowNumbered("Error: ANSI character set pattern not found.", 231);
        return 0;
    }
    return WriteThroughMapping(fd, ulAt + COLL_IDENTIFIER_LENGTH, aucBlock, ulWrite, 232);
}

namespace {

// The checksum note's descriptor offset in an ELF64 little-endian image.
bool FindChecksumField(const std::uint8_t *p, std::size_t ulSize, std::size_t *pulAt)
{
    // Length comes first, since the checks and the header fields read below need the full 64-byte
    // ELF header. Byte 4 must be 2 for the 64-bit class and byte 5 must be 1 for little-endian.
    if (ulSize < 64 || std::memcmp(p, "\x7F" "ELF", 4) != 0 || p[4] != 2 || p[5] != 1)
        return false;
    std::uint64_t ulShOff = plat::GetU64(p + 0x28);
    std::uint16_t usShEntSize = plat::GetU16(p + 0x3A), usShNum = plat::GetU16(p + 0x3C),
                  usShStrNdx = plat::GetU16(p + 0x3E);
    // The offset is compared with the size before it is subtracted, so the unsigned difference
    // cannot wrap. The 16-bit count times the 16-bit entry size fits easily in 64 bits. After this
    // check every section header lies inside the image.
    if (usShEntSize < 64 || usShStrNdx >= usShNum || ulShOff > ulSize ||
        std::uint64_t(usShNum) * usShEntSize > ulSize - ulShOff)
        return false;
    auto section = [&](std::size_t i) { return p + ulShOff + i * usShEntSize; };
    std::uint64_t ulStrOff = plat::GetU64(section(usShStrNdx) + 0x18), ulStrSize = plat::GetU64(section(usShStrNdx) + 0x20);
    if (ulStrOff > ulSize || ulStrSize > ulSize - ulStrOff)
        return false;
    for (std::size_t i = 0; i < usShNum; ++i) {
        const std::uint8_t *s = section(i);
        std::uint32_t ulName = plat::GetU32(s);
        // A name outside the string table disqualifies that section alone; the search goes on.
        if (ulName >= ulStrSize)
            continue;
        const char *pszName = reinterpret_cast<const char *>(p + ulStrOff + ulName);
        // strnlen stops at the end of the string table even without a terminator. Testing the
        // exact length as well rejects names that merely begin with the wanted one.
        if (strnlen(pszName, ulStrSize - ulName) != sizeof(IMAGE_CHECKSUM_SECTION) - 1 ||
            std::memcmp(pszName, IMAGE_CHECKSUM_SECTION, sizeof(IMAGE_CHECKSUM_SECTION) - 1) != 0)
            continue;
        std::uint64_t ulOff = plat::GetU64(s + 0x18), ulLen = plat::GetU64(s + 0x20);
        // Once the section name matches, a malformed note ends the search with failure instead of
        // trying further sections.
        if (ulLen < sizeof(IMAGE_CHECKSUM_NOTE) || ulOff > ulSize || ulLen > ulSize - ulOff)
            return false;
        // An ELF note begins with name size, descriptor size and type, 4 bytes each, so the type
        // is at 8. The descriptor at 16 follows a name field of 4 bytes.
        if (plat::GetU32(p + ulOff + 8) != IMAGE_CHECKSUM_NOTE_TYPE)
            return false;
        *pulAt = std::size_t(ulOff + 16);
        return true;
    }
    return false;
}

} // namespace

// The stored checksum is taken out of the sum, so the result is the same before and after it is
// written into the image. *pulSum and the optional offset are set on success and left alone on
// failure.
bool SetupComputeImageChecksum(const std::uint8_t *p, std::size_t ulSize, std::uint32_t *pulSum,
                               std::size_t *pulChecksumOffset)
{
    std::size_t ulAt = 0;
    if (!FindChecksumField(p, ulSize, &ulAt))
        return false;
    // The one's-complement sum of 16-bit words is the folded plain sum, so
    // a wide accumulator folded once at the end gives the same value.
    std::uint64_t total = 0;
    const std::size_t ulWords = ulSize / 2;
    for (std::size_t w = 0; w < ulWords; ++w) total += std::uint32_t(p[2 * w]) | (std::uint32_t(p[2 * w + 1]) << 8);
    // An odd last byte counts as the low half of a word whose high half is zero.
    if (ulSize & 1)
        total += p[ulSize - 1];
    // The stored checksum does not count (the field is word-aligned).
    total -= plat::GetU16(p + ulAt);
    total -= plat::GetU16(p + ulAt + 2);
    while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
    // The fold has to loop because adding the carry can produce another one: 0x1FFFF becomes
    // 0x10000 and then 1. The file size is added unfolded, so 0x1234 for a file of 0x1000 bytes
    // gives 0x2234.
    std::uint32_t sum = std::uint32_t(total);
    *pulSum = sum + std::uint32_t(ulSize);
    if (pulChecksumOffset)
        *pulChecksumOffset = ulAt;
    return true;
}

int SetupUpdateImageChecksum(const std::string &sServerFile)
{
    // This first open is a probe whose failure earns the advice about the read-only attribute. It
    // has to be closed again before the next open, or its own lock would make that one fail.
    int fd = SetupOpenExclusive(sServerFile, O_RDWR);
    if (fd < 0) {
        SetupShowError("Error: JEX.EXE file open failed.  The file is most likely marked as read-only.  Remove the "
                       "read-only attribute from JEX.EXE and re-install.");
        return 0;
    }
    ::close(fd);
    fd = SetupOpenExclusive(sServerFile, O_RDWR);
    if (fd < 0) {
        SetupShowNumbered("Error: File open failed.", 248);
        return 0;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        SetupShowNumbered("Error: GetFileSize failed.", 255);
        return 0;
    }
    std::size_t ulSize = std::size_t(st.st_size);
    // mmap rejects a length of 0, so an empty file is sent straight to the same error path.
    void *pv = ulSize ? ::mmap(nullptr, ulSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (pv == MAP_FAILED) {
        ::close(fd);
        SetupShowNumbered("Error: MapViewOfFile failed.", 250);
        return 0;
    }
    auto *p = static_cast<std::uint8_t *>(pv);
    std::uint32_t ulSum = 0;
    std::size_t ulAt = 0;
    if (!SetupComputeImageChecksum(p, ulSize, &ulSum, &ulAt)) {
        ::munmap(pv, ulSize);
        ::close(fd);
        SetupShowNumbered("Error: CheckSumMappedFile failed.", 251);
        return 0;
    }
    // An unchanged value is not written again, which leaves the mapped page unmodified.
    if (plat::GetU32(p + ulAt) != ulSum)
        plat::PutU32(p + ulAt, ulSum);
    int ok = 1;
    if (::msync(pv, ulSize, MS_SYNC) != 0) {
        SetupShowNumbered("Error: FlushViewOfFile failed.", 252);
        ok = 0;
    }
    // munmap stands before the test of ok, so the mapping is released even after a failed flush;
    // ok merely limits the user to one message. The close below is ordered the same way.
    if (::munmap(pv, ulSize) != 0 && ok) {
        SetupShowNumbered("Error: UnmapViewOfFile failed.", 253);
        ok = 0;
    }
    if (::close(fd) != 0 && ok) {
        SetupShowNumbered("Error: CloseHandle failed.", 254);
        ok = 0;
    }
    return ok;
}

int SetupStampServer(const std::string &sServerFile, const std::string &sOemName, const std::string &sOemTabPath,
                     const std::string &sAnsiName, const std::string &sAnsiChrPath)
{
    struct stat st;
    if (::stat(sServerFile.c_str(), &st) != 0) {
        SetupShowNumbered("Error getting the file attributes of JEX Server.", 260);
        return 0;
    }
    // The write bit must be set before the open below, which asks for O_RDWR. It is not taken away
    // again afterwards.
    if (!(st.st_mode & S_IWUSR) && ::chmod(sServerFile.c_str(), st.st_mode | S_IWUSR) != 0) {
        SetupShowNumbered("Error setting the file attributes of JEX Server.", 261);
        return 0;
    }
    int fd = SetupOpenExclusive(sServerFile, O_RDWR);
    if (fd < 0) {
        SetupShowNumbered("Error opening JEX Server to be stamped.", 262);
        return 0;
    }
    struct stat stOpen;
    if (::fstat(fd, &stOpen) != 0) {
        ::close(fd);
        SetupShowNumbered("Error Getting the JEX server file time.", 263);
        return 0;
    }
    // Saved before the first stamp, because writing through the mapping changes the file's
    // modification time.
    const timespec tsWrite = stOpen.st_mtim;
    bool bHasOem = false;
    {
        std::uint64_t ulAt;
        // Whether the server has an OEM block decides which ANSI names are accepted, even when no
        // OEM name was given and the OEM stamp is skipped.
        bHasOem = SetupFindPattern(fd, COLL_OEM_IDENTIFIER, COLL_IDENTIFIER_LENGTH, &ulAt) == 1;
    }
    if (!sOemName.empty() && !SetupStampOem(fd, sOemName, sOemTabPath)) {
        ::close(fd);
        return 0;
    }
    if (!SetupStampAnsi(fd, sAnsiChrPath, sAnsiName, bHasOem)) {
        ::close(fd);
        return 0;
    }
    ::close(fd);
    // The descriptor had to be closed first: the checksum step opens the file exclusively and
    // would collide with a lock still held here.
    if (!SetupUpdateImageChecksum(sServerFile))
        return 0;
    fd = ::open(sServerFile.c_str(), O_RDWR | O_CLOEXEC);
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second restores the
    // saved modification time.
    const timespec ts[2] = {{0, UTIME_OMIT}, tsWrite};
    if (fd < 0 || ::futimens(fd, ts) != 0) {
        if (fd >= 0)
            ::close(fd);
        SetupShowNumbered("Error Setting the JEX server file time.", 268);
        return 0;
    }
    if (::close(fd) != 0) {
        SetupShowNumbered("Error: CloseHandle failed.", 269);
        return 0;
    }
    return 1;
}

// Opens without taking a lock, as nothing is written. If the open fails, *pbHasOem and the names
// keep their old values; bQuiet suppresses the message but not the result 0. A server without
// either identifier still returns 1, with *pbHasOem false and the strings untouched.
int SetupReadOldOemName(const std::string &sServerFile, bool bQuiet, bool *pbHasOem, std::string *psOemName,
                        std::string *psAnsiName)
{
    int fd = ::open(sServerFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (!bQuiet)
            SetupShowError("Error: The Kestralon Server file open failed. Re-install and try again.");
        return 0;
    }
    std::uint64_t ulAt = 0;
    *pbHasOem = false;
    if (SetupFindPattern(fd, COLL_OEM_IDENTIFIER, COLL_IDENTIFIER_LENGTH, &ulAt)) {
        char ac[9] = {};
        // The block counts as present once its 9 name bytes can be read. strnlen copes with a name
        // that fills the field without a terminator.
        if (ReadAt(fd, ulAt + COLL_IDENTIFIER_LENGTH, ac, 9)) {
            *pbHasOem = true;
            if (psOemName)
                psOemName->assign(ac, strnlen(ac, 9));
        }
    }
    if (psAnsiName && SetupFindPattern(fd, COLL_ANSI_IDENTIFIER, COLL_IDENTIFIER_LENGTH, &ulAt)) {
        char ac[11] = {};
        if (ReadAt(fd, ulAt + COLL_IDENTIFIER_LENGTH, ac, 11))
            psAnsiName->assign(ac, strnlen(ac, 11));
    }
    ::close(fd);
    return 1;
}
