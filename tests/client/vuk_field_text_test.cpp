// Field-definition texts: what a text becomes in the create request's
// descriptors, and the message each wrong definition answers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_column.h"
#include "client/vuk_field_text.h"
#include "platform/byteorder.h"

namespace {

// Definition texts go through VukParseFieldDefinitions, and the descriptors it builds are decoded
// again by DbfFields or JxbFields, depending on the table type, for comparison with the expected
// fields. A refused text answers 5012 and leaves its message as the last error, which ErrorText
// reads. That error outlives a call, so the fixture clears it before and after each test. The
// constant here is the room given for the descriptors in tests that are not about running out of
// it.
constexpr std::uint32_t kRoom = 60000;

struct DBF_FIELD {
    std::string name;
    char letter;
    unsigned length;
    unsigned decimals;
    char memoFlag;
};

std::vector<DBF_FIELD> DbfFields(const VUK_FIELD_DEFINITIONS &d)
{
    std::vector<DBF_FIELD> v;
    // Descriptors have a fixed size of 32 bytes, and the condition keeps the reads below inside
    // the last complete one.
    for (std::size_t i = 0; i + 32 <= d.descriptors.size(); i += 32) {
        const std::uint8_t *p = d.descriptors.data() + i;
        const char letter = char(p[11]);
        // Types C and V use bytes 16 and 17 together as one length, since 300 or 1000 does not fit
        // a single byte. For the other types byte 17 holds the decimals, so reading it that way
        // for C or V would report part of the length.
        const unsigned len = letter == 'C' || letter == 'V' ? plat::GetU16(p + 16) : p[16];
        const unsigned dec = letter == 'C' || letter == 'V' ? 0 : p[17];
        // A name may fill its 11 bytes without a NUL, so the search for its end is bounded.
        v.push_back({std::string(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), 11)),
                     letter, len, dec, char(p[19])});
    }
    return v;
}

struct JXB_FIELD {
    std::string name;
    unsigned type;
    unsigned length;
    unsigned decimals;
};

// Here the entries vary in size: a fixed part with type, length and decimals, then the name with
// its NUL. The entries follow one another without gaps, so one wrong size would shift all the
// later ones.
std::vector<JXB_FIELD> JxbFields(const VUK_FIELD_DEFINITIONS &d)
{
    std::vector<JXB_FIELD> v;
    const std::uint8_t *p = d.descriptors.data(), *end = p + d.descriptors.size();
    while (p < end) {
        const char *name = reinterpret_cast<const char *>(p + VUK_PACKED_FIXED_SIZE);
        v.push_back({name, plat::GetU16(p), plat::GetU32(p + 2), p[6]});
        // The step covers the fixed part, the name and its NUL. After "Small" that is
        // VUK_PACKED_FIXED_SIZE + 6 bytes.
        p += VUK_PACKED_FIXED_SIZE + std::strlen(name) + 1;
    }
    return v;
}

std::string ErrorText()
{
    const char *t = VukGetLastErrorText();
    // A null text becomes an empty string, because a std::string must not be built from a null
    // pointer.
    return t ? t : "";
}

class FieldText : public testing::Test {
protected:
    void SetUp() override { JexClearLastError(); }
    void TearDown() override { JexClearLastError(); }
};

TEST_F(FieldText, DbfDefinitionsBecomeDescriptors)
{
    VUK_FIELD_DEFINITIONS d;
    // The text mixes blanks around the parts, one-letter types and whole type words. Names come
    // out in capitals, and fixed-size types ignore a given length: born,d,99 is still 8 bytes. The
    // closing semicolon adds no thirteenth field.
    ASSERT_EQ(VukParseFieldDefinitions(" name , c , 20 ; amount,n,10,2;born,d,99;ok,l;notes,m;pic,binary;"
                                       "img,image;vc,varchar,300;sd,shortdate;dbl,double,3;cnt,i;long,c,1000;",
                                       VUK_TABLE_NTX, false, kRoom, &d),
              0u)
        << ErrorText();
    const auto f = DbfFields(d);
    ASSERT_EQ(f.size(), 12u);
    const std::vector<DBF_FIELD> want = {
        {"NAME", 'C', 20, 0, 0},  {"AMOUNT", 'N', 10, 2, 0}, {"BORN", 'D', 8, 0, 0},   {"OK", 'L', 1, 0, 0},
        {"NOTES", 'M', 10, 0, 0}, {"PIC", 'M', 10, 0, 'B'},  {"IMG", 'M', 10, 0, 'I'}, {"VC", 'V', 300, 0, 0},
        {"SD", 'V', 3, 0, 0},     {"DBL", 'B', 8, 3, 0},     {"CNT", 'I', 4, 0, 0},    {"LONG", 'C', 1000, 0, 0},
    };
    // Offsets start at 1 because the first byte of a DBF record is its deletion mark. NAME is at
    // 1, AMOUNT at 21, BORN at 31, and after the last field the running offset is the record
    // length, 1385.
    unsigned offset = 1;
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(f[i].name, want[i].name);
        EXPECT_EQ(f[i].letter, want[i].letter);
        EXPECT_EQ(f[i].length, want[i].length);
        EXPECT_EQ(f[i].decimals, want[i].decimals);
        EXPECT_EQ(f[i].memoFlag, want[i].memoFlag);
        EXPECT_EQ(plat::GetU32(d.descriptors.data() + 32 * i + 12), offset);
        offset += want[i].length;
    }
    EXPECT_EQ(d.ulRecordLength, offset);
    EXPECT_TRUE(d.bHasMemo);

    // The same result object is used again, so the second parse must replace the earlier
    // descriptors; a field left over from the first text would fail the length check.
    ASSERT_EQ(VukParseFieldDefinitions("memo,m;gen,g;pic,p", VUK_TABLE_CDX, true, kRoom, &d), 0u);
    for (const DBF_FIELD &x : DbfFields(d)) EXPECT_EQ(x.length, 4u) << x.name << ": the 4-byte memo of VFP tables";
}

TEST_F(FieldText, JxbDefinitionsKeepTheirNamesAndChooseTheStoredType)
{
    VUK_FIELD_DEFINITIONS d;
    // A numeric field is stored by its digits: four fit 16 bits, nine fit 32 bits, and twelve, or
    // any decimals, become a double. Type words may be shortened, as in ch, cu or tim, and the
    // longer times selects the time stamp instead of the time.
    ASSERT_EQ(VukParseFieldDefinitions("Small,n,4;Mid,n,9;Big,n,12;Frac,n,5,2;When,d;Short,S;Txt,ch,7;Raw,raw,5;"
                                       "Ci,ci,3;Memo,m;Bin,b;Img,im;Vc,v,10;Dbl,double,3;Cur,cu,8,2;Int,i;Si,shorti;"
                                       "Tm,tim;Ts,times;Id,autoinc,100;Cash,money;Ok,l",
                                       VUK_TABLE_JXB, false, kRoom, &d),
              0u)
        << ErrorText();
    const std::vector<JXB_FIELD> want = {
        {"Small", VUK_FT_SHORTINT, 2, 0}, {"Mid", VUK_FT_INTEGER, 4, 0},   {"Big", VUK_FT_DOUBLE, 8, 0},
        {"Frac", VUK_FT_DOUBLE, 8, 2},    {"When", VUK_FT_DATE, 4, 0},     {"Short", VUK_FT_DATE, 4, 0},
        {"Txt", VUK_FT_CHARACTER, 7, 0},  {"Raw", VUK_FT_RAW, 5, 0},       {"Ci", VUK_FT_CICHARACTER, 3, 0},
        {"Memo", VUK_FT_MEMO, 9, 0},      {"Bin", VUK_FT_BINARY, 9, 0},    {"Img", VUK_FT_IMAGE, 9, 0},
        {"Vc", VUK_FT_VARCHAR, 10, 0},    {"Dbl", VUK_FT_DOUBLE, 8, 3},    {"Cur", VUK_FT_CURDOUBLE, 8, 2},
        {"Int", VUK_FT_INTEGER, 4, 0},    {"Si", VUK_FT_SHORTINT, 2, 0},   {"Tm", VUK_FT_TIME, 4, 0},
        {"Ts", VUK_FT_TIMESTAMP, 8, 0},   {"Id", VUK_FT_AUTOINC, 4, 0},    {"Cash", VUK_FT_MONEY, 8, 4},
        {"Ok", VUK_FT_LOGICAL, 1, 0},
    };
    const auto f = JxbFields(d);
    ASSERT_EQ(f.size(), want.size());
    // In this table type five bytes come before the first field. The field lengths add up to 129,
    // so the record has 134 bytes.
    unsigned length = 5;
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(f[i].name, want[i].name);
        EXPECT_EQ(f[i].type, want[i].type);
        EXPECT_EQ(f[i].length, want[i].length);
        EXPECT_EQ(f[i].decimals, want[i].decimals);
        length += want[i].length;
    }
    EXPECT_EQ(d.ulRecordLength, length);
    EXPECT_TRUE(d.bHasAutoinc);
    // The number after autoinc is the first value to give out, not a length: the field above still
    // has 4 bytes. Without a number the count starts at 1.
    EXPECT_EQ(d.ulAutoincStart, 100u);
    ASSERT_EQ(VukParseFieldDefinitions("id,a", VUK_TABLE_JXB, false, kRoom, &d), 0u);
    EXPECT_EQ(d.ulAutoincStart, 1u) << "without a start value";
}

TEST_F(FieldText, DuplicateNamesGetANumberedSuffix)
{
    VUK_FIELD_DEFINITIONS d;
    // A suffix is chosen against the names already taken. The second a becomes A_1 and the third
    // A_2, so the given a_1 finds its own name in use and becomes A_1_1.
    ASSERT_EQ(VukParseFieldDefinitions("a,c,10;a,c,5;A,c,1;a_1,c,2", VUK_TABLE_NTX, false, kRoom, &d), 0u);
    const auto f = DbfFields(d);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].name, "A");
    EXPECT_EQ(f[1].name, "A_1");
    EXPECT_EQ(f[2].name, "A_2");
    EXPECT_EQ(f[3].name, "A_1_1");
    ASSERT_EQ(VukParseFieldDefinitions("Name,c,1;NAME,c,1", VUK_TABLE_JXB, false, kRoom, &d), 0u);
    const auto j = JxbFields(d);
    EXPECT_EQ(j[1].name, "NAME_1") << "names compare without case; the given case stays";
}

struct BAD_CASE {
    const char *text;
    std::uint16_t tableType;
    // Compared as a whole, so wording, spacing and the quoted definition must all match.
    const char *message;
};

// Joins the clearing fixture with the parameter interface, so each case starts without an earlier
// error.
class FieldTextErrors : public FieldText, public testing::WithParamInterface<BAD_CASE> {};

TEST_P(FieldTextErrors, AnswerTheirMessageAndCode)
{
    const BAD_CASE &c = GetParam();
    VUK_FIELD_DEFINITIONS d;
    EXPECT_EQ(VukParseFieldDefinitions(c.text, c.tableType, false, kRoom, &d), 5012u);
    EXPECT_EQ(ErrorText(), c.message);
}

// One character more than a suffixed name can be judged by: kLongName shows that a name of 129
// characters is refused.
const std::string k129(129, 'x');
// With the suffix "_1" this name would reach 129 characters, so repeating it leaves no room to
// make the copies different.
const std::string k127(127, 'y');
// The cases keep just a pointer to their text, so these strings live at namespace scope and
// outlast the tests that read them.
const std::string kLongName = k129 + ",c,1";
const std::string kNoRoomForSuffix = k127 + ",c,1;" + k127 + ",c,1;" + k127 + ",c,1;" + k127 + ",c,1;" + k127 + ",c,1;" +
                                     k127 + ",c,1;" + k127 + ",c,1;" + k127 + ",c,1;" + k127 + ",c,1;" + k127 + ",c,1;" +
                                     k127 + ",c,1;" + k127 + ",c,1";

// Types 1 and 2 are DBF tables and 3 is the JXB table, which shows in the quoted definitions:
// capitals for the former, the given case for the latter. Several cases sit right at a limit:
// a,n,4,3 fails because three decimals need a length of at least 5, and a,v,5 is one below the
// minimum. A varchar that is too long gets the same message as one that is too short, and a length
// of -1 is reported as too long.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldTextErrors,
    testing::Values(
        BAD_CASE{"name", 1, "Need to specify field type.  The problem field definition is: \"NAME\"."},
        BAD_CASE{"a,c,1,0,9", 1,
                 "Field definition contains too many values. Missing semicolon? The problem field definition is: "
                 "\"A,C,1,0,9\"."},
        BAD_CASE{"a,q,1", 1, "Field type was not recognized.  The problem field definition is: \"A,Q,1\"."},
        BAD_CASE{"a,characterx,1", 1,
                 "Field type was not recognized.  The problem field definition is: \"A,CHARACTERX,1\"."},
        BAD_CASE{kLongName.c_str(), 3, "Field name too long."},
        BAD_CASE{kNoRoomForSuffix.c_str(), 3, "Field name too long to generate a unique name."},
        BAD_CASE{"a,n", 1, "Need to specify decimals.  The problem field definition is: \"A,N\"."},
        BAD_CASE{"a,c,70000", 1, "Field too long.  The problem field definition is: \"A,C,70000\"."},
        BAD_CASE{"a,c,-1", 1, "Field too long.  The problem field definition is: \"A,C,-1\"."},
        BAD_CASE{"a,c", 1, "Field must be at least one character long.  The problem field definition is: \"A,C\"."},
        BAD_CASE{"a,raw,0", 3, "Field must be at least one character long.  The problem field definition is: \"a,raw,0\"."},
        BAD_CASE{"a,double", 1,
                 "Invalid field information for DOUBLE or CURDOUBLE field.  The problem field definition is: "
                 "\"A,DOUBLE\"."},
        BAD_CASE{"a b,c,1", 1, "Field name invalid.  The problem field definition is: \"A B,C,1\"."},
        BAD_CASE{"elevenchars,c,1", 1,
                 "Field name invalid.  The problem field definition is: \"ELEVENCHARS,C,1\"."},
        BAD_CASE{"a-b,c,1", 1, "Field name invalid.  The problem field definition is: \"A-B,C,1\"."},
        BAD_CASE{"a,n,0", 1, "Numeric length cannot be zero."},
        BAD_CASE{"a,n,33", 1, "Numeric length is too long."},
        BAD_CASE{"a,n,4,3", 1, "Numeric length must be at least 2 greater than number of decimals."},
        BAD_CASE{"a,v,5", 1, "VarChar length must be at least 6."},
        BAD_CASE{"a,v,64001", 3, "VarChar length must be at least 6."},
        BAD_CASE{"a,double,31", 1, "Decimals value is too long."},
        BAD_CASE{"a,cu,8,31", 3, "Decimals value is too long."},
        BAD_CASE{"a,shorti", 1, "Short integer fields not supported with DBF files."},
        BAD_CASE{"x,t", 1, "Time fields not supported with DBF files."},
        BAD_CASE{"a,timestamp", 2, "Timestamp fields not supported with DBF files."},
        BAD_CASE{"a,autoinc", 1, "Auto-increment fields not supported with DBF files."},
        BAD_CASE{"a,raw,4", 1, "Raw fields not supported with DBF files."},
        BAD_CASE{"a,cu,8,2", 1, "Currency fields not supported with DBF files."},
        BAD_CASE{"a,money", 1, "Money fields not supported with DBF files."},
        BAD_CASE{"a,ci,3", 1, "Case-insensitive character fields not supported with DBF files."},
        BAD_CASE{"a,autoinc;b,autoinc", 3, "Only one auto-increment field allowed per table."},
        BAD_CASE{"a,general", 3, "FOX General fields not supported with JXB file."},
        BAD_CASE{"a,picture", 3, "FOX Picture fields not supported with JXB file."}));

TEST_F(FieldText, AJxbNameWithASeparatorIsRefusedAtTheDefinitionThatHoldsIt)
{
    // ';' ends a definition, so a name can only carry ',' by mistake: the
    // split leaves too many values or a type word that is no type.
    VUK_FIELD_DEFINITIONS d;
    EXPECT_EQ(VukParseFieldDefinitions("ok,c,1;a,b,c,d,e", VUK_TABLE_JXB, false, kRoom, &d), 5012u);
    // The quoted text must be the second definition, which shows that the valid one before it was
    // passed over.
    EXPECT_NE(ErrorText().find("\"a,b,c,d,e\""), std::string::npos) << ErrorText();
}

TEST_F(FieldText, APackedListThatDoesNotFitItsRoomIsRefused)
{
    std::string text;
    // Each name has 106 characters, so ten names with their NULs already take 1070 bytes, far more
    // than the room of 500 given below.
    for (int i = 0; i < 10; ++i) text += "Field" + std::to_string(i) + std::string(100, 'n') + ",c,1;";
    VUK_FIELD_DEFINITIONS d;
    EXPECT_EQ(VukParseFieldDefinitions(text.c_str(), VUK_TABLE_JXB, false, 500, &d), 5012u);
    EXPECT_EQ(ErrorText(), "The field definition is too large.  Reduce the length of the field names.");
    // Cleared so that a failure of the next call prints its own message and not the one just
    // checked.
    JexClearLastError();
    EXPECT_EQ(VukParseFieldDefinitions(text.c_str(), VUK_TABLE_JXB, false, VukJxbListRoom(20, 10), &d), 0u)
        << "the room a request for these fields gets: " << ErrorText();
}

TEST_F(FieldText, CountsAndNameChecks)
{
    EXPECT_EQ(VukCountFieldDefinitions(""), 0u);
    EXPECT_EQ(VukCountFieldDefinitions("a,c,1"), 1u);
    EXPECT_EQ(VukCountFieldDefinitions("a,c,1;"), 1u);
    EXPECT_EQ(VukCountFieldDefinitions("a,c,1;;b,c,1;"), 3u) << "only the trailing empty piece is not counted";
    EXPECT_TRUE(VukIsFieldNameValid("A_1", VUK_TABLE_NTX));
    EXPECT_FALSE(VukIsFieldNameValid("", VUK_TABLE_NTX));
    // Blanks are allowed in these names but not in DBF ones, where "a b" is refused above. The
    // semicolon is refused because it separates definitions.
    EXPECT_TRUE(VukIsFieldNameValid("with space", VUK_TABLE_JXB));
    EXPECT_FALSE(VukIsFieldNameValid("a;b", VUK_TABLE_JXB));
    EXPECT_FALSE(VukIsFieldNameValid(k129.c_str(), VUK_TABLE_JXB));
}

TEST_F(FieldText, RandomTextsNeverReadOrWritePastTheirBuffers)
{
    // Under the address sanitizer: every outcome is 0 or 5012, and a
    // parsed result is self-consistent.
    std::mt19937 rng(12345);
    // The letters can form type names, and commas, semicolons and blanks appear more than once, so
    // many texts split into several parts instead of failing at the first.
    const char alphabet[] = "abcNDCLMIVTSRAXYZ,;, ;0123456789-_";
    for (int round = 0; round < 3000; ++round) {
        // Lengths run from 0 to 79, so the empty text is tried too.
        std::string text(rng() % 80, ' ');
        // The last element of the array is its NUL, which is left out so that it cannot cut a text
        // short.
        for (char &c : text) c = alphabet[rng() % (sizeof alphabet - 1)];
        for (std::uint16_t type : {VUK_TABLE_NTX, VUK_TABLE_CDX, VUK_TABLE_JXB}) {
            JexClearLastError();
            // A new object for each call, so nothing from an earlier text can make the count
            // agree.
            VUK_FIELD_DEFINITIONS d;
            const std::uint32_t e = VukParseFieldDefinitions(text.c_str(), type, false, 400, &d);
            ASSERT_TRUE(e == 0 || e == 5012) << text << " -> " << e;
            // After a refusal the descriptors are not looked at; the count is checked just for
            // accepted texts.
            if (e) continue;
            // The packed list has no fixed entry size, so its fields are counted by walking it. An
            // entry with a wrong size would end in a different count or in a read past the end.
            const std::size_t n = type == VUK_TABLE_JXB ? JxbFields(d).size() : d.descriptors.size() / 32;
            EXPECT_EQ(n, d.usCount) << text;
        }
    }
}

} // namespace
