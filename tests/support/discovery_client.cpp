// Discovery and management helpers of the tests.
#include "support/discovery_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/byteorder.h"
#include "platform/mailslot.h"
#include "platform/path.h"

namespace jextest {

namespace {

// The steady clock is not moved by changes to the system time, so a deadline built on it keeps its
// length. Only differences between two readings mean anything.
long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The text goes between a byte 1 and a terminating zero, so "AB" is sent as 1, 'A', 'B', 0.
Bytes BuildQuery(const std::string &text)
{
    Bytes q;
    q.push_back(1);
    q.insert(q.end(), text.begin(), text.end());
    q.push_back(0);
    return q;
}

} // namespace

// Returns true only if an answer was read; in all other cases the answer stays empty. JEX_PIPES is
// set for the whole process and remains set afterwards. A non-empty rawQuery is sent unchanged in
// place of the name.
bool MailSlotQuery(const std::string &pipes, const std::string &name, Bytes *answer, int timeoutMs,
                   const Bytes &rawQuery)
{
    answer->clear();
    ::setenv("JEX_PIPES", pipes.c_str(), 1);
    // The reply slot must exist before the request goes out, or a quick answer would find nowhere
    // to go.
    plat::MailslotHandle reader = plat::CreateMailslot("\\\\.\\mailslot\\jex\\respons", 0, std::uint32_t(timeoutMs));
    if (reader == nullptr)
        return false;
    Bytes q = rawQuery.empty() ? BuildQuery(name) : rawQuery;
    plat::MailslotWriterHandle w = plat::OpenMailslot("\\\\*\\mailslot\\jex\\request");
    bool ok = w != nullptr;
    std::uint32_t done = 0;
    ok = ok && plat::WriteMailslot(w, q.data(), std::uint32_t(q.size()), &done);
    if (w != nullptr)
        plat::CloseMailslotWriter(w);
    if (ok) {
        Bytes buf(2000);
        std::uint32_t n = 0;
        ok = plat::ReadMailslot(reader, buf.data(), std::uint32_t(buf.size()), &n);
        if (ok) {
            buf.resize(n);
            *answer = buf;
        }
    }
    plat::CloseMailslot(reader);
    return ok;
}

// True means the query was sent, even if nobody answered, so callers must look at the answers
// themselves.
bool MulticastQuery(const std::string &text, std::vector<Bytes> *answers, int waitMs, const Bytes &rawQuery)
{
    answers->clear();
    // Never from a real interface: the query leaves through loopback.
    if (!InPrivateNetworkNamespace())
        return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    in_addr lo{};
    inet_pton(AF_INET, "127.0.0.1", &lo);
    sockaddr_in self{};
    // The port stays 0, so the system picks a free one and parallel queries do not collide.
    self.sin_family = AF_INET;
    self.sin_addr = lo;
    // A time-to-live of 0 keeps the datagram on this host.
    unsigned char ttl = 0;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self) == 0 &&
              ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo) == 0 &&
              ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(2989);
    inet_pton(AF_INET, "224.0.1.55", &group.sin_addr);
    Bytes q = rawQuery.empty() ? BuildQuery(text) : rawQuery;
    ok = ok && ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&group), sizeof group) ==
                   ssize_t(q.size());
    long long end = NowMs() + waitMs;
    while (ok) {
        // Worked out anew each round against one fixed end, so a steady flow of answers cannot
        // stretch the wait beyond waitMs.
        long long left = end - NowMs();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0)
            break;
        Bytes buf(2000);
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0)
            break;
        buf.resize(std::size_t(n));
        answers->push_back(buf);
    }
    ::close(fd);
    return ok;
}

bool InPrivateNetworkNamespace()
{
    const char *e = std::getenv("JEX_TEST_PRIVATE_NETNS");
    return e != nullptr && std::strcmp(e, "1") == 0;
}

// Each pair is an offset and a 16-bit value, written after the fixed bytes. Offsets are not
// checked and must not exceed 16, as the header has 18 bytes.
Bytes MgmtRequestHeader(std::uint8_t subCode, std::initializer_list<std::pair<std::size_t, std::uint16_t>> fields)
{
    Bytes h(18, 0);
    h[0] = 66;
    h[3] = subCode;
    for (const auto &f : fields)
        plat::PutU16(h.data() + f.first, f.second);
    return h;
}

// Reading past the end gives 0, so a short answer looks the same as a field holding zero.
std::uint16_t GetU16At(const Bytes &b, std::size_t off) { return off + 2 <= b.size() ? plat::GetU16(b.data() + off) : 0; }
std::uint32_t GetU32At(const Bytes &b, std::size_t off) { return off + 4 <= b.size() ? plat::GetU32(b.data() + off) : 0; }

int CountLoggedErrors(const std::string &logs, long code)
{
    std::ifstream in(logs + "/jex_err.dbf", std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A log that does not exist reads as empty and counts as no errors.
    if (b.size() < 12)
        return 0;
    // In the dBASE header, the record count is at byte 4, the header length at 8 and the record
    // length at 10.
    std::uint32_t count = plat::GetU32(b.data() + 4);
    std::uint16_t hdr = plat::GetU16(b.data() + 8);
    std::uint16_t rec = plat::GetU16(b.data() + 10);
    int n = 0;
    // The header's count may exceed what the file holds, so counting stops at the last complete
    // record.
    for (std::uint32_t i = 0; i < count && hdr + std::size_t(i + 1) * rec <= b.size(); ++i) {
        // The code is ten characters of text, 35 bytes into the record. strtol skips leading
        // blanks and reads an all-blank field as 0.
        std::string field(reinterpret_cast<const char *>(b.data()) + hdr + i * rec + 35, 10);
        if (std::strtol(field.c_str(), nullptr, 10) == code)
            ++n;
    }
    return n;
}

} // namespace jextest
