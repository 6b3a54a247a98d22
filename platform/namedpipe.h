// Named pipes: "\\.\pipe\NAME" is a Unix stream socket at $JEX_PIPES/NAME
// (default /tmp/kestralon-pipes). The server end here is outbound, byte
// mode, one instance and never blocks (the way the status pipe is used):
// ConnectNamedPipe only looks whether a reader came or went.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

inline constexpr std::uint32_t kPipeAccessOutbound = 0x2;
inline constexpr std::uint32_t kPipeTypeByte = 0x0;
inline constexpr std::uint32_t kPipeNoWait = 0x1;

// Local socket path of a pipe name ("\\.\pipe\X" or a bare "X").
std::string PipeLocalPath(const std::string &pipeName);

class NamedPipe;
using PipeHandle = NamedPipe *; // null = failed

// Creates the server end (a stale socket file of the same name is replaced).
// Null on failure with the last error set.
PipeHandle CreateNamedPipe(const std::string &pipeName, std::uint32_t openMode, std::uint32_t pipeMode,
                           std::uint32_t maxInstances, std::uint32_t outBufferSize,
                           std::uint32_t inBufferSize, std::uint32_t defaultTimeoutMs);
// Non-blocking: false with kErrPipeConnected (535) when a reader is connected
// (newly or still), kErrPipeListening (536) when none is, kErrNoData (232)
// when the connected reader has gone and DisconnectNamedPipe is due.
bool ConnectNamedPipe(PipeHandle pipe);
bool DisconnectNamedPipe(PipeHandle pipe);
// Writes all bytes or none of a new message (a reader that lags keeps its
// byte stream intact). Fails with kErrNoData / kErrPipeListening without a
// reader, kErrPipeBusy when the reader's buffer is full.
bool WritePipe(PipeHandle pipe, const void *data, std::uint32_t size, std::uint32_t *written);
void ClosePipe(PipeHandle pipe);

// Client end (tests, the configuration utility): -1 on failure
// (kErrFileNotFound when no server, kErrPipeBusy when the instance is taken).
int PipeClientOpen(const std::string &pipeName);
// Reads exactly size bytes within timeoutMs; false on time-out or end.
bool PipeClientReadExact(int fd, void *data, std::size_t size, std::uint32_t timeoutMs);
// Takes what has arrived without waiting: the number of bytes copied (0
// when nothing is there yet), or -1 when the server end is gone.
long PipeClientReadAvailable(int fd, void *data, std::size_t size);
void PipeClientClose(int fd);

} // namespace plat
