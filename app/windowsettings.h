// The options, the hop table's columns, the main window's placement and the recent targets in the
// settings file: read once at start-up, written once at exit.
#pragma once

void LoadSettings();
void SaveSettings();
