// Unix-domain socket set-up shared by the named pipes, the mail slots and the
// service control manager (internal to the platform layer).
#pragma once
#include <string>
#include <sys/un.h>

namespace plat {

// The folder named by the environment variable var, or fallback when it is
// unset or empty.
std::string EnvFolder(const char *var, const char *fallback);

// Creates each missing folder along dir (mode 0755); folders that exist are
// left as they are, and a failure shows later when the socket is bound.
void MakeFolderPath(const std::string &dir);

// Fills addr for path; false with kErrInvalidName when path does not fit.
bool FillUnixAddress(const std::string &path, sockaddr_un *addr);

// True when something serves the socket at addr (a connect of type succeeds).
bool UnixSocketAlive(const sockaddr_un &addr, int type);

enum class SocketPathState { kFree, kNotSocket, kInUse };

// Makes path ready for a new socket: a stale socket nobody serves any more is
// removed; any other file, or a socket still served, is left alone.
SocketPathState FreeSocketPath(const std::string &path, const sockaddr_un &addr, int type);

// A new socket of type (SOCK_CLOEXEC added) bound to addr and, when
// backlog > 0, listening; -1 with errno kept when a step fails.
int BindUnixSocket(const sockaddr_un &addr, int type, int backlog);

// A new socket of type (SOCK_CLOEXEC added) connected to addr, or -1. When
// the socket cannot be made the last error is set from errno and
// *connectErrno is 0; when the connect fails *connectErrno is its errno and
// the last error is left to the caller.
int ConnectUnixSocket(const sockaddr_un &addr, int type, int *connectErrno);

} // namespace plat
