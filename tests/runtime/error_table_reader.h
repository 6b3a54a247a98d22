// Test helpers around the error table: a temp log folder wired into the
// configuration, and a plain reader of "jex_err.dbf" records.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/byteorder.h"
#include "runtime/config.h"

namespace testlog {

// A fresh temp folder that is the log folder while the object lives.
class TempLogFolder {
public:
    TempLogFolder()
    {
        char acTemplate[] = "/tmp/jex_logtest_XXXXXX";
        const char *p = mkdtemp(acTemplate);
        m_path = p ? p : "";
        std::memcpy(m_savedFolder, gstConfigParams.acLogFolder, sizeof m_savedFolder);
        m_savedMax = gstConfigParams.ulErrorLogMax;
        SetFolder(m_path);
        gstConfigParams.ulErrorLogMax = 1024;
    }
    ~TempLogFolder()
    {
        std::memcpy(gstConfigParams.acLogFolder, m_savedFolder, sizeof m_savedFolder);
        gstConfigParams.ulErrorLogMax = m_savedMax;
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempLogFolder(const TempLogFolder &) = delete;
    TempLogFolder &operator=(const TempLogFolder &) = delete;

    static void SetFolder(const std::string &s)
    {
        std::snprintf(gstConfigParams.acLogFolder, sizeof gstConfigParams.acLogFolder, "%s", s.c_str());
    }
    const std::string &Path() const { return m_path; }
    std::string TablePath() const { return m_path + "/jex_err.dbf"; }

private:
    std::string m_path;
    char m_savedFolder[sizeof gstConfigParams.acLogFolder];
    std::uint32_t m_savedMax;
};

inline std::vector<std::uint8_t> ReadFileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One record, fields as stored (blank-padded).
struct Record {
    std::string raw;
    std::string Field(std::size_t off, std::size_t len) const { return raw.substr(off, len); }
    static std::string Trim(std::string s)
    {
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        std::size_t i = 0;
        while (i < s.size() && s[i] == ' ')
            ++i;
        return s.substr(i);
    }
    long Number(std::size_t off, std::size_t len) const { return std::strtol(Field(off, len).c_str(), nullptr, 10); }
    long ErrorCode() const { return Number(35, 10); }
    long ErrClass() const { return Number(25, 10); }
    long Line() const { return Number(57, 5); }
    std::string Source() const { return Trim(Field(45, 12)); }
    std::string Text() const { return Trim(Field(82, 50)); }
};

// Records of the table (empty when it does not exist); header count taken
// as the number of records.
inline std::vector<Record> ReadRecords(const std::string &path)
{
    std::vector<Record> out;
    std::vector<std::uint8_t> b = ReadFileBytes(path);
    if (b.size() < 12)
        return out;
    std::uint32_t count = plat::GetU32(b.data() + 4);
    std::uint16_t hdr = plat::GetU16(b.data() + 8);
    std::uint16_t rec = plat::GetU16(b.data() + 10);
    for (std::uint32_t i = 0; i < count && hdr + std::size_t(i + 1) * rec <= b.size(); ++i)
        out.push_back(Record{std::string(reinterpret_cast<const char *>(b.data()) + hdr + i * rec, rec)});
    return out;
}

// Runs a shell command and returns its standard output.
inline std::string RunCommand(const std::string &cmd, int *pExit = nullptr)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    int rc = pclose(f);
    if (pExit)
        *pExit = rc;
    return out;
}

} // namespace testlog
