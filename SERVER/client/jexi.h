/* jexi.h: the client API that the Kestralon Database Server exports to the
 * extension libraries it loads (stored procedures, triggers, test modules).
 *
 * This header is made from the server's exports table (exports.list); do not
 * edit it by hand.
 *
 * An extension library is a shared object built against this header alone
 * and linked against nothing of the server: the loader binds its calls to
 * the jex executable. Every call returns a 32-bit error code, 0 for success;
 * the first error of a call chain is kept as the calling thread's last error
 * (JexGetLastError). Handles are 32-bit values, 0 meaning none; a handle is
 * valid only while its object lives and only on the connection it was made
 * on.
 *
 * Each declaration's comment gives the handle kind checked first, the rule
 * of the last error, and the class of every parameter on a 64-bit system:
 * h a 32-bit handle, p a native pointer (64 bits; the property setter also
 * carries plain values in it), i a plain 16- or 32-bit integer, d a double,
 * q a 64-bit integer. Last error: "clear" an export that passes its handle
 * check clears it, "first" it is cleared before the check, "reset" also
 * cleared before and a failed check leaves exactly its code, "keep" never
 * cleared, "own" as the call's description says. Pointers: an input string
 * is read up to 5000 characters; counts and lengths passed by pointer are
 * 16-bit unless declared otherwise. A string result goes into a buffer whose
 * length goes in and out: a buffer too short gets what fits, the length the
 * needed one, and 5005. */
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
#define JEX_E_BAD_OPTION 5019u
#define JEX_E_BAD_PATH 5020u
#define JEX_E_BAD_POINTER 5021u
#define JEX_E_NOT_TABLE_HANDLE 5023u
#define JEX_E_NOT_CONNECTION 5024u
#define JEX_E_NOT_IN_TRANSACTION 5047u
#define JEX_E_NO_DICTIONARY 5125u
#define JEX_E_NOT_CONNECTED 7027u
#define JEX_E_RECURSION 7093u
#define JEX_E_NO_THREAD_CONTEXT 9060u

/* Longest detail text kept with the last error. */
#define JEX_ERROR_TEXT_MAX 599u

/* Table types, character sets and open options. */
#define JEX_NTX 1u
#define JEX_CDX 2u
#define JEX_JXB 3u
#define JEX_ANSI 1u
#define JEX_OEM 2u
#define JEX_EXCLUSIVE 0x1u
#define JEX_READONLY 0x2u
#define JEX_SHARED 0x4u
#define JEX_TEMP_TABLE 0x2000u
#define JEX_CURSOR 0x10000u

/* ---- connection */
/* check none; last error clear; parameters p p */
JEXI_API uint32_t JexConnect(const char *pucServerPath, JEXHANDLE *phConnect);
/* check none; last error clear; parameters p i p */
JEXI_API uint32_t JexConnect26(const char *pucServerPath, uint16_t usServerTypes, JEXHANDLE *phConnect);
/* check none; last error clear; parameters p i p p i p */
JEXI_API uint32_t JexConnect60(const char *pucServerPath, uint16_t usServerTypes, const char *pucUserName, const char *pucPassword, uint32_t ulOptions, JEXHANDLE *phConnect);
/* check conn0; last error clear; parameters h */
JEXI_API uint32_t JexDisconnect(JEXHANDLE hConnect);
/* check none; last error clear; parameters p p */
JEXI_API uint32_t JexFindConnection(const char *pucServerName, JEXHANDLE *phConnect);
/* check none; last error clear; parameters p p */
JEXI_API uint32_t JexFindConnection25(const char *pucFullPath, JEXHANDLE *phConnect);
/* check none; last error clear; parameters p p */
JEXI_API uint32_t JexIsServerLoaded(const char *pucServer, uint16_t *pbLoaded);
/* check conn; last error clear; parameters h p */
JEXI_API uint32_t JexGetConnectionType(JEXHANDLE hConnect, uint16_t *pusConnectType);
/* check conn; last error clear; parameters h p p */
JEXI_API uint32_t JexGetConnectionPath(JEXHANDLE hConnect, char *pucConnectionPath, uint16_t *pusLen);
/* check conn; last error clear; parameters h i p p */
JEXI_API uint32_t JexGetConnectionProperty(JEXHANDLE hConnect, uint16_t usPropertyID, void *pvProperty, uint32_t *pulPropertyLen);
/* check conn; last error clear; parameters h p p */
JEXI_API uint32_t JexGetServerName(JEXHANDLE hConnect, char *pucName, uint16_t *pusBufLen);
/* check none; last error clear; parameters i */
JEXI_API uint32_t JexSetServerType(uint16_t usServerOptions);
/* check none; last error clear; parameters none */
JEXI_API uint32_t JexDisableLocalConnections(void);
/* check conn; last error keep; parameters h */
JEXI_API uint32_t JexResetConnection(JEXHANDLE hConnect);
/* check conn; last error own; parameters h p p */
JEXI_API uint32_t JexDDSetActiveDictionary(JEXHANDLE hConnect, const char *pucLinkName, JEXHANDLE *phDictionary);
/* check none; last error clear; parameters none */
JEXI_API uint32_t JexApplicationExit(void);
/* check none; last error keep; parameters none */
JEXI_API uint32_t JexThreadExit(void);
/* check conn; last error clear; parameters h i */
JEXI_API uint32_t JexSetPacketSize(JEXHANDLE hConnect, uint16_t usPacketLength);
/* check conn; last error clear; parameters h p i */
JEXI_API uint32_t JexEcho(JEXHANDLE hConnect, uint8_t *pucData, uint16_t usLen);
/* check conn; last error clear; parameters h p p p p p */
JEXI_API uint32_t JexGetServerTime(JEXHANDLE hConnect, char *pucDateBuf, uint16_t *pusDateBufLen, int32_t *plTime, char *pucTimeBuf, uint16_t *pusTimeBufLen);
/* check conn; last error clear; parameters h i */
JEXI_API uint32_t JexSetFlushFlag(JEXHANDLE hConnect, uint16_t usFlushEveryUpdate);
/* check conn0; last error clear; parameters h */
JEXI_API uint32_t JexBeginTransaction(JEXHANDLE hConnect);
/* check conn0; last error clear; parameters h */
JEXI_API uint32_t JexCommitTransaction(JEXHANDLE hConnect);
/* check conn0; last error clear; parameters h */
JEXI_API uint32_t JexRollbackTransaction(JEXHANDLE hConnect);
/* check conn0; last error clear; parameters h p */
JEXI_API uint32_t JexInTransaction(JEXHANDLE hConnect, uint16_t *pbInTrans);
/* check none; last error clear; parameters p */
JEXI_API uint32_t JexFailedTransactionRecovery(const char *pucServer);
/* check none; last error keep; parameters p p */
JEXI_API uint32_t JexGetDateFormat(char *pucFormat, uint16_t *pusLen);
/* check conn0any; last error reset; parameters h p p */
JEXI_API uint32_t JexGetDateFormat60(JEXHANDLE hConnect, char *pucFormat, uint16_t *pusLen);
/* check none; last error clear; parameters p */
JEXI_API uint32_t JexSetDateFormat(const char *pucFormat);
/* check conn0any; last error reset; parameters h p */
JEXI_API uint32_t JexSetDateFormat60(JEXHANDLE hConnect, const char *pucFormat);
/* check none; last error clear; parameters p */
JEXI_API uint32_t JexGetDecimals(uint16_t *pusDecimals);
/* check none; last error clear; parameters i */
JEXI_API uint32_t JexSetDecimals(uint16_t usDecimals);
/* check none; last error clear; parameters p p */
JEXI_API uint32_t JexGetDefault(char *pucDefault, uint16_t *pusLen);
/* check none; last error clear; parameters p */
JEXI_API uint32_t JexSetDefault(const char *pucDefault);
/* check none; last error clear; parameters none */
JEXI_API uint32_t JexClearDefault(void);
/* check none; last error clear; parameters p p */
JEXI_API uint32_t JexGetSearchPath(char *pucPath, uint16_t *pusLen);
/* check none; last error clear; parameters p */
JEXI_API uint32_t JexSetSearchPath(const char *pucPath);
/* check none; last error clear; parameters p */
JEXI_API uint32_t JexGetEpoch(uint16_t *pusCentury);
/* check none; last error clear; parameters i */
JEXI_API uint32_t JexSetEpoch(uint16_t usCentury);
/* check none; last error clear; parameters p */
JEXI_API uint32_t JexGetExact(uint16_t *pbExact);
/* check none; last error clear; parameters i */
JEXI_API uint32_t JexSetExact(uint16_t bExact);
/* check tabconn0; last error clear; parameters h p */
JEXI_API uint32_t JexGetExact22(JEXHANDLE hObj, uint16_t *pbExact);
/* check tabconn0any; last error reset; parameters h i */
JEXI_API uint32_t JexSetExact22(JEXHANDLE hObj, uint16_t bExact);
/* check none; last error clear; parameters p */
JEXI_API uint32_t JexGetDeleted(uint16_t *pbUseDeleted);
/* check none; last error clear; parameters i */
JEXI_API uint32_t JexShowDeleted(uint16_t bShowDeleted);
/* check none; last error keep; parameters i */
JEXI_API uint32_t JexNullTerminateStrings(uint16_t bNullTerminate);
/* check none; last error clear; parameters i */
JEXI_API uint32_t JexCacheOpenTables(uint16_t usOpen);
/* check none; last error clear; parameters i */
JEXI_API uint32_t JexCacheOpenCursors(uint16_t usOpen);
/* check none; last error clear; parameters p p */
JEXI_API uint32_t JexGetCollationLang(char *pucLang, uint16_t *pusLen);
/* check none; last error clear; parameters p */
JEXI_API uint32_t JexSetCollationSequence(const char *pucSequence);

/* ---- tables */
/* check conn0; last error first; parameters h p p i i i i i p */
JEXI_API uint32_t JexOpenTable(JEXHANDLE hConnect, const char *pucName, const char *pucAlias, uint16_t usTableType, uint16_t usCharType, uint16_t usLockType, uint16_t usCheckRights, uint32_t ulOptions, JEXHANDLE *phTable);
/* check conn0; last error own; parameters h p p i i i i i p p */
JEXI_API uint32_t JexCreateTable(JEXHANDLE hConnect, const char *pucName, const char *pucAlias, uint16_t usTableType, uint16_t usCharType, uint16_t usLockType, uint16_t usCheckRights, uint16_t usMemoSize, const char *pucFields, JEXHANDLE *phTable);
/* check conn0; last error own; parameters h p p i i i i i p i p */
JEXI_API uint32_t JexCreateTable71(JEXHANDLE hConnect, const char *pucName, const char *pucDBObjName, uint16_t usTableType, uint16_t usCharType, uint16_t usLockType, uint16_t usCheckRights, uint16_t usMemoSize, const char *pucFields, uint32_t ulOptions, JEXHANDLE *phTable);
/* check conn0; last error clear; parameters h p i i p i p */
JEXI_API uint32_t JexCreateMemTable(JEXHANDLE hConnect, const char *pucName, uint16_t usTableType, uint16_t usCharType, const char *pucFields, uint32_t ulSize, JEXHANDLE *phTable);
/* check table; last error first; parameters h */
JEXI_API uint32_t JexCloseTable(JEXHANDLE hTable);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexCloneTable(JEXHANDLE hTable, JEXHANDLE *phClone);
/* check none; last error keep; parameters none */
JEXI_API uint32_t JexCloseAllTables(void);
/* check conn; last error first; parameters h */
JEXI_API uint32_t JexCloseCachedTables(JEXHANDLE hConnect);
/* check none; last error clear; parameters p p */
JEXI_API uint32_t JexGetTableHandle(const char *pucName, JEXHANDLE *phTable);
/* check conn; last error clear; parameters h p p */
JEXI_API uint32_t JexGetTableHandle25(JEXHANDLE hConnect, const char *pucName, JEXHANDLE *phTable);
/* check none; last error clear; parameters p p */
JEXI_API uint32_t JexGetAllTables(JEXHANDLE *ahTable, uint16_t *pusArrayLen);
/* check none; last error clear; parameters p */
JEXI_API uint32_t JexGetNumOpenTables(uint16_t *pusNum);
/* check none; last error clear; parameters none */
JEXI_API uint32_t JexWriteAllRecords(void);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexDeleteTable(JEXHANDLE hTable);
/* check conn; last error clear; parameters h p */
JEXI_API uint32_t JexDeleteFile(JEXHANDLE hConnect, const char *pucFileName);
/* check conn0; last error clear; parameters h p p */
JEXI_API uint32_t JexCheckExistence(JEXHANDLE hConnect, const char *pucFileName, uint16_t *pusOnDisk);
/* check conn; last error clear; parameters h p p p p */
JEXI_API uint32_t JexFindFirstTable(JEXHANDLE hConnect, const char *pucFileMask, char *pucFirstFile, uint16_t *pusFileLen, JEXHANDLE *phFindHandle);
/* check conn; last error clear; parameters h p p p p p p */
JEXI_API uint32_t JexFindFirstTable62(JEXHANDLE hConnect, const char *pucFileMask, char *pucFirstDD, uint16_t *pusDDLen, char *pucFirstFile, uint16_t *pusFileLen, JEXHANDLE *phFindHandle);
/* check conn; last error clear; parameters h h p p */
JEXI_API uint32_t JexFindNextTable(JEXHANDLE hConnect, JEXHANDLE hFindHandle, char *pucFileName, uint16_t *pusFileLen);
/* check conn; last error clear; parameters h h p p p p */
JEXI_API uint32_t JexFindNextTable62(JEXHANDLE hConnect, JEXHANDLE hFindHandle, char *pucDDName, uint16_t *pusDDLen, char *pucFileName, uint16_t *pusFileLen);
/* check conn; last error clear; parameters h h */
JEXI_API uint32_t JexFindClose(JEXHANDLE hConnect, JEXHANDLE hFindHandle);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetTableAlias(JEXHANDLE hTable, char *pucAlias, uint16_t *pusLen);
/* check tablec; last error clear; parameters h i p p */
JEXI_API uint32_t JexGetTableFilename(JEXHANDLE hTable, uint16_t usOption, char *pucName, uint16_t *pusLen);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexGetTableType(JEXHANDLE hTable, uint16_t *pusType);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexGetTableCharType(JEXHANDLE hTable, uint16_t *pusCharType);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexGetTableLockType(JEXHANDLE hTable, uint16_t *pusLockType);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexGetTableMemoSize(JEXHANDLE hTable, uint16_t *pusMemoSize);
/* check tablec; last error clear; parameters h p */
JEXI_API uint32_t JexGetTableOpenOptions(JEXHANDLE hTable, uint32_t *pulOptions);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexGetTableRights(JEXHANDLE hTable, uint16_t *pusRights);
/* check tablec; last error clear; parameters h p */
JEXI_API uint32_t JexGetTableConnection(JEXHANDLE hTable, JEXHANDLE *phConnect);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexGetTableWAN(JEXHANDLE hTable, uint16_t *pusWAN);
/* check table; last error keep; parameters h p p */
JEXI_API uint32_t JexGetLastTableUpdate(JEXHANDLE hTable, char *pucDate, uint16_t *pusDateLen);
/* check table; last error first; parameters h p i */
JEXI_API uint32_t JexGetROWIDPrefix(JEXHANDLE hTable, char *pucRowID, uint16_t usBufferLen);
/* check table; last error keep; parameters h p p */
JEXI_API uint32_t JexGetKeyColumn(JEXHANDLE hTable, char *pucKeyColumn, uint16_t *pusLen);
/* check table; last error first; parameters h i p */
JEXI_API uint32_t JexGetColumnPermissions(JEXHANDLE hTable, uint16_t usFieldNum, uint16_t *pusPermissions);
/* check table; last error clear; parameters h i */
JEXI_API uint32_t JexSetBaseTableAccess(JEXHANDLE hTable, uint16_t bAccessBase);

/* ---- copy */
/* check any; last error clear; parameters h i p */
JEXI_API uint32_t JexCopyTable(JEXHANDLE hObj, uint16_t usFilterOption, const char *pucFile);
/* check any; last error first; parameters h i p i */
JEXI_API uint32_t JexConvertTable(JEXHANDLE hObj, uint16_t usFilterOption, const char *pucFile, uint16_t usTableType);
/* check any; last error clear; parameters h h i */
JEXI_API uint32_t JexCopyTableContents(JEXHANDLE hFrom, JEXHANDLE hTo, uint16_t usFilterOption);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexCopyTableStructure(JEXHANDLE hTable, const char *pucFile);
/* check any; last error keep; parameters h h i */
JEXI_API uint32_t JexCopyTableTop(JEXHANDLE hObj, JEXHANDLE hDestTbl, uint32_t ulNumRecs);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexPackTable(JEXHANDLE hTable);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexZapTable(JEXHANDLE hTable);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexReindex(JEXHANDLE hTable);
/* check table; last error clear; parameters h i */
JEXI_API uint32_t JexReindex61(JEXHANDLE hTable, uint16_t usPageSize);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexEncryptTable(JEXHANDLE hTable);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexDecryptTable(JEXHANDLE hTable);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexEnableEncryption(JEXHANDLE hTable, const char *pucPassword);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexDisableEncryption(JEXHANDLE hTable);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexEncryptRecord(JEXHANDLE hTable);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexDecryptRecord(JEXHANDLE hTable);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexIsTableEncrypted(JEXHANDLE hTable, uint16_t *pbEncrypted);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexIsRecordEncrypted(JEXHANDLE hTable, uint16_t *pbEncrypted);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexIsEncryptionEnabled(JEXHANDLE hTable, uint16_t *pbEnabled);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexVerifyPassword(JEXHANDLE hTable, uint16_t *pbEnabled);
/* check conn0; last error first; parameters h p p i i i i p p p */
JEXI_API uint32_t JexRestructureTable(JEXHANDLE hConnect, const char *pucName, const char *pucPassword, uint16_t usTableType, uint16_t usCharType, uint16_t usLockType, uint16_t usCheckRights, const char *pucAddFields, const char *pucDeleteFields, const char *pucChangeFields);
/* check table; last error clear; parameters h i */
JEXI_API uint32_t JexSetTableCharType(JEXHANDLE hTable, uint16_t usCharType);

/* ---- navigation */
/* check any; last error clear; parameters h */
JEXI_API uint32_t JexGotoTop(JEXHANDLE hObj);
/* check any; last error clear; parameters h */
JEXI_API uint32_t JexGotoBottom(JEXHANDLE hObj);
/* check table; last error clear; parameters h i */
JEXI_API uint32_t JexGotoRecord(JEXHANDLE hTable, uint32_t ulRecord);
/* check any; last error clear; parameters h */
JEXI_API uint32_t JexGotoBOF(JEXHANDLE hObj);
/* check any; last error clear; parameters h i */
JEXI_API uint32_t JexSkip(JEXHANDLE hObj, int32_t lRecords);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexAtBOF(JEXHANDLE hTable, uint16_t *pbBof);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexAtEOF(JEXHANDLE hTable, uint16_t *pbEof);
/* check any; last error clear; parameters h p */
JEXI_API uint32_t JexIsFound(JEXHANDLE hObj, uint16_t *pbFound);
/* check table; last error clear; parameters h i p */
JEXI_API uint32_t JexGetRecordNum(JEXHANDLE hTable, uint16_t usFilterOption, uint32_t *pulRecord);
/* check any; last error clear; parameters h i p */
JEXI_API uint32_t JexGetRecordCount(JEXHANDLE hObj, uint32_t ulFilterOption, uint32_t *pulCount);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexGetBookmark(JEXHANDLE hTable, JEXHANDLE *phBookmark);
/* check table; last error first; parameters h i */
JEXI_API uint32_t JexGotoBookmark(JEXHANDLE hTable, JEXHANDLE hBookmark);
/* check any; last error first; parameters h p p */
JEXI_API uint32_t JexGetBookmark60(JEXHANDLE hObj, void *pvBookmark, uint32_t *pulLength);
/* check table; last error first; parameters h p */
JEXI_API uint32_t JexGotoBookmark60(JEXHANDLE hObj, const void *pucBookmark);
/* check any; last error first; parameters h p */
JEXI_API uint32_t JexGetBookmarkLength(JEXHANDLE hObj, uint32_t *pulLength);
/* check none; last error first; parameters p p p */
JEXI_API uint32_t JexCompareBookmarks(const void *pucBookmark1, const void *pucBookmark2, int32_t *plResult);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexRefreshRecord(JEXHANDLE hTable);
/* check table; last error clear; parameters h i */
JEXI_API uint32_t JexCacheRecords(JEXHANDLE hTable, uint16_t usNumRecords);
/* check any; last error first; parameters h i i */
JEXI_API uint32_t JexReadRecords(JEXHANDLE hObj, uint32_t ulRecordNum, uint16_t usDirection);
/* check any; last error clear; parameters h i i p p p */
JEXI_API uint32_t JexReadRecordNumbers(JEXHANDLE hObj, uint32_t ulRecordNum, uint8_t ucDirection, uint32_t *aulRecords, uint32_t *pulArrayLen, uint16_t *pbAtEnd);
/* check table; last error clear; parameters h p i */
JEXI_API uint32_t JexGetRecordCRC(JEXHANDLE hTable, uint32_t *pulCrc, uint16_t usOption);
/* check table; last error clear; parameters h i */
JEXI_API uint32_t JexSetBOFFlag(JEXHANDLE hTable, uint16_t bBof);
/* check any; last error clear; parameters h p */
JEXI_API uint32_t JexIsRecordVisible(JEXHANDLE hObj, uint16_t *pbVisible);

/* ---- fields */
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexGetNumFields(JEXHANDLE hTable, uint16_t *pusCount);
/* check table; last error clear; parameters h i p p */
JEXI_API uint32_t JexGetFieldName(JEXHANDLE hTable, uint16_t usField, char *pucName, uint16_t *pusLength);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetFieldNum(JEXHANDLE hTable, const char *pucField, uint16_t *pusNumber);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetFieldType(JEXHANDLE hTable, const char *pucField, uint16_t *pusType);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetFieldLength(JEXHANDLE hTable, const char *pucField, uint32_t *pulLength);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetFieldDecimals(JEXHANDLE hTable, const char *pucField, uint16_t *pusDecimals);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetFieldOffset(JEXHANDLE hTable, const char *pucField, uint32_t *pulOffset);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexGetRecordLength(JEXHANDLE hTable, uint32_t *pulLength);
/* check table; last error clear; parameters h p p p i */
JEXI_API uint32_t JexGetField(JEXHANDLE hTable, const char *pucField, char *pucBuffer, uint32_t *pulLength, uint16_t usOption);
/* check any; last error clear; parameters h p p i */
JEXI_API uint32_t JexSetField(JEXHANDLE hObj, const char *pucField, const char *pucValue, uint32_t ulLength);
/* check table; last error clear; parameters h p p p i */
JEXI_API uint32_t JexGetString(JEXHANDLE hTable, const char *pucField, char *pucBuffer, uint32_t *pulLength, uint16_t usOption);
/* check any; last error clear; parameters h p p i */
JEXI_API uint32_t JexSetString(JEXHANDLE hObj, const char *pucField, const char *pucValue, uint32_t ulLength);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetDouble(JEXHANDLE hTable, const char *pucField, double *pdValue);
/* check any; last error clear; parameters h p d */
JEXI_API uint32_t JexSetDouble(JEXHANDLE hObj, const char *pucField, double dValue);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetLong(JEXHANDLE hTable, const char *pucField, int32_t *plValue);
/* check any; last error clear; parameters h p i */
JEXI_API uint32_t JexSetLong(JEXHANDLE hObj, const char *pucField, int32_t lValue);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetLongLong(JEXHANDLE hTable, const char *pucField, int64_t *pqValue);
/* check any; last error clear; parameters h p q */
JEXI_API uint32_t JexSetLongLong(JEXHANDLE hObj, const char *pucField, int64_t qValue);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetShort(JEXHANDLE hTable, const char *pucField, int16_t *psValue);
/* check any; last error clear; parameters h p i */
JEXI_API uint32_t JexSetShort(JEXHANDLE hObj, const char *pucField, int16_t sValue);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetLogical(JEXHANDLE hTable, const char *pucField, uint16_t *pbValue);
/* check any; last error clear; parameters h p i */
JEXI_API uint32_t JexSetLogical(JEXHANDLE hObj, const char *pucField, uint16_t bValue);
/* check table; last error clear; parameters h p p p */
JEXI_API uint32_t JexGetDate(JEXHANDLE hTable, const char *pucField, char *pucBuffer, uint16_t *pusLength);
/* check any; last error clear; parameters h p p i */
JEXI_API uint32_t JexSetDate(JEXHANDLE hObj, const char *pucField, const char *pucValue, uint16_t usLength);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetJulian(JEXHANDLE hTable, const char *pucField, int32_t *plDate);
/* check any; last error clear; parameters h p i */
JEXI_API uint32_t JexSetJulian(JEXHANDLE hObj, const char *pucField, int32_t lDate);
/* check table; last error clear; parameters h p p p */
JEXI_API uint32_t JexGetTime(JEXHANDLE hTable, const char *pucField, char *pucBuffer, uint16_t *pusLength);
/* check any; last error clear; parameters h p p i */
JEXI_API uint32_t JexSetTime(JEXHANDLE hObj, const char *pucField, const char *pucValue, uint16_t usLength);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetMilliseconds(JEXHANDLE hTable, const char *pucField, int32_t *plTime);
/* check any; last error clear; parameters h p i */
JEXI_API uint32_t JexSetMilliseconds(JEXHANDLE hObj, const char *pucField, int32_t lTime);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetMoney(JEXHANDLE hTable, const char *pucField, int64_t *pqValue);
/* check any; last error clear; parameters h p q */
JEXI_API uint32_t JexSetMoney(JEXHANDLE hObj, const char *pucField, int64_t qValue);
/* check any; last error clear; parameters h p p i */
JEXI_API uint32_t JexSetTimeStamp(JEXHANDLE hObj, const char *pucField, const char *pucValue, uint32_t ulLength);
/* check any; last error clear; parameters h p p i */
JEXI_API uint32_t JexSetTimeStampRaw(JEXHANDLE hObj, const char *pucField, const uint8_t *pucValue, uint32_t ulLength);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetRecord(JEXHANDLE hTable, uint8_t *pucBuffer, uint32_t *pulLength);
/* check any; last error clear; parameters h p i */
JEXI_API uint32_t JexSetRecord(JEXHANDLE hObj, const uint8_t *pucRecord, uint32_t ulLength);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexIsEmpty(JEXHANDLE hTable, const char *pucField, uint16_t *pbEmpty);
/* check any; last error clear; parameters h p */
JEXI_API uint32_t JexSetEmpty(JEXHANDLE hObj, const char *pucField);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetMemoLength(JEXHANDLE hTable, const char *pucField, uint32_t *pulLength);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetMemoDataType(JEXHANDLE hTable, const char *pucField, uint16_t *pusType);
/* check table; last error clear; parameters h p i p p */
JEXI_API uint32_t JexGetBinary(JEXHANDLE hTable, const char *pucField, uint32_t ulOffset, uint8_t *pucBuffer, uint32_t *pulLength);
/* check any; last error clear; parameters h p i i i p i */
JEXI_API uint32_t JexSetBinary(JEXHANDLE hObj, const char *pucField, uint16_t usBinaryType, uint32_t ulTotalLength, uint32_t ulOffset, const uint8_t *pucBinary, uint32_t ulLength);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetBinaryLength(JEXHANDLE hTable, const char *pucField, uint32_t *pulLength);
/* check table; last error clear; parameters h p p p */
JEXI_API uint32_t JexGetFieldRaw(JEXHANDLE hTable, const char *pucField, uint8_t *pucBuffer, uint32_t *pulLength);
/* check any; last error clear; parameters h p p i */
JEXI_API uint32_t JexSetFieldRaw(JEXHANDLE hObj, const char *pucField, const uint8_t *pucValue, uint32_t ulLength);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexAppendRecord(JEXHANDLE hTable);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexDeleteRecord(JEXHANDLE hTable);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexRecallRecord(JEXHANDLE hTable);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexRecallAllRecords(JEXHANDLE hTable);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexWriteRecord(JEXHANDLE hTable);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexCancelUpdate(JEXHANDLE hTable);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexIsRecordDeleted(JEXHANDLE hTable, uint16_t *pbDeleted);
/* check table; last error clear; parameters h p i */
JEXI_API uint32_t JexClearRecordBuffer(JEXHANDLE hTable, uint8_t *pucBuffer, uint16_t usLength);
/* check table; last error clear; parameters h p i */
JEXI_API uint32_t JexGetNullRecord(JEXHANDLE hTable, uint8_t *pucBuffer, uint16_t usLength);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexGetRecordPointer(JEXHANDLE hTable, void **ppvRecord);
/* check any; last error clear; parameters h p */
JEXI_API uint32_t JexGetLastAutoinc(JEXHANDLE hObj, uint32_t *pulAutoIncVal);
/* check table; last error clear; parameters h i */
JEXI_API uint32_t JexLockRecord(JEXHANDLE hTable, uint32_t ulRecord);
/* check table; last error clear; parameters h i */
JEXI_API uint32_t JexUnlockRecord(JEXHANDLE hTable, uint32_t ulRecord);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexLockTable(JEXHANDLE hTable);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexUnlockTable(JEXHANDLE hTable);
/* check table; last error clear; parameters h i p */
JEXI_API uint32_t JexIsRecordLocked(JEXHANDLE hTable, uint32_t ulRecord, uint16_t *pbLocked);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexIsTableLocked(JEXHANDLE hTable, uint16_t *pbLocked);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexGetNumLocks(JEXHANDLE hTable, uint16_t *pusNum);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetAllLocks(JEXHANDLE hTable, uint32_t *aulLocks, uint16_t *pusArrayLen);
/* check table; last error clear; parameters h i */
JEXI_API uint32_t JexLockRecordImplicitly(JEXHANDLE hTable, uint32_t ulRecord);

/* ---- filters */
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexSetFilter(JEXHANDLE hTable, const char *pucFilter);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetFilter(JEXHANDLE hTable, char *pucFilter, uint16_t *pusLength);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexClearFilter(JEXHANDLE hTable);
/* check table; last error clear; parameters h p i p */
JEXI_API uint32_t JexLocate(JEXHANDLE hTable, const char *pucExpr, uint16_t bForward, uint16_t *pbFound);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexContinue(JEXHANDLE hTable, uint16_t *pbFound);
/* check table; last error clear; parameters h h p */
JEXI_API uint32_t JexSetRelation(JEXHANDLE hTableParent, JEXHANDLE hIndexChild, const char *pucExpr);
/* check table; last error clear; parameters h h p */
JEXI_API uint32_t JexSetScopedRelation(JEXHANDLE hTableParent, JEXHANDLE hIndexChild, const char *pucExpr);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexClearRelation(JEXHANDLE hTableParent);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexEvalLogicalExpr(JEXHANDLE hTable, const char *pucExpr, uint16_t *pbResult);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexEvalNumericExpr(JEXHANDLE hTable, const char *pucExpr, double *pdResult);
/* check table; last error clear; parameters h p p p */
JEXI_API uint32_t JexEvalStringExpr(JEXHANDLE hTable, const char *pucExpr, char *pucResult, uint16_t *pusLength);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexEvalTestExpr(JEXHANDLE hTable, const char *pucExpr, uint16_t *pusType);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexIsExprValid(JEXHANDLE hTable, const char *pucExpr, uint16_t *pbValid);
/* check table; last error clear; parameters h p p p */
JEXI_API uint32_t JexParseExpr(JEXHANDLE hTable, const char *pucExpr, void **ppvExpr, uint16_t *pusType);
/* check table; last error clear; parameters h p p p */
JEXI_API uint32_t JexEvalExpr(JEXHANDLE hTable, const void *pvExpr, uint8_t *pucResult, uint16_t *pusLength);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexFreeExpr(JEXHANDLE hTable, void *pvExpr);
/* check table; last error clear; parameters h p p p */
JEXI_API uint32_t JexExpressionLongToShort(JEXHANDLE hTable, const char *pucExpr, char *pucBuffer, uint16_t *pusLength);
/* check table; last error clear; parameters h p p p */
JEXI_API uint32_t JexExpressionShortToLong(JEXHANDLE hTable, const char *pucExpr, char *pucBuffer, uint16_t *pusLength);
/* check table; last error clear; parameters h p i */
JEXI_API uint32_t JexSetCursorWYX(JEXHANDLE hTable, const char *pucFilter, uint16_t usResolve);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexClearCursorWYX(JEXHANDLE hTable);

/* ---- indexes */
/* check table; last error clear; parameters h p p p */
JEXI_API uint32_t JexOpenIndex(JEXHANDLE hTable, const char *pucName, JEXHANDLE *ahIndex, uint16_t *pusArrayLen);
/* check order; last error clear; parameters h */
JEXI_API uint32_t JexCloseIndex(JEXHANDLE hIndex);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexCloseAllIndexes(JEXHANDLE hTable);
/* check any; last error clear; parameters h p p p p p i p */
JEXI_API uint32_t JexCreateIndex(JEXHANDLE hObj, const char *pucFileName, const char *pucTag, const char *pucExpr, const char *pucCondition, const char *pucWhile, uint32_t ulOptions, JEXHANDLE *phIndex);
/* check any; last error clear; parameters h p p p p p i i p */
JEXI_API uint32_t JexCreateIndex61(JEXHANDLE hObj, const char *pucFileName, const char *pucTag, const char *pucExpr, const char *pucCondition, const char *pucWhile, uint32_t ulOptions, uint32_t ulPageSize, JEXHANDLE *phIndex);
/* check order; last error clear; parameters h */
JEXI_API uint32_t JexDeleteIndex(JEXHANDLE hIndex);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetIndexHandle(JEXHANDLE hTable, const char *pucName, JEXHANDLE *phIndex);
/* check table; last error clear; parameters h i p */
JEXI_API uint32_t JexGetIndexHandleByOrder(JEXHANDLE hTable, uint16_t usOrder, JEXHANDLE *phIndex);
/* check table; last error clear; parameters h p i p */
JEXI_API uint32_t JexGetIndexHandleByExpr(JEXHANDLE hTable, const char *pucExpr, uint32_t ulDescending, JEXHANDLE *phIndex);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetAllIndexes(JEXHANDLE hTable, JEXHANDLE *ahIndex, uint16_t *pusArrayLen);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexGetNumIndexes(JEXHANDLE hTable, uint16_t *pusNum);
/* check order; last error clear; parameters h p */
JEXI_API uint32_t JexGetIndexOrderByHandle(JEXHANDLE hIndex, uint16_t *pusOrder);
/* check order; last error clear; parameters h p p */
JEXI_API uint32_t JexGetIndexName(JEXHANDLE hIndex, char *pucName, uint16_t *pusLength);
/* check order; last error clear; parameters h p p */
JEXI_API uint32_t JexGetIndexExpr(JEXHANDLE hIndex, char *pucExpr, uint16_t *pusLength);
/* check order; last error clear; parameters h p p */
JEXI_API uint32_t JexGetIndexCondition(JEXHANDLE hIndex, char *pucExpr, uint16_t *pusLength);
/* check order; last error clear; parameters h i p p */
JEXI_API uint32_t JexGetIndexFilename(JEXHANDLE hIndex, uint16_t usOption, char *pucName, uint16_t *pusLength);
/* check order; last error clear; parameters h p */
JEXI_API uint32_t JexGetIndexFlags(JEXHANDLE hIndex, uint32_t *pulFlags);
/* check order; last error clear; parameters h p */
JEXI_API uint32_t JexGetIndexPageSize(JEXHANDLE hIndex, uint32_t *pulPageSize);
/* check order; last error clear; parameters h p */
JEXI_API uint32_t JexGetKeyLength(JEXHANDLE hIndex, uint16_t *pusKeyLength);
/* check order; last error clear; parameters h p */
JEXI_API uint32_t JexGetKeyType(JEXHANDLE hIndex, uint16_t *pusKeyType);
/* check order; last error clear; parameters h p */
JEXI_API uint32_t JexIsIndexCompound(JEXHANDLE hIndex, uint16_t *pbCompound);
/* check order; last error clear; parameters h p */
JEXI_API uint32_t JexIsIndexCustom(JEXHANDLE hIndex, uint16_t *pbCustom);
/* check order; last error clear; parameters h p */
JEXI_API uint32_t JexIsIndexDescending(JEXHANDLE hIndex, uint16_t *pbDescending);
/* check order; last error clear; parameters h p */
JEXI_API uint32_t JexIsIndexPrimaryKey(JEXHANDLE hIndex, uint16_t *pbPrimary);
/* check order; last error clear; parameters h p */
JEXI_API uint32_t JexIsIndexUnique(JEXHANDLE hIndex, uint16_t *pbUnique);
/* check order; last error clear; parameters h p */
JEXI_API uint32_t JexIsIndexUserDefined(JEXHANDLE hIndex, uint16_t *pbUserDefined);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexIsIndexExprValid(JEXHANDLE hTable, const char *pucExpr, uint16_t *pbValid);
/* check order; last error clear; parameters h p i i i p */
JEXI_API uint32_t JexSeek(JEXHANDLE hIndex, const uint8_t *pucKey, uint16_t usKeyLen, uint16_t usDataType, uint16_t usSeekType, uint16_t *pbFound);
/* check order; last error keep; parameters h p i i p */
JEXI_API uint32_t JexSeekLast(JEXHANDLE hIndex, const uint8_t *pucKey, uint16_t usKeyLen, uint16_t usDataType, uint16_t *pbFound);
/* check order; last error clear; parameters h p i i p */
JEXI_API uint32_t JexLookupKey(JEXHANDLE hIndex, const uint8_t *pucKey, uint16_t usKeyLen, uint16_t usDataType, uint16_t *pbFound);
/* check order; last error clear; parameters h i p i i */
JEXI_API uint32_t JexSetScope(JEXHANDLE hIndex, uint16_t usScopeOption, const uint8_t *pucScope, uint16_t usScopeLen, uint16_t usDataType);
/* check order; last error clear; parameters h i p p */
JEXI_API uint32_t JexGetScope(JEXHANDLE hIndex, uint16_t usScopeOption, uint8_t *pucScope, uint16_t *pusBufLen);
/* check order; last error clear; parameters h i */
JEXI_API uint32_t JexClearScope(JEXHANDLE hIndex, uint16_t usScopeOption);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexClearAllScopes(JEXHANDLE hTable);
/* check order; last error clear; parameters h i p */
JEXI_API uint32_t JexGetKeyCount(JEXHANDLE hIndex, uint16_t usFilterOption, uint32_t *pulKeyCount);
/* check order; last error clear; parameters h i p */
JEXI_API uint32_t JexGetKeyNum(JEXHANDLE hIndex, uint16_t usFilterOption, uint32_t *pulKey);
/* check order; last error clear; parameters h p */
JEXI_API uint32_t JexGetRelKeyPos(JEXHANDLE hIndex, double *pdPos);
/* check order; last error clear; parameters h d */
JEXI_API uint32_t JexSetRelKeyPos(JEXHANDLE hIndex, double dPos);
/* check order; last error clear; parameters h */
JEXI_API uint32_t JexInitRawKey(JEXHANDLE hIndex);
/* check order; last error clear; parameters h p p */
JEXI_API uint32_t JexBuildRawKey(JEXHANDLE hIndex, uint8_t *pucKey, uint16_t *pusKeyLen);
/* check order; last error clear; parameters h p p */
JEXI_API uint32_t JexExtractKey(JEXHANDLE hIndex, uint8_t *pucKey, uint16_t *pusKeyLen);
/* check order; last error clear; parameters h p i p p */
JEXI_API uint32_t JexBuildKeyFromRecord(JEXHANDLE hIndex, const uint8_t *pucRecord, uint32_t ulRecordLen, uint8_t *pucKey, uint16_t *pusKeyLen);
/* check order; last error clear; parameters h */
JEXI_API uint32_t JexAddCustomKey(JEXHANDLE hIndex);
/* check order; last error clear; parameters h */
JEXI_API uint32_t JexDeleteCustomKey(JEXHANDLE hIndex);
/* check order; last error clear; parameters h p i i */
JEXI_API uint32_t JexStepIndexKey(JEXHANDLE hIndex, uint8_t *pucKey, uint16_t usLength, int16_t sDirection);
/* check order; last error clear; parameters h p */
JEXI_API uint32_t JexGetNumSegments(JEXHANDLE hIndex, uint16_t *pusSegments);
/* check order; last error clear; parameters h i p p */
JEXI_API uint32_t JexGetSegmentFieldname(JEXHANDLE hIndex, uint16_t usSegment, char *pucBuffer, uint16_t *pusLength);
/* check order; last error clear; parameters h i p */
JEXI_API uint32_t JexGetSegmentOffset(JEXHANDLE hIndex, uint16_t usSegment, uint16_t *pusOffset);
/* check order; last error first; parameters h p p */
JEXI_API uint32_t JexGetSegmentFieldNumbers(JEXHANDLE hIndex, uint16_t *pusNumbers, uint16_t *pusCount);
/* check order; last error clear; parameters h i p */
JEXI_API uint32_t JexIsSegmentDescending(JEXHANDLE hIndex, uint16_t usSegment, uint16_t *pbDescending);
/* check none; last error clear; parameters p p */
JEXI_API uint32_t JexConvertKeyToDouble(const uint8_t *pucKey, double *pdValue);

/* ---- fts */
/* check table; last error clear; parameters h p p p i i i i p i p i p i p p p i */
JEXI_API uint32_t JexCreateFTSIndex(JEXHANDLE hTable, const char *pucFileName, const char *pucTag, const char *pucField, uint32_t ulPageSize, uint32_t ulMinWordLen, uint32_t ulMaxWordLen, uint16_t usUseDefaultDelim, const char *pucDelimiters, uint16_t usUseDefaultNoise, const char *pucNoiseWords, uint16_t usUseDefaultDrop, const char *pucDropChars, uint16_t usUseDefaultConditionals, const char *pucConditionalChars, const char *pucReserved1, const char *pucReserved2, uint32_t ulOptions);
/* check table; last error clear; parameters h i */
JEXI_API uint32_t JexReindexFTS(JEXHANDLE hTable, uint16_t usPageSize);
/* check table; last error clear; parameters h p */
JEXI_API uint32_t JexGetNumFTSIndexes(JEXHANDLE hTable, uint16_t *pusNum);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetFTSIndexes(JEXHANDLE hTable, JEXHANDLE *ahIndex, uint16_t *pusArrayLen);
/* check order; last error clear; parameters h p p p p p p p p p p p p */
JEXI_API uint32_t JexGetFTSIndexInfo(JEXHANDLE hIndex, uint8_t *pucBuf, uint32_t *pulBufLen, uint8_t **ppucField, uint32_t *pulMinWordLen, uint32_t *pulMaxWordLen, uint8_t **ppucDelimiters, uint8_t **ppucNoiseWords, uint8_t **ppucDropChars, uint8_t **ppucConditionalChars, uint8_t **ppucReserved1, uint8_t **ppucReserved2, uint32_t *pulOptions);
/* check order; last error clear; parameters h i p i i i p */
JEXI_API uint32_t JexGetFTSScore(JEXHANDLE hIndex, uint32_t ulRecord, const uint8_t *pucKey, uint16_t usKeyLen, uint16_t usDataType, uint16_t usSeekType, uint32_t *pulScore);
/* check order; last error clear; parameters h p */
JEXI_API uint32_t JexIsIndexFTS(JEXHANDLE hIndex, uint16_t *pbFts);

/* ---- sql */
/* check any; last error own; parameters h p */
JEXI_API uint32_t JexSqlPeekStatement(JEXHANDLE hCursor, uint8_t *pucLive);
/* check none; last error first; parameters p */
JEXI_API uint32_t JexRefreshView(JEXHANDLE *phCursor);

/* ---- utility */
/* check none; last error keep; parameters p p p */
JEXI_API uint32_t JexGetLastError(uint32_t *pulErrCode, char *pucBuf, uint16_t *pusBufLen);
/* check none; last error keep; parameters i p p */
JEXI_API uint32_t JexGetErrorString(uint32_t ulErrCode, char *pucBuf, uint16_t *pusBufLen);
/* check none; last error keep; parameters i p */
JEXI_API uint32_t JexSetLastError(uint32_t ulValue, const char *pszText);
/* check none; last error keep; parameters i p i */
JEXI_API uint32_t JexSetInternalError(uint32_t ulValue, const char *pszSource, uint32_t ulLine);
/* check none; last error keep; parameters none */
JEXI_API uint32_t JexClearLastError(void);
/* check connany; last error clear; parameters h p */
JEXI_API uint32_t JexGetHandleType(JEXHANDLE hObj, uint16_t *pusType);
/* check connany; last error clear; parameters h p */
JEXI_API uint32_t JexGetHandleLong(JEXHANDLE hObj, uint32_t *pulVal);
/* check connany; last error clear; parameters h i */
JEXI_API uint32_t JexSetHandleLong(JEXHANDLE hObj, uint32_t ulVal);
/* check connany; last error own; parameters h i p */
JEXI_API uint32_t JexSetProperty(JEXHANDLE hObj, uint32_t ulProperty, uintptr_t ulValue);
/* check conn; last error first; parameters h */
JEXI_API uint32_t JexDisableUniqueEnforcement(JEXHANDLE hConnect);
/* check conn; last error first; parameters h */
JEXI_API uint32_t JexEnableUniqueEnforcement(JEXHANDLE hConnect);
/* check dict; last error first; parameters h */
JEXI_API uint32_t JexDisableRI(JEXHANDLE hConnect);
/* check dict; last error first; parameters h */
JEXI_API uint32_t JexEnableRI(JEXHANDLE hConnect);
/* check conn; last error first; parameters h */
JEXI_API uint32_t JexDisableAutoIncEnforcement(JEXHANDLE hConnect);
/* check conn; last error first; parameters h */
JEXI_API uint32_t JexEnableAutoIncEnforcement(JEXHANDLE hConnect);
/* check none; last error keep; parameters p */
JEXI_API uint32_t JexGetLibraryVersion(uint32_t *pulVersion);
/* check none; last error clear; parameters d p p */
JEXI_API uint32_t JexConvertJulianToString(double dJulian, char *pucBuf, uint16_t *pusLen);
/* check none; last error clear; parameters p i p */
JEXI_API uint32_t JexConvertStringToJulian(const char *pucBuf, uint16_t usLen, double *pdJulian);
/* check none; last error clear; parameters i p p */
JEXI_API uint32_t JexConvertMillisecondsToString(uint32_t ulMSeconds, char *pucBuf, uint16_t *pusLen);
/* check none; last error clear; parameters p i p */
JEXI_API uint32_t JexConvertStringToMilliseconds(const char *pucBuf, uint16_t usLen, uint32_t *pulMSeconds);
/* check conn; last error clear; parameters h p i p */
JEXI_API uint32_t JexConvertDateToJulian(JEXHANDLE hConnect, const char *pucDate, uint16_t usLen, double *pdJulian);
/* check none; last error clear; parameters p p */
JEXI_API uint32_t JexDBFDateToString(const char *pucDBFDate, char *pucFormattedDate);
/* check none; last error clear; parameters p i p i i p */
JEXI_API uint32_t JexMemCompare(const char *pucStr1, uint32_t ulStr1Len, const char *pucStr2, uint32_t ulStr2Len, uint16_t usCharSet, int16_t *psResult);
/* check none; last error clear; parameters p i p i i p */
JEXI_API uint32_t JexMemICompare(const char *pucStr1, uint32_t ulStr1Len, const char *pucStr2, uint32_t ulStr2Len, uint16_t usCharSet, int16_t *psResult);
/* check none; last error clear; parameters p i i */
JEXI_API uint32_t JexMemLwr(char *pucStr, uint16_t usLen, uint16_t usCharSet);
/* check none; last error keep; parameters i p p p */
JEXI_API uint32_t JexExtractPathPart(uint16_t usPart, const char *pucPath, char *pucBuf, uint16_t *pusLen);
/* check dict; last error first; parameters h i i i */
JEXI_API uint32_t JexSetupRI(JEXHANDLE hConnect, uint32_t ulArg1, uint32_t ulArg2, uint32_t ulArg3);
/* check table; last error reset; parameters h i p */
JEXI_API uint32_t JexPerformRI(JEXHANDLE hTable, uint32_t ulArg, const char *pucText);
/* check conn; last error keep; parameters h i */
JEXI_API uint32_t JexVerifyRI(JEXHANDLE hConnect, uint16_t usOption);
/* check conn; last error keep; parameters h p p */
JEXI_API uint32_t JexGetRILookupInfo(JEXHANDLE hConnect, const char *pucTableName, uint8_t *pucInfo);
/* check dict; last error clear; parameters h p p p p */
JEXI_API uint32_t JexDDExecuteProcedure(JEXHANDLE hConnect, const char *pucProcName, const char *pucInput, const char *pucOutput, uint32_t *pulResult);
/* check none; last error own; parameters h p i i i p p p */
JEXI_API uint32_t JexPullTrigger(JEXHANDLE hConnect, const char *pucTableName, uint32_t ulEvent, uint32_t ulTiming, uint32_t ulArg, const uint8_t *pucOldRecord, const uint8_t *pucNewRecord, uint8_t *pucBuffer);
/* check none; last error clear; parameters p i */
JEXI_API uint32_t JexInitTokenBuffer(char ***pppTokens, uint16_t usCount);
/* check none; last error clear; parameters p i p p */
JEXI_API uint32_t JexMakeNameUnique(char **ppucTokens, uint16_t usCount, char *pucName, uint16_t *pusLen);
/* check none; last error clear; parameters p i */
JEXI_API uint32_t JexFreeTokenBuffer(char ***pppTokens, uint16_t usCount);
/* check dict; last error first; parameters h */
JEXI_API uint32_t JexDDClose(JEXHANDLE hConnect);
/* check none; last error clear; parameters h p i p p */
JEXI_API uint32_t JexDDCreateOBX(JEXHANDLE hConnect, const char *pucDictionaryPath, uint16_t usEncrypt, const char *pucDescription, const char *pucPassword);
/* check none; last error clear; parameters p p i */
JEXI_API uint32_t ObsJexEncryptBuffer(const char *pucPassword, uint8_t *pucBuffer, uint32_t ulLen);
/* check none; last error clear; parameters p p i */
JEXI_API uint32_t ObsJexDecryptBuffer(const char *pucPassword, uint8_t *pucBuffer, uint32_t ulLen);

/* ---- wyx */
/* check table; last error clear; parameters h p i */
JEXI_API uint32_t JexSetWYX(JEXHANDLE hTable, const char *pucFilter, uint16_t usOptions);
/* check table; last error clear; parameters h p i i */
JEXI_API uint32_t JexAddToWYX(JEXHANDLE hTable, const char *pucCondition, uint16_t usOperation, uint16_t usTarget);
/* check table; last error first; parameters h */
JEXI_API uint32_t JexMergeWYX(JEXHANDLE hTable);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexClearWYX(JEXHANDLE hTable);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexRefreshWYX(JEXHANDLE hTable);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexActivateWYX(JEXHANDLE hTable);
/* check table; last error clear; parameters h */
JEXI_API uint32_t JexDeactivateWYX(JEXHANDLE hTable);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexGetWYX(JEXHANDLE hTable, char *pucFilter, uint16_t *pusLength);
/* check table; last error clear; parameters h p p p */
JEXI_API uint32_t JexGetWYXOptLevel(JEXHANDLE hTable, uint16_t *pusOptLevel, char *pucNonOpt, uint16_t *pusLength);
/* check table; last error clear; parameters h p p */
JEXI_API uint32_t JexEvalWYX(JEXHANDLE hTable, const char *pucFilter, uint16_t *pusOptLevel);
/* check table; last error clear; parameters h i p */
JEXI_API uint32_t JexIsRecordInWYX(JEXHANDLE hTable, uint32_t ulRecord, uint16_t *pbIsInWYX);
/* check table; last error clear; parameters h i p i */
JEXI_API uint32_t JexCustomizeWYX(JEXHANDLE hTable, uint32_t ulNumRecords, const uint32_t *aulRecords, uint16_t usOption);

/* ---- management */
/* check none; last error clear; parameters p p p p */
JEXI_API uint32_t JexMgConnect(const char *pucServerName, const char *pucUserName, const char *pucPassword, JEXHANDLE *phMgmtHandle);
/* check none; last error clear; parameters h */
JEXI_API uint32_t JexMgDisconnect(JEXHANDLE hMgmtHandle);
/* check conn; last error clear; parameters h p p */
JEXI_API uint32_t JexMgGetCommStats(JEXHANDLE hMgmt, uint8_t *pucStats, uint16_t *pusStatsSize);
/* check conn; last error clear; parameters h p p p p */
JEXI_API uint32_t JexMgGetConfigInfo(JEXHANDLE hMgmt, uint8_t *pucConfig, uint16_t *pusConfigSize, uint8_t *pucMemory, uint16_t *pusMemorySize);
/* check conn; last error clear; parameters h p p */
JEXI_API uint32_t JexMgGetActivityInfo(JEXHANDLE hMgmt, uint8_t *pucActivity, uint16_t *pusSize);
/* check conn; last error clear; parameters h p p */
JEXI_API uint32_t JexMgGetInstallInfo(JEXHANDLE hMgmt, uint8_t *pucInstall, uint16_t *pusSize);
/* check conn; last error clear; parameters h */
JEXI_API uint32_t JexMgResetCommStats(JEXHANDLE hMgmt);
/* check conn; last error clear; parameters h */
JEXI_API uint32_t JexMgDumpInternalTables(JEXHANDLE hMgmt);
/* check conn; last error clear; parameters h p p p p */
JEXI_API uint32_t JexMgGetUserNames(JEXHANDLE hMgmt, const char *pucFileName, uint8_t *pucUsers, uint16_t *pusArrayLen, uint16_t *pusStructSize);
/* check conn; last error clear; parameters h p i p p p */
JEXI_API uint32_t JexMgGetOpenTables(JEXHANDLE hMgmt, const char *pucUserName, uint16_t usConnNumber, uint8_t *pucTables, uint16_t *pusArrayLen, uint16_t *pusStructSize);
/* check conn; last error clear; parameters h p p i p p p */
JEXI_API uint32_t JexMgGetOpenIndexes(JEXHANDLE hMgmt, const char *pucTableName, const char *pucUserName, uint16_t usConnNumber, uint8_t *pucIndexes, uint16_t *pusArrayLen, uint16_t *pusStructSize);
/* check conn; last error clear; parameters h p p i p p p */
JEXI_API uint32_t JexMgGetLocks(JEXHANDLE hMgmt, const char *pucTableName, const char *pucUserName, uint16_t usConnNumber, uint8_t *pucLocks, uint16_t *pusArrayLen, uint16_t *pusStructSize);
/* check conn; last error clear; parameters h p */
JEXI_API uint32_t JexMgGetServerType(JEXHANDLE hMgmt, uint16_t *pusServerType);
/* check conn; last error clear; parameters h p i */
JEXI_API uint32_t JexMgKillUser(JEXHANDLE hMgmt, const char *pucUserName, uint16_t usConnNumber);
/* check conn; last error clear; parameters h p p p */
JEXI_API uint32_t JexMgGetWorkerThreadActivity(JEXHANDLE hMgmt, uint8_t *pucWorkerThreadActivity, uint16_t *pusArrayLen, uint16_t *pusStructSize);
/* check conn0; last error clear; parameters h p i p p p */
JEXI_API uint32_t JexMgGetLockOwner(JEXHANDLE hMgmt, const char *pucTableName, uint32_t ulRecordNumber, uint8_t *pucUserInfo, uint16_t *pusStructSize, uint16_t *pusLockType);

/* ---- dictionary */
/* check none; last error clear; parameters p i p p */
JEXI_API uint32_t JexDDCreate(const char *pucDictionaryPath, uint16_t usEncrypt, const char *pucDescription, JEXHANDLE *phConnect);
/* check none; last error clear; parameters p p p */
JEXI_API uint32_t JexDDOpen(const char *pucDictionaryPath, const char *pucPassword, JEXHANDLE *phConnect);
/* check dict; last error first; parameters h i p p */
JEXI_API uint32_t JexDDGetDatabaseProperty(JEXHANDLE hConnect, uint16_t usPropertyID, void *pvProperty, uint16_t *pusPropertyLen);
/* check dict; last error first; parameters h p p i p p */
JEXI_API uint32_t JexDDGetFieldProperty(JEXHANDLE hConnect, const char *pucTableName, const char *pucFieldName, uint16_t usPropertyID, void *pvProperty, uint16_t *pusPropertyLen);
/* check dict; last error first; parameters h p p i p p */
JEXI_API uint32_t JexDDGetIndexFileProperty(JEXHANDLE hConnect, const char *pucTableName, const char *pucIndexFileName, uint16_t usPropertyID, void *pvProperty, uint16_t *pusPropertyLen);
/* check dict; last error first; parameters h p p i p p */
JEXI_API uint32_t JexDDGetIndexProperty(JEXHANDLE hConnect, const char *pucTableName, const char *pucIndexName, uint16_t usPropertyID, void *pvProperty, uint16_t *pusPropertyLen);
/* check dict; last error first; parameters h p i p p */
JEXI_API uint32_t JexDDGetLinkProperty(JEXHANDLE hConnect, const char *pucLinkName, uint16_t usPropertyID, void *pvProperty, uint16_t *pusPropertyLen);
/* check dict; last error first; parameters h p p */
JEXI_API uint32_t JexDDVerifyUserRights(JEXHANDLE hConnect, const char *pucObjectName, uint32_t *pulUserRights);
/* check dict; last error first; parameters h p p i p p p p p p p p p p p */
JEXI_API uint32_t JexDDGetTableOpenOptions(JEXHANDLE hConnect, const char *pucTableName, char *pucPath, uint16_t usPathLen, uint16_t *pusTableType, uint32_t *pulTableFlags, const char **ppucPassword, uint32_t *pulTableId, uint32_t *pulGraphId, uint32_t *pulRights, uint8_t *pucColumnRights, uint16_t *pusColumnRightsLen, uint32_t *pulTriggerKinds, uint32_t *pulTriggerOptions, char *pucAlias);
/* check dict; last error first; parameters h p i p p */
JEXI_API uint32_t JexDDGetTableProperty(JEXHANDLE hConnect, const char *pucTableName, uint16_t usPropertyID, void *pvProperty, uint16_t *pusPropertyLen);
/* check dict; last error first; parameters h p i p p */
JEXI_API uint32_t JexDDGetRefIntegrityProperty(JEXHANDLE hDictionary, const char *pucRIName, uint16_t usPropertyID, void *pvProperty, uint16_t *pusPropertyLen);
/* check dict; last error first; parameters h i p i */
JEXI_API uint32_t JexDDSetDatabaseProperty(JEXHANDLE hConnect, uint16_t usPropertyID, const void *pvProperty, uint16_t usPropertyLen);
/* check dict; last error first; parameters h p p i p i i p */
JEXI_API uint32_t JexDDSetFieldProperty(JEXHANDLE hConnect, const char *pucTableName, const char *pucFieldName, uint16_t usPropertyID, const void *pvProperty, uint16_t usPropertyLen, uint16_t usValidateOption, const char *pucFailTable);
/* check dict; last error first; parameters h p p p */
JEXI_API uint32_t JexDDSetObjectAccessRights(JEXHANDLE hConnect, const char *pucObjectName, const char *pucAccessorName, const char *pucAllowedAccess);
/* check dict; last error first; parameters h p i p i i p */
JEXI_API uint32_t JexDDSetTableProperty(JEXHANDLE hConnect, const char *pucTableName, uint16_t usPropertyID, const void *pvProperty, uint16_t usPropertyLen, uint16_t usValidateOption, const char *pucFailTable);
/* check dict; last error first; parameters h p i p i */
JEXI_API uint32_t JexDDSetUserGroupProperty(JEXHANDLE hConnect, const char *pucUserGroupName, uint16_t usPropertyID, const void *pvProperty, uint16_t usPropertyLen);
/* check dict; last error first; parameters h p i p i */
JEXI_API uint32_t JexDDSetUserProperty(JEXHANDLE hConnect, const char *pucUserName, uint16_t usPropertyID, const void *pvProperty, uint16_t usPropertyLen);
/* check dict; last error first; parameters h p i p i */
JEXI_API uint32_t JexDDSetViewProperty(JEXHANDLE hConnect, const char *pucViewName, uint16_t usPropertyID, const void *pvProperty, uint16_t usPropertyLen);
/* check dict; last error first; parameters h p i p i */
JEXI_API uint32_t JexDDSetProcedureProperty(JEXHANDLE hConnect, const char *pucProcName, uint16_t usPropertyID, const void *pvProperty, uint16_t usPropertyLen);
/* check dict; last error first; parameters h p p i i p p */
JEXI_API uint32_t JexDDAddTable(JEXHANDLE hConnect, const char *pucTableName, const char *pucTablePath, uint16_t usTableType, uint16_t usCharType, const char *pucIndexFiles, const char *pucComments);
/* check dict; last error first; parameters h p p p */
JEXI_API uint32_t JexDDAddView(JEXHANDLE hConnect, const char *pucName, const char *pucComments, const char *pucSQL);
/* check dict; last error first; parameters h p p i i i p p i p i */
JEXI_API uint32_t JexDDCreateTrigger(JEXHANDLE hConnect, const char *pucName, const char *pucTableName, uint32_t ulEventType, uint32_t ulTriggerType, uint32_t ulContainerType, const char *pucContainer, const char *pucFunctionName, uint32_t ulPriority, const char *pucComments, uint32_t ulOptions);
/* check dict; last error first; parameters h p */
JEXI_API uint32_t JexDDRemoveTrigger(JEXHANDLE hConnect, const char *pucName);
/* check dict; last error first; parameters h p */
JEXI_API uint32_t JexDDRemoveView(JEXHANDLE hConnect, const char *pucName);
/* check dict; last error first; parameters h p i p p */
JEXI_API uint32_t JexDDGetUserGroupProperty(JEXHANDLE hConnect, const char *pucUserGroupName, uint16_t usPropertyID, void *pvProperty, uint16_t *pusPropertyLen);
/* check dict; last error first; parameters h p i p p */
JEXI_API uint32_t JexDDGetUserProperty(JEXHANDLE hConnect, const char *pucUserName, uint16_t usPropertyID, void *pvProperty, uint16_t *pusPropertyLen);
/* check dict; last error first; parameters h p i p p */
JEXI_API uint32_t JexDDGetProcedureProperty(JEXHANDLE hConnect, const char *pucProcName, uint16_t usPropertyID, void *pvProperty, uint16_t *pusPropertyLen);
/* check dict; last error first; parameters h p i p p */
JEXI_API uint32_t JexDDGetViewProperty(JEXHANDLE hConnect, const char *pucViewName, uint16_t usPropertyID, void *pvProperty, uint16_t *pusPropertyLen);
/* check dict; last error first; parameters h p i p p */
JEXI_API uint32_t JexDDGetTriggerProperty(JEXHANDLE hConnect, const char *pucTriggerName, uint16_t usPropertyID, void *pvProperty, uint16_t *pusPropertyLen);
/* check dict; last error first; parameters h p p p p */
JEXI_API uint32_t JexDDCreateUser(JEXHANDLE hConnect, const char *pucGroupName, const char *pucUserName, const char *pucPassword, const char *pucDescription);
/* check dict; last error first; parameters h p p */
JEXI_API uint32_t JexDDAddUserToGroup(JEXHANDLE hConnect, const char *pucGroupName, const char *pucUserName);
/* check dict; last error first; parameters h p p */
JEXI_API uint32_t JexDDRemoveUserFromGroup(JEXHANDLE hConnect, const char *pucGroupName, const char *pucUserName);
/* check dict; last error first; parameters h p */
JEXI_API uint32_t JexDDDeleteUser(JEXHANDLE hConnect, const char *pucUserName);
/* check dict; last error first; parameters h p p */
JEXI_API uint32_t JexDDCreateUserGroup(JEXHANDLE hConnect, const char *pucGroupName, const char *pucDescription);
/* check dict; last error first; parameters h p */
JEXI_API uint32_t JexDDDeleteUserGroup(JEXHANDLE hConnect, const char *pucGroupName);
/* check dict; last error first; parameters h p p p */
JEXI_API uint32_t JexDDAddIndexFile(JEXHANDLE hConnect, const char *pucTableName, const char *pucIndexFilePath, const char *pucComment);
/* check dict; last error first; parameters h p p */
JEXI_API uint32_t JexDDDeleteIndex(JEXHANDLE hConnect, const char *pucTableName, const char *pucIndexName);
/* check dict; last error first; parameters h p p i */
JEXI_API uint32_t JexDDRemoveIndexFile(JEXHANDLE hConnect, const char *pucTableName, const char *pucIndexFileName, uint16_t usDeleteFile);
/* check dict; last error first; parameters h p i */
JEXI_API uint32_t JexDDRemoveTable(JEXHANDLE hConnect, const char *pucTableName, uint16_t usDeleteFiles);
/* check dict; last error first; parameters h i p p p p */
JEXI_API uint32_t JexDDFindFirstObject(JEXHANDLE hConnect, uint16_t usObjectType, const char *pucParentName, char *pucObjectName, uint16_t *pusObjectNameLen, JEXHANDLE *phFindHandle);
/* check dict; last error first; parameters h h p p */
JEXI_API uint32_t JexDDFindNextObject(JEXHANDLE hConnect, JEXHANDLE hFindHandle, char *pucObjectName, uint16_t *pusObjectNameLen);
/* check dict; last error first; parameters h h */
JEXI_API uint32_t JexDDFindClose(JEXHANDLE hConnect, JEXHANDLE hFindHandle);
/* check dict; last error first; parameters h p p p p i */
JEXI_API uint32_t JexDDCreateLink(JEXHANDLE hConnect, const char *pucLinkAlias, const char *pucLinkedDDPath, const char *pucUserName, const char *pucPassword, uint32_t ulOptions);
/* check dict; last error first; parameters h p p p p i */
JEXI_API uint32_t JexDDModifyLink(JEXHANDLE hConnect, const char *pucLinkAlias, const char *pucLinkedDDPath, const char *pucUserName, const char *pucPassword, uint32_t ulOptions);
/* check dict; last error first; parameters h p i */
JEXI_API uint32_t JexDDDropLink(JEXHANDLE hConnect, const char *pucLinkedDD, uint16_t usDropGlobal);
/* check dict; last error first; parameters h p i p p i p */
JEXI_API uint32_t JexDDGetPermissions(JEXHANDLE hConnect, const char *pucGrantee, uint16_t usObjectType, const char *pucObjectName, const char *pucParentName, uint16_t usGetInherited, uint32_t *pulPermissions);
/* check dict; last error first; parameters h i p p p i */
JEXI_API uint32_t JexDDGrantPermission(JEXHANDLE hConnect, uint16_t usObjectType, const char *pucObjectName, const char *pucParentName, const char *pucGrantee, uint32_t ulPermissions);
/* check dict; last error first; parameters h i p p p i */
JEXI_API uint32_t JexDDRevokePermission(JEXHANDLE hConnect, uint16_t usObjectType, const char *pucObjectName, const char *pucParentName, const char *pucGrantee, uint32_t ulPermissions);
/* check dict; last error first; parameters h i p p */
JEXI_API uint32_t JexGetActiveLinkInfo(JEXHANDLE hConnect, uint16_t usLinkNum, char *pucLinkAlias, uint16_t *pusBufferLen);
/* check dict; last error first; parameters h p */
JEXI_API uint32_t JexGetNumActiveLinks(JEXHANDLE hConnect, uint16_t *pusNumLinks);
/* check dict; last error first; parameters h p p p p p p i i */
JEXI_API uint32_t JexDDCreateRefIntegrity(JEXHANDLE hDictionary, const char *pucRIName, const char *pucFailTable, const char *pucParentTableName, const char *pucParentTagName, const char *pucChildTableName, const char *pucChildTagName, uint16_t usUpdateRule, uint16_t usDeleteRule);
/* check dict; last error first; parameters h p p p p p p i i p p */
JEXI_API uint32_t JexDDCreateRefIntegrity62(JEXHANDLE hDictionary, const char *pucRIName, const char *pucFailTable, const char *pucParentTableName, const char *pucParentTagName, const char *pucChildTableName, const char *pucChildTagName, uint16_t usUpdateRule, uint16_t usDeleteRule, const char *pucNoPrimaryError, const char *pucCascadeError);
/* check dict; last error first; parameters h p */
JEXI_API uint32_t JexDDRemoveRefIntegrity(JEXHANDLE hDictionary, const char *pucRIName);
/* check dict; last error first; parameters h p p p i p p p */
JEXI_API uint32_t JexDDAddProcedure(JEXHANDLE hConnect, const char *pucName, const char *pucContainer, const char *pucProcName, uint32_t ulProcType, const char *pucInParams, const char *pucOutParams, const char *pucComments);
/* check dict; last error first; parameters h p */
JEXI_API uint32_t JexDDRemoveProcedure(JEXHANDLE hConnect, const char *pucName);
/* check dict; last error first; parameters h p */
JEXI_API uint32_t JexDDAutoCreateTable(JEXHANDLE hConnect, const char *pucTableName);
/* check dict; last error first; parameters h p p */
JEXI_API uint32_t JexDDAutoCreateIndex(JEXHANDLE hConnect, const char *pucTableName, const char *pucIndexFileName);

/* ---- test */
/* check none; last error keep; parameters p */
JEXI_API uint32_t JexTestConnect(JEXHANDLE *phConnection);
/* check none; last error keep; parameters h */
JEXI_API uint32_t JexTestDisconnect(JEXHANDLE hConnection);
/* check none; last error keep; parameters h p i p i p i p p */
JEXI_API uint32_t JexTestRequest(JEXHANDLE hConnection, const uint8_t *pucHeader, uint16_t usHeaderLength, const uint8_t *pucData, uint32_t ulDataLength, uint8_t *pucReplyHeader, uint16_t usReplyHeaderLength, uint8_t *pucReplyData, uint32_t *pulReplyData);
/* check none; last error keep; parameters h p p p */
JEXI_API uint32_t JexTestCallBuilder(JEXHANDLE hConnection, const char *pszCall, char *pszOut, uint32_t *pulOutLength);
/* check none; last error keep; parameters h p p p */
JEXI_API uint32_t JexTestTable(JEXHANDLE hConnection, const char *pszScript, char *pszOut, uint32_t *pulOutLength);

#endif
