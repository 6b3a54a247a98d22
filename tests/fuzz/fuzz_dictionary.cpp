// Dictionary files with damage: the dictionary of the request runs (its
// table file, memo file and index file, holding the users, rights and the
// table "T") changed at places the input names, then a login to it and a
// run of requests (opening T by name, reading its lists and rules) as the
// request target runs them. The files are put back after each input.
//
// Input: u8 count (mod 9) of changes, each {u8 file (mod 3: fz.jxy, fz.xv,
// fz.xk), u24 offset (mod the file's size), u8 length, the bytes}, then
// the requests RunRequests reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/memory_server.h"
#include "fuzz/scratch_file.h"
#include "platform/file.h"

namespace {

jexfuzz::FixtureFiles gFixtures;
constexpr const char *kFiles[] = {"fz.jxy", "fz.xv", "fz.xk"};

void Change(const char *pszName, std::uint32_t ulOffset, const std::uint8_t *p, std::uint32_t n)
{
    plat::File f;
    std::uint64_t ullSize = 0;
    if (!plat::CreateFile(pszName, plat::kGenericRead | plat::kGenericWrite, 0, plat::kOpenExisting,
                          plat::kFileAttributeNormal, f) ||
        !plat::GetFileSize(f, &ullSize) || ullSize == 0)
        return;
    if (!plat::WriteFileAtExact(f, p, n, std::uint32_t(ulOffset % ullSize))) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const std::string dictionary =
        jexfuzz::RequestServer("dictionary", {"tcdx.dbf", "tcdx.cdx", "tcdx.fpt"}, &gFixtures);
    if (size == 0 || size > 64 * 1024) return 0;
    std::size_t at = 1;
    for (std::uint32_t i = 0; i < data[0] % 9u && at + 5 <= size; ++i) {
        const char *pszFile = kFiles[data[at] % 3];
        const std::uint32_t ulOffset = data[at + 1] | (data[at + 2] << 8) | (data[at + 3] << 16);
        const std::uint32_t n = std::min<std::uint32_t>(data[at + 4], std::uint32_t(size - at - 5));
        if (n) Change(pszFile, ulOffset, data + at + 5, n);
        at += 5 + n;
    }
    jexfuzz::RunRequests(dictionary, data + at, size - at, false);   // damage may refuse the login
    gFixtures.Restore();
    return 0;
}
