// Collation stamping over fixture images and character-set files, and over
// the built server executable.
#include "installer_test_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

using namespace insttest;

namespace {

// Drives the stamping code with made-up server images and character-set files in a temporary
// folder, then reads the image bytes back to see which name, tables and checksum ended up in them.
// A block in the image is a 24-byte identifier, a name field and 1024 bytes of tables, and the
// tests find the offsets from the layout the image was made with. Each stamped image gets a folder
// of its own, because stamping changes the server file in place. Messages are caught by a
// BoxCapture, which has to exist before the call that may show one.
struct StampFolder {
    StampFolder() : dir(jextest::MakeTempFolder("jexstamp")) {}
    ~StampFolder() { jextest::RemoveTree(dir); }
    std::string dir;
    std::string Server() const { return dir + "/jex"; }
    std::string Ansi() const { return dir + "/ANSI.CHR"; }
    std::string Oem() const { return dir + "/OEMTAB.CHR"; }
};

Bytes FrenchTables()
{
    // Four tables of 256 bytes: the first two are the pair CollIsConsistent compares, the third
    // (offset 512) maps to upper case and the fourth (offset 768) to lower case.
    Bytes t(1024);
    SetupFrenchCanadianTables(t.data());
    return t;
}

Bytes Slice(const Bytes &b, std::size_t at, std::size_t n) { return Bytes(b.begin() + long(at), b.begin() + long(at + n)); }

std::string NameAt(const Bytes &b, std::size_t at, std::size_t n)
{
    // strnlen stops at n bytes, so a name that fills its field without an ending zero does not
    // read on into the tables behind it.
    const char *p = reinterpret_cast<const char *>(&b[at]);
    return std::string(p, strnlen(p, n));
}

// Byte 80 is where the fixture images keep their checksum, so this is no general way to read one
// from another executable.
std::uint32_t StoredChecksum(const Bytes &b) { return plat::GetU32(&b[64 + 16]); }

} // namespace

TEST(CollationTables, FrenchCanadianIsAPermutationWithCodePage1252Pairs)
{
    Bytes t = FrenchTables();
    EXPECT_TRUE(CollIsConsistent(t.data(), t.data() + 256));
    // The distance between the two cases is not constant: 224 - 192 is 32, but 154 - 138 is 16 and
    // 255 - 159 is 96. A table filled by subtracting 32 would fail for 154, 156, 158 and 255.
    struct { int lower, upper; } pairs[] = {{'a', 'A'}, {'z', 'Z'}, {154, 138}, {156, 140}, {158, 142},
                                           {255, 159}, {224, 192}, {254, 222}};
    for (auto p : pairs) {
        EXPECT_EQ(t[512 + p.lower], p.upper) << p.lower;
        EXPECT_EQ(t[768 + p.upper], p.lower) << p.upper;
    }
    // 247 (division sign) and 215 (multiplication sign) are no letters.
    EXPECT_EQ(t[512 + 247], 247);
    // 247 - 32 is 215, so a shift over the whole range 224 to 254 would make a pair of the two
    // signs; each has to map to itself.
    EXPECT_EQ(t[768 + 215], 215);
    // Accented e sorts between e and f, after plain E.
    EXPECT_LT(t['e'], t[233]);
    EXPECT_LT(t[233], t['f']);
    EXPECT_EQ(t[256 + 0], 0);
    EXPECT_EQ(t[256 + 255], 142);
}

TEST(CollationFind, PatternAtWindowBordersAndAbsent)
{
    const std::string pat = "ANSICoLlAtIoN IdEnTiFiEr";
    // The pattern is 24 bytes long and the offsets sit around multiples of 4096. At 4096 - 24 it
    // ends right at the border, at 4096 - 23 its last byte lies beyond, and at 4096 - 10 it is
    // split 10 to 14. 9000 - 24 is a match at the very end of the file, and the 10-byte file is
    // shorter than the pattern.
    struct Case {
        std::size_t size, at;
        bool present;
    } cases[] = {
        {100, 0, true},         {5000, 4096 - 10, true}, {9000, 4096 - 24, true}, {9000, 4096 - 23, true},
        {9000, 8192 - 30, true}, {9000, 9000 - 24, true}, {9000, 0, false},        {10, 0, false},
    };
    StampFolder f;
    for (const Case &c : cases) {
        // The filler letter does not occur in the pattern, so no match can begin by chance in the
        // padding.
        Bytes b(c.size, 'x');
        if (c.present) std::memcpy(&b[c.at], pat.data(), pat.size());
        WriteAll(f.Server(), b);
        int fd = ::open(f.Server().c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::uint64_t off = 0;
        EXPECT_EQ(SetupFindPattern(fd, pat.data(), pat.size(), &off), c.present ? 1 : 0) << c.size << "@" << c.at;
        if (c.present) {
            EXPECT_EQ(off, c.at);
        }
        ::close(fd);
    }
}

TEST(CollationStamp, NamesAndTablesChosenFromTheFilesOrBuiltIn)
{
    // noOem puts the ANSI block at 4090, so its identifier runs over byte 4096; 0 as the OEM
    // position means the image has no such block.
    const ImageLayout withOem{}, noOem{16384, 4090, 0, true};
    // With an empty oemName an existing OEM block has to read OEMASCII with identity tables.
    // wantOem is null where the image has no OEM block.
    struct Case {
        const char *what;
        ImageLayout layout;
        const char *ansiName, *oemName;
        const char *wantAnsi;
        int wantTables; // 0 unchanged, 1 reverse (from ANSI.CHR), 2 French built in
        const char *wantOem;
    } cases[] = {
        {"named set from ANSI.CHR, case ignored", withOem, "nordic", "CP850", "NORDIC", 1, "CP850"},
        {"used flag 0 is never chosen", withOem, "DANISH", "CP850", "DANISH", 1, "CP850"},
        {"English names write the name only", withOem, "ENU", "", "ENU", 0, "OEMASCII"},
        {"French Can on a server with OEM comes from ANSI.CHR", withOem, "French Can", "CP850", "FRENCH CAN", 1,
         "CP850"},
        {"French Can without OEM is built in", noOem, "French Can", "", "FRENCH CAN", 2, nullptr},
        {"Engl(Amer) without OEM: name only", noOem, "Engl(Amer)", "", "ENGL(AMER)", 0, nullptr},
        {"Engl(Can) without OEM: name only", noOem, "Engl(Can)", "", "ENGL(CAN)", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StampFolder f;
        WriteAll(f.Server(), MakeImage(c.layout));
        // DANISH is there twice, first unused with identity tables and then used with reversed
        // ones, so the tables found in the image tell which entry was taken. French Can carries
        // reversed tables to differ from the built-in French ones.
        WriteAll(f.Ansi(), MakeChrFile(true, {{0, "DANISH", IdentityTables()},
                                              {1, "NORDIC", ReverseTables()},
                                              {1, "DANISH", ReverseTables()},
                                              {1, "French Can", ReverseTables()},
                                              {1, "ABCDEFGHIJ", ReverseTables()}}));
        WriteAll(f.Oem(), MakeChrFile(false, {{1, "CP850", ReverseTables()}}));
        struct stat before;
        ASSERT_EQ(::stat(f.Server().c_str(), &before), 0);
        // An old time, so that a changed time would show.
        const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, f.Server().c_str(), old, 0), 0);
        BoxCapture boxes;
        ASSERT_EQ(SetupStampServer(f.Server(), c.oemName, f.Oem(), c.ansiName, f.Ansi()), 1) << boxes.Texts();
        EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts();
        Bytes b = ReadAll(f.Server());
        // The name follows the 24-byte identifier. For noOem that is 4090 + 24 = 4114, and after
        // the 11-byte name the tables begin at 4125.
        const std::size_t a = c.layout.ansiAt + 24;
        EXPECT_EQ(NameAt(b, a, 11), c.wantAnsi);
        Bytes want = c.wantTables == 0 ? IdentityTables() : c.wantTables == 1 ? ReverseTables() : FrenchTables();
        EXPECT_EQ(Slice(b, a + 11, 1024), want);
        if (c.wantOem) {
            EXPECT_EQ(NameAt(b, c.layout.oemAt + 24, 9), c.wantOem);
            // 33 is the 24-byte identifier plus the OEM name field of 9 bytes, two shorter than
            // the ANSI one.
            EXPECT_EQ(Slice(b, c.layout.oemAt + 33, 1024), std::string(c.oemName).empty() ? IdentityTables()
                                                                                          : ReverseTables());
        }
        std::uint32_t sum = 0;
        ASSERT_TRUE(SetupComputeImageChecksum(b.data(), b.size(), &sum, nullptr));
        EXPECT_EQ(StoredChecksum(b), sum);
        struct stat after;
        ASSERT_EQ(::stat(f.Server().c_str(), &after), 0);
        EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
        EXPECT_EQ(after.st_mtim.tv_nsec, 0);
    }
}

TEST(CollationStamp, FailuresShowTheirNumberedMessage)
{
    // A case breaks one thing and leaves the rest usable, so the message names the intended cause.
    // For a server without an OEM block, ENGL(AMER) is a name it accepts, and the CP850 asked for
    // beside it is what fails.
    struct Case {
        const char *what;
        ImageLayout layout;
        const char *ansiName, *oemName;
        bool ansiFile, oemFile, lockServer, missingServer;
        const char *wantText;
    } cases[] = {
        {"ANSI name not in ANSI.CHR", {}, "KLINGON", "", true, true, false, false,
         "Error: ANSI character set not found.  Report this error to Kestralon Technical Support.\n\nError Code 211"},
        {"OEM name not in OEMTAB.CHR", {}, "NORDIC", "CP999", true, true, false, false,
         "Error: International character set not found.  Report this error to Kestralon Technical Support.\n\nError "
         "Code 211"},
        {"ANSI.CHR missing", {}, "NORDIC", "", false, true, false, false,
         "Error: File open failed.  Report this error to Kestralon Technical Support.\n\nError Code 230"},
        {"OEMTAB.CHR missing", {}, "NORDIC", "CP850", true, false, false, false,
         "Error: OEMTAB.CHR could not be opened.  Report this error to Kestralon Technical Support.\n\nError Code "
         "210"},
        {"no OEM block in the server", {16384, 5000, 0, true}, "ENGL(AMER)", "CP850", true, true, false, false,
         "Error: International character set pattern\nnot found in Kestralon Server.  Report this error\nto "
         "Kestralon Technical Support.\n\nError Code 213"},
        {"no ANSI block in the server", {16384, 0, 9000, true}, "ENU", "", true, true, false, false,
         "Error: ANSI character set pattern not found.  Report this error to Kestralon Technical Support.\n\nError "
         "Code 231"},
        {"unsupported name without an OEM block", {16384, 5000, 0, true}, "NORDIC", "", true, true, false, false,
         "Error: The NORDIC language is not suported by the USA JEX install.\n\nError Code 237"},
        {"server held open by another program", {}, "ENU", "", true, true, true, false,
         "Error opening JEX Server to be stamped.  Report this error to Kestralon Technical Support.\n\nError Code "
         "262"},
        {"server missing", {}, "ENU", "", true, true, false, true,
         "Error getting the file attributes of JEX Server.  Report this error to Kestralon Technical Support.\n\nError "
         "Code 260"},
        {"no checksum note", {16384, 5000, 9000, false}, "ENU", "", true, true, false, false,
         "Error: CheckSumMappedFile failed.  Report this error to Kestralon Technical Support.\n\nError Code 251"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StampFolder f;
        if (!c.missingServer) WriteAll(f.Server(), MakeImage(c.layout));
        if (c.ansiFile) WriteAll(f.Ansi(), MakeChrFile(true, {{1, "NORDIC", ReverseTables()}}));
        if (c.oemFile) WriteAll(f.Oem(), MakeChrFile(false, {{1, "CP850", ReverseTables()}}));
        int lockFd = -1;
        if (c.lockServer) {
            // A flock belongs to the open file, so this shared lock stands against an exclusive
            // one asked for through another descriptor, even in the same process. lockFd stays
            // open until the result is checked, since closing it drops the lock.
            lockFd = ::open(f.Server().c_str(), O_RDONLY);
            ASSERT_EQ(::flock(lockFd, LOCK_SH), 0);
        }
        BoxCapture boxes;
        EXPECT_EQ(SetupStampServer(f.Server(), c.oemName, f.Oem(), c.ansiName, f.Ansi()), 0);
        ASSERT_EQ(boxes.boxes.size(), 1u) << boxes.Texts();
        EXPECT_EQ(boxes.boxes[0].text, c.wantText);
        EXPECT_EQ(boxes.boxes[0].caption, "Service Installation error");
        if (lockFd >= 0) ::close(lockFd);
    }
}

TEST(CollationStamp, ReadOnlyServerLosesItsReadOnlyAttribute)
{
    StampFolder f;
    WriteAll(f.Server(), MakeImage({}));
    ASSERT_EQ(::chmod(f.Server().c_str(), 0444), 0);
    BoxCapture boxes;
    // Neither character-set file exists in this folder: an empty OEM name and ENU are stamped
    // without needing one.
    EXPECT_EQ(SetupStampServer(f.Server(), "", f.Oem(), "ENU", f.Ansi()), 1) << boxes.Texts();
    struct stat st;
    ASSERT_EQ(::stat(f.Server().c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
}

TEST(CollationStamp, OldNamesAreReadBack)
{
    StampFolder f;
    WriteAll(f.Server(), MakeImage({}));
    WriteAll(f.Oem(), MakeChrFile(false, {{1, "CP850", ReverseTables()}}));
    ASSERT_EQ(SetupStampServer(f.Server(), "CP850", f.Oem(), "ENG", f.Ansi()), 1);
    bool hasOem = false;
    std::string oem, ansi;
    ASSERT_EQ(SetupReadOldOemName(f.Server(), true, &hasOem, &oem, &ansi), 1);
    EXPECT_TRUE(hasOem);
    EXPECT_EQ(oem, "CP850");
    EXPECT_EQ(ansi, "ENG");
    // A file that is not there gives 0; this call also leaves out the last argument, the ANSI
    // name, which is optional.
    EXPECT_EQ(SetupReadOldOemName(f.dir + "/nothing", true, &hasOem, &oem), 0);
}

// The installer stamps the first occurrence of each identifier: the built
// server must hold each exactly once, in the block the server reads (the
// end-to-end install shows that block is the live one).
TEST(CollationStamp, BuiltServerHoldsEachIdentifierOnceAndAChecksumNote)
{
    Bytes b = ReadAll(JEX_BINARY);
    ASSERT_FALSE(b.empty());
    for (const char *id : {COLL_ANSI_IDENTIFIER, COLL_OEM_IDENTIFIER}) {
        std::size_t count = 0;
        const std::uint8_t *p = b.data(), *end = b.data() + b.size();
        while (const void *hit = ::memmem(p, std::size_t(end - p), id, COLL_IDENTIFIER_LENGTH)) {
            ++count;
            // Going on one byte after the hit, not one pattern length, counts overlapping copies
            // too.
            p = static_cast<const std::uint8_t *>(hit) + 1;
        }
        EXPECT_EQ(count, 1u) << id;
    }
    std::uint32_t sum = 0;
    // The return value alone is checked here; the sum is not compared with a stored one.
    EXPECT_TRUE(SetupComputeImageChecksum(b.data(), b.size(), &sum, nullptr));
}
