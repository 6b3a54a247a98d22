// The table open, create, close, header and count requests, called as the
// workers call them: a connection record with its data buffer, a request
// header, and the reply written over both.
#include <gtest/gtest.h>

#include "index/index_tables.h"
#include "runtime/config.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "installer/collation_blocks.h"
#include "platform/byteorder.h"
#include "platform/clock.h"
#include "runtime/crypt.h"
#include "runtime/server_tables.h"
#include "table/charset.h"
#include "table/dbf_format.h"
#include "table/jxb_format.h"
#include "table/memo_create.h"
#include "table/table_requests.h"
#include "table/work_area.h"
#include "table_test_util.h"

// Requests are written as designated initializers naming only the fields a
// case changes; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using tabletest::TempDir;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The class matters as much as the code: 7008 is expected under class 1001 for a table, 1002 for a
// memo file found missing at open and 1005 for a memo file that cannot be replaced.
constexpr INTERNAL_ERROR E9000(std::uint32_t c) { return ErrMake(9000, c); }
constexpr INTERNAL_ERROR E1001(std::uint32_t c) { return ErrMake(1001, c); }
constexpr INTERNAL_ERROR E1012(std::uint32_t c) { return ErrMake(1012, c); }

// Holds copies, because the next request on the same connection overwrites both header and buffer.
// The status starts at a value that is not 0, so an Answer nobody filled cannot pass for success.
struct Answer {
    INTERNAL_ERROR status = 0xFFFFFFFF;
    Bytes header;   // reply header as long as the handler said
    Bytes data;
};

using tabletest::JxbField;
using tabletest::JxbImage;

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value;
// after a failed build the test goes on with whatever image was left.
Bytes DbfImage(std::uint8_t version, const std::vector<DBF_FIELD_SPEC> &fields)
{
    // Year since 1900, month and day, which land in header bytes 1 to 3. The date must be valid,
    // since the broken-table cases spoil it by patching byte 2 (month) or byte 3 (day).
    const std::uint8_t date[3] = {124, 5, 6};
    Bytes img;
    EXPECT_EQ(DbfBuildHeaderImage(version, fields, date, img), 0u);
    return img;
}

// Stands in for the server around the request handlers. SetUp points the global user table at four
// local records, the request builders lay out header and data by hand, and Call runs a handler
// directly and copies its reply. Tests may leave tables open, because TearDown closes whatever is
// still in a handle array.
class TableRequests : public ::testing::Test {
protected:
    // Call copies the request data without comparing it with this size, so path, password and
    // image together must stay below it.
    static constexpr std::uint32_t kBuffer = 65536;

    void SetUp() override
    {
        // The tables are kept small: the reservation test opens one table until no work area is
        // left and expects that to happen before 64 opens.
        ASSERT_EQ(TblAllocateServerTables(8, 6, 32, false), 0u);
        // The globals are saved before they are replaced, so that TearDown can hand the next test
        // the table it had.
        savedUsers_ = gpstUserTable;
        savedCount_ = gulUserTableEntries;
        // Connections are indexes into this vector, and the tests use 1 to 3. It must not be
        // resized after this, because the global table pointer refers to its storage.
        users_.assign(4, USER_ENTRY{});
        buffers_.assign(users_.size(), Bytes(kBuffer));
        for (std::size_t i = 0; i < users_.size(); ++i) {
            USER_ENTRY &u = users_[i];
            // Zeroed, because an entry of 0 means that the handle is free; any other value is a
            // work area number. TearDown releases the array with free.
            u.pulHandleArray = static_cast<std::uint32_t *>(std::calloc(USER_HANDLE_CAPACITY_START, 4));
            u.usHandleCapacity = USER_HANDLE_CAPACITY_START;
            u.usHandleCount = USER_HANDLE_COUNT_START;
            u.usNextHandle = USER_NEXT_HANDLE_START;
            // 1 means that handles 1 to 255 are still reserved for the client to choose. The first
            // handle the server picks itself turns this to 0.
            u.ucHandleFlag = 1;
            // High enough for every table kind used here; the test of two-letter extensions lowers
            // it to 10 to see such an open refused.
            u.usClientProtocol = 20;
            u.pucDataBuffer = buffers_[i].data();
            u.pucDefaultBuffer = buffers_[i].data();
            u.ulDataBufferSize = kBuffer;
        }
        gpstUserTable = users_.data();
        gulUserTableEntries = std::uint32_t(users_.size());
    }
    void TearDown() override
    {
        // Work areas are closed while the file, work area and user tables still exist, since
        // closing reaches through them. Freeing the server tables first would leave these calls
        // with nothing to work on.
        for (std::uint32_t c = 1; c < users_.size(); ++c)
            for (std::uint32_t h = 1; h < users_[c].usHandleCapacity; ++h)
                if (users_[c].pulHandleArray[h]) TblCloseWorkArea(users_[c].pulHandleArray[h]);
        TblFreeServerTables();
        for (USER_ENTRY &u : users_) std::free(u.pulHandleArray);
        // The vectors outlive this method but not the fixture, so the globals must stop pointing
        // into them here.
        gpstUserTable = savedUsers_;
        gulUserTableEntries = savedCount_;
    }

    // Plays the worker's part for one request: it places header and data in the connection's
    // record, runs the handler on the calling thread, then reads the reply from the same two
    // places. The lengths the handler leaves in the record decide how much is copied back.
    Answer Call(void (*handler)(std::uint32_t, REQUEST_HEADER *), std::uint32_t conn, const Bytes &header,
                const Bytes &data)
    {
        USER_ENTRY &u = users_[conn];
        std::memset(&u.stRequestHeader, 0, sizeof u.stRequestHeader);
        // A header longer than the record's field is cut; a shorter one is followed by the zeros
        // written just before.
        std::memcpy(u.stRequestHeader.aucBytes, header.data(), std::min<std::size_t>(header.size(), REQUEST_HEADER_SIZE));
        // An empty vector may give a null pointer, which memcpy must not be passed even for a
        // length of 0.
        if (!data.empty()) std::memcpy(u.pucDataBuffer, data.data(), data.size());
        u.ulDataLength = std::uint32_t(data.size());
        // Cleared so that the length of an earlier reply cannot be taken for this one's.
        u.usReplyHeaderLength = 0;
        handler(conn, &u.stRequestHeader);
        Answer a;
        // Each reply starts with the four-byte status, written over the request code and handle
        // that stood there.
        a.status = plat::GetU32(u.stRequestHeader.aucBytes);
        a.header.assign(u.stRequestHeader.aucBytes, u.stRequestHeader.aucBytes + u.usReplyHeaderLength);
        a.data.assign(u.pucDataBuffer, u.pucDataBuffer + u.ulDataLength);
        return a;
    }

    // Request 87 for a path.
    struct OpenArgs {
        // With request 87, 0 lets the server choose the handle and any value up to 255 is the
        // client's own choice. The older codes need a handle here.
        std::uint16_t handle = 0;
        // 1 opens shared and 0 exclusively; other values are refused with 9016.
        std::uint16_t shared = 1;
        std::uint16_t readOnly = 0;
        // Locking mode. Connections that share a table must all use the same one; the tests open
        // DBF tables with 2 and JXB tables with 1 unless the mode is what they test.
        std::uint8_t mode = 2;
        std::uint8_t ansi = 0;
        std::uint8_t structural = 0;
        // 1 is a DBF table and 2 a JXB table, while 0 asks for a dictionary table and fails on a
        // connection without a dictionary.
        std::uint8_t kind = 1;
        std::uint32_t statement = 0;
        std::uint8_t lockSharing = 0;
        std::uint8_t options = 0;
        // When empty, no password string is sent at all, rather than an empty one.
        std::string password;
        // 87 is the current open. 58, 72 and 75 select the older forms, which check the fields
        // differently and send shorter replies.
        std::uint8_t code = 87;
    };
    // Packs the arguments into the 18-byte open header. Several 16-bit fields start at odd
    // offsets, so they are written with PutU16 byte by byte rather than through a struct.
    Answer Open(std::uint32_t conn, const std::string &path, const OpenArgs &o)
    {
        Bytes h(18, 0);
        h[0] = o.code;
        plat::PutU16(&h[1], o.handle);
        plat::PutU16(&h[3], o.shared);
        plat::PutU16(&h[5], o.readOnly);
        h[7] = o.mode;
        h[8] = 0x5A;
        h[9] = o.ansi;
        h[10] = o.structural;
        h[11] = o.kind;
        plat::PutU32(&h[12], o.statement);
        h[16] = o.lockSharing;
        h[17] = o.options;
        // The alias has a fixed field of 11 bytes, here five letters and six zeros, so the path
        // starts at data byte 11.
        Bytes d(11, 0);
        std::memcpy(d.data(), "ALIAS", 5);
        d.insert(d.end(), path.begin(), path.end());
        d.push_back(0);
        // The password, if there is one, is a second NUL-terminated string directly behind the
        // path's NUL.
        if (!o.password.empty()) {
            d.insert(d.end(), o.password.begin(), o.password.end());
            d.push_back(0);
        }
        return Call(RddOpenTable, conn, h, d);
    }
    // Sends the path, its NUL and then the header image as one block of data; the request header
    // tells where the image starts and how long it is.
    Answer Create(std::uint32_t conn, const std::string &path, const Bytes &image, std::uint8_t kind,
                  std::uint8_t mode = 2, std::uint32_t blockSize = 64, std::uint16_t handle = 0)
    {
        Bytes h(18, 0);
        h[0] = 74;
        plat::PutU16(&h[1], handle);
        plat::PutU32(&h[3], blockSize);
        Bytes d(path.begin(), path.end());
        d.push_back(0);
        plat::PutU16(&h[7], std::uint16_t(image.size()));
        // Must be taken before the image is appended, because at this point the size of the data
        // is the offset of the image. A path of 8 characters gives 9, counting its NUL.
        plat::PutU16(&h[9], std::uint16_t(d.size()));
        h[11] = mode;
        h[13] = kind;
        d.insert(d.end(), image.begin(), image.end());
        return Call(RddCreateTable, conn, h, d);
    }
    // withDescriptors is 0 for the header alone and 1 for the header with its field list; the
    // tests also send 2 to see it refused.
    Answer Header(std::uint32_t conn, std::uint16_t handle, std::uint8_t withDescriptors)
    {
        Bytes h(18, 0);
        h[0] = 6;
        plat::PutU16(&h[1], handle);
        h[3] = withDescriptors;
        return Call(RddReadDBFHeader, conn, h, {});
    }
    Answer Close(std::uint32_t conn, std::uint16_t handle)
    {
        Bytes h(18, 0);
        h[0] = 3;
        plat::PutU16(&h[1], handle);
        return Call(RddCloseTable, conn, h, {});
    }
    Answer Count(std::uint32_t conn, std::uint16_t handle)
    {
        Bytes h(18, 0);
        h[0] = 81;
        plat::PutU16(&h[1], handle);
        return Call(RddReadRecordCount, conn, h, {});
    }
    // Reads the handle from the 16-byte reply of request 87, where it stands at byte 14. Shorter
    // replies, such as a refusal, give 0, which is no valid handle. A create reply carries its
    // handle at byte 4 instead, so it cannot be read with this.
    static std::uint16_t HandleOf(const Answer &a) { return a.header.size() >= 16 ? plat::GetU16(&a.header[14]) : 0; }
    // Adds up the uses of every open-table entry with this name, starting at 1 because entry 0 is
    // not used for a table. Names are compared exactly, so the path must be spelled as the server
    // stored it.
    std::uint32_t UseCountOf(const std::string &path)
    {
        std::uint32_t n = 0;
        for (std::uint32_t i = 1; i < gulFileTableSize; ++i)
            if (gpstFileTable[i].usUseCount && path == gpstFileTable[i].acTableName) n += gpstFileTable[i].usUseCount;
        return n;
    }

    TempDir dir_;
    std::vector<USER_ENTRY> users_;
    std::vector<Bytes> buffers_;
    USER_ENTRY *savedUsers_ = nullptr;
    std::uint32_t savedCount_ = 0;
};

// One field of each of five types. The memo field makes the create write a .dbt file too, and five
// descriptors plus the header make 6 blocks of 32 bytes in the replies.
const std::vector<DBF_FIELD_SPEC> kDbfFields = {
    {"NAME", 'C', 20, 0}, {"AMT", 'N', 10, 2}, {"DT", 'D', 8, 0}, {"OK", 'L', 1, 0}, {"NOTE", 'M', 10, 0}};

} // namespace

// Follows one table through its whole life: create, close, two shared opens, header and count
// reads, and the two closes, with the use count checked after each change. In the end other DBF
// readers must agree on the fields.
TEST_F(TableRequests, CreatedDbfOpensSharedFromTwoConnectionsAndReadsBack)
{
    const std::string path = dir_.File("made.dbf");
    const Bytes image = DbfImage(DBF_VERSION_DBT, kDbfFields);
    Answer c = Create(1, path, image, 1);
    ASSERT_EQ(c.status, 0u);
    // Four bytes of status and two of handle.
    ASSERT_EQ(c.header.size(), 6u);
    const std::uint16_t created = plat::GetU16(&c.header[4]);
    EXPECT_EQ(created, 1) << "the first new handle of a connection that reserves 1..255";
    EXPECT_EQ(users_[1].ucHandleFlag, 0);
    // The memo file came with it, and the created table is held exclusively.
    EXPECT_EQ(tabletest::ReadBytes(dir_.File("made.dbt")).size(), 512u);
    // The second connection asks for a shared open, which is still refused while the creator has
    // the table.
    EXPECT_EQ(Open(2, path, {}).status, E1001(7008));
    ASSERT_EQ(Close(1, created).status, 0u);
    EXPECT_EQ(UseCountOf(path), 0u);

    Answer a = Open(1, path, {});
    Answer b = Open(2, path, {});
    ASSERT_EQ(a.status, 0u);
    ASSERT_EQ(b.status, 0u);
    EXPECT_EQ(a.header.size(), 16u);
    EXPECT_EQ(UseCountOf(path), 2u) << "one open table for both connections";
    // Reply data: header with descriptors, then the closing NUL.
    ASSERT_EQ(a.data.size(), 32u * 6 + 1);
    // Only the 160 bytes of descriptors are compared; the first 32 bytes hold fields such as the
    // record count, which belong to the live table.
    EXPECT_EQ(0, std::memcmp(a.data.data() + 32, image.data() + 32, 32 * 5));
    EXPECT_EQ(a.data.back(), 0);

    const std::uint16_t ha = HandleOf(a);
    Answer h0 = Header(1, ha, 0);
    ASSERT_EQ(h0.status, 0u);
    ASSERT_EQ(h0.data.size(), 32u);
    EXPECT_EQ(h0.data[0], DBF_VERSION_DBT);
    // Bytes 8 and 9 hold the header length. The image is nothing but a header, so its size must be
    // the same number.
    EXPECT_EQ(plat::GetU16(&h0.data[8]), image.size());
    Answer h1 = Header(1, ha, 1);
    ASSERT_EQ(h1.data.size(), 32u * 6);
    EXPECT_EQ(0, std::memcmp(h1.data.data() + 32, image.data() + 32, 32 * 5));
    EXPECT_EQ(Header(1, ha, 2).status, E9000(9016));
    Answer n = Count(2, HandleOf(b));
    ASSERT_EQ(n.status, 0u);
    ASSERT_EQ(n.header.size(), 12u);
    EXPECT_EQ(plat::GetU32(&n.header[4]), 0u);

    EXPECT_EQ(Close(1, ha).status, 0u);
    // The first close gives up one use and leaves the table open for the other connection.
    EXPECT_EQ(UseCountOf(path), 1u);
    EXPECT_EQ(Header(1, ha, 0).status, E9000(9005)) << "the closed handle names nothing";
    EXPECT_EQ(Close(2, HandleOf(b)).status, 0u);
    EXPECT_EQ(UseCountOf(path), 0u);

    // Other programs read the table with the same fields.
    const std::string out = tabletest::RunPython(dir_.Path(),
        "import dbfread, dbf\n"
        "t = dbfread.DBF('made.dbf')\n"
        "print(' '.join('%s:%s:%d:%d' % (f.name, f.type, f.length, f.decimal_count) for f in t.fields))\n"
        "print(len(list(t)))\n"
        "u = dbf.Table('made.dbf'); u.open()\n"
        "print(' '.join(u.field_names).upper())\n"
        "print(len(u)); u.close()\n");
    // Two lines from each library: the field list, then the record count of 0.
    EXPECT_EQ(out, "NAME:C:20:0 AMT:N:10:2 DT:D:8:0 OK:L:1:0 NOTE:M:10:0\n0\nNAME AMT DT OK NOTE\n0\n");
}

// Here the create sends a packed field list, which the server turns into its own columns; reading
// the header must turn them back into the same bytes.
TEST_F(TableRequests, CreatedJxbGivesItsFieldListBack)
{
    const std::string path = dir_.File("made.jxb");
    const std::vector<JxbField> fields = {
        {JXB_CHARACTER, 12, 0, "Customer"}, {JXB_INTEGER, 4, 0, "Qty"}, {JXB_DOUBLE, 8, 3, "Price"},
        {JXB_MEMO, 9, 0, "Notes"}, {JXB_AUTOINC, 4, 0, "Id"}};
    // The flags have to agree with the fields: there is a memo column and an auto-increment
    // column, so both are set.
    const Bytes image = JxbImage(fields, JXB_FLAG_MEMO | JXB_FLAG_AUTOINC);
    Answer c = Create(1, path, image, 2, 1, 8);
    ASSERT_EQ(c.status, 0u);
    const std::uint16_t handle = plat::GetU16(&c.header[4]);
    EXPECT_EQ(tabletest::ReadBytes(dir_.File("made.jxv")).size(), MEMO_JXV_HEADER_SIZE);
    Answer h = Header(1, handle, 1);
    ASSERT_EQ(h.status, 0u);
    // The header as written, then the packed list as sent (same entries, F = 9).
    ASSERT_EQ(h.data.size(), image.size());
    EXPECT_EQ(0, std::memcmp(h.data.data(), image.data(), JXB_HEADER_SIZE));
    EXPECT_EQ(Bytes(h.data.begin() + JXB_HEADER_SIZE, h.data.end()), Bytes(image.begin() + JXB_HEADER_SIZE, image.end()));
    EXPECT_EQ(Header(1, handle, 0).data.size(), JXB_HEADER_SIZE);
    // Columns carry the server's names and running offsets.
    const OPEN_TABLE &t = gpstFileTable[gpstWorkAreaTable[users_[1].pulHandleArray[handle]].ulOpenTable];
    ASSERT_EQ(t.usNumFields, 5);
    EXPECT_STREQ(t.pstColumns[2].acName, "F3");
    // The first column starts at byte 5 of the record, and each later one starts where the one
    // before it ends.
    EXPECT_EQ(t.pstColumns[0].usOffset, 5);
    EXPECT_EQ(t.pstColumns[2].usDecimals, 3);
    // The lengths of the four columns before Id are added to the starting 5, which gives 38.
    EXPECT_EQ(t.ulAutoIncOffset, 5u + 12 + 4 + 8 + 9);
    EXPECT_EQ(t.ulMemoBlockSize, 8u);
    ASSERT_EQ(Close(1, handle).status, 0u);

    // Shared from two connections, JXB work areas are ANSI whatever the request says.
    Answer a = Open(1, path, {.mode = 1, .kind = 2});
    Answer b = Open(2, path, {.mode = 1, .kind = 2});
    ASSERT_EQ(a.status, 0u);
    ASSERT_EQ(b.status, 0u);
    EXPECT_EQ(UseCountOf(path), 2u);
    EXPECT_EQ(gpstWorkAreaTable[users_[2].pulHandleArray[HandleOf(b)]].ucAnsi, 1);
    EXPECT_EQ(a.data.size(), image.size() + 1);
    // A DBF open of the open JXB table is refused.
    EXPECT_EQ(Open(3, path, {.mode = 1, .kind = 1}).status, E1001(7016));
}

// Goes through the refusals of open, the different rules of the older open codes, and the refusals
// of create. The valid table on disk makes sure that the request field, not the file, causes most
// of the errors.
TEST_F(TableRequests, RequestFieldsAreCheckedBeforeAnythingOpens)
{
    const std::string path = dir_.File("t.dbf");
    tabletest::WriteBytes(path, DbfImage(DBF_VERSION_PLAIN, {{"A", 'C', 5, 0}}));
    // The slash and 259 more characters make 260.
    const std::string longPath = "/" + std::string(259, 'x');
    struct Case {
        const char *what;
        OpenArgs args;
        std::string path;
        INTERNAL_ERROR expected;
    } cases[] = {
        {"locking mode 5 in the current open", {.mode = 5}, path, E9000(9031)},
        {"locking mode 0", {.mode = 0}, path, E9000(9031)},
        {"shared 2", {.shared = 2}, path, E9000(9016)},
        {"read-only 2", {.readOnly = 2}, path, E9000(9016)},
        {"empty path", {}, "", E9000(9017)},
        {"path of 260 characters", {}, longPath, E9000(9017)},
        {"handle above 255", {.handle = 256}, path, E9000(9012)},
        {"dictionary table without a dictionary", {.kind = 0}, path, E9000(9087)},
        {"unknown kind", {.kind = 9}, path, E9000(9087)},
        {"statement result without a statement", {.statement = 3}, path, E9000(9088)},
        {"temporary table that does not exist", {.options = 1}, path, ErrServer(7112)},
        {"missing file", {}, dir_.File("none.dbf"), E1001(7041)},
    };
    // All cases run on connection 1, so a handle or work area lost by any one of them shows in the
    // checks after the loop.
    for (const Case &c : cases) {
        Answer a = Open(1, c.path, c.args);
        EXPECT_EQ(a.status, c.expected) << c.what;
        // A refusal answers the status and nothing else, unlike the 16 bytes of a successful open.
        EXPECT_EQ(a.header.size(), 4u) << c.what;
        EXPECT_TRUE(a.data.empty()) << c.what;
    }
    // Two-letter extensions need a current client.
    users_[2].usClientProtocol = 10;
    EXPECT_EQ(Open(2, path, {.mode = 1, .kind = 3}).status, E9000(9087));
    // None of these left a work area, a handle or a table use behind.
    EXPECT_EQ(gstWorkAreaCounters.ulInUse, 0u);
    EXPECT_EQ(UseCountOf(path), 0u);
    EXPECT_EQ(users_[1].ucHandleFlag, 1);
    // A failed open must not end the reservation, even if it asked the server to choose the
    // handle.
    EXPECT_EQ(users_[1].usHandleCount, USER_HANDLE_COUNT_START);
    for (std::uint32_t h = 1; h < users_[1].usHandleCapacity; ++h) ASSERT_EQ(users_[1].pulHandleArray[h], 0u);

    // The older open takes locking mode 5 and needs its handle.
    Answer old = Open(1, path, {.handle = 7, .mode = 5, .code = 72});
    ASSERT_EQ(old.status, 0u);
    ASSERT_EQ(old.header.size(), 8u);
    EXPECT_EQ(plat::GetU16(&old.header[6]), 0xFFFF) << "no structural index";
    EXPECT_EQ(old.data.size(), 32u) << "the raw header only";
    EXPECT_EQ(users_[1].ucHandleFlag, 1) << "a handle the client chose keeps the reservation";
    // With the older codes 0 is not a request for a new handle but a bad handle.
    EXPECT_EQ(Open(1, path, {.handle = 0, .code = 58}).status, E9000(9012));
    // Has to use mode 5 as well, because handle 7 holds the same table in that mode.
    Answer older = Open(1, path, {.handle = 9, .mode = 5, .code = 58});
    EXPECT_EQ(older.status, 0u);
    EXPECT_EQ(older.header.size(), 4u) << "codes below 59 answer the status only";
    EXPECT_EQ(Close(1, 9).status, 0u);
    EXPECT_EQ(Open(1, path, {.handle = 8, .kind = 2, .code = 75}).status, ErrServer(7069));
    EXPECT_EQ(Close(1, 7).status, 0u);
    // The entry was cleared by the first close, so a second one finds no work area (9005); handle
    // 0 is refused as a value (9012).
    EXPECT_EQ(Close(1, 7).status, E9000(9005));
    EXPECT_EQ(Close(1, 0).status, E9000(9012));

    // Create: block size, locking mode, kind, and an image outside the data.
    const Bytes img = DbfImage(DBF_VERSION_PLAIN, {{"A", 'C', 5, 0}});
    const std::string made = dir_.File("made.dbf");
    EXPECT_EQ(Create(1, made, img, 1, 2, 0).status, E9000(9052));
    EXPECT_EQ(Create(1, made, img, 1, 2, 2000).status, E9000(9052));
    EXPECT_EQ(Create(1, made, img, 1, 6).status, E9000(9031));
    EXPECT_EQ(Create(1, made, img, 4).status, E9000(9087));
    // 20 bytes are fewer than the 32 of the fixed DBF header.
    EXPECT_EQ(Create(1, made, Bytes(img.begin(), img.begin() + 20), 1).status, E9000(9084));
    EXPECT_EQ(tabletest::ReadBytes(made).size(), 0u) << "no file for a refused create";
}

// An open is granted only if it fits the uses already there: neither side may be exclusive, and
// the locking modes must be equal.
TEST_F(TableRequests, SharingRulesBetweenConnections)
{
    const std::string path = dir_.File("s.dbf");
    tabletest::WriteBytes(path, DbfImage(DBF_VERSION_PLAIN, {{"A", 'C', 5, 0}}));
    Answer ex = Open(1, path, {.shared = 0});
    ASSERT_EQ(ex.status, 0u);
    EXPECT_EQ(Open(2, path, {}).status, E1001(7008)) << "an exclusive open keeps others out";
    // The lock-sharing byte does not let a client into a table held exclusively.
    EXPECT_EQ(Open(2, path, {.lockSharing = 2}).status, E1001(7008));
    ASSERT_EQ(Close(1, HandleOf(ex)).status, 0u);

    Answer a = Open(1, path, {.mode = 1});
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(Open(2, path, {.mode = 2}).status, E1001(7028)) << "locking modes differ";
    // The same rule from the other side: an exclusive request fails because a shared use exists.
    EXPECT_EQ(Open(2, path, {.shared = 0, .mode = 1}).status, E1001(7008));
    EXPECT_EQ(Open(2, path, {.mode = 1}).status, 0u);
    EXPECT_EQ(UseCountOf(path), 2u);
}

// While handles 1..255 are reserved, the ones a client chooses are counted
// in advance; when the first new handle ends the reservation, those still
// open must be counted one by one, since each closing now counts down. The
// count stays one above the open handles through every close, and a new
// handle that fails after ending the reservation puts it back as it was.
TEST_F(TableRequests, EndingTheReservationCountsTheHandlesTheClientChose)
{
    const std::string path = dir_.File("c.dbf");
    tabletest::WriteBytes(path, DbfImage(DBF_VERSION_PLAIN, {{"A", 'C', 5, 0}}));
    USER_ENTRY &u = users_[1];
    std::vector<std::uint16_t> open;
    // Every work area taken through handles the client chose.
    for (std::uint16_t h = 5;; ++h) {
        Answer a = Open(1, path, {.handle = h});
        if (a.status != 0) {
            EXPECT_EQ(a.status, ErrServer(7004));
            break;
        }
        open.push_back(h);
        // Ends the loop if the work areas never run out.
        ASSERT_LT(open.size(), 64u);
    }
    ASSERT_GE(open.size(), 3u);
    EXPECT_EQ(u.ucHandleFlag, 1);
    EXPECT_EQ(u.usHandleCount, USER_HANDLE_COUNT_START) << "reserved handles are counted in advance";

    // A new handle with no work area left: the reservation is kept.
    EXPECT_EQ(Open(1, path, {}).status, ErrServer(7004));
    EXPECT_EQ(u.ucHandleFlag, 1);
    EXPECT_EQ(u.usHandleCount, USER_HANDLE_COUNT_START);
    EXPECT_EQ(u.pulHandleArray[1], 0u);

    // Frees one work area, so that the next open can succeed.
    ASSERT_EQ(Close(1, open.back()).status, 0u);
    open.pop_back();
    Answer n = Open(1, path, {});
    ASSERT_EQ(n.status, 0u);
    ASSERT_EQ(HandleOf(n), 1);
    open.push_back(1);
    EXPECT_EQ(u.ucHandleFlag, 0);
    // With handles 5 to 8 still open, the new handle 1 makes five open handles and a count of 6.
    // Without counting in the chosen ones, the closes below would take the count down too far.
    EXPECT_EQ(u.usHandleCount, open.size() + 1) << "chosen handles still open are counted in";

    while (!open.empty()) {
        ASSERT_EQ(Close(1, open.back()).status, 0u);
        open.pop_back();
        EXPECT_EQ(u.usHandleCount, open.size() + 1);
    }
}

// A create may replace a file only when nobody has it open, whether through this server or outside
// it. Each refusal is followed by a comparison of the whole file.
TEST_F(TableRequests, CreateOverAnOpenTableIsRefusedAndTheTableStaysWhole)
{
    const std::string path = dir_.File("live.dbf");
    Bytes image = DbfImage(DBF_VERSION_PLAIN, {{"A", 'C', 5, 0}});
    Bytes file = image;
    // Sets the record count, stored at byte 4, to match the two rows added below.
    plat::PutU32(&file[4], 2);
    const char rows[] = " aaaaa bbbbb";
    // Two records of 6 bytes, each a blank deletion mark and five characters. Stopping at 12
    // leaves out the NUL of the string literal.
    file.insert(file.end(), rows, rows + 12);
    file.push_back(DBF_EOF_MARK);
    tabletest::WriteBytes(path, file);

    Answer a = Open(1, path, {});
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(Create(2, path, image, 1).status, ErrServer(7040));
    EXPECT_EQ(tabletest::ReadBytes(path), file);
    ASSERT_EQ(Close(1, HandleOf(a)).status, 0u);

    // Held by another open file description (as another program holds it).
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // flock belongs to the open file description, so this lock conflicts with the server's own
    // open even inside one process. A shared lock is already enough to stop the create.
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    EXPECT_EQ(Create(2, path, image, 1).status, ErrServer(7040));
    EXPECT_EQ(tabletest::ReadBytes(path), file);
    ::close(fd);
    // Not open anywhere: the create replaces it.
    EXPECT_EQ(Create(2, path, image, 1).status, 0u);
    // The new file is the header image alone; the two records are gone.
    EXPECT_EQ(tabletest::ReadBytes(path).size(), image.size());
}

TEST_F(TableRequests, TableHeldExclusivelyElsewhereFailsAfterTheRetries)
{
    const std::string path = dir_.File("held.dbf");
    tabletest::WriteBytes(path, DbfImage(DBF_VERSION_PLAIN, {{"A", 'C', 5, 0}}));
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Keeps the server from getting its lock until the descriptor is closed, so every retry fails.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const std::uint64_t start = plat::GetTickCount64();
    EXPECT_EQ(Open(1, path, {}).status, E1001(7008));
    // A lower bound in milliseconds: an open that gave up at the first failure would return much
    // sooner.
    EXPECT_GE(plat::GetTickCount64() - start, 400u) << "the open waited for the file to come free";
    EXPECT_EQ(UseCountOf(path), 0u);
    ::close(fd);
    EXPECT_EQ(Open(1, path, {}).status, 0u);
}

// Broken tables are refused with the error of what is wrong, and nothing of
// them stays open.
TEST_F(TableRequests, BrokenTablesAreRefusedWithTheirError)
{
    // A sound table without records: a header for two fields and the end mark. Its records would
    // be 17 bytes long, the deletion mark plus 10 and 6, and the size cases below depend on that.
    const Bytes good = [] {
        Bytes b = DbfImage(DBF_VERSION_PLAIN, {{"NAME", 'C', 10, 0}, {"AMT", 'N', 6, 2}});
        b.push_back(DBF_EOF_MARK);
        return b;
    }();
    // Changes one byte of a copy, so each case has a single defect. Descriptors start at byte 32
    // and are 32 bytes each: 32 + 11 is the type of NAME and 64 + 16 the length of AMT.
    auto patched = [&](std::size_t offset, std::uint8_t value) {
        Bytes b = good;
        b[offset] = value;
        return b;
    };
    const Bytes memoTable = [] {
        Bytes b = DbfImage(DBF_VERSION_DBT, {{"NAME", 'C', 10, 0}, {"NOTE", 'M', 10, 0}});
        b.push_back(DBF_EOF_MARK);
        return b;
    }();
    const Bytes fptTable = [] {
        Bytes b = DbfImage(DBF_VERSION_FPT, {{"NOTE", 'M', 10, 0}});
        b.push_back(DBF_EOF_MARK);
        return b;
    }();
    // A JXB file: header and one plain descriptor.
    auto jxbFile = [](std::uint32_t flags, std::uint32_t level, std::uint32_t offset) {
        Bytes b = JxbImage({{JXB_CHARACTER, 10, 0, "a"}}, flags);
        plat::PutU32(&b[JXB_OFS_LEVEL], level);
        // JxbImage ends with the packed list used in requests. A file on disk has fixed-size
        // descriptors instead, so the list is cut off and one descriptor appended.
        b.resize(JXB_HEADER_SIZE);
        Bytes d(JXB_DESCRIPTOR_SIZE, 0);
        d[0] = 'a';
        plat::PutU16(&d[JXB_DESC_TYPE], JXB_CHARACTER);
        // 5 is the right offset for a first field; passing 6 leaves the gap that one of the cases
        // needs.
        plat::PutU32(&d[JXB_DESC_OFFSET], offset);
        plat::PutU32(&d[JXB_DESC_LENGTH], 10);
        b.insert(b.end(), d.begin(), d.end());
        return b;
    };
    // kind is both the kind asked for and the choice of file extension and locking mode; the table
    // bytes may deliberately be of the other kind.
    struct Case {
        const char *what;
        Bytes table;
        const char *memoExt;   // companion written beside it, or null
        Bytes memo;
        std::uint8_t kind;
        INTERNAL_ERROR expected;
    } cases[] = {
        {"unknown version", patched(0, 0x8B), nullptr, {}, 1, E1012(7014)},
        {"obsolete encipherment", patched(0, 0x06), nullptr, {}, 1, ErrServer(7066)},
        {"unknown encryption version", patched(12, 5), nullptr, {}, 1, ErrServer(7061)},
        {"month 13", patched(2, 13), nullptr, {}, 1, E1012(7016)},
        {"day 0", patched(3, 0), nullptr, {}, 1, E1012(7016)},
        {"header length of 64", [&] { Bytes b = good; plat::PutU16(&b[8], 64); return b; }(), nullptr, {}, 1, E1012(7016)},
        {"record length mismatch", [&] { Bytes b = good; plat::PutU16(&b[10], 30); return b; }(), nullptr, {}, 1, E1012(7016)},
        {"unknown field type", patched(32 + 11, 'X'), nullptr, {}, 1, E1012(7016)},
        {"field name starting with a digit", patched(32, '1'), nullptr, {}, 1, E1012(7016)},
        {"numeric field too short for its decimals", patched(64 + 16, 3), nullptr, {}, 1, E1012(7016)},
        {"file size no record count explains", [&] { Bytes b = good; b.insert(b.end(), 5, 'x'); return b; }(), nullptr, {}, 1, E1012(7016)},
        {"memo file missing", memoTable, nullptr, {}, 1, ErrMake(1002, 7008)},
        {"FPT memo without a block size", fptTable, ".fpt", Bytes(512, 0), 1, ErrServer(7072)},
        {"DBF opened as JXB", good, nullptr, {}, 2, E1012(7016)},
        {"JXB opened as DBF", jxbFile(0, 1, 5), nullptr, {}, 1, E1012(7014)},
        {"JXB level 3", jxbFile(0, 3, 5), nullptr, {}, 2, E1012(7116)},
        {"JXB descriptor offset with a gap", jxbFile(0, 1, 6), nullptr, {}, 2, E1012(7016)},
        {"JXB memo flag without a memo file", jxbFile(JXB_FLAG_MEMO, 1, 5), nullptr, {}, 2, ErrMake(1002, 7008)},
        {"JXB enciphered descriptors without a password", jxbFile(JXB_FLAG_DESCRIPTORS_CRYPT, 1, 5), nullptr, {}, 2, ErrServer(7060)},
        {"empty file", Bytes{}, nullptr, {}, 1, E1012(7016)},
        // A wrong count that the size would explain is repaired only once every
        // check has passed: these must not get the repair written.
        {"record length mismatch with a wrong count",
         [&] { Bytes b = good; plat::PutU16(&b[10], 30); plat::PutU32(&b[4], 7); return b; }(), nullptr, {}, 1, E1012(7016)},
        {"memo file missing with a wrong count", [&] { Bytes b = memoTable; plat::PutU32(&b[4], 5); return b; }(), nullptr,
         {}, 1, ErrMake(1002, 7008)},
        {"JXB memo file missing with a wrong count",
         [&] { Bytes b = jxbFile(JXB_FLAG_MEMO, 1, 5); plat::PutU32(&b[JXB_OFS_RECORD_COUNT], 3); return b; }(), nullptr,
         {}, 2, ErrMake(1002, 7008)},
    };
    int n = 0;
    for (const Case &c : cases) {
        // Each case gets its own base name, so that a memo file written for one cannot be found as
        // the companion of another.
        const std::string base = "b" + std::to_string(n++);
        const std::string path = dir_.File(base + (c.kind == 1 ? ".dbf" : ".jxb"));
        tabletest::WriteBytes(path, c.table);
        if (c.memoExt) tabletest::WriteBytes(dir_.File(base + c.memoExt), c.memo);
        // Read before the open, so that the comparison below also catches a header that was
        // changed and then refused.
        const Bytes before = tabletest::ReadBytes(path);
        Answer a = Open(1, path, {.mode = std::uint8_t(c.kind == 1 ? 2 : 1), .kind = c.kind});
        EXPECT_EQ(a.status, c.expected) << c.what;
        EXPECT_EQ(UseCountOf(path), 0u) << c.what;
        EXPECT_EQ(tabletest::ReadBytes(path), before) << c.what << ": a refused table is not changed";
    }
    // Checked once after all cases, so a work area or table entry left behind by any of them is
    // seen here.
    EXPECT_EQ(gstWorkAreaCounters.ulInUse, 0u);
    EXPECT_EQ(gstTableCounters.ulInUse, 0u);

    // A count that the file size contradicts, but explains, is repaired.
    Bytes extra = good;
    // One 17-byte record placed before the end mark: a blank deletion mark, ten letters for NAME
    // and "  1.25" for AMT.
    extra.insert(extra.end() - 1, {' ', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', ' ', ' ', '1', '.', '2', '5'});
    const std::string path = dir_.File("repair.dbf");
    tabletest::WriteBytes(path, extra);   // one record, but a count of 0
    Answer a = Open(1, path, {});
    ASSERT_EQ(a.status, 0u);
    // The repaired count has to reach both the reply and the file.
    EXPECT_EQ(plat::GetU32(&a.data[4]), 1u);
    EXPECT_EQ(plat::GetU32(&tabletest::ReadBytes(path)[4]), 1u);
}

// The table, its memo file and its index are written in three different spellings, and the table
// is opened under a fourth and then under its real name.
TEST_F(TableRequests, MemoCompanionsAndStructuralIndexAreFoundWithoutRegardToCase)
{
    const std::string path = dir_.File("MIXED.DBF");
    Bytes t = DbfImage(DBF_VERSION_FPT, {{"NOTE", 'M', 10, 0}});
    t.push_back(DBF_EOF_MARK);
    tabletest::WriteBytes(path, t);
    ASSERT_EQ(FptCreateFile(dir_.File("mixed.fpt").c_str(), 64), 0u);
    tabletest::WriteBytes(dir_.File("Mixed.Cdx"), tabletest::ReadBytes(std::string(JEX_FIXTURES_DIR) + "/tcdx.cdx"));
    // The structural index opens into the index table (freed before the
    // server tables, whose close then finds no entry to release).
    struct IndexTable {
        // The initializer runs before the constructor body, so this holds the configured size
        // before it is set to 0. The destructor runs at the end of the test body, which is before
        // TearDown.
        std::uint32_t saved = gstConfigParams.ulIndexTableSize;
        IndexTable() { gstConfigParams.ulIndexTableSize = 0; IdxAllocateIndexTable(4); }
        ~IndexTable() { IdxFreeIndexTable(); gstConfigParams.ulIndexTableSize = saved; }
    } indexTable;
    // Reached through another spelling of the same file.
    Answer a = Open(1, dir_.File("mixed.dbf"), {.structural = 1});
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(a.header[9], 1) << "the structural CDX is opened with its tags";
    Answer b = Open(2, path, {});
    ASSERT_EQ(b.status, 0u);
    const OPEN_TABLE &ot = gpstFileTable[gpstWorkAreaTable[users_[1].pulHandleArray[HandleOf(a)]].ulOpenTable];
    // Both spellings must lead to one open-table entry; two entries would each show a use count of
    // 1.
    EXPECT_EQ(ot.usUseCount, 2);
    EXPECT_EQ(ot.ulMemoBlockSize, 64u);
    EXPECT_TRUE(ot.hMemoFile.IsOpen());
    // The stored name is the one found on disk, not one derived from the spelling in the request.
    EXPECT_STREQ(ot.pszMemoFileName, dir_.File("mixed.fpt").c_str());
}

// Builds an enciphered table by hand, as no request here creates one, then opens it with no
// password, a wrong one and the right one. The first two must give the same error.
TEST_F(TableRequests, EncipheredJxbOpensWithItsPassword)
{
    // A JXB whose descriptors are enciphered with the password "secret1".
    Bytes file = JxbImage({{JXB_CHARACTER, 10, 0, "a"}}, JXB_FLAG_RECORDS_CRYPT | JXB_FLAG_DESCRIPTORS_CRYPT);
    file.resize(JXB_HEADER_SIZE);
    plat::PutU32(&file[JXB_OFS_ENCRYPT_VERSION], 3);
    // Made from the same password as the descriptors below; if the two differed, the open with the
    // right password could not succeed.
    ASSERT_TRUE(CryptMakeTablePasswordBlock("secret1", &file[JXB_OFS_CHECK_BLOCK], true, false));
    Bytes d(JXB_DESCRIPTOR_SIZE, 0);
    d[0] = 'a';
    plat::PutU16(&d[JXB_DESC_TYPE], JXB_CHARACTER);
    plat::PutU32(&d[JXB_DESC_OFFSET], 5);
    plat::PutU32(&d[JXB_DESC_LENGTH], 10);
    RC4_STATE st;
    // 7 is the length of the password. The state is used again at the end to decipher the reply,
    // so it has to stay as it is set up here.
    CryptRc4Init("secret1", 7, &st);
    CryptEncryptBlock(69, d.data(), d.data(), &st, d.size());
    file.insert(file.end(), d.begin(), d.end());
    const std::string path = dir_.File("c.jxb");
    tabletest::WriteBytes(path, file);

    EXPECT_EQ(Open(1, path, {.mode = 1, .kind = 2}).status, ErrServer(7060));
    EXPECT_EQ(Open(1, path, {.mode = 1, .kind = 4, .password = "wrong"}).status, ErrServer(7060));
    Answer a = Open(1, path, {.mode = 1, .kind = 4, .password = "secret1"});
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(a.header[8], 1) << "encryption on for the work area";
    // The field list goes back enciphered as one run.
    ASSERT_EQ(a.data.size(), JXB_HEADER_SIZE + 1 + 9 + 2 + 1);
    // The closing NUL is not part of the enciphered run and has to be left out before deciphering.
    Bytes list(a.data.begin() + JXB_HEADER_SIZE, a.data.end() - 1);
    CryptDecryptBlock(69, list.data(), list.data(), &st, list.size());
    // The deciphered list starts with the entry size 9. The type follows at byte 1, the length at
    // byte 3 and the name at byte 10, right behind the entry.
    EXPECT_EQ(list[0], 9);
    EXPECT_EQ(plat::GetU16(&list[1]), JXB_CHARACTER);
    EXPECT_EQ(plat::GetU32(&list[3]), 10u);
    EXPECT_EQ(list[10], 'a');
}

TEST_F(TableRequests, CharacterTablesAndTheWorkAreasCharacterSet)
{
    // Request 95: the eight collation tables, or the two conversions.
    Bytes h(18, 0);
    h[0] = 95;
    plat::PutU16(&h[3], 1);
    Answer all = Call(RddGetCharTables, 1, h, {});
    ASSERT_EQ(all.status, 0u);
    // Eight tables of 256 bytes; with 0 in the same header field only two come back, 512 bytes.
    ASSERT_EQ(all.data.size(), 2048u);
    plat::PutU16(&h[3], 0);
    Answer conv = Call(RddGetCharTables, 1, h, {});
    ASSERT_EQ(conv.data.size(), 512u);
    // The ANSI to OEM conversion comes first and the reverse one follows at byte 256.
    for (int c = 0; c < 256; ++c) {
        ASSERT_EQ(conv.data[c], IntrnAnsiToOem(std::uint8_t(c)));
        ASSERT_EQ(conv.data[256 + c], IntrnOemToAnsi(std::uint8_t(c)));
    }
    h[0] = 78;
    // The header field still holds 0 here, yet request 78 answers all eight tables: it has no
    // choice between the two sets.
    EXPECT_EQ(Call(RddGetCharTables, 1, h, {}).data.size(), 2048u);

    // A reversed collation stamped into the ANSI set only: the compares of
    // a request follow the character set of its work area.
    for (int i = 0; i < 256; ++i) {
        // The two arrays are inverses of each other and have to be changed together. 'a' is 97, so
        // its weight becomes 158 and entry 158 of the second array becomes 97.
        gstAnsiCollation.aucWeights[i] = std::uint8_t(255 - i);
        gstAnsiCollation.aucByWeight[255 - i] = std::uint8_t(i);
    }
    h[0] = 95;
    plat::PutU16(&h[3], 1);
    Answer stamped = Call(RddGetCharTables, 1, h, {});
    // The four OEM tables fill the first 1024 bytes, so the ANSI weights start there.
    EXPECT_EQ(stamped.data[1024 + 'a'], 255 - 'a') << "ANSI weights";
    EXPECT_EQ(stamped.data['a'], 'a') << "OEM weights";

    const std::string path = dir_.File("cs.dbf");
    tabletest::WriteBytes(path, DbfImage(DBF_VERSION_PLAIN, {{"A", 'C', 5, 0}}));
    // The same table is opened twice, differing only in the ANSI byte, so a difference in the
    // compares can come only from the work area.
    Answer oem = Open(1, path, {.ansi = 0});
    Answer ansi = Open(2, path, {.ansi = 1});
    ASSERT_EQ(oem.status, 0u);
    ASSERT_EQ(ansi.status, 0u);

    THREAD_ENTRY *savedThreads = gpstThreadTable;
    const std::uint32_t savedEntries = gulThreadTableEntries;
    THREAD_ENTRY self{};
    // The character set is looked up through the entry of the running thread, so the entry must
    // carry this thread's id. Its connection and handle then name the work area.
    self.ulThreadId = MainCurrentThreadId();
    self.usRequestCode = 24;
    gpstThreadTable = &self;
    gulThreadTableEntries = 1;
    IntrnSetCurrentCharsetResolver(TblCurrentCharset);
    self.ulConnection = 1;
    self.usHandle = HandleOf(oem);
    EXPECT_EQ(IntrnCompare("a", "b", 1, false), -1) << "OEM work area: built-in order";
    char up[] = "ab";
    EXPECT_STREQ(IntrnUpper(up), "AB");
    self.ulConnection = 2;
    self.usHandle = HandleOf(ansi);
    // In the reversed order 'a' weighs 158 and 'b' 157, so "a" sorts after "b".
    EXPECT_EQ(IntrnCompare("a", "b", 1, false), 1) << "ANSI work area: stamped order";
    EXPECT_EQ(IntrnCompareNoCase("A", "b", 1), 1);
    self.usHandle = 300;   // names no work area
    EXPECT_EQ(IntrnCompare("a", "b", 1, false), -1) << "byte rules";
    // The global must not keep pointing at the local entry once the test ends.
    gpstThreadTable = savedThreads;
    gulThreadTableEntries = savedEntries;
    IntrnSetCurrentCharsetResolver(nullptr);
    // The collation is global too; without this, later tests would compare in the reversed order.
    CollFillDefaultAnsi(gstAnsiCollation);
}

TEST_F(TableRequests, TrivialAndRetiredCodesAndDictionaryRefusals)
{
    Bytes h(18, 0);
    h[0] = 94;
    // Sends three bytes of data to see that the reply does not hand them back.
    Answer noop = Call(RddNoOperation, 1, h, {1, 2, 3});
    EXPECT_EQ(noop.status, 0u);
    EXPECT_TRUE(noop.data.empty());
    h[0] = 53;
    EXPECT_EQ(Call(RddRejectOldEncryption, 1, h, {}).status, ErrMake(9000, 7061));
    h[0] = 97;
    // These connections have no dictionary, so both dictionary requests are refused, the open with
    // 9087 and the create with 9040.
    EXPECT_EQ(Call(RddOpenDatabaseTable, 1, h, {}).status, E9000(9087));
    h[0] = 104;
    EXPECT_EQ(Call(RddCreateDatabaseTable, 1, h, {}).status, E9000(9040));
    h[0] = 81;
    // Handle 5 is within range but was never opened, so the count finds no work area.
    plat::PutU16(&h[1], 5);
    EXPECT_EQ(Call(RddReadRecordCount, 1, h, {}).status, E9000(9005));
}

TEST(MemoCreate, NewMemoFilesHaveTheirHeaders)
{
    TempDir dir;
    // Size-class bounds: the class number for the first 25, then the curve.
    for (std::uint32_t i = 1; i <= 25; ++i) ASSERT_EQ(JxvSizeClassBound(i), i);
    const std::uint32_t next[] = {29, 33, 38, 44, 50};
    // From class 26 on the bound is 2 ^ (25 x (class - 1) / 128), rounded down: class 26 gives 2 ^
    // 4.88, about 29.5, and so 29.
    for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(JxvSizeClassBound(26 + i), next[i]);
    EXPECT_EQ(JxvSizeClassBound(128), 29305893u) << "2 ^ (25 x 127 / 128)";

    ASSERT_EQ(MemoCreateForTable(dir.File("a.dbt").c_str(), TBL_MEMO_DBT, 7, 2), 0u);
    Bytes dbt = tabletest::ReadBytes(dir.File("a.dbt"));
    ASSERT_EQ(dbt.size(), 512u);
    // Block 0 is the header itself, so the first free block of a new file is 1.
    EXPECT_EQ(plat::GetU32(dbt.data()), 1u);
    // FPT: a small value counts 512-byte units, except in locking mode 5.
    EXPECT_EQ(FptBlockSizeFromRequest(1, 2), 512u);
    // 1 becomes 512, while 64 is taken as a size in bytes. In mode 5 nothing is multiplied: 16 is
    // raised to 64 and 40 stays as it is.
    EXPECT_EQ(FptBlockSizeFromRequest(64, 2), 64u);
    EXPECT_EQ(FptBlockSizeFromRequest(16, 5), 64u);
    EXPECT_EQ(FptBlockSizeFromRequest(40, 5), 40u);
    ASSERT_EQ(MemoCreateForTable(dir.File("a.fpt").c_str(), TBL_MEMO_FPT, 64, 2), 0u);
    Bytes fpt = tabletest::ReadBytes(dir.File("a.fpt"));
    ASSERT_EQ(fpt.size(), 512u);
    // 511 / 64 is 7, so blocks 0 to 7 cover the 512-byte header and the first free one is 8.
    EXPECT_EQ(fpt[3], 8) << "next free block 511 / 64 + 1, big-endian";
    EXPECT_EQ(fpt[7], 64) << "block size, big-endian";
    ASSERT_EQ(MemoCreateForTable(dir.File("a.jxv").c_str(), TBL_MEMO_JXV, 8, 1), 0u);
    Bytes jxv = tabletest::ReadBytes(dir.File("a.jxv"));
    ASSERT_EQ(jxv.size(), 2048u);
    // The big-endian value counts units of 8 bytes: 512 x 8 = 4096.
    EXPECT_EQ((jxv[2] << 8) | jxv[3], 512) << "data starts at byte 4096";
    EXPECT_EQ(plat::GetU16(&jxv[10]), 1);
    // The size-class table starts at byte 1024 with 8 bytes per class, so 128 classes end at 2048.
    // The entry at index 25 is class 26, whose bound is 29.
    EXPECT_EQ(plat::GetU32(&jxv[1024 + 8 * 25]), 29u);
    // A memo file that is open anywhere is not replaced.
    plat::File held;
    // Even an open that only reads and shares reading must be enough to stop the replacement.
    ASSERT_TRUE(plat::CreateFile(dir.File("a.fpt"), plat::kGenericRead, plat::kFileShareRead, plat::kOpenExisting,
                                 plat::kFileAttributeNormal, held));
    EXPECT_EQ(MemoCreateForTable(dir.File("a.fpt").c_str(), TBL_MEMO_FPT, 32, 2), ErrMake(1005, 7008));
    EXPECT_EQ(tabletest::ReadBytes(dir.File("a.fpt")), fpt);
}
