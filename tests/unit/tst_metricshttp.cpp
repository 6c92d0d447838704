// The exporter's HTTP side as clients see it, the friendly and the hostile: methods, paths, the
// landing page, gzip, time-outs for idle and slow connections, the header cap, many idle, trickling or
// never-reading connections at once, request bodies, both families, HTTPS with passwords, the web
// configuration's checks, the port at the next start and signals. The exporters run over the simulated
// network and listen on loopback.
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <crypt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

namespace {

// A client socket on the exporter's port; closes itself.
class Client
{
public:
    // receiveBuffer: a small one makes a client that reads slowly, or never, hold the server's writes.
    explicit Client(quint16 port, const char *host = "127.0.0.1", int receiveBuffer = 0)
    {
        addrinfo hints {};
        hints.ai_flags = AI_NUMERICHOST;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        if (getaddrinfo(host, QByteArray::number(port).constData(), &hints, &found) != 0)
            return;
        m_fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd >= 0 && receiveBuffer > 0)
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (m_fd >= 0 && ::connect(m_fd, found->ai_addr, found->ai_addrlen) != 0) {
            close(m_fd);
            m_fd = -1;
        }
        freeaddrinfo(found);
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
    // peer closes, or timeoutMs passes; what came. meanwhile runs between reads.
    QByteArray response(bool head = false, int timeoutMs = 20000, const std::function<void()> &meanwhile = {})
    {
        QByteArray data;
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            if (meanwhile) {
                meanwhile();
                pollfd ready { m_fd, POLLIN, 0 };
                if (poll(&ready, 1, 100) == 0)
                    continue;
            }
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

    // Everything the server sends until it closes the connection, or timeoutMs passes.
    QByteArray untilClosed(bool &closed, int timeoutMs = 30000)
    {
        QByteArray data;
        closed = false;
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired() && !closed) {
            char buffer[65536];
            const ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
            closed = got == 0 || (got < 0 && errno == ECONNRESET);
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

const QByteArray SCRAPE = "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n";

// A port the system chose, free on both families, then freed for an exporter.
quint16 freePort()
{
    const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    socklen_t size = sizeof address;
    quint16 port = 0;
    if (bind(probe, reinterpret_cast<sockaddr *>(&address), size) == 0
        && getsockname(probe, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        port = ntohs(address.sin6_port);
    close(probe);
    return port;
}

// The exporter over the simulated route in folder, with no display.
void prepareExporter(QProcess &exporter, const QString &folder, const QString &route)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
        environment.remove(name);
    environment.insert("HOPWARDEN_ICMP_MODULE", qEnvironmentVariable("HOPWARDEN_BIN_DIR") + "/hopwarden-simnet.so");
    environment.insert("HOPWARDEN_SIMNET_SCENARIO", route);
    exporter.setProcessEnvironment(environment);
    exporter.setWorkingDirectory(folder);
}

// An exporter of a test's own, ended with the test.
class Exporter
{
public:
    Exporter(const QString &folder, const QString &route, const QStringList &arguments)
    {
        prepareExporter(process, folder, route);
        process.start(qEnvironmentVariable("HOPWARDEN_BIN_DIR") + "/hopwarden", arguments + QStringList { "10.0.0.2" });
    }
    ~Exporter()
    {
        process.terminate();
        process.waitForFinished(20000);
    }
    Exporter(const Exporter &) = delete;
    Exporter &operator=(const Exporter &) = delete;

    QProcess process;
};

// Whether an exporter on host and port answers a scrape, tried until timeoutMs.
bool scrapeAnswered(quint16 port, const char *host, int timeoutMs = 20000)
{
    return QTest::qWaitFor(
        [&] {
            Client client(port, host);
            return client.connected() && client.send(SCRAPE) && statusLine(client.response()).contains(" 200 ");
        },
        timeoutMs);
}

} // namespace

class TestMetricsHttp : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QProcess m_exporter;
    quint16 m_port = 0;
    std::unique_ptr<Exporter> m_https; // started by the first HTTPS row
    quint16 m_httpsPort = 0;

    QString route() const { return m_dir.filePath("route.txt"); }

    // A certificate for 127.0.0.1 and its key in folder, made with openssl.
    static bool makeCertificate(const QString &folder)
    {
        QProcess openssl;
        openssl.setWorkingDirectory(folder);
        openssl.start("openssl",
            { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                "subjectAltName=IP:127.0.0.1", "-keyout", "key.pem", "-out", "cert.pem" });
        return openssl.waitForFinished(60000) && openssl.exitCode() == 0;
    }

    static bool writeFile(const QString &path, const QByteArray &text)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
    }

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

        m_port = freePort();
        QVERIFY(m_port);
        prepareExporter(m_exporter, m_dir.path(), route.fileName());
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
        m_https.reset();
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
        const QByteArray text = "text/plain; version=0.0.4";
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

    // A scraper that takes gzip gets it, and the same series.
    void gzipWhenAsked()
    {
        QProcess curl;
        curl.start("curl",
            { "-s", "-D", "/dev/stderr", "--compressed", QStringLiteral("http://127.0.0.1:%1/metrics").arg(m_port) });
        QVERIFY(curl.waitForFinished(20000));
        QCOMPARE(header(curl.readAllStandardError(), "Content-Encoding"), QByteArray("gzip"));
        QVERIFY(curl.readAllStandardOutput().contains("hopwarden_target_up{target=\"10.0.0.2\"} 1"));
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

    // Each address form listens on its families and no other.
    void listenFamilies_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("ipv4");
        QTest::addColumn<bool>("ipv6");
        QTest::newRow("IPv4 loopback") << "127.0.0.1:%1" << true << false;
        QTest::newRow("every IPv4 address") << "0.0.0.0:%1" << true << false;
        QTest::newRow("IPv6 loopback") << "[::1]:%1" << false << true;
        QTest::newRow("every address, no host") << ":%1" << true << true;
        QTest::newRow("every address, [::]") << "[::]:%1" << true << true;
    }
    void listenFamilies()
    {
        QFETCH(QString, address);
        QFETCH(bool, ipv4);
        QFETCH(bool, ipv6);
        const quint16 port = freePort();
        Exporter exporter(m_dir.path(), route(), { "--metrics", address.arg(port) });
        QVERIFY(scrapeAnswered(port, ipv4 ? "127.0.0.1" : "::1"));
        if (ipv4 && ipv6)
            QVERIFY(scrapeAnswered(port, "::1"));
        else
            QVERIFY(!Client(port, ipv4 ? "::1" : "127.0.0.1").connected());
    }

    // Clients that send their requests a byte at a time, and come back when they are cut off, hold
    // nothing but their connections: a scrape meanwhile is answered, each time.
    void tricklingClientsLeaveScrapesAnswered()
    {
        const QByteArray start = "GET /metrics HTTP/1.1\r\nHost: a\r\nX-Slow: ";
        std::vector<std::unique_ptr<Client>> tricklers;
        for (int i = 0; i < 32; ++i) {
            tricklers.push_back(std::make_unique<Client>(m_port));
            QVERIFY(tricklers.back()->send(start));
        }
        const auto trickle = [&] {
            for (auto &trickler : tricklers)
                if (!trickler->send("a")) {
                    trickler = std::make_unique<Client>(m_port);
                    trickler->send(start);
                }
        };
        for (int scrape = 0; scrape < 3; ++scrape) {
            Client client(m_port);
            QVERIFY(client.send(SCRAPE));
            const QByteArray response = client.response(false, 20000, trickle);
            QVERIFY2(statusLine(response).contains(" 200 "), response.left(200).constData());
        }
    }

    // Clients that send request after request and never read the answers stall only themselves. They
    // are fewer than the connections one address may hold by more than the trickling clients before
    // them, whose ends a server busy beside other work may not have seen yet.
    void nonReadingClientsLeaveScrapesAnswered()
    {
        QByteArray requests;
        for (int i = 0; i < 20; ++i)
            requests += SCRAPE;
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 64; ++i) {
            clients.push_back(std::make_unique<Client>(m_port, "127.0.0.1", 4096));
            QVERIFY(clients.back()->send(requests));
        }
        for (int scrape = 0; scrape < 3; ++scrape) {
            const QByteArray response = get(SCRAPE);
            QVERIFY2(statusLine(response).contains(" 200 "), response.left(200).constData());
        }
    }

    // A request whose body would be read one way by one server and another way by the next gets one
    // answer and the end of the connection: what follows it is never taken for a request.
    void requestBodies_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("status");
        const QByteArray smuggled = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
        QTest::newRow("Content-Length, then Transfer-Encoding")
            << "POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
                + smuggled
            << QByteArray("400");
        QTest::newRow("Transfer-Encoding, then Content-Length")
            << "GET /metrics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n0\r\n\r\n"
                + smuggled
            << QByteArray("400");
        QTest::newRow("a GET with a body")
            << "GET /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n" + smuggled << QByteArray("200");
        QTest::newRow("a chunked POST")
            << "POST /metrics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nHELLO\r\n0\r\n\r\n"
                + smuggled
            << QByteArray("405");
    }
    void requestBodies()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        Client client(m_port);
        QVERIFY(client.send(request));
        bool closed = false;
        const QByteArray answers = client.untilClosed(closed);
        QVERIFY(closed);
        QVERIFY2(statusLine(answers).contains(" " + status + " "), answers.left(300).constData());
        QCOMPARE(answers.count("HTTP/1."), 1);
    }

    // HTTPS with a certificate and bcrypt-hashed users from a web configuration whose files are named
    // relative to its own folder: the right password is let in, anything else gets 401 and a challenge.
    void httpsWithPasswords_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("status");
        QTest::newRow("the right password") << "prometheus:s3cret"
                                            << "200";
        QTest::newRow("a wrong password") << "prometheus:s3cret!"
                                          << "401";
        QTest::newRow("the password's start") << "prometheus:s3cre"
                                              << "401";
        QTest::newRow("no password") << ""
                                     << "401";
        QTest::newRow("an unknown user") << "grafana:s3cret"
                                         << "401";
        QTest::newRow("an empty password") << "prometheus:"
                                           << "401";
    }
    void httpsWithPasswords()
    {
        QFETCH(QString, user);
        QFETCH(QString, status);
        const QString folder = m_dir.filePath("tls");
        if (!m_https) {
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(makeCertificate(folder));
            char salt[CRYPT_GENSALT_OUTPUT_SIZE];
            QVERIFY(crypt_gensalt_rn("$2b$", 5, nullptr, 0, salt, sizeof salt));
            crypt_data data {};
            const QByteArray hash = crypt_r("s3cret", salt, &data);
            QVERIFY(hash.startsWith("$2b$05$"));
            QVERIFY(writeFile(folder + "/web.yml",
                "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\nbasic_auth_users:\n  prometheus: "
                    + hash + "\n"));
            m_httpsPort = freePort();
            m_https = std::make_unique<Exporter>(m_dir.path(), route(),
                QStringList {
                    "--metrics", QStringLiteral("127.0.0.1:%1").arg(m_httpsPort), "--web-config", "tls/web.yml" });
            QVERIFY(m_https->process.waitForStarted());
            QVERIFY(QTest::qWaitFor([&] { return Client(m_httpsPort).connected(); }, 20000));
        }
        QStringList arguments { "-s", "-D", "-", "-o", "/dev/null", "--cacert", folder + "/cert.pem",
            QStringLiteral("https://127.0.0.1:%1/metrics").arg(m_httpsPort) };
        if (!user.isEmpty())
            arguments << "-u" << user;
        QProcess curl;
        curl.start("curl", arguments);
        QVERIFY(curl.waitForFinished(20000));
        const QByteArray headers = curl.readAllStandardOutput();
        QVERIFY2(statusLine(headers).contains(" " + status.toLatin1() + " "), headers.constData());
        if (status == "401")
            QVERIFY2(header(headers, "WWW-Authenticate").startsWith("Basic realm="), headers.constData());
        // The same port speaks no plain HTTP.
        Client plain(m_httpsPort);
        QVERIFY(plain.send(SCRAPE));
        QVERIFY(!plain.response(false, 5000).startsWith("HTTP/"));
    }

    // A web configuration that cannot be used as written ends the exporter at once with status 2 and
    // what is wrong.
    void badWebConfigs_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QString>("error");
        const QByteArray tls = "tls_server_config:\n  cert_file: junk.pem\n  key_file: junk.pem\n";
        QTest::newRow("not YAML") << QByteArray("basic_auth_users: [a\n") << "web.yml: line ";
        QTest::newRow("an unknown setting") << QByteArray("tls_config: {}\n") << "line 1: tls_config is not supported";
        QTest::newRow("client certificates") << tls + "  client_ca_file: ca.pem\n"
                                             << "line 4: tls_server_config: client_ca_file is not supported";
        QTest::newRow("a key without its certificate")
            << QByteArray("tls_server_config:\n  key_file: junk.pem\n") << "needs both cert_file and key_file";
        QTest::newRow("a certificate file missing")
            << QByteArray("tls_server_config:\n  cert_file: none.pem\n  key_file: junk.pem\n") << "cannot read ";
        QTest::newRow("a certificate that is none") << tls << "the TLS certificate or key cannot be used";
        QTest::newRow("a password in clear")
            << QByteArray("basic_auth_users:\n  alice: secret\n") << "line 2: user 'alice' needs a bcrypt hash";
        QTest::newRow("an MD5 hash") << QByteArray("basic_auth_users:\n  alice: $1$abcdefgh$TqhxrZ9lSTq3iVpKVMuJS/\n")
                                     << "user 'alice' needs a bcrypt hash";
    }
    void badWebConfigs()
    {
        QFETCH(QByteArray, config);
        QFETCH(QString, error);
        QTemporaryDir folder;
        QVERIFY(writeFile(folder.filePath("web.yml"), config));
        QVERIFY(writeFile(folder.filePath("junk.pem"), "not a certificate\n"));
        Exporter exporter(m_dir.path(), route(),
            { "--metrics", QStringLiteral("127.0.0.1:%1").arg(freePort()), "--web-config",
                folder.filePath("web.yml") });
        QVERIFY(exporter.process.waitForFinished(20000));
        QCOMPARE(exporter.process.exitCode(), 2);
        const QString stderrText = exporter.process.readAllStandardError();
        QVERIFY2(stderrText.contains(error), qPrintable(stderrText));
    }

    // An exporter ended while a client keeps its connection open leaves the port to the next one at
    // once.
    void portFreeForTheNextStart()
    {
        const quint16 port = freePort();
        {
            Exporter first(m_dir.path(), route(), { "--metrics", QStringLiteral("127.0.0.1:%1").arg(port) });
            QVERIFY(scrapeAnswered(port, "127.0.0.1"));
            Client kept(port);
            QVERIFY(kept.send(SCRAPE));
            QVERIFY(statusLine(kept.response()).contains(" 200 "));
            first.process.terminate();
            QVERIFY(first.process.waitForFinished(20000));
            QCOMPARE(first.process.exitCode(), 0);
        }
        Exporter second(m_dir.path(), route(), { "--metrics", QStringLiteral("127.0.0.1:%1").arg(port) });
        QVERIFY(scrapeAnswered(port, "127.0.0.1"));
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
