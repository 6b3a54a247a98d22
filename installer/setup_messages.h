// Message boxes of the install library: every failure is shown, none is
// logged.
#pragma once
#include <string>

// Titled "Service Installation error" (bInstall) or "Service Uninstall
// error", with an OK button.
void SetupShowError(const std::string &sText, bool bInstall = true);
// A numbered message: sBegin + the support suffix + the number.
void SetupShowNumbered(const std::string &sBegin, int iNumber, bool bInstall = true);
// The text SetupShowNumbered shows.
std::string SetupNumberedText(const std::string &sBegin, int iNumber);
