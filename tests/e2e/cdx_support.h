// Requests of the compound-index tests over the datagram protocol: the
// table open with its structural index, tag headers (33), positioning in a
// tag (21, 22, 24, 67), update requests carrying key entries (76, 92), the
// index requests that create and fill a file (7, 16, 18, 10, 11), and the
// Perl XBase reader walking a tag or a single-order file.
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace cdxe2e {

using namespace jextest;

inline constexpr std::uint32_t kIllegalTag = (9000u << 16) | 9019u;

// Request 87 with byte 10 set: the handle, and the structural index's slot
// and tag count from the end of the reply data (before its closing NUL);
// tag count 0xFFFF when none was opened.
struct Opened {
    std::uint32_t status = 0xFFFFFFFFu;
    std::uint16_t handle = 0;
    std::int16_t slot = -1;
    std::uint16_t tags = 0xFFFF;
};

inline Opened OpenWithIndex(WireClient &c, const std::string &path, bool shared, std::uint8_t kind = 1)
{
    Bytes h(18, 0);
    h[0] = 87;
    PutLe16(h, 3, shared ? 1 : 0);
    h[7] = 2;
    h[10] = 1;
    h[11] = kind;
    h[16] = 1;
    Bytes d(11, 0);
    d[0] = 'T';
    d.insert(d.end(), path.begin(), path.end());
    d.push_back(0);
    Reply r;
    Opened o;
    if (!c.Request(h, d, &r)) return o;
    o.status = r.status;
    if (r.status != 0 || r.header.size() < 16) return o;
    o.handle = GetLe16(r.header, 14);
    if (r.header[9] == 1 && r.data.size() >= 5) {
        o.slot = std::int16_t(GetLe16(r.data, r.data.size() - 5));
        o.tags = GetLe16(r.data, r.data.size() - 3);
    }
    return o;
}

// A request whose header carries handle, slot and tag at 1, 3 and 5.
inline Bytes OrderRequest(std::uint8_t code, std::uint16_t handle, std::int16_t slot, std::int16_t tag)
{
    Bytes h = RequestHeader(code, handle);
    if (h.size() < 24) h.resize(24, 0);
    PutLe16(h, 3, std::uint16_t(slot));
    PutLe16(h, 5, std::uint16_t(tag));
    return h;
}

// Request 33: status, the name's first 10 bytes, the header position, the data.
struct TagHeader {
    std::uint32_t status = 0xFFFFFFFFu;
    std::string name;
    std::uint32_t position = 0;
    Bytes data;
};

inline TagHeader ReadTag(WireClient &c, std::uint16_t handle, std::int16_t slot, std::int16_t tag)
{
    Reply r;
    TagHeader t;
    if (!c.Request(OrderRequest(33, handle, slot, tag), {}, &r)) return t;
    t.status = r.status;
    if (r.header.size() >= 18) {
        t.name.assign(reinterpret_cast<const char *>(r.header.data() + 4), 10);
        while (!t.name.empty() && (t.name.back() == ' ' || t.name.back() == '\0')) t.name.pop_back();
        t.position = GetLe32(r.header, 14);
    }
    t.data = r.data;
    return t;
}

// Top (21) or bottom (22) of a tag: the record, 0xFFFFFFFF on failure.
inline std::uint32_t GoEnd(WireClient &c, std::uint16_t handle, std::int16_t slot, std::int16_t tag, bool top)
{
    Bytes h = RequestHeader(top ? 21 : 22, handle);
    PutLe16(h, 3, std::uint16_t(slot));
    h[5] = 1;
    PutLe16(h, 6, std::uint16_t(tag));
    h[8] = ' ';
    Reply r;
    if (!c.Request(h, {}, &r) || r.status != 0) return 0xFFFFFFFFu;
    return GetLe32(r.header, 4);
}

// Request 67 in a tag: the records reached, at most `wanted` per reply;
// {0xFFFFFFFE} when the request failed. `key` is the key of `from` as a
// client sends it (none: the work area's current record and key).
inline std::vector<std::uint32_t> SkipMany(WireClient &c, std::uint16_t handle, std::int16_t slot, std::int16_t tag,
                                           std::uint32_t from, std::int32_t n, std::uint16_t wanted,
                                           std::uint32_t recordLength, const Bytes &key = {})
{
    Bytes h = OrderRequest(67, handle, slot, tag);
    h[7] = ' ';
    PutLe32(h, 8, std::uint32_t(n));
    PutLe32(h, 12, from);
    Bytes d(4, 0);
    PutLe16(d, 0, wanted);
    d.insert(d.end(), key.begin(), key.end());
    Reply r;
    std::vector<std::uint32_t> out;
    if (!c.Request(h, d, &r) || r.status != 0 || r.header.size() < 10) return {0xFFFFFFFEu};
    const std::uint16_t got = GetLe16(r.header, 8);
    for (std::uint16_t i = 0; i < got && (i + 1u) * (recordLength + 4) <= r.data.size(); ++i)
        out.push_back(GetLe32(r.data, i * (recordLength + 4)));
    return out;
}

// Every record of a tag, from one end.
inline std::vector<std::uint32_t> Walk(WireClient &c, std::uint16_t handle, std::int16_t slot, std::int16_t tag,
                                       bool forward, std::uint16_t per, std::uint32_t recordLength)
{
    std::vector<std::uint32_t> v;
    const std::uint32_t first = GoEnd(c, handle, slot, tag, forward);
    if (first == 0 || first == 0xFFFFFFFFu) return first ? std::vector<std::uint32_t>{first} : v;
    v.push_back(first);
    for (int guard = 0; guard < 5000; ++guard) {
        const auto got = SkipMany(c, handle, slot, tag, v.back(), forward ? 1 : -1, per, recordLength);
        if (!got.empty() && got[0] == 0xFFFFFFFEu) return got;
        if (got.empty()) break;
        v.insert(v.end(), got.begin(), got.end());
    }
    return v;
}

struct SeekResult {
    std::uint32_t status = 0xFFFFFFFFu, record = 0;
    std::uint16_t found = 0;
};

inline SeekResult Seek(WireClient &c, std::uint16_t handle, std::int16_t slot, std::int16_t tag, const Bytes &key,
                       bool soft = false)
{
    Bytes h = OrderRequest(24, handle, slot, tag);
    h[7] = ' ';
    PutLe16(h, 8, soft ? 1 : 0);
    PutLe16(h, 10, std::uint16_t(key.size()));
    h[12] = 1;
    Reply r;
    SeekResult s;
    if (!c.Request(h, key, &r)) return s;
    s.status = r.status;
    if (r.header.size() >= 12) {
        s.found = GetLe16(r.header, 4);
        s.record = GetLe32(r.header, 8);
    }
    return s;
}

// A numeric key of the FoxPro kinds: big-endian double, the sign bit
// flipped for values not below zero, every bit inverted for negative ones.
inline Bytes NumberKey(double v)
{
    if (v == 0) v = 0;   // -0 sorts as 0
    std::uint64_t u;
    std::memcpy(&u, &v, 8);
    u = (u >> 63) ? ~u : (u | 0x8000000000000000ull);
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[std::size_t(i)] = std::uint8_t(u >> (56 - 8 * i));
    return b;
}

inline Bytes Text(const std::string &s, std::size_t n)
{
    Bytes b(n, ' ');
    std::memcpy(b.data(), s.data(), std::min(n, s.size()));
    return b;
}

// An entry of an update request (92): a record image, or a key entry of a
// kind 2 insert, 3 delete, 4 replace.
inline void AddImage(Bytes &d, std::uint32_t rec, const Bytes &img)
{
    d.push_back(1);
    for (int i = 0; i < 4; ++i) d.push_back(std::uint8_t(rec >> (8 * i)));
    d.insert(d.end(), img.begin(), img.end());
}

inline void AddKey(Bytes &d, std::uint8_t kind, std::uint32_t rec, std::int16_t slot, std::int16_t tag,
                   std::uint8_t pad, const Bytes &key, const Bytes &newKey = {})
{
    d.push_back(kind);
    for (int i = 0; i < 4; ++i) d.push_back(std::uint8_t(rec >> (8 * i)));
    d.push_back(std::uint8_t(slot));
    d.push_back(std::uint8_t(std::uint16_t(slot) >> 8));
    d.push_back(std::uint8_t(tag));
    d.push_back(std::uint8_t(std::uint16_t(tag) >> 8));
    d.push_back(pad);
    if (kind == 2 || kind == 4) d.push_back(0);   // RI option of request 92
    d.insert(d.end(), key.begin(), key.end());
    d.insert(d.end(), newKey.begin(), newKey.end());
}

inline std::uint32_t Update(WireClient &c, std::uint16_t h, const Bytes &entries, std::uint16_t count)
{
    Bytes d(5, 0);
    d[0] = 92;
    PutLe16(d, 1, h);
    PutLe16(d, 3, count);
    d.insert(d.end(), entries.begin(), entries.end());
    Reply r;
    if (!c.Request(RequestHeader(92), d, &r)) return 0xFFFFFFFFu;
    return r.status;
}

// Request 76 for one blank record: its number, 0 on failure.
inline std::uint32_t Append(WireClient &c, std::uint16_t h)
{
    Bytes rq = RequestHeader(76, h);
    PutLe32(rq, 3, 1);
    Reply r;
    if (!c.Request(rq, {}, &r) || r.status != 0 || r.data.size() < 8) return 0;
    return GetLe32(r.data, 4);
}

inline std::uint32_t Status(WireClient &c, const Bytes &header, const Bytes &data, Reply *out = nullptr)
{
    Reply r;
    if (!c.Request(header, data, &r)) return 0xFFFFFFFFu;
    if (out) *out = r;
    return r.status;
}

// Lines "key recno" as the Perl XBase reader walks a tag (empty tag: the
// file's single order). bSingleCompact: the reader walks a compact IDX only
// when its object is marked as a tag already.
inline std::vector<std::string> PerlWalk(const std::string &file, const std::string &tag, const char *type,
                                         bool bSingleCompact = false)
{
    const std::string pre = bSingleCompact ? "no warnings; my $orig = \\&XBase::cdx::read_header; "
                                             "*XBase::cdx::read_header = sub { my ($s, %o) = @_; $s->{tag} = \"\"; "
                                             "$orig->($s, %o) }; "
                                           : "";
    const std::string tagArg = tag.empty() ? "" : "tag => $ARGV[2], ";
    const std::string cmd = "perl -MXBase::Index -e '" + pre + "my $i = XBase::Index->new($ARGV[0], " + tagArg +
                            "type => $ARGV[1]) or die XBase::Index->errstr; $i->prepare_select; "
                            "while (my @r = $i->fetch) { print \"@r\\n\" }' " +
                            file + " " + type + " " + tag + " 2>&1";
    std::vector<std::string> out;
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 512> line;
    while (std::fgets(line.data(), int(line.size()), p)) out.emplace_back(line.data(), std::strcspn(line.data(), "\n"));
    ::pclose(p);
    return out;
}

inline std::string TrimKey(std::string s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

// "key|recno" lines from Perl's "key recno" lines (keys trimmed).
inline std::string PerlPairs(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines) {
        const auto sp = l.rfind(' ');
        if (sp == std::string::npos) return out + "unexpected: " + l + "\n";
        out += TrimKey(l.substr(0, sp)) + "|" + l.substr(sp + 1) + "\n";
    }
    return out;
}

} // namespace cdxe2e
