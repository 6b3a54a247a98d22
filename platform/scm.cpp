// Service control manager over the registry store, a status file and a
// control socket per service.
#include "platform/scm.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/byteorder.h"
#include "platform/lasterror.h"
#include "platform/registry.h"
#include "platform/unix_socket.h"

namespace plat {

namespace {

// Set as the last error when the name in JEX_SCM_SERVICE is not the one in the first entry of the
// service table.
constexpr ErrorCode kErrServiceNotInExe = 1083;
// Put into win32ExitCode by ServiceRunning when the process is gone but its last status was not
// STOPPED.
constexpr ErrorCode kErrProcessAborted = 1067;
constexpr std::uint32_t kStartTimeoutMs = 30000;
constexpr std::uint32_t kControlTimeoutMs = 30000;
constexpr std::size_t kStatusWireSize = 32; // error word + seven status words
static_assert(kStatusWireSize == 8 * sizeof(std::uint32_t), "eight 32-bit words");

std::string RunFolder() { return EnvFolder("JEX_RUN", "/run/kestralon"); }

std::string ServiceKey(const std::string &name)
{
    return "SYSTEM\\CurrentControlSet\\Services\\" + name;
}

// The manager and the service process meet through these files: .ctl is the control socket,
// .status the last reported status, .args the start parameters and .out the captured output. Both
// sides must build the path from the same spelling of the name, since file names compare with
// case.
std::string RunFile(const std::string &name, const char *ext)
{
    return RunFolder() + "/" + name + ext;
}

// The control socket's reply: the error word, then the seven status words,
// each little-endian.
void PutStatus(unsigned char *out, std::uint32_t err, const ServiceStatus &s)
{
    // The order is the wire format and must match the offsets in GetStatus: currentState is word
    // 2, so it occupies bytes 8 to 11.
    const std::uint32_t w[8] = {err, s.serviceType, s.currentState, s.controlsAccepted, s.win32ExitCode,
                                s.serviceSpecificExitCode, s.checkPoint, s.waitHint};
    for (std::size_t i = 0; i < 8; ++i)
        PutU32(out + 4 * i, w[i]);
}

void GetStatus(const unsigned char *in, std::uint32_t *err, ServiceStatus *s)
{
    *err = GetU32(in);
    s->serviceType = GetU32(in + 4);
    s->currentState = GetU32(in + 8);
    s->controlsAccepted = GetU32(in + 12);
    s->win32ExitCode = GetU32(in + 16);
    s->serviceSpecificExitCode = GetU32(in + 20);
    s->checkPoint = GetU32(in + 24);
    s->waitHint = GetU32(in + 28);
}

// The line is written to a temporary file and renamed, so a reader finds the old status or the new
// one and never half a line. The pid in the temporary name keeps two processes apart; within one
// process the callers hold g_lock.
bool WriteStatusFile(const std::string &name, int pid, const ServiceStatus &s)
{
    std::string path = RunFile(name, ".status");
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr)
        return false;
    std::fprintf(f, "%d %u %u %u %u %u %u %u\n", pid, s.serviceType, s.currentState, s.controlsAccepted,
                 s.win32ExitCode, s.serviceSpecificExitCode, s.checkPoint, s.waitHint);
    // Buffered text may reach the disk only at fclose, so its result decides whether the file is
    // good enough to replace the old one.
    bool ok = std::fclose(f) == 0;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Both pointers must be non-null. A false return may still have changed some of the fields,
// because fscanf stores them one at a time.
bool ReadStatusFile(const std::string &name, int *pid, ServiceStatus *s)
{
    FILE *f = std::fopen(RunFile(name, ".status").c_str(), "r");
    if (f == nullptr)
        return false;
    int n = std::fscanf(f, "%d %u %u %u %u %u %u %u", pid, &s->serviceType, &s->currentState,
                        &s->controlsAccepted, &s->win32ExitCode, &s->serviceSpecificExitCode,
                        &s->checkPoint, &s->waitHint);
    std::fclose(f);
    // A line counts only with all eight numbers, the pid and seven status words.
    return n == 8;
}

bool ProcessAlive(int pid)
{
    if (pid <= 0)
        return false;
    // Signal 0 tests for existence without sending anything. Only ESRCH means the process is gone;
    // a refusal for lack of permission still proves that it exists.
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    // A zombie has ended even though it still has an entry.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = std::fopen(path, "r");
    // Without a readable /proc entry the answer rests on kill alone.
    if (f == nullptr)
        return true;
    char buf[512];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The state letter follows the command name in parentheses, and that name may itself contain
    // ')' or spaces. Searching for the last ')' copes with this: in "12 (a) b) Z 1" it finds the
    // one before " Z".
    const char *close = std::strrchr(buf, ')');
    return !(close != nullptr && close[1] == ' ' && close[2] == 'Z');
}

// ---- dispatcher state (one service per process) ----

std::mutex g_lock;
// g_lock guards g_name, g_dispatching, g_handler and g_status, which the dispatcher loop and the
// service's own threads share. g_mainReturned is atomic because the service thread sets it without
// the lock.
std::string g_name;
bool g_dispatching = false;
ServiceControlHandler g_handler = nullptr;
ServiceStatus g_status;
std::atomic<bool> g_mainReturned{false};

// What a ScHandle points to. A manager handle has an empty name; a service handle keeps just the
// name, so each operation looks up the registry key and the run files afresh. CloseServiceHandle
// frees it.
struct Handle {
    bool manager;
    std::string name;
};

} // namespace

// ---- server side ----

bool StartServiceCtrlDispatcher(const ServiceTableEntry *table)
{
    // StartService puts this variable into the environment of the process it launches. A program
    // started by hand normally lacks it and gets the connect error, which lets it tell the two
    // cases apart.
    const char *env = std::getenv("JEX_SCM_SERVICE");
    if (env == nullptr || *env == '\0') {
        SetLastError(kErrFailedServiceControllerConnect);
        return false;
    }
    // Only the first table entry is used, as one process hosts one service.
    if (table == nullptr || table[0].serviceName == nullptr || table[0].serviceMain == nullptr) {
        SetLastError(kErrInvalidParameter);
        return false;
    }
    if (strcasecmp(env, table[0].serviceName) != 0) {
        SetLastError(kErrServiceNotInExe);
        return false;
    }
    // The name comes from the environment and not from the table, whose case may differ, so that
    // the run files are the ones StartService and ControlService look for.
    std::string name = env;
    MakeFolderPath(RunFolder());
    std::string ctl = RunFile(name, ".ctl");
    sockaddr_un addr;
    if (!FillUnixAddress(ctl, &addr))
        return false;
    // A socket file left by an earlier run would make the bind fail with "address in use".
    unlink(ctl.c_str());
    int lfd = BindUnixSocket(addr, SOCK_STREAM, 8);
    if (lfd < 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }

    // Start parameters as StartService left them.
    std::vector<std::string> args{name};
    if (FILE *f = std::fopen(RunFile(name, ".args").c_str(), "r")) {
        std::string cur;
        int c;
        bool any = false;
        while ((c = std::fgetc(f)) != EOF) {
            // Each parameter ends with a NUL, so "a", "" and "bc" are stored as a, NUL, NUL, b, c,
            // NUL, and the empty one survives. Text after the last NUL is still taken as a
            // parameter.
            if (c == '\0') {
                args.push_back(cur);
                cur.clear();
                any = false;
            } else {
                cur += static_cast<char>(c);
                any = true;
            }
        }
        if (any)
            args.push_back(cur);
        std::fclose(f);
    }

    {
        // This first status file is what StartService waits for. It is written after the socket is
        // bound, so the control socket's path exists by the time the start call returns.
        std::lock_guard<std::mutex> g(g_lock);
        g_name = name;
        g_dispatching = true;
        g_handler = nullptr;
        g_status = ServiceStatus{};
        g_status.currentState = kServiceStartPending;
        WriteStatusFile(name, getpid(), g_status);
    }
    // Cleared before the thread starts, since an earlier dispatcher run in this process would have
    // left it true.
    g_mainReturned.store(false);

    std::vector<char *> argv;
    // The pointers lead into the strings of args, so args must stay unchanged until the service
    // thread has been joined.
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ServiceMainFunction mainFn = table[0].serviceMain;
    // The lambda captures locals by reference; the join before the return keeps them alive for as
    // long as the thread runs.
    std::thread serviceThread([&] {
        mainFn(static_cast<int>(args.size()), argv.data());
        g_mainReturned.store(true);
    });

    for (;;) {
        {
            // Both conditions are needed. A service that has reported STOPPED but is still inside
            // its main function keeps the loop running, and controls are then answered with
            // kErrServiceNotActive.
            std::lock_guard<std::mutex> g(g_lock);
            if (g_mainReturned.load() && g_status.currentState == kServiceStopped)
                break;
        }
        if (g_mainReturned.load()) {
            // The main function returned without reporting STOPPED: the
            // process is ending, so say so.
            std::lock_guard<std::mutex> g(g_lock);
            // The exit codes the service last reported are kept; just the state and the accepted
            // controls change. A service must therefore stay in its main function for as long as
            // it wants to run.
            g_status.currentState = kServiceStopped;
            g_status.controlsAccepted = 0;
            WriteStatusFile(name, getpid(), g_status);
            break;
        }
        pollfd p{lfd, POLLIN, 0};
        // The 50 ms limit bounds how long an idle loop takes to notice that the main function has
        // returned.
        if (poll(&p, 1, 50) <= 0)
            continue;
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        // Clients are served one at a time, so one that connects and sends nothing may hold up the
        // loop for two seconds at most per receive.
        timeval tv{2, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        unsigned char request[4];
        if (recv(c, request, sizeof request, MSG_WAITALL) != static_cast<ssize_t>(sizeof request)) {
            close(c);
            continue;
        }
        const std::uint32_t control = GetU32(request);
        std::uint32_t err = 0;
        ServiceControlHandler h;
        {
            std::lock_guard<std::mutex> g(g_lock);
            // The handler is copied under the lock but called after its release: a handler
            // normally calls SetServiceStatus, which takes the same non-recursive mutex and would
            // deadlock.
            h = g_handler;
            // Stop and shutdown each need their bit in controlsAccepted. Any other control leaves
            // needed at 0 and is refused, except interrogate, which needs no bit.
            std::uint32_t needed = control == kServiceControlStop       ? kServiceAcceptStop
                                   : control == kServiceControlShutdown ? kServiceAcceptShutdown
                                                                        : 0;
            if (h == nullptr || g_status.currentState == kServiceStopped)
                err = kErrServiceNotActive;
            else if (control != kServiceControlInterrogate &&
                     (needed == 0 || (g_status.controlsAccepted & needed) == 0))
                err = kErrServiceCannotAcceptCtrl;
        }
        // Interrogate is answered from g_status alone, without calling the handler.
        if (err == 0 && control != kServiceControlInterrogate)
            h(control);
        unsigned char reply[kStatusWireSize];
        {
            // The status is read after the handler has run, so the reply to a stop already shows a
            // pending or stopped state the handler set. Refusals carry the current status too.
            std::lock_guard<std::mutex> g(g_lock);
            PutStatus(reply, err, g_status);
        }
        // MSG_NOSIGNAL keeps a client that has already hung up from ending the service with
        // SIGPIPE.
        send(c, reply, sizeof reply, MSG_NOSIGNAL);
        close(c);
    }
    serviceThread.join();
    close(lfd);
    unlink(ctl.c_str());
    std::lock_guard<std::mutex> g(g_lock);
    // From here on SetServiceStatus and RegisterServiceCtrlHandler are refused. The status file
    // stays behind, so the manager can still read the final state and exit codes.
    g_dispatching = false;
    g_handler = nullptr;
    return true;
}

// Works only while the dispatcher runs, in practice from the service's main function. A later call
// replaces the handler. The handle is the constant 1, as there is just one service to refer to.
ServiceStatusHandle RegisterServiceCtrlHandler(const char *serviceName, ServiceControlHandler handler)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_dispatching || serviceName == nullptr || strcasecmp(serviceName, g_name.c_str()) != 0) {
        SetLastError(kErrFailedServiceControllerConnect);
        return 0;
    }
    g_handler = handler;
    return 1;
}

bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus &status)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (handle != 1 || !g_dispatching) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    // The copy in memory changes first, so control replies show the new status even if writing the
    // file fails and the call returns false.
    g_status = status;
    if (!WriteStatusFile(g_name, getpid(), g_status)) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

// ---- manager side ----

ScHandle OpenSCManager()
{
    // There is no manager process to connect to; the handle merely marks its holder as a manager
    // for CreateService and OpenService.
    return reinterpret_cast<ScHandle>(new Handle{true, std::string()});
}

// Sets the last error itself, so callers just return on null. The pointer still belongs to the
// handle and must not be deleted by the caller.
static Handle *AsService(ScHandle h)
{
    auto *p = reinterpret_cast<Handle *>(h);
    if (p == nullptr || p->manager) {
        SetLastError(kErrInvalidHandle);
        return nullptr;
    }
    return p;
}

ScHandle CreateService(ScHandle manager, const std::string &name, const std::string &displayName,
                       std::uint32_t startType, const std::string &imagePath)
{
    auto *m = reinterpret_cast<Handle *>(manager);
    // The name becomes both one registry key component and part of a file name, so neither kind of
    // separator may occur in it.
    if (m == nullptr || !m->manager || name.empty() || name.find_first_of("\\/") != std::string::npos) {
        SetLastError(m == nullptr || !m->manager ? kErrInvalidHandle : kErrInvalidName);
        return 0;
    }
    RegKey key = 0;
    if (RegOpenKeyEx(kHkeyLocalMachine, ServiceKey(name), 0, kKeyRead, &key) == 0) {
        RegCloseKey(key);
        SetLastError(kErrServiceExists);
        return 0;
    }
    std::uint32_t rc = RegCreateKeyEx(kHkeyLocalMachine, ServiceKey(name), 0, kKeyAllAccess, &key, nullptr);
    if (rc != 0) {
        SetLastError(rc);
        return 0;
    }
    const std::uint32_t type = kServiceWin32OwnProcess;
    const std::uint32_t errorControl = 1;
    // The writes form a chain: after the first failure the rest are skipped and rc keeps that
    // error for the caller.
    rc = RegSetValueEx(key, "Type", kRegDword, &type, 4);
    if (rc == 0)
        rc = RegSetValueEx(key, "Start", kRegDword, &startType, 4);
    if (rc == 0)
        rc = RegSetValueEx(key, "ErrorControl", kRegDword, &errorControl, 4);
    // The size includes the terminating NUL, as REG_SZ data does: a path of 6 characters is stored
    // as 7 bytes.
    if (rc == 0)
        rc = RegSetValueEx(key, "ImagePath", kRegSz, imagePath.c_str(), static_cast<std::uint32_t>(imagePath.size() + 1));
    if (rc == 0)
        rc = RegSetValueEx(key, "DisplayName", kRegSz, displayName.c_str(),
                           static_cast<std::uint32_t>(displayName.size() + 1));
    RegCloseKey(key);
    if (rc != 0) {
        SetLastError(rc);
        return 0;
    }
    return reinterpret_cast<ScHandle>(new Handle{false, name});
}

ScHandle OpenService(ScHandle manager, const std::string &name)
{
    auto *m = reinterpret_cast<Handle *>(manager);
    if (m == nullptr || !m->manager) {
        SetLastError(kErrInvalidHandle);
        return 0;
    }
    RegKey key = 0;
    // Every failure to open the key, not only a missing one, is reported as a service that does
    // not exist.
    if (name.empty() || RegOpenKeyEx(kHkeyLocalMachine, ServiceKey(name), 0, kKeyRead, &key) != 0) {
        SetLastError(kErrServiceDoesNotExist);
        return 0;
    }
    RegCloseKey(key);
    return reinterpret_cast<ScHandle>(new Handle{false, name});
}

// Combines the status file with a check of the pid in it, since a crashed process cannot update
// its file. s and pid may each be null; s is filled in whether or not the service runs.
static bool ServiceRunning(const std::string &name, ServiceStatus *s, int *pid)
{
    int p = 0;
    ServiceStatus st;
    if (!ReadStatusFile(name, &p, &st) || !ProcessAlive(p)) {
        if (s != nullptr) {
            // The file is read again because the service may have written STOPPED and exited
            // between the first read and the check of its pid.
            bool had = ReadStatusFile(name, &p, &st);
            *s = ServiceStatus{};
            // A file that says running with a dead pid gives STOPPED with exit code 1067. A file
            // that says STOPPED keeps its own exit codes, and with no file a default status is
            // returned as STOPPED.
            if (had && st.currentState != kServiceStopped)
                s->win32ExitCode = kErrProcessAborted;
            else if (had)
                *s = st;
            s->currentState = kServiceStopped;
            s->controlsAccepted = 0;
        }
        if (pid != nullptr)
            *pid = 0;
        return false;
    }
    if (s != nullptr)
        *s = st;
    if (pid != nullptr)
        *pid = p;
    // A live process that has reported STOPPED is not running, although *pid has already received
    // its number.
    return st.currentState != kServiceStopped;
}

// Splits at spaces and tabs; a quote at the start of a word groups text up to the next quote.
// "/opt/my app/svc" -x with those quotes gives two words, /opt/my app/svc and -x. There are no
// escapes, and a quote inside a word is an ordinary character.
static std::vector<std::string> SplitCommand(const std::string &cmd)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < cmd.size()) {
        while (i < cmd.size() && (cmd[i] == ' ' || cmd[i] == '\t'))
            ++i;
        if (i >= cmd.size())
            break;
        std::string cur;
        if (cmd[i] == '"') {
            ++i;
            while (i < cmd.size() && cmd[i] != '"')
                cur += cmd[i++];
            // Steps over the closing quote. If it is missing, i ends up past the end, which the i
            // < cmd.size() tests tolerate.
            ++i;
        } else {
            while (i < cmd.size() && cmd[i] != ' ' && cmd[i] != '\t')
                cur += cmd[i++];
        }
        out.push_back(cur);
    }
    return out;
}

bool StartService(ScHandle service, const std::vector<std::string> &args)
{
    Handle *h = AsService(service);
    if (h == nullptr)
        return false;
    RegKey key = 0;
    std::uint32_t rc = RegOpenKeyEx(kHkeyLocalMachine, ServiceKey(h->name), 0, kKeyRead, &key);
    if (rc != 0) {
        SetLastError(kErrServiceDoesNotExist);
        return false;
    }
    char image[4096];
    // One byte is held back so that a NUL can be added after the data even when the value fills
    // the rest of the buffer.
    std::uint32_t size = sizeof image - 1, type = 0;
    rc = RegQueryValueEx(key, "ImagePath", &type, image, &size);
    std::uint32_t start = kServiceDemandStart, ssize = 4;
    // A service without a readable Start value counts as demand start, so it can still be started.
    if (RegQueryValueEx(key, "Start", nullptr, &start, &ssize) != 0)
        start = kServiceDemandStart;
    RegCloseKey(key);
    if (rc != 0) {
        SetLastError(kErrFileNotFound);
        return false;
    }
    image[size < sizeof image ? size : sizeof image - 1] = '\0';
    if (start == kServiceDisabled) {
        SetLastError(kErrServiceDisabled);
        return false;
    }
    if (ServiceRunning(h->name, nullptr, nullptr)) {
        SetLastError(kErrServiceAlreadyRunning);
        return false;
    }
    std::vector<std::string> cmd = SplitCommand(image);
    if (cmd.empty()) {
        SetLastError(kErrFileNotFound);
        return false;
    }
    MakeFolderPath(RunFolder());
    {
        std::string argsPath = RunFile(h->name, ".args");
        FILE *f = std::fopen(argsPath.c_str(), "w");
        if (f == nullptr) {
            SetLastErrorFromErrno(errno);
            return false;
        }
        // The NUL after each parameter is the separator the dispatcher reads back. The file is
        // rewritten on every start, so no parameters carry over from the last one.
        for (const auto &a : args) {
            std::fwrite(a.data(), 1, a.size(), f);
            std::fputc('\0', f);
        }
        std::fclose(f);
    }
    // The wait below takes any readable status file as the sign of life, so one from the previous
    // run must be gone before the launch.
    unlink(RunFile(h->name, ".status").c_str());

    // These strings and the argv array are built before the fork, so the child only uses memory
    // that is ready. putenv keeps the pointer instead of copying, and envEntry stays alive until
    // execv.
    std::string envEntry = "JEX_SCM_SERVICE=" + h->name;
    std::string outPath = RunFile(h->name, ".out");
    std::vector<char *> argv;
    for (auto &a : cmd)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    if (child == 0) {
        // Detach: a new session, and a grandchild that init adopts.
        setsid();
        // The first child exits at once, which lets the parent reap it without waiting for the
        // service and leaves no zombie of the service with the caller.
        if (fork() != 0)
            _exit(0);
        int in = open("/dev/null", O_RDONLY);
        // Output of the service goes to its .out file, emptied at each start; messages printed
        // before it can report a status end up there.
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in >= 0)
            dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        // A signal mask survives execv, so whatever the caller had blocked is unblocked for the
        // service.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        putenv(envEntry.data());
        // execv does not search PATH, so ImagePath has to name the program by its path. If it
        // fails, the exit code reaches nobody here and the caller sees the start timeout.
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int pid = 0;
        ServiceStatus s;
        // Success means that the dispatcher has come up, not that the service is ready: the first
        // status is normally START_PENDING, and a caller that needs more polls QueryServiceStatus.
        if (ReadStatusFile(h->name, &pid, &s))
            return true;
        usleep(10000);
    }
    SetLastError(kErrServiceRequestTimeout);
    return false;
}

bool ControlService(ScHandle service, std::uint32_t control, ServiceStatus *status)
{
    Handle *h = AsService(service);
    if (h == nullptr)
        return false;
    sockaddr_un addr;
    if (!FillUnixAddress(RunFile(h->name, ".ctl"), &addr))
        return false;
    int connectErrno = 0;
    int fd = ConnectUnixSocket(addr, SOCK_STREAM, &connectErrno);
    if (fd < 0) {
        if (connectErrno == 0)
            return false;
        // The caller still gets the last known state from the status file. The error is set
        // afterwards, so it is the one that remains.
        if (status != nullptr)
            ServiceRunning(h->name, status, nullptr);
        SetLastError(kErrServiceNotActive);
        return false;
    }
    // 30000 ms gives 30 seconds. The dispatcher replies only after the handler returns, so this
    // limit has to cover the handler's work as well.
    timeval tv{kControlTimeoutMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char request[4];
    PutU32(request, control);
    unsigned char reply[kStatusWireSize];
    bool ok = send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request) &&
              recv(fd, reply, sizeof reply, MSG_WAITALL) == static_cast<ssize_t>(sizeof reply);
    close(fd);
    if (!ok) {
        SetLastError(kErrServiceRequestTimeout);
        return false;
    }
    std::uint32_t err = 0;
    ServiceStatus s;
    GetStatus(reply, &err, &s);
    // The status is handed over even when the service refused the control, so a caller can see why
    // from the state and the accepted controls.
    if (status != nullptr)
        *status = s;
    if (err != 0) {
        SetLastError(err);
        return false;
    }
    return true;
}

bool QueryServiceStatus(ScHandle service, ServiceStatus *status)
{
    Handle *h = AsService(service);
    if (h == nullptr || status == nullptr) {
        // With a bad handle AsService has already set the error, which must not be overwritten.
        if (h != nullptr)
            SetLastError(kErrInvalidParameter);
        return false;
    }
    // The result is ignored because a stopped service is a valid answer, not a failed query.
    ServiceRunning(h->name, status, nullptr);
    return true;
}

bool ChangeServiceConfig(ScHandle service, std::uint32_t startType, const std::string &imagePath,
                         const std::string &displayName)
{
    Handle *h = AsService(service);
    if (h == nullptr)
        return false;
    RegKey key = 0;
    std::uint32_t rc = RegOpenKeyEx(kHkeyLocalMachine, ServiceKey(h->name), 0, kKeyAllAccess, &key);
    if (rc != 0) {
        SetLastError(kErrServiceDoesNotExist);
        return false;
    }
    // 0xFFFFFFFF leaves the start type alone, as an empty string does for the path and the display
    // name; those two therefore cannot be cleared through this call. The changes do not affect a
    // process already running.
    if (startType != 0xFFFFFFFFu)
        rc = RegSetValueEx(key, "Start", kRegDword, &startType, 4);
    if (rc == 0 && !imagePath.empty())
        rc = RegSetValueEx(key, "ImagePath", kRegSz, imagePath.c_str(), static_cast<std::uint32_t>(imagePath.size() + 1));
    if (rc == 0 && !displayName.empty())
        rc = RegSetValueEx(key, "DisplayName", kRegSz, displayName.c_str(),
                           static_cast<std::uint32_t>(displayName.size() + 1));
    RegCloseKey(key);
    if (rc != 0) {
        SetLastError(rc);
        return false;
    }
    return true;
}

// Works from the leaves up, because RegDeleteKey refuses a key that still has subkeys. The first
// error ends the walk, and subkeys deleted before it stay deleted.
static std::uint32_t DeleteKeyTree(const std::string &path)
{
    RegKey key = 0;
    std::uint32_t rc = RegOpenKeyEx(kHkeyLocalMachine, path, 0, kKeyAllAccess, &key);
    if (rc != 0)
        return rc;
    std::vector<std::string> subs;
    // All names are collected before anything is deleted, since indexes shift: with subkeys A and
    // B, deleting A moves B to index 0 and a lookup of index 1 would miss it.
    for (std::uint32_t i = 0;; ++i) {
        char name[kRegMaxKeyName + 1];
        // Set again in each round, because the call replaces the buffer size with the length of
        // the name.
        std::uint32_t len = sizeof name;
        if (RegEnumKeyEx(key, i, name, &len) != 0)
            break;
        subs.emplace_back(name, len);
    }
    RegCloseKey(key);
    for (const auto &s : subs) {
        rc = DeleteKeyTree(path + "\\" + s);
        if (rc != 0)
            return rc;
    }
    return RegDeleteKey(kHkeyLocalMachine, path);
}

// Removes the registry key with its subkeys only: a running process is not stopped and the run
// files stay. The handle remains allocated and still has to be closed.
bool DeleteService(ScHandle service)
{
    Handle *h = AsService(service);
    if (h == nullptr)
        return false;
    RegKey key = 0;
    if (RegOpenKeyEx(kHkeyLocalMachine, ServiceKey(h->name), 0, kKeyRead, &key) != 0) {
        SetLastError(kErrServiceMarkedForDelete);
        return false;
    }
    RegCloseKey(key);
    std::uint32_t rc = DeleteKeyTree(ServiceKey(h->name));
    if (rc != 0) {
        SetLastError(rc);
        return false;
    }
    return true;
}

bool CloseServiceHandle(ScHandle handle)
{
    if (handle == 0) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    // The handle is the object's address, so it must be closed just once and not used afterwards.
    // Closing it does not affect the service itself.
    delete reinterpret_cast<Handle *>(handle);
    return true;
}

// Returns 0 when there is no readable status file or its process has ended. A process that has
// reported STOPPED but not yet exited still gives its pid, so a caller can wait for the real end.
int ServiceProcessId(const std::string &name)
{
    int pid = 0;
    ServiceRunning(name, nullptr, &pid);
    return pid;
}

} // namespace plat
