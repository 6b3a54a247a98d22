// Folder change notification over inotify.
#include "platform/dirwatch.h"

#include <cerrno>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/lasterror.h"
#include "platform/sync.h"

namespace plat {

class DirWatch {
public:
    int fd = -1;
    int wd = -1;
    // Latched by Drain and cleared only by FindNextChangeNotification, so repeated waits keep
    // reporting the same change.
    bool signalled = false;
};

ChangeHandle FindFirstChangeNotification(const std::string &folder, bool watchSubtree, std::uint32_t filter)
{
    (void)watchSubtree; // only the folder itself is ever watched here
    (void)filter;
    // Non-blocking reads let Drain stop at an empty queue instead of hanging.
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    int wd = inotify_add_watch(fd, folder.c_str(),
                               IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO |
                                   IN_MOVED_FROM | IN_ATTRIB);
    if (wd < 0) {
        // The error is recorded first because close may overwrite errno.
        SetLastErrorFromErrno(errno);
        close(fd);
        return nullptr;
    }
    auto *w = new DirWatch;
    w->fd = fd;
    w->wd = wd;
    return w;
}

// Empties the inotify queue and keeps only the fact that something arrived. The event records are
// not parsed, so many changes collapse into one flag.
static void Drain(DirWatch *w)
{
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(w->fd, buf, sizeof buf);
        if (n > 0) {
            w->signalled = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
}

std::uint32_t WaitForChange(ChangeHandle handle, std::uint32_t timeoutMs)
{
    if (handle == nullptr) {
        SetLastError(kErrInvalidHandle);
        return kWaitFailed;
    }
    // Picks up events already queued, so a timeout of 0 is a plain check without polling.
    Drain(handle);
    if (!handle->signalled && timeoutMs != 0) {
        pollfd p{handle->fd, POLLIN, 0};
        // poll takes a signed int: -1 waits without limit, and longer finite times are capped at
        // 0x7FFFFFFF ms so they do not turn negative.
        int t = timeoutMs == kInfinite ? -1 : static_cast<int>(timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFF : timeoutMs);
        if (poll(&p, 1, t) > 0)
            Drain(handle);
    }
    return handle->signalled ? kWaitObject0 : kWaitTimeout;
}

bool FindNextChangeNotification(ChangeHandle handle)
{
    if (handle == nullptr) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    // Drain sets the flag, so it must run before the flag is cleared; events left in the queue
    // would signal the handle again.
    Drain(handle);
    handle->signalled = false;
    return true;
}

bool FindCloseChangeNotification(ChangeHandle handle)
{
    if (handle == nullptr) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    close(handle->fd);
    delete handle;
    return true;
}

} // namespace plat
