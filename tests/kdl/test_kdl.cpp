// A test extension library: built against the public header alone, linked
// against nothing of the server, loaded by jex through the test seam (set
// command 250, JEX_TEST_MODULE) and run on the worker that serves the
// request. Each entry takes an argument text and writes an out text.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "jexi.h"

#define KDL_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

void Put(const std::string &s, char *out, unsigned int *len)
{
    const unsigned int n = s.size() < *len ? unsigned(s.size()) : *len;
    std::memcpy(out, s.data(), n);
    *len = n;
}
std::string Hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}
void Le16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void Le32(uint8_t *p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }
uint32_t Get32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// One raw request; the status (or bridge result) and the reply data.
uint32_t Raw(JEXHANDLE c, const uint8_t (&h)[18], const std::vector<uint8_t> &data, uint8_t *reply, uint16_t replyLen,
             std::vector<uint8_t> *out)
{
    std::vector<uint8_t> buf(65536);
    uint32_t n = uint32_t(buf.size());
    const uint32_t e = JexTestRequest(c, h, 18, data.empty() ? nullptr : data.data(), uint32_t(data.size()), reply,
                                      replyLen, buf.data(), &n);
    if (out) out->assign(buf.begin(), buf.begin() + n);
    return e;
}

} // namespace

// Runs one request builder through the engine: the argument is the builder
// call text, the out text what it sent and got back.
KDL_ENTRY int kdl_call(const char *argument, char *out, unsigned int *len)
{
    JEXHANDLE c = 0;
    if (uint32_t e = JexTestConnect(&c)) return int(e);
    std::vector<char> text(60000);
    uint32_t n = uint32_t(text.size());
    const uint32_t e = JexTestCallBuilder(c, argument, text.data(), &n);
    Put(std::string(text.data(), n), out, len);
    JexTestDisconnect(c);
    return int(e);
}

// The last-error rule across the module boundary: the first error wins.
KDL_ENTRY int kdl_last_error(const char *, char *out, unsigned int *len)
{
    JexClearLastError();
    JexSetInternalError(5001, "kdl.cpp", 7);
    JexSetLastError(5018, "later");
    uint32_t code = 0;
    char msg[300];
    uint16_t n = sizeof msg;
    JexGetLastError(&code, msg, &n);
    // A handle that was never issued.
    const uint32_t bad = JexTestDisconnect(0x12345u);
    Put(std::to_string(code) + "|" + std::string(msg, n) + "|" + std::to_string(bad), out, len);
    JexClearLastError();
    return 0;
}

// Opens the table named by the argument ("path|NAME"), reads record 1,
// appends a record and writes NAME into it (the rest copied from record 1),
// reads it back and closes the table.
KDL_ENTRY int kdl_table(const char *argument, char *out, unsigned int *len)
{
    const std::string arg = argument;
    const std::string path = arg.substr(0, arg.find('|'));
    const std::string name = arg.substr(arg.find('|') + 1);
    JEXHANDLE c = 0;
    if (uint32_t e = JexTestConnect(&c)) return int(e);
    std::string o;
    uint8_t r[18] = {};
    uint8_t h[18] = {};
    h[0] = 87;
    Le16(h + 3, 1);
    h[7] = 2;
    h[11] = 1;
    h[16] = 1;
    std::vector<uint8_t> d(11, 0);
    d[0] = 'K';
    d.insert(d.end(), path.begin(), path.end());
    d.push_back(0);
    uint32_t e = Raw(c, h, d, r, 16, nullptr);
    if (e) return JexTestDisconnect(c), int(e);
    const uint16_t handle = uint16_t(r[14] | r[15] << 8);

    std::memset(h, 0, sizeof h);
    h[0] = 81;
    Le16(h + 1, handle);
    if ((e = Raw(c, h, {}, r, 12, nullptr))) return JexTestDisconnect(c), int(e);
    o += "count " + std::to_string(Get32(r + 4)) + "\n";

    std::vector<uint8_t> rec1;
    std::memset(h, 0, sizeof h);
    h[0] = 19;
    Le16(h + 1, handle);
    Le32(h + 3, 1);
    if ((e = Raw(c, h, {}, r, 4, &rec1))) return JexTestDisconnect(c), int(e);
    o += "record1 " + std::string(rec1.begin(), rec1.end()) + "\n";

    std::vector<uint8_t> app;
    std::memset(h, 0, sizeof h);
    h[0] = 76;
    Le16(h + 1, handle);
    if ((e = Raw(c, h, {}, r, 4, &app)) || app.size() < 16) return JexTestDisconnect(c), int(e ? e : 1);
    const uint32_t recNo = Get32(app.data() + 4);
    o += "appended " + std::to_string(recNo) + "\n";

    std::vector<uint8_t> img = rec1;
    img[0] = ' ';
    for (size_t i = 0; i + 1 < img.size() && i < name.size(); ++i) img[1 + i] = uint8_t(name[i]);
    for (size_t i = name.size(); i + 1 < img.size() && i < 10; ++i) img[1 + i] = ' ';
    std::memset(h, 0, sizeof h);
    h[0] = 20;
    Le16(h + 1, handle);
    Le32(h + 3, recNo);
    if ((e = Raw(c, h, img, r, 4, nullptr))) return JexTestDisconnect(c), int(e);

    std::vector<uint8_t> back;
    std::memset(h, 0, sizeof h);
    h[0] = 19;
    Le16(h + 1, handle);
    Le32(h + 3, recNo);
    if ((e = Raw(c, h, {}, r, 4, &back))) return JexTestDisconnect(c), int(e);
    o += "readback " + std::string(back.begin(), back.end()) + "\n";
    o += "hex " + Hex(back.data(), back.size()) + "\n";

    std::memset(h, 0, sizeof h);
    h[0] = 3;
    Le16(h + 1, handle);
    e = Raw(c, h, {}, r, 4, nullptr);
    JexTestDisconnect(c);
    Put(o, out, len);
    return int(e);
}

// Keeps a connection in a static and uses it on a later request: refused
// when that request comes from another client.
KDL_ENTRY int kdl_keep(const char *argument, char *out, unsigned int *len)
{
    static JEXHANDLE kept = 0;
    uint32_t e = 0;
    if (std::strcmp(argument, "make") == 0) {
        if (kept) JexTestDisconnect(kept);
        e = JexTestConnect(&kept);
    } else {
        uint8_t h[18] = {62};
        uint8_t r[4];
        std::vector<uint8_t> data = {1, 2, 3};
        e = Raw(kept, h, data, r, 4, nullptr);
    }
    Put(std::to_string(e), out, len);
    return int(e);
}

// Runs a table-object script through the engine (JexTestTable). The engine
// connection is kept across calls so that tables kept by slot survive
// between them; an argument starting with "new|" makes a fresh connection
// first (a new client, or a new test), "end|" drops the tables and the
// connection after the script.
static int RunTables(JEXHANDLE &kept, std::string script, char *out, unsigned int *len)
{
    bool bEnd = false;
    if (script.compare(0, 4, "new|") == 0) {
        if (kept) {
            char sink[64];
            uint32_t sinkLength = sizeof sink;
            JexTestTable(kept, "drop", sink, &sinkLength);
            JexTestDisconnect(kept);
        }
        kept = 0;
        script.erase(0, 4);
    } else if (script.compare(0, 4, "end|") == 0) {
        bEnd = true;
        script.erase(0, 4);
    }
    if (!kept)
        if (uint32_t e = JexTestConnect(&kept)) return int(e);
    if (bEnd) script += ";drop";
    std::vector<char> text(4 << 20);
    uint32_t n = uint32_t(text.size());
    const uint32_t e = JexTestTable(kept, script.c_str(), text.data(), &n);
    std::string s(text.data(), n);
    if (bEnd) {
        JexTestDisconnect(kept);
        kept = 0;
    }
    Put(s, out, len);
    return int(e);
}

KDL_ENTRY int kdl_tables(const char *argument, char *out, unsigned int *len)
{
    static JEXHANDLE kept = 0;
    return RunTables(kept, argument, out, len);
}

// The same with one engine connection per client: "TAG|" before the
// script names the client's connection (tests with several clients).
KDL_ENTRY int kdl_tables_of(const char *argument, char *out, unsigned int *len)
{
    static std::mutex m;
    static std::map<std::string, JEXHANDLE> kept;
    const std::string a = argument;
    const std::size_t bar = a.find('|');
    if (bar == std::string::npos) return 5021;
    JEXHANDLE h = 0;
    {
        std::lock_guard<std::mutex> g(m);
        h = kept[a.substr(0, bar)];
    }
    const int r = RunTables(h, a.substr(bar + 1), out, len);
    std::lock_guard<std::mutex> g(m);
    kept[a.substr(0, bar)] = h;
    return r;
}
