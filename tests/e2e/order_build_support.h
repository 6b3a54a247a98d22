// A small DBF table written whole, and an order the server builds on it over
// the wire: request 7 creates the index file, request 79 builds one order
// (a tag of a compound file, or the single order) with an optional FOR
// condition, request 9 closes the file again when asked.
#pragma once
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/wire_client.h"

namespace jextest {

// Header, the records (each the bytes after its status byte, blank status)
// and the end mark.
inline bool WriteDbfTable(const std::string &path, const std::vector<DbfField> &fields,
                          const std::vector<std::string> &bodies)
{
    Bytes b = DbfImage(0x03, fields);
    PutLe32(b, 4, std::uint32_t(bodies.size()));
    for (const std::string &body : bodies) {
        b.push_back(' ');
        b.insert(b.end(), body.begin(), body.end());
    }
    b.push_back(0x1A);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    return bool(out);
}

struct OrderSpec {
    std::uint8_t kind = 1;          // 1 NTX, 3 CDX
    std::int16_t tag = -1;          // 0.. for a tag of a compound file
    std::string name;               // the tag's name
    std::uint16_t keyLength = 0;
    std::string key;
    std::string forCondition;       // empty: none
    bool descending = false;
    bool close = false;             // close the file after the build
};

// The build's status (0xFFFFFFFF when a request went unanswered, or the
// create's status when it failed) and the file's slot in *slot.
inline std::uint32_t CreateAndBuildOrder(WireClient &c, std::uint16_t handle, const std::string &file,
                                         const OrderSpec &o, std::int16_t *slot = nullptr)
{
    Reply r;
    Bytes create = RequestHeader(7, handle);
    create[3] = o.kind;
    Bytes name(file.begin(), file.end());
    name.push_back(0);
    if (!c.Request(create, name, &r)) return 0xFFFFFFFFu;
    if (r.status != 0 || r.header.size() < 6) return r.status;
    const std::uint16_t s = GetLe16(r.header, 4);
    if (slot) *slot = std::int16_t(s);
    Bytes build = RequestHeader(79, handle);
    build[3] = o.kind;
    PutLe16(build, 4, s);
    PutLe16(build, 6, std::uint16_t(o.tag));
    PutLe16(build, 8, std::uint16_t((o.forCondition.empty() ? 0 : 0x04) | (o.descending ? 0x02 : 0)));
    PutLe16(build, 12, 0xFFFF);   // record-number order
    PutLe16(build, 14, 0xFFFF);
    build[17] = ' ';
    Bytes d(146, 0);
    std::memcpy(d.data(), o.name.data(), std::min<std::size_t>(o.name.size(), 128));
    PutLe16(d, 129, o.keyLength);
    d.insert(d.end(), o.key.begin(), o.key.end());
    d.push_back(0);
    if (!o.forCondition.empty()) {
        d.insert(d.end(), o.forCondition.begin(), o.forCondition.end());
        d.push_back(0);
    }
    if (!c.Request(build, d, &r)) return 0xFFFFFFFFu;
    const std::uint32_t status = r.status;
    if (o.close) {
        Bytes cl = RequestHeader(9, handle);
        PutLe16(cl, 3, s);
        if (!c.Request(cl, {}, &r)) return 0xFFFFFFFFu;
        if (status == 0 && r.status != 0) return r.status;
    }
    return status;
}

} // namespace jextest
