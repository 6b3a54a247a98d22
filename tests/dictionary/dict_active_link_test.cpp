// A dictionary connection switched to a linked dictionary and back
// (JexDDSetActiveDictionary) inside the real jex: the calls that follow
// work on the linked dictionary, the saved state brings the connection's
// own back, a value that names no dictionary of the connection is refused,
// and the connection may end while the link is still the active one. The
// connection describes the links of its current dictionary, and makes its
// temporary names in the dictionary's temporary folder.
#include <filesystem>

#include "dictionary/dict_objects_support.h"

using namespace ddtest;

namespace {

class DictActiveLink : public DictionaryTest {};

TEST_F(DictActiveLink, SwitchesToALinkAndBack)
{
    const std::string a = Path("home1.jxy"), b = Path("linked1.jxy");
    const std::vector<std::string> out = Dd(
        "create " + a + " desc=" + HexText("home dictionary") + ";create " + b + " desc=" + HexText("linked one") +
        ";open " + a +
        ";api JexDDCreateLink $D s:L s:" + b + " n n i:0"
        ";api JexGetNumActiveLinks $D l:9"
        ";api JexDDSetActiveDictionary $D s:L o:S"
        ";api JexDDGetDatabaseProperty $D i:1 b:60 l:60"
        ";api JexGetNumActiveLinks $D l:9"
        ";api JexDDSetActiveDictionary $D n w:12345"
        ";api JexDDSetActiveDictionary $D n w:0"
        ";api JexDDGetDatabaseProperty $D i:1 b:60 l:60"
        ";api JexDDSetActiveDictionary $D n w:$S"
        ";api JexDDGetDatabaseProperty $D i:1 b:60 l:60"
        ";api JexGetNumActiveLinks $D l:9"
        ";api JexDDSetActiveDictionary $D s:nolink o:T"
        ";api JexDDGetDatabaseProperty $D i:1 b:60 l:60"
        ";api JexDDSetActiveDictionary $D s:L o:S");
    ASSERT_EQ(out.size(), 17u) << ::testing::PrintToString(out);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Code(out[i]), "0") << out[i];
    auto outs = [&](int i) { return out[i].substr(out[i].find(" out=") + 5); };
    EXPECT_EQ(outs(4), " 1") << "creating the link opened it";
    EXPECT_EQ(Code(out[5]), "0") << out[5];
    EXPECT_NE(outs(5), " 0") << "the saved state names the home dictionary";
    EXPECT_NE(outs(6).find("linked one"), std::string::npos) << out[6];
    EXPECT_EQ(outs(7), " 0") << "the linked dictionary has no links of its own";
    // Neither a random value nor none brings a dictionary back.
    EXPECT_EQ(Code(out[8]), "5021") << out[8];
    EXPECT_EQ(Code(out[9]), "5021") << out[9];
    EXPECT_NE(outs(10).find("linked one"), std::string::npos) << "still the link: " << out[10];
    EXPECT_EQ(Code(out[11]), "0") << out[11];
    EXPECT_NE(outs(12).find("home dictionary"), std::string::npos) << out[12];
    EXPECT_EQ(outs(13), " 1") << "the link stays open on the home dictionary, once";
    EXPECT_NE(Code(out[14]), "0") << "an alias that is no link: " << out[14];
    EXPECT_NE(outs(15).find("home dictionary"), std::string::npos) << "a failed switch changes nothing: " << out[15];
    // The script ends (the dictionary is destroyed) while the link is active.
    EXPECT_EQ(Code(out[16]), "0") << out[16];
    // The server is still there for the next script.
    const std::vector<std::string> again = Dd("open " + a + ";api JexGetNumActiveLinks $D l:9");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].substr(again[1].find(" out=") + 5), " 0") << again[1];
}

TEST_F(DictActiveLink, DescribesItsLinksAndCutsAShortBuffer)
{
    const std::string a = Path("home2.jxy"), b = Path("linked2.jxy");
    const std::string want = "L2;;" + b;
    const std::vector<std::string> out = Dd("create " + a + ";create " + b + ";open " + a +
                                            ";linkinfo 1"
                                            ";mklink L2 " + b + " - - 0"
                                            ";linkinfo 1;linkinfo 0;linkinfo 2;linkinfo 1 buf=5");
    ASSERT_EQ(out.size(), 9u) << ::testing::PrintToString(out);
    EXPECT_EQ(Code(out[3]), "5173") << "no link yet: " << out[3];
    EXPECT_EQ(Code(out[4]), "0") << out[4];
    EXPECT_EQ(out[5], "linkinfo 0 1 " + std::to_string(want.size() + 1) + " " + want);
    EXPECT_EQ(Code(out[6]), "5173") << out[6];
    EXPECT_EQ(Code(out[7]), "5173") << out[7];
    // Five bytes copied, the needed length given, 5005.
    EXPECT_EQ(out[8].substr(0, out[8].find(" msg=")),
              "linkinfo 5005 1 " + std::to_string(want.size() + 1) + " " + want.substr(0, 5));
}

TEST_F(DictActiveLink, TemporaryNamesAreMadeInTheDictionarysTemporaryFolder)
{
    const std::string a = Path("home3.jxy"), folder = Path("scratch3");
    std::filesystem::create_directories(folder);
    const std::vector<std::string> out =
        Dd("create " + a + ";open " + a + ";tempname" + ";api JexDDSetDatabaseProperty $D i:102 s:" + folder + " i:" +
           std::to_string(folder.size() + 1) + ";tempname;tempname");
    ASSERT_EQ(out.size(), 6u) << ::testing::PrintToString(out);
    for (const std::string &l : out) EXPECT_EQ(Code(l), "0") << l;
    auto name = [&](int i) { return Words(out[i]).at(2); };
    EXPECT_EQ(name(2).rfind(data_ + "/", 0), 0u) << "by default the dictionary's folder: " << out[2];
    EXPECT_EQ(name(4).rfind(folder + "/", 0), 0u) << out[4];
    EXPECT_EQ(name(5).rfind(folder + "/", 0), 0u) << out[5];
    EXPECT_NE(name(4), name(5));
}

} // namespace
