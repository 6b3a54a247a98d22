// The answer file "Setup.ini" that carries the installer's properties from
// the cost-finalize action to the deferred install action, and the
// cost-finalize action itself.
#pragma once
#include <cstdint>
#include <string>

#include "installer/msi.h"

inline constexpr char SETUP_ANSWER_FILE[] = "Setup.ini";
inline constexpr char SETUP_SERVER_FILE[] = "jex";        // the server executable in the target folder
inline constexpr char SETUP_ANSI_CHR_FILE[] = "ANSI.CHR";
inline constexpr char SETUP_OEMTAB_CHR_FILE[] = "OEMTAB.CHR";

std::uint32_t SetupAfterCostFinalize(MSIHANDLE hSession);
std::uint32_t SetupAfterInstallFinalize(MSIHANDLE hSession);
int SetupMakeDirectories(const std::string &sPath);
std::uint32_t SetupOfferStopAndRecordOld(MSIHANDLE hSession, const std::string &sTarget, bool bQuiet,
                                         const std::string &sAnswerFile, bool b9x);

// The old collation names given by the deferred action.
struct SETUP_OLD_VALUES {
    bool bUseOld = false;
    std::string sAnsi, sOem;            // up to 11 and 9 characters
    std::string sReserved1, sReserved2, sReserved5;
};
SETUP_OLD_VALUES &SetupOldValues();
bool SetupSetExistingValues(const char *psz1, const char *psz2, const char *pszAnsi, const char *pszOem,
                       const char *psz5);

// A property into a 260-character buffer; false when it cannot be read.
bool SetupGetProperty(MSIHANDLE hSession, const char *pszName, std::string *psValue);
