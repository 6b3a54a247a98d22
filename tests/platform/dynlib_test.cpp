/*
 * Drives the library loading wrappers through failing and working loads and checks the returned
 * value together with the last error left behind. Names that cannot be loaded must give null and
 * the module-not-found code, an unknown entry the proc-not-found code, and a null module the
 * invalid-handle code. The last error is cleared before a group of calls so that a code left by
 * earlier work cannot satisfy the check.
 */
#include "platform/dynlib.h"
#include "platform/lasterror.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace plat;

TEST(DynLib, WindowsLibraryNamesFailAsMissingModules)
{
    for (const char *name : {"ole32.dll", "oleaut32.dll", "clusapi.dll", "OLE32.DLL"}) {
        SetLastError(0);
        EXPECT_EQ(LoadLibrary(name), nullptr) << name;
        EXPECT_EQ(GetLastError(), kErrModNotFound) << name;
        EXPECT_STRNE(DynLibLastErrorText(), "") << name;
    }
    // An empty name would make the loader hand back the executable itself.
    SetLastError(0);
    EXPECT_EQ(LoadLibrary(""), nullptr);
    EXPECT_EQ(GetLastError(), kErrModNotFound);
    EXPECT_EQ(LoadLibrary(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), kErrModNotFound);
}

TEST(DynLib, FileThatIsNoLibraryFails)
{
    // mkstemp fills in the six X characters in place, so the name has to be a writable array and
    // not a literal.
    char path[] = "/tmp/pcore_dynlib_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "not a library\n", 14), 14);
    close(fd);
    SetLastError(0);
    EXPECT_EQ(LoadLibrary(path), nullptr);
    EXPECT_EQ(GetLastError(), kErrModNotFound);
    EXPECT_STRNE(DynLibLastErrorText(), "");
    unlink(path);
}

TEST(DynLib, LoadsASystemLibraryAndFindsItsEntries)
{
    ModuleHandle m = LoadLibrary("libm.so.6");
    ASSERT_NE(m, nullptr) << DynLibLastErrorText();
    using Fn = double (*)(double);
    // The cast is not checked by anything, so Fn must match the C signature of sqrt.
    auto fn = reinterpret_cast<Fn>(GetProcAddress(m, "sqrt"));
    ASSERT_NE(fn, nullptr);
    EXPECT_DOUBLE_EQ(fn(16.0), 4.0);

    SetLastError(0);
    EXPECT_EQ(GetProcAddress(m, "CoInitializeEx"), nullptr);
    EXPECT_EQ(GetLastError(), kErrProcNotFound);
    EXPECT_EQ(GetProcAddress(m, ""), nullptr);
    EXPECT_EQ(GetLastError(), kErrProcNotFound);
    EXPECT_TRUE(FreeLibrary(m));
}

TEST(DynLib, NullModuleIsAnInvalidHandle)
{
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(nullptr, "sqrt"), nullptr);
    EXPECT_EQ(GetLastError(), kErrInvalidHandle);
    SetLastError(0);
    EXPECT_FALSE(FreeLibrary(nullptr));
    EXPECT_EQ(GetLastError(), kErrInvalidHandle);
}
