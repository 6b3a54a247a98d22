#include "SERVER/runtime/comm_udp.h"
#include "SERVER/client/error_codes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "SERVER/runtime/alloc.h"
#include "SERVER/runtime/crypt.h"
#include "SERVER/runtime/comm_send.h"
#include "SERVER/runtime/comm_tcp.h"
#include "SERVER/runtime/compress.h"
#include "SERVER/runtime/config.h"
#include "SERVER/runtime/error_log.h"
#include "SERVER/runtime/lock_ranks.h"
#include "SERVER/runtime/login.h"
#include "SERVER/runtime/request_queue.h"
#include "SERVER/runtime/server_tables.h"
#include "SERVER/runtime/service.h"
#include "platform/byteorder.h"
#include "platform/lasterror.h"
#include "platform/sync.h"
#include "platform/thread.h"

SOCKET_INFO gastSocketTable[COMM_MAX_SOCKETS];
std::uint8_t gucNumSockets = 0;
COMM_ENTRY *gpstCommTable = nullptr;
std::atomic<std::uint32_t> gaulCommCounters[COMM_COUNTER_COUNT];
std::uint16_t gusInternetPartial = 0;
std::uint16_t gusInternetPartialMax = 0;
std::uint32_t gulServerAddressCount = 0;
std::uint8_t (*gpaucServerAddresses)[COMM_ADDRESS_SIZE] = nullptr;

namespace {

std::uint16_t gusLanPort = 0;
std::uint8_t *gpucBufferBlock = nullptr;
int ghWakeRead = -1;
int ghWakeWrite = -1;
std::atomic<bool> gbStopReceive{false};

constexpr std::uint16_t kDefaultLanPort = 6262;

void Count(COMM_COUNTER e) { gaulCommCounters[e].fetch_add(1, std::memory_order_relaxed); }

void LogSocketError(int iErrno, INTERNAL_ERROR ulError)
{
    LOG_ERROR(plat::WsaErrorFromErrno(iErrno), 0, nullptr);
    if (ulError) LOG_ERROR(ulError, 0, nullptr);
}

std::uint32_t UserTableSize() { return gstConfigParams.ulUserTableSize; }

// Posts a receive-thread answer; a pool that is exhausted drops it (the
// client asks again) so that no packet flood can block this thread.
void PostControl(std::uint32_t ulUser, std::uint8_t ucMessage, std::uint16_t usArgument)
{
    SEND_NODE *pstNode = nullptr;
    if (!CommTryAllocSendNode(&pstNode)) {
        Count(CNT_RECEIVE_ERRORS);
        return;
    }
    CommPostMessage(pstNode, ucMessage, ulUser, nullptr, 0, usArgument);
}

} // namespace

// ---- checksums and parsing ---------------------------------------------------

std::uint16_t CommShortChecksum(const std::uint8_t *pucHeader, const std::uint8_t *pucData, std::size_t cbData)
{
    std::uint32_t ulSum = 0;
    for (std::size_t i = 0; i < HDR_S_CHECKSUM; ++i) ulSum += pucHeader[i];
    for (std::size_t i = 0; i < cbData; ++i) ulSum += pucData[i];
    return std::uint16_t(ulSum);
}

std::uint16_t CommLongChecksum(const std::uint8_t *pucHeader, const std::uint8_t *pucData, std::size_t cbData)
{
    std::uint64_t ullSum = 0;
    for (std::size_t i = 0; i < KW_COMM_HDR_SIZE; i += 2) ullSum += plat::GetU16(pucHeader + i);
    std::size_t i = 0;
    for (; i + 1 < cbData; i += 2) ullSum += plat::GetU16(pucData + i);
    if (i < cbData) ullSum += pucData[i];
    while (ullSum >> 16) ullSum = (ullSum & 0xFFFF) + (ullSum >> 16);
    return std::uint16_t(~ullSum);
}

void CommStoreChecksum(std::uint8_t *pucHeader, bool fLong, const std::uint8_t *pucData, std::size_t cbData)
{
    if (fLong) {
        plat::PutU16(pucHeader + HDR_L_CHECKSUM, 0);
        plat::PutU16(pucHeader + HDR_L_CHECKSUM, CommLongChecksum(pucHeader, pucData, cbData));
    } else {
        plat::PutU16(pucHeader + HDR_S_CHECKSUM, CommShortChecksum(pucHeader, pucData, cbData));
    }
}

bool CommChecksumMatches(const std::uint8_t *pucHeader, const std::uint8_t *pucData, std::size_t cbData)
{
    if (CommIsLongForm(pucHeader[HDR_TYPE]))
        return CommLongChecksum(pucHeader, pucData, cbData) == 0; // sum with the field included is 0xFFFF
    return CommShortChecksum(pucHeader, pucData, cbData) == plat::GetU16(pucHeader + HDR_S_CHECKSUM);
}

COMM_DROP CommCheckDatagram(const std::uint8_t *pucDatagram, std::size_t cbDatagram, COMM_PACKET *pstPacket)
{
    if (cbDatagram < KW_COMM_HDR_SIZE) return COMM_DROP_TOO_SHORT;
    if (cbDatagram > MAX_PACKET_SIZE) return COMM_DROP_TOO_LONG;
    const std::uint8_t *h = pucDatagram;
    std::size_t cbData = cbDatagram - KW_COMM_HDR_SIZE;
    const std::uint8_t *pucData = cbData ? h + KW_COMM_HDR_SIZE : nullptr;
    if (!CommChecksumMatches(h, h + KW_COMM_HDR_SIZE, cbData)) return COMM_DROP_CHECKSUM;

    COMM_PACKET p{};
    p.ucFlags = h[HDR_FLAGS];
    p.ucType = h[HDR_TYPE];
    p.usSequence = plat::GetU16(h + HDR_SEQUENCE);
    p.usUserID = plat::GetU16(h + HDR_USER_ID);
    p.fLong = CommIsLongForm(p.ucType);
    if (p.fLong) {
        p.ulTotalLength = plat::GetU32(h + HDR_L_TOTAL);
        p.ucFragment = h[HDR_L_FRAGMENT];
        p.ucInlineCount = h[HDR_L_INLINE_COUNT];
        p.pucInline = h + HDR_L_INLINE;
    } else {
        p.ulTotalLength = plat::GetU16(h + HDR_S_TOTAL);
        p.usSecondLength = plat::GetU16(h + HDR_S_SECOND);
        p.ucFragment = h[HDR_S_FRAGMENT];
        p.ucInlineCount = h[HDR_S_INLINE_COUNT];
        p.pucInline = h + HDR_S_INLINE;
    }
    p.pucData = pucData;
    p.ulDataLength = std::uint32_t(cbData);
    // Both bytes index fixed arrays further on: refuse them here.
    if (p.ucInlineCount > COMM_MAX_INLINE) return COMM_DROP_INLINE_COUNT;
    if (p.ucFragment >= COMM_MAX_WINDOW) return COMM_DROP_FRAGMENT;
    *pstPacket = p;
    return COMM_DROP_NONE;
}

// ---- tables --------------------------------------------------------------------

void CommInitCommTable(COMM_ENTRY *pstTable, std::uint32_t ulCount, std::uint16_t usWindowSize)
{
    std::memset(static_cast<void *>(pstTable), 0, sizeof(COMM_ENTRY) * ulCount);
    for (std::uint32_t i = 0; i < ulCount; ++i) {
        pstTable[i].hStreamSocket = -1;
        pstTable[i].usWindowSize = usWindowSize;
        pstTable[i].usFragmentSize = COMM_DEFAULT_FRAGMENT;
        pstTable[i].ucHeaderForm = 1;
    }
}

void CommLinkUserBuffers(std::uint8_t *pucBlock, std::uint32_t ulCount, std::uint32_t ulSize)
{
    if (gpstUserTable == nullptr) return;
    for (std::uint32_t i = 0; i < ulCount; ++i) {
        USER_ENTRY &u = gpstUserTable[i];
        u.pucDefaultBuffer = pucBlock + std::size_t(i) * ulSize;
        u.pucDataBuffer = u.pucDefaultBuffer;
        u.ulDataBufferSize = ulSize;
    }
}

void CommFreeCommTables()
{
    if (gpstUserTable != nullptr && gpstCommTable != nullptr) {
        // Give back buffers that grew beyond the default one.
        for (std::uint32_t i = 0; i < UserTableSize() && i < gulUserTableEntries; ++i) {
            USER_ENTRY &u = gpstUserTable[i];
            if (u.pucDataBuffer != nullptr && u.pucDataBuffer != u.pucDefaultBuffer) MemFree(u.pucDataBuffer);
            CompressSwitchOff(i);
            // A session still enciphered when the server stops keeps its
            // keystream state here alone.
            delete static_cast<RC4_STATE *>(gpstCommTable[i].pvCipherState);
            gpstCommTable[i].pvCipherState = nullptr;
            u.pucDataBuffer = nullptr;
            u.pucDefaultBuffer = nullptr;
            u.ulDataBufferSize = 0;
        }
    }
    CommStreamCloseAll();
    // The workers' compression work buffers go with the connections' buffers.
    for (std::uint32_t i = 0; gpstThreadTable != nullptr && i < gulThreadTableEntries; ++i) {
        MemFree(gpstThreadTable[i].pucCompressBuffer);
        gpstThreadTable[i].pucCompressBuffer = nullptr;
        gpstThreadTable[i].ulCompressBufferSize = 0;
    }
    MemFree(gstWatchDogThreadEntry.pucCompressBuffer);
    gstWatchDogThreadEntry.pucCompressBuffer = nullptr;
    gstWatchDogThreadEntry.ulCompressBufferSize = 0;
    MemFree(gpaucServerAddresses);
    gpaucServerAddresses = nullptr;
    gulServerAddressCount = 0;
    MemFree(gpucBufferBlock);
    gpucBufferBlock = nullptr;
    MemFree(gpstCommTable);
    gpstCommTable = nullptr;
    for (std::size_t i = 0; i < COMM_MAX_SOCKETS; ++i) {
        if (gastSocketTable[i].hSocket >= 0) ::close(gastSocketTable[i].hSocket);
        gastSocketTable[i].hSocket = -1;
    }
    gucNumSockets = 0;
    if (ghWakeRead >= 0) ::close(ghWakeRead);
    if (ghWakeWrite >= 0) ::close(ghWakeWrite);
    ghWakeRead = ghWakeWrite = -1;
}

INTERNAL_ERROR CommCheckSender(std::uint32_t ulUserID, const std::uint8_t *pucAddress)
{
    if (gpstCommTable == nullptr || ulUserID >= UserTableSize()) return ERR_NOT_LOGGED_IN;
    const std::uint8_t *pucClient = gpstCommTable[ulUserID].aucClientAddress;
    // IP: family, port and address (8 bytes); IPX: family, network, node, socket.
    std::size_t n = plat::GetU16(pucAddress) == 6 ? 14 : 8;
    return std::memcmp(pucClient, pucAddress, n) == 0 ? 0 : ERR_NOT_LOGGED_IN;
}

void CommDecipherRequest(std::uint32_t ulConnection, std::uint8_t *pucBytes, std::size_t n)
{
    if (gpstCommTable == nullptr || gpstUserTable == nullptr || ulConnection >= UserTableSize() || n == 0) return;
    const USER_ENTRY &u = gpstUserTable[ulConnection];
    COMM_ENTRY &e = gpstCommTable[ulConnection];
    if (!u.ucEncryptionRequested || e.usCipherMode != 2 || e.pvCipherState == nullptr ||
        e.ucState == COMM_STATE_CLOSED)
        return;
    CryptRc4Xor(pucBytes, pucBytes, static_cast<RC4_STATE *>(e.pvCipherState), n);
}

std::uint16_t CommLanPort() { return gusLanPort; }

bool CommClaimInternetPartial()
{
    plat::CsGuard gc(gcsConnections);
    if (gusInternetPartial >= gusInternetPartialMax) return false;
    ++gusInternetPartial;
    return true;
}

void CommReleaseInternetPartial(std::uint32_t ulSlot)
{
    plat::CsGuard gc(gcsConnections);
    if (gusInternetPartial == 0)
        LOG_ERROR(ERR_NEGATIVE_COUNT, ulSlot, nullptr);
    else
        --gusInternetPartial;
}

// ---- sockets -------------------------------------------------------------------

INTERNAL_ERROR CommOpenSocket(int iFamily, bool fInternet, int iType)
{
    if (gucNumSockets >= COMM_MAX_SOCKETS) {
        LOG_ERROR(ERR_BAD_STRUCTURE_SIZE, 0, nullptr);
        return ERR_BAD_STRUCTURE_SIZE;
    }
    SOCKET_INFO &e = gastSocketTable[gucNumSockets];
    if (iFamily != 2) {
        // No IPX on this system: a missing protocol is quiet.
        int s = ::socket(AF_IPX, iType, 0);
        if (s >= 0) ::close(s);
        return ERR_SOCKET;
    }
    int s = ::socket(AF_INET, iType | SOCK_CLOEXEC, 0);
    if (s < 0) {
        int err = errno;
        if (err != EPROTONOSUPPORT && err != EAFNOSUPPORT) LogSocketError(err, 0);
        return ERR_SOCKET;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    const char *pszAddress = fInternet ? gstConfigParams.acInternetAddress : gstConfigParams.acLanAddress;
    bool fAddressSet = pszAddress[0] != '\0';
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fAddressSet && ::inet_pton(AF_INET, pszAddress, &a.sin_addr) != 1) {
        ::close(s);
        SvcMessageBox("Kestralon Database Server Configuration registry key error:  Invalid data value. "
                      "LAN_IP_ADDRESS or INTERNET_IP_ADDRESS contains an invalid address.  Kestralon Database "
                      "Server will not be started.");
        LogFatalStartup(ERR_BAD_CONFIGURATION, __FILE__, __LINE__);
    }
    std::uint16_t usPort = fInternet ? gstConfigParams.usInternetPort : gstConfigParams.usReceivePort;
    bool fDefaultPort = !fInternet && usPort == 0;
    if (fDefaultPort) usPort = kDefaultLanPort;
    if (iType == SOCK_STREAM) {
        int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    a.sin_port = htons(usPort);
    if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        int err = errno;
        bool fBound = false;
        if (fDefaultPort && iType == SOCK_DGRAM) {
            a.sin_port = 0;
            fBound = ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            if (!fBound) err = errno;
        }
        if (!fBound) {
            ::close(s);
            if (err == EADDRNOTAVAIL && fAddressSet) {
                SvcMessageBox("Kestralon Database Server Configuration registry key error:  Invalid data value. "
                              "LAN_IP_ADDRESS or INTERNET_IP_ADDRESS contains an invalid address.  Kestralon "
                              "Database Server will not be started.");
                LogFatalStartup(ERR_BAD_CONFIGURATION, __FILE__, __LINE__);
            }
            LogSocketError(err, ERR_SOCKET);
            return ERR_SOCKET;
        }
    }
    int iBuf = 65536;
    socklen_t len = sizeof a;
    if (::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &iBuf, sizeof iBuf) != 0 ||
        ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &iBuf, sizeof iBuf) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        (iType == SOCK_STREAM && ::listen(s, 5) != 0)) {
        int err = errno;
        ::close(s);
        LogSocketError(err, ERR_SOCKET);
        return ERR_SOCKET;
    }
    // Reads never block the thread: poll says when a datagram is there.
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
    e.hSocket = s;
    static_assert(sizeof(sockaddr_in) == COMM_ADDRESS_SIZE, "IP socket address is 16 bytes");
    std::memcpy(e.aucAddress, &a, COMM_ADDRESS_SIZE);
    e.ulAddressLength = len;
    e.iType = iType;
    e.fInternet = fInternet;
    return 0;
}

namespace {

// Server address list: every IPv4 address of the host name with the UDP LAN
// port as bound.
void BuildAddressList()
{
    char szHost[256] = {};
    if (::gethostname(szHost, sizeof szHost - 1) != 0) LogFatalStartup(ERR_SOCKET, __FILE__, __LINE__);
    std::vector<std::uint32_t> addrs;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    if (::getaddrinfo(szHost, nullptr, &hints, &res) != 0) {
        LOG_ERROR(ERR_IP_ADAPTERS, 0, szHost);
    } else {
        for (addrinfo *p = res; p; p = p->ai_next) {
            std::uint32_t ulAddr;
            std::memcpy(&ulAddr, &reinterpret_cast<sockaddr_in *>(p->ai_addr)->sin_addr, 4);
            if (std::find(addrs.begin(), addrs.end(), ulAddr) == addrs.end()) addrs.push_back(ulAddr);
        }
        ::freeaddrinfo(res);
    }
    if (addrs.empty()) LogFatalStartup(ERR_NETWORK_ADAPTERS, __FILE__, __LINE__);
    gpaucServerAddresses =
        static_cast<std::uint8_t(*)[COMM_ADDRESS_SIZE]>(MEM_ALLOC(addrs.size() * COMM_ADDRESS_SIZE));
    if (gpaucServerAddresses == nullptr) LogFatalStartup(ERR_NO_MEMORY, __FILE__, __LINE__);
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(gusLanPort);
        std::memcpy(&a.sin_addr, &addrs[i], 4);
        std::memcpy(gpaucServerAddresses[i], &a, COMM_ADDRESS_SIZE);
    }
    gulServerAddressCount = std::uint32_t(addrs.size());
}

void OpenWorkerWatch();

void CommStartup()
{
    std::srand(unsigned(std::time(nullptr)));
    std::uint32_t n = UserTableSize();
    std::uint32_t ulBuf = gstConfigParams.ulUserBufferSize;
    gpstCommTable = static_cast<COMM_ENTRY *>(MEM_ALLOC(std::size_t(n) * sizeof(COMM_ENTRY)));
    gpucBufferBlock = static_cast<std::uint8_t *>(MEM_ALLOC(std::size_t(n) * ulBuf));
    if (gpstCommTable == nullptr || gpucBufferBlock == nullptr) LogFatalStartup(ERR_NO_MEMORY, __FILE__, __LINE__);
    CommInitCommTable(gpstCommTable, n, gstConfigParams.usPackets);
    std::memset(gpucBufferBlock, 0, std::size_t(n) * ulBuf);
    CommLinkUserBuffers(gpucBufferBlock, std::min(n, gulUserTableEntries), ulBuf);
    for (auto &e : gastSocketTable) e = SOCKET_INFO{-1, {}, 0, 0, false};
    gucNumSockets = 0;
    if (gusInternetPartialMax == 0) gusInternetPartialMax = std::uint16_t(std::min<std::uint32_t>(n - 1, 0xFFFF));

    if (CommOpenSocket(6, false, SOCK_DGRAM) == 0) ++gucNumSockets;
    if (CommOpenSocket(2, false, SOCK_DGRAM) == 0) {
        gusLanPort = ntohs(reinterpret_cast<const sockaddr_in *>(gastSocketTable[gucNumSockets].aucAddress)->sin_port);
        // The port the UDP LAN socket was bound to becomes the LAN port.
        sockaddr_in a;
        std::memcpy(&a, gastSocketTable[gucNumSockets].aucAddress, sizeof a);
        gusLanPort = ntohs(a.sin_port);
        ++gucNumSockets;
        gstConfigParams.usReceivePort = gusLanPort;
    }
    if (gstConfigParams.usInternetPort != 0) {
        if (CommOpenSocket(2, true, SOCK_DGRAM) == 0)
            ++gucNumSockets;
        else
            gstConfigParams.ucInternetEnabled = 0;
    }
    // The TCP internet listener, then the TCP LAN listener at the LAN port.
    CommStreamOpenListeners();
    if (gucNumSockets == 0) LogFatalStartup(ERR_NO_SOCKETS, __FILE__, __LINE__);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) == 0) {
        ghWakeRead = fds[0];
        ghWakeWrite = fds[1];
    } else {
        LogSocketError(errno, ERR_SOCKET);
    }
    BuildAddressList();
    OpenWorkerWatch();
}

// Datagrams taken from a ready socket with one system call; a full batch
// is followed by another before the thread waits again.
constexpr unsigned kReceiveBatch = 16;

struct RECEIVE_BATCH {
    RCB astRCB[kReceiveBatch];
    sockaddr_in astFrom[kReceiveBatch];
    iovec astIov[kReceiveBatch];
    mmsghdr astMsg[kReceiveBatch];
};

// Checks one datagram read into the descriptor: true when it is there for
// the dispatch.
bool TakeDatagram(std::uint8_t ucSocket, RCB *pstRCB, std::size_t n, const sockaddr_in &from, socklen_t namelen)
{
    SOCKET_INFO &e = gastSocketTable[ucSocket];
    if (n > MAX_PACKET_SIZE) {
        Count(CNT_RECEIVE_ERRORS);
        LOG_ERROR(plat::kWsaEMsgSize, 0, nullptr);
        return false;
    }
    if (n == 8 && std::memcmp(pstRCB->aucBuffer, "JEX ECHO", 8) == 0) {
        ::sendto(e.hSocket, pstRCB->aucBuffer, 8, 0, reinterpret_cast<const sockaddr *>(&from), namelen);
        return false;
    }
    if (n < KW_COMM_HDR_SIZE) {
        Count(CNT_BAD_LENGTH);
        return false;
    }
    std::memset(pstRCB->aucAddress, 0, sizeof pstRCB->aucAddress);
    std::memcpy(pstRCB->aucAddress, &from, std::min<std::size_t>(namelen, COMM_ADDRESS_SIZE));
    pstRCB->ulAddressLength = namelen;
    pstRCB->ucSocketInfoElem = ucSocket;
    pstRCB->fInternet = e.fInternet;
    pstRCB->fragList[0] = {pstRCB->aucBuffer, std::uint32_t(KW_COMM_HDR_SIZE)};
    pstRCB->fragList[1] = {pstRCB->aucBuffer + KW_COMM_HDR_SIZE, std::uint32_t(n - KW_COMM_HDR_SIZE)};
    pstRCB->ucNumBuffers = n > KW_COMM_HDR_SIZE ? 2 : 1;
    return true;
}

// True for a request fragment that does not end its window: the rest of
// the window is on its way.
bool MidWindow(const RCB &r, std::size_t n)
{
    const std::uint8_t t = r.aucBuffer[HDR_TYPE];
    return n >= KW_COMM_HDR_SIZE && t >= PKT_DATA_SHORT && t <= PKT_DATA_LONG_Z &&
           !(r.aucBuffer[HDR_FLAGS] & (COMM_FLAG_LAST | COMM_FLAG_WINDOW_END));
}

// Reads and dispatches the datagrams waiting on a ready socket, a batch at
// a time, in the order they came, until it is empty.
void ServeDatagramSocket(std::uint8_t ucSocket, RECEIVE_BATCH *b)
{
    SOCKET_INFO &e = gastSocketTable[ucSocket];
    for (;;) {
        for (unsigned k = 0; k < kReceiveBatch; ++k) {
            b->astIov[k] = {b->astRCB[k].aucBuffer, sizeof b->astRCB[k].aucBuffer};
            b->astMsg[k] = mmsghdr{};
            b->astMsg[k].msg_hdr.msg_name = &b->astFrom[k];
            b->astMsg[k].msg_hdr.msg_namelen = sizeof b->astFrom[k];
            b->astMsg[k].msg_hdr.msg_iov = &b->astIov[k];
            b->astMsg[k].msg_hdr.msg_iovlen = 1;
        }
        // MSG_TRUNC returns the real length, so an oversized datagram is seen.
        int r = ::recvmmsg(e.hSocket, b->astMsg, kReceiveBatch, MSG_TRUNC | MSG_DONTWAIT, nullptr);
        if (r < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;
            Count(CNT_RECEIVE_ERRORS);
            LogSocketError(err, 0);
            return;
        }
        for (int k = 0; k < r; ++k) {
            if (TakeDatagram(ucSocket, &b->astRCB[k], b->astMsg[k].msg_len, b->astFrom[k],
                             b->astMsg[k].msg_hdr.msg_namelen))
                CommHandleDatagram(&b->astRCB[k]);
        }
        if (unsigned(r) < kReceiveBatch) return;
    }
}

// ---- reading by idle workers -----------------------------------------------------

// One per socket: whoever reads the socket holds its lock, and reads a
// batch into the socket's own descriptors. The sockets never nest, so they
// share one rank.
struct DATAGRAM_READER {
    plat::CriticalSection cs;
    RECEIVE_BATCH stBatch;
    DATAGRAM_READER() { cs.SetRank(LOCK_RANK_DATAGRAM_RECEIVE, "datagram socket reader"); }
};
DATAGRAM_READER gastDatagramReaders[COMM_MAX_SOCKETS];

// The connection a datagram read whole is handled for under its slot lock;
// 0 for connects, disconnects and what names no connection: those are
// handled under the socket's reader lock alone (the disconnect takes the slot's
// lock itself).
std::uint32_t DatagramSlot(const RCB &r, std::size_t n)
{
    if (n < KW_COMM_HDR_SIZE || n > MAX_PACKET_SIZE) return 0;
    const std::uint8_t t = r.aucBuffer[HDR_TYPE];
    if ((t >= PKT_CONNECT_18 && t <= PKT_CONNECT_21) || t == PKT_DISCONNECT) return 0;
    const std::uint32_t c = plat::GetU16(r.aucBuffer + HDR_USER_ID);
    if (c == 0 || c >= UserTableSize() || c >= gulUserTableEntries) return 0;
    return c;
}

// A worker woken for one datagram reads it into its own descriptor under
// the socket's reader lock and, when it is a connection's, enters that
// connection's lock before it leaves the reader lock: the next reader goes
// on while this one handles, and one connection's datagrams are still
// handled in the order they came. A fragment that starts a window is
// handled under the reader lock, and the rest of the window read after it
// as the receive thread reads. Returns whether the reader lock is still
// held; *pfRead says whether a datagram was there.
bool ServeOneDatagram(std::uint8_t ucSocket, bool *pfRead = nullptr)
{
    thread_local RCB tstRCB;
    RCB &r = tstRCB;
    sockaddr_in from{};
    iovec iov{r.aucBuffer, sizeof r.aucBuffer};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    // MSG_TRUNC returns the real length, so an oversized datagram is seen.
    const ssize_t n = ::recvmsg(gastSocketTable[ucSocket].hSocket, &m, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) {
        const int err = errno;
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
            Count(CNT_RECEIVE_ERRORS);
            LogSocketError(err, 0);
        }
        return true;
    }
    if (pfRead) *pfRead = true;
    const std::size_t cb = std::size_t(n);
    const bool fMidWindow = MidWindow(r, cb);
    if (!TakeDatagram(ucSocket, &r, cb, from, m.msg_namelen)) return true;
    const std::uint32_t c = fMidWindow ? 0 : DatagramSlot(r, cb);
    if (c == 0) {
        CommHandleDatagram(&r);
        if (fMidWindow) ServeDatagramSocket(ucSocket, &gastDatagramReaders[ucSocket].stBatch);
        return true;
    }
    plat::CsGuard slot(CommSlotLock(c));
    gastDatagramReaders[ucSocket].cs.Leave();
    CommHandleDatagram(&r);
    return false;
}

bool IsDatagramSocket(std::uint8_t i)
{
    return gastSocketTable[i].hSocket >= 0 && gastSocketTable[i].iType == SOCK_DGRAM;
}

// Adds every datagram socket to the epoll descriptor, each with the bit that
// names it; exclusive, so that one datagram wakes one waiter. fEdge reports
// a socket once per arrival instead of while it holds datagrams (a worker
// woken for a datagram another one reads then sleeps again at once). True
// when one was added.
bool WatchDatagramSockets(int hEpoll, bool fEdge)
{
    bool fAny = false;
    for (std::uint8_t i = 0; i < gucNumSockets && i < COMM_MAX_SOCKETS; ++i) {
        if (!IsDatagramSocket(i)) continue;
        const int s = gastSocketTable[i].hSocket;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE | (fEdge ? EPOLLET : 0u);
        ev.data.u32 = COMM_IDLE_DATAGRAMS << i;
        if (::epoll_ctl(hEpoll, EPOLL_CTL_ADD, s, &ev) != 0) {
            // Without exclusive wake-ups every waiter wakes: slower, still right.
            ev.events = EPOLLIN | (fEdge ? EPOLLET : 0u);
            if (::epoll_ctl(hEpoll, EPOLL_CTL_ADD, s, &ev) != 0) continue;
        }
        fAny = true;
    }
    return fAny;
}

// The watch of the idle workers: one epoll descriptor holding every datagram
// socket and the watcher's bell, registered on the sockets before the
// receive thread's own, so that a datagram wakes the worker sleeping in it
// and the receive thread only when none does. At most one worker sleeps in
// it (the watcher, gbWatching); the other idle workers sleep on their own
// wake-up alone, so that a datagram taken by a polling worker wakes nobody,
// and each socket has two registrations to walk, not one a worker.
int ghWatchEpoll = -1;
int ghWatchBell = -1;
std::atomic<bool> gbWatching{false};
// Workers polling the sockets, and the watcher: while there is one, the
// receive thread leaves the datagram sockets to them (a datagram one of them
// takes must not wake it as well); it looks again every few milliseconds.
std::atomic<std::uint32_t> gulWatching{0};
constexpr int kFallbackLookMs = 2;

// Opened by the receive thread at its start, before its start hand-shake
// (the workers open their waits after the go event). Kept until the next
// start (a worker may still be in its bounded wait when the receive thread
// ends).
void OpenWorkerWatch()
{
    if (ghWatchEpoll >= 0) ::close(ghWatchEpoll);
    if (ghWatchBell >= 0) ::close(ghWatchBell);
    gbWatching.store(false);
    ghWatchBell = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ghWatchEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (ghWatchEpoll < 0 || ghWatchBell < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = COMM_IDLE_RUNG;
    if (::epoll_ctl(ghWatchEpoll, EPOLL_CTL_ADD, ghWatchBell, &ev) != 0 || !WatchDatagramSockets(ghWatchEpoll, true)) {
        ::close(ghWatchEpoll);
        ghWatchEpoll = -1;
    }
}

// ---- reassembly ----------------------------------------------------------------

// True when every fragment up to the flagged end of the window is in.
bool WindowFull(std::uint16_t usBitmap, std::uint8_t ucFlaggedIndex)
{
    std::uint32_t ulWant = (1u << (ucFlaggedIndex + 1u)) - 1u;
    return (usBitmap & ulWant) == ulWant;
}

void CompleteRequest(std::uint32_t c, const COMM_PACKET &p)
{
    USER_ENTRY &u = gpstUserTable[c];
    COMM_ENTRY &e = gpstCommTable[c];
    (void)p;
    if (u.usPendingError == 0 && u.ulRemainingLength != 0) {
        // Its end came before all the bytes its first packet announced: the
        // worker must not read the buffer past what arrived.
        LOG_ERROR(ERR_BAD_DATA_SIZE, c, "message shorter than announced");
        u.usPendingError = std::uint16_t(ErrCode(ERR_BAD_DATA_SIZE));
        u.usReplyHeaderLength = 4;
        plat::PutU32(u.stRequestHeader.aucBytes, ErrServer(ErrCode(ERR_BAD_DATA_SIZE)));
    }
    // A request refused while it came in (pending error) carries no data.
    u.ulDataLength = u.usPendingError != 0 ? 0 : e.ulMessageTotal;
    e.ucState = COMM_STATE_QUEUED;
    ReqEnqueue(c);
}

// Looks at the window once its flagged end has been seen: asks for what is
// missing, acknowledges a full window, or completes the request.
void ExamineWindow(std::uint32_t c, const COMM_PACKET &p)
{
    COMM_ENTRY &e = gpstCommTable[c];
    e.ucState = COMM_STATE_WINDOW_DONE;
    if (!WindowFull(e.usFragmentBitmap, e.ucFlaggedIndex)) {
        e.ucWindowComplete = 0;
        PostControl(c, SEND_MSG_ASK_MISSING, std::uint16_t(~e.usFragmentBitmap));
        return;
    }
    e.ucWindowComplete = 1;
    if (e.ucLastFragFlags & COMM_FLAG_LAST)
        CompleteRequest(c, p);
    else
        PostControl(c, SEND_MSG_WINDOW_ACK, 0);
}

// Grows the buffer of the message being received so that ullEnd bytes fit,
// doubling but never beyond what the announced length needs. False when it
// cannot grow now: past the announced need (the fragment is refused), a
// message of this connection still being sent from the old buffer, or no
// memory (the client sends the fragment again).
bool GrowMessageBuffer(std::uint32_t c, std::uint64_t ullEnd)
{
    USER_ENTRY &u = gpstUserTable[c];
    const std::uint64_t ullFull = gpstCommTable[c].ulMessageBuffer;
    if (ullEnd > ullFull || u.ulDataBufferSize >= ullFull || CommSendsPending(c)) return false;
    std::uint64_t ullSize = std::min(ullFull, std::max<std::uint64_t>(ullEnd, 2ull * u.ulDataBufferSize));
    auto *pucNew = static_cast<std::uint8_t *>(MEM_ALLOC(std::size_t(ullSize)));
    if (pucNew == nullptr) return false;
    std::memcpy(pucNew, u.pucDataBuffer, u.ulDataBufferSize);
    if (u.pucDataBuffer != u.pucDefaultBuffer) MemFree(u.pucDataBuffer);
    u.pucDataBuffer = pucNew;
    u.ulDataBufferSize = std::uint32_t(ullSize);
    return true;
}

// False when the fragment is refused (the packet then has no effect at all).
bool StoreFragment(std::uint32_t c, const COMM_PACKET &p)
{
    USER_ENTRY &u = gpstUserTable[c];
    COMM_ENTRY &e = gpstCommTable[c];
    std::uint32_t ulIndex = p.ucFragment;
    if (ulIndex >= e.usWindowSize) {
        LOG_ERROR(ERR_BAD_DATA_SIZE, c, nullptr);
        return false;
    }
    std::uint32_t ulBase = u.ulDataLength;
    bool fHeader = ulIndex == 0 && ulBase == 0;
    if (fHeader && p.ucInlineCount > COMM_MAX_REQUEST_HEADER) {
        LOG_ERROR(ERR_BAD_DATA_SIZE, c, nullptr);
        return false;
    }
    std::uint16_t usBit = std::uint16_t(1u << ulIndex);
    if (e.usFragmentBitmap & usBit) return true; // duplicate: stored once
    std::uint64_t ullSize = e.usFragmentSize;
    std::uint64_t ullPlace;
    if (!p.fLong) {
        ullPlace = ulBase + ulIndex * ullSize;
    } else {
        ullPlace = ulBase + ulIndex * (ullSize + COMM_LONG_EXTRA);
        if (ulBase == 0 && ullPlace != 0) ullPlace -= COMM_LONG_EXTRA;
    }
    std::uint32_t ulRemaining = u.ulRemainingLength;
    std::uint32_t ulInline = 0;
    if (p.fLong && !(ulIndex == 0 && ulBase == 0)) {
        // Inline bytes are message data here.
        if (p.ucInlineCount > COMM_LONG_EXTRA) {
            LOG_ERROR(ERR_BAD_DATA_SIZE, c, nullptr);
            return false;
        }
        if (p.ucInlineCount > ulRemaining) {
            gaulCommCounters[CNT_BAD_LENGTH].fetch_add(1);
            return false;
        }
        ulInline = p.ucInlineCount;
    }
    if (p.ulDataLength > e.usFragmentSize) {
        LOG_ERROR(ERR_BAD_DATA_SIZE, c, nullptr);
        return false;
    }
    // A fragment carrying more than is left of the message does not belong to it.
    if (p.ulDataLength > ulRemaining - ulInline) {
        gaulCommCounters[CNT_BAD_LENGTH].fetch_add(1);
        return false;
    }
    std::uint32_t ulData = p.ulDataLength;
    if (ullPlace + ulInline + ulData > u.ulDataBufferSize && !GrowMessageBuffer(c, ullPlace + ulInline + ulData))
        return false;
    // Every byte lands inside the buffer or the fragment is refused whole.
    if (ullPlace + ulInline + ulData > u.ulDataBufferSize) {
        LOG_ERROR(ERR_BAD_DATA_POINTER, c, nullptr);
        return false;
    }
    if (fHeader) {
        // A shorter header must not leave bytes of the previous one behind.
        std::memset(u.stRequestHeader.aucBytes, 0, sizeof u.stRequestHeader.aucBytes);
        std::memcpy(u.stRequestHeader.aucBytes, p.pucInline, p.ucInlineCount);
        u.ulRequestHeaderLength = p.ucInlineCount;
    }
    std::uint8_t *pucDest = u.pucDataBuffer + ullPlace;
    if (ulInline && MemSafeMemcpy(pucDest, p.pucInline, ulInline, u.pucDataBuffer, u.ulDataBufferSize) != 0)
        return false;
    if (ulData &&
        MemSafeMemcpy(pucDest + ulInline, p.pucData, ulData, u.pucDataBuffer, u.ulDataBufferSize) != 0)
        return false;
    u.ulRemainingLength = ulRemaining - ulInline - ulData;
    e.usFragmentBitmap = std::uint16_t(e.usFragmentBitmap | usBit);
    return true;
}

// Lets a send of the connection that is still under way end first,
// waiting at most about 20 ms: such a send ends within microseconds unless
// its thread is held off the processor (a busy machine), and the client
// would otherwise wait a whole resend step; a longer queue of resends
// behind a busy send thread is not waited for.
void LetSendsFinish(std::uint32_t c)
{
    for (int i = 0; i < 300 && CommSendsPending(c); ++i) {
        if (i >= 100)
            ::usleep(100);
        else
            ::sched_yield();
    }
}

// Sizes the data buffer for a new request; false when the packet must wait
// (a reply is still being sent from the buffer that would be replaced).
bool PrepareBuffer(std::uint32_t c, const COMM_PACKET &p)
{
    USER_ENTRY &u = gpstUserTable[c];
    std::uint64_t ullNeed = p.fLong ? std::max<std::uint32_t>(p.ulTotalLength, 65536)
                                    : std::max<std::uint32_t>(p.ulTotalLength, p.usSecondLength);
    bool fShrink = p.fLong && u.ulDataBufferSize > 65537 && ullNeed == 65536;
    bool fGrow = u.ulDataBufferSize < ullNeed && ullNeed <= COMM_MAX_MESSAGE_LENGTH;
    if (fShrink || fGrow) {
        // The buffer moves: a send still in its system call must be done.
        LetSendsFinish(c);
        if (CommSendsPending(c)) return false;
    }
    u.usPendingError = 0;
    // Cleared when the request arrives, not when a worker takes it, so an
    // abort sent while the request waits in the queue still reaches it.
    UserSetAbortFlag(u, 0);
    if (fShrink) {
        MemFree(u.pucDataBuffer);
        u.pucDataBuffer = u.pucDefaultBuffer;
        u.ulDataBufferSize = gstConfigParams.ulUserBufferSize;
    }
    bool fFail = ullNeed > COMM_MAX_MESSAGE_LENGTH;
    gpstCommTable[c].ulMessageBuffer = fFail ? 0 : std::uint32_t(ullNeed + 1);
    if (!fFail && u.ulDataBufferSize < ullNeed) {
        // What the first window can fill; StoreFragment grows it up to the
        // full size as fragments come.
        std::uint64_t ullFirst = std::min<std::uint64_t>(ullNeed, COMM_FIRST_BUFFER) + 1;
        if (ullFirst <= u.ulDataBufferSize) ullFirst = ullNeed + 1;
        auto *pucNew = static_cast<std::uint8_t *>(MEM_ALLOC(std::size_t(ullFirst)));
        if (pucNew == nullptr) {
            fFail = true;
        } else {
            if (u.pucDataBuffer != u.pucDefaultBuffer) MemFree(u.pucDataBuffer);
            u.pucDataBuffer = pucNew;
            u.ulDataBufferSize = std::uint32_t(ullFirst);
        }
    }
    if (fFail) {
        // Too large to take (or no memory): the request is answered 7001.
        if (ullNeed > COMM_MAX_MESSAGE_LENGTH) LOG_ERROR(ERR_NO_MEMORY, c, nullptr);
        if (u.pucDataBuffer != u.pucDefaultBuffer && !CommSendsPending(c)) {
            MemFree(u.pucDataBuffer);
            u.pucDataBuffer = u.pucDefaultBuffer;
            u.ulDataBufferSize = gstConfigParams.ulUserBufferSize;
        }
        u.usPendingError = std::uint16_t(ErrCode(ERR_NO_MEMORY));
        u.usReplyHeaderLength = 4;
        plat::PutU32(u.stRequestHeader.aucBytes, ERR_NO_MEMORY);
    }
    return true;
}

void Reassemble(std::uint32_t c, const COMM_PACKET &p)
{
    USER_ENTRY &u = gpstUserTable[c];
    COMM_ENTRY &e = gpstCommTable[c];
    {
        ReqQueueGuard q;   // the request state belongs to the queue lock
        if (u.ucRequestState == REQ_STATE_DROPPING) return; // 7088: the connection is going away
    }
    std::uint16_t usSeq = p.usSequence;
    bool fNewRequest = false;
    if (usSeq == std::uint16_t(e.usRequestSeq + 1)) {
        if (e.ucState == COMM_STATE_REPLIED || e.ucState == COMM_STATE_READY) {
            fNewRequest = true;
        } else if (e.ucState == COMM_STATE_WINDOW_DONE && e.ucWindowComplete) {
            // Next window of the same request.
            std::uint32_t ulSize = e.usFragmentSize;
            std::uint32_t ulBase = u.ulDataLength;
            if (!p.fLong)
                u.ulDataLength = ulBase + std::uint32_t(e.usWindowSize) * ulSize;
            else
                u.ulDataLength = ulBase + std::uint32_t(e.usWindowSize) * (ulSize + COMM_LONG_EXTRA) -
                                 (ulBase == 0 ? COMM_LONG_EXTRA : 0);
            e.usFragmentBitmap = 0;
            e.ucWindowEndSeen = 0;
            e.ucWindowComplete = 0;
            e.ucState = COMM_STATE_RECEIVING;
            e.usRequestSeq = e.usReplySeq = usSeq;
        } else {
            // A window that is not complete is never skipped over.
            Count(CNT_OUT_OF_SEQUENCE);
            return;
        }
    } else if (usSeq == e.usRequestSeq && e.ucState == COMM_STATE_READY) {
        // The first request right after the connect may carry the connect's sequence.
        fNewRequest = true;
    } else if (usSeq != e.usRequestSeq) {
        Count(CNT_OUT_OF_SEQUENCE);
        return;
    }

    // What a refused first fragment of a new request must leave as it was:
    // the last reply stays available for resends.
    struct {
        std::uint8_t ucState;
        std::uint16_t usRequestSeq, usReplySeq, usPendingError;
        std::uint32_t ulDataLength, ulRemaining;
    } stBefore{};
    if (fNewRequest) {
        // The new request overwrites the buffer the last reply is sent
        // from: a send still reading it (a resend the client asked for, or
        // a worker still in its own send's system call) is let finish
        // first, briefly. What the senders did before the count dropped is
        // seen from here on.
        LetSendsFinish(c);
        // A send still under way after that (its thread held off the
        // processor) must not see its data overwritten: the packet waits
        // for the client to send it again, as when the buffer would move.
        if (CommSendsPending(c)) return;
        stBefore = {e.ucState, e.usRequestSeq, e.usReplySeq, u.usPendingError, u.ulDataLength, u.ulRemainingLength};
        if (!PrepareBuffer(c, p)) return; // the client sends it again
        e.usRequestSeq = e.usReplySeq = usSeq;
        e.ucState = COMM_STATE_READY;
        u.ulRemainingLength = p.ulTotalLength;
        e.ulMessageTotal = p.ulTotalLength;
        u.ulDataLength = 0;
        e.usFragmentBitmap = 0;
        e.ucWindowEndSeen = 0;
        e.ucWindowComplete = 0;
        e.ucLastFragFlags = 0;
        e.ucState = COMM_STATE_RECEIVING;
    }

    if (e.ucState == COMM_STATE_RECEIVING || e.ucState == COMM_STATE_WINDOW_DONE) {
        // The form of the request being taken in; packets that reach a
        // request already running leave it alone (its worker reads it).
        e.ucHeaderForm = p.fLong ? 2 : 1;
        e.ucRequestPacketType = p.ucType;
    }
    bool fPending7001 = u.usPendingError == ErrCode(ERR_NO_MEMORY);
    bool fFlagged = (p.ucFlags & (COMM_FLAG_LAST | COMM_FLAG_WINDOW_END)) != 0;
    switch (e.ucState) {
    case COMM_STATE_RECEIVING:
    case COMM_STATE_WINDOW_DONE: {
        if (e.ucState == COMM_STATE_WINDOW_DONE && e.ucWindowComplete && !fFlagged) return; // late duplicate
        if ((p.ucFlags & COMM_FLAG_LAST) && fPending7001) {
            e.ucLastFragFlags = COMM_FLAG_LAST;
            CompleteRequest(c, p);
            return;
        }
        if (!fPending7001 && !StoreFragment(c, p)) {
            if (fNewRequest) {
                e.ucState = stBefore.ucState;
                e.usRequestSeq = stBefore.usRequestSeq;
                e.usReplySeq = stBefore.usReplySeq;
                u.usPendingError = stBefore.usPendingError;
                u.ulDataLength = stBefore.ulDataLength;
                u.ulRemainingLength = stBefore.ulRemaining;
            }
            return;
        }
        if (fFlagged) {
            e.ucWindowEndSeen = 1;
            e.ucFlaggedIndex = p.ucFragment;
            e.ucLastFragFlags = p.ucFlags & (COMM_FLAG_LAST | COMM_FLAG_WINDOW_END);
        }
        // Once the end of the window is known, every stored fragment (a
        // resent one too) may be the one that completes it.
        if (e.ucWindowEndSeen) ExamineWindow(c, p);
        return;
    }
    case COMM_STATE_QUEUED:
        PostControl(c, SEND_MSG_PROGRESS, 0);
        return;
    case COMM_STATE_REPLIED:
        PostControl(c, SEND_MSG_RESEND, 0xFFFF);
        return;
    default:
        return;
    }
}

} // namespace

void CommHandleDatagram(RCB *pstRCB)
{
    Count(CNT_RECEIVED);
    COMM_PACKET p{};
    std::size_t n = KW_COMM_HDR_SIZE + (pstRCB->ucNumBuffers == 2 ? pstRCB->fragList[1].fragSize : 0);
    switch (CommCheckDatagram(pstRCB->aucBuffer, n, &p)) {
    case COMM_DROP_NONE:
        break;
    case COMM_DROP_CHECKSUM:
        Count(CNT_BAD_CHECKSUM);
        return;
    default:
        Count(CNT_BAD_LENGTH);
        return;
    }
    pstRCB->stPacket = p;
    if (p.ucType >= PKT_CONNECT_18 && p.ucType <= PKT_CONNECT_21) {
        // Refused connects all build their reply in the holder entry (slot 0)
        // and wait for it to leave: one at a time, whichever socket they
        // came through.
        plat::CsGuard g(gcsDatagramLogin);
        LoginDatagramPacket(pstRCB);
        return;
    }
    std::uint32_t c = p.usUserID;
    if (c == 0 || c >= UserTableSize() || c >= gulUserTableEntries) {
        Count(CNT_BAD_USER);
        return;
    }
    if (p.ucType == PKT_DISCONNECT) {
        LoginDatagramPacket(pstRCB);
        return;
    }
    // Slot release, drop and the disconnect take the slot's lock too, so
    // the slot cannot change hands while its packet is handled; a claim
    // only takes a free slot, which the check below turns away.
    plat::CsGuard slot(CommSlotLock(c));
    COMM_ENTRY &e = gpstCommTable[c];
    USER_ENTRY &u = gpstUserTable[c];
    {
        // Whose slot it is belongs to gcsUserCounts (claims, the stream
        // side, the watch dog): held for the check only.
        plat::CsGuard counts(gcsUserCounts);
        // A stream connection's slot takes no datagrams: its transport state
        // belongs to the stream reader, which runs beside the datagram readers.
        if (!e.ucInUse || e.hStreamSocket >= 0 || CommCheckSender(c, pstRCB->aucAddress) != 0) {
            Count(CNT_BAD_USER);
            return;
        }
        e.ulIdleTicks = 0;
        // The network user holding the semaphore file open cannot be asked for here.
        if (u.szUserName[0] == '\0' && e.szSemaphorePath[0] != '\0') std::strcpy(u.szUserName, " ");
        if (p.ucType >= PKT_DATA_SHORT && p.ucType <= PKT_DATA_LONG_Z && e.ucState != COMM_STATE_CLOSED)
            e.ucRequestSeen = 1;
    }

    switch (p.ucType) {
    case PKT_RESEND:
        if (p.usSequence == e.usRequestSeq) {
            std::uint16_t usBitmap = p.ucInlineCount >= 2 ? plat::GetU16(p.pucInline) : 0;
            PostControl(c, SEND_MSG_RESEND, usBitmap);
        } else {
            Count(CNT_BAD_SEQUENCE);
        }
        return;
    case PKT_DATA_SHORT:
    case PKT_DATA_SHORT_Z:
    case PKT_DATA_LONG:
    case PKT_DATA_LONG_Z:
        if (e.ucState == COMM_STATE_CLOSED) return;
        Reassemble(c, p);
        return;
    case PKT_NEXT_WINDOW:
        // Only a reply in transit has a next window.
        if (e.ucState != COMM_STATE_REPLIED) {
            Count(CNT_BAD_SEQUENCE);
        } else if (p.usSequence == std::uint16_t(e.usRequestSeq + 1)) {
            // The sequence moves on only together with the post that sends
            // the window: moved on without it, the client's next ask would
            // find no window of that sequence and the reply would stall.
            SEND_NODE *pstNode = nullptr;
            if (!CommTryAllocSendNode(&pstNode)) {
                Count(CNT_RECEIVE_ERRORS); // a full pool: the client asks again
                return;
            }
            e.usRequestSeq = p.usSequence;
            e.usReplySeq = std::uint16_t(e.usReplySeq + 1);
            CommPostMessage(pstNode, SEND_MSG_NEXT_WINDOW, c, nullptr, 0, 0);
        } else if (p.usSequence == e.usRequestSeq) {
            PostControl(c, SEND_MSG_RESEND, 0xFFFF);
        } else {
            Count(CNT_BAD_SEQUENCE);
        }
        return;
    case PKT_ABORT:
        UserSetAbortFlag(u, COMM_ABORT_FLAG);
        PostControl(c, SEND_MSG_CONTROL, PKT_ABORT_ACK);
        return;
    case PKT_IGNORED:
        return;
    default:
        LOG_ERROR(ERR_BAD_PACKET_TYPE, c, nullptr);
        return;
    }
}

plat::CriticalSection gcsDatagramLogin{LOCK_RANK_DATAGRAM_LOGIN, "gcsDatagramLogin"};

namespace {
// Enough locks that the connections of a busy server rarely share one; each
// on its own cache line, as each is taken by another core.
constexpr std::uint32_t kSlotLocks = 64;
struct alignas(64) SLOT_LOCK {
    plat::CriticalSection cs{LOCK_RANK_DATAGRAM_SLOT, "datagram slot"};
};
SLOT_LOCK gastSlotLocks[kSlotLocks];
} // namespace

plat::CriticalSection &CommSlotLock(std::uint32_t ulSlot) { return gastSlotLocks[ulSlot % kSlotLocks].cs; }

bool CommOpenIdleWait(COMM_IDLE_WAIT *pstWait)
{
    *pstWait = COMM_IDLE_WAIT{};
    pstWait->hBell = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (pstWait->hBell < 0) return false;
    pstWait->fSockets = gpstCommTable != nullptr && ghWatchEpoll >= 0;
    return true;
}

void CommCloseIdleWait(COMM_IDLE_WAIT *pstWait)
{
    if (pstWait->hBell >= 0) ::close(pstWait->hBell);
    *pstWait = COMM_IDLE_WAIT{};
}

void CommRingIdleWait(COMM_IDLE_WAIT *pstWait)
{
    if (pstWait->hBell < 0) return;
    const std::uint64_t ullOne = 1;
    [[maybe_unused]] ssize_t n = ::write(pstWait->hBell, &ullOne, sizeof ullOne);
}

bool CommClaimWatch(const COMM_IDLE_WAIT *pstWait)
{
    if (!pstWait->fSockets || gusServerState.load() != SERVER_STATE_RUNNING ||
        gbWatching.load(std::memory_order_relaxed) || gbWatching.exchange(true))
        return false;
    gulWatching.fetch_add(1);
    return true;
}

void CommReleaseWatch()
{
    gbWatching.store(false);
    gulWatching.fetch_sub(1);
}

void CommPollBegin() { gulWatching.fetch_add(1); }
void CommPollEnd() { gulWatching.fetch_sub(1); }

void CommRingWatcher()
{
    if (ghWatchBell < 0) return;
    const std::uint64_t ullOne = 1;
    [[maybe_unused]] ssize_t n = ::write(ghWatchBell, &ullOne, sizeof ullOne);
}

std::uint32_t CommIdleWait(COMM_IDLE_WAIT *pstWait, std::uint32_t ulTimeoutMs, bool fWatcher)
{
    const int iTimeout = ulTimeoutMs == plat::kInfinite ? -1 : int(std::min<std::uint32_t>(ulTimeoutMs, 1u << 30));
    std::uint32_t ulSeen = 0;
    // A server that does not run takes no datagrams: then the ready sockets
    // must not keep the wait from sleeping.
    const bool fSockets = fWatcher && pstWait->fSockets && gusServerState.load() == SERVER_STATE_RUNNING;
    plat::detail::LockRankWait();
    plat::detail::ThreadEnterWait();
    if (fSockets) {
        epoll_event aev[COMM_MAX_SOCKETS + 1];
        const int n = ::epoll_wait(ghWatchEpoll, aev, int(COMM_MAX_SOCKETS + 1), iTimeout);
        for (int k = 0; k < n; ++k) ulSeen |= aev[k].data.u32;
        plat::detail::ThreadLeaveWait();
        if (ulSeen & COMM_IDLE_RUNG) {
            std::uint64_t ullCount = 0;
            [[maybe_unused]] ssize_t r = ::read(ghWatchBell, &ullCount, sizeof ullCount);
        }
        return ulSeen;
    }
    if (pstWait->hBell >= 0) {
        pollfd f{pstWait->hBell, POLLIN, 0};
        if (::poll(&f, 1, iTimeout) > 0 && (f.revents & POLLIN)) ulSeen |= COMM_IDLE_RUNG;
    } else {
        plat::detail::ThreadLeaveWait();
        plat::Sleep(std::min<std::uint32_t>(ulTimeoutMs, 10));
        return COMM_IDLE_RUNG;   // look at the queue again
    }
    plat::detail::ThreadLeaveWait();
    if (ulSeen & COMM_IDLE_RUNG) {
        std::uint64_t ullCount = 0;
        [[maybe_unused]] ssize_t n = ::read(pstWait->hBell, &ullCount, sizeof ullCount);
    }
    return ulSeen;
}

void CommServeDatagrams(std::uint32_t ulReady, bool fAll)
{
    if (gpstCommTable == nullptr) return;
    for (std::uint8_t i = 0; i < gucNumSockets && i < COMM_MAX_SOCKETS; ++i) {
        if (!(ulReady & (COMM_IDLE_DATAGRAMS << i)) || !IsDatagramSocket(i)) continue;
        plat::CriticalSection &cs = gastDatagramReaders[i].cs;
        if (!fAll) {
            // A worker woken for a datagram while another thread reads this
            // socket: that one holds the lock only for its read. Each arrival
            // is reported once, and several may have come before the wake-up
            // (one report): the socket is read until it is empty, or the
            // others would wait for the next arrival, the watch reporting
            // nothing more for them and the receive thread leaving the
            // sockets to the workers. A request beyond the first is queued
            // for another worker, which polls the socket again once it has
            // served it; a batch at most, so that a flood of datagrams cannot
            // keep this worker from its own request.
            bool fRead = true;
            for (unsigned k = 0; fRead && k < kReceiveBatch; ++k) {
                fRead = false;
                CommEnterSpinning(cs, 1024);
                if (ServeOneDatagram(i, &fRead)) cs.Leave();
            }
        } else {
            cs.Enter();
            ServeDatagramSocket(i, &gastDatagramReaders[i].stBatch);
            cs.Leave();
        }
    }
}

bool CommPollDatagrams()
{
    if (gpstCommTable == nullptr || gusServerState.load(std::memory_order_relaxed) != SERVER_STATE_RUNNING) return false;
    bool fRead = false;
    for (std::uint8_t i = 0; i < gucNumSockets && i < COMM_MAX_SOCKETS && !fRead; ++i) {
        if (!IsDatagramSocket(i)) continue;
        // A socket another thread reads is left to it.
        plat::CriticalSection &cs = gastDatagramReaders[i].cs;
        if (!cs.TryEnter()) continue;
        if (ServeOneDatagram(i, &fRead)) cs.Leave();
    }
    return fRead;
}

void CommEnterSpinning(plat::CriticalSection &cs, int iSpins)
{
#ifdef JEX_LOCK_RANK_CHECK
    if (cs.Rank()) plat::detail::LockRankEnter(&cs);
#endif
    for (int k = 0; k < iSpins; ++k) {
        if (cs.TryEnter()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    cs.Enter();
}

void CommWakeReceiveThread()
{
    if (ghWakeWrite >= 0) {
        char b = 0;
        [[maybe_unused]] ssize_t n = ::send(ghWakeWrite, &b, 1, MSG_DONTWAIT);
    }
}

void CommStopReceiveThread()
{
    gbStopReceive = true;
    CommWakeReceiveThread();
}

void CommReceiveThread()
{
    gbStopReceive = false;
    CommStartup();
    if (!SvcThreadStartHandshake()) return;

    // The idle workers watch the datagram sockets (OpenWorkerWatch, made
    // before the start hand-shake, so registered first and seen by them); this
    // thread reads them only while no worker polls or watches them (all busy),
    // looking every few milliseconds, so that a datagram a worker takes never
    // wakes it. Its own epoll descriptor says which sockets hold datagrams.
    int hEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (hEpoll >= 0 && !WatchDatagramSockets(hEpoll, false)) {
        ::close(hEpoll);
        hEpoll = -1;
    }
    constexpr std::uint8_t kWatchWake = 0xFF;
    std::vector<pollfd> fds;
    std::vector<std::uint8_t> socketOf;
    while (!gbStopReceive && !SvcStopRequested()) {
        if (gusServerState.load() != 0) {
            // Suspended (a failed assertion): take no datagrams, end at the stop.
            plat::ThreadSafePoint();
            plat::Sleep(100);
            continue;
        }
        fds.clear();
        socketOf.clear();
        if (ghWakeRead >= 0) {
            fds.push_back({ghWakeRead, POLLIN, 0});
            socketOf.push_back(kWatchWake);
        }
        // TCP listeners, the refused-connection holder and the stream
        // connections waiting for their login or next request.
        CommStreamAddWatches(fds);
        plat::detail::ThreadEnterWait();
        // Bounded so that the stop event is seen without a wake-up from the
        // stop sequence, and datagrams no worker watches wait a few ms at most.
        int r = ::poll(fds.data(), fds.size(), kFallbackLookMs);
        plat::detail::ThreadLeaveWait();
        if (r < 0) {
            if (errno != EINTR) {
                Count(CNT_RECEIVE_ERRORS);
                LogSocketError(errno, 0);
            }
            continue;
        }
        for (std::size_t k = 0; k < socketOf.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLERR | POLLHUP)) || socketOf[k] != kWatchWake) continue;
            char buf[25];
            while (::recv(ghWakeRead, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
        }
        if (gulWatching.load() == 0) {
            // Only the sockets that hold datagrams: a read of each socket
            // would be a system call per socket.
            std::uint32_t ulReady = ~0u;
            if (hEpoll >= 0) {
                epoll_event aev[COMM_MAX_SOCKETS];
                const int n = ::epoll_wait(hEpoll, aev, int(COMM_MAX_SOCKETS), 0);
                ulReady = 0;
                for (int j = 0; j < n; ++j) ulReady |= aev[j].data.u32;
            }
            if (ulReady != 0) CommServeDatagrams(ulReady, true);
        }
        CommStreamServeReady(fds);
    }
    if (hEpoll >= 0) ::close(hEpoll);
}
