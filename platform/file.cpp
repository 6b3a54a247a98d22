/*
 * Implements Windows-style file calls on POSIX descriptors: open, read, write, lock, delete, move,
 * attributes and directory search. CreateFile fills a File with an Impl that owns the descriptor;
 * the later handle calls fetch it through Live, which refuses a closed handle, and report failure
 * as false plus the last error. Share modes are mapped to flock, held from open to close, and
 * DeleteFile and MoveFile probe that same lock before they touch a name. Many calls ask
 * FileFaultCheck first, so a test can make them fail, fall short or end the process. The PowerLoss
 * hooks are told about changes in a fixed order around the real system call, so keep hook and call
 * together.
 */
#include "platform/file.h"

#include "platform/ascii_case.h"
#include "platform/file_faults.h"
#include "platform/lasterror.h"
#include "platform/sync.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace plat {

// State behind an open File. CreateFile builds it privately and hands it over only after every
// step has worked, so a failed open is cleaned up by the destructor alone.
struct File::Impl {
    int fd = -1;
    // The access bits as the caller asked for them. Reads and writes are checked against readable
    // and writable instead, which describe the descriptor really obtained.
    std::uint32_t access = 0;
    bool writable = false;      // descriptor opened with write access
    bool readable = false;
    std::string path;           // as opened, for fault filters and logs
    std::mutex mu;              // guards locks and the fcntl calls on them
    // Atomic because FileChangeStamp reads it without taking mu.
    std::atomic<std::uint64_t> changeStamp{0};   // FileChangeStamp
    struct Range {
        std::uint64_t offset;
        std::uint64_t length;
    };
    // Ranges this handle holds, kept in step with the kernel: added after a lock is granted,
    // erased after it is released.
    std::vector<Range> locks;

    // Also runs for an Impl whose open failed, where fd is still -1.
    ~Impl()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The single doorway by which the free functions here reach the private impl_ of a File.
struct FileAccess {
    static File::Impl *Get(File &f) { return f.impl_.get(); }
    static void Set(File &f, std::unique_ptr<File::Impl> impl) { f.impl_ = std::move(impl); }
};

namespace {

// Shared by all handles, so a stamp value is handed out once in the process and two handles never
// carry the same one.
std::atomic<std::uint64_t> gNextChangeStamp{0};

// Taken before the change is made: a reader that sees the old stamp read
// the file before the change could have reached it.
void NoteChange(File::Impl *impl)
{
    // fetch_add returns the old value, so the first stamp is 1 and 0 stays free to mean "not open"
    // in FileChangeStamp. The release store pairs with the acquire load there.
    impl->changeStamp.store(gNextChangeStamp.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Returns the Impl of an open handle, or null with the last error already set, so callers just
// return false. A default-built, closed or moved-from File has no Impl and ends up here.
File::Impl *Live(File &f)
{
    File::Impl *impl = FileAccess::Get(f);
    if (!impl || impl->fd < 0) {
        SetLastError(kErrInvalidHandle);
        return nullptr;
    }
    return impl;
}

// Returns false so that a caller can write "return Fail(errno)". Pass errno straight after the
// failing call, before another call can overwrite it.
bool Fail(int err)
{
    SetLastErrorFromErrno(err);
    return false;
}

bool FailCode(ErrorCode e)
{
    SetLastError(e);
    return false;
}

// Read-only means that no write bit is set for anyone: 0444 is read-only, 0464 is not, even though
// its owner cannot write.
bool IsReadOnlyMode(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

// Works on the text alone: "a/b" gives "a", "/x" gives "/", "x" gives ".", and "a/b/" gives "a/b"
// because the last slash is what counts.
std::string ParentOf(const std::string &path)
{
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// ENOENT means "file not found" when the folder exists, "path not found"
// when it does not, as the Windows calls tell the two apart.
bool FailNotFound(const std::string &path)
{
    // For "/a/b/c.txt" this looks at "/a/b": a folder there gives "file not found", while nothing
    // there, or something that is not a folder, gives "path not found".
    struct stat st;
    if (::stat(ParentOf(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return FailCode(kErrPathNotFound);
    return FailCode(kErrFileNotFound);
}

bool FailOpen(const std::string &path, int err)
{
    if (err == ENOENT)
        return FailNotFound(path);
    if (err == EEXIST)
        return FailCode(kErrFileExists);
    return Fail(err);
}

// Repeats a flock that a signal interrupted. On failure errno is still that of the last try, and
// callers test it for EWOULDBLOCK.
int FlockRetry(int fd, int op)
{
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Opens path for the share test of DeleteFile and MoveFile: *busy is set
// when some handle (ours or another process's) has the file open with a share
// lock, and the returned descriptor (-1 when the file could not be opened
// for the test) holds LOCK_EX until it is closed, so that no new open slips
// in before the name is changed.
int ShareTestOpen(const std::string &path, bool *busy)
{
    *busy = false;
    // O_NOFOLLOW keeps the test on the name itself rather than a link's target, and O_NONBLOCK
    // keeps the open from waiting if the name has become a FIFO since the caller's lstat.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return -1;
    // CreateFile leaves a shared or exclusive flock on each handle, and LOCK_EX conflicts with
    // both. flock belongs to the open file description, so a handle of this same process conflicts
    // just like a foreign one.
    if (FlockRetry(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        *busy = true;
        ::close(fd);
        return -1;
    }
    return fd;
}

// An injected failure of a call that transfers no bytes: sets the error and
// is true when the call must fail now without doing anything (an exit fault
// lets the call happen and ends the process after it).
bool InjectedFailure(const FaultAction &fault)
{
    // Since every other injected mode returns true here, a caller that gets past this check knows
    // that a set fault.inject can only mean an exit fault.
    if (!fault.inject || fault.mode == FaultMode::kExit)
        return false;
    // Only kError brings its own errno; the short and partial modes have no meaning for a call
    // without bytes and become EIO.
    SetLastErrorFromErrno(fault.mode == FaultMode::kError ? fault.error : EIO);
    return true;
}

// Closes a descriptor at the end of the scope, which also drops the flock held through it. It
// accepts -1 and then does nothing, so the result of ShareTestOpen can be passed in unchecked.
class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor twice, and the second close could hit an unrelated
    // file that had been given the number since.
    FdCloser(const FdCloser &) = delete;
    FdCloser &operator=(const FdCloser &) = delete;

private:
    int fd_;
};

} // namespace

// ---- File --------------------------------------------------------------------

File::File() = default;
File::~File() = default;
File::File(File &&other) noexcept = default;
File &File::operator=(File &&other) noexcept = default;

// A File is open when it has an Impl with a valid descriptor; Close and a move both leave impl_
// null.
bool File::IsOpen() const { return impl_ && impl_->fd >= 0; }
int File::Fd() const { return impl_ ? impl_->fd : -1; }
std::uint32_t File::Access() const { return impl_ ? impl_->access : 0; }

bool File::Close()
{
    if (!IsOpen())
        return FailCode(kErrInvalidHandle);
    // Closing the descriptor releases the flock and every OFD lock of it.
    impl_.reset();
    return true;
}

// Opens or creates a file in a strict order: check the arguments and the existing file, open, take
// the share lock, and only then empty the file. out is filled at the very end, so a failure leaves
// it closed.
bool CreateFile(const std::string &path, std::uint32_t access, std::uint32_t share,
                std::uint32_t disposition, std::uint32_t attributes, File &out)
{
    // Whatever out held is closed first, even if this open then fails. It also releases the old
    // share lock, so reopening the same file through the same File does not conflict with itself.
    out.impl_.reset();
    if (path.empty())
        return FailCode(kErrPathNotFound);
    if (disposition < kCreateNew || disposition > kTruncateExisting)
        return FailCode(kErrInvalidParameter);
    // Emptying an existing file needs a writable descriptor, so kTruncateExisting without write
    // access is refused as a bad parameter.
    bool wantWrite = (access & kGenericWrite) != 0;
    if (disposition == kTruncateExisting && !wantWrite)
        return FailCode(kErrInvalidParameter);

    struct stat st;
    // stat follows links, so the checks below apply to the link's target, as the open does.
    bool existed = ::stat(path.c_str(), &st) == 0;
    if (existed) {
        if (S_ISDIR(st.st_mode))
            return FailCode(kErrAccessDenied);
        if (disposition == kCreateNew)
            return FailCode(kErrFileExists);
        // root may write any file, so the read-only attribute is checked here.
        if (IsReadOnlyMode(st.st_mode) &&
            (wantWrite || disposition == kCreateAlways || disposition == kTruncateExisting))
            return FailCode(kErrAccessDenied);
    } else if (disposition == kOpenExisting || disposition == kTruncateExisting) {
        return FailNotFound(path);
    }

    // O_NONBLOCK keeps a FIFO named by a client from hanging the open; it is
    // cleared again below and means nothing for regular files.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // O_EXCL lets the kernel settle the race when someone creates the file after the stat above;
    // the open then fails with EEXIST, which FailOpen reports as "file exists".
    if (disposition == kCreateNew)
        flags |= O_CREAT | O_EXCL;
    else if (disposition == kCreateAlways || disposition == kOpenAlways)
        flags |= O_CREAT;
    // Never O_TRUNC: the file is emptied only once the share lock is ours.
    mode_t mode = (attributes & kFileAttributeReadOnly) ? 0444 : 0666;

    // An injected open failure changes nothing; an exit fault ends the
    // process after the open (the file may have been created).
    const FaultAction fault = FileFaultCheck(FileCall::kOpen, path);
    // Returns before the open, so an injected failure cannot leave a new file behind.
    if (InjectedFailure(fault))
        return false;

    auto impl = std::make_unique<File::Impl>();
    impl->access = access;
    impl->path = path;
    if (wantWrite) {
        // Opened for reading too, even if only writing was asked. The mode applies to later opens,
        // so a file created here as 0444 is still writable through this descriptor.
        impl->fd = ::open(path.c_str(), flags | O_RDWR, mode);
        if (impl->fd >= 0) {
            impl->readable = impl->writable = true;
        } else if (errno == EACCES && !(access & kGenericRead)) {
            // The file permits writing but not reading. That is enough for a caller who did not
            // ask to read, and readable stays false so that ReadFully refuses.
            impl->fd = ::open(path.c_str(), flags | O_WRONLY, mode);
            impl->writable = impl->fd >= 0;
        }
    } else {
        impl->fd = ::open(path.c_str(), flags | O_RDONLY, mode);
        impl->readable = impl->fd >= 0;
    }
    if (impl->fd < 0)
        return FailOpen(path, errno);

    // The descriptor is examined again because the name may have come to mean something else since
    // the stat. From here on, a return destroys impl and closes the descriptor.
    struct stat fst;
    if (::fstat(impl->fd, &fst) != 0)
        return Fail(errno);
    if (S_ISDIR(fst.st_mode) || S_ISFIFO(fst.st_mode) || S_ISSOCK(fst.st_mode))
        return FailCode(kErrAccessDenied);
    // Reads and writes on the handle should block as usual, so only this one flag is taken out and
    // the others are kept.
    int fl = ::fcntl(impl->fd, F_GETFL);
    if (fl < 0 || ::fcntl(impl->fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
        return Fail(errno);

    // Maps share modes to a lock. Sharing neither read nor write is exclusive, and so is writing
    // without sharing write: write access with kFileShareRead takes LOCK_EX, read access with
    // kFileShareRead takes LOCK_SH. With both share bits given the lock is shared for readers and
    // writers alike.
    bool exclusive = (share & (kFileShareRead | kFileShareWrite)) == 0 ||
                     (!(share & kFileShareWrite) && wantWrite);
    // LOCK_NB makes a conflict fail at once as a sharing violation instead of waiting for the
    // other handle to close.
    if (FlockRetry(impl->fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return FailCode(kErrSharingViolation);
        return Fail(errno);
    }

    // Done under the lock, so an opener that loses the share test never empties a file in use. A
    // file that is already empty is left alone.
    if (existed && (disposition == kCreateAlways || disposition == kTruncateExisting) && fst.st_size != 0) {
        // The hook must run while the old contents are still there, hence before ftruncate.
        PowerLossBeforeResize(impl->path, impl->fd, 0);
        if (::ftruncate(impl->fd, 0) != 0)
            return Fail(errno);
    }

    if (fault.inject)
        FileFaultExit();
    NoteChange(impl.get());   // a new handle never repeats an old handle's stamp
    FileAccess::Set(out, std::move(impl));
    // Success also sets the last error: a caller of kCreateAlways or kOpenAlways learns from
    // kErrAlreadyExists that the file was there before.
    SetLastError(existed && (disposition == kCreateAlways || disposition == kOpenAlways) ? kErrAlreadyExists
                                                                                          : kErrSuccess);
    return true;
}

// ---- I/O ---------------------------------------------------------------------

namespace {

// The read loop of ReadFile and ReadFileAt: at *offset, or at the file
// position when offset is null; stops early only at the end of the file.
bool ReadFully(File &f, void *buffer, std::uint32_t length, const std::uint64_t *offset, std::uint32_t *done)
{
    // Zeroed first, so the early failures below report no bytes.
    if (done)
        *done = 0;
    File::Impl *impl = Live(f);
    if (!impl)
        return false;
    if (!impl->readable)
        return FailCode(kErrAccessDenied);
    // Subtracting from the maximum avoids the overflow that offset + length could cause, and keeps
    // every off_t cast in the loop in range.
    if (offset && *offset > std::uint64_t(std::numeric_limits<off_t>::max()) - length)
        return FailCode(kErrInvalidParameter);
    const FaultAction fault = FileFaultCheck(FileCall::kRead, impl->path);
    // A partial read has no counterpart in a real read, so it is reported as an I/O error with
    // nothing read.
    if (fault.inject && (fault.mode == FaultMode::kError || fault.mode == FaultMode::kPartial))
        return Fail(fault.mode == FaultMode::kError ? fault.error : EIO);
    // A short read still succeeds: of 100 bytes asked at most 50 arrive, and the caller has to
    // notice it from *done.
    if (fault.inject && fault.mode == FaultMode::kShort)
        length /= 2;
    auto *p = static_cast<std::uint8_t *>(buffer);
    std::uint32_t got = 0;
    while (got < length) {
        // pread leaves the file position alone, so positioned reads do not disturb ReadFile; read
        // advances it.
        ssize_t n = offset ? ::pread(impl->fd, p + got, length - got, off_t(*offset + got))
                           : ::read(impl->fd, p + got, length - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Bytes that arrived before the error are still counted for the caller.
            if (done)
                *done = got;
            return Fail(errno);
        }
        // End of file is not an error here: the call returns true with a smaller count.
        // ReadFileAtExact turns that into a failure.
        if (n == 0)
            break;
        got += std::uint32_t(n);
    }
    if (done)
        *done = got;
    if (fault.inject && fault.mode == FaultMode::kExit)
        FileFaultExit();
    return true;
}

// The write loop of WriteFile and WriteFileAt, placed as ReadFully places reads;
// a write that makes no progress is a full disk.
bool WriteFully(File &f, const void *buffer, std::uint32_t length, const std::uint64_t *offset,
                std::uint32_t *done)
{
    if (done)
        *done = 0;
    File::Impl *impl = Live(f);
    if (!impl)
        return false;
    if (!impl->writable)
        return FailCode(kErrAccessDenied);
    if (offset && *offset > std::uint64_t(std::numeric_limits<off_t>::max()) - length)
        return FailCode(kErrInvalidParameter);
    const FaultAction fault = FileFaultCheck(FileCall::kWrite, impl->path);
    if (fault.inject && fault.mode == FaultMode::kError)
        return Fail(fault.error);
    // Keeps the full request, because the faults below shrink length and the end of the function
    // must still tell whether something was cut off.
    const std::uint32_t asked = length;
    if (fault.inject && fault.mode == FaultMode::kShort)
        length /= 2;
    // Example: 100 bytes asked with keep 40 writes 40, sets *done to 40 and then fails with
    // ENOSPC. With keep at 100 or more nothing is cut and the write succeeds.
    if (fault.inject && fault.mode == FaultMode::kPartial)
        length = std::min(length, fault.keep);
    // Comes before the first byte is written, so the stamp moves even when the write then fails; a
    // reader may reload needlessly but does not miss a change.
    NoteChange(impl);
    {
        std::uint64_t at = offset ? *offset : 0;
        if (!offset) {
            // The hook needs an absolute position, so a write at the file position asks for it
            // first. Something that cannot seek is reported as position 0.
            const off_t pos = ::lseek(impl->fd, 0, SEEK_CUR);
            at = pos < 0 ? 0 : std::uint64_t(pos);
        }
        PowerLossBeforeWrite(impl->path, impl->fd, at, length);
    }
    const auto *p = static_cast<const std::uint8_t *>(buffer);
    std::uint32_t put = 0;
    while (put < length) {
        ssize_t n = offset ? ::pwrite(impl->fd, p + put, length - put, off_t(*offset + put))
                           : ::write(impl->fd, p + put, length - put);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (done)
                *done = put;
            return Fail(errno);
        }
        if (n == 0) {
            if (done)
                *done = put;
            return FailCode(kErrDiskFull);
        }
        put += std::uint32_t(n);
    }
    if (done)
        *done = put;
    // The kept bytes are already in the file at this point, as when a real disk fills up halfway.
    if (fault.inject && fault.mode == FaultMode::kPartial && put < asked)
        return Fail(ENOSPC);
    if (fault.inject && fault.mode == FaultMode::kExit)
        FileFaultExit();
    return true;
}

} // namespace

bool ReadFileAt(File &f, void *buffer, std::uint32_t length, std::uint64_t offset, std::uint32_t *done)
{
    return ReadFully(f, buffer, length, &offset, done);
}

bool WriteFileAt(File &f, const void *buffer, std::uint32_t length, std::uint64_t offset, std::uint32_t *done)
{
    return WriteFully(f, buffer, length, &offset, done);
}

bool ReadFile(File &f, void *buffer, std::uint32_t length, std::uint32_t *done)
{
    return ReadFully(f, buffer, length, nullptr, done);
}

bool WriteFile(File &f, const void *buffer, std::uint32_t length, std::uint32_t *done)
{
    return WriteFully(f, buffer, length, nullptr, done);
}

// Moves the position used by ReadFile, WriteFile and SetEndOfFile. A position past the end is
// accepted and does not make the file longer.
bool SetFilePointer(File &f, std::int64_t distance, std::uint32_t method, std::uint64_t *newPosition)
{
    File::Impl *impl = Live(f);
    if (!impl)
        return false;
    int whence;
    switch (method) {
    case kFileBegin: whence = SEEK_SET; break;
    case kFileCurrent: whence = SEEK_CUR; break;
    case kFileEnd: whence = SEEK_END; break;
    default: return FailCode(kErrInvalidParameter);
    }
    if (method == kFileBegin && distance < 0)
        return FailCode(kErrNegativeSeek);
    off_t pos = ::lseek(impl->fd, off_t(distance), whence);
    // lseek answers EINVAL when the result would be negative: from position 10, a distance of -20
    // with kFileCurrent gives kErrNegativeSeek.
    if (pos < 0)
        return FailCode(errno == EINVAL ? kErrNegativeSeek : ErrorFromErrno(errno));
    if (newPosition)
        *newPosition = std::uint64_t(pos);
    return true;
}

bool GetFileSize(File &f, std::uint64_t *size)
{
    File::Impl *impl = Live(f);
    if (!impl)
        return false;
    const FaultAction fault = FileFaultCheck(FileCall::kSize, impl->path);
    if (InjectedFailure(fault))
        return false;
    struct stat st;
    if (::fstat(impl->fd, &st) != 0)
        return Fail(errno);
    if (size)
        *size = std::uint64_t(st.st_size);
    if (fault.inject)
        FileFaultExit();
    return true;
}

// Cuts or extends the file to size without moving the file position; an extension reads back as
// zeros.
bool SetEndOfFileAt(File &f, std::uint64_t size)
{
    File::Impl *impl = Live(f);
    if (!impl)
        return false;
    if (!impl->writable)
        return FailCode(kErrAccessDenied);
    if (size > std::uint64_t(std::numeric_limits<off_t>::max()))
        return FailCode(kErrInvalidParameter);
    const FaultAction fault = FileFaultCheck(FileCall::kTruncate, impl->path);
    if (InjectedFailure(fault))
        return false;
    // Stamp, hook, then ftruncate: both must come while the old size is still in place.
    NoteChange(impl);
    PowerLossBeforeResize(impl->path, impl->fd, size);
    if (::ftruncate(impl->fd, off_t(size)) != 0)
        return Fail(errno);
    if (fault.inject)
        FileFaultExit();
    return true;
}

// Takes the current position as the new size and leaves the write check, the fault check and the
// stamp to SetEndOfFileAt.
bool SetEndOfFile(File &f)
{
    File::Impl *impl = Live(f);
    if (!impl)
        return false;
    off_t pos = ::lseek(impl->fd, 0, SEEK_CUR);
    if (pos < 0)
        return Fail(errno);
    return SetEndOfFileAt(f, std::uint64_t(pos));
}

bool FlushFileBuffers(File &f)
{
    File::Impl *impl = Live(f);
    if (!impl)
        return false;
    const FaultAction fault = FileFaultCheck(FileCall::kFlush, impl->path);
    if (InjectedFailure(fault))
        return false;
    // fdatasync writes the data and the metadata needed to read it back, such as the size, but may
    // leave out timestamps.
    if (::fdatasync(impl->fd) != 0)
        return Fail(errno);
    // Reported only after the sync has succeeded; earlier, the hook would count data as durable
    // that is not.
    PowerLossFlushed(impl->path);
    if (fault.inject)
        FileFaultExit();
    return true;
}

// Makes name changes in a folder durable. Syncing a file does not secure its directory entry, so a
// create, rename or delete needs this as well. An empty path means the current folder.
bool SyncDirectory(const std::string &path)
{
    const FaultAction fault = FileFaultCheck(FileCall::kDirSync, path);
    if (InjectedFailure(fault))
        return false;
    const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? FailCode(kErrPathNotFound) : Fail(errno);
    FdCloser hold(fd);
    // EINVAL comes from file systems that cannot sync a directory, and it is accepted as success.
    if (::fsync(fd) != 0 && errno != EINVAL)
        return Fail(errno);
    PowerLossFolderSynced(path.empty() ? "." : path);
    if (fault.inject)
        FileFaultExit();
    return true;
}

bool SyncDirectoryOf(const std::string &path) { return SyncDirectory(ParentOf(path)); }

bool CloseHandle(File &f) { return f.Close(); }

// ---- byte-range locks --------------------------------------------------------

namespace {

// One non-blocking F_OFD_SETLK of type on [start, start + length).
int OfdSetLock(int fd, short type, std::uint64_t start, std::uint64_t length)
{
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(start);
    fl.l_len = off_t(length);
    // Open-file-description locks require l_pid to be 0; fcntl rejects other values with EINVAL.
    fl.l_pid = 0;
    int rc;
    do {
        rc = ::fcntl(fd, F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

} // namespace

// Takes a byte range without waiting. The list catches overlaps within this handle, the kernel
// those with other handles and processes.
bool LockFile(File &f, std::uint32_t offset, std::uint32_t length)
{
    File::Impl *impl = Live(f);
    if (!impl)
        return false;
    // A zero length would lock up to the end of the file for fcntl.
    if (length == 0)
        return FailCode(kErrInvalidParameter);
    // The sum is made in 64 bits, so offset 0xFFFFFFFF with length 1 ends at 0x100000000 instead
    // of wrapping to 0.
    std::uint64_t start = offset, end = start + length;
    std::lock_guard<std::mutex> guard(impl->mu);
    // The kernel sees no conflict between locks of one open file description and would grant the
    // overlap, so it is refused here. Ranges are half open: [0, 10) and [10, 20) touch but do not
    // clash.
    for (const auto &r : impl->locks) {
        if (start < r.offset + r.length && r.offset < end)
            return FailCode(kErrLockViolation);
    }
    // A write lock needs a writable descriptor, so a read-only handle takes a read lock, which can
    // coexist with the read locks of other handles.
    if (OfdSetLock(impl->fd, impl->writable ? F_WRLCK : F_RDLCK, start, length) != 0) {
        if (errno == EAGAIN || errno == EACCES)
            return FailCode(kErrLockViolation);
        return Fail(errno);
    }
    impl->locks.push_back({start, length});
    return true;
}

bool UnlockFile(File &f, std::uint32_t offset, std::uint32_t length)
{
    File::Impl *impl = Live(f);
    if (!impl)
        return false;
    std::lock_guard<std::mutex> guard(impl->mu);
    for (auto it = impl->locks.begin(); it != impl->locks.end(); ++it) {
        // Only an exact match of a locked range is released; part of a range, or two ranges
        // joined, gives kErrNotLocked.
        if (it->offset != offset || it->length != length)
            continue;
        // The kernel lock goes first, so if that fails the list still shows the range as held.
        if (OfdSetLock(impl->fd, F_UNLCK, offset, length) != 0)
            return Fail(errno);
        impl->locks.erase(it);
        return true;
    }
    return FailCode(kErrNotLocked);
}

// ---- names -------------------------------------------------------------------

bool DeleteFile(const std::string &path)
{
    struct stat st;
    if (path.empty())
        return FailCode(kErrPathNotFound);
    // lstat, because unlink removes a link itself and not its target.
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? FailNotFound(path) : Fail(errno);
    if (S_ISDIR(st.st_mode))
        return FailCode(kErrAccessDenied);
    // unlink asks for write permission on the folder and not on the file, so the read-only
    // attribute has to be enforced here.
    if (S_ISREG(st.st_mode)) {
        if (IsReadOnlyMode(st.st_mode))
            return FailCode(kErrAccessDenied);
    }
    bool busy = false;
    // Lives until the function returns, so the exclusive lock is still held during unlink. Other
    // kinds of file are not opened at all and pass as not busy.
    FdCloser hold(S_ISREG(st.st_mode) ? ShareTestOpen(path, &busy) : -1);
    if (busy)
        return FailCode(kErrSharingViolation);
    const FaultAction fault = FileFaultCheck(FileCall::kDelete, path);
    if (InjectedFailure(fault))
        return false;
    if (::unlink(path.c_str()) != 0)
        return Fail(errno);
    if (fault.inject)
        FileFaultExit();
    return true;
}

namespace {

// The move itself, without fault and power-loss hooks, so that its many returns need not each
// report to them.
bool MoveFileUnhooked(const std::string &from, const std::string &to, bool replaceExisting)
{
    struct stat st;
    if (from.empty() || to.empty())
        return FailCode(kErrPathNotFound);
    if (::lstat(from.c_str(), &st) != 0)
        return errno == ENOENT ? FailNotFound(from) : Fail(errno);
    bool busy = false;
    // Held across the rename, so CreateFile cannot open the source while its name changes.
    FdCloser holdFrom(S_ISREG(st.st_mode) ? ShareTestOpen(from, &busy) : -1);
    if (busy)
        return FailCode(kErrSharingViolation);
    struct stat tst;
    bool targetExists = ::lstat(to.c_str(), &tst) == 0;
    if (targetExists && !replaceExisting)
        return FailCode(kErrAlreadyExists);
    // With replacement allowed, the target gets the same checks as a file about to be deleted,
    // since rename drops it.
    if (targetExists) {
        if (S_ISDIR(tst.st_mode) || (S_ISREG(tst.st_mode) && IsReadOnlyMode(tst.st_mode)))
            return FailCode(kErrAccessDenied);
        FdCloser holdTo(S_ISREG(tst.st_mode) ? ShareTestOpen(to, &busy) : -1);
        if (busy)
            return FailCode(kErrSharingViolation);
        // rename swaps the target in one step, so other processes see the old file or the new one,
        // never a missing name.
        if (::rename(from.c_str(), to.c_str()) != 0)
            return errno == ENOENT ? FailNotFound(to) : Fail(errno);
        return true;
    }
    // RENAME_NOREPLACE makes the kernel refuse a target created after the lstat above, which a
    // plain rename would silently overwrite.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST)
            return FailCode(kErrAlreadyExists);
        if (errno != EINVAL && errno != ENOSYS)
            return errno == ENOENT ? FailNotFound(to) : Fail(errno);
        // A file system without RENAME_NOREPLACE: the lstat above was the test.
        if (::rename(from.c_str(), to.c_str()) != 0)
            return errno == ENOENT ? FailNotFound(to) : Fail(errno);
    }
    return true;
}

} // namespace

bool MoveFile(const std::string &from, const std::string &to, bool replaceExisting)
{
    const FaultAction fault = FileFaultCheck(FileCall::kRename, from, &to);
    if (InjectedFailure(fault))
        return false;
    // The two hooks form a pair around the move. PowerLossRenamed is also called after a failure,
    // with ok false, so what the first one began is brought to an end.
    PowerLossBeforeRename(from, to);
    const bool ok = MoveFileUnhooked(from, to, replaceExisting);
    PowerLossRenamed(from, to, ok);
    if (ok && fault.inject)
        FileFaultExit();
    return ok;
}

bool IsRegularFile(const std::string &path)
{
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool GetFileModifiedTime(const std::string &path, std::int64_t *seconds, std::int64_t *nanoseconds)
{
    struct stat st;
    // The empty path is tested before errno, because no stat ran for it and errno would be left
    // over from something else.
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return path.empty() || errno == ENOENT ? FailNotFound(path) : Fail(errno);
    *seconds = std::int64_t(st.st_mtim.tv_sec);
    *nanoseconds = std::int64_t(st.st_mtim.tv_nsec);
    return true;
}

namespace {

// fstat of an open handle; false (last error set) when it fails.
bool StatOpen(File &f, struct stat *st)
{
    File::Impl *impl = Live(f);
    if (!impl)
        return false;
    if (::fstat(impl->fd, st) != 0)
        return Fail(errno);
    return true;
}

} // namespace

// A reader keeps the stamp from before its read and compares later: an equal value means no write
// or resize went through this handle since. Changes made through other handles do not show. A
// handle that is not open gives 0.
std::uint64_t FileChangeStamp(File &f)
{
    const File::Impl *impl = FileAccess::Get(f);
    return impl && impl->fd >= 0 ? impl->changeStamp.load(std::memory_order_acquire) : 0;
}

// Device and inode together identify a file, so comparing them with GetPathIdentity tells whether
// a path still leads to the file this handle has open. Either output may be null.
bool GetFileIdentity(File &f, std::uint64_t *device, std::uint64_t *inode)
{
    struct stat st;
    if (!StatOpen(f, &st))
        return false;
    if (device)
        *device = std::uint64_t(st.st_dev);
    if (inode)
        *inode = std::uint64_t(st.st_ino);
    return true;
}

// Counts the names of the open file; 0 means it has been deleted while the handle keeps it alive.
// links must not be null.
bool GetFileLinkCount(File &f, std::uint64_t *links)
{
    struct stat st;
    if (!StatOpen(f, &st))
        return false;
    *links = std::uint64_t(st.st_nlink);
    return true;
}

bool GetPathIdentity(const std::string &path, std::uint64_t *device, std::uint64_t *inode)
{
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return path.empty() || errno == ENOENT ? FailNotFound(path) : Fail(errno);
    if (device)
        *device = std::uint64_t(st.st_dev);
    if (inode)
        *inode = std::uint64_t(st.st_ino);
    return true;
}

bool GetPathStatus(const std::string &path, PathStatus *out)
{
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return path.empty() || errno == ENOENT ? FailNotFound(path) : Fail(errno);
    out->directory = S_ISDIR(st.st_mode);
    out->regular = S_ISREG(st.st_mode);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, which
    // the two flags above report.
    out->mode = std::uint32_t(st.st_mode & 07777);
    out->owner = std::uint32_t(st.st_uid);
    out->device = std::uint64_t(st.st_dev);
    out->inode = std::uint64_t(st.st_ino);
    return true;
}

bool SetPathMode(const std::string &path, std::uint32_t mode)
{
    if (::chmod(path.c_str(), mode_t(mode)) != 0)
        return Fail(errno);
    return true;
}

// Works on the descriptor, so it reaches the open file even if its name has since been moved.
bool SetFileOwnerOnly(File &f)
{
    File::Impl *impl = Live(f);
    if (!impl)
        return false;
    if (::fchmod(impl->fd, 0600) != 0)
        return Fail(errno);
    return true;
}

// The return value tells whether the check worked, *readable what it found: mode 0600 gives false,
// 0640 gives true through the group bit.
bool IsFileReadableByOthers(File &f, bool *readable)
{
    *readable = false;
    File::Impl *impl = Live(f);
    if (!impl)
        return false;
    struct ::stat st {};
    if (::fstat(impl->fd, &st) != 0)
        return Fail(errno);
    *readable = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    return true;
}

// The reference points into the handle's Impl and dies when the handle is closed; copy the string
// to keep it longer. Without an Impl it refers to an empty static string.
const std::string &FilePath(const File &f)
{
    static const std::string kNone;
    const File::Impl *impl = FileAccess::Get(const_cast<File &>(f));
    return impl ? impl->path : kNone;
}

std::uint32_t GetFileAttributes(const std::string &path)
{
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        // FailNotFound is called for the error it sets; its false result is of no use here.
        if (path.empty() || errno == ENOENT)
            FailNotFound(path);
        else
            SetLastErrorFromErrno(errno);
        return kInvalidFileAttributes;
    }
    if (S_ISDIR(st.st_mode))
        return kFileAttributeDirectory;
    return IsReadOnlyMode(st.st_mode) ? kFileAttributeReadOnly : kFileAttributeNormal;
}

// Turns the read-only attribute into permission bits. Setting it makes 0664 into 0444; clearing it
// then gives 0644, as only the owner gets write access back. A file that already has some write
// bit keeps its mode.
bool SetFileAttributes(const std::string &path, std::uint32_t attributes)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? FailNotFound(path) : Fail(errno);
    // Folders have no read-only state here: the request is accepted and changes nothing.
    if (S_ISDIR(st.st_mode))
        return true;
    mode_t mode = st.st_mode & 07777;
    if (attributes & kFileAttributeReadOnly)
        mode &= ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH);
    else if (IsReadOnlyMode(mode))
        mode |= S_IWUSR;
    if (::chmod(path.c_str(), mode) != 0)
        return Fail(errno);
    return true;
}

bool CreateDirectory(const std::string &path)
{
    if (path.empty())
        return FailCode(kErrPathNotFound);
    if (::mkdir(path.c_str(), 0777) != 0) {
        // mkdir reports EEXIST for anything that bears the name, also a regular file.
        if (errno == EEXIST)
            return FailCode(kErrAlreadyExists);
        if (errno == ENOENT || errno == ENOTDIR)
            return FailCode(kErrPathNotFound);
        return Fail(errno);
    }
    return true;
}

bool RemoveDirectory(const std::string &path)
{
    if (::rmdir(path.c_str()) != 0) {
        if (errno == ENOENT)
            return FailNotFound(path);
        if (errno == ENOTDIR)
            return FailCode(kErrInvalidName);
        return Fail(errno);
    }
    return true;
}

// ---- directory search --------------------------------------------------------

bool FileMatchPattern(const char *pattern, const char *name)
{
    // "*.*" matches every name, also those without a dot.
    if (std::strcmp(pattern, "*.*") == 0)
        return true;
    // Greedy match with a single point of return. When a comparison fails, the latest "*" takes in
    // one more character and the match resumes behind it; earlier stars need no second try.
    // Example: "a*b" on "aXbYb" first pairs b with the middle b, finds Y left over, lets the star
    // grow to "XbY" and then matches the last b.
    const char *p = pattern, *n = name;
    const char *starP = nullptr, *starN = nullptr;
    while (*n) {
        if (*p == '*') {
            starP = p++;
            starN = n;
        } else if (*p == '?' || (*p && FoldAscii(*p) == FoldAscii(*n))) {
            ++p;
            ++n;
        } else if (starP) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // The name is used up, so only stars, which also match nothing, may remain in the pattern.
    while (*p == '*')
        ++p;
    return *p == 0;
}

// An open search: the directory stream and the mask its names are tested against. Destroying it
// closes the stream.
struct FindHandle::Impl {
    DIR *dir = nullptr;
    std::string pattern;
    ~Impl()
    {
        if (dir)
            ::closedir(dir);
    }
};

FindHandle::FindHandle() = default;
FindHandle::~FindHandle() = default;
FindHandle::FindHandle(FindHandle &&other) noexcept = default;
FindHandle &FindHandle::operator=(FindHandle &&other) noexcept = default;
bool FindHandle::IsOpen() const { return impl_ != nullptr; }
void FindHandle::Close() { impl_.reset(); }

namespace {

bool FindNextIn(FindHandle::Impl &impl, FindData &out)
{
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end,
        // so errno must be cleared before each call.
        errno = 0;
        struct dirent *e = ::readdir(impl.dir);
        if (!e) {
            if (errno != 0)
                return Fail(errno);
            return FailCode(kErrNoMoreFiles);
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        if (!FileMatchPattern(impl.pattern.c_str(), e->d_name))
            continue;
        out = FindData{};
        out.name = e->d_name;
        struct stat st;
        // Follows a link first, so a link to a folder shows as a folder; a link whose target is
        // gone is described by itself. If both fail, as when the entry has just vanished, the name
        // is still returned as a normal file.
        if (::fstatat(::dirfd(impl.dir), e->d_name, &st, 0) == 0 ||
            ::fstatat(::dirfd(impl.dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode))
                out.attributes = kFileAttributeDirectory;
            else
                out.attributes = IsReadOnlyMode(st.st_mode) ? kFileAttributeReadOnly : kFileAttributeNormal;
            out.size = S_ISDIR(st.st_mode) ? 0 : std::uint64_t(st.st_size);
            out.mtime = std::int64_t(st.st_mtime);
        } else {
            out.attributes = kFileAttributeNormal;
        }
        return true;
    }
}

} // namespace

bool FindFirstFile(const std::string &pattern, FindHandle &out, FindData &first)
{
    out.impl_.reset();
    std::size_t slash = pattern.find_last_of('/');
    std::string dir = ParentOf(pattern);
    std::string mask = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    if (mask.empty())
        return FailCode(kErrFileNotFound);
    auto impl = std::make_unique<FindHandle::Impl>();
    impl->pattern = mask;
    impl->dir = ::opendir(dir.c_str());
    if (!impl->dir) {
        if (errno == ENOENT || errno == ENOTDIR)
            return FailCode(kErrPathNotFound);
        return Fail(errno);
    }
    if (!FindNextIn(*impl, first)) {
        // An end without a single match means "file not found" to the caller; "no more files" is
        // kept for FindNextFile.
        if (GetLastError() == kErrNoMoreFiles)
            SetLastError(kErrFileNotFound);
        return false;
    }
    out.impl_ = std::move(impl);
    SetLastError(kErrSuccess);
    return true;
}

bool FindNextFile(FindHandle &h, FindData &next)
{
    if (!h.impl_)
        return FailCode(kErrInvalidHandle);
    return FindNextIn(*h.impl_, next);
}

void FindClose(FindHandle &h) { h.Close(); }

namespace {
// The exact helpers: all of length or false, a short transfer named by
// shortError, inside the section when one is given.
template <class TRANSFER>
bool TransferExact(std::uint32_t length, CriticalSection *section, ErrorCode shortError, TRANSFER transfer)
{
    // Nothing to transfer succeeds at once, without entering the section or looking at the handle.
    if (length == 0)
        return true;
    std::uint32_t done = 0;
    bool ok = false;
    {
        // Optional, so the section is entered only if one is given. It spans the whole transfer
        // and is left at the end of this block, before the count is judged.
        std::optional<CsGuard> g;
        if (section)
            g.emplace(*section);
        ok = transfer(&done);
    }
    if (ok && done != length)
        return FailCode(shortError);
    return ok;
}
} // namespace

// Reading 100 bytes at offset 950 of a 1000-byte file gets 50 and fails with kErrHandleEof; those
// 50 bytes are in the buffer all the same.
bool ReadFileAtExact(File &f, void *buffer, std::uint32_t length, std::uint64_t offset, CriticalSection *section)
{
    return TransferExact(length, section, kErrHandleEof,
                         [&](std::uint32_t *done) { return ReadFileAt(f, buffer, length, offset, done); });
}

bool WriteFileAtExact(File &f, const void *buffer, std::uint32_t length, std::uint64_t offset,
                      CriticalSection *section)
{
    return TransferExact(length, section, kErrDiskFull,
                         [&](std::uint32_t *done) { return WriteFileAt(f, buffer, length, offset, done); });
}

} // namespace plat
