// ValidateSettings: each option's limits, and that it touches nothing but the option out of range; what a
// trace without a window reads from the settings file.
#include "settings/options.h"
#include "settings/settingsfile.h"
#include "trace/columns.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <climits>
#include <iterator>

namespace {

// The three lists below belong together by position: fields[i], fieldNames[i] and the Field value
// i must name the same member, so a new option goes into all of them at the same place.
constexpr int Settings::*fields[] = { &Settings::PingTimeout, &Settings::TraceDelay, &Settings::PingDelay,
    &Settings::TraceTTL, &Settings::MaxHops, &Settings::Retries, &Settings::IgnoreFirst, &Settings::CopyHTML };
constexpr const char *fieldNames[]
    = { "PingTimeout", "TraceDelay", "PingDelay", "TraceTTL", "MaxHops", "Retries", "IgnoreFirst", "CopyHTML" };
// Indexes into fields, carried through the test rows as int because a QtTest data column accepts
// exactly the type it was declared with.
enum Field
{
    PingTimeout,
    TraceDelay,
    PingDelay,
    TraceTTL,
    MaxHops,
    Retries,
    IgnoreFirst,
    CopyHTML
};

// Valid and unlike any replacement value, so that a field reset by mistake shows.
constexpr Settings baseline { 500, 7, 9, 64, 20, 3, 5, 6 };

// The fields that differ, by name, or an empty text.
QString differences(const Settings &actual, const Settings &expected)
{
    QStringList found;
    // Reads the same member of both structs through its pointer, so one loop covers every listed
    // option. A Retries of 3 where 1 is wanted gives "Retries is 3, expected 1".
    for (std::size_t i = 0; i < std::size(fields); ++i)
        if (actual.*fields[i] != expected.*fields[i])
            found
                << QString("%1 is %2, expected %3").arg(fieldNames[i]).arg(actual.*fields[i]).arg(expected.*fields[i]);
    return found.join("; ");
}

} // namespace

// Sets AppSettings(), the settings shared by the whole program, to known values, lets
// ValidateSettings correct them in place and compares every listed field through differences().
// The last test goes through a real settings file and the shared column table instead. Because
// that state outlives a test function, each one sets up what it needs first, and the values at
// program start are copied before anything else runs.
class TestOptions : public QObject
{
    Q_OBJECT

    Settings m_atStart;

private slots:
    // Before any test function, in whatever order they are asked for.
    void initTestCase() { m_atStart = AppSettings(); }

    void startsAtZeroAndZeroGetsOneRetry()
    {
        // Compares the copy taken in initTestCase, since AppSettings() itself may already hold
        // another test's values.
        const QString atStart = differences(m_atStart, Settings {});
        QVERIFY2(atStart.isEmpty(), qPrintable(atStart));
        AppSettings() = Settings {};
        ValidateSettings();
        // Zero lies within the limits of every option but Retries, the sixth value, which is
        // raised to 1.
        const QString validated = differences(AppSettings(), Settings { 0, 0, 0, 0, 0, 1, 0, 0 });
        QVERIFY2(validated.isEmpty(), qPrintable(validated));
    }

    void validate_data()
    {
        QTest::addColumn<int>("field");
        QTest::addColumn<int>("input");
        QTest::addColumn<int>("expected");

        // A value out of range gets a fixed replacement, not the nearest limit: 8001 becomes 1000,
        // not 8000.
        QTest::newRow("PingTimeout above 8000") << int(PingTimeout) << 8001 << 1000;
        QTest::newRow("PingTimeout 8000 stays") << int(PingTimeout) << 8000 << 8000;
        QTest::newRow("PingTimeout 0 stays") << int(PingTimeout) << 0 << 0;
        QTest::newRow("PingTimeout -1") << int(PingTimeout) << -1 << 1000;
        QTest::newRow("PingTimeout INT_MIN") << int(PingTimeout) << INT_MIN << 1000;
        // The two delays have a lower limit only: negatives become 0, and even INT_MAX stays.
        QTest::newRow("TraceDelay -5") << int(TraceDelay) << -5 << 0;
        QTest::newRow("TraceDelay 0 stays") << int(TraceDelay) << 0 << 0;
        QTest::newRow("TraceDelay huge stays") << int(TraceDelay) << INT_MAX << INT_MAX;
        QTest::newRow("PingDelay -1") << int(PingDelay) << -1 << 0;
        QTest::newRow("PingDelay huge stays") << int(PingDelay) << 2000000000 << 2000000000;
        // TraceTTL allows 0 to 128 and MaxHops 0 to 40. Both fall back to 32 on either side.
        QTest::newRow("TraceTTL 129") << int(TraceTTL) << 129 << 32;
        QTest::newRow("TraceTTL 128 stays") << int(TraceTTL) << 128 << 128;
        QTest::newRow("TraceTTL 0 stays") << int(TraceTTL) << 0 << 0;
        QTest::newRow("TraceTTL -1") << int(TraceTTL) << -1 << 32;
        QTest::newRow("MaxHops 41") << int(MaxHops) << 41 << 32;
        QTest::newRow("MaxHops 40 stays") << int(MaxHops) << 40 << 40;
        QTest::newRow("MaxHops 0 stays") << int(MaxHops) << 0 << 0;
        QTest::newRow("MaxHops -1") << int(MaxHops) << -1 << 32;
        // Here 0 is out of range too: 1 to 10 stay, and anything else becomes 1.
        QTest::newRow("Retries 0") << int(Retries) << 0 << 1;
        QTest::newRow("Retries 1 stays") << int(Retries) << 1 << 1;
        QTest::newRow("Retries 10 stays") << int(Retries) << 10 << 10;
        QTest::newRow("Retries 11") << int(Retries) << 11 << 1;
        QTest::newRow("Retries -1") << int(Retries) << -1 << 1;
        // These two have no limits, so the extremes must come through unchanged.
        QTest::newRow("IgnoreFirst negative untouched") << int(IgnoreFirst) << -7 << -7;
        QTest::newRow("IgnoreFirst large untouched") << int(IgnoreFirst) << INT_MAX << INT_MAX;
        QTest::newRow("CopyHTML negative untouched") << int(CopyHTML) << INT_MIN << INT_MIN;
        QTest::newRow("CopyHTML large untouched") << int(CopyHTML) << 99 << 99;
    }

    void validate()
    {
        QFETCH(int, field);
        QFETCH(int, input);
        QFETCH(int, expected);
        Settings &settings = AppSettings();
        // Starting from the baseline on every row clears what the previous row left in the shared
        // settings.
        settings = baseline;
        settings.*fields[field] = input;
        ValidateSettings();
        Settings want = baseline;
        // One field differs from the baseline, so a change to any other listed field is reported
        // as well.
        want.*fields[field] = expected;
        const QString wrong = differences(settings, want);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }

    // The report's load, with numbers at the ends of 32 bits: nothing it computes from them overflows.
    void traceSettingsAtTheEndsOf32Bits()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The settings file is found by its relative name, so the working folder is switched for
        // the load.
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path()));
        QFile file("hopwarden.ini");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[Setup]\nPingTimeout=-2147483648\nTraceDelay=2147483647\nPingDelay=-2147483648\n"
                   "MaxHops=2147483647\nIgnoreFirst=-2147483648\n"
                   "[Columns]\nColumn1=-2147483648\nColumn2=2147483647\nColumn3=-2147483647\n");
        // Closing flushes QFile's buffer. Without it the load could read an empty file.
        file.close();
        ResetColumnTable();
        LoadTraceSettings();
        // Goes back before the first comparison, because a failing QCOMPARE returns at once and
        // the temporary folder is deleted with dir.
        QVERIFY(QDir::setCurrent(before));

        const ColumnTable &table = Columns();
        // The sign of a stored number tells hidden from visible and its magnitude is the width.
        // The magnitude of -2147483648 does not fit in an int, so the width stops at 2147483647.
        QCOMPARE(table.columns[1].visible, 0);
        QCOMPARE(table.columns[1].width, INT_MAX);
        QCOMPARE(table.columns[2].visible, 1);
        QCOMPARE(table.columns[2].width, INT_MAX);
        // One above the smallest int, whose magnitude fits exactly.
        QCOMPARE(table.columns[3].visible, 0);
        QCOMPARE(table.columns[3].width, INT_MAX);
        // The file has no Column4, so the width from ResetColumnTable remains.
        QCOMPARE(table.columns[4].width, 50);
        // TraceTTL, Retries and CopyHTML are not in the file, yet they must not keep values from
        // earlier tests. IgnoreFirst must come out as 0 although the file holds a number for it.
        const QString wrong = differences(AppSettings(), Settings { 1000, INT_MAX, 0, 32, 32, 1, 0, 0 });
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        // Later users of the shared table find its defaults again.
        ResetColumnTable();
    }
};

QTEST_GUILESS_MAIN(TestOptions)
#include "tst_options.moc"
