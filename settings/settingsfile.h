// The settings file's keys: the options, the columns and the main window's placement.
#pragma once

#include "options.h"
#include "trace/traceoptions.h"

#include <climits>
#include <string>

// The eight options of [Setup] into AppSettings(), each flag reduced to its lowest bit; not validated.
void LoadOptions(const char *file = SETTINGS_FILE);
void SaveOptions();

// Key "PreferIPv6" of [Setup]: a target name with addresses of both families is traced over IPv6. Only
// the choice "on" is stored; turning it off removes the key, so a file that never had it stays without.
bool ReadPreferIPv6();
void WritePreferIPv6(bool on);

// The family choice of a run without a window: -4 or -6 (commandLineFamily 4 or 6) when given, else the
// file's PreferIPv6. Read it after LoadTraceSettings.
FamilyChoice TraceFamilyChoice(int commandLineFamily);

// The largest width a column keeps, so that a width and its negative are both numbers of the file.
inline constexpr int COLUMN_WIDTH_LIMIT = INT_MAX;

// Key "Column<index>" of [Columns]: the width, negative for a hidden column, within
// -COLUMN_WIDTH_LIMIT ... COLUMN_WIDTH_LIMIT.
int ReadColumnSetting(int index, int defaultWidth, const char *file = SETTINGS_FILE);
void WriteColumnSetting(int index, int value);
// The value a column's key reads as when it is missing: its initial width, negative when it starts hidden.
int DefaultColumnSetting(int index);
// A column hidden by default (index COLUMN_COUNT or above) is in the file only while it differs from that
// default: the value is written, or the key removed.
void WriteColumnSettingUnlessDefault(int index, int value);

// Key of [Window] ("Xpos", "Ypos", "Width", "Height").
int ReadWindowSetting(const char *key, int defaultValue);
void WriteWindowSetting(const char *key, int value);
// Removes the key of [Window] when it is there; the file is left as it is otherwise.
void RemoveWindowSetting(const char *key);

// Keys "Zone" and "Zone6" of [AS]: the DNS zones the hops' AS numbers are asked from, for a site that runs a
// mirror of its own; empty when missing or the default. The program never writes them: a zone is the
// user's line in the file, kept as it is by every save.
struct AsnZones
{
    std::string zone;
    std::string zone6;
};
AsnZones ReadAsnZones(const char *file = SETTINGS_FILE);

// What a trace without a window takes from the file (the settings file unless another is named): the
// options, validated, and which columns show with what widths. Returns the options that the file holds
// out of range, each as "Key=value as read (now value taken)", separated by ", "; empty when none is.
// A key that is missing is no correction, even where its default is put right (Retries).
std::string LoadTraceSettings(const char *file = SETTINGS_FILE);
