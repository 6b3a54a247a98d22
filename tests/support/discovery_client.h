// Test helpers for the server's discovery answers and management requests:
// a mail slot query with its answer, a multicast query (only ever sent
// inside a private network namespace), and request-66 headers.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "support/wire_client.h"

namespace jextest {

// Sends the mail slot query {1, name, 0} to "\\*\mailslot\jex\request" of the
// server whose pipe folder is `pipes`, with its own reader of
// "\\.\mailslot\jex\respons" in that folder, and waits for one answer.
// `rawQuery` replaces the built query when not empty.
bool MailSlotQuery(const std::string &pipes, const std::string &name, Bytes *answer, int timeoutMs,
                   const Bytes &rawQuery = Bytes());

// Sends {1, text, 0} (or rawQuery) to 224.0.1.55:2989 from 127.0.0.1 and
// collects every answer that arrives within waitMs.
bool MulticastQuery(const std::string &text, std::vector<Bytes> *answers, int waitMs, const Bytes &rawQuery = Bytes());

// True when this process runs in a network namespace of its own that the
// namespace test made (loopback multicast route set up).
bool InPrivateNetworkNamespace();

// An 18-byte request-66 header: sub-code at byte 3, u16 fields at the offsets given.
Bytes MgmtRequestHeader(std::uint8_t subCode, std::initializer_list<std::pair<std::size_t, std::uint16_t>> fields = {});

std::uint16_t GetU16At(const Bytes &b, std::size_t off);
std::uint32_t GetU32At(const Bytes &b, std::size_t off);

// Records of the server's error table "jex_err.dbf" in `logs` with this
// error code (any class).
int CountLoggedErrors(const std::string &logs, long code);

} // namespace jextest
