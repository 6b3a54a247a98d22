// Enciphering and deciphering whole tables end to end over UDP, as a client
// does it: the password with set command 15, every record rewritten
// enciphered through request 20, then the header step; a second connection
// with the wrong and the right password; packing; deciphering back to the
// original bytes, checked by python3-dbfread for DBF. Also field renames.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "runtime/crypt.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

// k7081 is the odd one out here. The short password test expects it while the cipher is in force,
// so it must not be read as a refusal like the other five.
constexpr std::uint32_t k7060 = wire::Status(7000, 7060);
constexpr std::uint32_t k7068 = wire::Status(7000, 7068);
constexpr std::uint32_t k7081 = wire::Status(7000, 7081);
constexpr std::uint32_t k9109 = wire::Status(9000, 9109);
constexpr std::uint32_t k9121 = wire::Status(9000, 9121);
constexpr std::uint32_t k9124 = wire::Status(9000, 9124);

// Record r holds kNames[r - 1], as record numbers start at 1. The names must fit the 10-byte NAME
// field, and the tests search raw files for them, so each has to be a text that would not turn up
// by chance. The memo test borrows the first three.
const char *const kNames[] = {"ALPHA", "BRAVO", "CHARLIE", "DELTA"};
constexpr std::uint32_t kRecords = 4;
// Only the DBF builder uses this. The JXB records all start out undeleted, which is why the pack
// test expects different survivors for the two formats.
constexpr std::uint32_t kDeletedRecord = 2;

constexpr std::uint32_t kJxbRecord = kNameJxbRecord;
constexpr std::uint32_t kJxbName = kNameJxbField;

// Builds header, records and end mark. Each record is a status byte, then the name padded with
// blanks, so record 2 begins "*BRAVO" and the others begin with a blank. The names are copied
// without their terminating zero, which would otherwise end up inside the field.
Bytes DbfWithRecords()
{
    Bytes b = NameTableHeader(kRecords);
    for (std::uint32_t r = 1; r <= kRecords; ++r) {
        Bytes rec(kNameTableRecord, ' ');
        rec[0] = r == kDeletedRecord ? '*' : ' ';
        std::memcpy(&rec[1], kNames[r - 1], std::strlen(kNames[r - 1]));
        b.insert(b.end(), rec.begin(), rec.end());
    }
    // 0x1A is the DBF end-of-file mark. It lies after the last record, so it counts in the file
    // size but not in Records().
    b.push_back(0x1A);
    return b;
}

// The record is zeroed first, so the status byte and prefix are 0, and only the 10 name bytes are
// blanked. Unlike the DBF image, no end mark follows the last record.
Bytes JxbWithRecords()
{
    Bytes b = NameJxbHeader(kRecords);
    for (std::uint32_t r = 1; r <= kRecords; ++r) {
        Bytes rec(kJxbRecord, 0);
        std::memset(&rec[kJxbName], ' ', 10);
        std::memcpy(&rec[kJxbName], kNames[r - 1], std::strlen(kNames[r - 1]));
        b.insert(b.end(), rec.begin(), rec.end());
    }
    return b;
}

// Each case runs twice, with false for DBF and true for JXB. The fixture plays the client: the
// server stores and returns record images as they are, so the cases encipher and decipher through
// Transform and use Crc to see what the server itself can read.
class TableCipherE2e : public ServerProcessTest<::testing::TestWithParam<bool>> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        jxb_ = GetParam();
        path_ = data_ + (jxb_ ? "/c.jxb" : "/c.dbf");
        // The image stays in memory as the reference for later comparisons, so nothing may change
        // it after it is written. rl_ and hl_ must agree with the header the builders wrote,
        // because OriginalRecord and Records cut by them.
        original_ = jxb_ ? JxbWithRecords() : DbfWithRecords();
        tabletest::WriteBytes(path_, original_);
        rl_ = jxb_ ? kJxbRecord : kNameTableRecord;
        // 600 is the 400-byte JXB header plus one 200-byte field descriptor. A table with more
        // fields needs another value, as the autoinc case shows with 800.
        hl_ = jxb_ ? 600 : kNameTableHeader;
    }
    // Offset where the enciphered part of a record begins: after the status byte in a DBF, after
    // the status byte and a 4-byte prefix in a JXB table. The expected CRCs start here too.
    std::size_t BodyStart() const { return jxb_ ? 5 : 1; }

    // Request 87 shared (kind 2 for JXB, 4 with a password).
    std::uint32_t Open(WireClient &c, std::uint16_t *handle, const std::string &password = "")
    {
        Bytes h = RequestHeader(87);
        PutLe16(h, 3, 1);
        h[7] = jxb_ ? 1 : 2;
        // A DBF is opened with kind 1 whether or not it is enciphered, and its password follows
        // through Password(). A JXB table can take the password in the open itself, which
        // enciphered descriptors require.
        h[11] = jxb_ ? (password.empty() ? 2 : 4) : 1;
        h[16] = 1;
        Bytes d(11, 0);
        d[0] = 'C';
        d.insert(d.end(), path_.begin(), path_.end());
        d.push_back(0);
        // The password goes behind the path's terminator with a terminator of its own, under the
        // same condition that selected kind 4 for JXB above.
        if (!password.empty()) {
            d.insert(d.end(), password.begin(), password.end());
            d.push_back(0);
        }
        Reply r;
        // Helpers that return a value can only use EXPECT here, because a gtest ASSERT returns
        // without a value and needs a void function. The caller has to assert on the returned
        // status.
        EXPECT_TRUE(c.Request(h, d, &r));
        *handle = r.status == 0 && r.header.size() >= 16 ? GetLe16(r.header, 14) : 0;
        // Set to 0 when the open is refused, so that a case never sees the flag of an earlier
        // open.
        encryptOn_ = r.status == 0 && r.header.size() > 8 ? r.header[8] : 0;
        return r.status;
    }
    void Close(WireClient &c, std::uint16_t handle)
    {
        Reply r;
        ASSERT_TRUE(c.Request(RequestHeader(3, handle), {}, &r));
        ASSERT_EQ(r.status, 0u);
    }
    // Set command 15 with a sub-code; passwords go scrambled with the fixed key.
    std::uint32_t Encryption(WireClient &c, std::uint16_t handle, std::uint16_t subCode, Bytes data = {})
    {
        // Sub-codes the cases use: 1 hands over a cipher state, 3 and 10 mark the records of a DBF
        // or JXB table enciphered, 11 covers the JXB descriptors too, 4 is the way back, 5 and 6
        // bind and unbind a dictionary, 7 sets the autoinc value, 9 gives a password and 12
        // renames a field. The data length at byte 6 matters even when 0: sub-code 1 then switches
        // on a state already held.
        Bytes h = RequestHeader(38, handle);
        h[3] = 15;
        PutLe16(h, 4, subCode);
        PutLe16(h, 6, std::uint16_t(data.size()));
        Reply r;
        EXPECT_TRUE(c.Request(h, data, &r));
        return r.status;
    }
    std::uint32_t Password(WireClient &c, std::uint16_t handle, const std::string &password, std::uint16_t sub = 9)
    {
        // Scrambling works in place, so it is done on a copy. The caller's text must stay as it
        // is, since Transform keys the records with it.
        Bytes d(password.begin(), password.end());
        CryptScrambleFixedKey(d.data(), d.size(), std::uint32_t(d.size()));
        return Encryption(c, handle, sub, d);
    }
    // Returns the image as stored, still enciphered if the record is. Callers that need the fields
    // pass it through Transform with the same record number.
    Bytes Read(WireClient &c, std::uint16_t handle, std::uint32_t rec)
    {
        Bytes h = RequestHeader(19, handle);
        PutLe32(h, 3, rec);
        Reply r;
        EXPECT_TRUE(c.Request(h, {}, &r));
        EXPECT_EQ(r.status, 0u) << rec;
        return r.data;
    }
    // The image goes out exactly as it is to be stored, so it must already be enciphered where the
    // table requires it. A failed ASSERT here leaves only this helper: the test is marked failed
    // but runs on unless the call is wrapped in ASSERT_NO_FATAL_FAILURE.
    void Write(WireClient &c, std::uint16_t handle, std::uint32_t rec, const Bytes &img)
    {
        Bytes h = RequestHeader(20, handle);
        PutLe32(h, 3, rec);
        Reply r;
        ASSERT_TRUE(c.Request(h, img, &r));
        ASSERT_EQ(r.status, 0u) << rec;
    }
    // Asks the server for the CRC of the record's contents, which it can only answer after
    // deciphering with the password held by this handle. Check the returned status before using
    // *crc, because the value is filled in whatever the status says.
    std::uint32_t Crc(WireClient &c, std::uint16_t handle, std::uint32_t rec, std::uint32_t *crc)
    {
        Bytes h = RequestHeader(103, handle);
        PutLe32(h, 3, rec);
        Reply r;
        EXPECT_TRUE(c.Request(h, {}, &r));
        *crc = r.header.size() >= 8 ? GetLe32(r.header, 4) : 0;
        return r.status;
    }
    // The client's own record cipher: the body after the status byte (and
    // the JXB prefix), keyed by the record number.
    void Transform(const std::string &password, std::uint32_t rec, Bytes &img, bool encipher)
    {
        // The state is set up anew for each record, and the record number goes into the block
        // call, so an image deciphers only under the number it was enciphered with. RC4 XORs a key
        // stream onto the data, which is why CryptEncryptBlock serves both directions.
        RC4_STATE st;
        CryptRc4Init(password.data(), std::uint32_t(password.size()), &st);
        CryptEncryptBlock(rec, img.data() + BodyStart(), img.data() + BodyStart(), &st, img.size() - BodyStart());
        if (jxb_) {
            // The status byte stays outside the cipher and records both facts, deleted and
            // enciphered. JXB uses bit 0x02 beside the deleted bit. DBF swaps the character: blank
            // becomes 'E' and '*' becomes 'D', so deleted record 2 goes '*' to 'D' and back to
            // '*'.
            img[0] = encipher ? std::uint8_t(img[0] | 0x02) : std::uint8_t(img[0] & ~0x02);
        } else if (encipher) {
            img[0] = img[0] == '*' ? 'D' : 'E';
        } else {
            img[0] = img[0] == 'D' ? '*' : ' ';
        }
    }
    Bytes OriginalRecord(std::uint32_t rec) const
    {
        // Valid for rec from 1 to kRecords. Record 3 of the JXB table, for example, starts at 600
        // + 2 * rl_.
        const std::size_t at = hl_ + std::size_t(rec - 1) * rl_;
        return Bytes(original_.begin() + at, original_.begin() + at + rl_);
    }
    Bytes Records(const Bytes &file) const
    {
        // Leaves out the header and the DBF end mark, so the comparison holds even where header
        // bytes have changed. The file must be at least as long as the original image, so callers
        // check the size first.
        return Bytes(file.begin() + hl_, file.begin() + hl_ + kRecords * rl_);
    }
    // Enciphers the whole table through connection c, as a client does.
    void EncipherTable(WireClient &c, std::uint16_t handle, const std::string &password, bool descriptorsToo = true)
    {
        // The password comes first, because the header step is refused while the handle holds no
        // cipher. The step comes last, after each record has been rewritten, as it declares the
        // whole table enciphered.
        ASSERT_EQ(Password(c, handle, password), 0u);
        for (std::uint32_t r = 1; r <= kRecords; ++r) {
            Bytes img = Read(c, handle, r);
            // Shows that giving the password has not touched the records: they still arrive plain,
            // and enciphering them is left to the client.
            ASSERT_EQ(img, OriginalRecord(r));
            Transform(password, r, img, true);
            Write(c, handle, r, img);
        }
        // descriptorsToo matters for JXB only. With 11 a later open needs the password; with 10
        // the table opens without one and the password can follow through Password().
        ASSERT_EQ(Encryption(c, handle, jxb_ ? (descriptorsToo ? 11 : 10) : 3), 0u);
    }
    std::string DbfReadNames()
    {
        // Prints the names of the undeleted records, then the number of deleted ones: "ALPHA
        // CHARLIE DELTA 1" for the original table. Replacing undecodable characters keeps dbfread
        // from raising an error on enciphered bytes. The file name is fixed, so this works for the
        // DBF variant only.
        return tabletest::RunPython(data_, "import dbfread\n"
                                           "t = dbfread.DBF('c.dbf', load=True, char_decode_errors='replace')\n"
                                           "print(' '.join(r['NAME'] for r in t.records), len(t.deleted))\n");
    }

    bool jxb_ = false;
    // Open() takes its file from here, so a case that works on another table sets this first.
    std::string path_;
    Bytes original_;
    std::size_t rl_ = 0;
    std::size_t hl_ = 0;
    std::uint8_t encryptOn_ = 0;
};

} // namespace

// The DBF part ends in a check by dbfread, a reader independent of the server. For JXB there is no
// such peer, so the raw header bits and a fresh open without a password take its place.
TEST_P(TableCipherE2e, WholeTableEncipheredReadWithThePasswordAndDecipheredBack)
{
    const std::string password = "kestrel42";
    WireClient a(srv_.UdpPort());
    ConnectOk(a);
    std::uint16_t ha = 0;
    ASSERT_EQ(Open(a, &ha), 0u);
    ASSERT_NO_FATAL_FAILURE(EncipherTable(a, ha, password));
    Close(a, ha);

    // No name is left in clear in the file, and the DBF peer reads nothing.
    const Bytes enciphered = tabletest::ReadBytes(path_);
    const std::string raw(enciphered.begin(), enciphered.end());
    for (const char *name : kNames) EXPECT_EQ(raw.find(name), std::string::npos) << name;
    if (!jxb_) {
        EXPECT_EQ(enciphered[0], 0x07) << "enciphered dBASE III version byte";
        EXPECT_EQ(enciphered[12], 3) << "encryption version of a long password";
        const std::string out = DbfReadNames();
        for (const char *name : kNames) EXPECT_EQ(out.find(name), std::string::npos) << out;
    } else {
        // Comparing with 0x0C instead of testing for nonzero demands both bits at once.
        EXPECT_EQ(GetLe32(enciphered, 88) & 0x0C, 0x0Cu) << "records and descriptors enciphered";
        EXPECT_EQ(raw.find("name"), std::string::npos) << "descriptor names enciphered";
    }

    // A second connection: the wrong password is refused, the right one reads.
    WireClient b(srv_.UdpPort());
    ConnectOk(b);
    std::uint16_t hb = 0;
    // The two formats refuse at different points. The JXB table has enciphered descriptors and
    // fails at the open itself. The DBF opens without a password and refuses only when the server
    // would have to read a record, or when a wrong password is offered.
    if (jxb_) {
        EXPECT_EQ(Open(b, &hb), k7060) << "enciphered descriptors need the password";
        EXPECT_EQ(Open(b, &hb, "kestrel43"), k7060);
        ASSERT_EQ(Open(b, &hb, password), 0u);
        EXPECT_EQ(encryptOn_, 1);
    } else {
        ASSERT_EQ(Open(b, &hb), 0u);
        EXPECT_EQ(encryptOn_, 0);
        std::uint32_t crc = 0;
        EXPECT_EQ(Crc(b, hb, 1, &crc), k9121) << "no reading in clear without the password";
        EXPECT_EQ(Password(b, hb, "kestrel43"), k7060);
        ASSERT_EQ(Password(b, hb, password), 0u);
    }
    for (std::uint32_t r = 1; r <= kRecords; ++r) {
        SCOPED_TRACE(r);
        Bytes img = Read(b, hb, r);
        ASSERT_EQ(img.size(), rl_);
        EXPECT_NE(img, OriginalRecord(r)) << "records travel as stored";
        Transform(password, r, img, false);
        EXPECT_EQ(img, OriginalRecord(r));
        // The server deciphers for itself where it must see the values.
        std::uint32_t crc = 0;
        ASSERT_EQ(Crc(b, hb, r, &crc), 0u);
        const Bytes o = OriginalRecord(r);
        // The CRC starts at BodyStart(), so neither the changed status byte nor the JXB prefix
        // enters it, and deleted record 2 checks like the others.
        EXPECT_EQ(crc, CryptCrc32(o.data() + BodyStart(), o.size() - BodyStart()));
    }

    // Deciphered back: the records equal the original byte for byte.
    for (std::uint32_t r = 1; r <= kRecords; ++r) {
        Bytes img = Read(b, hb, r);
        Transform(password, r, img, false);
        Write(b, hb, r, img);
    }
    // Must follow the rewriting of every record: the step marks the table plain and drops the
    // handle's cipher, so a record left enciphered could no longer be read by the server.
    ASSERT_EQ(Encryption(b, hb, 4), 0u);
    std::uint32_t crc = 0;
    EXPECT_EQ(Crc(b, hb, 1, &crc), 0u) << "a plain table reads without a cipher";
    Close(b, hb);
    const Bytes back = tabletest::ReadBytes(path_);
    // Fatal, because the range comparisons below cut both files at the same offsets and would run
    // past the end of a shorter one.
    ASSERT_EQ(back.size(), original_.size());
    EXPECT_EQ(Records(back), Records(original_));
    if (!jxb_) {
        EXPECT_EQ(back[0], 0x03);
        EXPECT_EQ(Bytes(back.begin() + 12, back.begin() + 22), Bytes(10, 0)) << "check block cleared";
        // Starts behind the 32-byte fixed part of the DBF header, so it covers descriptors,
        // records and end mark but demands nothing of header bytes the server may update.
        EXPECT_EQ(Bytes(back.begin() + 32, back.end()), Bytes(original_.begin() + 32, original_.end()));
        EXPECT_EQ(DbfReadNames(), "ALPHA CHARLIE DELTA 1\n");
    } else {
        EXPECT_EQ(GetLe32(back, 88) & 0x0C, 0u);
        EXPECT_EQ(Bytes(back.begin() + 400, back.end()), Bytes(original_.begin() + 400, original_.end()));
        WireClient c(srv_.UdpPort());
        ConnectOk(c);
        std::uint16_t hc = 0;
        EXPECT_EQ(Open(c, &hc), 0u) << "opens again without a password";
    }
}

TEST_P(TableCipherE2e, PackNeedsThePasswordAndKeepsTheRecordsReadable)
{
    const std::string password = "packpass9";
    {
        WireClient a(srv_.UdpPort());
        ConnectOk(a);
        std::uint16_t ha = 0;
        ASSERT_EQ(Open(a, &ha), 0u);
        // The descriptors stay plain so that both formats open without a password. The pack below
        // can then be refused for its own reason, 7068, instead of the open failing with 7060.
        ASSERT_NO_FATAL_FAILURE(EncipherTable(a, ha, password, false));
        Close(a, ha);
    }
    WireClient b(srv_.UdpPort());
    ConnectOk(b);
    std::uint16_t hb = 0;
    ASSERT_EQ(Open(b, &hb), 0u);
    Reply r;
    ASSERT_TRUE(b.Request(RequestHeader(4, hb), {}, &r));
    EXPECT_EQ(r.status, k7068);
    EXPECT_EQ(tabletest::ReadBytes(path_).size(), original_.size()) << "nothing packed";
    ASSERT_EQ(Password(b, hb, password), 0u);
    // Record 2 is deleted: pack moves 3 and 4 down and enciphers them anew.
    Bytes del = Read(b, hb, 3);
    // Deciphering and enciphering again lets the deleted bit be set on a plain image, as a client
    // would. For the DBF nothing changes and the same bytes go back.
    Transform(password, 3, del, false);
    if (jxb_) del[0] |= 0x01;   // JXB: delete record 3 as well (2 is a plain deleted record)
    Transform(password, 3, del, true);
    Write(b, hb, 3, del);
    ASSERT_TRUE(b.Request(RequestHeader(4, hb), {}, &r));
    ASSERT_EQ(r.status, 0u);
    // The DBF loses record 2, deleted from the start, and the JXB table loses record 3, deleted
    // just above.
    const std::vector<std::string> kept = jxb_ ? std::vector<std::string>{"ALPHA", "BRAVO", "DELTA"}
                                              : std::vector<std::string>{"ALPHA", "CHARLIE", "DELTA"};
    for (std::uint32_t rec = 1; rec <= kept.size(); ++rec) {
        SCOPED_TRACE(rec);
        Bytes img = Read(b, hb, rec);
        // Uses the record's new number. DELTA moves from 4 to 3, so it is readable here only if
        // pack enciphered it anew under 3; moving the stored bytes alone would give garbage.
        Transform(password, rec, img, false);
        const std::size_t at = jxb_ ? kJxbName : 1;
        EXPECT_EQ(std::string(img.begin() + at, img.begin() + at + kept[rec - 1].size()), kept[rec - 1]);
    }
}

TEST_P(TableCipherE2e, ShortPasswordAnswersTheOlderMethodWithEncryptionOn)
{
    WireClient a(srv_.UdpPort());
    ConnectOk(a);
    std::uint16_t ha = 0;
    ASSERT_EQ(Open(a, &ha), 0u);
    EXPECT_EQ(Password(a, ha, "abc"), k7081);
    EXPECT_EQ(Password(a, ha, "abc"), k9109) << "the work area holds a cipher already";
    Bytes img = Read(a, ha, 1);
    Transform("abc", 1, img, true);
    // Only record 1 is rewritten and no header step follows. That is enough to show that the
    // server deciphers with the short password, since the CRC below must match the plain record.
    Write(a, ha, 1, img);
    std::uint32_t crc = 0;
    ASSERT_EQ(Crc(a, ha, 1, &crc), 0u) << "encryption is on despite 7081";
    const Bytes o = OriginalRecord(1);
    EXPECT_EQ(crc, CryptCrc32(o.data() + BodyStart(), o.size() - BodyStart()));
    Close(a, ha);
    // Another connection: the 5-character password opens it, and answers 7081 too.
    WireClient b(srv_.UdpPort());
    ConnectOk(b);
    std::uint16_t hb = 0;
    if (jxb_) {
        ASSERT_EQ(Open(b, &hb), 0u) << "plain descriptors open without a password";
    } else {
        ASSERT_EQ(Open(b, &hb), 0u);
    }
    // The wrong password is recognised although no header step ever ran, so giving the first
    // password already left a check in the file. The refusal must also leave no cipher on this
    // handle, or the right password on the next line would get 9109 as above.
    EXPECT_EQ(Password(b, hb, "abd"), k7060);
    EXPECT_EQ(Password(b, hb, "abc"), k7081);
    ASSERT_EQ(Crc(b, hb, 1, &crc), 0u);
    EXPECT_EQ(crc, CryptCrc32(o.data() + BodyStart(), o.size() - BodyStart()));
}


// Request 73 copies an enciphered source: deciphered into a plain target,
// and enciphered with the target's own password into an enciphered one.
TEST_P(TableCipherE2e, CopyDeciphersTheSourceAndEnciphersForTheTarget)
{
    const std::string password = "source77";
    WireClient a(srv_.UdpPort());
    ConnectOk(a);
    std::uint16_t hs = 0;
    ASSERT_EQ(Open(a, &hs), 0u);
    // With plain descriptors the same Open() call without a password works for source and targets.
    // This handle keeps its password and stays open, because the copies read through it.
    ASSERT_NO_FATAL_FAILURE(EncipherTable(a, hs, password, false));

    const std::string source = path_;
    struct Target {
        const char *name;
        std::string password;
    } targets[] = {{"plain", ""}, {"other", "target88"}};
    for (const Target &tg : targets) {
        SCOPED_TRACE(tg.name);
        path_ = data_ + "/" + tg.name + (jxb_ ? ".jxb" : ".dbf");
        Bytes empty = jxb_ ? NameJxbHeader(0) : NameTableHeader(0);
        // An empty DBF still needs its end mark; a JXB file ends with its header.
        if (!jxb_) empty.push_back(0x1A);
        tabletest::WriteBytes(path_, empty);
        std::uint16_t ht = 0;
        ASSERT_EQ(Open(a, &ht), 0u);
        if (!tg.password.empty()) {
            ASSERT_EQ(Password(a, ht, tg.password), 0u);
        }
        // The request is addressed to the target handle and names the source handle at byte 3.
        // Each handle has its own password, so the server can decipher with one and encipher with
        // the other.
        Bytes h = RequestHeader(73, ht);
        PutLe16(h, 3, hs);
        PutLe16(h, 5, 0x0001);
        PutLe16(h, 7, 0xFFFF);
        PutLe16(h, 9, 0xFFFF);
        h[11] = ' ';
        Reply r;
        ASSERT_TRUE(a.Request(h, {}, &r));
        ASSERT_EQ(r.status, 0u);
        // The target began empty, so four copied records end at number 4. This also shows that
        // deleted record 2 was copied and that the numbers match the source, which the comparison
        // by record number below relies on.
        EXPECT_EQ(GetLe32(r.header, 4), kRecords) << "last record written";
        for (std::uint32_t rec = 1; rec <= kRecords; ++rec) {
            SCOPED_TRACE(rec);
            Bytes img = Read(a, ht, rec);
            if (!tg.password.empty()) {
                EXPECT_TRUE(jxb_ ? (img[0] & 0x02) != 0 : (img[0] == 'E' || img[0] == 'D'));
                // Deciphers with the target's password, not the source's, so records passed
                // through unchanged would fail the comparison.
                Transform(tg.password, rec, img, false);
            }
            EXPECT_EQ(img, OriginalRecord(rec));
        }
        Close(a, ht);
        if (!jxb_ && tg.password.empty()) {
            const std::string out = tabletest::RunPython(data_, "import dbfread\n"
                                                                "t = dbfread.DBF('plain.dbf', load=True)\n"
                                                                "print(' '.join(r['NAME'] for r in t.records), len(t.deleted))\n");
            EXPECT_EQ(out, "ALPHA CHARLIE DELTA 1\n");
        }
    }
    // Puts back the path that Open() uses, which the loop had pointed at the targets.
    path_ = source;
}

// The header steps refuse what they cannot do and leave the header alone;
// enciphering twice changes nothing; deciphering drops the work area's cipher.
TEST_P(TableCipherE2e, HeaderStepsNeedEncryptionOnAndTheTableToThemselves)
{
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
    ConnectOk(a);
    ConnectOk(b);
    std::uint16_t ha = 0, hb = 0;
    ASSERT_EQ(Open(a, &ha), 0u);
    // Without encryption on, both formats answer alike, even to the sub-codes that belong to the
    // other format.
    for (std::uint16_t sub : {3, 4, 10, 11}) EXPECT_EQ(Encryption(a, ha, sub), k9109) << "encryption off: " << sub;
    EXPECT_EQ(Encryption(a, ha, 8), k9109) << "no password held yet";
    EXPECT_EQ(Encryption(a, ha, 0), wire::Status(9000, 9030));
    EXPECT_EQ(Encryption(a, ha, 2), wire::Status(9000, 9030));
    EXPECT_EQ(Encryption(a, ha, 13), wire::Status(9000, 9030));
    // 21 bytes is one over the limit. The data needs no scrambling because the length alone gets
    // it refused.
    EXPECT_EQ(Encryption(a, ha, 9, Bytes(21, 'x')), k9109) << "more than 20 characters";
    ASSERT_EQ(Password(a, ha, "steps123"), 0u);
    // The second open comes after the password, so the refusal below can only be due to the other
    // handle. Closing it makes the very same step succeed.
    ASSERT_EQ(Open(b, &hb), 0u);
    EXPECT_EQ(Encryption(a, ha, jxb_ ? 10 : 3), wire::Status(9000, 9042)) << "another work area uses the table";
    Close(b, hb);
    ASSERT_EQ(Encryption(a, ha, jxb_ ? 10 : 3), 0u);
    const Bytes once = tabletest::ReadBytes(path_);
    ASSERT_EQ(Encryption(a, ha, jxb_ ? 10 : 3), 0u);
    EXPECT_EQ(tabletest::ReadBytes(path_), once) << "enciphering twice changes nothing";
    ASSERT_EQ(Encryption(a, ha, 4), 0u);
    EXPECT_EQ(Encryption(a, ha, jxb_ ? 10 : 3), k9109) << "the cipher went with the decipher step";
}

// A field of a JXB table with enciphered descriptors is renamed through the
// table password; the descriptors stay enciphered.
TEST_P(TableCipherE2e, RenameThroughEncipheredDescriptors)
{
    if (!jxb_) GTEST_SKIP() << "DBF descriptors are never enciphered";
    const std::string password = "renamepw";
    WireClient a(srv_.UdpPort());
    ConnectOk(a);
    std::uint16_t ha = 0;
    ASSERT_EQ(Open(a, &ha), 0u);
    ASSERT_NO_FATAL_FAILURE(EncipherTable(a, ha, password));
    auto Rename = [&](const std::string &oldName, const std::string &newName) {
        // Layout of the rename data: two leading bytes, the old name from 2, the new name from
        // 131, each ended by a zero. The old name thus has 129 bytes of room. For "title" the
        // block is 131 + 5 + 1 = 137 bytes long.
        Bytes d(131 + newName.size() + 1, 0);
        std::memcpy(&d[2], oldName.data(), oldName.size());
        std::memcpy(&d[131], newName.data(), newName.size());
        Bytes h = RequestHeader(38, ha);
        h[3] = 15;
        PutLe16(h, 4, 12);
        PutLe16(h, 6, std::uint16_t(d.size()));
        Reply r;
        EXPECT_TRUE(a.Request(h, d, &r));
        return r.status;
    };
    EXPECT_EQ(Rename("nom", "title"), k9124);
    // The descriptor keeps its type byte at offset 129, so a name of 129 characters would leave no
    // room for the terminator.
    EXPECT_EQ(Rename("NAME", std::string(129, 't')), k9124);
    EXPECT_EQ(Rename("NAME", "title"), 0u);
    Close(a, ha);
    Bytes file = tabletest::ReadBytes(path_);
    RC4_STATE st;
    CryptRc4Init(password.data(), std::uint32_t(password.size()), &st);
    // Reads the first descriptor from the file without the server: 200 bytes at 400, deciphered
    // with 69 in the place where records pass their number. A descriptor left in clear by the
    // rename would come out as garbage here.
    CryptDecryptBlock(69, &file[400], &file[400], &st, 200);
    EXPECT_STREQ(reinterpret_cast<const char *>(&file[400]), "title");
    EXPECT_EQ(file[400 + 129], 4) << "type kept";
    WireClient b(srv_.UdpPort());
    ConnectOk(b);
    std::uint16_t hb = 0;
    EXPECT_EQ(Open(b, &hb, password), 0u) << "the table opens again";
}

// Sub-code 1: the client hands over its cipher state instead of the text.
TEST_P(TableCipherE2e, ClientCipherStateKeysADbfTable)
{
    // Lays the state out as 256 + 1 + 1 + 256 = 514 bytes: the working table, the two indexes and
    // the saved table, one byte per entry. It is then scrambled in the same way as a password.
    auto StateBytes = [](const std::string &key) {
        RC4_STATE st;
        CryptRc4Init(key.data(), std::uint32_t(key.size()), &st);
        Bytes d;
        for (int k = 0; k < 256; ++k) d.push_back(std::uint8_t(st.aiS[k]));
        d.push_back(std::uint8_t(st.i));
        d.push_back(std::uint8_t(st.j));
        for (int k = 0; k < 256; ++k) d.push_back(std::uint8_t(st.aiSaved[k]));
        CryptScrambleFixedKey(d.data(), d.size(), std::uint32_t(d.size()));
        return d;
    };
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
    ConnectOk(a);
    ConnectOk(b);
    std::uint16_t ha = 0, hb = 0;
    ASSERT_EQ(Open(a, &ha), 0u);
    ASSERT_EQ(Open(b, &hb), 0u);
    if (jxb_) {
        EXPECT_EQ(Encryption(a, ha, 1, StateBytes("state")), k9109) << "JXB tables take no cipher state";
        return;
    }
    EXPECT_EQ(Encryption(a, ha, 1, Bytes(8, 0)), wire::Status(7000, 7066)) << "the obsolete form";
    // One byte short of the 514 that a full state takes.
    EXPECT_EQ(Encryption(a, ha, 1, Bytes(513, 0)), k9109);
    EXPECT_EQ(Encryption(a, ha, 1), k9109) << "no state held yet";
    ASSERT_EQ(Encryption(a, ha, 1, StateBytes("state")), 0u);
    const Bytes file = tabletest::ReadBytes(path_);
    EXPECT_EQ(file[12], 2) << "check block written";
    // The state was made from this text, so the check block written for it must accept the text as
    // a password too.
    EXPECT_TRUE(CryptCheckTablePassword("state", file.data(), false));
    EXPECT_EQ(Encryption(a, ha, 1), 0u) << "length 0 switches a held state on again";
    Bytes img = Read(a, ha, 1);
    Transform("state", 1, img, true);
    Write(a, ha, 1, img);
    std::uint32_t crc = 0;
    ASSERT_EQ(Crc(a, ha, 1, &crc), 0u);
    const Bytes o = OriginalRecord(1);
    EXPECT_EQ(crc, CryptCrc32(o.data() + BodyStart(), o.size() - BodyStart()));
    // Another connection: a wrong state is refused, the right one reads.
    EXPECT_EQ(Encryption(b, hb, 1, StateBytes("staTe")), k7060);
    // The refused state differed only in the case of one letter, and it must not stay on the
    // handle or spoil the check block, or this call would fail.
    ASSERT_EQ(Encryption(b, hb, 1, StateBytes("state")), 0u);
    ASSERT_EQ(Crc(b, hb, 1, &crc), 0u);
    EXPECT_EQ(crc, CryptCrc32(o.data() + BodyStart(), o.size() - BodyStart()));
}

// Sub-codes 5, 6 and 7 on a JXB table: dictionary binding and the autoinc counter.
TEST_P(TableCipherE2e, JxbDictionaryBindingAndAutoIncValue)
{
    WireClient a(srv_.UdpPort());
    ConnectOk(a);
    std::uint16_t ha = 0;
    ASSERT_EQ(Open(a, &ha), 0u);
    Bytes bind(264, 0);
    // The 264 bytes stand for header offsets 92 to 355, so file offset 352 is 352 - 92 = 260 in
    // the data, the last four bytes. The unbind check below looks for zeros over the same range.
    PutLe32(bind, 352 - 92, 4711);
    Bytes next(4, 0);
    PutLe32(next, 0, 50);
    if (!jxb_) {
        for (std::uint16_t sub : {5, 6, 7})
            EXPECT_EQ(Encryption(a, ha, sub, sub == 5 ? bind : next), wire::Status(9000, 9087)) << sub;
        return;
    }
    ASSERT_EQ(Encryption(a, ha, 5, bind), 0u);
    Bytes file = tabletest::ReadBytes(path_);
    EXPECT_EQ(GetLe32(file, 20), 2u);
    EXPECT_EQ(GetLe32(file, 352), 4711u);
    ASSERT_EQ(Encryption(a, ha, 6), 0u);
    file = tabletest::ReadBytes(path_);
    EXPECT_EQ(GetLe32(file, 20), 1u);
    EXPECT_EQ(Bytes(file.begin() + 92, file.begin() + 356), Bytes(264, 0));
    EXPECT_EQ(Encryption(a, ha, 5, Bytes(10, 1)), wire::Status(9000, 9067)) << "short binding data";
    Close(a, ha);

    // A table with an autoinc field takes the next value as given.
    Bytes t = NameJxbHeader(0);
    // Adds a second field by hand, and the parts must agree: the header grows by one 200-byte
    // descriptor to 800, the record grows by the field's 4 bytes, the field count becomes 2, and
    // the new field starts where the old record ended. The earlier handle was closed first because
    // the file is replaced.
    t.resize(800, 0);
    PutLe32(t, 32, 800);
    PutLe32(t, 36, kNameJxbRecord + 4);
    PutLe32(t, 88, 0x02);
    PutLe16(t, 358, 2);
    std::memcpy(&t[600], "id", 2);
    t[600 + 129] = 15;
    PutLe32(t, 600 + 131, kNameJxbRecord);
    t[600 + 135] = 4;
    tabletest::WriteBytes(path_, t);
    ASSERT_EQ(Open(a, &ha), 0u);
    ASSERT_EQ(Encryption(a, ha, 7, next), 0u);
    EXPECT_EQ(GetLe32(tabletest::ReadBytes(path_), 80), 50u);
    Bytes h = RequestHeader(76, ha);
    PutLe32(h, 3, 1);
    Reply r;
    ASSERT_TRUE(a.Request(h, {}, &r));
    ASSERT_EQ(r.status, 0u);
    // The value set is itself the next one handed out, so the answer is 50 and not 51.
    EXPECT_EQ(GetLe32(r.data, 0), 50u) << "the next append gets the value";
}

// A DBF with a memo file enciphered by a current client gets encryption
// version 4: the lower-case check word, which the password still opens.
TEST_P(TableCipherE2e, DbfWithMemoFileBecomesVersionFour)
{
    if (jxb_) GTEST_SKIP() << "JXB tables have no version 4";
    Bytes b = NameTableHeader(0);
    b[0] = 0x83;
    b.push_back(0x1A);
    tabletest::WriteBytes(path_, b);
    // The smallest memo file: one 512-byte header block naming block 1 as the next free one.
    Bytes dbt(512, 0);
    dbt[0] = 1;
    tabletest::WriteBytes(data_ + "/c.dbt", dbt);
    WireClient a(srv_.UdpPort());
    ConnectOk(a);
    std::uint16_t ha = 0;
    ASSERT_EQ(Open(a, &ha), 0u);
    ASSERT_EQ(Password(a, ha, "fourth44"), 0u);
    // The password alone writes version 3; the header step below raises it to 4. The first byte
    // gains the same 0x04 as in a table without memos: 0x83 becomes 0x87.
    EXPECT_EQ(tabletest::ReadBytes(path_)[12], 3);
    ASSERT_EQ(Encryption(a, ha, 3), 0u);
    const Bytes file = tabletest::ReadBytes(path_);
    EXPECT_EQ(file[0], 0x87);
    EXPECT_EQ(file[12], 4);
    EXPECT_TRUE(CryptCheckTablePassword("fourth44", file.data(), false));
    Close(a, ha);
    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    std::uint16_t hc = 0;
    ASSERT_EQ(Open(c, &hc), 0u);
    EXPECT_EQ(Password(c, hc, "fourth45"), k7060);
    EXPECT_EQ(Password(c, hc, "fourth44"), 0u);
}

// A DBF with a DBT memo file enciphered as a client does it: each record
// and its memo value (the text with its terminator) rewritten enciphered,
// keyed by the record number, then the header step makes it version 4. The
// texts are no longer in the files; a second connection with the right
// password reads every record and memo back, the server itself sees them
// (length, CRC); deciphered back, dbfread reads the original texts.
TEST_P(TableCipherE2e, DbtMemoValuesTravelEncipheredAndDecipherBack)
{
    if (jxb_) GTEST_SKIP() << "JXV values: EncipheredMemoPack";
    const std::string password = "memo-kestrel";
    const std::vector<std::string> notes = {"first note", "the second note is longer", "third"};
    constexpr std::uint32_t kRecord = 21;   // status, NAME C10, NOTE M10
    // This table has two fields, so original_, rl_, hl_ and the helpers that cut by them do not
    // apply. The record lambda below takes their place. Transform still fits, as it goes by the
    // image's own size.
    Bytes table = DbfImage(0x83, {{"NAME", 'C', 10, 0}, {"NOTE", 'M', 10, 0}});
    PutLe32(table, 4, std::uint32_t(notes.size()));
    const std::size_t header = table.size();
    // Block 0 is the header and record r's text gets block r, so three notes make four blocks,
    // with block 4 as the next free one. Record and block numbers are therefore equal throughout
    // this case.
    Bytes dbt(512 * (notes.size() + 1), 0);
    PutLe32(dbt, 0, std::uint32_t(notes.size() + 1));
    for (std::uint32_t r = 1; r <= notes.size(); ++r) {
        Bytes rec(kRecord, ' ');
        std::memcpy(&rec[1], kNames[r - 1], std::strlen(kNames[r - 1]));
        const std::string ref = std::to_string(r);
        // The memo reference is block number text, right-aligned in the 10 bytes at 11 to 20, so
        // record 1 has its '1' in byte 20.
        std::memcpy(&rec[21 - ref.size()], ref.data(), ref.size());
        table.insert(table.end(), rec.begin(), rec.end());
        std::memcpy(&dbt[512 * r], notes[r - 1].data(), notes[r - 1].size());
        dbt[512 * r + notes[r - 1].size()] = 0x1A;
        dbt[512 * r + notes[r - 1].size() + 1] = 0x1A;
    }
    table.push_back(0x1A);
    tabletest::WriteBytes(path_, table);
    tabletest::WriteBytes(data_ + "/c.dbt", dbt);
    auto cipher = [&] {
        RC4_STATE st;
        CryptRc4Init(password.data(), std::uint32_t(password.size()), &st);
        return st;
    };
    auto record = [&](std::uint32_t r) { return Bytes(table.begin() + header + (r - 1) * kRecord, table.begin() + header + r * kRecord); };
    auto memoCall = [&](WireClient &c, std::uint16_t h, std::uint8_t code, std::uint32_t block, std::uint32_t second,
                        std::uint32_t rec, const Bytes &data) {
        // The three numbers mean different things by request: 47 takes block, length and record,
        // 69 takes block and length, and 68 gets the record number along with the block because
        // the server must decipher to find the end.
        Bytes hd(18, 0);
        hd[0] = code;
        PutLe16(hd, 1, h);
        PutLe32(hd, 3, block);
        PutLe32(hd, 7, second);
        PutLe32(hd, 11, rec);
        hd[15] = 1;
        PutLe16(hd, 16, 11);
        Reply r;
        EXPECT_TRUE(c.Request(hd, data, &r));
        return r;
    };
    // Record r's value rewritten in place through 47: enciphered or plain, with its terminator.
    auto writeNote = [&](WireClient &c, std::uint16_t h, std::uint32_t r, bool encipher) {
        Bytes v(notes[r - 1].begin(), notes[r - 1].end());
        // One terminator belongs to the value and is enciphered with it, so the end cannot be
        // found in the stored bytes without the password. The length stays the same, which lets
        // the value be rewritten in its own block.
        v.push_back(0x1A);
        RC4_STATE st = cipher();
        if (encipher) CryptEncryptBlock(r, v.data(), v.data(), &st, v.size());
        Reply w = memoCall(c, h, 47, r, std::uint32_t(v.size()), r, v);
        ASSERT_EQ(w.status, 0u) << r;
        EXPECT_EQ(GetLe32(w.header, 4), r) << "rewritten in place";
    };

    WireClient a(srv_.UdpPort());
    ConnectOk(a);
    std::uint16_t ha = 0;
    ASSERT_EQ(Open(a, &ha), 0u);
    ASSERT_EQ(Password(a, ha, password), 0u);
    for (std::uint32_t r = 1; r <= notes.size(); ++r) {
        Bytes img = Read(a, ha, r);
        ASSERT_EQ(img, record(r));
        ASSERT_NO_FATAL_FAILURE(writeNote(a, ha, r, true));
        Transform(password, r, img, true);
        Write(a, ha, r, img);
    }
    ASSERT_EQ(Encryption(a, ha, 3), 0u);
    Close(a, ha);
    const Bytes enciphered = tabletest::ReadBytes(path_), memo = tabletest::ReadBytes(data_ + "/c.dbt");
    EXPECT_EQ(enciphered[0], 0x87);
    EXPECT_EQ(enciphered[12], 4) << "memo values enciphered too";
    const std::string rawMemo(memo.begin(), memo.end());
    for (const std::string &n : notes) EXPECT_EQ(rawMemo.find(n), std::string::npos) << n;

    WireClient b(srv_.UdpPort());
    ConnectOk(b);
    std::uint16_t hb = 0;
    ASSERT_EQ(Open(b, &hb), 0u);
    EXPECT_EQ(Password(b, hb, "memo-kestrem"), k7060);
    ASSERT_EQ(Password(b, hb, password), 0u);
    for (std::uint32_t r = 1; r <= notes.size(); ++r) {
        SCOPED_TRACE(r);
        Bytes img = Read(b, hb, r);
        Transform(password, r, img, false);
        EXPECT_EQ(img, record(r));
        const std::string &n = notes[r - 1];
        Reply len = memoCall(b, hb, 68, r, r, 0, {});
        ASSERT_EQ(len.status, 0u);
        EXPECT_EQ(GetLe32(len.header, 4), n.size()) << "the server deciphers to find the end";
        // Reads the text without its terminator. Deciphering just this first part works because a
        // stream cipher treats the bytes in order.
        Reply rd = memoCall(b, hb, 69, r, std::uint32_t(n.size()), 0, {});
        ASSERT_EQ(rd.status, 0u);
        Bytes v = rd.data;
        EXPECT_NE(std::string(v.begin(), v.end()), n) << "values travel as stored";
        RC4_STATE st = cipher();
        CryptDecryptBlock(r, v.data(), v.data(), &st, v.size());
        EXPECT_EQ(std::string(v.begin(), v.end()), n);
        std::uint32_t crc = 0;
        ASSERT_EQ(Crc(b, hb, r, &crc), 0u);
        const Bytes o = record(r);
        // The two updates form one CRC over the record body and then the deciphered memo text
        // without its terminator. The start value goes in once and the result is inverted once, at
        // the end.
        EXPECT_EQ(crc, ~CryptCrc32Update(CryptCrc32Update(0xFFFFFFFFu, o.data() + 1, o.size() - 1), n.data(), n.size()));
    }

    for (std::uint32_t r = 1; r <= notes.size(); ++r) {
        ASSERT_NO_FATAL_FAILURE(writeNote(b, hb, r, false));
        Bytes img = Read(b, hb, r);
        Transform(password, r, img, false);
        Write(b, hb, r, img);
    }
    ASSERT_EQ(Encryption(b, hb, 4), 0u);
    Close(b, hb);
    const Bytes back = tabletest::ReadBytes(path_);
    EXPECT_EQ(back[0], 0x83);
    EXPECT_EQ(Bytes(back.begin() + header, back.end()), Bytes(table.begin() + header, table.end()));
    EXPECT_EQ(tabletest::RunPython(data_, "import dbfread\n"
                                          "for r in dbfread.DBF('c.dbf'): print(r['NAME'], '|', r['NOTE'])\n"),
              "ALPHA | first note\nBRAVO | the second note is longer\nCHARLIE | third\n");
    // Neither password, the right one or the refused one, is in any file the
    // server keeps (tables, logs, the error table).
    for (const auto &f : std::filesystem::recursive_directory_iterator(srv_.Root())) {
        if (!f.is_regular_file()) continue;
        const Bytes b = tabletest::ReadBytes(f.path().string());
        const std::string text(b.begin(), b.end());
        EXPECT_EQ(text.find(password), std::string::npos) << f.path();
        EXPECT_EQ(text.find("memo-kestrem"), std::string::npos) << f.path();
    }
}

// A field renamed to another field's name (in any case) would leave a table
// that does not open again: refused, header unchanged; a free name is taken.
TEST_P(TableCipherE2e, RenameToAnotherFieldsNameIsRefused)
{
    WireClient a(srv_.UdpPort());
    ConnectOk(a);
    // SetUp has already put a one-field table at this path. It is removed so that the server can
    // create one with two fields there.
    std::filesystem::remove(path_);
    const Reply made = CreateTable(a, path_,
                                   jxb_ ? JxbImage({{4, 10, 0, "name"}, {4, 10, 0, "city"}}, 0)
                                        : DbfImage(0x03, {{"NAME", 'C', 10, 0}, {"CITY", 'C', 10, 0}}),
                                   jxb_ ? 2 : 1, 2);
    ASSERT_EQ(made.status, 0u);
    Close(a, GetLe16(made.header, 4));
    const Bytes file = tabletest::ReadBytes(path_);
    std::uint16_t ha = 0;
    ASSERT_EQ(Open(a, &ha), 0u);
    auto rename = [&](const std::string &oldName, const std::string &newName) {
        Bytes d(131 + newName.size() + 1, 0);
        std::memcpy(&d[2], oldName.data(), oldName.size());
        std::memcpy(&d[131], newName.data(), newName.size());
        return Encryption(a, ha, 12, d);
    };
    for (const char *taken : {"CITY", "city", "City"}) {
        // Each spelling equals the second field's name when case is ignored. The file is compared
        // after each attempt, so a refusal that had already changed the header would show.
        EXPECT_EQ(rename(jxb_ ? "name" : "NAME", taken), k9124) << taken;
        EXPECT_EQ(tabletest::ReadBytes(path_), file) << taken;
    }
    EXPECT_EQ(rename(jxb_ ? "name" : "NAME", "TOWN"), 0u);
    Close(a, ha);
    WireClient b(srv_.UdpPort());
    ConnectOk(b);
    std::uint16_t hb = 0;
    EXPECT_EQ(Open(b, &hb), 0u) << "the table opens again";
    if (!jxb_) {
        EXPECT_EQ(tabletest::RunPython(data_, "import dbfread\nprint(dbfread.DBF('c.dbf').field_names)\n"),
                  "['TOWN', 'CITY']\n");
    }
}

// The name function gives the variants readable endings, as in
// Tables/TableCipherE2e.RenameThroughEncipheredDescriptors/Jxb, which can be used in a test
// filter.
INSTANTIATE_TEST_SUITE_P(Tables, TableCipherE2e, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Jxb" : "Dbf"; });

namespace {

// A JXB table kept enciphered with its memo values, written as a client
// leaves it: records and memo values keyed by their record numbers.
class EncipheredMemoPack : public ServerProcessTest<> {
protected:
    static constexpr std::uint32_t kRecordLength = 14;   // status, prefix 4, memo reference 9
    static constexpr std::uint32_t kBlockSize = 64;
    // First whole block at or past offset 4096: 4095 / 64 + 1 = 64, and 64 * 64 = 4096. With
    // 512-byte blocks it would give 8.
    static constexpr std::uint32_t kFirstDataBlock = 4095 / kBlockSize + 1;
    const std::string password_ = "memos1234";
    const std::vector<std::string> texts_ = {"first value", "second value, longer", "third"};

    RC4_STATE Cipher() const
    {
        RC4_STATE st;
        CryptRc4Init(password_.data(), std::uint32_t(password_.size()), &st);
        return st;
    }
    // Record 1 deleted; each record's value at its own block.
    void WriteFiles(const std::string &table)
    {
        RC4_STATE st = Cipher();
        Bytes b = NotesJxbHeader(std::uint32_t(texts_.size()), 0x01 | 0x04);
        ASSERT_TRUE(CryptMakeTablePasswordBlock(password_.c_str(), &b[56], true, false));
        PutLe32(b, 76, 3);
        const std::uint32_t nextFree = kFirstDataBlock + std::uint32_t(texts_.size());
        Bytes v = JxvFile(nextFree, kBlockSize);
        for (std::uint32_t r = 1; r <= texts_.size(); ++r) {
            const std::string &t = texts_[r - 1];
            const std::uint32_t block = kFirstDataBlock + r - 1;
            Bytes value(t.begin(), t.end());
            // One state serves all the block calls here, value before record, while ValueOf
            // deciphers record before value. That fits only because a call's result depends on the
            // key and the record number, not on the calls before it.
            CryptEncryptBlock(r, value.data(), value.data(), &st, value.size());
            std::memcpy(&v[std::size_t(block) * kBlockSize], value.data(), value.size());
            Bytes rec(kRecordLength, 0);
            // 0x02 marks the record enciphered and 0x01 deleted, so record 1 gets both.
            rec[0] = r == 1 ? 0x03 : 0x02;
            PutLe32(rec, 5, block);
            PutLe32(rec, 9, std::uint32_t(t.size()));
            // Enciphers the 9 bytes of the memo reference: block at 5, length at 9 and one more
            // byte at 13. A reader must therefore decipher the record before it can find the
            // value.
            CryptEncryptBlock(r, &rec[5], &rec[5], &st, kRecordLength - 5);
            b.insert(b.end(), rec.begin(), rec.end());
        }
        tabletest::WriteBytes(table, b);
        // The memo file has the table's name with the last letter changed, so notes.jxb goes with
        // notes.jxv.
        tabletest::WriteBytes(table.substr(0, table.size() - 1) + "v", v);
    }
    // The value of record r as a client reads it back from the files.
    std::string ValueOf(const Bytes &table, const Bytes &memo, std::uint32_t r)
    {
        RC4_STATE st = Cipher();
        Bytes rec(table.begin() + 600 + (r - 1) * kRecordLength, table.begin() + 600 + r * kRecordLength);
        CryptDecryptBlock(r, &rec[5], &rec[5], &st, kRecordLength - 5);
        const std::uint32_t block = GetLe32(rec, 5), length = GetLe32(rec, 9);
        // A record deciphered under the wrong number yields a random block and length. Returning
        // "?" turns that into a failed comparison instead of a read past the end of the file.
        if (std::size_t(block) * kBlockSize + length > memo.size()) return "?";
        Bytes value(memo.begin() + std::size_t(block) * kBlockSize, memo.begin() + std::size_t(block) * kBlockSize + length);
        CryptDecryptBlock(r, value.data(), value.data(), &st, value.size());
        return std::string(value.begin(), value.end());
    }
};

} // namespace

// Pack drops record 1, so records 2 and 3 become 1 and 2. Their memo values are keyed by record
// number as well, so they have to be enciphered anew along with the records.
TEST_F(EncipheredMemoPack, PackMovesMemoValuesToTheirRecordsNewNumbers)
{
    ASSERT_NO_FATAL_FAILURE(StartWithData());
    const std::string table = data_ + "/notes.jxb";
    ASSERT_NO_FATAL_FAILURE(WriteFiles(table));
    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    Bytes h = RequestHeader(87);
    PutLe16(h, 3, 1);
    h[7] = 1;
    h[11] = 4;
    h[16] = 1;
    Bytes d(11, 0);
    d.insert(d.end(), table.begin(), table.end());
    d.push_back(0);
    d.insert(d.end(), password_.begin(), password_.end());
    d.push_back(0);
    Reply r;
    ASSERT_TRUE(c.Request(h, d, &r));
    ASSERT_EQ(r.status, 0u);
    const std::uint16_t handle = GetLe16(r.header, 14);
    ASSERT_TRUE(c.Request(RequestHeader(4, handle), {}, &r));
    ASSERT_EQ(r.status, 0u);
    const Bytes packed = tabletest::ReadBytes(table);
    const Bytes memo = tabletest::ReadBytes(data_ + "/notes.jxv");
    ASSERT_EQ(GetLe32(packed, 24), 2u);
    EXPECT_EQ(ValueOf(packed, memo, 1), texts_[1]);
    EXPECT_EQ(ValueOf(packed, memo, 2), texts_[2]);
    // The server reads the record and its value through the password: the
    // CRC of request 103 runs over the deciphered body, then the value.
    for (std::uint32_t rec = 1; rec <= 2; ++rec) {
        SCOPED_TRACE(rec);
        RC4_STATE st = Cipher();
        Bytes body(packed.begin() + 600 + (rec - 1) * kRecordLength + 5, packed.begin() + 600 + rec * kRecordLength);
        CryptDecryptBlock(rec, body.data(), body.data(), &st, body.size());
        // After the pack, record rec is the former rec + 1, whose text is texts_[rec].
        const std::string &text = texts_[rec];
        const std::uint32_t expected = ~CryptCrc32Update(CryptCrc32Update(0xFFFFFFFFu, body.data(), body.size()),
                                                         text.data(), text.size());
        Bytes q = RequestHeader(103, handle);
        PutLe32(q, 3, rec);
        ASSERT_TRUE(c.Request(q, {}, &r));
        ASSERT_EQ(r.status, 0u);
        EXPECT_EQ(GetLe32(r.header, 4), expected);
    }
    ASSERT_TRUE(c.Request(RequestHeader(3, handle), {}, &r));
}
