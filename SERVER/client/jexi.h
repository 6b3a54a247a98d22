/* jexi.h: the client API that the Kestralon Database Server exports to the
 * extension libraries it loads (stored procedures, triggers, test modules).
 *
 * An extension library is a shared object built against this header alone
 * and linked against nothing of the server: the loader binds its calls to
 * the jex executable. Every call returns a 32-bit error code, 0 for success;
 * the first error of a call chain is kept as the calling thread's last error
 * (JexGetLastError). Handles are 32-bit values, 0 meaning none; a handle is
 * valid only while its object lives and only on the connection it was made
 * on. This header grows with each family of calls. */
#ifndef JEXI_H
#define JEXI_H

#include <stdint.h>

#ifdef __cplusplus
#define JEXI_API extern "C"
#else
#define JEXI_API extern
#endif

typedef uint32_t JEXHANDLE;

/* Engine version reported by the library-version call. */
#define JEX_LIBRARY_VERSION 0x00220000u

/* Common error codes. */
#define JEX_OK 0u
#define JEX_E_NO_MEMORY 5001u
#define JEX_E_BUFFER_TOO_SMALL 5005u
#define JEX_E_BAD_HANDLE 5018u
#define JEX_E_NOT_TABLE_HANDLE 5023u
#define JEX_E_NOT_CONNECTION 5024u
#define JEX_E_BAD_POINTER 5021u
#define JEX_E_NOT_CONNECTED 7027u
#define JEX_E_RECURSION 7093u
#define JEX_E_NO_THREAD_CONTEXT 9060u

/* Longest detail text kept with the last error. */
#define JEX_ERROR_TEXT_MAX 599u

/* ---- errors ------------------------------------------------------------- */
/* Records value (class << 16 | code) and text when no error is pending;
 * returns the code. */
JEXI_API uint32_t JexSetLastError(uint32_t ulValue, const char *pszText);
/* Records value with the text "<source>, <line>". */
JEXI_API uint32_t JexSetInternalError(uint32_t ulValue, const char *pszSource, uint32_t ulLine);
JEXI_API uint32_t JexClearLastError(void);
/* The last error's code and its message ("Error <code>:  <text>  <detail>"). */
JEXI_API uint32_t JexGetLastError(uint32_t *pulCode, char *pucBuf, uint16_t *pusLength);

/* ---- test builds only ---------------------------------------------------- */
/* Present in test (Debug) builds of the server, for libraries run through the
 * test seam (set command 250, see tests/README.md). */
JEXI_API uint32_t JexTestConnect(JEXHANDLE *phConnection);
JEXI_API uint32_t JexTestDisconnect(JEXHANDLE hConnection);
JEXI_API uint32_t JexTestRequest(JEXHANDLE hConnection, const uint8_t *pucHeader, uint16_t usHeaderLength,
                                 const uint8_t *pucData, uint32_t ulDataLength, uint8_t *pucReplyHeader,
                                 uint16_t usReplyHeaderLength, uint8_t *pucReplyData, uint32_t *pulReplyData);
JEXI_API uint32_t JexTestCallBuilder(JEXHANDLE hConnection, const char *pszCall, char *pszOut,
                                     uint32_t *pulOutLength);
JEXI_API uint32_t JexTestTable(JEXHANDLE hConnection, const char *pszScript, char *pszOut, uint32_t *pulOutLength);

#endif
