// The options, the hop table's columns and the main window's placement in the settings file: read
// once at start-up, written once at exit.
#pragma once

void LoadSettings();
void SaveSettings();
