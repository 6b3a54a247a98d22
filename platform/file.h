// Files with the open, share and byte-range lock behaviour that the server
// code was written against: creation dispositions, share modes that refuse a
// conflicting open, positioned reads and writes with 64-bit offsets, and
// per-handle byte-range locks that neither merge nor split.
//
// Share modes are kept with flock() so that other xBase programs on this
// machine, which take flock(LOCK_SH|LOCK_NB) for a shared open and
// flock(LOCK_EX|LOCK_NB) for an exclusive one, see our opens and we see
// theirs. flock() locks belong to the open file description, so two opens in
// one process conflict just as two handles do. The mapping of a share mode:
//   - no sharing at all (share 0)                          -> LOCK_EX
//   - read sharing only, opened with write access          -> LOCK_EX
//     (nobody else may write while we do; refusing other readers as well is
//     the stricter side, which keeps a deny-write writer safe)
//   - read sharing only, read access only                  -> LOCK_SH
//     (several such readers coexist; a later shared writer from a program
//     that only knows flock is not refused)
//   - any mode that shares writing                         -> LOCK_SH
// kFileShareDelete is accepted and ignored: an open file can be neither
// deleted nor renamed (DeleteFile, MoveFile). A conflict fails with
// kErrSharingViolation (32). Opens never retry here; retrying is the
// caller's policy. FIFOs and sockets are refused (kErrAccessDenied) rather
// than waited on.
//
// Byte-range locks are F_OFD_SETLK write locks (read locks on a handle
// without write access), which conflict both ways with the plain POSIX
// fcntl locks other programs take at the same offsets. Each handle keeps the
// list of ranges it holds, so an overlapping second lock through the same
// handle fails and an unlock must name a held range exactly.
//
// Functions return true on success; on failure they return false (or the
// stated failure value) and set the last error (platform/lasterror.h).
//
// Every call that reads or changes a file or a folder's names is hooked for
// fault injection and counting in test builds (platform/file_faults.h).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace plat {

class CriticalSection;

// Access rights.
inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;

// Share modes.
inline constexpr std::uint32_t kFileShareRead = 0x1;
inline constexpr std::uint32_t kFileShareWrite = 0x2;
inline constexpr std::uint32_t kFileShareDelete = 0x4;

// Creation dispositions.
inline constexpr std::uint32_t kCreateNew = 1;
inline constexpr std::uint32_t kCreateAlways = 2;
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kOpenAlways = 4;
inline constexpr std::uint32_t kTruncateExisting = 5;

// File attributes.
inline constexpr std::uint32_t kFileAttributeReadOnly = 0x01;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeNormal = 0x80;
inline constexpr std::uint32_t kInvalidFileAttributes = 0xFFFFFFFFu;

// Move methods of SetFilePointer.
inline constexpr std::uint32_t kFileBegin = 0;
inline constexpr std::uint32_t kFileCurrent = 1;
inline constexpr std::uint32_t kFileEnd = 2;

// An open file. Closes itself when destroyed; movable, not copyable.
// One handle may be used from several threads: its lock list is guarded.
class File {
public:
    File();
    ~File();
    File(File &&other) noexcept;
    File &operator=(File &&other) noexcept;
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    bool IsOpen() const;
    // The descriptor, -1 when closed (for poll/inotify style uses only:
    // locks and share state must go through this class).
    int Fd() const;
    std::uint32_t Access() const;
    // Closes the file; releases its share lock and every byte-range lock.
    // Closing a closed handle fails with kErrInvalidHandle.
    bool Close();

    struct Impl;

private:
    friend bool CreateFile(const std::string &, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, File &);
    friend struct FileAccess;
    std::unique_ptr<Impl> impl_;
};

// Opens or creates a file. Disposition kCreateAlways and kTruncateExisting
// take the share lock before the file is emptied, so a create over a file
// that is open elsewhere fails and leaves it whole. On success with
// kCreateAlways or kOpenAlways over an existing file the last error is
// kErrAlreadyExists, otherwise 0. A read-only file (attribute) refuses write
// access with kErrAccessDenied, as does a folder. attributes may hold
// kFileAttributeReadOnly for a file that is created.
bool CreateFile(const std::string &path, std::uint32_t access, std::uint32_t share,
                std::uint32_t disposition, std::uint32_t attributes, File &out);

// Positioned I/O; the file pointer is not used or moved. *done receives the
// bytes transferred (a read stops short only at the end of the file).
bool ReadFileAt(File &f, void *buffer, std::uint32_t length, std::uint64_t offset, std::uint32_t *done);
bool WriteFileAt(File &f, const void *buffer, std::uint32_t length, std::uint64_t offset, std::uint32_t *done);
// The same for callers that need all of it: true only when every byte of
// length was transferred. A short read (the end of the file) sets
// kErrHandleEof, a short write kErrDiskFull, so that the caller's one log
// record says why. Length 0 is done at once, without a call. With a section,
// the transfer runs inside it: handles shared by threads that also move
// the file's size or cache under that section.
bool ReadFileAtExact(File &f, void *buffer, std::uint32_t length, std::uint64_t offset,
                     CriticalSection *section = nullptr);
bool WriteFileAtExact(File &f, const void *buffer, std::uint32_t length, std::uint64_t offset,
                      CriticalSection *section = nullptr);
// Sequential I/O at the file pointer, which then moves on.
bool ReadFile(File &f, void *buffer, std::uint32_t length, std::uint32_t *done);
bool WriteFile(File &f, const void *buffer, std::uint32_t length, std::uint32_t *done);
// Moves the file pointer; *newPosition (may be null) receives it. A
// position before the start fails with kErrNegativeSeek.
bool SetFilePointer(File &f, std::int64_t distance, std::uint32_t method, std::uint64_t *newPosition);
bool GetFileSize(File &f, std::uint64_t *size);
// Cuts or extends the file at the file pointer.
bool SetEndOfFile(File &f);
// Cuts or extends the file at the given size (the pointer stays).
bool SetEndOfFileAt(File &f, std::uint64_t size);
bool FlushFileBuffers(File &f);
bool CloseHandle(File &f);
// Makes the names in a folder durable (after a create, rename or delete in
// it); SyncDirectoryOf syncs the folder that holds path.
bool SyncDirectory(const std::string &folder);
bool SyncDirectoryOf(const std::string &path);
// A number that every write and size change made through this handle
// replaces by a new one, unique in the process (a newly opened handle gets
// one too; 0 for a closed handle). Two equal readings mean that nothing in
// this process changed the file through this handle in between, so what the
// caller last wrote there is still what the file holds; changes by other
// processes are not seen (they are kept out by byte-range locks).
std::uint64_t FileChangeStamp(File &f);
// Device and inode of an open file (two opens of one file compare equal).
bool GetFileIdentity(File &f, std::uint64_t *device, std::uint64_t *inode);
bool GetPathIdentity(const std::string &path, std::uint64_t *device, std::uint64_t *inode);
// What a path is and who may change it (links followed): false when it
// does not exist. Mode holds the permission bits.
struct PathStatus
{
    bool directory = false;
    bool regular = false;
    std::uint32_t mode = 0;
    std::uint32_t owner = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
bool GetPathStatus(const std::string &path, PathStatus *out);
// New permission bits of a path (private folders: 0700).
bool SetPathMode(const std::string &path, std::uint32_t mode);
// Names the open file still has in the file system (0 once it was deleted,
// or its folder removed, while open): a file kept open learns that it must
// be opened again by its name.
bool GetFileLinkCount(File &f, std::uint64_t *links);
// Only the owner may read or write the file from now on (for files that
// hold secrets).
bool SetFileOwnerOnly(File &f);
// Whether users other than the owner may read the file (group or others).
bool IsFileReadableByOthers(File &f, bool *readable);
// The path the file was opened with ("" for a closed handle).
const std::string &FilePath(const File &f);

// Locks length bytes at offset (32-bit offsets and lengths, high parts 0).
// Fails with kErrLockViolation when another handle or process holds any of
// the bytes or when this handle already holds an overlapping range; a length
// of 0 is refused with kErrInvalidParameter.
bool LockFile(File &f, std::uint32_t offset, std::uint32_t length);
// Unlocks a range that this handle locked with exactly this offset and
// length; anything else fails with kErrNotLocked.
bool UnlockFile(File &f, std::uint32_t offset, std::uint32_t length);

// Deletes a file. Fails with kErrSharingViolation while any handle (ours or
// another process's, seen through flock) has it open, with kErrAccessDenied
// for a read-only file or a folder.
bool DeleteFile(const std::string &path);
// Renames a file or folder. The target must not exist unless
// replaceExisting; a file that is open elsewhere is refused like DeleteFile.
bool MoveFile(const std::string &from, const std::string &to, bool replaceExisting = false);
// True for an existing regular file (not a folder, FIFO or device).
bool IsRegularFile(const std::string &path);
// The last change of a file's data, to the nanosecond.
bool GetFileModifiedTime(const std::string &path, std::int64_t *seconds, std::int64_t *nanoseconds);
// kInvalidFileAttributes when the path does not exist.
std::uint32_t GetFileAttributes(const std::string &path);
// Only kFileAttributeReadOnly is kept (as the write permission bits).
bool SetFileAttributes(const std::string &path, std::uint32_t attributes);
// Fails with kErrAlreadyExists when the name exists, kErrPathNotFound when
// the parent does not.
bool CreateDirectory(const std::string &path);
bool RemoveDirectory(const std::string &path);

// Directory search over one folder with a wildcard pattern in the last
// component ('*' and '?', letters compared without case): "dir/*.TPS".
// "." and ".." are never returned.
struct FindData {
    std::string name;           // the entry's name as stored
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;     // seconds since 1970
};

class FindHandle {
public:
    FindHandle();
    ~FindHandle();
    FindHandle(FindHandle &&other) noexcept;
    FindHandle &operator=(FindHandle &&other) noexcept;
    FindHandle(const FindHandle &) = delete;
    FindHandle &operator=(const FindHandle &) = delete;
    bool IsOpen() const;
    void Close();

    struct Impl;

private:
    friend bool FindFirstFile(const std::string &, FindHandle &, FindData &);
    friend bool FindNextFile(FindHandle &, FindData &);
    std::unique_ptr<Impl> impl_;
};

// No match: kErrFileNotFound; no such folder: kErrPathNotFound.
bool FindFirstFile(const std::string &pattern, FindHandle &out, FindData &first);
// At the end: kErrNoMoreFiles.
bool FindNextFile(FindHandle &h, FindData &next);
void FindClose(FindHandle &h);

// Wildcard match of one name ('*', '?', ASCII letters without case).
bool FileMatchPattern(const char *pattern, const char *name);

} // namespace plat
