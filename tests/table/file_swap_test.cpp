// The swap of new files in place of a table's files: after a crash at any
// step, with and without power loss, finishing the swap leaves the whole
// new set under the old names; a crash before the swap is decided leaves
// the whole old set; a failed rename puts the old set back at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/crash_point.h"
#include "platform/file.h"
#include "platform/file_faults.h"
#include "platform/path.h"
#include "platform/platform_test_util.h"
#include "table/file_swap.h"

using namespace plat;

namespace {

std::string Read(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in) return "<none>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Write(const std::string &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}

class FileSwap : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.Made());
        // Swaps happen in data folders only.
        PathAddDataRoot(dir.path());
        SetUpFiles();
    }
    void SetUpFiles()
    {
        names.clear();
        pairs.clear();
        for (const char *n : {"t.cdx", "t.fpt", "t.dbf", "t.cdx.BAK", "t.dbf.swp", "NEW_t.cdx", "NEW_t.fpt", "NEW_t.dbf"})
            ::unlink((dir / n).c_str());
        // Index, memo without an old file, then the table: the order a
        // restructure swaps them in.
        names = {"t.cdx", "t.fpt", "t.dbf"};
        for (const std::string &n : names) pairs.push_back({dir / n, dir / ("NEW_" + n)});
        Write(dir / "t.cdx", "old index");
        Write(dir / "t.dbf", "old table");
        Write(dir / "t.fpt.BAK", "a backup from an earlier change");
        Write(dir / "t.dbf.BAK", "stale backup");
        for (const std::string &n : names) Write(dir / ("NEW_" + n), "new " + n);
        journal = TblSwapJournalPath(dir / "t.dbf");
    }
    void TearDown() override
    {
        CrashPointArm("");
        FileFaultDisarm();
        FileFaultSetPowerLoss(false);
    }
    bool AllNew()
    {
        for (const std::string &n : names)
            if (Read(dir / n) != "new " + n) return false;
        return Read(dir / "NEW_t.dbf") == "<none>" && Read(journal) == "<none>";
    }
    bool AllOld()
    {
        return Read(dir / "t.cdx") == "old index" && Read(dir / "t.dbf") == "old table" &&
               Read(dir / "t.fpt") == "<none>" && Read(dir / "t.fpt.BAK") == "a backup from an earlier change" &&
               Read(journal) == "<none>";
    }
    template <class Fn>
    int InChild(Fn fn)
    {
        return plattest::InChild(fn);
    }

    plattest::TempFolder dir{"file_swap"};
    std::vector<std::string> names;
    std::vector<TBL_SWAP_PAIR> pairs;
    std::string journal;
};

TEST_F(FileSwap, NewFilesTakeTheOldNamesAndTheOldOnesBecomeBackups)
{
    ASSERT_EQ(TblSwapFiles(journal, pairs), 0u);
    EXPECT_TRUE(AllNew());
    EXPECT_EQ(Read(dir / "t.cdx.BAK"), "old index");
    EXPECT_EQ(Read(dir / "t.dbf.BAK"), "old table") << "an older backup is replaced";
    EXPECT_EQ(Read(dir / "t.fpt.BAK"), "a backup from an earlier change") << "no old memo file: its backup stays";
    EXPECT_EQ(TblFinishSwap(journal), 0u) << "no journal: nothing to finish";
}

TEST_F(FileSwap, AMissingNewFileRefusesTheSwapBeforeAnythingChanges)
{
    pairs[1].strNew = dir / "absent";
    EXPECT_NE(TblSwapFiles(journal, pairs), 0u);
    EXPECT_EQ(Read(dir / "t.cdx"), "old index");
    EXPECT_EQ(Read(dir / "t.dbf"), "old table");
    EXPECT_EQ(Read(journal), "<none>");
}

// Every crash point of the swap, at each of its passes, in the three
// power-loss modes: the next finish gives the whole new set.
struct CrashCase {
    const char *point;
    int nth;
    int powerLoss;   // 0 off, 1 bytes, 2 bytes and unsynced renames
};

class FileSwapCrash : public FileSwap, public testing::WithParamInterface<CrashCase> {};

TEST_P(FileSwapCrash, FinishingAfterTheCrashGivesTheWholeNewSet)
{
    const CrashCase &c = GetParam();
    const int code = InChild([&] {
        if (c.powerLoss) FileFaultSetPowerLoss(true, c.powerLoss == 2);
        CrashPointArm(c.point, std::uint64_t(c.nth));
        TblSwapFiles(journal, pairs);
        ::_exit(2);
    });
    ASSERT_EQ(code, kFaultExitCode) << c.point << " was not reached";
    ASSERT_EQ(TblFinishSwap(journal), 0u);
    EXPECT_TRUE(AllNew()) << Read(dir / "t.cdx") << "|" << Read(dir / "t.fpt") << "|" << Read(dir / "t.dbf");
    EXPECT_EQ(Read(dir / "t.dbf.BAK"), "old table");
    ASSERT_EQ(TblFinishSwap(journal), 0u) << "a second finish finds nothing to do";
    EXPECT_TRUE(AllNew());
}

std::vector<CrashCase> CrashCases()
{
    std::vector<CrashCase> v;
    for (int loss : {0, 1, 2}) {
        v.push_back({"swap.journal_written", 1, loss});
        v.push_back({"swap.backed_up", 1, loss});   // the index's backup
        v.push_back({"swap.backed_up", 2, loss});   // the table's backup (the memo has no old file)
        for (int n = 1; n <= 3; ++n) v.push_back({"swap.renamed", n, loss});
        v.push_back({"swap.done", 1, loss});
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Points, FileSwapCrash, testing::ValuesIn(CrashCases()));

TEST_F(FileSwap, ACrashAtTheJournalsWriteLeavesOneWholeSet)
{
    // The process ends right after the journal's write: with power loss its
    // unflushed bytes are gone and the swap was never decided (the old set
    // stays); without, the journal is whole and the swap is finished.
    for (int loss : {1, 0}) {
        SCOPED_TRACE(loss);
        SetUpFiles();
        const int code = InChild([&] {
            if (loss) FileFaultSetPowerLoss(true);
            FileFaultSetPathFilter(".swp");
            FileFault f;
            f.call = FileCall::kWrite;
            f.mode = FaultMode::kExit;
            FileFaultArm(f);
            TblSwapFiles(journal, pairs);
            ::_exit(2);
        });
        ASSERT_EQ(code, kFaultExitCode);
        ASSERT_EQ(TblFinishSwap(journal), 0u);
        EXPECT_TRUE(loss ? AllOld() : AllNew());
    }
}

TEST_F(FileSwap, AFailedRenamePutsTheOldSetBack)
{
    // The 1st rename backs up the index, the 2nd renames the new index,
    // the 3rd the new memo, the 4th backs up the table: each fails in turn.
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        SetUpFiles();
        FileFault f;
        f.call = FileCall::kRename;
        f.nth = std::uint64_t(n);
        f.mode = FaultMode::kError;
        f.error = 13;
        FileFaultArm(f);
        EXPECT_NE(TblSwapFiles(journal, pairs), 0u);
        FileFaultDisarm();
        EXPECT_TRUE(AllOld());
        for (const std::string &name : names) EXPECT_EQ(Read(dir / ("NEW_" + name)), "new " + name) << name;
    }
}

TEST_F(FileSwap, JournalsThatAreNotJournalsAreRemovedAndChangeNothing)
{
    for (const std::string &text : {std::string(""), std::string("garbage\n"), std::string("KSWAP 1\nno tab\nEND\n"),
                                    std::string("KSWAP 1\n\tx\nEND\n"), std::string("KSWAP 1\na\tb\nEND\nmore\n")}) {
        Write(journal, text);
        EXPECT_EQ(TblFinishSwap(journal), 0u) << text;
        EXPECT_TRUE(AllOld()) << text;
    }
}

// A journal naming files in other folders, or in a folder outside the data
// roots, is not a swap of ours: it is removed and renames nothing.
TEST_F(FileSwap, JournalsNamingFilesOutsideTheirFolderOrTheDataRootsRenameNothing)
{
    // The test's data roots include the temporary folders: the outside
    // folder is made in the first of the working folder (the build's, unless
    // the build lies in a temporary folder), /var/tmp and the home folder that
    // no root holds; JEX_ROOT's own is outside them too.
    plattest::EnvTempFolder root("swaproot", "JEX_ROOT");
    std::string base;
    for (const std::string &c : {std::filesystem::current_path().string(), std::string("/var/tmp"),
                                 std::string(std::getenv("HOME") ? std::getenv("HOME") : "")})
        if (!c.empty() && std::filesystem::is_directory(c) && !PathInsideDataRoots(c + "/x")) {
            base = c;
            break;
        }
    ASSERT_FALSE(base.empty()) << "no folder outside the data roots";
    std::string made = base + "/swapout_XXXXXX";
    ASSERT_TRUE(root.Made() && ::mkdtemp(made.data()));
    struct OUTSIDE {
        std::string path;
        std::string operator/(const std::string &n) const { return path + "/" + n; }
        ~OUTSIDE() { std::filesystem::remove_all(path); }
    } outside{made};
    ASSERT_FALSE(PathInsideDataRoots(outside.path));
    const std::vector<std::string> journals = {
        "KSWAP 1\n" + outside / "t.dbf" + "\t" + dir / "NEW_t.dbf" + "\nEND\n",
        "KSWAP 1\n" + dir / "t.dbf" + "\t" + outside / "NEW_t.dbf" + "\nEND\n",
        "KSWAP 1\n" + outside / "t.dbf" + "\t" + outside / "NEW_t.dbf" + "\nEND\n",
        "KSWAP 1\nt.dbf\tNEW_t.dbf\nEND\n",
        "KSWAP 1\n" + dir / "t.cdx" + "\t" + dir / "NEW_t.cdx" + "\n" + outside / "t.dbf" + "\t" +
            outside / "NEW_t.dbf" + "\nEND\n",
    };
    for (const std::string &text : journals) {
        Write(outside / "t.dbf", "outside table");
        Write(outside / "NEW_t.dbf", "outside new");
        Write(journal, text);
        EXPECT_EQ(TblFinishSwap(journal), 0u) << text;
        EXPECT_TRUE(AllOld()) << text;
        EXPECT_EQ(Read(outside / "t.dbf"), "outside table") << text;
        EXPECT_EQ(Read(outside / "NEW_t.dbf"), "outside new") << text;
        EXPECT_EQ(Read(journal), "<none>") << text;
    }
}

} // namespace
