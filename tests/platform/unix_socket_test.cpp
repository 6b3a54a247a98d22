// The socket set-up the named pipes, mail slots and service control share.
#include "platform/lasterror.h"
#include "platform/unix_socket.h"

#include <gtest/gtest.h>

#include "platform_test_util.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace plat;

namespace {

// lstat does not follow links and does not open anything, so a socket name shows up whether or not
// a process serves it.
bool Exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

TEST(UnixSocket, AddressRefusesAPathThatDoesNotFit)
{
    sockaddr_un a;
    // On Linux sun_path has 108 bytes, so 107 characters fit with their NUL and 108 do not.
    std::string fits(sizeof a.sun_path - 1, 'x');
    SetLastError(kErrSuccess);
    ASSERT_TRUE(FillUnixAddress(fits, &a));
    EXPECT_EQ(a.sun_family, AF_UNIX);
    EXPECT_EQ(std::string(a.sun_path), fits);
    // One byte more leaves no room for the NUL: a cut name would bind elsewhere.
    EXPECT_FALSE(FillUnixAddress(fits + "x", &a));
    EXPECT_EQ(GetLastError(), kErrInvalidName);
}

TEST(UnixSocket, EnvFolderFallsBackWhenUnsetOrEmpty)
{
    ::unsetenv("JEX_UNIX_SOCKET_TEST");
    EXPECT_EQ(EnvFolder("JEX_UNIX_SOCKET_TEST", "/fallback"), "/fallback");
    ::setenv("JEX_UNIX_SOCKET_TEST", "", 1);
    EXPECT_EQ(EnvFolder("JEX_UNIX_SOCKET_TEST", "/fallback"), "/fallback");
    ::setenv("JEX_UNIX_SOCKET_TEST", "/given", 1);
    EXPECT_EQ(EnvFolder("JEX_UNIX_SOCKET_TEST", "/fallback"), "/given");
    ::unsetenv("JEX_UNIX_SOCKET_TEST");
}

TEST(UnixSocket, MakeFolderPathCreatesEveryLevelAndKeepsWhatIsThere)
{
    plattest::TempFolder tmp("usock_test");
    ASSERT_TRUE(tmp.Made());
    // Written before the folders are made, to show that creating new levels beside it leaves
    // existing content alone.
    std::ofstream(tmp / "keep") << "x";
    MakeFolderPath(tmp / "a/b/c");
    struct stat st;
    ASSERT_EQ(::stat((tmp / "a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The whole path exists by now; a repeated call must accept that.
    MakeFolderPath(tmp / "a/b/c");
    EXPECT_TRUE(Exists(tmp / "keep"));
}

TEST(UnixSocket, FreeSocketPathRemovesOnlyStaleSockets)
{
    plattest::TempFolder tmp("usock_test");
    ASSERT_TRUE(tmp.Made());
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        SCOPED_TRACE(type == SOCK_STREAM ? "stream" : "datagram");
        // Separate names keep the two rounds apart, as both use the same folder.
        const std::string path = tmp / (type == SOCK_STREAM ? "s" : "d");
        sockaddr_un a;
        ASSERT_TRUE(FillUnixAddress(path, &a));
        EXPECT_EQ(FreeSocketPath(path, a, type), SocketPathState::kFree) << "nothing there";

        // Served: left alone, and a second bind fails as the callers expect.
        int live = BindUnixSocket(a, type, type == SOCK_STREAM ? 4 : 0);
        // The stream socket needs a backlog to listen with; datagram sockets do not listen, so
        // they get 0.
        ASSERT_GE(live, 0);
        EXPECT_EQ(FreeSocketPath(path, a, type), SocketPathState::kInUse);
        EXPECT_TRUE(Exists(path));
        // Cleared so that EADDRINUSE below can come from this bind alone.
        errno = 0;
        EXPECT_EQ(BindUnixSocket(a, type, 0), -1);
        EXPECT_EQ(errno, EADDRINUSE);

        // The owner went without removing its name: the name is taken over.
        ::close(live);
        // Closing a bound Unix socket leaves its name in the file system, and a new bind would
        // fail on it until it is removed.
        ASSERT_TRUE(Exists(path));
        EXPECT_EQ(FreeSocketPath(path, a, type), SocketPathState::kFree);
        EXPECT_FALSE(Exists(path));
        int again = BindUnixSocket(a, type, 0);
        EXPECT_GE(again, 0);
        if (again >= 0)
            ::close(again);
    }
    // Some other file of that name is never removed.
    const std::string plain = tmp / "plain";
    std::ofstream(plain) << "data";
    sockaddr_un a;
    ASSERT_TRUE(FillUnixAddress(plain, &a));
    EXPECT_EQ(FreeSocketPath(plain, a, SOCK_STREAM), SocketPathState::kNotSocket);
    // Reading the content back shows that the file was neither removed nor emptied and made anew.
    std::ifstream in(plain);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "data");
}

TEST(UnixSocket, ConnectLeavesAMissingPeerToTheCaller)
{
    plattest::TempFolder tmp("usock_test");
    ASSERT_TRUE(tmp.Made());
    sockaddr_un a;
    ASSERT_TRUE(FillUnixAddress(tmp / "srv", &a));
    // Neither outcome below is -1, so both the ENOENT and the later 0 must have been written by
    // the call.
    int connectErrno = -1;
    SetLastError(kErrSuccess);
    EXPECT_EQ(ConnectUnixSocket(a, SOCK_STREAM, &connectErrno), -1);
    EXPECT_EQ(connectErrno, ENOENT);
    EXPECT_EQ(GetLastError(), kErrSuccess) << "a failed connect leaves the error to the caller";

    int srv = BindUnixSocket(a, SOCK_STREAM, 4);
    ASSERT_GE(srv, 0);
    int fd = ConnectUnixSocket(a, SOCK_STREAM, &connectErrno);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(connectErrno, 0);
    EXPECT_TRUE(UnixSocketAlive(a, SOCK_STREAM));
    // A stream connect completes once it is queued in the backlog, so one thread can play both
    // ends. fd was connected before the liveness check, and accept hands out the oldest pending
    // connection first, so peer is the other end of fd.
    int peer = ::accept(srv, nullptr, nullptr);
    EXPECT_GE(peer, 0);
    // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that would
    // end the test program.
    EXPECT_EQ(::send(fd, "k", 1, MSG_NOSIGNAL), 1);
    char c = 0;
    EXPECT_EQ(::recv(peer, &c, 1, 0), 1);
    EXPECT_EQ(c, 'k');
    ::close(peer);
    ::close(fd);
    ::close(srv);
    // The name is still in the folder here; with its listener closed it no longer counts as
    // served.
    EXPECT_FALSE(UnixSocketAlive(a, SOCK_STREAM)) << "a stale name is not alive";
}
