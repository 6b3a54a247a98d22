// Index files a client makes over the datagram protocol: created empty by
// request 7, given their header (16) and first page (18), tags added (10)
// and deleted (11), then filled by appends whose update requests carry the
// key entries. Compact and non-compact IDX read back in the Perl XBase
// reader; a CDX named like its table keeps the table header's structural
// flag in step with its tags; a JXK on a JXB table passes the structure
// checker after every batch at several page sizes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/cdx_support.h"
#include "index/cdx_tags.h"
#include "index/compact_check.h"
#include "index/compact_format.h"
#include "index/compact_store.h"
#include "index/compact_tree.h"
#include "index/idx_tree.h"
#include "platform/byteorder.h"
#include "table/table_test_util.h"

using namespace jextest;
using namespace cdxe2e;

namespace {

constexpr std::uint32_t kDbfRecord = 11;   // status + CODE C10

Bytes DbfTable()
{
    Bytes t = DbfImage(0x03, {{"CODE", 'C', 10, 0}});
    t.push_back(0x1A);
    return t;
}

Bytes DbfRecordImage(const std::string &code)
{
    Bytes img = Text(" " + code, kDbfRecord);
    return img;
}

// Request 7: the new file's slot, or -1.
std::int16_t Create(WireClient &c, std::uint16_t handle, std::uint8_t kind, const std::string &path, std::uint32_t *status)
{
    Bytes h = RequestHeader(7, handle);
    h[3] = kind;
    Bytes d(path.begin(), path.end());
    d.push_back(0);
    Reply r;
    *status = Status(c, h, d, &r);
    return *status == 0 && r.header.size() >= 6 ? std::int16_t(GetLe16(r.header, 4)) : -1;
}

std::uint32_t WriteHeader(WireClient &c, std::uint16_t handle, std::int16_t slot, const Bytes &image)
{
    return Status(c, OrderRequest(16, handle, slot, 0), image);
}

std::uint32_t WritePage(WireClient &c, std::uint16_t handle, std::int16_t slot, std::uint32_t pos, const Bytes &page)
{
    Bytes h = OrderRequest(18, handle, slot, 0);
    PutLe32(h, 5, pos);
    return Status(c, h, page);
}

// An empty root leaf of a key length in a page of a size.
Bytes EmptyRoot(std::uint32_t page, std::uint32_t keyLength, bool nonCompact)
{
    CIDX_MEMORY_STORE s(page, true);
    CIDX_ORDER o;
    o.pStore = &s;
    o.ulKeyLength = keyLength;
    EXPECT_EQ(nonCompact ? IdxWriteEmptyRoot(&o, 0) : CidxWriteEmptyRoot(&o, 0), 0u);
    return Bytes(s.vImage.begin(), s.vImage.begin() + page);
}

Bytes Header(const CIDX_NEW_HEADER &h)
{
    Bytes b(CIDX_HEADER_SIZE);
    CidxFormatHeader(h, b.data());
    return b;
}

// Request 10: the new tag's root, 0 on failure (status in *status).
std::uint32_t AddTag(WireClient &c, std::uint16_t handle, std::int16_t slot, std::int16_t tag, const std::string &name,
                     const Bytes &image, std::uint32_t *status)
{
    Bytes h = OrderRequest(10, handle, slot, tag);
    std::memcpy(h.data() + 7, name.data(), name.size());
    Reply r;
    *status = Status(c, h, image, &r);
    return *status == 0 && r.header.size() >= 8 ? GetLe32(r.header, 4) : 0;
}

std::uint32_t DeleteTag(WireClient &c, std::uint16_t handle, std::int16_t slot, std::int16_t tag, const std::string &name,
                        bool jxk, bool all = false)
{
    Bytes h = OrderRequest(11, handle, slot, tag);
    h[7] = all ? 1 : 0;
    Bytes d;
    if (jxk) d = Text(name, 128);
    else std::memcpy(h.data() + 8, name.data(), name.size());
    return Status(c, h, d);
}

std::string Key(std::uint32_t i)
{
    char k[16];
    std::snprintf(k, sizeof k, "K%04u", (i * 37) % 500);
    return k;
}

class CreatedIndex : public ServerProcessTest<> {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartWithData()); }
    std::uint16_t OpenDbf(WireClient &c, const std::string &name)
    {
        tabletest::WriteBytes(data_ + "/" + name, DbfTable());
        ConnectOk(c);
        Reply r;
        std::uint16_t h = 0;
        EXPECT_TRUE(OpenShared(c, data_ + "/" + name, 2, 1, &r, &h)) << r.status;
        return h;
    }
    std::uint8_t TableFlags(const std::string &name) { return tabletest::ReadBytes(data_ + "/" + name)[28]; }
    // A CDX without tags made by a client: created (7), header (16) and the
    // directory's empty root (18) written.
    void MakeCdx(WireClient &c, std::uint16_t h, const std::string &name, std::int16_t *slot)
    {
        std::uint32_t st = 0;
        *slot = Create(c, h, 3, data_ + "/" + name, &st);
        ASSERT_EQ(st, 0u);
        ASSERT_NO_FATAL_FAILURE(FillEmptyCdx(c, h, *slot));
    }
    void FillEmptyCdx(WireClient &c, std::uint16_t h, std::int16_t slot)
    {
        CIDX_NEW_HEADER nh;
        nh.ulRoot = 1024;
        nh.ulKeyLength = CDX_TAG_NAME_LENGTH;
        nh.ucOptions = CIDX_OPT_COMPACT | CIDX_OPT_COMPOUND;
        ASSERT_EQ(WriteHeader(c, h, slot, Header(nh)), 0u);
        ASSERT_EQ(WritePage(c, h, slot, 1024, EmptyRoot(512, CDX_TAG_NAME_LENGTH, false)), 0u);
    }
    // The header of a tag CODE on the table's CODE field.
    static Bytes CodeTag()
    {
        CIDX_NEW_HEADER th;
        th.ulKeyLength = 10;
        th.ucOptions = CIDX_OPT_COMPACT;
        th.pszKey = "CODE";
        return Header(th);
    }
    // Key entries of the CODE tag in slot 0 for a record (92), with its image when it is new.
    static std::uint32_t CodeKey(WireClient &c, std::uint16_t h, std::int16_t slot, std::uint32_t rec, bool image)
    {
        Bytes d;
        if (image) AddImage(d, rec, DbfRecordImage(Key(rec)));
        AddKey(d, 2, rec, slot, 0, ' ', Text(Key(rec), 10));
        return Update(c, h, d, image ? 2 : 1);
    }
    // A table with n records and a CDX of one tag CODE holding their keys; the CDX's slot.
    void CdxWithCodeTag(WireClient &c, std::uint16_t h, const std::string &name, std::uint32_t n, std::int16_t *slot)
    {
        ASSERT_NO_FATAL_FAILURE(MakeCdx(c, h, name, slot));
        std::uint32_t st = 0;
        ASSERT_NE(AddTag(c, h, *slot, 0, "CODE", CodeTag(), &st), 0u);
        ASSERT_EQ(st, 0u);
        for (std::uint32_t i = 1; i <= n; ++i) {
            ASSERT_EQ(Append(c, h), i);
            ASSERT_EQ(CodeKey(c, h, *slot, i, true), 0u) << i;
        }
    }
    // The records of n CODE keys in key order.
    static std::vector<std::uint32_t> CodeOrder(std::uint32_t n)
    {
        std::multimap<std::string, std::uint32_t> model;
        for (std::uint32_t i = 1; i <= n; ++i) model.emplace(Key(i), i);
        std::vector<std::uint32_t> v;
        for (const auto &[k, rec] : model) v.push_back(rec);
        return v;
    }
    // Connects, opens the table (kind 1 DBF, 2 JXB) and creates a JXK file for it (request 7).
    void OpenWithNewJxk(WireClient &c, const std::string &table, std::uint8_t kind, const std::string &file,
                        std::uint16_t *h, std::int16_t *slot)
    {
        ConnectOk(c);
        Reply r;
        ASSERT_TRUE(OpenShared(c, table, 2, kind, &r, h)) << r.status;
        std::uint32_t st = 0;
        *slot = Create(c, *h, 6, file, &st);
        ASSERT_EQ(st, 0u);
    }
};

// ---- single-order IDX ----

class CreatedIdx : public CreatedIndex, public ::testing::WithParamInterface<bool> {};

TEST_P(CreatedIdx, FilledByAppendsReadsBackInThePerlReader)
{
    const bool compact = GetParam();
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = OpenDbf(c, "t.dbf");
    ASSERT_NE(h, 0);
    std::uint32_t st = 0;
    const std::string file = data_ + "/t_code.idx";
    const std::int16_t slot = Create(c, h, compact ? 4 : 2, file, &st);
    ASSERT_EQ(st, 0u);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::file_size(file), 0u) << "request 7 leaves the file empty";
    // Pages follow their header.
    EXPECT_NE(WritePage(c, h, slot, 1024, Bytes(512, 0)), 0u);
    Bytes header;
    std::uint32_t root = 0;
    if (compact) {
        CIDX_NEW_HEADER nh;
        nh.ulRoot = root = 1024;
        nh.ulKeyLength = 10;
        nh.ucOptions = CIDX_OPT_COMPACT;
        nh.pszKey = "CODE";
        header = Header(nh);
    } else {
        header.assign(512, 0);
        IdxFormatHeader(root = 512, 10, 0, "CODE", "", header.data());
    }
    ASSERT_EQ(WriteHeader(c, h, slot, header), 0u);
    // A page inside the header, or past the end, is refused.
    EXPECT_NE(WritePage(c, h, slot, compact ? 512 : 0, Bytes(512, 0)), 0u);
    EXPECT_NE(WritePage(c, h, slot, root + 512, Bytes(512, 0)), 0u);
    ASSERT_EQ(WritePage(c, h, slot, root, EmptyRoot(512, 10, !compact)), 0u);
    std::multimap<std::string, std::uint32_t> model;
    for (std::uint32_t i = 1; i <= 400; ++i) {
        const std::uint32_t rec = Append(c, h);
        ASSERT_EQ(rec, i);
        Bytes d;
        AddImage(d, rec, DbfRecordImage(Key(i)));
        AddKey(d, 2, rec, slot, -1, ' ', Text(Key(i), 10));
        ASSERT_EQ(Update(c, h, d, 2), 0u) << rec;
        model.emplace(Key(i), rec);
    }
    // Replacements move a key; the order keeps its pad.
    for (std::uint32_t rec = 1; rec <= 40; ++rec) {
        const std::string now = "M" + Key(rec).substr(1);
        Bytes d;
        AddImage(d, rec, DbfRecordImage(now));
        AddKey(d, 4, rec, slot, -1, ' ', Text(Key(rec), 10), Text(now, 10));
        ASSERT_EQ(Update(c, h, d, 2), 0u) << rec;
        for (auto it = model.begin(); it != model.end(); ++it)
            if (it->second == rec) { model.erase(it); break; }
        model.emplace(now, rec);
    }
    // Request 15 answers the kind's header length.
    Reply r;
    ASSERT_EQ(Status(c, OrderRequest(15, h, slot, 0), {}, &r), 0u);
    EXPECT_EQ(r.data.size(), compact ? 1024u : 511u);
    // Request 36 leaves a sound file (the links already mirror).
    ASSERT_EQ(Status(c, OrderRequest(36, h, slot, -1), {}), 0u);
    const SeekResult s = Seek(c, h, slot, -1, Text("M0037", 10));
    EXPECT_EQ(s.found, 1);
    EXPECT_EQ(s.record, 1u);
    ASSERT_EQ(Status(c, RequestHeader(3, h), {}), 0u);
    std::string want;
    for (const auto &[k, rec] : model) want += k + "|" + std::to_string(rec) + "\n";
    // The reader picks its format by extension: its CDX code reads the compact layout.
    const std::string asRead = compact ? data_ + "/t_code_compact.cdx" : file;
    if (compact) std::filesystem::create_symlink(file, asRead);
    EXPECT_EQ(PerlPairs(PerlWalk(asRead, "", "C", compact)), want);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CreatedIdx, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "compact" : "noncompact"; });

// ---- CDX tags and the structural flag ----

TEST_F(CreatedIndex, CdxTagsKeepTheStructuralFlagOfTheirTable)
{
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = OpenDbf(c, "s.dbf");
    ASSERT_NE(h, 0);
    ASSERT_EQ(TableFlags("s.dbf") & 1, 0);
    std::int16_t slot = -1;
    ASSERT_NO_FATAL_FAILURE(MakeCdx(c, h, "s.cdx", &slot));
    CIDX_NEW_HEADER th;
    th.ulKeyLength = 10;
    th.ucOptions = CIDX_OPT_COMPACT;
    th.pszKey = "CODE";
    std::uint32_t st = 0;
    // The header goes to the end of the file (two pages), the root after it.
    EXPECT_EQ(AddTag(c, h, slot, 0, "CODE", Header(th), &st), 1536u + 1024u);
    ASSERT_EQ(st, 0u);
    EXPECT_EQ(TableFlags("s.dbf") & 1, 1) << "the structural CDX has tags";
    th.ucDescending = 1;
    ASSERT_NE(AddTag(c, h, slot, 1, "BACK", Header(th), &st), 0u);
    ASSERT_EQ(st, 0u);
    // A key length the kind cannot keep is refused before anything is written.
    th.ulKeyLength = 241;
    const auto size = std::filesystem::file_size(data_ + "/s.cdx");
    EXPECT_EQ(AddTag(c, h, slot, 2, "BAD", Header(th), &st), 0u);
    EXPECT_EQ(st, (9000u << 16) | 9013u);
    EXPECT_EQ(std::filesystem::file_size(data_ + "/s.cdx"), size);
    const TagHeader code = ReadTag(c, h, slot, 0), back = ReadTag(c, h, slot, 1);
    EXPECT_EQ(code.name, "CODE");
    EXPECT_EQ(back.name, "BACK");
    EXPECT_EQ(code.position, 1536u);
    for (std::uint32_t i = 1; i <= 200; ++i) {
        const std::uint32_t rec = Append(c, h);
        Bytes d;
        AddImage(d, rec, DbfRecordImage(Key(i)));
        AddKey(d, 2, rec, slot, 0, ' ', Text(Key(i), 10));
        AddKey(d, 2, rec, slot, 1, ' ', Text(Key(i), 10));
        ASSERT_EQ(Update(c, h, d, 3), 0u) << rec;
    }
    // The descending tag walks the other way round.
    std::vector<std::uint32_t> up = Walk(c, h, slot, 0, true, 50, kDbfRecord);
    ASSERT_EQ(up.size(), 200u);
    std::vector<std::uint32_t> down = Walk(c, h, slot, 1, true, 50, kDbfRecord);
    ASSERT_EQ(down.size(), 200u);
    std::multimap<std::string, std::uint32_t> model;
    for (std::uint32_t i = 1; i <= 200; ++i) model.emplace(Key(i), i);
    std::vector<std::string> upKeys, downKeys;
    for (std::uint32_t r : up) upKeys.push_back(Key(r));
    for (std::uint32_t r : down) downKeys.push_back(Key(r));
    EXPECT_TRUE(std::is_sorted(upKeys.begin(), upKeys.end()));
    EXPECT_TRUE(std::is_sorted(downKeys.rbegin(), downKeys.rend())) << downKeys[0] << " " << downKeys[199];
    // A soft seek in it stops at the next lower key; an exact one finds the key.
    const SeekResult exact = Seek(c, h, slot, 1, Text(Key(7), 10));
    EXPECT_EQ(exact.found, 1);
    EXPECT_EQ(Key(exact.record), Key(7));
    const SeekResult soft = Seek(c, h, slot, 1, Text(Key(7) + "Z", 10), true);
    EXPECT_EQ(soft.found, 0);
    EXPECT_EQ(Key(soft.record), Key(7));
    // Deleting a tag: its slot is gone, the flag stays while one is left.
    EXPECT_EQ(DeleteTag(c, h, slot, 1, "NOSUCH", false), kIllegalTag);
    ASSERT_EQ(DeleteTag(c, h, slot, 1, "BACK", false), 0u);
    EXPECT_EQ(ReadTag(c, h, slot, 1).status, kIllegalTag);
    EXPECT_EQ(TableFlags("s.dbf") & 1, 1);
    ASSERT_EQ(Status(c, RequestHeader(3, h), {}), 0u);
    std::string want;
    for (const auto &[k, rec] : model) want += k + "|" + std::to_string(rec) + "\n";
    EXPECT_EQ(PerlPairs(PerlWalk(data_ + "/s.cdx", "CODE", "C")), want);

    // Opened again with its table: one tag; deleting it clears the flag.
    WireClient c2(srv_.UdpPort());
    ConnectOk(c2);
    Opened o = OpenWithIndex(c2, data_ + "/s.dbf", false);
    ASSERT_EQ(o.status, 0u);
    ASSERT_EQ(o.tags, 1);
    EXPECT_EQ(Walk(c2, o.handle, o.slot, 0, true, 64, kDbfRecord), up);
    ASSERT_EQ(DeleteTag(c2, o.handle, o.slot, 0, "CODE", false), 0u);
    EXPECT_EQ(TableFlags("s.dbf") & 1, 0) << "the structural CDX has no tags";
    // A CDX named otherwise leaves the flag alone; deleting all its tags deletes it.
    std::int16_t other = -1;
    ASSERT_NO_FATAL_FAILURE(MakeCdx(c2, o.handle, "other.cdx", &other));
    th.ulKeyLength = 10;
    ASSERT_NE(AddTag(c2, o.handle, other, 0, "CODE", Header(th), &st), 0u);
    ASSERT_EQ(st, 0u);
    EXPECT_EQ(TableFlags("s.dbf") & 1, 0);
    ASSERT_EQ(DeleteTag(c2, o.handle, other, 0, "", false, true), 0u);
    EXPECT_FALSE(std::filesystem::exists(data_ + "/other.cdx"));
    EXPECT_NE(ReadTag(c2, o.handle, other, 0).status, 0u) << "the slot is empty";
}

// ---- request 10 on a file opened shared ----

// Request 10 needs the compound file open by this connection alone, however
// it was opened: opened shared, the slot after its last tag is an unused
// slot and takes the new tag as it does in a file opened exclusive. A shared
// file holds its tags in order, so a slot beyond that one answers 9019.
struct AddTagCase {
    const char *name;
    bool shared;
    std::int16_t tag;
    std::uint32_t status;
};

void PrintTo(const AddTagCase &c, std::ostream *o) { *o << c.name; }

class CreatedIndexAddTag : public CreatedIndex, public ::testing::WithParamInterface<AddTagCase> {
protected:
    // Request 8: the slot of the opened file and its tag count.
    std::int16_t OpenIndex(WireClient &c, std::uint16_t h, const std::string &file, bool shared, std::uint16_t *tags)
    {
        Bytes rq = RequestHeader(8, h);
        PutLe16(rq, 3, shared ? 1 : 0);
        rq[7] = 3;
        Bytes name(file.begin(), file.end());
        name.push_back(0);
        Reply r;
        EXPECT_EQ(Status(c, rq, name, &r), 0u);
        *tags = r.header.size() >= 8 ? GetLe16(r.header, 6) : 0;
        return r.header.size() >= 6 ? std::int16_t(GetLe16(r.header, 4)) : std::int16_t(-1);
    }
};

TEST_P(CreatedIndexAddTag, AddsATagToAFileThisConnectionAloneHasOpen)
{
    const AddTagCase &k = GetParam();
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = OpenDbf(c, "a.dbf");
    ASSERT_NE(h, 0);
    const std::string file = data_ + "/a.cdx";
    std::int16_t slot = -1;
    ASSERT_NO_FATAL_FAILURE(CdxWithCodeTag(c, h, "a.cdx", 30, &slot));
    ASSERT_EQ(Status(c, OrderRequest(9, h, slot, 0), {}), 0u);
    std::uint16_t tags = 0;
    slot = OpenIndex(c, h, file, k.shared, &tags);
    ASSERT_GE(slot, 0);
    ASSERT_EQ(tags, 1u);
    const auto sizeBefore = std::filesystem::file_size(file);
    std::uint32_t st = 0;
    const std::uint32_t root = AddTag(c, h, slot, k.tag, "SECOND", CodeTag(), &st);
    ASSERT_EQ(st, k.status);
    if (k.status != 0) {
        EXPECT_EQ(std::filesystem::file_size(file), sizeBefore) << "a refused tag leaves the file as it was";
        EXPECT_EQ(Walk(c, h, slot, 0, true, 64, kDbfRecord), CodeOrder(30)) << "the first tag still works";
        return;
    }
    EXPECT_EQ(root, sizeBefore + 1024u) << "the header is appended, the root follows it";
    for (std::uint32_t rec = 1; rec <= 30; ++rec) {
        Bytes d;
        AddKey(d, 2, rec, slot, k.tag, ' ', Text(Key(rec), 10));
        ASSERT_EQ(Update(c, h, d, 1), 0u) << rec;
    }
    EXPECT_EQ(Walk(c, h, slot, k.tag, true, 64, kDbfRecord), CodeOrder(30));
    EXPECT_EQ(Walk(c, h, slot, 0, true, 64, kDbfRecord), CodeOrder(30));
    // Opened again, the file holds both tags, in the order of their names.
    ASSERT_EQ(Status(c, OrderRequest(9, h, slot, 0), {}), 0u);
    slot = OpenIndex(c, h, file, k.shared, &tags);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(tags, 2u);
    EXPECT_EQ(PerlPairs(PerlWalk(file, "SECOND", "C")), PerlPairs(PerlWalk(file, "CODE", "C")));
}

INSTANTIATE_TEST_SUITE_P(
    Opens, CreatedIndexAddTag,
    ::testing::Values(AddTagCase{"ExclusiveNextSlot", false, 1, 0}, AddTagCase{"ExclusiveLaterSlot", false, 5, 0},
                      AddTagCase{"SharedNextSlot", true, 1, 0}, AddTagCase{"SharedSlotBeyondTheTags", true, 5, kIllegalTag},
                      AddTagCase{"SharedSlotOutOfRange", true, 50, kIllegalTag}),
    [](const auto &i) { return std::string(i.param.name); });

// ---- request 37: emptying a file ----

// Request 37 cuts a compound file to nothing once no one else has it open,
// after which the client fills it again (16, 18, 10 and key entries); a
// custom compact IDX is left as it is.
TEST_F(CreatedIndex, EmptyingCutsTheFileForTheClientToRebuild)
{
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = OpenDbf(c, "e.dbf");
    ASSERT_NE(h, 0);
    std::int16_t slot = -1;
    ASSERT_NO_FATAL_FAILURE(CdxWithCodeTag(c, h, "e.cdx", 60, &slot));
    std::uint32_t st = 0;
    const std::string file = data_ + "/e.cdx";
    // Open in a second connection too: the file is shared and stays as it is.
    ASSERT_EQ(Status(c, OrderRequest(9, h, slot, 0), {}), 0u);
    auto openIndex = [&](WireClient &w, std::uint16_t wh) {
        Bytes rq = RequestHeader(8, wh);
        PutLe16(rq, 3, 1);
        rq[7] = 3;
        Reply r;
        Bytes name(file.begin(), file.end());
        name.push_back(0);
        EXPECT_EQ(Status(w, rq, name, &r), 0u);
        return r.header.size() >= 6 ? std::int16_t(GetLe16(r.header, 4)) : std::int16_t(-1);
    };
    slot = openIndex(c, h);
    ASSERT_GE(slot, 0);
    WireClient c2(srv_.UdpPort());
    ConnectOk(c2);
    Reply r2;
    std::uint16_t h2 = 0;
    ASSERT_TRUE(OpenShared(c2, data_ + "/e.dbf", 2, 1, &r2, &h2)) << r2.status;
    ASSERT_GE(openIndex(c2, h2), 0);
    const auto sizeBefore = std::filesystem::file_size(file);
    const std::uint32_t shared = Status(c, OrderRequest(37, h, slot, 0), {});
    EXPECT_TRUE(shared == ((9000u << 16) | 9042u) || shared == ((9000u << 16) | 9043u) ||
                shared == ((9000u << 16) | 9044u))
        << std::hex << shared;
    EXPECT_EQ(std::filesystem::file_size(file), sizeBefore);
    ASSERT_EQ(Status(c2, RequestHeader(3, h2), {}), 0u);

    ASSERT_EQ(Status(c, OrderRequest(37, h, slot, 0), {}), 0u);
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    EXPECT_EQ(ReadTag(c, h, slot, 0).status, kIllegalTag) << "no tags are left";
    // Filled again: the same tag, the keys of every record.
    ASSERT_NO_FATAL_FAILURE(FillEmptyCdx(c, h, slot));
    EXPECT_EQ(AddTag(c, h, slot, 0, "CODE", CodeTag(), &st), 1536u + 1024u);
    ASSERT_EQ(st, 0u);
    for (std::uint32_t i = 1; i <= 60; ++i) ASSERT_EQ(CodeKey(c, h, slot, i, false), 0u) << i;
    EXPECT_EQ(Walk(c, h, slot, 0, true, 64, kDbfRecord), CodeOrder(60));

    // A custom compact IDX keeps its keys.
    const std::int16_t custom = Create(c, h, 4, data_ + "/custom.idx", &st);
    ASSERT_EQ(st, 0u);
    CIDX_NEW_HEADER ch;
    ch.ulRoot = 1024;
    ch.ulKeyLength = 10;
    ch.ucOptions = CIDX_OPT_COMPACT | CIDX_OPT_CUSTOM;
    ch.pszKey = "CODE";
    ASSERT_EQ(WriteHeader(c, h, custom, Header(ch)), 0u);
    ASSERT_EQ(WritePage(c, h, custom, 1024, EmptyRoot(512, 10, false)), 0u);
    Bytes insert = OrderRequest(12, h, custom, -1);
    insert[7] = ' ';
    PutLe32(insert, 8, 5);
    ASSERT_EQ(Status(c, insert, Text(Key(5), 10)), 0u);
    const auto customSize = std::filesystem::file_size(data_ + "/custom.idx");
    ASSERT_EQ(Status(c, OrderRequest(37, h, custom, 0), {}), 0u);
    EXPECT_EQ(std::filesystem::file_size(data_ + "/custom.idx"), customSize);
    EXPECT_EQ(Seek(c, h, custom, -1, Text(Key(5), 10)).record, 5u);
    ASSERT_EQ(Status(c, RequestHeader(3, h), {}), 0u);
    std::string perl;
    for (std::uint32_t rec : CodeOrder(60)) perl += Key(rec) + "|" + std::to_string(rec) + "\n";
    EXPECT_EQ(PerlPairs(PerlWalk(file, "CODE", "C")), perl);
}

// The flush of a changed index file at the table's close fails: the close
// answers it (8000/8015) instead of success, and the file, written before,
// opens again with its keys.
class FailingIndexFlush : public CreatedIndex {
protected:
    void SetUp() override
    {
        srv_.SetEnv("JEX_FILE_FAULT", "flush:1:eio");
        srv_.SetEnv("JEX_FILE_FAULT_PATH", "/f.cdx");
        CreatedIndex::SetUp();
    }
};

TEST_F(FailingIndexFlush, TheTableCloseAnswersItAndTheFileKeepsItsKeys)
{
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = OpenDbf(c, "f.dbf");
    ASSERT_NE(h, 0);
    std::int16_t slot = -1;
    ASSERT_NO_FATAL_FAILURE(CdxWithCodeTag(c, h, "f.cdx", 5, &slot));
    EXPECT_EQ(Status(c, RequestHeader(3, h), {}), (8000u << 16) | 8015u);
    WireClient c2(srv_.UdpPort());
    ConnectOk(c2);
    const Opened o = OpenWithIndex(c2, data_ + "/f.dbf", false);
    ASSERT_EQ(o.status, 0u);
    ASSERT_EQ(o.tags, 1);
    EXPECT_EQ(Walk(c2, o.handle, o.slot, 0, true, 64, kDbfRecord), CodeOrder(5));
}

// ---- JXK on a JXB table ----

// Every tag of a JXK file of a page size through the checker; keys per tag name.
std::string CheckJxk(const std::string &file, std::uint32_t page,
                     std::map<std::string, std::vector<cidxtest::Entry>> *out)
{
    CIDX_MEMORY_STORE store(page, true);
    const auto bytes = tabletest::ReadBytes(file);
    store.vImage.assign(bytes.begin(), bytes.end());
    std::uint8_t h[CIDX_HEADER_SIZE];
    if (CdxReadHeaderAt(&store, 0, h) != 0) return "header unreadable";
    CIDX_HEADER_INFO fi;
    if (CidxCheckJxkHeader(h, store.Size(), &fi) != 0) return "header refused";
    CIDX_ORDER dir;
    CdxDirectoryOrder(&store, fi, true, file.c_str(), &dir);
    std::vector<cidxtest::Entry> names;
    std::string err = cidxtest::Checker(&dir).Run(&names);
    if (!err.empty()) return "directory: " + err;
    std::vector<CDX_TAG> tags;
    if (CdxLoadTags(&dir, true, &tags) != 0) return "tags refused";
    out->clear();
    for (const CDX_TAG &t : tags) {
        CIDX_ORDER o;
        CdxTagOrder(&store, t, true, 0, ' ', file.c_str(), &o);
        std::string n;
        CdxGetTagName(&dir, t.ulHeaderPos, &n);
        n = TrimKey(n.substr(0, n.find(' ')));
        err = cidxtest::Checker(&o).Run(&(*out)[n]);
        if (!err.empty()) return n + ": " + err;
    }
    return "";
}

class CreatedJxk : public CreatedIndex, public ::testing::WithParamInterface<std::uint32_t> {
protected:
    std::string Check(const std::string &file, std::map<std::string, std::vector<cidxtest::Entry>> *out)
    {
        return CheckJxk(file, GetParam(), out);
    }
};

TEST_P(CreatedJxk, TagsAddedAndDeletedPassTheCheckerAfterEveryBatch)
{
    const std::uint32_t page = GetParam();
    const std::string table = data_ + "/j.jxb", file = data_ + "/j.jxk";
    tabletest::WriteBytes(table, NameJxbHeader(0));
    WireClient c(srv_.UdpPort());
    std::uint16_t h = 0;
    std::int16_t slot = -1;
    ASSERT_NO_FATAL_FAILURE(OpenWithNewJxk(c, table, 2, file, &h, &slot));
    std::uint32_t st = 0;
    CIDX_NEW_HEADER fh;
    fh.bJxk = true;
    fh.ulRoot = page < 1024 ? 2 : 1;
    fh.ulKeyLength = JXK_TAG_NAME_LENGTH;
    fh.ucOptions = CIDX_OPT_COMPACT | CIDX_OPT_COMPOUND;
    fh.ulVersion = 2;
    fh.ulPageSize = page;
    ASSERT_EQ(WriteHeader(c, h, slot, Header(fh)), 0u);
    EXPECT_EQ(std::filesystem::file_size(file), std::max<std::uint32_t>(page, 1024));
    ASSERT_EQ(WritePage(c, h, slot, fh.ulRoot, EmptyRoot(page, JXK_TAG_NAME_LENGTH, false)), 0u);

    struct Live {
        std::int16_t tag;
        std::uint32_t keyLength;
        std::multiset<std::pair<std::string, std::uint32_t>> keys;
    };
    std::map<std::string, Live> live;
    std::uint32_t records = 0;
    const std::vector<std::uint32_t> lengths = {10, 250, 40, 1};
    for (std::size_t batch = 0; batch < lengths.size(); ++batch) {
        const std::string name = "TAG" + std::to_string(batch);
        CIDX_NEW_HEADER th;
        th.bJxk = true;
        th.ulKeyLength = lengths[batch];
        th.ucOptions = CIDX_OPT_COMPACT;
        th.ucPad = ' ';
        th.pszKey = "name";
        const std::uint32_t sizeBefore = std::uint32_t(std::filesystem::file_size(file));
        const std::uint32_t root = AddTag(c, h, slot, std::int16_t(batch), name, Header(th), &st);
        if (2 * (lengths[batch] + 8) > page - 12) {
            // Two entries of this key would not fit an interior page.
            EXPECT_EQ(st, (9000u << 16) | 9013u) << name;
            continue;
        }
        ASSERT_EQ(st, 0u) << name;
        // The header takes 1024 bytes (two pages of 512) and the root the page after it.
        EXPECT_EQ(root, (sizeBefore + std::max<std::uint32_t>(page, 1024)) / page) << name;
        live[name] = {std::int16_t(batch), lengths[batch], {}};
        // Request 33: header and 128-byte name.
        const TagHeader t = ReadTag(c, h, slot, std::int16_t(batch));
        ASSERT_EQ(t.status, 0u);
        ASSERT_EQ(t.data.size(), 1152u);
        EXPECT_EQ(plat::GetU32(t.data.data()), root);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(t.data.data() + 1024), name.size()), name);
        // Request 17 reads that root page by its number.
        Bytes p17 = OrderRequest(17, h, slot, 0);
        PutLe32(p17, 5, root);
        Reply pr;
        ASSERT_EQ(Status(c, p17, {}, &pr), 0u);
        const auto bytes = tabletest::ReadBytes(file);
        EXPECT_EQ(pr.data, Bytes(bytes.begin() + std::ptrdiff_t(root) * page, bytes.begin() + std::ptrdiff_t(root + 1) * page));
        // Appends with a key in every live tag.
        for (int i = 0; i < 150; ++i) {
            const std::uint32_t rec = Append(c, h);
            ASSERT_EQ(rec, ++records);
            Bytes img(kNameJxbRecord, 0);
            const std::string k = Key(rec);
            std::memcpy(img.data() + kNameJxbField, k.data(), k.size());
            Bytes d;
            AddImage(d, rec, img);
            std::uint16_t n = 1;
            for (auto &[tn, l] : live) {
                Bytes key = Text(k + tn, l.keyLength);
                AddKey(d, 2, rec, slot, l.tag, ' ', key);
                l.keys.emplace(std::string(key.begin(), key.end()), rec);
                ++n;
            }
            ASSERT_EQ(Update(c, h, d, n), 0u) << rec;
        }
        // Every third batch drops the oldest tag.
        if (live.size() == 3) {
            const auto victim = live.begin();
            ASSERT_EQ(DeleteTag(c, h, slot, victim->second.tag, victim->first, true), 0u);
            EXPECT_EQ(ReadTag(c, h, slot, victim->second.tag).status, kIllegalTag);
            live.erase(victim);
        }
        std::map<std::string, std::vector<cidxtest::Entry>> seen;
        ASSERT_EQ(Check(file, &seen), "") << "batch " << batch;
        ASSERT_EQ(seen.size(), live.size());
        for (const auto &[tn, l] : live) {
            std::multiset<std::pair<std::string, std::uint32_t>> got;
            for (const cidxtest::Entry &e : seen[tn]) got.emplace(e.key, e.recno);
            EXPECT_EQ(got, l.keys) << tn;
        }
    }
    EXPECT_EQ(Status(c, RequestHeader(3, h), {}), 0u);
}

INSTANTIATE_TEST_SUITE_P(PageSizes, CreatedJxk, ::testing::Values(512u, 1024u, 4096u));

// ---- JXK tags built by the server, used from a later connection ----

// Request 48 for a JXK tag: name, key expression and key length.
std::uint32_t BuildJxkTag(WireClient &c, std::uint16_t handle, std::int16_t slot, std::int16_t tag,
                          const std::string &name, const std::string &key, std::uint16_t keyLength)
{
    Bytes h = OrderRequest(48, handle, 0, 0);
    h[3] = 6;
    PutLe16(h, 4, std::uint16_t(slot));
    PutLe16(h, 6, std::uint16_t(tag));
    PutLe16(h, 12, 0xFFFF);   // no scope order
    PutLe16(h, 14, 0xFFFF);
    Bytes d(28, 0);
    std::memcpy(d.data(), name.data(), std::min<std::size_t>(name.size(), 10));
    PutLe16(d, 11, keyLength);
    d.insert(d.end(), key.begin(), key.end());
    d.push_back(0);
    return Status(c, h, d);
}

// Request 88 from a record: the records reached and the key answered after them.
struct Numbers {
    std::uint32_t status = 0xFFFFFFFFu;
    std::vector<std::uint32_t> records;
    Bytes lastKey;
};

Numbers RecordNumbers(WireClient &c, std::uint16_t handle, std::int16_t slot, std::int16_t tag, std::uint32_t from,
                      std::int32_t n, const Bytes &fromKey)
{
    Bytes h = OrderRequest(88, handle, slot, tag);
    h[7] = ' ';
    PutLe32(h, 8, std::uint32_t(n));
    PutLe32(h, 12, from);
    Reply r;
    Numbers out;
    if (!c.Request(h, fromKey, &r)) return out;
    out.status = r.status;
    const std::uint32_t got = r.header.size() >= 12 ? GetLe32(r.header, 8) : 0;
    for (std::uint32_t i = 0; i < got && 4 * (i + 1) <= r.data.size(); ++i) out.records.push_back(GetLe32(r.data, 4 * i));
    if (r.data.size() > 4 * got) out.lastKey.assign(r.data.begin() + std::ptrdiff_t(4 * got), r.data.end());
    return out;
}

// The key expressions live in the tag headers of the JXK file: a connection
// that opens the file later evaluates them (request 88 answers the key of
// the last record it reached), and after updates that move keys, the keys
// it evaluates are still the ones stored and the file passes the checker.
TEST_F(CreatedIndex, JxkTagsBuiltByTheServerEvaluateTheirStoredKeysInALaterConnection)
{
    constexpr std::uint32_t kRows = 300;
    Bytes t = DbfImage(0x03, {{"NAME", 'C', 10, 0}, {"N", 'N', 5, 0}});
    PutLe32(t, 4, kRows);
    auto image = [](std::uint32_t rec, int n) {
        char r[32];
        std::snprintf(r, sizeof r, " %-10.10s%5d", Key(rec).c_str(), n);
        return Bytes(r, r + 16);
    };
    std::map<std::uint32_t, int> number;
    for (std::uint32_t rec = 1; rec <= kRows; ++rec) {
        number[rec] = int((rec * 7919) % 1000) - 500;
        const Bytes img = image(rec, number[rec]);
        t.insert(t.end(), img.begin(), img.end());
    }
    t.push_back(0x1A);
    const std::string table = data_ + "/n.dbf", file = data_ + "/n.jxk";
    tabletest::WriteBytes(table, t);
    const std::vector<std::pair<std::string, std::string>> tags = {{"BYNAME", "NAME"}, {"BYNUM", "N"}};
    {
        WireClient c(srv_.UdpPort());
        std::uint16_t h = 0;
        std::int16_t slot = -1;
        ASSERT_NO_FATAL_FAILURE(OpenWithNewJxk(c, table, 1, file, &h, &slot));
        ASSERT_EQ(BuildJxkTag(c, h, slot, 0, tags[0].first, tags[0].second, 10), 0u);
        ASSERT_EQ(BuildJxkTag(c, h, slot, 1, tags[1].first, tags[1].second, 8), 0u);
        ASSERT_EQ(Status(c, RequestHeader(3, h), {}), 0u);
    }
    const auto bytes = tabletest::ReadBytes(file);
    ASSERT_GE(bytes.size(), 20u);
    const std::uint32_t page = plat::GetU16(bytes.data() + 18) ? plat::GetU16(bytes.data() + 18) : 512;

    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    Reply r;
    std::uint16_t h = 0;
    ASSERT_TRUE(OpenShared(c, table, 2, 1, &r, &h)) << r.status;
    Bytes open = RequestHeader(8, h);
    PutLe16(open, 3, 1);
    open[7] = 6;
    Bytes name(file.begin(), file.end());
    name.push_back(0);
    ASSERT_EQ(Status(c, open, name, &r), 0u);
    const std::int16_t slot = std::int16_t(GetLe16(r.header, 4));
    ASSERT_EQ(GetLe16(r.header, 6), 2u);

    // Every 10th key of each tag: request 88 answers the key stored for the
    // record it stops on. Slots follow the directory's name order.
    auto keysAnswered = [&](const char *when) {
        std::map<std::string, std::vector<cidxtest::Entry>> stored;
        ASSERT_EQ(CheckJxk(file, page, &stored), "") << when;
        for (std::int16_t tag = 0; tag < 2; ++tag) {
            const std::vector<cidxtest::Entry> &keys = stored[tags[std::size_t(tag)].first];
            ASSERT_EQ(keys.size(), kRows) << when;
            for (std::size_t i = 0; i + 10 < keys.size(); i += 10) {
                const cidxtest::Entry &from = keys[i];
                const Numbers got = RecordNumbers(c, h, slot, tag, from.recno, 10, Bytes(from.key.begin(), from.key.end()));
                ASSERT_EQ(got.status, 0u) << when << " tag " << tag << " from " << i;
                ASSERT_EQ(got.records.size(), 10u);
                const cidxtest::Entry &last = keys[i + 10];
                EXPECT_EQ(got.records.back(), last.recno) << when;
                EXPECT_EQ(std::string(got.lastKey.begin(), got.lastKey.end()), last.key)
                    << when << " tag " << tag << " record " << last.recno;
            }
        }
    };
    ASSERT_NO_FATAL_FAILURE(keysAnswered("after the build"));

    // Updates change N: the client moves the key of BYNUM (replace entries).
    for (std::uint32_t rec = 1; rec <= kRows; rec += 3) {
        const int now = 499 - number[rec];
        Bytes d;
        AddImage(d, rec, image(rec, now));
        AddKey(d, 4, rec, slot, 1, 0, NumberKey(number[rec]), NumberKey(now));
        ASSERT_EQ(Update(c, h, d, 2), 0u) << rec;
        number[rec] = now;
    }
    ASSERT_NO_FATAL_FAILURE(keysAnswered("after the updates"));
    std::map<std::string, std::vector<cidxtest::Entry>> stored;
    ASSERT_EQ(CheckJxk(file, page, &stored), "");
    std::multiset<std::pair<std::string, std::uint32_t>> want, got;
    for (const auto &[rec, n] : number) {
        const Bytes k = NumberKey(n);
        want.emplace(std::string(k.begin(), k.end()), rec);
    }
    for (const cidxtest::Entry &e : stored["BYNUM"]) got.emplace(e.key, e.recno);
    EXPECT_EQ(got, want);
    EXPECT_EQ(Status(c, RequestHeader(3, h), {}), 0u);
}

} // namespace
