// The full-text condition parser on any text, under one of four sets of
// word rules (the first byte), and a condition it accepts matched against
// the text after the first NUL both ways: by cutting the text into words
// and on the stored text itself. The two must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/scratch_file.h"
#include "index/fts_options.h"
#include "index/fts_query.h"
#include "index/fts_words.h"

namespace {

FTS_DESCRIPTOR gaRules[4];

bool SetUp()
{
    std::uint8_t b = 0;
    plat::File *f = nullptr;
    std::string path;
    jexfuzz::ScratchFile(&b, 0, &f, &path);   // quiet error log
    for (int i = 0; i < 4; ++i) {
        FTS_DESCRIPTOR_ARGS a;
        a.ulMin = (i & 1) ? 3 : 1;
        a.ulMax = 20;
        a.pszDelimiters = " ,.-";
        a.pszNoise = (i & 1) ? "the and" : nullptr;
        a.pszDrop = (i & 2) ? "'" : nullptr;
        a.bCaseSensitive = i == 2;
        a.bProtectNumbers = i == 3;
        if (FtsCreateDescriptor(a, &gaRules[i], 0) != 0) std::abort();
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = SetUp();
    (void)ready;
    if (size < 1) return 0;
    const FTS_DESCRIPTOR &d = gaRules[data[0] & 3];
    const std::string all(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::size_t nul = all.find('\0');
    const std::string condition = all.substr(0, nul);
    const std::string text = nul == std::string::npos ? std::string() : all.substr(nul + 1);

    FTS_QUERY q;
    if (FtsParseQuery(d, condition.c_str(), true, &q, 0) == 0) {
        FTS_WORDLIST l;
        FtsSetText(text.data(), std::uint32_t(text.size()), &l);
        bool bCut = false, bRaw = false;
        const INTERNAL_ERROR eCut = FtsSplitWords(true, true, true, d, &l) ? 1 : FtsMatchText(l, q, &bCut);
        const INTERNAL_ERROR eRaw = FtsMatchRawText(d, q, text.data(), std::uint32_t(text.size()), &bRaw);
        if (eCut == 0 && eRaw == 0 && bCut != bRaw) std::abort();
    }
    FtsFreeQuery(&q);
    return 0;
}
