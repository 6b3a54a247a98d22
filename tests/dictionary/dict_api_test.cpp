// The dictionary family of the exported API called through its frame on a
// connection that holds a dictionary, inside the real jex: a table of calls
// with the code each answers and the last error's text, for the argument
// checks (their order and parameter texts), the refusals the family adds,
// and calls that work and are read back.
#include "dictionary/dict_objects_support.h"

using namespace ddtest;

namespace {

// One row of the table: a command for the script driver and what its answer line must hold. Only
// the code is compared in every row; an empty msg or outs skips that comparison.
struct Call {
    std::string line;   // "api EXPORT ARGS..."
    std::uint32_t rc;
    std::string msg;    // the last error's text ("" for none asked), blanks as '~'
    // Compared with everything behind "out=" up to the end of the line, so the value begins with
    // the blank that stands before the first output.
    std::string outs = "";   // the printed outputs when asked
};

// The answer's message arrives with '~' for its blanks, so the expected text is put into the same
// form before comparing. That lets the rows be written as ordinary sentences.
std::string Tilde(std::string s)
{
    for (char &c : s)
        if (c == ' ') c = '~';
    return s;
}

class DictApiTest : public DictionaryTest {
protected:
    // All rows run as one script on one connection, so each sees what the rows before it left
    // behind, and moving one can change the codes of others. A ';' ends a command, which is why a
    // name containing one has to be given as hex.
    void RunCalls(const std::string &setup, const std::vector<Call> &calls)
    {
        std::string script = setup;
        for (const Call &c : calls) script += ";" + c.line;
        const auto out = Dd(script);
        // The driver answers one line per command, so the number of setup commands is the index of
        // the first row's answer: create, open and mkfile put it at out[3].
        const std::size_t first = Split(setup, ';').size();
        // Checked before any indexing, because one answer too few or too many would pair the rows
        // with the wrong lines. A failure leaves RunCalls only, not the test that called it.
        ASSERT_EQ(out.size(), first + calls.size()) << ::testing::PrintToString(out);
        for (std::size_t i = 0; i < first; ++i) EXPECT_EQ(Code(out[i]), "0") << out[i];
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const std::string &l = out[first + i];
            const Call &c = calls[i];
            EXPECT_EQ(Words(l).at(1), std::to_string(c.rc)) << c.line << " -> " << l;
            const std::string msg = Field(l, "msg");
            // The text follows the code's standard message.
            if (!c.msg.empty()) {
                const std::string want = Tilde(c.msg);
                // Only the end of the message is compared. Asking for "Parameter 3" therefore
                // rejects "Parameter 3." as well as "Parameter 31". The size test comes first
                // because the unsigned subtraction would wrap around for a message shorter than
                // the wanted text.
                EXPECT_TRUE(msg.size() >= want.size() && msg.compare(msg.size() - want.size(), want.size(), want) == 0)
                    << c.line << " -> " << l;
            }
            // Both branches ask for the last error to equal the row's code; they differ only in
            // what a failure prints. A successful call must also clear the error left by a refused
            // row before it.
            if (c.rc == 0) {
                EXPECT_EQ(Field(l, "err"), "0") << "a call that works leaves no error: " << l;
            } else {
                EXPECT_EQ(Field(l, "err"), std::to_string(c.rc)) << "the call's own code is the last error: " << l;
            }
            if (!c.outs.empty()) {
                EXPECT_EQ(l.substr(l.find(" out=") + 5), c.outs) << c.line << " -> " << l;
            }
        }
    }
};

// Parameters are counted from 1 with the connection $D as the first, so in JexDDAddTable the path
// is parameter 3. Refused rows mostly spoil one argument and sit next to a similar call that
// works. In JexDDCreateTrigger, for example, a null parameter 8 is refused when parameter 6 is 1
// but accepted when it is 3. JexDDGetTableOpenOptions takes parameters 11 and 12 as a pair: both
// null works, and one without the other is refused, naming the missing one.
TEST_F(DictApiTest, ArgumentsAreCheckedInOrderWithTheFamilysTexts)
{
    // The rows name the table file without its folder, and once without its extension, while
    // mkfile gets the full path. The file therefore has to lie where the dictionary looks for a
    // bare name.
    const std::string dict = Path("api1.jxy"), t = Path("at.jxb");
    // The table goes through the life of "items". The refused adds leave at.jxb free, so the fifth
    // row can add it, and the next add fails because the file now belongs to a dictionary.
    // Property, trigger, grant and view rows then rely on "items" until the last row removes it.
    // The search rows are a chain too: o:F stores the handle that $F hands on, the next search
    // finds nothing more because there is one table, and a second close of the same handle gives
    // 5018.
    RunCalls("create " + dict + ";open " + dict + ";mkfile " + t + " type=3 text=NAME,C,8~QTY,N,4,0 rows=a,b",
             {
                 {"api JexDDAddTable $D x:613b6200 s:at.jxb i:3 i:1 n n", 5132, "';' is not allowed in table name."},
                 {"api JexDDAddTable $D n n i:3 i:1 n n", 5021, "Parameter 3"},
                 {"api JexDDAddTable $D n s:at.jxb i:4 i:1 n n", 5025, "Parameter 4"},
                 {"api JexDDAddTable $D n s:at.jxb i:3 i:3 n n", 5027, "Parameter 5"},
                 {"api JexDDAddTable $D s:items s:at i:3 i:1 n s:stock~items", 0, ""},
                 {"api JexDDAddTable $D s:again s:at.jxb i:3 i:1 n n", 5130,
                  "The table is not a free table.  It is already associated with a data dictionary."},
                 {"api JexDDGetTableProperty $D s:items i:206 b:2 l:2", 0, ""},
                 {"api JexDDGetTableProperty $D s:items i:1 b:40 l:40", 0, "", " stock items 11"},
                 {"api JexDDGetTableProperty $D s:items i:202 b:40 l:40", 5138, ""},
                 {"api JexDDGetTableProperty $D s:items i:206 n l:2", 5021, "Parameter 4"},
                 {"api JexDDGetTableProperty $D s:nothing i:206 b:2 l:2", 5132,
                  "There is no such named table in the data dictionary."},
                 {"api JexDDSetTableProperty $D s:items i:215 x:0700 i:2 i:0 n", 5058, ""},
                 {"api JexDDSetTableProperty $D n i:215 x:4000 i:2 i:0 n", 5021, "Parameter 2"},
                 {"api JexDDSetFieldProperty $D s:items s:QTY i:303 s:9 i:2 i:5 n", 5019, "Parameter 7"},
                 {"api JexDDSetFieldProperty $D s:items s:QTY i:303 s:9 i:2 i:4 n", 0, ""},
                 {"api JexDDGetFieldProperty $D s:items s:QTY i:303 b:10 l:10", 0, "", " 9 2"},
                 {"api JexDDGetDatabaseProperty $D i:101 b:60 l:60", 5126, "The property cannot be read."},
                 {"api JexDDGetDatabaseProperty $D i:104 b:2 l:2", 0, "", "  2"},   // a new dictionary verifies no rights
                 {"api JexDDCreateTrigger $D s:tr s:items i:4 i:1 i:1 s:x.so s:f i:1 n i:0", 5019, "Parameter 4."},
                 {"api JexDDCreateTrigger $D s:tr s:items i:1 i:8 i:1 s:x.so s:f i:1 n i:0", 5019, "Parameter 5."},
                 {"api JexDDCreateTrigger $D s:tr s:items i:1 i:1 i:4 s:x.so s:f i:1 n i:0", 5019, "Parameter 6."},
                 {"api JexDDCreateTrigger $D s:tr s:items i:1 i:1 i:1 n s:f i:1 n i:0", 5021,
                  "Parameter 7 is not a valid string."},
                 {"api JexDDCreateTrigger $D s:tr s:items i:1 i:1 i:1 s:x.so n i:1 n i:0", 5021,
                  "Parameter 8 is not a valid string."},
                 {"api JexDDCreateTrigger $D s:tr s:items i:1 i:1 i:3 s:select n i:1 n i:8", 5019, "Parameter 11."},
                 {"api JexDDCreateTrigger $D s:tr s:items i:1 i:1 i:3 s:select n i:1 n i:3", 0, ""},
                 {"api JexDDGetTriggerProperty $D s:tr i:1407 b:4 l:4", 0, ""},
                 {"api JexDDGrantPermission $D i:1 s:items n s:nobody i:0x80000000", 5158,
                  "Parameter 6 - no permission is specified."},
                 {"api JexDDGrantPermission $D i:1 s:items n s:nobody i:0x81", 5158,
                  "Parameter 6 - Create Permission not valid in conjunctuion with other object permissions."},
                 {"api JexDDGrantPermission $D i:1 s:items n s:nobody i:0x80", 5132,
                  "Parameter 3. Object name should be empty."},
                 {"api JexDDGrantPermission $D i:7 s:items n s:nobody i:0x1", 5158, "Parameter 2"},
                 {"api JexDDGrantPermission $D i:1 n n s:nobody i:0x1", 5132, "The object name cannot be empty."},
                 {"api JexDDSetObjectAccessRights $D s:items s:nobody n", 5042, ""},
                 {"api JexDDAddView $D s:v1 n s:SELECT~*~FROM~items", 0, ""},
                 {"api JexDDAddView $D s:v2 n n", 5021, "Parameter 4 is not a valid string."},
                 {"api JexDDGetTableOpenOptions $D s:v1 b:260 i:260 l:0 w:0 n w:0 w:0 w:0 n n n n n", 0, "",
                  "  255 0 6 0 0"},   // a view: type 255, its id
                 {"api JexDDGetTableOpenOptions $D s:items n i:260 l:0 w:0 n w:0 w:0 w:0 n n n n n", 5021, "Parameter 3"},
                 {"api JexDDGetTableOpenOptions $D s:items b:260 i:260 l:0 w:0 n w:0 w:0 w:0 b:4 n n n n", 5021,
                  "Parameter 12"},
                 {"api JexDDGetTableOpenOptions $D s:items b:260 i:260 l:0 w:0 n w:0 w:0 w:0 n l:4 n n n", 5021,
                  "Parameter 11"},
                 {"api JexDDAddProcedure $D s:p1 s:lib.so s:f i:3 n n n", 5101,
                  "Parameter 5 must be equal to JEX_STORED_PROC or JEX_COMSTOREDPROC."},
                 {"api JexDDCreateLink $D s:L s:other.jxy n n i:0x8", 5019, "Parameter 6."},
                 {"api JexDDDeleteIndex $D s:items s:", 5132, "There is no such named index in the data dictionary."},
                 {"api JexDDCreateUserGroup $D s:" + std::string(101, 'g') + " n", 5132,
                  "User group name must be 100 characters or less."},
                 {"api JexDDFindFirstObject $D i:15 n b:40 l:40 o:F", 5136, "Parameter 2"},
                 {"api JexDDFindFirstObject $D i:1 n b:40 l:40 o:F", 0, ""},
                 {"api JexDDFindNextObject $D $F b:40 l:40", 5137, ""},   // one table only
                 {"api JexDDFindClose $D $F", 0, ""},
                 {"api JexDDFindClose $D $F", 5018, ""},
                 {"api JexGetNumActiveLinks $D l:9", 0, "", " 0"},
                 {"api JexDDRemoveTable $D s:items i:0", 0, ""},
             });
}

} // namespace
