// The wizard pages of the install flow on the offscreen platform: what each
// page offers, what its buttons write into the install state, the Cancel
// question; then whole installs through the install library's export with
// a person played by a timer (pages shown only for missing answers, Back,
// Cancel, the closing information); and one picture of each page under
// Xvfb for people to look at.
#ifdef JEX_SETUP_PAGES
#include "installer_test_util.h"

#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "installer/answer_file.h"
#include "installer/setup_pages.h"
#include "platform/dynlib.h"
#include "platform/ini.h"
#include "platform/registry.h"

using namespace insttest;

namespace {

// Tests the wizard pages at three depths on one shared QApplication. Single pages are built over
// an install state, read by widget name and driven by clicks, and what they write into that state
// is compared. Whole installs then run through the exported InstallService, which blocks while its
// pages are open; a timer object in the same thread finds the modal window on top and plays the
// next step against it. The last test draws the pages into picture files. A PageMachine is made
// before the pages that read its files, and App() is called before any widget exists.
QApplication &App()
{
    static QApplication *app = [] {
        // The last argument 0 keeps a platform that is already set, so a run under a real display
        // can choose its own. It has to happen before the QApplication is made, which picks its
        // platform plugin while it is constructed.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // QApplication keeps a reference to argc and the argv pointer for its whole life, so both
        // are static and not plain locals of the lambda.
        static int argc = 1;
        static char name[] = "test_installer";
        static char *argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

void SetMachineLanguage(const std::string &s)
{
    plat::RegKey k = 0;
    ASSERT_EQ(plat::RegCreateKeyEx(plat::kHkeyLocalMachine, "Control Panel\\International", 0, plat::kKeyAllAccess,
                                   &k, nullptr),
              0u);
    // The size counts the ending zero of the string as well: "deu" is written as 4 bytes.
    ASSERT_EQ(plat::RegSetValueEx(k, "sLanguage", plat::kRegSz, s.c_str(), std::uint32_t(s.size() + 1)), 0u);
    plat::RegCloseKey(k);
}

// A missing list comes back as one marker string instead of a null pointer, so the comparison
// fails and names the widget.
std::vector<std::string> Items(QWidget *page, const char *name)
{
    std::vector<std::string> v;
    auto *c = page->findChild<QComboBox *>(name);
    if (!c)
        return {std::string("<no ") + name + ">"};
    for (int i = 0; i < c->count(); ++i) v.push_back(c->itemText(i).toStdString());
    return v;
}

// Looks the name up as a label, then a list, a text field and a radio button, and uses the first
// type that fits. Mnemonic ampersands stay in the text, and a chosen radio button gets a suffix,
// as in "A&utomatic Startup (checked)".
std::string Text(QWidget *page, const char *name)
{
    if (auto *l = page->findChild<QLabel *>(name))
        return l->text().toStdString();
    if (auto *c = page->findChild<QComboBox *>(name))
        return c->currentText().toStdString();
    if (auto *t = page->findChild<QPlainTextEdit *>(name))
        return t->toPlainText().toStdString();
    if (auto *r = page->findChild<QRadioButton *>(name))
        return r->text().toStdString() + (r->isChecked() ? " (checked)" : "");
    return std::string("<no ") + name + ">";
}

void Pick(QWidget *page, const char *list, const char *item)
{
    auto *c = page->findChild<QComboBox *>(list);
    ASSERT_NE(c, nullptr);
    int i = c->findText(item);
    // findText gives -1 for an entry the list does not offer, and setCurrentIndex(-1) would then
    // quietly clear the choice.
    ASSERT_GE(i, 0) << item;
    c->setCurrentIndex(i);
}

void Check(QWidget *page, const char *radio)
{
    auto *r = page->findChild<QRadioButton *>(radio);
    ASSERT_NE(r, nullptr) << radio;
    // click() rather than setChecked(), so that a handler tied to the click runs as it would for a
    // person.
    r->click();
}

// A target folder with the character-set files the pages read: ANSI.CHR
// with an unused entry between two used ones, OEMTAB.CHR with CP850 and USA.
struct PageMachine {
    TempMachine m;
    // Built from m.base, so m has to stay declared before it. The slash at the end lets file names
    // be appended directly.
    std::string t = m.base + "/t/";
    PageMachine(bool files = true)
    {
        ::mkdir(t.c_str(), 0755);
        if (!files)
            return;
        Bytes french(1024);
        SetupFrenchCanadianTables(french.data());
        WriteAll(t + "ANSI.CHR", MakeChrFile(true, {{1, "NORDIC", ReverseTables()},
                                                    {0, "UNUSED", IdentityTables()},
                                                    {1, "French Can", french}}));
        WriteAll(t + "OEMTAB.CHR", MakeChrFile(false, {{1, "CP850", IdentityTables()}, {1, "USA", IdentityTables()}}));
    }
    // Sets only the paths, the OEM flag and the service flag; the other members keep their
    // defaults. The paths are filled in even when the files were not written, so that a page finds
    // out by itself.
    SETUP_INSTALL_STATE State(bool hasOem, bool service = true)
    {
        SETUP_INSTALL_STATE st;
        st.sTarget = t;
        st.sAnsiChr = t + "ANSI.CHR";
        st.sOemTab = t + "OEMTAB.CHR";
        st.bHasOem = hasOem;
        st.bService = service;
        return st;
    }
};

// The page writes its answers into st, so st has to outlive it. Any number not listed gives the
// information page.
std::unique_ptr<CSetupPage> MakePage(int page, SETUP_INSTALL_STATE &st, QWidget *parent = nullptr)
{
    switch (page) {
    case SETUP_PAGE_STARTUP: return std::make_unique<CStartupPage>(st, parent);
    case SETUP_PAGE_ANSI: return std::make_unique<CAnsiPage>(st, parent);
    case SETUP_PAGE_OEM: return std::make_unique<COemPage>(st, parent);
    case SETUP_PAGE_PROTOCOL: return std::make_unique<CProtocolPage>(st, parent);
    default: return std::make_unique<CInfoPage>(st, parent);
    }
}

// Stands for a page that has not closed; it has to differ from the SETUP_PAGE_ results the tests
// expect.
constexpr int kStillOpen = 99;

} // namespace

TEST(WizardPages, EachPageShowsItsTitleTextsAndChoices)
{
    App();
    // texts lists only the widgets a case cares about, and a null list skips the comparison of
    // items. The file holds NORDIC, an unused entry and French Can, so the unused one must be
    // missing from the expected items.
    struct Case {
        const char *what;
        int page;
        bool hasOem, service;
        std::string language; // the machine's, "" = none configured
        std::vector<std::pair<const char *, std::string>> texts;
        const char *list;
        std::vector<std::string> items;
    } cases[] = {
        {"startup page of the service", SETUP_PAGE_STARTUP, true, true, "",
         {{"ctl1038", "Product Information"},
          {"ctl1004", "A&utomatic Startup (checked)"},
          {"ctl1005", "&Manual Startup"},
          {"ctl1023", "Automatic services start every time the system starts. Manual services can be started by a "
                      "user once logged in."}},
         nullptr, {}},
        {"startup page of the 9x server", SETUP_PAGE_STARTUP, true, false, "",
         {{"ctl1023", "Automatic Startup will start JEX when a user logs in.\nManual Startup requires the user to "
                      "start JEX."}},
         nullptr, {}},
        {"ANSI page with an OEM block: the file's names in use and the machine's default", SETUP_PAGE_ANSI, true,
         true, "deu",
         {{"ctl1038", "ANSI Character Set"},
          {"ctl1031", "Please note that choosing <DEFAULT ON MACHINE> uses the installation workstation's character "
                      "set. If versions of Kestralon with different character sets share the same file, data "
                      "corruption can occur."},
          {"ctl1020", "<default on machine>"},
          {"ctl1032", "Currently configured (default): "},
          {"ctl1022", "German"}},
         "ctl1020", {"NORDIC", "French Can", "<default on machine>"}},
        {"ANSI page: no language configured is English (U.S.)", SETUP_PAGE_ANSI, true, true, "",
         {{"ctl1022", "English (U.S.)"}}, nullptr, {}},
        {"ANSI page: an unknown abbreviation is shown as it is", SETUP_PAGE_ANSI, true, true, "xyz",
         {{"ctl1022", "xyz"}}, nullptr, {}},
        {"ANSI page without an OEM block: the three USA names", SETUP_PAGE_ANSI, false, true, "deu",
         {{"ctl1031", "The USA version of the Kestralon Database Server supports English(American) and Canadian "
                      "languages. If a different ANSI language is desired, the non-USA version of the Kestralon "
                      "Database Server must be installed."},
          {"ctl1020", "Engl(Amer)"},
          {"ctl1032", ""},
          {"ctl1022", ""}},
         "ctl1020", {"Engl(Amer)", "Engl(Can)", "French Can"}},
        {"OEM page: the file's names, USA preselected", SETUP_PAGE_OEM, true, true, "",
         {{"ctl1038", "OEM/Localized Character Sets"}, {"ctl1018", "USA"}}, "ctl1018", {"CP850", "USA"}},
        {"protocol page", SETUP_PAGE_PROTOCOL, true, false, "",
         {{"ctl1038", "Select Protocol"}, {"ctl1028", "Use I&P (checked)"}, {"ctl1029", "Use IP&X"}}, nullptr, {}},
        {"information page", SETUP_PAGE_INFO, true, true, "",
         {{"ctl1038", "Information"}, {"ctl1043", "line one\nline two"}}, nullptr, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PageMachine pm;
        // An empty language writes nothing, so such a case counts on the new PageMachine carrying
        // over no setting from the case before: the one expecting "English (U.S.)" follows right
        // after "deu".
        if (!c.language.empty())
            SetMachineLanguage(c.language);
        BoxCapture boxes;
        SETUP_INSTALL_STATE st = pm.State(c.hasOem, c.service);
        // The state text has CR LF line ends, while the text field hands back plain LF, hence the
        // different string in the table.
        st.sInfoText = "line one\r\nline two";
        // The page is never shown here, so its texts, lists and preselected choices must be in
        // place when the constructor returns; the language and the information text are set before
        // it for that reason.
        auto page = MakePage(c.page, st);
        EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts();
        EXPECT_FALSE(page->Skipped());
        EXPECT_EQ(page->windowTitle().toStdString(), "Kestralon Configuration");
        for (const auto &[name, want] : c.texts) EXPECT_EQ(Text(page.get(), name), want) << name;
        if (c.list) {
            EXPECT_EQ(Items(page.get(), c.list), c.items);
        }
        EXPECT_EQ(page->BackButton()->text().toStdString(), "< &Back");
        EXPECT_EQ(page->NextButton()->text().toStdString(), "&Next >");
        EXPECT_EQ(page->CancelButton()->text().toStdString(), "Cancel");
        // The startup page keeps Back enabled though pressing it there does nothing; only the
        // information page disables Back and Cancel.
        EXPECT_EQ(page->BackButton()->isEnabled(), c.page != SETUP_PAGE_INFO);
        EXPECT_EQ(page->CancelButton()->isEnabled(), c.page != SETUP_PAGE_INFO);
    }
}

TEST(WizardPages, AllPagesHaveTheLayoutSizeAndTakeTheParentsTitle)
{
    App();
    PageMachine pm;
    SETUP_INSTALL_STATE st = pm.State(true);
    QWidget parent;
    parent.setWindowTitle("Kestralon Database Server Setup");
    QSize size;
    for (int p : {SETUP_PAGE_STARTUP, SETUP_PAGE_OEM, SETUP_PAGE_ANSI, SETUP_PAGE_PROTOCOL, SETUP_PAGE_INFO}) {
        SCOPED_TRACE(p);
        auto page = MakePage(p, st, &parent);
        EXPECT_EQ(page->windowTitle().toStdString(), "Kestralon Database Server Setup");
        EXPECT_EQ(page->minimumSize(), page->maximumSize());
        // A default QSize counts as empty, so the first page sets the size and the four after it
        // are measured against it.
        if (size.isEmpty())
            size = page->size();
        EXPECT_EQ(page->size(), size);
        // 331 x 237 dialog units: wider than high by the layout's ratio.
        EXPECT_GT(size.width(), size.height());
        auto *title = page->findChild<CTransparentStatic *>("ctl1038");
        ASSERT_NE(title, nullptr);
        EXPECT_TRUE(title->font().bold());
        EXPECT_FALSE(title->font().italic());
        // pixelSize() is -1 for a font set in points, so this also requires the size to be given
        // in pixels.
        EXPECT_EQ(title->font().pixelSize(), 20);
    }
}

TEST(WizardPages, ButtonsWriteThePagesAnswers)
{
    App();
    auto pick = [](const char *list, const char *item) { return [=](QWidget *p) { Pick(p, list, item); }; };
    auto check = [](const char *radio) { return [=](QWidget *p) { Check(p, radio); }; };
    // reject() is what QDialog calls for the Escape key, so it is called directly instead of
    // sending a key event.
    auto escape = [](QWidget *p) { static_cast<QDialog *>(p)->reject(); };
    const std::string exitSetup = "Exit Setup";
    const std::string ansiMissing =
        "Error: ANSI.CHR could not be opened.  Report this error to Kestralon Technical Support.\n\nError Code 210";
    const std::string oemMissing =
        "Error: OEMTAB.CHR could not be opened.  Report this error to Kestralon Technical Support.\n\nError Code 210";
    // Designated initializers have to follow the order of these members. An optional left empty
    // means the value is not checked: value_or() then compares the state member with itself.
    struct Case {
        const char *what;
        int page;
        bool hasOem = true;
        bool files = true;
        std::function<void(QWidget *)> act = {}; // before the button
        const char *button = nullptr;            // none and no act: the page's Run (a skipped page)
        int question = 0;                        // answer to "Exit Setup"
        int want = kStillOpen;                   // SETUP_PAGE_* or kStillOpen
        std::optional<int> startup = {}, protocol = {};
        std::optional<std::string> ansi = {}, oem = {};
        std::string box = {}; // the one box that must have been shown
    } cases[] = {
        {.what = "startup: Next with automatic preselected writes 1", .page = SETUP_PAGE_STARTUP,
         .button = "NextButton", .want = SETUP_PAGE_NEXT, .startup = 1},
        {.what = "startup: manual writes 0", .page = SETUP_PAGE_STARTUP, .act = check("ctl1005"),
         .button = "NextButton", .want = SETUP_PAGE_NEXT, .startup = 0},
        {.what = "startup: Back does nothing on the first page", .page = SETUP_PAGE_STARTUP, .button = "BackButton",
         .startup = 1},
        {.what = "startup: Cancel, No: back to the page", .page = SETUP_PAGE_STARTUP, .button = "CancelButton",
         .question = plat::kIdNo, .startup = 1, .box = exitSetup},
        {.what = "startup: Cancel, Yes: the answer is cleared", .page = SETUP_PAGE_STARTUP, .button = "CancelButton",
         .question = plat::kIdYes, .want = SETUP_PAGE_CANCELLED, .startup = -1, .box = exitSetup},
        {.what = "startup: Escape asks as Cancel does", .page = SETUP_PAGE_STARTUP, .act = escape,
         .question = plat::kIdYes, .want = SETUP_PAGE_CANCELLED, .startup = -1, .box = exitSetup},
        {.what = "ANSI: the machine's default becomes <default>", .page = SETUP_PAGE_ANSI, .button = "NextButton",
         .want = SETUP_PAGE_NEXT, .ansi = "<default>"},
        {.what = "ANSI: an entry of ANSI.CHR", .page = SETUP_PAGE_ANSI, .act = pick("ctl1020", "NORDIC"),
         .button = "NextButton", .want = SETUP_PAGE_NEXT, .ansi = "NORDIC"},
        {.what = "ANSI without an OEM block: Engl(Amer) preselected", .page = SETUP_PAGE_ANSI, .hasOem = false,
         .button = "NextButton", .want = SETUP_PAGE_NEXT, .ansi = "Engl(Amer)"},
        {.what = "ANSI without an OEM block: French Can", .page = SETUP_PAGE_ANSI, .hasOem = false,
         .act = pick("ctl1020", "French Can"), .button = "NextButton", .want = SETUP_PAGE_NEXT,
         .ansi = "French Can"},
        {.what = "ANSI: Back", .page = SETUP_PAGE_ANSI, .button = "BackButton", .want = SETUP_PAGE_BACK},
        {.what = "ANSI: Cancel, Yes clears both names", .page = SETUP_PAGE_ANSI, .button = "CancelButton",
         .question = plat::kIdYes, .want = SETUP_PAGE_CANCELLED, .ansi = "", .oem = "", .box = exitSetup},
        {.what = "ANSI: Cancel, No keeps the page and the names", .page = SETUP_PAGE_ANSI, .button = "CancelButton",
         .question = plat::kIdNo, .oem = "CP850", .box = exitSetup},
        {.what = "ANSI: no ANSI.CHR: error 210, page skipped with the machine's language", .page = SETUP_PAGE_ANSI,
         .files = false, .want = SETUP_PAGE_NEXT, .ansi = "enu", .box = ansiMissing},
        {.what = "ANSI: ANSI.CHR is not read without an OEM block", .page = SETUP_PAGE_ANSI, .hasOem = false,
         .files = false, .button = "NextButton", .want = SETUP_PAGE_NEXT, .ansi = "Engl(Amer)"},
        {.what = "OEM: USA preselected", .page = SETUP_PAGE_OEM, .button = "NextButton", .want = SETUP_PAGE_NEXT,
         .oem = "USA"},
        {.what = "OEM: CP850", .page = SETUP_PAGE_OEM, .act = pick("ctl1018", "CP850"), .button = "NextButton",
         .want = SETUP_PAGE_NEXT, .oem = "CP850"},
        {.what = "OEM: Back resets the name to USA", .page = SETUP_PAGE_OEM, .act = pick("ctl1018", "CP850"),
         .button = "BackButton", .want = SETUP_PAGE_BACK, .oem = "USA"},
        {.what = "OEM: Cancel, Yes clears both names", .page = SETUP_PAGE_OEM, .button = "CancelButton",
         .question = plat::kIdYes, .want = SETUP_PAGE_CANCELLED, .ansi = "", .oem = "", .box = exitSetup},
        {.what = "OEM: no OEMTAB.CHR: error 210, page skipped with USA", .page = SETUP_PAGE_OEM, .files = false,
         .want = SETUP_PAGE_NEXT, .oem = "USA", .box = oemMissing},
        {.what = "protocol: IP preselected", .page = SETUP_PAGE_PROTOCOL, .button = "NextButton",
         .want = SETUP_PAGE_NEXT, .protocol = 1},
        {.what = "protocol: IPX", .page = SETUP_PAGE_PROTOCOL, .act = check("ctl1029"), .button = "NextButton",
         .want = SETUP_PAGE_NEXT, .protocol = 0},
        {.what = "protocol: Cancel, Yes: not answered", .page = SETUP_PAGE_PROTOCOL, .act = check("ctl1029"),
         .button = "CancelButton", .question = plat::kIdYes, .want = SETUP_PAGE_CANCELLED, .protocol = 9876,
         .box = exitSetup},
        {.what = "protocol: Back", .page = SETUP_PAGE_PROTOCOL, .button = "BackButton", .want = SETUP_PAGE_BACK},
        {.what = "information: Next", .page = SETUP_PAGE_INFO, .button = "NextButton", .want = SETUP_PAGE_NEXT},
        {.what = "information: Escape and the disabled Cancel do nothing", .page = SETUP_PAGE_INFO, .act = escape,
         .button = "CancelButton", .question = plat::kIdYes},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PageMachine pm(c.files);
        SETUP_INSTALL_STATE st = pm.State(c.hasOem, c.page != SETUP_PAGE_PROTOCOL);
        // A name is there from the start, so the cases show who changes it: Cancel answered No
        // leaves CP850 alone, Next on the untouched OEM page replaces it by USA, and Cancel
        // answered Yes empties it.
        st.sOemName = "CP850";
        // Comes before the page, so that a box shown during its construction is caught too; the
        // argument is the reply to the Exit Setup question.
        BoxCapture boxes(c.question);
        auto page = MakePage(c.page, st);
        int result = kStillOpen;
        if (c.button == nullptr && !c.act) {
            // Happens with a missing file: the ANSI page then answers "enu", as no language is
            // configured, and the OEM page answers "USA".
            result = page->Run(); // skipped: answers without showing
        } else {
            // show() does not wait for the page to close, so the test itself can press the buttons
            // and look at the page afterwards.
            page->show();
            QCoreApplication::processEvents();
            // A new QDialog has the result 0. With 99 put there first, a page that is hidden
            // without setting a result is told apart from one that gives 0.
            page->setResult(kStillOpen);
            if (c.act)
                c.act(page.get());
            // A disabled button ignores click(); the information page case counts on that for
            // Cancel, where even a Yes stands ready as the reply.
            if (c.button)
                page->findChild<QPushButton *>(c.button)->click();
            QCoreApplication::processEvents();
            result = page->isVisible() ? kStillOpen : page->result();
        }
        EXPECT_EQ(result, c.want);
        EXPECT_EQ(st.iStartup, c.startup.value_or(st.iStartup));
        EXPECT_EQ(st.iProtocol, c.protocol.value_or(st.iProtocol));
        EXPECT_EQ(st.sAnsiName, c.ansi.value_or(st.sAnsiName));
        EXPECT_EQ(st.sOemName, c.oem.value_or(st.sOemName));
        if (c.box.empty()) {
            EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts();
        } else {
            ASSERT_EQ(boxes.boxes.size(), 1u) << boxes.Texts();
            const auto &b = boxes.boxes[0];
            if (c.box == exitSetup) {
                EXPECT_EQ(b.caption, "Exit Setup");
                // The low four bits hold the set of buttons; the rest, such as the icon, is not
                // looked at.
                EXPECT_EQ(b.type & 0xF, plat::kMbYesNo);
                EXPECT_EQ(b.text, "Setup is not complete.  If you quit the Setup now, Kestralon\nDatabase Server will "
                                  "not be installed.\n\nYou may run the Setup program at a later time to complete "
                                  "the\ninstallation.\n\nTo continue installing Kestralon Database Server, click "
                                  "No.\nTo quit the Setup program, click Yes.  Exit Setup now?");
            } else {
                EXPECT_EQ(b.caption, "File Open Error");
                EXPECT_EQ(b.text, c.box);
            }
        }
    }
}

TEST(WizardPages, LanguageDisplayNames)
{
    // Letter case is ignored and the whole abbreviation has to match: "Deu" is German, but "ENUS"
    // is not taken for ENU and comes back as it is, as does the empty string.
    struct Case {
        const char *abbreviation, *want;
    } cases[] = {
        {"FRC", "French (Canadian)"}, {"enu", "English (U.S.)"}, {"Deu", "German"}, {"NOR", "Norwegian (Bokmal)"},
        {"FRA", "French"},            {"SVC", "Swedish"},        {"ESN", "Modern Spanish"},
        {"xyz", "xyz"},               {"", ""},                  {"ENUS", "ENUS"},
    };
    for (const Case &c : cases) EXPECT_EQ(SetupLanguageDisplayName(c.abbreviation), c.want) << c.abbreviation;
}

// ---- whole installs through the install library's export, a person at the pages ----

namespace {

// What the person does when a window comes up: the page (its object name)
// or a box (its title), and the buttons to press.
struct Step {
    // A page's object name such as Page133, or "box:" and the title for a QMessageBox, as in
    // "box:Exit Setup". It must equal the name Look() puts together.
    std::string window;
    std::function<void(QWidget *)> act;
};

// Runs before at once and queues the click. Called directly, a Cancel click would open its
// question in a nested event loop inside Look(), before Look() has noted the window in acted_;
// queued, it runs after Look() has returned. The button must exist, since a missing one presses
// nothing and leaves the window up.
Step Press(const std::string &window, const char *button, std::function<void(QWidget *)> before = {})
{
    return {window, [button, before](QWidget *w) {
                if (before) before(w);
                if (auto *b = w->findChild<QPushButton *>(button))
                    QMetaObject::invokeMethod(b, "click", Qt::QueuedConnection);
            }};
}

Step Answer(const std::string &title, QMessageBox::StandardButton button)
{
    // The cast relies on the "box:" prefix, which Look() gives only to a QMessageBox.
    return {"box:" + title, [button](QWidget *w) {
                if (auto *b = static_cast<QMessageBox *>(w)->button(button))
                    QMetaObject::invokeMethod(b, "click", Qt::QueuedConnection);
            }};
}

// Plays the steps against the modal windows as they come up; a window that
// is not the next step's is recorded and closed, so a wrong flow ends.
class Person : public QObject {
public:
    explicit Person(std::vector<Step> steps) : steps_(std::move(steps))
    {
        // The modal loops of the install deliver timer events too, so the ticks go on while the
        // test is held inside the install call.
        timer_.setInterval(5);
        connect(&timer_, &QTimer::timeout, this, [this] { Look(); });
        timer_.start();
    }
    std::vector<std::string> seen;  // the windows acted on, in order
    std::vector<std::string> wrong; // windows no step expected
    std::string infoText;           // the information page's text

private:
    // Handles at most one window per tick. It leaves early when nothing new is up, and otherwise
    // either plays the next step or closes the window as unexpected.
    void Look()
    {
        QWidget *w = QApplication::activeModalWidget();
        // The window acted on counts as new again only once it has stopped
        // being the active one (a loaded machine may tick before it closes).
        if (acted_) {
            if (w == acted_ && acted_->isVisible())
                return;
            // In the Cancel case this happens when the question covers Page133. Forgetting the
            // page here is what lets it match the third step when No brings it back.
            acted_ = nullptr;
            last_ = nullptr;
        }
        if (!w || !w->isVisible() || w == last_)
            return;
        // Once every step is played, a page the flow is still closing is
        // no wrong window; one never seen before is.
        if (next_ >= steps_.size() && std::find(actedOn_.begin(), actedOn_.end(), w) != actedOn_.end())
            return;
        const std::string name = qobject_cast<QMessageBox *>(w) ? "box:" + w->windowTitle().toStdString()
                                                                 : w->objectName().toStdString();
        // Read before any button is pressed, while the page surely exists; the test looks at the
        // text after the install has returned.
        if (auto *t = w->findChild<QPlainTextEdit *>("ctl1043"))
            infoText = t->toPlainText().toStdString();
        if (next_ < steps_.size() && steps_[next_].window == name) {
            seen.push_back(name);
            last_ = w;
            steps_[next_++].act(w);
            // The same window may come back (a box answered No).
            acted_ = w;
            actedOn_.push_back(w);
            return;
        }
        wrong.push_back(name);
        last_ = w;
        // Queued as in Press(), so that the window closes after this tick. The cast needs the
        // window to be a QDialog, which the pages and message boxes are.
        QMetaObject::invokeMethod(static_cast<QDialog *>(w), "done", Qt::QueuedConnection, Q_ARG(int, 0));
        acted_ = w;
    }
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    // Only compared, so it may point to a window that is gone.
    QWidget *last_ = nullptr;
    // Becomes null by itself when the window is deleted, which matters because its visibility is
    // asked for on a later tick.
    QPointer<QWidget> acted_;
    std::vector<QWidget *> actedOn_;   // compared only, never used
    QTimer timer_;
};

} // namespace

TEST(WizardInstall, TheExportAsksForMissingAnswersOnThePages)
{
    // The pages that the library opens have to run on this QApplication; otherwise the timer of
    // Person would not see them.
    App();
    // The startup answers "x" and "2" still bring up Page131, while "0" and "1" count as given. In
    // the second case CP850 is picked before Back, and Back resets the name to USA, so the stamped
    // name is USA although nothing is picked on the second visit.
    struct Case {
        const char *what;
        const char *uiLevel;
        std::vector<std::pair<std::string, std::string>> answers; // [Silent_Install]
        std::vector<Step> steps;
        bool wantOk;
        std::string wantAnsi, wantOem; // stamped names ("" = not stamped)
        int wantStart; // the fixture image cannot run: every install here is manual
    } cases[] = {
        {"all answers missing: startup, ANSI, OEM, then the closing information",
         "5",
         {{"AUTOMATIC_STARTUP", "x"}},
         {Press("Page131", "NextButton", [](QWidget *p) { Check(p, "ctl1005"); }),
          Press("Page133", "NextButton", [](QWidget *p) { Pick(p, "ctl1020", "NORDIC"); }),
          Press("Page132", "NextButton", [](QWidget *p) { Pick(p, "ctl1018", "CP850"); }),
          Press("Page135", "NextButton"), Answer("Warning", QMessageBox::Ok)},
         true, "NORDIC", "CP850", 0},
        {"Back from OEM to ANSI and from ANSI to startup; the new choices count",
         "5",
         {{"AUTOMATIC_STARTUP", "2"}},
         {Press("Page131", "NextButton"), Press("Page133", "NextButton"),
          Press("Page132", "BackButton", [](QWidget *p) { Pick(p, "ctl1018", "CP850"); }),
          Press("Page133", "BackButton"),
          Press("Page131", "NextButton", [](QWidget *p) { Check(p, "ctl1005"); }),
          Press("Page133", "NextButton", [](QWidget *p) { Pick(p, "ctl1020", "French Can"); }),
          Press("Page132", "NextButton"), Press("Page135", "NextButton"), Answer("Warning", QMessageBox::Ok)},
         true, "FRENCH CAN", "USA", 0},
        {"answered ANSI: only the OEM page", "5", {{"AUTOMATIC_STARTUP", "0"}, {"ANSI_LANGUAGE", "ENU"}},
         {Press("Page132", "NextButton"), Press("Page135", "NextButton"), Answer("Warning", QMessageBox::Ok)}, true,
         "ENU", "USA", 0},
        {"Cancel, No, then Yes on the ANSI page ends the install and registers nothing",
         "5",
         {{"AUTOMATIC_STARTUP", "1"}, {"OEM_LANGUAGE", "CP850"}},
         {Press("Page133", "CancelButton"), Answer("Exit Setup", QMessageBox::No), Press("Page133", "CancelButton"),
          Answer("Exit Setup", QMessageBox::Yes)},
         false, "", "", 0},
        {"quiet mode shows no page: the missing answer cancels", "2", {{"AUTOMATIC_STARTUP", "1"}}, {}, false, "", "",
         0},
        {"fully answered: no page, only the closing information", "5",
         {{"AUTOMATIC_STARTUP", "0"}, {"ANSI_LANGUAGE", "NORDIC"}, {"OEM_LANGUAGE", "CP850"}},
         {Press("Page135", "NextButton"), Answer("Warning", QMessageBox::Ok)}, true, "NORDIC", "CP850", 0},
    };
    plat::ModuleHandle lib = plat::LoadLibrary(JEX_SVCSETUP_LIB);
    ASSERT_NE(lib, nullptr) << plat::DynLibLastErrorText();
    using FnInstall = unsigned char (*)(const char *, const char *, const char *, void *, int *, int *);
    auto install = reinterpret_cast<FnInstall>(plat::GetProcAddress(lib, "InstallService"));
    ASSERT_NE(install, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PageMachine pm;
        // The default image holds both blocks, so a missing OEM answer matters and the OEM page
        // comes up.
        WriteAll(pm.t + "jex", MakeImage({}));
        const std::string ini = pm.t + "Setup.ini";
        plat::WritePrivateProfileString("Install_Action", "UILevel", c.uiLevel, ini);
        for (const auto &[k, v] : c.answers) plat::WritePrivateProfileString("Silent_Install", k, v, ini);
        const Bytes before = ReadAll(pm.t + "jex");
        std::size_t expected = c.steps.size();
        // Starts ticking before the install call, which cannot return while a window still waits
        // for an answer.
        Person person(c.steps);
        // Starting at -1 shows whether the call sets the start value: 0 is expected even from the
        // cancelled and quiet cases.
        int type = 1, start = -1;
        // The library reports failures in boxes of its own; the person
        // answers them, so a failed stamp shows up as a wrong window.
        const bool ok = install(pm.t.c_str(), "", pm.t.substr(0, pm.t.size() - 1).c_str(), nullptr, &type, &start);
        EXPECT_EQ(ok, c.wantOk);
        // front() is evaluated only when the expectation fails, so an empty list does no harm.
        EXPECT_TRUE(person.wrong.empty()) << person.wrong.front();
        // Fewer windows than steps would mean a page was left out without anything else looking
        // wrong.
        EXPECT_EQ(person.seen.size(), expected);
        EXPECT_EQ(start, c.wantStart);
        std::string image;
        // The service key must be there exactly when the install succeeds; a cancelled one
        // registers nothing.
        EXPECT_EQ(plat::RegReadString("SYSTEM\\CurrentControlSet\\Services\\Kestralon", "ImagePath", &image),
                  c.wantOk);
        if (c.wantOk) {
            bool hasOem = false;
            std::string oem, ansi;
            ASSERT_EQ(SetupReadOldOemName(pm.t + "jex", true, &hasOem, &oem, &ansi), 1);
            EXPECT_EQ(ansi, c.wantAnsi);
            EXPECT_EQ(oem, c.wantOem);
            std::uint32_t startType = 0;
            EXPECT_TRUE(plat::RegReadDword("SYSTEM\\CurrentControlSet\\Services\\Kestralon", "Start", &startType));
            // 3 is the manual start type of a Windows service, the counterpart of the 0 in
            // wantStart.
            EXPECT_EQ(startType, 3u);
            // rfind() with position 0 tries only the start of the text, so this is a test for a
            // prefix.
            EXPECT_EQ(person.infoText.rfind("When using NTFS with Windows NT/2000/2003", 0), 0u) << person.infoText;
        } else {
            // Compared with == inside EXPECT_TRUE, so that a failure does not print two whole
            // images.
            EXPECT_TRUE(ReadAll(pm.t + "jex") == before);
        }
        EXPECT_EQ(Ini(ini, "Install_Action", "UILevel"), c.uiLevel);
    }
    plat::FreeLibrary(lib);
}

// One picture of each page, for people to look at (not a check). ctest
// runs it under Xvfb as installer_page_screenshots.
TEST(PageScreenshots, EachPage)
{
    const char *folder = std::getenv("JEX_SCREENSHOT_DIR");
    if (folder == nullptr || std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "pictures are taken under Xvfb (ctest -R installer_page_screenshots)";
    App();
    PageMachine pm;
    SetMachineLanguage("frc");
    // Keeps a message box from holding up the run, as nobody is there to answer it.
    BoxCapture boxes;
    struct Shot {
        int page;
        bool service;
        const char *name;
    } shots[] = {{SETUP_PAGE_STARTUP, true, "131-startup"},
                 {SETUP_PAGE_ANSI, true, "133-ansi"},
                 {SETUP_PAGE_OEM, true, "132-oem"},
                 {SETUP_PAGE_PROTOCOL, false, "134-protocol"},
                 {SETUP_PAGE_INFO, true, "135-information"}};
    for (const Shot &s : shots) {
        SETUP_INSTALL_STATE st = pm.State(true, s.service);
        st.sInfoTitle = "NTFS Information";
        st.sInfoText = SETUP_NTFS_NOTICE;
        auto page = MakePage(s.page, st);
        page->show();
        page->raise();
        // Gives the page a chance to appear and paint itself before the picture is taken.
        QCoreApplication::processEvents();
        QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(page->winId());
        // Grabbing from the screen can give a null picture on some platforms; the page then draws
        // itself into a pixmap.
        if (shot.isNull())
            shot = page->grab();
        const std::string path = std::string(folder) + "/jex_setup-" + s.name + ".png";
        EXPECT_TRUE(shot.save(QString::fromStdString(path))) << path;
        std::printf("screenshot: %s\n", path.c_str());
    }
}

#endif // JEX_SETUP_PAGES
