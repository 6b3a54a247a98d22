// Shared pieces of the configuration utility's tests: the Qt application on
// the offscreen platform, scripted message boxes, a registry store of its
// own, and waiting on a condition while the window's events run.
#pragma once
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/msgbox.h"
#include "support/server_process.h"

namespace cfgtest {

// One application for the whole test process; windows of the tests are
// shown on the offscreen platform unless a display platform was chosen.
inline QApplication &App()
{
    static QApplication *app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "test_config-utility";
        static char *argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Records every message box and beep; answers from a queue, else with the
// box's default button.
struct ScriptedBoxes
{
    std::vector<plat::MessageBoxRequest> shown;
    std::deque<int> answers;
    int beeps = 0;
    plat::MessageBoxHandler oldBox;
    plat::BeepHandler oldBeep;
    ScriptedBoxes()
    {
        oldBox = plat::SetMessageBoxHandler([this](const plat::MessageBoxRequest &r) {
            shown.push_back(r);
            if (answers.empty())
                return plat::MessageBoxDefaultAnswer(r.type);
            int a = answers.front();
            answers.pop_front();
            return a;
        });
        oldBeep = plat::SetBeepHandler([this] { ++beeps; });
    }
    ~ScriptedBoxes()
    {
        plat::SetMessageBoxHandler(oldBox);
        plat::SetBeepHandler(oldBeep);
    }
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> t;
        for (const auto &r : shown)
            t.push_back(r.text);
        return t;
    }
    void Clear()
    {
        shown.clear();
        beeps = 0;
    }
};

// Points the platform layer of this process at a server's folders.
inline void UseFolders(const jextest::ServerProcess &sp)
{
    setenv("JEX_REGISTRY", sp.Registry().c_str(), 1);
    setenv("JEX_RUN", sp.RunDir().c_str(), 1);
    setenv("JEX_PIPES", sp.Pipes().c_str(), 1);
    setenv("JEX_ROOT", sp.Root().c_str(), 1);
    setenv("JEX_LOGS", sp.Logs().c_str(), 1);
}

// Runs the window's events until cond holds or timeoutMs have passed; each
// round also runs step (a status tick) so that nothing waits for the timer.
inline bool WaitFor(const std::function<bool()> &cond, int timeoutMs, const std::function<void()> &step = {})
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (step)
            step();
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
}

template <typename W>
std::string TextOf(QWidget *root, const char *name)
{
    auto *w = root->findChild<W *>(name);
    return w == nullptr ? std::string("<no ") + name + ">" : w->text().toStdString();
}

} // namespace cfgtest
