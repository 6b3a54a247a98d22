/*
 * Shows the installer's error boxes, with the title chosen by bInstall; a numbered message is
 * first built as text and then takes the same way as a plain one.
 */
#include "installer/setup_messages.h"

#include "platform/msgbox.h"

void SetupShowError(const std::string &sText, bool bInstall)
{
    plat::MessageBox(sText, bInstall ? "Service Installation error" : "Service Uninstall error", plat::kMbOk);
}

std::string SetupNumberedText(const std::string &sBegin, int iNumber)
{
    return sBegin + "  Report this error to Kestralon Technical Support.\n\nError Code " + std::to_string(iNumber);
}

void SetupShowNumbered(const std::string &sBegin, int iNumber, bool bInstall)
{
    SetupShowError(SetupNumberedText(sBegin, iNumber), bInstall);
}
