// JXB header checks: a file created from a header and packed field list,
// and the refusals of broken headers and descriptors.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/byteorder.h"
#include "runtime/crypt.h"
#include "table/dbf_format.h"
#include "table/jxb_format.h"
#include "table_test_util.h"

using tabletest::TempDir;

namespace {

// The answer most structural faults share. An unsupported level, encryption version or password
// failure has its own code, so those cases are not written against this value.
constexpr INTERNAL_ERROR kCorrupt = ErrMake(ERR_CLASS_FILE_DAMAGED, 7016);

using Field = tabletest::JxbField;

// Header + packed field list, as a create request carries it.
std::vector<std::uint8_t> CreateImage(const std::vector<Field> &fields, std::uint16_t prefix = 4,
                                      std::uint32_t flags = JXB_FLAG_AUTOINC)
{
    // The autoinc flag is on by default because kFields holds an autoinc field, and a header with
    // such a field but no flag is refused. The helper takes flags before prefix, the reverse of
    // the order here.
    return tabletest::JxbImage(fields, flags, prefix);
}

// The cases below rely on this layout: data starts at offset 5, so the fields lie at 5, 25, 33 and
// 37 and the record is 46 bytes long. Changing a length here means recomputing the offsets and
// record lengths written by hand in kJxbCases.
const std::vector<Field> kFields = {
    {JXB_CHARACTER, 20, 0, "name"}, {JXB_DOUBLE, 8, 2, "amount"}, {JXB_AUTOINC, 4, 0, "id"}, {JXB_MEMO, 9, 0, "note"}};

// Opens the file, checks its header into t and returns the error code, 0 for a table that passes.
// A failed open gives 0xFFFFFFFF, so it can't be taken for a pass.
INTERNAL_ERROR Check(const std::string &path, OPEN_TABLE &t, const char *password = nullptr, bool readOnly = false)
{
    plat::File f;
    if (!plat::CreateFile(path, plat::kGenericRead | (readOnly ? 0 : plat::kGenericWrite), plat::kFileShareRead,
                          plat::kOpenExisting, plat::kFileAttributeNormal, f))
        return 0xFFFFFFFFu;
    std::uint8_t h[JXB_HEADER_SIZE];
    bool repaired = false;
    const INTERNAL_ERROR e = TblCheckTableHeader(path.c_str(), f, h, t, false, password, &repaired);
    // The check only reports that it corrected the record count; writing the count back is a
    // separate step that needs a handle with write access. Its error becomes the result.
    if (!e && repaired && !readOnly)
        return TblStoreRepairedCount(path.c_str(), f, t);
    return e;
}

// Creates the file from the image and returns its bytes for mutation.
std::vector<std::uint8_t> CreatedFile(const TempDir &dir, const std::vector<std::uint8_t> &img)
{
    // EXPECT is used because gtest's ASSERT macros return without a value and so can't stand in a
    // function that returns a vector.
    const std::string path = dir.File("t.jxb");
    EXPECT_EQ(DbfCreateFile(path.c_str(), img.data(), std::uint32_t(img.size()), true), 0u);
    return tabletest::ReadBytes(path);
}

} // namespace

TEST(JxbFormat, CreatedTableChecksAndListsColumns)
{
    TempDir dir;
    const std::vector<std::uint8_t> file = CreatedFile(dir, CreateImage(kFields));
    ASSERT_EQ(file.size(), JXB_HEADER_SIZE + 4 * JXB_DESCRIPTOR_SIZE);
    // The unpacked descriptors carry the running offsets.
    EXPECT_EQ(plat::GetU32(&file[400 + 131]), 5u);
    EXPECT_EQ(plat::GetU32(&file[600 + 131]), 25u);
    EXPECT_STREQ(reinterpret_cast<const char *>(&file[600]), "amount");
    OPEN_TABLE t;
    ASSERT_EQ(Check(dir.File("t.jxb"), t), 0u);
    ASSERT_EQ(t.usNumFields, 4);
    EXPECT_STREQ(t.pstColumns[0].acName, "F1");
    EXPECT_STREQ(t.pstColumns[3].acName, "F4");
    EXPECT_EQ(t.pstColumns[1].usDecimals, 2);
    EXPECT_EQ(t.pstColumns[0].usOffset, 5);
    EXPECT_EQ(t.ulAutoIncOffset, 33u);
    EXPECT_EQ(t.ucTableType, TBL_TYPE_JXB);
    EXPECT_EQ(t.usMemoRefWidth, 9);
    EXPECT_EQ(t.ulRecordLength, 5u + 20 + 8 + 4 + 9);

    // Bytes 0 to 4 come before the first field and must be zero, as must the double, autoinc and
    // memo fields.
    std::vector<std::uint8_t> rec(t.ulRecordLength);
    DbfBlankRecord(t, rec.data(), std::uint32_t(rec.size()));
    for (std::size_t i = 0; i < rec.size(); ++i) {
        const bool blank = i >= 5 && i < 25;   // only the character field holds blanks
        ASSERT_EQ(rec[i], blank ? ' ' : 0) << i;
    }
}

// One mutation of a good file and the answer expected for it. The lambdas capture nothing, which
// lets them convert to the plain function pointer.
struct JxbCase {
    const char *name;
    void (*mutate)(std::vector<std::uint8_t> &);   // on header and descriptors
    INTERNAL_ERROR expected;
    std::uint32_t count = 2;   // record count written in the header
    int extra = 0;             // bytes after the two records
};

// n counts descriptors from 0. Offset 131 holds a field's start in the record and 135 its length,
// so n = 1 with ofs 131 writes at byte 731.
void SetDescU32(std::vector<std::uint8_t> &b, int n, std::uint32_t ofs, std::uint32_t v)
{
    plat::PutU32(&b[400 + 200 * n + ofs], v);
}

// Each case should break a single rule, so a changed field length brings the record length along:
// a memo of 10 ends at 37 + 10 = 47. Cases that expect 0 mark the accepted side of a rule.
const JxbCase kJxbCases[] = {
    {"signature", [](auto &b) { b[0] = 'k'; }, kCorrupt},
    {"level 3", [](auto &b) { plat::PutU32(&b[20], 3); }, ErrMake(ERR_CLASS_FILE_DAMAGED, 7116)},
    {"level 1 with dictionary id", [](auto &b) { plat::PutU32(&b[352], 7); }, kCorrupt},
    {"level 2 without dictionary id", [](auto &b) { plat::PutU32(&b[20], 2); }, kCorrupt},
    {"level 2 with dictionary id", [](auto &b) { plat::PutU32(&b[20], 2); plat::PutU32(&b[352], 7); }, 0},
    {"offset 28 not zero", [](auto &b) { b[28] = 1; }, kCorrupt},
    {"encryption version 4", [](auto &b) { plat::PutU32(&b[76], 4); }, ErrServer(7061)},
    {"enciphered records without version", [](auto &b) { b[88] |= JXB_FLAG_RECORDS_CRYPT; }, kCorrupt},
    {"header length", [](auto &b) { plat::PutU32(&b[32], 1000); }, kCorrupt},
    {"offset 84 not zero", [](auto &b) { b[84] = 1; }, kCorrupt},
    {"count one short of the records", [](auto &) {}, 0, 1},
    {"count one over the records", [](auto &) {}, 0, 3},
    {"partial record", [](auto &) {}, kCorrupt, 2, 1},
    {"gap between fields", [](auto &b) { SetDescU32(b, 1, 131, 26); }, kCorrupt},
    {"type 2 refused", [](auto &b) { plat::PutU16(&b[400 + 129], 2); }, kCorrupt},
    {"type 19 refused", [](auto &b) { plat::PutU16(&b[400 + 129], 19); }, kCorrupt},
    {"type 21 refused", [](auto &b) { plat::PutU16(&b[400 + 129], 21); }, kCorrupt},
    {"memo of length 10", [](auto &b) { SetDescU32(b, 3, 135, 10); plat::PutU32(&b[36], 47); }, kCorrupt},
    {"two autoinc fields", [](auto &b) {
         // The memo turns into a second autoinc field of 4 bytes, ending the record at 37 + 4 =
         // 41. With the sizes consistent, only the duplicate is left to refuse.
         plat::PutU16(&b[400 + 200 * 3 + 129], JXB_AUTOINC);
         SetDescU32(b, 3, 135, 4);
         plat::PutU32(&b[36], 41);
     }, kCorrupt},
    {"varchar of length 5", [](auto &b) {
         // The first field shrinks from 20 to 5 bytes, so the others move to 10, 18 and 22 and the
         // record ends at 22 + 9 = 31.
         plat::PutU16(&b[400 + 129], JXB_VARCHAR);
         SetDescU32(b, 0, 135, 5);
         SetDescU32(b, 1, 131, 10); SetDescU32(b, 2, 131, 18); SetDescU32(b, 3, 131, 22);
         plat::PutU32(&b[36], 31);
     }, kCorrupt},
    {"varchar of length 6", [](auto &b) {
         // One byte longer than the refused case: the offsets become 11, 19 and 23, the record
         // length 32, and the table opens.
         plat::PutU16(&b[400 + 129], JXB_VARCHAR);
         SetDescU32(b, 0, 135, 6);
         SetDescU32(b, 1, 131, 11); SetDescU32(b, 2, 131, 19); SetDescU32(b, 3, 131, 23);
         plat::PutU32(&b[36], 32);
     }, 0},
    {"autoinc without the flag", [](auto &b) { b[88] &= std::uint8_t(~JXB_FLAG_AUTOINC); }, kCorrupt},
    {"record length past the fields", [](auto &b) { plat::PutU32(&b[36], 47); }, kCorrupt},
};

class JxbBrokenFile : public ::testing::TestWithParam<JxbCase> {};

TEST_P(JxbBrokenFile, OpenCheckAnswers)
{
    TempDir dir;
    std::vector<std::uint8_t> file = CreatedFile(dir, CreateImage(kFields));
    GetParam().mutate(file);
    // Two zeroed records of the (possibly changed) length, so that only the
    // rule under test can fail.
    const std::uint32_t rl = plat::GetU32(&file[36]);
    // With the usual length of 46 this adds 92 bytes; an extra byte leaves a partial third record.
    file.resize(file.size() + 2 * rl + GetParam().extra, 0);
    plat::PutU32(&file[24], GetParam().count);
    tabletest::WriteBytes(dir.File("t.jxb"), file);
    OPEN_TABLE t;
    EXPECT_EQ(Check(dir.File("t.jxb"), t), GetParam().expected);
    // The count follows from the file size, not the header: headers saying 1 or 3 must both end up
    // as 2.
    if (GetParam().expected == 0) {
        EXPECT_EQ(t.ulRecordCount, 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JxbBrokenFile, ::testing::ValuesIn(kJxbCases), [](const auto &info) {
    std::string n = info.param.name;
    // gtest accepts only letters, digits and underscores in these names, and they must be unique,
    // so two case names may not differ in punctuation alone. The cast keeps isalnum defined for
    // negative char values.
    for (char &c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
});

TEST(JxbFormat, EncipheredDescriptorsNeedThePassword)
{
    TempDir dir;
    std::vector<std::uint8_t> file = CreatedFile(dir, CreateImage(kFields));
    const char *password = "secret77";
    ASSERT_TRUE(CryptMakeTablePasswordBlock(password, &file[JXB_OFS_CHECK_BLOCK], true, false));
    plat::PutU32(&file[JXB_OFS_ENCRYPT_VERSION], 3);
    plat::PutU32(&file[JXB_OFS_FLAGS], plat::GetU32(&file[JXB_OFS_FLAGS]) | JXB_FLAG_DESCRIPTORS_CRYPT | JXB_FLAG_RECORDS_CRYPT);
    // RC4 is a stream cipher, so the state must be fresh from the password here. The four
    // descriptors are enciphered in place as one run of 800 bytes; the file holds no records that
    // would need it too.
    RC4_STATE st;
    CryptRc4Init(password, std::uint32_t(std::strlen(password)), &st);
    CryptEncryptBlock(4 * 69, &file[400], &file[400], &st, 4 * 200);
    tabletest::WriteBytes(dir.File("t.jxb"), file);

    // A missing password and one wrong only in its last character get the same answer. Separate
    // tables keep anything a refused check left behind out of the next one.
    OPEN_TABLE none, wrong, right;
    EXPECT_EQ(Check(dir.File("t.jxb"), none), ErrServer(7060));
    EXPECT_EQ(Check(dir.File("t.jxb"), wrong, "secret78"), ErrServer(7060));
    ASSERT_EQ(Check(dir.File("t.jxb"), right, password), 0u);
    EXPECT_EQ(right.usNumFields, 4);
    EXPECT_EQ(right.ucEncrypted, 1);
    EXPECT_EQ(right.ucEncryptVersion, 3);
    EXPECT_STREQ(right.acPassword, password);
}

TEST(JxbFormat, UnpackIsBoundedByTheImage)
{
    std::vector<std::uint8_t> img = CreateImage(kFields);
    // The last name's NUL cut off: the list ends inside an entry.
    img.pop_back();
    TempDir dir;
    const std::string path = dir.File("t.jxb");
    EXPECT_EQ(DbfCreateFile(path.c_str(), img.data(), std::uint32_t(img.size()), true), kCorrupt);
    // A field count larger than the list.
    img = CreateImage(kFields);
    // The list still holds four entries, so unpacking must stop at the end of the image rather
    // than trust the count.
    plat::PutU16(&img[JXB_OFS_FIELD_COUNT], 9);
    EXPECT_EQ(DbfCreateFile(path.c_str(), img.data(), std::uint32_t(img.size()), true), kCorrupt);
    // A fixed-part size that would copy past the descriptor.
    std::uint8_t desc[JXB_DESCRIPTOR_SIZE];
    // All zeros means an empty name, so a fixed part of 9 bytes plus the NUL gives the 10 bytes
    // consumed. A result of 0 is the refusal: 80 bytes would fit in this entry, but not in the
    // descriptor.
    std::uint8_t entry[100] = {};
    std::uint32_t ofs = 1;
    EXPECT_EQ(JxbUnpackFieldDescriptor(entry, entry + sizeof entry, 80, desc, &ofs), 0u);
    EXPECT_EQ(JxbUnpackFieldDescriptor(entry, entry + sizeof entry, 9, desc, &ofs), 10u);
}
