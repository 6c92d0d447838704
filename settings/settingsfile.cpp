#include "settingsfile.h"

#include "options.h"

#include "platform/format.h"
#include "platform/profile.h"
#include "trace/columns.h"

#include <cstdio>

namespace {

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

struct ColumnKey
{
    char text[16];
    explicit ColumnKey(int index) { std::snprintf(text, sizeof text, "Column%d", index); }
};

} // namespace

void LoadOptions(const char *file)
{
    Settings &options = AppSettings();
    for (const OptionKey &option : optionKeys) {
        const int value = int(GetPrivateProfileIntA("Setup", option.key, option.defaultValue, file));
        options.*option.field = option.flag ? (value & 1) : value;
    }
}

void SaveOptions()
{
    const Settings &options = AppSettings();
    for (const OptionKey &option : optionKeys)
        writeInt("Setup", option.key, options.*option.field);
}

int ReadColumnSetting(int index, int defaultWidth, const char *file)
{
    return int(GetPrivateProfileIntA("Columns", ColumnKey(index).text, defaultWidth, file));
}

void WriteColumnSetting(int index, int value)
{
    writeInt("Columns", ColumnKey(index).text, value);
}

int ReadWindowSetting(const char *key, int defaultValue)
{
    return int(GetPrivateProfileIntA("Window", key, defaultValue, SETTINGS_FILE));
}

void WriteWindowSetting(const char *key, int value)
{
    writeInt("Window", key, value);
}

void LoadTraceSettings(const char *file)
{
    ProfileBatch reading(file);
    LoadOptions(file);
    ColumnTable &table = Columns();
    for (int index = 0; index < COLUMN_COUNT; ++index) {
        ColumnDef &column = table.columns[index];
        const int value = ReadColumnSetting(index, column.width, file);
        column.width = value < 0 ? -value : value;
        if (value <= 0)
            SetColumnVisible(table, index, false);
    }
    ValidateSettings();
}
