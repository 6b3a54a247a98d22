// DBF header and descriptor checks against files written by other xBase
// programs, files we write read back by those programs, and broken files.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "platform/byteorder.h"
#include "platform/file.h"
#include "table/dbf_format.h"
#include "table/table_tables.h"
#include "table_test_util.h"

using tabletest::TempDir;

namespace {

// Answer shared by the layout and field rules below. Version and encryption faults answer with
// numbers of their own.
constexpr INTERNAL_ERROR kCorrupt = ErrMake(ERR_CLASS_FILE_DAMAGED, 7016);

// Opens the file, runs the header check and fills t. Returns 0 when the table is accepted, the
// check's error when it is not, and 0xFFFFFFFF when the file itself could not be opened, which
// keeps a missing file apart from a refused one.
INTERNAL_ERROR CheckFile(const std::string &path, OPEN_TABLE &t, bool readOnly = false)
{
    plat::File f;
    const std::uint32_t access = readOnly ? plat::kGenericRead : plat::kGenericRead | plat::kGenericWrite;
    if (!plat::CreateFile(path, access, plat::kFileShareRead | plat::kFileShareWrite, plat::kOpenExisting,
                          plat::kFileAttributeNormal, f))
        return 0xFFFFFFFFu;
    std::uint8_t header[DBF_HEADER_SIZE];
    bool repaired = false;
    const INTERNAL_ERROR e = TblCheckDbfHeader(path.c_str(), f, header, t, &repaired);
    // As the open does: the repaired count is stored after the checks.
    if (!e && repaired && !readOnly)
        return TblStoreRepairedCount(path.c_str(), f, t);
    // A read-only caller also gets here after a repair: t holds the corrected count while the file
    // keeps the old one.
    return e;
}

// Puts the parsed table into text, one HDR line and then one F line per column, so that it can be
// compared directly with what the Python scripts print. A change of the format here has to be made
// in those scripts and in the expected strings too.
std::string DescribeColumns(const OPEN_TABLE &t)
{
    std::ostringstream s;
    s << "HDR " << t.ulRecordCount << " " << t.ulHeaderLength << " " << t.ulRecordLength << "\n";
    for (std::uint16_t i = 0; i < t.usNumFields; ++i) {
        const COLUMN_ENTRY &c = t.pstColumns[i];
        // The cast prints the type as its letter; usType alone would come out as a number.
        s << "F " << c.acName << " " << char(c.usType) << " " << c.usLength << " " << c.usDecimals << "\n";
    }
    return s.str();
}

// How python3-dbfread describes a table, in DescribeColumns' form.
const char kDbfreadDescribe[] = R"(
import sys, dbfread
t = dbfread.DBF(sys.argv[1] if len(sys.argv) > 1 else PATH, load=False)
h = t.header
print('HDR', h.numrecords, h.headerlen, h.recordlen)
for f in t.fields:
    print('F', f.name, f.type, f.length, f.decimal_count)
)";

std::string DbfreadDescribe(const TempDir &dir, const std::string &path)
{
    // The assignment goes in front of the script, which falls back to PATH when it gets no
    // argument.
    return tabletest::RunPython(dir.Path(), "PATH = '" + path + "'\n" + kDbfreadDescribe);
}

// A small valid table image: C(10), N(8,2), D, L; two records.
std::vector<std::uint8_t> GoodImage(std::uint8_t version = DBF_VERSION_PLAIN)
{
    // A record takes 28 bytes: the status byte and then 10 + 8 + 8 + 1. The record strings below
    // must keep exactly that width, or the file size no longer fits two records.
    std::vector<DBF_FIELD_SPEC> fields = {
        {"NAME", 'C', 10, 0}, {"AMT", 'N', 8, 2}, {"DT", 'D', 8, 0}, {"OK", 'L', 1, 0}};
    // Year since 1900, month, day: 2024-05-17.
    const std::uint8_t date[3] = {124, 5, 17};
    std::vector<std::uint8_t> img;
    EXPECT_EQ(DbfBuildHeaderImage(version, fields, date, img), 0u);
    // The first byte is the status: a space for a live record, '*' for a deleted one. The values
    // follow without separators, padded to the field widths.
    const char *recs[] = {" alpha        12.5020240517T", "*beta         -3.0019991231F"};
    for (const char *r : recs) img.insert(img.end(), r, r + std::strlen(r));
    // The header was built before any record was added, so the count is put in afterwards.
    plat::PutU32(img.data() + DBF_OFS_RECORD_COUNT, 2);
    img.push_back(DBF_EOF_MARK);
    return img;
}

} // namespace

TEST(DbfFormat, FixturesParseAsDbfreadDescribesThem)
{
    TempDir dir;
    int seen = 0;
    for (const auto &entry : std::filesystem::directory_iterator(JEX_FIXTURES_DIR)) {
        if (entry.path().extension() != ".dbf") continue;
        ++seen;
        const std::string path = entry.path().string();
        SCOPED_TRACE(path);
        // Declared inside the loop so that no column or count of the previous fixture can carry
        // over.
        OPEN_TABLE t;
        // Read-only: the fixtures are never written.
        ASSERT_EQ(CheckFile(path, t, true), 0u);
        EXPECT_EQ(DescribeColumns(t), DbfreadDescribe(dir, path));
        EXPECT_EQ(t.ucTableType, TBL_TYPE_DBF);
        // The first byte of the file is the version. 0x83 must give a DBT memo, and a fixture with
        // any other version is expected to give FPT; keep that in mind when adding one.
        const std::uint8_t version = tabletest::ReadBytes(path)[0];
        EXPECT_EQ(t.ucMemoType, version == 0x83 ? TBL_MEMO_DBT : TBL_MEMO_FPT);
    }
    // Without this the test would pass on a directory that holds no fixtures.
    EXPECT_GE(seen, 4);
}

TEST(DbfFormat, TablesWrittenByPythonDbfInEveryFlavour)
{
    TempDir dir;
    // dbf describes each of its tables: header numbers, then every field.
    const std::string script = R"(
import dbf
for fl in ['db3', 'clp', 'fp', 'vfp']:
    fields = 'name C(20); amt N(10,2); dt D; ok L; note M'
    if fl == 'clp':
        fields += '; big C(300)'
    t = dbf.Table('t_' + fl, fields, dbf_type=fl)
    t.open(dbf.READ_WRITE)
    row = ['abc', 1.5, dbf.Date(2024, 1, 2), True, 'hello']
    if fl == 'clp':
        row.append('x' * 300)
    t.append(tuple(row))
    t.append(tuple(row))
    dbf.delete(t[1])
    t.close()
    t.open()
    raw = open('t_' + fl + '.dbf', 'rb').read()
    hl = raw[8] | raw[9] << 8
    rl = raw[10] | raw[11] << 8
    print('TABLE', fl, len(t), hl, rl)
    for n in t.field_names:
        info = t.field_info(n)
        # For C fields dbf reports the length's high byte as the decimals;
        # the length it gives is already the whole 16-bit value.
        print('F', n.upper(), chr(info[0]), info[1], 0 if chr(info[0]) == 'C' else info[2])
    t.close()
)";
    const std::string out = tabletest::RunPython(dir.Path(), script);
    // Empty output means that the script failed; its error text is then shown.
    ASSERT_FALSE(out.empty()) << tabletest::ReadText(dir.File("err.txt"));
    std::istringstream lines(out);
    std::string line, flavour, expected;
    std::vector<std::pair<std::string, std::string>> tables;
    // A TABLE line starts a new entry and the F lines after it are appended to that entry. "TABLE
    // db3 2 ..." becomes "HDR 2 ...", the form DescribeColumns gives.
    while (std::getline(lines, line)) {
        if (line.rfind("TABLE ", 0) == 0) {
            std::istringstream w(line);
            std::string tag, count, hl, rl;
            w >> tag >> flavour >> count >> hl >> rl;
            tables.push_back({flavour, "HDR " + count + " " + hl + " " + rl + "\n"});
        } else {
            // Relies on the script printing TABLE before the fields of a table; with no entry yet,
            // back() would be undefined.
            tables.back().second += line + "\n";
        }
    }
    // One entry per flavour, so a script that stopped half way is noticed here.
    ASSERT_EQ(tables.size(), 4u);
    for (const auto &[fl, description] : tables) {
        SCOPED_TRACE(fl);
        const std::string path = dir.File("t_" + fl + ".dbf");
        OPEN_TABLE t;
        ASSERT_EQ(CheckFile(path, t), 0u);
        std::string ours = DescribeColumns(t);
        // dbf reports names in lower case as typed; ours are as stored (upper).
        EXPECT_EQ(ours, description);
        EXPECT_EQ(t.ucMemoType, fl == "db3" || fl == "clp" ? TBL_MEMO_DBT : TBL_MEMO_FPT);
        // Visual FoxPro keeps a memo reference as 4 bytes, the other flavours as 10.
        EXPECT_EQ(t.usMemoRefWidth, fl == "vfp" ? 4 : 10);
        // The deleted second record reads as deleted by our status test.
        const std::vector<std::uint8_t> raw = tabletest::ReadBytes(path);
        // The status byte is the first byte of a record: record 1 starts right after the header,
        // record 2 one record length later.
        EXPECT_FALSE(TblIsRecordDeleted(raw[t.ulHeaderLength], TBL_TYPE_DBF));
        EXPECT_TRUE(TblIsRecordDeleted(raw[t.ulHeaderLength + t.ulRecordLength], TBL_TYPE_DBF));
    }
}

TEST(DbfFormat, TableWeWriteReadsBackInBothPeers)
{
    TempDir dir;
    const std::string path = dir.File("ours.dbf");
    std::vector<std::uint8_t> img = GoodImage();
    ASSERT_EQ(DbfCreateFile(path.c_str(), img.data(), std::uint32_t(img.size()), false), 0u);

    OPEN_TABLE t;
    // Our own check comes first, so a bad image shows up here before the Python readers are asked.
    ASSERT_EQ(CheckFile(path, t), 0u);
    EXPECT_EQ(DescribeColumns(t), DbfreadDescribe(dir, path));

    // The two peers treat deleted records differently: dbfread keeps them in a separate list,
    // while dbf returns them among the others with a deleted mark. That is why beta appears once
    // as D and once as X.
    const std::string script = R"(
import dbfread, dbf
r = dbfread.DBF('ours.dbf', load=True)
for rec in r.records:
    print('R', rec['NAME'], rec['AMT'], rec['DT'], rec['OK'])
for rec in r.deleted:
    print('D', rec['NAME'])
t = dbf.Table('ours.dbf')
t.open()
print('N', len(t), [n for n in t.field_names])
for rec in t:
    print('X', rec.name.strip(), rec.amt, rec.dt, rec.ok, dbf.is_deleted(rec))
t.close()
)";
    const std::string out = tabletest::RunPython(dir.Path(), script);
    EXPECT_EQ(out,
              "R alpha 12.5 2024-05-17 True\n"
              "D beta\n"
              "N 2 ['name', 'amt', 'dt', 'ok']\n"
              "X alpha 12.5 2024-05-17 True False\n"
              "X beta -3.0 1999-12-31 False True\n")
        << tabletest::ReadText(dir.File("err.txt"));
}

TEST(DbfFormat, VfpTableWeWriteWithMemoFlagsItsMemoFile)
{
    std::vector<DBF_FIELD_SPEC> fields = {{"NAME", 'C', 10, 0}, {"NOTE", 'M', 4, 0}};
    const std::uint8_t date[3] = {124, 1, 1};
    std::vector<std::uint8_t> img;
    ASSERT_EQ(DbfBuildHeaderImage(DBF_VERSION_VFP, fields, date, img), 0u);
    // The main header, two descriptors of 32 bytes, the terminator and the 263 bytes Visual FoxPro
    // reserves behind it, 360 in all. The builder adds neither records nor an end mark.
    EXPECT_EQ(img.size(), 32u + 64u + 1u + 263u);
    EXPECT_EQ(img[DBF_OFS_TABLE_FLAGS] & DBF_FLAG_VFP_MEMO, DBF_FLAG_VFP_MEMO);
    // Memo fields are 4 bytes in VFP, 10 elsewhere.
    fields[1].usLength = 10;
    EXPECT_EQ(DbfBuildHeaderImage(DBF_VERSION_VFP, fields, date, img), kCorrupt);
    // The same 10-byte memo field that VFP refuses is accepted under the DBT version, so the width
    // rule depends on the version.
    EXPECT_EQ(DbfBuildHeaderImage(DBF_VERSION_DBT, fields, date, img), 0u);
}

// Gives field n of a GoodImage a new length byte and decimals byte, and
// keeps the record length and the file size in step, so that only the
// field rule itself is tested.
void SetField(std::vector<std::uint8_t> &b, int n, std::uint8_t len, std::uint8_t dec)
{
    std::uint8_t *d = b.data() + 32 + 32 * n;
    // Must be read before the new length is written, since the record length changes by the
    // difference.
    const int oldLen = d[16];
    d[16] = len;
    d[17] = dec;
    const std::uint32_t hl = plat::GetU16(b.data() + 8);
    // Signed arithmetic, because a field can shrink: N(8,2) made 5 wide gives 28 + 5 - 8 = 25.
    const std::uint32_t rl = std::uint32_t(int(plat::GetU16(b.data() + 10)) + len - oldLen);
    plat::PutU16(b.data() + 10, std::uint16_t(rl));
    // Room for the header, two records and one byte for the end mark. The record contents are not
    // moved to fit the new widths, so these files suit checks of the header and the size, not of
    // values.
    b.resize(hl + 2 * rl + 1, ' ');
}

// One broken (or borderline) file per row: what changes, what the check answers.
struct BrokenCase {
    // Also becomes the test name, so two rows must still differ once their punctuation has been
    // replaced.
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*mutate)(std::vector<std::uint8_t> &);
    INTERNAL_ERROR expected;
};

// Borderline rows come in pairs that pin a limit. Four decimals and the point fill N(5,4) and
// leave no place for a leading digit, while N(6,4) has one. Width 32 passes and 33 does not. One
// extra byte at the end is accepted, five are not. The row with descriptors cut short also sets
// the count to 0, so that the missing descriptors are the reason for the refusal.
const BrokenCase kBrokenCases[] = {
    {"obsolete cipher version", [](auto &b) { b[0] = 0x06; }, ErrServer(7066)},
    {"unknown version", [](auto &b) { b[0] = 0x8B; }, ErrMake(ERR_CLASS_FILE_DAMAGED, 7014)},
    {"enciphered version accepted", [](auto &b) { b[0] = DBF_VERSION_PLAIN_CRYPT; }, 0},
    {"unknown encryption version", [](auto &b) { b[12] = 5; }, ErrServer(7061)},
    {"month 13", [](auto &b) { b[2] = 13; }, kCorrupt},
    {"day 0", [](auto &b) { b[3] = 0; }, kCorrupt},
    {"header length 64", [](auto &b) { plat::PutU16(b.data() + 8, 64); }, kCorrupt},
    {"record length 0", [](auto &b) { plat::PutU16(b.data() + 10, 0); }, kCorrupt},
    {"record length not the field sum", [](auto &b) {
         // One byte more per record, and the file grown to match, so only the sum is wrong.
         plat::PutU16(b.data() + 10, std::uint16_t(plat::GetU16(b.data() + 10) + 1));
         // Two spaces, one for each record, put in before the end mark so that the mark stays
         // last.
         b.insert(b.end() - 1, 2, ' ');
     }, kCorrupt},
    {"unknown field type", [](auto &b) { b[32 + 11] = 'X'; }, kCorrupt},
    {"name starts with a digit", [](auto &b) { b[32] = '1'; }, kCorrupt},
    {"name starts with underscore", [](auto &b) { b[32] = '_'; }, 0},
    {"lower-case type letter", [](auto &b) { b[32 + 11] = 'c'; }, 0},
    {"N(5,4) refused", [](auto &b) { SetField(b, 1, 5, 4); }, kCorrupt},
    {"N(6,4) accepted", [](auto &b) { SetField(b, 1, 6, 4); }, 0},
    {"N(32,0) accepted", [](auto &b) { SetField(b, 1, 32, 0); }, 0},
    {"N longer than 32", [](auto &b) { SetField(b, 1, 33, 0); }, kCorrupt},
    {"N of length 0", [](auto &b) { SetField(b, 1, 0, 0); }, kCorrupt},
    {"C of length 0", [](auto &b) { SetField(b, 0, 0, 0); }, kCorrupt},
    {"logical of length 2", [](auto &b) { SetField(b, 3, 2, 0); }, kCorrupt},
    {"date of length 6", [](auto &b) { SetField(b, 2, 6, 0); }, kCorrupt},
    {"file one byte longer", [](auto &b) { b.push_back(0); }, 0},
    {"file truncated inside the header", [](auto &b) { b.resize(40); }, kCorrupt},
    {"descriptors cut short", [](auto &b) { b.resize(100); plat::PutU32(b.data() + 4, 0); }, kCorrupt},
    {"count beyond any size", [](auto &b) { plat::PutU32(b.data() + 4, 0xFFFFFFFFu); }, 0},
    {"partial record at the end", [](auto &b) { b.insert(b.end(), 5, ' '); }, kCorrupt},
};

class DbfBrokenFile : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(DbfBrokenFile, OpenCheckAnswers)
{
    TempDir dir;
    const std::string path = dir.File("t.dbf");
    std::vector<std::uint8_t> img = GoodImage();
    GetParam().mutate(img);
    tabletest::WriteBytes(path, img);
    OPEN_TABLE t;
    // Opened for writing, so a row that needs its count repaired also goes through the step that
    // stores it.
    EXPECT_EQ(CheckFile(path, t), GetParam().expected);
    // Accepted rows must still parse to the same shape. For the count 0xFFFFFFFF this shows that
    // the number of records is taken from the file size.
    if (GetParam().expected == 0) {
        EXPECT_EQ(t.usNumFields, 4);
        EXPECT_EQ(t.ulRecordCount, 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DbfBrokenFile, ::testing::ValuesIn(kBrokenCases),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "N(5,4) refused" becomes "N_5_4__refused".
                             std::string n = info.param.name;
                             for (char &c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

TEST(DbfFormat, WrongCountIsRepairedInFileUnlessReadOnly)
{
    TempDir dir;
    const std::string path = dir.File("t.dbf");
    std::vector<std::uint8_t> img = GoodImage();
    // The file now ends exactly with the second record, so the count must come out right without
    // the mark's extra byte.
    img.pop_back();                          // no EOF mark
    plat::PutU32(img.data() + 4, 7);         // count says 7, the file holds 2
    tabletest::WriteBytes(path, img);

    OPEN_TABLE ro;
    // The read-only check has to come first: the writable one below corrects the file, and nothing
    // would be left to repair.
    ASSERT_EQ(CheckFile(path, ro, true), 0u);
    EXPECT_EQ(ro.ulRecordCount, 2u);
    EXPECT_EQ(plat::GetU32(tabletest::ReadBytes(path).data() + 4), 7u) << "read-only open wrote the file";

    OPEN_TABLE rw;
    ASSERT_EQ(CheckFile(path, rw), 0u);
    EXPECT_EQ(rw.ulRecordCount, 2u);
    // Read from the file again, since rw alone would not show that the count was stored.
    EXPECT_EQ(plat::GetU32(tabletest::ReadBytes(path).data() + 4), 2u);
}

TEST(DbfFormat, DescriptorCountStopsAtTerminator)
{
    std::vector<std::uint8_t> img = GoodImage();
    const std::uint32_t hl = plat::GetU16(img.data() + 8);
    // 263 padding bytes after the terminator, as FoxPro writers leave them.
    std::vector<std::uint8_t> padded(img.begin(), img.begin() + hl);
    // Zeros after the terminator must not be taken for further descriptors, though there is room
    // for eight.
    padded.insert(padded.end(), 263, 0);
    EXPECT_EQ(DbfCountDescriptors(padded.data(), std::uint32_t(padded.size())), 4u);
    // Without a terminator the header length decides.
    std::vector<std::uint8_t> noTerm(32 + 3 * 32, 0);
    noTerm[0] = DBF_VERSION_PLAIN;
    EXPECT_EQ(DbfCountDescriptors(noTerm.data(), std::uint32_t(noTerm.size())), 3u);
    // 295 is the 32-byte header plus the 263 reserved bytes, which leaves two descriptors. An
    // answer of 10 would mean that the reserved bytes had been counted as descriptors.
    noTerm.resize(295 + 2 * 32);
    noTerm[0] = DBF_VERSION_VFP;
    EXPECT_EQ(DbfCountDescriptors(noTerm.data(), std::uint32_t(noTerm.size())), 2u);
}

TEST(DbfFormat, LongCharacterFieldAndTpsColumn)
{
    TempDir dir;
    const std::string path = dir.File("t.dbf");
    std::vector<DBF_FIELD_SPEC> fields = {{"BIG", 'C', 300, 0}, {"VQS_TPS", 'C', 1, 0}};
    const std::uint8_t date[3] = {124, 1, 1};
    std::vector<std::uint8_t> img;
    ASSERT_EQ(DbfBuildHeaderImage(DBF_VERSION_PLAIN, fields, date, img), 0u);
    // 300 is 0x012C: for a C field the low byte goes into the length and the high byte into the
    // decimals. The reader must join them again, which the length check below proves.
    EXPECT_EQ(img[32 + 16], 0x2C);
    EXPECT_EQ(img[32 + 17], 0x01);
    tabletest::WriteBytes(path, img);
    OPEN_TABLE t;
    ASSERT_EQ(CheckFile(path, t), 0u);
    EXPECT_EQ(t.pstColumns[0].usLength, 300);
    // Offset 0 is the status byte and BIG starts at 1, so the next column starts at 1 + 300.
    EXPECT_EQ(t.pstColumns[1].usOffset, 301);
    // The column is recognised by its name, and its record offset is kept in the table.
    EXPECT_EQ(t.ulTpsColumnOffset, 301u);
}

TEST(DbfFormat, StatusBitTests)
{
    struct Row { std::uint8_t b; bool deleted, encrypted; };
    // 'D' stands for deleted and encrypted at once. 0xAA is '*' with the top bit set and still
    // reads as deleted; 0x30 is neither.
    const Row rows[] = {{' ', false, false}, {'*', true, false}, {'E', false, true}, {'D', true, true},
                        {0xAA, true, false}, {0x30, false, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(int(r.b));
        EXPECT_EQ(TblIsRecordDeleted(r.b, TBL_TYPE_DBF), r.deleted);
        EXPECT_EQ(TblIsRecordEncrypted(r.b, TBL_TYPE_DBF), r.encrypted);
    }
    EXPECT_TRUE(TblIsRecordDeleted(0x01, TBL_TYPE_JXB));
    EXPECT_FALSE(TblIsRecordDeleted(0x02, TBL_TYPE_JXB));
    EXPECT_TRUE(TblIsRecordEncrypted(0x02 | 0x80, TBL_TYPE_JXB));
    // 0x91 has the top bit set like 0x82 above but lacks 0x02, so the top bit alone does not mean
    // encrypted.
    EXPECT_FALSE(TblIsRecordEncrypted(0x91, TBL_TYPE_JXB));
}

TEST(DbfFormat, BlankRecordZeroesBinaryFieldsOnly)
{
    OPEN_TABLE t;
    t.ucTableType = TBL_TYPE_DBF;
    COLUMN_ENTRY cols[4] = {};
    // The fifth value is the offset in the record. Columns start at 1, behind the status byte, and
    // the last one ends at 12 + 3 = 15, the size of rec.
    cols[0] = {"A", 'C', 3, 0, 1, 0};
    cols[1] = {"B", 'I', 4, 0, 4, 0};
    cols[2] = {"C", 'M', 4, 0, 8, 0};
    cols[3] = {"D", 'V', 3, 0, 12, 0};
    t.pstColumns = new COLUMN_ENTRY[4];
    std::copy(cols, cols + 4, t.pstColumns);
    t.usNumFields = 4;
    // Left uninitialised, and compared over its full length below, so a byte the call skips is
    // likely to show.
    std::uint8_t rec[15];
    DbfBlankRecord(t, rec, sizeof rec);
    // The status byte and the three characters of A are spaces; the I, M and V columns take the
    // remaining 11 bytes as zeros.
    const std::uint8_t expected[15] = {' ', ' ', ' ', ' ', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(rec, expected, sizeof rec), 0);
}

TEST(DbfFormat, CreateAlwaysRefusesAnOpenFileAndLeavesItWhole)
{
    TempDir dir;
    const std::string path = dir.File("t.dbf");
    std::vector<std::uint8_t> img = GoodImage();
    tabletest::WriteBytes(path, img);
    // Shares both reading and writing, yet the create must still be refused while this handle is
    // open.
    plat::File holder;
    ASSERT_TRUE(plat::CreateFile(path, plat::kGenericRead, plat::kFileShareRead | plat::kFileShareWrite,
                                 plat::kOpenExisting, plat::kFileAttributeNormal, holder));
    // Built with another version so that its bytes differ from img; otherwise the comparison below
    // could not tell a kept file from an overwritten one.
    const std::vector<std::uint8_t> other = GoodImage(DBF_VERSION_DBT);
    EXPECT_EQ(DbfCreateFile(path.c_str(), other.data(), std::uint32_t(other.size()), false), ErrServer(7040));
    // The refusal has to come before the file is truncated or written.
    EXPECT_EQ(tabletest::ReadBytes(path), img);
    // Must be closed before the second attempt, which shows that the open handle was the reason
    // for the refusal.
    holder.Close();
    EXPECT_EQ(DbfCreateFile(path.c_str(), other.data(), std::uint32_t(other.size()), false), 0u);
    EXPECT_EQ(tabletest::ReadBytes(path), other);
}

TEST(DbfFormat, EofMarkAfterLastRecordAndCut)
{
    TempDir dir;
    const std::string path = dir.File("t.dbf");
    std::vector<std::uint8_t> img = GoodImage();
    const std::size_t end = img.size() - 1;   // offset of the mark
    // Overwrites the mark and adds junk behind it, so a mark found later was written by the call.
    img[end] = 'q';
    img.insert(img.end(), 10, 'z');           // junk after the records
    tabletest::WriteBytes(path, img);
    OPEN_TABLE t;
    ASSERT_TRUE(plat::CreateFile(path, plat::kGenericRead | plat::kGenericWrite, 0, plat::kOpenExisting,
                                 plat::kFileAttributeNormal, t.hTableFile));
    // These fields are filled by hand instead of by the header check. The mark belongs at header
    // length + 2 * record length, which equals end.
    t.ucTableType = TBL_TYPE_DBF;
    t.ulHeaderLength = plat::GetU16(img.data() + 8);
    t.ulRecordLength = plat::GetU16(img.data() + 10);
    t.ulRecordCount = 2;
    // With false the mark is written in place and the junk behind it stays, so the size does not
    // change.
    ASSERT_EQ(DbfWriteEof(t, false), 0u);
    std::vector<std::uint8_t> now = tabletest::ReadBytes(path);
    ASSERT_EQ(now.size(), img.size());
    EXPECT_EQ(now[end], DBF_EOF_MARK);
    // With true the file is also cut right behind the mark, which makes it the last byte.
    ASSERT_EQ(DbfWriteEof(t, true), 0u);
    now = tabletest::ReadBytes(path);
    EXPECT_EQ(now.size(), end + 1);
    EXPECT_EQ(now.back(), DBF_EOF_MARK);
}
