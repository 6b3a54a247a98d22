// The configuration utility's window against a real jex in a temporary
// root: the status panels show what the status pipe gives (the same values
// as tools/status.py) and follow a client; a console server counts as
// running and disables the service button; stopping the server empties the
// panels and starting it fills them again; the service is started, stopped
// and restarted through the service manager; what Apply writes, the server
// starts with.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

#include "cfg_test_util.h"
#include "config-utility/main_form.h"
#include "installer/config_values.h"
#include "platform/byteorder.h"
#include "platform/errtext.h"
#include "platform/lasterror.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "support/wire_client.h"

using cfgtest::ScriptedBoxes;
using cfgtest::TextOf;
using cfgtest::WaitFor;
using jextest::ServerProcess;

namespace {

const char kUpdated[] =
    "The Kestralon Database Server Configuration Registry Key was successfully updated.  But, the Kestralon "
    "Database Server Service must be stopped and restarted in order for the new configuration settings to take "
    "effect.\n\r\n\r";

// Registers the service in the emulated manager (installed, not started),
// before the Configuration key is written below it.
void InstallService()
{
    plat::ScHandle scm = plat::OpenSCManager();
    ASSERT_NE(scm, 0u);
    plat::ScHandle svc = plat::CreateService(scm, CFGV_SERVICE_NAME, "Kestralon Database Server",
                                             plat::kServiceDemandStart, JEX_BINARY);
    ASSERT_NE(svc, 0u) << plat::GetLastError();
    plat::CloseServiceHandle(svc);
    plat::CloseServiceHandle(scm);
}

// Ends a service process the test started, however the test ends: a
// failed check must not leave a server running on the machine.
struct ServiceCleanup
{
    ~ServiceCleanup()
    {
        int pid = plat::ServiceProcessId(CFGV_SERVICE_NAME);
        if (pid <= 0)
            return;
        plat::ScHandle scm = plat::OpenSCManager();
        plat::ScHandle svc = plat::OpenService(scm, CFGV_SERVICE_NAME);
        plat::ServiceStatus st;
        plat::ControlService(svc, plat::kServiceControlStop, &st);
        plat::CloseServiceHandle(svc);
        plat::CloseServiceHandle(scm);
        if (!WaitFor([pid] { return kill(pid, 0) != 0; }, 20000))
            kill(pid, SIGKILL);
    }
};

std::string Panel(QWidget *form, const char *name)
{
    if (auto *l = form->findChild<QLabel *>(name))
        return l->text().toStdString();
    return TextOf<QLineEdit>(form, name);
}

void SetBox(QWidget *form, const char *name, const std::string &text)
{
    auto *e = form->findChild<QLineEdit *>(name);
    ASSERT_NE(e, nullptr) << name;
    e->setText(QString::fromStdString(text));
}

// tools/status.py's own decoding of one record read from the pipe.
std::string StatusPy(const std::string &pipes)
{
    std::string cmd = "/usr/bin/python3 - <<'EOF'\n"
                      "import socket, sys\n"
                      "sys.path.insert(0, '" JEX_SOURCE_DIR "/tools')\n"
                      "import status\n"
                      "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                      "s.settimeout(10)\n"
                      "s.connect('" + pipes + "/JEXMgmtPipe')\n"
                      "buf = b''\n"
                      "while len(buf) < 267:\n"
                      "    chunk = s.recv(4096)\n"
                      "    if not chunk:\n"
                      "        break\n"
                      "    buf += chunk\n"
                      "status.show(buf[:267])\n"
                      "EOF\n";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    pclose(p);
    return out;
}

// The panel texts that status.py's lines give.
std::map<std::string, std::string> PanelsFromStatusPy(const std::string &text)
{
    std::map<std::string, std::string> m;
    const struct { const char *name; const char *word; } groups[] = {
        {"connections", "Connections"}, {"users", "Users"},         {"work areas", "WorkAreas"},
        {"tables", "DBFs"},             {"index files", "Indexes"}, {"data locks", "DataLocks"}};
    std::istringstream in(text);
    std::string line;
    std::smatch g;
    while (std::getline(in, line)) {
        for (const auto &grp : groups) {
            std::regex re(std::string("^") + grp.name +
                          " +in use +(\\d+) +highest +(\\d+) +configured +(\\d+) +rejected +(\\d+)$");
            if (std::regex_match(line, g, re)) {
                std::string word = grp.word;
                m["Current" + word] = g[1];
                m[word == "WorkAreas" ? "MaxWorkareas" : "Max" + word] = g[2];
                m["Configured" + word] = g[3];
                m["Rejected" + word] = g[4];
            }
        }
        static const std::regex ops("^operations (\\d+)  errors logged (\\d+)  workers busy (\\d+) \\(highest (\\d+)\\) of (\\d+)$");
        if (std::regex_match(line, g, ops)) {
            m["LoggedErrors"] = g[2];
            m["CurrentWorkerThreads"] = g[3];
            m["MaxWorkerThreads"] = g[4];
            m["ConfiguredWorkerThreads"] = g[5];
        }
        static const std::regex up("^up .*  version (.*)  collations (.*) / (.*)$");
        if (std::regex_match(line, g, up)) {
            m["JEXRevision"] = g[1];
            m["AnsiCharacterSet"] = g[2];
            m["OEMCharacterSet"] = g[3];
        }
    }
    return m;
}

std::string Trim(const std::string &s)
{
    std::size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// A console server (the installed service stays stopped) for the suite.
class ConsoleServer : public testing::Test
{
protected:
    void SetUp() override
    {
        cfgtest::App();
        srv_.SetDword("CONNECTIONS", 12);
        srv_.SetDword("WORKAREAS", 30);
        srv_.SetDword("THREADS", 3);
        cfgtest::UseFolders(srv_);
        ASSERT_NO_FATAL_FAILURE(InstallService());
        srv_.WriteRegistry();
        ASSERT_TRUE(srv_.Start()) << srv_.Stderr();
        form_ = std::make_unique<TMainForm>();
        form_->show();
    }
    void TearDown() override
    {
        form_.reset();
        if (srv_.Running()) {
            EXPECT_TRUE(srv_.Stop()) << srv_.Stdout() << srv_.Stderr();
        }
    }
    bool WaitPanel(const char *name, const std::string &want, int ms = 10000)
    {
        return WaitFor([&] { return Panel(form_.get(), name) == want; }, ms, [&] { form_->Timer1Timer(); });
    }

    ScriptedBoxes boxes_;
    ServerProcess srv_;
    std::unique_ptr<TMainForm> form_;
};

TEST_F(ConsoleServer, PanelsFollowAClientAndEqualStatusPy)
{
    ASSERT_TRUE(WaitPanel("ConfiguredUsers", "12")) << Panel(form_.get(), "UpTimeEdit");
    auto *button = form_->findChild<QPushButton *>("btnService");
    EXPECT_EQ(button->text().toStdString(), SVC_STOP_CAPTION);
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(Panel(form_.get(), "CurrentUsers"), "0");
    EXPECT_EQ(Panel(form_.get(), "ConfiguredWorkAreas"), "30");
    EXPECT_EQ(Panel(form_.get(), "RejectedWorkerThreads"), "");
    EXPECT_NE(Panel(form_.get(), "UpTimeEdit").find("Seconds"), std::string::npos);

    jextest::WireClient client(srv_.UdpPort());
    jextest::ConnectOptions o;
    o.path = srv_.Root() + "/client.dbf";
    jextest::ConnectReply r;
    ASSERT_TRUE(client.Connect(o, &r));
    ASSERT_EQ(r.status, 0u);
    ASSERT_TRUE(WaitPanel("CurrentConnections", "1"));
    EXPECT_EQ(Panel(form_.get(), "MaxConnections"), "1");

    // The same record through status.py: the window lets go of the pipe
    // first (it has one instance).
    std::map<std::string, std::string> shown;
    for (std::size_t i = 0; i < gulStatusPanelCount; ++i)
        shown[gastStatusPanels[i].pszControl] = Panel(form_.get(), gastStatusPanels[i].pszControl);
    form_.reset();
    auto fromPy = PanelsFromStatusPy(StatusPy(srv_.Pipes()));
    ASSERT_EQ(fromPy.size(), 31u) << StatusPy(srv_.Pipes());
    for (const auto &[name, value] : fromPy)
        EXPECT_EQ(Trim(shown[name]), value) << name;
    client.Disconnect();
}

TEST_F(ConsoleServer, StoppedServerEmptiesThePanelsAndAStartFillsThem)
{
    ASSERT_TRUE(WaitPanel("ConfiguredUsers", "12"));
    ASSERT_TRUE(srv_.Stop());
    ASSERT_TRUE(WaitPanel("UpTimeEdit", "JEX Service was stopped"));
    for (const char *name : {"CurrentUsers", "ConfiguredUsers", "JEXRevision", "OperationsEdit", "LoggedErrors"})
        EXPECT_EQ(Panel(form_.get(), name), "") << name;
    ASSERT_TRUE(WaitPanel("UpTimeEdit", "JEX Service not started"));
    EXPECT_TRUE(form_->ServerNotRunning());
    ASSERT_TRUE(srv_.Start());
    ASSERT_TRUE(WaitPanel("ConfiguredUsers", "12"));
    EXPECT_FALSE(form_->findChild<QPushButton *>("btnService")->isEnabled());
}

TEST_F(ConsoleServer, ApplyWhileItRunsOnlySaysARestartIsNeeded)
{
    ASSERT_TRUE(WaitPanel("ConfiguredUsers", "12"));
    SetBox(form_.get(), "WorkerThreads", "4");
    boxes_.Clear();
    form_->ApplyButtonClick();
    ASSERT_EQ(boxes_.Texts(), std::vector<std::string>{kUpdated});
    EXPECT_EQ(boxes_.beeps, 1);
    std::uint32_t t = 0;
    ASSERT_TRUE(plat::RegReadDword(CFGV_CONFIGURATION_KEY, "THREADS", &t));
    EXPECT_EQ(t, 4u);
}

// The window alone over a registry store: edits, checks, defaults.
class Editing : public testing::Test
{
protected:
    void SetUp() override
    {
        cfgtest::App();
        cfgtest::UseFolders(srv_);
        srv_.SetDword("CONNECTIONS", 4);
        ASSERT_NO_FATAL_FAILURE(InstallService());
        srv_.WriteRegistry();
        form_ = std::make_unique<TMainForm>();
        form_->show();
        form_->activateWindow();
    }
    ScriptedBoxes boxes_;
    ServerProcess srv_;
    std::unique_ptr<TMainForm> form_;
};

TEST_F(Editing, LeavingABoxRunsItsCheck)
{
    ASSERT_TRUE(form_->ConfigurationLoaded());
    form_->findChild<QTabWidget *>("MainPageControl")->setCurrentIndex(2);
    auto *wa = form_->findChild<QLineEdit *>("NumWorkAreas");
    auto *dbfs = form_->findChild<QLineEdit *>("NumDBFs");
    QApplication::setActiveWindow(form_.get());
    wa->setFocus();
    ASSERT_TRUE(WaitFor([&] { return wa->hasFocus(); }, 2000));
    wa->setText("1100");
    dbfs->setFocus();
    ASSERT_TRUE(WaitFor([&] { return wa->text() == "50"; }, 2000)) << wa->text().toStdString();
    wa->setFocus();
    wa->setText("1000");
    dbfs->setFocus();
    ASSERT_TRUE(WaitFor([&] { return dbfs->hasFocus(); }, 2000));
    EXPECT_EQ(wa->text().toStdString(), "1000");
    EXPECT_TRUE(boxes_.shown.empty());

    // A drive-letter semaphore path is cleared with a beep and the warning.
    SetBox(form_.get(), "SemaphorePath", "C:\\sem");
    form_->RunLeaveCheck("SemaphorePath");
    EXPECT_EQ(TextOf<QLineEdit>(form_.get(), "SemaphorePath"), "");
    ASSERT_EQ(boxes_.shown.size(), 1u);
    EXPECT_EQ(boxes_.shown[0].caption, "Warning");
    EXPECT_EQ(boxes_.beeps, 1);
    // Not a whole number: the conversion error, the text stays.
    boxes_.Clear();
    SetBox(form_.get(), "NumLocks", "lots");
    form_->RunLeaveCheck("NumLocks");
    EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{"'lots' is not a valid integer value"});
    EXPECT_EQ(TextOf<QLineEdit>(form_.get(), "NumLocks"), "lots");
    // Apply refuses to write while a box holds no number.
    form_->ApplyButtonClick();
    std::uint32_t v = 0;
    EXPECT_FALSE(plat::RegReadDword(CFGV_CONFIGURATION_KEY, "LOCKS", &v));
}

TEST_F(Editing, SemaphoreFilesDisableTheTimeOut)
{
    auto *check = form_->findChild<QCheckBox *>("UseSemaphoreFilesCheckBox");
    auto *timeout = form_->findChild<QLineEdit *>("ClientTimeOutEdit");
    auto *label = form_->findChild<QLabel *>("ClientTimeOutEditLabel");
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(timeout->isEnabled());
    check->click();
    EXPECT_FALSE(timeout->isEnabled());
    EXPECT_FALSE(label->isEnabled());
    check->click();
    EXPECT_TRUE(timeout->isEnabled());
}

TEST_F(Editing, CancelAndLeavingTheTabDiscardEdits)
{
    auto *tabs = form_->findChild<QTabWidget *>("MainPageControl");
    tabs->setCurrentIndex(2);
    SetBox(form_.get(), "NumConnections", "99");
    form_->CancelButtonClick();
    EXPECT_EQ(TextOf<QLineEdit>(form_.get(), "NumConnections"), "4");
    SetBox(form_.get(), "NumConnections", "98");
    tabs->setCurrentIndex(0);
    EXPECT_EQ(TextOf<QLineEdit>(form_.get(), "NumConnections"), "4");
}

TEST_F(Editing, RestoreDefaultsThenRestorePrevious)
{
    plat::RegKey k = 0;
    ASSERT_EQ(plat::RegOpenKeyEx(plat::kHkeyLocalMachine, CFGV_CONFIGURATION_KEY, 0, plat::kKeyRead, &k), 0u);
    std::vector<plat::RegValueData> before, after;
    ASSERT_EQ(plat::RegReadValues(k, &before), 0u);
    // No server: the configured-users panel is empty, the box counts.
    EXPECT_EQ(Panel(form_.get(), "ConfiguredUsers"), "");
    SetBox(form_.get(), "NumConnections", "30");
    boxes_.answers = {plat::kIdYes};
    form_->RestoreButtonClick();
    ASSERT_EQ(boxes_.shown.size(), 1u);
    EXPECT_EQ(boxes_.shown[0].text, "Are you sure you want to restore the default configuration values?");
    const struct { const char *name; std::uint32_t want; } rows[] = {
        {"CONNECTIONS", 30}, {"WORKAREAS", 750}, {"LOCKS", 1200}, {"TPS_LIST_ELEMS", 279}, {"USER_BUFFER", 4096},
        {"CLIENT_TIMEOUT", 240}};
    for (auto r : rows) {
        std::uint32_t v = 0;
        EXPECT_TRUE(plat::RegReadDword(CFGV_CONFIGURATION_KEY, r.name, &v)) << r.name;
        EXPECT_EQ(v, r.want) << r.name;
    }
    EXPECT_EQ(TextOf<QLineEdit>(form_.get(), "NumWorkAreas"), "750");
    // The values before come back as they were, in their order.
    boxes_.answers = {plat::kIdYes};
    form_->RestorePreviousButtonClick();
    ASSERT_EQ(plat::RegReadValues(k, &after), 0u);
    plat::RegCloseKey(k);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].name, before[i].name);
        EXPECT_EQ(after[i].data, before[i].data) << before[i].name;
    }
    EXPECT_EQ(TextOf<QLineEdit>(form_.get(), "NumConnections"), "4");
}

// What Apply writes while the service is stopped (nothing is asked) is
// what a server started afterwards takes.
TEST_F(Editing, AppliedValuesAreTakenAtTheNextStart)
{
    SetBox(form_.get(), "NumConnections", "7");
    SetBox(form_.get(), "NumWorkAreas", "70");
    SetBox(form_.get(), "NumDBFs", "40");
    SetBox(form_.get(), "WorkerThreads", "2");
    SetBox(form_.get(), "ClientTimeOutEdit", "0"); // refused: the server needs 10 or more
    SetBox(form_.get(), "ReceiveIPPortEdit", std::to_string(srv_.UdpPort()));
    SetBox(form_.get(), "InternetIPPortEdit", std::to_string(srv_.TcpPort()));
    SetBox(form_.get(), "AssertLogPath", srv_.Logs());
    form_->ApplyButtonClick();
    ASSERT_EQ(boxes_.shown.size(), 1u);
    EXPECT_EQ(boxes_.shown[0].text, "The Client Time Out must be between 10 and 4294967 seconds.");
    EXPECT_EQ(TextOf<QLineEdit>(form_.get(), "ClientTimeOutEdit"), "10");
    boxes_.Clear();
    form_->ApplyButtonClick();
    EXPECT_TRUE(boxes_.shown.empty()) << boxes_.shown[0].text;
    // The store's file as the utility wrote it goes to the server.
    std::ifstream in(srv_.ConfigurationKeyFolder() + "/values.reg");
    std::string line;
    std::regex dword("^\"([A-Z_]+)\"=dword:([0-9a-f]{8})$"), text("^\"([A-Z_]+)\"=\"(.*)\"$");
    std::smatch m;
    int n = 0;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, dword)) {
            srv_.SetDword(m[1], std::stoul(m[2], nullptr, 16));
            ++n;
        } else if (std::regex_match(line, m, text)) {
            srv_.SetText(m[1], std::regex_replace(std::string(m[2]), std::regex("\\\\(.)"), "$1"));
            ++n;
        }
    }
    EXPECT_EQ(n, 18); // the 17 values of the boxes and the fixture's LAN address
    ASSERT_TRUE(srv_.Start()) << srv_.Stderr();
    std::uint8_t rec[STATUS_RECORD_SIZE];
    ASSERT_TRUE(srv_.ReadStatusRecord(rec));
    EXPECT_EQ(plat::GetU32(rec + 8), 7u);
    EXPECT_EQ(plat::GetU32(rec + 40), 70u);
    EXPECT_EQ(plat::GetU32(rec + 56), 40u);
    EXPECT_EQ(plat::GetU32(rec + 263), 2u);
    EXPECT_TRUE(srv_.Stop());
}

TEST(NoService, TheErrorIsShownOnceNotEveryTick)
{
    cfgtest::App();
    ServerProcess sp; // its folders only: no service and no key in the store
    cfgtest::UseFolders(sp);
    ScriptedBoxes boxes;
    TMainForm form;
    for (int i = 0; i < 5; ++i)
        form.Timer1Timer();
    int serviceErrors = 0;
    for (const auto &b : boxes.shown)
        if (b.text == plat::ErrorText(plat::kErrServiceDoesNotExist)) {
            ++serviceErrors;
            EXPECT_EQ(b.caption, "Error");
        }
    EXPECT_EQ(serviceErrors, 1);
    EXPECT_EQ(TextOf<QPushButton>(&form, "btnService"), SVC_START_CAPTION);
    EXPECT_EQ(TextOf<QLineEdit>(&form, "UpTimeEdit"), "JEX Service not started");
}

TEST(NoKey, TheUtilityWarnsAndStopsTheStatusDisplay)
{
    cfgtest::App();
    ServerProcess sp;
    cfgtest::UseFolders(sp);
    sp.OmitConfigurationKey();
    sp.WriteRegistry();
    ScriptedBoxes boxes;
    TMainForm form;
    ASSERT_GE(boxes.shown.size(), 1u);
    bool warned = false;
    for (const auto &b : boxes.shown)
        warned = warned || b.text == "Could not open Kestralon registry key.  The Configuration Utility will not be "
                                     "functional.";
    EXPECT_TRUE(warned);
    EXPECT_FALSE(form.ConfigurationLoaded());
    EXPECT_FALSE(form.StatusTimer()->isActive());
    boxes.Clear();
    form.ApplyButtonClick(); // nothing to write, nothing asked
    EXPECT_TRUE(boxes.shown.empty());
}

// The server as a service of the emulated manager: the button starts it,
// a restart after Apply takes the new value, the button stops it.
TEST(ServiceButton, StartsRestartsAndStopsTheService)
{
    cfgtest::App();
    ServerProcess sp;
    sp.SetDword("THREADS", 2);
    cfgtest::UseFolders(sp);
    ASSERT_NO_FATAL_FAILURE(InstallService());
    sp.WriteRegistry();
    ServiceCleanup cleanup;
    ScriptedBoxes boxes;
    TMainForm form;
    form.show();
    auto *button = form.findChild<QPushButton *>("btnService");
    EXPECT_EQ(button->text().toStdString(), SVC_START_CAPTION);
    EXPECT_EQ(button->toolTip().toStdString(), SVC_START_HINT);
    EXPECT_TRUE(button->isEnabled());
    button->click();
    EXPECT_EQ(button->text().toStdString(), SVC_STOP_CAPTION) << (boxes.shown.empty() ? "" : boxes.shown[0].text);
    EXPECT_TRUE(button->isEnabled());
    EXPECT_GT(plat::ServiceProcessId(CFGV_SERVICE_NAME), 0);
    auto tick = [&] { form.Timer1Timer(); };
    ASSERT_TRUE(WaitFor([&] { return Panel(&form, "ConfiguredWorkerThreads") == "2"; }, 10000, tick));

    // Apply while the service runs asks to restart it; yes restarts it and
    // the new value is in force.
    SetBox(&form, "WorkerThreads", "3");
    boxes.answers = {plat::kIdYes};
    form.ApplyButtonClick();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text,
              std::string(kUpdated) + "Do you wish to restart the Kestralon Database Server now?");
    EXPECT_EQ(button->text().toStdString(), SVC_STOP_CAPTION);
    ASSERT_TRUE(WaitFor([&] { return Panel(&form, "ConfiguredWorkerThreads") == "3"; }, 10000, tick))
        << Panel(&form, "ConfiguredWorkerThreads") << " " << Panel(&form, "UpTimeEdit") << " "
        << boxes.shown.back().text;

    int pid = plat::ServiceProcessId(CFGV_SERVICE_NAME);
    // The panel says the service was stopped at the tick that finds the
    // status pipe gone and "not started" from the next tick on; the stop
    // itself runs ticks while it waits, as many as a loaded machine makes
    // it last, so the panel's texts are kept as they come.
    std::vector<std::string> upTimeTexts;
    QObject::connect(form.findChild<QLineEdit *>("UpTimeEdit"), &QLineEdit::textChanged,
                     [&](const QString &t) { upTimeTexts.push_back(t.toStdString()); });
    auto saidStopped = [&] {
        return std::find(upTimeTexts.begin(), upTimeTexts.end(), "JEX Service was stopped") != upTimeTexts.end();
    };
    button->click();
    EXPECT_EQ(button->text().toStdString(), SVC_START_CAPTION);
    plat::ServiceStatus st;
    plat::ScHandle scm = plat::OpenSCManager();
    plat::ScHandle svc = plat::OpenService(scm, CFGV_SERVICE_NAME);
    ASSERT_TRUE(plat::QueryServiceStatus(svc, &st));
    EXPECT_EQ(st.currentState, plat::kServiceStopped);
    plat::CloseServiceHandle(svc);
    plat::CloseServiceHandle(scm);
    EXPECT_TRUE(WaitFor([&] { return pid <= 0 || kill(pid, 0) != 0; }, 10000));
    ASSERT_TRUE(WaitFor(saidStopped, 10000, tick)) << Panel(&form, "UpTimeEdit");
    EXPECT_EQ(boxes.shown.size(), 1u);
}

} // namespace

namespace {

// A service that ends its start with a code of its own: the box names the
// code and the button stays "&Start Service".
TEST(ServiceButton, FailedStartNamesTheServiceCode)
{
    cfgtest::App();
    ServerProcess sp;
    sp.SetDword("THREADS", 0); // refused at start-up
    cfgtest::UseFolders(sp);
    ASSERT_NO_FATAL_FAILURE(InstallService());
    sp.WriteRegistry();
    ServiceCleanup cleanup;
    ScriptedBoxes boxes;
    TMainForm form;
    auto *button = form.findChild<QPushButton *>("btnService");
    button->click();
    EXPECT_EQ(button->text().toStdString(), SVC_START_CAPTION);
    ASSERT_FALSE(boxes.shown.empty());
    const std::regex failed("^The Kestralon Database Server Service failed to start\\.  Error code \\d+ was "
                            "returned from the service\\.$");
    EXPECT_TRUE(std::regex_match(boxes.shown.back().text, failed)) << boxes.shown.back().text;
}

// The browse buttons put the folder chosen in the browser into their box.
TEST_F(Editing, BrowseButtonsFillThePathBoxes)
{
    const struct { const char *button, *box, *caption; } rows[] = {
        {"ErrorPathBrowseButton", "AssertLogPath", "Error and Assert Log Path"},
        {"TPSPathBrowseButton", "TPSLogPath", "Transaction Log Files Path"}};
    for (const auto &r : rows) {
        TFileLocationsBrowseForm *browse = form_->BrowseForm();
        std::string caption;
        QTimer::singleShot(0, browse, [&] {
            caption = browse->windowTitle().toStdString();
            browse->SetDirectory(QString::fromStdString(srv_.Logs()));
            browse->accept();
        });
        form_->findChild<QPushButton *>(r.button)->click();
        EXPECT_EQ(caption, r.caption);
        EXPECT_EQ(TextOf<QLineEdit>(form_.get(), r.box), srv_.Logs());
    }
    // Cancel leaves the box as it was.
    SetBox(form_.get(), "TPSLogPath", "C:\\");
    QTimer::singleShot(0, form_->BrowseForm(), [&] { form_->BrowseForm()->reject(); });
    form_->findChild<QPushButton *>("TPSPathBrowseButton")->click();
    EXPECT_EQ(TextOf<QLineEdit>(form_.get(), "TPSLogPath"), "C:\\");
}

TEST_F(Editing, AboutBoxShowsTheProductAndCloses)
{
    TAboutForm *about = form_->AboutForm();
    EXPECT_EQ(about->windowTitle().toStdString(), "About Kestralon Configuration Utility");
    EXPECT_EQ(TextOf<QLabel>(about, "ProductName"), "Kestralon Configuration Utility");
    EXPECT_EQ(TextOf<QLabel>(about, "ServerName"), "Kestralon Database Server");
    QTimer::singleShot(0, about, [&] { about->findChild<QPushButton *>("OKButton")->click(); });
    form_->findChild<QPushButton *>("AboutButton")->click();
    EXPECT_FALSE(about->isVisible());
}

} // namespace
