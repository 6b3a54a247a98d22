// Change notification on one folder (no subtree), over inotify: the handle
// is signalled once something in the folder was written, created, renamed
// in or removed, and stays so until it is re-armed.
#pragma once
#include <cstdint>
#include <string>

namespace plat {

class DirWatch;
using ChangeHandle = DirWatch *; // null = failed

// filter is accepted for the caller's sake; every write-like change counts.
inline constexpr std::uint32_t kFileNotifyChangeLastWrite = 0x10;

// Null on failure with the last error set.
ChangeHandle FindFirstChangeNotification(const std::string &folder, bool watchSubtree, std::uint32_t filter);
// kWaitObject0 when signalled, kWaitTimeout otherwise (sync.h values).
std::uint32_t WaitForChange(ChangeHandle handle, std::uint32_t timeoutMs);
// Re-arms: forgets what was seen so far.
bool FindNextChangeNotification(ChangeHandle handle);
bool FindCloseChangeNotification(ChangeHandle handle);

} // namespace plat
