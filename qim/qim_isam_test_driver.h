// Test builds only: a script driver that runs the SQL engine's storage
// layer and handles inside the server on the worker serving a test
// client's request, reached through the test seam (set command 250) by the
// entry name "qim_isam".
#pragma once
#ifdef JEX_FILE_FAULTS

using QIM_TEST_ENTRY = int (*)(const char *pszArgument, char *pszOut, unsigned int *puOutLength);

// The built-in entry of that name, or NULL.
QIM_TEST_ENTRY QimFindTestEntry(const char *pszName);

#endif
