/*
 * Prepares Unix-domain sockets for servers and clients. A server makes the folder, fills the
 * address, clears a stale socket file and binds; a client fills the address and connects. Failures
 * come back as return values, with the cause in errno, the last error or an out parameter,
 * depending on the function.
 */
#include "platform/unix_socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/lasterror.h"

namespace plat {

namespace {

// close() that leaves errno as the failed step set it.
void CloseKeepErrno(int fd)
{
    // close may overwrite errno, and callers of BindUnixSocket read it to learn why bind or listen
    // failed.
    int saved = errno;
    ::close(fd);
    errno = saved;
}

const sockaddr *AsSockaddr(const sockaddr_un &addr) { return reinterpret_cast<const sockaddr *>(&addr); }

} // namespace

std::string EnvFolder(const char *var, const char *fallback)
{
    // The value is copied because a later change to the environment may invalidate getenv's
    // pointer.
    const char *e = std::getenv(var);
    return (e != nullptr && *e != '\0') ? std::string(e) : std::string(fallback);
}

void MakeFolderPath(const std::string &dir)
{
    std::string cur;
    for (std::size_t i = 0; i <= dir.size(); ++i) {
        // Each prefix is created before the next part is added: "/a/b" makes "/a", then "/a/b".
        // The empty prefix before a leading slash is skipped, and an existing folder just makes
        // mkdir fail harmlessly.
        if ((i == dir.size() || dir[i] == '/') && !cur.empty())
            ::mkdir(cur.c_str(), 0755);
        if (i < dir.size())
            cur += dir[i];
    }
}

bool FillUnixAddress(const std::string &path, sockaddr_un *addr)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // The comparison is >= because the terminating NUL must fit in sun_path too.
    if (path.size() >= sizeof addr->sun_path) {
        SetLastError(kErrInvalidName);
        return false;
    }
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool UnixSocketAlive(const sockaddr_un &addr, int type)
{
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // For a stream socket this probe is a real connection, closed at once, which the server may
    // see.
    bool alive = ::connect(fd, AsSockaddr(addr), sizeof addr) == 0;
    ::close(fd);
    return alive;
}

SocketPathState FreeSocketPath(const std::string &path, const sockaddr_un &addr, int type)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link, even one to a socket, is reported as
    // kNotSocket and kept.
    if (::lstat(path.c_str(), &st) != 0)
        return SocketPathState::kFree;
    if (!S_ISSOCK(st.st_mode))
        return SocketPathState::kNotSocket;
    if (UnixSocketAlive(addr, type))
        return SocketPathState::kInUse;
    ::unlink(path.c_str());
    return SocketPathState::kFree;
}

int BindUnixSocket(const sockaddr_un &addr, int type, int backlog)
{
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A backlog of 0 skips listen, as datagram sockets need.
    if (::bind(fd, AsSockaddr(addr), sizeof addr) != 0 || (backlog > 0 && ::listen(fd, backlog) != 0)) {
        CloseKeepErrno(fd);
        return -1;
    }
    return fd;
}

int ConnectUnixSocket(const sockaddr_un &addr, int type, int *connectErrno)
{
    *connectErrno = 0;
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return -1;
    }
    if (::connect(fd, AsSockaddr(addr), sizeof addr) != 0) {
        *connectErrno = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace plat
