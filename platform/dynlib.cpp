#include "platform/dynlib.h"

#include "platform/lasterror.h"

#include <dlfcn.h>

#include <string>

namespace plat {

namespace {

thread_local std::string tLoaderText;

void NoteLoaderError(ErrorCode code)
{
    const char *t = dlerror();
    tLoaderText = t ? t : "";
    SetLastError(code);
}

} // namespace

ModuleHandle LoadLibrary(const char *name)
{
    if (!name || !*name) {
        tLoaderText.clear();
        SetLastError(kErrModNotFound);
        return nullptr;
    }
    // Symbols stay local so that two extension libraries with the same entry
    // names do not bind to each other's functions.
    void *h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        NoteLoaderError(kErrModNotFound);
        return nullptr;
    }
    return h;
}

void *GetProcAddress(ModuleHandle module, const char *name)
{
    if (!module) {
        tLoaderText.clear();
        SetLastError(kErrInvalidHandle);
        return nullptr;
    }
    if (!name || !*name) {
        tLoaderText.clear();
        SetLastError(kErrProcNotFound);
        return nullptr;
    }
    dlerror(); // a symbol may legitimately be null; clear the old state first
    void *p = dlsym(module, name);
    if (!p) {
        NoteLoaderError(kErrProcNotFound);
        return nullptr;
    }
    return p;
}

bool FreeLibrary(ModuleHandle module)
{
    if (!module) {
        tLoaderText.clear();
        SetLastError(kErrInvalidHandle);
        return false;
    }
    if (dlclose(module) != 0) {
        NoteLoaderError(kErrInvalidHandle);
        return false;
    }
    return true;
}

const char *DynLibLastErrorText() { return tLoaderText.c_str(); }

} // namespace plat
