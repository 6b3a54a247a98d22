// The set-up of the trigger and procedure tests: a server with the test KDL
// libraries in its library folders, a data dictionary made per test with
// the tables PEOPLE and OTHER and their Trigger objects, the client engine
// tables that fire them, and the readers of the results.
#pragma once
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/server_process.h"
#include "support/wire_client.h"
#include "table/table_test_util.h"

namespace jextest::trig {


inline std::vector<std::string> Lines(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

inline std::string Hex(const std::string &bytes)
{
    static const char k[] = "0123456789abcdef";
    std::string s = "hex:";
    for (unsigned char b : bytes) {
        s += k[b >> 4];
        s += k[b & 15];
    }
    return s;
}
inline std::string U32(std::uint32_t v) { return Hex(std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}); }
inline std::string Text(const std::string &t) { return Hex(t + std::string(1, '\0')); }

inline std::string Folder(const std::string &path) { return path.substr(0, path.find_last_of('/')); }

// A copy of the test library at path with the mode (a symbolic link to
// target when target is given).
inline std::string PlaceCopy(const std::string &path, mode_t mode, const std::string &target = "")
{
    std::filesystem::remove(path);
    if (!target.empty()) {
        std::filesystem::create_symlink(target, path);
        return path;
    }
    std::filesystem::copy_file(JEX_TRIGGER_KDL, path);
    ::chmod(path.c_str(), mode);
    return path;
}

struct TriggerDef {
    std::string name;
    std::uint32_t event, type;
    std::string function;
    std::uint32_t priority = 1;
    std::uint32_t options = 1;   // the record images go to the trigger
    std::string container = JEX_TRIGGER_KDL;
    std::uint32_t containerType = 1;
};

class DictTrigger : public testing::Test {
protected:
    static void SetUpTestSuite() { StartServer(); }
    // The suite's server; configure adds to its set-up before it starts
    // (fault tests start one of their own per case).
    static void StartServer(const std::function<void(ServerProcess &)> &configure = {})
    {
        srv_ = new ServerProcess;
        srv_->SetEnv("JEX_TEST_MODULE", JEX_TEST_KDL);
        data_ = srv_->Root() + "/data";
        std::filesystem::create_directories(data_);
        srv_->SetEnv("JEX_TRIG_LOG", data_ + "/trglog.dbf");
        srv_->SetEnv("JEX_TRIG_OTHER", data_ + "/other.dbf");
        srv_->SetEnv("JEX_TRIG_PEOPLE", data_ + "/people.dbf");
        srv_->SetEnv("JEX_TRIG_STACK", data_ + "/stack.txt");
        srv_->SetEnv("JEX_TRIG_LIFE", data_ + "/life.txt");
        // The crash cases need the server's own fault guard, not the
        // sanitizer's report-and-exit.
        srv_->SetEnv("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1");
        // Two library folders: the build's, and one of the tests' own.
        std::filesystem::create_directories(Kdl2());
        ::chmod(data_.c_str(), 0755);
        ::chmod(Kdl2().c_str(), 0755);
        std::filesystem::create_directories(srv_->Registry() + "/HKLM/SYSTEM/CurrentControlSet/Services/Kestralon/Kdl");
        WriteRegistryValues(srv_->Registry() + "/HKLM/SYSTEM/CurrentControlSet/Services/Kestralon/Kdl",
                            {"\"LIBRARY_FOLDERS\"=\"" + Folder(JEX_TRIGGER_KDL) + ";" + Kdl2() + "\""});
        if (configure) configure(*srv_);
        ASSERT_TRUE(srv_->Start()) << srv_->Stderr();
        std::filesystem::create_directories(data_);
    }
    static void TearDownTestSuite()
    {
        if (srv_ && srv_->Running()) {
            EXPECT_TRUE(srv_->Stop()) << srv_->Stderr();
        }

        delete srv_;
        srv_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(srv_, nullptr);
        c_ = std::make_unique<WireClient>(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(*c_, data_ + "/client.dbf"));
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char &ch : name)
            if (ch == '/') ch = '_';
        dict_ = data_ + "/" + name + ".jxy";
        for (const char *f : {"people.dbf", "people.cdx", "trglog.dbf", "other.dbf"})
            std::filesystem::remove(data_ + "/" + f);
        ASSERT_EQ(Python("import dbf\n"
                         "for name, spec in (('people', 'NAME C(10); AGE N(3,0)'), ('other', 'NAME C(10)'),\n"
                         "    ('trglog', 'TRIG C(20); EVENT N(3,0); TYPE N(3,0); REC N(6,0); OLDV C(10); NEWV C(10)')):\n"
                         "    t = dbf.Table(name + '.dbf', spec, dbf_type='db3')\n"
                         "    t.open(dbf.READ_WRITE)\n"
                         "    if name == 'people':\n"
                         "        for n in ('ann', 'bob', 'cy'): t.append((n, 30))\n"
                         "    t.close()\n"
                         "print('ok')\n"),
                  "ok\n");
    }
    void TearDown() override
    {
        Entry("kdl_tables", "end|close");
        Entry("dd_trigger", "detach");
        c_->Disconnect();
    }

    std::string Entry(const std::string &entry, const std::string &script)
    {
        Reply r;
        EXPECT_TRUE(RunTestEntry(*c_, entry, script, &r)) << srv_->Stderr();
        EXPECT_EQ(r.status, 0u) << entry << ": " << script;
        if (r.status != 0 || r.data.size() < 4) return "";
        return std::string(r.data.begin() + 4, r.data.end());
    }
    // The id in an answer "obj 0 <id>".
    std::string Obj(const std::string &line)
    {
        const auto w = Lines(line);
        EXPECT_FALSE(w.empty());
        std::istringstream in(w.empty() ? "" : w.back());
        std::string op, code, id;
        in >> op >> code >> id;
        EXPECT_EQ(code, "0") << line;
        return id;
    }
    // A dictionary with the table PEOPLE (people.dbf), OTHER (other.dbf)
    // and the triggers; each table's summary slots as the dictionary keeps
    // them.
    void MakeDictionary(const std::vector<TriggerDef> &people, const std::vector<TriggerDef> &other = {})
    {
        std::filesystem::remove(dict_);
        for (const char *ext : {".xv", ".xk"}) std::filesystem::remove(dict_.substr(0, dict_.size() - 4) + ext);
        ASSERT_EQ(Entry("dd_script", "create " + dict_), "create 0\n");
        std::string open = "open " + dict_ + ";";
        const std::string people_id = Obj(Entry("dd_script", open + "obj 1 Table PEOPLE"));
        const std::string other_id = Obj(Entry("dd_script", open + "obj 1 Table OTHER"));
        for (const auto &[id, file, defs] :
             {std::tuple{people_id, "people.dbf", people}, std::tuple{other_id, "other.dbf", other}}) {
            std::uint32_t kinds = 0, options = 0;
            const bool bJxb = std::string(file) == "people.dbf" && jxb_;
            std::string s = open + "info " + id + (bJxb ? " 0 0;set " : " -1 0;set ") + id + " 1 " +
                            Text(bJxb ? "people.jxb" : file) + ";";
            for (const TriggerDef &t : defs) {
                const std::string tid = Obj(Entry("dd_script", open + "obj 1 Trigger " + t.name));
                s += "info " + tid + " " + id + " 0;set " + tid + " 1 " + U32(t.event) + ";set " + tid + " 2 " +
                     U32(t.type) + ";set " + tid + " 3 " + U32(t.containerType) + ";set " + tid + " 4 " +
                     Text(t.container) + ";set " + tid + " 5 " + Text(t.function) + ";set " + tid + " 6 " +
                     U32(t.priority) + ";set " + tid + " 7 " + U32(t.options) + ";";
                kinds |= (t.type & 7) << (3 * (t.event - 1));
                options |= t.options << (4 * (t.event - 1));
            }
            s += "set " + id + " 10 " + U32(kinds) + ";set " + id + " 11 " + U32(options);
            for (const std::string &l : Lines(Entry("dd_script", s)))
                EXPECT_TRUE(l.rfind("open 0", 0) == 0 || l.find(" 0") == l.find(' ')) << l;
        }
        ASSERT_EQ(Entry("dd_trigger", "attach " + dict_), "attach 0\n");
    }
    // Opens people.dbf (and other.dbf) in the client engine and marks them.
    void OpenTables()
    {
        std::string make;
        if (jxb_) {
            std::filesystem::remove(data_ + "/people.jxb");
            make = "mktable p " + data_ + "/people.jxb type=3 text=NAME,c,10~AGE,n,3;";
            for (const char *n : {"ann", "bob", "cy"}) make += std::string("appendrec;set NAME string ") + n + ";flush;";
            make += "close;";
        }
        const std::string people = data_ + (jxb_ ? "/people.jxb type=3" : "/people.dbf type=2");
        const std::string out =
            Entry("kdl_tables", "new|" + make + "open p " + people + ";open o " + data_ + "/other.dbf type=2;use p");
        for (const std::string &l : Lines(out)) EXPECT_EQ(l.substr(0, l.find(' ', l.find(' ') + 1)).back(), '0') << l;
        EXPECT_EQ(Entry("dd_trigger", "mark " + data_ + (jxb_ ? "/people.jxb" : "/people.dbf") + " PEOPLE").substr(0, 6),
                  "mark 0");
        EXPECT_EQ(Entry("dd_trigger", "mark " + data_ + "/other.dbf OTHER").substr(0, 6), "mark 0");
    }
    // The code word of each answer line of a table script.
    std::vector<std::string> Codes(const std::string &script)
    {
        std::vector<std::string> v;
        const std::string out = Entry("kdl_tables", script);
        for (const std::string &l : Lines(out)) {
            std::istringstream in(l);
            std::string op, code;
            in >> op >> code;
            v.push_back(code);
        }
        return v;
    }
    // The client-API text the server relayed with the client's last failure
    // (set command 26).
    std::string ApiErrorText()
    {
        Bytes h = RequestHeader(38, 1);
        h[3] = 26;
        Reply r;
        EXPECT_TRUE(c_->Request(h, {}, &r));
        EXPECT_EQ(r.status, 0u);
        return std::string(reinterpret_cast<const char *>(r.data.data()), strnlen(reinterpret_cast<const char *>(r.data.data()), r.data.size()));
    }
    // The last answer's code of a table script.
    std::string LastCode(const std::string &script)
    {
        const std::vector<std::string> v = Codes(script);
        return v.empty() ? std::string() : v.back();
    }
    // The names of people's records that are not deleted: python3-dbfread
    // for the DBF table, the engine's walk (deleted records hidden) for JXB.
    std::string People()
    {
        if (!jxb_) return Python("import dbfread\nfor r in dbfread.DBF('people.dbf'):\n    print(r['NAME'])\n");
        std::string names;
        for (const std::string &l : Lines(Entry("kdl_tables", "open j " + data_ + "/people.jxb type=3;walk 1 "
                                                                                  "field=NAME;close")))
            if (l.rfind("vals ", 0) == 0)
                for (std::size_t at = 5, bar; (bar = l.find('|', at)) != std::string::npos; at = bar + 1)
                    names += l.substr(at, bar - at) + "\n";
        return names;
    }
    static std::string Python(const std::string &script) { return tabletest::RunPython(data_, script); }
    // Rows of a DBF table as python3-dbfread reads them, one line each.
    static std::string Rows(const std::string &file, const std::string &fields)
    {
        return Python("import dbfread\nfor r in dbfread.DBF('" + file + "', char_decode_errors='replace'):\n"
                      "    print(' '.join(str(r[f]) for f in '" + fields + "'.split()))\n");
    }

    static std::string Kdl2() { return data_ + "/kdl2"; }

    static inline ServerProcess *srv_ = nullptr;
    static inline std::string data_;
    std::unique_ptr<WireClient> c_;
    std::string dict_;
    bool jxb_ = false;   // PEOPLE is the JXB table people.jxb
};

} // namespace jextest::trig
