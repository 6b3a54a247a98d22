// Helpers of the transaction tests: the three table forms that carry
// transaction marks differently (JXB status byte and owner, DBF with the
// hidden "vqs_tps" column, DBF with marks in the status byte), the requests
// a transaction uses, and the checks made on the files afterwards.
#pragma once
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/python_session.h"
#include "support/scratch_root.h"
#include "table/table_test_util.h"

namespace jextest::txn {

enum class Form { kJxb, kDbfTps, kDbf };

inline const char *FormName(Form f) { return f == Form::kJxb ? "Jxb" : f == Form::kDbfTps ? "DbfVqsTps" : "Dbf"; }
inline bool IsJxb(Form f) { return f == Form::kJxb; }
inline std::string FileName(Form f) { return IsJxb(f) ? "t.jxb" : "t.dbf"; }

constexpr std::uint32_t kRecords = 5;
constexpr std::uint32_t kNameWidth = 10;

// Record layout: JXB status, owner u32, NAME C(10); DBF status, NAME C(10)
// and, for kDbfTps, the one-byte column.
inline std::uint32_t RecordLength(Form f) { return IsJxb(f) ? 1 + 4 + kNameWidth : f == Form::kDbfTps ? 12 : 11; }
inline std::uint32_t HeaderLength(Form f) { return IsJxb(f) ? 600 : f == Form::kDbfTps ? 32 + 64 + 1 : 32 + 32 + 1; }
inline std::size_t NameOffset(Form f) { return IsJxb(f) ? 5 : 1; }

inline Bytes Image(Form f, const std::string &name, bool deleted = false)
{
    Bytes r(RecordLength(f), IsJxb(f) ? 0 : ' ');
    for (std::size_t i = 0; i < kNameWidth; ++i) r[NameOffset(f) + i] = i < name.size() ? std::uint8_t(name[i]) : ' ';
    if (IsJxb(f)) r[0] = deleted ? 1 : 0;
    else r[0] = deleted ? '*' : ' ';
    return r;
}

inline std::string NameOf(std::uint32_t r) { return "R" + std::to_string(r); }

inline Bytes TableImage(Form f, std::uint32_t n = kRecords)
{
    Bytes b;
    if (IsJxb(f)) {
        b.assign(HeaderLength(f), 0);
        std::memcpy(b.data(), "Kestralon Table", 15);
        PutLe32(b, 20, 1);
        PutLe32(b, 24, n);
        PutLe32(b, 32, HeaderLength(f));
        PutLe32(b, 36, RecordLength(f));
        PutLe32(b, 80, 1);
        PutLe16(b, 356, 4);
        PutLe16(b, 358, 1);
        std::uint8_t *d = &b[400];
        std::memcpy(d, "name", 4);
        d[129] = 4;
        d[131] = 5;
        d[135] = kNameWidth;
    } else {
        std::vector<DbfField> fields{{"NAME", 'C', std::uint8_t(kNameWidth), 0}};
        if (f == Form::kDbfTps) fields.push_back({"vqs_tps", 'C', 1, 0});
        b = DbfImage(0x03, fields);
        PutLe32(b, 4, n);
    }
    for (std::uint32_t r = 1; r <= n; ++r) {
        const Bytes img = Image(f, NameOf(r));
        b.insert(b.end(), img.begin(), img.end());
    }
    if (!IsJxb(f)) b.push_back(0x1A);
    return b;
}

// Requests.
inline std::uint32_t Status(WireClient &c, const Bytes &h, const Bytes &d = {}, std::uint32_t timeoutMs = 20000)
{
    Reply r;
    RequestOptions o;
    o.totalTimeoutMs = timeoutMs;
    if (!c.Request(h, d, &r, o)) return 0xFFFFFFFFu;
    return r.status;
}
inline std::uint32_t Txn(WireClient &c, std::int16_t step, std::uint32_t timeoutMs = 20000)
{
    Bytes h = RequestHeader(43);
    PutLe16(h, 3, std::uint16_t(step));
    return Status(c, h, {}, timeoutMs);
}
inline std::uint32_t Write(WireClient &c, std::uint16_t handle, std::uint32_t rec, const Bytes &img)
{
    Bytes h = RequestHeader(20, handle);
    PutLe32(h, 3, rec);
    return Status(c, h, img);
}
// Update 92 with one record entry (a JXB record it deletes joins the free chain).
inline std::uint32_t Update(WireClient &c, std::uint16_t handle, std::uint32_t rec, const Bytes &img,
                            std::uint32_t timeoutMs = 20000)
{
    Bytes d(5, 0);
    d[0] = 92;
    PutLe16(d, 1, handle);
    PutLe16(d, 3, 1);
    d.push_back(1);
    for (int i = 0; i < 4; ++i) d.push_back(std::uint8_t(rec >> (8 * i)));
    d.insert(d.end(), img.begin(), img.end());
    return Status(c, RequestHeader(92), d, timeoutMs);
}
// An order key of the NAME column: the name padded to the column's width.
inline std::string Key(const std::string &s) { return (s + std::string(kNameWidth, ' ')).substr(0, kNameWidth); }

// Update 92 entries: a record image, and a key entry (2 insert, 3 delete,
// 4 replace; 2 and 4 carry the RI option byte).
inline void AddImage(Bytes &d, std::uint32_t rec, const Bytes &img)
{
    d.push_back(1);
    for (int i = 0; i < 4; ++i) d.push_back(std::uint8_t(rec >> (8 * i)));
    d.insert(d.end(), img.begin(), img.end());
}
inline void AddKey(Bytes &d, std::uint8_t kind, std::uint32_t rec, std::int16_t slot, const std::string &key,
                   const std::string &newKey = {})
{
    d.push_back(kind);
    for (int i = 0; i < 4; ++i) d.push_back(std::uint8_t(rec >> (8 * i)));
    d.push_back(std::uint8_t(slot));
    d.push_back(0);
    d.push_back(0xFF);
    d.push_back(0xFF);
    d.push_back(' ');
    if (kind == 2 || kind == 4) d.push_back(0);
    d.insert(d.end(), key.begin(), key.end());
    d.insert(d.end(), newKey.begin(), newKey.end());
}
inline std::uint32_t SendUpdate(WireClient &c, std::uint16_t h, const Bytes &entries, std::uint16_t count,
                                std::uint32_t timeoutMs = 20000)
{
    Bytes d(5, 0);
    d[0] = 92;
    PutLe16(d, 1, h);
    PutLe16(d, 3, count);
    d.insert(d.end(), entries.begin(), entries.end());
    return Status(c, RequestHeader(92), d, timeoutMs);
}

// Request 76: the new record's number, 0 on failure.
inline std::uint32_t Append(WireClient &c, std::uint16_t handle)
{
    Reply r;
    if (!c.Request(RequestHeader(76, handle), {}, &r) || r.status != 0 || r.data.size() < 8) return 0;
    return GetLe32(r.data, 4);
}
// Request 19: the record as this connection sees it; *status the answer.
inline Bytes GoTo(WireClient &c, std::uint16_t handle, std::uint32_t rec, std::uint32_t *status)
{
    Bytes h = RequestHeader(19, handle);
    PutLe32(h, 3, rec);
    Reply r;
    *status = 0xFFFFFFFFu;
    if (!c.Request(h, {}, &r)) return {};
    *status = r.status;
    return r.data;
}
inline std::string NameIn(Form f, const Bytes &rec)
{
    if (rec.size() < NameOffset(f) + kNameWidth) return "<short>";
    std::string s(rec.begin() + std::ptrdiff_t(NameOffset(f)), rec.begin() + std::ptrdiff_t(NameOffset(f) + kNameWidth));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}
inline std::uint16_t OpenForm(WireClient &c, const std::string &path, Form f)
{
    Reply r;
    std::uint16_t h = 0;
    return OpenShared(c, path, IsJxb(f) ? 1 : 2, IsJxb(f) ? 2 : 1, &r, &h) ? h : 0;
}

// Checks of the files: where two images first differ ("" when equal).
inline std::string Diff(const Bytes &a, const Bytes &b)
{
    if (a == b) return "";
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    char buf[96];
    std::snprintf(buf, sizeof buf, "sizes %zu/%zu, first difference at %zu: %d/%d", a.size(), b.size(), i,
                  i < a.size() ? a[i] : -1, i < b.size() ? b[i] : -1);
    return buf;
}

inline std::vector<std::string> LogsIn(const std::string &folder)
{
    std::vector<std::string> a;
    if (!std::filesystem::exists(folder)) return a;
    for (const auto &e : std::filesystem::directory_iterator(folder)) {
        std::string ext = e.path().extension().string();
        for (char &ch : ext) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        if (ext == ".TPS") a.push_back(e.path().string());
    }
    return a;
}
// Records whose status byte (or "vqs_tps" byte) still carries a mark.
inline std::vector<std::uint32_t> MarkedRecords(Form f, const Bytes &table)
{
    std::vector<std::uint32_t> a;
    const std::uint32_t hl = HeaderLength(f), rl = RecordLength(f);
    for (std::uint32_t r = 1; hl + std::size_t(r) * rl <= table.size(); ++r) {
        const std::uint8_t *p = &table[hl + std::size_t(r - 1) * rl];
        const bool marked = f == Form::kDbfTps ? (p[11] != ' ') : (p[0] & 0x90) != 0;
        if (marked) a.push_back(r);
    }
    return a;
}
// The names python3-dbfread reads, one a line ("" for JXB tables).
inline std::string DbfreadNames(const std::string &dir, Form f)
{
    if (IsJxb(f)) return "";
    return RunPythonInSession(dir, "import dbfread\n"
                                     "for r in dbfread.DBF('t.dbf', ignore_missing_memofile=True):\n"
                                     "    print(r['NAME'])\n");
}

// A data and a TPS_LOGS folder that outlive the servers of one test.
struct ScratchFolders {
    std::string dir, data, logs;
    ScratchFolders()
    {
        std::string tmpl = ScratchTemplate("jex_txs_");
        if (::mkdtemp(tmpl.data())) dir = tmpl;
        data = dir + "/data";
        logs = dir + "/tps";
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(logs);
    }
    ~ScratchFolders()
    {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    ScratchFolders(const ScratchFolders &) = delete;
    ScratchFolders &operator=(const ScratchFolders &) = delete;
};

// A server with its own data and TPS_LOGS folders, removed afterwards.
template <class Base = ::testing::Test>
class TxnServerTest : public Base {
protected:
    void SetUp() override
    {
        std::string tmpl = ScratchTemplate("jex_txn_");
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        data_ = dir_ + "/data";
        logs_ = dir_ + "/tps";
        std::filesystem::create_directories(data_);
        std::filesystem::create_directories(logs_);
    }
    void TearDown() override
    {
        if (srv_.Running()) {
            EXPECT_TRUE(srv_.Stop()) << srv_.Stderr();
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void Start(std::uint32_t connections = 8)
    {
        srv_.SetText("TPS_LOGS", logs_);
        srv_.MapDrive('T', dir_);   // the data lie outside the server's root
        srv_.SetDword("CONNECTIONS", connections);
        ASSERT_TRUE(srv_.Start()) << srv_.Stderr();
    }
    ServerProcess srv_;
    std::string dir_, data_, logs_;
};

// ---- crash runs ---------------------------------------------------------------------------
// A crash point ends the server at once (exit 86, as kill -9 would); a
// restart recovers at start-up. These helpers run one case of that kind.

enum class Op { kCommit, kRollback };
enum class Outcome { kCommitted, kRolledBack };

constexpr int kCrashExit = 86;

// A folder for the data and the logs of one case that outlives the servers
// run in it.
struct CrashFolder {
    std::string dir, data, logs;
    CrashFolder()
    {
        std::string tmpl = ScratchTemplate("jex_txc_");
        if (::mkdtemp(tmpl.data())) dir = tmpl;
        data = dir + "/data";
        logs = dir + "/tps";
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(logs);
    }
    CrashFolder(const CrashFolder &) = delete;
    CrashFolder &operator=(const CrashFolder &) = delete;
    ~CrashFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

inline void ConfigureCrashServer(ServerProcess &s, const std::string &logs)
{
    s.SetText("TPS_LOGS", logs);
    // The data beside the logs outlive the server's root.
    s.MapDrive('T', std::filesystem::path(logs).parent_path().string());
    s.SetDword("CONNECTIONS", 8);
}

// Starts a server that recovers at start-up and stops it.
inline void RecoverCleanly(const std::string &logs)
{
    ServerProcess s;
    ConfigureCrashServer(s, logs);
    ASSERT_TRUE(s.Start()) << s.Stderr();
    EXPECT_TRUE(s.Stop()) << s.Stderr();
}

// Runs a transaction (run: false at the first request the server did not
// answer) on a server armed to crash at point (with power-loss mode: only
// flushed bytes survive the crash), then, with a recovery point, a restart
// that crashes during its start-up recovery. The log is left for a clean
// recovery.
inline void CrashAt(const std::string &logs, const std::string &point, const std::function<bool(ServerProcess &)> &run,
                    const char *recoveryPoint = nullptr, bool powerLoss = false)
{
    {
        ServerProcess s;
        ConfigureCrashServer(s, logs);
        s.SetEnv("JEX_CRASH_AT", point);
        if (powerLoss) s.SetEnv("JEX_POWER_LOSS", "1");
        ASSERT_TRUE(s.Start()) << s.Stderr();
        EXPECT_FALSE(run(s)) << "the crash point was not reached";
        ASSERT_EQ(s.Wait(10000), kCrashExit) << "the crash point ends the server";
    }
    if (recoveryPoint) {
        ServerProcess s;
        ConfigureCrashServer(s, logs);
        s.SetEnv("JEX_CRASH_AT", recoveryPoint);
        EXPECT_FALSE(s.Start(true, 10000)) << "the recovery's crash point was not reached";
        ASSERT_EQ(s.Wait(10000), kCrashExit);
        EXPECT_FALSE(LogsIn(logs).empty()) << "the interrupted recovery leaves its log";
    }
}

// Recovery killed after its k-th applied entry, for k = 1, 2, ..., each
// restart going one entry further, until a start finishes it. Answers the
// number of recoveries that crashed.
inline int RecoverEntryByEntry(const std::string &logs, int maxEntries = 30)
{
    int crashes = 0;
    for (int k = 1; k <= maxEntries; ++k) {
        ServerProcess s;
        ConfigureCrashServer(s, logs);
        s.SetEnv("JEX_CRASH_AT", "txn.recover.after_apply:" + std::to_string(k));
        if (s.Start(true, 10000)) {
            EXPECT_TRUE(s.Stop());
            break;
        }
        EXPECT_EQ(s.Wait(10000), kCrashExit);
        ++crashes;
    }
    return crashes;
}

// The files of a crash matrix's clean runs, kept for its next test
// processes: ctest runs every case in a process of its own, and the cases
// compare with the same few clean runs, each a server's life. Kept beside
// the server binary, under the stamps of the server and test binaries (a
// rebuild makes them again) and the day (a table's header holds the date of
// its last change).
inline std::string CleanRunPath(const std::string &matrix, const std::string &name)
{
    auto stamp = [](const char *path) {
        struct stat st {};
        if (::stat(path, &st) != 0) return std::string("x");
        return std::to_string(st.st_mtime) + "." + std::to_string(st.st_size);
    };
    const std::time_t now = std::time(nullptr);
    std::tm day{};
    ::localtime_r(&now, &day);
    char date[16];
    std::strftime(date, sizeof date, "%Y%m%d", &day);
    return std::string(JEX_BINARY) + "." + matrix + "/" + stamp(JEX_BINARY) + "-" + stamp("/proc/self/exe") + "-" +
           date + "/" + name;
}
// Reads the kept files path + each suffix into *out; false (and *out
// untouched) unless all are there.
inline bool LoadCleanRun(const std::string &path, const std::vector<std::pair<std::string, Bytes *>> &out)
{
    for (const auto &[suffix, b] : out)
        if (!std::filesystem::exists(path + suffix)) return false;
    for (const auto &[suffix, b] : out) *b = tabletest::ReadBytes(path + suffix);
    return true;
}
// Keeps the files: each written aside and renamed, so that a process that
// runs beside this one reads either nothing or the whole file.
inline void StoreCleanRun(const std::string &path, const std::vector<std::pair<std::string, const Bytes *>> &in)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const std::string tmp = path + "." + std::to_string(::getpid());
    for (const auto &[suffix, b] : in) {
        tabletest::WriteBytes(tmp + suffix, *b);
        std::filesystem::rename(tmp + suffix, path + suffix, ec);
    }
}

// A test name from a case's words: every other character becomes '_'.
inline std::string CaseIdentifier(std::string n)
{
    for (char &ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
}

} // namespace jextest::txn
