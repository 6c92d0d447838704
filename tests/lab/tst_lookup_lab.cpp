// Name lookups through the Windows Sockets layer inside a namespace whose hosts file and resolver
// configuration are the test's own: names come from that hosts file, and a name it lacks fails, and
// fails soon, since the only name server is 127.0.0.1 of the namespace, where nothing listens.
#include "netlab.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace {

// The resolver's own time-outs (5 s a try) would show up as answers later than this.
constexpr qint64 promptAnswerMs = 4000;

QStringList lines(const QByteArray &output)
{
    return QString::fromLocal8Bit(output).split('\n', Qt::SkipEmptyParts);
}

int errorOf(const QStringList &outputLines)
{
    for (const QString &line : outputLines)
        if (line.startsWith("error "))
            return line.mid(6).toInt();
    return -1;
}

// A name of a large pool: more addresses than a 1024-byte lookup area holds.
constexpr int MANY_ADDRESSES = 200;

QString manyAddress(int i)
{
    return QStringLiteral("10.2.%1.%2").arg(i / 100).arg(i % 100 + 1);
}

} // namespace

class TstLookupLab : public QObject
{
    Q_OBJECT

    std::unique_ptr<netlab::Lab> m_lab;
    QString m_ns;
    QString m_noLab;

private slots:
    void initTestCase()
    {
        if (!netlab::available(&m_noLab))
            QSKIP(qPrintable(m_noLab));
        m_lab = std::make_unique<netlab::Lab>("lk");
        m_ns = m_lab->addHost("a");
        QByteArray hosts = "127.0.0.1 localhost\n10.1.2.3 router-one.lab router-one\n";
        for (int i = 0; i < MANY_ADDRESSES; ++i)
            hosts += manyAddress(i).toLatin1() + " many.lab\n";
        m_lab->setHostsFile(m_ns, hosts);
        m_lab->setResolvConf(m_ns, "nameserver 127.0.0.1\n");
    }

    void cleanupTestCase() { m_lab.reset(); }

    void lookups_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QStringList>("expectedLines");

        QTest::newRow("reverse, from the hosts file") << QStringList { "reverse", "10.1.2.3" } << true
                                                      << QStringList { "name router-one.lab", "address 10.1.2.3" };
        QTest::newRow("forward, from the hosts file") << QStringList { "forward", "router-one.lab" } << true
                                                      << QStringList { "name router-one.lab", "address 10.1.2.3" };
        QTest::newRow("forward, by the short alias") << QStringList { "forward",
            "router-one" } << true << QStringList { "name router-one.lab", "alias router-one", "address 10.1.2.3" };
        QTest::newRow("forward, unknown name") << QStringList { "forward", "nowhere.lab" } << false << QStringList {};
        QTest::newRow("reverse, address without a name")
            << QStringList { "reverse", "10.9.9.9" } << false << QStringList {};
    }

    void lookups()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, found);
        QFETCH(QStringList, expectedLines);

        QElapsedTimer timer;
        timer.start();
        const auto result = m_lab->exec(m_ns, QStringList { LOOKUPPROBE_PATH } + arguments);
        const qint64 elapsed = timer.elapsed();
        const QStringList output = lines(result.out);
        QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));

        const int error = errorOf(output);
        if (found) {
            QCOMPARE(error, 0);
            for (const QString &line : expectedLines)
                QVERIFY2(output.contains(line), qPrintable(line + " missing in: " + output.join(" | ")));
        } else {
            // Not found or no server to ask: either way an error word and no record.
            QVERIFY2(
                error == 11001 || error == 11002 || error == 11003 || error == 11004, qPrintable(output.join(" | ")));
            QVERIFY(!output.join('\n').contains("name "));
        }
        QVERIFY2(elapsed < promptAnswerMs, qPrintable(QString::number(elapsed) + " ms"));
    }

    // The area keeps the addresses that fit, the first ones in the hosts file's order, and the lookup
    // succeeds.
    void nameWithMoreAddressesThanFit()
    {
        const auto result = m_lab->exec(m_ns, { LOOKUPPROBE_PATH, "forward", "many.lab" });
        QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
        const QStringList output = lines(result.out);
        QCOMPARE(errorOf(output), 0);
        QVERIFY(output.contains("name many.lab"));
        const QStringList addresses = output.filter(QRegularExpression("^address "));
        QVERIFY2(addresses.size() > 1 && addresses.size() < MANY_ADDRESSES, qPrintable(output.join(" | ")));
        for (int i = 0; i < addresses.size(); ++i)
            QCOMPARE(addresses[i], "address " + manyAddress(i));
    }

    // A name server that takes the query and never answers keeps the lookup thread waiting for the
    // resolver's time-outs; the program must end at once all the same, and cleanly.
    void exitWhileLookupWaits()
    {
        const int silentServer = m_lab->openSocket(m_ns, AF_INET, SOCK_DGRAM, 0);
        QVERIFY(silentServer >= 0);
        const auto closeServer = qScopeGuard([&] { ::close(silentServer); });
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::bind(silentServer, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

        QElapsedTimer timer;
        timer.start();
        const auto result = m_lab->exec(m_ns, { LOOKUPPROBE_PATH, "--quit-after", "300", "forward", "silent.lab" });
        const qint64 elapsed = timer.elapsed();
        QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
        QCOMPARE(lines(result.out), QStringList { "quit" });
        QVERIFY2(elapsed < promptAnswerMs, qPrintable(QString::number(elapsed) + " ms"));
    }
};

NETLAB_TEST_MAIN(QCoreApplication, TstLookupLab)
#include "tst_lookup_lab.moc"
