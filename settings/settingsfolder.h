// Where the settings file is kept: the current folder, as always, or with XDG_SETTINGS_OPTION the
// user's configuration folder, which is what a start from the desktop's menu wants (it runs in the home
// folder, which is no place for the file).
#pragma once

#include <string>

inline constexpr char XDG_SETTINGS_OPTION[] = "--xdg-settings";

// $XDG_CONFIG_HOME/hopwarden, or ~/.config/hopwarden when that is unset or not an absolute path (as the
// XDG base directory specification says). A process with raised privileges takes neither variable from
// its environment, only the home folder of its user's account. Empty when no home folder is known.
std::string XdgSettingsFolder();

// Keeps the settings file in folder from now on, made (with its missing parents) with mode 0700 when it
// is not there. False with *error, a sentence naming the folder and the reason, when it cannot be made;
// the file is still looked for there, so that a save at exit reports the failure as every failed save
// is reported. An empty folder leaves the file in the current folder, and is an error too.
bool UseSettingsFolder(const std::string &folder, std::string *error);

// Whether the command line holds XDG_SETTINGS_OPTION (anywhere after the program's name).
bool HasXdgSettingsOption(int argc, char *argv[]);

// With XDG_SETTINGS_OPTION on the command line, keeps the settings file in XdgSettingsFolder(); a
// folder that cannot be made is reported on standard error, and the program goes on.
void ApplyXdgSettingsOption(int argc, char *argv[]);
