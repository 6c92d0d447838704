// The exporter's HTTP server on its own, as a route's handler sees it: the path routed exactly, the query's
// arguments decoded, the handler's status, type and body passed on as they are (503 among them).
#include "exporter/httpserver.h"

#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One request to the server on loopback, and everything it answered until it closed.
QByteArray exchange(int port, const QByteArray &request)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port));
    // If the server keeps the connection open, recv() gives up after ten seconds and the test
    // fails instead of hanging.
    const timeval wait { 10, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    QByteArray answer;
    // A failed connection or an incomplete send leaves the answer empty, which the status check in
    // routes() then rejects. MSG_NOSIGNAL turns a connection closed early into an error, where
    // SIGPIPE would end the test program.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
        char buffer[4096];
        for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, got);
    }
    close(fd);
    return answer;
}

} // namespace

// One server, started once, serves all the data rows. Its handlers are registered before Start().
class TestHttpServer : public QObject
{
    Q_OBJECT

    HttpServer m_server;

private slots:
    void initTestCase()
    {
        // Writes the decoded arguments back as the body, so the client can compare what the
        // handler saw. The expected texts list the keys in alphabetical order, not in the order of
        // the request.
        m_server.Route("/probe", [](const HttpRequest &request) {
            QByteArray text;
            for (const auto &[key, value] : request.query)
                text += QByteArray::fromStdString(key) + "=" + QByteArray::fromStdString(value) + ";";
            return HttpResponse { 200, "text/plain", text.toStdString(), {} };
        });
        m_server.Route("/busy", [](const HttpRequest &) {
            return HttpResponse { 503, "text/plain; charset=utf-8", "too many probes\n", {} };
        });
        ListenAddress address;
        address.host = "127.0.0.1";
        std::string error;
        // The test sets no port itself; exchange() gets the one in use from Port().
        QVERIFY2(m_server.Start(address, nullptr, error), error.c_str());
        QVERIFY(m_server.Port() > 0);
    }

    void routes_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("arguments") << QByteArray("/probe?target=www.example.org&probe=tcp&port=443")
                                   << QByteArray("200 OK") << QByteArray("port=443;probe=tcp;target=www.example.org;");
        QTest::newRow("escaped") << QByteArray("/probe?target=%5B2001%3Adb8%3A%3A1%5D%3A80") << QByteArray("200 OK")
                                 << QByteArray("target=[2001:db8::1]:80;");
        QTest::newRow("no arguments") << QByteArray("/probe") << QByteArray("200 OK") << QByteArray();
        QTest::newRow("a handler's 503") << QByteArray("/busy?target=a") << QByteArray("503 Service Unavailable")
                                         << QByteArray("too many probes\n");
        // A route matches the whole path and is no prefix: /probe/x must not reach the handler of
        // /probe.
        QTest::newRow("a path below a route")
            << QByteArray("/probe/x") << QByteArray("404 Not Found") << QByteArray("Not found\n");
    }
    void routes()
    {
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, status);
        QFETCH(QByteArray, body);
        // exchange() reads until the server closes, so without Connection: close a kept-alive
        // connection would last until the timeout.
        const QByteArray answer
            = exchange(m_server.Port(), "GET " + target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        QVERIFY2(answer.startsWith("HTTP/1.1 " + status + "\r\n"), answer.constData());
        // The body starts after the first blank line, four bytes past where its line breaks begin.
        QCOMPARE(answer.mid(answer.indexOf("\r\n\r\n") + 4), body);
    }
};

// Needs no display, as only sockets are used.
QTEST_GUILESS_MAIN(TestHttpServer)
#include "tst_httpserver.moc"
