// The recent-entry lists between an editable QComboBox and the settings file in the current folder.
#include "platform/gui/recentlist.h"
#include "settings/options.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A relative name, resolved against the current folder. Since init() moves that folder to a
// temporary one, put() and contents() reach the same file that the functions under test open
// through SETTINGS_FILE.
const QString fileName = "hopwarden.ini";

// QVERIFY and QCOMPARE return only from this helper: after a failed write the test is marked as
// failed, but the calling function carries on.
void put(const QByteArray &bytes)
{
    QFile file(fileName);
    // Opened without QIODevice::Text, so the "\r\n" and "\n" in the test rows reach the disk
    // unchanged. The exact comparisons of line endings depend on this.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A file that can't be opened gives an empty array, which then fails the comparison with the
// non-empty text expected.
QByteArray contents()
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList entriesOf(const QComboBox &box)
{
    QStringList entries;
    for (int i = 0; i < box.count(); ++i)
        entries << box.itemText(i);
    return entries;
}

// Both ends are included: numbered("e", 1, 16) gives the 16 entries e1 to e16.
QStringList numbered(const QString &prefix, int first, int last)
{
    QStringList entries;
    for (int i = first; i <= last; ++i)
        entries << prefix + QString::number(i);
    return entries;
}

// The two bytes C3 B6 are one character in UTF-8. The hex escape ends by itself before "st"
// because s is not a hex digit.
const QString hoest = QString::fromUtf8("h\xC3\xB6st");

// Laid out just as SaveRecentList writes a section, with Selected first and then the keys from 1
// up, so a load and a save can be compared byte for byte. Selected counts from 1: 2 means
// 192.0.2.10.
const QByteArray example = "[IPs]\nSelected=2\n1=router.example.net\n2=192.0.2.10\n3=mail.example.org\n";

} // namespace

// QtTest runs each test slot once per row of the slot with the same name plus _data. init() and
// cleanup() run around every row, so no row sees the file or the box of another.
class TestRecentList : public QObject
{
    Q_OBJECT

    QTemporaryDir *m_dir = nullptr;
    QString m_previous;
    QComboBox *m_box = nullptr;

private slots:
    void init()
    {
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        m_previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_dir->path()));
        m_box = new QComboBox;
        m_box->setEditable(true);
    }

    void cleanup()
    {
        delete m_box;
        // Leave the temporary folder before deleting m_dir, as Windows does not remove a folder
        // that is a process's current one.
        QDir::setCurrent(m_previous);
        delete m_dir;
    }

    void settingsFileIsInTheCurrentFolder() { QCOMPARE(QByteArray(SETTINGS_FILE), QByteArray(".\\hopwarden.ini")); }

    // The column "selected" is the expected return value, the number read from the file or 1 where
    // there is none. It is not the box's index, which counts from 0.
    void load_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("editText");
        QTest::addColumn<int>("selected");

        // Keys are read upwards from 1 and reading stops at the missing 3, so 4=d is never
        // reached.
        QTest::newRow("a missing key ends the list")
            << QByteArray("[IPs]\r\n1=a\r\n2=b\r\n4=d\r\n") << QStringList { "a", "b" } << "a" << 1;
        QTest::newRow("an empty value ends the list")
            << QByteArray("[IPs]\r\n1=a\r\n2=\r\n3=c\r\n") << QStringList { "a" } << "a" << 1;
        QTest::newRow("Selected picks the entry")
            << example << QStringList { "router.example.net", "192.0.2.10", "mail.example.org" } << "192.0.2.10" << 2;
        QTest::newRow("Selected 0 leaves the field empty")
            << QByteArray("[IPs]\nSelected=0\n1=a\n2=b\n") << QStringList { "a", "b" } << "" << 0;
        // A number outside the list is returned as it stands, not clamped: 3 comes back although
        // there are two entries, and none becomes current.
        QTest::newRow("Selected beyond the end leaves the field empty")
            << QByteArray("[IPs]\nSelected=3\n1=a\n2=b\n") << QStringList { "a", "b" } << "" << 3;
        QTest::newRow("negative Selected leaves the field empty")
            << QByteArray("[IPs]\nSelected=-4\n1=a\n") << QStringList { "a" } << "" << -4;
        QTest::newRow("empty section") << QByteArray("[IPs]\nSelected=1\n") << QStringList {} << "" << 1;
        // A null array, unlike an empty one, makes load() skip put(), so the file does not exist
        // at all.
        QTest::newRow("no file") << QByteArray() << QStringList {} << "" << 1;
        QTest::newRow("another section's entries are not ours")
            << QByteArray("[Hosts]\n1=h\n[IPs]\n") << QStringList {} << "" << 1;
        QTest::newRow("UTF-8 text") << QByteArray("[IPs]\n1=h\xC3\xB6st\n") << QStringList { hoest } << hoest << 1;
        QTest::newRow("300 characters load as 255") << "[IPs]\n1=" + QByteArray(300, 'x') + "\n"
                                                    << QStringList { QString(255, 'x') } << QString(255, 'x') << 1;
        // The 255th and 256th bytes are one character: half of it would load as a replacement character.
        QTest::newRow("a character cut at 255 bytes goes as a whole")
            << "[IPs]\n1=" + QByteArray(254, 'a') + "\xC3\xA9\n"
            << QStringList { QString(254, 'a') } << QString(254, 'a') << 1;
    }

    void load()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, entries);
        QFETCH(QString, editText);
        QFETCH(int, selected);
        if (!file.isNull())
            put(file);
        // Leftovers that loading has to clear, both items and typed text, even when the file has
        // no entries.
        m_box->addItems({ "stale", "items" });
        m_box->setEditText("stale text");

        QCOMPARE(LoadRecentList(m_box, "IPs", SETTINGS_FILE), selected);
        QCOMPARE(entriesOf(*m_box), entries);
        QCOMPARE(m_box->currentText(), editText);
        // Selected=2 must give index 1. Rows that expect an empty field must have no current item,
        // which is -1.
        QCOMPARE(m_box->currentIndex(), editText.isEmpty() ? -1 : selected - 1);
        QCOMPARE(m_box->insertPolicy(), QComboBox::NoInsert);
    }

    void add_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<int>("current");
        QTest::addColumn<QString>("editText");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<int>("currentAfter");

        // Inserting at the top moves the current entry down by one: "b" goes from index 1 to 2 and
        // stays current.
        QTest::newRow("new entry goes on top")
            << QStringList { "a", "b" } << 1 << "b" << QByteArray("c") << QStringList { "c", "a", "b" } << 2;
        QTest::newRow("empty text changes nothing")
            << QStringList { "a", "b" } << 0 << "a" << QByteArray("") << QStringList { "a", "b" } << 0;
        QTest::newRow("same text in another case changes nothing")
            << QStringList { "x", "Example.COM", "y" } << 0 << "x" << QByteArray("example.com")
            << QStringList { "x", "Example.COM", "y" } << 0;
        QTest::newRow("a prefix of an entry is new")
            << QStringList { "example.com" } << 0 << "example.com" << QByteArray("example")
            << QStringList { "example", "example.com" } << 1;
        QTest::newRow("the 17th entry drops the bottom one") << numbered("e", 1, 16) << 0 << "e1" << QByteArray("new")
                                                             << QStringList { "new" } + numbered("e", 1, 15) << 1;
        // One entry goes in and one drops out, so a list already longer than 16 is not trimmed to
        // 16.
        QTest::newRow("20 loaded entries stay 20") << numbered("e", 1, 20) << 3 << "e4" << QByteArray("new")
                                                   << QStringList { "new" } + numbered("e", 1, 19) << 4;
        // The entry at index 15 would move to 16 and is dropped, so nothing is current, yet the
        // field still shows e16.
        QTest::newRow("dropping the current entry keeps its text in the field")
            << numbered("e", 1, 16) << 15 << "e16" << QByteArray("new") << QStringList { "new" } + numbered("e", 1, 15)
            << -1;
        // QComboBox makes the first item put into an empty box current by itself, which would
        // overwrite the typed text. The row expects index -1 and the text untouched.
        QTest::newRow("first entry of an empty list is not selected")
            << QStringList {} << -1 << "typed" << QByteArray("host") << QStringList { "host" } << -1;
        QTest::newRow("text typed over the current entry stays")
            << QStringList { "a", "b" } << 0 << "a partly typed" << QByteArray("c") << QStringList { "c", "a", "b" }
            << 1;
        QTest::newRow("UTF-8 text") << QStringList { "a" } << 0 << "a" << QByteArray("h\xC3\xB6st")
                                    << QStringList { hoest, "a" } << 1;
    }

    void add()
    {
        QFETCH(QStringList, before);
        QFETCH(int, current);
        QFETCH(QString, editText);
        QFETCH(QByteArray, text);
        QFETCH(QStringList, after);
        QFETCH(int, currentAfter);
        m_box->addItems(before);
        m_box->setCurrentIndex(current);
        // Must follow setCurrentIndex(), which replaces the field's text with that of the item.
        m_box->setEditText(editText);

        AddRecentEntry(m_box, text);
        QCOMPARE(entriesOf(*m_box), after);
        QCOMPARE(m_box->currentText(), editText);
        QCOMPARE(m_box->currentIndex(), currentAfter);
    }

    void save_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QByteArray>("currentText");
        QTest::addColumn<QByteArray>("after");

        QTest::newRow("empty current text selects 1") << QByteArray() << QStringList { "a", "b", "c" } << QByteArray("")
                                                      << QByteArray("[IPs]\r\nSelected=1\r\n1=a\r\n2=b\r\n3=c\r\n");
        QTest::newRow("current text in no entry selects 1")
            << QByteArray() << QStringList { "a", "b" } << QByteArray("zzz")
            << QByteArray("[IPs]\r\nSelected=1\r\n1=a\r\n2=b\r\n");
        QTest::newRow("current text matches in another case")
            << QByteArray() << QStringList { "a", "Router.Example.NET", "c" } << QByteArray("router.example.net")
            << QByteArray("[IPs]\r\nSelected=2\r\n1=a\r\n2=Router.Example.NET\r\n3=c\r\n");
        // The whole section is replaced, including keys that are neither Selected nor a number in
        // sequence, such as Odd.
        QTest::newRow("old keys are gone")
            << QByteArray("[IPs]\r\nSelected=4\r\n1=o\r\n2=p\r\n3=q\r\n4=r\r\n9=s\r\nOdd=1\r\n") << QStringList { "a" }
            << QByteArray("a") << QByteArray("[IPs]\r\nSelected=1\r\n1=a\r\n");
        QTest::newRow("other sections and comments stay")
            << QByteArray("; mine\r\n[Options]\r\nPingTimeout=5\r\n[IPs]\r\n1=old\r\n\r\n[Hosts]\r\n1=h\r\n")
            << QStringList { "n", "m" } << QByteArray("m")
            << QByteArray("; mine\r\n[Options]\r\nPingTimeout=5\r\n[IPs]\r\nSelected=2\r\n1=n\r\n2=m\r\n\r\n[Hosts]"
                          "\r\n1=h\r\n");
        // New lines take the line ending the file already has, here "\n"; the rows that start
        // without a file expect "\r\n". Selected=1 is written even with no entries.
        QTest::newRow("empty list") << QByteArray("[IPs]\n1=old\n") << QStringList {} << QByteArray("")
                                    << QByteArray("[IPs]\nSelected=1\n");
        QTest::newRow("UTF-8 bytes as they are") << QByteArray() << QStringList { hoest } << QByteArray("H\xC3\x96ST")
                                                 << QByteArray("[IPs]\r\nSelected=1\r\n1=h\xC3\xB6st\r\n");
    }

    void save()
    {
        QFETCH(QByteArray, before);
        QFETCH(QStringList, entries);
        QFETCH(QByteArray, currentText);
        QFETCH(QByteArray, after);
        if (!before.isNull())
            put(before);
        m_box->addItems(entries);
        SaveRecentList(m_box, "IPs", currentText, SETTINGS_FILE);
        QCOMPARE(contents(), after);
        // Saving only reads the box.
        QCOMPARE(entriesOf(*m_box), entries);
    }

    void roundTripKeepsEveryByte_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::newRow("LF") << example;
        // replace() changes the array in place, so it works on a copy of the constant.
        QTest::newRow("CR LF") << QByteArray(example).replace("\n", "\r\n");
    }

    void roundTripKeepsEveryByte()
    {
        QFETCH(QByteArray, file);
        put(file);
        QCOMPARE(LoadRecentList(m_box, "IPs", SETTINGS_FILE), 2);
        QCOMPARE(m_box->currentText(), "192.0.2.10");
        SaveRecentList(m_box, "IPs", m_box->currentText().toUtf8(), SETTINGS_FILE);
        QCOMPARE(contents(), file);
    }

    // The cut made on loading is permanent once saved: 300 characters in the file become 255.
    void longEntrySavesBackCut()
    {
        put("[IPs]\r\n1=" + QByteArray(300, 'x') + "\r\n");
        LoadRecentList(m_box, "IPs", SETTINGS_FILE);
        SaveRecentList(m_box, "IPs", "", SETTINGS_FILE);
        QCOMPARE(contents(), "[IPs]\r\nSelected=1\r\n1=" + QByteArray(255, 'x') + "\r\n");
    }

    // With QComboBox's default insert policy, Return would add the typed text as an item.
    // LoadRecentList sets NoInsert, even when there is no file, as here.
    void enterDoesNotAddItems()
    {
        LoadRecentList(m_box, "IPs", SETTINGS_FILE);
        m_box->show();
        m_box->setEditText("typed.example");
        QTest::keyClick(m_box, Qt::Key_Return);
        QCOMPARE(m_box->count(), 0);
    }
};

// Supplies main() with the QApplication that a QComboBox needs. The .moc include below is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestRecentList)
#include "tst_recentlist.moc"
