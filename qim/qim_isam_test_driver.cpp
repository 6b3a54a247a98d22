// Test builds only: the "qim_isam" entry of the test seam. It runs a script
// of storage-layer and handle operations (';'-separated, words separated by
// blanks, '~' standing for a blank inside a word) on the worker serving the
// calling client and answers one line per operation: the operation's word,
// its result, then what it reports. Everything the script opened is closed
// and freed when it ends.
#ifdef JEX_FILE_FAULTS
#include "qim/qim_isam_test_driver.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/jexi.h"
#include "client/vuk_connection.h"
#include "dictionary/dd_login.h"
#include "qim/qim_errors.h"
#include "qim/qim_handles.h"
#include "qim/qim_isam.h"
#include "qim/qim_memory.h"

namespace {

// Turns a text script into calls on the storage layer and on environment, connection and statement
// handles, and gathers the outcomes as text. QimIsamScript cuts the script into word lists and
// offers each one to RunHandles first, then to DRIVER::Run. One DRIVER lives for the whole script
// and carries the slot maps, the storage connection and the client handles from one operation to
// the next. Most of Run needs an earlier connect, and the table operations need a slot filled by
// open or create. Value and SetValue translate between the C types and text.
std::string Unblank(std::string s)
{
    for (char &c : s)
        if (c == '~') c = ' ';
    return s;
}

// Two lower-case digits a byte, high half first: the byte 0xAF gives "af". Reading through
// unsigned char keeps bytes above 127 from turning into negative indexes into k.
std::string Hex(const void *pv, std::size_t n)
{
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<const unsigned char *>(pv)[i];
        s += k[c >> 4];
        s += k[c & 15];
    }
    return s;
}

// Comma lists of column indexes and of their descending flags.
void Columns(const std::string &strColumns, const std::string &strDescending, std::vector<std::uint16_t> *pColumns,
             std::vector<std::uint8_t> *pDescending)
{
    std::istringstream in(strColumns), id(strDescending);
    // A word that is no number makes std::stoul throw, which QimIsamScript answers with "badargs".
    // An empty list adds no column.
    for (std::string x; std::getline(in, x, ',');) pColumns->push_back(std::uint16_t(std::stoul(x)));
    for (std::string x; std::getline(id, x, ',');) pDescending->push_back(std::uint8_t(std::stoul(x)));
    // Callers pass a single count for both arrays, so the flags must be as long as the columns.
    // Missing flags become 0 and surplus ones are cut: "3,1" with "1" gives columns 3,1 and flags
    // 1,0.
    pDescending->resize(pColumns->size());
}

// The state of one script. The maps hold raw pointers under the names the script chose; a table
// slot is erased when its table is finished, dropped or closed, while handle slots stay after a
// free.
struct DRIVER {
    QIM_ISAM_CONNECTION *pIsam = nullptr;
    std::map<std::string, QIM_ISAM_TABLE *> tables;
    std::map<std::string, QIM_ENVIRONMENT *> envs;
    std::map<std::string, QIM_CONNECTION *> conns;
    std::map<std::string, QIM_STATEMENT *> stmts;
    std::map<std::string, std::uint32_t> bookmarks;
    // The login connection, 0 when there is none. dictconnect and plainconnect fill it, connect
    // passes its address on when asked for "dict", and qconnect passes the address each time.
    std::uint32_t hDictionary = 0;
    // Filled by chain from pIsam->hConnection, so it depends on the storage connection; 0 when
    // there is none.
    std::uint32_t hChained = 0;

    // The order matters: tables go before the storage connection they were opened on, the chained
    // connection before the one whose login it shares, and the login connection last because both
    // the storage connection and the handles may have been given its address.
    ~DRIVER()
    {
        for (auto &[k, t] : tables) QimIsamCloseTable(t);
        for (auto &[k, e] : envs) QimFreeEnvironment(e);
        if (hChained) JexDisconnect(hChained);
        if (pIsam) QimIsamDisconnect(pIsam);
        if (hDictionary) JexDisconnect(hDictionary);
    }

    // A dictionary login's connection as the server makes one for a user
    // (the login itself is the login code's; here the user is taken as given).
    std::string DictionaryConnect(const std::string &path, const std::string &user)
    {
        // The handle is zeroed straight after the disconnect, so that a failure further down
        // leaves "no login" and not a closed handle that the destructor would disconnect again.
        if (hDictionary) JexDisconnect(hDictionary);
        hDictionary = 0;
        auto *c = VukNewObject<CCONNECTION>("", "", 2, 0, nullptr, nullptr, 0);
        // A null object is reported as 5001; otherwise the object's own result decides whether the
        // open is tried at all.
        std::uint32_t e = c ? c->Result() : 5001;
        if (!e) e = VukOpenConnectionDictionary(c, user.c_str(), path.c_str());
        if (e) {
            // The answer is built before the object is deleted, so that Code asks for the last
            // error text before the deletion can have any effect on it.
            const std::string s = "dictconnect " + Code(e);
            if (c) VukDeleteObject(c);
            return s;
        }
        // From here on the connection is held through its handle alone and is ended by
        // JexDisconnect, no longer by VukDeleteObject.
        hDictionary = c->Handle();
        std::uint16_t usKind = 0;
        JexGetHandleType(hDictionary, &usKind);
        return "dictconnect 0 kind=" + std::to_string(usKind);
    }

    // Finds the first word that starts with "k=" and returns the rest with its blanks restored.
    // With "room=20", Arg(a, "room", "300") gives "20". An empty "room=" gives an empty string,
    // not the default; the default is for a missing word.
    static std::string Arg(const std::vector<std::string> &a, const char *k, const std::string &def = "")
    {
        const std::string p = std::string(k) + "=";
        for (const auto &w : a)
            if (w.compare(0, p.size(), p) == 0) return Unblank(w.substr(p.size()));
        return def;
    }
    // Compares whole words, so "excl" is not found in "excl=1"; options with a value go through
    // Arg.
    static bool Has(const std::vector<std::string> &a, const char *k)
    {
        for (const auto &w : a)
            if (w == k) return true;
        return false;
    }

    // The number alone for 0 and for codes from 2000 to 2300; other codes get the client's last
    // error text in brackets when there is one. So 2010 stays "2010", while 5001 can become "5001
    // [text]". It has to be called before another client call replaces that text.
    std::string Code(std::uint32_t e)
    {
        std::string s = std::to_string(e);
        if (e && (e < 2000 || e > 2300)) {
            std::uint32_t ul = 0;
            char ac[601] = {};
            // One less than the buffer, which leaves the last zero byte in place as terminator.
            std::uint16_t us = 600;
            if (JexGetLastError(&ul, ac, &us) == 0 && ac[0]) s += " [" + std::string(ac) + "]";
        }
        return s;
    }

    // Uses find and not the [] operator, because [] would add a null entry for an unknown slot,
    // and the destructor would then hand that null to QimIsamCloseTable.
    QIM_ISAM_TABLE *Table(const std::string &k)
    {
        auto it = tables.find(k);
        return it == tables.end() ? nullptr : it->second;
    }

    // A head line, then one indented line per column. "-" stands for an empty primary key or a
    // column without type information, so the number of fields in a line stays the same.
    std::string Describe(QIM_ISAM_TABLE *t)
    {
        std::ostringstream o;
        o << "cols=" << t->usColumnCount << " type=" << t->usTableType << " segs=" << t->usKeySegments
          << " pk=" << (t->szPrimaryKey[0] ? t->szPrimaryKey : "-");
        for (std::uint16_t i = 0; i < t->usColumnCount; ++i) {
            const QIM_ISAM_COLUMN &c = t->pstColumns[i];
            const QIM_TYPE_INFO *ti = QimIsamFindColumnTypeInfo(t, i);
            // The int casts make one-byte fields print as numbers; a stream would write them as
            // characters.
            o << "\n  " << c.szName << " sql=" << c.sSqlType << " size=" << c.ulSize << " scale=" << c.sScale
              << " null=" << c.sNullable << " sel=" << c.usSelectivity << " key=" << c.usKeyPosition
              << " mark=" << int(c.ucIndexMark) << " perm=" << int(c.ucPermissions) << " ft=" << c.usFieldType
              << " money=" << c.lMoney << " typeinfo=" << (ti ? ti->pszTypeName : "-");
        }
        return o.str();
    }

    // A value of the current row in the C type, as text.
    std::string Value(QIM_ISAM_TABLE *t, std::uint16_t usColumn, std::int16_t sCType, std::int32_t lRoom,
                      std::uint32_t ulOffset, std::uint32_t *pe)
    {
        // One zeroed byte more than the storage layer is told about, so that a character value
        // filling all of lRoom still ends in a NUL when it is printed as a string.
        std::vector<char> buf(std::size_t(lRoom) + 1, 0);
        std::int32_t lLength = 0;
        std::int16_t sInd = 0;
        *pe = QimIsamGetColumnData(t, usColumn, ulOffset, sCType, buf.data(), lRoom, &lLength, &sInd);
        std::ostringstream o;
        o << "len=" << lLength << " ind=" << sInd << " ";
        // A truncated value is still shown, as far as it fitted. After another error only the
        // length and the indicator are reported, because the buffer need not hold a value.
        if (*pe && *pe != QIM_ERR_ISAM_TRUNCATED) return o.str();
        // A length of -1 marks a null value. "NULL" carries no type prefix such as "t:", which
        // tells it apart from the text NULL, shown as "t:NULL".
        if (lLength == -1) return o.str() + "NULL";
        switch (sCType) {
        case QIM_C_CHAR: o << "t:" << buf.data(); break;
        case QIM_C_BINARY: {
            // On truncation the reported length can be larger than the room, so the smaller of the
            // two is printed: length 10 with room 4 shows 4 bytes.
            const std::size_t n = std::size_t(lLength) < std::size_t(lRoom) ? std::size_t(lLength) : std::size_t(lRoom);
            o << "x:" << Hex(buf.data(), n);
            break;
        }
        case QIM_C_DOUBLE: {
            double d = 0;
            // Copied out and not read through a cast pointer, since a char buffer must not be
            // accessed as a double or a structure in place.
            std::memcpy(&d, buf.data(), sizeof d);
            char ac[64];
            // 17 significant digits are enough to tell any two doubles apart, so 0.1 prints as
            // 0.10000000000000001.
            std::snprintf(ac, sizeof ac, "%.17g", d);
            o << "d:" << ac;
            break;
        }
        case QIM_C_DATE: {
            QIM_C_DATE_VALUE d;
            std::memcpy(&d, buf.data(), sizeof d);
            char ac[32];
            std::snprintf(ac, sizeof ac, "%04d-%02u-%02u", int(d.sYear), unsigned(d.usMonth), unsigned(d.usDay));
            o << "date:" << ac;
            break;
        }
        case QIM_C_TIME: {
            QIM_C_TIME_VALUE v;
            std::memcpy(&v, buf.data(), sizeof v);
            char ac[32];
            std::snprintf(ac, sizeof ac, "%02u:%02u:%02u", unsigned(v.usHour), unsigned(v.usMinute), unsigned(v.usSecond));
            o << "time:" << ac;
            break;
        }
        case QIM_C_TIMESTAMP: {
            QIM_C_TIMESTAMP_VALUE v;
            std::memcpy(&v, buf.data(), sizeof v);
            char ac[64];
            // The fraction is padded to nine digits, so it reads as billionths of a second:
            // 5000000 prints as ".005000000".
            std::snprintf(ac, sizeof ac, "%04d-%02u-%02u %02u:%02u:%02u.%09u", int(v.sYear), unsigned(v.usMonth),
                          unsigned(v.usDay), unsigned(v.usHour), unsigned(v.usMinute), unsigned(v.usSecond),
                          unsigned(v.ulFraction));
            o << "ts:" << ac;
            break;
        }
        // For another C type the answer holds just the length and the indicator.
        default: break;
        }
        return o.str();
    }

    // The reverse of Value for most types: it parses the script's text into the C type and passes
    // its address. The word "null" passes a null pointer with length -1, so that text itself
    // cannot be stored this way.
    std::uint32_t SetValue(QIM_ISAM_TABLE *t, std::uint16_t usColumn, std::int16_t sCType, const std::string &v)
    {
        if (v == "null") return QimIsamSetColumnData(t, usColumn, sCType, nullptr, -1);
        switch (sCType) {
        case QIM_C_CHAR: return QimIsamSetColumnData(t, usColumn, sCType, v.c_str(), -3);
        // The characters of the word are the bytes stored. They are not read as hex digits, so the
        // output Value gives after "x:" cannot be fed back here.
        case QIM_C_BINARY: return QimIsamSetColumnData(t, usColumn, sCType, v.data(), std::int32_t(v.size()));
        case QIM_C_DOUBLE: {
            // Text that does not start with a number throws and ends the operation as "badargs",
            // unlike the sscanf cases below, which keep zeros.
            const double d = std::stod(v);
            return QimIsamSetColumnData(t, usColumn, sCType, &d, 8);
        }
        case QIM_C_DATE: {
            QIM_C_DATE_VALUE d = {};
            int y = 0;
            unsigned m = 0, dd = 0;
            // Parts that are not matched keep their 0, so "2001-5" passes year 2001, month 5, day
            // 0 on to the storage layer, whose answer to it is then reported.
            std::sscanf(v.c_str(), "%d-%u-%u", &y, &m, &dd);
            d = {std::int16_t(y), std::uint16_t(m), std::uint16_t(dd)};
            // Six bytes: three 16-bit members.
            return QimIsamSetColumnData(t, usColumn, sCType, &d, 6);
        }
        case QIM_C_TIME: {
            unsigned h = 0, m = 0, s = 0;
            std::sscanf(v.c_str(), "%u:%u:%u", &h, &m, &s);
            const QIM_C_TIME_VALUE tv = {std::uint16_t(h), std::uint16_t(m), std::uint16_t(s)};
            return QimIsamSetColumnData(t, usColumn, sCType, &tv, 6);
        }
        case QIM_C_TIMESTAMP: {
            int y = 0;
            unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0, f = 0;
            // The blank between date and time is written as '~' in the script and has been
            // restored by now: "2001-05-06~10:20:30.250".
            std::sscanf(v.c_str(), "%d-%u-%u %u:%u:%u.%u", &y, &mo, &d, &h, &mi, &s, &f);
            // The digits after the point are read as a whole number and multiplied by a million,
            // so they count thousandths of a second: ".250" becomes 250000000. Because leading
            // zeros have no weight, ".5" and ".005" both become 5000000.
            const QIM_C_TIMESTAMP_VALUE ts = {std::int16_t(y), std::uint16_t(mo), std::uint16_t(d), std::uint16_t(h),
                                              std::uint16_t(mi), std::uint16_t(s), f * 1000000u};
            return QimIsamSetColumnData(t, usColumn, sCType, &ts, 16);
        }
        default: return QimIsamSetColumnData(t, usColumn, sCType, v.c_str(), -3);
        }
    }

    std::string Run(const std::vector<std::string> &w);
};

// Tests the operation's word against one block after another and returns from the first that
// matches. The order is part of the logic: what needs no storage connection comes before the
// "nocon" check, what needs no table before the "noslot" check, and the code after each check
// relies on it. The list must not be empty, since w[0] is read at once.
std::string DRIVER::Run(const std::vector<std::string> &w)
{
    const std::string &op = w[0];
    // The operation's word is left out, so a[0] is the first argument, usually the slot.
    // RunHandles counts differently: there the first argument is word 1.
    std::vector<std::string> a(w.begin() + 1, w.end());
    auto need = [&](std::size_t n) { return a.size() >= n; };
    // Throws on text that is no number; QimIsamScript turns that into "badargs".
    auto num = [&](std::size_t i) { return std::stol(a[i]); };

    // ---- the storage connection
    if (op == "dictconnect") return DictionaryConnect(need(1) ? Unblank(a[0]) : "", Arg(a, "user"));
    if (op == "plainconnect") {
        // plainconnect PATH: a connection without a dictionary in the place of the login's
        if (hDictionary) JexDisconnect(hDictionary);
        hDictionary = 0;
        // The temporary string made by Unblank lives until the end of the full expression, so its
        // c_str() is valid during the call. The same pattern is used in many calls below.
        return "plainconnect " + Code(JexConnect(need(1) ? Unblank(a[0]).c_str() : "", &hDictionary));
    }
    if (op == "dictclose") {
        const std::uint32_t e = JexDisconnect(hDictionary);
        // Zeroed whatever the result, so that neither a later login nor the destructor disconnects
        // the same handle again.
        hDictionary = 0;
        return "dictclose " + Code(e);
    }
    if (op == "connect") {
        if (pIsam) QimIsamDisconnect(pIsam);
        // Cleared before the new attempt, so that after a failed connect the "nocon" check applies
        // instead of a pointer to the old connection being used.
        pIsam = nullptr;
        char acMessage[QIM_ISAM_MESSAGE_SIZE];
        const std::string user = Arg(a, "user", "");
        // With "dict" the connection gets the address of the login handle, so dictconnect or
        // plainconnect has to come first for it to hold a login. Without "user=" a null pointer is
        // passed, not an empty name.
        const std::uint32_t e = QimIsamConnect(need(1) ? Unblank(a[0]).c_str() : "", "test",
                                               Has(a, "dict") ? &hDictionary : nullptr, user.empty() ? nullptr : user.c_str(),
                                               &pIsam, acMessage);
        // The message comes back in acMessage, so the plain number is enough here and Code is not
        // asked for the client's last error.
        if (e) return "connect " + std::to_string(e) + " msg=" + acMessage;
        // Overrides the table type after the connect. Any type but 3 also switches the type list
        // and the default extension to the dbf ones, so that later creates and field lookups match
        // the type.
        if (const std::string s = Arg(a, "type"); !s.empty()) {
            pIsam->usTableType = std::uint16_t(std::stoul(s));
            if (pIsam->usTableType != 3) {
                pIsam->pstTypes = QimIsamDbfTypes(&pIsam->usTypeCount);
                // Five bytes: four characters and the terminating NUL.
                std::memcpy(pIsam->szDefaultExtension, ".dbf", 5);
            }
        }
        return std::string("connect 0 user=") + pIsam->szUserName + " path=" + pIsam->szPath +
               " types=" + std::to_string(pIsam->usTypeCount) + " dict=" + std::to_string(pIsam->ucDictionary) +
               " tx=" + std::to_string(pIsam->usTransactionCapable);
    }
    if (op == "types") {
        std::uint16_t n = 0;
        const std::string k = need(1) ? a[0] : "jxb";
        // A word other than "dbf" and "dict" gets the jxb list. Each call also sets n, the bound
        // of the loop below. No connection is needed, as this comes before the "nocon" check.
        const QIM_TYPE_INFO *p = k == "dbf" ? QimIsamDbfTypes(&n) : k == "dict" ? QimIsamDictionaryTypes(&n) : QimIsamJxbTypes(&n);
        std::ostringstream o;
        o << "types 0 " << n;
        for (std::uint16_t i = 0; i < n; ++i)
            o << "\n  " << p[i].pszTypeName << " " << p[i].sSqlType << " " << p[i].ulColumnSize << " use=" << p[i].ulInUse;
        return o.str();
    }
    // Only makepath and qualified go on from here without a storage connection. The other names
    // listed were answered above or, for the handle operations, by RunHandles before Run was
    // called. An unknown word without a connection therefore gives "nocon" and not "unknown".
    // Operations below that use pIsam rely on this check, so one that works without it has to be
    // named here.
    if (!pIsam && op != "env" && op != "conn" && op != "dictconnect" && op != "dictclose" && op != "plainconnect" && op != "qconnect" && op != "stmt" && op != "free" &&
        op != "disconnect" && op != "freeconn" && op != "freeenv" && op != "endtx" && op != "makepath" &&
        op != "qualified")
        return op + " nocon";
    if (op == "errtext") {
        char ac[QIM_ISAM_MESSAGE_SIZE];
        const std::uint32_t e = QimIsamGetErrorText(pIsam, ac);
        return "errtext " + std::to_string(e) + " " + ac;
    }
    if (op == "lastautoinc") return "lastautoinc 0 " + std::to_string(pIsam->ulLastAutoinc);
    if (op == "lasterror") return "lasterror " + std::to_string(pIsam->ulLastError);
    if (op == "userno") {
        std::uint32_t ul = 0;
        const std::uint32_t e = QimIsamGetUserNumber(pIsam, &ul);
        return "userno " + Code(e) + " " + std::to_string(ul);
    }
    if (op == "passwords") {
        // passwords NAME=PASS,... [single]: the block, or one ending in a single NUL.
        std::string block;
        // "-" or no argument leaves the block empty, and a length of 0 is passed.
        if (need(1) && a[0] != "-") {
            std::istringstream in(a[0]);
            for (std::string pair; std::getline(in, pair, ',');) {
                const std::size_t n = pair.find('=');
                // Each pair becomes two NUL-terminated strings. Without '=' find returns npos, and
                // npos + 1 wraps to 0, so the whole word serves as both name and password: "A"
                // gives A, NUL, A, NUL.
                block += pair.substr(0, n) + '\0' + pair.substr(n + 1) + '\0';
            }
            // "A=x,B=y" gives A, x, B and y, each followed by a NUL, and one more NUL to close the
            // block. "single" takes that last one off again.
            block += '\0';
            if (Has(a, "single")) block.pop_back();
        }
        // The length is passed along because the block has NULs inside and cannot be measured as a
        // string.
        const std::uint32_t e = QimIsamSetTablePasswords(pIsam, block.data(), std::uint32_t(block.size()));
        return "passwords " + std::to_string(e);
    }
    if (op == "findpw") {
        const char *p = QimIsamFindTablePassword(pIsam, a[0].c_str());
        return std::string("findpw 0 ") + (p ? p : "-");
    }
    if (op == "makepath") {
        char ac[300] = {};
        // "-" stands for an empty string in the first argument but for a null pointer in the
        // third, so a script can ask for both forms.
        const std::uint32_t e = QimIsamMakeTablePath(a[0] == "-" ? "" : Unblank(a[0]).c_str(), Unblank(a[1]).c_str(),
                                                     a[2] == "-" ? nullptr : a[2].c_str(), std::stoul(a[3]), ac);
        return "makepath " + std::to_string(e) + " " + ac;
    }
    if (op == "qualified") return std::string("qualified 0 ") + (QimIsamIsQualified(Unblank(a[0]).c_str()) ? "1" : "0");
    if (op == "split") {
        char d[261] = {}, n[261] = {};
        const std::uint32_t e = QimIsamSplitTablePath(pIsam, Unblank(a[0]).c_str(), d, n);
        return "split " + Code(e) + " dir=" + d + " name=" + n;
    }
    if (op == "resolve") {
        char ac[261] = {};
        const std::uint32_t e = QimIsamResolveTableName(pIsam, Unblank(a[0]).c_str(), ac);
        return "resolve " + Code(e) + " " + ac;
    }
    if (op == "commit" || op == "rollback") {
        const std::uint32_t e = op == "commit" ? QimIsamCommit(pIsam) : QimIsamRollback(pIsam);
        return op + " " + Code(e);
    }
    if (op == "showdeleted") return "showdeleted " + Code(JexShowDeleted(std::uint16_t(std::stoul(a[0]))));
    if (op == "begin") return "begin " + Code(JexBeginTransaction(pIsam->hConnection));

    if (op == "ddprop") {
        // ddprop ID [chained]: a database property through the storage
        // connection's dictionary, or through the connection that shares it
        char ac[300] = {};
        // The call takes the room in us; one byte is kept back so that the zeroed buffer stays
        // terminated.
        std::uint16_t us = sizeof ac - 1;
        const std::uint32_t h = Has(a, "chained") ? hChained : pIsam->hConnection;
        const std::uint32_t e = JexDDGetDatabaseProperty(h, std::uint16_t(std::stoul(a[0])), ac, &us);
        // The text is shown only after success; after an error the buffer's content means nothing.
        return "ddprop " + Code(e) + " " + (e ? std::string() : std::string(ac));
    }
    if (op == "chain") {
        // chain: a connection sharing the storage connection's dictionary login
        if (hChained) JexDisconnect(hChained);
        hChained = 0;
        // The fourth argument is the address of the storage connection's handle and not text,
        // hence the cast. That handle must stay open as long as the chained connection is used.
        return "chain " + Code(JexConnect60(pIsam->szPath, 0x8000, nullptr,
                                            reinterpret_cast<const char *>(&pIsam->hConnection), 0, &hChained));
    }
    if (op == "addview") return "addview " + Code(QimIsamAddView(pIsam, a[0].c_str(), Unblank(a[1]).c_str()));
    if (op == "dropview") return "dropview " + Code(QimIsamDropView(pIsam, a[0].c_str()));

    // ---- tables
    if (op == "open") {
        // open SLOT NAME [kind=N] [excl] [file=F] [link=L] [all]
        if (!need(2)) return "open 5021";
        QIM_ISAM_TABLE *t = nullptr;
        const std::string file = Arg(a, "file"), link = Arg(a, "link");
        // Empty "link=" and "file=" words count as missing and pass null pointers. Sharing is on
        // unless "excl" is given, and the kind defaults to 1.
        const std::uint32_t e =
            QimIsamOpenTable(pIsam, link.empty() ? nullptr : link.c_str(), Unblank(a[1]).c_str(),
                             file.empty() ? nullptr : file.c_str(), Has(a, "excl") ? 0 : 1,
                             std::uint16_t(std::stoul(Arg(a, "kind", "1"))), Has(a, "all") ? 1 : 0, &t, nullptr);
        if (e) return "open " + Code(e) + " last=" + std::to_string(pIsam->ulLastError);
        // The old table of the slot is closed only after the new one has opened, so a failed open
        // leaves the slot as it was. While the new one opens, both can be open at once.
        if (QIM_ISAM_TABLE *old = Table(a[0])) QimIsamCloseTable(old);
        tables[a[0]] = t;
        return "open 0 " + Describe(t);
    }
    // Null when the slot is missing or unknown. create comes before the check below because it
    // fills a slot and does not need one.
    QIM_ISAM_TABLE *t = need(1) ? Table(a[0]) : nullptr;
    if (op == "create") {
        QIM_ISAM_TABLE *p = nullptr;
        const std::uint32_t e = QimIsamBeginCreateTable(pIsam, Unblank(a[1]).c_str(), &p);
        if (e) return "create " + Code(e);
        // The slot holds the table while it is being defined; field adds to it and finish
        // completes it.
        tables[a[0]] = p;
        return std::string("create 0 ") + p->pszName;
    }
    // Below this t is not null. The word "bad" passes the check without a table, but no block
    // matches it, so it ends as "bad unknown".
    if (!t && op != "bad") return op + " noslot";
    if (op == "describe") return "describe 0 " + Describe(t);
    if (op == "field") {
        // field SLOT NAME TYPENAME LENGTH DECIMALS [n=K]: the K-th entry of that name
        const int k = std::stoi(Arg(a, "n", "1"));
        const QIM_TYPE_INFO *ti = nullptr;
        int seen = 0;
        // A type list can hold one name more than once. seen rises only when the name matches, and
        // the loop stops once ti is set: with n=2 the first match is counted and passed over, the
        // second taken. n=0 matches nothing and gives "notype".
        for (std::uint16_t i = 0; i < pIsam->usTypeCount && !ti; ++i)
            if (std::strcmp(pIsam->pstTypes[i].pszTypeName, a[2].c_str()) == 0 && ++seen == k) ti = &pIsam->pstTypes[i];
        if (!ti) return "field notype";
        return "field " + Code(QimIsamAddFieldDefinition(t, Unblank(a[1]).c_str(), ti, std::stoul(a[3]), std::stoul(a[4])));
    }
    if (op == "fieldtext") return std::string("fieldtext 0 ") + (t->pszFieldText ? t->pszFieldText : "");
    if (op == "finish") {
        char ac[261] = {};
        std::uint16_t us = 0;
        const std::uint32_t e = QimIsamFinishCreateTable(t, Has(a, "free"), Has(a, "dict"), ac, &us);
        // The slot is erased whatever the code, so that the pointer just handed to the library is
        // not used again by a later operation or the destructor. drop and close do the same.
        tables.erase(a[0]);
        // The file name is taken by the returned length, so us must stay 0 when the call sets
        // nothing; the answer then ends in an empty "file=".
        return "finish " + Code(e) + " file=" + std::string(ac, us);
    }
    if (op == "drop") {
        const std::uint32_t e = QimIsamDropTable(t);
        tables.erase(a[0]);
        return "drop " + Code(e);
    }
    if (op == "close") {
        const std::uint32_t e = QimIsamCloseTable(t);
        tables.erase(a[0]);
        return "close " + Code(e);
    }
    if (op == "rewind") return "rewind " + Code(QimIsamRewind(t));
    if (op == "restart") return "restart " + Code(QimIsamRestartScan(t));
    // limit, backwards and rowidrestrict write a field of the table directly and call no library
    // function, so their result is a fixed 0.
    if (op == "limit") {
        t->ulRowLimit = std::uint32_t(std::stoul(a[1]));
        return "limit 0";
    }
    if (op == "backwards") {
        t->ulBackwards = std::uint32_t(std::stoul(a[1]));
        return "backwards 0";
    }
    if (op == "rowidrestrict") {
        t->ulRowidRecord = std::uint32_t(std::stoul(a[1]));
        return "rowidrestrict 0";
    }
    if (op == "order") {
        std::uint32_t h = 0;
        // "0" asks for no order: h stays 0 and is stored as such. The scan order is also
        // overwritten when the lookup fails, so a wrong tag does not keep the former order.
        const std::uint32_t e = a[1] == "0" ? 0 : JexGetIndexHandle(t->hTable, a[1].c_str(), &h);
        t->hScanOrder = h;
        return "order " + Code(e);
    }
    if (op == "fetch") {
        const std::uint32_t e = QimIsamFetchNext(t);
        std::uint32_t ul = 0;
        // The record number is asked for only after a successful fetch; otherwise "rec=0" is
        // reported.
        if (!e) JexGetRecordNum(t->hTable, 2, &ul);
        return "fetch " + Code(e) + " rec=" + std::to_string(ul);
    }
    if (op == "scan") {
        // scan SLOT [ctype=N] [room=N] [cols=a,b]: every row from a restart,
        // each column's value; ends with the count and the ending code.
        const std::int16_t sCType = std::int16_t(std::stoi(Arg(a, "ctype", "1")));
        const std::int32_t lRoom = std::stoi(Arg(a, "room", "300"));
        QimIsamRestartScan(t);
        std::ostringstream o;
        std::uint32_t n = 0, e = 0;
        // The first code other than 0 ends the loop, be it the end of the rows or an error, and
        // Code(e) reports it below.
        while ((e = QimIsamFetchNext(t)) == 0) {
            ++n;
            std::uint32_t ulRec = 0;
            JexGetRecordNum(t->hTable, 2, &ulRec);
            o << "\n  row " << ulRec;
            for (std::uint16_t i = 0; i < t->usColumnCount; ++i) {
                std::uint32_t ev = 0;
                // The last column is the ROWID, which is read as characters whatever ctype says.
                // The other columns share the one requested type.
                const std::int16_t sType = i + 1 == t->usColumnCount ? std::int16_t(QIM_C_CHAR) : sCType;
                const std::string v = Value(t, i, sType, lRoom, 0, &ev);
                o << " | " << t->pstColumns[i].szName << " " << ev << " " << v;
            }
        }
        return "scan " + Code(e) + " rows=" + std::to_string(n) + o.str();
    }
    if (op == "rows") {
        // rows SLOT CTYPES [first=N] [count=N]: rows of a scan from a restart,
        // one line each: "R<record>" and each column's value in its C type
        // ('|'-separated; ROWID not shown).
        std::vector<std::int16_t> types;
        std::istringstream in(a[1]);
        // One C type per column, by position: "1,8" reads the first column as type 1 and the
        // second as type 8.
        for (std::string x; std::getline(in, x, ',');) types.push_back(std::int16_t(std::stoi(x)));
        const std::uint32_t ulFirst = std::uint32_t(std::stoul(Arg(a, "first", "1")));
        const std::uint32_t ulCount = std::uint32_t(std::stoul(Arg(a, "count", "4294967295")));
        QimIsamRestartScan(t);
        std::ostringstream o;
        std::uint32_t n = 0, e = 0, shown = 0;
        // The count is tested before the fetch, so no row beyond the last one wanted is read and e
        // stays 0 in that case. With fewer rows than wanted, e is the code that ended the scan.
        while (shown < ulCount && (e = QimIsamFetchNext(t)) == 0) {
            // n counts the rows fetched, shown those printed. With first=3 and count=2, rows 1 and
            // 2 are fetched and skipped, rows 3 and 4 are printed, and the answer says "n=2".
            if (++n < ulFirst) continue;
            ++shown;
            std::uint32_t ulRec = 0;
            JexGetRecordNum(t->hTable, 2, &ulRec);
            o << "\nR" << ulRec;
            // Ends at the shorter of the type list and the columns without the ROWID, so a short
            // list shows just the leading columns.
            for (std::uint16_t i = 0; i + 1 < t->usColumnCount && i < types.size(); ++i) {
                std::uint32_t ev = 0;
                std::string v = Value(t, i, types[i], 70000, 0, &ev);
                // Drops the length and indicator that Value puts in front: "len=3 ind=0 t:abc"
                // becomes "t:abc". This depends on the exact layout of Value's text, so the two
                // must be changed together.
                v = v.substr(v.find(' ', v.find("ind=")) + 1);
                const std::size_t colon = v.find(':');
                // Cuts at the first colon only, so "time:10:20:30" keeps its own colons and
                // becomes "10:20:30".
                if (colon != std::string::npos && v != "NULL") v = v.substr(colon + 1);
                // Any code replaces the value, truncation included, although Value returns the
                // shortened text in that case.
                if (ev) v = "E" + std::to_string(ev);
                o << "|" << v;
            }
        }
        return "rows " + Code(e) + " n=" + std::to_string(shown) + o.str();
    }
    if (op == "get") {
        // get SLOT COL CTYPE [room=N] [off=N]
        std::uint32_t e = 0;
        // A statement of its own, so that e is set before Code reads it; inside a single
        // expression the order of the operands would not be fixed.
        const std::string v = Value(t, std::uint16_t(num(1)), std::int16_t(num(2)), std::stoi(Arg(a, "room", "300")),
                                    std::uint32_t(std::stoul(Arg(a, "off", "0"))), &e);
        return "get " + Code(e) + " " + v;
    }
    if (op == "length") {
        std::uint32_t ul = 0;
        const std::uint32_t e = QimIsamGetColumnLength(t, std::uint16_t(num(1)), &ul);
        return "length " + Code(e) + " " + std::to_string(ul);
    }
    // A missing VALUE stores an empty string, which is not the same as the word "null".
    if (op == "set") {
        // set SLOT COL CTYPE VALUE
        return "set " + Code(SetValue(t, std::uint16_t(num(1)), std::int16_t(num(2)), need(4) ? Unblank(a[3]) : ""));
    }
    if (op == "append") return "append " + Code(QimIsamAppendRow(nullptr, t));
    if (op == "write") return "write " + Code(QimIsamWriteRow(t));
    if (op == "delete") return "delete " + Code(QimIsamDeleteRow(t));
    if (op == "goto") return "goto " + Code(JexGotoRecord(t->hTable, std::uint32_t(std::stoul(a[1]))));
    if (op == "count") {
        std::uint32_t ul = 0;
        const std::uint32_t e = QimIsamGetRowCount(t, &ul);
        return "count " + Code(e) + " " + std::to_string(ul);
    }
    if (op == "bookmark") {
        std::uint32_t ul = 0;
        const std::uint32_t e = QimIsamGetBookmark(t, &ul);
        // Bookmarks belong to the script and not to a slot, so one taken on a table can be used on
        // another. After an error the stored value is whatever ul holds, 0 if the call left it
        // alone.
        bookmarks[a[1]] = ul;
        return "bookmark " + Code(e);
    }
    if (op == "gotobm") {
        // An unknown name makes the map add an entry of 0, so the call is made with bookmark 0.
        const std::uint32_t e = QimIsamGotoBookmark(t, bookmarks[a[1]]);
        std::uint32_t ul = 0;
        if (!e) JexGetRecordNum(t->hTable, 2, &ul);
        return "gotobm " + Code(e) + " rec=" + std::to_string(ul);
    }
    if (op == "decode") {
        std::uint32_t ul = 0;
        // Kept in a variable because pointer and length must come from the same living string.
        const std::string v = Unblank(a[1]);
        const std::uint32_t e = QimIsamDecodeRowid(t, v.data(), std::uint32_t(v.size()), &ul);
        return "decode " + Code(e) + " " + std::to_string(ul);
    }
    if (op == "key") {
        // key SLOT COLS DESC [validate]: COLS and DESC comma lists
        std::vector<std::uint16_t> cols;
        std::vector<std::uint8_t> desc;
        Columns(a[1], a[2], &cols, &desc);
        char ac[1024] = {};
        std::uint32_t ulAll = 1;
        // One byte per column of the table, not per key column, as the marks are indexed by table
        // column. They print as two hex digits each, so a table of three columns gives six digits.
        std::vector<std::uint8_t> marks(t->usColumnCount, 0);
        const std::uint32_t e = QimIsamBuildKeyExpression(t, Has(a, "validate"), std::uint16_t(cols.size()), cols.data(),
                                                          desc.data(), ac, sizeof ac, &ulAll, marks.data());
        return "key " + Code(e) + " all=" + std::to_string(ulAll) + " " + ac + " marks=" + Hex(marks.data(), marks.size());
    }
    if (op == "rights") {
        const std::string file = Arg(a, "file");
        // Without "file=" a null pointer is passed, while a missing "tag=" passes an empty string.
        return "rights " + Code(QimIsamCheckIndexRights(t, file.empty() ? nullptr : file.c_str(), Arg(a, "tag").c_str()));
    }
    if (op == "mkindex") {
        // mkindex SLOT TAG COLS DESC [unique] [file=F] [page=N]
        std::vector<std::uint16_t> cols;
        std::vector<std::uint8_t> desc;
        Columns(a[2], a[3], &cols, &desc);
        const std::string file = Arg(a, "file");
        // Columns has made desc as long as cols, so the single count holds for both arrays. The
        // page size is 1024 unless the script gives another.
        return "mkindex " + Code(QimIsamCreateIndex(t, file.empty() ? nullptr : file.c_str(), a[1].c_str(),
                                                    std::uint32_t(std::stoul(Arg(a, "page", "1024"))), Has(a, "unique"),
                                                    std::uint16_t(cols.size()), cols.data(), desc.data()));
    }
    if (op == "mkfts") {
        // mkfts SLOT TAG COL: a full-text order with the default lists
        const QIM_FTS_LISTS lists = {1, nullptr, 1, nullptr, 1, nullptr, 1, nullptr};
        const std::uint32_t flags[4] = {0, 0, 0, 0};
        return "mkfts " + Code(QimIsamCreateFtsIndex(t, nullptr, a[1].c_str(), std::uint16_t(std::stoul(a[2])), 1024, 3,
                                                     30, lists, flags));
    }
    if (op == "cursorkind") return "cursorkind 0 " + std::to_string(t->ucCursorKind);
    if (op == "wyx") {
        // wyx SLOT EXPR: an optimized filter as the restrictions set one
        const std::string x = Unblank(a[1]);
        const std::uint32_t e = JexSetWYX(t->hTable, x.c_str(), 2);
        if (!e) {
            // Done only after the filter was accepted, so that the kept text matches the filter
            // set on the table. The old text is freed first, and the copy comes from QimAlloc
            // because this field is released with QimFree. If the allocation fails the text is
            // left null, and orders then shows "-".
            QimFree(t->pszFilterText);
            t->pszFilterText = static_cast<char *>(QimAlloc(x.size() + 1));
            if (t->pszFilterText) std::memcpy(t->pszFilterText, x.c_str(), x.size() + 1);
        }
        return "wyx " + Code(e);
    }
    if (op == "tmporder") {
        // tmporder SLOT FILE TAG EXPR: a temporary order, the scan's order
        std::uint32_t h = 0;
        const std::uint32_t e = JexCreateIndex(t->hTable, Unblank(a[1]).c_str(), a[2].c_str(), Unblank(a[3]).c_str(),
                                               "", nullptr, 0x10000u | (t->usTableType == 1 ? 0u : 0x2u), &h);
        // The scan order changes only on success; after a failure the scan keeps the order it had.
        if (!e) t->hScanOrder = h;
        return "tmporder " + Code(e);
    }
    if (op == "segments") {
        // segments SLOT TAG: an order's flags and the field numbers of its key
        std::uint32_t h = 0, ulFlags = 0;
        std::uint32_t e = JexGetIndexHandle(t->hTable, a[1].c_str(), &h);
        // Each step runs only if the earlier ones gave 0, so the code reported is that of the
        // first step that failed.
        if (!e) e = JexGetIndexFlags(h, &ulFlags);
        // us goes in as the room of the array and comes back as the number of fields.
        std::uint16_t aus[15] = {}, us = 15;
        if (!e) e = JexGetSegmentFieldNumbers(h, aus, &us);
        std::string out = "segments " + Code(e) + " flags=" + std::to_string(ulFlags) + " fields=";
        // e is tested in the loop too, because after an early failure us still holds 15 and the
        // loop would list fifteen zeros.
        for (std::uint16_t i = 0; !e && i < us; ++i) out += (i ? "," : "") + std::to_string(aus[i]);
        char ac[300] = {};
        std::uint16_t usLen = sizeof ac - 1;
        // A failure here does not change the reported code; the answer just lacks the "expr="
        // part.
        if (!e && JexGetIndexExpr(h, ac, &usLen) == 0) out += std::string(" expr=") + ac;
        return out;
    }
    if (op == "orders") {
        std::uint16_t us = 0;
        const std::uint32_t e = JexGetNumIndexes(t->hTable, &us);
        return "orders " + Code(e) + " " + std::to_string(us) + " scanorder=" + (t->hScanOrder ? "1" : "0") +
               " filter=" + (t->pszFilterText ? t->pszFilterText : "-");
    }
    if (op == "dropindex") return "dropindex " + Code(QimIsamDropIndex(t, a[1].c_str()));
    if (op == "encrypt") {
        // encrypt SLOT PASSWORD: the whole table enciphered with the password.
        std::uint32_t e = JexEnableEncryption(t->hTable, a[1].c_str());
        // The password has to be accepted first; if that fails, the table is left as it is.
        if (!e) e = JexEncryptTable(t->hTable);
        return "encrypt " + Code(e);
    }
    if (op == "rowid") {
        char ac[QIM_ROWID_LENGTH + 1] = {};
        QimIsamMakeRowid(t->acRowidPrefix, std::uint32_t(std::stoul(a[1])), ac);
        return std::string("rowid 0 ") + ac;
    }
    return op + " unknown";
}

// The handle operations name their handles by slot too.
std::string RunHandles(DRIVER &d, const std::vector<std::string> &w, bool *pbDone)
{
    *pbDone = true;
    const std::string &op = w[0];
    // Word 0 is the operation, so the arguments start at 1. A missing word reads as "-": looked up
    // as a slot nobody filled it gives a null handle, read as a number it throws and gives
    // "badargs".
    auto at = [&](std::size_t i) { return i < w.size() ? w[i] : std::string("-"); };
    auto env = [&](const std::string &k) -> QIM_ENVIRONMENT * {
        if (k == "null") return nullptr;
        // "bad:64" becomes a pointer to address 64, so a script can pass a handle that was never
        // allocated. freeenv, conn and endtx take it through this lookup.
        if (k.compare(0, 4, "bad:") == 0) return reinterpret_cast<QIM_ENVIRONMENT *>(std::uintptr_t(std::stoull(k.substr(4))));
        auto it = d.envs.find(k);
        return it == d.envs.end() ? nullptr : it->second;
    };
    // "null" and an unknown name both give a null pointer, which goes on to the library as it is,
    // so that its answer to a null handle can be seen.
    auto conn = [&](const std::string &k) -> QIM_CONNECTION * {
        if (k == "null") return nullptr;
        auto it = d.conns.find(k);
        return it == d.conns.end() ? nullptr : it->second;
    };
    auto stmt = [&](const std::string &k) -> QIM_STATEMENT * {
        auto it = d.stmts.find(k);
        return it == d.stmts.end() ? nullptr : it->second;
    };
    auto r = [](std::int16_t s) { return std::to_string(s); };
    // Freed handles keep their slot names, so that a later call on them
    // shows the invalid-handle answer.
    if (op == "env") {
        QIM_ENVIRONMENT *e = nullptr;
        const std::int16_t s = QimAllocEnvironment(&e);
        // The slot is filled only when the result is 0; after a failure an older handle of that
        // name stays.
        if (!s) d.envs[at(1)] = e;
        return "env " + r(s) + " behaviour=" + std::to_string(e ? e->lOdbcBehaviour : 0);
    }
    if (op == "conn") {
        QIM_CONNECTION *c = nullptr;
        QIM_ENVIRONMENT *e = env(at(2));
        const std::int16_t s = QimAllocConnection(e, &c);
        if (!s) d.conns[at(1)] = c;
        return "conn " + r(s);
    }
    if (op == "qconnect") {
        // qconnect C DSN [user=U]
        QIM_CONNECTION *c = conn(at(1));
        const std::string dsn = Unblank(at(2));
        const std::string user = DRIVER::Arg(w, "user");
        // Gets the address of the script's login handle each time, even when it holds 0. The
        // object d outlives the call, so the address stays valid while the connection is in use.
        const std::int16_t s = QimConnect(c, dsn.c_str(), -3, user.c_str(), -3, &d.hDictionary, -1);
        std::string out = "qconnect " + r(s);
        // The fields are read only if the handle is a valid connection. For a null one the answer
        // ends after the result.
        if (QimIsHandle(c, QIM_KIND_CONNECTION)) {
            out += " err=" + std::to_string(c->sLastError) + " dsn=" + c->szDataSource + " connected=" +
                   std::to_string(c->lConnected);
            // The storage connection exists only after enough of the connect has succeeded, hence
            // the separate test.
            if (c->pIsam) out += std::string(" path=") + c->pIsam->szPath + " user=" + c->pIsam->szUserName;
            if (s) out += std::string(" msg=") + c->szStorageMessage;
        }
        return out;
    }
    if (op == "stmt") {
        QIM_STATEMENT *s = nullptr;
        QIM_CONNECTION *c = conn(at(2));
        const std::int16_t v = QimAllocStatement(c, &s);
        if (!v) d.stmts[at(1)] = s;
        return "stmt " + r(v);
    }
    if (op == "descriptors") {
        QIM_CONNECTION *c = conn(at(1));
        if (!QimIsHandle(c, QIM_KIND_CONNECTION)) return "descriptors -2";
        int n = 0;
        // Counts by walking the connection's own lists, so it shows what the connection still
        // holds and not what the slots name.
        for (QIM_DESCRIPTOR *p = c->pFirstDescriptor; p; p = p->pNextInConnection) ++n;
        int m = 0;
        for (QIM_STATEMENT *p = c->pFirstStatement; p; p = p->pNextStatement) ++m;
        return "descriptors 0 " + std::to_string(n) + " statements=" + std::to_string(m);
    }
    if (op == "needdata") {
        QIM_STATEMENT *s = stmt(at(1));
        if (!QimIsHandle(s, QIM_KIND_STATEMENT)) return "needdata -2";
        s->lNeedData = std::stoi(at(2));
        return "needdata 0";
    }
    if (op == "bind") {
        // bind S row|param [kept]: a binding record with a buffer
        QIM_STATEMENT *s = stmt(at(1));
        if (!QimIsHandle(s, QIM_KIND_STATEMENT)) return "bind -2";
        // Any word but "row" selects the parameter descriptor; records uses the same rule.
        QIM_DESCRIPTOR *p = at(2) == "row" ? s->pRowDescriptor : s->pParameterDescriptor;
        auto *rec = static_cast<QIM_DESCRIPTOR_RECORD *>(QimAlloc(sizeof(QIM_DESCRIPTOR_RECORD)));
        rec->pvBuffer = QimAlloc(64);
        rec->lKept = at(3) == "kept" ? 1 : 0;
        // The new record goes to the front of the list, so the latest bind comes first. The driver
        // keeps no pointer to it: the descriptor owns it and its buffer from now on.
        rec->pNext = p->pFirstRecord;
        p->pFirstRecord = rec;
        return "bind 0";
    }
    if (op == "records") {
        QIM_STATEMENT *s = stmt(at(1));
        if (!QimIsHandle(s, QIM_KIND_STATEMENT)) return "records -2";
        int n = 0, b = 0;
        QIM_DESCRIPTOR *p = at(2) == "row" ? s->pRowDescriptor : s->pParameterDescriptor;
        // Counts the records and, separately, those that have a buffer, so a script can tell a
        // removed record from one that merely lost its buffer.
        for (QIM_DESCRIPTOR_RECORD *q = p->pFirstRecord; q; q = q->pNext) n += 1, b += q->pvBuffer ? 1 : 0;
        return "records 0 " + std::to_string(n) + " buffers=" + std::to_string(b);
    }
    if (op == "free") {
        QIM_STATEMENT *s = stmt(at(1));
        const std::int16_t v = QimFreeStatement(s, std::uint16_t(std::stoi(at(2))));
        std::string out = "free " + r(v);
        // Tested again after the call, because the free may have ended the statement; its fields
        // may be read only while it is still a valid handle.
        if (QimIsHandle(s, QIM_KIND_STATEMENT)) out += " err=" + std::to_string(s->sLastError);
        return out;
    }
    if (op == "disconnect") {
        QIM_CONNECTION *c = conn(at(1));
        const std::int16_t v = QimDisconnect(c);
        std::string out = "disconnect " + r(v);
        if (QimIsHandle(c, QIM_KIND_CONNECTION)) out += std::string(" dsn=") + c->szDataSource;
        return out;
    }
    if (op == "freeconn") return "freeconn " + r(QimFreeConnection(conn(at(1))));
    if (op == "freeenv") return "freeenv " + r(QimFreeEnvironment(env(at(1))));
    if (op == "endtx") {
        // endtx ENV|- CONN|- COMPLETION
        QIM_ENVIRONMENT *e = at(1) == "-" ? nullptr : env(at(1));
        // "-" passes a null handle, so a transaction can be ended through the environment or the
        // connection alone.
        QIM_CONNECTION *c = at(2) == "-" ? nullptr : conn(at(2));
        return "endtx " + r(QimEndTransaction(e, c, std::int16_t(std::stoi(at(3)))));
    }
    if (op == "resultkind") {
        QIM_STATEMENT *s = stmt(at(1));
        if (!QimIsHandle(s, QIM_KIND_STATEMENT)) return "resultkind -2";
        // Sets the kind only when a third word is present; without it the operation just reports
        // the current value.
        if (w.size() > 2) s->ulResultKind = std::uint32_t(std::stoul(at(2)));
        return "resultkind 0 " + std::to_string(s->ulResultKind);
    }
    *pbDone = false;
    // Reached when no word matched; with *pbDone false the caller ignores this text and passes the
    // operation on to Run.
    return std::string();
}

// The entry itself. *puOutLength holds the room of pszOut on entry and the number of bytes written
// on return. The return value is 0 even if operations failed, since their codes are part of the
// text.
int QimIsamScript(const char *pszArgument, char *pszOut, unsigned int *puOutLength)
{
    // Destroyed when the function returns, after the output has been copied, so the codes of the
    // final closing appear nowhere in the answer.
    DRIVER d;
    std::string strOut;
    std::string strScript = pszArgument ? pszArgument : "";
    // Line breaks count as separators too, so a script may be written one operation to a line.
    for (char &c : strScript)
        if (c == '\n') c = ';';
    std::istringstream in(strScript);
    for (std::string line; std::getline(in, line, ';');) {
        std::istringstream ws(line);
        std::vector<std::string> w;
        for (std::string x; ws >> x;) w.push_back(x);
        // Empty operations, as between two separators or after a last one, give no output line.
        if (w.empty()) continue;
        bool bDone = false;
        std::string s;
        // The number conversions throw on text they cannot read or that is out of range. Catching
        // here, for each operation, lets the rest of the script run on with the state reached so
        // far.
        try {
            s = RunHandles(d, w, &bDone);
            if (!bDone) s = d.Run(w);
        } catch (const std::exception &) {
            s = w[0] + " badargs";
        }
        strOut += s + "\n";
    }
    // Output beyond the caller's room is cut off, and no NUL is added: 500 characters with room
    // for 200 give 200 bytes and a reported length of 200.
    const std::size_t n = strOut.size() < *puOutLength ? strOut.size() : *puOutLength;
    std::memcpy(pszOut, strOut.data(), n);
    *puOutLength = unsigned(n);
    return 0;
}

} // namespace

// The one function here that is visible outside. The name must match exactly; a null or different
// name gives a null pointer, which tells the caller that the entry is not known here.
QIM_TEST_ENTRY QimFindTestEntry(const char *pszName)
{
    return pszName && std::strcmp(pszName, "qim_isam") == 0 ? QimIsamScript : nullptr;
}

#endif
