/*
 * Runs Python scripts in one child interpreter and returns what they print. The session object
 * starts the child on first use and talks to it over two pipes: a length-prefixed request goes
 * out, then a header line and exactly the announced number of bytes come back. Calls take turns
 * under a mutex, since the pipes and the read buffer carry one exchange at a time. When an
 * exchange breaks off, the child is killed, because the place in its byte stream is lost.
 */
#include "support/python_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

extern char **environ;

namespace jextest {
namespace {

// The interpreter's side: a request is "<folder length> <script length>\n",
// the folder and the script; the answer "<1 ok, 0 failed> <length>\n" and the
// printed text. Standard error stays the test's.
const char kLoop[] = R"PY(
import io, os, sys, traceback
inp, out = sys.stdin.buffer, sys.stdout.buffer
while True:
    line = inp.readline()
    if not line:
        break
    n, m = map(int, line.split())
    folder = inp.read(n).decode('utf-8', 'surrogateescape')
    source = inp.read(m).decode('utf-8', 'surrogateescape')
    printed, ok, real = io.StringIO(), 1, sys.stdout
    try:
        os.chdir(folder)
        sys.stdout = printed
        exec(compile(source, os.path.join(folder, 'script.py'), 'exec'), {'__name__': '__main__'})
    except SystemExit as e:
        ok = 1 if e.code in (None, 0) else 0
    except BaseException:
        ok = 0
        traceback.print_exc()
    finally:
        sys.stdout = real
    text = printed.getvalue().encode('utf-8', 'surrogateescape')
    out.write(b'%d %d\n' % (ok, len(text)))
    out.write(text)
    out.flush()
)PY";

constexpr int kTimeoutMs = 60000;

class Session {
public:
    ~Session() { End(); }

    std::string Run(const std::string &dir, const std::string &script)
    {
        std::lock_guard<std::mutex> g(m_);
        if (pid_ <= 0 && !Begin())
            return {};
        // Both lengths count bytes, as the loop reads them from a binary stream: folder "/tmp/a"
        // and script "print(1)" make "6 8\n/tmp/aprint(1)", answered by "1 2\n" and "1\n".
        const std::string request = std::to_string(dir.size()) + " " + std::to_string(script.size()) + "\n" + dir + script;
        // One deadline is shared by the header and the text, so a slow header leaves less time for
        // the rest.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
        std::string head, text;
        bool ok = Send(request) && ReadLine(&head, deadline);
        int good = 0;
        std::size_t length = 0;
        ok = ok && std::sscanf(head.c_str(), "%d %zu", &good, &length) == 2 && ReadExact(&text, length, deadline);
        if (!ok) {
            // Dead or hung: the next script gets a fresh interpreter.
            End();
            return {};
        }
        // A script that failed still had its text read in full, so the stream stays in step and
        // the interpreter is kept.
        return good == 1 ? text : std::string();
    }

private:
    bool Begin()
    {
        int in[2], out[2];
        // Close-on-exec keeps these ends out of other programs the test starts; the dup2 actions
        // below give the child copies on 0 and 1 without that flag.
        if (pipe2(in, O_CLOEXEC) != 0)
            return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        char python[] = "/usr/bin/python3", dashC[] = "-c";
        std::string loop = kLoop;
        char *argv[] = {python, dashC, loop.data(), nullptr};
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, python, &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        // The child's ends must be closed here: while this process held out[1], a dead interpreter
        // would never show as end of file on from_.
        close(in[0]);
        close(out[1]);
        if (rc != 0) {
            close(in[1]);
            close(out[0]);
            return false;
        }
        pid_ = pid;
        to_ = in[1];
        from_ = out[0];
        // Bytes left from an earlier interpreter would otherwise be taken for the new one's
        // answer.
        buffered_.clear();
        return true;
    }
    void End()
    {
        if (to_ >= 0)
            close(to_);
        if (from_ >= 0)
            close(from_);
        to_ = from_ = -1;
        if (pid_ > 0) {
            // The kill comes before the wait, which would otherwise block on a hung script; the
            // wait reaps the child.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    // A write to an interpreter that died raises SIGPIPE: held blocked on
    // this thread and taken back, so that it only fails the write.
    bool Send(const std::string &s)
    {
        sigset_t pipeSet, old;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
        bool ok = true;
        // A pipe may take only part of the request, so writing resumes at the first unsent byte.
        for (std::size_t at = 0; ok && at < s.size();) {
            const ssize_t n = write(to_, s.data() + at, s.size() - at);
            if (n > 0)
                at += std::size_t(n);
            else if (n < 0 && errno != EINTR)
                ok = false;
        }
        if (!ok) {
            // The zero timeout returns at once if no signal is pending; this must precede
            // restoring the mask, which would deliver it.
            const timespec none{0, 0};
            sigtimedwait(&pipeSet, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return ok;
    }
    bool Fill(std::chrono::steady_clock::time_point deadline)
    {
        for (;;) {
            // Recomputed on each round, so that interrupted calls don't extend the deadline.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return false;
            pollfd p{from_, POLLIN, 0};
            const int r = poll(&p, 1, int(left));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            char buf[65536];
            const ssize_t n = read(from_, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            buffered_.append(buf, std::size_t(n));
            return true;
        }
    }
    // One read may bring the header and text together: from "1 2\n1\n" this takes "1 2" and leaves
    // "1\n" buffered for ReadExact.
    bool ReadLine(std::string *line, std::chrono::steady_clock::time_point deadline)
    {
        std::size_t nl;
        while ((nl = buffered_.find('\n')) == std::string::npos)
            if (!Fill(deadline))
                return false;
        *line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return true;
    }
    bool ReadExact(std::string *out, std::size_t n, std::chrono::steady_clock::time_point deadline)
    {
        while (buffered_.size() < n)
            if (!Fill(deadline))
                return false;
        *out = buffered_.substr(0, n);
        buffered_.erase(0, n);
        return true;
    }

    std::mutex m_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffered_;
};

} // namespace

std::string RunPythonInSession(const std::string &dir, const std::string &script)
{
    static Session session;
    return session.Run(dir, script);
}

} // namespace jextest
