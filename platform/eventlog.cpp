// Event log as a text file per source, plus syslog.
#include "platform/eventlog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/lasterror.h"

namespace plat {

namespace {

// The handle callers get is the address of this heap object, so it is valid from
// RegisterEventSource until DeregisterEventSource deletes it.
struct Source {
    std::string name;
};

std::atomic<bool> g_syslog{true};
// Serialises open, write and close of the log files among the threads of this process.
std::mutex g_writeLock;

// The environment is read on each call, and a variable set to an empty text counts as unset.
std::string LogFolder()
{
    for (const char *var : {"JEX_LOGS", "JEX_RUN"}) {
        const char *e = std::getenv(var);
        if (e != nullptr && *e != '\0')
            return e;
    }
    return "/run/kestralon";
}

// Types other than error, warning and information read as "Success".
const char *TypeName(std::uint16_t type)
{
    switch (type) {
    case kEventlogErrorType: return "Error";
    case kEventlogWarningType: return "Warning";
    case kEventlogInformationType: return "Information";
    default: return "Success";
    }
}

// One event stays on one line: line breaks and backslashes are escaped.
void AppendEscaped(std::string &out, const char *text)
{
    for (const char *p = text; *p != '\0'; ++p) {
        switch (*p) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\\': out += "\\\\"; break;
        default: out += *p; break;
        }
    }
}

} // namespace

std::string EventLogFilePath(const std::string &sourceName)
{
    return LogFolder() + "/" + sourceName + ".evt";
}

void EventLogUseSyslog(bool on)
{
    g_syslog.store(on);
}

EventSourceHandle RegisterEventSource(const std::string &sourceName)
{
    // The name becomes part of a file name in the log folder, so it must not be empty or hold a
    // slash that would lead into another folder.
    if (sourceName.empty() || sourceName.find('/') != std::string::npos) {
        SetLastError(kErrInvalidParameter);
        return 0;
    }
    auto *s = new Source{sourceName};
    return reinterpret_cast<EventSourceHandle>(s);
}

// Builds the whole line in memory, then appends it to the source's file and sends a shorter form
// to syslog. The two are independent: syslog is still used when the file fails, and the result
// tells only about the file.
bool ReportEvent(EventSourceHandle source, std::uint16_t type, std::uint16_t category,
                 std::uint32_t eventId, std::uint16_t numStrings, const char **strings,
                 std::uint32_t dataSize, const void *data, const std::string &messageText)
{
    if (source == 0) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    const auto *s = reinterpret_cast<const Source *>(source);
    char head[160];
    std::time_t now = std::time(nullptr);
    std::tm tmv{};
    localtime_r(&now, &tmv);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tmv);
    std::snprintf(head, sizeof head, "%s\t%s\t%s\t%u\t0x%08X\t", when, s->name.c_str(), TypeName(type),
                  static_cast<unsigned>(category), static_cast<unsigned>(eventId));
    std::string line = head;
    AppendEscaped(line, messageText.c_str());
    line += '\t';
    for (std::uint16_t i = 0; i < numStrings; ++i) {
        if (i > 0)
            line += '|';
        // A null string becomes an empty entry but keeps its separator: "a", null, "c" gives a||c.
        AppendEscaped(line, (strings != nullptr && strings[i] != nullptr) ? strings[i] : "");
    }
    line += '\t';
    static const char kHex[] = "0123456789ABCDEF";
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (std::uint32_t i = 0; bytes != nullptr && i < dataSize; ++i) {
        // High half first: 0x3C gives 3 (0x3C >> 4), then C (0x3C & 15 = 12). Null data writes no
        // digits, whatever dataSize says.
        line += kHex[bytes[i] >> 4];
        line += kHex[bytes[i] & 15];
    }
    line += '\n';

    std::string path = EventLogFilePath(s->name);
    bool ok;
    {
        std::lock_guard<std::mutex> g(g_writeLock);
        // Opened anew for each event, so a file moved away or deleted in between is created again;
        // O_APPEND puts the line at the current end.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ok = fd >= 0;
        if (ok) {
            ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            close(fd);
        }
        if (!ok)
            SetLastErrorFromErrno(errno);
    }
    if (g_syslog.load()) {
        int prio = type == kEventlogErrorType ? LOG_ERR : type == kEventlogWarningType ? LOG_WARNING : LOG_INFO;
        std::string text;
        // Only the message text is escaped for syslog; the strings and data go to the file alone.
        AppendEscaped(text, messageText.c_str());
        syslog(LOG_DAEMON | prio, "%s: event 0x%08X: %s", s->name.c_str(), static_cast<unsigned>(eventId), text.c_str());
    }
    return ok;
}

bool DeregisterEventSource(EventSourceHandle source)
{
    if (source == 0) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    // Frees the object behind the handle, which must not be used afterwards.
    delete reinterpret_cast<Source *>(source);
    return true;
}

} // namespace plat
