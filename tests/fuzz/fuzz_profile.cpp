// The profile reader and writer on any file text: reads never fail, and a write the functions accept
// reads back as written while every other key keeps its value. The same text as the settings file: its
// load computes nothing that overflows and leaves every option and column width in its range.
#include "platform/profile.h"
#include "settings/options.h"
#include "settings/settingsfile.h"
#include "trace/columns.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::string &folderName()
{
    static std::string folder;
    return folder;
}

// The folder and what a save left in it (the file, its temporary file) go when the run ends; after a
// crash they stay, beside the input that caused it.
void removeFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(folderName(), ignored);
}

// In a folder of the run's own under $TMPDIR (scripts/fuzz points it into the build tree).
const std::string &fileName()
{
    static const std::string name = [] {
        const char *temporary = std::getenv("TMPDIR");
        std::string pattern = std::string(temporary && *temporary ? temporary : "/tmp") + "/hopwarden-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        folderName() = pattern;
        std::atexit(removeFolder);
        return pattern + "/hopwarden.ini";
    }();
    return name;
}

// Names as the functions compare them: blanks around them go, ASCII letters in any case, up to a NUL.
bool sameName(const std::string &a, const std::string &b)
{
    const auto normal = [](const std::string &name) {
        std::string text(name.c_str());
        const auto first = text.find_first_not_of(" \t\r\v\f");
        if (first == std::string::npos)
            return std::string();
        text = text.substr(first, text.find_last_not_of(" \t\r\v\f") - first + 1);
        for (char &c : text)
            if (c >= 'A' && c <= 'Z')
                c = char(c + ('a' - 'A'));
        return text;
    };
    return normal(a) == normal(b);
}

std::string readValue(const std::string &section, const std::string &key)
{
    char buffer[4096];
    const DWORD length = GetPrivateProfileStringA(
        section.c_str(), key.c_str(), "\x01missing", buffer, sizeof buffer, fileName().c_str());
    if (length >= sizeof buffer || buffer[length] != '\0')
        std::abort();
    return std::string(buffer, length);
}

void loadAsSettings()
{
    // The settings file is found in the current folder; libFuzzer's own paths are relative to ours.
    const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string folder = fileName().substr(0, fileName().rfind('/'));
    if (here < 0 || chdir(folder.c_str()) != 0)
        std::abort();
    ResetColumnTable();
    LoadTraceSettings();
    if (fchdir(here) != 0)
        std::abort();
    close(here);
    const Settings &options = AppSettings();
    if (options.PingTimeout < 0 || options.PingTimeout > PING_TIMEOUT_LIMIT || options.TraceDelay < 0
        || options.PingDelay < 0 || options.TraceTTL < 0 || options.TraceTTL > TRACE_TTL_LIMIT || options.MaxHops < 0
        || options.MaxHops > MAX_HOPS_LIMIT || options.Retries < MIN_RETRIES || options.Retries > MAX_RETRIES
        || (options.IgnoreFirst & ~1) || (options.CopyHTML & ~1))
        std::abort();
    for (const ColumnDef &column : Columns().columns)
        if (column.width < 0 || column.width > COLUMN_WIDTH_LIMIT)
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string section = input.ConsumeRandomLengthString(16);
    const std::string key = input.ConsumeRandomLengthString(16);
    const std::string value = input.ConsumeRandomLengthString(64);
    const std::string otherKey = input.ConsumeRandomLengthString(16);
    const std::string file = input.ConsumeRemainingBytesAsString();

    FILE *out = std::fopen(fileName().c_str(), "wb");
    if (!out)
        std::abort();
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);

    loadAsSettings();

    GetPrivateProfileIntA(section.c_str(), key.c_str(), 7, fileName().c_str());
    const std::string otherBefore = readValue(section, otherKey);
    if (!WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(), fileName().c_str()))
        return 0;
    // The C strings end at a NUL, as the functions see them.
    const std::string written = value.substr(0, std::strlen(value.c_str()));
    if (readValue(section, key) != written)
        std::abort();
    if (!sameName(key, otherKey) && readValue(section, otherKey) != otherBefore)
        std::abort();
    return 0;
}
