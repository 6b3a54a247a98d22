// The registry as a file-backed key store.
//
// The store's root is $JEX_REGISTRY (default /etc/kestralon/registry). A key
// is a folder below it (HKLM\A\B is $JEX_REGISTRY/HKLM/A/B); the key's values
// live in the file values.reg in that folder, one value a line in the text
// form of a registry export, so an administrator can read and edit it:
//   "NAME"=dword:0000001a
//   "NAME"="text"              (\\ and \" escaped)
//   "NAME"=hex(7):41,00,00,00  REG_MULTI_SZ
//   "NAME"=hex:01,02           REG_BINARY
//   "NAME"=hex(N):..           any other type N (hexadecimal)
//   @=...                      the key's unnamed value
// ';' starts a comment line. Lines the reader does not understand are kept
// as they are when the file is rewritten. Key and value names compare
// without regard to case; values enumerate in file order (new values go to
// the end); subkeys enumerate sorted by name without case. Every change
// writes a temporary file that is renamed over values.reg, so a reader sees
// the old or the new set of values, never a mix; changes to one key from
// several processes are serialised with flock on the key's folder.
//
// The functions return 0 or a Win32 error number (as the registry calls
// do), and set no last error.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Key handle: predefined roots or a number issued by the open calls.
using RegKey = std::uint32_t;
inline constexpr RegKey kHkeyLocalMachine = 0x80000002u;

// Value types.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;

// Access rights (a key opened without kKeySetValue refuses changes of its
// values with kErrAccessDenied).
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr std::uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t kKeyRead = 0x20019;
inline constexpr std::uint32_t kKeyWrite = 0x20006;
inline constexpr std::uint32_t kKeyAllAccess = 0xF003F;

// RegCreateKeyEx dispositions.
inline constexpr std::uint32_t kRegCreatedNewKey = 1;
inline constexpr std::uint32_t kRegOpenedExistingKey = 2;

// Longest key component and value name.
inline constexpr std::uint32_t kRegMaxKeyName = 255;
inline constexpr std::uint32_t kRegMaxValueName = 16383;

// subKey: components separated by '\' ("SYSTEM\CurrentControlSet\...");
// empty components are skipped; "." and ".." and names holding '/' are
// refused (kErrInvalidParameter). A missing key: kErrFileNotFound.
std::uint32_t RegOpenKeyEx(RegKey parent, std::string_view subKey, std::uint32_t options,
                           std::uint32_t access, RegKey *result);
// Opens the key, creating it and any missing parent keys.
// disposition (may be null) receives kRegCreatedNewKey or kRegOpenedExistingKey.
std::uint32_t RegCreateKeyEx(RegKey parent, std::string_view subKey, std::uint32_t options,
                             std::uint32_t access, RegKey *result, std::uint32_t *disposition);
std::uint32_t RegCloseKey(RegKey key);

// Buffer contract: *dataSize holds the size of data on entry and receives
// the size of the value; data null with dataSize set asks for the size only;
// a buffer too small fails with kErrMoreData (234) and *dataSize = the size
// needed. REG_SZ data includes its terminating NUL. type and data may be null.
// A missing value: kErrFileNotFound.
std::uint32_t RegQueryValueEx(RegKey key, std::string_view name, std::uint32_t *type,
                              void *data, std::uint32_t *dataSize);
// name may be empty (the unnamed value); names with a line break or a NUL are
// refused (kErrInvalidParameter). A REG_DWORD must be 4 bytes.
std::uint32_t RegSetValueEx(RegKey key, std::string_view name, std::uint32_t type,
                            const void *data, std::uint32_t dataSize);
std::uint32_t RegDeleteValue(RegKey key, std::string_view name);

// A value with its data, for the calls that change several at once.
struct RegValueData {
    std::string name;
    std::uint32_t type = kRegNone;
    std::vector<std::uint8_t> data;
};
// Every value of the key, in file order.
std::uint32_t RegReadValues(RegKey key, std::vector<RegValueData> *values);
// Replaces all values of the key by values, in their order, in one rewrite
// of the key: a reader sees the old set or the new one, and a refused value
// (a bad name, a REG_DWORD that is not 4 bytes) changes nothing. Lines that
// are not values (comments) stay.
std::uint32_t RegReplaceValues(RegKey key, const std::vector<RegValueData> &values);

// Value at index (file order). name/nameLength: on entry the buffer size in
// characters including the NUL, on success the name length without it; a
// name that does not fit fails with kErrMoreData. The data contract is that
// of RegQueryValueEx (a value whose data does not fit fails with
// kErrMoreData, *dataSize = the size needed). Past the end: kErrNoMoreItems.
std::uint32_t RegEnumValue(RegKey key, std::uint32_t index, char *name, std::uint32_t *nameLength,
                           std::uint32_t *type, void *data, std::uint32_t *dataSize);
// Subkey at index (sorted by name without case), with the name contract of
// RegEnumValue.
std::uint32_t RegEnumKeyEx(RegKey key, std::uint32_t index, char *name, std::uint32_t *nameLength);
// Deletes a key that has no subkeys (a key with subkeys: kErrAccessDenied).
std::uint32_t RegDeleteKey(RegKey parent, std::string_view subKey);

// Convenience for tests, the installer and the configuration utility: the
// REG_SZ or REG_DWORD value at HKLM\keyPath, or false.
bool RegReadString(std::string_view keyPath, std::string_view name, std::string *out);
bool RegReadDword(std::string_view keyPath, std::string_view name, std::uint32_t *out);

} // namespace plat
