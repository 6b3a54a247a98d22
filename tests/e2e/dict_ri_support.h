// Shared by the tests of rule graphs and dictionary opens: a record write
// over the wire after its record lock, and the live rows of JXB tables of
// fields ID, REF and NAME as python3 reads the files.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "e2e/txn_support.h"
#include "support/wire_client.h"
#include "table/table_test_util.h"

namespace jextest {

// A record lock (request 28), then the image through request 92, which
// frees the lock again.
inline std::uint32_t LockedWrite(WireClient &c, std::uint16_t h, std::uint32_t rec, const Bytes &img)
{
    Bytes lock = RequestHeader(28, h);
    lock.resize(13, 0);
    lock[4] = 5;
    PutLe32(lock, 5, 1);
    PutLe32(lock, 9, rec);
    Reply r;
    if (!c.Request(lock, {}, &r) || r.status != 0) return r.status;
    return txn::Update(c, h, rec, img);
}

// "table: ID REF NAME" for every live row of the files {table, path},
// sorted, an empty field as "-".
inline std::string JxbRuleRows(const std::string &dir, const std::vector<std::pair<std::string, std::string>> &files)
{
    std::string list;
    for (const auto &[t, path] : files) list += "('" + t + "', '" + path + "'),";
    return tabletest::RunPython(dir, "import struct\nfiles = [" + list + "]\n" + R"(
for name, path in files:
    data = open(path, 'rb').read()
    count = struct.unpack_from('<I', data, 24)[0]
    hl, rl = struct.unpack_from('<II', data, 32)
    nf = struct.unpack_from('<H', data, 358)[0]
    fields = []
    for i in range(nf):
        d = data[400 + 200 * i:600 + 200 * i]
        o, n = struct.unpack_from('<II', d, 131)
        fields.append((d[:129].split(b'\0')[0].decode(), o, n))
    out = []
    for r in range(count):
        rec = data[hl + r * rl:hl + (r + 1) * rl]
        if rec[0] & 1:
            continue
        vals = [rec[o:o + n].decode('latin-1').rstrip(' \0') or '-' for f, o, n in fields if f in ('ID', 'REF', 'NAME')]
        if vals != ['-', '-', '-']:
            out.append(' '.join(vals))
    for v in sorted(out):
        print(name + ': ' + v)
)");
}

} // namespace jextest
