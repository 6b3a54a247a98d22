// Replays a fuzz target's corpus in the normal test build: every file under
// the folders given (or each file given) is fed once to the target.
// Findings show up as sanitizer reports or crashes, as in the fuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

int main(int argc, char **argv)
{
    std::size_t files = 0;
    auto replay = [&files](const std::filesystem::path &p) {
        std::ifstream in(p, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ++files;
    };
    // Absolute, because a target may change its working directory.
    std::vector<std::filesystem::path> args;
    for (int i = 1; i < argc; ++i) args.push_back(std::filesystem::absolute(argv[i]));
    for (const std::filesystem::path &arg : args) {
        std::error_code ec;
        // A file is one input (a finding to look at); a folder, every file below it.
        if (std::filesystem::is_regular_file(arg, ec)) {
            replay(arg);
            continue;
        }
        for (const auto &e : std::filesystem::recursive_directory_iterator(arg, ec)) {
            if (e.is_regular_file())
                replay(e.path());
        }
        if (ec) {
            std::fprintf(stderr, "%s: %s\n", arg.c_str(), ec.message().c_str());
            return 2;
        }
    }
    std::printf("%zu inputs replayed\n", files);
    return files ? 0 : 1;
}
