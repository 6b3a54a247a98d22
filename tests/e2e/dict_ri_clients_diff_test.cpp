// Several clients write one rule graph in turn, and after every step the
// rows and the refusals are SQLite's with the same foreign keys (python3
// reads the JXB files). Each client has its own work areas and its own
// dictionary connection, with its own copies of the graph's tables, so a
// step judges what the other clients wrote a moment before. Some steps are
// split: a client positions on a row, another client's step runs (its
// cascade may change or delete that row), then the first one changes the
// row; its record lock reads the row again, so the change goes to the row
// as it now is, and to none when it is gone.
#include "e2e/dict_ri_fixture.h"

#include <algorithm>

using namespace ddtest;

namespace {

struct ClientsCase {
    const char *name;
    std::vector<Rule> rules;
    unsigned seed;
};

void PrintTo(const ClientsCase &c, std::ostream *os) { *os << c.name; }

class DictRiClientsDiff : public DictRiRun, public testing::WithParamInterface<ClientsCase> {
protected:
    static constexpr int kClients = 3;
    void TearDown() override
    {
        for (std::size_t i = 0; i < others_.size(); ++i) {
            Entry("kdl_tables_of", Tag(int(i) + 1) + "|end|close", others_[i].get());
            Entry("dd_trigger", "detach", others_[i].get());
            others_[i]->Disconnect();
        }
        DictRiRun::TearDown();
    }
    // Client 0 is the fixture's (its slots are the table names), the others
    // name their slots with their tag.
    static std::string Tag(int client) { return client == 0 ? "main" : "t" + std::to_string(client); }
    static std::string Slot(int client, const std::string &t) { return client == 0 ? t : t + Tag(client); }
    WireClient *Client(int client) { return client == 0 ? nullptr : others_[std::size_t(client - 1)].get(); }
    // The first failing answer code of a script on a client's tables, or
    // "0" (a change refused at its start leaves the flush nothing to do).
    std::string Run(int client, const std::string &script)
    {
        const std::string out = Entry("kdl_tables_of", Tag(client) + "|" + script, Client(client));
        log_ += Tag(client) + "|" + script + "\n" + out;
        const std::vector<std::string> codes = Codes(out);
        for (const std::string &code : codes)
            if (code != "0") return code;
        return codes.empty() ? std::string("none") : codes.back();
    }

    std::vector<std::unique_ptr<WireClient>> others_;
    std::string log_;   // the scripts of a step and their answers
};

TEST_P(DictRiClientsDiff, EveryClientsStepMatchesSqliteForeignKeys)
{
    const ClientsCase &k = GetParam();
    const std::vector<std::string> tables = TablesOf(k.rules);
    ASSERT_NO_FATAL_FAILURE(MakeGraph(std::string("clients_") + k.name, tables, k.rules));

    // The plan: "setup" rows, then per step "step CLIENT|OP|RESULT|STATE",
    // where a split step's OP is "split CLIENT2 RESULT2 OP2|OP" (CLIENT
    // positions on OP's row, CLIENT2 runs OP2, then CLIENT's OP), and RESULT
    // is ok, refused, or gone (the row went meanwhile).
    const std::string plan = SqlitePlan(k.rules, k.seed, "", ';', "clients = " + std::to_string(kClients) + R"(
# One change of a row: (op text, sql, args) for kind on table t's row; the
# row by its rowid, so a split step changes the row it positioned on.
def change(t, kind, row):
    rowid, n = row
    if kind == 'key':
        v = rng.choice(keys)
        return 'key %s %s %s' % (t, n, v), 'UPDATE %s SET ID=? WHERE rowid=?' % t, (v, rowid)
    if kind == 'ref':
        v = rng.choice([r[0] for r in rows(children[t])] + ['zz'])
        return 'ref %s %s %s' % (t, n, v), 'UPDATE %s SET REF=? WHERE rowid=?' % t, (v, rowid)
    if kind == 'name':
        v = name()
        return 'name %s %s %s' % (t, n, v), 'UPDATE %s SET NAME=? WHERE rowid=?' % t, (v, rowid)
    return 'delete %s %s -' % (t, n), 'DELETE FROM %s WHERE rowid=?' % t, (rowid,)
def pick(t, allow_insert):
    live = db.execute('SELECT rowid, NAME FROM %s' % t).fetchall()
    kind = rng.choice(['key', 'key', 'ref', 'delete', 'delete', 'insert', 'name'])
    if t not in children and kind == 'ref':
        kind = 'key'
    if not live:
        kind = 'insert'
    if kind == 'insert' and not allow_insert:
        kind = 'key' if live else None
    return kind, live
def insert(t):
    k, n = rng.choice(keys), name()
    ref = '-'
    if t in children:
        prow = rows(children[t])
        ref = rng.choice([r[0] for r in prow] + ['zz']) if prow else 'zz'
    res = run('INSERT INTO %s VALUES (?, ?, ?)' % t, (k, None if ref == '-' else ref, n))
    return 'insert %s %s %s %s' % (t, k, ref, n), res
for step in range(30):
    c = rng.randrange(clients)
    t = rng.choice(tables)
    kind, live = pick(t, True)
    if kind == 'insert':
        op, res = insert(t)
        print('step %d|%s|%s|%s' % (c, op, res, state()))
        continue
    row = rng.choice(live)
    if rng.random() < 0.4:
        # Split: another client's step (no insert: a new row may take the
        # freed record of a deleted one) between the positioning and the change.
        c2 = (c + 1 + rng.randrange(clients - 1)) % clients
        t2 = rng.choice(tables)
        kind2, live2 = pick(t2, False)
        if kind2 is None:
            continue
        op2, sql2, args2 = change(t2, kind2, rng.choice(live2))
        res2 = run(sql2, args2)
        op, sql, args = change(t, kind, row)
        if db.execute('SELECT 1 FROM %s WHERE rowid=?' % t, (row[0],)).fetchone():
            res = run(sql, args)
        else:
            res = 'gone'
        print('step %d|split %d %s %s|%s|%s|%s' % (c, c2, res2, op2, op, res, state()))
        continue
    op, sql, args = change(t, kind, row)
    res = run(sql, args)
    print('step %d|%s|%s|%s' % (c, op, res, state()))
)");
    std::vector<std::string> lines = Split(plan, '\n');
    ASSERT_GE(lines.size(), 2u) << plan;
    ASSERT_EQ(lines[0].rfind("setup ", 0), 0u) << plan;
    ASSERT_NO_FATAL_FAILURE(OpenTables(SetupRows(tables, lines[0])));
    for (int i = 1; i < kClients; ++i) {
        others_.push_back(std::make_unique<WireClient>(srv_->UdpPort()));
        ASSERT_TRUE(ConnectTo(*others_.back(), data_ + "/client.dbf"));
        ASSERT_NO_FATAL_FAILURE(OpenTables({}, others_.back().get(), Tag(i)));
    }
    auto state = [&]() { return State(';'); };
    // An op's script on a client: positioning (up to the row) and change.
    auto position = [&](int c, const std::vector<std::string> &op) {
        return "use " + Slot(c, op[1]) + ";locate NAME = " + op[2];
    };
    auto alter = [&](const std::vector<std::string> &op) -> std::string {
        if (op[0] == "key") return "set ID string " + op[3] + ";flush";
        if (op[0] == "ref") return "set REF string " + op[3] + ";flush";
        if (op[0] == "name") return "set NAME string " + op[3] + ";flush";
        return "delete;flush";
    };
    // The answer of one change as the plan writes it: a refusal cancels the
    // client's pending change.
    auto outcome = [&](int c, const std::string &table, const std::string &code) {
        if (code == "0") return std::string("ok");
        Run(c, "use " + Slot(c, table) + ";cancel");
        return std::string("refused");
    };

    int split = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        std::vector<std::string> parts = Split(lines[i].substr(5), '|');
        ASSERT_GE(parts.size(), 3u) << lines[i];
        // No rows left: the state is empty.
        parts.resize(std::max<std::size_t>(parts.size(), Words(parts[1])[0] == "split" ? 5 : 4));
        const int c = std::stoi(parts[0]);
        std::vector<std::string> op = Words(parts[1]);
        std::string got;
        std::string result = parts[2];
        std::string expected = parts[3];
        if (op[0] == "insert") {
            got = outcome(c, op[1], Run(c, "use " + Slot(c, op[1]) + ";" + Insert(op[2] + " " + op[3] + " " + op[4])));
        } else if (op[0] == "split") {
            // split C2 RES2 OP2...|OP|RES|STATE
            const int c2 = std::stoi(op[1]);
            const std::string res2 = op[2];
            const std::vector<std::string> op2(op.begin() + 3, op.end());
            op = Words(parts[2]);
            result = parts[3];
            expected = parts[4];
            EXPECT_EQ(Run(c, position(c, op)), "0") << lines[i];
            const std::string got2 = outcome(c2, op2[1], Run(c2, position(c2, op2) + ";" + alter(op2)));
            EXPECT_EQ(got2, res2) << "step " << i << " (the other client's): " << lines[i];
            got = outcome(c, op[1], Run(c, "use " + Slot(c, op[1]) + ";" + alter(op)));
            if (result == "gone") result = "refused";
            ++split;
        } else {
            got = outcome(c, op[1], Run(c, position(c, op) + ";" + alter(op)));
        }
        EXPECT_EQ(got, result) << "step " << i << ": " << lines[i];
        EXPECT_EQ(state(), expected) << "step " << i << ": " << lines[i] << "\n" << log_;
        if (HasFailure()) break;
        log_.clear();
    }
    EXPECT_GT(split, 0) << plan;
}

const ClientsCase kClientsCases[] = {
    {"Cascade", {{"a", "b", 1, 1}}, 21},
    {"SetNull", {{"a", "b", 3, 3}}, 22},
    {"RestrictUpdateCascadeDelete", {{"a", "b", 2, 1}}, 23},
    {"SetDefault", {{"a", "b", 4, 4}}, 24},
    {"ThreeLevelsCascade", {{"a", "b", 1, 1}, {"b", "c", 1, 1}}, 25},
    {"ThreeLevelsMixed", {{"a", "b", 1, 3}, {"b", "c", 3, 2}}, 26},
    {"ThreeLevelsSetNullBelowCascade", {{"a", "b", 1, 1}, {"b", "c", 3, 3}}, 27},
    {"SelfCascade", {{"a", "a", 1, 1}}, 28},
};

INSTANTIATE_TEST_SUITE_P(Rules, DictRiClientsDiff, testing::ValuesIn(kClientsCases),
                         [](const testing::TestParamInfo<ClientsCase> &i) { return std::string(i.param.name); });

} // namespace
