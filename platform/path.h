// Turns the paths that clients and settings give (drive paths, UNC paths,
// root-relative paths) and Linux paths into local paths.
//
// By its start:
//   "X:..."                  the folder in registry value "X:" under
//                            HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\DOS Devices,
//                            else $JEX_ROOT (default "/"; a relative one is
//                            taken from the current folder)
//   "\\server\share\rest"    (or "//server/share/rest") the folder of the share
//                            in HKLM\SYSTEM\CurrentControlSet\Services\LanmanServer\Shares
//                            (value name = share, data = local folder) when
//                            server is this computer
//   "\rest"                  $JEX_ROOT
//   "/rest"                  a Linux absolute path, taken as it is
//   anything else            relative to the current folder
// After the start '\' and '/' both separate. A component that does not exist
// with its exact name is matched without regard to case against the entries
// of its folder; a component that matches nothing keeps the case given (a
// new file). ".." never leaves the folder the path resolved into (the drive
// folder, the share folder, the current folder, or "/"): at that folder it
// stays there, as a drive root does.
#pragma once
#include <string>
#include <string_view>

namespace plat {

// On success out holds the local path. Failures set the last error:
// kErrInvalidName (empty path, NUL inside), kErrPathNotFound (UNC path of
// another computer, an unknown share, a UNC path without a share, a mapping
// that is not an absolute folder).
bool PathResolve(std::string_view path, std::string &out);

// This computer's name as paths and discovery compare it: the host name up
// to the first '.', upper-cased, at most 15 characters.
std::string PathComputerName();

} // namespace plat
