#include "library.h"

#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct ModuleName
{
    const char *platformName;
    const char *environmentVariable;
    const char *fileName;
};

const ModuleName moduleNames[] = {
    { "ICMP.DLL", "HOPWARDEN_ICMP_MODULE", "hopwarden-icmp.so" },
};

std::string executableDirectory()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    std::string text(path, size_t(length));
    const size_t slash = text.rfind('/');
    return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

void *openFile(const std::string &path)
{
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

bool endsWith(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Beside the executable is the build tree; installed files are found relative to the executable, so an
// installation works wherever it is (the .deb below /usr, `cmake --install --prefix` anywhere). No
// absolute folder of the build's prefix is compiled in, and each executable looks only where its own
// installation keeps the file: a program must never load a module from a folder that another
// installation, or another user, filled.
std::vector<std::string> moduleFileCandidates(const char *fileName)
{
    const std::string folder = executableDirectory();
    // The window and the exporter sit in the private folder, hopwarden in the programs' folder.
    const bool privateProgram = endsWith(folder, "/" HOPWARDEN_PRIVATE_DIR);
    return {
        folder + "/" + fileName,
        folder + "/" + (privateProgram ? HOPWARDEN_PRIVATE_MODULE_RELATIVE_DIR : HOPWARDEN_MODULE_RELATIVE_DIR) + "/"
            + fileName,
    };
}

std::vector<std::string> programFileCandidates(const char *fileName)
{
    const std::string folder = executableDirectory();
    return {
        folder + "/" + fileName,
        folder + "/" HOPWARDEN_PRIVATE_RELATIVE_DIR "/" + fileName,
    };
}

} // namespace

std::string FindProgramFile(const char *fileName)
{
    for (const std::string &candidate : programFileCandidates(fileName))
        if (access(candidate.c_str(), F_OK) == 0)
            return candidate;
    return {};
}

HMODULE LoadLibrary(const char *name)
{
    if (!name || !*name)
        return nullptr;
    for (const ModuleName &module : moduleNames) {
        if (strcasecmp(name, module.platformName) != 0)
            continue;
        // A module named in the environment is used or fails alone: a test that asks for the simulated
        // network must never fall back to the real one. secure_getenv: a process started with more
        // privileges than its user's (file capabilities, setuid) ignores the variable, or anyone could
        // run code of their own with those privileges.
        if (const char *override = secure_getenv(module.environmentVariable); override && *override) {
            void *library = openFile(override);
            if (!library)
                std::fprintf(stderr, "hopwarden: %s (from %s): %s\n", override, module.environmentVariable, dlerror());
            return library;
        }
        const std::vector<std::string> candidates = moduleFileCandidates(module.fileName);
        for (const std::string &candidate : candidates) {
            if (access(candidate.c_str(), F_OK) == 0) {
                if (void *library = openFile(candidate))
                    return library;
                std::fprintf(stderr, "hopwarden: %s: %s\n", candidate.c_str(), dlerror());
                return nullptr;
            }
        }
        // The box that follows cannot say where the module was looked for; the terminal can.
        for (const std::string &candidate : candidates)
            std::fprintf(stderr, "hopwarden: no %s\n", candidate.c_str());
        return nullptr;
    }
    return openFile(name);
}

FARPROC GetProcAddress(HMODULE module, const char *name)
{
    if (!module || !name)
        return nullptr;
    return reinterpret_cast<FARPROC>(dlsym(module, name));
}

BOOL FreeLibrary(HMODULE module)
{
    return module && dlclose(module) == 0 ? TRUE : FALSE;
}
