// Case-insensitive compares and path parts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/vuk_string.h"

TEST(VukStrCmpI, FoldsAsciiLettersOnly)
{
    EXPECT_EQ(VukStrCmpI("Table.DBF", "TABLE.dbf"), 0);
    EXPECT_GT(VukStrCmpI("b", "A"), 0);
    // As raw bytes a (97) is above B (66); the result is negative only because both are folded
    // before the compare.
    EXPECT_LT(VukStrCmpI("a", "B"), 0);
    EXPECT_LT(VukStrCmpI("abc", "abcd"), 0);
    EXPECT_GT(VukStrCmpI("abcd", "ABC"), 0);
    // These two bytes differ by 0x20, just like the two cases of an ASCII letter, so folding by
    // that bit without checking the range would make them equal.
    EXPECT_NE(VukStrCmpI("\xE9", "\xC9"), 0) << "no folding above 127 without collation tables";
    // Bytes above 127 order as unsigned characters.
    EXPECT_GT(VukStrCmpI("\xE9", "z"), 0);

    EXPECT_EQ(VukStrNCmpI("ABCx", "abcY", 3), 0);
    EXPECT_NE(VukStrNCmpI("ABCx", "abcY", 4), 0);
    // Both texts end after two characters, so the limit of 10 is an upper bound and not a length
    // that must be present.
    EXPECT_EQ(VukStrNCmpI("ab", "AB", 10), 0) << "stops at the common end";
    EXPECT_NE(VukStrNCmpI("ab", "ABc", 10), 0);
    // With a count of 0 no character is compared and the texts are equal.
    EXPECT_EQ(VukStrNCmpI("x", "y", 0), 0);
}

TEST(VukPathSeparators, FirstAndLast)
{
    const char *p = "c:/dir\\sub/file";
    // The colon at offset 1 is not a separator, so the first one found is the slash at 2. Both
    // kinds of slash count, and the last is at 10.
    EXPECT_EQ(VukFindFirstPathSeparator(p), p + 2);
    EXPECT_EQ(VukFindLastPathSeparator(p), p + 10);
    EXPECT_EQ(VukFindFirstPathSeparator("plain"), nullptr);
    EXPECT_EQ(VukFindFirstPathSeparator(static_cast<const char *>(nullptr)), nullptr);
    EXPECT_EQ(VukFindLastPathSeparator(static_cast<const char *>(nullptr)), nullptr);
}

TEST(VukExtractPathPart, PartsOfPaths)
{
    // Static, so the text outlives the case table that holds a pointer into it. 49 characters are
    // already too long for a server name.
    static const std::string stLongServer(49, 's');
    // The extension starts after the last dot of the file name: a.b.c gives a.b and c, while the
    // dot in dir.d/noext belongs to the directory and is ignored. A share ends at a separator or a
    // colon.
    struct Case {
        std::uint32_t kind;
        const char *path;
        std::uint32_t result;
        const char *part;
    } cases[] = {
        {VUK_PART_BASE_NAME, "\\\\SRV\\SHARE\\DIR\\TABLE.DBF", 0, "TABLE"},
        {VUK_PART_EXTENSION, "\\\\SRV\\SHARE\\DIR\\TABLE.DBF", 0, "DBF"},
        {VUK_PART_DIRECTORY, "\\\\SRV\\SHARE\\DIR\\TABLE.DBF", 0, "\\\\SRV\\SHARE\\DIR\\"},
        {VUK_PART_SHARE, "\\\\SRV\\SHARE\\DIR\\TABLE.DBF", 0, "SHARE"},
        {VUK_PART_SERVER, "\\\\SRV\\SHARE\\DIR\\TABLE.DBF", 0, "SRV"},
        {VUK_PART_FILE_NAME, "\\\\SRV\\SHARE\\DIR\\TABLE.DBF", 0, "TABLE.DBF"},
        {VUK_PART_DRIVE, "c:\\data\\x.dbf", 0, "c:"},
        {VUK_PART_DRIVE, "\\\\srv\\share", 5020, ""},
        {VUK_PART_DRIVE, "c", 5020, ""},
        {VUK_PART_SERVER, "c:\\data", 0, "c:"},
        {VUK_PART_SERVER, "\\\\", 5020, ""},
        {VUK_PART_SERVER, stLongServer.c_str(), 5050, ""},
        {VUK_PART_SHARE, "\\\\srv", 5020, ""},
        {VUK_PART_SHARE, "\\\\srv\\", 5020, ""},
        {VUK_PART_SHARE, "srv/share:x", 0, "share"},
        {VUK_PART_DIRECTORY, "c:x.dbf", 0, "c:"},
        {VUK_PART_DIRECTORY, "x.dbf", 0, ""},
        {VUK_PART_BASE_NAME, "c:x.dbf", 0, "x"},
        {VUK_PART_BASE_NAME, "dir.d/noext", 0, "noext"},
        {VUK_PART_BASE_NAME, "a.b.c", 0, "a.b"},
        {VUK_PART_EXTENSION, "dir.d/noext", 0, ""},
        {VUK_PART_EXTENSION, "a.b.c", 0, "c"},
        {VUK_PART_FILE_NAME, "dir/", 0, ""},
        {8, "x", 5042, ""},
        {0, "x", 5042, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " kind " + std::to_string(c.kind));
        char out[300];
        // The filling makes a part that was not written visible; the failing cases must leave an
        // empty text as well.
        std::memset(out, 'Z', sizeof out);
        EXPECT_EQ(VukExtractPathPart(c.kind, c.path, out, sizeof out), c.result);
        EXPECT_STREQ(out, c.part);
    }
}

TEST(VukExtractPathPart, LongNamesAndSmallBuffers)
{
    char out[300];
    std::string longName = "d\\" + std::string(257, 'n') + ".dbf";
    // Only the base name is counted, not the directory or the extension: 257 characters are
    // refused, and 256 are accepted further down.
    EXPECT_EQ(VukExtractPathPart(VUK_PART_BASE_NAME, longName.c_str(), out, sizeof out), 5050u);
    std::string name256 = "d\\" + std::string(256, 'n');
    // The same 256 characters are too many for a file name, whose limit is lower than that of a
    // base name.
    EXPECT_EQ(VukExtractPathPart(VUK_PART_FILE_NAME, name256.c_str(), out, sizeof out), 5050u);
    EXPECT_EQ(VukExtractPathPart(VUK_PART_BASE_NAME, name256.c_str(), out, sizeof out), 0u);

    // A base name that does not fit is cut to the buffer and reported.
    char small[4];
    EXPECT_EQ(VukExtractPathPart(VUK_PART_BASE_NAME, "dir\\TABLE.DBF", small, sizeof small), 5050u);
    // Four bytes hold three letters and the NUL, so the cut text is still terminated.
    EXPECT_STREQ(small, "TAB");
    // Other parts report the small buffer and leave an empty text.
    EXPECT_EQ(VukExtractPathPart(VUK_PART_FILE_NAME, "dir\\TABLE.DBF", small, sizeof small), 5005u);
    EXPECT_STREQ(small, "");
    // Size 0 stands for a full path buffer.
    char full[261];
    EXPECT_EQ(VukExtractPathPart(VUK_PART_FILE_NAME, "dir\\TABLE.DBF", full, 0), 0u);
    EXPECT_STREQ(full, "TABLE.DBF");
    // A null path gives the same code as a path without the requested drive, server or share.
    EXPECT_EQ(VukExtractPathPart(VUK_PART_FILE_NAME, nullptr, full, 0), 5020u);
}
