// Registration of service names on the network (the SetService steps: add a
// service type, register and deregister a service, delete the type).
//
// This system has neither the Windows name service nor SAP, so nothing goes
// on the network: every step is recorded in the registry store below
// HKLM\SOFTWARE\Kestralon\Name Registration, where an administrator (and the
// tests) can see what the server announces:
//   Types\<type name>     "Guid"="{...}", "SapId"=dword (the SAP name space value)
//   Services\<name>       "Guid"="{...}", "Comment"="...", "Address"=hex:...
// Functions return 0 or a Win32 error number and set it as the last error.
#pragma once
#include <cstdint>
#include <string>

namespace plat {

inline constexpr const char *kNetRegKey = "SOFTWARE\\Kestralon\\Name Registration";

// Adds a service type with its GUID and its SAP identifier.
std::uint32_t NetRegAddServiceType(const std::string &typeName, const std::string &guid, std::uint32_t sapId);
// Deletes a service type; a type that is not there fails with kErrFileNotFound.
std::uint32_t NetRegDeleteServiceType(const std::string &typeName);
// Registers a service of a type (GUID) under a name with a comment and one
// socket address (addressLength bytes, at most 128).
std::uint32_t NetRegRegisterService(const std::string &name, const std::string &guid, const std::string &comment,
                                    const std::uint8_t *address, std::uint32_t addressLength);
// Withdraws a registered service; one that is not there fails with kErrFileNotFound.
std::uint32_t NetRegDeregisterService(const std::string &name);
// True when a service of that name is registered; *guid (may be null) receives its type.
bool NetRegIsRegistered(const std::string &name, std::string *guid);
// True when a service type of that name exists; *sapId (may be null) receives its SAP identifier.
bool NetRegHasServiceType(const std::string &typeName, std::uint32_t *sapId);

} // namespace plat
