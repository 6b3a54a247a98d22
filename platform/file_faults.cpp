/*
 * Fails, shortens, holds or ends chosen file calls, counts them, and can undo unflushed changes as
 * a power cut would. Its hooks share one state under one mutex. FileFaultCheck counts a call and
 * says whether to inject; the PowerLoss functions keep undo records that PowerLossNow replays
 * backwards. The Before functions need the old contents, so they must run ahead of the change they
 * describe. Without JEX_FILE_FAULTS the hooks are stubs, while parsing still works.
 */
#include "platform/file_faults.h"

#include "platform/crash_point.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace plat {

namespace {

// Indexed by the value of FileCall, which FileFaultParse also relies on when it turns an index
// back into a kind, so the order must follow the enum.
const char *const kCallNames[] = {"open", "read", "write", "truncate", "flush", "rename", "delete", "dirsync", "size",
                                  "any"};

struct NamedErrno {
    const char *name;
    int value;
};
const NamedErrno kErrnos[] = {{"eio", EIO},       {"enospc", ENOSPC}, {"eacces", EACCES}, {"eperm", EPERM},
                              {"enoent", ENOENT}, {"emfile", EMFILE}, {"efbig", EFBIG},   {"erofs", EROFS},
                              {"edquot", EDQUOT}, {"eintr", EINTR},   {"ebusy", EBUSY},   {"enomem", ENOMEM}};

// Takes decimal digits only, without sign or spaces. The limit of 18 digits keeps v below 10^18,
// so the 64-bit sum cannot overflow. On failure *out is left untouched, and
// CrashPointLoadEnvironment depends on that to keep its default.
bool ParseNumber(const std::string &s, std::uint64_t *out)
{
    if (s.empty() || s.size() > 18)
        return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + std::uint64_t(c - '0');
    }
    *out = v;
    return true;
}

} // namespace

const char *FileCallName(FileCall call)
{
    const auto i = std::size_t(call);
    return i < sizeof kCallNames / sizeof kCallNames[0] ? kCallNames[i] : "?";
}

// Splits the text at its first two colons and fills a local fault, so *out changes only on
// success. For "write:3:enospc" the colons are at 5 and 7, giving the write kind, nth 3 and an
// error of ENOSPC.
bool FileFaultParse(const std::string &text, FileFault *out, std::string *why)
{
    auto fail = [&](const char *w) {
        if (why)
            *why = w;
        return false;
    };
    const std::size_t c1 = text.find(':');
    // A missing first colon passes npos on to c2, so the single check below covers both colons.
    const std::size_t c2 = c1 == std::string::npos ? c1 : text.find(':', c1 + 1);
    if (c2 == std::string::npos)
        return fail("expected <kind>:<n>:<mode>");
    FileFault f;
    const std::string kind = text.substr(0, c1);
    bool known = false;
    for (std::size_t i = 0; i < sizeof kCallNames / sizeof kCallNames[0]; ++i) {
        if (kind == kCallNames[i]) {
            f.call = FileCall(i);
            known = true;
        }
    }
    if (!known)
        return fail("unknown call kind");
    // Zero is refused because FileFaultCheck raises its counter before comparing it, so call 0
    // would never come.
    if (!ParseNumber(text.substr(c1 + 1, c2 - c1 - 1), &f.nth) || f.nth == 0)
        return fail("the call number must be 1 or more");
    const std::string mode = text.substr(c2 + 1);
    std::uint64_t n = 0;
    if (mode == "short") {
        f.mode = FaultMode::kShort;
    } else if (mode == "exit") {
        f.mode = FaultMode::kExit;
    } else if (mode == "hold" || mode.rfind("hold=", 0) == 0) {
        // Plain "hold" has 4 characters and keeps the default holdMs. Anything longer must carry a
        // number from 1 to the 32-bit maximum; "hold=" hands ParseNumber an empty text and is
        // refused.
        if (mode.size() > 4 && (!ParseNumber(mode.substr(5), &n) || n == 0 || n > 0xFFFFFFFFu))
            return fail("hold=<milliseconds>");
        f.mode = FaultMode::kHold;
        if (mode.size() > 4)
            f.holdMs = std::uint32_t(n);
    } else if (mode.rfind("partial=", 0) == 0) {
        // Unlike a hold time, 0 is accepted here. The upper bound keeps the cast to 32 bits from
        // losing digits.
        if (!ParseNumber(mode.substr(8), &n) || n > 0xFFFFFFFFu)
            return fail("partial=<bytes>");
        f.mode = FaultMode::kPartial;
        f.keep = std::uint32_t(n);
    } else if (ParseNumber(mode, &n) && n > 0 && n < 4096) {
        // A bare number from 1 to 4095 is used as the errno itself; others fall through to the
        // names and end as an unknown mode.
        f.mode = FaultMode::kError;
        f.error = int(n);
    } else {
        bool found = false;
        for (const auto &e : kErrnos) {
            if (mode == e.name) {
                f.mode = FaultMode::kError;
                f.error = e.value;
                found = true;
            }
        }
        if (!found)
            return fail("unknown mode");
    }
    *out = f;
    return true;
}

#ifdef JEX_FILE_FAULTS

namespace {

struct FaultState {
    std::mutex mu;
    bool armed = false;
    // Makes a fault one-shot: once set, later calls pass until the next FileFaultArm. Disarming
    // leaves it set, so a test can still ask afterwards.
    bool fired = false;
    // kHold: a held call waits on released (or the release file) with mu.
    std::condition_variable holdChanged;
    bool holding = false;
    bool released = false;
    std::string releaseFile;
    FileFault fault;
    // Separate from counts, so resetting the counts does not shift which call the armed fault
    // hits.
    std::uint64_t matched = 0;              // matching calls since arming
    std::string filter;
    std::uint64_t counts[kFileCallKinds] = {};
    int countsFd = -1;                      // JEX_FILE_FAULT_COUNTS
    std::map<std::string, std::uint64_t> crashCounts;
    std::string crashArmed;
    std::uint64_t crashNth = 1;
    bool powerLoss = false;
    // Per path: the size before the first unflushed change, and the bytes
    // each unflushed change replaced, oldest first.
    struct Undo {
        std::uint64_t offset;
        std::vector<std::uint8_t> bytes;
    };
    struct Journal {
        std::uint64_t size = 0;
        std::vector<Undo> undo;
    };
    // Keyed by the path text as passed in, so writes, flushes and renames of one file must spell
    // its path alike to meet the same journal.
    std::map<std::string, Journal> journals;
    // Renames not yet made durable, oldest first; backup is the link that
    // keeps the replaced file ("" when the target did not exist).
    bool followRenames = false;
    struct Rename {
        std::string from, to, backup;
    };
    std::vector<Rename> renames;
    std::uint64_t backups = 0;
};

// Never destroyed: file calls may run while static objects are torn down.
FaultState &State()
{
    static FaultState *s = new FaultState;
    return *s;
}

// Rewrites the whole counts file; the caller holds mu. Does nothing until a counts file has been
// opened.
void WriteCountsLocked(FaultState &s)
{
    if (s.countsFd < 0)
        return;
    std::string text;
    char line[160];
    for (int i = 0; i < kFileCallKinds; ++i) {
        std::snprintf(line, sizeof line, "%s %llu\n", kCallNames[i], static_cast<unsigned long long>(s.counts[i]));
        text += line;
    }
    for (const auto &[name, n] : s.crashCounts) {
        std::snprintf(line, sizeof line, "crash:%s %llu\n", name.c_str(), static_cast<unsigned long long>(n));
        text += line;
    }
    // Emptied first so that a shorter text leaves no tail of the old one. Writing at offset 0
    // makes the descriptor's own position irrelevant.
    if (::ftruncate(s.countsFd, 0) == 0) {
        const ssize_t n = ::pwrite(s.countsFd, text.data(), text.size(), 0);
        (void)n;
    }
}

bool Matches(const FaultState &s, const std::string &path, const std::string *other)
{
    if (s.filter.empty())
        return true;
    return path.find(s.filter) != std::string::npos || (other && other->find(s.filter) != std::string::npos);
}

std::uint64_t FileSizeOf(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 ? std::uint64_t(st.st_size) : 0;
}

// Creates the journal on the first change since the last flush and records the size at that
// moment. Call it before the change, or the new size would be taken for the old one.
FaultState::Journal &JournalOf(FaultState &s, const std::string &path, int fd)
{
    auto it = s.journals.find(path);
    if (it == s.journals.end()) {
        it = s.journals.emplace(path, FaultState::Journal{}).first;
        it->second.size = FileSizeOf(fd);
    }
    return it->second;
}

// Saves the bytes of [offset, offset + length) that lie inside the file's
// size before its first unflushed change.
void SaveRange(FaultState &s, const std::string &path, int fd, std::uint64_t offset, std::uint64_t length)
{
    FaultState::Journal &j = JournalOf(s, path, fd);
    // Bytes past the old size need no copy, since PowerLossNow cuts the file back to that size.
    if (offset >= j.size)
        return;
    // With an old size of 100, a write of 30 bytes at 90 saves only the 10 bytes from 90 to 99.
    const std::uint64_t n = std::min<std::uint64_t>(length, j.size - offset);
    FaultState::Undo u{offset, std::vector<std::uint8_t>(n)};
    const ssize_t got = ::pread(fd, u.bytes.data(), n, off_t(offset));
    // Keeps just what was read. If the file was cut below this offset meanwhile, nothing comes
    // back here, and the earlier cut has already saved those bytes.
    u.bytes.resize(got > 0 ? std::size_t(got) : 0);
    j.undo.push_back(std::move(u));
}

} // namespace

bool FileFaultsCompiledIn() { return true; }

// Replaces any earlier fault and counts matching calls from here.
void FileFaultArm(const FileFault &fault)
{
    FaultState &s = State();
    std::lock_guard<std::mutex> g(s.mu);
    s.armed = true;
    s.fired = false;
    s.fault = fault;
    s.matched = 0;
    // An earlier release or disarm leaves this true, which would let the next held call go at
    // once.
    s.released = false;
}

// Also wakes a call that is being held, so disarming never leaves a thread waiting for the
// deadline.
void FileFaultDisarm()
{
    FaultState &s = State();
    std::lock_guard<std::mutex> g(s.mu);
    s.armed = false;
    s.released = true;
    s.holdChanged.notify_all();
}

bool FileFaultHolding()
{
    FaultState &s = State();
    std::lock_guard<std::mutex> g(s.mu);
    return s.holding;
}

void FileFaultRelease()
{
    FaultState &s = State();
    std::lock_guard<std::mutex> g(s.mu);
    // Stays set until the next arming, so a release that comes before the call is held lets that
    // call through without a wait.
    s.released = true;
    s.holdChanged.notify_all();
}

void FileFaultSetReleaseFile(const std::string &path)
{
    FaultState &s = State();
    std::lock_guard<std::mutex> g(s.mu);
    s.releaseFile = path;
}

bool FileFaultFired()
{
    FaultState &s = State();
    std::lock_guard<std::mutex> g(s.mu);
    return s.fired;
}

void FileFaultSetPathFilter(const std::string &text)
{
    FaultState &s = State();
    std::lock_guard<std::mutex> g(s.mu);
    s.filter = text;
}

std::uint64_t FileFaultCount(FileCall call)
{
    FaultState &s = State();
    std::lock_guard<std::mutex> g(s.mu);
    // Calls are counted under their own kind, so the total is summed on request.
    if (call == FileCall::kAny) {
        std::uint64_t sum = 0;
        for (auto n : s.counts)
            sum += n;
        return sum;
    }
    return s.counts[std::size_t(call)];
}

// Crash point counts restart too, so an armed crash point again needs its full number of passes.
// The counts file keeps its old text until the next counted event.
void FileFaultResetCounts()
{
    FaultState &s = State();
    std::lock_guard<std::mutex> g(s.mu);
    for (auto &n : s.counts)
        n = 0;
    s.crashCounts.clear();
}

namespace {

// "a/b.dat" gives "a", "/b.dat" gives "/", and a bare "b.dat" gives ".".
std::string FolderOf(const std::string &path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The folder as a sync names it (no trailing slash, "" for the current one).
std::string NormalFolder(const std::string &folder)
{
    // Must yield the same spelling as FolderOf, because the two are compared as text: "data//"
    // becomes "data", an empty name becomes ".", and "/" stays.
    std::string f = folder.empty() ? "." : folder;
    while (f.size() > 1 && f.back() == '/')
        f.pop_back();
    return f;
}

// Accepts the renames as final: the backup links go and the names stay as they are. The caller
// holds mu.
void DropRenamesLocked(FaultState &s)
{
    for (const auto &r : s.renames)
        if (!r.backup.empty())
            ::unlink(r.backup.c_str());
    s.renames.clear();
}

} // namespace

// Either way the undo records are dropped, so what the files hold now becomes the state that a
// later power loss returns to.
void FileFaultSetPowerLoss(bool on, bool bRenames)
{
    FaultState &s = State();
    std::lock_guard<std::mutex> g(s.mu);
    s.powerLoss = on;
    s.followRenames = on && bRenames;
    s.journals.clear();
    DropRenamesLocked(s);
}

// Records the rename before it happens. An existing target gets a second hard link, which keeps
// the replaced file alive after the rename takes its name. Must be followed by PowerLossRenamed
// with the same names.
void PowerLossBeforeRename(const std::string &from, const std::string &to)
{
    FaultState &s = State();
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.followRenames)
        return;
    FaultState::Rename r{from, to, ""};
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) {
        // The running number keeps backups of one target apart when it is replaced several times,
        // as in "a.dat.powerloss1" and "a.dat.powerloss2".
        r.backup = to + ".powerloss" + std::to_string(++s.backups);
        if (::link(to.c_str(), r.backup.c_str()) != 0)
            r.backup.clear();
    }
    s.renames.push_back(std::move(r));
}

void PowerLossRenamed(const std::string &from, const std::string &to, bool ok)
{
    FaultState &s = State();
    std::lock_guard<std::mutex> g(s.mu);
    // Looks only at the newest record, and ignores a result whose names do not match it.
    if (!s.followRenames || s.renames.empty() || s.renames.back().from != from || s.renames.back().to != to)
        return;
    if (!ok) {
        // The rename failed, so the target still has its own name and the extra link is not
        // needed.
        if (!s.renames.back().backup.empty())
            ::unlink(s.renames.back().backup.c_str());
        s.renames.pop_back();
        return;
    }
    // Unflushed changes travel with the file; the replaced file's are moot.
    auto it = s.journals.find(from);
    // Must go before the emplace below, which does not overwrite an existing entry.
    s.journals.erase(to);
    if (it != s.journals.end()) {
        s.journals.emplace(to, std::move(it->second));
        s.journals.erase(from);
    }
}

// Makes renames into this folder permanent by deleting their backups and forgetting them. Only the
// target's folder decides; the folder the file came from is not looked at.
void PowerLossFolderSynced(const std::string &folder)
{
    FaultState &s = State();
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.followRenames)
        return;
    const std::string f = NormalFolder(folder);
    std::vector<FaultState::Rename> keep;
    for (auto &r : s.renames) {
        if (FolderOf(r.to) == f) {
            if (!r.backup.empty())
                ::unlink(r.backup.c_str());
        } else {
            // Kept in their old order, which PowerLossNow needs to undo them newest first.
            keep.push_back(std::move(r));
        }
    }
    s.renames = std::move(keep);
}

// Contents are restored before names, because the journals are keyed by the names the files have
// now.
void PowerLossNow()
{
    FaultState &s = State();
    std::lock_guard<std::mutex> g(s.mu);
    for (auto &[path, j] : s.journals) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        // Newest first, so the oldest bytes win: if a byte went from A to B to C, the records hold
        // A then B, and replay writes B, then A.
        for (auto it = j.undo.rbegin(); it != j.undo.rend(); ++it) {
            const ssize_t n = ::pwrite(fd, it->bytes.data(), it->bytes.size(), off_t(it->offset));
            (void)n;
        }
        // Cuts off what was appended. A file that had been shortened has already grown back
        // through the writes above.
        if (::ftruncate(fd, off_t(j.size)) != 0) {
            // Nothing more can be done for this file.
        }
        ::close(fd);
    }
    s.journals.clear();
    // Then the names, newest rename first: the file goes back to its old
    // name and the one it replaced comes back.
    for (auto it = s.renames.rbegin(); it != s.renames.rend(); ++it) {
        // Going backwards also unwinds chains: after a to b and b to c, first c becomes b, then b
        // becomes a. Each step frees the name that the backup then takes.
        if (::rename(it->to.c_str(), it->from.c_str()) != 0)
            continue;
        if (!it->backup.empty() && ::rename(it->backup.c_str(), it->to.c_str()) != 0)
            ::unlink(it->backup.c_str());
    }
    s.renames.clear();
}

namespace {

// The held call waits here, mu held by lock (let go while it waits), until
// released, the release file exists or the deadline passes. The release
// file is looked at every few milliseconds: it comes from another process.
void HoldLocked(FaultState &s, std::unique_lock<std::mutex> &lock)
{
    // Lets another thread see through FileFaultHolding that the call has arrived; that works
    // because mu is let go during the waits.
    s.holding = true;
    // The ".held" file tells another process that the call is now waiting and may be released.
    if (!s.releaseFile.empty()) {
        const int fd = ::open((s.releaseFile + ".held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.fault.holdMs);
    auto goOn = [&] { return s.released || (!s.releaseFile.empty() && ::access(s.releaseFile.c_str(), F_OK) == 0); };
    // The condition is tested again after each wake, so early wakes do no harm. The 5 ms limit
    // bounds how late the release file is noticed, as its creation signals nothing.
    while (!goOn() && std::chrono::steady_clock::now() < deadline)
        s.holdChanged.wait_for(lock, std::chrono::milliseconds(5));
    s.holding = false;
}

} // namespace

// Decides what happens to one file call. Paths outside the filter are neither counted nor matched.
// The count is written out before the fault acts, so it survives a process that ends here. For a
// fault on write 3, two matching writes pass, the third gets the action, and later ones stop at
// the fired test.
FaultAction FileFaultCheck(FileCall call, const std::string &path, const std::string *otherPath)
{
    FaultAction a;
    FaultState &s = State();
    std::unique_lock<std::mutex> lock(s.mu);
    if (!Matches(s, path, otherPath))
        return a;
    ++s.counts[std::size_t(call)];
    WriteCountsLocked(s);
    if (!s.armed || s.fired || (s.fault.call != FileCall::kAny && s.fault.call != call))
        return a;
    if (++s.matched != s.fault.nth)
        return a;
    s.fired = true;
    // A held call is only delayed: it returns without an injection and then proceeds as usual.
    if (s.fault.mode == FaultMode::kHold) {
        HoldLocked(s, lock);
        return a;
    }
    a.inject = true;
    a.mode = s.fault.mode;
    a.error = s.fault.error;
    a.keep = s.fault.keep;
    return a;
}

// Ends the process at once; _exit runs no exit handlers or destructors and flushes no stdio
// buffers.
void FileFaultExit()
{
    bool loss;
    {
        // The lock ends with this block, because PowerLossNow takes the same non-recursive mutex.
        FaultState &s = State();
        std::lock_guard<std::mutex> g(s.mu);
        loss = s.powerLoss;
    }
    if (loss)
        PowerLossNow();
    ::_exit(kFaultExitCode);
}

// Must run before the write, while the file still holds the bytes to be saved.
void PowerLossBeforeWrite(const std::string &path, int fd, std::uint64_t offset, std::uint32_t length)
{
    FaultState &s = State();
    std::lock_guard<std::mutex> g(s.mu);
    if (s.powerLoss)
        SaveRange(s, path, fd, offset, length);
}

void PowerLossBeforeResize(const std::string &path, int fd, std::uint64_t size)
{
    FaultState &s = State();
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.powerLoss)
        return;
    const std::uint64_t now = FileSizeOf(fd);
    // Cutting 100 bytes to 40 saves the 60 bytes from offset 40. Growing destroys nothing, so
    // recording the old size is enough.
    if (size < now)
        SaveRange(s, path, fd, size, now - size);
    else
        JournalOf(s, path, fd);
}

// Flushed data survives a power loss, so its undo records go; the next change starts a new journal
// with the size of that time.
void PowerLossFlushed(const std::string &path)
{
    FaultState &s = State();
    std::lock_guard<std::mutex> g(s.mu);
    s.journals.erase(path);
}

// Sets the count to the given value, where CrashPointReached adds one, and does not trigger the
// armed crash.
void FileFaultNoteCrashPoint(const char *name, std::uint64_t count)
{
    FaultState &s = State();
    std::lock_guard<std::mutex> g(s.mu);
    s.crashCounts[name] = count;
    WriteCountsLocked(s);
}

// The fault is armed after the filter, release file and power loss mode are set, so it acts under
// the complete setup. The setters lock mu themselves, so it is held here only around the counts
// file.
void FileFaultLoadEnvironment()
{
    FaultState &s = State();
    if (const char *v = std::getenv("JEX_FILE_FAULT_PATH"))
        FileFaultSetPathFilter(v);
    if (const char *v = std::getenv("JEX_FILE_FAULT_COUNTS")) {
        std::lock_guard<std::mutex> g(s.mu);
        // A repeated load keeps the counts file that is already open.
        if (s.countsFd < 0)
            s.countsFd = ::open(v, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        WriteCountsLocked(s);
    }
    if (const char *v = std::getenv("JEX_FILE_FAULT_RELEASE"))
        FileFaultSetReleaseFile(v);
    // "1" undoes unflushed data, "2" unsynced renames as well; other values switch the simulation
    // off.
    if (const char *v = std::getenv("JEX_POWER_LOSS"))
        FileFaultSetPowerLoss(std::strcmp(v, "1") == 0 || std::strcmp(v, "2") == 0, std::strcmp(v, "2") == 0);
    if (const char *v = std::getenv("JEX_FILE_FAULT")) {
        FileFault f;
        std::string why;
        if (FileFaultParse(v, &f, &why))
            FileFaultArm(f);
        else
            std::fprintf(stderr, "JEX_FILE_FAULT=%s ignored: %s\n", v, why.c_str());
    }
    CrashPointLoadEnvironment();
}

// ---- crash points ---------------------------------------------------------------

void CrashPointArm(const std::string &name, std::uint64_t nth)
{
    FaultState &s = State();
    std::lock_guard<std::mutex> g(s.mu);
    s.crashArmed = name;
    s.crashNth = nth == 0 ? 1 : nth;
    // Forgets earlier passes, so nth counts from the moment of arming.
    s.crashCounts.erase(name);
}

std::uint64_t CrashPointCount(const std::string &name)
{
    FaultState &s = State();
    std::lock_guard<std::mutex> g(s.mu);
    // Uses find because operator[] would add an entry for a name that was merely asked about, and
    // it would then show up in the counts file.
    auto it = s.crashCounts.find(name);
    return it == s.crashCounts.end() ? 0 : it->second;
}

void CrashPointLoadEnvironment()
{
    const char *v = std::getenv("JEX_CRASH_AT");
    if (!v || !*v)
        return;
    std::string text = v;
    std::uint64_t nth = 1;
    const std::size_t colon = text.rfind(':');
    // The last colon splits off a number only if digits follow: "save:index:2" means the second
    // pass of "save:index", while "save:index" is a whole name with nth left at 1.
    if (colon != std::string::npos && ParseNumber(text.substr(colon + 1), &nth)) {
        text.resize(colon);
    }
    CrashPointArm(text, nth);
}

void CrashPointReached(const char *name)
{
    bool crash = false;
    {
        FaultState &s = State();
        std::lock_guard<std::mutex> g(s.mu);
        const std::uint64_t n = ++s.crashCounts[name];
        WriteCountsLocked(s);
        // Compares for equality, so passes before or after the chosen one go on.
        crash = !s.crashArmed.empty() && s.crashArmed == name && n == s.crashNth;
    }
    // Done after mu is released, because FileFaultExit locks it again.
    if (crash)
        FileFaultExit();
}

#else // release build: no hooks, the environment is ignored

bool FileFaultsCompiledIn() { return false; }
void FileFaultArm(const FileFault &) {}
void FileFaultDisarm() {}
bool FileFaultFired() { return false; }
bool FileFaultHolding() { return false; }
void FileFaultRelease() {}
void FileFaultSetReleaseFile(const std::string &) {}
void FileFaultSetPathFilter(const std::string &) {}
std::uint64_t FileFaultCount(FileCall) { return 0; }
void FileFaultResetCounts() {}
void FileFaultSetPowerLoss(bool, bool) {}
void PowerLossNow() {}
// The one stub that still acts: it ends the process, with no power loss step first.
void FileFaultExit() { ::_exit(kFaultExitCode); }
void FileFaultLoadEnvironment() {}
void CrashPointArm(const std::string &, std::uint64_t) {}
std::uint64_t CrashPointCount(const std::string &) { return 0; }
void CrashPointLoadEnvironment() {}

#endif

} // namespace plat
