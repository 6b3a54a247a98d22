// The compare of keys by weights (IntrnCompareWeights), which passes equal
// bytes eight at a time and reads its keys in words, against the compare
// one byte at a time, for both character sets and every length up to the
// keys given: the same sign, the mirror sign with the keys swapped, and no
// byte read past either key (each key lies in a block of exactly its
// length). An input: the character set, then the two keys' bytes
// interleaved (a, b, a, b, ...), so that the fuzzer's changes fall on
// either key alike.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "table/charset.h"

namespace {

int ByteByByte(const std::uint8_t *w, const std::uint8_t *a, const std::uint8_t *b, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        const int d = int(w[a[i]]) - int(w[b[i]]);
        if (d) return d < 0 ? -1 : 1;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 || size > 1 + 2 * 600) return 0;
    const std::uint8_t *w = IntrnGetTables((data[0] & 1) != 0).pucWeights;
    const std::size_t n = (size - 1) / 2;
    // Blocks of exactly n bytes: a read past a key's end is an overflow.
    std::unique_ptr<std::uint8_t[]> a(new std::uint8_t[n ? n : 1]), b(new std::uint8_t[n ? n : 1]);
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = data[1 + 2 * i];
        b[i] = data[2 + 2 * i];
    }
    for (std::size_t len = 0; len <= n; ++len) {
        // The last len bytes of each block: their end is the block's end.
        const std::uint8_t *pa = a.get() + (n - len), *pb = b.get() + (n - len);
        const int want = ByteByByte(w, pa, pb, len);
        const int got = IntrnCompareWeights(w, pa, pb, len), back = IntrnCompareWeights(w, pb, pa, len);
        if (got != want || back != -want) {
            std::fprintf(stderr, "length %zu: by words %d and %d swapped, byte by byte %d\n", len, got, back, want);
            std::abort();
        }
    }
    return 0;
}
