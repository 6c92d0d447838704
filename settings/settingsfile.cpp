/*
 * Translates between the keys of the settings file and the program's options, column table, window
 * placement and AS zones. The options go through one table that pairs each key with a Settings
 * member, so loading, saving and reporting corrections handle the same set. LoadTraceSettings ties
 * the parts together: it loads the options, keeps a copy, fills the columns, validates, and then
 * compares the copy with the result. Several writers remove a key instead of storing a default,
 * and first check that the key exists.
 */
#include "settingsfile.h"

#include "options.h"

#include "platform/format.h"
#include "platform/profile.h"
#include "trace/asn.h"
#include "trace/columns.h"

#include <algorithm>
#include <cstdio>

namespace {

// One row per option; a new option needs only a row here to be loaded, saved and checked for
// corrections. Its limits belong in ValidateSettings.
struct OptionKey
{
    const char *key;
    int Settings::*field;
    int defaultValue;
    bool flag; // only the lowest bit counts
};

const OptionKey optionKeys[] = {
    { "PingTimeout", &Settings::PingTimeout, DEFAULT_PING_TIMEOUT, false },
    { "TraceDelay", &Settings::TraceDelay, DEFAULT_TRACE_DELAY, false },
    { "PingDelay", &Settings::PingDelay, DEFAULT_PING_DELAY, false },
    { "TraceTTL", &Settings::TraceTTL, DEFAULT_TRACE_TTL, false },
    { "MaxHops", &Settings::MaxHops, DEFAULT_MAX_HOPS, false },
    { "Retries", &Settings::Retries, DEFAULT_RETRIES, false },
    { "IgnoreFirst", &Settings::IgnoreFirst, DEFAULT_IGNORE_FIRST, true },
    { "CopyHTML", &Settings::CopyHTML, DEFAULT_COPY_HTML, true },
};

void writeInt(const char *section, const char *key, int value)
{
    WritePrivateProfileStringA(section, key, DecimalText(value), SETTINGS_FILE);
}

// The options whose values validation changed from those read, among the keys the file holds.
std::string correctedOptions(const Settings &read, const char *file)
{
    const Settings &taken = AppSettings();
    std::string text;
    for (const OptionKey &option : optionKeys) {
        // No single default can prove a key missing, since the file may hold that very number. Two
        // reads with different defaults can: a missing key reads as 1 and then 2, while
        // PingTimeout=9000 reads as 9000 both times and is reported as "PingTimeout=9000 (now
        // 1000)".
        const bool inFile = GetPrivateProfileIntA("Setup", option.key, 1, file)
            == GetPrivateProfileIntA("Setup", option.key, 2, file);
        if (read.*option.field == taken.*option.field || !inFile)
            continue;
        if (!text.empty())
            text += ", ";
        text += std::string(option.key) + "=" + std::to_string(read.*option.field) + " (now "
            + std::to_string(taken.*option.field) + ")";
    }
    return text;
}

struct ColumnKey
{
    // Room for "Column", nine characters of index and the terminator; snprintf cuts off anything
    // longer. Used as a temporary, the text lives until the end of the call it is passed to.
    char text[16];
    explicit ColumnKey(int index) { std::snprintf(text, sizeof text, "Column%d", index); }
};

} // namespace

void LoadOptions(const char *file)
{
    Settings &options = AppSettings();
    for (const OptionKey &option : optionKeys) {
        const int value = int(GetPrivateProfileIntA("Setup", option.key, option.defaultValue, file));
        // A flag written as 3 loads as 1, and one written as 2 loads as 0.
        options.*option.field = option.flag ? (value & 1) : value;
    }
}

void SaveOptions()
{
    const Settings &options = AppSettings();
    for (const OptionKey &option : optionKeys)
        writeInt("Setup", option.key, options.*option.field);
}

namespace {

constexpr char PREFER_IPV6_KEY[] = "PreferIPv6";

} // namespace

bool ReadPreferIPv6()
{
    // Only the lowest bit counts, as with the flags of the option table: 2 reads as off.
    return GetPrivateProfileIntA("Setup", PREFER_IPV6_KEY, 0, SETTINGS_FILE) & 1;
}

void WritePreferIPv6(bool on)
{
    if (on)
        writeInt("Setup", PREFER_IPV6_KEY, 1);
    else if (GetPrivateProfileIntA("Setup", PREFER_IPV6_KEY, 1, SETTINGS_FILE)
        == GetPrivateProfileIntA("Setup", PREFER_IPV6_KEY, 2, SETTINGS_FILE)) // the key is there
        WritePrivateProfileStringA("Setup", PREFER_IPV6_KEY, nullptr, SETTINGS_FILE);
}

FamilyChoice TraceFamilyChoice(int commandLineFamily)
{
    // The command line wins over the file, which is not consulted for 4 or 6.
    if (commandLineFamily == 4)
        return FamilyChoice::IPv4Only;
    if (commandLineFamily == 6)
        return FamilyChoice::IPv6Only;
    return ReadPreferIPv6() ? FamilyChoice::IPv6First : FamilyChoice::IPv4First;
}

int ReadColumnSetting(int index, int defaultWidth, const char *file)
{
    // -2147483648 would be a width whose positive has no int: the hidden column's width is its negative.
    const int value = int(GetPrivateProfileIntA("Columns", ColumnKey(index).text, defaultWidth, file));
    return std::clamp(value, -COLUMN_WIDTH_LIMIT, COLUMN_WIDTH_LIMIT);
}

void WriteColumnSetting(int index, int value)
{
    writeInt("Columns", ColumnKey(index).text, value);
}

int DefaultColumnSetting(int index)
{
    const ColumnDef &initial = DefaultColumn(index);
    // For a column of width 60 this gives 60 when it starts visible and -60 when it starts hidden.
    return initial.visible ? initial.width : -initial.width;
}

void WriteColumnSettingUnlessDefault(int index, int value)
{
    // The comparison covers width and visibility together, because the sign carries the second.
    // Hiding a column that starts visible therefore counts as a change and is written.
    if (value != DefaultColumnSetting(index))
        WriteColumnSetting(index, value);
    else if (ReadColumnSetting(index, 1) == ReadColumnSetting(index, 2)) // the key is there
        WritePrivateProfileStringA("Columns", ColumnKey(index).text, nullptr, SETTINGS_FILE);
}

int ReadWindowSetting(const char *key, int defaultValue)
{
    return int(GetPrivateProfileIntA("Window", key, defaultValue, SETTINGS_FILE));
}

void WriteWindowSetting(const char *key, int value)
{
    writeInt("Window", key, value);
}

void RemoveWindowSetting(const char *key)
{
    if (ReadWindowSetting(key, 1) == ReadWindowSetting(key, 2)) // the key is there
        WritePrivateProfileStringA("Window", key, nullptr, SETTINGS_FILE);
}

namespace {

std::string readAsnZone(const char *key, const char *defaultZone, const char *file)
{
    char zone[256] = {};
    GetPrivateProfileStringA("AS", key, "", zone, sizeof zone, file);
    // The default zone spelled out in the file comes back as empty, so callers meet one form for
    // "no zone of its own".
    return std::string(zone) == defaultZone ? std::string() : std::string(zone);
}

} // namespace

AsnZones ReadAsnZones(const char *file)
{
    return { readAsnZone("Zone", DEFAULT_ASN_ZONE, file), readAsnZone("Zone6", DEFAULT_ASN_ZONE6, file) };
}

std::string LoadTraceSettings(const char *file)
{
    ProfileBatch reading(file);
    LoadOptions(file);
    // This has to be a copy taken before ValidateSettings, which changes the shared instance in
    // place; a reference would make every comparison in correctedOptions equal.
    const Settings read = AppSettings();
    ColumnTable &table = Columns();
    for (int index = 0; index < COLUMN_TABLE_SIZE; ++index) {
        ColumnDef &column = table.columns[index];
        const int value = ReadColumnSetting(index, DefaultColumnSetting(index), file);
        // A value of -80 gives a hidden column that remembers width 80; 0 gives a hidden column of
        // width 0. The negation cannot overflow, because ReadColumnSetting keeps the value above
        // INT_MIN.
        column.width = value < 0 ? -value : value;
        SetColumnVisible(table, index, value > 0);
    }
    ValidateSettings();
    return correctedOptions(read, file);
}
