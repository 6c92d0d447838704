#include "profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::string_view blanks = " \t\r\v\f";
constexpr std::string_view utf8Bom = "\xEF\xBB\xBF";

// Read-modify-write cycles of this process must not interleave, or one write would undo another; the
// open batches are shared by every thread.
std::mutex profileMutex;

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

    // The value of the first entry of key in any section of that name. A load asks for every key of a
    // file, so the first look indexes them all.
    std::optional<std::string_view> find(std::string_view section, std::string_view key) const
    {
        if (!m_indexed) {
            m_index.clear();
            std::string current;
            bool inSection = false;
            for (std::size_t i = 0; i < m_lines.size(); ++i) {
                const ParsedLine &parsed = m_lines[i].parsed;
                if (parsed.kind == LineKind::Section) {
                    current = indexKey(parsed.name, {});
                    inSection = true;
                } else if (inSection && parsed.kind == LineKind::Entry) {
                    m_index.emplace(current + lowered(parsed.name), i);
                }
            }
            m_indexed = true;
        }
        const auto found = m_index.find(indexKey(section, key));
        if (found == m_index.end())
            return std::nullopt;
        return std::string_view(m_lines[found->second].parsed.value);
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
        m_indexed = false;
        m_lines[index].text = std::move(text);
        reparse(index);
    }

    const std::string &lineText(std::size_t index) const { return m_lines[index].text; }
    const ParsedLine &parsed(std::size_t index) const { return m_lines[index].parsed; }

    void insert(std::size_t index, std::vector<std::string> texts)
    {
        m_indexed = false;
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
        m_indexed = false;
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

    static std::string lowered(std::string_view name)
    {
        std::string text(name);
        for (char &c : text)
            if (c >= 'A' && c <= 'Z')
                c = char(c + ('a' - 'A'));
        return text;
    }

    // Section names cannot hold a line break, so LF parts the section from the key.
    static std::string indexKey(std::string_view section, std::string_view key)
    {
        return lowered(section) + '\n' + lowered(key);
    }

    std::vector<Line> m_lines;
    std::string m_newline;
    mutable std::unordered_map<std::string, std::size_t> m_index;
    mutable bool m_indexed = false;
};

// SetProfileFolder's folder; empty for the current folder.
std::string profileFolder;

std::string nativePath(const char *fileName)
{
    std::string path = fileName;
    for (char &c : path)
        if (c == '\\')
            c = '/';
    if (!profileFolder.empty() && !path.starts_with('/'))
        path = profileFolder + '/' + path;
    return path;
}

// The name a batch is known by: ".\\x.ini", "./x.ini" and "x.ini" are one file. Only what cannot
// change the file meant goes ("." parts, doubled slashes); ".." could pass through a link.
std::string batchName(const char *fileName)
{
    const std::string path = nativePath(fileName);
    std::string name = path.starts_with('/') ? "/" : "";
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const auto slash = std::min(path.find('/', pos), path.size());
        const std::string_view part = std::string_view(path).substr(pos, slash - pos);
        if (!part.empty() && part != ".") {
            if (!name.empty() && name.back() != '/')
                name += '/';
            name += part;
        }
        pos = slash + 1;
    }
    return name;
}

// The user is told where the file is: a relative name is shown from the current folder, when that
// still exists.
std::string shownPath(const std::string &path)
{
    if (path.empty() || path.front() == '/')
        return path;
    char folder[PATH_MAX];
    if (!getcwd(folder, sizeof folder))
        return path;
    const std::string name = path.rfind("./", 0) == 0 ? path.substr(2) : path;
    return std::string(folder) + "/" + name;
}

std::string failure(const std::string &path, const char *reason)
{
    return shownPath(path) + ": " + reason;
}

std::string failure(const std::string &path, int error)
{
    return failure(path, std::strerror(error));
}

enum class ReadResult
{
    Read,
    Missing,
    Failed
};

ReadResult readFile(const std::string &path, std::string &content, std::string &error)
{
    content.clear();
    // Non-blocking so that a FIFO in the file's place cannot hang the program; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return ReadResult::Missing;
        error = failure(path, errno);
        return ReadResult::Failed;
    }
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = failure(path, "not a regular file");
        ::close(fd);
        return ReadResult::Failed;
    }
    content.reserve(std::size_t(status.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = failure(path, errno);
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

std::string directoryOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// ".name.tmp" beside the file: one fixed name, so that what a killed save left behind is found and
// reused by the next save instead of piling up.
std::string temporaryPathFor(const std::string &target)
{
    const auto slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    return folder + '.' + target.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp";
}

bool writeAll(int fd, const std::string &content)
{
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1)
        : m_fd(fd)
    { }
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return m_fd; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    // close() reports write errors that NFS and the like only see at the end.
    bool close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

// Opens a fresh, empty temporary file that no other save of this or another process is using, and
// holds its lock until the descriptor closes.
//
// 1. Create it exclusively; when it is there already, it is a save under way or one killed midway.
// 2. Lock it. A save under way holds the lock until it has renamed the file, so the lock comes free
//    either for a leftover or for a file that is no longer at that name.
// 3. Only a lock on the inode that is still at the name counts: a leftover is then removed and the
//    creation tried again, anything else is tried again at once.
// Failures are told as the target's, the file the user knows of.
bool openTemporary(const std::string &target, FileDescriptor &file, std::string &error)
{
    const std::string temporary = temporaryPathFor(target);
    constexpr int attempts = 100;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Mode 0666 lets the umask decide for a new file, as for any file the user's programs create.
        int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        const bool created = fd >= 0;
        if (!created) {
            if (errno != EEXIST) {
                error = failure(target, errno);
                return false;
            }
            fd = ::open(temporary.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0) {
                if (errno == ENOENT)
                    continue; // renamed away meanwhile
                error = failure(target, errno);
                return false;
            }
        }
        file.reset(fd);
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error = failure(target, errno);
                return false;
            }
        }
        struct stat held = {}, named = {};
        if (::fstat(fd, &held) != 0 || ::lstat(temporary.c_str(), &named) != 0 || held.st_dev != named.st_dev
            || held.st_ino != named.st_ino)
            continue;
        if (!S_ISREG(held.st_mode)) {
            error = failure(target, "not a regular file");
            return false;
        }
        if (created)
            return true;
        ::unlink(temporary.c_str());
    }
    error = failure(target, "always in use by another save");
    return false;
}

// The file that a save has to change: a symbolic link's target, so that the link stays a link.
bool resolveTarget(const std::string &path, std::string &target, struct stat &status, bool &existed, std::string &error)
{
    target = path;
    existed = ::lstat(path.c_str(), &status) == 0;
    if (!existed && errno != ENOENT) {
        error = failure(path, errno);
        return false;
    }
    if (existed && S_ISLNK(status.st_mode)) {
        char *resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved) {
            error = failure(path, errno);
            return false;
        }
        target = resolved;
        std::free(resolved);
        existed = ::stat(target.c_str(), &status) == 0;
    }
    if (existed && !S_ISREG(status.st_mode)) {
        error = failure(target, "not a regular file");
        return false;
    }
    // Root may write anywhere, so the mode is asked rather than access(): a file its owner made
    // read-only is not to be changed by this program.
    if (existed && !(status.st_mode & S_IWUSR)) {
        error = failure(target, "the file is read-only");
        return false;
    }
    return true;
}

// A file with other names (hard links) is rewritten in place, since a new file at one name would part
// it from the others. Not atomic: the price of keeping the links.
bool rewriteInPlace(const std::string &target, const std::string &content, std::string &error)
{
    FileDescriptor file(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0) {
        error = failure(target, errno);
        return false;
    }
    // Written before it is cut to length, so that a crash leaves the whole new text at the least.
    if (!writeAll(file.get(), content) || ::ftruncate(file.get(), off_t(content.size())) != 0
        || ::fsync(file.get()) != 0 || !file.close()) {
        error = failure(target, errno);
        return false;
    }
    return true;
}

// Replaces the file as a whole, so that a crash leaves either the old file or the new one.
bool replaceFile(const std::string &path, const std::string &content, std::string &error)
{
    std::string target;
    struct stat old = {};
    bool existed = false;
    if (!resolveTarget(path, target, old, existed, error))
        return false;
    if (existed && old.st_nlink > 1)
        return rewriteInPlace(target, content, error);

    const std::string temporary = temporaryPathFor(target);
    FileDescriptor file;
    if (!openTemporary(target, file, error))
        return false;
    bool ok = writeAll(file.get(), content);
    if (ok && existed) {
        ok = ::fchmod(file.get(), old.st_mode & 07777) == 0;
        if (ok && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
            (void)!::fchown(file.get(), old.st_uid, old.st_gid); // only root can give a file away; keep going
    }
    ok = ok && ::fsync(file.get()) == 0;
    // Renamed while the lock is held, so that no other save takes the file for a leftover meanwhile.
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        error = failure(target, errno);
        ::unlink(temporary.c_str());
        return false;
    }
    file.close();
    // The rename itself is only durable once the folder is on disk too.
    const FileDescriptor folder(::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0)
        ::fsync(folder.get());
    return true;
}

// A batch: the file read once, changed in memory, written once.
struct Batch
{
    int depth = 0;
    ReadResult read = ReadResult::Missing;
    std::string readError;
    std::optional<Profile> profile;
    bool changed = false;
};

// Open batches by file path. The callers are the program's load and save, one at a time; a batch of
// one thread also serves the per-key calls of another on the same file.
std::map<std::string, Batch> &batches()
{
    static std::map<std::string, Batch> open;
    return open;
}

Batch *openBatch(const std::string &path)
{
    const auto found = batches().find(path);
    return found == batches().end() ? nullptr : &found->second;
}

void loadBatch(const std::string &path, Batch &batch)
{
    std::string content;
    batch.read = readFile(path, content, batch.readError);
    batch.profile.emplace(batch.read == ReadResult::Read ? content : std::string());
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

// The value as a read finds it: in the open batch of the file, else in the file as it is now.
std::optional<std::string> valueOf(const char *section, const char *key, const char *fileName)
{
    if (!section || !key || !fileName)
        return std::nullopt;
    const std::string path = nativePath(fileName);
    const auto lookUp = [&](const Profile &profile) -> std::optional<std::string> {
        const auto found = profile.find(trimmed(section), trimmed(key));
        if (!found)
            return std::nullopt;
        std::string_view value = *found;
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // A NUL from a damaged file would end the C string anyway; the count returned must agree with it.
        return std::string(value.substr(0, value.find('\0')));
    };
    {
        const std::lock_guard lock(profileMutex);
        if (const Batch *batch = openBatch(batchName(fileName)))
            return lookUp(*batch->profile);
    }
    std::string content, error;
    if (readFile(path, content, error) != ReadResult::Read)
        return std::nullopt;
    return lookUp(Profile(content));
}

// Lets change edit the file's text and reports whether it did: written at once outside a batch, at
// the commit inside one.
template<typename Change>
BOOL updateFile(const char *fileName, Change change)
{
    const std::lock_guard lock(profileMutex);
    const std::string path = nativePath(fileName);
    if (Batch *batch = openBatch(batchName(fileName))) {
        if (batch->read == ReadResult::Failed)
            return FALSE;
        batch->changed = change(*batch->profile) || batch->changed;
        return TRUE;
    }
    Batch single;
    loadBatch(path, single);
    if (single.read == ReadResult::Failed)
        return FALSE;
    if (!change(*single.profile))
        return TRUE;
    std::string error;
    return replaceFile(path, single.profile->text(), error) ? TRUE : FALSE;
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

void SetProfileFolder(const std::string &folder)
{
    const std::lock_guard guard(profileMutex);
    profileFolder = folder;
    while (profileFolder.size() > 1 && profileFolder.back() == '/')
        profileFolder.pop_back();
}

bool BeginProfileUpdate(const char *fileName)
{
    if (!fileName)
        return false;
    const std::lock_guard lock(profileMutex);
    const std::string path = nativePath(fileName);
    Batch &batch = batches()[batchName(fileName)];
    if (batch.depth++ == 0)
        loadBatch(path, batch);
    return batch.read != ReadResult::Failed;
}

bool CommitProfileUpdate(const char *fileName, std::string *error)
{
    std::string reason;
    bool ok = false;
    if (fileName) {
        const std::lock_guard lock(profileMutex);
        const std::string path = nativePath(fileName);
        const auto found = batches().find(batchName(fileName));
        if (found == batches().end()) {
            reason = failure(path, "no update begun");
        } else if (--found->second.depth > 0) {
            ok = found->second.read != ReadResult::Failed;
            reason = found->second.readError;
        } else {
            Batch &batch = found->second;
            if (batch.read == ReadResult::Failed)
                reason = batch.readError;
            else
                ok = !batch.changed || replaceFile(path, batch.profile->text(), reason);
            batches().erase(found);
        }
    } else {
        reason = "no file name";
    }
    if (error)
        *error = ok ? std::string() : reason;
    return ok;
}

void AbandonProfileUpdate(const char *fileName)
{
    if (!fileName)
        return;
    const std::lock_guard lock(profileMutex);
    const auto found = batches().find(batchName(fileName));
    if (found != batches().end() && --found->second.depth <= 0)
        batches().erase(found);
}

ProfileBatch::ProfileBatch(const char *fileName)
    : m_fileName(fileName ? fileName : "")
    , m_open(fileName != nullptr)
{
    if (m_open)
        m_loaded = BeginProfileUpdate(fileName);
}

ProfileBatch::~ProfileBatch()
{
    if (m_open)
        AbandonProfileUpdate(m_fileName.c_str());
}

bool ProfileBatch::commit(std::string *error)
{
    if (!m_open) {
        if (error)
            *error = "no update begun";
        return false;
    }
    m_open = false;
    return CommitProfileUpdate(m_fileName.c_str(), error);
}
