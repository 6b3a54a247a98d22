// One picture of each window of the utility with a running server, for
// people to look at (not a check). Runs only where a display and a folder
// for the pictures are given: ctest runs it under Xvfb as
// config_utility_screenshots and keeps the pictures in its log folder.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTabWidget>
#include <cstdlib>

#include "cfg_test_util.h"
#include "config-utility/main_form.h"
#include "installer/config_values.h"
#include "platform/scm.h"

namespace {

void Save(QWidget *w, const std::string &folder, const char *name)
{
    QCoreApplication::processEvents();
    QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(w->winId());
    if (shot.isNull())
        shot = w->grab();
    std::string path = folder + "/jex_cfg-" + name + ".png";
    EXPECT_TRUE(shot.save(QString::fromStdString(path))) << path;
    std::printf("screenshot: %s\n", path.c_str());
}

TEST(Screenshots, EachWindow)
{
    const char *folder = std::getenv("JEX_SCREENSHOT_DIR");
    if (folder == nullptr || std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "pictures are taken under Xvfb (ctest -R config_utility_screenshots)";
    cfgtest::App();
    jextest::ServerProcess sp;
    sp.SetDword("CONNECTIONS", 20);
    cfgtest::UseFolders(sp);
    plat::ScHandle scm = plat::OpenSCManager();
    plat::CloseServiceHandle(plat::CreateService(scm, CFGV_SERVICE_NAME, "Kestralon Database Server",
                                                 plat::kServiceDemandStart, JEX_BINARY));
    plat::CloseServiceHandle(scm);
    ASSERT_TRUE(sp.Start()) << sp.Stderr();
    cfgtest::ScriptedBoxes boxes;
    TMainForm form;
    form.show();
    ASSERT_TRUE(cfgtest::WaitFor(
        [&] { return cfgtest::TextOf<QLabel>(&form, "ConfiguredUsers") == "20"; }, 10000,
        [&] { form.Timer1Timer(); }));
    Save(&form, folder, "status");
    auto *tabs = form.findChild<QTabWidget *>("MainPageControl");
    tabs->setCurrentIndex(1);
    Save(&form, folder, "installation");
    tabs->setCurrentIndex(2);
    Save(&form, folder, "configuration");
    form.AboutForm()->show();
    Save(form.AboutForm(), folder, "about");
    form.AboutForm()->hide();
    form.BrowseForm()->setWindowTitle("Error and Assert Log Path");
    form.BrowseForm()->SetDirectory(QString::fromStdString(sp.Logs()));
    form.BrowseForm()->show();
    Save(form.BrowseForm(), folder, "browse");
    form.BrowseForm()->hide();
    EXPECT_TRUE(sp.Stop());
}

} // namespace
