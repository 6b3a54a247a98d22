// The wizard pages of the install flow (Qt 6 Widgets): the startup type,
// the ANSI and the OEM character set, the protocol of the Windows 9x server
// and the closing information. Each page is a modal dialog over the install
// state: "&Next >" writes the page's answer, "< &Back" goes to the page
// before, "Cancel" asks whether to leave Setup and, on Yes, clears the
// answer. The controls carry the names "ctl<number>" of the page layouts.
#pragma once
#include <QDialog>
#include <QLabel>
#include <QStringList>
#include <memory>

#include "installer/install_flow.h"
#include "platform/msgbox.h"

class QApplication;
class QComboBox;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

inline constexpr const char *SETUP_PAGE_CAPTION = "Kestralon Configuration";

// A static text drawn on whatever lies behind it (the page titles sit on
// the header picture), in its window's font with optional overrides.
class CTransparentStatic : public QLabel
{
    Q_OBJECT
public:
    explicit CTransparentStatic(QWidget *parent = nullptr);
    // iHeight in pixels, 0 keeps the window font's height.
    void SetFontOverrides(int iHeight, bool bBold, bool bItalic);
    // Left, centre or right; a single line is centred vertically, any other
    // text wraps at words.
    void SetTextStyle(Qt::Alignment horizontal, bool bSingleLine);
};

// What every page has: the size, caption and font of the layouts, the
// header picture with the title (ctl1038), the etched line and the three
// buttons.
class CSetupPage : public QDialog
{
    Q_OBJECT
public:
    CSetupPage(int iResource, const QString &title, SETUP_INSTALL_STATE &st, QWidget *parent);
    int Resource() const { return iResource_; }
    // Shows the page modally; SETUP_PAGE_NEXT, SETUP_PAGE_BACK or
    // SETUP_PAGE_CANCELLED. A page that could not be prepared was skipped
    // and answers SETUP_PAGE_NEXT without being shown.
    int Run();
    bool Skipped() const { return bSkipped_; }
    QPushButton *BackButton() const { return back_; }
    QPushButton *NextButton() const { return next_; }
    QPushButton *CancelButton() const { return cancel_; }

public slots:
    void OnNext();
    void OnBack();
    void OnCancel();

protected:
    // The page's answer into the state ("&Next >").
    virtual void TakeAnswer() {}
    // The answer a cancelled page leaves.
    virtual void ClearAnswer() {}
    // False where "< &Back" does nothing.
    virtual bool CanGoBack() const { return true; }
    // Escape and the window's close button ask as "Cancel" does.
    void reject() override;
    QVBoxLayout *Content() const { return content_; }
    QLabel *Text(const char *pszText, const char *pszName = nullptr);
    void Skip() { bSkipped_ = true; }

    SETUP_INSTALL_STATE &st_;

private:
    int iResource_;
    bool bSkipped_ = false;
    QVBoxLayout *content_ = nullptr;
    QPushButton *back_ = nullptr, *next_ = nullptr, *cancel_ = nullptr;
};

// 131: automatic or manual start of the service.
class CStartupPage : public CSetupPage
{
    Q_OBJECT
public:
    CStartupPage(SETUP_INSTALL_STATE &st, QWidget *parent = nullptr);

protected:
    void TakeAnswer() override;
    void ClearAnswer() override;
    bool CanGoBack() const override { return false; }

private:
    QRadioButton *automatic_, *manual_;
};

// 133: the ANSI collation, from "ANSI.CHR" on a server with an OEM block,
// else from the three names the USA server knows.
class CAnsiPage : public CSetupPage
{
    Q_OBJECT
public:
    CAnsiPage(SETUP_INSTALL_STATE &st, QWidget *parent = nullptr);
    // The abbreviation the page took for the machine's language.
    const std::string &MachineLanguage() const { return sMachine_; }

protected:
    void TakeAnswer() override;
    void ClearAnswer() override;

private:
    QComboBox *list_;
    std::string sMachine_;
};

// 132: the OEM collation, from "OEMTAB.CHR".
class COemPage : public CSetupPage
{
    Q_OBJECT
public:
    COemPage(SETUP_INSTALL_STATE &st, QWidget *parent = nullptr);

protected:
    void TakeAnswer() override;
    void ClearAnswer() override;

private:
    QComboBox *list_;
};

// 134: the protocol of the Windows 9x server.
class CProtocolPage : public CSetupPage
{
    Q_OBJECT
public:
    CProtocolPage(SETUP_INSTALL_STATE &st, QWidget *parent = nullptr);

protected:
    void TakeAnswer() override;
    void ClearAnswer() override;

private:
    QRadioButton *ip_, *ipx_;
};

// 135: a text to read; only "&Next >" is enabled.
class CInfoPage : public CSetupPage
{
    Q_OBJECT
public:
    CInfoPage(SETUP_INSTALL_STATE &st, QWidget *parent = nullptr);

protected:
    void reject() override {}
};

// Builds the page of that number and shows it (the install flow's page
// function); an unknown number answers SETUP_PAGE_CANCELLED.
int SetupShowWizardPage(int iPage, SETUP_INSTALL_STATE &st, QWidget *parent = nullptr);

// The message boxes of the install library as dialogs over the page shown.
int SetupWizardMessageBox(const plat::MessageBoxRequest &r);

// While it lives, the install flow shows its wizard pages for missing
// answers and its message boxes as dialogs: only for an install with a user
// interface, and only where a display can be reached (a Qt application of
// the host, a chosen Qt platform, or an X display that answers). Without
// them it changes nothing and a missing answer counts as cancelled.
class SETUP_WIZARD
{
public:
    explicit SETUP_WIZARD(bool bInteractive);
    ~SETUP_WIZARD();
    SETUP_WIZARD(const SETUP_WIZARD &) = delete;
    SETUP_WIZARD &operator=(const SETUP_WIZARD &) = delete;
    bool Active() const { return bActive_; }

private:
    std::unique_ptr<QApplication> app_; // made here for a host without one
    bool bActive_ = false;
    plat::MessageBoxHandler prevBoxes_;
};
