// Swapping a set of new files in place of existing ones (a restructured
// table with its index and memo files), so that a crash at any step leaves
// either the old set or the new set whole, never a mix.
//
// The new files are complete and flushed before the swap starts. The swap
// first writes its plan, the journal "<table>.swp" beside the table, flushes
// it and syncs its folder: from then on the swap is decided. Each pair is
// then swapped, index files first and the table last: the existing file
// becomes "<name>.BAK" (an older one is replaced), the new file takes its
// name, and the folder is synced after each rename. Then the journal goes.
//
// A journal found later (the next open of the table, or the next start)
// means a decided swap that did not end: it is finished. Each pair's step
// can be repeated, so finishing a swap that had ended but for the journal
// does nothing more than remove it. A journal without its end line was cut
// before the swap was decided; it is removed and the old files stay.
//
// Journal: "KSWAP 1", then one line "<existing>\t<new>" a pair, then "END",
// each ended by '\n'; local paths.
//
// Crash points (arm by name): swap.journal_written, swap.backed_up,
// swap.renamed, swap.done.
#pragma once
#include <string>
#include <vector>

#include "runtime/errors.h"

struct TBL_SWAP_PAIR {
    std::string strExisting;   // the name that stays; need not exist (a new memo file)
    std::string strNew;        // the complete new file
};

// The journal of the swap of a table at local path p.
std::string TblSwapJournalPath(const std::string &strTablePath);

// Swaps every pair in list order. A failure before the swap is decided
// changes nothing; a failed rename after it puts the pairs swapped so far
// back (the old files return under their names) and removes the journal.
// Only when that too fails the journal stays, for the next open to finish.
INTERNAL_ERROR TblSwapFiles(const std::string &strJournal, const std::vector<TBL_SWAP_PAIR> &pairs);

// Finishes the swap of a journal when there is one (0 when there is none).
INTERNAL_ERROR TblFinishSwap(const std::string &strJournal);

// At start-up: finishes (or drops, when not decided) every swap that the
// server's list in the transaction log folder names; each swap adds itself
// to that list before its journal is written and leaves it with its journal.
void TblFinishPendingSwaps();
