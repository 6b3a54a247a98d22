/*
 * Keeps a process-wide list of started servers and their two ports, so that code which knows just
 * a port can learn that the process behind it has ended. Entries are added at a start, updated by
 * pid when an end is expected or collected, and removed by pid. A query by port peeks at the child
 * process and prints an unexpected end once, with the tail of its stderr. The list is read and
 * changed under one mutex.
 */
#include "support/server_watch.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

namespace jextest {

namespace {

struct Watched {
    pid_t pid = 0;
    std::uint16_t udp = 0, tcp = 0;
    std::string stderrPath;
    bool expectEnd = false;
    bool ended = false;
    bool reported = false;
    int exitCode = -1;
};

std::mutex &Lock()
{
    static std::mutex m;
    return m;
}

// Newest last: a port taken again by a later server belongs to it.
std::vector<Watched> &List()
{
    static std::vector<Watched> v;
    return v;
}

// Call with Lock() held; the pointer is good only until an entry is added to or erased from the
// list.
Watched *Find(std::uint16_t port)
{
    auto &v = List();
    for (auto it = v.rbegin(); it != v.rend(); ++it)
        if (it->udp == port || it->tcp == port) return &*it;
    return nullptr;
}

Watched *FindPid(pid_t pid)
{
    for (auto &w : List())
        if (w.pid == pid) return &w;
    return nullptr;
}

// Looks without reaping: the ServerProcess that started it still collects
// its exit status.
bool HasEnded(Watched &w)
{
    if (w.ended) return true;
    // Zeroed because waitid with WNOHANG also returns 0 while the child still runs; si_pid then
    // stays 0 and the comparison below tells the two cases apart.
    siginfo_t si{};
    if (::waitid(P_PID, id_t(w.pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
        // Not our child any more (reaped elsewhere): it has ended.
        if (errno == ECHILD) w.ended = true;
        return w.ended;
    }
    if (si.si_pid != w.pid) return false;
    w.ended = true;
    // An exit with 3 gives 3, an end by signal 6 gives 134.
    w.exitCode = si.si_code == CLD_EXITED ? si.si_status : 128 + si.si_status;
    return true;
}

} // namespace

void ServerWatchStarted(pid_t pid, std::uint16_t udpPort, std::uint16_t tcpPort, const std::string &stderrPath)
{
    std::lock_guard<std::mutex> g(Lock());
    Watched w;
    w.pid = pid;
    w.udp = udpPort;
    w.tcp = tcpPort;
    w.stderrPath = stderrPath;
    List().push_back(std::move(w));
}

void ServerWatchExpectEnd(pid_t pid)
{
    std::lock_guard<std::mutex> g(Lock());
    if (Watched *w = FindPid(pid)) w->expectEnd = true;
}

void ServerWatchReaped(pid_t pid, int exitCode)
{
    std::lock_guard<std::mutex> g(Lock());
    if (Watched *w = FindPid(pid)) {
        w->ended = true;
        w->exitCode = exitCode;
    }
}

void ServerWatchForget(pid_t pid)
{
    std::lock_guard<std::mutex> g(Lock());
    auto &v = List();
    for (auto it = v.begin(); it != v.end();)
        it = it->pid == pid ? v.erase(it) : it + 1;
}

bool ServerWatchKnows(std::uint16_t port)
{
    std::lock_guard<std::mutex> g(Lock());
    return Find(port) != nullptr;
}

bool ServerWatchGone(std::uint16_t port)
{
    std::string report;
    {
        std::lock_guard<std::mutex> g(Lock());
        Watched *w = Find(port);
        if (!w || !HasEnded(*w)) return false;
        if (w->expectEnd || w->reported) return true;
        // Set under the lock, so that only one of several waiting clients prints the report; the
        // printing waits until the lock is released.
        w->reported = true;
        report = "jex test: the server on port " + std::to_string(port) + " (pid " + std::to_string(w->pid) +
                 ") has ended with code " + std::to_string(w->exitCode) +
                 " while a client waited for it; the end of its stderr:\n" + ServerWatchTail(w->stderrPath);
    }
    std::fprintf(stderr, "%s\n", report.c_str());
    std::fflush(stderr);
    return true;
}

std::string ServerWatchTail(const std::string &path, std::size_t maxBytes)
{
    std::ifstream in(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (s.size() <= maxBytes) return s;
    std::size_t from = s.size() - maxBytes;
    const std::size_t nl = s.find('\n', from);
    // Moves the cut to the next line start, unless that newline is the last byte, which would
    // leave nothing to show.
    if (nl != std::string::npos && nl + 1 < s.size()) from = nl + 1;
    return "...\n" + s.substr(from);
}

} // namespace jextest
