// The resource list, reader/writer locks, file sections, positioned I/O and
// opening with retries against a file that another process holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/byteorder.h"
#include "platform/file.h"
#include "runtime/alloc.h"
#include "runtime/config.h"
#include "runtime/resources.h"
#include "table/table_tables.h"

namespace fs = std::filesystem;

namespace {

// A temp folder that also receives the error table, so each test can see
// what was logged.
class ResourcesTest : public ::testing::Test {
protected:
    // Sends the error log of the code under test into a new folder for each test, by changing the
    // global configuration that TearDown puts back. The resource count is taken last, so Added()
    // measures only what the test body registers.
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/jex_res_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::memcpy(savedLogFolder_, gstConfigParams.acLogFolder, sizeof savedLogFolder_);
        std::snprintf(gstConfigParams.acLogFolder, sizeof gstConfigParams.acLogFolder, "%s", dir_.c_str());
        // Room for every record a test writes, so none is trimmed away.
        savedLogMax_ = gstConfigParams.ulErrorLogMax;
        gstConfigParams.ulErrorLogMax = 1000;
        // Other units' resources may be registered; counts are taken from here.
        baseline_ = ResCount();
    }
    // The subtraction is unsigned: should the count ever fall below the baseline, the result wraps
    // to a huge number and an equality check fails.
    std::uint32_t Added() const { return ResCount() - baseline_; }

    // The configuration is global to the process, so it must be restored here or later tests would
    // log into a deleted folder. The error_code form of remove_all keeps a failed removal from
    // throwing out of the fixture.
    void TearDown() override
    {
        std::memcpy(gstConfigParams.acLogFolder, savedLogFolder_, sizeof savedLogFolder_);
        gstConfigParams.ulErrorLogMax = savedLogMax_;
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    // The stream is a temporary that closes at the end of the statement, so the content is on file
    // before the caller opens it. An existing file of that name is truncated.
    void MakeFile(const std::string &name, const std::string &content) const
    {
        std::ofstream(Path(name), std::ios::binary) << content;
    }

    // (class, code) of every record in the error table.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Logged() const
    {
        // Parses the table by hand: the record count is a 32-bit value at offset 4, the header
        // length a 16-bit value at offset 8, and records of 168 bytes follow the header. A missing
        // file reads as no data and gives an empty list.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        std::ifstream in(Path("jex_err.dbf"), std::ios::binary);
        std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (data.size() < 32)
            return out;
        std::uint32_t count = plat::GetU32(data.data() + 4);
        std::uint16_t header = plat::GetU16(data.data() + 8);
        for (std::uint32_t r = 0; r < count; ++r) {
            // With header length h, record 2 starts at h + 336. A record that would reach past the
            // end of the data stops the loop, so a count larger than the file cannot cause a read
            // out of bounds.
            std::size_t off = header + std::size_t(r) * 168;
            if (off + 168 > data.size())
                break;
            // Class and code are text fields, each ten characters wide, at offsets 25 and 35 of
            // the record. stoul skips leading blanks and stops at the first character that is no
            // digit.
            std::string cls(data.data() + off + 25, 10), code(data.data() + off + 35, 10);
            out.emplace_back(std::uint32_t(std::stoul(cls)), std::uint32_t(std::stoul(code)));
        }
        return out;
    }

    // Reads the table again on each call, so records written since the last check are seen. Class
    // and code must match in the same record.
    bool WasLogged(std::uint32_t cls, std::uint32_t code) const
    {
        for (const auto &e : Logged())
            if (e.first == cls && e.second == code)
                return true;
        return false;
    }

    std::string dir_;
    char savedLogFolder_[sizeof gstConfigParams.acLogFolder];
    std::uint32_t savedLogMax_ = 0;
    std::uint32_t baseline_ = 0;
};

// A child process that holds a file with flock(LOCK_EX), as another xBase
// program would, until it is told to let go (or holdMs passed).
class ExclusiveHolder {
public:
    // Forks the child and returns only when it has reported over the ready pipe whether it got the
    // lock. A test can therefore open the file right after construction, but must check Locked()
    // first. If a pipe cannot be made, pid_ stays -1 and the destructor has nothing to do.
    ExclusiveHolder(const std::string &path, int holdMs)
    {
        int ready[2];
        if (pipe(ready) != 0 || pipe(release_) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // Only plain system calls in the child.
            int fd = open(path.c_str(), O_RDWR);
            // LOCK_NB makes a refused lock come back at once as 'n', so the parent is not left
            // blocked in its read.
            char c = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            // Splits the time into seconds and microseconds: 200 ms becomes {0, 200000} and 10000
            // ms becomes {10, 0}.
            struct timeval tv = {holdMs / 1000, (holdMs % 1000) * 1000};
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(release_[0], &fds);
            // Waits for the release byte or for the time to run out, whichever comes first. The
            // child also inherited the write end of this pipe, so a mere close in the parent would
            // not wake it; a byte has to be written.
            select(release_[0] + 1, &fds, nullptr, nullptr, &tv);
            // _exit skips the exit handlers and stream buffers copied from the test process. The
            // end of the process closes the descriptor, and that drops the flock.
            _exit(0);
        }
        // With the parent's write end closed, the read below returns 0 if the child dies without
        // reporting, instead of waiting for ever.
        close(ready[1]);
        char c = 0;
        locked_ = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
        // release_[0] stays open here so that the release write never meets
        // a closed pipe once the child has gone.
    }
    // Wakes the child early, then waits for it. After waitpid the lock is gone and no zombie is
    // left, so a holder with a long holdMs does not make the test run that long.
    ~ExclusiveHolder()
    {
        if (pid_ > 0) {
            (void)!write(release_[1], "x", 1);
            close(release_[1]);
            close(release_[0]);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool Locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool locked_ = false;
};

// The steady clock does not jump when the system time is changed. The result is cut to whole
// milliseconds.
long long MsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Thread body for the resource tests. The argument must point to an atomic<int> that outlives the
// thread.
std::uint32_t CountUp(void *p)
{
    static_cast<std::atomic<int> *>(p)->fetch_add(1);
    return 7;
}

} // namespace

TEST_F(ResourcesTest, ReleaseAllReleasesEveryKind)
{
    if (baseline_ != 0)
        GTEST_SKIP() << "another unit holds registered resources; releasing them all would pull them away";
    plat::Event *ev = ResCreateEvent(true, false);
    plat::Semaphore *sem = ResCreateRegisteredSemaphore(0, 5);
    plat::Semaphore *unreg = ResCreateSemaphore(0, 5, false);
    RW_LOCK *rw = nullptr;
    ASSERT_EQ(ResRwLockCreate(true, true, &rw), 0u);
    std::atomic<int> ran{0};
    std::uint32_t tid = 0;
    plat::Thread *th = ResCreateThread(CountUp, plat::kThreadPriorityNormal, &tid, &ran);
    ASSERT_NE(th, nullptr);
    EXPECT_NE(tid, 0u);
    // The thread must have ended before the list is released, since it writes to a counter on this
    // test's stack.
    EXPECT_EQ(th->Wait(5000), plat::kWaitObject0);
    EXPECT_EQ(ran.load(), 1);

    MakeFile("work.tmp", "x");
    plat::File f;
    ASSERT_TRUE(plat::CreateFile(Path("work.tmp"), plat::kGenericRead, plat::kFileShareRead, plat::kOpenExisting,
                                 plat::kFileAttributeNormal, f));
    // The list is given the address of a File on the stack. Releasing it therefore has to close
    // the file while the object itself remains, as the IsOpen check after the release relies on.
    ASSERT_EQ(ResRegister(&f, RES_KIND_FILE), 0u);

    ASSERT_NE(ev, nullptr);
    ASSERT_NE(sem, nullptr);
    ASSERT_NE(unreg, nullptr);
    // The five are the event, the registered semaphore, the reader/writer lock, the thread and the
    // file. The semaphore created with false as its last argument is not counted.
    EXPECT_EQ(Added(), 5u);
    EXPECT_TRUE(ResIsRegistered(RES_KIND_EVENT, ev));
    EXPECT_TRUE(ResIsRegistered(RES_KIND_RW_LOCK, rw));
    EXPECT_FALSE(ResIsRegistered(RES_KIND_SEMAPHORE, unreg));

    ResReleaseAll();
    EXPECT_EQ(ResCount(), 0u);
    EXPECT_FALSE(f.IsOpen()) << "a registered file is closed at stop";
    // Objects the list owned are gone (the leak checker would see them
    // otherwise); the unregistered one is still the caller's.
    ResCloseSemaphore(unreg);
}

// A release has to match both the kind and the handle. Each mismatch returns 9067 and leaves the
// real event registered, which the count and the lookup confirm before the proper release.
TEST_F(ResourcesTest, ReleaseOfUnknownHandleLogsAndChangesNothing)
{
    plat::Event *ev = ResCreateEvent(false, false);
    ASSERT_NE(ev, nullptr);
    int notRegistered = 0;
    EXPECT_EQ(RES_RELEASE(RES_KIND_EVENT, &notRegistered), ErrInternal(9067));
    EXPECT_TRUE(WasLogged(9000, 9067));
    // The right handle under the wrong kind is no match either.
    EXPECT_EQ(RES_RELEASE(RES_KIND_SEMAPHORE, ev), ErrInternal(9067));
    EXPECT_EQ(Added(), 1u);
    EXPECT_TRUE(ResIsRegistered(RES_KIND_EVENT, ev));

    EXPECT_EQ(RES_RELEASE(RES_KIND_EVENT, ev), 0u);
    EXPECT_EQ(Added(), 0u);
    // Released once: a second release is unknown.
    EXPECT_EQ(RES_RELEASE(RES_KIND_EVENT, ev), ErrInternal(9067));
}

// Releases the second of three events, then the first, then the third. This takes a node out from
// between two others, then one of the remaining pair, then the last one left.
TEST_F(ResourcesTest, NewestFirstAndOnlyTheMatchingNodeGoes)
{
    plat::Event *a = ResCreateEvent(true, false);
    plat::Event *b = ResCreateEvent(true, false);
    plat::Event *c = ResCreateEvent(true, false);
    EXPECT_EQ(RES_RELEASE(RES_KIND_EVENT, b), 0u);
    EXPECT_TRUE(ResIsRegistered(RES_KIND_EVENT, a));
    EXPECT_FALSE(ResIsRegistered(RES_KIND_EVENT, b));
    EXPECT_TRUE(ResIsRegistered(RES_KIND_EVENT, c));
    EXPECT_EQ(Added(), 2u);
    EXPECT_EQ(RES_RELEASE(RES_KIND_EVENT, a), 0u);
    EXPECT_EQ(RES_RELEASE(RES_KIND_EVENT, c), 0u);
    EXPECT_EQ(Added(), 0u);
}

TEST_F(ResourcesTest, RegisterFailsWithoutMemory)
{
    int h = 0;
    // Results are kept in variables and checked only after the switch is off again, so the checks
    // run with allocation working.
    MemSetFailAllocations(true);
    INTERNAL_ERROR e = ResRegister(&h, RES_KIND_EVENT);
    // Starts as a non-null value so that the later check for nullptr proves the failed create
    // cleared the output pointer.
    RW_LOCK *rw = reinterpret_cast<RW_LOCK *>(1);
    INTERNAL_ERROR e2 = ResRwLockCreate(false, true, &rw);
    MemSetFailAllocations(false);
    EXPECT_EQ(e, ErrServer(7001));
    EXPECT_EQ(e2, ErrServer(7001));
    EXPECT_EQ(rw, nullptr);
    EXPECT_EQ(Added(), 0u);
}

TEST_F(ResourcesTest, DestroyedRwLockLeavesTheList)
{
    RW_LOCK *rw = nullptr;
    ASSERT_EQ(ResRwLockCreate(false, true, &rw), 0u);
    EXPECT_EQ(Added(), 1u);
    ResRwLockDestroy(rw);
    EXPECT_EQ(Added(), 0u) << "destroying a registered lock must not leave a node for the stop to free again";

    // This lock lives on the stack and is set up with init instead of create, so destroy must
    // clear pLock without freeing the structure itself.
    RW_LOCK own{};
    ASSERT_EQ(ResRwLockInit(&own, false), 0u);
    // Two shared holds are taken and both must be given back before the exclusive acquire; with
    // one left, this thread would wait for itself.
    ResRwLockAcquireShared(&own);
    ResRwLockAcquireShared(&own);
    ResRwLockReleaseShared(&own);
    ResRwLockReleaseShared(&own);
    ResRwLockAcquireExclusive(&own);
    ResRwLockReleaseExclusive(&own);
    ResRwLockDestroy(&own);
    EXPECT_EQ(own.pLock, nullptr);
}

namespace {
// One reader holds the lock, a writer queues, then a second reader arrives.
// Returns whether the second reader got the lock before the writer.
bool SecondReaderOvertakesWaitingWriter(bool writerPriority)
{
    RW_LOCK *rw = nullptr;
    if (ResRwLockCreate(writerPriority, false, &rw) != 0)
        return false;
    std::atomic<int> order{0};
    std::atomic<int> writerAt{0}, readerAt{0};
    ResRwLockAcquireShared(rw);
    std::thread writer([&] {
        ResRwLockAcquireExclusive(rw);
        // Numbered while the lock is held. Reader and writer exclude each other, so the numbers 1
        // and 2 follow the order in which the lock was granted.
        writerAt = ++order;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ResRwLockReleaseExclusive(rw);
    });
    if (writerPriority) {
        // Once the writer waits, a priority lock refuses new readers: poll for that.
        for (int k = 0; k < 1000 && rw->pLock->TryAcquireShared(); ++k) {
            rw->pLock->ReleaseShared();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } else {
        // Without priority a waiting writer does not turn readers away, so the probe above would
        // show nothing; a fixed pause gives the writer time to queue.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::thread reader([&] {
        ResRwLockAcquireShared(rw);
        readerAt = ++order;
        ResRwLockReleaseShared(rw);
    });
    // The first shared hold is kept during this pause. A reader that may overtake gets in now and
    // takes number 1; otherwise it queues, and the release below lets the writer go first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ResRwLockReleaseShared(rw);
    writer.join();
    reader.join();
    // Only after both joins is it certain that no thread still uses the lock.
    ResRwLockDestroy(rw);
    return readerAt.load() < writerAt.load();
}
} // namespace

// Runs the same scenario with both settings, so the difference in outcome can only come from the
// priority flag.
TEST_F(ResourcesTest, WriterPriorityMakesNewReadersWait)
{
    EXPECT_FALSE(SecondReaderOvertakesWaitingWriter(true));
    EXPECT_TRUE(SecondReaderOvertakesWaitingWriter(false));
}

TEST_F(ResourcesTest, OpenRetriesAboutHalfASecondAgainstAnExclusiveHolder)
{
    MakeFile("held.dbf", "data");
    // Ten seconds outlast both timed rounds below, so no try can succeed because the holder's time
    // ran out.
    ExclusiveHolder holder(Path("held.dbf"), 10000);
    ASSERT_TRUE(holder.Locked());

    plat::File f;
    auto t0 = std::chrono::steady_clock::now();
    INTERNAL_ERROR e = ResOpenFile(false, 1, false, Path("held.dbf").c_str(), &f, nullptr, nullptr);
    long long ms = MsSince(t0);
    EXPECT_EQ(e, RES_OPEN_FAILED);
    EXPECT_FALSE(f.IsOpen());
    // The lower bound is 420 ms: 450 ms of pauses less a margin of 30. The upper bound is wide, to
    // allow for a loaded machine.
    EXPECT_GE(ms, 9 * 50 - 30) << "nine pauses of 50 ms between ten tries";
    EXPECT_LT(ms, 5000);
    EXPECT_TRUE(WasLogged(0, 32)) << "the sharing violation is logged with the name";

    // With the read-only fallback another round follows.
    t0 = std::chrono::steady_clock::now();
    e = ResOpenFile(true, 0, false, Path("held.dbf").c_str(), &f, nullptr, nullptr);
    ms = MsSince(t0);
    EXPECT_EQ(e, RES_OPEN_FAILED);
    // Two rounds of ten tries make 18 pauses, 900 ms, less a margin of 60.
    EXPECT_GE(ms, 18 * 50 - 60);
    EXPECT_LT(ms, 8000);
}

TEST_F(ResourcesTest, OpenSucceedsOnceTheHolderLetsGo)
{
    MakeFile("soon.dbf", "data");
    // The lock goes after about 200 ms, well within the 450 ms that the pauses of one round last,
    // so a later try of the same call succeeds.
    ExclusiveHolder holder(Path("soon.dbf"), 200);
    ASSERT_TRUE(holder.Locked());
    plat::File f;
    std::uint32_t access = 0, attrs = 0;
    EXPECT_EQ(ResOpenFile(false, 0, false, Path("soon.dbf").c_str(), &f, &access, &attrs), 0u);
    EXPECT_TRUE(f.IsOpen());
    // The optional outputs report the access that was really obtained, here read and write, since
    // no fallback was needed.
    EXPECT_EQ(access, plat::kGenericRead | plat::kGenericWrite);
    EXPECT_EQ(attrs, plat::kFileAttributeNormal);
}

TEST_F(ResourcesTest, OpenErrorsAndReadOnlyFallback)
{
    plat::File f;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ResOpenFile(true, 1, false, Path("missing.dbf").c_str(), &f, nullptr, nullptr), RES_OPEN_NOT_FOUND);
    EXPECT_EQ(ResOpenFile(false, 1, false, Path("nodir/missing.dbf").c_str(), &f, nullptr, nullptr),
              RES_OPEN_NOT_FOUND);
    // The bound is below the 450 ms of a single full round, so it would catch even one of the two
    // calls retrying.
    EXPECT_LT(MsSince(t0), 400) << "a missing file is not waited for";
    EXPECT_TRUE(WasLogged(0, 2));

    MakeFile("ro.dbf", "read only");
    ASSERT_EQ(chmod(Path("ro.dbf").c_str(), 0444), 0);
    // The same read-only file is opened twice: without the fallback the call is refused, with it
    // the open succeeds and reports read access alone.
    EXPECT_EQ(ResOpenFile(false, 1, false, Path("ro.dbf").c_str(), &f, nullptr, nullptr), RES_OPEN_ACCESS_DENIED);
    std::uint32_t access = 0, attrs = 0;
    ASSERT_EQ(ResOpenFile(true, 1, false, Path("ro.dbf").c_str(), &f, &access, &attrs), 0u);
    EXPECT_EQ(access, plat::kGenericRead);
    EXPECT_EQ(attrs, plat::kFileAttributeReadOnly);
    char buf[9];
    EXPECT_EQ(ResReadAt(&f, buf, 9, 0, 0, 0), 0u);
    // The buffer has no terminating zero, so the length is passed to the string.
    EXPECT_EQ(std::string(buf, 9), "read only");
    f.Close();

    // One trailing "." of the name is dropped.
    MakeFile("dot", "d");
    // The file on disk is "dot" while the name passed ends in "dot.", so the open succeeds only if
    // the last character is removed.
    EXPECT_EQ(ResOpenFile(false, 1, false, (Path("dot") + ".").c_str(), &f, nullptr, nullptr), 0u);
    f.Close();

    // A name that does not fit the 260-byte buffer is refused before any I/O.
    std::string longName = "/tmp/" + std::string(300, 'n');
    // The name has 305 characters. Only the error class is compared, not the exact code.
    EXPECT_EQ(ErrClass(ResOpenFile(false, 1, false, longName.c_str(), &f, nullptr, nullptr)), 9000u);
}

TEST_F(ResourcesTest, ShareModesOfTwoOpensInOneProcess)
{
    MakeFile("t.dbf", "0123456789");
    // A share value of 1 asks for a shared open and 0 for an exclusive one. The second open may
    // succeed only when both are shared.
    struct Case {
        std::uint32_t share1;
        bool ro1;
        std::uint32_t share2;
        bool ro2;
        bool secondOpens;
    } cases[] = {
        {1, false, 1, false, true},  // shared + shared
        {0, false, 1, false, false}, // exclusive first
        {1, false, 0, false, false}, // exclusive second
        {0, false, 0, false, false},
    };
    for (const auto &c : cases) {
        // Declared inside the loop so that each case has its own pair. The first open must succeed
        // every time, which needs the handles of the previous case to be gone.
        plat::File a, b;
        ASSERT_EQ(ResOpenFile(false, c.share1, c.ro1, Path("t.dbf").c_str(), &a, nullptr, nullptr), 0u);
        INTERNAL_ERROR e = ResOpenFile(false, c.share2, c.ro2, Path("t.dbf").c_str(), &b, nullptr, nullptr);
        EXPECT_EQ(e == 0, c.secondOpens) << c.share1 << "/" << c.share2;
    }
}

TEST_F(ResourcesTest, PositionedIoAndItsErrors)
{
    MakeFile("io.dbf", "");
    plat::File f;
    ASSERT_EQ(ResOpenFile(false, 1, false, Path("io.dbf").c_str(), &f, nullptr, nullptr), 0u);

    // Beyond 4 GiB (a sparse file).
    const std::uint64_t big = 0x100000010ull;
    ASSERT_EQ(ResWriteAt(&f, "HELLO", 5, big, 0, 0), 0u);
    ASSERT_EQ(ResWriteAt(&f, "abc", 3, 2, 0, 0), 0u);
    char buf[8] = {};
    ASSERT_EQ(ResReadAt(&f, buf, 5, big, 0, 0), 0u);
    EXPECT_EQ(std::string(buf, 5), "HELLO");
    ASSERT_EQ(ResReadAt(&f, buf, 3, 2, 0, 0), 0u);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(FileGetSize(&f, 0, 0), big + 5);

    plat::File closed;
    // The calls run while the list is built, in the order written, so all of them are over before
    // the first comparison. Each row pairs the result with the expected code. In the short read, 8
    // bytes are asked for at big + 1 where only 4 remain. A closed handle gives 9009 on reading
    // but 7009 on writing.
    std::vector<std::pair<const char *, std::pair<INTERNAL_ERROR, INTERNAL_ERROR>>> results = {
        {"closed handle", {ResReadAt(&closed, buf, 1, 0, 0, 0), ErrInternal(9009)}},
        {"null buffer", {ResReadAt(&f, nullptr, 1, 0, 0, 0), ErrInternal(9067)}},
        {"length 0", {ResReadAt(&f, buf, 0, 0, 0, 0), ErrInternal(9084)}},
        {"short read at the end", {ResReadAt(&f, buf, 8, big + 1, 0, 0), ErrServer(7010)}},
        {"offset out of reach", {ResReadAt(&f, buf, 1, ~0ull, 0, 0), ErrServer(7011)}},
        {"write offset out of reach", {ResWriteAt(&f, "x", 1, ~0ull, 0, 0), ErrServer(7011)}},
        {"write to closed handle", {ResWriteAt(&closed, "x", 1, 0, 0, 0), ErrServer(7009)}},
        {"write from null buffer", {ResWriteAt(&f, nullptr, 1, 0, 0, 0), ErrInternal(9067)}},
    };
    for (const auto &r : results)
        EXPECT_EQ(r.second.first, r.second.second) << r.first;
    EXPECT_TRUE(WasLogged(9000, 9084));
    EXPECT_TRUE(WasLogged(7000, 7010));
    EXPECT_TRUE(WasLogged(7000, 7009));
    // The failed calls wrote nothing.
    EXPECT_EQ(FileGetSize(&f, 0, 0), big + 5);
    f.Close();

    // A handle opened read-only refuses writes with 7009.
    plat::File ro;
    // Opened through the platform call with read access alone, as the handle itself must be unable
    // to write.
    ASSERT_TRUE(plat::CreateFile(Path("io.dbf"), plat::kGenericRead, plat::kFileShareRead | plat::kFileShareWrite,
                                 plat::kOpenExisting, plat::kFileAttributeNormal, ro));
    EXPECT_EQ(ResWriteAt(&ro, "x", 1, 0, 0, 0), ErrServer(7009));
}

TEST_F(ResourcesTest, FileSectionsOfOpenTables)
{
    ASSERT_EQ(TblAllocateServerTables(4, 4, 4, false), 0u);
    // Tries the section from a second thread: under Win32 rules the owner may enter its section
    // again, so a try from the test's own thread would prove nothing. A section that was obtained
    // is left on the same thread that entered it.
    auto tryFromOtherThread = [](plat::CriticalSection &cs) {
        bool got = false;
        std::thread t([&] {
            got = cs.TryEnter();
            if (got)
                cs.Leave();
        });
        t.join();
        return got;
    };
    // Holding the table section of entry 2 must block neither its memo section nor the table
    // section of entry 1: sections are separate by kind and by entry.
    SvcEnterFileSection(2, FILE_SECTION_TABLE);
    EXPECT_FALSE(tryFromOtherThread(gpstFileTable[2].csTableIo));
    EXPECT_TRUE(tryFromOtherThread(gpstFileTable[2].csMemoIo));
    EXPECT_TRUE(tryFromOtherThread(gpstFileTable[1].csTableIo));
    SvcLeaveFileSection(2, FILE_SECTION_TABLE);
    EXPECT_TRUE(tryFromOtherThread(gpstFileTable[2].csTableIo));

    {
        // The guard leaves the section at the end of this block, which the check after the brace
        // depends on.
        FileSectionGuard g(3, FILE_SECTION_MEMO);
        EXPECT_FALSE(tryFromOtherThread(gpstFileTable[3].csMemoIo));
    }
    EXPECT_TRUE(tryFromOtherThread(gpstFileTable[3].csMemoIo));

    // Unknown kinds and entries outside the table name no section.
    SvcEnterFileSection(2, 9);
    SvcLeaveFileSection(2, 9);
    SvcEnterFileSection(1000, FILE_SECTION_TABLE);
    SvcLeaveFileSection(1000, FILE_SECTION_TABLE);

    // Index sections come from the index engine's resolver.
    static plat::CriticalSection csIndex;
    // The section is static, so the lambda can name it without a capture and still convert to a
    // plain function pointer. It knows entry 5 only.
    SvcSetIndexSectionResolver([](std::uint32_t e) { return e == 5 ? &csIndex : nullptr; });
    SvcEnterFileSection(5, FILE_SECTION_INDEX);
    EXPECT_FALSE(tryFromOtherThread(csIndex));
    SvcLeaveFileSection(5, FILE_SECTION_INDEX);
    // The resolver returns null for entry 6, so entering and leaving must do nothing.
    SvcEnterFileSection(6, FILE_SECTION_INDEX);
    SvcLeaveFileSection(6, FILE_SECTION_INDEX);
    // The resolver refers to a section that belongs to this test, so it is taken out before other
    // tests use index sections.
    SvcSetIndexSectionResolver(nullptr);
    TblFreeServerTables();
}

TEST_F(ResourcesTest, ThinFileWrappers)
{
    MakeFile("w.dat", "");
    plat::File f;
    ASSERT_EQ(ResOpenFile(false, 1, false, Path("w.dat").c_str(), &f, nullptr, nullptr), 0u);
    EXPECT_EQ(FileWrite(&f, "abcdef", 6), 6u);
    EXPECT_EQ(FileTell(&f), 6u);
    EXPECT_EQ(FileSeek(&f, 2, plat::kFileBegin), 2u);
    char buf[4] = {};
    EXPECT_EQ(FileRead(&f, buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "cde");
    // The read of 3 bytes from position 2 left the position at 5, and a distance of -1 brings it
    // to 4.
    EXPECT_EQ(FileSeek(&f, std::uint64_t(-1), plat::kFileCurrent), 4u) << "distance taken as signed";
    // A target before the start of the file fails, and ~0 is the error value.
    EXPECT_EQ(FileSeek(&f, std::uint64_t(-100), plat::kFileBegin), ~0ull);

    // Locks bytes 100 to 109, far past the 6 bytes written: a range need not lie inside the file.
    EXPECT_EQ(FileLockRange(&f, 100, 10, 0, 0), 0u);
    // Bytes 105 to 114 share 105 to 109 with the held range.
    EXPECT_NE(FileLockRange(&f, 105, 10, 0, 0), 0u) << "overlap through the same handle";
    EXPECT_NE(FileUnlockRange(&f, 100, 5, 0, 0), 0u) << "unlock must name the held range";
    EXPECT_EQ(FileUnlockRange(&f, 100, 10, 0, 0), 0u);

    FileFlushClose(&f, 0, 0);
    EXPECT_FALSE(f.IsOpen());
    FileFlushClose(&f, 0, 0); // closed already: nothing happens
    // On a closed file the size call reports failure as ~0, whereas the read reports 0 bytes.
    EXPECT_EQ(FileGetSize(&f, 0, 0), ~0ull);
    EXPECT_EQ(FileRead(&f, buf, 1), 0u);
}

TEST_F(ResourcesTest, ReplaceExtension)
{
    // On failure the name must stay as it was, hence the equal in and out texts in the last two
    // rows. Only the last dot counts ("a.b.c" becomes "a.b.x"), and a dot before the last
    // backslash belongs to a folder.
    struct Case {
        const char *in, *ext;
        INTERNAL_ERROR result;
        const char *out;
    } cases[] = {
        {"c:\\dir\\t.dbf", "ntx", 0, "c:\\dir\\t.ntx"},
        {"t.dbf", "cdx", 0, "t.cdx"},
        {"t.", "dbt", 0, "t.dbt"},
        {"a.b.c", "x", 0, "a.b.x"},
        {"noext", "dbf", ErrInternal(9017), "noext"},
        {"c:\\dir.x\\t", "dbf", ErrInternal(9017), "c:\\dir.x\\t"},
    };
    for (const auto &c : cases) {
        char buf[261];
        std::strcpy(buf, c.in);
        EXPECT_EQ(ResReplaceExtension(buf, c.ext), c.result) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    char buf[261];
    // 250 letters, the dot and ten new characters make 261, one more than the 260 bytes even
    // without the terminating zero.
    std::string s = std::string(250, 'a') + ".b";
    std::strcpy(buf, s.c_str());
    EXPECT_EQ(ResReplaceExtension(buf, "0123456789"), ErrInternal(9067)) << "does not fit 260 bytes";
    // The result would have 259 characters and fit with its zero, so this refusal comes from the
    // limit on the part before the extension; the code 9017 instead of 9067 tells the two apart.
    s = std::string(257, 'a') + ".b";
    std::strcpy(buf, s.c_str());
    EXPECT_EQ(ResReplaceExtension(buf, "x"), ErrInternal(9017)) << "name before the extension too long";
}

TEST_F(ResourcesTest, TempNamesAreEightThree)
{
    // The value is written in upper-case hex, right-aligned over "_t-00000", and longer numbers
    // overwrite the prefix from the right: six digits replace the dash, seven the "t" and eight
    // the underscore. The name is thus 12 characters long for each value.
    struct Case {
        std::uint32_t v;
        const char *name;
    } cases[] = {{1, "_t-00001.TMP"},       {0x11, "_t-00011.TMP"},     {0xFFFF, "_t-0FFFF.TMP"},
                 {0x10000, "_t-10000.TMP"}, {0xFFFFF, "_t-FFFFF.TMP"},   {0x100000, "_t100000.TMP"},
                 {0xFFFFFF, "_tFFFFFF.TMP"}, {0x1000000, "_1000000.TMP"}, {0xFFFFFFF, "_FFFFFFF.TMP"},
                 {0x10000000, "10000000.TMP"}, {0xFFFFFFFF, "FFFFFFFF.TMP"}};
    for (const auto &c : cases) {
        char out[13];
        FileFormatTempName(c.v, out);
        EXPECT_STREQ(out, c.name);
        EXPECT_EQ(std::strlen(out), 12u);
    }
    char a[13], b[13];
    ASSERT_EQ(FileMakeTempName(a, sizeof a), 0u);
    ASSERT_EQ(FileMakeTempName(b, sizeof b), 0u);
    // Skipping three characters passes over the "_t-" of a name with up to five digits, and
    // strtoul stops at the dot, so "_t-00011.TMP" reads as 0x11. Two calls in a row must give
    // consecutive numbers.
    EXPECT_EQ(std::strtoul(b + 3, nullptr, 16), std::strtoul(a + 3, nullptr, 16) + 1);
    // One byte short of the 13 needed for the name and its terminating zero.
    char small[12];
    EXPECT_EQ(FileMakeTempName(small, sizeof small), ErrInternal(9067));
}

TEST_F(ResourcesTest, ByteSwaps)
{
    // Evaluated at build time, so the swaps must remain constexpr. The bytes 12 34 become 34 12,
    // and swapping twice gives back the original value.
    static_assert(ResSwap16(0x1234) == 0x3412);
    static_assert(ResSwap32(0x12345678u) == 0x78563412u);
    EXPECT_EQ(ResSwap32(ResSwap32(0xDEADBEEFu)), 0xDEADBEEFu);
}
