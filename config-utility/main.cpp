// jex_cfg: the configuration utility of the Kestralon Database Server.
#include <QApplication>

#include "config-utility/main_form.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(CFG_APPLICATION_TITLE);
    CfgInstallMessageBoxes();
    TMainForm form;
    form.show();
    return app.exec();
}
