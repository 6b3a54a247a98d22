/*
 * Arms faults on chosen file calls and checks what the caller sees and what is left on disk. A
 * fault names a kind of call, which occurrence to hit and what happens there: an error, a short or
 * partial transfer, a process exit or a wait. The fault state is shared by the whole process, so
 * the fixture resets it around each test and limits it to one temporary folder. Tests in which the
 * process ends run in a child, which arms its own faults, and the parent then reads the files that
 * remain.
 */
#include "platform/file_faults.h"

#include "platform/crash_point.h"
#include "platform/file.h"
#include "platform/lasterror.h"

#include <gtest/gtest.h>

#include "platform_test_util.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace plat;

// Reads through a plain stream, so the look at the file is not itself counted or hit by an armed
// fault. A file that cannot be opened reads as an empty string.
std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the text is in the file when the
// function returns. Existing contents are replaced.
void WriteText(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// Every test starts with nothing armed, counting only its own folder.
class FileFaults : public ::testing::Test {
protected:
    // The skip comes first, as the rest makes sense only with the hooks built in. The counts are
    // reset after the path filter is set, so counting starts at zero for this folder.
    void SetUp() override
    {
        if (!FileFaultsCompiledIn())
            GTEST_SKIP() << "a build without fault hooks";
        ASSERT_TRUE(dir.Made());
        FileFaultDisarm();
        CrashPointArm("");
        FileFaultSetPowerLoss(false);
        FileFaultSetPathFilter(dir.path());
        FileFaultResetCounts();
    }
    // Also runs after a skipped or failed test. Without it a fault that never fired would stay
    // armed and hit a file call of some later test.
    void TearDown() override
    {
        FileFaultDisarm();
        FileFaultSetPowerLoss(false);
        FileFaultSetPathFilter("");
    }
    // Opens with share mode 0, so a test has to close the File before it opens the same name
    // again.
    bool OpenRw(const std::string &name, File &f, std::uint32_t disposition = kOpenAlways)
    {
        return CreateFile(dir / name, kGenericRead | kGenericWrite, 0, disposition, kFileAttributeNormal, f);
    }
    template <class Fn>
    int InChild(Fn fn)
    {
        // Calls the helper of the same name in plattest; without the qualifier this would call
        // itself without end. The result is the exit code of the child, which tests compare with
        // kFaultExitCode.
        return plattest::InChild(fn);
    }
    plattest::TempFolder dir{"file_faults"};
};

// One text and what parsing it must give. The fields after ok count only when ok is true.
struct ParseCase {
    const char *text;
    bool ok;
    FileCall call;
    std::uint64_t nth;
    FaultMode mode;
    int error;
    std::uint32_t keep;
};

// Found by GoogleTest through its name and argument type; a failing case then shows its text
// instead of the raw bytes of the struct.
void PrintTo(const ParseCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class FileFaultParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FileFaultParseTest, ReadsTheEnvironmentForm)
{
    const ParseCase &c = GetParam();
    FileFault f;
    std::string why;
    ASSERT_EQ(FileFaultParse(c.text, &f, &why), c.ok) << c.text << ": " << why;
    // A refused text promises nothing about the contents of f, so the fields are compared only
    // after a successful parse.
    if (!c.ok)
        return;
    EXPECT_EQ(f.call, c.call);
    EXPECT_EQ(f.nth, c.nth);
    EXPECT_EQ(f.mode, c.mode);
    // An error number belongs to kError alone; the 0 in the rows of other modes is not compared.
    if (c.mode == FaultMode::kError) {
        EXPECT_EQ(f.error, c.error);
    }
    EXPECT_EQ(f.keep, c.keep);
}

// The form is call:nth:action. "write:3:enospc" fails the third write with ENOSPC, and
// "flush:1:28" gives the error as a number. Occurrences start at 1, so "write:0:eio" is refused,
// as are an unknown call or action, a missing action, "partial=" without a number and a hold time
// of 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, FileFaultParseTest,
    ::testing::Values(ParseCase{"write:3:enospc", true, FileCall::kWrite, 3, FaultMode::kError, ENOSPC, 0},
                      ParseCase{"any:12:eio", true, FileCall::kAny, 12, FaultMode::kError, EIO, 0},
                      ParseCase{"flush:1:28", true, FileCall::kFlush, 1, FaultMode::kError, 28, 0},
                      ParseCase{"read:2:short", true, FileCall::kRead, 2, FaultMode::kShort, 0, 0},
                      ParseCase{"write:1:partial=7", true, FileCall::kWrite, 1, FaultMode::kPartial, 0, 7},
                      ParseCase{"rename:1:exit", true, FileCall::kRename, 1, FaultMode::kExit, 0, 0},
                      ParseCase{"dirsync:4:eacces", true, FileCall::kDirSync, 4, FaultMode::kError, EACCES, 0},
                      ParseCase{"write:2:hold", true, FileCall::kWrite, 2, FaultMode::kHold, 0, 0},
                      ParseCase{"any:1:hold=250", true, FileCall::kAny, 1, FaultMode::kHold, 0, 0},
                      ParseCase{"write:1:hold=0", false, {}, 0, {}, 0, 0},
                      ParseCase{"write:1:hold=x", false, {}, 0, {}, 0, 0},
                      ParseCase{"write:0:eio", false, {}, 0, {}, 0, 0},
                      ParseCase{"write:x:eio", false, {}, 0, {}, 0, 0},
                      ParseCase{"seek:1:eio", false, {}, 0, {}, 0, 0},
                      ParseCase{"write:1:bogus", false, {}, 0, {}, 0, 0},
                      ParseCase{"write:1", false, {}, 0, {}, 0, 0},
                      ParseCase{"write:1:partial=", false, {}, 0, {}, 0, 0},
                      ParseCase{"", false, {}, 0, {}, 0, 0}));

TEST_F(FileFaults, CountsEachKindOnFilteredPathsOnly)
{
    // This folder lies outside the path filter, so the open and the write made on g must not show
    // up in the counts.
    plattest::TempFolder other("file_faults_other");
    File f, g;
    ASSERT_TRUE(OpenRw("a.dat", f, kCreateAlways));
    ASSERT_TRUE(CreateFile(other / "b.dat", kGenericRead | kGenericWrite, 0, kCreateAlways, 0, g));
    ASSERT_TRUE(WriteFileAtExact(f, "abcdef", 6, 0));
    ASSERT_TRUE(WriteFileAtExact(g, "abcdef", 6, 0));
    char buf[6];
    ASSERT_TRUE(ReadFileAtExact(f, buf, 6, 0));
    std::uint64_t size = 0;
    ASSERT_TRUE(GetFileSize(f, &size));
    ASSERT_TRUE(SetEndOfFileAt(f, 3));
    ASSERT_TRUE(FlushFileBuffers(f));
    f.Close();
    ASSERT_TRUE(MoveFile(dir / "a.dat", dir / "c.dat"));
    ASSERT_TRUE(SyncDirectoryOf(dir / "c.dat"));
    ASSERT_TRUE(DeleteFile(dir / "c.dat"));
    EXPECT_EQ(FileFaultCount(FileCall::kOpen), 1u);
    EXPECT_EQ(FileFaultCount(FileCall::kWrite), 1u);
    EXPECT_EQ(FileFaultCount(FileCall::kRead), 1u);
    EXPECT_EQ(FileFaultCount(FileCall::kSize), 1u);
    EXPECT_EQ(FileFaultCount(FileCall::kTruncate), 1u);
    EXPECT_EQ(FileFaultCount(FileCall::kFlush), 1u);
    EXPECT_EQ(FileFaultCount(FileCall::kRename), 1u);
    EXPECT_EQ(FileFaultCount(FileCall::kDirSync), 1u);
    EXPECT_EQ(FileFaultCount(FileCall::kDelete), 1u);
    // One call of each of the nine kinds on the filtered folder; closing f adds nothing.
    EXPECT_EQ(FileFaultCount(FileCall::kAny), 9u);
}

TEST_F(FileFaults, TheNthWriteFailsWithItsErrorAndChangesNothing)
{
    File f;
    ASSERT_TRUE(OpenRw("t.dat", f, kCreateAlways));
    FileFaultArm({FileCall::kWrite, 2, FaultMode::kError, ENOSPC, 0});
    EXPECT_TRUE(WriteFileAtExact(f, "one", 3, 0));
    EXPECT_FALSE(FileFaultFired());
    EXPECT_FALSE(WriteFileAtExact(f, "two", 3, 3));
    EXPECT_EQ(GetLastError(), kErrDiskFull);
    EXPECT_TRUE(FileFaultFired());
    // Written at the same offset as the failed "two". The final "onesix" therefore shows both that
    // the fault was used up and that nothing went wrong with the offset.
    EXPECT_TRUE(WriteFileAtExact(f, "six", 3, 3)) << "a fault fires once";
    f.Close();
    EXPECT_EQ(ReadText(dir / "t.dat"), "onesix");
}

TEST_F(FileFaults, ShortTransfersReportTheSmallerCount)
{
    WriteText(dir / "s.dat", "0123456789");
    File f;
    ASSERT_TRUE(OpenRw("s.dat", f, kOpenExisting));
    FileFaultArm({FileCall::kRead, 1, FaultMode::kShort, 0, 0});
    char buf[10] = {};
    std::uint32_t done = 0;
    EXPECT_TRUE(ReadFileAt(f, buf, 10, 0, &done));
    // A short transfer moves half of what was asked, 5 of 10 bytes, and still reports success.
    EXPECT_EQ(done, 5u);
    // The occurrence is counted from the arming: a read was already made above, yet 1 hits the
    // next read.
    FileFaultArm({FileCall::kRead, 1, FaultMode::kShort, 0, 0});
    EXPECT_FALSE(ReadFileAtExact(f, buf, 10, 0)) << "the exact form sees the short read";

    FileFaultArm({FileCall::kWrite, 1, FaultMode::kShort, 0, 0});
    EXPECT_TRUE(WriteFileAt(f, "abcdefghij", 10, 0, &done));
    EXPECT_EQ(done, 5u);
    FileFaultArm({FileCall::kWrite, 1, FaultMode::kShort, 0, 0});
    EXPECT_FALSE(WriteFileAtExact(f, "ABCDEFGHIJ", 10, 0));
    f.Close();
    // Each short write stored five bytes at offset 0, first "abcde" and then "ABCDE" over it, so
    // the digits from offset 5 on are untouched.
    EXPECT_EQ(ReadText(dir / "s.dat"), "ABCDE56789");
}

TEST_F(FileFaults, PartialWriteKeepsItsFirstBytesThenFailsAsDiskFull)
{
    File f;
    ASSERT_TRUE(OpenRw("p.dat", f, kCreateAlways));
    // The last value is the number of bytes to keep: 4 of the 8 reach the file and are reported in
    // done although the call fails. The error is given as 0 and still comes out as disk full.
    FileFaultArm({FileCall::kWrite, 1, FaultMode::kPartial, 0, 4});
    std::uint32_t done = 0;
    EXPECT_FALSE(WriteFileAt(f, "abcdefgh", 8, 0, &done));
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(GetLastError(), kErrDiskFull);
    f.Close();
    EXPECT_EQ(ReadText(dir / "p.dat"), "abcd");
}

TEST_F(FileFaults, FailedNameChangesLeaveTheNames)
{
    FileFaultArm({FileCall::kOpen, 1, FaultMode::kError, EACCES, 0});
    File f;
    EXPECT_FALSE(OpenRw("new.dat", f, kCreateNew));
    EXPECT_EQ(GetFileAttributes(dir / "new.dat"), kInvalidFileAttributes) << "a refused open creates nothing";

    WriteText(dir / "a.dat", "A");
    // A fault fires once, so each of the calls below needs an arming of its own.
    FileFaultArm({FileCall::kRename, 1, FaultMode::kError, EIO, 0});
    EXPECT_FALSE(MoveFile(dir / "a.dat", dir / "b.dat"));
    EXPECT_EQ(ReadText(dir / "a.dat"), "A");
    EXPECT_FALSE(IsRegularFile(dir / "b.dat"));

    FileFaultArm({FileCall::kDelete, 1, FaultMode::kError, EIO, 0});
    EXPECT_FALSE(DeleteFile(dir / "a.dat"));
    EXPECT_TRUE(IsRegularFile(dir / "a.dat"));

    ASSERT_TRUE(OpenRw("a.dat", f, kOpenExisting));
    FileFaultArm({FileCall::kTruncate, 1, FaultMode::kError, EIO, 0});
    EXPECT_FALSE(SetEndOfFileAt(f, 0));
    FileFaultArm({FileCall::kFlush, 1, FaultMode::kError, EIO, 0});
    EXPECT_FALSE(FlushFileBuffers(f));
    FileFaultArm({FileCall::kSize, 1, FaultMode::kError, EIO, 0});
    std::uint64_t size = 0;
    EXPECT_FALSE(GetFileSize(f, &size));
    f.Close();
    // The refused cut to length 0 must have left the single byte in place.
    EXPECT_EQ(ReadText(dir / "a.dat"), "A");
}

TEST_F(FileFaults, ExitFaultEndsTheProcessAfterTheCall)
{
    const std::string path = dir / "x.dat";
    // The exit codes tell the outcomes apart: 1 means the file could not be created, 2 that the
    // fault never ended the process, and kFaultExitCode that it did.
    const int code = InChild([&] {
        File f;
        if (!CreateFile(path, kGenericRead | kGenericWrite, 0, kCreateAlways, 0, f))
            ::_exit(1);
        FileFaultArm({FileCall::kWrite, 2, FaultMode::kExit, 0, 0});
        WriteFileAtExact(f, "first", 5, 0);
        WriteFileAtExact(f, "second", 6, 5);
        // Not reached: the second write is carried out in full and then ends the process, which
        // leaves 5 + 6 = 11 bytes.
        WriteFileAtExact(f, "third", 5, 11);
        ::_exit(2);
    });
    EXPECT_EQ(code, kFaultExitCode);
    EXPECT_EQ(ReadText(path), "firstsecond");
}

TEST_F(FileFaults, CrashPointEndsTheProcessOnItsNthPass)
{
    const int code = InChild([&] {
        CrashPointArm("test.step", 3);
        for (int i = 0; i < 5; ++i) {
            JEX_CRASH_POINT("test.step");
            // The count already includes the pass just made, so it is i + 1. Passes 1 and 2 get
            // through here and the third ends the process inside the macro.
            if (CrashPointCount("test.step") != std::uint64_t(i + 1))
                ::_exit(3);
        }
        ::_exit(2);
    });
    EXPECT_EQ(code, kFaultExitCode);
    // The point was armed in the child only, so the parent passes this one and goes on.
    JEX_CRASH_POINT("test.other");
    EXPECT_EQ(CrashPointCount("test.other"), 1u) << "an unarmed point only counts";
}

TEST_F(FileFaults, PowerLossKeepsOnlyFlushedBytes)
{
    WriteText(dir / "keep.dat", "0123456789");
    const std::string path = dir / "keep.dat", fresh = dir / "fresh.dat";
    const int code = InChild([&] {
        FileFaultSetPowerLoss(true);
        File f, g;
        if (!CreateFile(path, kGenericRead | kGenericWrite, 0, kOpenExisting, 0, f) ||
            !CreateFile(fresh, kGenericRead | kGenericWrite, 0, kCreateNew, 0, g))
            ::_exit(1);
        WriteFileAtExact(f, "AB", 2, 0);
        FlushFileBuffers(f);                 // "AB23456789" is durable
        WriteFileAtExact(f, "CD", 2, 4);     // lost
        WriteFileAtExact(f, "tail", 4, 10);  // lost: the file grew after its flush
        SetEndOfFileAt(f, 12);               // cuts "ta" of the unflushed tail
        WriteFileAtExact(g, "never flushed", 13, 0);
        // By now the file reads "AB23CD6789ta" to the running process. The loss must take it back
        // to the ten bytes of its last flush, and g, never flushed, back to nothing.
        CrashPointArm("test.power");
        JEX_CRASH_POINT("test.power");
        ::_exit(2);
    });
    EXPECT_EQ(code, kFaultExitCode);
    EXPECT_EQ(ReadText(path), "AB23456789");
    EXPECT_EQ(ReadText(fresh), "") << "an unflushed new file is empty after the loss";
}

TEST_F(FileFaults, PowerLossRestoresBytesCutAfterTheFlush)
{
    WriteText(dir / "cut.dat", "0123456789");
    const std::string path = dir / "cut.dat";
    const int code = InChild([&] {
        FileFaultSetPowerLoss(true);
        File f;
        if (!CreateFile(path, kGenericRead | kGenericWrite, 0, kOpenExisting, 0, f))
            ::_exit(1);
        // Cutting to "0123" and adding "xyz" is never flushed, so the six digits cut off must
        // return along with everything else. The bytes present before the child started count as
        // durable.
        SetEndOfFileAt(f, 4);
        WriteFileAtExact(f, "xyz", 3, 4);
        // Here an exit fault ends the process instead of a crash point; the power loss must take
        // effect on that way out too.
        FileFaultArm({FileCall::kWrite, 1, FaultMode::kExit, 0, 0});
        WriteFileAtExact(f, "!", 1, 0);
        ::_exit(2);
    });
    EXPECT_EQ(code, kFaultExitCode);
    EXPECT_EQ(ReadText(path), "0123456789");
}

// A rename reaches the disk with the sync of its folder: one made before the
// crash without that sync is undone (the replaced file comes back, the
// renamed one is under its old name with only its flushed bytes), one
// followed by the sync stays.
TEST_F(FileFaults, PowerLossFollowsRenamesUntilTheirFolderIsSynced)
{
    struct Case {
        const char *what;
        bool sync;
        const char *table;   // what the name "t.dat" holds after the loss
        const char *fresh;   // what "t.new" holds ("-": no such file)
    };
    const Case cases[] = {
        {"no folder sync: the old table is back", false, "old table", "new table"},
        {"folder synced: the new table stays", true, "new table", "-"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string table = dir / "t.dat", fresh = dir / "t.new";
        ::unlink(fresh.c_str());
        // Each round needs both names in their starting state: the first case leaves "t.new"
        // behind, and kCreateNew would then fail.
        WriteText(table, "old table");
        const int code = InChild([&] {
            FileFaultSetPowerLoss(true, true);
            File f;
            if (!CreateFile(fresh, kGenericRead | kGenericWrite, 0, kCreateNew, 0, f))
                ::_exit(1);
            WriteFileAtExact(f, "new table", 9, 0);
            // Makes the nine bytes of "new table" durable; the folder entry is a separate matter,
            // settled only by the folder sync.
            FlushFileBuffers(f);
            WriteFileAtExact(f, "!", 1, 9);   // never flushed: lost under either name
            f.Close();
            if (!MoveFile(fresh, table, true))
                ::_exit(3);
            if (c.sync)
                SyncDirectoryOf(table);
            CrashPointArm("test.rename");
            JEX_CRASH_POINT("test.rename");
            ::_exit(2);
        });
        EXPECT_EQ(code, kFaultExitCode);
        EXPECT_EQ(ReadText(table), c.table);
        if (std::string(c.fresh) == "-")
            EXPECT_NE(::access(fresh.c_str(), F_OK), 0);
        else
            EXPECT_EQ(ReadText(fresh), c.fresh);
        // No link kept aside is left behind.
        std::size_t files = 0;
        for (const auto &e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
        // With the sync only "t.dat" remains; without it both names do. A helper link left in the
        // folder would raise the number.
        EXPECT_EQ(files, c.sync ? 1u : 2u);
    }
}


// A held write waits with nothing written, other file calls going on
// meanwhile, and is done once released; how the release comes (a call in
// the process or a file another process makes) is the case.
class FileFaultHold : public FileFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(FileFaultHold, TheHeldCallWaitsUntilReleasedThenIsDone)
{
    const bool byFile = GetParam();
    const std::string release = dir / "go";
    // Set before the fault is armed, so the release path is known by the time the write is held.
    FileFaultSetReleaseFile(byFile ? release : "");
    File f, other;
    ASSERT_TRUE(OpenRw("h.dat", f, kCreateAlways));
    ASSERT_TRUE(OpenRw("o.dat", other, kCreateAlways));
    FileFaultArm({FileCall::kWrite, 2, FaultMode::kHold, 0, 0});
    // A plain bool is enough: the writer sets it, and it is read only after the join.
    bool ok = false;
    std::thread writer([&] { ok = WriteFileAtExact(f, "one", 3, 0) && WriteFileAtExact(f, "two", 3, 3); });
    // From here to the join the checks are EXPECT and not ASSERT. An ASSERT would leave the
    // function with the thread still joinable, and its destructor would end the process.
    const bool held = plattest::Eventually([] { return FileFaultHolding(); });
    EXPECT_TRUE(held);
    EXPECT_TRUE(FileFaultFired());
    if (byFile) {
        // The mark beside the release file lets another process see that the call is waiting.
        EXPECT_EQ(::access((release + ".held").c_str(), F_OK), 0) << "no mark that the call is held";
    }
    EXPECT_EQ(ReadText(dir / "h.dat"), "one");
    EXPECT_TRUE(WriteFileAtExact(other, "free", 4, 0)) << "a held call blocks the other file calls";
    if (byFile)
        WriteText(release, "");
    else
        FileFaultRelease();
    writer.join();
    EXPECT_TRUE(ok);
    EXPECT_FALSE(FileFaultHolding());
    f.Close();
    EXPECT_EQ(ReadText(dir / "h.dat"), "onetwo");
    FileFaultSetReleaseFile("");
}

INSTANTIATE_TEST_SUITE_P(ReleasedBy, FileFaultHold, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "File" : "Call"; });

// Nobody releases it: the call goes on once its deadline has passed.
TEST_F(FileFaults, AHeldCallGoesOnAfterItsDeadline)
{
    File f;
    ASSERT_TRUE(OpenRw("d.dat", f, kCreateAlways));
    FileFault hold;
    // The deadline comes from the text form, and the null third argument shows that the reason is
    // optional.
    ASSERT_TRUE(FileFaultParse("write:1:hold=20", &hold, nullptr));
    FileFaultArm(hold);
    EXPECT_TRUE(WriteFileAtExact(f, "late", 4, 0));
    EXPECT_TRUE(FileFaultFired());
    EXPECT_FALSE(FileFaultHolding());
    f.Close();
    EXPECT_EQ(ReadText(dir / "d.dat"), "late");
}

} // namespace
