// The NAME C(10) table of `records` records named R1, R2, ... and an
// order on NAME built by the server over a client connection: an NTX file
// or a CDX tag NAME (requests 7 and 48, then closed with request 9 so that
// every client can open the file). Used by the order benches and tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "e2e/e2e_fixture.h"
#include "support/wire_client.h"

namespace jextest {

inline bool WriteNameTable(const std::string &path, std::uint32_t records)
{
    Bytes b = NameTableHeader(records);
    for (std::uint32_t i = 1; i <= records; ++i) {
        Bytes rec(kNameTableRecord, ' ');
        std::string name = "R" + std::to_string(i);
        std::memcpy(&rec[1], name.data(), name.size());
        b.insert(b.end(), rec.begin(), rec.end());
    }
    b.push_back(0x1A);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    return bool(f);
}

// Kind 1 an NTX file, 3 a CDX file with the tag NAME, 4 a compact IDX file,
// 6 a JXK file with the tag NAME, descending when asked; the table is open
// on `handle` of `w`. Empty on success, else what failed.
inline std::string BuildNameOrder(WireClient &w, std::uint16_t handle, std::uint8_t kind,
                                  const std::string &file, bool descending = false)
{
    Reply r;
    Bytes c = RequestHeader(7, handle);
    c[3] = kind;
    Bytes name(file.begin(), file.end());
    name.push_back(0);
    if (!w.Request(c, name, &r) || r.status != 0 || r.header.size() < 6)
        return "index create status " + std::to_string(r.status);
    const std::uint16_t slot = GetLe16(r.header, 4);
    Bytes b = RequestHeader(48, handle);
    b[3] = kind;
    PutLe16(b, 4, slot);
    PutLe16(b, 6, kind == 3 || kind == 6 ? 0 : 0xFFFF);
    PutLe16(b, 8, descending ? 0x02 : 0);
    PutLe16(b, 12, 0xFFFF);
    PutLe16(b, 14, 0xFFFF);
    Bytes d(28, 0);
    std::memcpy(d.data(), "NAME", 4);
    PutLe16(d, 11, 10);
    d.insert(d.end(), {'N', 'A', 'M', 'E', 0});
    RequestOptions o;
    o.stepTimeoutMs = 1000;
    o.totalTimeoutMs = 120000;
    if (!w.Request(b, d, &r, o) || r.status != 0) return "index build status " + std::to_string(r.status);
    // The created file is this connection's alone until it is closed.
    Bytes cl = RequestHeader(9, handle);
    PutLe16(cl, 3, slot);
    if (!w.Request(cl, {}, &r) || r.status != 0) return "index close status " + std::to_string(r.status);
    return "";
}

} // namespace jextest
