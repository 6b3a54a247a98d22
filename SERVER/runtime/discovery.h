// Discovery: the mail slot and multicast threads that answer clients
// looking for a server, and the registration of the server's names on the
// network.
#pragma once
#include <cstddef>
#include <cstdint>

#include "SERVER/runtime/errors.h"
#include "SERVER/client/error_codes.h"

// Mail slot the server reads queries from, and the one a client answers on
// (after "\\" and the client's computer name).
inline constexpr const char *DISC_MAILSLOT_REQUEST = "\\\\.\\mailslot\\jex\\request";
inline constexpr const char *DISC_MAILSLOT_RESPONSE = "\\mailslot\\jex\\respons";
inline constexpr std::size_t DISC_MAX_QUERY = 1426;
inline constexpr std::size_t DISC_MAX_CLIENT_NAME = 15;
inline constexpr std::size_t DISC_MAILSLOT_ANSWER_SIZE = 402;  // 1, count, 25 x 16 bytes
inline constexpr std::size_t DISC_MULTICAST_ANSWER_SIZE = 162; // 1, count, 10 x 16 bytes
inline constexpr std::uint32_t DISC_MAX_ADDRESSES = 10;
inline constexpr std::size_t DISC_ADDRESS_SIZE = 16;
inline constexpr const char *DISC_MULTICAST_GROUP = "224.0.1.55";
inline constexpr std::uint16_t DISC_MULTICAST_PORT = 2989;
inline constexpr std::uint8_t DISC_QUERY_TYPE = 1;

// Service types of the registered names, their SAP identifier and comment.
inline constexpr const char *DISC_SERVER_TYPE_GUID = "{A0806342-1AD1-11D0-BBC4-0020AF38EBA8}";
inline constexpr const char *DISC_FPNW_TYPE_GUID = "{D49D85EA-D05C-11D0-B4B9-00609718F2D8}";
inline constexpr std::uint32_t DISC_SAP_ID = 1915;
inline constexpr const char *DISC_SERVICE_COMMENT = "Kestralon Database Server";
inline constexpr const char *DISC_FPNW_KEY = "SYSTEM\\CurrentControlSet\\Services\\FPNW\\Parameters";

// Thread mains: take part in the start hand-shake, then answer discovery
// requests until the server stops.
void CommMailSlotThread();
void CommMulticastThread();
// Wakes both threads at the stop so that they end at once.
void CommWakeDiscoveryThreads();

// 1 registers the names, 0 withdraws them; does nothing when they are
// already in the requested state.
void CommRegisterNames(std::uint32_t ulRegister);
// The two steps of one name; 0 or ERR_ADVERTISE after logging the error.
INTERNAL_ERROR CommRegisterService(std::uint32_t ulRegister, const char *pszName, const char *pszGuid);
INTERNAL_ERROR CommSetServiceType(std::uint32_t ulAdd, const char *pszName, const char *pszGuid);
// 1 when the cluster name was obtained. There is no cluster service here.
int CommGetClusterName(char *pszName, std::size_t cbName);

// ---- pure parts (tests) ----------------------------------------------------

// Writes the answer (u8 1, u8 n = min(count, 10), the first n addresses of
// 16 bytes, zeros after them) into pucOut of cbAnswer bytes (402 for the
// mail slot, 162 for multicast).
void CommBuildDiscoveryAnswer(std::uint8_t *pucOut, std::size_t cbAnswer, std::uint32_t ulCount,
                              const std::uint8_t (*paucAddresses)[DISC_ADDRESS_SIZE]);
// A mail slot query: 0 with the client's computer name copied (NUL-
// terminated, pszName of at least 16 bytes), ERR_BAD_PACKET_TYPE for another
// type byte or an empty message, ERR_BAD_COMPUTER_NAME for a name of more than
// 15 characters (or one without its terminator).
INTERNAL_ERROR CommParseMailSlotQuery(const std::uint8_t *pucMessage, std::size_t cbMessage, char *pszName);
// Whether a multicast query text selects this server: it starts with '*',
// equals the computer or the cluster name without regard to case, or equals
// exactly the dotted form of one of the addresses.
bool CommMulticastSelects(const char *pszText, const char *pszComputer, const char *pszCluster,
                          std::uint32_t ulCount, const std::uint8_t (*paucAddresses)[DISC_ADDRESS_SIZE]);
