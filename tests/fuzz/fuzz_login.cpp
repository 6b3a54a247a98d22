// The login record of a connect (datagram kinds 18 to 21, and the TCP
// login frame's record): unscrambled when it says so and stored into a
// connection record as a login stores it. Byte 0 picks the kind, then the
// 8-byte settings block and up to 385 record bytes (zero-padded, as a short
// connect reads). The stored texts must be terminated and in their fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_server.h"
#include "runtime/comm_udp.h"
#include "runtime/config.h"
#include "runtime/login.h"
#include "runtime/server_tables.h"

namespace {

void Terminated(const char *p, std::size_t n)
{
    if (strnlen(p, n) == n) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    jexfuzz::InMemoryServer(2, 4096, false);
    if (size < 1 + LOGIN_SETTINGS_SIZE) return 0;
    const std::uint8_t kind = std::uint8_t(PKT_CONNECT_18 + data[0] % 4);
    std::uint8_t settings[LOGIN_SETTINGS_SIZE];
    std::memcpy(settings, data + 1, sizeof settings);
    std::uint8_t record[LOGIN_RECORD_SIZE] = {};
    std::memcpy(record, data + 1 + LOGIN_SETTINGS_SIZE,
                std::min<std::size_t>(size - 1 - LOGIN_SETTINGS_SIZE, LOGIN_RECORD_SIZE));
    if (record[LOGIN_REC_SCRAMBLED] == 1) LoginUnscrambleRecord(record);
    record[LOGIN_REC_PATH + 255] = '\0';
    LoginStoreConnectData(1, settings, record, kind);
    const USER_ENTRY &u = gpstUserTable[1];
    Terminated(u.szUserName, sizeof u.szUserName);
    Terminated(u.szConnectPath, sizeof u.szConnectPath);
    Terminated(u.szDateFormat, sizeof u.szDateFormat);
    return 0;
}
