// jex_msihost: the installer host on Linux. It plays the part of the
// platform's installer service: it holds the session properties, runs the
// install library's cost-finalize action, copies the product files into the
// target folder, runs the deferred actions of the custom-action library, and
// undoes its own steps when one fails.
//
//   jex_msihost install <source folder> <target folder> [NAME=VALUE ...]
//   jex_msihost uninstall <target folder>
//
// The properties default to a quiet install (UILevel=2); with UILevel=5 the
// install library asks for missing answers on its wizard pages when a
// display answers.
//
// Prints "result <n>" with the installer's result (0, 1603, 1626) and exits
// with 0 on success, 1 on failure, 2 on a usage error.
#include "installer/msi.h"
#include "platform/dynlib.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct SESSION {
    MSI_SESSION stHeader;
    std::map<std::string, std::string> props;
};

std::uint32_t GetProperty(const MSI_SESSION *p, const char *pszName, char *pszBuffer, std::uint32_t *pulSize)
{
    const auto *s = static_cast<const SESSION *>(p->pvContext);
    auto it = s->props.find(pszName ? pszName : "");
    std::string v = it == s->props.end() ? std::string() : it->second;
    std::uint32_t ulCap = *pulSize;
    *pulSize = std::uint32_t(v.size());
    if (pszBuffer == nullptr || ulCap == 0)
        return v.empty() && pszBuffer ? MSI_ERROR_SUCCESS : MSI_ERROR_MORE_DATA;
    std::size_t n = std::min<std::size_t>(v.size(), ulCap - 1);
    std::memcpy(pszBuffer, v.data(), n);
    pszBuffer[n] = '\0';
    return n < v.size() ? MSI_ERROR_MORE_DATA : MSI_ERROR_SUCCESS;
}

// The product's files, copied from the source into the target folder.
const char *const kPayload[] = {"jex", "svcsetup.so", "action.so", "ANSI.CHR", "OEMTAB.CHR", "jex_cfg"};
const char kManifest[] = ".jex_msihost.folders";

using FnAction = std::uint32_t (*)(MSIHANDLE);

std::uint32_t RunAction(const std::string &sLibrary, const char *pszExport, SESSION &s)
{
    plat::ModuleHandle h = plat::LoadLibrary(sLibrary.c_str());
    if (!h) {
        std::fprintf(stderr, "jex_msihost: cannot load %s: %s\n", sLibrary.c_str(), plat::DynLibLastErrorText());
        return MSI_ERROR_INSTALL_FAILURE;
    }
    auto pfn = reinterpret_cast<FnAction>(plat::GetProcAddress(h, pszExport));
    std::uint32_t rc = pfn ? pfn(reinterpret_cast<MSIHANDLE>(&s)) : MSI_ERROR_INSTALL_FAILURE;
    plat::FreeLibrary(h);
    return rc;
}

bool Exists(const std::string &p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

bool ReadFile(const std::string &p, std::string *out)
{
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    out->resize(std::size_t(in.tellg()));
    in.seekg(0);
    return bool(in.read(out->data(), std::streamsize(out->size())));
}

bool WriteFile(const std::string &p, const std::string &data, mode_t mode)
{
    std::string tmp = p + ".jex_msihost";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out.write(data.data(), std::streamsize(data.size())) || !out.flush()) {
            ::unlink(tmp.c_str());
            return false;
        }
    }
    if (::chmod(tmp.c_str(), mode) != 0 || ::rename(tmp.c_str(), p.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Folders of the target path that do not exist yet, outermost first.
std::vector<std::string> MissingFolders(std::string sTarget)
{
    while (sTarget.size() > 1 && sTarget.back() == '/') sTarget.pop_back();
    std::vector<std::string> out;
    while (!sTarget.empty() && sTarget != "/" && !Exists(sTarget)) {
        out.insert(out.begin(), sTarget);
        std::size_t cut = sTarget.rfind('/');
        sTarget = cut == std::string::npos || cut == 0 ? std::string() : sTarget.substr(0, cut);
    }
    return out;
}

void RemoveFolders(const std::vector<std::string> &folders)
{
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::rmdir(it->c_str());
}

struct COPIED {
    std::string sPath;
    bool bExisted;
    std::string sOld;
    mode_t mode;
};

int Install(const std::string &sSource, std::string sTarget, SESSION &s)
{
    if (sTarget.empty() || sTarget.back() != '/')
        sTarget += '/';
    std::string sSourceSlash = sSource.back() == '/' ? sSource : sSource + '/';
    s.props.emplace("KESTRALON_TARGETDIR", sTarget);
    s.props.emplace("INST_SRC_DIR", sSourceSlash);
    s.props.emplace("UILevel", "2");
    const std::vector<std::string> created = MissingFolders(sTarget);

    std::uint32_t rc = RunAction(sSourceSlash + "svcsetup.so", "AfterCostFinalize", s);
    if (rc != 0) {
        ::unlink((sTarget + "Setup.ini").c_str());
        RemoveFolders(created);
        return int(rc);
    }
    // An install over an earlier one keeps the folders that one created, for
    // the uninstall; a failed one puts the list back as it was.
    std::string sOldManifest;
    const bool bHadManifest = ReadFile(sTarget + kManifest, &sOldManifest);
    if (!bHadManifest)
        sOldManifest.clear();
    std::vector<COPIED> copied;
    auto undoFiles = [&] {
        for (auto it = copied.rbegin(); it != copied.rend(); ++it) {
            if (it->bExisted)
                WriteFile(it->sPath, it->sOld, it->mode);
            else
                ::unlink(it->sPath.c_str());
        }
        if (bHadManifest)
            WriteFile(sTarget + kManifest, sOldManifest, 0644);
        else
            ::unlink((sTarget + kManifest).c_str());
        RemoveFolders(created);
    };
    for (const char *name : kPayload) {
        std::string data;
        struct stat st;
        if (::stat((sSourceSlash + name).c_str(), &st) != 0 || !ReadFile(sSourceSlash + name, &data))
            continue;
        COPIED c{sTarget + name, Exists(sTarget + name), {}, st.st_mode & 07777};
        if (c.bExisted) {
            struct stat old;
            ::stat(c.sPath.c_str(), &old);
            c.mode = old.st_mode & 07777;
            ReadFile(c.sPath, &c.sOld);
        }
        copied.push_back(c);
        if (!WriteFile(c.sPath, data, st.st_mode & 07777)) {
            std::fprintf(stderr, "jex_msihost: cannot write %s: %s\n", c.sPath.c_str(), std::strerror(errno));
            s.props["CustomActionData"] = sTarget;
            RunAction(sSourceSlash + "action.so", "Rollback", s);
            undoFiles();
            return int(MSI_ERROR_INSTALL_FAILURE);
        }
    }
    {
        // The folders this install created, for the uninstall.
        std::string list = sOldManifest;
        for (const std::string &f : created) list += f + "\n";
        WriteFile(sTarget + kManifest, list, 0644);
    }
    s.props["CustomActionData"] = sTarget;
    rc = RunAction(sTarget + "action.so", "InstallService", s);
    if (rc != 0) {
        RunAction(sTarget + "action.so", "Rollback", s);
        undoFiles();
        return int(rc);
    }
    return 0;
}

int Uninstall(std::string sTarget, SESSION &s)
{
    if (sTarget.empty() || sTarget.back() != '/')
        sTarget += '/';
    s.props["CustomActionData"] = sTarget;
    if (Exists(sTarget + "action.so"))
        RunAction(sTarget + "action.so", "Uninstall", s);
    for (const char *name : kPayload) ::unlink((sTarget + name).c_str());
    std::string list;
    ReadFile(sTarget + kManifest, &list);
    ::unlink((sTarget + kManifest).c_str());
    std::vector<std::string> folders;
    for (std::size_t at = 0; at < list.size();) {
        std::size_t nl = list.find('\n', at);
        if (nl == std::string::npos) nl = list.size();
        if (nl > at) folders.push_back(list.substr(at, nl - at));
        at = nl + 1;
    }
    RemoveFolders(folders);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    SESSION s{{MSI_SESSION_MAGIC, &GetProperty, nullptr}, {}};
    s.stHeader.pvContext = &s;
    if (argc >= 4 && std::strcmp(argv[1], "install") == 0) {
        for (int i = 4; i < argc; ++i) {
            const char *eq = std::strchr(argv[i], '=');
            if (!eq)
                return 2;
            s.props[std::string(argv[i], std::size_t(eq - argv[i]))] = eq + 1;
        }
        int rc = Install(argv[2], argv[3], s);
        std::printf("result %d\n", rc);
        std::fflush(stdout);
        return rc == 0 ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "uninstall") == 0) {
        int rc = Uninstall(argv[2], s);
        std::printf("result %d\n", rc);
        std::fflush(stdout);
        return rc == 0 ? 0 : 1;
    }
    std::fprintf(stderr, "usage: jex_msihost install <source> <target> [NAME=VALUE ...]\n"
                         "       jex_msihost uninstall <target>\n");
    return 2;
}
