// The compact kinds in the index engine's kind table: a peer's CDX opened
// through the index-file table with its tags named and walked through the
// kind operations, an open as compact IDX that becomes CDX by its header,
// key changes through the operations that the Perl reader reads back, and a
// JXK file with tags added and deleted, checked after every batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compact_check.h"
#include "index_table_fixture.h"
#include "index/cdx_tags.h"
#include "index/compact_format.h"
#include "index/index_file.h"
#include "platform/byteorder.h"
#include "platform/file_faults.h"
#include "runtime/config.h"
#include "table/table_test_util.h"

namespace {

// Drives compact index files through the index-file table and the kind operations, and compares
// what comes back with known record lists, an in-memory model, a structure checker and the Perl
// XBase::Index reader. The walking tests follow one path: IndexOpenFile yields an entry number,
// Bind ties a KindOrder to that entry and one tag, the operations work on its order, and
// IndexCloseFile ends the use. A KindOrder holds the descent and page cache that carry a position
// from one call to the next. Its order points into the object itself, so Bind must run first and a
// copied object would still use the original's buffers.
class KindOrder {
public:
    void Bind(std::uint32_t ulEntry, std::int16_t sTag)
    {
        cache_.pucBuffer = buffer_;
        cache_.usSize = sizeof buffer_;
        cache_.ulPage = 0xFFFFFFFFu;
        // A rebound object starts without a descent, so a position left over from the order it
        // served before is not taken for one in the new order.
        descent_.usDepth = INDEX_DEPTH_NONE;
        o.ulEntry = ulEntry;
        o.pstEntry = &gpstIndexTable[ulEntry];
        o.sSlot = 0;
        o.sTag = sTag;
        o.pstDescent = &descent_;
        o.pstCache = &cache_;
        o.pulRecord = &record_;
    }
    const INDEX_KIND_OPS &Ops() const { return *IndexKindOps(o.pstEntry->ucIndexType); }
    // Collects record numbers from one end to the other. Record 0 marks the end, so an empty order
    // gives an empty list. The skips pass no key and lean on the descent kept in the order between
    // calls.
    std::vector<std::uint32_t> Walk(bool bForward)
    {
        std::vector<std::uint32_t> v;
        std::uint32_t r = 0;
        EXPECT_EQ(bForward ? Ops().pfnGoTop(o, &r) : Ops().pfnGoBottom(o, &r), 0u);
        // The cap ends the walk when sibling links form a circle or a failing skip leaves r
        // unchanged; the size checks in the callers then report it.
        while (r != 0 && v.size() < 100000) {
            v.push_back(r);
            EXPECT_EQ(Ops().pfnSkip(o, r, bForward ? 1 : -1, nullptr, &r), 0u);
        }
        return v;
    }
    // Public because the tests hand it straight to seek, insert and delete, which Walk does not
    // cover.
    INDEX_ORDER o;

private:
    std::uint32_t record_ = 0;
    INDEX_DESCENT descent_{};
    INDEX_PAGE_CACHE cache_{};
    std::uint8_t buffer_[8192] = {};
};

class CdxKind : public indextest::IndexTableTest {
protected:
    // Tests change their index, so they work on a copy in the temporary directory and the shared
    // fixture stays as it was.
    std::string CopyFixture(const char *name)
    {
        const std::string p = dir_.File(name);
        tabletest::WriteBytes(p, tabletest::ReadBytes(std::string(JEX_FIXTURES_DIR) + "/" + name));
        return p;
    }
    // Strips the blank padding so that names compare with plain literals. The array must end in
    // NUL, since the string is built up to the first one; an all-blank name becomes empty.
    static std::string Name(const INDEX_TAG &t)
    {
        std::string n(t.acName);
        while (!n.empty() && n.back() == ' ') n.pop_back();
        return n;
    }
    tabletest::TempDir dir_;
};

TEST_F(CdxKind, PeerCdxOpensWithItsTagsNamedAndWalks)
{
    const std::string path = CopyFixture("tcdx.cdx");
    std::uint32_t ulEntry = 0;
    // Asked for as a compact IDX: the header makes it a CDX.
    ASSERT_EQ(IndexOpenFile(path.c_str(), false, false, 1, &ulEntry, INDEX_TYPE_CIDX, false, 0), 0u);
    INDEX_ENTRY &e = gpstIndexTable[ulEntry];
    EXPECT_EQ(e.ucIndexType, INDEX_TYPE_CDX);
    ASSERT_EQ(e.sTagCount, 3);
    EXPECT_EQ(e.astTags.size(), INDEX_MAX_TAGS);   // exclusive open: 50 slots
    EXPECT_EQ(Name(e.astTags[0]), "AMT");
    EXPECT_EQ(Name(e.astTags[1]), "DT");
    EXPECT_EQ(Name(e.astTags[2]), "NAME");
    EXPECT_EQ(IndexFirstTag(e), 0);
    EXPECT_EQ(IndexLastTag(e), 2);

    KindOrder name;
    name.Bind(ulEntry, 2);
    const std::vector<std::uint32_t> fwd = name.Walk(true), back = name.Walk(false);
    ASSERT_EQ(fwd.size(), 1000u);
    // The two directions check each other, and the set of 1000 distinct numbers then shows that no
    // record comes twice.
    EXPECT_EQ(std::vector<std::uint32_t>(back.rbegin(), back.rend()), fwd);
    EXPECT_EQ(std::set<std::uint32_t>(fwd.begin(), fwd.end()).size(), 1000u);

    KindOrder amt;
    amt.Bind(ulEntry, 0);
    const std::vector<std::uint32_t> qualifying = amt.Walk(true);
    ASSERT_EQ(qualifying.size(), 500u);
    // Index 0 must give record 2 and index 499 record 1000, so the order is checked for its
    // sequence as well as for its filter.
    for (std::size_t i = 0; i < qualifying.size(); ++i) EXPECT_EQ(qualifying[i], 2 * (i + 1));   // OK = even records

    // Seek of a name, then a skip from a stale descent found again from the key.
    std::string key = "N00123";
    // The seek is given a length of 20, so the six characters are followed by 14 blanks.
    key.resize(20, ' ');
    std::uint32_t r = 0;
    bool exact = false;
    ASSERT_EQ(name.Ops().pfnSeek(name.o, reinterpret_cast<const std::uint8_t *>(key.data()), 20, &r, &exact), 0u);
    EXPECT_TRUE(exact);
    const std::uint32_t found = r;
    name.o.pstDescent->usDepth = INDEX_DEPTH_NONE;
    std::uint32_t next = 0;
    // A record number alone does not say where an entry lies in key order, so the key goes along
    // to find the place again.
    ASSERT_EQ(name.Ops().pfnSkip(name.o, found, 1, reinterpret_cast<const std::uint8_t *>(key.data()), &next), 0u);
    const auto it = std::find(fwd.begin(), fwd.end(), found);
    ASSERT_NE(it, fwd.end());
    EXPECT_EQ(next, *(it + 1));
    // An unused slot of the exclusive open is no order.
    KindOrder none;
    none.Bind(ulEntry, 7);
    // Slot 7 lies inside the 50 allocated slots but past the three tags in use, so the slot count
    // alone must not make it valid.
    EXPECT_EQ(none.Ops().pfnGoTop(none.o, &r), ErrInternal(9019));
    ASSERT_EQ(IndexCloseFile(ulEntry), 0u);
}

// The last close of a changed file flushes it; a flush that fails is
// answered (8000/8015) rather than dropped, and the entry is freed all the
// same, so that the file can be opened again.
TEST_F(CdxKind, LastCloseAnswersAFailedFlushAndStillFreesTheEntry)
{
    if (!plat::FileFaultsCompiledIn()) GTEST_SKIP() << "no fault hooks in this build";
    const std::string path = CopyFixture("tcdx.cdx");
    std::uint32_t ulEntry = 0;
    ASSERT_EQ(IndexOpenFile(path.c_str(), false, false, 1, &ulEntry, INDEX_TYPE_CDX, false, 0), 0u);
    const std::uint32_t ulOpen = gulIndexFilesOpen;
    // No key has been changed here; setting the mark by hand is what makes the close flush.
    gpstIndexTable[ulEntry].ucChanged = 1;
    plat::FileFault f;
    f.call = plat::FileCall::kFlush;
    plat::FileFaultSetPathFilter(path);
    plat::FileFaultArm(f);
    const INTERNAL_ERROR e = IndexCloseFile(ulEntry);
    // Read before the disarm but asserted only after fault and filter are cleared: a failing
    // ASSERT leaves the test at once and would otherwise leave the fault armed for later tests.
    const bool fired = plat::FileFaultFired();
    plat::FileFaultDisarm();
    plat::FileFaultSetPathFilter("");
    ASSERT_TRUE(fired);
    EXPECT_EQ(e, ErrMake(ERR_CLASS_OS, 8015));
    EXPECT_EQ(gpstIndexTable[ulEntry].ulUseCount, 0u);
    EXPECT_FALSE(gpstIndexTable[ulEntry].hFile.IsOpen());
    EXPECT_EQ(gulIndexFilesOpen, ulOpen - 1);
    ASSERT_EQ(IndexOpenFile(path.c_str(), false, false, 1, &ulEntry, INDEX_TYPE_CDX, false, 0), 0u);
    EXPECT_EQ(IndexCloseFile(ulEntry), 0u);
}

TEST_F(CdxKind, KeyChangesThroughTheOperationsKeepTheFileReadable)
{
    const std::string path = CopyFixture("tcdx.cdx");
    std::uint32_t ulEntry = 0;
    ASSERT_EQ(IndexOpenFile(path.c_str(), true, false, 3, &ulEntry, INDEX_TYPE_CDX, false, 0), 0u);
    INDEX_ENTRY &e = gpstIndexTable[ulEntry];
    EXPECT_EQ(e.astTags.size(), 3u);   // shared open: exactly the tags
    KindOrder dt;
    dt.Bind(ulEntry, 1);
    const std::uint16_t counter = e.usChangeCounter;
    for (std::uint32_t r = 1001; r <= 1200; ++r) {
        char k[16];
        // Record 1001 gives 1001 % 12 = 5 and 1001 % 28 = 21, hence "20310622". The dates repeat
        // every 84 records, so the 200 inserts include equal keys that differ only in record
        // number.
        std::snprintf(k, sizeof k, "2031%02u%02u", 1 + r % 12, 1 + r % 28);
        bool added = false;
        ASSERT_EQ(dt.Ops().pfnInsertKey(dt.o, reinterpret_cast<const std::uint8_t *>(k), r, ' ', 0, &added), 0u);
        ASSERT_TRUE(added);
    }
    bool removed = false;
    ASSERT_EQ(dt.Ops().pfnDeleteKey(dt.o, reinterpret_cast<const std::uint8_t *>("20240102"), 1, 0, &removed), 0u);
    EXPECT_TRUE(removed);
    // Deleting the same pair again is no error: the call returns 0 and reports through the flag
    // that nothing was removed.
    ASSERT_EQ(dt.Ops().pfnDeleteKey(dt.o, reinterpret_cast<const std::uint8_t *>("20240102"), 1, 0, &removed), 0u);
    EXPECT_FALSE(removed);
    // 200 inserts and one delete make 201; the delete that found nothing does not count. The cast
    // lets the expected value wrap at 16 bits as the counter does.
    EXPECT_EQ(e.usChangeCounter, std::uint16_t(counter + 201));
    EXPECT_EQ(dt.Walk(true).size(), 1199u);
    ASSERT_EQ(IndexCloseFile(ulEntry), 0u);

    // Reopened: the counter was written in the lock scheme's place (BE at 10).
    const std::vector<std::uint8_t> bytes = tabletest::ReadBytes(path);
    EXPECT_EQ(plat::GetU16BE(bytes.data() + 10), std::uint16_t(counter + 201));
    std::string cmd = "perl -MXBase::Index -e 'my $i = XBase::Index->new($ARGV[0], tag => \"DT\", type => \"C\") or "
                      "die; $i->prepare_select; my $n = 0; $n++ while $i->fetch; print $n' " + path;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char out[32] = {};
    // The buffer starts zeroed, so a reader that prints nothing leaves an empty string and the
    // comparison fails.
    fgets(out, sizeof out, p);
    pclose(p);
    EXPECT_STREQ(out, "1199");
}

TEST_F(CdxKind, JxkTagsAddedAndDeletedKeepEveryOrderSound)
{
    const std::string path = dir_.File("t.jxk");
    constexpr std::uint32_t kPage = 1024;
    {
        // An empty JXK file: header page, directory root page.
        std::vector<std::uint8_t> img(2 * kPage, 0);
        CIDX_NEW_HEADER h;
        h.bJxk = true;
        // JXK positions count pages, not bytes: page 0 is the header and page 1 the directory
        // root.
        h.ulRoot = 1;
        h.ulKeyLength = JXK_TAG_NAME_LENGTH;
        h.ucOptions = CIDX_OPT_COMPACT | CIDX_OPT_COMPOUND;
        h.ulVersion = 2;
        h.ulPageSize = kPage;
        CidxFormatHeader(h, img.data());
        // The zeroed image already gives a key count of 0, so an empty root leaf needs only its
        // attributes and the two absent neighbours.
        plat::PutU16(img.data() + kPage, CIDX_ATTR_LEAF | CIDX_ATTR_ROOT);
        plat::PutU32(img.data() + kPage + 4, CIDX_NO_PAGE);
        plat::PutU32(img.data() + kPage + 8, CIDX_NO_PAGE);
        tabletest::WriteBytes(path, img);
    }
    std::mt19937 rng(3);
    // Pairs sort by key bytes and then by record number, the sequence in which the checker's
    // entries are compared below.
    std::map<std::string, std::set<std::pair<std::string, std::uint32_t>>> model;
    // Batches 0 and 1 leave T0, then T0 and T1. Batch 2 adds T2 and drops T0, batch 3 adds T3 and
    // drops T1, so the last two adds are each followed by a delete.
    for (int batch = 0; batch < 4; ++batch) {
        // Add a tag with the file's own tree code (request 10's work), delete
        // the oldest when there are three, then open and fill every tag.
        {
            plat::File f;
            ASSERT_TRUE(plat::CreateFile(path, plat::kGenericRead | plat::kGenericWrite, 0, plat::kOpenExisting,
                                         plat::kFileAttributeNormal, f));
            CIDX_FILE_STORE store(&f, kPage, true, path);
            std::uint8_t h[CIDX_HEADER_SIZE];
            ASSERT_EQ(CdxReadHeaderAt(&store, 0, h), 0u);
            CIDX_HEADER_INFO fi;
            ASSERT_EQ(CidxCheckJxkHeader(h, store.Size(), &fi), 0u);
            CIDX_ORDER dir;
            CdxDirectoryOrder(&store, fi, true, path.c_str(), &dir);
            const std::string tag = "T" + std::to_string(batch);
            CIDX_NEW_HEADER th;
            th.bJxk = true;
            th.ulKeyLength = 12;
            th.ucOptions = CIDX_OPT_COMPACT;
            th.ucPad = ' ';
            th.pszKey = "F1";
            std::uint8_t img[CIDX_HEADER_SIZE];
            CidxFormatHeader(th, img);
            std::uint32_t pos = 0, root = 0;
            ASSERT_EQ(CdxAddTag(&dir, tag.c_str(), img, &pos, &root), 0u);
            // The new tag's header page is directly followed by its root page.
            EXPECT_EQ(root, pos + 1);
            // The bare subscript creates an empty key set, so the tag counts in the model before
            // it has any keys.
            model[tag];
            if (model.size() == 3) {
                std::vector<CDX_TAG> tags;
                ASSERT_EQ(CdxLoadTags(&dir, true, &tags), 0u);
                std::string victim = model.begin()->first;
                std::uint32_t victimPos = 0;
                for (const CDX_TAG &t : tags) {
                    std::string n;
                    ASSERT_EQ(CdxGetTagName(&dir, t.ulHeaderPos, &n), 0u);
                    // The character after the match must be the end, a blank or NUL; a prefix test
                    // alone would take "T10" for "T1".
                    if (n.substr(0, victim.size()) == victim && (n.size() == victim.size() || n[victim.size()] == ' ' || n[victim.size()] == '\0'))
                        victimPos = t.ulHeaderPos;
                }
                bool deleted = false;
                ASSERT_EQ(CdxDeleteTag(&dir, victim.c_str(), victimPos, &deleted), 0u);
                ASSERT_TRUE(deleted);
                model.erase(victim);
            }
            // Adding and deleting move the directory root and the free list only in dir. Both must
            // go back into the header page, or the next open would start from the old ones.
            plat::PutU32(h + CIDX_HOFS_ROOT, dir.ulRoot);
            plat::PutU32(h + CIDX_HOFS_FREE, dir.ulFreeHead);
            ASSERT_EQ(store.WritePage(0, h), 0u);
        }
        std::uint32_t ulEntry = 0;
        ASSERT_EQ(IndexOpenFile(path.c_str(), false, false, 1, &ulEntry, INDEX_TYPE_JXK, false, 0), 0u);
        INDEX_ENTRY &e = gpstIndexTable[ulEntry];
        ASSERT_EQ(std::size_t(e.sTagCount), model.size());
        for (std::int16_t t = IndexFirstTag(e); t <= IndexLastTag(e); t = IndexNextTag(e, t)) {
            // Compressed trailing blanks come back as NUL.
            std::string name(e.astTags[std::size_t(t)].acName);
            name = name.substr(0, name.find(' '));
            ASSERT_TRUE(model.count(name)) << name;
            KindOrder ko;
            ko.Bind(ulEntry, t);
            auto &keys = model[name];
            for (int n = 0; n < 150; ++n) {
                if (!keys.empty() && rng() % 3 == 0) {
                    auto it = keys.begin();
                    std::advance(it, rng() % keys.size());
                    bool removed = false;
                    ASSERT_EQ(ko.Ops().pfnDeleteKey(ko.o, reinterpret_cast<const std::uint8_t *>(it->first.data()),
                                                    it->second, 0, &removed),
                              0u);
                    ASSERT_TRUE(removed);
                    keys.erase(it);
                    continue;
                }
                std::string k(12, ' ');
                // The limit is drawn anew at every pass, which favours short keys. The first
                // letter is always set, and i stays below 12, within the key.
                for (std::size_t i = 0; i < 1 + rng() % 12; ++i) k[i] = char('A' + rng() % 4);
                const std::uint32_t r = 1 + rng() % 100000;
                // The model holds a pair once, so a pair already present is skipped rather than
                // inserted twice.
                if (keys.count({k, r})) continue;
                bool added = false;
                ASSERT_EQ(ko.Ops().pfnInsertKey(ko.o, reinterpret_cast<const std::uint8_t *>(k.data()), r, ' ', 0, &added), 0u);
                keys.insert({k, r});
            }
            // The structure checker over the tag, from its stored root.
            CIDX_FILE_STORE store(&e.hFile, kPage, true, path);
            CIDX_ORDER chk;
            chk.pStore = &store;
            // Inserts and deletes may replace the root, so the checker takes it from the open
            // entry, which has to be current after the batch.
            chk.ulRoot = e.astTags[std::size_t(t)].ulRoot;
            chk.ulKeyLength = 12;
            chk.ucBinary = 1;
            chk.bJxk = true;
            chk.ucPad = ' ';
            std::vector<cidxtest::Entry> walked;
            cidxtest::Checker c(&chk);
            ASSERT_EQ(c.Run(&walked), "") << name;
            // Equal sizes are asserted first because the loop below indexes walked by the model's
            // count.
            ASSERT_EQ(walked.size(), keys.size());
            std::size_t i = 0;
            for (const auto &[k, r] : keys) {
                EXPECT_EQ(walked[i].key, k);
                EXPECT_EQ(walked[i].recno, r);
                ++i;
            }
        }
        ASSERT_EQ(IndexCloseFile(ulEntry), 0u);
    }
}

} // namespace
