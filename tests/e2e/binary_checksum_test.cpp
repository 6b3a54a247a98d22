// The record checksum the engine computes covers the bytes of each binary
// value, not what the column keeps of it: a binary value rewritten with the
// same length but other bytes gives the record another checksum, and the
// checksum equals a CRC-32 (Python's zlib) over the record body read from
// the file followed by the value's bytes. A record whose stored length
// claims far more than the value file holds is refused where the file ends,
// instead of sizing anything by the claim; its first bytes still read by
// offset.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/module_fixture.h"

using namespace jextest;

namespace {

std::vector<std::string> LinesOf(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// The test library's generator of binary values (vuk_test_write.cpp), in Python.
const char kPythonGen[] = "def gen(seed, n):\n"
                          "    out = bytearray(n)\n"
                          "    x = seed\n"
                          "    for i in range(n):\n"
                          "        x = (x * 1103515245 + 12345) & 0xFFFFFFFF\n"
                          "        b = (x >> 16) & 0xFF\n"
                          "        out[i] = 0x1B if b == 0x1A else b\n"
                          "    return bytes(out)\n";

class BinaryChecksum : public ModuleServerTest {
protected:
    static void SetUpTestSuite() { StartWithModule(JEX_TEST_KDL); }
    void TearDown() override
    {
        Script("end|close");
        ModuleServerTest::TearDown();
    }
    // The body of record n as the file holds it, from after the status
    // byte (and a JXB record's prefix) to its end, in Python as `body`.
    static std::string PythonBody(const std::string &file, std::uint32_t n)
    {
        const bool bJxb = file.ends_with(".jxb");
        return std::string("import zlib, struct\n") + kPythonGen + "raw = open('" + file + "', 'rb').read()\n" +
               (bJxb ? "hl, rl = struct.unpack('<II', raw[32:40])\nskip = 1 + struct.unpack('<H', raw[356:358])[0]\n"
                     : "hl, rl = struct.unpack('<HH', raw[8:12])\nskip = 1\n") +
               "body = raw[hl + " + std::to_string(n - 1) + " * rl + skip: hl + " + std::to_string(n) + " * rl]\n";
    }
    // The checksum of record n as the model computes it: the body, then
    // the generated value's bytes (none for length 0).
    std::string Model(const std::string &file, std::uint32_t n, std::uint32_t seed, std::uint32_t length)
    {
        std::string out = Python(PythonBody(file, n) + "print(zlib.crc32(gen(" + std::to_string(seed) + ", " +
                                 std::to_string(length) + "), zlib.crc32(body)))\n");
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return "0 " + out;
    }
    std::string Crc(const std::string &out)
    {
        const std::vector<std::string> l = LinesOf(out);
        for (auto it = l.rbegin(); it != l.rend(); ++it)
            if (it->rfind("rowcrc ", 0) == 0) return it->substr(7);
        return "none: " + out;
    }
};

struct TableKind {
    const char *pszName;
    const char *pszFile;    // the table file; its memo file is made beside it
    int iType;              // the script's table type
    const char *pszWidth;   // the binary column's width in the definition text
};

const TableKind kKinds[] = {
    {"Jxb", "crcbin.jxb", 3, "9"},
    {"DbfDbt", "crcbin1.dbf", 1, "10"},
    {"DbfFpt", "crcbin2.dbf", 2, "10"},
};

class BinaryChecksumKinds : public BinaryChecksum, public testing::WithParamInterface<TableKind> {};

TEST_P(BinaryChecksumKinds, CoversTheBinaryValuesBytes)
{
    const TableKind &k = GetParam();
    const std::string file = k.pszFile, path = data_ + "/" + file;
    const std::string stem = file.substr(0, file.size() - 4);
    for (const char *ext : {".jxb", ".jxv", ".dbf", ".dbt", ".fpt"}) std::filesystem::remove(data_ + "/" + stem + ext);
    const std::string open = "new|open t " + path + " type=" + std::to_string(k.iType);
    ScriptOk("new|mktable t " + path + " type=" + std::to_string(k.iType) + " text=NAME,character,10~PIC,binary," +
             k.pszWidth + ";appendrec;set NAME string a;blob PIC 6 21 5000 0 5000;flush;appendrec;"
             "set NAME string b;flush;close");
    const std::string first = Crc(Script(open + ";goto 1;rowcrc"));
    EXPECT_EQ(first, Model(file, 1, 21, 5000));
    // The same length, other bytes.
    Script("blob PIC 6 22 5000 0 5000;flush");
    const std::string second = Crc(Script("goto 1;rowcrc"));
    EXPECT_NE(second, first) << "the checksum sees the new bytes";
    EXPECT_EQ(second, Model(file, 1, 22, 5000));
    // A record without a binary value: the body alone, as before.
    EXPECT_EQ(Crc(Script("goto 2;rowcrc")), Model(file, 2, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(Tables, BinaryChecksumKinds, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<TableKind> &i) { return std::string(i.param.pszName); });

// Record 1 claims 2,000,000,000 bytes of a value the file holds 5000 of.
TEST_F(BinaryChecksum, AClaimBeyondTheValueFileIsRefused)
{
    const std::string file = "crcclaim.jxb";
    const std::string path = data_ + "/" + file;
    for (const char *f : {"crcclaim.jxb", "crcclaim.jxv"}) std::filesystem::remove(data_ + "/" + f);
    ScriptOk("new|mktable t " + path + " type=3 text=NAME,character,10~PIC,binary,9;appendrec;set NAME string a;"
             "blob PIC 6 21 5000 0 5000;flush;close");
    // The column's u32 length follows its u32 block.
    ASSERT_EQ(Python("import struct\n"
                     "f = open('" + file + "', 'r+b')\nraw = f.read()\n"
                     "hl, rl = struct.unpack('<II', raw[32:40])\n"
                     "rec = raw[hl: hl + rl]\n"
                     "at = rec.find(struct.pack('<I', 5000))\n"
                     "f.seek(hl + at)\nf.write(struct.pack('<I', 2000000000))\nf.close()\nprint(at > 0)\n"),
              "True\n");
    const std::vector<std::string> l =
        LinesOf(Script("new|open t " + path + " type=3;goto 1;readblob PIC 0 100;rowcrc;readblob PIC 1999999000 100"));
    ASSERT_EQ(l.size(), 5u);
    // The first bytes are there; the checksum's reads meet the file's end
    // (the server's 9062 for a read past it, 5082 for one that reads
    // nothing) long before the claimed length.
    EXPECT_EQ(l[2].substr(0, 28), "readblob 0 total=2000000000 ");
    EXPECT_TRUE(l[3].rfind("rowcrc 9062", 0) == 0 || l[3].rfind("rowcrc 5082", 0) == 0) << l[3];
    Script("close");
}

} // namespace
