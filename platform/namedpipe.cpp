// Named pipes over Unix stream sockets.
#include "platform/namedpipe.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/lasterror.h"
#include "platform/unix_socket.h"

namespace plat {

// Server end of one pipe. listenFd stays open for the object's whole life, while clientFd is -1
// whenever no reader is attached. pending belongs to the current clientFd alone, so it must be
// emptied whenever that reader changes.
class NamedPipe {
public:
    int listenFd = -1;
    int clientFd = -1;
    std::string path;
    std::vector<unsigned char> pending; // tail of a message the reader has not taken yet
};

namespace {

// True when the connected reader has closed its end.
bool ReaderGone(int fd)
{
    pollfd p{fd, POLLIN, 0};
    // The zero time-out makes this a pure look: no event, or a failed poll, counts as a reader
    // that is still there.
    if (poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLHUP | POLLERR))
        return true;
    // Readable can mean data or end of stream; peeking one byte tells them apart, since recv gives
    // 0 only at the end.
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0)
        return true;
    if (n > 0) {
        // An outbound pipe ignores what a reader writes.
        char junk[256];
        // Unread bytes would hide a later end of stream from the peek above, so they are drained
        // here.
        while (recv(fd, junk, sizeof junk, MSG_DONTWAIT) > 0) {
        }
    }
    return false;
}

// Sends what is pending; true when nothing is left.
bool FlushPending(NamedPipe *p)
{
    while (!p->pending.empty()) {
        ssize_t n = send(p->clientFd, p->pending.data(), p->pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // errno from send is left as it is, because WritePipe reads it to tell a full buffer
            // from a lost reader.
            return false;
        }
        // send may take only part of the tail; dropping just those n bytes keeps the stream in
        // order.
        p->pending.erase(p->pending.begin(), p->pending.begin() + n);
    }
    return true;
}

} // namespace

// Strips the prefix if present and turns backslashes into folders: "\\.\pipe\A\B" and "A\B" both
// end in "/A/B". The prefix is compared exactly, case included.
std::string PipeLocalPath(const std::string &pipeName)
{
    std::string name = pipeName;
    static const char kPrefix[] = "\\\\.\\pipe\\";
    if (name.compare(0, sizeof kPrefix - 1, kPrefix) == 0)
        name = name.substr(sizeof kPrefix - 1);
    for (char &c : name)
        if (c == '\\')
            c = '/';
    return EnvFolder("JEX_PIPES", "/tmp/kestralon-pipes") + "/" + name;
}

PipeHandle CreateNamedPipe(const std::string &pipeName, std::uint32_t openMode, std::uint32_t pipeMode,
                           std::uint32_t maxInstances, std::uint32_t outBufferSize,
                           std::uint32_t inBufferSize, std::uint32_t defaultTimeoutMs)
{
    (void)openMode;
    (void)pipeMode;
    (void)inBufferSize;
    (void)defaultTimeoutMs;
    if (maxInstances != 1) {
        // Only the one-instance pipe the server needs is built.
        SetLastError(kErrInvalidParameter);
        return nullptr;
    }
    std::string path = PipeLocalPath(pipeName);
    sockaddr_un addr;
    if (!FillUnixAddress(path, &addr))
        return nullptr;
    // The socket file cannot be bound in a folder that does not exist, so the parent is made
    // first.
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        MakeFolderPath(path.substr(0, slash));
    // Replace only a stale socket, never some other file of that name.
    switch (FreeSocketPath(path, addr, SOCK_STREAM)) {
    case SocketPathState::kNotSocket:
        SetLastError(kErrAccessDenied);
        return nullptr;
    case SocketPathState::kInUse:
        SetLastError(kErrPipeBusy);
        return nullptr;
    case SocketPathState::kFree:
        break;
    }
    // SOCK_NONBLOCK on the listening socket is what lets accept4 in ConnectNamedPipe return at
    // once when nobody is waiting.
    int fd = BindUnixSocket(addr, SOCK_STREAM | SOCK_NONBLOCK, 4);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    (void)outBufferSize;
    auto *p = new NamedPipe;
    p->listenFd = fd;
    p->path = path;
    return p;
}

// Every path returns false, so the caller must look at the last error to learn the state.
bool ConnectNamedPipe(PipeHandle pipe)
{
    if (pipe == nullptr) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    if (pipe->clientFd >= 0) {
        // clientFd stays set here, so further calls keep giving kErrNoData until
        // DisconnectNamedPipe frees the place for a new reader.
        if (ReaderGone(pipe->clientFd)) {
            SetLastError(kErrNoData);
            return false;
        }
        // One instance: a further reader is turned away at once.
        for (;;) {
            int extra = accept4(pipe->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (extra < 0)
                break;
            close(extra);
        }
        SetLastError(kErrPipeConnected);
        return false;
    }
    // An accepted socket does not inherit the non-blocking mode of the listener on Linux, hence
    // the flag again.
    int c = accept4(pipe->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
        SetLastError(kErrPipeListening);
        return false;
    }
    pipe->clientFd = c;
    // A new reader must not start with the tail of a message meant for the previous one.
    pipe->pending.clear();
    SetLastError(kErrPipeConnected);
    return false;
}

bool DisconnectNamedPipe(PipeHandle pipe)
{
    if (pipe == nullptr) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    if (pipe->clientFd >= 0) {
        close(pipe->clientFd);
        pipe->clientFd = -1;
    }
    pipe->pending.clear();
    return true;
}

// Success means the message was accepted, not that it was all sent. With size 100 and a send that
// takes 60, the other 40 bytes go to pending and *written is 100. The next call must first get
// those 40 out; if it cannot, it fails and takes nothing of its own message, so the caller may
// repeat it whole.
bool WritePipe(PipeHandle pipe, const void *data, std::uint32_t size, std::uint32_t *written)
{
    if (written != nullptr)
        *written = 0;
    if (pipe == nullptr) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    if (pipe->clientFd < 0) {
        SetLastError(kErrPipeListening);
        return false;
    }
    if (!FlushPending(pipe)) {
        SetLastError(errno == EAGAIN || errno == EWOULDBLOCK ? kErrPipeBusy : kErrNoData);
        return false;
    }
    const auto *bytes = static_cast<const unsigned char *>(data);
    ssize_t n;
    do {
        n = send(pipe->clientFd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        SetLastError(errno == EAGAIN || errno == EWOULDBLOCK ? kErrPipeBusy : kErrNoData);
        return false;
    }
    // A partly taken message is finished before the next one starts.
    if (static_cast<std::uint32_t>(n) < size)
        pipe->pending.assign(bytes + n, bytes + size);
    if (written != nullptr)
        *written = size;
    return true;
}

void ClosePipe(PipeHandle pipe)
{
    if (pipe == nullptr)
        return;
    // Closes the reader while the object still exists; the path is needed for unlink, so the
    // delete comes last.
    DisconnectNamedPipe(pipe);
    close(pipe->listenFd);
    unlink(pipe->path.c_str());
    delete pipe;
}

int PipeClientOpen(const std::string &pipeName)
{
    sockaddr_un addr;
    if (!FillUnixAddress(PipeLocalPath(pipeName), &addr))
        return -1;
    int connectErrno = 0;
    int fd = ConnectUnixSocket(addr, SOCK_STREAM, &connectErrno);
    // With connectErrno still 0 no connect error was reported, and the last error is left
    // untouched.
    if (fd < 0 && connectErrno != 0)
        SetLastError(connectErrno == EAGAIN ? kErrPipeBusy : kErrFileNotFound);
    return fd;
}

// size must be above 0, because a result of 0 from recv is taken as the end of the stream.
long PipeClientReadAvailable(int fd, void *data, std::size_t size)
{
    for (;;) {
        ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
        if (n > 0)
            return static_cast<long>(n);
        if (n == 0) {
            SetLastError(kErrNoData);
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        SetLastErrorFromErrno(errno);
        return -1;
    }
}

bool PipeClientReadExact(int fd, void *data, std::size_t size, std::uint32_t timeoutMs)
{
    auto *out = static_cast<unsigned char *>(data);
    std::size_t got = 0;
    // One fixed deadline covers all rounds, so data that trickles in does not extend the wait:
    // with timeoutMs 500, a part arriving after 200 ms leaves about 300 for the next poll.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // Less than a whole millisecond left rounds to 0 and counts as timed out. A timeoutMs of 0
        // therefore fails for any size above 0, even with data waiting.
        if (left <= 0) {
            SetLastError(kErrWaitTimeout);
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            SetLastError(kErrWaitTimeout);
            return false;
        }
        // Bytes taken here are gone from the stream. After a later failure they lie at the start
        // of data, but the caller is not told how many, so the read cannot simply be repeated.
        ssize_t n = recv(fd, out + got, size - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            SetLastError(kErrHandleEof);
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

void PipeClientClose(int fd)
{
    if (fd >= 0)
        close(fd);
}

} // namespace plat
