// Name registration recorded in the registry store.
#include "platform/netreg.h"

#include "platform/lasterror.h"
#include "platform/registry.h"

namespace plat {

namespace {

// A name becomes one key component: refuse what would leave that component.
bool ValidName(const std::string &name)
{
    if (name.empty() || name.size() > kRegMaxKeyName || name == "." || name == "..")
        return false;
    // Either slash would split the name: "A\B" would become key B below key A.
    for (char c : name)
        if (c == '\\' || c == '/' || c == '\0' || c == '\n' || c == '\r')
            return false;
    return true;
}

// The public functions that return an error number leave through here, so that number and the last
// error agree; success sets the last error to 0.
std::uint32_t Done(std::uint32_t e)
{
    SetLastError(e);
    return e;
}

// An existing key is opened rather than refused, so adding the same name again overwrites its
// values. On success the caller owns *key and must close it.
std::uint32_t CreateKey(const std::string &sub, RegKey *key)
{
    return RegCreateKeyEx(kHkeyLocalMachine, std::string(kNetRegKey) + "\\" + sub, 0, kKeyAllAccess, key, nullptr);
}

std::uint32_t SetText(RegKey key, const char *name, const std::string &text)
{
    // The stored size counts the terminating null: "AB" is written as 3 bytes.
    return RegSetValueEx(key, name, kRegSz, text.c_str(), static_cast<std::uint32_t>(text.size() + 1));
}

// Deletes a key and its values (the recorder keeps no subkeys below it).
std::uint32_t DeleteKey(const std::string &sub)
{
    RegKey key = 0;
    std::string full = std::string(kNetRegKey) + "\\" + sub;
    // Opening the key first hands a missing key's error to the caller before any delete is tried.
    std::uint32_t e = RegOpenKeyEx(kHkeyLocalMachine, full, 0, kKeyRead, &key);
    if (e != 0)
        return e;
    RegCloseKey(key);
    return RegDeleteKey(kHkeyLocalMachine, full);
}

} // namespace

std::uint32_t NetRegAddServiceType(const std::string &typeName, const std::string &guid, std::uint32_t sapId)
{
    if (!ValidName(typeName))
        return Done(kErrInvalidParameter);
    RegKey key = 0;
    std::uint32_t e = CreateKey("Types\\" + typeName, &key);
    if (e != 0)
        return Done(e);
    // The first failed write skips the rest, yet the key is still closed. Nothing is rolled back:
    // the key stays with the values written so far.
    e = SetText(key, "Guid", guid);
    if (e == 0)
        e = RegSetValueEx(key, "SapId", kRegDword, &sapId, sizeof sapId);
    RegCloseKey(key);
    return Done(e);
}

std::uint32_t NetRegDeleteServiceType(const std::string &typeName)
{
    if (!ValidName(typeName))
        return Done(kErrInvalidParameter);
    return Done(DeleteKey("Types\\" + typeName));
}

std::uint32_t NetRegRegisterService(const std::string &name, const std::string &guid, const std::string &comment,
                                    const std::uint8_t *address, std::uint32_t addressLength)
{
    // A null address is accepted only with length 0. All checks come before CreateKey, so a
    // refused call leaves no key behind.
    if (!ValidName(name) || addressLength > 128 || (address == nullptr && addressLength != 0))
        return Done(kErrInvalidParameter);
    RegKey key = 0;
    std::uint32_t e = CreateKey("Services\\" + name, &key);
    if (e != 0)
        return Done(e);
    e = SetText(key, "Guid", guid);
    if (e == 0)
        e = SetText(key, "Comment", comment);
    if (e == 0)
        e = RegSetValueEx(key, "Address", kRegBinary, address, addressLength);
    RegCloseKey(key);
    return Done(e);
}

std::uint32_t NetRegDeregisterService(const std::string &name)
{
    if (!ValidName(name))
        return Done(kErrInvalidParameter);
    return Done(DeleteKey("Services\\" + name));
}

// Registered means that the "Guid" value can be read; a key without it does not count. *guid is
// written only on success.
bool NetRegIsRegistered(const std::string &name, std::string *guid)
{
    if (!ValidName(name))
        return false;
    std::string g;
    if (!RegReadString(std::string(kNetRegKey) + "\\Services\\" + name, "Guid", &g))
        return false;
    if (guid != nullptr)
        *guid = g;
    return true;
}

// Judged by "SapId", which NetRegAddServiceType writes last, so a type whose writing stopped after
// "Guid" is reported as absent.
bool NetRegHasServiceType(const std::string &typeName, std::uint32_t *sapId)
{
    if (!ValidName(typeName))
        return false;
    std::uint32_t v = 0;
    if (!RegReadDword(std::string(kNetRegKey) + "\\Types\\" + typeName, "SapId", &v))
        return false;
    if (sapId != nullptr)
        *sapId = v;
    return true;
}

} // namespace plat
