// What the record write-back needs of one order of a table object: its key
// and condition expressions read from the order's own header and compiled
// for the table, the key geometry the table engine keeps (length, pad, key
// decimals, kind), and the keys of the record being changed. The engine
// computes every key itself with the expression engine's key builder, the
// one the table engine builds orders with, so both give the same bytes.
#pragma once
#include <cstdint>
#include <vector>

struct EXP_CODE;
class CTABLE;
struct VUK_ORDER;

// Order flags of the write state.
inline constexpr std::uint8_t VUK_OKEY_CUSTOM = 0x04;
inline constexpr std::uint8_t VUK_OKEY_USER_KEY = 0x10;
inline constexpr std::uint8_t VUK_OKEY_FULL_TEXT = 0x20;

struct VUK_ORDER_KEYS {
    VUK_ORDER_KEYS() = default;
    VUK_ORDER_KEYS(const VUK_ORDER_KEYS &) = delete;
    VUK_ORDER_KEYS &operator=(const VUK_ORDER_KEYS &) = delete;
    ~VUK_ORDER_KEYS();

    const VUK_ORDER *pOrder = nullptr;
    std::uint32_t ulOrderHandle = 0;   // the index order object's handle; 0 for the table's own orders
    std::uint16_t usIndexHandle = 0;   // the wire fields the state was loaded for
    std::uint16_t usTag = 0;
    std::uint8_t ucIndexKind = 0;
    char szTag[11] = {};
    EXP_CODE *pKey = nullptr;
    EXP_CODE *pCondition = nullptr;
    std::uint16_t usKeyLength = 0;
    std::uint8_t ucExpKind = 1;        // EXP_KEY_NTX, EXP_KEY_CDX or EXP_KEY_JXK
    std::uint8_t ucPad = ' ';
    std::int16_t sNtxDecimals = 0;
    std::uint8_t ucFlags = 0;
    bool bUnique = false;
    bool bHadKey = false;              // the record passed the condition when its change began
    bool bAppendedKey = false;         // a DBF append inside a transaction: its blank key to remove
    std::vector<std::uint8_t> newKey;
    std::vector<std::uint8_t> oldKey;
    char szKeyText[513] = {};
};

// Reads and compiles the order's expressions (request 15 for single-order
// files, 33 for tags); 0 or the error, recorded as the last error.
std::uint32_t VukLoadOrderKeys(CTABLE &t, VUK_ORDER_KEYS &k);
// Whether the record image passes the order's condition (no condition: yes).
std::uint32_t VukPassesCondition(CTABLE &t, VUK_ORDER_KEYS &k, const std::uint8_t *pucRecord, std::uint32_t ulRecord,
                                 bool *pbPasses);
// The key of the record image into k.newKey, padded as the order pads.
std::uint32_t VukBuildCurrentKey(CTABLE &t, VUK_ORDER_KEYS &k, const std::uint8_t *pucRecord, std::uint32_t ulRecord);
// 1 when a column the key names is empty in the record buffer (JXB tables).
std::uint8_t VukHasEmptyKeyField(CTABLE &t, const VUK_ORDER_KEYS &k);
