/* A KDL library of the trigger and procedure tests: triggers that log what
 * they see, refuse, crash, write another table, or do an instead-of write;
 * procedures of version 2 with input and output tables. The log table's
 * path comes from JEX_TRIG_LOG (fields TRIG C20, EVENT N3, TYPE N3, REC N6,
 * OLDV C10, NEWV C10), the second table's from JEX_TRIG_OTHER (NAME C10). */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>

#include "jexi.h"
#include "kdl.h"

#define KDL_EXPORT __attribute__((visibility("default")))
#define JEX_IGNORERIGHTS 2u

KDL_EXPORT uint32_t GetInterfaceVersion(void) { return 2; }

/* A field (its first 10 characters) of the record in a call table, or "-"
 * without one. */
static void FieldOf(uint32_t hConn, const char *table, const char *field, char *out)
{
    JEXHANDLE t = 0;
    strcpy(out, "-");
    if (JexOpenTable(hConn, table, NULL, JEX_JXB, JEX_ANSI, 0, JEX_IGNORERIGHTS, JEX_SHARED, &t)) {
        JexClearLastError();
        return;
    }
    uint32_t len = 11;
    char v[12] = {0};
    uint32_t e = JexGotoTop(t);
    if (!e) e = JexGetString(t, field, v, &len, 0);
    if (e == 5005) { /* a longer value: its start */
        e = 0;
        len = 10;
        JexClearLastError();
    }
    if (!e) {
        v[len < 10 ? len : 10] = 0;
        while (len && v[len - 1] == ' ') v[--len] = 0;
        strcpy(out, v);
    }
    JexCloseTable(t);
    JexClearLastError();
}

/* Tables the library writes stay open for the connection: a table written
 * inside a transaction cannot be closed before the transaction ends. */
struct KEPT {
    uint32_t hConn;
    const char *path;
    JEXHANDLE t;
};
static _Thread_local struct KEPT kept[16];   /* per worker: no lock needed */

static uint32_t Kept(uint32_t hConn, const char *path, JEXHANDLE *out)
{
    uint16_t n = 0;
    for (int i = 0; i < 16; ++i)
        if (kept[i].t && kept[i].hConn == hConn && strcmp(kept[i].path, path) == 0) {
            if (JexGetNumFields(kept[i].t, &n) == 0) {
                *out = kept[i].t;
                return 0;
            }
            JexClearLastError();
            kept[i].t = 0;
        }
    JEXHANDLE t = 0;
    uint32_t e = JexOpenTable(hConn, path, NULL, JEX_CDX, JEX_ANSI, 0, JEX_IGNORERIGHTS, JEX_SHARED, &t);
    if (e) return e;
    for (int i = 0; i < 16; ++i)
        if (!kept[i].t) {
            kept[i].hConn = hConn;
            kept[i].path = path;
            kept[i].t = t;
            break;
        }
    *out = t;
    return 0;
}

static void ValueOf(uint32_t hConn, const char *table, char *out) { FieldOf(hConn, table, "NAME", out); }

static uint32_t AppendTo(uint32_t hConn, const char *path, const char *const *fields, const char *const *values,
                         int n)
{
    JEXHANDLE t = 0;
    uint32_t e = Kept(hConn, path, &t);
    if (!e) e = JexAppendRecord(t);
    for (int i = 0; !e && i < n; ++i) e = JexSetField(t, fields[i], values[i], (uint32_t)strlen(values[i]));
    if (!e) e = JexWriteRecord(t);
    return e;
}

static void Num(uint32_t v, char *out)
{
    char tmp[12];
    int n = 0;
    do tmp[n++] = (char)('0' + v % 10); while ((v /= 10) && n < 11);
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    out[n] = 0;
}

KDL_EXPORT uint32_t log_trigger(uint32_t id, uint32_t hConn, const char *trig, const char *table, uint32_t event,
                                uint32_t type, uint32_t rec)
{
    (void)id;
    (void)table;
    char ev[12], ty[12], rn[12], oldv[11], newv[11];
    Num(event, ev);
    Num(type, ty);
    Num(rec, rn);
    ValueOf(hConn, "__old", oldv);
    ValueOf(hConn, "__new", newv);
    const char *f[] = {"TRIG", "EVENT", "TYPE", "REC", "OLDV", "NEWV"};
    const char *v[] = {trig, ev, ty, rn, oldv, newv};
    return AppendTo(hConn, getenv("JEX_TRIG_LOG"), f, v, 6);
}

/* Leaves errno 12 in the error table and returns 0. */
KDL_EXPORT uint32_t refuse_trigger(uint32_t id, uint32_t hConn, const char *trig, const char *table, uint32_t event,
                                   uint32_t type, uint32_t rec)
{
    (void)id; (void)trig; (void)table; (void)event; (void)type; (void)rec;
    JEXHANDLE t = 0;
    uint32_t e = JexOpenTable(hConn, "__error", NULL, JEX_JXB, JEX_ANSI, 0, JEX_IGNORERIGHTS, JEX_SHARED, &t);
    if (!e) e = JexAppendRecord(t);
    if (!e) e = JexSetLong(t, "errno", 12);
    if (!e) e = JexSetString(t, "message", "refused by rule", 15);
    if (!e) e = JexWriteRecord(t);
    if (t) JexCloseTable(t);
    return e;
}

/* Refuses its first call as refuse_trigger does and lets every later one
 * through: the first call leaves the file "<JEX_TRIG_LOG>.refused" behind,
 * which the test removes to arm it again. */
KDL_EXPORT uint32_t refuse_once_trigger(uint32_t id, uint32_t hConn, const char *trig, const char *table,
                                        uint32_t event, uint32_t type, uint32_t rec)
{
    const char *log = getenv("JEX_TRIG_LOG");
    char mark[4096];
    if (!log || snprintf(mark, sizeof mark, "%s.refused", log) >= (int)sizeof mark) return 0;
    FILE *fp = fopen(mark, "r");
    if (fp) {
        fclose(fp);
        return 0;
    }
    fp = fopen(mark, "w");
    if (fp) fclose(fp);
    return refuse_trigger(id, hConn, trig, table, event, type, rec);
}

/* Not instrumented by the thread sanitizer: the store faults before it
 * happens, and the tool would report two workers faulting at one address as
 * a race. */
__attribute__((no_sanitize("thread"))) KDL_EXPORT uint32_t crash_trigger(uint32_t id, uint32_t hConn, const char *trig, const char *table, uint32_t event,
                                  uint32_t type, uint32_t rec)
{
    (void)id; (void)hConn; (void)trig; (void)table; (void)event; (void)type; (void)rec;
    volatile int *p = (volatile int *)(uintptr_t)16;
    *p = 1;
    return 0;
}

/* Writes the new record's NAME into the second table (which has triggers
 * of its own). */
KDL_EXPORT uint32_t copy_trigger(uint32_t id, uint32_t hConn, const char *trig, const char *table, uint32_t event,
                                 uint32_t type, uint32_t rec)
{
    (void)id; (void)trig; (void)table; (void)event; (void)type; (void)rec;
    char newv[11];
    ValueOf(hConn, "__new", newv);
    const char *f[] = {"NAME"};
    const char *v[] = {newv};
    return AppendTo(hConn, getenv("JEX_TRIG_OTHER"), f, v, 1);
}

/* As copy_trigger, but the way trigger code is mostly written: the second
 * table is opened, appended to and closed within the call. */
KDL_EXPORT uint32_t copy_close_trigger(uint32_t id, uint32_t hConn, const char *trig, const char *table,
                                       uint32_t event, uint32_t type, uint32_t rec)
{
    (void)id; (void)trig; (void)table; (void)event; (void)type; (void)rec;
    char newv[11];
    ValueOf(hConn, "__new", newv);
    JEXHANDLE t = 0;
    uint32_t e = JexOpenTable(hConn, getenv("JEX_TRIG_OTHER"), NULL, JEX_CDX, JEX_ANSI, 0, JEX_IGNORERIGHTS,
                              JEX_SHARED, &t);
    if (!e) e = JexAppendRecord(t);
    if (!e) e = JexSetField(t, "NAME", newv, (uint32_t)strlen(newv));
    if (!e) e = JexWriteRecord(t);
    if (t) {
        const uint32_t c = JexCloseTable(t);
        if (!e) e = c;
    }
    return e;
}

/* Procedure: every N of "__input" doubled into "__output"; *value = rows. */
KDL_EXPORT uint32_t proc_double(uint32_t id, uint32_t hConn, uint32_t *value)
{
    (void)id;
    JEXHANDLE in = 0, out = 0;
    uint32_t e = JexOpenTable(hConn, "__input", NULL, JEX_JXB, JEX_ANSI, 0, JEX_IGNORERIGHTS, JEX_SHARED, &in);
    if (!e) e = JexOpenTable(hConn, "__output", NULL, JEX_JXB, JEX_ANSI, 0, JEX_IGNORERIGHTS, JEX_SHARED, &out);
    uint32_t rows = 0;
    uint16_t eof = 0;
    if (!e) e = JexGotoTop(in);
    while (!e && !(e = JexAtEOF(in, &eof)) && !eof) {
        int32_t n = 0;
        e = JexGetLong(in, "N", &n);
        if (!e) e = JexAppendRecord(out);
        if (!e) e = JexSetLong(out, "N", 2 * n);
        if (!e) e = JexWriteRecord(out);
        if (!e) e = JexSkip(in, 1);
        ++rows;
    }
    if (in) JexCloseTable(in);
    if (out) JexCloseTable(out);
    *value = rows;
    return e;
}

KDL_EXPORT uint32_t proc_error(uint32_t id, uint32_t hConn, uint32_t *value)
{
    (void)value;
    return refuse_trigger(id, hConn, "", "", 0, 0, 0);
}

KDL_EXPORT uint32_t proc_crash(uint32_t id, uint32_t hConn, uint32_t *value)
{
    (void)id; (void)hConn; (void)value;
    return crash_trigger(0, 0, "", "", 0, 0, 0);
}

/* Inserts into the other of the two tables: with this trigger after the
 * inserts of both, every insert fires the next until the nesting limit. */
KDL_EXPORT uint32_t pingpong_trigger(uint32_t id, uint32_t hConn, const char *trig, const char *table, uint32_t event,
                                     uint32_t type, uint32_t rec)
{
    (void)id; (void)trig; (void)event; (void)type; (void)rec;
    /* The stack the chain takes: the distance between the outermost and the
     * innermost call, written to JEX_TRIG_STACK at each level. */
    static uintptr_t top;
    volatile char here = 0;
    const uintptr_t at = (uintptr_t)&here;
    if (!top || at > top) top = at;
    const char *stackFile = getenv("JEX_TRIG_STACK");
    if (stackFile) {
        FILE *fp = fopen(stackFile, "w");
        if (fp) {
            fprintf(fp, "%lu\n", (unsigned long)(top - at));
            fclose(fp);
        }
    }
    const char *f[] = {"NAME"};
    const char *v[] = {"ping"};
    const char *target = strcmp(table, "PEOPLE") == 0 ? getenv("JEX_TRIG_OTHER") : getenv("JEX_TRIG_PEOPLE");
    return AppendTo(hConn, target, f, v, 1);
}

/* The life cycle of the library on a connection: one line per call in
 * JEX_TRIG_LIFE. */
static void Life(const char *what)
{
    const char *path = getenv("JEX_TRIG_LIFE");
    FILE *fp = path ? fopen(path, "a") : NULL;
    if (!fp) return;
    fprintf(fp, "%s\n", what);
    fclose(fp);
}

KDL_EXPORT uint32_t Startup(uint32_t id, uint32_t hConn)
{
    (void)id; (void)hConn;
    Life("startup");
    return 0;
}

KDL_EXPORT uint32_t Shutdown(uint32_t id, uint32_t hConn)
{
    (void)id; (void)hConn;
    Life("shutdown");
    return 0;
}

/* Logs the first characters of the NOTE memo of the old and new record. */
KDL_EXPORT uint32_t memo_trigger(uint32_t id, uint32_t hConn, const char *trig, const char *table, uint32_t event,
                                 uint32_t type, uint32_t rec)
{
    (void)id; (void)table; (void)type;
    char ev[12], rn[12], oldv[12], newv[12];
    Num(event, ev);
    Num(rec, rn);
    FieldOf(hConn, "__old", "NOTE", oldv);
    FieldOf(hConn, "__new", "NOTE", newv);
    const char *f[] = {"TRIG", "EVENT", "REC", "OLDV", "NEWV"};
    const char *v[] = {trig, ev, rn, oldv, newv};
    return AppendTo(hConn, getenv("JEX_TRIG_LOG"), f, v, 5);
}

/* Instead of the update: writes the new NAME upper-cased into the record
 * itself (a write of the trigger's own table fires nothing). */
KDL_EXPORT uint32_t upper_trigger(uint32_t id, uint32_t hConn, const char *trig, const char *table, uint32_t event,
                                  uint32_t type, uint32_t rec)
{
    (void)id; (void)trig; (void)table; (void)event; (void)type;
    char newv[12];
    ValueOf(hConn, "__new", newv);
    for (char *p = newv; *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = (char)(*p - 'a' + 'A');
    JEXHANDLE t = 0;
    uint32_t e = Kept(hConn, getenv("JEX_TRIG_PEOPLE"), &t);
    if (!e) e = JexGotoRecord(t, rec);
    if (!e) e = JexSetField(t, "NAME", newv, (uint32_t)strlen(newv));
    if (!e) e = JexWriteRecord(t);
    return e;
}
