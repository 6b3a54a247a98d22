// Discovery threads and name registration.
#include "SERVER/runtime/discovery.h"
#include "SERVER/client/error_codes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "SERVER/runtime/comm_udp.h"
#include "SERVER/runtime/config.h"
#include "SERVER/runtime/error_log.h"
#include "SERVER/runtime/service.h"
#include "platform/dynlib.h"
#include "platform/lasterror.h"
#include "platform/mailslot.h"
#include "platform/netreg.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"
#include "platform/thread.h"

namespace {

// Passed to SvcThreadException by both threads, since a catch-all handler has no code of its own
// to report.
constexpr std::uint32_t kUnhandledThreadException = 0xE06D7363;
// The loops look at the stop event this often while no query arrives.
constexpr std::uint32_t kPollMs = 250;

// The stop wakes both loops at once instead of after their next step: the
// multicast loop watches this pipe beside its socket, the mail-slot loop
// gets an empty message (CommWakeDiscoveryThreads).
int gaiMulticastWake[2] = {-1, -1};
// True only while the mail-slot loop runs; CommWakeDiscoveryThreads sends its message only then.
std::atomic<bool> gbMailSlotOpen{false};

// Names registered now (each with its service type), withdrawn in reverse.
struct REGISTERED_NAME {
    std::string strName;
    // Kept as a pointer, not copied, so the text must outlive the entry.
    const char *pszGuid;
    bool fService; // registered after its type was added
};
// Held by CommRegisterNames for its whole run; it guards the list and the flag below.
std::mutex gmtxNames;
std::vector<REGISTERED_NAME> gvRegistered;
std::uint32_t gulNamesRegistered = 0;

// Waits while the server state is set; false when the thread is to end.
bool PauseWhileStateSet()
{
    // A set state only pauses the thread, while a stop request ends it. Both are looked at once
    // per kPollMs, so a stop is seen within about 250 ms.
    while (gusServerState.load() != 0) {
        if (SvcStopRequested())
            return false;
        plat::Sleep(kPollMs);
    }
    return !SvcStopRequested();
}

void AnswerMailSlotQuery(const std::uint8_t *pucMessage, std::uint32_t ulLength)
{
    char szName[DISC_MAX_CLIENT_NAME + 1];
    // szName has one byte more than the longest accepted name, for the terminator that the parser
    // adds.
    INTERNAL_ERROR r = CommParseMailSlotQuery(pucMessage, ulLength, szName);
    if (r != 0) {
        LOG_ERROR(r, 0, r == ERR_BAD_COMPUTER_NAME ? "mail slot query name" : nullptr);
        return;
    }
    std::uint8_t aucAnswer[DISC_MAILSLOT_ANSWER_SIZE];
    CommBuildDiscoveryAnswer(aucAnswer, sizeof aucAnswer, gulServerAddressCount, gpaucServerAddresses);
    // The answer goes to the slot on the machine named in the query: for "PC7" the path is \\PC7
    // followed by DISC_MAILSLOT_RESPONSE.
    std::string strTarget = std::string("\\\\") + szName + DISC_MAILSLOT_RESPONSE;
    plat::MailslotWriterHandle w = plat::OpenMailslot(strTarget);
    if (w == nullptr) {
        LOG_ERROR(plat::GetLastError(), 0, strTarget.c_str());
        LOG_ERROR(ERR_MAILSLOT_CREATE, 0, strTarget.c_str());
        return;
    }
    std::uint32_t ulDone = 0;
    // A short write counts as a failure, as the client expects one whole fixed-size answer. The
    // writer is closed below in either case.
    if (!plat::WriteMailslot(w, aucAnswer, sizeof aucAnswer, &ulDone) || ulDone != sizeof aucAnswer) {
        LOG_ERROR(plat::GetLastError(), 0, strTarget.c_str());
        LOG_ERROR(ERR_MAILSLOT_WRITE, 0, strTarget.c_str());
    }
    if (!plat::CloseMailslotWriter(w)) {
        LOG_ERROR(plat::GetLastError(), 0, strTarget.c_str());
        LOG_ERROR(ERR_MAILSLOT_CLOSE, 0, strTarget.c_str());
    }
}

void MailSlotLoop(plat::MailslotHandle hSlot)
{
    std::uint8_t aucMessage[DISC_MAX_QUERY];
    for (;;) {
        if (!PauseWhileStateSet())
            return;
        std::uint32_t ulRead = 0;
        const bool fRead = plat::ReadMailslot(hSlot, aucMessage, sizeof aucMessage, &ulRead);
        // Must come before the result is looked at: the wake-up message is empty and would
        // otherwise be logged as a query of the wrong type.
        if (SvcStopRequested())
            return;
        if (!fRead) {
            plat::ErrorCode err = plat::GetLastError();
            // The normal case while no query arrives: the read gives up after kPollMs and the loop
            // looks at the stop again.
            if (err == plat::kErrMailslotTimeout)
                continue;
            LOG_ERROR(err, 0, DISC_MAILSLOT_REQUEST);
            LOG_ERROR(ERR_MAILSLOT_READ, 0, DISC_MAILSLOT_REQUEST);
            plat::Sleep(kPollMs); // never spin on a failing read
            continue;
        }
        // Checked again because the state may have been set while the read was waiting.
        if (gusServerState.load() != 0)
            continue; // not answered while stopping
        AnswerMailSlotQuery(aucMessage, ulRead);
    }
}

// The multicast socket: joined to the group on the LAN address's interface
// when LAN_IP_ADDRESS names one (a server kept to one address answers only
// there), else on any interface. -1 when IP is missing or a step failed
// (logged).
int OpenMulticastSocket(bool *pfFatal)
{
    *pfFatal = false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        if (err == EPROTONOSUPPORT || err == EAFNOSUPPORT)
            return -1; // no IP: nothing to answer on
        // Only this failure sets pfFatal. A failed bind or group join further down is logged and
        // returns -1 with the flag still false, so the caller does not treat it as a fatal
        // start-up error.
        LOG_ERROR(plat::WsaErrorFromErrno(err), 0, "multicast socket");
        *pfFatal = true;
        return -1;
    }
    int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(DISC_MULTICAST_PORT);
    // Bound to any address even when a LAN address is set; the group membership decides on which
    // interface queries are received.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq m{};
    inet_pton(AF_INET, DISC_MULTICAST_GROUP, &m.imr_multiaddr);
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    if (gstConfigParams.acLanAddress[0] != '\0') {
        in_addr lan{};
        // Text that is not a dotted address leaves the interface at "any".
        if (inet_pton(AF_INET, gstConfigParams.acLanAddress, &lan) == 1)
            m.imr_interface = lan;
    }
    // The chain stops at the first failing call, so errno below belongs to that call. SO_REUSEADDR
    // has to be set before bind to have an effect on it.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        LOG_ERROR(plat::WsaErrorFromErrno(errno), 0, "multicast socket");
        LOG_ERROR(ERR_SOCKET, 0, "multicast socket");
        ::close(fd);
        return -1;
    }
    return fd;
}

void MulticastLoop(int fd, const char *pszComputer, const char *pszCluster)
{
    // The extra byte takes the NUL added after receipt; recvfrom is given only DISC_MAX_QUERY, so
    // index n fits.
    std::uint8_t aucQuery[DISC_MAX_QUERY + 1];
    for (;;) {
        if (!PauseWhileStateSet())
            return;
        pollfd p[2] = {{fd, POLLIN, 0}, {gaiMulticastWake[0], POLLIN, 0}};
        // Without a wake pipe only the socket is watched, and the timeout alone bounds how late a
        // stop is seen.
        int r = ::poll(p, gaiMulticastWake[0] >= 0 ? 2 : 1, int(kPollMs));
        // A wake byte makes poll return with nothing on the socket, and the loop goes back to the
        // stop check. The byte is never read, so the pipe stays readable: the stop has to be
        // requested before the wake is sent.
        if (r <= 0 || (p[0].revents & POLLIN) == 0)
            continue;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        // MSG_DONTWAIT because a datagram that poll announced can still be dropped before it is
        // read; a blocking call would then hold the thread past a stop.
        ssize_t n = ::recvfrom(fd, aucQuery, DISC_MAX_QUERY, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                               &fromLen);
        if (n < 0) {
            int err = errno;
            // Passing conditions, neither counted nor logged as receive errors.
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNRESET)
                continue;
            gaulCommCounters[CNT_RECEIVE_ERRORS].fetch_add(1);
            LOG_ERROR(plat::WsaErrorFromErrno(err), 0, "multicast receive");
            continue;
        }
        // An empty datagram has no type byte to look at.
        if (n == 0)
            continue;
        if (gusServerState.load() != 0)
            continue;
        aucQuery[n] = 0; // the text ends inside what arrived
        if (aucQuery[0] != DISC_QUERY_TYPE) {
            LOG_ERROR(ERR_BAD_PACKET_TYPE, 0, "multicast query");
            continue;
        }
        const char *pszText = reinterpret_cast<const char *>(aucQuery + 1);
        // A query meant for another server gets no reply and no log entry, as every server in the
        // group receives it.
        if (!CommMulticastSelects(pszText, pszComputer, pszCluster, gulServerAddressCount, gpaucServerAddresses))
            continue;
        std::uint8_t aucAnswer[DISC_MULTICAST_ANSWER_SIZE];
        CommBuildDiscoveryAnswer(aucAnswer, sizeof aucAnswer, gulServerAddressCount, gpaucServerAddresses);
        // Sent from the same socket straight to the sender's address and port, not to the group.
        if (::sendto(fd, aucAnswer, sizeof aucAnswer, 0, reinterpret_cast<sockaddr *>(&from), fromLen) !=
            ssize_t(sizeof aucAnswer)) {
            gaulCommCounters[CNT_SEND_ERRORS].fetch_add(1);
            LOG_ERROR(plat::WsaErrorFromErrno(errno), 0, "multicast answer");
            LOG_ERROR(ERR_SOCKET, 0, "multicast answer");
        }
    }
}

// The names of the table: the discovery name, and "JEX_" + the FPNW
// computer name when that key exists.
std::vector<REGISTERED_NAME> NamesToRegister()
{
    std::vector<REGISTERED_NAME> v;
    // The bounded length keeps the copy inside the array even if the name fills it without a NUL.
    if (gacDiscoveryName[0] != '\0')
        v.push_back({std::string(gacDiscoveryName, strnlen(gacDiscoveryName, sizeof gacDiscoveryName)),
                     DISC_SERVER_TYPE_GUID, false});
    std::string strFpnw;
    // Cut to 50 characters, so with the four of the prefix the name has at most 54. The order of
    // this list is the order of registration.
    if (plat::RegReadString(DISC_FPNW_KEY, "ComputerName", &strFpnw))
        v.push_back({"JEX_" + strFpnw.substr(0, 50), DISC_FPNW_TYPE_GUID, false});
    return v;
}

} // namespace

// ---- pure parts ----------------------------------------------------------------

void CommBuildDiscoveryAnswer(std::uint8_t *pucOut, std::size_t cbAnswer, std::uint32_t ulCount,
                              const std::uint8_t (*paucAddresses)[DISC_ADDRESS_SIZE])
{
    // Clears the whole answer, so address slots that stay unused go out as zeros and not as
    // leftover stack bytes.
    std::memset(pucOut, 0, cbAnswer);
    if (cbAnswer < 2)
        return;
    if (paucAddresses == nullptr)
        ulCount = 0;
    pucOut[0] = DISC_QUERY_TYPE;
    std::uint32_t ulCopy = std::min<std::uint32_t>(ulCount, DISC_MAX_ADDRESSES);
    // The smallest of the three limits wins: given 5 addresses, an answer of 2 + 3 *
    // DISC_ADDRESS_SIZE bytes takes only three.
    ulCopy = std::min<std::uint32_t>(ulCopy, std::uint32_t((cbAnswer - 2) / DISC_ADDRESS_SIZE));
    // The count says how many addresses follow, so a client never reads
    // past the ten the answer holds.
    pucOut[1] = std::uint8_t(ulCopy);
    for (std::uint32_t i = 0; i < ulCopy; ++i)
        std::memcpy(pucOut + 2 + i * DISC_ADDRESS_SIZE, paucAddresses[i], DISC_ADDRESS_SIZE);
}

INTERNAL_ERROR CommParseMailSlotQuery(const std::uint8_t *pucMessage, std::size_t cbMessage, char *pszName)
{
    // Set first, so the caller has an empty string on each error return. pszName needs
    // DISC_MAX_CLIENT_NAME + 1 bytes.
    pszName[0] = '\0';
    if (pucMessage == nullptr || cbMessage < 1 || pucMessage[0] != DISC_QUERY_TYPE)
        return ERR_BAD_PACKET_TYPE;
    const char *p = reinterpret_cast<const char *>(pucMessage + 1);
    // The search stops at the message's end. The type byte, "PC7" and a NUL make cbMessage 5 and n
    // 3, which passes; without the NUL cbMessage is 4, n equals cbMessage - 1, and the name is
    // refused.
    std::size_t n = strnlen(p, cbMessage - 1);
    // A name without its terminator inside the message is as bad as a long one.
    if (n > DISC_MAX_CLIENT_NAME || n == cbMessage - 1)
        return ERR_BAD_COMPUTER_NAME;
    std::memcpy(pszName, p, n);
    pszName[n] = '\0';
    return 0;
}

bool CommMulticastSelects(const char *pszText, const char *pszComputer, const char *pszCluster,
                          std::uint32_t ulCount, const std::uint8_t (*paucAddresses)[DISC_ADDRESS_SIZE])
{
    if (pszText == nullptr)
        return false;
    // Only the first character counts, so text that goes on after the asterisk selects this server
    // as well.
    if (pszText[0] == '*')
        return true;
    if (pszText[0] == '\0')
        return false;
    // An empty own name is skipped, which covers the cluster name below when there is no cluster.
    // Names are compared without regard to case.
    if (pszComputer != nullptr && pszComputer[0] != '\0' && strcasecmp(pszText, pszComputer) == 0)
        return true;
    if (pszCluster != nullptr && pszCluster[0] != '\0' && strcasecmp(pszText, pszCluster) == 0)
        return true;
    for (std::uint32_t i = 0; paucAddresses != nullptr && i < ulCount; ++i) {
        const std::uint8_t *a = paucAddresses[i];
        if (a[0] != 2 || a[1] != 0)
            continue; // family IP only (host order)
        char szDotted[16];
        std::snprintf(szDotted, sizeof szDotted, "%d.%d.%d.%d", a[4], a[5], a[6], a[7]);
        if (std::strcmp(pszText, szDotted) == 0)
            return true;
    }
    return false;
}

int CommGetClusterName(char *pszName, std::size_t cbName)
{
    if (pszName != nullptr && cbName != 0)
        pszName[0] = '\0';
    // The cluster service has no counterpart here: its library never loads,
    // which is the "no cluster" answer.
    plat::ModuleHandle h = plat::LoadLibrary("clusapi.dll");
    if (h == nullptr)
        return 0;
    // Even if the library did load, the result stays 0 with an empty name; the handle is only
    // given back.
    plat::FreeLibrary(h);
    return 0;
}

// ---- threads -----------------------------------------------------------------------

void CommMailSlotThread()
{
    plat::MailslotHandle hSlot =
        plat::CreateMailslot(DISC_MAILSLOT_REQUEST, DISC_MAX_QUERY, plat::kMailslotWaitForever);
    if (hSlot == nullptr) {
        LOG_ERROR(plat::GetLastError(), 0, DISC_MAILSLOT_REQUEST);
        LogFatalStartup(ERR_MAILSLOT_CREATE, __FILE__, __LINE__);
    }
    // Reads wait in short steps so that the loop sees the stop.
    plat::SetMailslotInfo(hSlot, kPollMs);
    if (SvcThreadStartHandshake()) {
        gbMailSlotOpen.store(hSlot != nullptr);
        try {
            MailSlotLoop(hSlot);
        } catch (...) {
            SvcThreadException(EVT_EXCEPTION_MAIL_SLOT, "mail slot", kUnhandledThreadException);
        }
    }
    // Cleared before the slot is closed, so a wake from here on skips the slot.
    gbMailSlotOpen.store(false);
    plat::CloseMailslot(hSlot);
}

void CommMulticastThread()
{
    char szComputer[50] = {};
    std::uint32_t ulSize = sizeof szComputer;
    bool fComputer = plat::GetComputerName(szComputer, &ulSize);
    if (!fComputer) {
        LOG_ERROR(plat::GetLastError(), 0, "computer name");
        LOG_ERROR(ERR_COMPUTER_NAME, 0, "computer name");
    }
    char szCluster[17] = {};
    // The buffer has 17 zeroed bytes and only 16 are offered, so the last one stays a NUL.
    CommGetClusterName(szCluster, 16);
    int fd = -1;
    // Without a computer name no socket is opened, and the thread ends after the handshake without
    // answering.
    if (fComputer) {
        bool fFatal = false;
        fd = OpenMulticastSocket(&fFatal);
        if (fFatal)
            LogFatalStartup(ERR_SOCKET, __FILE__, __LINE__);
    }
    // A missing pipe is not an error: the loop then finds the stop through its poll timeout.
    // O_NONBLOCK keeps the waking thread from hanging on a full pipe.
    if (fd >= 0 && ::pipe2(gaiMulticastWake, O_CLOEXEC | O_NONBLOCK) != 0)
        gaiMulticastWake[0] = gaiMulticastWake[1] = -1;
    // The handshake stands first in the condition so that it takes place even when there is no
    // socket.
    if (SvcThreadStartHandshake() && fd >= 0) {
        try {
            MulticastLoop(fd, szComputer, szCluster);
        } catch (...) {
            SvcThreadException(EVT_EXCEPTION_MULTICAST, "multicast", kUnhandledThreadException);
        }
    }
    if (fd >= 0)
        ::close(fd);
    // The pipe stays open until the process ends: a late wake writes into
    // it harmlessly instead of into a descriptor number reused meanwhile.
}

void CommWakeDiscoveryThreads()
{
    // Call this after the stop has been requested; a loop that is woken earlier finds nothing to
    // end for.
    if (gaiMulticastWake[1] >= 0) {
        const char c = 0;
        (void)!::write(gaiMulticastWake[1], &c, 1);
    }
    if (gbMailSlotOpen.load()) {
        // An empty message: the loop reads it and finds the stop.
        if (plat::MailslotWriterHandle w = plat::OpenMailslot(DISC_MAILSLOT_REQUEST)) {
            std::uint32_t ulDone = 0;
            (void)plat::WriteMailslot(w, "", 0, &ulDone);
            plat::CloseMailslotWriter(w);
        }
    }
}

// ---- name registration -----------------------------------------------------------------

INTERNAL_ERROR CommSetServiceType(std::uint32_t ulAdd, const char *pszName, const char *pszGuid)
{
    // Removal goes by name alone; the GUID matters only when adding.
    std::uint32_t e = ulAdd ? plat::NetRegAddServiceType(pszName, pszGuid, DISC_SAP_ID)
                            : plat::NetRegDeleteServiceType(pszName);
    if (e != 0) {
        // Logs the cause first and then the general error; the caller gets only ERR_ADVERTISE.
        LOG_ERROR(e, 0, pszName);
        LOG_ERROR(ERR_ADVERTISE, 0, pszName);
        return ERR_ADVERTISE;
    }
    return 0;
}

INTERNAL_ERROR CommRegisterService(std::uint32_t ulRegister, const char *pszName, const char *pszGuid)
{
    std::uint32_t e;
    if (ulRegister) {
        const SOCKET_INFO &s = gastSocketTable[0];
        // The address comes from the first socket table entry, cut to COMM_ADDRESS_SIZE. With no
        // open socket there the length is 0 and the name is registered without an address.
        std::uint32_t ulLen = s.hSocket >= 0 ? std::min<std::uint32_t>(s.ulAddressLength, COMM_ADDRESS_SIZE) : 0;
        e = plat::NetRegRegisterService(pszName, pszGuid, DISC_SERVICE_COMMENT, s.aucAddress, ulLen);
    } else {
        e = plat::NetRegDeregisterService(pszName);
    }
    if (e != 0) {
        LOG_ERROR(e, 0, pszName);
        LOG_ERROR(ERR_ADVERTISE, 0, pszName);
        return ERR_ADVERTISE;
    }
    return 0;
}

void CommRegisterNames(std::uint32_t ulRegister)
{
    std::lock_guard<std::mutex> g(gmtxNames);
    // Brings any non-zero argument to 1, so that a repeated call compares equal and does nothing.
    std::uint32_t ulWanted = ulRegister != 0 ? 1u : 0u;
    if (gulNamesRegistered == ulWanted)
        return;
    // Set before the work and kept even if a registration below fails. A further register call
    // then does nothing until the names have been withdrawn once.
    gulNamesRegistered = ulWanted;
    if (ulWanted) {
        for (const REGISTERED_NAME &n : NamesToRegister()) {
            if (CommSetServiceType(1, n.strName.c_str(), n.pszGuid) != 0)
                break;
            // Recorded between the two steps, so a type that was added is withdrawn even if its
            // service fails. If the second name's service fails, the list holds both names with
            // fService true and false, and withdrawal removes two types but one service.
            gvRegistered.push_back(n);
            if (CommRegisterService(1, n.strName.c_str(), n.pszGuid) != 0)
                break;
            gvRegistered.back().fService = true;
        }
        return;
    }
    for (const REGISTERED_NAME &n : gvRegistered) {
        // The service goes before its type, the mirror of how they were added.
        if (n.fService)
            CommRegisterService(0, n.strName.c_str(), n.pszGuid);
        CommSetServiceType(0, n.strName.c_str(), n.pszGuid);
    }
    // Emptied whatever the removals returned; a failed one is logged but not tried again.
    gvRegistered.clear();
}
