// The server's notice to a test that its start-up is over.
//
// In a build with JEX_FILE_FAULTS (Debug, the test build) JEX_READY_FD=<n>
// names a pipe the server inherited: once the start-up is over and the
// server answers requests it writes one byte there and closes it. A test
// that started the server talks to it at once instead of waiting for the
// first status record on the management pipe, which comes a second after
// the start; and the pipe's end without a byte tells it that the server
// ended during its start (a crash point in the start-up recovery). A release
// build ignores the variable.
#pragma once

namespace plat {

// Takes the descriptor from the environment (close-on-exec from then on, so
// that nothing the server starts holds the pipe open).
void ReadyNoticeLoadEnvironment();
// Writes the byte and closes the descriptor; later calls do nothing.
void ReadyNoticeSend();

} // namespace plat
