// Outside readers of the keys an order's file stores, for tests that hold
// the engine's keys against them: a small Python reader of NTX pages (run in
// the data folder) and the Perl XBase reader of a CDX tag.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "e2e/command_output.h"

namespace jextest {

// The walk of an NTX file's pages (the file's bytes in b, its key length in
// klen): visit(offset of the key, record) for every item in key order, from
// the root (count, item offsets, items of the left page, record, key).
inline constexpr char kNtxWalk[] = R"(import struct, sys
b = bytearray(open(sys.argv[1], 'rb').read())
root = struct.unpack_from('<I', b, 4)[0]
klen = struct.unpack_from('<H', b, 14)[0]
def walk(page, visit):
    if page == 0:
        return
    n = struct.unpack_from('<H', b, page)[0]
    for i in range(n + 1):
        at = page + struct.unpack_from('<H', b, page + 2 + 2 * i)[0]
        left, rec = struct.unpack_from('<II', b, at)
        walk(left, visit)
        if i < n:
            visit(at + 8, rec)
)";

// Each record's stored key of an NTX file (argument 1), as hex.
inline const std::string kNtxKeyReader = std::string(kNtxWalk) + R"(keys = {}
def keep(at, rec):
    keys[rec] = bytes(b[at:at + klen]).hex()
walk(root, keep)
print(' '.join('%d:%s' % (r, keys[r]) for r in sorted(keys)))
)";

// "record:value" words of a line, by record.
inline std::map<std::uint32_t, std::string> RecordPairs(const std::string &line)
{
    std::map<std::uint32_t, std::string> m;
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        const auto colon = w.find(':');
        if (colon != std::string::npos) m[std::uint32_t(std::stoul(w.substr(0, colon)))] = w.substr(colon + 1);
    }
    return m;
}

// A key as hex without trailing blanks and zeros (a CDX leaf keeps a key
// without its trailing pad bytes).
inline std::string TrimmedKeyHex(std::string hex)
{
    while (hex.size() >= 2 && (hex.compare(hex.size() - 2, 2, "20") == 0 || hex.compare(hex.size() - 2, 2, "00") == 0))
        hex.resize(hex.size() - 2);
    return hex;
}

// Each record's key of a tag of a CDX file as the Perl XBase reader reads
// it: raw bytes as hex, or with bNumber the number it decodes (the reader
// takes the key's field type as "type"; any other word reads text).
// A tag of null reads an NTX or a compact IDX file: the reader picks its
// format by extension, and its CDX code reads the compact IDX layout once
// its object counts as a tag (a link named .cdx, an empty tag name).
inline std::map<std::uint32_t, std::string> PerlTagKeys(const std::string &file, const char *pszTag,
                                                        bool bNumber = false)
{
    const bool bIdx = file.size() > 4 && file.compare(file.size() - 4, 4, ".idx") == 0;
    std::string asRead = file;
    if (bIdx) {
        asRead = file + "_compact.cdx";
        std::filesystem::remove(asRead);
        std::filesystem::create_symlink(file, asRead);
    }
    // Read that way, the key type comes from no field: number keys are said so.
    const std::string pre = bIdx ? std::string("no warnings; my $orig = \\&XBase::cdx::read_header; "
                                               "*XBase::cdx::read_header = sub { my ($s, %o) = @_; $s->{tag} = \"\"; "
                                               "my $r = $orig->($s, %o); ") +
                                       (bNumber ? "$s->{key_type} = 1; " : "") + "$r }; "
                                 : std::string();
    const std::string cmd = "perl -MXBase::Index -e '" + pre + "my $i = XBase::Index->new($ARGV[0], " +
                            (pszTag ? std::string("tag => \"") + pszTag + "\", " : std::string()) + "type => \"" +
                            (bNumber ? "N" : "cdx") +
                            "\") or die XBase::Index->errstr; $i->prepare_select; "
                            "while (my @r = $i->fetch) { print $r[1], \":\", " +
                            (bNumber ? "sprintf(\"%.17g\", $r[0])" : "unpack(\"H*\", $r[0])") + ", \" \" }' " +
                            asRead + " 2>&1";
    return RecordPairs(CommandOutput(cmd));
}

} // namespace jextest
