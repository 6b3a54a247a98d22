// One /usr/bin/python3 kept for the whole test process that runs the
// scripts of an outside reader (python3-dbfread, python3-dbf) one after the
// other: a crash or fault matrix reads its table back after every run, and
// a fresh interpreter with its imports costs more than the reading. A script
// runs as its own program would: in its folder, with fresh globals, what it
// prints (through sys.stdout, as print does) its answer.
#pragma once
#include <string>

namespace jextest {

// Runs script with dir as its current folder: what it printed, or "" when
// it raised (its trace goes to the test's standard error), exited other
// than with 0 or ran longer than 60 seconds, as a script run alone.
std::string RunPythonInSession(const std::string &dir, const std::string &script);

} // namespace jextest
