// The scanner of SQL texts that the statement object runs before it sends a
// statement: it finds the parameter markers ("?", ":name", ':"name"'), the
// literals and the comments, and the escapes "--(* ... *)--" whose content
// is SQL again.
//
// Texts are NUL-terminated; nothing is read past the NUL. Scanning blanks
// in place (spaces), so the text keeps its length and every item keeps its
// position.
#pragma once

// The next item from pszText on: a marker, a literal or a comment. Returns
// its first character and sets *ppszEnd just after it; at the end of the
// text returns null with *ppszEnd on the NUL. An escape met on the way has
// its two pairs of dashes turned into "~~" and sets *pbEscape (never
// cleared here); the scan goes on inside it.
char *VukNextSqlItem(char *pszText, char **ppszEnd, bool *pbEscape);

// At two equal characters ("--" or "~~"): the position just after the pair
// that closes an escape opened here ("(*" and optional white space before,
// "*)" and optional white space after the content), or null. Quoted
// literals in the content are passed over whole.
const char *VukMatchEscape(const char *pszAt);
char *VukMatchEscape(char *pszAt);

// Markers only: everything but the markers and their names is blanked.
// Otherwise literals stay, comments are blanked, a named marker becomes "?"
// followed by blanks, and escapes get their dashes back.
void VukScanSqlText(char *pszText, bool bMarkersOnly);
