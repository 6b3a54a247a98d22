// A table and its CDX tag in locking mode 1 (no other program writes them),
// where the server keeps copies of the records and index pages it read:
// two clients read, seek and rename records (request 91 with the key
// replaced) in a random mix, and every read and seek answers what the last
// write left (a model of the NAME column), never a copy from before it.
// After the loop python3-dbfread reads the same names from the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "e2e/name_orders.h"
#include "support/wire_client.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

constexpr std::uint32_t kRecords = 300;

struct Client {
    std::unique_ptr<WireClient> w;
    std::uint16_t usHandle = 0, usSlot = 0;
};

class KeptCopies : public ServerProcessTest<> {
protected:
    std::string Padded(const std::string &s) { return (s + std::string(10, ' ')).substr(0, 10); }

    // Request 24 with the record read: found flag, record number, NAME.
    void Seek(Client &c, const std::string &key, bool *pbFound, std::uint32_t *pulRecord, std::string *pName)
    {
        Bytes h = RequestHeader(24, c.usHandle);
        PutLe16(h, 3, c.usSlot);
        PutLe16(h, 5, 0);
        h[7] = ' ';
        PutLe16(h, 10, 10);
        h[12] = 1;
        Reply r;
        const std::string k = Padded(key);
        ASSERT_TRUE(c.w->Request(h, Bytes(k.begin(), k.end()), &r));
        ASSERT_EQ(r.status, 0u) << key;
        ASSERT_GE(r.header.size(), 12u);
        *pbFound = GetLe16(r.header, 4) == 1;
        *pulRecord = GetLe32(r.header, 8);
        pName->assign(r.data.size() == kNameTableRecord ? std::string(r.data.begin() + 1, r.data.end()) : "");
    }
    std::string Read(Client &c, std::uint32_t rec)
    {
        Bytes h = RequestHeader(19, c.usHandle);
        PutLe32(h, 3, rec);
        Reply r;
        EXPECT_TRUE(c.w->Request(h, {}, &r));
        EXPECT_EQ(r.status, 0u);
        return r.data.size() == kNameTableRecord ? std::string(r.data.begin() + 1, r.data.end()) : "";
    }
    // Request 91: the new image and the tag's key replaced, as a client
    // that computes its keys writes a record back.
    void Write(Client &c, std::uint32_t rec, const std::string &from, const std::string &to)
    {
        Bytes d(5, 0);
        d[0] = 91;
        PutLe16(d, 1, c.usHandle);
        PutLe16(d, 3, 2);
        Bytes e(1 + 4, 0);
        e[0] = 1;
        PutLe32(e, 1, rec);
        const std::string p = Padded(to), o = Padded(from);
        e.push_back(' ');
        e.insert(e.end(), p.begin(), p.end());
        d.insert(d.end(), e.begin(), e.end());
        Bytes k(1 + 4 + 2 + 2 + 1 + 1, 0);
        k[0] = 4;
        PutLe32(k, 1, rec);
        PutLe16(k, 5, c.usSlot);
        PutLe16(k, 7, 0);
        k[9] = ' ';
        k.insert(k.end(), o.begin(), o.end());
        k.insert(k.end(), p.begin(), p.end());
        d.insert(d.end(), k.begin(), k.end());
        Reply r;
        ASSERT_TRUE(c.w->Request(RequestHeader(91), d, &r));
        ASSERT_EQ(r.status, 0u);
    }
};

TEST_F(KeptCopies, ReadsAndSeeksSeeEveryWriteOfTheOtherClient)
{
    ASSERT_NO_FATAL_FAILURE(StartWithData());
    const std::string path = data_ + "/kept.dbf", cdx = data_ + "/kept.cdx";
    ASSERT_TRUE(WriteNameTable(path, kRecords));
    Client cl[2];
    for (Client &c : cl) {
        c.w = std::make_unique<WireClient>(srv_.UdpPort());
        ConnectOk(*c.w);
        Reply r;
        ASSERT_TRUE(OpenShared(*c.w, path, 1, 1, &r, &c.usHandle)) << r.status;
    }
    ASSERT_EQ(BuildNameOrder(*cl[0].w, cl[0].usHandle, 3, cdx), "");
    for (Client &c : cl) {
        Bytes h = RequestHeader(8, c.usHandle);
        PutLe16(h, 3, 1);
        h[7] = 3;
        Bytes name(cdx.begin(), cdx.end());
        name.push_back(0);
        Reply r;
        ASSERT_TRUE(c.w->Request(h, name, &r));
        ASSERT_EQ(r.status, 0u);
        c.usSlot = GetLe16(r.header, 4);
    }

    std::vector<std::string> model(kRecords + 1);
    for (std::uint32_t i = 1; i <= kRecords; ++i) model[i] = "R" + std::to_string(i);
    std::vector<std::string> gone;   // names no record holds any more
    std::mt19937 g(53);
    int renamed = 0;
    for (int step = 0; step < 1500; ++step) {
        Client &c = cl[g() % 2];
        const std::uint32_t rec = std::uint32_t(g() % kRecords) + 1;
        switch (g() % 4) {
        case 0: {
            gone.push_back(model[rec]);
            model[rec] = "W" + std::to_string(++renamed);
            ASSERT_NO_FATAL_FAILURE(Write(c, rec, gone.back(), model[rec]));
            break;
        }
        case 1: ASSERT_EQ(Read(c, rec), Padded(model[rec])) << "step " << step << " record " << rec; break;
        case 2: {
            bool bFound = false;
            std::uint32_t at = 0;
            std::string name;
            ASSERT_NO_FATAL_FAILURE(Seek(c, model[rec], &bFound, &at, &name));
            ASSERT_TRUE(bFound) << "step " << step << " key " << model[rec];
            ASSERT_EQ(at, rec) << "step " << step;
            ASSERT_EQ(name, Padded(model[rec])) << "step " << step;
            break;
        }
        default: {
            if (gone.empty()) break;
            const std::string &old = gone[g() % gone.size()];
            bool bFound = false;
            std::uint32_t at = 0;
            std::string name;
            ASSERT_NO_FATAL_FAILURE(Seek(c, old, &bFound, &at, &name));
            // Names are never given twice: a name renamed away is in no key.
            ASSERT_FALSE(bFound) << "step " << step << " stale key " << old << " at " << at;
            break;
        }
        }
    }
    for (Client &c : cl) {
        Reply r;
        c.w->Request(RequestHeader(3, c.usHandle), {}, &r);
        c.w->Disconnect();
    }
    const std::string out =
        tabletest::RunPython(data_, "import dbfread\nfor r in dbfread.DBF('" + path + "', load=True): print(r['NAME'])\n");
    std::string want;
    for (std::uint32_t i = 1; i <= kRecords; ++i) want += model[i] + "\n";
    EXPECT_EQ(out, want);
}

} // namespace
