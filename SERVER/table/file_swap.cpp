#include "table/file_swap.h"

#include <cstdio>
#include <sstream>

#include "client/error_codes.h"
#include "platform/crash_point.h"
#include "platform/file.h"
#include "platform/path.h"
#include "table/transactions.h"

namespace {

constexpr const char *kHead = "KSWAP 1";
constexpr const char *kEnd = "END";
// A journal is a few lines; anything much larger is not one of ours.
constexpr std::uint64_t kJournalMax = 1u << 20;

bool Exists(const std::string &p) { return plat::GetFileAttributes(p) != plat::kInvalidFileAttributes; }

std::string Backup(const std::string &p) { return p + ".BAK"; }

// The folder of an absolute path; "" for anything else.
std::string FolderOf(const std::string &p)
{
    const std::size_t slash = p.find_last_of('/');
    return p.empty() || p[0] != '/' || slash == std::string::npos ? std::string() : p.substr(0, slash ? slash : 1);
}

INTERNAL_ERROR Logged(INTERNAL_ERROR e, const std::string &text)
{
    LOG_ERROR(e, 0, text.c_str());
    return e;
}

// Syncs the folders of both names (they are usually one folder).
bool SyncFolders(const TBL_SWAP_PAIR &p)
{
    bool ok = plat::SyncDirectoryOf(p.strExisting);
    std::string a = p.strExisting.substr(0, p.strExisting.find_last_of('/'));
    std::string b = p.strNew.substr(0, p.strNew.find_last_of('/'));
    if (a != b) ok = plat::SyncDirectoryOf(p.strNew) && ok;
    return ok;
}

// One pair's step; repeating it after a crash at any point finishes it.
INTERNAL_ERROR SwapPair(const TBL_SWAP_PAIR &p, bool *pbBackedUp)
{
    *pbBackedUp = false;
    if (!Exists(p.strNew)) return 0;   // swapped already
    if (Exists(p.strExisting)) {
        if (!plat::MoveFile(p.strExisting, Backup(p.strExisting), true))
            return Logged(ERR_OPEN_FAILED, p.strExisting);
        *pbBackedUp = true;
        if (!SyncFolders(p)) return Logged(ERR_FILE_WRITE, p.strExisting);
        JEX_CRASH_POINT("swap.backed_up");
    }
    if (!plat::MoveFile(p.strNew, p.strExisting, false)) return Logged(ERR_OPEN_FAILED, p.strNew);
    if (!SyncFolders(p)) return Logged(ERR_FILE_WRITE, p.strExisting);
    JEX_CRASH_POINT("swap.renamed");
    return 0;
}

// Reads a journal; false for one that was cut before its end line (the swap
// was never decided) or that is not a journal.
bool ReadJournal(const std::string &strJournal, std::vector<TBL_SWAP_PAIR> *pPairs)
{
    plat::File f;
    if (!plat::CreateFile(strJournal, plat::kGenericRead, plat::kFileShareRead, plat::kOpenExisting,
                          plat::kFileAttributeNormal, f))
        return false;
    std::uint64_t ullSize = 0;
    if (!plat::GetFileSize(f, &ullSize) || ullSize > kJournalMax) return false;
    std::string text(std::size_t(ullSize), '\0');
    if (ullSize && !plat::ReadFileAtExact(f, text.data(), std::uint32_t(ullSize), 0)) return false;
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kHead) return false;
    while (std::getline(in, line)) {
        if (line == kEnd) return in.peek() == std::char_traits<char>::eof();
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos || tab == 0 || tab + 1 == line.size()) return false;
        TBL_SWAP_PAIR p{line.substr(0, tab), line.substr(tab + 1)};
        // A journal only ever swaps a file with its new one beside it, in a
        // data folder: anything else is not a swap of ours and renames nothing.
        if (FolderOf(p.strExisting) != FolderOf(p.strNew) || FolderOf(p.strNew).empty() ||
            !plat::PathInsideDataRoots(FolderOf(p.strNew)))
            return false;
        pPairs->push_back(std::move(p));
    }
    return false;
}

// The server's list of swaps under way, one small file a journal in the
// transaction log folder, so that the next start finishes them before any
// client asks for the table. None when that folder is not set.
constexpr const char *kEntryPattern = "KSWAP*.SWR";

std::string EntryOf(const std::string &strJournal)
{
    const std::string strFolder = TpsLogFolder();
    if (strFolder.empty()) return std::string();
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : strJournal) h = (h ^ c) * 1099511628211ull;
    char ac[40];
    std::snprintf(ac, sizeof ac, "/KSWAP%016llx.SWR", static_cast<unsigned long long>(h));
    return strFolder + ac;
}

// A failed entry is logged only: the table's next open still finishes the swap.
void AddEntry(const std::string &strJournal)
{
    const std::string strEntry = EntryOf(strJournal);
    if (strEntry.empty()) return;
    plat::File f;
    if (!plat::CreateFile(strEntry, plat::kGenericRead | plat::kGenericWrite, 0, plat::kCreateAlways,
                          plat::kFileAttributeNormal, f) ||
        !plat::WriteFileAtExact(f, strJournal.data(), std::uint32_t(strJournal.size()), 0) ||
        !plat::FlushFileBuffers(f) || !plat::SyncDirectoryOf(strEntry))
        LOG_ERROR(ERR_FILE_WRITE, 0, strEntry.c_str());
}

void RemoveEntry(const std::string &strJournal)
{
    const std::string strEntry = EntryOf(strJournal);
    if (!strEntry.empty() && Exists(strEntry)) plat::DeleteFile(strEntry);
}

bool RemoveJournal(const std::string &strJournal)
{
    const bool ok = plat::DeleteFile(strJournal) && plat::SyncDirectoryOf(strJournal);
    if (ok) RemoveEntry(strJournal);
    return ok;
}

} // namespace

std::string TblSwapJournalPath(const std::string &strTablePath) { return strTablePath + ".swp"; }

INTERNAL_ERROR TblSwapFiles(const std::string &strJournal, const std::vector<TBL_SWAP_PAIR> &pairs)
{
    std::string text = std::string(kHead) + "\n";
    for (const TBL_SWAP_PAIR &p : pairs) {
        if (p.strExisting.empty() || p.strNew.empty() || p.strExisting.find_first_of("\t\n") != std::string::npos ||
            p.strNew.find_first_of("\t\n") != std::string::npos || !Exists(p.strNew))
            return Logged(ERR_FILE_NOT_FOUND, p.strNew);
        text += p.strExisting + "\t" + p.strNew + "\n";
    }
    text += std::string(kEnd) + "\n";
    if (text.size() > kJournalMax) return Logged(ERR_FILE_WRITE, strJournal);

    // The new files' bytes are on the disk before anything depends on them.
    for (const TBL_SWAP_PAIR &p : pairs) {
        plat::File f;
        if (!plat::CreateFile(p.strNew, plat::kGenericRead | plat::kGenericWrite,
                              plat::kFileShareRead | plat::kFileShareWrite, plat::kOpenExisting,
                              plat::kFileAttributeNormal, f) ||
            !plat::FlushFileBuffers(f))
            return Logged(ERR_FILE_WRITE, p.strNew);
    }
    AddEntry(strJournal);
    {
        plat::File j;
        if (!plat::CreateFile(strJournal, plat::kGenericRead | plat::kGenericWrite, 0, plat::kCreateNew,
                              plat::kFileAttributeNormal, j))
            return RemoveEntry(strJournal), Logged(ERR_FILE_CREATE, strJournal);
        if (!plat::WriteFileAtExact(j, text.data(), std::uint32_t(text.size()), 0) || !plat::FlushFileBuffers(j)) {
            j.Close();
            plat::DeleteFile(strJournal);
            RemoveEntry(strJournal);
            return Logged(ERR_FILE_WRITE, strJournal);
        }
    }
    if (!plat::SyncDirectoryOf(strJournal)) {
        plat::DeleteFile(strJournal);
        RemoveEntry(strJournal);
        return Logged(ERR_FILE_WRITE, strJournal);
    }
    JEX_CRASH_POINT("swap.journal_written");

    std::vector<bool> backedUp(pairs.size(), false);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        bool bBackedUp = false;
        const INTERNAL_ERROR e = SwapPair(pairs[i], &bBackedUp);
        backedUp[i] = bBackedUp;
        if (!e) continue;
        // Back to the old files: this pair's backup, then every pair before
        // (a backup only where this swap made one: an older ".BAK" of a
        // pair without an existing file stays a backup).
        bool bUndone = !bBackedUp || plat::MoveFile(Backup(pairs[i].strExisting), pairs[i].strExisting, false);
        for (std::size_t k = i; bUndone && k-- > 0;) {
            const TBL_SWAP_PAIR &p = pairs[k];
            bUndone = plat::MoveFile(p.strExisting, p.strNew, false) &&
                      (!backedUp[k] || plat::MoveFile(Backup(p.strExisting), p.strExisting, false)) &&
                      SyncFolders(p);
        }
        if (bUndone) RemoveJournal(strJournal);
        return e;
    }
    if (!RemoveJournal(strJournal)) return Logged(ERR_FILE_WRITE, strJournal);
    JEX_CRASH_POINT("swap.done");
    return 0;
}

INTERNAL_ERROR TblFinishSwap(const std::string &strJournal)
{
    if (!Exists(strJournal)) {
        RemoveEntry(strJournal);
        return 0;
    }
    std::vector<TBL_SWAP_PAIR> pairs;
    if (!ReadJournal(strJournal, &pairs)) {
        // Cut before the swap was decided: nothing was renamed.
        LOG_ERROR(ERR_FILE_READ, 0, strJournal.c_str());
        return RemoveJournal(strJournal) ? 0 : Logged(ERR_FILE_WRITE, strJournal);
    }
    for (const TBL_SWAP_PAIR &p : pairs) {
        bool bBackedUp = false;
        if (const INTERNAL_ERROR e = SwapPair(p, &bBackedUp)) return e;
    }
    return RemoveJournal(strJournal) ? 0 : Logged(ERR_FILE_WRITE, strJournal);
}

void TblFinishPendingSwaps()
{
    const std::string strFolder = TpsLogFolder();
    if (strFolder.empty()) return;
    std::vector<std::string> entries;
    plat::FindHandle h;
    plat::FindData d;
    for (bool more = plat::FindFirstFile(strFolder + "/" + kEntryPattern, h, d); more; more = plat::FindNextFile(h, d))
        entries.push_back(strFolder + "/" + d.name);
    plat::FindClose(h);
    for (const std::string &strEntry : entries) {
        // An entry holds a journal's path, nothing else.
        std::string strJournal;
        {
            plat::File f;
            std::uint64_t ullSize = 0;
            if (plat::CreateFile(strEntry, plat::kGenericRead, plat::kFileShareRead, plat::kOpenExisting,
                                 plat::kFileAttributeNormal, f) &&
                plat::GetFileSize(f, &ullSize) && ullSize > 4 && ullSize <= 4096) {
                strJournal.assign(std::size_t(ullSize), '\0');
                if (!plat::ReadFileAtExact(f, strJournal.data(), std::uint32_t(ullSize), 0)) strJournal.clear();
            }
        }
        const bool bJournal = !strJournal.empty() && strJournal[0] == '/' &&
                              strJournal.find('\0') == std::string::npos &&
                              strJournal.compare(strJournal.size() - 4, 4, ".swp") == 0 && EntryOf(strJournal) == strEntry;
        if (bJournal && TblFinishSwap(strJournal) != 0) continue;   // logged; the table's open tries again
        plat::DeleteFile(strEntry);
    }
}
