// The server-process fixture of the end-to-end tests.
#include "support/server_process.h"

#include "support/time_scale.h"
#include "support/scratch_root.h"
#include "support/server_watch.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <algorithm>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <dirent.h>
#include <random>
#include <set>
#include <thread>
#include <unistd.h>

#ifndef JEX_BINARY
#define JEX_BINARY "jex"
#endif

namespace jextest {

namespace {

void MakeFolders(const std::string &dir)
{
    std::string cur;
    for (std::size_t i = 0; i <= dir.size(); ++i) {
        if ((i == dir.size() || dir[i] == '/') && !cur.empty())
            mkdir(cur.c_str(), 0755);
        if (i < dir.size())
            cur += dir[i];
    }
}

std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

std::string EscapeText(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

// True when a socket of the type can bind this port on every address now.
bool BindsOnAny(int type, std::uint16_t port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A port of both kinds that binds on every address now.
bool PortFree(std::uint16_t port) { return BindsOnAny(SOCK_DGRAM, port) && BindsOnAny(SOCK_STREAM, port); }

// Where the servers' ports are chosen. Not among the ports the kernel hands
// to sockets that bind none (ip_local_port_range): every client socket of
// every test takes one of those, and one that took a server's port between
// its choice and the server's bind left that server without its socket, up
// but answering nobody (the server only logs a failed bind, as it must).
std::pair<std::uint32_t, std::uint32_t> ServerPortRange()
{
    std::uint32_t low = 32768, high = 60999;
    std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
    f >> low >> high;
    if (low >= 16384 + 2048)
        return {low - 16384, low};
    if (high < 65535 - 2048)
        return {high + 1, 65536};
    return {0, 0};
}

// The folder of the port reservations that every test process on this
// machine shares: a port is reserved while a process holds the lock of its
// file, so two servers started side by side never get the same port, and a
// process that ends, however it ends, gives its ports back.
const std::string &PortLockFolder()
{
    static const std::string dir = [] {
        const std::string d = "/tmp/jex-test-ports";
        mkdir(d.c_str(), 0777);
        return d;
    }();
    return dir;
}

// Reserves a port: the lock's descriptor, or -1 when another process holds it.
int ReservePort(std::uint16_t port)
{
    const std::string path = PortLockFolder() + "/" + std::to_string(port);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The socket inodes of a process's open descriptors.
std::set<unsigned long> SocketInodes(pid_t pid)
{
    std::set<unsigned long> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return inodes;
    while (dirent *e = readdir(d)) {
        char target[64] = {};
        const std::string link = dir + "/" + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        unsigned long inode = 0;
        if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1)
            inodes.insert(inode);
    }
    closedir(d);
    return inodes;
}

// True when one of the sockets (by inode) is bound to the port in the
// kernel's table (/proc/net/udp or /proc/net/tcp).
bool BoundIn(const char *table, std::uint16_t port, const std::set<unsigned long> &inodes)
{
    std::ifstream f(table);
    std::string line;
    std::getline(f, line); // the column names
    while (std::getline(f, line)) {
        unsigned address = 0, localPort = 0;
        unsigned long inode = 0;
        char rest[256] = {};
        // sl: local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line.c_str(), " %*u: %x:%x %*x:%*x %*x %*x:%*x %*x:%*x %*x %*u %*u %lu %255s", &address,
                        &localPort, &inode, rest) >= 3 &&
            localPort == port && inodes.count(inode) != 0)
            return true;
    }
    return false;
}

} // namespace

std::uint16_t FreePort(int type)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool TcpPortFree(std::uint16_t port) { return BindsOnAny(SOCK_STREAM, port); }

void WriteRegistryValues(const std::string &keyFolder, const std::vector<std::string> &lines)
{
    MakeFolders(keyFolder);
    std::ofstream f(keyFolder + "/values.reg", std::ios::binary | std::ios::trunc);
    for (const auto &l : lines)
        f << l << "\n";
}

void RemoveTree(const std::string &path)
{
    if (!path.empty())
        nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string MakeTempFolder(const char *prefix)
{
    std::string tmpl = ScratchRoot() + "/" + prefix + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        return std::string();
    return std::string(buf.data());
}

const char *ServerProcess::StopMessage()
{
    return "Kestralon Informational message: Kestralon Database Server Service stopped.";
}

ServerProcess::ServerProcess()
{
    base_ = MakeTempFolder("jexsp");
    for (const std::string &d : {Root(), Registry(), RunDir(), Pipes(), Logs()})
        MakeFolders(d);
}

ServerProcess::~ServerProcess()
{
    if (pid_ > 0 && Running()) {
        ServerWatchExpectEnd(pid_);
        kill(pid_, SIGKILL);
        Wait(5000);
    }
    if (pid_ > 0)
        ServerWatchForget(pid_);
    RemoveTree(base_);
}

void ServerPorts::Release()
{
    for (int fd : locks_)
        close(fd);
    locks_.clear();
}

void ServerPorts::Choose()
{
    Release();
    // The server binds the datagram port's number for its LAN stream
    // listener and the internet port for a datagram socket and a listener:
    // each must be free for both kinds.
    const auto [first, end] = ServerPortRange();
    if (end > first) {
        static std::mt19937 random(std::random_device{}() ^ std::uint32_t(getpid()));
        const std::uint32_t span = end - first;
        std::uint32_t at = random() % span;
        std::uint16_t ports[2] = {0, 0};
        for (std::uint32_t tried = 0, got = 0; got < 2 && tried < span; ++tried, at = (at + 1) % span) {
            const std::uint16_t port = std::uint16_t(first + at);
            const int lock = ReservePort(port);
            if (lock < 0)
                continue;
            if (!PortFree(port)) {
                close(lock);
                continue;
            }
            locks_.push_back(lock);
            ports[got++] = port;
        }
        if (ports[1] != 0) {
            udp_ = ports[0];
            tcp_ = ports[1];
            return;
        }
        Release();
    }
    // No room below or above the ephemeral ports: any free one.
    for (int i = 0; i < 64; ++i) {
        udp_ = FreePort(SOCK_DGRAM);
        if (udp_ == 0 || TcpPortFree(udp_))
            break;
    }
    do {
        tcp_ = FreePort(SOCK_STREAM);
    } while (tcp_ == udp_ && tcp_ != 0);
}

bool ServerProcess::HoldsItsPorts()
{
    bool lanOurs = true, inetOurs = true;
    for (const auto &v : values_) {
        lanOurs = lanOurs && v.first != "RECEIVE_IP_PORT" && v.first != "IP_PORT";
        inetOurs = inetOurs && v.first != "INTERNET_PORT";
    }
    if (omitKey_)
        return true;
    // The kernel writes its socket tables a page at a time: a socket may be
    // missed in one reading while other processes open and close sockets.
    // One that is missing is looked for again before the server counts as
    // without it.
    for (int look = 0; look < 4; ++look) {
        const std::set<unsigned long> inodes = SocketInodes(pid_);
        const std::uint16_t udp = ports_.Udp(), tcp = ports_.Tcp();
        if ((!lanOurs || (BoundIn("/proc/net/udp", udp, inodes) && BoundIn("/proc/net/tcp", udp, inodes))) &&
            (!inetOurs || (BoundIn("/proc/net/udp", tcp, inodes) && BoundIn("/proc/net/tcp", tcp, inodes))))
            return true;
    }
    return false;
}

std::string ServerProcess::ConfigurationKeyFolder() const
{
    return Registry() + "/HKLM/SYSTEM/CurrentControlSet/Services/Kestralon/Configuration";
}

void ServerProcess::SetDword(const std::string &name, std::uint32_t value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "dword:%08x", value);
    values_.emplace_back(name, buf);
}

void ServerProcess::SetText(const std::string &name, const std::string &value)
{
    values_.emplace_back(name, "\"" + EscapeText(value) + "\"");
}

void ServerProcess::WriteRegistry()
{
    if (!drives_.empty()) {
        std::vector<std::string> drives;
        for (const auto &[letter, folder] : drives_)
            drives.push_back("\"" + std::string(1, letter) + ":\"=\"" + EscapeText(folder) + "\"");
        WriteRegistryValues(Registry() + "/HKLM/SYSTEM/CurrentControlSet/Control/Session Manager/DOS Devices", drives);
    }
    if (omitKey_) {
        MakeFolders(Registry() + "/HKLM/SYSTEM/CurrentControlSet/Services/Kestralon");
        return;
    }
    std::vector<std::string> lines;
    // Defaults of the fixture: logs in its own folder, its own ports.
    bool haveLogs = false, haveRecv = false, haveInet = false, haveLanIp = false;
    for (const auto &v : values_) {
        haveLogs = haveLogs || v.first == "ERROR_ASSERT_LOGS";
        haveLanIp = haveLanIp || v.first == "LAN_IP_ADDRESS";
        haveRecv = haveRecv || v.first == "RECEIVE_IP_PORT" || v.first == "IP_PORT";
        haveInet = haveInet || v.first == "INTERNET_PORT";
    }
    if (!haveLogs)
        lines.push_back("\"ERROR_ASSERT_LOGS\"=\"" + EscapeText(Logs()) + "\"");
    // Test servers stay on loopback: without an address the multicast thread
    // would join the discovery group on every interface of the machine.
    if (!haveLanIp)
        lines.push_back("\"LAN_IP_ADDRESS\"=\"127.0.0.1\"");
    char buf[64];
    if (!haveRecv) {
        std::snprintf(buf, sizeof buf, "\"RECEIVE_IP_PORT\"=dword:%08x", ports_.Udp());
        lines.push_back(buf);
    }
    if (!haveInet) {
        std::snprintf(buf, sizeof buf, "\"INTERNET_PORT\"=dword:%08x", ports_.Tcp());
        lines.push_back(buf);
    }
    for (const auto &v : values_)
        lines.push_back("\"" + v.first + "\"=" + v.second);
    WriteRegistryValues(ConfigurationKeyFolder(), lines);
}

bool ServerProcess::Start(bool waitUp, std::uint32_t timeoutMs)
{
    // A port another program took after it was chosen leaves the server up
    // without that socket (the failed bind is only logged): it is stopped
    // and started again on other ports.
    for (int attempt = 0;; ++attempt) {
        const bool up = StartOnce(waitUp, timeoutMs);
        if (!up || !waitUp || attempt == 3 || HoldsItsPorts())
            return up;
        std::fprintf(stderr, "jex test: the server did not bind ports %u and %u; starting it again on others\n",
                     unsigned(ports_.Udp()), unsigned(ports_.Tcp()));
        if (!Stop(timeoutMs) && Running())
            return false;
        ports_.Choose();
    }
}

bool ServerProcess::StartOnce(bool waitUp, std::uint32_t timeoutMs)
{
    WriteRegistry();
    std::vector<std::string> argv{binary_.empty() ? std::string(JEX_BINARY) : binary_};
    if (console_)
        argv.push_back("-E");
    for (const auto &a : args_)
        argv.push_back(a);
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "JEX_", 4) != 0)
            env.emplace_back(*e);
    }
    env.push_back("JEX_ROOT=" + Root());
    env.push_back("JEX_REGISTRY=" + Registry());
    env.push_back("JEX_RUN=" + RunDir());
    env.push_back("JEX_PIPES=" + Pipes());
    env.push_back("JEX_LOGS=" + Logs());
    env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
    // The ready notice (platform/ready_notice.h): the server writes a byte
    // to this pipe once it is up. A server that does not know the notice (a
    // release build, another binary) is still seen up by its status record.
    int ready[2] = {-1, -1};
    if (waitUp && ::pipe2(ready, O_CLOEXEC) == 0)
        env.push_back("JEX_READY_FD=" + std::to_string(ready[1]));
    std::vector<char *> cargv, cenv;
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto &e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::string out = base_ + "/stdout.txt", err = base_ + "/stderr.txt", root = Root();
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : ready)
            if (fd >= 0)
                close(fd);
        return false;
    }
    if (pid == 0) {
        if (ready[1] >= 0)
            fcntl(ready[1], F_SETFD, 0);
        int in = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        if (chdir(root.c_str()) != 0)
            _exit(126);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    if (pid_ > 0)
        ServerWatchForget(pid_);
    pid_ = pid;
    exitCode_ = -1;
    ServerWatchStarted(pid_, ports_.Udp(), ports_.Tcp(), err);
    if (!waitUp)
        return true;
    if (ready[1] >= 0)
        close(ready[1]);
    const bool up = WaitUp(ready[0], std::uint32_t(ScaledMs(timeoutMs)));
    if (ready[0] >= 0)
        close(ready[0]);
    return up;
}

// Up when the ready notice or a status record arrives, whichever is first;
// not up when the server ends first or the time runs out.
bool ServerProcess::WaitUp(int readyFd, std::uint32_t timeoutMs)
{
    const std::string path = Pipes() + "/JEXMgmtPipe";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = -1;
    std::uint8_t rec[267];
    std::size_t got = 0;
    bool up = false;
    while (!up && Running()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        if (status < 0) {
            // The server turns a second reader away (one instance): a
            // refused or closed connection is tried again.
            status = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
            if (status >= 0 && connect(status, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close(status);
                status = -1;
            }
            got = 0;
        }
        pollfd p[2] = {{readyFd, POLLIN, 0}, {status, POLLIN, 0}};
        const int r = poll(p, 2, static_cast<int>(std::min<long long>(left, 50)));
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0)
            continue;
        if (readyFd >= 0 && (p[0].revents & (POLLIN | POLLHUP)) != 0) {
            char c;
            const ssize_t n = read(readyFd, &c, 1);
            if (n == 1) {
                up = true;
                break;
            }
            if (n == 0) {
                // The write end closed without the byte: the server ended
                // (or does not know the notice and closed it); its status
                // record is still waited for while it runs.
                readyFd = -1;
            }
        }
        if (status >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = recv(status, rec + got, sizeof rec - got, 0);
            if (n > 0)
                got += std::size_t(n);
            if (got == sizeof rec) {
                up = true;
            } else if (n <= 0) {
                close(status);
                status = -1;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    if (status >= 0)
        close(status);
    return up;
}

int ServerProcess::OpenStatusPipe(std::uint32_t timeoutMs)
{
    std::string path = Pipes() + "/JEXMgmtPipe";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!Running())
            return -1;
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            return fd;
        if (fd >= 0)
            close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

static bool ReadExact(int fd, std::uint8_t *out, std::size_t size, std::uint32_t timeoutMs)
{
    std::size_t got = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t n = recv(fd, out + got, size - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool ServerProcess::ReadStatusRecord(std::uint8_t *record, std::uint32_t timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        int fd = OpenStatusPipe(static_cast<std::uint32_t>(left > 0 ? left : 1));
        if (fd < 0)
            return false;
        // The server turns a second reader away (one instance): try again.
        left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        bool ok = ReadExact(fd, record, 267, static_cast<std::uint32_t>(left > 0 ? left : 1));
        close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool ServerProcess::Signal(int signo)
{
    if (pid_ <= 0 || exitCode_ >= 0)
        return false;
    // An end the test asks for is not reported to the clients that wait.
    if (signo == SIGTERM || signo == SIGKILL || signo == SIGINT || signo == SIGHUP || signo == SIGABRT)
        ServerWatchExpectEnd(pid_);
    return kill(pid_, signo) == 0;
}

int ServerProcess::Wait(std::uint32_t timeoutMs)
{
    if (pid_ <= 0)
        return -1;
    if (exitCode_ >= 0)
        return exitCode_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(timeoutMs));
    // A server ends within milliseconds of its signal or crash point: look
    // often at first, then less often.
    for (int round = 0;; ++round) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            exitCode_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            ServerWatchReaped(pid_, exitCode_);
            return exitCode_;
        }
        if (r < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(round < 100 ? 1 : 10));
    }
}

bool ServerProcess::Running()
{
    return pid_ > 0 && Wait(0) < 0;
}

bool ServerProcess::Stop(std::uint32_t timeoutMs)
{
    if (!Signal(SIGTERM))
        return false;
    int code = Wait(timeoutMs);
    if (code < 0) {
        kill(pid_, SIGKILL);
        Wait(5000);
        return false;
    }
    return code == 0 && Stdout().find(StopMessage()) != std::string::npos;
}

std::string ServerProcess::Stdout() const
{
    return ReadFile(base_ + "/stdout.txt");
}

std::string ServerProcess::Stderr() const
{
    return ReadFile(base_ + "/stderr.txt");
}

std::string ServerProcess::OutputAndLogs() const
{
    std::string all = Stdout() + Stderr();
    std::error_code ec;
    for (const auto &e : std::filesystem::recursive_directory_iterator(Logs(), ec)) {
        if (!e.is_regular_file()) continue;
        all += ReadFile(e.path().string());
    }
    return all;
}

} // namespace jextest
