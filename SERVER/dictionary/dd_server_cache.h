// The server's dictionary login cache and the dictionary steps of a login.
//
// One DICTIONARY_LOGIN_ENTRY per data dictionary that connections log in to,
// kept in one list under gcsDictionaries with the dictionary's login rules
// and the users that logged in (their key blocks, flags and failed internet
// logins). A connection that uses an entry counts on it from the start of
// its login to its release, so an entry is dropped only when nobody uses it.
//
// A connection's own login state lives in its USER_ENTRY: the entry
// (pvDictionaryRecord), the key block (szPassword, at most 60 bytes: the
// 20-byte key, the password bytes, 20 further bytes), the key length
// (ucPasswordLength) and the server challenge (aucLoginChallenge).
// Passwords, keys and blocks are never logged.
#pragma once
#include <cstdint>

#include "runtime/errors.h"

struct REQUEST_HEADER;

inline constexpr INTERNAL_ERROR DD_ERR_INTERNET_REFUSED = ErrServer(7082);
inline constexpr INTERNAL_ERROR DD_ERR_DICTIONARY_REQUIRED = ErrServer(7083);
inline constexpr INTERNAL_ERROR DD_ERR_LOGINS_DISABLED = ErrServer(7109);
inline constexpr INTERNAL_ERROR DD_ERR_LOGIN_DISABLED = ErrServer(7113);
inline constexpr std::uint32_t DD_KEY_BLOCK_SIZE = 60;

// The dictionary part of a connect, on a thread serving the slot (its
// thread record names the slot) with no lock held. pucRecord is the login
// record (its nonce bytes are raised by one here); pszAddress the client's
// address text for the log. On success the connection is a partial
// dictionary login waiting for its request 93.
INTERNAL_ERROR LoginStartDictionaryLogin(std::uint32_t ulSlot, std::uint8_t *pucRecord, const char *pszAddress);

// The 60-byte key block of the connect reply, enciphered for the client
// (the raised nonce of the record as key).
void LoginBuildKeyBlock(std::uint32_t ulSlot, const std::uint8_t *pucRecord, std::uint8_t *pucOut);

// The login's hold on its cache entry ends (release of the slot, a failed
// login). Takes gcsDictionaries only; never the dictionary connection.
void LoginEndDictionaryUse(std::uint32_t ulSlot);

// Request 93.
void RddLogin(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);

// Set commands 30 and 31: the cache follows a change the client made to
// the dictionary. 30 (the administrator only) sets a cached rule of the
// dictionary (usValue the property, usNumber its value or a text's room,
// the data the text); 31 names a user whose cached block and flags are
// read again from the dictionary (1101, 6902, 6908, 6935; 1101 from others
// than the administrator only for the caller's own name). 9003 without a
// dictionary login or for a value the caller may not send.
INTERNAL_ERROR LoginSetDictionaryCache(std::uint32_t ulConnection, std::uint8_t ucSub, std::uint16_t usValue,
                                       std::uint16_t usNumber, const std::uint8_t *pucData, std::uint32_t ulData);

// The cache follows a change that code inside the server made to the
// dictionary d (its engine connections reach no client cache to tell): the
// entry of d's file, when logins use one, takes a rule (usCode a database
// property, usValue its 16-bit value or the text's room, pszText a text) or
// reads a user again from d (1101, 6902, 6908, 6935 with pszUser); a user d
// no longer has leaves the entry. Takes gcsDictionaries only.
class CDICTIONARY;
std::uint32_t LoginCacheFollowChange(CDICTIONARY &d, std::uint16_t usCode, std::uint16_t usValue, const char *pszText,
                                     const char *pszUser);

// Set commands 37 and 38 (create and drop a dictionary link). The data of
// 37 are descrambled here (in a copy); usValue is 38's drop flag.
INTERNAL_ERROR LoginDictionaryLink(std::uint32_t ulConnection, std::uint8_t ucSub, std::uint16_t usValue,
                                   std::uint8_t *pucData, std::uint32_t ulData);

// Data a client scrambled for the server (a link's or a user property's
// credentials): with the session key on an enciphered session, else with
// the fixed exchange key (the data length as its number). In place.
void LoginDescrambleData(std::uint32_t ulConnection, std::uint8_t *pucData, std::uint32_t ulLength);

// Tests: entries in the cache and connections counted on them.
void LoginCacheCounts(std::uint32_t *pulEntries, std::uint32_t *pulConnections);
