#include "platform/ready_notice.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace plat {

#ifdef JEX_FILE_FAULTS

namespace {
std::atomic<int> gReadyFd{-1};
}

void ReadyNoticeLoadEnvironment()
{
    const char *v = std::getenv("JEX_READY_FD");
    if (v == nullptr || *v == '\0')
        return;
    char *end = nullptr;
    const long fd = std::strtol(v, &end, 10);
    // Only a descriptor that is open and a pipe is taken: a stale value in
    // the environment must not make the server write into one of its files.
    if (*end != '\0' || fd < 3 || fd > 1 << 20 || ::fcntl(int(fd), F_SETFD, FD_CLOEXEC) != 0)
        return;
    if (::lseek(int(fd), 0, SEEK_CUR) != -1 || errno != ESPIPE)
        return;
    gReadyFd.store(int(fd));
}

void ReadyNoticeSend()
{
    const int fd = gReadyFd.exchange(-1);
    if (fd < 0)
        return;
    const char c = 'R';
    while (::write(fd, &c, 1) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

#else // release build: the environment is ignored

void ReadyNoticeLoadEnvironment() {}
void ReadyNoticeSend() {}

#endif

} // namespace plat
