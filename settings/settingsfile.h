// The settings file's keys: the options, the columns and the main window's placement.
#pragma once

#include "options.h"

// The eight options of [Setup] into AppSettings(), each flag reduced to its lowest bit; not validated.
void LoadOptions(const char *file = SETTINGS_FILE);
void SaveOptions();

// Key "Column<index>" of [Columns]: the width, negative for a hidden column.
int ReadColumnSetting(int index, int defaultWidth, const char *file = SETTINGS_FILE);
void WriteColumnSetting(int index, int value);

// Key of [Window] ("Xpos", "Ypos", "Width", "Height").
int ReadWindowSetting(const char *key, int defaultValue);
void WriteWindowSetting(const char *key, int value);

// What a trace without a window takes from the file (the settings file unless another is named): the
// options, validated, and which columns show with what widths.
void LoadTraceSettings(const char *file = SETTINGS_FILE);
