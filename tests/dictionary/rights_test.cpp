// Rights on dictionary objects inside the real jex: random grants, revokes
// (with and without the grant option) and group memberships are checked
// against a model of the inheritance rules (a user's own mask, INHERIT, the
// masks of its groups); the named cases of the rules (all rights to a group,
// INHERIT for a group, column revokes, self grants, the administrator's
// report) and every refusal with its code and text; users and groups created
// and deleted, their password blocks read from the file by the Python model
// with the stored layout, and no password or key in any log or error text.
#include "dictionary/dictionary_fixture.h"

#include <fstream>
#include <random>

using namespace ddtest;

namespace {

const char kKey[] = "0102030405060708090a0b0c0d0e0f1011121314";

// The dictionary key of these cases as its 20 bytes.
std::string KeyBytes()
{
    std::string s;
    for (std::size_t i = 0; i + 1 < sizeof kKey; i += 2) s += char(std::stoul(std::string(kKey + i, 2), nullptr, 16));
    return s;
}

std::string Code(const std::string &line)
{
    const auto w = Words(line);
    return w.size() > 1 ? w[1] : "";
}

std::string Msg(const std::string &line)
{
    const std::size_t at = line.find("msg=");
    return at == std::string::npos ? "" : line.substr(at + 4);
}

std::string Last(const std::string &line)
{
    const auto w = Words(line);
    return w.empty() ? "" : w.back();
}

std::string Hx(std::uint32_t v)
{
    char ac[16];
    std::snprintf(ac, sizeof ac, "0x%X", v);
    return ac;
}

// Names of the fixture: the ids follow from the order of creation.
struct Objects {
    std::uint32_t table = 0, f1 = 0, f2 = 0, view = 0, proc = 0, link = 0;
    std::uint32_t u1 = 0, u2 = 0, g1 = 0, g2 = 0;
};

// The rules for one grantee and object, kept by the test.
struct ModelRow {
    bool row = false;
    std::uint32_t granted = 0, go = 0;
};

class RightsModel {
public:
    std::map<std::pair<std::uint32_t, std::uint32_t>, ModelRow> rows;
    std::map<std::uint32_t, std::vector<std::uint32_t>> groups;   // user -> groups, in order
    std::map<std::uint32_t, bool> isUser;

    ModelRow Get(std::uint32_t g, std::uint32_t o) const
    {
        auto it = rows.find({g, o});
        if (it != rows.end()) return it->second;
        return ModelRow{false, isUser.at(g) ? 8u : 0u, 0u};
    }
    void Change(std::uint32_t g, std::uint32_t o, std::uint32_t r, bool grant, bool go)
    {
        ModelRow m = Get(g, o);
        if (!m.row) {
            if (grant && !go && isUser[g] && r == 8) return;
            m.row = true;
            m.granted = m.go = isUser[g] ? 8 : 0;
        }
        if (grant) {
            m.granted |= r;
            if (go) m.go |= r;
        } else {
            m.go &= ~r;
            if (!go) m.granted &= ~r;
        }
        rows[{g, o}] = m;
    }
    std::uint32_t Effective(std::uint32_t g, std::uint32_t o, bool withGroups, bool go, std::uint32_t req) const
    {
        const ModelRow m = Get(g, o);
        const auto own = [&](const ModelRow &x) { return go ? (x.row ? x.go : 0u) : x.granted; };
        std::uint32_t held = req & own(m);
        if (withGroups && isUser.at(g) && (!m.row || (m.granted & 8)) && groups.count(g))
            for (std::uint32_t grp : groups.at(g)) held |= req & own(Get(grp, o));
        return held;
    }
};

} // namespace

class DictionaryRights : public DictionaryTest {
protected:
    // A dictionary with a table of two fields, a view, a procedure, a link,
    // two users and two groups, made by the administrator; its access
    // rights are verified unless asked otherwise.
    std::string Fresh(const std::string &name, Objects &o, bool verified = true)
    {
        const std::string p = Path(name);
        EXPECT_EQ(Dd("create " + p)[0], "create 0");
        if (verified) {
            EXPECT_EQ(Dd("open " + p + ";set 1 6 unset")[1], "set 0");
        }
        const auto out = Dd("open " + p + ";key " + kKey +
                            ";obj 1 Table t;obj 2 Field f1;obj 2 Field f2;info 3 1 0;info 4 2 0"
                            ";obj 1 View v;obj 1 StoredProc p;obj 1 LinkedDD l"
                            ";mkuser u1 pw=one;mkuser u2 pw=two;mkgroup g1;mkgroup g2");
        EXPECT_EQ(out.size(), 14u);
        o.table = 2, o.f1 = 3, o.f2 = 4, o.view = 5, o.proc = 6, o.link = 7;
        o.u1 = std::stoul(Last(out[10])), o.u2 = std::stoul(Last(out[11]));
        o.g1 = std::stoul(Last(out[12])), o.g2 = std::stoul(Last(out[13]));
        for (std::size_t i = 1; i < out.size(); ++i) EXPECT_EQ(Code(out[i]), "0") << out[i];
        return p;
    }
    // A script run by a user of the dictionary (the dictionary key loaded).
    std::vector<std::string> As(const std::string &p, const std::string &user, const std::string &script)
    {
        auto out = Dd("open " + p + " user=" + user + ";key " + kKey + ";" + script);
        EXPECT_GE(out.size(), 2u);
        if (out.size() >= 2) out.erase(out.begin(), out.begin() + 2);
        return out;
    }
    // Everything the server wrote: its output and its log files.
    static std::string AllLogs() { return srv_->OutputAndLogs(); }
    // After every case: none of the passwords and keys of these cases in
    // the server's output and logs, as text or as hex (the answers of the
    // property reads carry some of them by design).
    void TearDown() override
    {
        EXPECT_EQ(DdSecretsIn(AllLogs(), {"Zq7SecretPw", "Zq7WrongPw", "abcdefghijklmnopqrst", "TablePw0123456789",
                                          "Another77", "Taken999", "AdminPw42", "Set4Admin", "mypass", "stolen",
                                          KeyBytes()}),
                  std::vector<std::string>{});
        DictionaryTest::TearDown();
    }
    std::vector<std::string> Admin(const std::string &p, const std::string &script)
    {
        return As(p, "JEXSYS", script);
    }
};

// Random grants, revokes and memberships by the administrator agree with
// the model in every effective right, own and through the groups, in both
// the granted and the grant-option form.
TEST_F(DictionaryRights, GrantsRevokesAndGroupsAgreeWithTheModel)
{
    Objects o;
    const std::string p = Fresh("model.jxy", o);
    RightsModel m;
    m.isUser = {{o.u1, true}, {o.u2, true}, {o.g1, false}, {o.g2, false}};
    struct Obj {
        std::uint16_t kind;
        const char *name;
        std::uint32_t id;
    };
    const std::vector<Obj> objs = {{1, "t", o.table}, {6, "v", o.view}, {10, "p", o.proc}, {12, "l", o.link},
                                   {11, "-", 1},      {8, "u2", o.u2},  {9, "g2", o.g2}};
    const std::vector<std::pair<std::string, std::uint32_t>> grantees = {
        {"u1", o.u1}, {"u2", o.u2}, {"g1", o.g1}, {"g2", o.g2}};
    std::mt19937 rng(43);
    for (int round = 0; round < 6; ++round) {
        std::string script;
        std::vector<std::string> expect;
        for (int k = 0; k < 14; ++k) {
            const auto &g = grantees[rng() % grantees.size()];
            if (rng() % 5 == 0) {
                // membership change of a user in a group
                const auto &u = grantees[rng() % 2];
                const auto &grp = grantees[2 + rng() % 2];
                auto &list = m.groups[u.second];
                const bool in = std::find(list.begin(), list.end(), grp.second) != list.end();
                const bool join = rng() % 2;
                script += std::string(join ? ";join " : ";leave ") + grp.first + " " + u.first;
                if (join && !in) list.push_back(grp.second);
                if (!join && in) list.erase(std::find(list.begin(), list.end(), grp.second));
                expect.push_back(join ? (in ? "5157" : "0") : (in ? "0" : "5156"));
                continue;
            }
            const Obj &ob = objs[rng() % objs.size()];
            if (ob.id == g.second) continue;
            const std::uint32_t valid = ob.kind == 1 || ob.kind == 6 ? 0x33B
                                        : ob.kind == 10            ? 0x30C
                                        : ob.kind == 12            ? 0x348
                                        : ob.kind == 11            ? 0x108
                                                                   : 0x308;
            const bool user = m.isUser[g.second];
            std::uint32_t r = 0;
            for (std::uint32_t bit = 1; bit <= 0x200; bit <<= 1)
                if ((valid & bit) && rng() % 3 == 0 && !(bit == 8 && !user)) r |= bit;
            if (r == 0) r = valid & ~8u;
            const bool grant = rng() % 3 != 0, go = rng() % 3 == 0;
            script += std::string(grant ? ";grant " : ";revoke ") + std::to_string(ob.kind) + " " + ob.name + " - " +
                      g.first + " " + Hx(r | (go ? 0x80000000u : 0));
            m.Change(g.second, ob.id, r, grant, go);
            expect.push_back("0");
        }
        const auto out = Admin(p, script.substr(1));
        ASSERT_EQ(out.size(), expect.size());
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(Code(out[i]), expect[i]) << out[i];
        // Every grantee on every object, both forms, with and without groups.
        std::string q;
        std::vector<std::uint32_t> want;
        for (const auto &g : grantees)
            for (const Obj &ob : objs)
                for (int form = 0; form < 4; ++form) {
                    const bool withGroups = form & 1, go = form & 2;
                    q += ";eff " + std::to_string(g.second) + " " + std::to_string(ob.id) + " " +
                         std::to_string(withGroups) + " " + std::to_string(go) + " 0x37F";
                    want.push_back(m.Effective(g.second, ob.id, withGroups, go, 0x37F));
                }
        const auto got = Admin(p, q.substr(1));
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(Last(got[i]), Hx(want[i])) << "round " << round << " " << i;
    }
    EXPECT_EQ(Py("print(jxy.check(" + std::string("'" + p + "'") + "))"), "[]\n");
}

// Random grants and revokes on a table and on its single columns, with and
// without the grant option, agree with a model that keeps the bits of every
// column explicitly: a column right is held where the table's mask and the
// column both hold it, and a column revoke that leaves no column with
// SELECT or UPDATE takes it from the table (INSERT stays).
TEST_F(DictionaryRights, ColumnRightsAgreeWithTheModel)
{
    Objects o;
    const std::string p = Fresh("columns.jxy", o);
    struct Set {
        std::uint32_t mask = 0;
        std::uint8_t cols[2] = {0, 0};
    };
    struct Row {
        bool row = false;
        Set granted, go;
    };
    const std::vector<std::pair<std::string, std::uint32_t>> grantees = {
        {"u1", o.u1}, {"u2", o.u2}, {"g1", o.g1}, {"g2", o.g2}};
    std::map<std::uint32_t, Row> rows;
    std::map<std::uint32_t, std::vector<std::uint32_t>> groups;
    const auto isUser = [&](std::uint32_t g) { return g == o.u1 || g == o.u2; };
    const auto bits = [](std::uint32_t r) {
        return std::uint8_t((r & 1 ? 1 : 0) | (r & 2 ? 2 : 0) | (r & 0x10 ? 4 : 0));
    };
    const auto get = [&](std::uint32_t g) {
        if (rows.count(g)) return rows[g];
        Row r;
        r.granted.mask = isUser(g) ? 8 : 0;
        return r;
    };
    const auto apply = [&](Set &s, std::uint32_t r, int field, bool grant) {
        const std::uint8_t b = bits(r);
        if (grant) {
            s.mask |= r;
            for (int f = 0; f < 2; ++f)
                if (field < 0 || f == field) s.cols[f] |= b;
        } else if (field < 0) {
            s.mask &= ~r;
            for (auto &c : s.cols) c &= std::uint8_t(~b);
        } else {
            s.cols[field] &= std::uint8_t(~b);
            if (!((s.cols[0] | s.cols[1]) & 1)) s.mask &= ~1u;
            if (!((s.cols[0] | s.cols[1]) & 2)) s.mask &= ~2u;
        }
    };
    const auto own = [&](const Row &r, bool go, int field) {
        const Set &s = go ? r.go : r.granted;
        std::uint32_t m = (go && !r.row ? 0 : s.mask) & ~0x220u;
        const std::uint8_t c = go && !r.row ? 0 : s.cols[field];
        if (!(c & 1)) m &= ~1u;
        if (!(c & 2)) m &= ~2u;
        if (!(c & 4)) m &= ~0x10u;
        return m;
    };
    std::mt19937 rng(4343);
    for (int round = 0; round < 5; ++round) {
        std::string script;
        for (int k = 0; k < 12; ++k) {
            const auto &g = grantees[rng() % grantees.size()];
            if (rng() % 6 == 0) {
                const auto &u = grantees[rng() % 2];
                const auto &grp = grantees[2 + rng() % 2];
                auto &list = groups[u.second];
                if (std::find(list.begin(), list.end(), grp.second) != list.end()) continue;
                list.push_back(grp.second);
                script += ";join " + grp.first + " " + u.first;
                continue;
            }
            const int field = int(rng() % 3) - 1;   // -1: the table
            const std::uint32_t valid = field < 0 ? 0x333u : 0x13u;
            std::uint32_t r = 0;
            for (std::uint32_t bit = 1; bit <= 0x200; bit <<= 1)
                if ((valid & bit) && rng() % 2) r |= bit;
            if (!r) r = 1;
            const bool grant = rng() % 3 != 0, go = rng() % 3 == 0;
            script += std::string(grant ? ";grant " : ";revoke ") + (field < 0 ? "1 t - " : field == 0 ? "4 f1 t " : "4 f2 t ") +
                      g.first + " " + Hx(r | (go ? 0x80000000u : 0));
            Row row = get(g.second);
            if (!row.row) {
                row.row = true;
                row.go.mask = row.granted.mask;
            }
            if (grant || !go) apply(row.granted, r, field, grant);
            if (go || !grant) apply(row.go, r, field, grant);
            rows[g.second] = row;
        }
        for (const auto &l : Admin(p, script.substr(1))) EXPECT_EQ(Code(l), "0") << l;
        std::string q;
        std::vector<std::uint32_t> want;
        for (const auto &g : grantees)
            for (int field = 0; field < 2; ++field)
                for (int form = 0; form < 4; ++form) {
                    const bool withGroups = form & 1, go = form & 2;
                    q += ";eff " + std::to_string(g.second) + " 2 " + std::to_string(withGroups) + " " +
                         std::to_string(go) + " 0x1B field=" + std::to_string(field + 1) + " fields=2";
                    const Row r = get(g.second);
                    std::uint32_t held = 0x1B & own(r, go, field);
                    if (withGroups && isUser(g.second) && (!r.row || (r.granted.mask & 8)))
                        for (std::uint32_t grp : groups[g.second]) held |= 0x1B & own(get(grp), go, field);
                    want.push_back(held);
                }
        const auto got = Admin(p, q.substr(1));
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(Last(got[i]), Hx(want[i])) << "round " << round << " " << i;
    }
    EXPECT_EQ(Py("print(jxy.check('" + p + "'))"), "[]\n");
}

// The named cases of the rules and the refusals with their texts.
TEST_F(DictionaryRights, RulesAndRefusals)
{
    Objects o;
    const std::string p = Fresh("rules.jxy", o);
    struct Case {
        const char *who;      // the current user
        std::string op;
        std::string code;
        std::string tail;     // last word, or the message for an error
    };
    const std::vector<Case> cases = {
        {"JEXSYS", "grant 1 t - g1 0xFFFFFFFF", "0", ""},
        {"JEXSYS", "perms 1 t - g1 0 0", "0", "0x333"},
        {"JEXSYS", "grant 1 t - u2 0xFFFFFFFF", "0", ""},
        {"JEXSYS", "perms 1 t - u2 0 0", "0", "0x33B"},
        {"JEXSYS", "grant 1 t - g1 8", "5158", "Only user can inherit permissions."},
        {"JEXSYS", "grant 1 t - u1 0", "5158", "No permission is specified."},
        {"JEXSYS", "grant 8 u1 - u1 0x100", "5158", "Users and user groups cannot be granted permissions to themselves."},
        {"JEXSYS", "perms 6 v - JEXSYS 0 0", "0", "0x333"},
        {"JEXSYS", "grant 1 t - u1 0x4", "5158", "One of the specified permissions is not a valid table permission."},
        {"JEXSYS", "grant 4 f1 t u1 0x20", "5158", "One of the specified permissions is not a valid column permission."},
        {"JEXSYS", "grant 6 v - u1 0x40", "5158", "One of the specified permissions is not a valid view permissions."},
        {"JEXSYS", "grant 8 u2 - u1 0x1", "5158", "One of the specified permissions is not a valid user permission."},
        {"JEXSYS", "grant 9 g1 - u1 0x1", "5158", "One of the specified permissions is not a valid user group permission."},
        {"JEXSYS", "grant 10 p - u1 0x1", "5158", "One of the specified permissions is not a valid stored procedures permissions."},
        {"JEXSYS", "grant 11 - - u1 0x1", "5158", "One of the specified permissions is not a valid database permission."},
        {"JEXSYS", "grant 12 l - u1 0x1", "5158", "One of the specified permissions is not a valid link permission."},
        {"JEXSYS", "grant 0 nothing - u1 0x1", "5137", "The given object was not found."},
        {"JEXSYS", "grant 1 t - nobody 0x1", "5132", "The user or user group is not found in the database."},
        {"JEXSYS", "grant 7 - - u1 0x80", "5136", "Create permission is not supported on the specified object type."},
        {"JEXSYS", "grant 1 - - g1 0x88", "5158", "Inherited permission is not valid for user group."},
        {"JEXSYS", "grant 6 - - nobody 0x80", "5132", "There is no such user or user group in the data dictionary."},
        // u1 without a row on the view, in g2 which may SELECT it; with
        // INHERIT revoked the group no longer counts.
        {"JEXSYS", "grant 6 v - g2 0x1", "0", ""},
        {"JEXSYS", "join g2 u1", "0", ""},
        {"u1", "rights 5 0x1", "0", "0x0"},
        {"JEXSYS", "revoke 6 v - u1 0x8", "0", ""},
        {"u1", "rights 5 0x1", "0", "0x1"},
        // Columns: UPDATE only on f1; revoking it from f1 takes it from the
        // table; INSERT revoked from every column stays at table level.
        {"JEXSYS", "grant 4 f1 t u1 0x12", "0", ""},
        {"JEXSYS", "perms 4 f1 t u1 0 0", "0", "0x1A"},
        {"JEXSYS", "perms 4 f2 t u1 0 0", "0", "0x8"},
        {"JEXSYS", "revoke 4 f1 t u1 0x12", "0", ""},
        {"JEXSYS", "perms 1 t - u1 0 0", "0", "0x18"},
        // The grant option: revoked alone it leaves the granted rights.
        {"JEXSYS", "grant 10 p - u2 0x80000004", "0", ""},
        {"JEXSYS", "revoke 10 p - u2 0x80000004", "0", ""},
        {"JEXSYS", "perms 10 p - u2 0 0", "0", "0xC"},
        {"JEXSYS", "perms 10 p - u2 0 0x8000FFFF", "0", "0x8"},
        // Ordinary users: what they may not pass on, the anonymous user.
        {"u1", "grant 1 t - u2 0x1", "5054", "Permission to grant or revoke one or more permissions on the table [t] is not granted."},
        {"u1", "grant 4 f2 t u2 0x1", "5054", "Permission to grant or revoke one or more permissions on the column [t.f2] is not granted."},
        {"u1", "grant 12 l - u2 0x40", "5054", "Permission to grant or revoke one or more permissions on the [l] is not granted."},
        {"u1", "grant 1 - - u2 0x80", "5054", "One or more permission cannot be granted or revoked."},
        {"", "grant 1 t - u2 0x1", "5054", "Anonymous user cannot grant permission."},
        {"JEXSYS", "grant 12 l - u1 0x80000040", "0", ""},
        {"u1", "grant 12 l - u2 0x40", "0", ""},
        {"u2", "rights 7 0x40", "0", "0x0"},
        // Checks on every kind with the refusal of a missing right.
        {"u2", "rights 2 0x33B", "0", "0x0"},
        {"u1", "rights 2 0x20", "0", "0x20"},
        {"u1", "rights 6 0x4", "0", "0x4"},
        {"u1", "rights 7 0x40", "0", "0x0"},
        {"u1", "access 2 1 0x12", "0", "1"},    // INSERT, kept at table level
        {"u1", "access 5 1 0x12", "0", "0"},
        {"u1", "access 5 0 0", "0", "0"},       // INHERIT revoked: the group's SELECT is not its
        {"u2", "access 2 1 0x12", "0", "1"},
        {"u1", "access 2 1 0x12 field=1 fields=2", "0", "0"},
        {"u2", "access 2 1 0x12 field=1 fields=2", "0", "1"},
        {"", "access 2 0 0", "5054", ""},
        {"u1", "deluser u2", "5054", "Permission to drop the user is not granted."},
        {"u1", "cancreate 1", "5054", "Cannot create table object in the data dictionary."},
        {"u1", "cancreate 6", "5054", "Cannot create view object in the data dictionary."},
        {"u1", "cancreate 8", "5054", "Cannot create user object in the data dictionary."},
        {"u1", "cancreate 9", "5054", "Cannot create user group object in the data dictionary."},
        {"u1", "cancreate 10", "5054", "Cannot create stored procedure object in the data dictionary."},
        {"u1", "cancreate 12", "5054", "Cannot create link object in the data dictionary."},
        {"JEXSYS", "grant 9 - - g2 0x80", "0", ""},
        {"u1", "cancreate 9", "0", ""},
        {"u1", "perms 9 - - u1 1 0xFFFF0080", "0", "0x88"},
        {"u1", "mkgroup g3", "0", ""},
        // The creator holds every right of the kind on its object, without
        // the grant option.
        {"u1", "perms 9 g3 - u1 0 0", "0", "0x308"},
        {"u1", "perms 9 g3 - u1 0 0x8000FFFF", "0", "0x0"},
        {"u1", "delgroup g3", "0", ""},
        // The rights answered at a table's open. u1 holds INSERT on t at
        // table level only: its column grant and revoke on f1 left no column
        // with a bit, so every column right counts as missing; u2 holds all.
        {"u1", "tablerights 2 0x13", "0", "0x13/0"},
        {"u2", "tablerights 2 0x13", "0", "0x0/0"},
        {"JEXSYS", "grant 4 f2 t u1 0x1", "0", ""},
        {"u1", "tablerights 2 0x1", "0", "0x1/0"},          // SELECT on one column only: missing for the table
        {"u1", "tablerights 2 0x1 cols=2", "0", "0x0/2/01"},  // ... or answered per column
        {"", "tablerights 2 0x1", "0", "0x1/0"},
    };
    for (const Case &c : cases) {
        const auto out = As(p, c.who, c.op);
        ASSERT_EQ(out.size(), 1u) << c.op;
        EXPECT_EQ(Code(out[0]), c.code) << c.who << ": " << c.op << " -> " << out[0];
        if (c.code != "0") {
            EXPECT_EQ(Msg(out[0]), c.tail) << c.op;
        } else if (!c.tail.empty()) {
            EXPECT_EQ(Last(out[0]), c.tail) << c.who << ": " << c.op;
        }
    }
    EXPECT_EQ(Py("print(jxy.check('" + p + "'))"), "[]\n");
}

// Users and groups: created, joined, left and deleted; each refusal with its
// code; a group that goes leaves no member listing it; a deleted object
// takes the Permission rows that name it.
TEST_F(DictionaryRights, UsersAndGroups)
{
    Objects o;
    const std::string p = Fresh("users.jxy", o);
    const auto out = Admin(p, "join g1 u1;join g2 u1;join g1 u1;leave g2 u2;groups " + std::to_string(o.u1) +
                                  ";mkuser " + std::string(51, 'x') + ";mkuser " + std::string(50, 'y') +
                                  ";grant 1 t - u1 1;delgroup g1;groups " + std::to_string(o.u1) +
                                  ";kind Permission;del 2;kind Permission;deluser u2;find 1 User u2;deluser u2");
    const std::vector<std::string> want = {
        "join 0", "join 0", "join 5157 msg=", "leave 5156 msg=",
        "groups 0 " + std::to_string(o.g1) + " " + std::to_string(o.g2),
        "mkuser 5132 0 msg=User name must be 50 characters or less.", "", "grant 0", "delgroup 0",
        "groups 0 " + std::to_string(o.g2), "", "del 0", "kind 0", "deluser 0", "find 0 0",
        "deluser 5132 msg=The specified user does not exist."};
    ASSERT_EQ(out.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (!want[i].empty()) {
            EXPECT_EQ(out[i], want[i]) << i;
        }
    }
    EXPECT_EQ(Code(out[6]), "0");
    EXPECT_EQ(Words(out[10]).size(), 3u) << out[10];   // the one Permission row on the table
    // A user made in a group is its member at once; no group, no user.
    const auto made = Admin(p, "mkuser u3 group=g2;mkuser u4 group=nog;find 1 User u4");
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(Code(made[0]), "0") << made[0];
    EXPECT_EQ(Admin(p, "groups " + Last(made[0]))[0], "groups 0 " + std::to_string(o.g2));
    EXPECT_EQ(made[1], "mkuser 5132 0 msg=There is no such named user group in the data dictionary.");
    EXPECT_EQ(made[2], "find 0 0");
    EXPECT_EQ(Py("print(jxy.check('" + p + "'))"), "[]\n");
}

// The password blocks in the file: the model unhides slot 1 and reads salt,
// password and dictionary key with the stored layout; the block is checked
// both ways, a password change makes the old password fail, and an empty
// password gives a 40-byte block that only the empty password opens.
TEST_F(DictionaryRights, PasswordBlocks)
{
    Objects o;
    const std::string p = Fresh("blocks.jxy", o);
    auto out = Admin(p, "mkuser nopw;mkuser long pw=abcdefghijklmnopqrstuvwxyz");
    ASSERT_EQ(Code(out[0]), "0");
    const std::string script =
        "rows = {r.name: r for r in jxy.present_rows(jxy.load('" + p + "')[2]).values() if r.type == 'User'}\n"
        "key = bytes.fromhex('" + kKey + "')\n"
        "for name, pw in (('u1', b'one'), ('u2', b'two'), ('nopw', b''), ('long', b'abcdefghijklmnopqrst')):\n"
        "    r = rows[name]\n"
        "    b = jxy.hide(r.recno, 1, r.slot(1))\n"
        "    n = len(b) - 40\n"
        "    salt = jxy.scramble(b[:20], pw) if n else b[:20]\n"
        "    ok = n == len(pw) and (n == 0 or jxy.scramble(b[20:20 + n], salt) == pw)\n"
        "    ok = ok and jxy.scramble(b[20 + n:], pw) == key\n"
        "    print(name, len(b), ok)\n"
        "a, b = rows['u1'].slot(1), rows['u2'].slot(1)\n"
        "print('salts differ', a[:20] != b[:20])\n";
    EXPECT_EQ(Py(script), "u1 43 True\nu2 43 True\nnopw 40 True\nlong 60 True\nsalts differ True\n");

    const std::vector<std::pair<std::string, std::string>> checks = {
        {"u1", "checkpw one;dkey"}, {"u1", "checkpw two"}, {"u1", "checkpw"},
        {"nopw", "checkpw;dkey"},   {"nopw", "checkpw x"}, {"long", "checkpw abcdefghijklmnopqrstuvwxyz"},
    };
    const std::vector<std::string> want = {"checkpw 0|dkey " + std::string(kKey), "checkpw 5097", "checkpw 5097",
                                           "checkpw 0|dkey " + std::string(kKey), "checkpw 5097", "checkpw 0"};
    for (std::size_t i = 0; i < checks.size(); ++i) {
        // Opened without the key: the password check loads it.
        auto r = Dd("open " + p + " user=" + checks[i].first + ";" + checks[i].second);
        r.erase(r.begin());
        std::string s;
        for (const auto &l : r) s += (s.empty() ? "" : "|") + Words(l)[0] + " " + Words(l)[1];
        if (checks[i].second.find("dkey") != std::string::npos) s = s.substr(0, s.rfind(' ')) + " " + Last(r.back());
        EXPECT_EQ(s, want[i]) << checks[i].first << ": " << checks[i].second;
    }
    out = Admin(p, "setpw " + std::to_string(o.u1) + " newer");
    EXPECT_EQ(out[0], "setpw 0");
    EXPECT_EQ(Code(Dd("open " + p + " user=u1;checkpw one")[1]), "5097");
    EXPECT_EQ(Code(Dd("open " + p + " user=u1;checkpw newer")[1]), "0");
}

// No password or key of the scenarios above stands in the server's logs or
// in any error text, as text or as hex.
TEST_F(DictionaryRights, NoSecretInLogsOrErrors)
{
    Objects o;
    const std::string p = Fresh("secrets.jxy", o);
    std::string texts;
    for (const auto &l : Admin(p, "mkuser s1 pw=Zq7SecretPw;setpw 99 Zq7SecretPw;mkuser " + std::string(60, 'k') +
                                      " pw=Zq7SecretPw"))
        texts += l + "\n";
    for (const auto &l : Dd("open " + p + " user=s1;checkpw Zq7WrongPw;checkpw Zq7SecretPw;grant 1 t - u1 1"))
        texts += l + "\n";
    const std::string logs = AllLogs();
    const std::string all = texts + logs;
    for (const std::string secret : {"Zq7SecretPw", "Zq7WrongPw"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
        EXPECT_EQ(all.find(DdHex(secret)), std::string::npos) << secret;
    }
    // The key only where a test asks for it by name (dkey), never elsewhere.
    EXPECT_EQ(logs.find(kKey), std::string::npos);
    EXPECT_EQ(texts.find(kKey), std::string::npos);
}

// Database properties of every kind written and read by the administrator,
// the file read by the model (the table password scrambled with the
// dictionary key, the administrator's block), the refusals of other users,
// the login code's session value, and the empty-password warning.
TEST_F(DictionaryRights, DatabaseProperties)
{
    Objects o;
    const std::string p = Fresh("dbprops.jxy", o);
    // The dictionary key of the file: the anonymous slot, unhidden and unscrambled.
    const std::string head = "db = [r for r in jxy.load('" + p + "')[2] if r.id == 1][0]\n"
                             "D = jxy.scramble(jxy.hide(db.recno, 5, db.slot(5)))\n";
    const std::string d = Py(head + "print(D.hex())\n").substr(0, 40);
    ASSERT_EQ(d.size(), 40u);
    const auto as = [&](const std::string &user, const std::string &script) {
        auto out = Dd("open " + p + " user=" + user + ";key " + d + ";" + script);
        out.erase(out.begin(), out.begin() + 2);
        return out;
    };
    struct Case {
        const char *who;
        std::string op, want;   // the whole answer line
    };
    const std::vector<Case> cases = {
        {"JEXSYS", "dbget 103 buf=2", "dbget 0 2 0000"},
        {"JEXSYS", "dbget 104 buf=2", "dbget 0 2 0100"},   // verified: the fixture unset slot 6
        {"JEXSYS", "dbget 106 buf=2", "dbget 0 2 0000"},
        {"JEXSYS", "dbget 108 buf=2", "dbget 0 2 0200"},
        {"JEXSYS", "dbget 109 buf=2", "dbget 0 2 0500"},
        {"JEXSYS", "dbget 105", "dbget 5138 1024 msg="},
        {"JEXSYS", "dbget 103 buf=4", "dbget 5005 2 msg=The property is a 16-bit Boolean value."},
        {"JEXSYS", "dbset 106 u16:1", "dbset 5162 msg="},
        {"JEXSYS", "dbset 105 hex:" + DdHex(std::string("abcde\0", 6)), "dbset 5097 msg=The database table encryption password must be at least 6 characters or longer."},
        {"JEXSYS", "dbset 105 text:abcdefghij", "dbset 5133 msg=Property length must include the NULL terminator."},
        {"JEXSYS", "dbset 105 hex:" + DdHex(std::string("TablePw0123456789abcdefgh\0", 26)), "dbset 0"},
        {"JEXSYS", "dbget 105", "dbget 0 21 " + DdHex(std::string("TablePw0123456789abc\0", 21))},
        {"JEXSYS", "dbset 106 u16:1", "dbset 0"},
        {"JEXSYS", "dbget 106 buf=2", "dbget 0 2 0100"},
        {"JEXSYS", "info 2 0 1", "info 0"},   // an encrypted table
        {"JEXSYS", "dbset 105 hex:" + DdHex(std::string("Another77\0", 10)),
         "dbset 5130 msg=Cannot change database table encryption password when there are encrypted table in the database."},
        {"JEXSYS", "dbset 108 u16:3", "dbset 5127 msg=Invalid security level specified."},
        {"JEXSYS", "dbset 108 u16:1", "dbset 0"},
        {"JEXSYS", "dbget 108 buf=2", "dbget 0 2 0100"},
        {"JEXSYS", "dbset 109 u16:9", "dbset 0"},
        {"JEXSYS", "dbget 109 buf=2", "dbget 0 2 0900"},
        {"JEXSYS", "dbset 107 text:x", "dbset 5005 msg=The property should be a 2 Byte boolean value."},
        {"JEXSYS", "dbset 107 u16:1", "dbset 0"},
        {"JEXSYS", "dbget 107 buf=2", "dbget 0 2 0100"},
        {"JEXSYS", "dbset 113 u16:1", "dbset 0"},
        {"JEXSYS", "dbset 111 u16:7", "dbset 0"},
        {"JEXSYS", "dbget 111 buf=2", "dbget 0 2 0700"},
        {"JEXSYS", "dbset 114 hex:" + DdHex(std::string("Closed\0", 7)), "dbset 0"},
        {"JEXSYS", "dbget 114", "dbget 0 7 " + DdHex(std::string("Closed\0", 7))},
        {"JEXSYS", "dbset 116 hex:" + DdHex(std::string("a the\0", 6)), "dbset 0"},
        {"JEXSYS", "dbget 116", "dbget 0 6 " + DdHex(std::string("a the\0", 6))},
        {"JEXSYS", "dbset 103 u16:1", "dbset 0"},
        {"JEXSYS", "dbget 103 buf=2", "dbget 0 2 0100"},
        {"JEXSYS", "dbset 103 u16:0", "dbset 0"},
        {"JEXSYS", "dbset 200 u16:0", "dbset 5126 msg=The specified property cannot be set for the database object."},
        {"JEXSYS", "dbget 200", "dbget 5126 1024 msg="},
        {"u1", "dbget 105", "dbget 5054 1024 msg="},
        {"u1", "dbget 109 buf=2", "dbget 5054 2 msg="},
        {"u1", "dbget 111 buf=2", "dbget 0 2 0700"},   // needs no right
        {"u1", "dbset 109 u16:3", "dbset 5054 msg="},
        {"JEXSYS", "grant 11 - - u1 0x100", "grant 0"},
        {"u1", "dbset 109 u16:3", "dbset 0"},
        {"u1", "dbset 101 hex:" + DdHex(std::string("Taken999\0", 9)),
         "dbset 5054 msg=JEXSYS user's password or internet access permission can only be changed by JEXSYS."},
        {"u1", "dbset 6912 hex:" + DdHex(std::string("Taken999\0", 9)),
         "dbset 5054 msg=JEXSYS user's password or internet access permission can only be changed by JEXSYS."},
        {"u1", "dbset 110 u16:1", "dbset 5054 msg=JEXSYS user's password or internet access permission can only be changed by JEXSYS."},
        {"JEXSYS", "dbset 101 hex:" + DdHex(std::string("AdminPw42\0", 10)), "dbset 0"},
    };
    for (const Case &c : cases) {
        const auto out = as(c.who, c.op);
        ASSERT_EQ(out.size(), 1u) << c.op;
        EXPECT_EQ(out[0], c.want) << c.who << ": " << c.op;
    }
    // The model reads the table password and the administrator's block.
    EXPECT_EQ(Py(head +
                 "s = jxy.hide(db.recno, 2, db.slot(2))\n"
                 "n = s[0]\n"
                 "print(n, jxy.scramble(s[1:1 + n], D))\n"
                 "b = s[1 + n:]\n"
                 "pw = b'AdminPw42'\n"
                 "m = len(b) - 40\n"
                 "salt = jxy.scramble(b[:20], pw)\n"
                 "print(m, jxy.scramble(b[20:20 + m], salt) == pw, jxy.scramble(b[20 + m:], pw) == D)\n"),
              "20 b'TablePw0123456789abc'\n9 True True\n");
    // The session value: a wrong one is refused, the right one renewed.
    const std::string session = Py(head + "print(jxy.hide(db.recno, 1, db.slot(1)).hex())\n").substr(0, 40);
    EXPECT_EQ(as("JEXSYS", "dbget 6905 buf=20 in=hex:" + std::string(40, '0'))[0], "dbget 5155 20 msg=");
    const auto renewed = as("JEXSYS", "dbget 6905 buf=20 in=hex:" + session);
    EXPECT_EQ(Code(renewed[0]), "0") << renewed[0];
    EXPECT_NE(Last(renewed[0]), session);
    EXPECT_EQ(Py(head + "print(jxy.hide(db.recno, 1, db.slot(1)).hex())\n").substr(0, 40), Last(renewed[0]));
    EXPECT_EQ(Py("print(jxy.check('" + p + "'))"), "[]\n");
}

// Every open of a dictionary whose administrator has an empty password
// logs a warning; once a password is set, opens are quiet.
TEST_F(DictionaryRights, WeakSettingsAreWarnedAtEveryOpen)
{
    const std::string p = Path("warn.jxy");
    ASSERT_EQ(Dd("create " + p)[0], "create 0");
    const auto count = [&] {
        const std::string all = AllLogs();
        std::size_t n = 0;
        const std::string needle = "The administrator of the data dictionary " + p + " has an empty password";
        for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
        return n;
    };
    const std::size_t before = count();
    Dd("open " + p);
    Dd("open " + p);
    EXPECT_EQ(count(), before + 2);
    const std::string d = Py("db = [r for r in jxy.load('" + p + "')[2] if r.id == 1][0]\n"
                             "print(jxy.scramble(jxy.hide(db.recno, 5, db.slot(5))).hex())\n").substr(0, 40);
    EXPECT_EQ(Dd("open " + p + ";key " + d + ";dbset 101 hex:" + DdHex(std::string("Set4Admin\0", 10)))[2], "dbset 0");
    const std::size_t after = count();
    Dd("open " + p);
    EXPECT_EQ(count(), after);
    // No login, no rights checks, internet on: warned at each open too.
    const auto open = [&] {
        const std::string all = AllLogs();
        const std::string needle = "The data dictionary " + p + " needs no login, checks no rights";
        std::size_t k = 0;
        for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++k;
        return k;
    };
    const std::size_t quiet = open();
    EXPECT_EQ(Dd("open " + p + ";dbset 107 u16:1")[1], "dbset 0");
    EXPECT_EQ(open(), quiet);   // rights are not verified, but internet was off at that open
    Dd("open " + p);
    EXPECT_EQ(open(), quiet + 1);
}

// User and group properties and the guards of the password blocks: a user
// without rights is refused the other users' blocks and the login code's
// ids, reads its own user-defined value and groups, and the login id loads
// a key only when password and key both match the user's block.
TEST_F(DictionaryRights, UserPropertiesAndTheirGuards)
{
    Objects o;
    const std::string p = Fresh("uprops.jxy", o);
    const std::string hexKey = kKey;
    // The login value: the password scrambled with the key, then the key.
    const auto login = [&](const std::string &pw, const std::string &key) {
        return Py("print((jxy.scramble(b'" + pw + "', bytes.fromhex('" + key + "')) + bytes.fromhex('" + key +
                  "')).hex())\n").substr(0, 2 * (pw.size() + 20));
    };
    const std::string otherKey(40, 'a');
    struct Case {
        const char *who;
        std::string op, want;
    };
    const std::vector<Case> cases = {
        {"JEXSYS", "grant 1 t - u1 0x33", "grant 0"},
        {"JEXSYS", "grant 10 p - u1 0x4", "grant 0"},
        {"JEXSYS", "join g1 u1", "join 0"},
        {"JEXSYS", "join g2 u1", "join 0"},
        // A new row holds INHERIT beside what was granted.
        {"JEXSYS", "uget u1 1004", "uget 0 12 " + DdHex(std::string("t:RWI;p:XI;\0", 12))},
        {"JEXSYS", "uget u1 1102", "uget 0 6 " + DdHex(std::string("g1;g2\0", 6))},
        {"JEXSYS", "uset u1 3 text:mine", "uset 0"},
        {"u1", "uget u1 3", "uget 0 4 " + DdHex("mine")},
        {"u2", "uget u1 3", "uget 5054 1024 msg="},
        {"u2", "uget u1 6907 buf=60", "uget 5054 60 msg="},
        {"u2", "uget u1 6902 buf=60", "uget 5054 60 msg="},
        {"u2", "uget JEXSYS 6902 buf=60", "uget 5161 60 msg="},
        {"", "uget JEXSYS 6902 buf=60", "uget 5161 60 msg="},
        {"", "uget - 6902 buf=60", "uget 5161 60 msg="},
        {"u2", "uget u1 107 buf=2", "uget 5054 2 msg="},
        {"u2", "uset u1 6907 hex:" + std::string(80, '0'), "uset 5126 msg="},
        {"u2", "uset u1 6934 u16:1", "uset 5126 msg="},
        {"u2", "uset u1 107 u16:1", "uset 5054 msg="},
        {"u2", "uset u1 1101 hex:" + DdHex(std::string("stolen\0", 7)), "uset 5054 msg="},
        {"u2", "uset JEXSYS 1101 hex:" + DdHex(std::string("stolen\0", 7)), "uset 5161 msg="},
        {"u2", "uset u2 1101 hex:" + DdHex(std::string("mypass\0", 7)), "uset 0"},
        {"JEXSYS", "uset u1 107 text:x", "uset 5133 msg=The property should be a 2 byte boolean value."},
        {"JEXSYS", "uset u1 107 u16:1", "uset 0"},
        {"JEXSYS", "uget u1 107 buf=2", "uget 0 2 0100"},
        {"JEXSYS", "uset u1 99 u16:1", "uset 5126 msg=The specified property cannot be set for a user object."},
        {"JEXSYS", "uset JEXSYS 3 u16:1", "uset 5126 msg=The property cannot be set for the administrator."},
        {"JEXSYS", "gset g1 3 text:grp", "gset 0"},
        {"u1", "gget g1 3", "gget 0 3 " + DdHex("grp")},   // a member reads it
        {"u2", "gget g1 3", "gget 5054 1024 msg="},
        {"JEXSYS", "gset g1 7 u16:1", "gset 5126 msg=The specified property cannot be set for a user group object."},
        {"JEXSYS", "gget nog 3", "gget 5132 1024 msg=There is no such user group in the data dictionary."},
    };
    for (const Case &c : cases) {
        const auto out = As(p, c.who, c.op);
        ASSERT_EQ(out.size(), 1u) << c.op;
        EXPECT_EQ(out[0], c.want) << c.who << ": " << c.op;
    }
    EXPECT_EQ(Code(Dd("open " + p + " user=u2;checkpw mypass")[1]), "0");
    // The login code's own reads and its key load, opened without a key.
    const auto lg = [&](const std::string &user, const std::string &script) {
        auto out = Dd("open " + p + " user=" + user + ";" + script);
        out.erase(out.begin());
        return out;
    };
    EXPECT_EQ(Words(lg("u2", "uget u1 6907 buf=60 server=1")[0])[2], "43");
    EXPECT_EQ(Words(lg("u1", "uget u1 6902 buf=60")[0])[2], "43");   // its own
    EXPECT_EQ(Words(lg("", "uget JEXSYS 6902 buf=60 server=1")[0])[2], "40");
    EXPECT_EQ(lg("u1", "uset u1 6902 hex:" + login("one", hexKey))[0], "uset 5126 msg=");   // not the login code
    EXPECT_EQ(lg("u1", "uset u2 6902 hex:" + login("one", hexKey) + " server=1")[0], "uset 5100 msg=");
    EXPECT_EQ(lg("u1", "uset u1 6902 hex:" + login("bad", hexKey) + " server=1")[0], "uset 5097 msg=");
    // The right password with a key the block does not hold is refused too.
    EXPECT_EQ(lg("u1", "uset u1 6902 hex:" + login("one", otherKey) + " server=1;dkey"),
              (std::vector<std::string>{"uset 5097 msg=", "dkey none"}));
    EXPECT_EQ(lg("u1", "uset u1 6902 hex:" + login("one", hexKey) + " server=1;dkey"),
              (std::vector<std::string>{"uset 0", "dkey " + hexKey}));
    EXPECT_EQ(Py("print(jxy.check('" + p + "'))"), "[]\n");
}

// Every value scrambled with the dictionary key shares one keystream, and a
// group list is known plaintext (ids of rows anyone can see in the file): a
// user in two groups gives away eight keystream bytes, enough to read an
// eight-character table password from the file alone. The format cannot
// change; this pins why the file must be readable by the server only.
TEST_F(DictionaryRights, GroupListsUncoverTablePasswordFromTheFileAlone)
{
    Objects o;
    const std::string p = Fresh("leak.jxy", o);
    const auto out = Admin(p, "dbset 105 hex:" + DdHex(std::string("Hid8Char\0", 9)) + ";join g1 u1;join g2 u1");
    for (const auto &l : out) EXPECT_EQ(Code(l), "0") << l;
    // One candidate per order of the two groups: the password is one of them.
    const std::string candidates = Py("import itertools, struct\n"
                 "rows = jxy.present_rows(jxy.load('" + p + "')[2])\n"
                 "db = rows[1]\n"
                 "s = jxy.hide(db.recno, 2, db.slot(2))\n"
                 "secret = s[1:1 + s[0]]\n"
                 "user = [r for r in rows.values() if r.type == 'User' and r.info1 == 2][0]\n"
                 "groups = [r.id for r in rows.values() if r.type == 'Group']\n"
                 "for order in itertools.permutations(groups, 2):\n"
                 "    plain = b''.join(struct.pack('<I', g) for g in order)\n"
                 "    stream = jxy.xor(user.slot(2), plain)\n"
                 "    guess = jxy.xor(secret[:8], stream)\n"
                 "    print(guess.decode('latin-1'))\n");
    const auto lines = Split(candidates, '\n');
    EXPECT_EQ(lines.size(), 2u) << candidates;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Hid8Char"), lines.end()) << candidates;
}

// A dictionary of the first format keeps rights in a sealed list of pairs
// on each user (the count in Info1's upper half), where UPDATE stands for
// every change; it is read as it is, and the first grant turns every pair
// into a Permission row and raises the dictionary to the current format.
TEST_F(DictionaryRights, FirstFormatRightsAreReadAndUpgraded)
{
    Objects o;
    const std::string p = Fresh("v1.jxy", o);
    const std::string u1 = std::to_string(o.u1);
    auto out = Admin(p, "join g1 u1;goto " + u1);
    const std::string info2 = Words(out[1]).back();
    out = Admin(p, "info " + u1 + " " + std::to_string((1 << 16) | 1) + " " + info2 + ";set " + u1 +
                       " 3 hex:0200000002000000 mode=sealed;groups " + u1);
    EXPECT_EQ(out, (std::vector<std::string>{"info 0", "set 0", "groups 0 " + std::to_string(o.g1)}));
    EXPECT_EQ(As(p, "u1", "rights 2 0x32;rights 2 0x1;rights 5 0x1"),
              (std::vector<std::string>{"rights 0 0x0", "rights 0 0x1", "rights 0 0x1"}));
    // The pairs follow an object to a new id, and go with it.
    EXPECT_EQ(Admin(p, "replace 2 5"), (std::vector<std::string>{"replace 0"}));
    EXPECT_EQ(As(p, "u1", "rights 2 0x2;rights 5 0x2"), (std::vector<std::string>{"rights 0 0x2", "rights 0 0x0"}));
    EXPECT_EQ(Admin(p, "unperm 5;goto " + u1)[0], "unperm 0");
    EXPECT_EQ(As(p, "u1", "rights 5 0x2"), (std::vector<std::string>{"rights 0 0x2"}));
    EXPECT_EQ(Words(Admin(p, "goto " + u1)[0])[5], "1");
    out = Admin(p, "info " + u1 + " " + std::to_string((1 << 16) | 1) + " " + info2 + ";set " + u1 +
                       " 3 hex:0200000002000000 mode=sealed");
    EXPECT_EQ(out, (std::vector<std::string>{"info 0", "set 0"}));
    out = Admin(p, "grant 1 t - u2 0x1;goto 1;goto " + u1 + ";perms 1 t - u1 0 0x8000FFFF;groups " + u1);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0], "grant 0");
    EXPECT_EQ(Words(out[1])[5], "3") << out[1];   // the database row's Info1: the format
    EXPECT_EQ(Words(out[2])[5], "1") << out[2];   // the pair count gone, the group count kept
    EXPECT_EQ(out[3], "perms 0 0x32");
    EXPECT_EQ(out[4], "groups 0 " + std::to_string(o.g1));
    EXPECT_EQ(As(p, "u1", "rights 2 0x32")[0], "rights 0 0x0");
    EXPECT_EQ(Py("db = [r for r in jxy.load('" + p + "')[2] if r.id == 1][0]\n"
                 "print(db.slot(12).hex(), db.slot(18))\n"),
              "03000000 b'7.1\\x00'\n");
    EXPECT_EQ(Py("print(jxy.check('" + p + "'))"), "[]\n");
}
