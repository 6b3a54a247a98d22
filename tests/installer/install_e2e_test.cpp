// The whole installation through the installer host: cost-finalize, the
// copy of the product files, the deferred install action with stamping and
// registration, a real server started through the service manager that a
// client uses, and the uninstall; failed steps roll back to the state
// before the install.
#include "installer_test_util.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "e2e/e2e_fixture.h"
#include "e2e/navigation_support.h"
#include "installer/config_values.h"
#include "platform/namedpipe.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "support/wire_client.h"

using namespace insttest;

namespace {

// Every file and folder below a folder, with the contents and mode of
// files, for "the same as before" comparisons.
std::map<std::string, std::string> Snapshot(const std::string &root)
{
    std::map<std::string, std::string> out;
    std::vector<std::string> todo{""};
    while (!todo.empty()) {
        std::string rel = todo.back();
        todo.pop_back();
        DIR *d = ::opendir((root + rel).c_str());
        if (!d)
            continue;
        while (dirent *e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::string r = rel + "/" + name;
            struct stat st;
            if (::lstat((root + r).c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                out[r] = "dir";
                todo.push_back(r);
            } else {
                Bytes b = ReadAll(root + r);
                out[r] = "file " + std::to_string(st.st_mode & 07777) + " " + std::string(b.begin(), b.end());
            }
        }
        ::closedir(d);
    }
    return out;
}

std::string Keys(const std::map<std::string, std::string> &m)
{
    std::string s;
    for (const auto &kv : m) s += kv.first + "\n";
    return s;
}

// The installer host started with its output on a pipe. Without a display
// (the default) it shows no window; "inherit" keeps the test's display (the
// tests under Xvfb), any other text is taken as the display's name.
struct Host {
    pid_t pid = -1;
    int out = -1;
};
Host StartHost(const std::vector<std::string> &args, const std::string &display = "")
{
    Host h;
    int fds[2];
    if (::pipe(fds) != 0)
        return h;
    h.pid = ::fork();
    if (h.pid == 0) {
        // No window of the host may wait for a person here.
        ::unsetenv("QT_QPA_PLATFORM");
        ::unsetenv("WAYLAND_DISPLAY");
        if (display.empty())
            ::unsetenv("DISPLAY");
        else if (display != "inherit")
            ::setenv("DISPLAY", display.c_str(), 1);
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char *> argv{const_cast<char *>(JEX_MSIHOST)};
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(JEX_MSIHOST, argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    h.out = fds[0];
    return h;
}

// Waits for the host; its installer result ("result <n>" on stdout).
int FinishHost(Host h)
{
    if (h.pid < 0)
        return -1;
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(h.out, buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
    ::close(h.out);
    int status = 0;
    ::waitpid(h.pid, &status, 0);
    std::size_t at = out.rfind("result ");
    if (!WIFEXITED(status) || at == std::string::npos)
        return -1;
    return std::atoi(out.c_str() + at + 7);
}

int RunHost(const std::vector<std::string> &args, const std::string &display = "")
{
    return FinishHost(StartHost(args, display));
}

std::string Command(const std::string &cmd)
{
    std::string out;
    FILE *p = ::popen(cmd.c_str(), "r");
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
}

std::string FieldText(const std::uint8_t *rec, std::size_t off, std::size_t len)
{
    const char *p = reinterpret_cast<const char *>(rec + off);
    return std::string(p, strnlen(p, len));
}

bool ReadStatus(std::uint8_t *rec)
{
    int fd = -1;
    jextest::WaitFor([&] { return (fd = plat::PipeClientOpen("\\\\.\\pipe\\JEXMgmtPipe")) >= 0; }, 20000, 50);
    if (fd < 0)
        return false;
    bool ok = plat::PipeClientReadExact(fd, rec, 267, 5000);
    plat::PipeClientClose(fd);
    return ok;
}

bool ServiceState(std::uint32_t *state)
{
    plat::ScHandle scm = plat::OpenSCManager();
    plat::ScHandle svc = scm ? plat::OpenService(scm, "Kestralon") : 0;
    plat::ServiceStatus st;
    bool ok = svc && plat::QueryServiceStatus(svc, &st);
    if (svc) plat::CloseServiceHandle(svc);
    if (scm) plat::CloseServiceHandle(scm);
    if (ok) *state = st.currentState;
    return ok;
}

// Request 87 opening a table exclusively, as ANSI or OEM data.
bool OpenAs(jextest::WireClient &c, const std::string &path, bool ansi, std::uint16_t *handle)
{
    jextest::Bytes h = jextest::RequestHeader(87);
    h[7] = 2;
    h[9] = ansi ? 1 : 0;
    h[11] = 1;
    h[16] = 1;
    jextest::Bytes d(11, 0);
    d[0] = 'T';
    d.insert(d.end(), path.begin(), path.end());
    d.push_back(0);
    jextest::Reply r;
    if (!c.Request(h, d, &r) || r.status != 0 || r.header.size() < 16) return false;
    *handle = jextest::GetLe16(r.header, 14);
    return true;
}

// A new NTX file (request 7) built on key NAME (request 48); its slot, -1
// when either failed.
std::int16_t BuildNameIndex(jextest::WireClient &c, std::uint16_t handle, const std::string &file)
{
    jextest::Bytes h = jextest::RequestHeader(7, handle);
    h[3] = 1;
    jextest::Bytes d(file.begin(), file.end());
    d.push_back(0);
    jextest::Reply r;
    if (!c.Request(h, d, &r) || r.status != 0 || r.header.size() < 6) return -1;
    const std::int16_t slot = std::int16_t(jextest::GetLe16(r.header, 4));
    h = jextest::RequestHeader(48, handle);
    h[3] = 1;
    jextest::PutLe16(h, 4, std::uint16_t(slot));
    jextest::PutLe16(h, 6, 0xFFFF);
    jextest::PutLe16(h, 12, 0xFFFF);
    jextest::PutLe16(h, 14, 0xFFFF);
    d.assign(28, 0);
    jextest::PutLe16(d, 11, 10);
    for (char ch : std::string("NAME")) d.push_back(std::uint8_t(ch));
    d.push_back(0);
    if (!c.Request(h, d, &r) || r.status != 0) return -1;
    return slot;
}

// The records of an NTX file in key order as the Perl XBase reader walks it.
std::vector<std::uint32_t> PerlNtxOrder(const std::string &file)
{
    const std::string out = Command("perl -MXBase::Index -e 'my $i = XBase::Index->new(\"" + file +
                                    "\", type => \"ntx\") or die; $i->prepare_select; while (my ($k, $r) = "
                                    "$i->fetch) { print \"$r\\n\" }' 2>&1");
    std::vector<std::uint32_t> v;
    for (std::size_t at = 0; at < out.size();) {
        v.push_back(std::uint32_t(std::strtoul(out.c_str() + at, nullptr, 10)));
        at = out.find('\n', at);
        at = at == std::string::npos ? out.size() : at + 1;
    }
    return v;
}

class InstallE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        source_ = m_.base + "/src";
        target_ = m_.base + "/opt/kestralon/server";
        ::mkdir(source_.c_str(), 0755);
        auto copy = [&](const char *from, const char *name) {
            Bytes b = ReadAll(from);
            ASSERT_FALSE(b.empty()) << from;
            WriteAll(source_ + "/" + name, b);
            ::chmod((source_ + "/" + name).c_str(), 0755);
        };
        copy(JEX_BINARY, "jex");
        copy(JEX_SVCSETUP_LIB, "svcsetup.so");
        copy(JEX_ACTION_LIB, "action.so");
        Bytes french(1024);
        SetupFrenchCanadianTables(french.data());
        WriteAll(source_ + "/ANSI.CHR", MakeChrFile(true, {{1, "NORDIC", ReverseTables()}, {1, "French Can", french}}));
        WriteAll(source_ + "/OEMTAB.CHR", MakeChrFile(false, {{1, "CP850", IdentityTables()}}));
    }
    void TearDown() override
    {
        // A service left behind by a failed check must not outlive the test.
        int pid = plat::ServiceProcessId("Kestralon");
        if (pid > 0) {
            ::kill(pid, SIGKILL);
        }
    }
    void WriteRegFile(const std::string &extra = "")
    {
        char buf[512];
        std::snprintf(buf, sizeof buf,
                      "Windows Registry Editor Version 5.00\n\n"
                      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kestralon\\Configuration]\n"
                      "\"RECEIVE_IP_PORT\"=dword:%08x\n\"INTERNET_PORT\"=dword:%08x\n"
                      "\"LAN_IP_ADDRESS\"=\"127.0.0.1\"\n\"ERROR_ASSERT_LOGS\"=\"%s\"\n",
                      ports_.Udp(), ports_.Tcp(), (m_.base + "/logs").c_str());
        WriteText(source_ + "/JEX_CFG.Reg", buf + extra);
    }
    std::map<std::string, std::string> Machine()
    {
        auto a = Snapshot(m_.base + "/opt");
        auto b = Snapshot(m_.base + "/reg");
        for (auto &kv : b) a["reg" + kv.first] = kv.second;
        return a;
    }
    std::vector<std::string> InstallArgs(const std::vector<std::string> &props)
    {
        std::vector<std::string> a{"install", source_, target_};
        a.insert(a.end(), props.begin(), props.end());
        return a;
    }

    TempMachine m_;
    std::string source_, target_;
    // The installed service's ports, reserved as a test server's are, so
    // that no server or client socket of a test beside this one takes them.
    jextest::ServerPorts ports_;
};

} // namespace

TEST_F(InstallE2e, InstallServesClientsWithStampedCollationThenUninstallLeavesNothing)
{
    WriteRegFile();
    const auto before = Machine();
    ASSERT_EQ(RunHost(InstallArgs({"AUTOMATIC_STARTUP=1", "ANSI_LANGUAGE=French Can", "OEM_LANGUAGE=CP850"})), 0);

    // The answer file is gone; the product files are in place.
    struct stat st;
    EXPECT_NE(::stat((target_ + "/Setup.ini").c_str(), &st), 0);
    EXPECT_EQ(::stat((target_ + "/jex").c_str(), &st), 0);
    // Configuration: the install defaults, then the source's registry file.
    std::uint32_t n = 0;
    EXPECT_TRUE(plat::RegReadDword(CFGV_CONFIGURATION_KEY, "CONNECTIONS", &n));
    EXPECT_EQ(n, 20u);
    EXPECT_TRUE(plat::RegReadDword(CFGV_CONFIGURATION_KEY, "WORKAREAS", &n));
    EXPECT_EQ(n, 500u);
    EXPECT_TRUE(plat::RegReadDword(CFGV_CONFIGURATION_KEY, "USER_BUFFER", &n));
    EXPECT_EQ(n, 534u);
    EXPECT_TRUE(plat::RegReadDword(CFGV_CONFIGURATION_KEY, "RECEIVE_IP_PORT", &n));
    EXPECT_EQ(n, ports_.Udp());
    std::string text;
    EXPECT_TRUE(plat::RegReadString(CFGV_CONFIGURATION_KEY, "COMPRESSION", &text));
    EXPECT_EQ(text, "Internet");
    // The service entry and the event source.
    const std::string svcKey = "SYSTEM\\CurrentControlSet\\Services\\Kestralon";
    EXPECT_TRUE(plat::RegReadDword(svcKey, "Start", &n));
    EXPECT_EQ(n, 2u);
    EXPECT_TRUE(plat::RegReadString(svcKey, "ImagePath", &text));
    EXPECT_EQ(text, target_ + "/jex");
    EXPECT_TRUE(plat::RegReadDword("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Kestralon",
                                   "TypesSupported", &n));
    EXPECT_EQ(n, 7u);

    // The server runs as a service and reports the stamped collations.
    std::uint32_t state = 0;
    ASSERT_TRUE(ServiceState(&state));
    EXPECT_EQ(state, plat::kServiceRunning);
    std::uint8_t rec[267];
    ASSERT_TRUE(ReadStatus(rec));
    EXPECT_EQ(FieldText(rec, 235, 11), "FRENCH CAN");
    EXPECT_EQ(FieldText(rec, 246, 9), "CP850");

    // A client connects and opens a table.
    const std::string data = m_.base + "/data/d";
    ::mkdir(data.c_str(), 0755);
    for (const char *f : {"tntx.dbf", "tntx.dbt"})
        WriteAll(data + "/" + f, ReadAll(std::string(JEX_FIXTURES_DIR) + "/" + f));
    {
        jextest::WireClient c(ports_.Udp());
        ASSERT_TRUE(jextest::ConnectTo(c, data + "/client.dbf"));
        jextest::Reply r;
        std::uint16_t handle = 0;
        EXPECT_TRUE(jextest::OpenShared(c, data + "/tntx.dbf", 2, 1, &r, &handle)) << r.status;
        EXPECT_NE(handle, 0);

        // Index order follows the stamped collation: in the French Canadian
        // ANSI order an accented letter sorts beside its base letter, while
        // OEM data keeps the byte order of the identity CP850 tables.
        const char *names[] = {"f", "\xE9", "e"}; // records 1, 2, 3
        for (const char *table : {"ansi.dbf", "oem.dbf"}) {
            jextest::Bytes t = jextest::DbfImage(3, {{"NAME", 'C', 10, 0}});
            jextest::PutLe32(t, 4, 3);
            for (const char *n : names) {
                char rec[12];
                std::snprintf(rec, sizeof rec, " %-10s", n);
                t.insert(t.end(), rec, rec + 11);
            }
            t.push_back(0x1A);
            WriteAll(data + "/" + table, t);
        }
        struct Order {
            const char *table, *index;
            bool ansi;
            std::vector<std::uint32_t> want;
        } orders[] = {{"ansi.dbf", "ansi.ntx", true, {3, 2, 1}}, {"oem.dbf", "oem.ntx", false, {3, 1, 2}}};
        for (const Order &o : orders) {
            SCOPED_TRACE(o.table);
            std::uint16_t h = 0;
            ASSERT_TRUE(OpenAs(c, data + "/" + o.table, o.ansi, &h));
            const std::int16_t slot = BuildNameIndex(c, h, data + "/" + o.index);
            ASSERT_GE(slot, 0);
            EXPECT_EQ(jextest::NavWalk(c, h, true, 11, 37, slot), o.want);
            EXPECT_EQ(PerlNtxOrder(data + "/" + o.index), o.want);
        }
    }

    ASSERT_EQ(RunHost({"uninstall", target_}), 0);
    EXPECT_FALSE(ServiceState(&state));
    EXPECT_EQ(plat::ServiceProcessId("Kestralon"), 0);
    const auto after = Machine();
    EXPECT_EQ(Keys(after), Keys(before));
    EXPECT_TRUE(after == before);
}

TEST_F(InstallE2e, FailedStepsRollBackToTheMachineBefore)
{
    struct Case {
        const char *what;
        std::string regExtra;   // added to JEX_CFG.Reg
        bool blockEventLog;     // a file where the event-log key would go
        std::vector<std::string> props;
        int want;
        bool blockCopy = false; // a folder where a product file would go (after others were copied)
        std::string display = ""; // the host's X display
    } cases[] = {
        {"the service does not start (a value the server refuses)", "\"THREADS\"=dword:00000000\n", false,
         {"AUTOMATIC_STARTUP=1", "ANSI_LANGUAGE=French Can", "OEM_LANGUAGE=CP850"}, 1603},
        {"the event source cannot be written", "", true,
         {"AUTOMATIC_STARTUP=0", "ANSI_LANGUAGE=French Can", "OEM_LANGUAGE=CP850"}, 1603},
        {"an unknown collation", "", false,
         {"AUTOMATIC_STARTUP=0", "ANSI_LANGUAGE=KLINGON", "OEM_LANGUAGE=CP850"}, 1603},
        {"no ANSI answer and no wizard", "", false, {"AUTOMATIC_STARTUP=0", "OEM_LANGUAGE=CP850"}, 1603},
        {"no ANSI answer, a user interface but no display for the wizard", "", false,
         {"UILevel=5", "AUTOMATIC_STARTUP=0", "OEM_LANGUAGE=CP850"}, 1603},
        {"a product file cannot be copied into the target", "", false,
         {"AUTOMATIC_STARTUP=0", "ANSI_LANGUAGE=French Can", "OEM_LANGUAGE=CP850"}, 1603, true},
        {"no ANSI answer, a user interface and an X display that does not answer", "", false,
         {"UILevel=5", "AUTOMATIC_STARTUP=0", "OEM_LANGUAGE=CP850"}, 1603, false, ":979"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteRegFile(c.regExtra);
        const std::string block = m_.base + "/reg/HKLM/SYSTEM/CurrentControlSet/Services/EventLog";
        if (c.blockEventLog) {
            ASSERT_EQ(::system(("mkdir -p " + m_.base + "/reg/HKLM/SYSTEM/CurrentControlSet/Services").c_str()), 0);
            WriteText(block, "in the way");
        }
        if (c.blockCopy) {
            ASSERT_EQ(::system(("mkdir -p " + target_ + "/ANSI.CHR").c_str()), 0);
            WriteText(target_ + "/ANSI.CHR/in-the-way", "x");
        }
        const auto before = Machine();
        EXPECT_EQ(RunHost(InstallArgs(c.props), c.display), c.want);
        std::uint32_t state = 0;
        EXPECT_FALSE(ServiceState(&state));
        // A service that failed its start may still be on its way out.
        jextest::WaitFor([] { return plat::ServiceProcessId("Kestralon") == 0; }, 20000, 50);
        EXPECT_EQ(plat::ServiceProcessId("Kestralon"), 0);
        const auto after = Machine();
        EXPECT_EQ(Keys(after), Keys(before));
        EXPECT_TRUE(after == before);
        if (c.blockEventLog) {
            ::unlink(block.c_str());
            jextest::RemoveTree(m_.base + "/reg/HKLM/SYSTEM");
        }
        if (c.blockCopy)
            jextest::RemoveTree(m_.base + "/opt");
    }
}

// The real host with a user interface on an X display: the install library
// makes its own Qt application, asks for the missing ANSI answer on its page
// and ends with the closing information and the warning box; a person is
// played with xdotool. ctest runs it under Xvfb as installer_interactive_host.
// An install over an earlier one, whether it succeeds or fails, leaves the
// uninstall what it needs to remove everything both added.
TEST_F(InstallE2e, UninstallAfterAReinstallLeavesNothing)
{
    struct Case {
        const char *what;
        std::string regExtra; // JEX_CFG.Reg of the second install
        std::vector<std::string> second;
        int want;
    } cases[] = {
        {"the second install succeeds", "", {"AUTOMATIC_STARTUP=0"}, 0},
        {"the second install fails (the service does not start)", "\"THREADS\"=dword:00000000\n",
         {"AUTOMATIC_STARTUP=1"}, 1603},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteRegFile();
        const auto before = Machine();
        ASSERT_EQ(RunHost(InstallArgs({"AUTOMATIC_STARTUP=0", "ANSI_LANGUAGE=French Can", "OEM_LANGUAGE=CP850"})), 0);
        const auto installed = Machine();
        WriteRegFile(c.regExtra);
        EXPECT_EQ(RunHost(InstallArgs(c.second)), c.want);
        if (c.want != 0) {
            EXPECT_TRUE(Machine() == installed);
        }
        ASSERT_EQ(RunHost({"uninstall", target_}), 0);
        const auto after = Machine();
        EXPECT_EQ(Keys(after), Keys(before));
        EXPECT_TRUE(after == before);
    }
}

namespace {

// The visible windows of the display with that title.
std::vector<std::string> VisibleWindows(const std::string &title)
{
    const std::string out = Command("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
    std::vector<std::string> ids;
    for (std::size_t at = 0; at < out.size();) {
        std::size_t nl = out.find('\n', at);
        if (nl == std::string::npos) nl = out.size();
        if (nl > at) ids.push_back(out.substr(at, nl - at));
        at = nl + 1;
    }
    return ids;
}

// Answers the windows of the host as they come up (title, keys typed), each
// once it is gone from the screen before the next is looked for; false as
// soon as one does not come or the host ends.
bool AnswerWindows(const Host &host, const std::vector<std::pair<const char *, const char *>> &windows)
{
    auto hostEnded = [&] {
        siginfo_t info{};
        return ::waitid(P_PID, id_t(host.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
    };
    for (const auto &window : windows) {
        const auto &title = window.first; // clang 14 lambdas cannot capture a structured binding
        const auto &keys = window.second;
        std::string id;
        bool ended = false; // the host gave up (its display went away, say)
        const bool up = jextest::WaitFor(
            [&] {
                if ((ended = hostEnded()))
                    return true;
                const auto ids = VisibleWindows(title);
                if (!ids.empty()) id = ids.front();
                return !ids.empty();
            },
            20000, 50);
        if (!up || ended) {
            ADD_FAILURE() << title << ": " << (ended ? "the host ended" : "no window") << "; windows shown:\n"
                          << Command("xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null");
            return false;
        }
        Command("xdotool windowfocus --sync " + id + " key --clearmodifiers " + keys);
        if (!jextest::WaitFor(
                [&] {
                    const auto ids = VisibleWindows(title);
                    return hostEnded() || std::find(ids.begin(), ids.end(), id) == ids.end();
                },
                20000, 50)) {
            ADD_FAILURE() << title << ": still shown after " << keys;
            return false;
        }
    }
    return true;
}

} // namespace

// The real host with a user interface on an X display: the install library
// makes its own Qt application, asks for the missing ANSI answer on its page
// and ends with the closing information and the warning box; an upgrade
// over the running server asks first whether to stop it. A person is played
// with xdotool; ctest runs it under Xvfb as installer_interactive_host.
TEST_F(InstallE2e, InteractiveHostAsksOnItsPagesUnderX)
{
    if (std::getenv("DISPLAY") == nullptr || Command("command -v xdotool").empty())
        GTEST_SKIP() << "needs an X display and xdotool (ctest -R installer_interactive_host)";
    WriteRegFile();
    const auto before = Machine();
    Host host = StartHost(InstallArgs({"UILevel=5", "AUTOMATIC_STARTUP=0", "OEM_LANGUAGE=CP850"}), "inherit");
    ASSERT_GT(host.pid, 0);
    // The ANSI page, the information page, the warning box.
    if (!AnswerWindows(host, {{"Kestralon Configuration", "alt+n"}, {"Kestralon Configuration", "alt+n"},
                              {"Warning", "Return"}}))
        ::kill(host.pid, SIGKILL);
    ASSERT_EQ(FinishHost(host), 0);
    // The page's preselected answer: the machine's language (none set: ENU).
    bool hasOem = false;
    std::string oem, ansi;
    ASSERT_EQ(SetupReadOldOemName(target_ + "/jex", true, &hasOem, &oem, &ansi), 1);
    EXPECT_EQ(ansi, "ENU");
    EXPECT_EQ(oem, "CP850");
    std::uint32_t n = 0;
    EXPECT_TRUE(plat::RegReadDword("SYSTEM\\CurrentControlSet\\Services\\Kestralon", "Start", &n));
    EXPECT_EQ(n, 3u);

    // Upgrade over the running server: Yes to the stop question; the old
    // collation names are kept without their pages.
    {
        plat::ScHandle scm = plat::OpenSCManager();
        plat::ScHandle svc = scm ? plat::OpenService(scm, "Kestralon") : 0;
        ASSERT_TRUE(svc && plat::StartService(svc, {}));
        plat::CloseServiceHandle(svc);
        plat::CloseServiceHandle(scm);
    }
    std::uint32_t state = 0;
    ASSERT_TRUE(jextest::WaitFor([&] { return ServiceState(&state) && state == plat::kServiceRunning; }, 20000, 50));
    host = StartHost(InstallArgs({"UILevel=5", "AUTOMATIC_STARTUP=0"}), "inherit");
    if (!AnswerWindows(host, {{"Stop Service", "alt+y"}, {"Kestralon Configuration", "alt+n"},
                              {"Warning", "Return"}}))
        ::kill(host.pid, SIGKILL);
    ASSERT_EQ(FinishHost(host), 0);
    ASSERT_TRUE(ServiceState(&state));
    EXPECT_EQ(state, plat::kServiceStopped);
    ASSERT_EQ(SetupReadOldOemName(target_ + "/jex", true, &hasOem, &oem, &ansi), 1);
    EXPECT_EQ(ansi, "ENU");
    EXPECT_EQ(oem, "CP850");

    ASSERT_EQ(RunHost({"uninstall", target_}), 0);
    const auto after = Machine();
    EXPECT_EQ(Keys(after), Keys(before));
    EXPECT_TRUE(after == before);
}
