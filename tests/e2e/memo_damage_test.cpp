// An FPT memo value whose block header claims more bytes than the memo file
// holds, read inside the real jex through the test seam: the read is
// refused as a damaged memo file (7019) instead of sizing a buffer by the
// claim and answering whatever bytes follow the block; the other values of
// the table read as before. The same for a binary value whose marker claims
// more bytes than the value holds; a binary value reads, and copies into a
// table of another kind, as its bytes. The table is the python3-dbf
// fixture, damaged by one length word.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/module_fixture.h"

using namespace jextest;

namespace {

class MemoDamage : public ModuleServerTest {
protected:
    static void SetUpTestSuite() { StartWithModule(JEX_TEST_KDL, {"pyfox.dbf", "pyfox.fpt", "pyfox.cdx"}); }

    // The fixture under a name of its own, with the length word of one
    // block's header (big-endian, 128-byte blocks) set.
    std::string Damaged(const std::string &name, std::uint32_t ulBlock, std::uint32_t ulLength)
    {
        for (const char *ext : {".dbf", ".fpt", ".cdx"})
            std::filesystem::copy_file(data_ + "/pyfox" + ext, data_ + "/" + name + ext,
                                       std::filesystem::copy_options::overwrite_existing);
        const char be[4] = {char(ulLength >> 24), char(ulLength >> 16), char(ulLength >> 8), char(ulLength)};
        Put(name + ".fpt", std::streamoff(ulBlock) * 128 + 4, std::string(be, 4));
        return data_ + "/" + name + ".dbf";
    }
    void Put(const std::string &file, std::streamoff at, const std::string &bytes)
    {
        std::fstream f(data_ + "/" + file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(at);
        f.write(bytes.data(), std::streamsize(bytes.size()));
        EXPECT_TRUE(f.good()) << file;
    }
};

struct DamageCase {
    const char *pszName;
    std::uint32_t ulBlock;     // the block whose header is changed
    std::uint32_t ulLength;    // its claimed length
    int iRecord;               // the record that refers to it
    const char *pszAnswer;     // the read of that record's memo
};

// The file is 13207 bytes: the last value (record 100, block 103) ends it exactly.
const DamageCase kCases[] = {
    {"FarPastTheFileEnd", 4, 0x10000000u, 1, "get 7019"},
    {"OneBytePastTheFileEnd", 103, 16, 100, "get 7019"},
    {"EndingAtTheFileEnd", 103, 15, 100, "get 0 python memo 100|15"},
    {"ShorterThanWritten", 4, 6, 1, "get 0 python|6"},
};

class MemoDamageRead : public MemoDamage, public testing::WithParamInterface<DamageCase> {};

TEST_P(MemoDamageRead, RefusesTheValueTheFileDoesNotHoldAndReadsTheOthers)
{
    const std::string path = Damaged(std::string("dmg_") + GetParam().pszName, GetParam().ulBlock, GetParam().ulLength);
    const int other = GetParam().iRecord == 1 ? 2 : 1;
    const std::string out = Script("new|open t " + path + " type=2;goto " + std::to_string(GetParam().iRecord) +
                                   ";get NOTE field;goto " + std::to_string(other) + ";get NOTE field;close");
    std::istringstream in(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 6u) << out;
    EXPECT_EQ(lines[2], GetParam().pszAnswer) << out;
    EXPECT_EQ(lines[4], "get 0 python memo " + std::to_string(other) + "|" + std::to_string(other < 10 ? 13 : 14))
        << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, MemoDamageRead, testing::ValuesIn(kCases),
                         [](const auto &i) { return std::string(i.param.pszName); });

// NOTE made a binary field (descriptor byte 19 'B'); record 1's value (block
// 4) a 20-byte binary value: the marker, its length word, four data bytes,
// read as its length and as the field's text (the marked bytes).
struct MarkerCase {
    const char *pszName;
    std::uint32_t ulMarked;    // the length the marker gives
    const char *pszLength;     // the memo length read
    const char *pszField;      // the field read as text
};

const MarkerCase kMarkers[] = {
    {"AsHeld", 4, "get 0 4", "get 0 DATA|4"},
    {"ShorterThanHeld", 2, "get 0 2", "get 0 DA|2"},
    {"OneByteMore", 5, "get 7019", "get 7019"},    // never the bytes behind the value
    {"FarMore", 5000, "get 7019", "get 7019"},
};

class BinaryMarker : public MemoDamage, public testing::WithParamInterface<MarkerCase> {};

TEST_P(BinaryMarker, ReadsTheMarkedBytesAndNoMore)
{
    const std::string name = std::string("mark_") + GetParam().pszName;
    const std::string path = Damaged(name, 4, 20);
    Put(name + ".dbf", 32 + 2 * 32 + 19, "B");
    const std::uint32_t n = GetParam().ulMarked;
    Put(name + ".fpt", 4 * 128 + 8,
        std::string("@R_BLOB@\0\x1a\x0b\x0c", 12) + std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)} +
            "DATA");
    const std::string out = Script("new|open t " + path + " type=2;goto 1;get NOTE memolen;get NOTE field;close");
    std::istringstream in(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 4u) << out;
    EXPECT_EQ(lines[2], GetParam().pszLength) << out;
    EXPECT_EQ(lines[3], GetParam().pszField) << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, BinaryMarker, testing::ValuesIn(kMarkers),
                         [](const auto &i) { return std::string(i.param.pszName); });

TEST_F(MemoDamage, BinaryValueCopiesAsItsBytes)
{
    // Only record 1 keeps a value (the binary one); the others are blank.
    const std::string path = Damaged("bincopy", 4, 20);
    Put("bincopy.dbf", 32 + 2 * 32 + 19, "B");
    Put("bincopy.fpt", 4 * 128 + 8, std::string("@R_BLOB@\0\x1a\x0b\x0c\x04\0\0\0DATA", 20));
    for (int r = 2; r <= 100; ++r) Put("bincopy.dbf", 392 + std::streamoff(r - 1) * 25 + 15, std::string(10, ' '));
    const std::string copy = data_ + "/bincopy_ntx.dbf";
    const std::string out = Script("new|open t " + path + " type=2;copytable " + copy + " type=1;open n " + copy +
                                   " type=1;goto 1;get NOTE field;get NOTE memolen;close");
    std::istringstream in(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 6u) << out;
    EXPECT_EQ(lines[1].substr(0, 11), "copytable 0") << out;
    EXPECT_EQ(lines[4], "get 0 DATA|4") << out;
    EXPECT_EQ(lines[5], "get 0 4") << out;
}

} // namespace
