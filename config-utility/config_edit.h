// Configuration editing without the window: the boxes of the
// "Configuration Utility" tab and the values they edit, the checks made when
// a box is left, the checks of the whole set before it is written, reading,
// writing with a copy of the previous values kept for a way back, and the
// utility's default set.
#pragma once
#include <cstdint>
#include <map>
#include <string>

enum CFGE_KIND : std::uint8_t
{
    CFGE_NUMBER, // edit box, REG_DWORD
    CFGE_PATH,   // edit box, text; shown as "C:\" when empty
    CFGE_TEXT,   // edit box, text
    CFGE_FLAG,   // check box, REG_DWORD 0/1
    CFGE_CHOICE, // drop-down list, text
};

struct CFGE_CONTROL
{
    const char *pszControl;
    const char *pszValue;
    CFGE_KIND eKind;
};

// The controls in the order "Apply" writes their values.
extern const CFGE_CONTROL gastConfigControls[];
extern const std::size_t gulConfigControlCount;

// Control name -> text: the box's text, "1"/"0" for a check box, the item
// text for the list.
using CFGE_VALUES = std::map<std::string, std::string>;

inline constexpr const char *CFGE_PREVIOUS_KEY =
    "SYSTEM\\CurrentControlSet\\Services\\Kestralon\\PreviousConfiguration";

// The outcome of a check of one box.
struct CFGE_CHECK
{
    bool bConversionError = false; // the text (sBadText) is not a whole number
    std::string sBadText;
    std::string sText;             // the box's text after the check
    bool bBeep = false;
    std::string sWarning;          // shown in a warning box when not empty
};

// The text of the platform's conversion error.
std::string CfgEditConversionMessage(const std::string &text);
// Parses a whole number that fits a DWORD (blanks around it allowed).
bool CfgEditParse(const std::string &text, std::uint32_t *pulValue);

// The leave check of a box; values gives the other boxes (the connections
// count, the other port). Boxes without a check keep their text.
CFGE_CHECK CfgEditLeaveCheck(const std::string &control, const CFGE_VALUES &values);

// Runs every box's leave check (updating values) and then the checks that
// the server makes of the whole set (folders, the two ports). False with the
// failing control and its check when the set would not be accepted.
bool CfgEditCheckAll(CFGE_VALUES *values, std::string *pFailedControl, CFGE_CHECK *pCheck);

// Reads the key: false when it cannot be opened. A value that is missing
// (or of another type) shows the server's built-in default, which is what
// the server uses; a missing "DBFS" is read under its other name "TABLES".
bool CfgEditRead(CFGE_VALUES *values);

enum CFGE_WRITE : std::uint8_t
{
    CFGE_WRITE_OK,
    CFGE_WRITE_NO_KEY,      // the key could not be opened for writing
    CFGE_WRITE_FAILED,      // a value write failed; the previous values are back
    CFGE_WRITE_NO_PREVIOUS, // nothing to go back to
};

// Writes the boxes' values in order. The values there were before are kept
// under CFGE_PREVIOUS_KEY first; a failed write puts them back.
CFGE_WRITE CfgEditApply(const CFGE_VALUES &values, std::uint32_t *pulFailedCode = nullptr);
// Writes the utility's default set for ulConnections, keeping the previous
// values as Apply does.
CFGE_WRITE CfgEditRestoreDefaults(std::uint32_t ulConnections, std::uint32_t *pulFailedCode = nullptr);
// Swaps the key's values with the kept previous ones (so a second call
// goes forward again).
CFGE_WRITE CfgEditRestorePrevious(std::uint32_t *pulFailedCode = nullptr);

// The connection count of "Restore Defaults": the configured-users panel
// when it shows a number (">1000" stands for 10000), else the connections
// box.
bool CfgEditRestoreConnections(const std::string &configuredUsers, const std::string &numConnections,
                               std::uint32_t *pulConnections);
