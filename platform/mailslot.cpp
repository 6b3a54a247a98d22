// Mail slots over Unix datagram sockets.
#include "platform/mailslot.h"

#include <cctype>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/path.h"
#include "platform/unix_socket.h"

namespace plat {

// The reading end. It owns the bound socket and the socket file at path, and CloseMailslot gives
// up both.
class Mailslot {
public:
    int fd = -1;
    std::string path;
    // 0 means no limit. The limit is applied when reading, as the writer object does not carry it.
    std::uint32_t maxMessageSize = 0;
    std::uint32_t readTimeoutMs = 0;
};

// The sending end. Its socket is not connected and each write addresses path anew, so the reader
// may go away and come back between two writes.
class MailslotWriter {
public:
    int fd = -1;
    std::string path;
    bool strict = false; // "\\.\": the reader must be there
};

namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

std::string Lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Splits "\\server\mailslot\rest" into server and the components of rest.
bool SplitName(const std::string &name, std::string *server, std::vector<std::string> *parts)
{
    // Example: \\.\mailslot\Jobs\Night splits into ".", "mailslot", "Jobs" and "Night"; server
    // becomes "." and parts become "jobs" and "night".
    if (name.size() < 3 || !IsSep(name[0]) || !IsSep(name[1]))
        return false;
    std::vector<std::string> comps;
    std::string cur;
    for (std::size_t i = 2; i <= name.size(); ++i) {
        if (i == name.size() || IsSep(name[i])) {
            comps.push_back(cur);
            cur.clear();
        } else {
            cur += name[i];
        }
    }
    if (comps.size() < 3 || comps[0].empty() || Lower(comps[1]) != "mailslot")
        return false;
    parts->clear();
    for (std::size_t i = 2; i < comps.size(); ++i) {
        const std::string &c = comps[i];
        // The parts become folders and a file name below the mail slot folder. An empty part, "."
        // or ".." would name another place than the one written, so the whole name is refused.
        if (c.empty() || c == "." || c == "..")
            return false;
        parts->push_back(Lower(c));
    }
    *server = comps[0];
    return true;
}

std::string LocalPathOf(const std::vector<std::string> &parts)
{
    // Readers and writers meet only through this path, so both processes must arrive at the same
    // base folder.
    std::string p = EnvFolder("JEX_PIPES", "/tmp/kestralon-pipes") + "/mailslot";
    for (const std::string &c : parts)
        p += "/" + c;
    return p;
}

// True when a reader is bound to the socket path.
bool ReaderAlive(const std::string &path)
{
    sockaddr_un a;
    return FillUnixAddress(path, &a) && UnixSocketAlive(a, SOCK_DGRAM);
}

} // namespace

// Gives an empty string for a malformed name. The server part is not looked at, so a name on
// another machine gives a local path too.
std::string MailslotLocalPath(const std::string &name)
{
    std::string server;
    std::vector<std::string> parts;
    if (!SplitName(name, &server, &parts))
        return std::string();
    return LocalPathOf(parts);
}

MailslotHandle CreateMailslot(const std::string &name, std::uint32_t maxMessageSize, std::uint32_t readTimeoutMs)
{
    std::string server;
    std::vector<std::string> parts;
    // A slot can be created only under "."; even this machine's own name is refused.
    if (!SplitName(name, &server, &parts) || server != ".") {
        SetLastError(kErrInvalidName);
        return nullptr;
    }
    std::string path = LocalPathOf(parts);
    sockaddr_un a;
    if (!FillUnixAddress(path, &a))
        return nullptr;
    // bind does not create folders, and a name of several parts needs one for each part before the
    // last.
    MakeFolderPath(path.substr(0, path.rfind('/')));
    switch (FreeSocketPath(path, a, SOCK_DGRAM)) {
    case SocketPathState::kNotSocket:
        SetLastError(kErrAccessDenied);
        return nullptr;
    case SocketPathState::kInUse:
        SetLastError(kErrAlreadyExists);
        return nullptr;
    case SocketPathState::kFree:
        break;
    }
    int fd = BindUnixSocket(a, SOCK_DGRAM, 0);
    if (fd < 0) {
        // Another process can bind the path after the check above. ErrorFromErrno has no case for
        // EADDRINUSE, so it is translated here to the same error as kInUse.
        if (errno == EADDRINUSE)
            SetLastError(kErrAlreadyExists);
        else
            SetLastErrorFromErrno(errno);
        return nullptr;
    }
    auto *m = new Mailslot;
    m->fd = fd;
    m->path = path;
    m->maxMessageSize = maxMessageSize;
    m->readTimeoutMs = readTimeoutMs;
    SetLastError(kErrSuccess);
    return m;
}

bool SetMailslotInfo(MailslotHandle slot, std::uint32_t readTimeoutMs)
{
    if (slot == nullptr) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    slot->readTimeoutMs = readTimeoutMs;
    return true;
}

namespace {

// Size of the next message without taking it; -1 when none waits.
long long PeekSize(int fd)
{
    char c;
    // MSG_TRUNC makes recv return the full length of the datagram although one byte at most is
    // copied: 300 for a message of 300 bytes. An empty message gives 0, which is why "none" has to
    // be -1.
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0)
        return -1;
    return n;
}

// A datagram is taken whole, so reading one byte drops the rest of it too.
void DiscardOne(int fd)
{
    char c;
    (void)recv(fd, &c, 1, MSG_DONTWAIT);
}

} // namespace

bool GetMailslotInfo(MailslotHandle slot, std::uint32_t *maxMessageSize, std::uint32_t *nextSize,
                     std::uint32_t *messageCount, std::uint32_t *readTimeoutMs)
{
    if (slot == nullptr) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    long long n = PeekSize(slot->fd);
    if (maxMessageSize != nullptr)
        *maxMessageSize = slot->maxMessageSize;
    if (nextSize != nullptr)
        *nextSize = n < 0 ? kMailslotNoMessage : static_cast<std::uint32_t>(n);
    if (messageCount != nullptr)
        *messageCount = n < 0 ? 0 : 1; // at least one; the socket does not tell more
    if (readTimeoutMs != nullptr)
        *readTimeoutMs = slot->readTimeoutMs;
    return true;
}

bool ReadMailslot(MailslotHandle slot, void *buffer, std::uint32_t size, std::uint32_t *read)
{
    if (read != nullptr)
        *read = 0;
    if (slot == nullptr || slot->fd < 0) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    for (;;) {
        pollfd p{slot->fd, POLLIN, 0};
        // poll takes an int and waits without limit when it is negative. A plain cast would make
        // 0x80000000 negative, so larger values are cut to 0x7FFFFFFF.
        int timeout = slot->readTimeoutMs == kMailslotWaitForever ? -1
                      : slot->readTimeoutMs > 0x7FFFFFFFu      ? 0x7FFFFFFF
                                                               : static_cast<int>(slot->readTimeoutMs);
        int r = poll(&p, 1, timeout);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            SetLastErrorFromErrno(errno);
            return false;
        }
        if (r == 0) {
            SetLastError(kErrMailslotTimeout);
            return false;
        }
        long long n = PeekSize(slot->fd);
        if (n < 0)
            continue; // taken meanwhile
        // With a limit of 400, a message of 500 bytes is dropped and the wait starts again; one of
        // 400 is delivered.
        if (slot->maxMessageSize != 0 && static_cast<unsigned long long>(n) > slot->maxMessageSize) {
            DiscardOne(slot->fd); // a writer over the limit never reaches the reader
            continue;
        }
        // The message stays in the queue, so the caller can get its size from GetMailslotInfo and
        // read again with a larger buffer.
        if (static_cast<unsigned long long>(n) > size) {
            SetLastError(kErrInsufficientBuffer);
            return false;
        }
        // Another reader of the socket may take the message after the peek. MSG_DONTWAIT then
        // sends the loop back to poll instead of blocking here past the timeout.
        ssize_t got = recv(slot->fd, buffer, size, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            SetLastErrorFromErrno(errno);
            return false;
        }
        if (read != nullptr)
            *read = static_cast<std::uint32_t>(got);
        SetLastError(kErrSuccess);
        return true;
    }
}

bool CloseMailslot(MailslotHandle slot)
{
    if (slot == nullptr) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    if (slot->fd >= 0) {
        // The file goes while the socket is still bound. Closing first would leave a gap in which
        // another creator could take over the path, and the unlink would then remove that reader's
        // socket.
        unlink(slot->path.c_str());
        close(slot->fd);
    }
    delete slot;
    return true;
}

MailslotWriterHandle OpenMailslot(const std::string &name)
{
    std::string server;
    std::vector<std::string> parts;
    if (!SplitName(name, &server, &parts)) {
        SetLastError(kErrInvalidName);
        return nullptr;
    }
    bool strict = server == ".";
    // "*" and this machine's own name lead to the same local path as ".", but without the demand
    // that a reader exists.
    bool local = strict || server == "*" || Lower(server) == Lower(PathComputerName());
    if (!local) {
        SetLastError(kErrMailslotNoNetwork);
        return nullptr;
    }
    std::string path = LocalPathOf(parts);
    // This holds for the moment of opening only; a reader that leaves later shows up as
    // kErrFileNotFound in WriteMailslot.
    if (strict && !ReaderAlive(path)) {
        SetLastError(kErrFileNotFound);
        return nullptr;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    auto *w = new MailslotWriter;
    w->fd = fd;
    w->path = path;
    w->strict = strict;
    SetLastError(kErrSuccess);
    return w;
}

bool WriteMailslot(MailslotWriterHandle writer, const void *data, std::uint32_t size, std::uint32_t *written)
{
    if (written != nullptr)
        *written = 0;
    if (writer == nullptr || writer->fd < 0) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    sockaddr_un a;
    if (!FillUnixAddress(writer->path, &a))
        return false;
    ssize_t n;
    do {
        // When the reader's queue is full, MSG_DONTWAIT gives EAGAIN at once instead of blocking
        // the writer. It is reported below as kErrPipeBusy, and the message is not sent.
        n = sendto(writer->fd, data, size, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int err = errno;
        // ENOENT and ENOTDIR mean there is no such socket file; ECONNREFUSED means the file is
        // there but no socket is bound to it any more.
        bool noReader = err == ENOENT || err == ECONNREFUSED || err == ENOTDIR;
        if (noReader && !writer->strict) {
            // Datagram semantics: nobody listening loses the message.
            if (written != nullptr)
                *written = size;
            SetLastError(kErrSuccess);
            return true;
        }
        if (noReader)
            SetLastError(kErrFileNotFound);
        else if (err == EAGAIN || err == EWOULDBLOCK)
            SetLastError(kErrPipeBusy);
        else
            SetLastErrorFromErrno(err);
        return false;
    }
    if (written != nullptr)
        *written = static_cast<std::uint32_t>(n);
    SetLastError(kErrSuccess);
    return true;
}

// Leaves the socket file in place, as it belongs to the reader.
bool CloseMailslotWriter(MailslotWriterHandle writer)
{
    if (writer == nullptr) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    if (writer->fd >= 0)
        close(writer->fd);
    delete writer;
    return true;
}

} // namespace plat
