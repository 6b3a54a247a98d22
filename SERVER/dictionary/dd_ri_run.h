// Referential integrity at run time: the rule graphs a dictionary
// connection loads for the tables its user writes (CRI_GRAPH, with the
// index orders it locks as one set, CRI_LOCK_LIST), and the enforcement of
// one record change.
//
// The table engine reaches this through its write-back hooks
// (gpfnMoveSetupRI, gpfnMovePerformRI): the user's work area is attached to
// the graph on its first write, and every write of an attached work area
// runs here:
//   1. every order of the graph is locked with one request 90, in the
//      server's order, so two users writing one graph take turns; the
//      record is read under that lock, and a write that touches no rule's
//      key as the record now is (no parent's key changed or deleted, no
//      child's foreign key set) is applied as it is, still under the lock;
//   2. the children the change reaches are collected, rule by rule and
//      level by level (a work list walked in place: no recursion), and a
//      RESTRICT rule that finds one refuses before anything is written;
//   3. the user's own entries are written (after the server checked their
//      keys against open transactions), then the children's updates
//      (each checked for a parent afterwards), then the children's deletes;
//   4. all of it runs in a transaction (the user's, or one begun here), so
//      a failure at any step leaves parent and children as they were, and
//      so does a crash (the recovery rolls the open transaction back).
// A work area that closes detaches (queued for the connection's worker);
// the last detach of a graph destroys it. A dictionary connection that ends
// destroys its graphs on whatever thread ends it (the watch dog's drop of a
// silent client too), their copies of the tables closing with them.
//
// Named crash point (platform/crash_point.h):
//   ri.cascade.after_child    one child of a cascade was written (":n" for the n-th)
// Test builds also hold one enforcement between its first read of the record
// and the graph's lock (DdRIPause*), so that a test runs another
// connection's cascade in that very gap.
#pragma once
#include <cstdint>
#include <string>

#include "client/vuk_object.h"

class CCONNECTION;
class CTABLE;

inline constexpr std::uint16_t DD_TYPE_RI_GRAPH = 13;
inline constexpr std::uint16_t DD_TYPE_RI_LOCK_LIST = 14;

// Attaches (bAttach) or detaches a user's work area (server number) to the
// graph of the dictionary table ulTableId on the dictionary connection.
std::uint32_t DdSetupRI(CCONNECTION *c, std::uint32_t ulTableId, bool bAttach, std::uint32_t ulWorkArea);

// Enforces the rules for one change of a record of a graph's copy of a
// table (its new image; the record is written through the copy), as the
// write-back's enforcement does for a user's write.
std::uint32_t DdPerformRI(CTABLE *t, std::uint32_t ulRecord, const std::uint8_t *pucImage);

// The graph's copy of the dictionary table ulTableId on the connection, or
// null (tests).
CTABLE *DdRIGraphTable(CCONNECTION *c, std::uint32_t ulTableId);

// Destroys every graph of a connection that ends.
void DdReleaseRIGraphs(CCONNECTION *c);

// The number of graphs a connection holds and the attach count of one
// (tests and the status dump).
std::uint32_t DdRIGraphCount(CCONNECTION *c);
std::uint32_t DdRIGraphAttachCount(CCONNECTION *c, std::uint32_t ulGraph);

#ifdef JEX_FILE_FAULTS
// Test builds: the next enforcement of a record of a table whose path
// contains strPathText waits after its first read of the record, before it
// asks whether the write touches a rule, until DdRIPauseRelease (or a minute
// passes). DdRIPauseWait waits up to ulMs for an enforcement to be held
// there and answers whether one is.
void DdRIPauseArm(const std::string &strPathText);
bool DdRIPauseWait(std::uint32_t ulMs);
void DdRIPauseRelease();
#endif
