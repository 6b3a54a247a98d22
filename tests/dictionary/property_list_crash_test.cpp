// A property list longer than the row's Property field goes on in its More
// Property memo. A server that dies at any step of a change of such a list
// leaves the row wholly old (before the row's own write) or wholly new
// (after it): never the old Property bytes ahead of the new memo value. The
// values are read back by the next server and by the model of the files;
// a change that completes releases the memo space it replaced.
#include <zlib.h>

#include "dictionary/dictionary_fixture.h"

using namespace ddtest;

namespace {

struct ListCrashCase {
    const char *name;
    const char *change;   // slot 4 of the table's list, in the crashing server
    const char *point;    // JEX_CRASH_AT
    bool done;            // the change is complete after the crash
    bool encrypted = false;
};

// Slot 4 straddles the end of Property (400 bytes from near its start); slot
// 19 lies wholly in More Property. A change of slot 4 rewrites both parts.
const char kSetup[] = ";obj 1 Table orders;set 2 4 text:a length=400;set 2 19 text:b length=300";
const char kSame[] = "set 2 4 text:c length=400";   // the memo value keeps its size
const char kLonger[] = "set 2 4 text:d length=900";  // it needs more blocks

const ListCrashCase kCases[] = {
    {"SameSizeAfterMemoValue", kSame, "memo.list.after_value:1", false},
    {"SameSizeAfterMoreProperty", kSame, "dictionary.row.after_more_property", false},
    {"SameSizeAfterRow", kSame, "dictionary.row.after_write", true},
    {"LongerAfterMemoHeader", kLonger, "memo.list.after_header:1", false},
    {"LongerAfterMoreProperty", kLonger, "dictionary.row.after_more_property", false},
    {"LongerAfterRow", kLonger, "dictionary.row.after_write", true},
    {"EncryptedSameSizeAfterMoreProperty", kSame, "dictionary.row.after_more_property", false, true},
    {"EncryptedLongerAfterMemoValue", kLonger, "memo.list.after_value:1", false, true},
    {"EncryptedLongerAfterRow", kLonger, "dictionary.row.after_write", true, true},
};

std::string Crc(char c, std::size_t n)
{
    const std::string v(n, c);
    char ac[16];
    std::snprintf(ac, sizeof ac, "%08x",
                  unsigned(crc32(0, reinterpret_cast<const unsigned char *>(v.data()), unsigned(v.size()))));
    return ac;
}

} // namespace

class PropertyListCrash : public testing::TestWithParam<ListCrashCase> {};

TEST_P(PropertyListCrash, RowIsWhollyOldOrNew)
{
    const ListCrashCase &cc = GetParam();
    ServerProcess c;
    std::vector<std::string> made;
    const std::string data = RunCrashedChange(
        c, std::string("create DATA/c.jxy") + (cc.encrypted ? " enc=1" : "") + ";open DATA/c.jxy" + kSetup, cc.point,
        std::string("open DATA/c.jxy;") + cc.change, &made);
    ASSERT_FALSE(data.empty());
    ASSERT_EQ(made.size(), 5u);
    for (std::size_t i = 2; i < made.size(); ++i) ASSERT_EQ(Words(made[i])[1], "0") << made[i];
    const std::string p = data + "/c.jxy";
    const bool bLonger = std::string(cc.change) == kLonger;
    const std::string want4 = cc.done ? (bLonger ? "get 0 900 crc=" + Crc('d', 900) : "get 0 400 crc=" + Crc('c', 400))
                                      : "get 0 400 crc=" + Crc('a', 400);
    const std::string want19 = "get 0 300 crc=" + Crc('b', 300);
    const auto got = RunScriptOn(c, data, "open " + p + ";get 2 4 sum=1;get 2 19 sum=1", false);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], want4) << "slot 4 wholly " << (cc.done ? "new" : "old");
    EXPECT_EQ(got[2], want19) << "the slot behind it";
    if (cc.encrypted) {
        EXPECT_EQ(Model(data, "print(jxy.check('c.jxy'))\n"), "[]\n");
    } else {
        const std::string py = "import zlib\nf, fl, rows, ix = jxy.load('c.jxy')\nr = jxy.present_rows(rows)[2]\n"
                               "print(jxy.check('c.jxy'))\n"
                               "for s in (4, 19):\n    v = r.slot(s)\n    print(len(v), '%08x' % zlib.crc32(v))\n";
        const auto lines = Split(Model(data, py), '\n');
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "[]");
        EXPECT_EQ("get 0 " + lines[1].substr(0, lines[1].find(' ')) + " crc=" + lines[1].substr(lines[1].find(' ') + 1),
                  want4);
        EXPECT_EQ("get 0 " + lines[2].substr(0, lines[2].find(' ')) + " crc=" + lines[2].substr(lines[2].find(' ') + 1),
                  want19);
    }
    EXPECT_TRUE(c.Stop()) << c.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Points, PropertyListCrash, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ListCrashCase> &i) { return std::string(i.param.name); });

// Each change of a long list writes its memo value to new space and, once
// the row refers to it, releases the value it replaced: many changes keep
// the memo file's size.
TEST(PropertyListSpace, ChangesReuseTheReplacedSpace)
{
    for (const char *enc : {"", " enc=1"}) {
        SCOPED_TRACE(*enc ? "enciphered" : "plain");
        ServerProcess s;
        ASSERT_TRUE(StartCrashServer(s)) << s.Stderr();
        const std::string data = s.Root() + "/data";
        std::filesystem::create_directories(data);
        const std::string p = data + "/c.jxy";
        ASSERT_EQ(RunScriptOn(s, data, "create " + p + enc + ";open " + p + kSetup, false).size(), 5u);
        const auto before = std::filesystem::file_size(data + "/c.xv");
        std::string script = "open " + p;
        for (char ch = 'e'; ch < 'e' + 12; ++ch) script += std::string(";set 2 4 text:") + ch + " length=400";
        script += ";get 2 4 sum=1";
        const auto out = RunScriptOn(s, data, script, false);
        ASSERT_EQ(out.size(), 14u);
        EXPECT_EQ(out.back(), "get 0 400 crc=" + Crc(char('e' + 11), 400));
        const auto after = std::filesystem::file_size(data + "/c.xv");
        // One more value's space at most (the new one is written before the old one goes).
        EXPECT_LE(after, before + 1024) << before << " -> " << after;
        EXPECT_EQ(Model(data, "print(jxy.check('c.jxy'))\n"), "[]\n");
        EXPECT_TRUE(s.Stop()) << s.Stderr();
    }
}

// A long list of an enciphered dictionary reads back in the session that
// wrote it, and a change of another slot there keeps it (the row as
// written stays marked enciphered, so its memo value is deciphered).
TEST(PropertyListSpace, EncipheredListReadsBackWhereItWasWritten)
{
    ServerProcess s;
    ASSERT_TRUE(StartCrashServer(s)) << s.Stderr();
    const std::string data = s.Root() + "/data";
    std::filesystem::create_directories(data);
    const std::string p = data + "/c.jxy";
    const auto out = RunScriptOn(s, data,
                                 "create " + p + " enc=1;open " + p + kSetup + ";get 2 4 sum=1;set 2 19 text:e length=10"
                                 ";get 2 4 sum=1;get 2 19;open " + p + ";get 2 4 sum=1",
                                 false);
    ASSERT_EQ(out.size(), 11u);
    EXPECT_EQ(out[5], "get 0 400 crc=" + Crc('a', 400));
    EXPECT_EQ(out[7], "get 0 400 crc=" + Crc('a', 400)) << "after a change of another slot";
    EXPECT_EQ(out[8], "get 0 10 65656565656565656565");
    EXPECT_EQ(out[10], "get 0 400 crc=" + Crc('a', 400)) << "opened again";
    EXPECT_EQ(Model(data, "print(jxy.check('c.jxy'))\n"), "[]\n");
    EXPECT_TRUE(s.Stop()) << s.Stderr();
}
