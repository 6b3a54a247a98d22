// Fault injection and call counting for the file layer (platform/file.h).
//
// Every open, read, write, size change, flush, rename, delete and folder sync
// of table, memo, index, log, sort and error-table files goes through
// platform/file.h. In builds with JEX_FILE_FAULTS (Debug, the test build)
// each of those calls first asks this module whether it is to fail. A release
// build compiles the hooks to nothing and ignores the environment.
//
// A test arms one fault: "the n-th call of a kind (or of any kind), on files
// whose path contains some text, fails". How it fails:
//   - kError:   nothing is transferred or changed; the call fails with errno.
//   - kShort:   a read or write transfers only the first half of its bytes
//               and reports success with the smaller count (what a careless
//               caller would miss); other calls fail with EIO.
//   - kPartial: the first `keep` bytes of a write reach the file, then the
//               call fails with ENOSPC (the disk filled mid-write).
//   - kExit:    the call is done as asked, then the process ends at once with
//               _exit(kFaultExitCode), as a crash right after it would.
//   - kHold:    the call waits until it is released (FileFaultRelease(), or
//               the release file of JEX_FILE_FAULT_RELEASE appears) or its
//               deadline passes, then is done as asked. A test holds a long
//               operation in the middle this way to act while it runs,
//               however fast the machine is.
// Counting is always on in these builds: a test runs an operation once with
// nothing armed, reads how many calls of each kind it made, then arms each
// call in turn (a fault loop, one run per call).
//
// The real server process is armed through its environment, read once at
// start by FileFaultLoadEnvironment():
//   JEX_FILE_FAULT=<kind>:<n>:<mode>  kind: open read write truncate flush
//                  rename delete dirsync size any; mode: an errno name
//                  (eio, enospc, eacces, ...) or number, short, partial=<k>,
//                  exit, hold or hold=<ms> (deadline, default 60000)
//   JEX_FILE_FAULT_PATH=<text>        only paths containing text take part
//                                     (in counting too); default every path
//   JEX_FILE_FAULT_COUNTS=<file>      after every counted call the counts are
//                                     rewritten to file, one "<kind> <n>" a
//                                     line, plus "crash:<name> <n>" for the
//                                     crash points reached (see
//                                     platform/crash_point.h)
//   JEX_FILE_FAULT_RELEASE=<file>     a held call writes <file>.held when it
//                                     starts to wait and goes on once <file>
//                                     exists
//   JEX_POWER_LOSS=1                  power-loss mode: every write that is not
//                                     yet flushed is remembered with the bytes
//                                     it replaced; an exit fault or a crash
//                                     point first puts those bytes back (and
//                                     the sizes of files cut or grown since
//                                     their last flush), so the files hold
//                                     only what was flushed
//   JEX_POWER_LOSS=2                  as 1, and renames follow too: a rename
//                                     whose folder was not synced after it is
//                                     undone (the file it replaced comes
//                                     back), as a folder's names reach the
//                                     disk only with its sync
#pragma once
#include <cstdint>
#include <string>

namespace plat {

enum class FileCall : std::uint8_t {
    kOpen,
    kRead,
    kWrite,
    kTruncate,
    kFlush,
    kRename,
    kDelete,
    kDirSync,
    kSize,
    kAny,           // in FileFault only: a call of any kind
};
inline constexpr int kFileCallKinds = 9;   // kinds that are counted (kAny excluded)

enum class FaultMode : std::uint8_t { kError, kShort, kPartial, kExit, kHold };

// The exit code of a process ended by a kExit fault or a crash point.
inline constexpr int kFaultExitCode = 86;

struct FileFault {
    FileCall call = FileCall::kAny;
    std::uint64_t nth = 1;          // 1 = the first matching call after arming
    FaultMode mode = FaultMode::kError;
    int error = 5;                  // errno for kError (EIO)
    std::uint32_t keep = 0;         // bytes that reach the file for kPartial
    std::uint32_t holdMs = 60000;   // kHold: the call goes on after this at the latest
};

const char *FileCallName(FileCall call);
// Parses "<kind>:<n>:<mode>"; false (and *why) for anything else.
bool FileFaultParse(const std::string &text, FileFault *out, std::string *why);

// True when this build carries the hooks.
bool FileFaultsCompiledIn();

// Arms one fault (replacing any armed one) and starts its call count afresh.
void FileFaultArm(const FileFault &fault);
void FileFaultDisarm();
// True once the armed fault has been injected (for kHold: the call is held
// or was).
bool FileFaultFired();
// kHold: true while a call waits; FileFaultRelease() lets it go on (also
// before it is reached: the hold then does not wait). "" or a path: the
// file whose appearance releases a held call (see JEX_FILE_FAULT_RELEASE).
bool FileFaultHolding();
void FileFaultRelease();
void FileFaultSetReleaseFile(const std::string &path);
// Only calls on paths containing text are counted and may fail ("" = all).
void FileFaultSetPathFilter(const std::string &text);
// Calls counted since the last reset (kAny: the sum of every kind).
std::uint64_t FileFaultCount(FileCall call);
void FileFaultResetCounts();
// Power-loss mode on or off (see above); PowerLossNow() restores the
// unflushed bytes of every file at once (called by exit faults and crash
// points; a test may call it directly), and with bRenames undoes every
// rename not yet made durable by a sync of its folder, newest first.
void FileFaultSetPowerLoss(bool on, bool bRenames = false);
void PowerLossNow();

// Reads the JEX_FILE_FAULT* variables (a no-op in a release build); a
// malformed value is reported on stderr and ignored.
void FileFaultLoadEnvironment();

// ---- used by platform/file.cpp and platform/crash_point.cpp -------------------

// What a hooked call must do.
struct FaultAction {
    bool inject = false;
    FaultMode mode = FaultMode::kError;
    int error = 0;
    std::uint32_t keep = 0;
};

#ifdef JEX_FILE_FAULTS
FaultAction FileFaultCheck(FileCall call, const std::string &path, const std::string *otherPath = nullptr);
// Ends the process after an exit fault (power loss first, when on).
[[noreturn]] void FileFaultExit();
// Power-loss bookkeeping of the file at path, open as fd: before a write of
// length bytes at offset, before its size changes to size, and after a
// successful flush.
void PowerLossBeforeWrite(const std::string &path, int fd, std::uint64_t offset, std::uint32_t length);
void PowerLossBeforeResize(const std::string &path, int fd, std::uint64_t size);
void PowerLossFlushed(const std::string &path);
// Around a rename (from, to): before it (the file it will replace is kept
// aside under a link of its own), and after it with its outcome. After a
// sync of folder, the renames into it are durable.
void PowerLossBeforeRename(const std::string &from, const std::string &to);
void PowerLossRenamed(const std::string &from, const std::string &to, bool ok);
void PowerLossFolderSynced(const std::string &folder);
// Counts one reached crash point into the counts file.
void FileFaultNoteCrashPoint(const char *name, std::uint64_t count);
#else
inline FaultAction FileFaultCheck(FileCall, const std::string &, const std::string * = nullptr) { return {}; }
[[noreturn]] void FileFaultExit();
inline void PowerLossBeforeWrite(const std::string &, int, std::uint64_t, std::uint32_t) {}
inline void PowerLossBeforeResize(const std::string &, int, std::uint64_t) {}
inline void PowerLossFlushed(const std::string &) {}
inline void PowerLossBeforeRename(const std::string &, const std::string &) {}
inline void PowerLossRenamed(const std::string &, const std::string &, bool) {}
inline void PowerLossFolderSynced(const std::string &) {}
inline void FileFaultNoteCrashPoint(const char *, std::uint64_t) {}
#endif

} // namespace plat
