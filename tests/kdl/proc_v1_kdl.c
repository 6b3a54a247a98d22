/* A KDL library of interface version 1 (no GetInterfaceVersion): its
 * procedures get the user name, the password and the table names. */
#include <stdint.h>
#include <string.h>

#include "jexi.h"
#include "kdl.h"

#define KDL_EXPORT __attribute__((visibility("default")))
#define JEX_IGNORERIGHTS 2u

/* Copies every N of the input table, tripled, into the output table. */
KDL_EXPORT uint32_t proc_v1(uint32_t id, const char *user, const char *password, const char *proc, uint32_t zero,
                            const char *in, const char *out)
{
    (void)id; (void)user; (void)password; (void)proc;
    if (zero != 0) return 99;
    JEXHANDLE hConn = 0, ti = 0, to = 0;
    /* Version 1 gets no connection: it connects to the input table's folder. */
    char folder[261] = {0};
    const char *slash = strrchr(in, '/');
    if (!slash || (size_t)(slash - in) >= sizeof folder) return 98;
    memcpy(folder, in, (size_t)(slash - in + 1));
    uint32_t e = JexConnect(folder, &hConn);
    if (!e) e = JexOpenTable(hConn, in, NULL, JEX_JXB, JEX_ANSI, 0, JEX_IGNORERIGHTS, JEX_SHARED, &ti);
    if (!e) e = JexOpenTable(hConn, out, NULL, JEX_JXB, JEX_ANSI, 0, JEX_IGNORERIGHTS, JEX_SHARED, &to);
    uint16_t eof = 0;
    if (!e) e = JexGotoTop(ti);
    while (!e && !(e = JexAtEOF(ti, &eof)) && !eof) {
        int32_t n = 0;
        e = JexGetLong(ti, "N", &n);
        if (!e) e = JexAppendRecord(to);
        if (!e) e = JexSetLong(to, "N", 3 * n);
        if (!e) e = JexWriteRecord(to);
        if (!e) e = JexSkip(ti, 1);
    }
    if (ti) JexCloseTable(ti);
    if (to) JexCloseTable(to);
    if (hConn) JexDisconnect(hConn);
    return e;
}

/* Fails with its own code. */
KDL_EXPORT uint32_t proc_v1_fails(uint32_t id, const char *user, const char *password, const char *proc,
                                  uint32_t zero, const char *in, const char *out)
{
    (void)id; (void)user; (void)password; (void)proc; (void)zero; (void)in; (void)out;
    return 33;
}
