// The write side of the table-object test driver (test builds only): field
// setters, record changes and write-back, memo and BLOB values, and field
// rules handed in place of a dictionary's. Values of any length come from a
// generator the tests repeat outside the server.
#ifdef JEX_FILE_FAULTS
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_constraint.h"
#include "client/vuk_table.h"
#include "platform/byteorder.h"

// Runs one named operation on a table object and answers with a line of text that starts with the
// operation's name. VukTestWriteOp resolves the field through Field, builds the value with Value
// or Gen, calls the table's setter, reader or record method, and puts the returned code into the
// answer. Too few arguments are answered with a fixed code before the table is asked. Nothing is
// kept here between calls: state lives in the table, its connection and the rules given to
// VukSetTestConstraints, so the order of operations matters.
std::string VukTestWriteOp(CTABLE *t, const std::string &op, const std::vector<std::string> &a, bool *pbHandled);

namespace {

std::string Num(std::uint64_t v) { return std::to_string(v); }

// Two lower-case digits per byte, high half first and without separators: the bytes 0x1A 0x0D give
// 1a0d.
std::string Hex(const std::uint8_t *p, std::size_t n)
{
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += k[p[i] >> 4];
        s += k[p[i] & 15];
    }
    return s;
}

// Bytes of a seed: text (letters, digits, blanks, line ends) or any byte
// but the memo terminator 0x1A.
std::vector<std::uint8_t> Gen(std::uint32_t ulSeed, std::uint32_t n, bool bText)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 \r\n";
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = ulSeed;
    for (std::uint32_t i = 0; i < n; ++i) {
        // The state wraps modulo 2^32, which std::uint32_t guarantees. A generator outside must
        // wrap the same way or the values drift apart.
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 of the state are the byte. Seed 1 steps to 1103527590, which gives 198
        // (0xC6).
        std::uint8_t b = std::uint8_t(x >> 16);
        // The minus 1 leaves out the array's closing NUL, so 65 characters remain. The 198 of seed
        // 1 gives index 3, the letter D.
        if (bText) b = std::uint8_t(kAlphabet[b % (sizeof kAlphabet - 1)]);
        else if (b == 0x1A) b = 0x1B;
        v[i] = b;
    }
    return v;
}

// A value argument: x:HEX, n:COUNT:C (C repeated), text:SEED:N, bytes:SEED:N,
// or the words as they are (joined by blanks).
std::vector<std::uint8_t> Value(const std::vector<std::string> &a, std::size_t from)
{
    std::string w;
    // The words are joined again with one blank each, so a prefix form must stand at the very
    // start of the first word to be recognised.
    for (std::size_t i = from; i < a.size(); ++i) w += (i > from ? " " : "") + a[i];
    std::vector<std::uint8_t> v;
    if (w.compare(0, 2, "x:") == 0) {
        // Takes whole pairs only: x:0a1 gives the single byte 0x0A, and the lone last digit is
        // dropped.
        for (std::size_t i = 2; i + 1 < w.size(); i += 2) v.push_back(std::uint8_t(std::stoul(w.substr(i, 2), nullptr, 16)));
    } else if (w.compare(0, 2, "n:") == 0 && w.size() >= 5) {
        // The last colon parts count and character. In n:3:A it stands at index 3, so the count is
        // the text between, 3, and the value is AAA.
        const std::size_t c = w.rfind(':');
        v.assign(std::stoul(w.substr(2, c - 2)), std::uint8_t(w[c + 1]));
    } else if (w.compare(0, 5, "text:") == 0 || w.compare(0, 6, "bytes:") == 0) {
        const bool bText = w[0] == 't';
        // Both generated forms share this cut: text:7:100 has colons at 4 and 6, giving seed 7 and
        // length 100. Only the first letter decides between text and bytes.
        const std::size_t c1 = w.find(':'), c2 = w.find(':', c1 + 1);
        v = Gen(std::uint32_t(std::stoul(w.substr(c1 + 1, c2 - c1 - 1))), std::uint32_t(std::stoul(w.substr(c2 + 1))), bText);
    } else {
        v.assign(w.begin(), w.end());
    }
    return v;
}

// Turns a field argument into the zero-based index the setters and the columns array take. On an
// error from the lookup *pus is left as it was and the table's code is returned.
std::uint32_t Field(CTABLE *t, const std::string &name, std::uint16_t *pus)
{
    // #N is a one-based number taken without asking the table, so it is not checked against the
    // field count here: #3 gives index 2.
    if (!name.empty() && name[0] == '#') {
        *pus = std::uint16_t(std::stol(name.substr(1)) - 1);
        return 0;
    }
    std::uint16_t us = 0;
    if (std::uint32_t e = t->GetFieldNumber(name.c_str(), &us)) return e;
    *pus = std::uint16_t(us - 1);
    return 0;
}

// Reads the field straight from the record buffer by its offset and length, so the answer shows
// the stored bytes and not a getter's conversion.
std::string FieldHex(CTABLE *t, std::uint16_t f)
{
    // Needed because the #N form can carry an index beyond the last column, which must not reach
    // columns[f].
    if (f >= t->usFieldCount) return "";
    const CCOLUMN &c = *t->columns[f];
    return Hex(t->pucRecord + c.usOffset, c.usLength);
}

} // namespace

std::string VukTestWriteOp(CTABLE *t, const std::string &op, const std::vector<std::string> &a, bool *pbHandled)
{
    *pbHandled = true;
    auto res = [](std::uint32_t e) { return Num(e); };
    if (op == "set") {
        // set FIELD KIND VALUE...: the answer's code, then the field's bytes.
        if (a.size() < 2) return "set 5021";
        std::uint16_t f = 0;
        if (std::uint32_t e = Field(t, a[0], &f)) return "set " + res(e);
        const std::string &k = a[1];
        const std::vector<std::uint8_t> v = Value(a, 2);
        const char *p = reinterpret_cast<const char *>(v.data());
        const std::uint32_t n = std::uint32_t(v.size());
        // An empty value may have a null data pointer, which std::string must not be given. The
        // copy also supplies the closing NUL that strtol and its relatives need and the vector
        // lacks.
        const std::string s(p ? p : "", n);
        // Stays the answer when KIND matches none of the names below.
        std::uint32_t e = 5019;
        if (k == "field") e = t->SetField(f, p, n, true);
        else if (k == "string") e = t->SetString(f, p, n, true);
        else if (k == "numeric") e = t->SetNumericText(f, p, n, true);
        else if (k == "logical") e = t->SetLogical(f, s == "1" || s == "T", true);
        else if (k == "long") e = t->SetLong(f, std::int32_t(std::strtol(s.c_str(), nullptr, 10)), true);
        else if (k == "short") e = t->SetShort(f, std::int16_t(std::strtol(s.c_str(), nullptr, 10)), true);
        else if (k == "longlong") e = t->SetLongLong(f, std::strtoll(s.c_str(), nullptr, 10), true);
        else if (k == "double") e = t->SetDouble(f, std::strtod(s.c_str(), nullptr), true);
        else if (k == "money") e = t->SetMoney(f, std::strtoll(s.c_str(), nullptr, 10), true);
        else if (k == "date") e = t->SetDateText(f, p, n, true);
        else if (k == "julian") e = t->SetJulian(f, std::int32_t(std::strtol(s.c_str(), nullptr, 10)), true);
        else if (k == "ms") e = t->SetMilliseconds(f, std::int32_t(std::strtol(s.c_str(), nullptr, 10)), true);
        else if (k == "time") e = t->SetTimeText(f, p, n, true);
        else if (k == "stamp") e = t->SetTimestampText(f, p, n, true);
        else if (k == "raw") e = t->SetFieldRaw(f, v.data(), n, true);
        else if (k == "empty") e = t->SetEmpty(f, true);
        // The bytes are added whatever the code was, so a refused value shows what the record
        // holds after the refusal.
        return "set " + res(e) + " " + FieldHex(t, f);
    }
    if (op == "blob") {
        // blob FIELD TYPE SEED TOTAL OFFSET LENGTH [text]: a piece of a
        // generated value written with the binary setter.
        if (a.size() < 6) return "blob 5021";
        std::uint16_t f = 0;
        if (std::uint32_t e = Field(t, a[0], &f)) return "blob " + res(e);
        const std::uint32_t ulTotal = std::uint32_t(std::stoul(a[3])), ulOff = std::uint32_t(std::stoul(a[4])),
                            ulLen = std::uint32_t(std::stoul(a[5]));
        // The whole value is generated for each piece. Calls with the same seed, total and text
        // word therefore cut their pieces from identical bytes, whatever the order of the offsets.
        const std::vector<std::uint8_t> v = Gen(std::uint32_t(std::stoul(a[2])), ulTotal, a.size() > 6 && a[6] == "text");
        // Summed in 64 bits so that a large offset cannot wrap past the check. Total 100, offset
        // 90 and length 20 reach 110 and answer 5082 without calling the setter. A length of 0
        // passes with any offset, since no byte is read.
        if (std::uint64_t(ulOff) + ulLen > v.size() && ulLen) return "blob 5082";
        const std::uint32_t e = t->SetBinary(f, std::uint16_t(std::stoul(a[1])), ulTotal, ulOff,
                                             ulLen ? v.data() + ulOff : nullptr, ulLen);
        return "blob " + res(e);
    }
    if (op == "readblob") {
        // readblob FIELD OFFSET LENGTH: the length read and its CRC-32.
        if (a.size() < 3) return "readblob 5021";
        std::uint16_t f = 0;
        if (std::uint32_t e = Field(t, a[0], &f)) return "readblob " + res(e);
        std::uint32_t ulLength = 0;
        if (std::uint32_t e = t->GetMemoLength(f, &ulLength)) return "readblob " + res(e);
        std::uint32_t n = std::uint32_t(std::stoul(a[2]));
        // At least one byte, so that a requested length of 0 still hands over a real pointer.
        std::vector<std::uint8_t> buf(n ? n : 1);
        const std::uint32_t e = t->vqReadBlob(*t->columns[f], std::uint32_t(std::stoul(a[1])), buf.data(), &n);
        // The length may come back different from the one asked for; the CRC must not run past the
        // bytes the buffer has.
        const std::uint32_t ulGot = std::uint32_t(std::min<std::size_t>(n, buf.size()));
        return "readblob " + res(e) + " total=" + Num(ulLength) + " crc=" +
               Num(crc32(0, buf.data(), ulGot));
    }
    if (op == "memocrc") {
        // memocrc FIELD: the memo text's length and CRC-32 as the getter reads it.
        std::uint16_t f = 0;
        if (a.empty()) return "memocrc 5021";
        if (std::uint32_t e = Field(t, a[0], &f)) return "memocrc " + res(e);
        // 4 << 20 is 4194304 bytes. A longer reported length still appears in len, while the CRC
        // stops at the buffer's end.
        std::vector<char> buf(4 << 20);
        std::uint32_t n = std::uint32_t(buf.size());
        const std::uint32_t e = t->GetString(f, buf.data(), &n, 0);
        return "memocrc " + res(e) + " len=" + Num(n) + " crc=" +
               Num(crc32(0, reinterpret_cast<const Bytef *>(buf.data()), std::min<std::uint32_t>(n, std::uint32_t(buf.size()))));
    }
    auto pos = [t] { return Num(t->ulRecord) + " " + (t->bRecordValid ? "1" : "0"); };
    if (op == "appendrec") return "appendrec " + res(t->AppendRecord()) + " " + pos();
    if (op == "delete") return "delete " + res(t->DeleteRecord());
    if (op == "recall") return "recall " + res(t->RecallRecord());
    if (op == "cancel") return "cancel " + res(t->CancelUpdate()) + " " + pos();
    if (op == "refresh") return "refresh " + res(t->RefreshRecord());
    if (op == "flush") return "flush " + res(t->WriteRecord()) + " " + pos();
    if (op == "last") {
        // The code of the last request sent and the u32 at +7 of its header.
        const auto &x = t->pConnection->stLastExchange;
        return "last " + Num(x.aucRequestHeader[0]) + " " + Num(plat::GetU32(x.aucRequestHeader + 7));
    }
    if (op == "modified")
        return std::string("modified ") + (t->bRecordModified ? "1" : "0") + " " + (t->bMemoModified ? "1" : "0") +
               " " + (t->bAppended ? "1" : "0");
    if (op == "rules") {
        // rules FIELD:ID:TEXT ...: the rules the next table loads (ID 301
        // with any text makes the field not null); "rules" alone: none.
        if (a.empty()) {
            VukSetTestConstraints(nullptr);
            return "rules 0";
        }
        // Records are laid end to end: field, rule ID and data length as three 16-bit values, then
        // the data. 2:7:AB becomes 2, 7, 3 and the bytes A, B, 0, nine bytes in all.
        std::vector<std::uint8_t> b;
        for (const std::string &w : a) {
            // Only the first two colons separate, so TEXT may hold more of them. Without a second
            // colon the text is empty.
            const std::size_t c1 = w.find(':'), c2 = w.find(':', c1 + 1);
            const std::uint16_t usField = std::uint16_t(std::stoul(w.substr(0, c1)));
            const std::uint16_t usId = std::uint16_t(std::stoul(w.substr(c1 + 1, c2 - c1 - 1)));
            std::string text = c2 == std::string::npos ? "" : w.substr(c2 + 1);
            // An underscore stands for a blank, which lets a rule with blanks fit in one argument;
            // a real underscore cannot be passed.
            for (char &ch : text)
                if (ch == '_') ch = ' ';
            std::vector<std::uint8_t> d(text.begin(), text.end());
            // This rule carries one zero byte in place of its text. The others carry the text with
            // its NUL, which the length counts.
            if (usId == VUK_RULE_NULL_VALID) d.assign(1, 0);
            else d.push_back(0);
            std::uint8_t h[6];
            plat::PutU16(h, usField);
            plat::PutU16(h + 2, usId);
            plat::PutU16(h + 4, std::uint16_t(d.size()));
            b.insert(b.end(), h, h + 6);
            b.insert(b.end(), d.begin(), d.end());
        }
        VukSetTestConstraints(&b);
        return "rules 0";
    }
    *pbHandled = false;
    // The false flag, not the empty text, tells the caller that the operation is none of those
    // above.
    return "";
}
#endif
