// The servers this test process started, by port, so that a client waiting
// on a port learns at once that the server behind it has ended (a crash, a
// sanitizer report that stops it) instead of waiting out its time-outs and
// retries. ServerProcess records its servers here; WireClient asks.
#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace jextest {

// A server process was started on these ports; its stderr goes to the file.
void ServerWatchStarted(pid_t pid, std::uint16_t udpPort, std::uint16_t tcpPort, const std::string &stderrPath);
// The test itself ends the server (a signal it sends): its end is expected
// and is not reported.
void ServerWatchExpectEnd(pid_t pid);
// The server was reaped with this exit code (128 + signal when killed).
void ServerWatchReaped(pid_t pid, int exitCode);
// The server's object is gone: nothing is known about its ports any more.
void ServerWatchForget(pid_t pid);

// Whether a server was started on this port by this process (and not forgotten).
bool ServerWatchKnows(std::uint16_t port);
// True when the last server started on this port has ended. The first time
// an end the test did not ask for is seen, it is reported on stderr with
// the exit code and the end of the server's stderr.
bool ServerWatchGone(std::uint16_t port);

// The last bytes of a text file (at most maxBytes, starting at a line).
std::string ServerWatchTail(const std::string &path, std::size_t maxBytes = 4000);

} // namespace jextest
