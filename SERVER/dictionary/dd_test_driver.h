// Test builds only: a script driver that runs dictionary operations inside
// the server on the worker serving a test client's request, reached through
// the test seam (set command 250) by the entry name "dd_script".
#pragma once
#ifdef JEX_FILE_FAULTS

using DD_TEST_ENTRY = int (*)(const char *pszArgument, char *pszOut, unsigned int *puOutLength);

// The built-in entry of that name, or NULL.
DD_TEST_ENTRY DdFindTestEntry(const char *pszName);

#endif
