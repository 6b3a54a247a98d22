// The copies the server keeps of the records of a table in locking mode 1,
// for records of every size class of a kept slot (a few bytes, about a
// cache line, just over one, several lines, and records so long that far
// records share a slot): one client reads every record in a random order,
// twice (the second time from the copies); a second client writes some by
// number and the first reads what it wrote; the first appends past the
// slots the table had (they are laid out anew) and writes the new records;
// every read answers the last image written. At the end python3-dbfread
// reads the same records from the file. Then readers on connections of
// their own read records while another connection writes them: every image
// read is one the writer wrote, never older than the last write it had
// finished when the read was asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/wire_client.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

constexpr std::uint32_t kFieldMax = 250;

struct Shape {
    const char *name;
    std::uint32_t ulRecordLength;   // delete flag included
    std::uint32_t ulRecords;        // in the file at the start
    std::uint32_t ulAppends;
};

void PrintTo(const Shape &s, std::ostream *os) { *os << s.name; }

// Field lengths of a record of the given length: C fields of up to 250.
std::vector<std::uint32_t> Fields(std::uint32_t ulRecordLength)
{
    std::vector<std::uint32_t> v;
    for (std::uint32_t left = ulRecordLength - 1; left; left -= std::min(left, kFieldMax))
        v.push_back(std::min(left, kFieldMax));
    return v;
}

// The data bytes (after the delete flag) of record n in its version v.
std::string Image(std::uint32_t ulLength, std::uint32_t n, std::uint32_t v)
{
    std::string s(ulLength - 1, ' ');
    std::uint32_t x = n * 2654435761u + v * 40503u + 7;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        c = char('A' + (x >> 16) % 26);
    }
    return s;
}

bool WriteTable(const std::string &path, std::uint32_t ulLength, std::uint32_t ulRecords)
{
    const std::vector<std::uint32_t> fields = Fields(ulLength);
    const std::uint32_t ulHeader = 32 + 32 * std::uint32_t(fields.size()) + 1;
    Bytes b(32, 0);
    b[0] = 0x03;
    b[1] = 124;
    b[2] = 1;
    b[3] = 1;
    PutLe32(b, 4, ulRecords);
    PutLe16(b, 8, std::uint16_t(ulHeader));
    PutLe16(b, 10, std::uint16_t(ulLength));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        Bytes d(32, 0);
        const std::string name = "F" + std::to_string(i + 1);
        std::memcpy(d.data(), name.data(), name.size());
        d[11] = 'C';
        d[16] = std::uint8_t(fields[i]);
        b.insert(b.end(), d.begin(), d.end());
    }
    b.push_back(0x0D);
    for (std::uint32_t n = 1; n <= ulRecords; ++n) {
        b.push_back(' ');
        const std::string s = Image(ulLength, n, 0);
        b.insert(b.end(), s.begin(), s.end());
    }
    b.push_back(0x1A);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    return bool(f);
}

class KeptSlots : public ServerProcessTest<::testing::TestWithParam<Shape>> {
protected:
    // Request 19: the data bytes of the record as the server answers it.
    std::string Read(WireClient &c, std::uint16_t usHandle, std::uint32_t n)
    {
        Bytes h = RequestHeader(19, usHandle);
        PutLe32(h, 3, n);
        Reply r;
        EXPECT_TRUE(c.Request(h, {}, &r));
        EXPECT_EQ(r.status, 0u) << "record " << n;
        return r.data.size() == GetParam().ulRecordLength ? std::string(r.data.begin() + 1, r.data.end()) : "";
    }
    // Request 20: record n written by number.
    void Write(WireClient &c, std::uint16_t usHandle, std::uint32_t n, const std::string &s)
    {
        Bytes h = RequestHeader(20, usHandle);
        PutLe32(h, 3, n);
        Bytes d(1, ' ');
        d.insert(d.end(), s.begin(), s.end());
        Reply r;
        ASSERT_TRUE(c.Request(h, d, &r));
        ASSERT_EQ(r.status, 0u) << "record " << n;
    }
    // Request 76: the record number of the record appended.
    std::uint32_t Append(WireClient &c, std::uint16_t usHandle)
    {
        Reply r;
        EXPECT_TRUE(c.Request(RequestHeader(76, usHandle), {}, &r));
        EXPECT_EQ(r.status, 0u);
        return r.data.size() == 16 ? GetLe32(r.data, 4) : 0;
    }
    // Every record of the model, in a random order.
    void ReadAll(WireClient &c, std::uint16_t usHandle, const std::vector<std::string> &model, std::mt19937 &g,
                 const char *what)
    {
        std::vector<std::uint32_t> order(model.size() - 1);
        std::iota(order.begin(), order.end(), 1u);
        std::shuffle(order.begin(), order.end(), g);
        for (std::uint32_t n : order) {
            ASSERT_EQ(Read(c, usHandle, n), model[n]) << what << ", record " << n;
        }
    }
};

TEST_P(KeptSlots, EveryReadAnswersTheLastImageWritten)
{
    const Shape &p = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartWithData());
    const std::string path = data_ + "/slots.dbf";
    ASSERT_TRUE(WriteTable(path, p.ulRecordLength, p.ulRecords));
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
    std::uint16_t ha = 0, hb = 0;
    for (auto [c, h] : {std::pair{&a, &ha}, std::pair{&b, &hb}}) {
        ASSERT_NO_FATAL_FAILURE(ConnectOk(*c));
        Reply r;
        ASSERT_TRUE(OpenShared(*c, path, 1, 1, &r, h)) << r.status;
    }
    std::vector<std::string> model(p.ulRecords + 1);
    for (std::uint32_t n = 1; n <= p.ulRecords; ++n) model[n] = Image(p.ulRecordLength, n, 0);
    std::mt19937 g(p.ulRecordLength);
    ASSERT_NO_FATAL_FAILURE(ReadAll(a, ha, model, g, "first reading"));
    ASSERT_NO_FATAL_FAILURE(ReadAll(a, ha, model, g, "second reading"));

    // The other connection's writes are seen at once, also by records that
    // share a slot with one written.
    for (int i = 0; i < 40; ++i) {
        const std::uint32_t n = std::uint32_t(g() % p.ulRecords) + 1;
        model[n] = Image(p.ulRecordLength, n, std::uint32_t(i + 1));
        ASSERT_NO_FATAL_FAILURE(Write(b, hb, n, model[n]));
        ASSERT_EQ(Read(a, ha, n), model[n]) << "record " << n << " after the other connection wrote it";
        const std::uint32_t m = std::uint32_t(g() % p.ulRecords) + 1;
        ASSERT_EQ(Read(a, ha, m), model[m]) << "record " << m;
    }

    // Past the slots the table had: appended and written by the first, read
    // by both among the old ones.
    for (std::uint32_t i = 0; i < p.ulAppends; ++i) {
        const std::uint32_t n = Append(a, ha);
        ASSERT_EQ(n, model.size()) << "append " << i;
        model.push_back(Image(p.ulRecordLength, n, 100));
        ASSERT_NO_FATAL_FAILURE(Write(a, ha, n, model[n]));
    }
    ASSERT_NO_FATAL_FAILURE(ReadAll(a, ha, model, g, "after the appends"));
    ASSERT_NO_FATAL_FAILURE(ReadAll(b, hb, model, g, "after the appends, the other connection"));

    for (auto [c, h] : {std::pair{&a, ha}, std::pair{&b, hb}}) {
        Reply r;
        c->Request(RequestHeader(3, h), {}, &r);
        c->Disconnect();
    }
    const std::string out = tabletest::RunPython(
        data_, "import dbfread\nfor r in dbfread.DBF('" + path +
                   "', load=True, raw=True):\n    print(b''.join(r.values()).decode('ascii'))\n");
    std::string want;
    for (std::size_t n = 1; n < model.size(); ++n) want += model[n] + "\n";
    EXPECT_EQ(out, want);
}

TEST_P(KeptSlots, ReadersOnOtherConnectionsSeeEachWriteOnceItIsDone)
{
    const Shape &p = GetParam();
    constexpr int kReaders = 4, kReads = 300, kWrites = 300;
    const std::uint32_t ulRecords = std::min<std::uint32_t>(p.ulRecords, 200);
    ASSERT_NO_FATAL_FAILURE(StartWithData());
    const std::string path = data_ + "/slots.dbf";
    ASSERT_TRUE(WriteTable(path, p.ulRecordLength, ulRecords));
    WireClient w(srv_.UdpPort());
    std::uint16_t hw = 0;
    ASSERT_NO_FATAL_FAILURE(ConnectOk(w));
    Reply r;
    ASSERT_TRUE(OpenShared(w, path, 1, 1, &r, &hw)) << r.status;
    // Per record: the version whose write was answered, and the one asked.
    std::vector<std::atomic<std::uint32_t>> done(ulRecords + 1), begun(ulRecords + 1);
    std::vector<std::string> failures(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&, i] {
            WireClient c(srv_.UdpPort());
            ConnectOptions o;
            o.path = data_ + "/client.dbf";
            ConnectReply cr;
            Reply rr;
            std::uint16_t h = 0;
            if (!c.Connect(o, &cr) || cr.status != 0 || !OpenShared(c, path, 1, 1, &rr, &h)) {
                failures[i] = "open";
                return;
            }
            std::mt19937 g(std::uint32_t(i) + 1);
            for (int k = 0; k < kReads && failures[i].empty(); ++k) {
                const std::uint32_t n = std::uint32_t(g() % ulRecords) + 1;
                const std::uint32_t lo = done[n].load();
                Bytes q = RequestHeader(19, h);
                PutLe32(q, 3, n);
                if (!c.Request(q, {}, &rr) || rr.status != 0 || rr.data.size() != p.ulRecordLength) {
                    failures[i] = "read of record " + std::to_string(n) + " status " + std::to_string(rr.status);
                    break;
                }
                const std::string got(rr.data.begin() + 1, rr.data.end());
                const std::uint32_t hi = begun[n].load();
                bool bKnown = false;
                for (std::uint32_t v = lo; v <= hi && !bKnown; ++v) bKnown = got == Image(p.ulRecordLength, n, v);
                if (!bKnown)
                    failures[i] = "record " + std::to_string(n) + ": no version from " + std::to_string(lo) + " to " +
                                  std::to_string(hi);
            }
            c.Request(RequestHeader(3, h), {}, &rr);
            c.Disconnect();
        });
    }
    std::mt19937 g(99);
    for (int k = 0; k < kWrites; ++k) {
        const std::uint32_t n = std::uint32_t(g() % ulRecords) + 1;
        const std::uint32_t v = begun[n].load() + 1;
        begun[n].store(v);
        Write(w, hw, n, Image(p.ulRecordLength, n, v));
        if (HasFatalFailure()) break;   // the readers are joined first
        done[n].store(v);
    }
    for (std::thread &t : readers) t.join();
    for (int i = 0; i < kReaders; ++i) {
        EXPECT_EQ(failures[i], "") << "reader " << i;
    }
    for (std::uint32_t n = 1; n <= ulRecords; ++n) {
        ASSERT_TRUE(Read(w, hw, n) == Image(p.ulRecordLength, n, done[n].load())) << "record " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(
    RecordSizes, KeptSlots,
    ::testing::Values(Shape{"Four", 4, 150, 200}, Shape{"Eleven", 11, 150, 200}, Shape{"Twenty", 20, 150, 200},
                      Shape{"LineFull", 52, 150, 200}, Shape{"LineAndOne", 53, 150, 200},
                      Shape{"SeveralLines", 300, 150, 200}, Shape{"FarRecordsShareSlots", 8000, 600, 20}),
    [](const ::testing::TestParamInfo<Shape> &i) { return std::string(i.param.name); });

} // namespace
