// The windows of the configuration utility: the main window with the status
// panels, the configuration editor and the service button; the about box;
// the folder browser of the two path boxes.
#pragma once
#include <QDialog>
#include <QMainWindow>

#include "config-utility/config_edit.h"
#include "config-utility/service_control.h"
#include "config-utility/status_display.h"

class QComboBox;
class QFileSystemModel;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTimer;
class QTreeView;

inline constexpr const char *CFG_APPLICATION_TITLE = "Kestralon Configuration Utility";

class TAboutForm : public QDialog
{
    Q_OBJECT
public:
    explicit TAboutForm(QWidget *parent = nullptr);
};

class TFileLocationsBrowseForm : public QDialog
{
    Q_OBJECT
public:
    explicit TFileLocationsBrowseForm(QWidget *parent = nullptr);
    // The folder chosen in the list (a local path).
    QString CurrentDirectory() const;
    void SetDirectory(const QString &path);

private:
    QFileSystemModel *model_;
    QTreeView *FileLocationsDirectoryListBox;
    QComboBox *FileLocationsDriveComboBox;
};

class TMainForm : public QMainWindow
{
    Q_OBJECT
public:
    explicit TMainForm(QWidget *parent = nullptr);
    ~TMainForm() override;

    // The status tick (also run by the service button after a start).
    void Timer1Timer();
    void AppActivate();
    void GetConfiguration();
    // Runs the leave check of a box as when the focus leaves it.
    void RunLeaveCheck(const QString &control);
    bool ConfigurationLoaded() const { return bLoaded_; }
    bool ServerNotRunning() const { return bServerNotRunning_; }
    QTimer *StatusTimer() const { return Timer1; }
    // The browse form the path buttons show (tests answer it).
    TFileLocationsBrowseForm *BrowseForm() const { return browse_; }
    TAboutForm *AboutForm() const { return about_; }

public slots:
    void AboutButtonClick();
    void ExitButtonClick();
    void btnServiceClick();
    void ApplyButtonClick();
    void CancelButtonClick();
    void RestoreButtonClick();
    void RestorePreviousButtonClick();
    void ErrorPathBrowseButtonClick();
    void TPSPathBrowseButtonClick();
    void UseSemaphoreFilesCheckBoxClick();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void BuildStatusTabs();
    void BuildConfigurationTab(QWidget *tab);
    void SetServiceButton(bool running);
    void ClearStatusFields();
    void ShowRecord(const std::uint8_t *record);
    CFGE_VALUES Values() const;
    void SetValues(const CFGE_VALUES &values);
    void StopServerService();
    void BrowseInto(const char *caption, const char *control);
    void SleepKeepingWindow(std::uint32_t ms);

    StatusPipe pipe_;
    ServiceControl svc_;
    QTimer *Timer1 = nullptr;
    QTabWidget *MainPageControl = nullptr;
    QWidget *ConfigurationTab = nullptr;
    QPushButton *btnService = nullptr;
    QPushButton *AboutButton = nullptr;
    QPushButton *ApplyButton = nullptr;
    QLineEdit *UpTimeEdit = nullptr;
    TFileLocationsBrowseForm *browse_ = nullptr;
    TAboutForm *about_ = nullptr;
    int iLastTab_ = 0;
    bool bServerNotRunning_ = false;
    bool bLoaded_ = false;
    bool bInCheck_ = false;
};

// Installs the message-box and beep handlers of the window program.
void CfgInstallMessageBoxes();
