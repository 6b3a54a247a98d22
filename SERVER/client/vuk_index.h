// The index file object: one open index file of a table. It opens the file
// on the table engine (or takes the handle the table's open answered for
// the structural index), reads its header to learn the kind and its orders
// and makes one order object per order.
#pragma once
#include <cstdint>
#include <vector>

#include "client/vuk_object.h"

class CTABLE;
class CINDEX_ORDER;
class CCONNECTION;

// Index file kinds.
inline constexpr std::uint8_t VUK_INDEX_NTX = 1;
inline constexpr std::uint8_t VUK_INDEX_CDX = 3;     // compound
inline constexpr std::uint8_t VUK_INDEX_IDX = 4;     // compact single order
inline constexpr std::uint8_t VUK_INDEX_JXK = 6;

inline constexpr std::uint16_t VUK_MAX_TAGS = 50;

// Table open options about the collation a JXK file was built under.
inline constexpr std::uint32_t VUK_OPEN_REINDEX_ON_COLLATION_MISMATCH = 0x100;
inline constexpr std::uint32_t VUK_OPEN_IGNORE_COLLATION_MISMATCH = 0x200;

// The collation of the engine's connections as a JXK header records it
// (the check sum of its ANSI weights).
std::uint32_t VukCurrentCollation();

class CINDEX_FILE : public CBASE_OBJECT {
public:
    // Opens pszFile for the table (a server handle of -1 sends the open
    // request; otherwise the file is already open with usTags orders).
    CINDEX_FILE(CTABLE *pTable, const char *pszFile, std::int32_t lServerHandle, std::uint16_t usTags,
                bool bExclusive);
    // A file a create request has just made: no orders yet.
    CINDEX_FILE(const char *pszName, CTABLE *pTable, std::uint16_t usServerHandle, std::uint8_t ucKind,
                std::uint32_t ulPageSize);
    ~CINDEX_FILE() override;

    std::uint16_t GetType() const override { return VUK_TYPE_INDEX_FILE; }
    const char *GetName() const override { return szName; }
    std::uint32_t GetSortKey() const override { return 0; }
    CCONNECTION *CheckConnection() override;
    CBASE_OBJECT *CheckTable() override;

    // The structural index the table's open reply named (handle and tag
    // count); *ppFile the new object (deleted again on failure).
    static std::uint32_t OpenStructuralIndex(CTABLE *pTable, std::uint16_t usServerHandle, std::uint16_t usTags,
                                             bool bNamed, CINDEX_FILE **ppFile);

    CINDEX_ORDER *GetOrderByNumber(std::uint16_t usNumber) const;
    // The orders' handles; 5005 when the array is too small (the count is
    // returned either way).
    std::uint32_t GetOrders(std::uint32_t *pulHandles, std::uint16_t *pusCount) const;
    std::uint16_t GetOrderCount() const { return std::uint16_t(orders.size()); }
    std::uint16_t FirstFreeTagSlot() const;
    std::uint32_t AddOrder(CINDEX_ORDER *pOrder);
    void RemoveOrder(CINDEX_ORDER *pOrder);
    std::uint32_t GetPageSize() const { return ulPageSize; }
    std::uint16_t MaxKeyLength() const;
    // A JXK file built under another collation is emptied and its orders
    // built again (the table opened with the reindex option).
    std::uint32_t Reindex();
    bool IsCompound() const { return ucKind == VUK_INDEX_CDX || ucKind == VUK_INDEX_JXK; }

    // ---- request builders of the file
    std::uint32_t vqIndexOpen(bool bExclusive, std::uint16_t *pusTags);
    std::uint32_t vqCloseIndex();
    std::uint32_t vqReadIndexHeader(std::uint8_t *pucBuffer, std::uint32_t ulCapacity, std::uint32_t *pulGot);
    // The tag header of tag usTag: its 10-character name and the header
    // image (1024 bytes, 1152 for JXK with the long name at 1024).
    std::uint32_t vqReadTagHeader(std::uint16_t usTag, char *acName11, std::uint8_t *pucBuffer,
                                  std::uint32_t ulCapacity, std::uint32_t *pulGot);

    CTABLE *pTable = nullptr;
    std::vector<CINDEX_ORDER *> orders;   // in tag order
    std::uint32_t ulPageSize = 0;
    std::uint16_t usServerHandle = 0;
    std::uint8_t ucKind = 0;
    bool bStructural = false;
    bool bOpenOnServer = false;
    bool bShared = false;
    bool bTemporary = false;
    char szName[261] = {};
    std::uint32_t ulCollation = 0;        // JXK: the collation its header records (0 none)
    std::uint32_t ulResult = 0;           // construction result

private:
    std::uint32_t ReadOrders(std::uint16_t usTags);
    void MarkStructuralAndShared(bool bExclusive);
    std::uint32_t CheckCollation();
    // Closes the file on the server and opens it again, exclusively or as
    // the table is; the orders take the new handle.
    std::uint32_t Reopen(bool bExclusive);
};
