// Turns the paths that clients and settings give (drive paths, UNC paths,
// root-relative paths) and Linux paths into local paths.
//
// By its start:
//   "X:..."                  the folder in registry value "X:" under
//                            HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\DOS Devices,
//                            else $JEX_ROOT (default "/var/lib/kestralon/root",
//                            never "/"; a relative one is taken from the
//                            current folder)
//   "\\server\share\rest"    (or "//server/share/rest") the folder of the share
//                            in HKLM\SYSTEM\CurrentControlSet\Services\LanmanServer\Shares
//                            (value name = share, data = local folder) when
//                            server is this computer
//   "\rest"                  $JEX_ROOT
//   "/rest"                  a Linux absolute path, taken as it is (a client's
//                            only inside a data root, PathResolveClient)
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
#include <vector>

namespace plat {

// On success out holds the local path. Failures set the last error:
// kErrInvalidName (empty path, NUL inside), kErrPathNotFound (UNC path of
// another computer, an unknown share, a UNC path without a share, a mapping
// that is not an absolute folder).
bool PathResolve(std::string_view path, std::string &out);

// A path a client gave: resolved as PathResolve does, then, with every
// symbolic link resolved, it must lie inside one of the data roots:
// $JEX_ROOT, the folders the drives and shares map to and the folders the
// server's settings added (below). out gets the path with its links
// resolved, so what is opened is what was checked. A path outside every
// root fails with kErrAccessDenied.
bool PathResolveClient(std::string_view path, std::string &out);

// A Linux path relative to a Linux folder by their components, both taken
// lexically ("." and ".." folded, links not followed); "" when the path
// has no relative form.
std::string PathLexicalRelative(const std::string &path, const std::string &folder);

// The same check for a local path the server made from a client's (a memo
// or index file beside a table): true when, links resolved, it lies inside
// a data root; real (may be null) gets the resolved path.
bool PathInsideDataRoots(const std::string &local, std::string *real = nullptr);

// Adds a folder of the server's own settings (resolved as PathResolve
// does) to the data roots, for as long as the process runs.
void PathAddDataRoot(std::string_view folder);
// Makes folders (resolved as PathResolve does) the data roots of a group,
// in place of the group's earlier ones: settings that are reloaded.
void PathSetDataRootGroup(std::string_view group, const std::vector<std::string> &folders);
// Forgets the added folders and groups (tests).
void PathClearDataRoots();

// This computer's name as paths and discovery compare it: the host name up
// to the first '.', upper-cased, at most 15 characters.
std::string PathComputerName();

} // namespace plat
