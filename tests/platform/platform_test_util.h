// Helpers the platform tests share: temporary folders and waiting on other
// threads without fixed sleeps.
#pragma once
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace plattest {

// Polls cond for up to 5 s; true as soon as it holds.
template <class F>
bool Eventually(F cond)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// A fresh folder /tmp/jex_<tag>_XXXXXX, removed with all it holds when the
// object goes. When it cannot be made, Made() is false and path() names a
// folder that does not exist, so nothing outside the test's own folder is
// written or removed.
class TempFolder {
public:
    explicit TempFolder(const std::string &tag)
    {
        std::string tmpl = "/tmp/jex_" + tag + "_XXXXXX";
        if (::mkdtemp(tmpl.data()) != nullptr) {
            path_ = tmpl;
            made_ = true;
        }
    }
    ~TempFolder()
    {
        if (!made_)
            return;
        std::error_code ec;
        // Read-only entries left by a failing test must not stop the clean-up.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    bool Made() const { return made_; }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_ = "/nonexistent/jex_temp_folder_not_made";
    bool made_ = false;
};

// A TempFolder that the environment variable var names while it lives: the
// units under test find their store or socket folder through it.
class EnvTempFolder : public TempFolder {
public:
    EnvTempFolder(const std::string &tag, const char *var) : TempFolder(tag), var_(var)
    {
        if (Made())
            ::setenv(var_, path().c_str(), 1);
    }
    ~EnvTempFolder() { ::unsetenv(var_); }

private:
    const char *var_;
};

// Runs fn in a child process (which ends with 0 when fn returns); the
// child's exit status, -1 when it did not exit.
template <class Fn>
int InChild(Fn fn)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        fn();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace plattest
