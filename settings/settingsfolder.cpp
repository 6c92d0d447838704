/*
 * Chooses the folder for the settings file and creates it when asked to. With the option on the
 * command line, the path is built from the environment or the user's account, handed to the
 * profile code, and then made on disk. Failures travel back as a sentence that
 * ApplyXdgSettingsOption prints, and nothing here ends the program.
 */
#include "settingsfolder.h"

#include "platform/profile.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A variable that names an absolute folder, or nothing.
std::string absoluteFolderFromEnvironment(const char *name)
{
    // secure_getenv returns null in a process with raised privileges, which then counts as unset.
    const char *value = secure_getenv(name);
    return value && value[0] == '/' ? std::string(value) : std::string();
}

std::string homeFolder()
{
    if (std::string home = absoluteFolderFromEnvironment("HOME"); !home.empty())
        return home;
    // Looks up the real user id, not the effective one, so a set-user-ID start still finds the
    // home of the user who ran it.
    const passwd *account = getpwuid(getuid());
    return account && account->pw_dir ? std::string(account->pw_dir) : std::string();
}

// mkdir -p with mode 0700 for what it makes; folders that are there keep their mode.
bool makeFolder(const std::string &folder, int &error)
{
    // Walks the path from the top: /home/u/.config gives /home, /home/u and then the whole path,
    // since substr with npos takes everything. Starting at 1 skips the root's own slash.
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        struct stat status;
        if (stat(part.c_str(), &status) == 0) {
            if (!S_ISDIR(status.st_mode)) {
                error = ENOTDIR;
                return false;
            }
        } else if (errno != ENOENT || (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)) {
            // EEXIST: another start made it in between.
            error = errno;
            // Parents made before the failure stay in place.
            return false;
        }
        if (slash == std::string::npos)
            return true;
    }
}

} // namespace

std::string XdgSettingsFolder()
{
    std::string config = absoluteFolderFromEnvironment("XDG_CONFIG_HOME");
    if (config.empty()) {
        const std::string home = homeFolder();
        if (home.empty())
            return {};
        config = home + "/.config";
    }
    return config + "/hopwarden";
}

bool UseSettingsFolder(const std::string &folder, std::string *error)
{
    if (folder.empty()) {
        if (error)
            *error = "no home folder is known: the settings stay in the current folder";
        return false;
    }
    // Comes before makeFolder so that the choice of folder holds even when making it fails.
    SetProfileFolder(folder);
    int reason = 0;
    if (makeFolder(folder, reason))
        return true;
    if (error)
        *error = "cannot make the settings folder " + folder + ": " + std::strerror(reason);
    return false;
}

bool HasXdgSettingsOption(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], XDG_SETTINGS_OPTION) == 0)
            return true;
    return false;
}

void ApplyXdgSettingsOption(int argc, char *argv[])
{
    std::string error;
    if (HasXdgSettingsOption(argc, argv) && !UseSettingsFolder(XdgSettingsFolder(), &error))
        std::fprintf(stderr, "hopwarden: %s\n", error.c_str());
}
