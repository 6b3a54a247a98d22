// The memo-block checker: walks a closed table and its memo file (DBT, FPT
// or JXV) with readers of its own and proves that every block of the memo
// file's data area is either used by exactly one record's value or free
// (on the header's free list, on a JXV size-class chain, or at or behind the
// next free block), never both and never twice. DBT files never reuse
// space, so for them only overlapping values are faults.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "table/table_test_util.h"

namespace jextest::memoblocks {

using Bytes = std::vector<std::uint8_t>;

// An offset past the end reads as 0 instead of touching memory outside the buffer, so a truncated
// file shows up as zero fields.
inline std::uint32_t Le16(const Bytes &b, std::size_t o) { return o + 2 <= b.size() ? b[o] | b[o + 1] << 8 : 0; }
// Each byte is widened before its shift, so a top byte of 0x80 or more cannot land in the sign bit
// of an int.
inline std::uint32_t Le32(const Bytes &b, std::size_t o)
{
    return o + 4 <= b.size() ? std::uint32_t(b[o]) | std::uint32_t(b[o + 1]) << 8 | std::uint32_t(b[o + 2]) << 16 |
                                   std::uint32_t(b[o + 3]) << 24
                             : 0;
}
// Needed for the memo header's block size and next free block and for the length in front of an
// FPT value; the free lists and the table fields are little-endian.
inline std::uint32_t Be32(const Bytes &b, std::size_t o)
{
    return o + 4 <= b.size() ? std::uint32_t(b[o]) << 24 | std::uint32_t(b[o + 1]) << 16 |
                                   std::uint32_t(b[o + 2]) << 8 | std::uint32_t(b[o + 3])
                             : 0;
}

// One value a record refers to.
struct Use {
    std::uint32_t record;
    std::string column;
    std::uint32_t block;
    // Length in whole memo blocks, rounded up from the value's bytes.
    std::uint32_t blocks;
};

struct Report {
    std::vector<std::string> faults;   // empty: every block accounted for once
    std::vector<Use> uses;
    // firstData is the first block behind the memo header, and nextFree is the exclusive end of
    // the area that must be accounted for. freeBlocks counts listed extents only, so it stays 0
    // for a DBT.
    std::uint32_t firstData = 0, nextFree = 0, freeBlocks = 0;
    bool ok() const { return faults.empty(); }
    std::string text() const
    {
        std::ostringstream o;
        for (const std::string &f : faults) o << f << "\n";
        return o.str();
    }
};

struct Column {
    std::string name;
    // Stays 0 for a column that cannot refer to the memo file; such columns are not kept.
    char kind;            // 'M' memo-like (M, G, P, JXB memo/binary/image), 'V' varchar
    // Counted from the start of the record, whose first byte is the delete mark.
    std::uint32_t offset;
    std::uint32_t width;
};

// Rounds up: 513 bytes in blocks of 512 give (513 + 511) / 512 = 2. The size must not be 0, which
// Check rules out before its first call.
inline std::uint32_t BlocksFor(std::uint64_t bytes, std::uint32_t size)
{
    return bytes == 0 ? 0 : std::uint32_t((bytes + size - 1) / size);
}

// Walks the table at tablePath and its memo file at memoPath. Deleted JXB
// records whose values the server released are passed with skipDeletedJxb.
inline Report Check(const std::string &tablePath, const std::string &memoPath, bool skipDeletedJxb = true)
{
    // The check runs in order: find the memo columns, work out the memo file's layout, claim the
    // blocks of each record's values, claim the free extents through the same map, then look for
    // blocks nobody claimed. Faults are collected rather than thrown, so one run can report
    // several.
    Report rep;
    const Bytes tb = tabletest::ReadBytes(tablePath), mb = tabletest::ReadBytes(memoPath);
    auto fault = [&](const std::string &s) { rep.faults.push_back(s); };
    // These minimum sizes also keep the signature comparisons below inside the buffers.
    if (tb.size() < 32 || mb.size() < 512) {
        fault("files too short");
        return rep;
    }
    const bool jxb = std::memcmp(tb.data(), "Kestralon Table", 15) == 0;
    std::uint32_t count = 0, headerLength = 0, recordLength = 0;
    std::vector<Column> cols;
    if (jxb) {
        count = Le32(tb, 24);
        headerLength = Le32(tb, 32);
        recordLength = Le32(tb, 36);
        const std::uint32_t n = Le16(tb, 358);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::size_t d = 400 + std::size_t(i) * 200;
            if (d + 200 > tb.size()) break;
            const std::uint32_t type = Le16(tb, d + 129);
            Column c{std::string(reinterpret_cast<const char *>(&tb[d])), 0, Le32(tb, d + 131), Le32(tb, d + 135)};
            if (type == 5 || type == 6 || type == 7) c.kind = 'M';
            // The reference to the memo part takes the last six bytes, so a narrower varchar has
            // no room for one.
            if (type == 8 && c.width >= 6) c.kind = 'V';
            if (c.kind) cols.push_back(c);
        }
    } else {
        count = Le32(tb, 4);
        headerLength = Le16(tb, 8);
        recordLength = Le16(tb, 10);
        // Byte 0 of a DBF record is the delete mark, so the first field starts at 1.
        std::uint32_t offset = 1;
        for (std::size_t d = 32; d + 32 <= headerLength && tb[d] != 0x0D; d += 32) {
            const char type = char(tb[d + 11]);
            Column c{std::string(reinterpret_cast<const char *>(&tb[d]), strnlen(reinterpret_cast<const char *>(&tb[d]), 11)),
                     0, offset, tb[d + 16]};
            if (type == 'M' || type == 'G' || type == 'P') c.kind = 'M';
            if (type == 'V' && c.width >= 6) c.kind = 'V';
            if (c.kind) cols.push_back(c);
            // Advances for skipped columns too, since positions are summed from the widths and not
            // read from the descriptor.
            offset += tb[d + 16];
        }
    }
    // The memo file's layout, by its extension.
    const std::string ext = memoPath.substr(memoPath.find_last_of('.') + 1);
    const bool dbt = ext == "dbt" || ext == "DBT", fpt = ext == "fpt" || ext == "FPT";
    std::uint32_t size = 512;
    if (!dbt) size = Be32(mb, 4);
    // Must come before the divisions by the block size that follow.
    if (size == 0) {
        fault("block size 0");
        return rep;
    }
    const std::uint64_t fileBlocks = BlocksFor(mb.size(), size);
    if (dbt) {
        rep.firstData = 1;
        rep.nextFree = std::uint32_t(fileBlocks);
    } else if (fpt) {
        // The first block starting at or behind the 512-byte header: with blocks of 64, 511 / 64 +
        // 1 = 8, which is byte 512; with blocks of 1024 it is block 1.
        rep.firstData = 511 / size + 1;
        rep.nextFree = Be32(mb, 0);
    } else {
        // A version-1 file keeps its data at or after byte 4096.
        const bool longHeader = Le16(mb, 10) == 1;
        // With blocks of 512 the long header gives 4095 / 512 + 1 = 8 (byte 4096), the short one
        // 1024 / 512 = 2.
        rep.firstData = longHeader ? 4095 / size + 1 : BlocksFor(1024, size);
        rep.nextFree = Be32(mb, 0);
    }
    // Which value owns each block (0: none).
    std::map<std::uint32_t, std::string> owner;
    // Claims n blocks for one value or free extent. emplace keeps the first owner, so a second
    // claim is reported with both names; this catches two values sharing a block as well as a
    // block that is both used and free.
    auto take = [&](std::uint32_t b, std::uint32_t n, const std::string &who) {
        if (b < rep.firstData) fault(who + ": block " + std::to_string(b) + " inside the header");
        for (std::uint32_t i = 0; i < n; ++i) {
            auto [it, fresh] = owner.emplace(b + i, who);
            if (!fresh) fault("block " + std::to_string(b + i) + " used by " + it->second + " and by " + who);
            if (!dbt && b + i >= rep.nextFree)
                fault(who + ": block " + std::to_string(b + i) + " at or behind the next free block " +
                      std::to_string(rep.nextFree));
        }
    };
    for (std::uint32_t r = 1; r <= count; ++r) {
        const std::size_t at = headerLength + std::size_t(r - 1) * recordLength;
        if (at + recordLength > tb.size()) {
            fault("record " + std::to_string(r) + " past the end of the table");
            break;
        }
        const Bytes rec(tb.begin() + at, tb.begin() + at + recordLength);
        // The blocks of a released value may already be free or belong to another record, so
        // claiming them here would report false overlaps.
        if (jxb && skipDeletedJxb && (rec[0] & 0x01)) continue;
        for (const Column &c : cols) {
            if (c.offset + c.width > recordLength) continue;
            std::uint32_t block = 0;
            std::uint64_t bytes = 0;
            if (c.kind == 'V') {
                // Six bytes of only spaces or zeros mean that no reference was ever stored.
                bool blank = true;
                for (std::uint32_t i = c.width - 6; i < c.width; ++i)
                    if (rec[c.offset + i] != ' ' && rec[c.offset + i] != 0) blank = false;
                if (blank) continue;
                // The tail holds a 4-byte block number and a 2-byte length. In a JXB column of
                // width 20, 14 bytes are inline, so a length of 30 leaves 16 for the memo file; a
                // DBF column keeps 13 inline and gives 30 - 13 - 1 = 16.
                const std::uint32_t inlineBytes = jxb ? c.width - 6 : c.width - 7;
                const std::uint32_t total = Le16(rec, c.offset + c.width - 2);
                if (total <= inlineBytes) continue;
                block = Le32(rec, c.offset + c.width - 6);
                bytes = total - inlineBytes - (jxb ? 0 : 1);   // a DBF length counts the trailing byte
            } else if (jxb || c.width == 4) {
                block = Le32(rec, c.offset);
                bytes = jxb ? Le32(rec, c.offset + 4) : 0;
                // An empty JXB value owns no blocks, whatever its block number says.
                if (jxb && bytes == 0) continue;
            } else {
                // The block number is decimal text; padding is skipped, so a blank field yields 0
                // and counts as no value.
                for (std::uint32_t i = 0; i < c.width; ++i) {
                    const char ch = char(rec[c.offset + i]);
                    if (ch >= '0' && ch <= '9') block = block * 10 + std::uint32_t(ch - '0');
                }
            }
            if (block == 0) continue;
            const std::string who = "record " + std::to_string(r) + " " + c.name;
            const std::uint64_t pos = std::uint64_t(block) * size;
            // Checked before the value's own bytes are read from the memo file below.
            if (pos >= mb.size()) {
                fault(who + ": block " + std::to_string(block) + " past the end of the memo file");
                continue;
            }
            if (dbt) {
                // Up to the first 0x1A (a binary value: its header's length).
                std::uint64_t n = 0;
                if (pos + 16 <= mb.size() && std::memcmp(&mb[pos], "@R_BLOB@", 8) == 0) {
                    // The length excludes the 16-byte header: 600 bytes of data take 616, hence
                    // two blocks.
                    n = 16 + std::uint64_t(Le32(mb, pos + 12));
                } else {
                    while (pos + n < mb.size() && mb[pos + n] != 0x1A) ++n;
                    ++n;   // its terminator
                }
                bytes = n;
            } else if (fpt && c.kind == 'M') {
                // The length excludes the 8-byte block header: 100 bytes with blocks of 64 take
                // 108, hence two blocks. A varchar's part keeps the size worked out from its
                // record.
                bytes = 8 + std::uint64_t(Be32(mb, pos + 4));
            }
            const std::uint32_t n = BlocksFor(bytes, size);
            rep.uses.push_back({r, c.name, block, n});
            take(block, n, who);
        }
    }
    // A DBT has no free list to read, and the final sweep would wrongly report its abandoned
    // blocks.
    if (dbt) return rep;
    // The free space: the header's extents and, for JXV, the class chains.
    auto freeExtent = [&](std::uint32_t b, std::uint32_t n, const std::string &where) {
        rep.freeBlocks += n;
        take(b, n, "free extent " + std::to_string(b) + "+" + std::to_string(n) + " (" + where + ")");
    };
    if (fpt) {
        if (std::memcmp(&mb[8], "SIxMemo", 7) == 0) {
            const std::uint32_t n = Le16(mb, 18);
            // 82 entries of 6 bytes from byte 20 end exactly at 512, the header's end. The loop is
            // capped as well, so a bad count cannot read data as entries.
            if (n > 82) fault("free-list count " + std::to_string(n));
            for (std::uint32_t i = 0; i < n && i < 82; ++i)
                freeExtent(Le32(mb, 20 + i * 6 + 2), Le16(mb, 20 + i * 6), "list");
        }
    } else {
        const std::uint32_t n = Le16(mb, 8);
        // 126 entries of 8 bytes from byte 16 end at 1024, where the class chains of a long header
        // begin.
        if (n > 126) fault("free-list count " + std::to_string(n));
        for (std::uint32_t i = 0; i < n && i < 126; ++i) freeExtent(Le32(mb, 16 + i * 8 + 4), Le32(mb, 16 + i * 8), "list");
        if (Le16(mb, 10) == 1) {
            for (std::uint32_t c = 0; c < 128; ++c) {
                std::uint32_t b = Le32(mb, 1024 + c * 8 + 4);
                for (int steps = 0; b != 0; ++steps) {
                    // The step limit ends a chain that loops back on itself; the size test keeps
                    // the extent's two leading fields inside the file.
                    if (steps > 100000 || std::uint64_t(b) * size + 8 > mb.size()) {
                        fault("class " + std::to_string(c + 1) + " chain broken at " + std::to_string(b));
                        break;
                    }
                    // A chained extent stores its own length in blocks and the next extent's block
                    // in its first 8 bytes; 0 ends the chain.
                    const std::uint32_t len = Le32(mb, std::size_t(b) * size), next = Le32(mb, std::size_t(b) * size + 4);
                    freeExtent(b, len, "class " + std::to_string(c + 1));
                    b = next;
                }
            }
        }
    }
    // Runs last, because owner must already hold both the values and the free extents.
    for (std::uint32_t b = rep.firstData; b < rep.nextFree; ++b)
        if (!owner.count(b)) fault("block " + std::to_string(b) + " is neither used nor free");
    return rep;
}

} // namespace jextest::memoblocks
