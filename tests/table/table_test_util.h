// Helpers shared by the table tests: temp folders, running the python xBase
// peers, reading files.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace tabletest {

// A fresh folder under the system temp folder, removed at the end.
class TempDir {
public:
    TempDir()
    {
        char acTemplate[] = "/tmp/jex_table_XXXXXX";
        const char *p = ::mkdtemp(acTemplate);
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

} // namespace tabletest
