#include "profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view blanks = " \t\r\v\f";
constexpr std::string_view utf8Bom = "\xEF\xBB\xBF";

// Read-modify-write cycles of this process must not interleave, or one write would undo another.
std::mutex writeMutex;

std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// ASCII case only: the file is ANSI text of no known code page, so other bytes match exactly.
bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z')
            y += 'a' - 'A';
        if (x != y)
            return false;
    }
    return true;
}

bool hasLineBreak(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

enum class LineKind
{
    Other,
    Section,
    Entry
};

struct ParsedLine
{
    LineKind kind = LineKind::Other;
    std::string name; // section name or key
    std::string value;
    std::size_t valueStart = 0; // where the value begins in the line, behind '=' and the blanks after it
};

ParsedLine parseLine(std::string_view text)
{
    ParsedLine parsed;
    const auto start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos)
        return parsed;
    const std::string_view rest = text.substr(start);
    if (rest.front() == '[') {
        const auto close = rest.find(']');
        if (close != std::string_view::npos) {
            parsed.kind = LineKind::Section;
            parsed.name = trimmed(rest.substr(1, close - 1));
        }
        return parsed;
    }
    if (rest.front() == ';')
        return parsed;
    const auto equals = text.find('=');
    if (equals == std::string_view::npos)
        return parsed;
    parsed.kind = LineKind::Entry;
    parsed.name = trimmed(text.substr(0, equals));
    const std::string_view after = text.substr(equals + 1);
    const auto valueStart = after.find_first_not_of(blanks);
    parsed.valueStart = equals + 1 + (valueStart == std::string_view::npos ? after.size() : valueStart);
    parsed.value = trimmed(after);
    return parsed;
}

struct Line
{
    std::string text;
    std::string end; // "\r\n", "\n" or "" for a last line cut short
    ParsedLine parsed;
};

class Profile
{
public:
    explicit Profile(const std::string &content)
    {
        std::size_t pos = 0;
        while (pos < content.size()) {
            const auto newline = content.find('\n', pos);
            Line line;
            if (newline == std::string::npos) {
                line.text = content.substr(pos);
                pos = content.size();
            } else {
                const bool crlf = newline > pos && content[newline - 1] == '\r';
                line.text = content.substr(pos, newline - pos - (crlf ? 1 : 0));
                line.end = crlf ? "\r\n" : "\n";
                pos = newline + 1;
                if (m_newline.empty())
                    m_newline = line.end;
            }
            m_lines.push_back(std::move(line));
        }
        if (m_newline.empty())
            m_newline = "\r\n";
        for (std::size_t i = 0; i < m_lines.size(); ++i)
            reparse(i);
    }

    std::string text() const
    {
        std::string out;
        for (const Line &line : m_lines)
            out.append(line.text).append(line.end);
        return out;
    }

    // The value of the first entry of key in any section of that name.
    std::optional<std::string_view> find(std::string_view section, std::string_view key) const
    {
        bool inSection = false;
        for (const Line &line : m_lines) {
            if (line.parsed.kind == LineKind::Section)
                inSection = sameName(line.parsed.name, section);
            else if (inSection && line.parsed.kind == LineKind::Entry && sameName(line.parsed.name, key))
                return line.parsed.value;
        }
        return std::nullopt;
    }

    // Indices of the entry lines of key (every key when key is empty) in every section of that name.
    std::vector<std::size_t> entries(std::string_view section, std::optional<std::string_view> key) const
    {
        std::vector<std::size_t> found;
        bool inSection = false;
        for (std::size_t i = 0; i < m_lines.size(); ++i) {
            const ParsedLine &parsed = m_lines[i].parsed;
            if (parsed.kind == LineKind::Section)
                inSection = sameName(parsed.name, section);
            else if (inSection && parsed.kind == LineKind::Entry && (!key || sameName(parsed.name, *key)))
                found.push_back(i);
        }
        return found;
    }

    struct Span
    {
        std::size_t header;
        std::size_t last; // the last entry line, or the header when there is none
    };

    // Comments and blank lines behind a section's last entry count as the lead-in of what follows, so
    // that deleting a section or adding a key leaves them where the user put them.
    std::vector<Span> sections(std::string_view section) const
    {
        std::vector<Span> spans;
        bool inSection = false;
        for (std::size_t i = 0; i < m_lines.size(); ++i) {
            const ParsedLine &parsed = m_lines[i].parsed;
            if (parsed.kind == LineKind::Section) {
                inSection = sameName(parsed.name, section);
                if (inSection)
                    spans.push_back({ i, i });
            } else if (inSection && parsed.kind == LineKind::Entry) {
                spans.back().last = i;
            }
        }
        return spans;
    }

    void setLineText(std::size_t index, std::string text)
    {
        m_lines[index].text = std::move(text);
        reparse(index);
    }

    const std::string &lineText(std::size_t index) const { return m_lines[index].text; }
    const ParsedLine &parsed(std::size_t index) const { return m_lines[index].parsed; }

    void insert(std::size_t index, std::vector<std::string> texts)
    {
        // A line cut short before the insertion point needs an end, or the new line would join it.
        if (index > 0 && m_lines[index - 1].end.empty())
            m_lines[index - 1].end = m_newline;
        std::vector<Line> added(texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            added[i].text = std::move(texts[i]);
            added[i].end = m_newline;
        }
        m_lines.insert(m_lines.begin() + std::ptrdiff_t(index), std::make_move_iterator(added.begin()),
            std::make_move_iterator(added.end()));
        for (std::size_t i = index; i < index + added.size(); ++i)
            reparse(i);
    }

    void append(std::vector<std::string> texts) { insert(m_lines.size(), std::move(texts)); }

    void erase(std::size_t first, std::size_t last) // inclusive
    {
        m_lines.erase(m_lines.begin() + std::ptrdiff_t(first), m_lines.begin() + std::ptrdiff_t(last) + 1);
    }

private:
    void reparse(std::size_t index)
    {
        std::string_view text = m_lines[index].text;
        const bool bom = index == 0 && text.starts_with(utf8Bom);
        if (bom)
            text.remove_prefix(utf8Bom.size());
        m_lines[index].parsed = parseLine(text);
        if (bom)
            m_lines[index].parsed.valueStart += utf8Bom.size();
    }

    std::vector<Line> m_lines;
    std::string m_newline;
};

std::string nativePath(const char *fileName)
{
    std::string path = fileName;
    for (char &c : path)
        if (c == '\\')
            c = '/';
    return path;
}

enum class ReadResult
{
    Read,
    Missing,
    Failed
};

ReadResult readFile(const std::string &path, std::string &content)
{
    content.clear();
    // Non-blocking so that a FIFO in the file's place cannot hang the program; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return ReadResult::Failed;
    }
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return ReadResult::Failed;
        }
        if (n == 0)
            break;
        content.append(chunk, std::size_t(n));
    }
    ::close(fd);
    return ReadResult::Read;
}

std::optional<std::string> valueOf(const char *section, const char *key, const char *fileName)
{
    if (!section || !key || !fileName)
        return std::nullopt;
    std::string content;
    if (readFile(nativePath(fileName), content) != ReadResult::Read)
        return std::nullopt;
    const Profile profile(content);
    const auto found = profile.find(trimmed(section), trimmed(key));
    if (!found)
        return std::nullopt;
    std::string_view value = *found;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    // A NUL from a damaged file would end the C string anyway; the count returned must agree with it.
    return std::string(value.substr(0, value.find('\0')));
}

std::string directoryOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool writeAll(int fd, const std::string &content)
{
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

// Replaces the file as a whole, so that a crash leaves either the old file or the new one.
bool replaceFile(const std::string &path, const std::string &content)
{
    std::string target = path;
    struct stat old = {};
    bool existed = ::lstat(path.c_str(), &old) == 0;
    if (existed && S_ISLNK(old.st_mode)) {
        // Renaming over the link would turn it into a plain file; the user linked it for a reason.
        char *resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved)
            return false;
        target = resolved;
        std::free(resolved);
        existed = ::stat(target.c_str(), &old) == 0;
    }
    if (existed && !S_ISREG(old.st_mode))
        return false;

    static std::atomic<unsigned> serial { 0 };
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = target + ".~" + std::to_string(::getpid()) + "." + std::to_string(serial++);
        // Mode 0666 lets the umask decide for a new file, as for any file the user's programs create.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;

    bool ok = writeAll(fd, content);
    if (ok && existed) {
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
        if (ok && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
            (void)!::fchown(fd, old.st_uid, old.st_gid); // only root can give a file away; keep going
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself is only durable once the folder is on disk too.
    const int dir = ::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool validSection(std::string_view section)
{
    return !hasLineBreak(section) && section.find(']') == section.npos;
}

bool validKey(std::string_view key)
{
    const std::string_view name = trimmed(key);
    return !name.empty() && !hasLineBreak(key) && key.find('=') == key.npos && name.front() != '['
        && name.front() != ';';
}

// The value as it must stand in the file to read back unchanged.
std::string storedValue(std::string_view value)
{
    const bool padded
        = !value.empty() && (blanks.find(value.front()) != blanks.npos || blanks.find(value.back()) != blanks.npos);
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (padded || quoted)
        return '"' + std::string(value) + '"';
    return std::string(value);
}

// Loads the file, lets change edit it and writes it back when change reports an edit.
template<typename Change>
BOOL updateFile(const char *fileName, Change change)
{
    const std::lock_guard lock(writeMutex);
    const std::string path = nativePath(fileName);
    std::string content;
    const ReadResult read = readFile(path, content);
    if (read == ReadResult::Failed)
        return FALSE;
    Profile profile(content);
    if (!change(profile))
        return TRUE;
    return replaceFile(path, profile.text()) ? TRUE : FALSE;
}

void deleteSection(Profile &profile, std::string_view section)
{
    const auto spans = profile.sections(section);
    for (auto span = spans.rbegin(); span != spans.rend(); ++span)
        profile.erase(span->header, span->last);
}

} // namespace

UINT GetPrivateProfileIntA(const char *section, const char *key, int defaultValue, const char *fileName)
{
    const auto value = valueOf(section, key, fileName);
    if (!value)
        return static_cast<UINT>(defaultValue);
    std::string_view text = *value;
    text.remove_prefix(std::min(text.size(), text.find_first_not_of(blanks)));
    const bool negative = !text.empty() && text.front() == '-';
    if (negative)
        text.remove_prefix(1);
    std::int64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        // Saturates one past the largest magnitude so that the clamp below sees every overflow.
        magnitude = std::min<std::int64_t>(magnitude * 10 + (c - '0'), std::int64_t(INT_MAX) + 2);
    }
    const std::int64_t number = std::clamp<std::int64_t>(negative ? -magnitude : magnitude, INT_MIN, INT_MAX);
    return static_cast<UINT>(static_cast<int>(number));
}

DWORD GetPrivateProfileStringA(
    const char *section, const char *key, const char *defaultValue, char *buffer, DWORD size, const char *fileName)
{
    if (!buffer || size == 0)
        return 0;
    const auto value = valueOf(section, key, fileName);
    std::string_view text = value ? std::string_view(*value) : std::string_view(defaultValue ? defaultValue : "");
    const std::size_t count = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
    return DWORD(count);
}

BOOL WritePrivateProfileStringA(const char *section, const char *key, const char *value, const char *fileName)
{
    if (!section || !fileName || !validSection(section) || (key && !validKey(key)) || (value && hasLineBreak(value)))
        return FALSE;
    const std::string_view name = trimmed(section);
    return updateFile(fileName, [&](Profile &profile) {
        if (!key) {
            const bool present = !profile.sections(name).empty();
            deleteSection(profile, name);
            return present;
        }
        const auto found = profile.entries(name, trimmed(key));
        if (!value) {
            for (auto index = found.rbegin(); index != found.rend(); ++index)
                profile.erase(*index, *index);
            return !found.empty();
        }
        if (!found.empty()) {
            // The key's spelling and the spacing around '=' are the user's; only the value changes.
            const std::size_t index = found.front();
            profile.setLineText(
                index, profile.lineText(index).substr(0, profile.parsed(index).valueStart) + storedValue(value));
            return true;
        }
        const std::string line = std::string(key) + '=' + storedValue(value);
        const auto spans = profile.sections(name);
        if (spans.empty())
            profile.append({ '[' + std::string(section) + ']', line });
        else
            profile.insert(spans.front().last + 1, { line });
        return true;
    });
}

BOOL WritePrivateProfileSectionA(const char *section, const char *entries, const char *fileName)
{
    if (!entries)
        return WritePrivateProfileStringA(section, nullptr, nullptr, fileName);
    if (!section || !fileName || !validSection(section))
        return FALSE;
    std::vector<std::string> lines;
    for (const char *entry = entries; *entry; entry += std::strlen(entry) + 1) {
        const std::string_view text = entry;
        const auto equals = text.find('=');
        if (equals == text.npos || !validKey(text.substr(0, equals)) || hasLineBreak(text))
            return FALSE;
        lines.emplace_back(text);
    }
    const std::string_view name = trimmed(section);
    return updateFile(fileName, [&](Profile &profile) {
        const auto spans = profile.sections(name);
        if (spans.empty()) {
            lines.insert(lines.begin(), '[' + std::string(section) + ']');
            profile.append(std::move(lines));
            return true;
        }
        const auto found = profile.entries(name, std::nullopt);
        if (found.empty() && lines.empty())
            return false;
        const std::size_t at = found.empty() ? spans.front().header + 1 : found.front();
        for (auto index = found.rbegin(); index != found.rend(); ++index)
            profile.erase(*index, *index);
        profile.insert(at, std::move(lines));
        return true;
    });
}
