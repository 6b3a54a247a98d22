// Stored procedures and the containers of procedures and triggers: KDL
// libraries (shared objects) loaded into the server, and COM objects, which
// this system does not have (their loads fail as a missing COM run time
// makes them fail).
//
// Code is loaded only from the configured library folders: registry value
// LIBRARY_FOLDERS (folders separated by ';') under the service's Kdl key,
// by default the folder "kdl" beside the server's executable. A library
// path is resolved with its links; the file must lie inside one of those
// folders, and neither it nor any folder from there down to it may be
// writable by group or others or belong to another user than the service's
// or root. Any other path fails as a library that cannot be loaded, with
// "not allowed" in the loader's text. The bare-name load of the client
// kinds of server is never tried: the system's library search would find
// whatever carries that name.
//
// Every call into a library runs under the fault guard (platform/
// fault_guard.h): a fault becomes the error and text of the step and the
// server goes on. A library that faulted may have left its own state (and
// any lock it took through the API) broken; it is logged as such. A library
// that never returns keeps its worker and connection until the watch dog
// ends the connection; the worker stays with it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class CCONNECTION;
class CDICTIONARY;

inline constexpr const char *DD_KDL_KEY = "SYSTEM\\CurrentControlSet\\Services\\Kestralon\\Kdl";
inline constexpr const char *DD_KDL_FOLDERS_VALUE = "LIBRARY_FOLDERS";

inline constexpr std::uint32_t DD_E_PROCEDURE = 5154;   // procedure call failed
inline constexpr std::uint32_t DD_E_TRIGGER = 5177;     // "Trigger execution failed."
inline constexpr std::uint32_t DD_E_COM_KIND = 5136;

// The allowed library folders, links resolved (read once).
const std::vector<std::string> &DdKdlFolders();
// Whether a library file may be loaded; real gets the resolved path, why
// the reason when not.
bool DdKdlPathAllowed(const std::string &strPath, std::string *pstrReal, std::string *pstrWhy);

// ---- containers ---------------------------------------------------------------
// Loads a container: the library by its name, then with ".kdl" appended
// (names under 256 characters not ending in it). None (null) with the
// system error as the thread's last error and the loader's text in
// VukKdlLoadText. COM is absent: a forced COM load fails with
// 0x80040154 (class not registered).
void *VukLoadKdlContainer(const char *pszName, std::uint8_t *pucCom, bool bForceCom);
const char *VukKdlLoadText();
void VukFreeKdlContainer(void *pvHandle, std::uint8_t ucCom);
void *VukGetKdlEntry(void *pvHandle, const char *pszFunction, std::uint8_t ucCom);
// Appends a space and the message of a system error code when both fit.
void VukAppendWin32Message(char *pszBuffer, std::size_t nSize, std::uint32_t ulCode);

// The container of a trigger: a library, a COM object or an SQL script.
class CFUNCTION_CONTAINER {
public:
    explicit CFUNCTION_CONTAINER(const char *pszName) : strName(pszName ? pszName : "") {}
    virtual ~CFUNCTION_CONTAINER() = default;
    CFUNCTION_CONTAINER(const CFUNCTION_CONTAINER &) = delete;
    CFUNCTION_CONTAINER &operator=(const CFUNCTION_CONTAINER &) = delete;

    std::uint16_t GetType() const { return 19; }
    const char *GetName() const { return "FUNCTION_CONTAINER"; }
    const char *GetAltName() const { return strName.c_str(); }

    // Each answers 0 or its error with the text set as the API's last error.
    virtual std::uint32_t Load() = 0;
    virtual void Unload() = 0;
    virtual std::uint32_t GetEntry(const char *pszFunction, void **ppvEntry) = 0;
    // *pulResult: the routine's own return value.
    virtual std::uint32_t Call(CCONNECTION *c, void *pvEntry, const char *pszTrigger, const char *pszTable,
                               std::uint32_t ulEvent, std::uint32_t ulType, std::uint32_t ulRecord,
                               std::uint32_t *pulResult) = 0;

    std::string strName;
    void *pvModule = nullptr;
    std::uint32_t ulErrorCode = DD_E_TRIGGER;
};

class CDLL_CONTAINER : public CFUNCTION_CONTAINER {
public:
    using CFUNCTION_CONTAINER::CFUNCTION_CONTAINER;
    ~CDLL_CONTAINER() override { Unload(); }
    std::uint32_t Load() override;
    void Unload() override;
    std::uint32_t GetEntry(const char *pszFunction, void **ppvEntry) override;
    std::uint32_t Call(CCONNECTION *c, void *pvEntry, const char *pszTrigger, const char *pszTable,
                       std::uint32_t ulEvent, std::uint32_t ulType, std::uint32_t ulRecord,
                       std::uint32_t *pulResult) override;
};

class CCOM_CONTAINER : public CFUNCTION_CONTAINER {
public:
    using CFUNCTION_CONTAINER::CFUNCTION_CONTAINER;
    std::uint32_t Load() override;
    void Unload() override {}
    std::uint32_t GetEntry(const char *, void **ppvEntry) override;
    std::uint32_t Call(CCONNECTION *, void *, const char *, const char *, std::uint32_t, std::uint32_t,
                       std::uint32_t, std::uint32_t *) override;
};

// ---- the tables of one call --------------------------------------------------------
// Tables of a procedure or trigger call, made as files under the server's
// root ("\jex\memtables\", a running number of the process in each name)
// until the engine has tables in memory, and deleted after the call.
struct DD_CALL_TABLE {
    std::string strName;   // as the code inside opens it
    bool bMade = false;
};
inline constexpr const char *DD_ERROR_TABLE_FIELDS = "errno,int;message,memo";
// Where a field lies in the record image a call table is made from.
struct DD_FIELD_AT {
    std::string strName;
    std::uint16_t usOffset = 0, usLength = 0;
};
// Makes a table ("old", "new", "error") with the definitions; with an image
// one record holding it is written (memo values left empty). A table made
// from definitions may lay its record out otherwise than the image (memo
// references of another width): then each field is copied by name from
// where the image's layout (paSource) puts it.
// pucApart (ulApart bytes, may be null): the fields given apart after the
// image, u32 count then {u32 field index from 0, u32 length, value} each,
// written into the record after it (memo values).
std::uint32_t DdMakeCallTable(CCONNECTION *c, const char *pszKind, const char *pszFields, std::uint16_t usType,
                              std::uint16_t usCharType, const std::uint8_t *pucImage, std::uint32_t ulLength,
                              DD_CALL_TABLE *pOut, const std::vector<DD_FIELD_AT> *paSource = nullptr,
                              const std::uint8_t *pucApart = nullptr, std::uint32_t ulApart = 0);
// Reads the first row of an error table: errno, and the message (600
// characters at most); the text becomes "WORD errno:   message" when errno is
// not 0.
std::uint32_t DdReadErrorTable(CCONNECTION *c, const DD_CALL_TABLE &t, const char *pszWord, std::uint32_t *pulErrno,
                               std::string *pstrText);
// Deletes the table's files; 0 or the failure.
std::uint32_t DdDropCallTable(CCONNECTION *c, DD_CALL_TABLE &t);

// The folder of a dictionary, with its separator.
std::string DdDictionaryFolder(const CDICTIONARY &d);
// A container name as stored (relative to the dictionary's folder, with
// either separator) made a local path.
std::string DdContainerPath(const CDICTIONARY &d, const std::string &strStored);

// ---- procedures ------------------------------------------------------------------------
// Runs a stored procedure of the connection's dictionary.
std::uint32_t DdExecuteProcedure(CCONNECTION *c, const char *pszProcedure, const char *pszInput,
                                 const char *pszOutput, std::uint32_t *pulValue);
// Calls every loaded container's Shutdown and frees them (the connection
// ends).
void DdShutdownProcedureContainers(CCONNECTION *c);
// The password version-1 containers get from now on.
void DdSetProcedurePassword(CCONNECTION *c, const char *pszPassword);
