/*
 * Shows the setup wizard's pages as modal Qt dialogs and supplies a Qt version of the platform
 * message box. SETUP_WIZARD registers both as callbacks while it lives, and the setup flow then
 * reaches them through the page function and plat::MessageBox. Each page is built anew over the
 * shared SETUP_INSTALL_STATE, run, and destroyed: Next stores its answer there, a confirmed Cancel
 * puts in cleared values, and the result code tells the flow where to go. A page whose
 * character-set file cannot be read marks itself skipped in its constructor and is passed over.
 */
#include "installer/setup_pages.h"

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QVBoxLayout>
#include <cstdlib>

#include "installer/stamp.h"
#include "platform/dynlib.h"

namespace {

const char kExitSetup[] =
    "Setup is not complete.  If you quit the Setup now, Kestralon\nDatabase Server will not be installed.\n\nYou may "
    "run the Setup program at a later time to complete the\ninstallation.\n\nTo continue installing Kestralon "
    "Database Server, click No.\nTo quit the Setup program, click Yes.  Exit Setup now?";
const char kDefaultOnMachine[] = "<default on machine>";

// The page layouts are in dialog units of their 8-point font.
QSize DialogUnitsToPixels(const QFont &font, int iWidth, int iHeight)
{
    // The horizontal base is the average width of the 52 letters, rounded, and the vertical base
    // is the font height; a unit is a quarter of the first and an eighth of the second. With
    // letters 312 wide in total the base is (12 + 1) / 2 = 6, and with a height of 13 the 331 by
    // 237 page becomes 496 by 385 pixels.
    QFontMetrics fm(font);
    const int iBaseX = (fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) / 2;
    const int iBaseY = fm.height();
    return QSize(iWidth * iBaseX / 4, iHeight * iBaseY / 8);
}

// The header picture: a light band with the product's symbol at its right.
QPixmap HeaderPicture(QWidget *page, const QSize &size)
{
    QPixmap pm(size);
    QPainter p(&pm);
    QLinearGradient g(0, 0, size.width(), 0);
    g.setColorAt(0, Qt::white);
    g.setColorAt(1, QColor(0xC8, 0xD8, 0xF0));
    p.fillRect(pm.rect(), g);
    // The style may return a smaller picture than asked for, so the placing uses the icon's real
    // size: 12 pixels from the right edge and centred in height.
    const QPixmap icon = page->style()->standardIcon(QStyle::SP_DriveNetIcon).pixmap(size.height() - 8);
    p.drawPixmap(size.width() - icon.width() - 12, (size.height() - icon.height()) / 2, icon);
    return pm;
}

// A drop-down list of names.
QComboBox *DropDown(QWidget *parent, const char *pszName)
{
    auto *c = new QComboBox(parent);
    c->setObjectName(pszName);
    c->setEditable(false);
    return c;
}

// The names of a character-set file into the list; false after the box
// that says the file could not be opened (the page is then skipped).
bool ListFromFile(bool (*pfnList)(const std::string &, std::vector<std::string> *), const std::string &sPath,
                  const char *pszFile, QComboBox *list)
{
    std::vector<std::string> names;
    if (!pfnList(sPath, &names)) {
        plat::MessageBox(std::string("Error: ") + pszFile +
                             " could not be opened.  Report this error to Kestralon Technical Support.\n\nError "
                             "Code 210",
                         "File Open Error", plat::kMbOk);
        return false;
    }
    // Latin-1 maps each byte to one character, so the toLatin1 in TakeAnswer gives back the same
    // bytes the file held.
    for (const std::string &n : names) list->addItem(QString::fromLatin1(n.c_str()));
    return true;
}

// A cancelled character-set page leaves both names empty.
void ClearNames(SETUP_INSTALL_STATE &st)
{
    st.sAnsiName.clear();
    st.sOemName.clear();
}

// A connection to the X display, made through the X library itself so that
// the address and the authorisation rules are its own; Qt ends the process
// on a display it cannot open, so the display is asked first. The probe
// stays connected until Qt has connected too: a display server whose last
// client leaves resets itself and refuses connections for a moment.
class XDisplayProbe
{
public:
    XDisplayProbe()
    {
        // Loaded at run time, so a host without the library gets a probe that does not answer
        // instead of a program that fails to load.
        h_ = plat::LoadLibrary("libxcb.so.1");
        if (!h_)
            return;
        auto pfnConnect = reinterpret_cast<void *(*)(const char *, int *)>(plat::GetProcAddress(h_, "xcb_connect"));
        auto pfnHasError = reinterpret_cast<int (*)(void *)>(plat::GetProcAddress(h_, "xcb_connection_has_error"));
        pfnDisconnect_ = reinterpret_cast<void (*)(void *)>(plat::GetProcAddress(h_, "xcb_disconnect"));
        if (pfnConnect && pfnHasError && pfnDisconnect_) {
            c_ = pfnConnect(nullptr, nullptr);
            // xcb_connect returns a connection object even when it fails, so only the error check
            // tells whether the display answered. The null name makes it use DISPLAY. The object
            // is released in the destructor in either case.
            bAnswers_ = c_ != nullptr && pfnHasError(c_) == 0;
        }
    }
    ~XDisplayProbe()
    {
        // Disconnect before unloading: pfnDisconnect_ points into the library.
        if (c_)
            pfnDisconnect_(c_);
        if (h_)
            plat::FreeLibrary(h_);
    }
    // A copy would disconnect and unload a second time.
    XDisplayProbe(const XDisplayProbe &) = delete;
    XDisplayProbe &operator=(const XDisplayProbe &) = delete;
    bool Answers() const { return bAnswers_; }

private:
    plat::ModuleHandle h_ = nullptr;
    void *c_ = nullptr;
    void (*pfnDisconnect_)(void *) = nullptr;
    bool bAnswers_ = false;
};

// A Qt application for a host without one, or null when no display can be
// reached.
QApplication *MakeWizardApplication()
{
    // Static because QApplication keeps references to argc and argv, which must stay valid as long
    // as it lives.
    static int argc = 1;
    static char name[] = "svcsetup", platformOption[] = "-platform", xcb[] = "xcb";
    static char *argv[4];
    // Set again on each call, since QApplication may remove the arguments it has handled from the
    // array.
    argv[0] = name;
    argv[1] = platformOption;
    argv[2] = xcb;
    argv[3] = nullptr;
    if (std::getenv("QT_QPA_PLATFORM") != nullptr) {
        // With a count of 1 the -platform xcb pair is not seen, and the environment variable
        // decides.
        argc = 1;
        return new QApplication(argc, argv);
    }
    // Without a chosen platform only an X display that answers will do.
    if (std::getenv("DISPLAY") == nullptr)
        return nullptr;
    // Destroyed only after the return expression has built the QApplication, which gives the
    // overlap of connections that the probe needs.
    XDisplayProbe probe;
    if (!probe.Answers())
        return nullptr;
    argc = 3;
    return new QApplication(argc, argv);
}

} // namespace

// ---- CTransparentStatic --------------------------------------------------------------

CTransparentStatic::CTransparentStatic(QWidget *parent) : QLabel(parent)
{
    setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    setTextFormat(Qt::PlainText);
    SetTextStyle(Qt::AlignLeft, false);
}

void CTransparentStatic::SetFontOverrides(int iHeight, bool bBold, bool bItalic)
{
    // Starts from the window's font, not the label's own, so repeated calls do not build on each
    // other. A height of 0 keeps the window's size.
    QFont f = window() ? window()->font() : font();
    if (iHeight > 0)
        f.setPixelSize(iHeight);
    f.setBold(bBold);
    f.setItalic(bItalic);
    setFont(f);
}

void CTransparentStatic::SetTextStyle(Qt::Alignment horizontal, bool bSingleLine)
{
    // Single-line text is centred in height and not wrapped; other text starts at the top and
    // wraps.
    setAlignment(horizontal | (bSingleLine ? Qt::AlignVCenter : Qt::AlignTop));
    setWordWrap(!bSingleLine);
}

// ---- CSetupPage ------------------------------------------------------------------------

CSetupPage::CSetupPage(int iResource, const QString &title, SETUP_INSTALL_STATE &st, QWidget *parent)
    : QDialog(parent), st_(st), iResource_(iResource)
{
    setObjectName(QString("Page%1").arg(iResource));
    QFont font("MS Sans Serif");
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    setFont(font);
    setWindowTitle(parent && !parent->windowTitle().isEmpty() ? parent->windowTitle()
                                                              : QString(SETUP_PAGE_CAPTION));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    const QSize size = DialogUnitsToPixels(font, 331, 237);
    setFixedSize(size);

    auto *lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);
    auto *header = new QLabel(this);
    header->setObjectName("HeaderBitmap");
    const QSize headerSize(size.width(), DialogUnitsToPixels(font, 0, 36).height());
    header->setFixedSize(headerSize);
    header->setPixmap(HeaderPicture(this, headerSize));
    auto *headerLay = new QHBoxLayout(header);
    auto *titleText = new CTransparentStatic(header);
    titleText->setObjectName("ctl1038");
    // Takes the page's font as its base, so the page's setFont has to come before this.
    titleText->SetFontOverrides(20, true, false);
    titleText->SetTextStyle(Qt::AlignLeft, true);
    titleText->setText(title);
    headerLay->addWidget(titleText);
    lay->addWidget(header);
    auto *headerLine = new QFrame(this);
    headerLine->setFrameStyle(QFrame::HLine | QFrame::Sunken);
    lay->addWidget(headerLine);

    auto *body = new QWidget(this);
    content_ = new QVBoxLayout(body);
    content_->setContentsMargins(16, 8, 16, 8);
    // The stretch gives the body all height left over by the header and the buttons, which keeps
    // the buttons at the bottom.
    lay->addWidget(body, 1);

    auto *line = new QFrame(this);
    line->setObjectName("EtchedLine");
    line->setFrameStyle(QFrame::HLine | QFrame::Sunken);
    lay->addWidget(line);
    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(8, 8, 8, 8);
    buttons->addStretch(1);
    back_ = new QPushButton("< &Back", this);
    back_->setObjectName("BackButton");
    next_ = new QPushButton("&Next >", this);
    next_->setObjectName("NextButton");
    next_->setDefault(true);
    cancel_ = new QPushButton("Cancel", this);
    cancel_->setObjectName("CancelButton");
    buttons->addWidget(back_);
    buttons->addWidget(next_);
    buttons->addSpacing(8);
    buttons->addWidget(cancel_);
    lay->addLayout(buttons);
    connect(back_, &QPushButton::clicked, this, &CSetupPage::OnBack);
    connect(next_, &QPushButton::clicked, this, &CSetupPage::OnNext);
    connect(cancel_, &QPushButton::clicked, this, &CSetupPage::OnCancel);
}

QLabel *CSetupPage::Text(const char *pszText, const char *pszName)
{
    auto *l = new QLabel(QString::fromLatin1(pszText), this);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    if (pszName)
        l->setObjectName(pszName);
    content_->addWidget(l);
    return l;
}

int CSetupPage::Run()
{
    // A skipped page is not shown and TakeAnswer does not run, so the state keeps what the
    // constructor put there: the machine's language for ANSI, USA for OEM.
    if (bSkipped_)
        return SETUP_PAGE_NEXT;
    return exec();
}

void CSetupPage::OnNext()
{
    TakeAnswer();
    done(SETUP_PAGE_NEXT);
}

void CSetupPage::OnBack()
{
    if (CanGoBack())
        done(SETUP_PAGE_BACK);
}

void CSetupPage::OnCancel()
{
    // The button itself cannot be clicked while disabled, but Esc and the window's close button
    // arrive here through reject. This check makes them do nothing on a page that may not be
    // cancelled.
    if (!cancel_->isEnabled())
        return;
    if (plat::MessageBox(kExitSetup, "Exit Setup", plat::kMbYesNo) != plat::kIdYes)
        return;
    ClearAnswer();
    done(SETUP_PAGE_CANCELLED);
}

// QDialog calls this for Esc and for closing the window; without the override both would close the
// page with no question and no ClearAnswer.
void CSetupPage::reject() { OnCancel(); }

// ---- the pages ----------------------------------------------------------------------

CStartupPage::CStartupPage(SETUP_INSTALL_STATE &st, QWidget *parent)
    : CSetupPage(SETUP_PAGE_STARTUP, "Product Information", st, parent)
{
    automatic_ = new QRadioButton("A&utomatic Startup", this);
    automatic_->setObjectName("ctl1004");
    manual_ = new QRadioButton("&Manual Startup", this);
    manual_->setObjectName("ctl1005");
    // Automatic unless manual was chosen before a Back.
    (st.iStartup == 0 ? manual_ : automatic_)->setChecked(true);
    Content()->addWidget(automatic_);
    Content()->addWidget(manual_);
    Content()->addSpacing(12);
    Text(st.bService ? "Automatic services start every time the system starts. Manual services can be started by a "
                       "user once logged in."
                     : "Automatic Startup will start JEX when a user logs in.\nManual Startup requires the user to "
                       "start JEX.",
         "ctl1023");
    Content()->addStretch(1);
}

// 1 is automatic and 0 manual. The -1 of a cancelled page is neither, and the constructor treats
// anything but 0 as automatic.
void CStartupPage::TakeAnswer() { st_.iStartup = automatic_->isChecked() ? 1 : 0; }
void CStartupPage::ClearAnswer() { st_.iStartup = -1; }

CAnsiPage::CAnsiPage(SETUP_INSTALL_STATE &st, QWidget *parent)
    : CSetupPage(SETUP_PAGE_ANSI, "ANSI Character Set", st, parent)
{
    Text("Please select an ANSI character set to use on the Kestralon Database Server.");
    Text("WARNING! To prevent data corruption, be sure to use the same character set on all Kestralon servers "
         "including Kestralon Local Server. ");
    QLabel *note = Text("", "ctl1031");
    Text("Selecting a specific ANSI language for all Kestralon installs (including Local Server) will guarantee the "
         "ANSI character sets used by all Kestralon applications will be the same.");
    Text("This setting does not apply to tables opened with OEM as the specified character set type, or to "
         "Kestralon DOS applications.");
    list_ = DropDown(this, "ctl1020");
    Content()->addWidget(list_);
    auto *row = new QHBoxLayout;
    auto *configured = new QLabel(this);
    configured->setObjectName("ctl1032");
    auto *language = new QLabel(this);
    language->setObjectName("ctl1022");
    row->addWidget(configured);
    row->addWidget(language, 1);
    Content()->addLayout(row);
    Content()->addStretch(1);

    // Stored before the list is read, so a skipped page still leaves a usable name.
    sMachine_ = SetupMachineLanguage();
    st.sAnsiName = sMachine_;
    if (st.bHasOem) {
        // With bHasOem the names come from the file; otherwise the fixed list of three below is
        // used and no file is needed.
        if (!ListFromFile(&SetupListAnsiNames, st.sAnsiChr, "ANSI.CHR", list_)) {
            Skip();
            return;
        }
        note->setText("Please note that choosing <DEFAULT ON MACHINE> uses the installation workstation's character "
                      "set. If versions of Kestralon with different character sets share the same file, data "
                      "corruption can occur.");
        // Added after the file's names, so the last index is this entry, and it is the one
        // preselected.
        list_->addItem(kDefaultOnMachine);
        list_->setCurrentIndex(list_->count() - 1);
        configured->setText("Currently configured (default): ");
        language->setText(QString::fromLatin1(SetupLanguageDisplayName(sMachine_).c_str()));
    } else {
        note->setText("The USA version of the Kestralon Database Server supports English(American) and Canadian "
                      "languages. If a different ANSI language is desired, the non-USA version of the Kestralon "
                      "Database Server must be installed.");
        list_->addItems({"Engl(Amer)", "Engl(Can)", "French Can"});
        list_->setCurrentIndex(0);
    }
}

void CAnsiPage::TakeAnswer()
{
    const QString s = list_->currentText();
    // The entry's display text is not what gets stored: it becomes the shorter <default>, while
    // other names are stored as shown.
    st_.sAnsiName = s == kDefaultOnMachine ? std::string("<default>") : s.toLatin1().toStdString();
}

void CAnsiPage::ClearAnswer() { ClearNames(st_); }

COemPage::COemPage(SETUP_INSTALL_STATE &st, QWidget *parent)
    : CSetupPage(SETUP_PAGE_OEM, "OEM/Localized Character Sets", st, parent)
{
    Text("The following only applies if your Kestralon applications use OEM/Localized character sets. Please select "
         "Next if your Kestralon applications use ANSI character sets only.");
    Text("The Kestralon Database Server supports the following OEM/Localized character sets.  Please select the set "
         "that matches your Kestralon client applications.");
    Text("Selecting a specific OEM/Localized character set for all Kestralon installs (including Local Server) will "
         "guarantee the OEM/Localized character sets used by all Kestralon applications will be the same.");
    Text("Use the list box to view the available OEM/Localized Character Sets:");
    list_ = DropDown(this, "ctl1018");
    Content()->addWidget(list_);
    Content()->addStretch(1);

    st.sOemName = "USA";
    if (!ListFromFile(&SetupListOemNames, st.sOemTab, "OEMTAB.CHR", list_)) {
        Skip();
        return;
    }
    // Compares whole names without regard to case. If the file has no USA entry, findText returns
    // -1 and nothing is selected; TakeAnswer then leaves the USA stored above in place.
    list_->setCurrentIndex(list_->findText("USA", Qt::MatchFixedString));
}

void COemPage::TakeAnswer()
{
    if (list_->currentIndex() >= 0)
        st_.sOemName = list_->currentText().toLatin1().toStdString();
}

void COemPage::ClearAnswer() { ClearNames(st_); }

CProtocolPage::CProtocolPage(SETUP_INSTALL_STATE &st, QWidget *parent)
    : CSetupPage(SETUP_PAGE_PROTOCOL, "Select Protocol", st, parent)
{
    Text("Select the protocol to use with the Kestralon Database Server for Windows 95/98.\n(the selected protocol "
         "must be installed on this machine)");
    ip_ = new QRadioButton("Use I&P", this);
    ip_->setObjectName("ctl1028");
    ipx_ = new QRadioButton("Use IP&X", this);
    ipx_->setObjectName("ctl1029");
    ip_->setChecked(true);
    // Set by hand because the toggled signal is connected only further down, after setChecked.
    // From then on the state follows each click: 1 for IP, 0 for IPX.
    st.iProtocol = 1;
    Content()->addWidget(ip_);
    Content()->addWidget(ipx_);
    Content()->addStretch(1);
    connect(ip_, &QRadioButton::toggled, this, [this](bool on) { st_.iProtocol = on ? 1 : 0; });
}

void CProtocolPage::TakeAnswer() { st_.iProtocol = ip_->isChecked() ? 1 : 0; }
// Neither of the two protocol values, so a cancelled page can be told from an answer.
void CProtocolPage::ClearAnswer() { st_.iProtocol = 9876; }

CInfoPage::CInfoPage(SETUP_INSTALL_STATE &st, QWidget *parent)
    : CSetupPage(SETUP_PAGE_INFO, st.sInfoTitle.empty() ? QString("Information") : QString::fromStdString(st.sInfoTitle),
                 st, parent)
{
    auto *text = new QPlainTextEdit(this);
    text->setObjectName("ctl1043");
    text->setReadOnly(true);
    // Text with CR LF line ends would otherwise carry stray carriage returns into the view.
    text->setPlainText(QString::fromStdString(st.sInfoText).replace("\r\n", "\n"));
    Content()->addWidget(text, 1);
    BackButton()->setEnabled(false);
    // Leaves Next as the one way on: OnCancel returns at once while this button is disabled, so
    // Esc and the close button have no effect either.
    CancelButton()->setEnabled(false);
    NextButton()->setFocus();
}

// ---- the flow's side -------------------------------------------------------------------

int SetupShowWizardPage(int iPage, SETUP_INSTALL_STATE &st, QWidget *parent)
{
    // Each page is a temporary that lives until its Run has returned, so answers survive only
    // through st. An unknown page number counts as cancelled, without a box.
    switch (iPage) {
    case SETUP_PAGE_STARTUP: return CStartupPage(st, parent).Run();
    case SETUP_PAGE_ANSI: return CAnsiPage(st, parent).Run();
    case SETUP_PAGE_OEM: return COemPage(st, parent).Run();
    case SETUP_PAGE_PROTOCOL: return CProtocolPage(st, parent).Run();
    case SETUP_PAGE_INFO: return CInfoPage(st, parent).Run();
    default: return SETUP_PAGE_CANCELLED;
    }
}

int SetupWizardMessageBox(const plat::MessageBoxRequest &r)
{
    // A wizard page runs modally and so comes first as owner, which keeps the box in front of it.
    // With no window at all the owner is null and the box stands alone.
    QWidget *owner = QApplication::activeModalWidget() ? QApplication::activeModalWidget() : QApplication::activeWindow();
    QMessageBox box(owner);
    box.setWindowTitle(QString::fromStdString(r.caption));
    box.setText(QString::fromStdString(r.text));
    // The type packs two fields: the icon in bits 4 to 7 and the buttons in bits 0 to 3. A type of
    // 0x24 splits into icon 0x20 and buttons 0x4. An unlisted icon shows none, and unlisted
    // buttons fall back to OK.
    switch (r.type & 0xF0) {
    case plat::kMbIconError: box.setIcon(QMessageBox::Critical); break;
    case plat::kMbIconQuestion: box.setIcon(QMessageBox::Question); break;
    case plat::kMbIconWarning: box.setIcon(QMessageBox::Warning); break;
    case plat::kMbIconInformation: box.setIcon(QMessageBox::Information); break;
    default: break;
    }
    const std::uint32_t buttons = r.type & 0xF;
    if (buttons == plat::kMbYesNo)
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    else if (buttons == plat::kMbOkCancel)
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    else
        box.setStandardButtons(QMessageBox::Ok);
    // In front of the installer's windows.
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    switch (box.exec()) {
    case QMessageBox::Yes: return plat::kIdYes;
    case QMessageBox::No: return plat::kIdNo;
    case QMessageBox::Cancel: return plat::kIdCancel;
    default: return plat::kIdOk;
    }
}

SETUP_WIZARD::SETUP_WIZARD(bool bInteractive)
{
    // Leaves bActive_ unset, so the destructor does nothing and the handlers stay as they were.
    if (!bInteractive)
        return;
    // The host's own application when it has one (a widget one), else one
    // made for as long as the wizard lives.
    if (QCoreApplication::instance() == nullptr)
        app_.reset(MakeWizardApplication());
    // Covers two cases: no application could be made because no display answered, and the host has
    // a QCoreApplication without widgets. In both, the pages could not be shown, so nothing is
    // registered.
    if (qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr)
        return;
    SetupSetPageFunction([](int iPage, SETUP_INSTALL_STATE &st) { return SetupShowWizardPage(iPage, st); });
    prevBoxes_ = plat::SetMessageBoxHandler(&SetupWizardMessageBox);
    bActive_ = true;
}

SETUP_WIZARD::~SETUP_WIZARD()
{
    if (!bActive_)
        return;
    // Both callbacks are taken back before the application is destroyed, so that no page or box is
    // opened through Qt without one. A host's own application was not put into app_ and is left
    // running.
    SetupSetPageFunction(nullptr);
    plat::SetMessageBoxHandler(prevBoxes_);
    app_.reset();
}
