// Named crash points: places between the steps of a multi-step file change
// (append, pack, zap, memo writes, transaction commit and recovery) where a
// crash must leave files that open and lose nothing acknowledged.
//
//     JEX_CRASH_POINT("pack.after_rename");
//
// In a build with JEX_FILE_FAULTS (Debug, the test build) a test arms a point
// by name, in-process with CrashPointArm() or in the server's environment
// with JEX_CRASH_AT=<name>[:<n>] (the n-th time it is reached, default the
// first). Reaching an armed point ends the process at once with
// _exit(kFaultExitCode) (platform/file_faults.h), after undoing the unflushed
// writes when power-loss mode is on. With JEX_FILE_FAULT_COUNTS set, every
// point reached is counted into that file, so a test can tell which points
// an operation passes. A release build compiles the macro to nothing.
//
// Names are "<operation>.<step>", lower case, and are listed where the
// operation is written, so a test can arm each one.
#pragma once
#include <cstdint>
#include <string>

namespace plat {

// Arms name for its nth pass (replacing any armed point); "" disarms.
void CrashPointArm(const std::string &name, std::uint64_t nth = 1);
// Times name was reached since the process started (or since the last arm).
std::uint64_t CrashPointCount(const std::string &name);
// Reads JEX_CRASH_AT (a no-op in a release build).
void CrashPointLoadEnvironment();

#ifdef JEX_FILE_FAULTS
void CrashPointReached(const char *name);
#define JEX_CRASH_POINT(name) ::plat::CrashPointReached(name)
#else
#define JEX_CRASH_POINT(name) ((void)0)
#endif

} // namespace plat
