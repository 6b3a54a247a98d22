/*
 * Builds the utility's window and connects it to the configuration functions, the service control
 * and the status pipe. Widgets are found by object name, which the control table and the status
 * panel table also use, so a renamed widget drops out of reading, showing and checking. A
 * one-second timer refreshes the service button and shows status records from the pipe.
 * Configuration texts go from the registry into the boxes, through a check when a box loses the
 * focus, and through a full check when Apply writes them. The flags bLoaded_, bInCheck_ and
 * bServerNotRunning_ decide when checks and polling may run.
 */
#include "config-utility/main_form.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QFileSystemModel>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <chrono>
#include <cstring>

#include "platform/msgbox.h"

namespace {

// Restores the cursor however an operation ends.
struct Hourglass
{
    // Override cursors form a stack in Qt, so each set needs exactly one restore; tying the pair
    // to a scope keeps them matched on early returns.
    Hourglass() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~Hourglass() { QApplication::restoreOverrideCursor(); }
};

// Stops the status timer for a while and starts it again however that ends.
struct TimerPause
{
    QTimer *t;
    bool wasActive;
    // The earlier state is remembered so that pauses can nest: btnServiceClick pauses the timer
    // and calls Timer1Timer, whose own pause finds it stopped and leaves the restart to the outer
    // one. A timer stopped by GetConfiguration also stays stopped.
    explicit TimerPause(QTimer *timer) : t(timer), wasActive(timer->isActive()) { t->stop(); }
    ~TimerPause()
    {
        // Starting again begins a full interval, so the next tick comes one second after the
        // paused work ends.
        if (wasActive)
            t->start();
    }
};

// The object name is the panel's link to the status data: ShowRecord and ClearStatusFields look
// the label up by it.
QLabel *Panel(QWidget *parent, const char *name)
{
    auto *l = new QLabel(parent);
    l->setObjectName(name);
    l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    l->setMinimumWidth(70);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

const char kKeyReadWarning[] =
    "Could not open Kestralon registry key.  The Configuration Utility will not be functional.";
const char kUpdated[] =
    "The Kestralon Database Server Configuration Registry Key was successfully updated.  But, the Kestralon "
    "Database Server Service must be stopped and restarted in order for the new configuration settings to take "
    "effect.\n\r\n\r";

// The missing-key text comes from the caller because the consequence differs between applying and
// restoring. The code is shown for a failed write alone, and CFGE_WRITE_OK shows nothing.
void ShowWriteFailure(CFGE_WRITE w, std::uint32_t code, const char *noKeyText)
{
    if (w == CFGE_WRITE_NO_KEY) {
        plat::MessageBox(noKeyText, "Error", plat::kMbOk | plat::kMbIconError);
    } else if (w == CFGE_WRITE_FAILED) {
        plat::MessageBox("Could not write the Kestralon Configuration values (system error " + std::to_string(code) +
                             ").  No Configuration value was changed.",
                         "Error", plat::kMbOk | plat::kMbIconError);
    } else if (w == CFGE_WRITE_NO_PREVIOUS) {
        plat::MessageBox("There are no previous Kestralon Configuration values to restore.", "Information",
                         plat::kMbOk | plat::kMbIconInformation);
    }
}

} // namespace

// ---- about box --------------------------------------------------------------

TAboutForm::TAboutForm(QWidget *parent) : QDialog(parent)
{
    setObjectName("AboutForm");
    setWindowTitle("About Kestralon Configuration Utility");
    // FormCreate: no minimize or maximize icons, a single border.
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    auto *lay = new QVBoxLayout(this);
    auto *top = new QHBoxLayout;
    auto *picture = new QLabel(this);
    picture->setObjectName("ProgramIcon");
    picture->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(48, 48));
    top->addWidget(picture);
    auto *texts = new QVBoxLayout;
    auto *product = new QLabel("Kestralon Configuration Utility", this);
    product->setObjectName("ProductName");
    auto *server = new QLabel("Kestralon Database Server", this);
    server->setObjectName("ServerName");
    auto *version = new QLabel("Version 7.10 for Linux", this);
    version->setObjectName("Version");
    texts->addWidget(product);
    texts->addWidget(server);
    texts->addWidget(version);
    top->addLayout(texts);
    lay->addLayout(top);
    auto *ok = new QPushButton("OK", this);
    ok->setObjectName("OKButton");
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    lay->addWidget(ok, 0, Qt::AlignCenter);
    // The dialog takes the size its layout asks for and cannot be resized by the user.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

// ---- folder browser -----------------------------------------------------------

TFileLocationsBrowseForm::TFileLocationsBrowseForm(QWidget *parent) : QDialog(parent)
{
    setObjectName("FileLocationsBrowseForm");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    auto *lay = new QVBoxLayout(this);
    model_ = new QFileSystemModel(this);
    // Files are left out, so what the user picks is a folder.
    model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
    model_->setRootPath("/");
    FileLocationsDirectoryListBox = new QTreeView(this);
    FileLocationsDirectoryListBox->setObjectName("FileLocationsDirectoryListBox");
    FileLocationsDirectoryListBox->setModel(model_);
    // Column 0 holds the folder name; the other columns of the file model are hidden.
    for (int c = 1; c < model_->columnCount(); ++c)
        FileLocationsDirectoryListBox->hideColumn(c);
    FileLocationsDirectoryListBox->setHeaderHidden(true);
    // Linux has one tree of folders; the list offers its root and the
    // server's data root as the starting points.
    FileLocationsDriveComboBox = new QComboBox(this);
    FileLocationsDriveComboBox->setObjectName("FileLocationsDriveComboBox");
    FileLocationsDriveComboBox->addItem("/");
    // An unset and an empty JEX_ROOT are treated alike and give the built-in folder.
    QByteArray root = qgetenv("JEX_ROOT");
    FileLocationsDriveComboBox->addItem(root.isEmpty() ? QString("/var/lib/kestralon/root") : QString::fromLocal8Bit(root));
    // Connected after the items are added, because adding the first item already changes the
    // current text and would call SetDirectory.
    connect(FileLocationsDriveComboBox, &QComboBox::currentTextChanged, this,
            [this](const QString &t) { SetDirectory(t); });
    lay->addWidget(FileLocationsDirectoryListBox);
    lay->addWidget(FileLocationsDriveComboBox);
    auto *buttons = new QHBoxLayout;
    auto *ok = new QPushButton("OK", this);
    ok->setObjectName("OKButton");
    auto *cancel = new QPushButton("Cancel", this);
    cancel->setObjectName("CancelButton");
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    lay->addLayout(buttons);
    resize(360, 320);
}

// Returns an empty text when no folder is current; BrowseInto then leaves the box as it is.
QString TFileLocationsBrowseForm::CurrentDirectory() const
{
    QModelIndex i = FileLocationsDirectoryListBox->currentIndex();
    return i.isValid() ? model_->filePath(i) : QString();
}

// If the model has no index for the path, the current folder is cleared, and CurrentDirectory then
// returns an empty text.
void TFileLocationsBrowseForm::SetDirectory(const QString &path)
{
    QModelIndex i = model_->index(path);
    FileLocationsDirectoryListBox->setCurrentIndex(i);
    FileLocationsDirectoryListBox->scrollTo(i);
}

// ---- main window ----------------------------------------------------------------

TMainForm::TMainForm(QWidget *parent)
    : QMainWindow(parent),
      svc_(pipe_, SERVICE_WAIT_HOOKS{[this](std::uint32_t ms) { SleepKeepingWindow(ms); },
                                     [] {
                                         // A steady clock does not jump when the system time is
                                         // set, so times measured with it stay right.
                                         return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  std::chrono::steady_clock::now().time_since_epoch())
                                                                  .count());
                                     }})
{
    setObjectName("MainForm");
    setWindowTitle(CFG_APPLICATION_TITLE);
    // A single border and no maximize icon.
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    auto *central = new QWidget(this);
    auto *lay = new QVBoxLayout(central);

    auto *UpTimePanel = new QWidget(central);
    UpTimePanel->setObjectName("UpTimePanel");
    auto *up = new QHBoxLayout(UpTimePanel);
    up->addWidget(new QLabel("Service Up Time:", UpTimePanel));
    UpTimeEdit = new QLineEdit(UpTimePanel);
    UpTimeEdit->setObjectName("UpTimeEdit");
    UpTimeEdit->setReadOnly(true);
    UpTimeEdit->setMinimumWidth(260);
    up->addWidget(UpTimeEdit);
    up->addWidget(new QLabel("Operations Since Started:", UpTimePanel));
    auto *ops = new QLineEdit(UpTimePanel);
    ops->setObjectName("OperationsEdit");
    ops->setReadOnly(true);
    up->addWidget(ops);
    lay->addWidget(UpTimePanel);

    MainPageControl = new QTabWidget(central);
    MainPageControl->setObjectName("MainPageControl");
    lay->addWidget(MainPageControl);
    // The status tabs are added first, so the database tab has index 0, the one selected at the
    // end of this constructor.
    BuildStatusTabs();
    ConfigurationTab = new QWidget(MainPageControl);
    ConfigurationTab->setObjectName("ConfigurationTab");
    BuildConfigurationTab(ConfigurationTab);
    MainPageControl->addTab(ConfigurationTab, "Configuration Utility");
    // The signal carries just the new index, so iLastTab_ remembers which tab was left. It is
    // connected after the tabs are added, as adding the first one already emits the signal, before
    // iLastTab_ is set below.
    connect(MainPageControl, &QTabWidget::currentChanged, this, [this](int index) {
        // ConfigurationTabExit: leaving the tab discards the edits.
        if (MainPageControl->widget(iLastTab_) == ConfigurationTab && index != iLastTab_)
            GetConfiguration();
        iLastTab_ = index;
    });

    auto *buttons = new QHBoxLayout;
    AboutButton = new QPushButton("&About...", central);
    AboutButton->setObjectName("AboutButton");
    btnService = new QPushButton(SVC_START_CAPTION, central);
    btnService->setObjectName("btnService");
    auto *ExitButton = new QPushButton("&Exit", central);
    ExitButton->setObjectName("ExitButton");
    buttons->addWidget(AboutButton);
    buttons->addStretch();
    buttons->addWidget(btnService);
    buttons->addWidget(ExitButton);
    lay->addLayout(buttons);
    connect(AboutButton, &QPushButton::clicked, this, &TMainForm::AboutButtonClick);
    connect(btnService, &QPushButton::clicked, this, &TMainForm::btnServiceClick);
    connect(ExitButton, &QPushButton::clicked, this, &TMainForm::ExitButtonClick);
    setCentralWidget(central);
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    // Both dialogs are created once and shown again on later clicks, so the folder browser keeps
    // its last position between the two path boxes. As children they are deleted with the window.
    browse_ = new TFileLocationsBrowseForm(this);
    about_ = new TAboutForm(this);

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, &TMainForm::Timer1Timer);

    // FormCreate.
    MainPageControl->setCurrentIndex(0);
    iLastTab_ = 0;
    bServerNotRunning_ = false;
    // The timer starts before GetConfiguration, which stops it again when the registry key cannot
    // be opened; the other way round that stop would be undone.
    Timer1->start();
    GetConfiguration();
    // Sets the caption at once instead of showing the start caption until the first tick.
    SetServiceButton(svc_.QueryServiceState());
    // Coming back to the window refreshes the service button, also when the timer has been
    // stopped.
    connect(qApp, &QApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
        if (s == Qt::ApplicationActive)
            AppActivate();
    });
}

TMainForm::~TMainForm() = default;

void TMainForm::BuildStatusTabs()
{
    auto *DatabaseTab = new QWidget(MainPageControl);
    DatabaseTab->setObjectName("DatabaseTab");
    auto *grid = new QGridLayout(DatabaseTab);
    const char *columns[] = {"Current", "Max Used", "Configured", "Rejected"};
    const char *prefixes[] = {"Current", "Max", "Configured", "Rejected"};
    struct { const char *label; const char *word; } rows[] = {
        {"Users:", "Users"},           {"Connections:", "Connections"}, {"Work Areas:", "WorkAreas"},
        {"Tables:", "DBFs"},           {"Index Files:", "Indexes"},     {"Data Locks:", "DataLocks"},
        {"Worker Threads:", "WorkerThreads"},
    };
    for (int c = 0; c < 4; ++c)
        grid->addWidget(new QLabel(columns[c], DatabaseTab), 0, c + 1, Qt::AlignCenter);
    // The bounds 7 and 4 must match the arrays above. A panel's name is its column prefix plus its
    // row word: row 3 and column 1 give "MaxDBFs".
    for (int r = 0; r < 7; ++r) {
        grid->addWidget(new QLabel(rows[r].label, DatabaseTab), r + 1, 0);
        for (int c = 0; c < 4; ++c) {
            std::string name = std::string(prefixes[c]) + rows[r].word;
            // This one name departs from the pattern in the case of a letter. Object names are
            // compared with case, so the exact spelling matters for the lookup.
            if (name == "MaxWorkAreas")
                name = "MaxWorkareas";
            grid->addWidget(Panel(DatabaseTab, name.c_str()), r + 1, c + 1);
        }
    }
    MainPageControl->addTab(DatabaseTab, "Database Info");

    auto *InstallationTab = new QWidget(MainPageControl);
    InstallationTab->setObjectName("InstallationTab");
    auto *form = new QFormLayout(InstallationTab);
    form->addRow("JEX Revision:", Panel(InstallationTab, "JEXRevision"));
    form->addRow("OEM Character Set:", Panel(InstallationTab, "OEMCharacterSet"));
    form->addRow("ANSI Character Set:", Panel(InstallationTab, "AnsiCharacterSet"));
    form->addRow("Log Entries:", Panel(InstallationTab, "LoggedErrors"));
    MainPageControl->addTab(InstallationTab, "Installation Info");
}

// The names given here have to equal the first column of gastConfigControls, since Values and
// SetValues find the widgets by them. A box added here but not to that table would be neither
// loaded nor written.
void TMainForm::BuildConfigurationTab(QWidget *tab)
{
    auto *lay = new QVBoxLayout(tab);
    auto *inner = new QTabWidget(tab);
    inner->setObjectName("ConfigurationPageControl");
    lay->addWidget(inner);
    auto page = [&](const char *name, const char *caption) {
        auto *w = new QWidget(inner);
        w->setObjectName(name);
        inner->addTab(w, caption);
        // The layout is set on the page itself, so the helpers below get the page back through
        // parentWidget() and use it as the parent of new widgets.
        return new QFormLayout(w);
    };
    auto edit = [&](QFormLayout *f, const char *name, const char *label, const char *hint) {
        auto *e = new QLineEdit(f->parentWidget());
        e->setObjectName(name);
        if (hint != nullptr)
            e->setToolTip(hint);
        // The filter lets the window see the box lose the focus, which is what starts its leave
        // check.
        e->installEventFilter(this);
        auto *l = new QLabel(label, f->parentWidget());
        // UseSemaphoreFilesCheckBoxClick needs this name to grey out the label along with its box.
        l->setObjectName(QString(name) + "Label");
        if (hint != nullptr)
            l->setToolTip(hint);
        f->addRow(l, e);
        return e;
    };
    auto check = [&](QFormLayout *f, const char *name, const char *label) {
        auto *c = new QCheckBox(f->parentWidget());
        c->setObjectName(name);
        f->addRow(label, c);
        return c;
    };
    QFormLayout *db = page("DatabaseSettingsTab", "Database Settings");
    edit(db, "NumConnections", "Number of Connections:", nullptr);
    edit(db, "NumWorkAreas", "Number of Work Areas:",
         "Default = Number of Connections x 25;  Range = 1 - 250 x max number of connections. ");
    edit(db, "NumDBFs", "Number of Tables:", "Default = 100");
    edit(db, "NumIndexes", "Number of Index Files:", "Default = 150");
    edit(db, "NumLocks", "Number of Data Locks:", "Default = Number of Connections x 40;  Range = 1 - unlimited");

    QFormLayout *files = page("FileLocationTab", "File Locations");
    // Returns the browse button to connect, or null when no button name is given. The path box
    // gets the same event filter as the plain edit boxes, so its leave check runs too.
    auto pathRow = [&](const char *name, const char *label, const char *button) {
        auto *row = new QWidget(files->parentWidget());
        auto *h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        auto *e = new QLineEdit(row);
        e->setObjectName(name);
        e->setMinimumWidth(260);
        e->installEventFilter(this);
        h->addWidget(e);
        QPushButton *b = nullptr;
        if (button != nullptr) {
            b = new QPushButton("Browse...", row);
            b->setObjectName(button);
            h->addWidget(b);
        }
        files->addRow(label, row);
        return b;
    };
    connect(pathRow("AssertLogPath", "Error and Assert Log Path:", "ErrorPathBrowseButton"), &QPushButton::clicked,
            this, &TMainForm::ErrorPathBrowseButtonClick);
    connect(pathRow("TPSLogPath", "Transaction Log Files Path:", "TPSPathBrowseButton"), &QPushButton::clicked, this,
            &TMainForm::TPSPathBrowseButtonClick);
    pathRow("SemaphorePath", "Semaphore Connection File Path (UNC):", nullptr);

    QFormLayout *comm = page("CommunicationsTab", "Communications");
    edit(comm, "ReceiveIPPortEdit", "IP Port:", "Default = 0");
    edit(comm, "InternetIPPortEdit", "Internet Port:", nullptr);
    // The clicked signal comes from the user's action and not from setChecked, so SetValues calls
    // this handler itself after loading the boxes.
    connect(check(comm, "UseSemaphoreFilesCheckBox", "Use Semaphore Files:"), &QCheckBox::clicked, this,
            &TMainForm::UseSemaphoreFilesCheckBoxClick);
    // The server's default; a time-out below 10 seconds is refused.
    edit(comm, "ClientTimeOutEdit", "Client Time Out (seconds):", "Default = 240");
    auto *combo = new QComboBox(comm->parentWidget());
    combo->setObjectName("CompressionComboBox");
    // The texts must stay the same as the items in config_edit.cpp, because CfgEditCheckAll
    // compares them with case and refuses others.
    combo->addItems({"Internet", "Always", "Never"});
    comm->addRow("Compression:", combo);

    QFormLayout *misc = page("MiscTab", "Misc. Settings");
    edit(misc, "WorkerThreads", "Number of Worker Threads:", "Default = 8");
    edit(misc, "ErrorLogMax", "Maximum Size of Error Log:", "Default = 1000");
    connect(check(misc, "SuppressMessageBoxesCheckBox", "Suppress Message Boxes:  "), &QCheckBox::clicked, this,
            &TMainForm::UseSemaphoreFilesCheckBoxClick);
    check(misc, "cbDisableFreeConnections", "Disable Free Connections:");

    auto *buttons = new QHBoxLayout;
    auto button = [&](const char *name, const char *caption, const char *hint) {
        auto *b = new QPushButton(caption, tab);
        b->setObjectName(name);
        b->setToolTip(hint);
        buttons->addWidget(b);
        return b;
    };
    connect(button("RestoreDefaultsButton", "&Restore Defaults",
                   "Set all Kestralon Configuration values to their default settings"),
            &QPushButton::clicked, this, &TMainForm::RestoreButtonClick);
    connect(button("RestorePreviousButton", "Restore P&revious",
                   "Set all Kestralon Configuration values back to what they were before the last change"),
            &QPushButton::clicked, this, &TMainForm::RestorePreviousButtonClick);
    connect(button("CancelButton", "Ca&ncel", "Cancel changes made to Kestralon Configuration values"),
            &QPushButton::clicked, this, &TMainForm::CancelButtonClick);
    ApplyButton = button("ApplyButton", "A&pply", "Apply changes made to Kestralon Configuration values");
    ApplyButton->setDefault(true);
    connect(ApplyButton, &QPushButton::clicked, this, &TMainForm::ApplyButtonClick);
    lay->addLayout(buttons);
}

// Runs the check and then passes the event on, so the box still handles its own loss of focus.
bool TMainForm::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::FocusOut && qobject_cast<QLineEdit *>(watched) != nullptr)
        RunLeaveCheck(watched->objectName());
    return QMainWindow::eventFilter(watched, event);
}

// The check gets the texts of the whole form, since a count depends on the connections box and a
// port on the other port. On a conversion error the box keeps its text for the user to correct;
// otherwise the checked text replaces it, with or without a warning.
void TMainForm::RunLeaveCheck(const QString &control)
{
    // No check runs while values are being set by the program, after a failed read, or inside
    // another check.
    if (!bLoaded_ || bInCheck_)
        return;
    // A box shown in a message box would lose the focus again.
    bInCheck_ = true;
    CFGE_CHECK c = CfgEditLeaveCheck(control.toStdString(), Values());
    auto *e = findChild<QLineEdit *>(control);
    if (c.bConversionError) {
        plat::MessageBox(CfgEditConversionMessage(c.sBadText), "Error", plat::kMbOk | plat::kMbIconError);
    } else if (e != nullptr) {
        e->setText(QString::fromStdString(c.sText));
        if (c.bBeep)
            plat::MessageBeep();
        if (!c.sWarning.empty())
            plat::MessageBox(c.sWarning, "Warning", plat::kMbOk | plat::kMbIconWarning);
    }
    // This is the sole place that clears the flag; a return added between here and where it is set
    // would switch off the leave checks for good.
    bInCheck_ = false;
}

// Tries the widget kinds in turn, as findChild matches type and name together. A control that is
// not found gets no entry and reads as an empty text in the checks.
CFGE_VALUES TMainForm::Values() const
{
    CFGE_VALUES v;
    for (std::size_t i = 0; i < gulConfigControlCount; ++i) {
        const CFGE_CONTROL &row = gastConfigControls[i];
        if (auto *e = findChild<QLineEdit *>(row.pszControl))
            v[row.pszControl] = e->text().toStdString();
        else if (auto *c = findChild<QCheckBox *>(row.pszControl))
            v[row.pszControl] = std::string(1, c->isChecked() ? '1' : '0');
        else if (auto *b = findChild<QComboBox *>(row.pszControl))
            v[row.pszControl] = b->currentText().toStdString();
    }
    return v;
}

void TMainForm::SetValues(const CFGE_VALUES &values)
{
    for (const auto &[control, text] : values) {
        QString t = QString::fromStdString(text);
        if (auto *e = findChild<QLineEdit *>(QString::fromStdString(control)))
            e->setText(t);
        else if (auto *c = findChild<QCheckBox *>(QString::fromStdString(control)))
            c->setChecked(text == "1");
        else if (auto *b = findChild<QComboBox *>(QString::fromStdString(control)))
            b->setCurrentIndex(std::max(0, b->findText(t, Qt::MatchFixedString)));
    }
    // Setting the check box in code sends no clicked signal, so the time-out box is enabled or
    // disabled here.
    UseSemaphoreFilesCheckBoxClick();
}

// Replaces the boxes' texts with what the registry holds, so unsaved edits are lost; Cancel,
// leaving the tab and both restore buttons rely on that.
void TMainForm::GetConfiguration()
{
    bLoaded_ = true;
    CFGE_VALUES v;
    if (!CfgEditRead(&v)) {
        // Without the key the status polling ends as well, and bLoaded_ stays false below, so
        // Apply and the leave checks do nothing.
        Timer1->stop();
        plat::MessageBox(kKeyReadWarning, "Warning", plat::kMbOk | plat::kMbIconWarning);
        bLoaded_ = false;
        return;
    }
    bool wasLoaded = bLoaded_;
    bLoaded_ = false; // setting the texts is not leaving the boxes
    // SetValues may disable the time-out box, and a focused box that is disabled loses the focus;
    // the cleared flag keeps that from starting a check.
    SetValues(v);
    bLoaded_ = wasLoaded;
}

// Semaphore files and the client time-out exclude each other in the form. A disabled time-out box
// keeps its number, which is still checked and written by Apply.
void TMainForm::UseSemaphoreFilesCheckBoxClick()
{
    auto *c = findChild<QCheckBox *>("UseSemaphoreFilesCheckBox");
    bool on = c != nullptr && c->isChecked();
    if (auto *e = findChild<QLineEdit *>("ClientTimeOutEdit"))
        e->setEnabled(!on);
    if (auto *l = findChild<QLabel *>("ClientTimeOutEditLabel"))
        l->setEnabled(!on);
}

// The callers query the service state just before, and ButtonEnabled then tells whether the button
// may be used. The caption is more than a label: btnServiceClick reads it to choose between
// starting and stopping.
void TMainForm::SetServiceButton(bool running)
{
    btnService->setText(running ? SVC_STOP_CAPTION : SVC_START_CAPTION);
    btnService->setToolTip(running ? SVC_STOP_HINT : SVC_START_HINT);
    btnService->setEnabled(svc_.ButtonEnabled());
}

void TMainForm::AppActivate() { SetServiceButton(svc_.QueryServiceState()); }

void TMainForm::ClearStatusFields()
{
    for (std::size_t i = 0; i < gulStatusPanelCount; ++i) {
        const char *name = gastStatusPanels[i].pszControl;
        // The up time box is left alone because it holds the message that the service was stopped,
        // set just before this call.
        if (std::strcmp(name, "UpTimeEdit") == 0)
            continue;
        if (auto *l = findChild<QLabel *>(name))
            l->clear();
        else if (auto *e = findChild<QLineEdit *>(name))
            e->clear();
    }
    if (auto *l = findChild<QLabel *>("RejectedWorkerThreads"))
        l->clear();
}

// One record fills the panels of both status tabs. A name that fits neither a label nor an edit
// box is skipped.
void TMainForm::ShowRecord(const std::uint8_t *record)
{
    for (std::size_t i = 0; i < gulStatusPanelCount; ++i) {
        const STATUS_PANEL &p = gastStatusPanels[i];
        QString t = QString::fromLatin1(StatusPanelText(p, record).c_str());
        if (auto *l = findChild<QLabel *>(p.pszControl))
            l->setText(t);
        else if (auto *e = findChild<QLineEdit *>(p.pszControl))
            e->setText(t);
    }
}

// One tick: refresh the button, open the pipe if needed, take what has arrived. After a failed
// open, bServerNotRunning_ makes later ticks return early until the service is seen running, so
// the pipe is not tried each second.
void TMainForm::Timer1Timer()
{
    TimerPause pause(Timer1);
    const bool running = svc_.QueryServiceState();
    SetServiceButton(running);
    // While the service runs the flag is cleared on each tick, so a pipe that does not open yet,
    // as during start-up, is tried again a second later.
    if (running)
        bServerNotRunning_ = false;
    if (bServerNotRunning_)
        return;
    if (!pipe_.IsOpen() && !pipe_.Open()) {
        UpTimeEdit->setText("JEX Service not started");
        bServerNotRunning_ = true;
        return;
    }
    std::uint8_t record[STATUS_RECORD_SIZE];
    switch (pipe_.ReadAvailable(record)) {
    case StatusPipe::RECORD:
        ShowRecord(record);
        break;
    // The panels keep the last record shown.
    case StatusPipe::NOTHING_NEW:
        break;
    case StatusPipe::LOST:
        // Closing lets the next tick try a new open. If that fails, "JEX Service not started"
        // replaces the text set here.
        pipe_.Close();
        UpTimeEdit->setText("JEX Service was stopped");
        ClearStatusFields();
        break;
    }
}

// Waits in a local event loop, so the window still repaints. Clicks and keys are held back until
// the wait is over, so no second operation starts in the middle; timers do still fire, which is
// why the service operations pause Timer1 around it.
void TMainForm::SleepKeepingWindow(std::uint32_t ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

// Result 1 shows the start caption and 4 the stop caption. With other results the button keeps its
// caption until the state is next queried.
void TMainForm::StopServerService()
{
    int r = svc_.StopServerServiceAndWait();
    if (r == 1) {
        btnService->setText(SVC_START_CAPTION);
        btnService->setToolTip(SVC_START_HINT);
    } else if (r == 4) {
        btnService->setText(SVC_STOP_CAPTION);
        btnService->setToolTip(SVC_STOP_HINT);
    }
}

void TMainForm::btnServiceClick()
{
    // Disabled for the whole operation; a second click must not start another one.
    btnService->setEnabled(false);
    {
        // The inner block ends the pause and restores the cursor before the button is enabled
        // again.
        TimerPause pause(Timer1);
        Hourglass h;
        if (btnService->text() == SVC_START_CAPTION) {
            if (svc_.StartServerService()) {
                btnService->setText(SVC_STOP_CAPTION);
                btnService->setToolTip(SVC_STOP_HINT);
            }
            // Clearing the flag and polling at once fills the status boxes without waiting for a
            // tick, and lets the pipe be tried even if an earlier open failed.
            bServerNotRunning_ = false;
            Timer1Timer();
            // Disabling the button took the focus from it, so the focus is given a fixed place.
            AboutButton->setFocus();
        } else {
            StopServerService();
        }
    }
    btnService->setEnabled(true);
}

void TMainForm::AboutButtonClick() { about_->exec(); }

void TMainForm::ExitButtonClick() { QApplication::quit(); }

void TMainForm::ApplyButtonClick()
{
    // The current box's leave check runs first.
    if (QWidget *f = QApplication::focusWidget(); qobject_cast<QLineEdit *>(f) != nullptr)
        RunLeaveCheck(f->objectName());
    ApplyButton->setFocus();
    // The registry could not be read, so the boxes do not show the stored configuration and must
    // not be written over it.
    if (!bLoaded_)
        return;
    CFGE_VALUES v = Values();
    std::string failed;
    CFGE_CHECK check;
    // Only a set the server accepts at its next start is written.
    const bool ok = CfgEditCheckAll(&v, &failed, &check);
    // The corrected texts go back into the boxes even when the set is refused, so what the user
    // sees is what was checked. bLoaded_ is off meanwhile to keep leave checks from running.
    bool loaded = bLoaded_;
    bLoaded_ = false;
    SetValues(v);
    bLoaded_ = loaded;
    if (!ok) {
        if (check.bConversionError) {
            plat::MessageBox(CfgEditConversionMessage(check.sBadText), "Error", plat::kMbOk | plat::kMbIconError);
        } else {
            plat::MessageBeep();
            plat::MessageBox(check.sWarning, "Warning", plat::kMbOk | plat::kMbIconWarning);
        }
        // The cursor goes to the box that failed, so the user can correct it and press Apply
        // again.
        if (QWidget *w = findChild<QWidget *>(QString::fromStdString(failed)))
            w->setFocus();
        return;
    }
    std::uint32_t code = 0;
    CFGE_WRITE w = CfgEditApply(v, &code);
    if (w != CFGE_WRITE_OK) {
        ShowWriteFailure(w, code, "Could not open Kestralon registry key.  Any new Configuration values will not be stored.");
        return;
    }
    // A stopped server needs no restart message, since there is nothing running that still uses
    // the old values.
    if (!svc_.QueryServiceState()) {
        SetServiceButton(false);
        return;
    }
    SetServiceButton(true);
    plat::MessageBeep();
    // When the service cannot be controlled from here, the user is told about the restart but not
    // offered one.
    if (!btnService->isEnabled()) {
        plat::MessageBox(kUpdated, "Information", plat::kMbOk | plat::kMbIconInformation);
        return;
    }
    if (plat::MessageBox(std::string(kUpdated) + "Do you wish to restart the Kestralon Database Server now?",
                         "Confirm", plat::kMbYesNo | plat::kMbIconQuestion) != plat::kIdYes)
        return;
    // Both guards are created after the question, so the wait cursor does not show while the user
    // decides.
    Hourglass h;
    TimerPause pause(Timer1);
    StopServerService();
    // Leaves a second between stop and start, with the window still repainting.
    SleepKeepingWindow(1000);
    // If the start fails, the button keeps the caption that StopServerService gave it.
    if (svc_.StartServerService()) {
        btnService->setText(SVC_STOP_CAPTION);
        btnService->setToolTip(SVC_STOP_HINT);
    }
}

void TMainForm::CancelButtonClick() { GetConfiguration(); }

// Writes the default set straight to the registry, without passing through the boxes or the full
// check, and then reloads. Unlike Apply it does not offer a restart.
void TMainForm::RestoreButtonClick()
{
    if (plat::MessageBox("Are you sure you want to restore the default configuration values?", "Confirm",
                         plat::kMbYesNo | plat::kMbIconQuestion) == plat::kIdNo)
        return;
    std::uint32_t c = 0;
    auto *users = findChild<QLabel *>("ConfiguredUsers");
    auto *conn = findChild<QLineEdit *>("NumConnections");
    // The users panel comes from the last status record; when it holds no number, the connections
    // box decides. That box is the last one tried, so its text is the one reported on failure.
    if (!CfgEditRestoreConnections(users->text().toStdString(), conn->text().toStdString(), &c)) {
        plat::MessageBox(CfgEditConversionMessage(conn->text().toStdString()), "Error", plat::kMbOk | plat::kMbIconError);
        return;
    }
    std::uint32_t code = 0;
    CFGE_WRITE w = CfgEditRestoreDefaults(c, &code);
    if (w != CFGE_WRITE_OK) {
        ShowWriteFailure(w, code, "Could not open Kestralon registry key.  Cannot restore configuration defaults.");
        return;
    }
    // Reading the key again shows what was really stored, including values the default set does
    // not name.
    GetConfiguration();
}

// CfgEditRestorePrevious exchanges the two sets, so pressing this twice brings the present values
// back. When nothing has been kept yet, the user gets an information box and the boxes stay as
// they are.
void TMainForm::RestorePreviousButtonClick()
{
    if (plat::MessageBox("Are you sure you want to restore the previous configuration values?", "Confirm",
                         plat::kMbYesNo | plat::kMbIconQuestion) == plat::kIdNo)
        return;
    std::uint32_t code = 0;
    CFGE_WRITE w = CfgEditRestorePrevious(&code);
    if (w != CFGE_WRITE_OK) {
        ShowWriteFailure(w, code, "Could not open Kestralon registry key.  Cannot restore the previous configuration values.");
        return;
    }
    GetConfiguration();
}

// Setting the text from here is not a loss of focus, so the chosen folder is checked when the box
// is later left or on Apply. Cancelling the dialog changes nothing.
void TMainForm::BrowseInto(const char *caption, const char *control)
{
    browse_->setWindowTitle(caption);
    if (browse_->exec() == QDialog::Accepted) {
        QString d = browse_->CurrentDirectory();
        if (!d.isEmpty())
            findChild<QLineEdit *>(control)->setText(d);
    }
}

void TMainForm::ErrorPathBrowseButtonClick() { BrowseInto("Error and Assert Log Path", "AssertLogPath"); }

void TMainForm::TPSPathBrowseButtonClick() { BrowseInto("Transaction Log Files Path", "TPSLogPath"); }

// Has to run before the main form is created, because its constructor shows a warning when the
// registry key cannot be opened. The QApplication must exist by the time a box is shown.
void CfgInstallMessageBoxes()
{
    plat::SetMessageBoxHandler([](const plat::MessageBoxRequest &r) {
        QMessageBox box(QApplication::activeWindow());
        box.setWindowTitle(QString::fromStdString(r.caption));
        box.setText(QString::fromStdString(r.text));
        // The type packs two choices: bits 4 to 7 select the icon and bits 0 to 3 the buttons, so
        // each part is masked before it is compared.
        switch (r.type & 0xF0) {
        case plat::kMbIconError: box.setIcon(QMessageBox::Critical); break;
        case plat::kMbIconQuestion: box.setIcon(QMessageBox::Question); break;
        case plat::kMbIconWarning: box.setIcon(QMessageBox::Warning); break;
        case plat::kMbIconInformation: box.setIcon(QMessageBox::Information); break;
        default: break;
        }
        if ((r.type & 0xF) == plat::kMbYesNo) {
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            // Whatever is not Yes counts as No, including closing the box, so a dismissed question
            // changes nothing.
            return box.exec() == QMessageBox::Yes ? plat::kIdYes : plat::kIdNo;
        }
        if ((r.type & 0xF) == plat::kMbOkCancel) {
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            return box.exec() == QMessageBox::Ok ? plat::kIdOk : plat::kIdCancel;
        }
        // Other types get the single OK button that QMessageBox adds when none is set, and the
        // answer is OK however the box is closed.
        box.exec();
        return plat::kIdOk;
    });
    plat::SetBeepHandler([] { QApplication::beep(); });
}
