/*
 * Checks the file layer against real files: share modes, creation, positioned and sequential I/O,
 * change stamps, deleting and moving, byte-range locks and folder searches. The calls return true
 * or false and leave the reason in the last error, so most failures are checked as a pair, with
 * the error read straight after the call. Conflicts are tried between two handles of this process
 * and against a forked process that takes flock or fcntl locks by itself. Each test works in a
 * temporary folder of its own, and plain streams set up and inspect the contents.
 */
#include "platform/file.h"
#include "platform/lasterror.h"

#include <gtest/gtest.h>

#include "platform_test_util.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace plat;

// EXPECT is used because the ASSERT macros return from the function, which a constructor does not
// allow.
struct TempDir : plattest::TempFolder {
    TempDir() : TempFolder("file_test") { EXPECT_TRUE(Made()); }
};

// Goes past the tested layer and takes no lock. Existing contents are replaced, and the stream is
// closed before the function returns.
void WriteText(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Reads with a plain stream, which advisory locks do not stop, so a test can look at a file that a
// File still holds exclusively.
std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A forked process that does something (takes a flock, an fcntl lock), reports
// one result byte and keeps what it holds until released. Only plain system
// calls run in the child.
class Holder {
public:
    template <class Fn>
    explicit Holder(Fn fn)
    {
        // Two pipes: up carries the result byte to the parent, down keeps the child waiting. Each
        // side closes the ends it does not use. If the child kept down[1], its own copy would stop
        // the read there from ever ending.
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0)
            std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            // The lock is taken before the byte is sent, so once the constructor has returned, the
            // child already holds what it reports.
            char r = fn();
            (void)!::write(up[1], &r, 1);
            // Nothing is ever written to this pipe. The read ends when the parent closes its end,
            // and the child's locks go with its exit.
            char c;
            (void)!::read(down[0], &c, 1);
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        release_ = down[1];
        // If the child dies before reporting, or the fork failed, no write end is open and the
        // read returns 0. The result is then '?', which matches none of the expected answers.
        if (::read(up[0], &result_, 1) != 1)
            result_ = '?';
        ::close(up[0]);
    }
    // Ends the child at the end of the scope, also when a failed ASSERT leaves the test early.
    ~Holder() { Release(); }
    char result() const { return result_; }
    // The pipe has to be closed before waitpid, as the child exits only on that signal; the other
    // order would wait for ever. After the wait the child's locks are gone.
    void Release()
    {
        if (pid_ <= 0)
            return;
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Makes a second call, such as the one from the destructor, do nothing.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    // The write end of the down pipe; closing it is what lets the child go.
    int release_ = -1;
    char result_ = 0;
};

// Runs fn in a forked child and returns its result byte.
template <class Fn>
char InChild(Fn fn)
{
    // The Holder is destroyed on return, so a lock that fn was granted is gone again when the
    // caller gets the byte. Use a Holder directly to keep it.
    Holder h(fn);
    return h.result();
}

// Answers 'Y' for granted, 'N' for refused and 'E' when the file does not open. LOCK_NB turns a
// conflict into an answer instead of a wait. The descriptor stays open on purpose, as closing it
// would drop the lock.
char ChildFlock(const std::string &path, int op)
{
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0)
        return 'E';
    return ::flock(fd, op | LOCK_NB) == 0 ? 'Y' : 'N';
}

// Same answers as ChildFlock, for a write lock on len bytes from start. F_SETLK does not wait. The
// descriptor must stay open here as well: closing any descriptor of the file drops the process's
// fcntl locks on it.
char ChildFcntlLock(const std::string &path, off_t start, off_t len)
{
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0)
        return 'E';
    // The word struct is needed because flock is also the name of a function.
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return ::fcntl(fd, F_SETLK, &fl) == 0 ? 'Y' : 'N';
}

constexpr std::uint32_t kRW = kGenericRead | kGenericWrite;
constexpr std::uint32_t kShareRW = kFileShareRead | kFileShareWrite;

// Opens without creating by default, so a missing file makes the call fail instead of hiding a
// wrong path.
bool Open(const std::string &path, std::uint32_t access, std::uint32_t share, File &f,
          std::uint32_t disposition = kOpenExisting)
{
    return CreateFile(path, access, share, disposition, kFileAttributeNormal, f);
}

// ---- share modes ---------------------------------------------------------------

struct ShareCase {
    const char *what;
    std::uint32_t access1, share1, access2, share2;
    bool secondOpens;
};

TEST(FileShare, MatrixWithinOneProcess)
{
    // An open that shares nothing, or that writes while denying writing to others, keeps out every
    // other open in these rows; the remaining kinds coexist. So the deny-write writer refuses a
    // shared reader although it offers read sharing, while two deny-write readers go together.
    const ShareCase cases[] = {
        {"shared vs shared", kRW, kShareRW, kRW, kShareRW, true},
        {"exclusive vs shared", kRW, 0, kRW, kShareRW, false},
        {"shared vs exclusive", kRW, kShareRW, kRW, 0, false},
        {"exclusive vs exclusive", kRW, 0, kRW, 0, false},
        {"exclusive read-only vs shared reader", kGenericRead, 0, kGenericRead, kShareRW, false},
        {"deny-write writer vs shared reader", kRW, kFileShareRead, kGenericRead, kShareRW, false},
        {"shared writer vs deny-write writer", kRW, kShareRW, kRW, kFileShareRead, false},
        {"deny-write readers coexist", kGenericRead, kFileShareRead, kGenericRead, kFileShareRead, true},
        {"deny-write reader vs shared reader", kGenericRead, kFileShareRead, kGenericRead, kShareRW, true},
    };
    TempDir dir;
    std::string path = dir / "T.DBF";
    WriteText(path, "x");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop so that both handles close before the next row; a handle left
        // over would refuse its first open.
        File a, b;
        ASSERT_TRUE(Open(path, c.access1, c.share1, a));
        bool ok = Open(path, c.access2, c.share2, b);
        EXPECT_EQ(ok, c.secondOpens);
        if (!ok) {
            EXPECT_EQ(GetLastError(), kErrSharingViolation);
            EXPECT_FALSE(b.IsOpen());
        }
    }
}

TEST(FileShare, CloseReleasesTheShareLockAndConflictFailsAtOnce)
{
    TempDir dir;
    std::string path = dir / "T.DBF";
    WriteText(path, "x");
    File a, b;
    ASSERT_TRUE(Open(path, kRW, 0, a));
    // One attempt only: retrying is the caller's policy. Ten tries 50 ms
    // apart would take 450 ms.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(Open(path, kRW, kShareRW, b));
    auto elapsed = std::chrono::steady_clock::now() - t0;
    // The limit leaves room for a slow machine and still lies below the 450 ms of a retry loop.
    EXPECT_LT(elapsed, std::chrono::milliseconds(400));
    EXPECT_TRUE(a.Close());
    EXPECT_TRUE(Open(path, kRW, kShareRW, b));
    // The first Close left the handle empty, so a second one reports an invalid handle and does
    // not pass for a success.
    EXPECT_FALSE(a.Close());
    EXPECT_EQ(GetLastError(), kErrInvalidHandle);
}

TEST(FileShare, ConflictsWithAnotherProcess)
{
    TempDir dir;
    std::string path = dir / "T.DBF";
    WriteText(path, "x");
    {
        // Another program holds the file exclusively.
        Holder other([&] { return ChildFlock(path, LOCK_EX); });
        // Without the lock in the other process the opens below would succeed for the wrong
        // reason, so the test stops here if it was not granted.
        ASSERT_EQ(other.result(), 'Y');
        File f;
        EXPECT_FALSE(Open(path, kRW, kShareRW, f));
        EXPECT_EQ(GetLastError(), kErrSharingViolation);
        // Read access with full sharing still needs the shared lock, which the other side's
        // exclusive one rules out.
        EXPECT_FALSE(Open(path, kGenericRead, kShareRW, f));
    }
    {
        // Another program holds it shared: shared opens pass, exclusive fails.
        Holder other([&] { return ChildFlock(path, LOCK_SH); });
        ASSERT_EQ(other.result(), 'Y');
        File s, x;
        EXPECT_TRUE(Open(path, kRW, kShareRW, s));
        EXPECT_FALSE(Open(path, kRW, 0, x));
        EXPECT_EQ(GetLastError(), kErrSharingViolation);
    }
    // And the other way round: our opens are seen by the other program.
    File ours;
    ASSERT_TRUE(Open(path, kRW, 0, ours));
    // The child opens the file anew. Its flock therefore belongs to a separate open and conflicts
    // with ours, although the child was forked from this process.
    EXPECT_EQ(InChild([&] { return ChildFlock(path, LOCK_SH); }), 'N');
    ours.Close();
    ASSERT_TRUE(Open(path, kRW, kShareRW, ours));
    EXPECT_EQ(InChild([&] { return ChildFlock(path, LOCK_SH); }), 'Y');
    // The shared open admits another shared lock, as the line before shows, but no exclusive one.
    EXPECT_EQ(InChild([&] { return ChildFlock(path, LOCK_EX); }), 'N');
}

TEST(FileShare, CreateOverAnOpenFileFailsAndKeepsItsContents)
{
    TempDir dir;
    std::string path = dir / "T.DBF";
    WriteText(path, "precious");
    for (std::uint32_t disposition : {kCreateAlways, kTruncateExisting}) {
        SCOPED_TRACE(disposition);
        {
            File holder, f;
            ASSERT_TRUE(Open(path, kRW, kShareRW, holder));
            // The share check has to come before the file is emptied. A create that cut the file
            // while opening it would report the violation correctly and still have lost
            // "precious".
            EXPECT_FALSE(CreateFile(path, kRW, 0, disposition, kFileAttributeNormal, f));
            EXPECT_EQ(GetLastError(), kErrSharingViolation);
            EXPECT_EQ(ReadText(path), "precious");
        }
        {
            Holder other([&] { return ChildFlock(path, LOCK_SH); });
            ASSERT_EQ(other.result(), 'Y');
            File f;
            EXPECT_FALSE(CreateFile(path, kRW, 0, disposition, kFileAttributeNormal, f));
            EXPECT_EQ(GetLastError(), kErrSharingViolation);
            EXPECT_EQ(ReadText(path), "precious");
        }
    }
}

// ---- dispositions, attributes ----------------------------------------------------

TEST(FileCreate, Dispositions)
{
    TempDir dir;
    std::string existing = dir / "E.DBF", missing = dir / "M.DBF", noFolder = dir / "none/M.DBF";
    struct Case {
        const char *what;
        std::string path;
        std::uint32_t access, disposition;
        bool ok;
        // Compared on success too: an open or create that finds the file already there succeeds
        // and leaves kErrAlreadyExists, which is how the caller learns of it.
        ErrorCode lastError;
        std::string contentsAfter;   // of the file, when ok
    };
    const Case cases[] = {
        {"create new over existing", existing, kRW, kCreateNew, false, kErrFileExists, ""},
        {"create new", missing, kRW, kCreateNew, true, kErrSuccess, ""},
        {"open existing, missing", missing, kRW, kOpenExisting, false, kErrFileNotFound, ""},
        {"open existing, no folder", noFolder, kRW, kOpenExisting, false, kErrPathNotFound, ""},
        {"create in missing folder", noFolder, kRW, kCreateAlways, false, kErrPathNotFound, ""},
        {"open existing", existing, kRW, kOpenExisting, true, kErrSuccess, "old"},
        {"open always, existing", existing, kRW, kOpenAlways, true, kErrAlreadyExists, "old"},
        {"open always, missing", missing, kRW, kOpenAlways, true, kErrSuccess, ""},
        {"create always, existing", existing, kRW, kCreateAlways, true, kErrAlreadyExists, ""},
        {"create always, missing", missing, kRW, kCreateAlways, true, kErrSuccess, ""},
        {"truncate existing", existing, kRW, kTruncateExisting, true, kErrSuccess, ""},
        {"truncate missing", missing, kRW, kTruncateExisting, false, kErrFileNotFound, ""},
        {"truncate without write access", existing, kGenericRead, kTruncateExisting, false, kErrInvalidParameter, ""},
        {"bad disposition", existing, kRW, 9, false, kErrInvalidParameter, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Puts both names back to their starting state, so the rows do not depend on their order:
        // "create new" leaves the missing file behind and "truncate existing" empties the other.
        WriteText(existing, "old");
        std::remove(missing.c_str());
        File f;
        bool ok = CreateFile(c.path, c.access, kShareRW, c.disposition, kFileAttributeNormal, f);
        // Taken at once, before the checks below make calls of their own that could change the
        // last error.
        ErrorCode e = GetLastError();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(e, c.lastError);
        EXPECT_EQ(f.IsOpen(), c.ok);
        if (ok) {
            EXPECT_EQ(ReadText(c.path), c.contentsAfter);
        }
    }
}

TEST(FileCreate, ReadOnlyAttributeAndFolders)
{
    TempDir dir;
    std::string path = dir / "RO.DBF";
    WriteText(path, "data");
    ASSERT_TRUE(SetFileAttributes(path, kFileAttributeReadOnly));
    EXPECT_EQ(GetFileAttributes(path), kFileAttributeReadOnly);
    File f;
    EXPECT_FALSE(Open(path, kRW, kShareRW, f));
    EXPECT_EQ(GetLastError(), kErrAccessDenied);
    // Even a call that would replace the file has to respect the attribute; the contents are
    // checked right after.
    EXPECT_FALSE(CreateFile(path, kRW, 0, kCreateAlways, kFileAttributeNormal, f));
    EXPECT_EQ(GetLastError(), kErrAccessDenied);
    EXPECT_EQ(ReadText(path), "data");
    EXPECT_FALSE(DeleteFile(path));
    EXPECT_EQ(GetLastError(), kErrAccessDenied);
    ASSERT_TRUE(Open(path, kGenericRead, kShareRW, f));
    std::uint32_t done = 0;
    // The handle was opened for reading only, so the write is refused by the access it was given
    // at the open.
    EXPECT_FALSE(WriteFileAt(f, "x", 1, 0, &done));
    EXPECT_EQ(GetLastError(), kErrAccessDenied);
    f.Close();
    ASSERT_TRUE(SetFileAttributes(path, kFileAttributeNormal));
    EXPECT_EQ(GetFileAttributes(path), kFileAttributeNormal);
    EXPECT_TRUE(Open(path, kRW, kShareRW, f));

    // A file created read-only may still be written through its own handle.
    File g;
    std::string created = dir / "NEWRO.DBF";
    ASSERT_TRUE(CreateFile(created, kRW, 0, kCreateNew, kFileAttributeReadOnly, g));
    // Access is settled when the handle is made; the attribute affects later opens.
    EXPECT_TRUE(WriteFileAt(g, "ab", 2, 0, &done));
    EXPECT_EQ(GetFileAttributes(created), kFileAttributeReadOnly);

    // Folders.
    EXPECT_TRUE(CreateDirectory(dir / "sub"));
    // Creating a folder that exists is a failure with its own code, and below, a missing parent is
    // reported and not created along the way.
    EXPECT_FALSE(CreateDirectory(dir / "sub"));
    EXPECT_EQ(GetLastError(), kErrAlreadyExists);
    EXPECT_FALSE(CreateDirectory(dir / "no/sub"));
    EXPECT_EQ(GetLastError(), kErrPathNotFound);
    EXPECT_EQ(GetFileAttributes(dir / "sub"), kFileAttributeDirectory);
    // Folders are neither opened nor deleted as files. Both calls answer access denied, and only
    // RemoveDirectory takes the folder away.
    EXPECT_FALSE(Open(dir / "sub", kGenericRead, kShareRW, f));
    EXPECT_EQ(GetLastError(), kErrAccessDenied);
    EXPECT_FALSE(DeleteFile(dir / "sub"));
    EXPECT_EQ(GetLastError(), kErrAccessDenied);
    EXPECT_EQ(GetFileAttributes(dir / "nothing"), kInvalidFileAttributes);
    EXPECT_EQ(GetLastError(), kErrFileNotFound);
    EXPECT_TRUE(RemoveDirectory(dir / "sub"));

    // A FIFO under a table's name is refused at once instead of blocking the open.
    ASSERT_EQ(::mkfifo((dir / "P.DBF").c_str(), 0666), 0);
    EXPECT_FALSE(Open(dir / "P.DBF", kGenericRead, kShareRW, f));
    EXPECT_EQ(GetLastError(), kErrAccessDenied);
    EXPECT_FALSE(Open(dir / "P.DBF", kRW, kShareRW, f));
    EXPECT_EQ(GetLastError(), kErrAccessDenied);
}

// ---- I/O -----------------------------------------------------------------------------

TEST(FileIo, PositionedIoPastFourGigabytes)
{
    TempDir dir;
    std::string path = dir / "BIG.TPS";
    File f;
    ASSERT_TRUE(CreateFile(path, kRW, 0, kCreateAlways, kFileAttributeNormal, f));
    // 5 GiB + 7 needs more than 32 bits. The 8 bytes written there end at far + 8, which must be
    // the size although almost nothing is stored.
    const std::uint64_t far = 5ull * 1024 * 1024 * 1024 + 7;   // sparse: nothing below is written
    std::uint32_t done = 0;
    ASSERT_TRUE(WriteFileAt(f, "ABCDEFGH", 8, far, &done));
    EXPECT_EQ(done, 8u);
    ASSERT_TRUE(WriteFileAt(f, "lo", 2, 3, &done));
    std::uint64_t size = 0;
    ASSERT_TRUE(GetFileSize(f, &size));
    EXPECT_EQ(size, far + 8);

    char buf[16] = {};
    ASSERT_TRUE(ReadFileAt(f, buf, 8, far, &done));
    EXPECT_EQ(done, 8u);
    EXPECT_EQ(std::string(buf, 8), "ABCDEFGH");
    // Offsets differing only above bit 32 must not alias.
    ASSERT_TRUE(ReadFileAt(f, buf, 2, far - 4ull * 1024 * 1024 * 1024 - 4, &done));
    // The offset works out to 1 GiB + 3, inside the hole, which reads as zeros. The length is
    // passed to the string because a literal alone would end at its first zero.
    EXPECT_EQ(std::string(buf, 2), std::string("\0\0", 2));
    // A read at the end stops short without failing.
    ASSERT_TRUE(ReadFileAt(f, buf, 16, far + 4, &done));
    // The file ends at far + 8, so a read from far + 4 finds 4 of the 16 bytes. Starting at far +
    // 100, past the end, gives 0 bytes and still succeeds.
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(std::string(buf, 4), "EFGH");
    ASSERT_TRUE(ReadFileAt(f, buf, 16, far + 100, &done));
    EXPECT_EQ(done, 0u);
    ASSERT_TRUE(ReadFileAt(f, buf, 2, 3, &done));
    EXPECT_EQ(std::string(buf, 2), "lo");
    // The exact forms: all of it or false, so a short read at the end is an error.
    EXPECT_TRUE(ReadFileAtExact(f, buf, 8, far));
    EXPECT_FALSE(ReadFileAtExact(f, buf, 16, far + 4));
    // Starts exactly at the old end and so lengthens the file by two, to far + 10.
    EXPECT_TRUE(WriteFileAtExact(f, "xy", 2, far + 8));
    ASSERT_TRUE(GetFileSize(f, &size));
    EXPECT_EQ(size, far + 10);

    ASSERT_TRUE(SetEndOfFileAt(f, 4096));
    ASSERT_TRUE(GetFileSize(f, &size));
    EXPECT_EQ(size, 4096u);
    EXPECT_TRUE(FlushFileBuffers(f));
}

TEST(FileIo, FilePointerAndSequentialIo)
{
    TempDir dir;
    File f;
    ASSERT_TRUE(CreateFile(dir / "S.DAT", kRW, 0, kCreateAlways, kFileAttributeNormal, f));
    std::uint32_t done = 0;
    ASSERT_TRUE(WriteFile(f, "hello world", 11, &done));
    std::uint64_t pos = 0;
    ASSERT_TRUE(SetFilePointer(f, -5, kFileEnd, &pos));
    // The end is at 11, and 5 back from there is 6, where "world" begins.
    EXPECT_EQ(pos, 6u);
    char buf[8] = {};
    ASSERT_TRUE(ReadFile(f, buf, 5, &done));
    EXPECT_EQ(std::string(buf, done), "world");
    ASSERT_TRUE(SetFilePointer(f, 5, kFileBegin, &pos));
    // Cuts at the file pointer, which the line above moved to 5, so "hello" remains.
    ASSERT_TRUE(SetEndOfFile(f));
    std::uint64_t size = 0;
    ASSERT_TRUE(GetFileSize(f, &size));
    EXPECT_EQ(size, 5u);
    EXPECT_FALSE(SetFilePointer(f, -1, kFileBegin, &pos));
    EXPECT_EQ(GetLastError(), kErrNegativeSeek);
    // With the pointer at 5 the target would be -5; a seek before the start is refused for any
    // origin.
    EXPECT_FALSE(SetFilePointer(f, -10, kFileCurrent, &pos));
    EXPECT_EQ(GetLastError(), kErrNegativeSeek);

    File closed;
    EXPECT_FALSE(ReadFileAt(closed, buf, 1, 0, &done));
    EXPECT_EQ(GetLastError(), kErrInvalidHandle);
    EXPECT_FALSE(GetFileSize(closed, &size));
    EXPECT_EQ(GetLastError(), kErrInvalidHandle);
}

TEST(FileIo, HandleMovesAndClosesItself)
{
    TempDir dir;
    std::string path = dir / "M.DBF";
    WriteText(path, "x");
    File a;
    ASSERT_TRUE(Open(path, kRW, 0, a));
    // After the move only b owns the file. The exclusive open makes the owner visible: another
    // open fails for as long as one handle still holds it.
    File b(std::move(a));
    EXPECT_FALSE(a.IsOpen());
    EXPECT_TRUE(b.IsOpen());
    File c;
    {
        File d;
        EXPECT_FALSE(Open(path, kRW, kShareRW, d));   // b still holds it
        d = std::move(b);                             // d now owns it and closes it at scope end
    }
    // This exclusive open succeeds only if the move assignment handed the file to d and d closed
    // it at the end of its scope.
    EXPECT_TRUE(Open(path, kRW, 0, c));
    File e;
    // Expected to fail, as c holds the file exclusively; the open of e after c is emptied is the
    // counterpart.
    ASSERT_TRUE(Open(dir / "M.DBF", kGenericRead, kShareRW, e, kOpenExisting) == false);
    c = File();   // assignment of an empty handle closes the old one
    EXPECT_TRUE(Open(path, kRW, 0, e));
}

// The change stamp: new at every write and size change through the handle,
// never repeated by another handle (one opened later, or in place of a
// moved one), kept by reads, locks and size queries.
TEST(FileIo, ChangeStampMovesWithEveryChangeOnly)
{
    TempDir dir;
    const std::string path = dir / "S.DBF";
    WriteText(path, "abcdef");
    File f;
    ASSERT_TRUE(Open(path, kRW, kShareRW, f));
    // Starts with 0, the value of a handle without a file, so an open handle that reports 0 fails
    // the first check.
    std::set<std::uint64_t> seen{0};
    auto fresh = [&](const char *what) {
        const std::uint64_t s = FileChangeStamp(f);
        // insert reports false for a value already in the set, so each stamp is compared with all
        // earlier ones and not just the last.
        EXPECT_TRUE(seen.insert(s).second) << what << " left the stamp at a value seen before";
    };
    fresh("the open");
    const std::uint64_t opened = FileChangeStamp(f);
    char buf[4];
    std::uint32_t done = 0;
    std::uint64_t size = 0;
    ASSERT_TRUE(ReadFileAt(f, buf, 4, 0, &done));
    ASSERT_TRUE(GetFileSize(f, &size));
    // The range lies past the end of the six-byte file; a lock is on offsets and needs no bytes
    // there.
    ASSERT_TRUE(LockFile(f, 100, 1));
    ASSERT_TRUE(UnlockFile(f, 100, 1));
    EXPECT_EQ(FileChangeStamp(f), opened) << "a read, a size query or a lock changed the stamp";
    ASSERT_TRUE(WriteFileAt(f, "X", 1, 2, &done));
    fresh("a positioned write");
    ASSERT_TRUE(WriteFile(f, "Y", 1, &done));
    fresh("a sequential write");
    ASSERT_TRUE(SetEndOfFileAt(f, 3));
    fresh("a cut");
    File g;
    ASSERT_TRUE(Open(path, kRW, kShareRW, g));
    const std::uint64_t second = FileChangeStamp(g);
    EXPECT_TRUE(seen.insert(second).second) << "a second handle repeats a stamp";
    // The assignment closes the file f had and takes over g's with its stamp. f must then report
    // g's value, and the emptied g reports 0.
    f = std::move(g);
    EXPECT_EQ(FileChangeStamp(f), second);   // the stamp goes with the handle
    EXPECT_EQ(FileChangeStamp(g), 0u);
}

// ---- delete, move -----------------------------------------------------------------------

TEST(FileNames, DeleteAndMoveOfAnOpenFileFail)
{
    TempDir dir;
    std::string path = dir / "D.DBF";
    WriteText(path, "keep");
    {
        File f;
        // Even the mildest open, reading with everything shared, must keep the name from being
        // deleted or moved.
        ASSERT_TRUE(Open(path, kGenericRead, kShareRW, f));
        EXPECT_FALSE(DeleteFile(path));
        EXPECT_EQ(GetLastError(), kErrSharingViolation);
        EXPECT_FALSE(MoveFile(path, dir / "E.DBF"));
        EXPECT_EQ(GetLastError(), kErrSharingViolation);
    }
    {
        Holder other([&] { return ChildFlock(path, LOCK_SH); });
        ASSERT_EQ(other.result(), 'Y');
        EXPECT_FALSE(DeleteFile(path));
        EXPECT_EQ(GetLastError(), kErrSharingViolation);
    }
    EXPECT_EQ(ReadText(path), "keep");

    WriteText(dir / "OTHER.DBF", "other");
    // Without the third argument an existing target is left alone. Passing true, as further down,
    // replaces it.
    EXPECT_FALSE(MoveFile(path, dir / "OTHER.DBF"));
    EXPECT_EQ(GetLastError(), kErrAlreadyExists);
    EXPECT_EQ(ReadText(dir / "OTHER.DBF"), "other");
    EXPECT_TRUE(MoveFile(path, dir / "NEW.DBF"));
    EXPECT_EQ(ReadText(dir / "NEW.DBF"), "keep");
    EXPECT_TRUE(MoveFile(dir / "NEW.DBF", dir / "OTHER.DBF", true));
    EXPECT_EQ(ReadText(dir / "OTHER.DBF"), "keep");

    EXPECT_TRUE(DeleteFile(dir / "OTHER.DBF"));
    // The second delete finds the folder but no file; the one below lacks the folder itself and so
    // gets a different code.
    EXPECT_FALSE(DeleteFile(dir / "OTHER.DBF"));
    EXPECT_EQ(GetLastError(), kErrFileNotFound);
    EXPECT_FALSE(DeleteFile(dir / "none/X.DBF"));
    EXPECT_EQ(GetLastError(), kErrPathNotFound);
}

// ---- byte-range locks -----------------------------------------------------------------------

TEST(FileLock, SameHandleOverlapRefusedUnlockExactOnly)
{
    TempDir dir;
    std::string path = dir / "L.DBF";
    WriteText(path, "x");
    File f, g;
    ASSERT_TRUE(Open(path, kRW, kShareRW, f));
    ASSERT_TRUE(Open(path, kRW, kShareRW, g));

    // The range runs from 1000000001 to 2000000000 and so contains the record byte at 1000000005
    // locked next.
    const std::uint32_t fileLock = 1000000001u, fileLen = 1000000000u;
    ASSERT_TRUE(LockFile(f, 1000000005u, 1));
    // Same handle: an overlapping range is refused rather than merged.
    EXPECT_FALSE(LockFile(f, 1000000005u, 1));
    EXPECT_EQ(GetLastError(), kErrLockViolation);
    EXPECT_FALSE(LockFile(f, fileLock, fileLen));
    EXPECT_EQ(GetLastError(), kErrLockViolation);
    EXPECT_TRUE(LockFile(f, 1000000006u, 1));    // adjacent is fine
    // Another handle of the same process conflicts as another process would.
    EXPECT_FALSE(LockFile(g, 1000000005u, 1));
    EXPECT_EQ(GetLastError(), kErrLockViolation);
    // g can take the free byte beside f's range, so at this point f holds 05 and 06 and g holds
    // 04, counting from 1000000000.
    EXPECT_TRUE(LockFile(g, 1000000004u, 1));

    // Unlock must match a held range exactly.
    EXPECT_FALSE(UnlockFile(f, 1000000005u, 2));
    EXPECT_EQ(GetLastError(), kErrNotLocked);
    EXPECT_FALSE(UnlockFile(f, 1000000004u, 1));   // g holds that one, not f
    EXPECT_EQ(GetLastError(), kErrNotLocked);
    EXPECT_TRUE(UnlockFile(f, 1000000005u, 1));
    EXPECT_FALSE(UnlockFile(f, 1000000005u, 1));
    // The neighbour that f still holds was not split away by the unlock.
    EXPECT_FALSE(LockFile(g, 1000000006u, 1));
    // The byte f gave up is free for g, while 06 just above was still refused to it.
    EXPECT_TRUE(LockFile(g, 1000000005u, 1));

    // A length of 0 is rejected. To fcntl it would mean everything up to the end of the file,
    // however far that grows.
    EXPECT_FALSE(LockFile(f, 10, 0));
    EXPECT_EQ(GetLastError(), kErrInvalidParameter);

    // The largest offsets the lock schemes use.
    EXPECT_TRUE(LockFile(f, 0xFFFFFFFEu, 1));
    EXPECT_TRUE(LockFile(f, 0x77FFFFFFu, 0x07FFFFFFu));

    // Closing a handle releases its locks.
    g.Close();
    // Both bytes were g's until it was closed; f's own lock on 1000000006 is unaffected.
    EXPECT_TRUE(LockFile(f, 1000000005u, 1));
    EXPECT_TRUE(LockFile(f, 1000000004u, 1));
}

TEST(FileLock, OneHandleSharedByThreadsGrantsARangeOnce)
{
    TempDir dir;
    std::string path = dir / "L.DBF";
    WriteText(path, "x");
    File f;
    ASSERT_TRUE(Open(path, kRW, kShareRW, f));
    // Workers share one handle per file: the overlap test and the lock call
    // must be one step, or two workers could both be told they hold a record.
    for (int round = 0; round < 20; ++round) {
        // Every round locks a new offset, because the lock granted in the round before is never
        // released and would refuse all four threads.
        std::atomic<int> granted{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                if (LockFile(f, 1000000000u + std::uint32_t(round), 1))
                    ++granted;
            });
        for (auto &t : threads)
            t.join();
        // One grant means both that no two threads got the range and that they did not all refuse
        // each other.
        EXPECT_EQ(granted.load(), 1);
    }
}

TEST(FileLock, ConflictsWithPosixLocksOfAnotherProcess)
{
    TempDir dir;
    std::string path = dir / "L.DBF";
    WriteText(path, "x");
    File f;
    ASSERT_TRUE(Open(path, kRW, kShareRW, f));
    const std::uint32_t rec5 = 0x7FFFFFFEu - 5;   // record 5 in the FoxPro scheme
    {
        Holder other([&] { return ChildFcntlLock(path, rec5, 1); });
        ASSERT_EQ(other.result(), 'Y');
        EXPECT_FALSE(LockFile(f, rec5, 1));
        EXPECT_EQ(GetLastError(), kErrLockViolation);
        // The range ends at 0x7FFFFFFD and rec5 is 0x7FFFFFF9, so one record held elsewhere is
        // enough to refuse the file lock.
        EXPECT_FALSE(LockFile(f, 0x77FFFFFFu, 0x07FFFFFFu));   // file lock covers it
        EXPECT_TRUE(LockFile(f, rec5 - 1, 1));
        EXPECT_TRUE(UnlockFile(f, rec5 - 1, 1));
    }
    // Released by the other process: now ours, and the other side sees it.
    ASSERT_TRUE(LockFile(f, rec5, 1));
    EXPECT_EQ(InChild([&] { return ChildFcntlLock(path, rec5, 1); }), 'N');
    // The same overlap seen from the other side: our record lock keeps the other process from
    // locking the whole file, while the neighbouring record stays free for it.
    EXPECT_EQ(InChild([&] { return ChildFcntlLock(path, 0x77FFFFFF, 0x07FFFFFF); }), 'N');
    EXPECT_EQ(InChild([&] { return ChildFcntlLock(path, rec5 + 1, 1); }), 'Y');
    ASSERT_TRUE(UnlockFile(f, rec5, 1));
    EXPECT_EQ(InChild([&] { return ChildFcntlLock(path, rec5, 1); }), 'Y');
}

TEST(FileLock, SeenByAnotherProgramsLockProbe)
{
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/python3";
    TempDir dir;
    std::string path = dir / "L.DBF";
    WriteText(path, "x");
    File f;
    ASSERT_TRUE(Open(path, kRW, kShareRW, f));
    ASSERT_TRUE(LockFile(f, 1000000005u, 1));
    // Runs a separate interpreter that tries a non-blocking exclusive lock on one byte at the
    // offset and prints whether it got it. The lock ends with that process, so one probe does not
    // affect the next.
    auto probe = [&](std::uint32_t offset) {
        std::string cmd = "/usr/bin/python3 -c \"import fcntl,os,sys\n"
                          "fd=os.open(sys.argv[1],os.O_RDWR)\n"
                          "try:\n fcntl.lockf(fd,fcntl.LOCK_EX|fcntl.LOCK_NB,1," +
                          std::to_string(offset) +
                          ",0)\n print('free')\n"
                          "except OSError:\n print('held')\" " +
                          path;
        FILE *p = ::popen(cmd.c_str(), "r");
        // Stays empty if the command cannot be run or prints nothing, which equals neither
        // "held\n" nor "free\n", so the check fails instead of passing by accident.
        char line[16] = {};
        if (p) {
            if (!std::fgets(line, sizeof line, p))
                line[0] = 0;
            ::pclose(p);
        }
        return std::string(line);
    };
    EXPECT_EQ(probe(1000000005u), "held\n");
    EXPECT_EQ(probe(1000000006u), "free\n");
}

// ---- directory search -------------------------------------------------------------------------

TEST(FileFind, WildcardSearchWithoutCase)
{
    TempDir dir;
    for (const char *name : {"A.TPS", "b.tps", "c.Tps", "d.dbf", "e.TPS.bak", "TPS"})
        WriteText(dir / name, "12345");
    ASSERT_TRUE(CreateDirectory(dir / "F.TPS"));

    FindHandle h;
    FindData d;
    // The first match is already in d when this returns, hence the do loop, which uses d before
    // asking for the next one.
    ASSERT_TRUE(FindFirstFile(dir / "*.TPS", h, d));
    // A set, because a folder lists its entries in no fixed order.
    std::set<std::string> names;
    do {
        names.insert(d.name);
        if (d.name == "F.TPS")
            EXPECT_EQ(d.attributes, kFileAttributeDirectory);
        else
            EXPECT_EQ(d.size, 5u);
    } while (FindNextFile(h, d));
    EXPECT_EQ(GetLastError(), kErrNoMoreFiles);
    // The folder is matched like a file. "e.TPS.bak" ends differently, and "TPS" has no dot before
    // it.
    EXPECT_EQ(names, (std::set<std::string>{"A.TPS", "b.tps", "c.Tps", "F.TPS"}));
    FindClose(h);
    EXPECT_FALSE(h.IsOpen());

    // An existing folder without a match and a missing folder both fail, told apart by the last
    // error.
    EXPECT_FALSE(FindFirstFile(dir / "*.CDX", h, d));
    EXPECT_EQ(GetLastError(), kErrFileNotFound);
    EXPECT_FALSE(FindFirstFile(dir / "none/*.TPS", h, d));
    EXPECT_EQ(GetLastError(), kErrPathNotFound);
}

TEST(FileFind, PatternMatching)
{
    // Case is ignored and * may stand for nothing, so "*.TPS" takes ".tps" and "**x" takes "x".
    // "*.*" also matches a name without a dot. In "*a" against "aba" the star has to run past the
    // first a.
    struct Case {
        const char *pattern, *name;
        bool match;
    } cases[] = {
        {"*.TPS", "x.tps", true},      {"*.TPS", "x.tpsx", false},  {"*.TPS", ".tps", true},
        {"*.*", "noext", true},        {"*", "", true},             {"?.DBF", "a.dbf", true},
        {"?.DBF", "ab.dbf", false},    {"A*B*C", "aXXbYYc", true},  {"A*B*C", "aXXbYY", false},
        {"JEX_*.LOG", "jex_stat.log", true}, {"*a", "aba", true},   {"*a", "bab", false},   {"abc", "ABC", true},
        {"abc", "abd", false},         {"**x", "x", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FileMatchPattern(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

} // namespace
