// Loading shared libraries by name and finding their entry points.
// Names of Windows libraries (such as "ole32.dll") find nothing here and
// fail as a missing module does, which is how callers learn that a facility
// is absent.
#pragma once

namespace plat {

using ModuleHandle = void *;

// nullptr on failure with the last error kErrModNotFound.
ModuleHandle LoadLibrary(const char *name);
// nullptr on failure with the last error kErrProcNotFound (kErrInvalidHandle
// for a null module).
void *GetProcAddress(ModuleHandle module, const char *name);
// False for a null module (kErrInvalidHandle) or when unloading fails.
bool FreeLibrary(ModuleHandle module);
// The loader's text for the calling thread's last failure ("" when none).
const char *DynLibLastErrorText();

} // namespace plat
