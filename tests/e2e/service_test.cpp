// The jex binary as a console program and as a service of the emulated
// service manager: start-up, the status pipe, the stop paths and start-up
// failures.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/byteorder.h"
#include "platform/lasterror.h"
#include "platform/namedpipe.h"
#include "platform/scm.h"
#include "support/server_process.h"

using jextest::ServerProcess;

namespace {

// Stops at the first NUL or after len bytes, so a field filled to its full width with no
// terminator is still read inside its own bounds.
std::string FieldText(const std::uint8_t *rec, std::size_t off, std::size_t len)
{
    const char *p = reinterpret_cast<const char *>(rec + off);
    return std::string(p, strnlen(p, len));
}

std::uint32_t U32(const std::uint8_t *rec, std::size_t off) { return plat::GetU32(rec + off); }

// Turns the up-time text into seconds so that two records can be compared: "1 Days 2 Hours 3
// Minutes 4 Seconds" gives 86400 + 7200 + 180 + 4 = 93784. Text of another form gives 0xFFFFFFFF,
// which callers must rule out before doing arithmetic on the result.
std::uint32_t UpSeconds(const std::string &text)
{
    std::smatch m;
    static const std::regex re("^(\\d+) Days (\\d+) Hours (\\d+) Minutes (\\d+) Seconds$");
    if (!std::regex_match(text, m, re))
        return 0xFFFFFFFFu;
    return std::stoul(m[1]) * 86400 + std::stoul(m[2]) * 3600 + std::stoul(m[3]) * 60 + std::stoul(m[4]);
}

} // namespace

TEST(ServiceConsole, StatusPipeDeliversConfiguredRecordEverySecond)
{
    ServerProcess sp;
    // The six values all differ, so a setting that ends up at another setting's offset in the
    // record makes the comparison below fail.
    sp.SetDword("CONNECTIONS", 12);
    sp.SetDword("WORKAREAS", 30);
    sp.SetDword("TABLES", 40);
    sp.SetDword("INDEXES", 50);
    sp.SetDword("LOCKS", 60);
    sp.SetDword("THREADS", 3);
    ASSERT_TRUE(sp.Start()) << sp.Stdout() << sp.Stderr();

    int fd = sp.OpenStatusPipe();
    ASSERT_GE(fd, 0);
    std::uint8_t a[267], b[267];
    // The first record may be one the server wrote before we connected
    // fully; read three in a row on the same connection.
    ASSERT_TRUE(plat::PipeClientReadExact(fd, a, 267, 5000));
    // The clock starts once a record has been consumed and covers the next two reads. At one
    // record a second that is about two seconds, so the 500 ms floor below leaves plenty of slack.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(plat::PipeClientReadExact(fd, a, 267, 5000));
    ASSERT_TRUE(plat::PipeClientReadExact(fd, b, 267, 5000));
    auto elapsed = std::chrono::steady_clock::now() - t0;
    plat::PipeClientClose(fd);
    // Records arrive about once a second, not in a burst.
    EXPECT_GE(elapsed, std::chrono::milliseconds(500));

    // Byte offset in the record and the value expected there. The 12 of CONNECTIONS has to show up
    // twice, at 8 and at 24; offset 263 carries THREADS.
    struct { std::size_t off; std::uint32_t want; } configured[] = {
        {8, 12}, {24, 12}, {40, 30}, {56, 40}, {72, 50}, {88, 60}, {263, 3}};
    for (auto c : configured)
        EXPECT_EQ(U32(b, c.off), c.want) << "offset " << c.off;
    // Nothing is in use and no worker is busy.
    EXPECT_EQ(U32(b, 0), 0u);
    EXPECT_EQ(U32(b, 255), 0u);

    std::uint32_t upA = UpSeconds(FieldText(a, 104, 40));
    std::uint32_t upB = UpSeconds(FieldText(b, 104, 40));
    // The failure value has to be excluded first: upA + 2 would wrap round to 1 if upA were
    // 0xFFFFFFFF.
    ASSERT_NE(upA, 0xFFFFFFFFu) << FieldText(a, 104, 40);
    ASSERT_NE(upB, 0xFFFFFFFFu) << FieldText(b, 104, 40);
    EXPECT_GT(upB, upA);
    // The text holds whole seconds, so records slightly more than a second apart may differ by 2:
    // 1.95 s shows as 1 and 3.0 s as 3.
    EXPECT_LE(upB, upA + 2);

    // Unused text fields are blanks up to the last byte, which is a NUL: 35 blanks in 36 bytes. An
    // empty string or a missing terminator would both fail here.
    EXPECT_EQ(FieldText(b, 144, 36), std::string(35, ' '));
    EXPECT_EQ(FieldText(b, 191, 6), std::string(5, ' '));
    EXPECT_EQ(FieldText(b, 222, 13), std::string(12, ' '));
    for (int i = 197; i < 210; ++i)
        EXPECT_EQ(b[i], 0) << i;
    // Built with an explicit length so that a NUL among the 12 bytes stays in the string and the
    // search below can find it; FieldText would cut the text there.
    std::string version(reinterpret_cast<const char *>(b + 210), 12);
    EXPECT_EQ(version.find('\0'), std::string::npos);
    EXPECT_NE(version[0], ' ');
    EXPECT_EQ(FieldText(b, 235, 11), "ANSI_ASCII");
    EXPECT_EQ(FieldText(b, 246, 9), "OEMASCII");

    EXPECT_TRUE(sp.Stop()) << sp.Stdout() << sp.Stderr();
}

TEST(ServiceConsole, SigtermStopsCleanlyWithStopMessageAndNoLeak)
{
    ServerProcess sp;
    ASSERT_TRUE(sp.Start()) << sp.Stdout() << sp.Stderr();
    EXPECT_TRUE(sp.Stop()) << sp.Stdout() << sp.Stderr();
    std::string out = sp.Stdout();
    EXPECT_NE(out.find("Kestralon Informational message: Kestralon Database Server Service started."),
              std::string::npos) << out;
    // A clean stop carries no fatal error.
    EXPECT_EQ(out.find("Fatal error code"), std::string::npos) << out;
    // LeakSanitizer reports when the process exits, so this means something only after Stop has
    // returned. In a build without the sanitizer the check passes trivially.
    EXPECT_EQ(sp.Stderr().find("LeakSanitizer"), std::string::npos) << sp.Stderr();
    // The pipe is gone with the server.
    EXPECT_NE(access((sp.Pipes() + "/JEXMgmtPipe").c_str(), F_OK), 0);
}

TEST(ServiceConsole, SigintIsIgnored)
{
    ServerProcess sp;
    ASSERT_TRUE(sp.Start()) << sp.Stdout() << sp.Stderr();
    ASSERT_TRUE(sp.Signal(SIGINT));
    // Wait gives -1 while the process is still running when the time is up, which is the wanted
    // outcome here. The status record read next shows that the server is still working and not
    // merely present.
    EXPECT_EQ(sp.Wait(1500), -1) << "jex ended on SIGINT";
    std::uint8_t rec[267];
    EXPECT_TRUE(sp.ReadStatusRecord(rec, 5000));
    EXPECT_EQ(sp.Stdout().find(ServerProcess::StopMessage()), std::string::npos);
    EXPECT_TRUE(sp.Stop()) << sp.Stdout() << sp.Stderr();
}

TEST(ServiceConsole, HangupAndQuitStopTheServer)
{
    for (int signo : {SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signo);
        // Each signal ends its server, so each round needs a fresh one. Exit code 0 alone is not
        // enough: the stop message must also have been written.
        ServerProcess sp;
        ASSERT_TRUE(sp.Start()) << sp.Stdout() << sp.Stderr();
        ASSERT_TRUE(sp.Signal(signo));
        EXPECT_EQ(sp.Wait(20000), 0) << sp.Stdout() << sp.Stderr();
        EXPECT_NE(sp.Stdout().find(ServerProcess::StopMessage()), std::string::npos) << sp.Stdout();
    }
}

TEST(ServiceConsole, BadRegistryValueEndsStartup)
{
    ServerProcess sp;
    sp.SetDword("Threads", 0);
    // Start(false) is the form used wherever start-up is meant to fail; the outcome is then taken
    // from the exit code and the output.
    ASSERT_TRUE(sp.Start(false));
    int code = sp.Wait(20000);
    EXPECT_NE(code, 0);
    // Without this check a server that hung for the whole 20 seconds would pass as a failed start,
    // because -1 is also different from 0.
    EXPECT_NE(code, -1);
    EXPECT_NE(sp.Stderr().find("Kestralon Database Server Configuration registry key error:  Invalid data value.  "
                               "The keyword that contains the invalid data value is 'Threads'.  "
                               "Kestralon Database Server will not be started."),
              std::string::npos) << sp.Stderr();
    std::string out = sp.Stdout();
    // The message itself has a line break between "code" and "is", so the search text must contain
    // it.
    EXPECT_NE(out.find("Fatal error code\r\nis 7032."), std::string::npos) << out;
    EXPECT_EQ(out.find("Service started."), std::string::npos) << out;
    // The stop message is expected even though the server never reported that it had started.
    EXPECT_NE(out.find(ServerProcess::StopMessage()), std::string::npos) << out;
}

TEST(ServiceConsole, MissingConfigurationKeyIsRefusedWithoutAnyoneToAsk)
{
    ServerProcess sp;
    sp.OmitConfigurationKey();
    ASSERT_TRUE(sp.Start(false));
    int code = sp.Wait(20000);
    EXPECT_NE(code, 0);
    // The text is a question, but nobody is there to answer it; the server has to take that as a
    // refusal and end with a nonzero code.
    EXPECT_NE(sp.Stderr().find("Error opening Kestralon Database Server Configuration registry key.  "
                               "Continue starting Kestralon Database Server?"),
              std::string::npos) << sp.Stderr();
}

TEST(ServiceConsole, FinalValidationRefusesSwitches)
{
    // -P outside 1 to 16 would overrun the 16-entry window tables; -T65537
    // would wrap to 1 in its 16-bit field.
    for (const char *arg : {"-P17", "-P0", "-B533", "-T65537", "-C70000"}) {
        SCOPED_TRACE(arg);
        ServerProcess sp;
        sp.AddArg(arg);
        ASSERT_TRUE(sp.Start(false));
        int code = sp.Wait(20000);
        EXPECT_NE(code, 0);
        EXPECT_NE(sp.Stderr().find("Kestralon Database Server Startup Parameters configuration value error:  "
                                   "Invalid value.  Kestralon Database Server will not be started."),
                  std::string::npos) << sp.Stderr();
        // Bad switches end in code 7002, whereas a bad registry value ends in 7032, so the two
        // kinds of start-up failure can be told apart.
        EXPECT_NE(sp.Stdout().find("is 7002."), std::string::npos) << sp.Stdout();
    }
}

TEST(ServiceMode, WithoutTheManagerSaysItIsAService)
{
    ServerProcess sp;
    // Neither the console switch nor a service manager is present, so the process can only explain
    // itself and exit.
    sp.WithoutConsoleSwitch();
    ASSERT_TRUE(sp.Start(false));
    int code = sp.Wait(20000);
    EXPECT_NE(code, 0);
    EXPECT_NE(code, -1);
    EXPECT_NE(sp.Stdout().find("The Kestralon Database Server is a Windows NT/2000 Service.  It can only be started "
                               "from the Windows NT/2000 Service Control Manager."),
              std::string::npos) << sp.Stdout();
    // It did not start anything.
    EXPECT_EQ(sp.Stdout().find("Service started."), std::string::npos);
}

namespace {

// Polls every 50 ms until the service reports the state or the time runs out. A failed query
// counts as "not yet" and is tried again. The last status read stays in out, so a caller can print
// the state in which the service got stuck.
bool WaitForState(plat::ScHandle svc, std::uint32_t state, std::uint32_t timeoutMs, plat::ServiceStatus *out)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (plat::QueryServiceStatus(svc, out) && out->currentState == state)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace

TEST(ServiceMode, EmulatedManagerStartsAndStopsTheService)
{
    // The manager side works in this process: point it at the fixture's
    // folders (this test binary runs each test in a process of its own).
    ServerProcess sp;
    sp.SetDword("THREADS", 2);
    // These are set before the first manager call, so that all the calls below work on the
    // fixture's folders.
    setenv("JEX_REGISTRY", sp.Registry().c_str(), 1);
    setenv("JEX_RUN", sp.RunDir().c_str(), 1);
    setenv("JEX_PIPES", sp.Pipes().c_str(), 1);
    setenv("JEX_ROOT", sp.Root().c_str(), 1);
    setenv("JEX_LOGS", sp.Logs().c_str(), 1);

    plat::ScHandle scm = plat::OpenSCManager();
    ASSERT_NE(scm, 0u);
    // Closes the manager handle on every way out, including the early return of a failed ASSERT.
    struct Closer {
        plat::ScHandle h;
        ~Closer() { plat::CloseServiceHandle(h); }
    } closeScm{scm};
    plat::ScHandle svc = plat::CreateService(scm, "Kestralon", "Kestralon Database Server",
                                             plat::kServiceDemandStart, JEX_BINARY);
    ASSERT_NE(svc, 0u) << plat::GetLastError();
    // The installer writes the Configuration key below the new service key.
    sp.WriteRegistry();
    ASSERT_TRUE(plat::StartService(svc, {})) << plat::GetLastError();
    plat::ServiceStatus st;
    ASSERT_TRUE(WaitForState(svc, plat::kServiceRunning, 30000, &st)) << st.currentState;
    // Compared for equality, so a service that accepted a further control, such as pause, would
    // fail too.
    EXPECT_EQ(st.controlsAccepted, plat::kServiceAcceptStop | plat::kServiceAcceptShutdown);
    // Taken while the service runs, because the check after the stop needs it to see whether that
    // process has gone.
    int pid = plat::ServiceProcessId("Kestralon");
    EXPECT_GT(pid, 0);

    // The status pipe is up in service mode too.
    {
        std::uint8_t rec[267];
        int fd = -1;
        // The pipe may not be there yet when the state first reads running, so the open is tried
        // up to 100 times, 50 ms apart, for about 5 seconds.
        for (int i = 0; i < 100 && fd < 0; ++i) {
            fd = plat::PipeClientOpen("\\\\.\\pipe\\JEXMgmtPipe");
            if (fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(plat::PipeClientReadExact(fd, rec, 267, 5000));
        // The 2 is the THREADS value set above, which shows that the service read the
        // Configuration key written after it was created.
        EXPECT_EQ(plat::GetU32(rec + 263), 2u);
        plat::PipeClientClose(fd);
    }
    EXPECT_FALSE(plat::StartService(svc, {}));
    EXPECT_EQ(plat::GetLastError(), plat::kErrServiceAlreadyRunning);

    ASSERT_TRUE(plat::ControlService(svc, plat::kServiceControlStop, &st)) << plat::GetLastError();
    // A successful ControlService only means the request was taken; the stop itself has to be
    // waited for.
    ASSERT_TRUE(WaitForState(svc, plat::kServiceStopped, 30000, &st)) << st.currentState;
    EXPECT_EQ(st.win32ExitCode, 0u);
    EXPECT_EQ(st.serviceSpecificExitCode, 0u);
    // The process ends after reporting STOPPED.
    for (int i = 0; i < 200 && pid > 0 && kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Signal 0 delivers nothing and only asks whether the process exists. The loop above allows it
    // about 10 seconds to go, and its pid > 0 test matters because kill(0, 0) would address this
    // test's own process group.
    EXPECT_NE(kill(pid, 0), 0);

    // In service mode events go to the event log.
    std::string evt;
    {
        // Read after the process has ended, so that what it logs while stopping is already in the
        // file.
        FILE *f = std::fopen((sp.Logs() + "/Kestralon.evt").c_str(), "r");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            evt.append(buf, n);
        std::fclose(f);
    }
    EXPECT_NE(evt.find("0x40000065"), std::string::npos) << evt;
    EXPECT_NE(evt.find("0x40000064"), std::string::npos) << evt;

    EXPECT_FALSE(plat::ControlService(svc, plat::kServiceControlStop, &st));
    EXPECT_EQ(plat::GetLastError(), plat::kErrServiceNotActive);
    EXPECT_TRUE(plat::DeleteService(svc));
    // Closed before the lookup below, so that this test no longer holds the service open when its
    // name must be unknown.
    plat::CloseServiceHandle(svc);
    EXPECT_EQ(plat::OpenService(scm, "Kestralon"), 0u);
    EXPECT_EQ(plat::GetLastError(), plat::kErrServiceDoesNotExist);
}
