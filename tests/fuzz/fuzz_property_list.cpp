// Dictionary property lists from any bytes: the first 275 bytes are the
// Property field, the rest the More Property memo. Every slot is read, one
// slot (chosen by the first byte) is rewritten with a value taken from the
// input, and the written slot must read back as written; a sealed value of
// the input is opened with its key. Nothing may read or write past the
// buffers (ASan) or stop the process.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dictionary/dd_property_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 200000) return 0;
    DD_PROPERTY_LIST l;
    DdResetPropertyList(l);
    if (size) std::memcpy(l.aucProperty, data, size < DD_PROPERTY_SIZE ? size : DD_PROPERTY_SIZE);
    if (size > DD_PROPERTY_SIZE) l.aucMore.assign(data + DD_PROPERTY_SIZE, data + size);

    std::vector<std::uint8_t> buf(65535);
    for (std::uint16_t slot = 0; slot <= 40; ++slot) {
        std::uint16_t n = std::uint16_t(buf.size());
        DdReadPropertySlot(l, slot, buf.data(), &n);
        n = 3;
        DdReadPropertySlot(l, slot, buf.data(), &n);
        n = 0;
        DdReadPropertySlot(l, slot, nullptr, &n);
    }

    const std::uint16_t slot = std::uint16_t(1 + (size ? data[0] % 30 : 0));
    const std::size_t valueLength = size > 1 ? (data[1] * 7u) % (size + 1) : 0;
    const bool bUnset = size > 2 && data[2] == 0xFF;
    std::vector<std::uint8_t> value(data, data + valueLength);
    static const std::uint8_t kNothing[1] = {};
    const std::uint32_t e =
        DdWritePropertySlot(l, slot, bUnset ? nullptr : (value.empty() ? kNothing : value.data()), std::uint16_t(valueLength));
    if (e == 0) {
        std::uint16_t n = std::uint16_t(buf.size());
        const std::uint32_t r = DdReadPropertySlot(l, slot, buf.data(), &n);
        if (bUnset ? r != DD_ERR_NOT_SET : (r != 0 || n != valueLength || (n && std::memcmp(buf.data(), value.data(), n) != 0)))
            __builtin_trap();
    }

    // An empty value is never sealed: it is stored plainly.
    if (size >= DD_DICTIONARY_KEY_SIZE && valueLength) {
        std::vector<std::uint8_t> stored(data + DD_DICTIONARY_KEY_SIZE, data + size);
        std::uint32_t n = 0;
        DdUnsealValue(data, 7, 3, stored.data(), std::uint32_t(stored.size() < 70000 ? stored.size() : 70000), &n);
        std::vector<std::uint8_t> sealed(valueLength + DD_SEAL_CRC_SIZE);
        DdSealValue(data, 7, 3, value.data(), std::uint32_t(valueLength), sealed.data());
        if (DdUnsealValue(data, 7, 3, sealed.data(), std::uint32_t(sealed.size()), &n) != 0 || n != valueLength ||
            std::memcmp(sealed.data(), value.data(), n) != 0)
            __builtin_trap();
    }
    return 0;
}
