/* A test extension library in C: built against the public header jexi.h
 * alone (and the table of typed calls generated from the same exports
 * table), linked against nothing of the server, loaded by jex through the
 * test seam and run on the worker serving the request.
 *
 * api_run runs a script of export calls, one a line:
 *     JexName arg arg ...     a call by name; the line's answer is
 *                             "rc=<result> err=<last error code> msg=<its text> out=<outputs>"
 *     pending N               records N as the last error (text "pending")
 *     clear                   clears the last error
 *     set NAME N              sets a saved value
 *     str NAME TEXT           saves a pointer to a copy of TEXT as NAME
 * Arguments:
 *     i:N      an integer (decimal, or 0x hex)     d:X    a double
 *     s:TEXT   an input string ('~' stands for a blank; "s:" is empty)
 *     n        a null pointer                      $NAME  a saved value
 *     b:N      an output buffer of N bytes (printed as text up to its NUL)
 *     l:N      a 16-bit word holding N (printed)   w:N    a 32-bit word (printed)
 *     f        a double holding 0 (printed)
 *     o:NAME   a 32-bit word holding 0, saved as NAME after the call (printed)
 *     short:N  N writable bytes directly before a page without access
 *     ro:N     N bytes of a read-only page
 *     gone     an address inside a page without access
 *     v:NAME   the address of the saved word NAME (a handle variable)
 *     q:NAME   the address of a saved native pointer NAME; *NAME its value
 *     t:N:TEXT a buffer of N bytes holding TEXT (printed like b:)
 * The script's saved values live as long as the library. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "jexi.h"
#include "jexi_calls.c"

#define KDL_ENTRY __attribute__((visibility("default")))

#define MAX_ARGS 20
#define MAX_VARS 32
#define OUT_MAX 65536

struct var {
    char name[32];
    uint32_t value;
};
static struct var vars[MAX_VARS];

/* Saved native pointers (q:NAME, *NAME). */
static struct {
    char name[32];
    uint64_t value;
} ptrs[MAX_VARS];
static uint64_t *ptr_slot(const char *name)
{
    for (int i = 0; i < MAX_VARS; ++i)
        if (ptrs[i].name[0] && strcmp(ptrs[i].name, name) == 0) return &ptrs[i].value;
    for (int i = 0; i < MAX_VARS; ++i)
        if (!ptrs[i].name[0]) {
            snprintf(ptrs[i].name, sizeof ptrs[i].name, "%s", name);
            ptrs[i].value = 0;
            return &ptrs[i].value;
        }
    return &ptrs[0].value;
}

/* The texts of "str", kept for the library's life: the engine may hold them. */
char *kept_texts[256];
int nkept_texts;

static uint32_t *var_slot(const char *name)
{
    for (int i = 0; i < MAX_VARS; ++i)
        if (vars[i].name[0] && strcmp(vars[i].name, name) == 0) return &vars[i].value;
    for (int i = 0; i < MAX_VARS; ++i)
        if (!vars[i].name[0]) {
            snprintf(vars[i].name, sizeof vars[i].name, "%s", name);
            vars[i].value = 0;
            return &vars[i].value;
        }
    return &vars[0].value;
}

/* Two pages: the first readable and writable, the second without access;
 * and a read-only page. */
static unsigned char *guard_pages;
static unsigned char *ro_page;
static void make_pages(void)
{
    if (guard_pages) return;
    const long page = sysconf(_SC_PAGESIZE);
    guard_pages = mmap(0, (size_t)page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mprotect(guard_pages + page, (size_t)page, PROT_NONE);
    ro_page = mmap(0, (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    memset(ro_page, 'R', (size_t)page);
    ro_page[page - 1] = 0;
    mprotect(ro_page, (size_t)page, PROT_READ);
}

struct text {
    char *p;
    size_t n, cap;
};
static void put(struct text *t, const char *s, size_t n)
{
    if (t->n + n + 1 > t->cap) {
        size_t cap = t->cap ? t->cap * 2 : 4096;
        while (cap < t->n + n + 1) cap *= 2;
        t->p = realloc(t->p, cap);
        t->cap = cap;
    }
    memcpy(t->p + t->n, s, n);
    t->n += n;
    t->p[t->n] = 0;
}
static void puts_(struct text *t, const char *s) { put(t, s, strlen(s)); }

/* One argument's storage and how it prints. */
enum kind { K_VALUE, K_BUFFER, K_WORD16, K_WORD32, K_SAVE, K_DOUBLE };
struct arg {
    enum kind kind;
    void *mem;
    size_t size;
    char save[32];
};

static void run_line(char *line, struct text *out)
{
    char *tok[MAX_ARGS + 1];
    int n = 0;
    for (char *p = strtok(line, " \t"); p && n <= MAX_ARGS; p = strtok(0, " \t")) tok[n++] = p;
    if (n == 0) return;
    if (strcmp(tok[0], "pending") == 0 && n == 2) {
        JexSetLastError((uint32_t)strtoul(tok[1], 0, 0), "pending");
        puts_(out, "ok\n");
        return;
    }
    if (strcmp(tok[0], "set") == 0 && n == 3) {
        *var_slot(tok[1]) = (uint32_t)strtoul(tok[2], 0, 0);
        puts_(out, "ok\n");
        return;
    }
    if (strcmp(tok[0], "str") == 0 && n == 3) {
        char *text = strdup(tok[2]);
        if (nkept_texts < 256) kept_texts[nkept_texts++] = text;
        for (char *q = text; *q; ++q)
            if (*q == '~') *q = ' ';
        *ptr_slot(tok[1]) = (uintptr_t)text;
        puts_(out, "ok\n");
        return;
    }
    if (strcmp(tok[0], "clear") == 0) {
        JexClearLastError();
        puts_(out, "ok\n");
        return;
    }
    const struct jexi_call *call = 0;
    for (const struct jexi_call *c = jexi_calls; c->name; ++c)
        if (strcmp(c->name, tok[0]) == 0) call = c;
    if (!call) {
        puts_(out, "unknown export\n");
        return;
    }
    make_pages();
    const long page = sysconf(_SC_PAGESIZE);
    uint64_t a[MAX_ARGS] = {0};
    double d[MAX_ARGS] = {0};
    struct arg args[MAX_ARGS];
    memset(args, 0, sizeof args);
    for (int i = 1; i < n; ++i) {
        const char *t = tok[i];
        struct arg *g = &args[i - 1];
        g->kind = K_VALUE;
        if (strncmp(t, "i:", 2) == 0) {
            a[i - 1] = strtoull(t + 2, 0, 0);
        } else if (strncmp(t, "d:", 2) == 0) {
            d[i - 1] = strtod(t + 2, 0);
        } else if (strncmp(t, "s:", 2) == 0) {
            char *s = strdup(t + 2);
            for (char *q = s; *q; ++q)
                if (*q == '~') *q = ' ';
            g->mem = s;
            a[i - 1] = (uintptr_t)s;
        } else if (strcmp(t, "n") == 0) {
            a[i - 1] = 0;
        } else if (t[0] == '$') {
            a[i - 1] = *var_slot(t + 1);
        } else if (strncmp(t, "q:", 2) == 0) {
            a[i - 1] = (uintptr_t)ptr_slot(t + 2);
        } else if (t[0] == '*') {
            a[i - 1] = *ptr_slot(t + 1);
        } else if (strncmp(t, "t:", 2) == 0) {
            char *colon = strchr(t + 2, ':');
            g->kind = K_BUFFER;
            g->size = strtoul(t + 2, 0, 0);
            g->mem = calloc(1, g->size + 1);
            if (colon) memcpy(g->mem, colon + 1, strlen(colon + 1) < g->size ? strlen(colon + 1) : g->size);
            a[i - 1] = (uintptr_t)g->mem;
        } else if (strncmp(t, "v:", 2) == 0) {
            a[i - 1] = (uintptr_t)var_slot(t + 2);
        } else if (strncmp(t, "b:", 2) == 0) {
            g->kind = K_BUFFER;
            g->size = strtoul(t + 2, 0, 0);
            g->mem = malloc(g->size + 1);
            memset(g->mem, 0xEE, g->size + 1);
            a[i - 1] = (uintptr_t)g->mem;
        } else if (strncmp(t, "l:", 2) == 0) {
            g->kind = K_WORD16;
            g->mem = calloc(1, 8);
            *(uint16_t *)g->mem = (uint16_t)strtoul(t + 2, 0, 0);
            a[i - 1] = (uintptr_t)g->mem;
        } else if (strncmp(t, "w:", 2) == 0) {
            g->kind = K_WORD32;
            g->mem = calloc(1, 8);
            *(uint32_t *)g->mem = (uint32_t)strtoul(t + 2, 0, 0);
            a[i - 1] = (uintptr_t)g->mem;
        } else if (strcmp(t, "f") == 0) {
            g->kind = K_DOUBLE;
            g->mem = calloc(1, sizeof(double));
            a[i - 1] = (uintptr_t)g->mem;
        } else if (strncmp(t, "o:", 2) == 0) {
            g->kind = K_SAVE;
            g->mem = calloc(1, 8);
            snprintf(g->save, sizeof g->save, "%s", t + 2);
            a[i - 1] = (uintptr_t)g->mem;
        } else if (strncmp(t, "short:", 6) == 0) {
            const size_t k = strtoul(t + 6, 0, 0);
            memset(guard_pages + page - k, 0, k);
            a[i - 1] = (uintptr_t)(guard_pages + page - k);
        } else if (strncmp(t, "ro:", 3) == 0) {
            a[i - 1] = (uintptr_t)(ro_page + page - strtoul(t + 3, 0, 0));
        } else if (strcmp(t, "gone") == 0) {
            a[i - 1] = (uintptr_t)(guard_pages + page + 16);
        } else {
            a[i - 1] = strtoull(t, 0, 0);
        }
    }
    const uint32_t rc = call->call(a, d);
    uint32_t code = 0;
    char msg[1300];
    uint16_t len = sizeof msg - 1;
    JexGetLastError(&code, msg, &len);
    msg[len < sizeof msg ? len : sizeof msg - 1] = 0;
    for (char *q = msg; *q; ++q)
        if (*q == '\n') *q = ' ';
    char head[1500];
    snprintf(head, sizeof head, "rc=%u err=%u msg=%s out=", rc, code, msg);
    puts_(out, head);
    for (int i = 0; i < n - 1; ++i) {
        struct arg *g = &args[i];
        char buf[64];
        switch (g->kind) {
        case K_BUFFER: {
            size_t k = 0;
            const unsigned char *b = g->mem;
            while (k < g->size && b[k] && b[k] != 0xEE) ++k;
            puts_(out, "[");
            for (size_t j = 0; j < k; ++j) {
                char c[8];
                if (b[j] < 0x21 || b[j] > 0x7E) snprintf(c, sizeof c, "\\x%02x", b[j]);
                else snprintf(c, sizeof c, "%c", b[j]);
                puts_(out, c);
            }
            puts_(out, k < g->size && b[k] == 0 ? "\\0]" : "]");
            break;
        }
        case K_WORD16: snprintf(buf, sizeof buf, "%u", *(uint16_t *)g->mem); puts_(out, buf); break;
        case K_WORD32: snprintf(buf, sizeof buf, "%u", *(uint32_t *)g->mem); puts_(out, buf); break;
        case K_DOUBLE: snprintf(buf, sizeof buf, "%.3f", *(double *)g->mem); puts_(out, buf); break;
        case K_SAVE:
            *var_slot(g->save) = *(uint32_t *)g->mem;
            snprintf(buf, sizeof buf, "%u", *(uint32_t *)g->mem);
            puts_(out, buf);
            break;
        default: continue;
        }
        puts_(out, " ");
    }
    puts_(out, "\n");
    for (int i = 0; i < n - 1; ++i) free(args[i].mem);
}

KDL_ENTRY int api_run(const char *argument, char *out, unsigned int *len)
{
    char *script = strdup(argument);
    struct text t = {0, 0, 0};
    puts_(&t, "");
    char *save = 0;
    for (char *line = strtok_r(script, "\n", &save); line; line = strtok_r(0, "\n", &save)) run_line(line, &t);
    free(script);
    const unsigned int k = t.n < *len ? (unsigned int)t.n : *len;
    memcpy(out, t.p, k);
    *len = k;
    free(t.p);
    return 0;
}

/* One request of the test seam on the connection behind handle c. */
static uint32_t raw(JEXHANDLE c, uint8_t *h, const uint8_t *data, uint32_t n, uint8_t *reply, uint16_t rlen,
                    uint8_t *rdata, uint32_t *rdlen)
{
    return JexTestRequest(c, h, 18, data, n, reply, rlen, rdata, rdlen);
}
static void le16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
static void le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

/* "path|NAME|commit" or "path|NAME|rollback": connects, opens the table,
 * begins a transaction, appends a record holding NAME (the rest copied
 * from record 1) and commits or rolls back; the answer is the steps'
 * results and the in-transaction flags. */
KDL_ENTRY int api_txn(const char *argument, char *out, unsigned int *len)
{
    char path[300], name[32], action[16];
    if (sscanf(argument, "%299[^|]|%31[^|]|%15s", path, name, action) != 3) return 1;
    char o[1024];
    int at = 0;
    JEXHANDLE c = 0, t = 0;
    uint32_t e = JexConnect(path, &c);
    at += snprintf(o + at, sizeof o - at, "connect=%u\n", e);
    if (!e) e = JexOpenTable(c, path, 0, JEX_NTX, JEX_ANSI, 0, 1, JEX_SHARED, &t);
    at += snprintf(o + at, sizeof o - at, "open=%u\n", e);
    uint16_t wan = 0, in = 9;
    if (!e) e = JexGetTableWAN(t, &wan);
    if (!e) e = JexBeginTransaction(c);
    at += snprintf(o + at, sizeof o - at, "begin=%u\n", e);
    JexInTransaction(c, &in);
    at += snprintf(o + at, sizeof o - at, "in=%u\n", in);
    uint8_t h[18], r[18];
    uint8_t rec[1024];
    uint32_t n = sizeof rec;
    if (!e) {
        memset(h, 0, sizeof h);
        h[0] = 19;
        le16(h + 1, wan);
        le32(h + 3, 1);
        e = raw(c, h, 0, 0, r, 4, rec, &n);
    }
    uint8_t app[64];
    uint32_t an = sizeof app;
    uint32_t recno = 0;
    if (!e) {
        memset(h, 0, sizeof h);
        h[0] = 76;
        le16(h + 1, wan);
        e = raw(c, h, 0, 0, r, 4, app, &an);
        if (!e && an >= 8) recno = (uint32_t)app[4] | (uint32_t)app[5] << 8 | (uint32_t)app[6] << 16 | (uint32_t)app[7] << 24;
    }
    if (!e) {
        rec[0] = ' ';
        for (size_t i = 0; i < 10 && i + 1 < n; ++i) rec[1 + i] = (uint8_t)(i < strlen(name) ? name[i] : ' ');
        memset(h, 0, sizeof h);
        h[0] = 20;
        le16(h + 1, wan);
        le32(h + 3, recno);
        uint8_t sink[64];
        uint32_t sn = sizeof sink;
        e = raw(c, h, rec, n, r, 4, sink, &sn);
    }
    at += snprintf(o + at, sizeof o - at, "write=%u record=%u\n", e, recno);
    const uint32_t end = strcmp(action, "commit") == 0 ? JexCommitTransaction(c) : JexRollbackTransaction(c);
    at += snprintf(o + at, sizeof o - at, "end=%u\n", end);
    JexInTransaction(c, &in);
    at += snprintf(o + at, sizeof o - at, "in=%u\n", in);
    at += snprintf(o + at, sizeof o - at, "again=%u\n", JexCommitTransaction(c));
    if (t) JexCloseTable(t);
    at += snprintf(o + at, sizeof o - at, "disconnect=%u\n", JexDisconnect(c));
    const unsigned int k = (unsigned int)at < *len ? (unsigned int)at : *len;
    memcpy(out, o, k);
    *len = k;
    return 0;
}
