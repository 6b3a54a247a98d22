// Helpers shared by the table tests: temp folders, running the python xBase
// peers, reading files, and JXB create images.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/byteorder.h"
#include "support/scratch_root.h"
#include "table/jxb_format.h"

namespace tabletest {

// A fresh folder below the scratch root (support/scratch_root.h), removed at the end.
class TempDir {
public:
    TempDir()
    {
        std::string acTemplate = jextest::ScratchTemplate("jex_table_");
        const char *p = ::mkdtemp(acTemplate.data());
        path_ = p ? p : "";
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &Path() const { return path_; }
    std::string File(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::vector<std::uint8_t> ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::string &path, const std::vector<std::uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::string ReadText(const std::string &path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a python script (with Debian's modules) in folder dir; its stdout
// goes to dir/out.txt, which is returned. Empty on failure.
inline std::string RunPython(const std::string &dir, const std::string &script)
{
    const std::string scriptPath = dir + "/script.py";
    {
        std::ofstream out(scriptPath);
        out << script;
    }
    const std::string outPath = dir + "/out.txt";
    const std::string cmd = "cd '" + dir + "' && timeout 60 /usr/bin/python3 '" + scriptPath + "' > '" + outPath +
                            "' 2> '" + dir + "/err.txt'";
    if (std::system(cmd.c_str()) != 0) return {};
    return ReadText(outPath);
}

// One field of a JXB create image.
struct JxbField {
    std::uint16_t type;
    std::uint32_t length;
    std::uint8_t decimals;
    const char *name;
};

// A JXB create image, as a create request carries it: the 400-byte header
// and the packed field list (a 9-byte fixed part, then the name and its 0).
inline std::vector<std::uint8_t> JxbImage(const std::vector<JxbField> &fields, std::uint32_t flags = 0,
                                          std::uint16_t prefix = 4, std::uint32_t nextAutoInc = 1)
{
    std::vector<std::uint8_t> img(JXB_HEADER_SIZE, 0);
    std::memcpy(img.data(), JXB_SIGNATURE, sizeof JXB_SIGNATURE);
    plat::PutU32(&img[JXB_OFS_LEVEL], 1);
    std::uint32_t recordLength = 1u + prefix;
    for (const JxbField &f : fields) recordLength += f.length;
    plat::PutU32(&img[JXB_OFS_HEADER_LENGTH], JXB_HEADER_SIZE + JXB_DESCRIPTOR_SIZE * std::uint32_t(fields.size()));
    plat::PutU32(&img[JXB_OFS_RECORD_LENGTH], recordLength);
    plat::PutU32(&img[JXB_OFS_NEXT_AUTOINC], nextAutoInc);
    plat::PutU32(&img[JXB_OFS_FLAGS], flags);
    plat::PutU16(&img[JXB_OFS_RECORD_PREFIX], prefix);
    plat::PutU16(&img[JXB_OFS_FIELD_COUNT], std::uint16_t(fields.size()));
    img.push_back(9);
    for (const JxbField &f : fields) {
        std::uint8_t e[9] = {};
        plat::PutU16(e, f.type);
        plat::PutU32(e + 2, f.length);
        e[6] = f.decimals;
        img.insert(img.end(), e, e + 9);
        img.insert(img.end(), f.name, f.name + std::strlen(f.name) + 1);
    }
    return img;
}

} // namespace tabletest
