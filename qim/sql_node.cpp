// Node array and text pool of a statement's parse tree.
#include "qim/sql_node.h"

#include <cstdlib>
#include <cstring>

#include "qim/qim_statement.h"

namespace {

// A pool block: the link to the next older block, then the texts.
struct PoolBlock {
    // Null in the oldest block, which ends the walk in QimFreeNodes.
    PoolBlock *pNext;
};

// The texts start directly behind the header, so b + 1 is the first text byte.
char *BlockData(PoolBlock *b) { return reinterpret_cast<char *>(b + 1); }

// Header and texts share one allocation, so a single free releases both. The text bytes are not
// initialised.
PoolBlock *NewBlock(std::size_t ulBytes) {
    auto *b = static_cast<PoolBlock *>(std::malloc(sizeof(PoolBlock) + ulBytes));
    if (b != nullptr) b->pNext = nullptr;
    return b;
}

void Fill(std::int32_t *pl, std::size_t n, std::int32_t v) {
    for (std::size_t i = 0; i < n; ++i) pl[i] = v;
}

// The values a new node of each kind starts with.
void InitFields(QIM_NODE *n) {
    // Expects a zeroed node whose NodeType is already set, and writes only the fields that must
    // not start at 0. For links -1 means no node, because index 0 is the root and a zeroed link
    // would point to it.
    auto &u = n->u;
    switch (n->NodeType) {
    case NODE_TYPE_ROOT:
        u.root.lCapacity = QIM_NODES_AT_START;
        // Holds the offset of the last used byte, not a count, so -1 means that nothing is used.
        u.root.lBlockUsed = -1;
        u.root.sql = -1;
        u.root.lFirstParameter = -1;
        break;
    case NODE_TYPE_SELECT:
        u.select.Values = -1;
        u.select.Tables = -1;
        u.select.lWorkRows = -1;
        u.select.lCurrentRow = -2;
        u.select.lEnclosing = -1;
        u.select.Predicate = u.select.Groupbycolumns = u.select.Having = u.select.Sortcolumns = -1;
        u.select.lSortSpec = -1;
        u.select.lAggregates = -1;
        u.select.lDistinctSortSpec = -1;
        u.select.lNextUnionMember = -1;
        u.select.lUnion = -1;
        u.select.alWork[1] = u.select.alWork[2] = -1;
        break;
    case NODE_TYPE_UNION:
        u.unionq.Left = u.unionq.Right = u.unionq.Parent = -1;
        break;
    case NODE_TYPE_INSERT:
        u.insert.Table = u.insert.Columns = u.insert.Values = -1;
        break;
    case NODE_TYPE_DELETE:
        u.del.Table = u.del.Predicate = -1;
        break;
    case NODE_TYPE_UPDATE:
        u.update.Table = u.update.Updatevalues = u.update.From = u.update.Predicate = -1;
        break;
    case NODE_TYPE_TABLES:
        u.tables.Table = u.tables.Next = -1;
        break;
    case NODE_TYPE_VALUES:
        u.values.Value = u.values.Next = -1;
        break;
    case NODE_TYPE_COLUMNS:
    // Both kinds use the same fields, as the three date and time kinds further down do.
    case NODE_TYPE_GROUPBYCOLUMNS:
        u.columns.Column = u.columns.Next = -1;
        break;
    case NODE_TYPE_SORTCOLUMNS:
        u.sort.Column = u.sort.Next = -1;
        break;
    case NODE_TYPE_UPDATEVALUES:
        u.updatevalues.Column = u.updatevalues.Value = u.updatevalues.Next = -1;
        break;
    case NODE_TYPE_BOOLEAN:
        u.boolean.Left = u.boolean.Right = -1;
        Fill(u.boolean.alWork, 2, -1);
        break;
    case NODE_TYPE_COMPARISON:
        u.comparison.Left = u.comparison.Right = u.comparison.Right2 = -1;
        u.comparison.lWork = -1;
        break;
    case NODE_TYPE_ALGEBRAIC:
        u.algebraic.Left = u.algebraic.Right = -1;
        u.algebraic.alWork[0] = -1;
        // Sets elements 2, 3 and 4. Together with 0 and 12 these are the ones that start at -1;
        // the others stay 0.
        Fill(u.algebraic.alWork + 2, 3, -1);
        u.algebraic.alWork[12] = -1;
        break;
    case NODE_TYPE_AGGREGATE:
        u.aggregate.Expression = -1;
        u.aggregate.alWork[0] = -1;
        u.aggregate.alWork[6] = u.aggregate.alWork[7] = -1;
        u.aggregate.alWork3[2] = -1;
        break;
    case NODE_TYPE_SCALAR:
        u.scalar.Arguments = -1;
        u.scalar.alWork[0] = -1;
        u.scalar.alWork[8] = -1;
        break;
    case NODE_TYPE_TABLE:
        u.table.OuterJoinFromTables = u.table.OuterJoinPredicate = -1;
        u.table.lJoinRestrictions = -1;
        Fill(u.table.alWork, 3, -1);
        Fill(u.table.alWork2, 2, -1);
        u.table.lNoMatchYet = 1;
        u.table.InnerJoinPlaceholder = u.table.DerivedQuery = -1;
        break;
    case NODE_TYPE_COLUMN:
        u.column.lWork1 = -1;
        // The field is tested as an unsigned 16-bit value, so 0xFFFF takes the place of -1.
        u.column.usWork = 0xFFFF;
        u.column.alWork[0] = -1;
        u.column.alWork[8] = -1;
        break;
    case NODE_TYPE_STRING:
        u.string.alWork[0] = u.string.alWork[7] = -1;
        break;
    case NODE_TYPE_NUMERIC:
        u.numeric.alWork[0] = u.numeric.alWork[6] = -1;
        break;
    case NODE_TYPE_PARAMETER:
        u.parameter.Next = -1;
        u.parameter.alWork[0] = -1;
        break;
    case NODE_TYPE_USER:
        u.user.alWork[0] = u.user.alWork[7] = -1;
        break;
    case NODE_TYPE_DATE:
    case NODE_TYPE_TIME:
    case NODE_TYPE_TIMESTAMP:
        u.datetime.alWork[5] = -1;
        break;
    case NODE_TYPE_ALLCOLUMNS:
        u.allcolumns.lWork = -1;
        break;
    case NODE_TYPE_CREATE:
        u.create.Columns = u.create.PrimaryKey = -1;
        break;
    case NODE_TYPE_CREATECOLS:
        u.createcols.Next = -1;
        u.createcols.usWork = 0xFFFF;
        break;
    case NODE_TYPE_CREATEINDEX:
        u.createindex.Table = u.createindex.Columns = -1;
        u.createindex.lMinWord = u.createindex.lMaxWord = -1;
        // These flags are on unless something clears them later, so each list needs its own 1 over
        // the zeroed memory.
        for (auto &l : u.createindex.astLists) l.lAddToDefaults = 1;
        u.createindex.lNotMaintained = u.createindex.lCaseSensitive = -1;
        u.createindex.lKeepScore = u.createindex.lProtectNumbers = -1;
        break;
    case NODE_TYPE_DROP:
        u.drop.ucDeleteFiles = 1;
        break;
    case NODE_TYPE_DROPINDEX:
        u.dropindex.Table = -1;
        break;
    case NODE_TYPE_ALTER:
        u.alter.FirstChange = -1;
        break;
    case NODE_TYPE_ALTER_COLUMN:
        u.altercolumn.Definition = u.altercolumn.Next = -1;
        break;
    case NODE_TYPE_CREATEVIEW:
        u.view.Statement = -1;
        break;
    case NODE_TYPE_CREATEPROCEDURE:
        u.createprocedure.Parameters = -1;
        break;
    case NODE_TYPE_EXECUTEPROCEDURE:
        u.executeprocedure.lWork1 = -1;
        u.executeprocedure.ParameterRow = -1;
        break;
    case NODE_TYPE_GRANT:
        u.grant.Permissions = -1;
        break;
    case NODE_TYPE_CREATETRIGGER:
        u.createtrigger.lPriority = 1;
        u.createtrigger.lPassValues = u.createtrigger.lPassMemos = u.createtrigger.lUseTransaction = 1;
        break;
    // Kinds without a case start with all their own fields at 0. A new kind that holds node links
    // needs a case here, or its links would point to the root.
    default:
        break;
    }
}

}  // namespace

// Returns an array with just the root at index 0, or null without memory. The zeroed memory also
// sets lLastUsed to 0, so the first node allocated gets index 1, and leaves the text pool without
// a block until the first text is asked for.
QIM_NODE *QimNewNodeArray(void *pConnection) {
    auto *a = static_cast<QIM_NODE *>(std::calloc(QIM_NODES_AT_START, sizeof(QIM_NODE)));
    if (a == nullptr) return nullptr;
    a[0].NodeType = NODE_TYPE_ROOT;
    a[0].Scale = NO_SCALE;
    a[0].NullFlag = 1;
    InitFields(&a[0]);
    a[0].u.root.pConnection = pConnection;
    a[0].u.root.pArray = a;
    return a;
}

// Returns the new node's index, or -1 with the old array intact. Growing may move the array, so
// any QIM_NODE pointer or reference taken before the call may be stale afterwards: keep indexes
// and fetch the node again through *ppArray. Pool texts lie in their own blocks and do not move.
QIM_INDEX QimAllocNode(QIM_NODE **ppArray, std::uint16_t usKind) {
    QIM_NODE *a = *ppArray;
    std::int32_t next = a[0].u.root.lLastUsed + 1;
    if (next >= a[0].u.root.lCapacity) {
        std::int32_t cap = a[0].u.root.lCapacity;
        // Keeps the doubled capacity within 32 bits: the largest step allowed goes from 2^29 to
        // 2^30 nodes.
        if (cap > (1 << 29)) return -1;
        auto *grown = static_cast<QIM_NODE *>(std::realloc(a, sizeof(QIM_NODE) * static_cast<std::size_t>(cap) * 2));
        if (grown == nullptr) return -1;
        a = grown;
        a[0].u.root.lCapacity = cap * 2;
        // The root keeps the array's own address and has to follow the move, as the caller's
        // pointer does on the next line.
        a[0].u.root.pArray = a;
        *ppArray = a;
    }
    QIM_NODE *n = &a[next];
    // Needed because realloc leaves the added half uninitialised, and InitFields relies on zeroes.
    std::memset(n, 0, sizeof(*n));
    n->NodeType = usKind;
    n->DataType = TYPE_UNKNOWN;
    n->Scale = NO_SCALE;
    n->NullFlag = 1;
    if (usKind == NODE_TYPE_COLUMN) n->CollationLevel = 2;
    if (usKind == NODE_TYPE_STRING || usKind == NODE_TYPE_PARAMETER || usKind == NODE_TYPE_USER) n->CollationLevel = 1;
    InitFields(n);
    // Written last, after every step that can fail, so a failed call uses up no index.
    a[0].u.root.lLastUsed = next;
    return next;
}

// Hands out bytes for text, unaligned and not cleared. It never moves the node array, so node
// pointers stay valid across the call. Single texts cannot be freed; they go with the whole pool
// in QimFreeNodes.
char *QimAllocNodeText(QIM_NODE **ppArray, std::size_t ulBytes) {
    QIM_ROOT_FIELDS &r = (*ppArray)[0].u.root;
    auto *cur = reinterpret_cast<PoolBlock *>(r.pCurrentBlock);
    // lBlockUsed + 1 is both the first free offset and the number of bytes used. After a text of 5
    // bytes in a new block lBlockUsed is 4, and the next text starts at offset 5.
    if (cur != nullptr && static_cast<std::size_t>(r.lBlockUsed + 1) + ulBytes <= static_cast<std::size_t>(r.lBlockSize)) {
        char *p = BlockData(cur) + r.lBlockUsed + 1;
        r.lBlockUsed += static_cast<std::int32_t>(ulBytes);
        return p;
    }
    // The root keeps block size and use as signed 32-bit values, so a larger request could not be
    // recorded.
    if (ulBytes > 0x7FFFFFF0u) return nullptr;
    // Without a current block even a large text takes the path below, and its block becomes the
    // current one.
    if (cur != nullptr && ulBytes > QIM_POOL_OWN_BLOCK_ABOVE) {
        // A large text gets a block of its own behind the current one, which
        // stays current for the short texts that follow.
        PoolBlock *own = NewBlock(ulBytes);
        if (own == nullptr) return nullptr;
        own->pNext = cur->pNext;
        cur->pNext = own;
        return BlockData(own);
    }
    // A text larger than the usual block gets one of exactly its size, which is then full at once.
    std::size_t size = ulBytes > QIM_POOL_BLOCK_SIZE ? ulBytes : QIM_POOL_BLOCK_SIZE;
    PoolBlock *b = NewBlock(size);
    if (b == nullptr) return nullptr;
    // The new block becomes the head of the chain. Only the head is searched for room, so what was
    // left in the older block stays unused.
    b->pNext = cur;
    r.pCurrentBlock = reinterpret_cast<char *>(b);
    r.lBlockSize = static_cast<std::int32_t>(size);
    r.lBlockUsed = static_cast<std::int32_t>(ulBytes) - 1;
    return BlockData(b);
}

// ulLength does not count the terminator, which is added here, so the source need not end in a
// NUL.
char *QimCopyNodeText(QIM_NODE **ppArray, const char *pText, std::size_t ulLength) {
    char *p = QimAllocNodeText(ppArray, ulLength + 1);
    if (p == nullptr) return nullptr;
    std::memcpy(p, pText, ulLength);
    p[ulLength] = 0;
    return p;
}

char *QimCopyNodeText(QIM_NODE **ppArray, const char *pszText) {
    return QimCopyNodeText(ppArray, pszText, std::strlen(pszText));
}

// Releases the pool and the array, so every node and every text taken from them becomes invalid.
// It also moves the statement's stack mark, from which CheckBounds measures, to this frame, even
// when there is no array to free.
void QimFreeNodes(QIM_STATEMENT *pStatement, QIM_NODE *pArray) {
    if (pStatement != nullptr) pStatement->pStackMark = static_cast<const char *>(__builtin_frame_address(0));
    if (pArray == nullptr) return;
    // The chain starts in the root, which is part of the array, so the blocks must be freed before
    // the array.
    auto *b = reinterpret_cast<PoolBlock *>(pArray[0].u.root.pCurrentBlock);
    while (b != nullptr) {
        // Read before the free, as the link lies inside the block being released.
        PoolBlock *next = b->pNext;
        std::free(b);
        b = next;
    }
    std::free(pArray);
}

const char *QimNodeTypeName(std::uint16_t usKind) {
    // Indexed by the node kind, so the order must follow the NODE_TYPE values exactly, and a new
    // kind needs its name here when NODE_TYPE_LAST is raised.
    static const char *const kNames[] = {
        "NODE_TYPE_NONE", "NODE_TYPE_ROOT", "NODE_TYPE_CREATE", "NODE_TYPE_DROP", "NODE_TYPE_SELECT",
        "NODE_TYPE_INSERT", "NODE_TYPE_DELETE", "NODE_TYPE_UPDATE", "NODE_TYPE_PASSTHROUGH", "NODE_TYPE_TABLES",
        "NODE_TYPE_VALUES", "NODE_TYPE_COLUMNS", "NODE_TYPE_SORTCOLUMNS", "NODE_TYPE_GROUPBYCOLUMNS",
        "NODE_TYPE_UPDATEVALUES", "NODE_TYPE_CREATECOLS", "NODE_TYPE_BOOLEAN", "NODE_TYPE_COMPARISON",
        "NODE_TYPE_ALGEBRAIC", "NODE_TYPE_AGGREGATE", "NODE_TYPE_TABLE", "NODE_TYPE_COLUMN", "NODE_TYPE_STRING",
        "NODE_TYPE_NUMERIC", "NODE_TYPE_PARAMETER", "NODE_TYPE_USER", "NODE_TYPE_NULL", "NODE_TYPE_DATE",
        "NODE_TYPE_TIME", "NODE_TYPE_TIMESTAMP", "NODE_TYPE_CREATEINDEX", "NODE_TYPE_DROPINDEX", "NODE_TYPE_SCALAR",
        "NODE_TYPE_UNION", "NODE_TYPE_ALTER", "NODE_TYPE_ALTER_COLUMN", "NODE_TYPE_CREATEVIEW", "NODE_TYPE_DROPVIEW",
        "NODE_TYPE_CREATEPROCEDURE", "NODE_TYPE_EXECUTEPROCEDURE", "NODE_TYPE_DROPPROCEDURE", "NODE_TYPE_DEFAULT",
        "NODE_TYPE_CREATEDATABASE", "NODE_TYPE_GRANT", "NODE_TYPE_ALLCOLUMNS", "NODE_TYPE_TRANSACTION",
        "NODE_TYPE_SETTRANSACTION", "NODE_TYPE_CREATETRIGGER", "NODE_TYPE_DROPTRIGGER", "NODE_TYPE_PERMISSION"};
    return usKind <= NODE_TYPE_LAST ? kNames[usKind] : "NODE_TYPE_???";
}
