// Mail slots: one-way datagram message queues known by name.
//
// A mail slot "\\.\mailslot\a\b" is a Unix datagram socket at
// $JEX_PIPES/mailslot/a/b (default /tmp/kestralon-pipes; names compare
// without case, so the local path is lower-case). The reader creates it;
// writers open it by name and send whole messages:
//   "\\.\mailslot\..."            this computer; the open fails with
//                                 kErrFileNotFound while nobody reads it
//   "\\*\mailslot\..."            every reader of that name that this
//   "\\<domain>\mailslot\..."     computer can reach; datagram semantics:
//   "\\<this computer>\mailslot\" the open succeeds without a reader and
//                                 a message without a reader is lost
//   "\\<another computer>\..."    mail slots of other computers travel over
//                                 NetBIOS datagrams, which this system does
//                                 not have: the open fails with
//                                 kErrMailslotNoNetwork
// A domain name cannot be told from another computer's name here, so only
// "*" and this computer's name (as plat::PathComputerName gives it, compared
// without case) reach local readers.
#pragma once
#include <cstdint>
#include <string>

#include "platform/lasterror.h"

namespace plat {

// Read time-out of a mail slot that waits until a message arrives.
inline constexpr std::uint32_t kMailslotWaitForever = 0xFFFFFFFFu;
// GetMailslotInfo: no message waiting.
inline constexpr std::uint32_t kMailslotNoMessage = 0xFFFFFFFFu;

// A read that timed out (the semaphore time-out of the Win32 numbering).
inline constexpr ErrorCode kErrMailslotTimeout = 121;
// The bad network path of the Win32 numbering: another computer's mail slot.
inline constexpr ErrorCode kErrMailslotNoNetwork = 53;

class Mailslot;
using MailslotHandle = Mailslot *;     // null = failed
class MailslotWriter;
using MailslotWriterHandle = MailslotWriter *; // null = failed

// Local socket path of a mail slot name, or "" when the name is not of the
// form "\\X\mailslot\..." (either slash) with a non-empty path after
// "mailslot" free of "." and ".." components.
std::string MailslotLocalPath(const std::string &name);

// Creates the reader end. The name must be "\\.\mailslot\...". A reader of
// the same name that is still alive fails the call with kErrAlreadyExists;
// a stale socket file is replaced. maxMessageSize 0 means no limit; longer
// messages are discarded unread. readTimeoutMs: 0 = never wait,
// kMailslotWaitForever = wait until a message arrives.
MailslotHandle CreateMailslot(const std::string &name, std::uint32_t maxMessageSize, std::uint32_t readTimeoutMs);
// Changes the read time-out.
bool SetMailslotInfo(MailslotHandle slot, std::uint32_t readTimeoutMs);
// Any pointer may be null. nextSize is kMailslotNoMessage when nothing waits.
bool GetMailslotInfo(MailslotHandle slot, std::uint32_t *maxMessageSize, std::uint32_t *nextSize,
                     std::uint32_t *messageCount, std::uint32_t *readTimeoutMs);
// Reads the next message. A buffer too small for it fails with
// kErrInsufficientBuffer and leaves the message queued; nothing within the
// read time-out fails with kErrMailslotTimeout.
bool ReadMailslot(MailslotHandle slot, void *buffer, std::uint32_t size, std::uint32_t *read);
// Removes the name and closes the reader.
bool CloseMailslot(MailslotHandle slot);

// Opens a mail slot for writing (see the names above).
MailslotWriterHandle OpenMailslot(const std::string &name);
// Sends one message. To "\\.\" names a reader that has gone fails the write
// with kErrFileNotFound; to the other names it is lost and the write
// succeeds, as datagrams are.
bool WriteMailslot(MailslotWriterHandle writer, const void *data, std::uint32_t size, std::uint32_t *written);
bool CloseMailslotWriter(MailslotWriterHandle writer);

} // namespace plat
