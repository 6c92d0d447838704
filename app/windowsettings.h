// The options, the hop table's columns, the main window's placement and the recent targets in the
// settings file: read once at start-up, written once at exit.
#pragma once

#include <string>

void LoadSettings();
// False when the file could not be written; *error then says which file and why.
bool SaveSettings(std::string *error);
