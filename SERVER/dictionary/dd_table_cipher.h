// The dictionary's table-encryption password as the table object needs it
// while it opens a table of the dictionary.
#pragma once

class CTABLE;

// A password kept for one open: wiped when it goes.
struct DD_TABLE_SECRET {
    char ac[21] = {};
    ~DD_TABLE_SECRET();
};

// The table password of the dictionary the table belongs to, or an empty
// text when it has none (no error is left for that).
void DdTablePasswordOf(const CTABLE &t, DD_TABLE_SECRET &out);
