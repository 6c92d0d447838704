// The settings file's keys: the options, the columns and the main window's placement.
#pragma once

#include "trace/traceoptions.h"

// The eight options of [Setup] into AppSettings(), each flag reduced to its lowest bit; not validated.
void LoadOptions();
void SaveOptions();

// Key "PreferIPv6" of [Setup]: a target name with addresses of both families is traced over IPv6. Only
// the choice "on" is stored; turning it off removes the key, so a file that never had it stays without.
bool ReadPreferIPv6();
void WritePreferIPv6(bool on);

// The family choice of a run without a window: -4 or -6 (commandLineFamily 4 or 6) when given, else the
// file's PreferIPv6. Read it after LoadTraceSettings.
FamilyChoice TraceFamilyChoice(int commandLineFamily);

// Key "Column<index>" of [Columns]: the width, negative for a hidden column.
int ReadColumnSetting(int index, int defaultWidth);
void WriteColumnSetting(int index, int value);

// Key of [Window] ("Xpos", "Ypos", "Width", "Height").
int ReadWindowSetting(const char *key, int defaultValue);
void WriteWindowSetting(const char *key, int value);

// What a trace without a window takes from the file: the options, validated, and which columns show
// with what widths.
void LoadTraceSettings();
