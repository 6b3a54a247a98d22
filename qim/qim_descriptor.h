// The engine's descriptors (handle kind 4) as the handles need them: a
// statement embeds four implicit ones, a connection keeps every descriptor
// of its statements and its explicit ones on one list, and each descriptor
// holds its records (column or parameter bindings) with their buffers.
#pragma once
#include <cstdint>

struct QIM_CONNECTION;

struct QIM_DESCRIPTOR_RECORD {
    QIM_DESCRIPTOR_RECORD *pNext;
    std::int32_t lKept;      // the handle layer keeps the record (unbound) on unbind and reset
    void *pvBuffer;          // a buffer the record owns, freed with it
};

struct QIM_DESCRIPTOR {
    std::uint16_t usKind;                 // 4
    std::int32_t lImplicit;               // 1 for the four of a statement
    QIM_CONNECTION *pOwner;
    QIM_DESCRIPTOR *pNextInConnection;
    std::int32_t lOption;                 // the application row descriptor takes the connection's option
    QIM_DESCRIPTOR_RECORD *pFirstRecord;
};
