// The rows of the peer-written fixture tables tntx.dbf and tcdx.dbf (1000
// records: NAME C20, AMT N10.2, DT D, OK L, NOTE M), read from the file's
// own bytes so that tests can select records by brute force.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/wire_client.h"

namespace jextest {

struct FixtureRow {
    std::uint32_t recno = 0;
    bool deleted = false;
    std::string name;   // 20 characters as stored
    double amt = 0;
    std::string dt;     // CCYYMMDD
    bool ok = false;
};

struct FixtureTable {
    std::uint32_t headerLength = 0, recordLength = 0;
    std::size_t name = 0, amt = 0, dt = 0, ok = 0;   // field offsets in a record
    std::vector<FixtureRow> rows;

    FixtureRow Parse(const std::uint8_t *p, std::uint32_t recno) const
    {
        FixtureRow r;
        r.recno = recno;
        r.deleted = p[0] == '*';
        r.name.assign(reinterpret_cast<const char *>(p + name), 20);
        r.amt = std::atof(std::string(reinterpret_cast<const char *>(p + amt), 10).c_str());
        r.dt.assign(reinterpret_cast<const char *>(p + dt), 8);
        r.ok = p[ok] == 'T';
        return r;
    }
};

// Reads the layout from the descriptors, marks every 7th record deleted in
// the image, and parses every row. False when the image is not the fixture.
inline bool LoadFixtureRows(Bytes &dbf, FixtureTable *t)
{
    if (dbf.size() < 32) return false;
    t->headerLength = GetLe16(dbf, 8);
    t->recordLength = GetLe16(dbf, 10);
    const std::uint32_t n = GetLe32(dbf, 4);
    if (n != 1000 || dbf.size() < t->headerLength + std::size_t(n) * t->recordLength) return false;
    std::size_t ofs = 1;
    for (std::size_t d = 32; d + 32 <= t->headerLength && dbf[d] != 0x0D; d += 32) {
        const std::string f(reinterpret_cast<const char *>(&dbf[d]), strnlen(reinterpret_cast<const char *>(&dbf[d]), 11));
        if (f == "NAME") t->name = ofs;
        if (f == "AMT") t->amt = ofs;
        if (f == "DT") t->dt = ofs;
        if (f == "OK") t->ok = ofs;
        ofs += dbf[d + 16];
    }
    t->rows.clear();
    for (std::uint32_t i = 1; i <= n; ++i) {
        const std::size_t at = t->headerLength + std::size_t(i - 1) * t->recordLength;
        if (i % 7 == 0) dbf[at] = '*';
        t->rows.push_back(t->Parse(&dbf[at], i));
    }
    return true;
}

// Connects with the settings the fixture's tests assume (four-digit years)
// and the deleted and exact settings given.
inline bool ConnectForFixture(WireClient &c, const std::string &path, bool hideDeleted, std::uint8_t exact)
{
    ConnectOptions o;
    o.path = path;
    o.showDeleted = hideDeleted ? 1 : 0;
    o.exact = exact;
    o.dateFormat = "MM/DD/CCYY";
    ConnectReply cr;
    return c.Connect(o, &cr) && cr.status == 0;
}

} // namespace jextest
