// The exporter's HTTP side as clients see it, the friendly and the hostile: methods, paths, the
// landing page, time-outs for idle and slow connections, the header cap, many idle connections at once
// and signals. The exporter runs over the simulated network and listens on loopback.
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// A client socket on the exporter's port; closes itself.
class Client
{
public:
    explicit Client(quint16 port)
        : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(m_fd);
            m_fd = -1;
        }
        const timeval wait { 1, 0 };
        if (m_fd >= 0)
            setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~Client()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return m_fd >= 0; }

    // false once the peer has closed (or reset) the connection.
    bool send(const QByteArray &bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t sent = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            done += sent;
            m_sent += sent;
        }
        return true;
    }
    qint64 sentBytes() const { return m_sent; }

    // Reads until the response's headers and Content-Length bytes of body are in (none for HEAD), the
    // peer closes, or timeoutMs passes; what came.
    QByteArray response(bool head = false, int timeoutMs = 20000)
    {
        QByteArray data;
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            const qsizetype end = data.indexOf("\r\n\r\n");
            if (end >= 0) {
                const qsizetype at = data.toLower().indexOf("\r\ncontent-length:");
                const qsizetype length = at >= 0 && at < end
                    ? data.mid(at + 17, data.indexOf("\r\n", at + 2) - at - 17).trimmed().toLongLong()
                    : 0;
                if (head || data.size() >= end + 4 + length)
                    return data;
            }
            char buffer[65536];
            const ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                break;
            if (got > 0)
                data.append(buffer, got);
        }
        return data;
    }

    // True when the server closes the connection before timeoutMs; bytes sent meanwhile are read away.
    bool closedByServer(int timeoutMs = 30000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            char buffer[4096];
            const ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
            if (got == 0 || (got < 0 && errno == ECONNRESET))
                return true;
        }
        return false;
    }

private:
    int m_fd = -1;
    qint64 m_sent = 0;
};

QByteArray statusLine(const QByteArray &response)
{
    return response.left(response.indexOf("\r\n"));
}

QByteArray header(const QByteArray &response, const QByteArray &name)
{
    const QByteArray head = response.left(response.indexOf("\r\n\r\n") + 2);
    for (const QByteArray &line : head.split('\n'))
        if (line.toLower().startsWith(name.toLower() + ":"))
            return line.mid(name.size() + 1).trimmed();
    return {};
}

QByteArray body(const QByteArray &response)
{
    return response.mid(response.indexOf("\r\n\r\n") + 4);
}

} // namespace

class TestMetricsHttp : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QProcess m_exporter;
    quint16 m_port = 0;

    QByteArray get(const QByteArray &request, bool head = false)
    {
        Client client(m_port);
        if (!client.connected() || !client.send(request))
            return {};
        return client.response(head);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QFile route(m_dir.filePath("route.txt"));
        QVERIFY(route.open(QIODevice::WriteOnly));
        route.write("silence wait=0\nhop 10.0.0.1\nhop 10.0.0.2\n");
        route.close();
        // A thousand idle clients and their server's side need the descriptors.
        rlimit limit {};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &limit), 0);
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_cur < 1100)
            QSKIP("fewer than 1100 descriptors allowed");

        // A port the system chose, then freed for the exporter.
        const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        QVERIFY(bind(probe, reinterpret_cast<sockaddr *>(&address), size) == 0);
        QVERIFY(getsockname(probe, reinterpret_cast<sockaddr *>(&address), &size) == 0);
        m_port = ntohs(address.sin_port);
        close(probe);

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
            environment.remove(name);
        environment.insert("HOPWARDEN_ICMP_MODULE", qEnvironmentVariable("HOPWARDEN_BIN_DIR") + "/hopwarden-simnet.so");
        environment.insert("HOPWARDEN_SIMNET_SCENARIO", route.fileName());
        m_exporter.setProcessEnvironment(environment);
        m_exporter.setWorkingDirectory(m_dir.path());
        m_exporter.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_exporter.start(qEnvironmentVariable("HOPWARDEN_BIN_DIR") + "/hopwarden",
            { "--metrics", QStringLiteral("127.0.0.1:%1").arg(m_port), "10.0.0.2" });
        QVERIFY(m_exporter.waitForStarted());
        QVERIFY(QTest::qWaitFor(
            [&] {
                return body(get("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n"))
                    .contains("hopwarden_target_up{target=\"10.0.0.2\"} 1");
            },
            20000));
    }
    void cleanupTestCase()
    {
        m_exporter.terminate();
        QVERIFY(m_exporter.waitForFinished(20000));
        QCOMPARE(m_exporter.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_exporter.exitCode(), 0);
    }

    void requests_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("allow");
        QTest::addColumn<QByteArray>("bodyPart");
        const QByteArray text = "text/plain";
        QTest::newRow("GET /metrics") << QByteArray("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n") << QByteArray("200")
                                      << text << QByteArray() << QByteArray("hopwarden_build_info{version=\"");
        QTest::newRow("GET /metrics, HTTP/1.0") << QByteArray("GET /metrics HTTP/1.0\r\n\r\n") << QByteArray("200")
                                                << text << QByteArray() << QByteArray("process_open_fds ");
        QTest::newRow("HEAD /metrics") << QByteArray("HEAD /metrics HTTP/1.1\r\nHost: a\r\n\r\n") << QByteArray("200")
                                       << text << QByteArray() << QByteArray();
        QTest::newRow("landing page") << QByteArray("GET / HTTP/1.1\r\nHost: a\r\n\r\n") << QByteArray("200")
                                      << QByteArray("text/html") << QByteArray() << QByteArray("href=\"/metrics\"");
        for (const char *method : { "POST", "PUT", "DELETE", "OPTIONS", "PATCH" })
            QTest::newRow(method) << QByteArray(method) + " /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"
                                  << QByteArray("405") << QByteArray("text/plain") << QByteArray("GET, HEAD")
                                  << QByteArray();
        QTest::newRow("POST /") << QByteArray("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n")
                                << QByteArray("405") << QByteArray("text/plain") << QByteArray("GET, HEAD")
                                << QByteArray();
        QTest::newRow("unknown path") << QByteArray("GET /metricsx HTTP/1.1\r\nHost: a\r\n\r\n") << QByteArray("404")
                                      << QByteArray("text/plain") << QByteArray() << QByteArray();
        QTest::newRow("path below /metrics")
            << QByteArray("GET /metrics/x HTTP/1.1\r\nHost: a\r\n\r\n") << QByteArray("404") << QByteArray("text/plain")
            << QByteArray() << QByteArray();
        QTest::newRow("not HTTP") << QByteArray("hello there\r\n\r\n") << QByteArray("400") << QByteArray()
                                  << QByteArray() << QByteArray();
        QTest::newRow("no version") << QByteArray("GET /metrics\r\n\r\n") << QByteArray("400") << QByteArray()
                                    << QByteArray() << QByteArray();
    }
    void requests()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, allow);
        QFETCH(QByteArray, bodyPart);
        const bool head = request.startsWith("HEAD");
        const QByteArray response = get(request, head);
        QVERIFY2(statusLine(response).contains(" " + status + " "), response.left(300).constData());
        QVERIFY2(header(response, "Content-Type").startsWith(contentType), response.left(300).constData());
        QCOMPARE(header(response, "Allow"), allow);
        QVERIFY2(body(response).contains(bodyPart), response.left(300).constData());
        if (head) {
            QVERIFY(body(response).isEmpty());
            QVERIFY(header(response, "Content-Length").toLongLong() > 0);
        }
    }

    // Connections that send nothing after a response, or their request too slowly, or say they are
    // done, are closed by the server.
    void connectionsAreClosed_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("trickle");
        QTest::newRow("idle after a response") << QByteArray("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n") << false;
        QTest::newRow("Connection: close")
            << QByteArray("GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n") << false;
        QTest::newRow("HTTP/1.0") << QByteArray("GET /metrics HTTP/1.0\r\n\r\n") << false;
        QTest::newRow("idle before a request") << QByteArray() << false;
        QTest::newRow("a request a byte at a time") << QByteArray("GET /metrics HTTP/1.1\r\nX-Slow: ") << true;
    }
    void connectionsAreClosed()
    {
        QFETCH(QByteArray, request);
        QFETCH(bool, trickle);
        Client client(m_port);
        QVERIFY(client.connected());
        if (!request.isEmpty() && !trickle) {
            QVERIFY(client.send(request));
            QVERIFY(statusLine(client.response()).contains(" 200 "));
        }
        if (request.isEmpty()) {
            // The kernel keeps a connection that has sent nothing from the server: a first byte much
            // later still counts, and the request then times out as any other.
            QVERIFY(client.send("G"));
        }
        if (trickle) {
            QVERIFY(client.send(request));
            bool open = true;
            // A byte every 100 ms never ends the headers; the request time-out ends the connection.
            QVERIFY(QTest::qWaitFor([&] { return !(open = client.send("a")); }, 30000) || !open);
            return;
        }
        QVERIFY(client.closedByServer());
    }

    // Headers beyond the cap are answered with 400 and the connection is closed, long before a 200 MB
    // header has been taken in.
    void oversizedHeaderIsRefused()
    {
        Client client(m_port);
        QVERIFY(client.connected());
        QVERIFY(client.send("GET /metrics HTTP/1.1\r\nHost: a\r\nX-Big: "));
        const QByteArray chunk(1 << 20, 'a');
        for (int megabytes = 0; megabytes < 200 && client.send(chunk); ++megabytes) { }
        QVERIFY2(client.sentBytes() < 64 << 20, qPrintable(QString::number(client.sentBytes())));
        // The server still serves.
        QVERIFY(statusLine(get("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n")).contains(" 200 "));
    }
    void oversizedHeaderIsAnswered()
    {
        Client client(m_port);
        QVERIFY(client.send("GET /metrics HTTP/1.1\r\nHost: a\r\nX-Big: " + QByteArray(100000, 'a') + "\r\n\r\n"));
        const QByteArray line = statusLine(client.response());
        QVERIFY2(line.contains(" 400 ") || line.contains(" 431 "), line.constData());
    }

    // A thousand clients that connect and say nothing take none of the server's workers: /metrics
    // still answers, again and again.
    void thousandIdleConnections()
    {
        std::vector<std::unique_ptr<Client>> idle;
        for (int i = 0; i < 1000; ++i) {
            idle.push_back(std::make_unique<Client>(m_port));
            QVERIFY2(idle.back()->connected(), qPrintable(QString::number(i)));
        }
        for (int scrape = 0; scrape < 3; ++scrape) {
            const QByteArray response = get("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
            QVERIFY2(statusLine(response).contains(" 200 "), response.left(200).constData());
            QVERIFY(body(response).contains("hopwarden_hop_sent_total{target=\"10.0.0.2\",hop=\"2\"}"));
        }
    }

    // SIGHUP reads the settings again; the exporter keeps running and serving.
    void hangUpDoesNotKill()
    {
        QFile ini(m_dir.filePath("hopwarden.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[Setup]\r\nPingTimeout=200\r\n");
        ini.close();
        QCOMPARE(kill(pid_t(m_exporter.processId()), SIGHUP), 0);
        QTest::qWait(200);
        QCOMPARE(m_exporter.state(), QProcess::Running);
        QVERIFY(statusLine(get("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n")).contains(" 200 "));
    }
};

QTEST_GUILESS_MAIN(TestMetricsHttp)
#include "tst_metricshttp.moc"
