/* The entry points the server looks up in a KDL library (a shared object
 * with stored procedures or triggers), for library authors in C or C++.
 * Every value is 32 bits; texts are NUL-terminated. A non-zero return is the
 * routine's error code. The connection handle is the engine connection the
 * routine may use with the exported client API (jexi.h). */
#ifndef JEX_KDL_H
#define JEX_KDL_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "GetInterfaceVersion": absent means version 1. */
typedef uint32_t (*KDL_GET_INTERFACE_VERSION)(void);
/* "Startup" and "Shutdown", version 1 and version 2 and later. */
typedef uint32_t (*KDL_STARTUP_V1)(uint32_t ulConnectionId, const char *pszUser, const char *pszPassword);
typedef uint32_t (*KDL_STARTUP_V2)(uint32_t ulConnectionId, uint32_t hConnection);
/* A procedure, version 1: input and output are table names. */
typedef uint32_t (*KDL_PROCEDURE_V1)(uint32_t ulConnectionId, const char *pszUser, const char *pszPassword,
                                     const char *pszProcedure, uint32_t ulZero, const char *pszInput,
                                     const char *pszOutput);
/* A procedure, version 2 and later: the tables open as "__input",
 * "__output" and "__error"; *pulValue is the caller's value. */
typedef uint32_t (*KDL_PROCEDURE_V2)(uint32_t ulConnectionId, uint32_t hConnection, uint32_t *pulValue);
/* A trigger (every version): the records open as "__old" and "__new", the
 * error table as "__error". Event 1 insert, 2 update, 3 delete; type 1
 * before, 2 instead of, 4 after. */
typedef uint32_t (*KDL_TRIGGER)(uint32_t ulConnectionId, uint32_t hConnection, const char *pszTrigger,
                                const char *pszTable, uint32_t ulEvent, uint32_t ulType, uint32_t ulRecord);

#ifdef __cplusplus
}
#endif
#endif
