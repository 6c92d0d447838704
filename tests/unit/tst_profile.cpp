// The profile functions on real files: what a write keeps and changes, what a read finds, and that
// damaged files and impossible writes hurt nothing.
#include "platform/profile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The calls that make a save durable, in their order, while a test watches: "fsync NAME" and
// "rename FROM TO", file names without their folders.
std::vector<std::string> *durabilityCalls = nullptr;

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is returned whole.
std::string fileNameOf(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

// Linux shows every open descriptor as a link under /proc/self/fd. readlink adds no terminating
// NUL, so the string is built from the returned length. An unreadable link gives "?".
std::string pathOfDescriptor(int fd)
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    return length < 0 ? std::string("?") : std::string(path, std::size_t(length));
}

} // namespace

// In front of the C library's: the executable's own definitions are the ones its code calls.
extern "C" int fsync(int fd)
{
    // Recorded before the real call, so the list shows the order of attempts. Outside
    // saveSyncsTheTextBeforeTheRename the pointer is null and nothing is noted.
    if (durabilityCalls)
        durabilityCalls->push_back("fsync " + fileNameOf(pathOfDescriptor(fd)));
    // RTLD_NEXT finds the definition after this one, the C library's. Calling fsync by name would
    // call this function again without end.
    static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    return next(fd);
}

// Works like fsync above: note the names, then pass the call on unchanged, so the save under test
// really happens.
extern "C" int rename(const char *from, const char *to)
{
    if (durabilityCalls)
        durabilityCalls->push_back("rename " + fileNameOf(from) + " " + fileNameOf(to));
    static const auto next = reinterpret_cast<int (*)(const char *, const char *)>(::dlsym(RTLD_NEXT, "rename"));
    return next(from, to);
}

namespace {

// A null array stands for nullptr, so that rows can pass "no key" or "no value".
const char *arg(const QByteArray &bytes)
{
    // isNull and isEmpty differ on purpose: a null array means "not given", while QByteArray("")
    // is passed on as an empty string.
    return bytes.isNull() ? nullptr : bytes.constData();
}

void put(const QString &name, const QByteArray &bytes)
{
    // Writes straight to the file without the profile functions, so that the starting state does
    // not depend on the code under test.
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A null array when the file does not exist.
QByteArray contents(const QString &name)
{
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = file.readAll();
    // Reading an empty file can also give a null array. Making it "" keeps "exists but empty"
    // apart from "does not exist".
    if (bytes.isNull())
        bytes = QByteArray("");
    return bytes;
}

QStringList folderEntries()
{
    // Hidden entries are included because the temporary file of a save, .x.ini.tmp, starts with a
    // dot and would go unseen.
    return QDir().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// Reproducible noise with every byte value, NUL and CR among them.
QByteArray junk(int size, unsigned seed)
{
    // A linear congruential generator with wrapping unsigned arithmetic: the same seed gives the
    // same bytes on every run. The byte is taken from bits 16 to 23, as the low bits of such a
    // generator repeat quickly.
    QByteArray bytes(size, '\0');
    for (char &b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = char(seed >> 16);
    }
    return bytes;
}

// What SaveRecentList writes: the section emptied, the selection, then 25 entries, here in one batch.
bool saveRecentList(char variant, std::string *error = nullptr)
{
    // Opened before the first write, so the 27 calls below change the text in memory and commit()
    // saves them once.
    ProfileBatch batch("x.ini");
    WritePrivateProfileSectionA("IPs", "", "x.ini");
    WritePrivateProfileStringA("IPs", "Selected", variant == 'a' ? "1" : "25", "x.ini");
    for (int k = 1; k <= 25; ++k) {
        // The k-th host repeats the letter k times, so a torn or mixed file could not pass for
        // either variant. Entry 3 of variant 'a' is "host-aaa.example.net".
        const std::string value = "host-" + std::string(k, variant) + ".example.net";
        WritePrivateProfileStringA("IPs", std::to_string(k).c_str(), value.c_str(), "x.ini");
    }
    return batch.commit(error);
}

} // namespace

// Runs the profile functions on real files and compares whole file contents byte for byte. init()
// gives every test function, and every data row, an empty temporary folder as the working folder,
// so the tests use bare names such as x.ini and check with folderEntries() that nothing else was
// left behind. Rows pass null arrays for "no file", "no key" or "no value", which arg() turns into
// null pointers. The later tests watch how a save happens: its order of calls, batches, links, a
// killed process and a full disk.
class TestProfile : public QObject
{
    Q_OBJECT

    QTemporaryDir *m_dir = nullptr;
    // The working folder before the test, to return to. It belongs to the whole process, not to
    // this object.
    QString m_previous;

private slots:
    void init()
    {
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        m_previous = QDir::currentPath();
        // The relative names used from here on resolve inside the new folder.
        QVERIFY(QDir::setCurrent(m_dir->path()));
    }

    void cleanup()
    {
        // Leaves the folder before it is deleted, so the process is never left in a folder that no
        // longer exists.
        QDir::setCurrent(m_previous);
        delete m_dir;
    }

    void writeString_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("section");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("after");

        // As a value it asks for the key to be deleted, as a key for the whole section. As before
        // or after it means that no file exists.
        const QByteArray none;
        // Section and key are matched without regard to case, but the file keeps its own spelling.
        QTest::newRow("value replaced in place, neighbours kept")
            << QByteArray("; settings\r\n[Other]\r\nKeep=1\r\n[Options]\r\nPingTimeout=1000\r\nUnknown=x\r\n")
            << QByteArray("options") << QByteArray("PINGTIMEOUT") << QByteArray("2000")
            << QByteArray("; settings\r\n[Other]\r\nKeep=1\r\n[Options]\r\nPingTimeout=2000\r\nUnknown=x\r\n");
        // Blanks around the section and key arguments are ignored. The text up to the old value
        // stays, including the three blanks after the equals sign, while the blanks behind the old
        // value go with it.
        QTest::newRow("spelling and spacing of the key kept")
            << QByteArray("[S]\nMy Key =   old  \n") << QByteArray(" s ") << QByteArray("my key") << QByteArray("new")
            << QByteArray("[S]\nMy Key =   new\n");
        // The blank line and the comment belong visually to [B], so the entry goes after a=1 and
        // not at the end of section A.
        QTest::newRow("new key after the last entry, before blank lines and comments")
            << QByteArray("[A]\r\na=1\r\n\r\n; about B\r\n[B]\r\nb=2\r\n") << QByteArray("A") << QByteArray("c")
            << QByteArray("3") << QByteArray("[A]\r\na=1\r\nc=3\r\n\r\n; about B\r\n[B]\r\nb=2\r\n");
        QTest::newRow("new key in an empty section")
            << QByteArray("[A]\r\n[B]\r\n") << QByteArray("A") << QByteArray("k") << QByteArray("v")
            << QByteArray("[A]\r\nk=v\r\n[B]\r\n");
        QTest::newRow("new section at the end") << QByteArray("[A]\r\na=1\r\n") << QByteArray("New") << QByteArray("k")
                                                << QByteArray("v") << QByteArray("[A]\r\na=1\r\n[New]\r\nk=v\r\n");
        // With no existing line to copy the line ending from, CR LF is used.
        QTest::newRow("first write creates the file with CR LF")
            << none << QByteArray("S") << QByteArray("k") << QByteArray("v") << QByteArray("[S]\r\nk=v\r\n");
        QTest::newRow("LF file stays LF") << QByteArray("[A]\na=1\n") << QByteArray("A") << QByteArray("b")
                                          << QByteArray("2") << QByteArray("[A]\na=1\nb=2\n");
        // The replaced line keeps its own CR LF although the lines around it end in LF.
        QTest::newRow("each line keeps its own end")
            << QByteArray("[A]\na=1\r\nb=2\n") << QByteArray("A") << QByteArray("a") << QByteArray("9")
            << QByteArray("[A]\na=9\r\nb=2\n");
        // Without adding the missing line end first, the new entry would run into the old one as
        // "a=1b=2".
        QTest::newRow("last line cut short gets an end")
            << QByteArray("[A]\r\na=1") << QByteArray("A") << QByteArray("b") << QByteArray("2")
            << QByteArray("[A]\r\na=1\r\nb=2\r\n");
        QTest::newRow("key deleted, comment between entries kept")
            << QByteArray("[A]\r\na=1\r\n; note\r\nb=2\r\n") << QByteArray("a") << QByteArray("A") << none
            << QByteArray("[A]\r\n; note\r\nb=2\r\n");
        // Deletion reaches every section of the name, in any case. Removing just the first entry
        // would let a later duplicate come into force.
        QTest::newRow("key deleted from every section of the name")
            << QByteArray("[A]\na=1\n[B]\na=5\n[a]\nA=2\n") << QByteArray("A") << QByteArray("a") << none
            << QByteArray("[A]\n[B]\na=5\n[a]\n");
        // The section goes up to its last entry. The blank line and comment after it introduce [B]
        // and stay.
        QTest::newRow("section deleted, lead-in of the next kept")
            << QByteArray("[A]\r\na=1\r\n\r\n; about B\r\n[B]\r\nb=2\r\n") << QByteArray("a") << none << none
            << QByteArray("\r\n; about B\r\n[B]\r\nb=2\r\n");
        QTest::newRow("deleting a missing key changes nothing")
            << QByteArray("[A]\na=1\n") << QByteArray("A") << QByteArray("zz") << none << QByteArray("[A]\na=1\n");
        // Deleting from a missing file succeeds and must not create one.
        QTest::newRow("deleting from no file creates none") << none << QByteArray("A") << none << none << none;
        // The a=1 above the first header belongs to no section, so it is not replaced and a new
        // entry is added below [A].
        QTest::newRow("an entry before any section is nobody's")
            << QByteArray("a=1\n[A]\n") << QByteArray("A") << QByteArray("a") << QByteArray("2")
            << QByteArray("a=1\n[A]\na=2\n");
        // A read returns the first duplicate, so changing that one is enough for the new value to
        // take effect.
        QTest::newRow("only the first of duplicate keys replaced")
            << QByteArray("[A]\na=1\na=2\n") << QByteArray("A") << QByteArray("a") << QByteArray("3")
            << QByteArray("[A]\na=3\na=2\n");
        // Reading strips outer blanks, so the quotes are needed to bring them back.
        QTest::newRow("padded value written in quotes") << QByteArray("[A]\n") << QByteArray("A") << QByteArray("a")
                                                        << QByteArray("  x ") << QByteArray("[A]\na=\"  x \"\n");
        // Lines that are neither entry, header nor comment stay where they are, and a=1 behind
        // them is still found in [A].
        QTest::newRow("junk lines kept byte for byte")
            << QByteArray("[A]\njunk line\n\x01\x02\xff\n=\n[broken\na=1\n") << QByteArray("A") << QByteArray("a")
            << QByteArray("2") << QByteArray("[A]\njunk line\n\x01\x02\xff\n=\n[broken\na=2\n");
        // The lengths are given because a plain literal would end at its first NUL: 8 bytes of
        // entries and 5 of rest make 13, and the new "b=2\n" makes 17.
        QTest::newRow("NUL bytes kept") << QByteArray("[A]\na=1\n\0\0;x\n", 13) << QByteArray("A") << QByteArray("b")
                                        << QByteArray("2") << QByteArray("[A]\na=1\nb=2\n\0\0;x\n", 17);
        // The mark must not hide the first header, or a second [A] would be added at the end.
        QTest::newRow("byte order mark before the first section")
            << QByteArray("\xEF\xBB\xBF[A]\r\na=1\r\n") << QByteArray("A") << QByteArray("a") << QByteArray("2")
            << QByteArray("\xEF\xBB\xBF[A]\r\na=2\r\n");
    }

    void writeString()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, section);
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, after);
        if (!before.isNull())
            put("x.ini", before);
        // Deleting something that is not there also returns TRUE.
        QCOMPARE(WritePrivateProfileStringA(arg(section), arg(key), arg(value), "x.ini"), TRUE);
        QCOMPARE(contents("x.ini"), after);
        // The folder must hold x.ini alone, so a temporary file left behind fails the row.
        QCOMPARE(folderEntries(), after.isNull() ? QStringList() : QStringList { "x.ini" });
    }

    void writeSection_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("entries");
        QTest::addColumn<QByteArray>("after");

        // Entries end with one NUL each and the list with another. The 11 bytes hold the two
        // entries, and QByteArray's own terminator closes the list. The blanks of " 2 = c" are
        // written as given, and the comment ends up behind the new entries.
        QTest::newRow("keys replaced, comment and other sections kept")
            << QByteArray("[IPs]\r\nSelected=3\r\n; mine\r\n1=a\r\n[X]\r\nx=1\r\n") << QByteArray("1=b\0 2 = c\0", 11)
            << QByteArray("[IPs]\r\n1=b\r\n 2 = c\r\n; mine\r\n[X]\r\nx=1\r\n");
        // An empty list removes the entries and keeps the header, unlike nullptr in the last row,
        // which removes both.
        QTest::newRow("empty list as \"\" leaves the header")
            << QByteArray("[X]\nx=1\n[IPs]\n1=a\n2=b\n[Y]\n") << QByteArray("") << QByteArray("[X]\nx=1\n[IPs]\n[Y]\n");
        QTest::newRow("empty list as two NULs")
            << QByteArray("[IPs]\r\n1=a\r\n") << QByteArray("\0", 1) << QByteArray("[IPs]\r\n");
        // A new header takes the caller's spelling, "ips". An existing one keeps its own, as in
        // the first row.
        QTest::newRow("new section at the end") << QByteArray("[X]\r\nx=1\r\n") << QByteArray("a=1\0b=2\0", 8)
                                                << QByteArray("[X]\r\nx=1\r\n[ips]\r\na=1\r\nb=2\r\n");
        QTest::newRow("empty list creates an empty section")
            << QByteArray() << QByteArray("") << QByteArray("[ips]\r\n");
        QTest::newRow("nullptr deletes the section")
            << QByteArray("[IPs]\n1=a\n[X]\n") << QByteArray() << QByteArray("[X]\n");
    }

    void writeSection()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, entries);
        QFETCH(QByteArray, after);
        if (!before.isNull())
            put("x.ini", before);
        QCOMPARE(WritePrivateProfileSectionA("ips", arg(entries), "x.ini"), TRUE);
        QCOMPARE(contents("x.ini"), after);
    }

    void refusedWrites_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("section");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("value");

        // Tests run as root, for whom permissions stop nothing: these paths fail for everybody.
        QTest::newRow("folder does not exist")
            << "missing/deeper/x.ini" << QByteArray("S") << QByteArray("k") << QByteArray("v");
        // The test creates this folder itself, next to x.ini.
        QTest::newRow("file is a folder") << "folder" << QByteArray("S") << QByteArray("k") << QByteArray("v");
        // x.ini exists as a plain file, so nothing can be opened below it.
        QTest::newRow("path through a plain file")
            << "x.ini/y.ini" << QByteArray("S") << QByteArray("k") << QByteArray("v");
        // Written as it stands, this value would add a section and a key of its own to the file.
        QTest::newRow("line break in the value")
            << "x.ini" << QByteArray("S") << QByteArray("k") << QByteArray("v\r\n[Evil]\r\nk=1");
        QTest::newRow("line break in the key") << "x.ini" << QByteArray("S") << QByteArray("k\nj") << QByteArray("v");
        QTest::newRow("line break in the section")
            << "x.ini" << QByteArray("S\n") << QByteArray("k") << QByteArray("v");
        // The bracket would end the header early, and the section would be read back under the
        // name S.
        QTest::newRow("bracket in the section") << "x.ini" << QByteArray("S]x") << QByteArray("k") << QByteArray("v");
        // It would be read back as key "a" with the value "b=v", since the first equals sign ends
        // the key.
        QTest::newRow("equals sign in the key") << "x.ini" << QByteArray("S") << QByteArray("a=b") << QByteArray("v");
        // Leading blanks are skipped in reading, so the line would count as a comment and the
        // value would be lost.
        QTest::newRow("key that reads as a comment")
            << "x.ini" << QByteArray("S") << QByteArray(" ;k") << QByteArray("v");
        QTest::newRow("key that reads as a section")
            << "x.ini" << QByteArray("S") << QByteArray("[k]") << QByteArray("v");
        // Blanks are trimmed from keys, which leaves nothing here.
        QTest::newRow("empty key") << "x.ini" << QByteArray("S") << QByteArray(" ") << QByteArray("v");
    }

    void refusedWrites()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, section);
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, value);
        const QByteArray original("[S]\r\nk=old\r\n");
        put("x.ini", original);
        QVERIFY(QDir().mkdir("folder"));
        // Taken after the setup, so any additional file from a refused write shows in the
        // comparison below.
        const QStringList before = folderEntries();

        QCOMPARE(WritePrivateProfileStringA(section, key, value, fileName.toLocal8Bit()), FALSE);
        QCOMPARE(contents("x.ini"), original);
        QCOMPARE(folderEntries(), before);
        // A save into "folder" could have left its temporary file inside it.
        QVERIFY(QDir("folder").isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }

    void refusedSectionWrites_data()
    {
        QTest::addColumn<QByteArray>("entries");
        // 3 + 1 + 5 + 1 = 10 bytes. The first entry is valid, yet the list is refused as a whole
        // and the file stays as it was.
        QTest::newRow("entry without equals sign") << QByteArray("1=a\0plain\0", 10);
        // The literal is split because "\0" followed directly by "2" would be read as the single
        // octal escape \02.
        QTest::newRow("entry with a line break") << QByteArray("1=a\0"
                                                               "2=b\n[X]\0",
            13);
        QTest::newRow("entry with an empty key") << QByteArray("=a\0", 3);
    }

    void refusedSectionWrites()
    {
        QFETCH(QByteArray, entries);
        const QByteArray original("[IPs]\r\n1=old\r\n");
        put("x.ini", original);
        QCOMPARE(WritePrivateProfileSectionA("IPs", entries.constData(), "x.ini"), FALSE);
        QCOMPARE(contents("x.ini"), original);
        // This list is valid, so here it is the missing folder that causes the failure.
        QCOMPARE(WritePrivateProfileSectionA("IPs", "1=a\0\0", "missing/x.ini"), FALSE);
    }

    void readString_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("section");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<int>("size");
        QTest::addColumn<QByteArray>("expected");

        // The values carry blanks on both sides, one is empty, and key A exists in the other
        // section only.
        const QByteArray basic("; c\r\n[Hosts]\r\nA=1\r\n[IPs]\r\n1 =  router.example.net  \r\nEmpty=\r\n");
        QTest::newRow("no file gives the default")
            << QByteArray() << QByteArray("IPs") << QByteArray("1") << 64 << QByteArray("dflt");
        QTest::newRow("missing section gives the default")
            << basic << QByteArray("Nope") << QByteArray("1") << 64 << QByteArray("dflt");
        QTest::newRow("key of another section is not found")
            << basic << QByteArray("IPs") << QByteArray("A") << 64 << QByteArray("dflt");
        // Blanks around the key argument are trimmed as well as those around the stored value.
        QTest::newRow("names match in any case, blanks go")
            << basic << QByteArray("ips") << QByteArray(" 1 ") << 64 << QByteArray("router.example.net");
        // A key that is present with nothing after the equals sign counts as found, so the default
        // is not used.
        QTest::newRow("present empty value is not the default")
            << basic << QByteArray("IPs") << QByteArray("empty") << 64 << QByteArray("");
        // Of 7 bytes one goes to the terminating NUL, which leaves the 6 letters of "router".
        QTest::newRow("value cut to size - 1")
            << basic << QByteArray("IPs") << QByteArray("1") << 7 << QByteArray("router");
        QTest::newRow("size 1 gives an empty string")
            << basic << QByteArray("IPs") << QByteArray("1") << 1 << QByteArray("");
        QTest::newRow("default cut too") << basic << QByteArray("IPs") << QByteArray("9") << 3 << QByteArray("df");
        // Only the outer pair goes: ""x"" becomes "x" with its inner quotes. This is what lets a
        // value with quotes of its own survive being written in another pair.
        QTest::newRow("one pair of quotes removed") << QByteArray("[IPs]\n1= \"\"x\"\" \n") << QByteArray("IPs")
                                                    << QByteArray("1") << 64 << QByteArray("\"x\"");
        QTest::newRow("single quotes kept")
            << QByteArray("[IPs]\n1='x'\n") << QByteArray("IPs") << QByteArray("1") << 64 << QByteArray("'x'");
        QTest::newRow("unpaired quote kept")
            << QByteArray("[IPs]\n1=\"x\n") << QByteArray("IPs") << QByteArray("1") << 64 << QByteArray("\"x");
        QTest::newRow("first of duplicate keys")
            << QByteArray("[IPs]\n1=a\n1=b\n") << QByteArray("IPs") << QByteArray("1") << 64 << QByteArray("a");
        // The search goes on into later sections of the same name when the first one lacks the
        // key.
        QTest::newRow("key in a second section of the name")
            << QByteArray("[IPs]\n1=a\n[X]\n[ips]\n2=b\n") << QByteArray("IPs") << QByteArray("2") << 64
            << QByteArray("b");
        QTest::newRow("value ends at a NUL byte")
            << QByteArray("[IPs]\n1=ab\0cd\n", 15) << QByteArray("IPs") << QByteArray("1") << 64 << QByteArray("ab");
        QTest::newRow("file cut short in a value")
            << QByteArray("[IPs]\r\n1=partial") << QByteArray("IPs") << QByteArray("1") << 64 << QByteArray("partial");
        // A header without its closing bracket opens no section.
        QTest::newRow("file cut short in a header")
            << QByteArray("[IPs]\r\n1=a\r\n[Ho") << QByteArray("Ho") << QByteArray("1") << 64 << QByteArray("dflt");
        // The line breaks around the good section keep the noise from running into its header or
        // its entry.
        QTest::newRow("binary junk around a good section")
            << junk(5000, 1) + "\n[IPs]\n1=found\n" + junk(5000, 2) << QByteArray("IPs") << QByteArray("1") << 64
            << QByteArray("found");
        // The whole line is read although just 255 of its 200000 characters fit the buffer.
        QTest::newRow("very long line") << "[IPs]\n1=" + QByteArray(200000, 'x') + "\n"
                                        << QByteArray("IPs") << QByteArray("1") << 256 << QByteArray(255, 'x');
        QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF[IPs]\n1=a\n") << QByteArray("IPs")
                                         << QByteArray("1") << 64 << QByteArray("a");
    }

    void readString()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, section);
        QFETCH(QByteArray, key);
        QFETCH(int, size);
        QFETCH(QByteArray, expected);
        if (!file.isNull())
            put("x.ini", file);
        // Eight guard bytes behind the stated size show whether anything is written past it.
        QByteArray buffer(size + 8, '#');
        const DWORD count = GetPrivateProfileStringA(section, key, "dflt", buffer.data(), DWORD(size), "x.ini");
        // The count leaves out the terminating NUL, and the next check takes one byte more to see
        // that the NUL is there.
        QCOMPARE(count, DWORD(expected.size()));
        QCOMPARE(QByteArray(buffer.constData(), int(count) + 1), expected + '\0');
        QCOMPARE(buffer.mid(size), QByteArray(8, '#'));
    }

    void readStringFromAFolderOrPipeGivesTheDefault()
    {
        QVERIFY(QDir().mkdir("folder"));
        // Nobody has the other end of this pipe open. A plain blocking open for reading would wait
        // forever, so the test hangs if the function does not look at the file type first.
        QVERIFY(::mkfifo("pipe", 0600) == 0);
        QCOMPARE(GetPrivateProfileIntA("S", "k", 5, "pipe"), UINT(5));
        QCOMPARE(WritePrivateProfileStringA("S", "k", "v", "pipe"), FALSE);
        char buffer[16];
        QCOMPARE(GetPrivateProfileStringA("S", "k", "d", buffer, sizeof buffer, "folder"), DWORD(1));
        QCOMPARE(QByteArray(buffer), QByteArray("d"));
        // A null default acts as an empty string: length 0 and a terminated buffer.
        QCOMPARE(GetPrivateProfileStringA("S", "k", nullptr, buffer, sizeof buffer, "x.ini"), DWORD(0));
        QCOMPARE(QByteArray(buffer), QByteArray(""));
        QCOMPARE(GetPrivateProfileIntA("S", "k", 5, "folder"), UINT(5));
    }

    void readInt_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("defaultValue");
        QTest::addColumn<UINT>("expected");

        // The result type is unsigned, so a negative number comes back as its 32-bit pattern.
        QTest::newRow("negative") << QByteArray("-240") << 7 << UINT(-240);
        QTest::newRow("stops at the first non-digit") << QByteArray("12abc") << 7 << 12u;
        QTest::newRow("leading blanks and quotes") << QByteArray("  \"42\"") << 7 << 42u;
        // The default stands in for a missing key only. A key that holds no number reads as 0.
        QTest::newRow("empty value reads 0") << QByteArray("") << 7 << 0u;
        QTest::newRow("no digits reads 0") << QByteArray("abc") << 7 << 0u;
        QTest::newRow("blank after the sign reads 0") << QByteArray("- 5") << 7 << 0u;
        QTest::newRow("missing key gives the default") << QByteArray() << 7 << 7u;
        QTest::newRow("negative default as its bit pattern") << QByteArray() << -5 << UINT(-5);
        QTest::newRow("largest") << QByteArray("2147483647") << 7 << UINT(INT_MAX);
        QTest::newRow("smallest") << QByteArray("-2147483648") << 7 << UINT(INT_MIN);
        // Numbers beyond 32 bits stop at the nearest limit instead of wrapping. The row with a
        // thousand digits shows that the length does not matter either.
        QTest::newRow("too large clamps") << QByteArray("99999999999") << 7 << UINT(INT_MAX);
        QTest::newRow("just too large clamps") << QByteArray("2147483648") << 7 << UINT(INT_MAX);
        QTest::newRow("too small clamps") << QByteArray("-99999999999") << 7 << UINT(INT_MIN);
        QTest::newRow("a thousand digits") << QByteArray(1000, '9') << 7 << UINT(INT_MAX);
    }

    void readInt()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, defaultValue);
        QFETCH(UINT, expected);
        // A null value writes a file in which the section exists but the key does not.
        put("x.ini", value.isNull() ? QByteArray("[S]\r\nother=3\r\n") : "[S]\r\nk=" + value + "\r\n");
        QCOMPARE(GetPrivateProfileIntA("s", "K", defaultValue, "x.ini"), expected);
    }

    void valuesReadBackAsWritten_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("plain") << QByteArray("router.example.net");
        QTest::newRow("empty") << QByteArray("");
        // Must be put in quotes by the write, or the read would strip the blank and the tab.
        QTest::newRow("blanks at both ends") << QByteArray("  spaced\t");
        // Needs a second pair around it, since reading removes one pair.
        QTest::newRow("in quotes") << QByteArray("\"quoted\"");
        QTest::newRow("one quote") << QByteArray("\"");
        QTest::newRow("UTF-8") << QByteArray("h\xC3\xB6st");
        // Values are bytes in no particular encoding. This row and the next two would be damaged
        // by any conversion through Unicode.
        QTest::newRow("Latin-1") << QByteArray("h\xF6st");
        QTest::newRow("UTF-8 cut inside a character") << QByteArray("h\xC3");
        QTest::newRow("bytes no encoding has") << QByteArray("\xFF\xFE\x80\xC0\xAF\xED\xA0\x80");
        QTest::newRow("control characters") << QByteArray("\x01\x1B[31m\x7F");
    }

    void valuesReadBackAsWritten()
    {
        QFETCH(QByteArray, value);
        QCOMPARE(WritePrivateProfileStringA("S", "k", value, "x.ini"), TRUE);
        QCOMPARE(WritePrivateProfileStringA("S", "k", value, "x.ini"), TRUE); // the in-place path as well
        char buffer[64];
        QCOMPARE(GetPrivateProfileStringA("S", "k", "d", buffer, sizeof buffer, "x.ini"), DWORD(value.size()));
        QCOMPARE(QByteArray(buffer), value);
    }

    void writeReplacesTheFileAsAWhole()
    {
        put("x.ini", "[S]\r\nk=1\r\n");
        // A mode unlike the usual default, so that a new file which fails to take it over shows.
        QVERIFY(::chmod("x.ini", 0640) == 0);
        struct stat before = {};
        QVERIFY(::stat("x.ini", &before) == 0);
        // A reader that opened the old file goes on reading the old content.
        QFile reader("x.ini");
        QVERIFY(reader.open(QIODevice::ReadOnly));

        QCOMPARE(WritePrivateProfileStringA("S", "k", "2", "x.ini"), TRUE);

        struct stat after = {};
        QVERIFY(::stat("x.ini", &after) == 0);
        // Another inode proves that a new file took over the name. A write in place would have
        // kept the number and changed the text under the open reader.
        QVERIFY(after.st_ino != before.st_ino);
        QCOMPARE(after.st_mode & 07777, 0640u);
        QCOMPARE(contents("x.ini"), QByteArray("[S]\r\nk=2\r\n"));
        // The reader still holds the old inode, which lives on until it is closed.
        QCOMPARE(reader.readAll(), QByteArray("[S]\r\nk=1\r\n"));
        QCOMPARE(folderEntries(), QStringList { "x.ini" });
    }

    // The new text is on disk before it takes the old file's name, and the rename before the save
    // counts as done: a crash at any moment leaves one whole file.
    void saveSyncsTheTextBeforeTheRename()
    {
        put("x.ini", "[S]\nk=1\n");
        std::vector<std::string> calls;
        durabilityCalls = &calls;
        const BOOL written = WritePrivateProfileStringA("S", "k", "2", "x.ini");
        // Switched off before the first check can return, as the pointer refers to a local vector.
        durabilityCalls = nullptr;
        QCOMPARE(written, TRUE);
        // A rename is recorded in the folder, so the folder needs its own fsync before the new
        // name is sure to survive a crash.
        const std::string folder = fileNameOf(QDir::currentPath().toStdString());
        QCOMPARE(
            calls, (std::vector<std::string> { "fsync .x.ini.tmp", "rename .x.ini.tmp x.ini", "fsync " + folder }));
    }

    void writeThroughALinkChangesItsTarget()
    {
        put("real.ini", "[S]\nk=1\n");
        QVERIFY(::symlink("real.ini", "link.ini") == 0);
        QCOMPARE(WritePrivateProfileStringA("S", "k", "2", "link.ini"), TRUE);
        struct stat linkStatus = {};
        // lstat looks at the link itself, where stat would report on its target. A save that
        // renamed over link.ini would have turned it into a plain file.
        QVERIFY(::lstat("link.ini", &linkStatus) == 0);
        QVERIFY(S_ISLNK(linkStatus.st_mode));
        QCOMPARE(contents("real.ini"), QByteArray("[S]\nk=2\n"));
        QCOMPARE(folderEntries(), (QStringList { "link.ini", "real.ini" }));
    }

    void backslashSeparatesFolders()
    {
        QVERIFY(QDir().mkdir("sub"));
        QCOMPARE(WritePrivateProfileStringA("S", "k", "v", ".\\sub\\x.ini"), TRUE);
        QCOMPARE(contents("sub/x.ini"), QByteArray("[S]\r\nk=v\r\n"));
        // The value "v" has no digits and reads as 0. The default 3 would mean that the file was
        // not found.
        QCOMPARE(GetPrivateProfileIntA("S", "k", 3, ".\\sub\\x.ini"), 0u);
        QCOMPARE(folderEntries(), QStringList { "sub" });
    }
    void batchReadsOnceAndSavesOnce()
    {
        put("x.ini", "[S]\r\nk=1\r\n");
        struct stat before = {};
        QVERIFY(::stat("x.ini", &before) == 0);
        QVERIFY(BeginProfileUpdate("x.ini"));
        // Changed behind the batch's back: the batch goes on with what it read.
        put("x.ini", "[S]\r\nk=outside\r\n");
        // The batch answers reads from its copy in memory, so it gives 1 and not the 0 that
        // "outside" would read as.
        QCOMPARE(GetPrivateProfileIntA("S", "k", 0, "x.ini"), 1u);
        QCOMPARE(WritePrivateProfileStringA("S", "k", "2", "x.ini"), TRUE);
        QCOMPARE(WritePrivateProfileStringA("S", "j", "3", "x.ini"), TRUE);
        QCOMPARE(GetPrivateProfileIntA("S", "k", 0, "x.ini"), 2u);
        // The other spelling of the path must lead to the same batch, as j is not in the file yet.
        QCOMPARE(GetPrivateProfileIntA("S", "j", 0, ".\\x.ini"), 3u);
        // A refused write leaves the batch open and its earlier changes intact.
        QCOMPARE(WritePrivateProfileStringA("S", "bad", "a\nb", "x.ini"), FALSE);
        // Until the commit the file keeps what was put there from outside.
        QCOMPARE(contents("x.ini"), QByteArray("[S]\r\nk=outside\r\n"));

        // Starts with text, so the check below proves that a successful commit clears it.
        std::string error = "untouched";
        QVERIFY(CommitProfileUpdate("x.ini", &error));
        QCOMPARE(error, std::string());
        // The commit writes the batch's whole text, so the change made from outside is lost.
        QCOMPARE(contents("x.ini"), QByteArray("[S]\r\nk=2\r\nj=3\r\n"));
        QCOMPARE(folderEntries(), QStringList { "x.ini" });
        // After the commit, reads see the file again.
        put("x.ini", "[S]\r\nk=9\r\n");
        QCOMPARE(GetPrivateProfileIntA("S", "k", 0, "x.ini"), 9u);
    }

    void batchesThatChangeNothingWriteNothing()
    {
        put("x.ini", "[S]\r\nk=1\r\n");
        struct stat before = {}, after = {};
        QVERIFY(::stat("x.ini", &before) == 0);
        {
            ProfileBatch load("x.ini");
            QVERIFY(load.loaded());
            QCOMPARE(GetPrivateProfileIntA("S", "k", 0, "x.ini"), 1u);
            // Deleting a missing key succeeds but leaves the text as it was, so the commit has
            // nothing to save.
            QCOMPARE(WritePrivateProfileStringA("S", "missing", nullptr, "x.ini"), TRUE);
            QVERIFY(load.commit());
        }
        {
            // Goes out of scope without commit(), which must drop the change and also end the
            // batch.
            ProfileBatch abandoned("x.ini");
            QCOMPARE(WritePrivateProfileStringA("S", "k", "2", "x.ini"), TRUE);
        }
        QVERIFY(::stat("x.ini", &after) == 0);
        // A save would have put a new file with another inode in place, so the same number means
        // that none took place.
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(contents("x.ini"), QByteArray("[S]\r\nk=1\r\n"));
        QVERIFY(ProfileBatch("missing.ini").commit());
        QVERIFY(!QFile::exists("missing.ini"));
        QCOMPARE(folderEntries(), QStringList { "x.ini" });
    }

    void nestedBatchesSaveAtTheOutermostCommit()
    {
        QVERIFY(BeginProfileUpdate("x.ini"));
        QVERIFY(BeginProfileUpdate("x.ini"));
        QCOMPARE(WritePrivateProfileStringA("S", "k", "1", "x.ini"), TRUE);
        // The inner commit succeeds but only closes its own level.
        QVERIFY(CommitProfileUpdate("x.ini", nullptr));
        QVERIFY(!QFile::exists("x.ini"));
        QVERIFY(CommitProfileUpdate("x.ini", nullptr));
        QCOMPARE(contents("x.ini"), QByteArray("[S]\r\nk=1\r\n"));
        std::string error;
        // Both levels are closed by now, so one commit too many is an error with a message of its
        // own.
        QVERIFY(!CommitProfileUpdate("x.ini", &error));
        QVERIFY(!error.empty());
    }

    // Each round kills a child that saves 25 entries over and over at some moment of a save.
    void killedSaveLeavesTheOldFileOrTheNewOne()
    {
        // The two valid states are produced by the code under test and kept for comparison. The
        // file starts the rounds as variant 'a'.
        QVERIFY(saveRecentList('b'));
        const QByteArray b = contents("x.ini");
        QVERIFY(saveRecentList('a'));
        const QByteArray a = contents("x.ini");
        QVERIFY(a != b);
        // A fixed seed repeats the same delays on each run, although the point of a save they hit
        // still depends on the machine.
        std::mt19937 random(20240611);
        std::uniform_int_distribution<int> delayMicroseconds(0, 20000);
        int leftovers = 0;
        for (int round = 0; round < 50; ++round) {
            const pid_t child = ::fork();
            QVERIFY(child >= 0);
            // The child never leaves this loop, so it cannot go on to run the rest of the tests a
            // second time.
            if (child == 0) {
                for (;;) {
                    saveRecentList('b');
                    saveRecentList('a');
                }
            }
            ::usleep(useconds_t(delayMicroseconds(random)));
            QCOMPARE(::kill(child, SIGKILL), 0);
            int status = 0;
            // Waiting makes sure that the child has gone before the folder is read, and leaves no
            // zombie.
            QCOMPARE(::waitpid(child, &status, 0), child);
            // The child must have died from the signal. An exit of its own would mean that the
            // loop was not running.
            QVERIFY(WIFSIGNALED(status));

            const QByteArray now = contents("x.ini");
            QVERIFY2(now == a || now == b, qPrintable(QString("round %1: %2").arg(round).arg(QString(now))));
            QStringList entries = folderEntries();
            // A temporary file may remain, as a killed process cannot tidy up. It is counted and
            // taken off the list, and anything else beside x.ini fails the round.
            leftovers += entries.removeAll(".x.ini.tmp");
            QCOMPARE(entries, QStringList { "x.ini" });
        }
        qInfo("%d of 50 kills left a temporary file", leftovers);
        // One more save must succeed over a leftover and clear it away.
        QVERIFY(saveRecentList('b'));
        QCOMPARE(contents("x.ini"), b);
        QCOMPARE(folderEntries(), QStringList { "x.ini" });
    }

    void leftoverTemporaryFileIsReplaced()
    {
        put("x.ini", "[S]\r\nk=1\r\n");
        QVERIFY(::chmod("x.ini", 0640) == 0);
        // What a save killed in the middle leaves behind: the name that the next save wants to use
        // itself.
        put(".x.ini.tmp", "half a fi");
        // Read-only, and with a mode that differs from x.ini's 0640, so the check below shows
        // whether the old temporary file's mode slipped through.
        QVERIFY(::chmod(".x.ini.tmp", 0400) == 0);
        QCOMPARE(WritePrivateProfileStringA("S", "k", "2", "x.ini"), TRUE);
        QCOMPARE(contents("x.ini"), QByteArray("[S]\r\nk=2\r\n"));
        struct stat status = {};
        QVERIFY(::stat("x.ini", &status) == 0);
        QCOMPARE(status.st_mode & 07777, 0640u);
        QCOMPARE(folderEntries(), QStringList { "x.ini" });
    }

    void failedCommitsSayWhereAndWhy_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("reason");
        QTest::newRow("read-only file") << "readonly.ini"
                                        << "readonly.ini: the file is read-only";
        // The message names the target and not the link, as that is the file whose mode has to
        // change.
        QTest::newRow("read-only file behind a link") << "link.ini"
                                                      << "/readonly.ini: the file is read-only";
        QTest::newRow("folder does not exist") << "missing/x.ini"
                                               << "missing/x.ini: No such file or directory";
        QTest::newRow("a folder in the file's place") << "folder"
                                                      << "folder: not a regular file";
        // What a user can plant in a shared folder for root to write through.
        QTest::newRow("a link of another user") << "planted.ini"
                                                << "planted.ini: a symbolic link of another user, not followed";
        // The first link is the user's own, so the owner has to be checked at every step of the
        // chain and not just at its start.
        QTest::newRow("our link to a link of another user")
            << "ours.ini"
            << "ours.ini: a symbolic link of another user, not followed";
    }

    void failedCommitsSayWhereAndWhy()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, reason);
        const QByteArray original("[S]\r\nk=1\r\n");
        put("readonly.ini", original);
        // Root passes every access() check; the mode still says no.
        QVERIFY(::chmod("readonly.ini", 0444) == 0);
        QVERIFY(::symlink("readonly.ini", "link.ini") == 0);
        QVERIFY(QDir().mkdir("folder"));
        // A file of root's that its owner may write, so that only the link's owner stands in the way.
        put("secret.ini", original);
        QVERIFY(::chmod("secret.ini", 0640) == 0);
        QVERIFY(::symlink("secret.ini", "planted.ini") == 0);
        QVERIFY(::symlink("planted.ini", "ours.ini") == 0);
        if (fileName == "planted.ini" || fileName == "ours.ini") {
            // For an ordinary user lchown to somebody else fails, so these two rows cannot be set
            // up.
            if (::geteuid() != 0)
                QSKIP("only root can give a link to another user");
            // lchown changes the owner of the link itself, while chown would follow it and change
            // secret.ini.
            QVERIFY(::lchown("planted.ini", 65534, 65534) == 0); // nobody
        }
        const QStringList before = folderEntries();
        const QByteArray name = fileName.toLocal8Bit();

        QCOMPARE(WritePrivateProfileStringA("S", "k", "2", name), FALSE);
        // The same write again inside a batch, because the single call returns FALSE without a
        // reason, while the commit supplies the text.
        BeginProfileUpdate(name);
        WritePrivateProfileStringA("S", "k", "2", name);
        std::string error;
        QVERIFY(!CommitProfileUpdate(name, &error));
        // Only the end is compared, as the front of the path holds the random name of the
        // temporary folder.
        QVERIFY2(QString::fromStdString(error).endsWith(reason), error.c_str());
        QCOMPARE(contents("readonly.ini"), original);
        QCOMPARE(contents("secret.ini"), original);
        struct stat secret = {};
        QVERIFY(::stat("secret.ini", &secret) == 0);
        // The target's mode must be untouched as well as its content.
        QCOMPARE(secret.st_mode & 07777, 0640u);
        QCOMPARE(folderEntries(), before);
    }

    void hardLinkedFileStaysOneFile()
    {
        put("x.ini", "[S]\r\nk=1\r\n");
        QVERIFY(::link("x.ini", "other.ini") == 0);
        // First longer, then shorter than the original: the second write must cut the file, or the
        // rest of the long value would remain behind it.
        QCOMPARE(WritePrivateProfileStringA("S", "k", "a much longer value than before", "x.ini"), TRUE);
        QCOMPARE(WritePrivateProfileStringA("S", "k", "2", "x.ini"), TRUE);
        struct stat one = {}, other = {};
        QVERIFY(::stat("x.ini", &one) == 0 && ::stat("other.ini", &other) == 0);
        // Renaming a new file over x.ini would leave other.ini with the old text. The shared inode
        // shows that such a file is written in place, unlike in writeReplacesTheFileAsAWhole.
        QCOMPARE(one.st_ino, other.st_ino);
        QCOMPARE(one.st_nlink, nlink_t(2));
        QCOMPARE(contents("other.ini"), QByteArray("[S]\r\nk=2\r\n"));
        QCOMPARE(folderEntries(), (QStringList { "other.ini", "x.ini" }));
    }

    // A file system of 64 KiB of its own, mounted in a mount namespace of a child process, filled up.
    void fullDiskFailsTheCommitAndKeepsTheFile()
    {
        if (::geteuid() != 0)
            QSKIP("mounting a small file system needs root");
        int channel[2];
        // The child reports through this pipe, as a QtTest check that failed there would not reach
        // the parent's results.
        QVERIFY(::pipe(channel) == 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            ::close(channel[0]);
            // Sends the verdict and leaves with _exit, so the copied test program runs none of its
            // exit handlers and flushes no inherited output twice.
            const auto answer = [&](const std::string &text) {
                (void)!::write(channel[1], text.data(), text.size());
                ::_exit(0);
            };
            // Marking every mount private keeps the new one from spreading to the rest of the
            // system, and it disappears with the child's namespace. If any step is not permitted,
            // the test is skipped.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                || ::mkdir("small", 0755) != 0 || ::mount("tmpfs", "small", "tmpfs", 0, "size=64k") != 0)
                answer(std::string("skip: ") + std::strerror(errno));
            // Saved while there is still room, so there is an old file that can be lost.
            if (!WritePrivateProfileStringA("S", "k", "1", "small/x.ini"))
                answer("first save failed");
            const int filler = ::open("small/filler", O_WRONLY | O_CREAT, 0600);
            const std::string block(4096, 'f');
            // Goes on until a write fails or stores nothing, which means that the 64 KiB are used
            // up.
            while (::write(filler, block.data(), block.size()) > 0) { }
            ::close(filler);
            std::string error;
            BeginProfileUpdate("small/x.ini");
            // 20000 bytes cannot fit on the full disk, so the failure comes while the temporary
            // file is written, before any rename.
            WritePrivateProfileStringA("S", "k", std::string(20000, 'v').c_str(), "small/x.ini");
            if (CommitProfileUpdate("small/x.ini", &error))
                answer("saved on a full disk");
            // The failed commit has ended the batch, so this reads the file on the disk again.
            const bool kept = GetPrivateProfileIntA("S", "k", 0, "small/x.ini") == 1;
            const bool clean = ::access("small/.x.ini.tmp", F_OK) != 0;
            // Any fault is added to the message, so one comparison in the parent covers the text,
            // the kept file and the removed temporary file.
            answer(error + (kept ? "" : " / file changed") + (clean ? "" : " / temporary file left"));
        }
        ::close(channel[1]);
        QByteArray said;
        char buffer[512];
        // Reads until the end of the pipe, which comes when the child exits, because the parent
        // has closed its own writing end.
        for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
            said.append(buffer, int(n));
        ::close(channel[0]);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        if (said.startsWith("skip: "))
            QSKIP(said.constData());
        // The path is shown from the root, so the user can find the file.
        QCOMPARE(said, QDir::currentPath().toUtf8() + "/small/x.ini: No space left on device");
    }
};

// An application without a window system is enough, since everything here works on files and
// processes.
QTEST_GUILESS_MAIN(TestProfile)
#include "tst_profile.moc"
