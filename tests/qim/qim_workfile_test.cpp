// Engine memory, error recording and work files: the growth rule, the
// statement's error and diagnostic, files only inside the temporary folder,
// created exclusively, released as resources and removed at statement end
// and start-up, and the buffered row reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "qim/qim_errors.h"
#include "qim/qim_memory.h"
#include "qim_test_folder.h"
#include "runtime/resources.h"

namespace {

// Checks the engine's helpers through their return values, the context fields they set and the
// files left on disk. A work file goes from QimMakeWorkFileName to QimCreateWorkFile to
// QimCloseWorkFile, and a name made for a statement context is also remembered there until
// QimReleaseWorkFiles. The row reader tests write numbered records with WriteWorkFile, open them
// with the same record length and count, and compare what comes back with the source string by
// byte offset. The work folder is a setting that outlives a call, so a test using work files must
// set it first, as the fixture does.
struct GrowCase {
    std::size_t need, size;
};
class QimGrowSizeRule : public ::testing::TestWithParam<GrowCase> {};
TEST_P(QimGrowSizeRule, GivesTheNextBufferSize) { EXPECT_EQ(QimGrowSize(GetParam().need), GetParam().size); }
// The values sit on both sides of each step. A need below 65536 gives 65536; from there to 1048576
// the need is doubled, so 1048575 gives 2097150; above that 1048576 is added, so 5000000 gives
// 6048576. At 1048576 both formulas give 2097152.
INSTANTIATE_TEST_SUITE_P(Steps, QimGrowSizeRule,
                         ::testing::Values(GrowCase{0, 65536}, GrowCase{1, 65536}, GrowCase{65535, 65536},
                                           GrowCase{65536, 131072}, GrowCase{1048575, 2097150},
                                           GrowCase{1048576, 2097152}, GrowCase{5000000, 6048576}));

TEST(QimMemory, BlocksAreZeroFilledAndKeepTheirBytesWhenResized)
{
    auto *p = static_cast<unsigned char *>(QimAlloc(100));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(p[i], 0);
    // A value other than zero tells bytes carried over by the resize from bytes newly zeroed.
    // Index 99 is the last byte of the old block, so a copy that stops short shows there.
    std::memset(p, 7, 100);
    p = static_cast<unsigned char *>(QimRealloc(p, 5000));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[99], 7);
    QimFree(p);
    QimFree(nullptr);
}

TEST(QimStorageError, ZeroChangesNothing)
{
    QIM_SERVICE_CONTEXT c;
    // Starting from 5 shows that a zero status leaves an earlier error in place instead of
    // clearing it.
    c.usErrorCode = 5;
    EXPECT_EQ(QimSetStorageError(&c, 0), 0);
    EXPECT_EQ(c.usErrorCode, 5);
}

TEST(QimStorageError, WithoutAStorageConnectionOnlyTheStatementCodeIsSet)
{
    QIM_SERVICE_CONTEXT c;
    // The 0xFFFF result differs from the code passed in; the code itself is found only in
    // usErrorCode, while the storage status and the diagnostic keep their initial values.
    EXPECT_EQ(QimSetStorageError(&c, 2146), 0xFFFF);
    EXPECT_EQ(c.usErrorCode, 2146);
    EXPECT_EQ(c.lStorageLastStatus, 0);
    EXPECT_EQ(c.szDiagnostic[0], '\0');
}

TEST(QimStorageError, WithAStorageConnectionTheDiagnosticIsTheTableText)
{
    QIM_SERVICE_CONTEXT c;
    c.bStorageConnection = true;
    EXPECT_EQ(QimSetStorageError(&c, 2146), 2146);
    EXPECT_EQ(c.lStorageLastStatus, 2146);
    EXPECT_STREQ(c.szDiagnostic, "S0000 S0000 [Velmora][Kestralon SQL Engine]Unable to do ORDER BY");
    // The second error on the same context must replace the first text, not follow it. Only the 12
    // characters of the doubled state prefix are compared.
    EXPECT_EQ(QimSetStorageError(&c, 5005), 5005);
    EXPECT_EQ(std::strncmp(c.szDiagnostic, "HY000 HY000 ", 12), 0);
}

TEST(QimCase, ConvertsInPlaceByCharacterSet)
{
    char a[] = "Abc xyZ";
    EXPECT_STREQ(QimUpperByCharset(1, a), "ABC XYZ");
    EXPECT_STREQ(QimLowerByCharset(0, a), "abc xyz");
    EXPECT_EQ(QimUpperByCharset(1, nullptr), nullptr);
}

using QimWorkFiles = QimWorkFolderTest;

TEST_F(QimWorkFiles, NamesLieInTheTemporaryFolderAndAreUnique)
{
    char a[QIM_PATH_SIZE], b[QIM_PATH_SIZE];
    ASSERT_EQ(QimMakeWorkFileName(nullptr, true, a), 1);
    ASSERT_EQ(QimMakeWorkFileName(nullptr, false, b), 1);
    EXPECT_STRNE(a, b);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(a).rfind(folder_ + "/", 0), 0u);
    EXPECT_TRUE(QimIsWorkFilePath(a));
    EXPECT_EQ(std::string(a).substr(std::strlen(a) - 4), ".tmp");
}

TEST_F(QimWorkFiles, ACreatedFileIsARegisteredResourceUntilClosed)
{
    // The count may include resources of other code, so the test compares against this starting
    // value and not against zero.
    const std::uint32_t before = ResCount();
    char name[QIM_PATH_SIZE];
    ASSERT_EQ(QimMakeWorkFileName(nullptr, true, name), 1);
    plat::File *f = QimCreateWorkFile(name, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(ResIsRegistered(RES_KIND_WORK_FILE, f));
    EXPECT_EQ(ResCount(), before + 1);
    EXPECT_EQ(QimCloseWorkFile(f), 0);
    EXPECT_EQ(ResCount(), before);
    // Closing released the resource but left the file on disk, so the same name can be opened
    // again and is registered anew.
    plat::File *g = QimOpenWorkFile(name, QIM_OPEN_READ);
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(ResIsRegistered(RES_KIND_WORK_FILE, g));
    QimCloseWorkFile(g);
    EXPECT_EQ(ResCount(), before);
}

TEST_F(QimWorkFiles, CreationRefusesAttributesPathsOutsideAndExistingNames)
{
    char name[QIM_PATH_SIZE];
    ASSERT_EQ(QimMakeWorkFileName(nullptr, true, name), 1);
    // The name is a good one, so the attribute value 1 is the only reason for this refusal.
    EXPECT_EQ(QimCreateWorkFile(name, 1), nullptr);
    const std::string outside = jextest::MakeTempFolder("qimout");
    EXPECT_EQ(QimCreateWorkFile((outside + "/x.tmp").c_str(), 0), nullptr);
    // This path starts with the work folder's name yet climbs out of it, so comparing prefixes
    // alone would let it through. The next two cover a subfolder and the parent folder itself.
    EXPECT_EQ(QimCreateWorkFile((folder_ + "/../x.tmp").c_str(), 0), nullptr);
    EXPECT_EQ(QimCreateWorkFile((folder_ + "/sub/x.tmp").c_str(), 0), nullptr);
    EXPECT_EQ(QimCreateWorkFile((folder_ + "/..").c_str(), 0), nullptr);
    EXPECT_TRUE(Files().empty());

    // An existing file under the name is neither truncated nor reused.
    const std::string path = WriteWorkFile("keep");
    EXPECT_EQ(QimCreateWorkFile(path.c_str(), 0), nullptr);
    EXPECT_EQ(ReadAll(path), "keep");

    // Nor is a link planted under a name followed out of the folder.
    ASSERT_EQ(QimMakeWorkFileName(nullptr, true, name), 1);
    // The target does not exist, so a creation that followed the link would make it, and the
    // access check below would then succeed.
    const std::string target = outside + "/victim";
    ASSERT_EQ(symlink(target.c_str(), name), 0);
    EXPECT_EQ(QimCreateWorkFile(name, 0), nullptr);
    EXPECT_EQ(access(target.c_str(), F_OK), -1);
    jextest::RemoveTree(outside);
}

TEST_F(QimWorkFiles, OpeningAMissingFileOrOneOutsideTheFolderFails)
{
    const std::string outside = jextest::MakeTempFolder("qimout");
    plat::File f;
    ASSERT_TRUE(plat::CreateFile(outside + "/x.tmp", plat::kGenericWrite, 0, plat::kCreateNew,
                                 plat::kFileAttributeNormal, f));
    f.Close();
    EXPECT_EQ(QimOpenWorkFile((outside + "/x.tmp").c_str(), QIM_OPEN_READ), nullptr);
    // Dropping five characters fits a folder under /tmp/. The path then begins with the work
    // folder, steps up and comes down in the other one, where x.tmp does exist, so a missing file
    // would not explain the refusal.
    EXPECT_EQ(QimOpenWorkFile((folder_ + "/../" + outside.substr(5) + "/x.tmp").c_str(), QIM_OPEN_READ), nullptr);
    jextest::RemoveTree(outside);
    EXPECT_EQ(QimOpenWorkFile((folder_ + "/none.tmp").c_str(), QIM_OPEN_READ), nullptr);
    EXPECT_EQ(QimOpenWorkFile((folder_ + "/none.tmp").c_str(), QIM_OPEN_READ_WRITE_EXCLUSIVE), nullptr);
}

TEST_F(QimWorkFiles, TheEndOfTheStatementRemovesTheFilesItNamed)
{
    QIM_SERVICE_CONTEXT c;
    char a[QIM_PATH_SIZE], b[QIM_PATH_SIZE], unused[QIM_PATH_SIZE];
    ASSERT_EQ(QimMakeWorkFileName(&c, true, a), 1);
    ASSERT_EQ(QimMakeWorkFileName(&c, true, b), 1);
    // This name is recorded for the statement but no file is made under it, so the release has to
    // cope with a listed file that is absent.
    ASSERT_EQ(QimMakeWorkFileName(&c, true, unused), 1);
    QimCloseWorkFile(QimCreateWorkFile(a, 0));
    QimCloseWorkFile(QimCreateWorkFile(b, 0));
    const std::string other = WriteWorkFile("x");   // another statement's
    EXPECT_EQ(Files().size(), 3u);
    QimReleaseWorkFiles(&c);
    EXPECT_EQ(c.pstWorkFiles, nullptr);
    ASSERT_EQ(Files().size(), 1u);
    EXPECT_EQ(folder_ + "/" + Files()[0], other);
}

TEST_F(QimWorkFiles, StartUpRemovesWhatAPreviousRunLeft)
{
    // WriteWorkFile passes no statement context, so no statement owns these files and they stay on
    // disk after closing, as after a run that ended early.
    WriteWorkFile("a");
    WriteWorkFile("b");
    plat::File keep;
    ASSERT_TRUE(plat::CreateFile(folder_ + "/notes.txt", plat::kGenericWrite, 0, plat::kCreateNew,
                                 plat::kFileAttributeNormal, keep));
    keep.Close();
    EXPECT_EQ(QimRemoveStaleWorkFiles(), 2u);
    ASSERT_EQ(Files().size(), 1u);
    EXPECT_EQ(Files()[0], "notes.txt");
}

TEST(QimWorkFolder, IsCreatedOnFirstUse)
{
    const std::string base = jextest::MakeTempFolder("qimwf");
    // The trailing slash must be dropped, or names joined with "/" would hold two. The folder does
    // not exist yet; by the time QimWorkFolder has returned, it must.
    QimSetWorkFolder(base + "/work/");
    EXPECT_EQ(QimWorkFolder(), base + "/work");
    EXPECT_EQ(plat::GetFileAttributes(base + "/work") & plat::kFileAttributeDirectory,
              plat::kFileAttributeDirectory);
    jextest::RemoveTree(base);
}

// ---- row reader ---------------------------------------------------------------

struct BufferCase {
    std::uint32_t length, count, buffering, size;
};
class QimRowReaderSize : public ::testing::TestWithParam<BufferCase> {};
TEST_P(QimRowReaderSize, FollowsTheBufferRule)
{
    const BufferCase &c = GetParam();
    EXPECT_EQ(QimRowReaderBufferSize(c.length, c.count, c.buffering), c.size);
}
// Without a requested buffering, 1000 records are the goal, held between 8192 and 65536 bytes, cut
// to whole records and to the file's size. Length 5 wants 5000, is raised to 8192 and cut to 8190;
// length 100 wants 100000 and gets 65500; 300 records of 100 need just 30000. Five records get no
// buffer unless asked for. With buffering 2, records of 40000 give 80000, above the usual ceiling.
INSTANTIATE_TEST_SUITE_P(Cases, QimRowReaderSize,
                         ::testing::Values(BufferCase{100, 5, 0, 0}, BufferCase{100, 5, 1, 500},
                                           BufferCase{5, 10000, 0, 8190}, BufferCase{100, 10000, 0, 65500},
                                           BufferCase{40, 10000, 0, 40000}, BufferCase{100, 300, 0, 30000},
                                           BufferCase{100, 0, 4, 400}, BufferCase{40000, 100, 2, 80000},
                                           BufferCase{1, 100000, 0, 8192}));

// Each record is its index padded with dots, so Records(5, 2) is "0....1....". Records differ as
// long as the index has no more digits than the length; longer ones are cut.
std::string Records(std::uint32_t length, std::uint32_t count)
{
    std::string s;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string r = std::to_string(i);
        r.resize(length, '.');
        s += r;
    }
    return s;
}

using QimRowReaders = QimWorkFolderTest;

TEST_F(QimRowReaders, ReadInPlaceWalksEveryRecordAcrossRefills)
{
    const std::string data = Records(5, 10000);
    const std::string path = WriteWorkFile(data);
    QIM_ROW_READER *r = nullptr;
    ASSERT_EQ(QimOpenRowReader(path.c_str(), 5, 10000, 0, &r), 0);
    ASSERT_EQ(r->ulBufferSize, 8190u);
    for (std::uint32_t i = 0; i < 10000; ++i) {
        const std::uint8_t *p = nullptr;
        ASSERT_EQ(QimReadRowInPlace(r, &p), 0) << i;
        ASSERT_EQ(std::string(reinterpret_cast<const char *>(p), 5), data.substr(i * 5, 5));
        // Reading in place does not move the position; this skip does. The 50000 bytes exceed the
        // 8190 byte buffer, so the walk must refill several times, and the last skip may land
        // exactly on the end.
        ASSERT_EQ(QimSkipRowBytes(r, 5), 0);
    }
    const std::uint8_t *p = nullptr;
    EXPECT_EQ(QimReadRowInPlace(r, &p), QIM_ERR_INTERNAL);
    QimCloseRowReader(r, true);
    EXPECT_TRUE(Files().empty());
}

TEST_F(QimRowReaders, ReadRowsCopiesWhatTheBufferHoldsUntilTheEnd)
{
    const std::string data = Records(100, 1234);
    const std::string path = WriteWorkFile(data);
    QIM_ROW_READER *r = nullptr;
    ASSERT_EQ(QimOpenRowReader(path.c_str(), 100, 1234, 0, &r), 0);
    std::string got;
    char buf[7000];
    for (;;) {
        // The buffer holds 65500 bytes, not a multiple of 7000, so a read can reach its end and
        // come back short. Only 0 means the end of the file.
        const std::uint32_t n = QimReadRows(r, buf, sizeof buf);
        if (n == 0)
            break;
        EXPECT_LE(n, r->ulBufferSize);
        got.append(buf, n);
    }
    EXPECT_EQ(got, data);
    QimCloseRowReader(r, false);
    // Kept, cut to length 0.
    EXPECT_EQ(Files().size(), 1u);
    EXPECT_EQ(ReadAll(path), "");
}

TEST_F(QimRowReaders, AnUnbufferedReaderGoesToTheFile)
{
    const std::string data = Records(100, 5);
    const std::string path = WriteWorkFile(data);
    QIM_ROW_READER *r = nullptr;
    ASSERT_EQ(QimOpenRowReader(path.c_str(), 100, 5, 0, &r), 0);
    EXPECT_EQ(r->ulBufferSize, 0u);
    const std::uint8_t *p = nullptr;
    // Reading in place hands out a pointer into the buffer, so it cannot work when the buffer size
    // is 0.
    EXPECT_EQ(QimReadRowInPlace(r, &p), QIM_ERR_INTERNAL);
    char buf[300];
    EXPECT_EQ(QimSeekRow(r, 200), 200);
    EXPECT_EQ(QimReadRows(r, buf, 300), 300u);
    EXPECT_EQ(std::string(buf, 300), data.substr(200));
    EXPECT_EQ(QimReadRows(r, buf, 300), 0u);
    QimCloseRowReader(r, true);
}

TEST_F(QimRowReaders, SeekingForwardRefillsAndBackBeforeTheBufferFails)
{
    const std::string data = Records(100, 10000);
    const std::string path = WriteWorkFile(data);
    QIM_ROW_READER *r = nullptr;
    ASSERT_EQ(QimOpenRowReader(path.c_str(), 100, 10000, 0, &r), 0);
    ASSERT_EQ(r->ulBufferSize, 65500u);
    EXPECT_EQ(QimSeekRow(r, 250), 250);          // first fill from record 1
    const std::uint8_t *p = nullptr;
    ASSERT_EQ(QimReadRowInPlace(r, &p), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), 50), data.substr(250, 50));
    EXPECT_EQ(QimSeekRow(r, 700000), 700000);    // record 7001, beyond the buffer
    // Record numbers start at 1: offset 700000 divided by 100 is 7000, hence record 7001. The
    // buffer now begins at that offset, which is why 700050 is reachable and 699999 is not.
    EXPECT_EQ(r->ulFirstRecord, 7001u);
    ASSERT_EQ(QimReadRowInPlace(r, &p), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), 100), data.substr(700000, 100));
    EXPECT_EQ(QimSeekRow(r, 700050), 700050);    // inside the buffer
    EXPECT_EQ(QimSeekRow(r, 699999), -1);        // before it
    // The file has 1000000 bytes, so this skip runs far past its end and must report an error.
    EXPECT_EQ(QimSkipRowBytes(r, 100000000), QIM_ERR_INTERNAL);
    QimCloseRowReader(r, true);
}

TEST_F(QimRowReaders, AMissingFileIsATemporaryFileError)
{
    // A non-null start value makes the null check below prove that a failed open writes the
    // pointer.
    QIM_ROW_READER *r = reinterpret_cast<QIM_ROW_READER *>(1);
    EXPECT_EQ(QimOpenRowReader((folder_ + "/gone.tmp").c_str(), 10, 100, 0, &r), QIM_ERR_TEMP_FILE_READ);
    EXPECT_EQ(r, nullptr);
    QimCloseRowReader(nullptr, true);
}

} // namespace
