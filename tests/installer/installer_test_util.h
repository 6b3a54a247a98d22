// Fixtures of the installer tests: a small ELF image with the collation
// blocks and the checksum note where a test wants them, the character-set
// files, temporary registry and run folders, and captured message boxes.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "installer/collation_blocks.h"
#include "installer/stamp.h"
#include "platform/byteorder.h"
#include "platform/ini.h"
#include "platform/msgbox.h"
#include "support/server_process.h"

namespace insttest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    Bytes b(std::size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(b.data()), std::streamsize(b.size()));
    return b;
}

inline void WriteAll(const std::string &path, const Bytes &b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

// A value of a profile file, "<absent>" when it has none.
inline std::string Ini(const std::string &file, const char *section, const char *key)
{
    char buf[261];
    plat::GetPrivateProfileString(section, key, "<absent>", buf, sizeof buf, file);
    return buf;
}

inline void WriteText(const std::string &path, const std::string &s) { WriteAll(path, Bytes(s.begin(), s.end())); }

// Identity weights and order, ASCII case maps (the built-in tables).
inline Bytes IdentityTables()
{
    Bytes t(1024);
    for (int c = 0; c < 256; ++c) {
        t[c] = t[256 + c] = std::uint8_t(c);
        t[512 + c] = std::uint8_t(c >= 'a' && c <= 'z' ? c - 32 : c);
        t[768 + c] = std::uint8_t(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return t;
}

// Tables whose order is the reverse of the codes, so a stamped set is told
// from the built-in one at once.
inline Bytes ReverseTables()
{
    Bytes t = IdentityTables();
    for (int c = 0; c < 256; ++c) {
        t[c] = std::uint8_t(255 - c);
        t[256 + c] = std::uint8_t(255 - c);
    }
    return t;
}

// An ELF64 image of `size` bytes: header, the blocks at the given offsets
// (0 = left out), a checksum note and the section headers at the end.
struct ImageLayout {
    std::size_t size = 16384;
    std::size_t ansiAt = 5000;
    std::size_t oemAt = 9000;
    bool withNote = true;
};
inline Bytes MakeImage(const ImageLayout &l)
{
    Bytes b(l.size, 0x5A);
    std::memset(b.data(), 0, 64);
    std::memcpy(b.data(), "\x7F" "ELF", 4);
    b[4] = 2;
    b[5] = 1;
    b[6] = 1;
    auto block = [&](std::size_t at, const char *id, std::size_t nameSize, const char *name) {
        std::memcpy(&b[at], id, COLL_IDENTIFIER_LENGTH);
        std::memset(&b[at + 24], 0, nameSize);
        std::memcpy(&b[at + 24], name, std::strlen(name));
        Bytes t = IdentityTables();
        std::memcpy(&b[at + 24 + nameSize], t.data(), t.size());
    };
    if (l.ansiAt) block(l.ansiAt, COLL_ANSI_IDENTIFIER, 11, "ANSI_ASCII");
    if (l.oemAt) block(l.oemAt, COLL_OEM_IDENTIFIER, 9, "OEMASCII");
    // Note at 64, string table after it, section headers at the end.
    const std::size_t noteAt = 64, strAt = 96, shAt = l.size - 3 * 64;
    plat::PutU32(&b[noteAt], 4);
    plat::PutU32(&b[noteAt + 4], 4);
    plat::PutU32(&b[noteAt + 8], IMAGE_CHECKSUM_NOTE_TYPE);
    std::memcpy(&b[noteAt + 12], "JEX", 4);
    plat::PutU32(&b[noteAt + 16], 0);
    const char strtab[] = "\0.shstrtab\0.note.jex.checksum\0.note.other";
    std::memcpy(&b[strAt], strtab, sizeof strtab);
    plat::PutU64(&b[0x28], shAt);
    plat::PutU16(&b[0x3A], 64);
    plat::PutU16(&b[0x3C], 3);
    plat::PutU16(&b[0x3E], 1);
    std::memset(&b[shAt], 0, 3 * 64);
    plat::PutU32(&b[shAt + 64], 1);
    plat::PutU64(&b[shAt + 64 + 0x18], strAt);
    plat::PutU64(&b[shAt + 64 + 0x20], sizeof strtab);
    plat::PutU32(&b[shAt + 128], l.withNote ? 11 : 30);
    plat::PutU64(&b[shAt + 128 + 0x18], noteAt);
    plat::PutU64(&b[shAt + 128 + 0x20], 20);
    return b;
}

struct ChrEntry {
    std::uint8_t used;
    std::string name;
    Bytes tables; // 1024 bytes
};
// "ANSI.CHR" (16-byte entries, 100 of them) or "OEMTAB.CHR" (14, 50).
inline Bytes MakeChrFile(bool ansi, const std::vector<ChrEntry> &entries)
{
    const std::size_t size = ansi ? 16 : 14, count = ansi ? 100 : 50, nameSize = ansi ? 11 : 9;
    Bytes b(size * count, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::uint8_t *e = &b[i * size];
        e[0] = entries[i].used;
        std::memcpy(e + 1, entries[i].name.data(), std::min(entries[i].name.size(), nameSize - 1));
        plat::PutU32(e + 1 + nameSize, std::uint32_t(b.size()));
        b.insert(b.end(), entries[i].tables.begin(), entries[i].tables.end());
    }
    return b;
}

// Message boxes shown while the object lives, answered with `answer` (0 =
// the default answer).
class BoxCapture {
public:
    explicit BoxCapture(int answer = 0)
    {
        prev_ = plat::SetMessageBoxHandler([this, answer](const plat::MessageBoxRequest &r) {
            boxes.push_back(r);
            return answer ? answer : plat::MessageBoxDefaultAnswer(r.type);
        });
    }
    ~BoxCapture() { plat::SetMessageBoxHandler(prev_); }
    std::string Texts() const
    {
        std::string s;
        for (const auto &b : boxes) s += "[" + b.caption + "] " + b.text + "\n";
        return s;
    }
    std::vector<plat::MessageBoxRequest> boxes;

private:
    plat::MessageBoxHandler prev_;
};

// Temporary registry, run and pipe folders in the environment of this
// process (and of what it starts) while the object lives.
class TempMachine {
public:
    TempMachine()
    {
        base = jextest::MakeTempFolder("jexinst");
        // HKLM exists on every machine.
        for (const char *sub : {"/reg", "/reg/HKLM", "/run", "/pipes", "/data", "/logs"})
            ::mkdir((base + sub).c_str(), 0755);
        Set("JEX_REGISTRY", base + "/reg");
        Set("JEX_RUN", base + "/run");
        Set("JEX_PIPES", base + "/pipes");
        Set("JEX_ROOT", base + "/data");
        Set("JEX_LOGS", base + "/logs");
    }
    ~TempMachine()
    {
        for (auto &kv : saved_) {
            if (kv.second.first)
                ::setenv(kv.first.c_str(), kv.second.second.c_str(), 1);
            else
                ::unsetenv(kv.first.c_str());
        }
        jextest::RemoveTree(base);
    }
    std::string base;

private:
    void Set(const char *name, const std::string &value)
    {
        const char *old = std::getenv(name);
        saved_.push_back({name, {old != nullptr, old ? old : ""}});
        ::setenv(name, value.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

} // namespace insttest
