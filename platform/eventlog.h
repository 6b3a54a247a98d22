// Event log: each event is one line appended to <folder>/<source>.evt
// (time, source, type, id, message text, strings, data in hex) and sent to
// syslog. The folder is $JEX_LOGS, else $JEX_RUN, else /run/kestralon.
#pragma once
#include <cstdint>
#include <string>

namespace plat {

inline constexpr std::uint16_t kEventlogSuccess = 0x0000;
inline constexpr std::uint16_t kEventlogErrorType = 0x0001;
inline constexpr std::uint16_t kEventlogWarningType = 0x0002;
inline constexpr std::uint16_t kEventlogInformationType = 0x0004;

using EventSourceHandle = std::uintptr_t; // 0 = failed

EventSourceHandle RegisterEventSource(const std::string &sourceName);
// messageText is the formatted text of the event (may be empty).
bool ReportEvent(EventSourceHandle source, std::uint16_t type, std::uint16_t category,
                 std::uint32_t eventId, std::uint16_t numStrings, const char **strings,
                 std::uint32_t dataSize, const void *data, const std::string &messageText);
bool DeregisterEventSource(EventSourceHandle source);

// The file events of a source go to.
std::string EventLogFilePath(const std::string &sourceName);
// Turns syslog off or on (tests turn it off).
void EventLogUseSyslog(bool on);

} // namespace plat
