// Addresses of both families: their canonical text, address literals, and the host part that a target
// text as people type or paste it comes down to.
#include "platform/ipaddress.h"
#include "trace/session.h"

#include <QTest>

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>
#include <memory>

// Checks how address literals are parsed and printed, and how a typed target is cut down to its
// host. Qt Test runs each slot ending in _data first, then calls the slot of the same name once
// per row, where QFETCH reads the columns back by name and type. The two subjects meet in
// targetHost, which feeds what StripUrl leaves into the same parse-and-print helper that
// canonicalText uses. Rows with a zone rely on the machine having an interface named lo.
class TestAddress : public QObject
{
    Q_OBJECT

    // The canonical text of the literal, or "" when it is none.
    static QString parsed(const QByteArray &literal)
    {
        // A rejected literal gives a null QString, which Qt compares equal to the "" of the
        // tables, so an expected "" means that parsing must fail.
        IpAddress address;
        return ParseAddressLiteral(literal.constData(), address) ? QString(address.Text().c_str()) : QString();
    }

private slots:
    void canonicalText_data()
    {
        QTest::addColumn<QByteArray>("literal");
        QTest::addColumn<QString>("text");

        QTest::newRow("IPv4 as DottedAddress") << QByteArray("10.0.200.7") << "10.0.200.7";
        QTest::newRow("IPv4 zero") << QByteArray("0.0.0.0") << "0.0.0.0";
        QTest::newRow("upper case to lower") << QByteArray("2001:DB8::AB") << "2001:db8::ab";
        QTest::newRow("leading zeros go") << QByteArray("2001:0db8:0000:0000:0000:0000:0000:0001") << "2001:db8::1";
        // There are two zero runs here, of two groups and of three. The longer one at the end
        // becomes "::" and the shorter stays written out as 0:0.
        QTest::newRow("longest zero run shortened") << QByteArray("2001:db8:0:0:1:0:0:0") << "2001:db8:0:0:1::";
        // Both runs are two groups long, so the tie goes to the left one: 2001:[0:0]:1:0:0:1:1
        // becomes 2001::1:0:0:1:1.
        QTest::newRow("first of equal runs") << QByteArray("2001:0:0:1:0:0:1:1") << "2001::1:0:0:1:1";
        QTest::newRow("single zero group stays") << QByteArray("2001:db8:0:1:1:1:1:1") << "2001:db8:0:1:1:1:1:1";
        QTest::newRow("unspecified") << QByteArray("0:0:0:0:0:0:0:0") << "::";
        QTest::newRow("loopback") << QByteArray("0::1") << "::1";
        // The last 32 bits come out in decimal: c0 is 192, 00 is 0, 02 is 2 and 80 is 128.
        QTest::newRow("IPv4-mapped keeps its dotted tail") << QByteArray("::FFFF:c000:0280") << "::ffff:192.0.2.128";
        QTest::newRow("brackets") << QByteArray("[2001:db8::1]") << "2001:db8::1";
        QTest::newRow("zone by interface name") << QByteArray("fe80::1%lo") << "fe80::1%lo";
        // The index is asked for at run time because it can differ between machines. The text must
        // come back with the name, whichever way the zone was written.
        QTest::newRow("zone by number names the interface")
            << QByteArray("fe80::1%" + QByteArray::number(if_nametoindex("lo"))) << "fe80::1%lo";
        // In a URL the percent sign itself is escaped as %25, so %25lo has to mean the zone lo and
        // not a zone called 25lo.
        QTest::newRow("zone written as in a URL") << QByteArray("[fe80::1%25lo]") << "fe80::1%lo";
        // A numeric zone is accepted even when no interface has that index, and is printed as the
        // number. An unknown name, as in the next row, has no index to stand for it and is
        // refused.
        QTest::newRow("zone of no interface by number") << QByteArray("fe80::1%999999") << "fe80::1%999999";

        QTest::newRow("unknown zone name") << QByteArray("fe80::1%nosuchif0") << "";
        QTest::newRow("empty zone") << QByteArray("fe80::1%") << "";
        QTest::newRow("zone on IPv4") << QByteArray("10.0.0.1%lo") << "";
        QTest::newRow("IPv4 in brackets") << QByteArray("[10.0.0.1]") << "";
        // inet_aton would read 127.1 as 127.0.0.1. The literal parser must demand all four parts.
        QTest::newRow("short IPv4 form is no literal here") << QByteArray("127.1") << "";
        QTest::newRow("two runs of ::") << QByteArray("2001::db8::1") << "";
        QTest::newRow("nine groups") << QByteArray("1:2:3:4:5:6:7:8:9") << "";
        QTest::newRow("group of five digits") << QByteArray("2001:db8::12345") << "";
        QTest::newRow("unclosed bracket") << QByteArray("[2001:db8::1") << "";
        QTest::newRow("port inside the brackets") << QByteArray("[2001:db8::1]:80") << "";
        QTest::newRow("name") << QByteArray("localhost") << "";
        QTest::newRow("empty") << QByteArray("") << "";
    }
    void canonicalText()
    {
        QFETCH(QByteArray, literal);
        QFETCH(QString, text);
        QCOMPARE(parsed(literal), text);
    }

    void families()
    {
        IpAddress v4;
        QVERIFY(ParseAddressLiteral("192.0.2.1", v4));
        QVERIFY(v4.IsIPv4());
        // inet_addr returns network byte order, so this also pins the byte order of IPv4().
        QCOMPARE(v4.IPv4(), DWORD(inet_addr("192.0.2.1")));
        IpAddress v6;
        QVERIFY(ParseAddressLiteral("::ffff:192.0.2.1", v6));
        QVERIFY(v6.IsIPv6());
        // IPv4() gives 0 for an IPv6 address, even for a mapped one that carries IPv4 bits in its
        // tail.
        QCOMPARE(v6.IPv4(), DWORD(0));
        // A mapped address is another family's address: it never equals the IPv4 one.
        QVERIFY(!(v6 == v4));
        QVERIFY(IpAddress() == IpAddress());
        QCOMPARE(IpAddress().Family(), AddressFamily::None);
        QCOMPARE(QString(IpAddress().Text().c_str()), QString());

        // Same 128 bits, but only one has a zone: the scope takes part in equality.
        IpAddress a, b;
        QVERIFY(ParseAddressLiteral("fe80::1%lo", a));
        QVERIFY(ParseAddressLiteral("fe80::1", b));
        QVERIFY(!(a == b));
        QCOMPARE(a.ScopeId(), std::uint32_t(if_nametoindex("lo")));

        // Starts from a valid address, to show that a failed parse leaves the caller's value as it
        // was.
        IpAddress untouched = v4;
        QVERIFY(!ParseAddressLiteral("not an address", untouched));
        QVERIFY(untouched == v4);
        QVERIFY(!ParseAddressLiteral(nullptr, untouched));
    }

    // What a target text is looked up as: its host part, and whether that is an address literal.
    void targetHost_data()
    {
        // host is the text exactly as StripUrl leaves it; address is the canonical form of that
        // host, or "" when it is a name and no literal.
        QTest::addColumn<QByteArray>("typed");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("address");

        QTest::newRow("name") << QByteArray("example.net") << "example.net"
                              << "";
        QTest::newRow("http, path") << QByteArray("http://example.net/a/b") << "example.net"
                                    << "";
        QTest::newRow("HTTP in capitals") << QByteArray("HTTP://example.net/") << "example.net"
                                          << "";
        QTest::newRow("ftp") << QByteArray("ftp://example.net/pub") << "example.net"
                             << "";
        QTest::newRow("https with a slash") << QByteArray("https://example.net/") << "example.net"
                                            << "";
        QTest::newRow("https without a path") << QByteArray("https://example.net") << "example.net"
                                              << "";
        QTest::newRow("ssh") << QByteArray("ssh://example.net") << "example.net"
                             << "";
        QTest::newRow("scheme with + - .") << QByteArray("svn+ssh.x-y://example.net/r") << "example.net"
                                           << "";
        QTest::newRow("user, password, port") << QByteArray("https://user:pw@example.net:8443/x") << "example.net"
                                              << "";
        QTest::newRow("user only") << QByteArray("ssh://admin@example.net") << "example.net"
                                   << "";
        QTest::newRow("@ in the password: the last one parts")
            << QByteArray("http://u:p@ss@example.net/") << "example.net"
            << "";
        QTest::newRow("port without a scheme") << QByteArray("example.net:80") << "example.net"
                                               << "";
        QTest::newRow("IPv4 with port") << QByteArray("http://192.0.2.1:8080/x") << "192.0.2.1"
                                        << "192.0.2.1";
        QTest::newRow("backslash path") << QByteArray("example.net\\share") << "example.net"
                                        << "";
        QTest::newRow("slash before backslash") << QByteArray("example.net/a\\b") << "example.net"
                                                << "";
        // The slash is looked for first, and a backslash ends the host only when there is no
        // slash. Here the cut at "/" leaves example.net\a, backslash included.
        QTest::newRow("backslash before slash: cut at the slash") << QByteArray("example.net\\a/b") << "example.net\\a"
                                                                  << "";
        // Without "://" nothing is skipped: the cut at the first slash leaves "http:", and the
        // colon then goes as if a port followed it.
        QTest::newRow("no scheme without ://") << QByteArray("http:/example.net") << "http"
                                               << "";
        QTest::newRow("scheme must begin with a letter") << QByteArray("1http://example.net") << "1http"
                                                         << "";

        // Several colons without brackets mean an IPv6 address, so the last group must not be
        // taken off as a port.
        QTest::newRow("IPv6 literal") << QByteArray("2001:db8::1") << "2001:db8::1"
                                      << "2001:db8::1";
        // Stripping does not normalise: the host keeps its capitals and zeros, and only the parsed
        // address is canonical.
        QTest::newRow("IPv6 full form") << QByteArray("2001:0DB8:0:0:0:0:0:1") << "2001:0DB8:0:0:0:0:0:1"
                                        << "2001:db8::1";
        QTest::newRow("IPv6 in brackets") << QByteArray("[2001:db8::1]") << "2001:db8::1"
                                          << "2001:db8::1";
        QTest::newRow("IPv6 with zone") << QByteArray("fe80::1%lo") << "fe80::1%lo"
                                        << "fe80::1%lo";
        QTest::newRow("URL with bracketed IPv6 and port") << QByteArray("http://[2001:db8::1]:8080/x") << "2001:db8::1"
                                                          << "2001:db8::1";
        QTest::newRow("URL with user and bracketed IPv6")
            << QByteArray("https://user:pw@[2001:db8::2]/") << "2001:db8::2"
            << "2001:db8::2";
        // The brackets go but %25 stays in the host, so the parser must understand the escaped
        // zone without brackets too.
        QTest::newRow("URL with a zone") << QByteArray("http://[fe80::1%25lo]/") << "fe80::1%25lo"
                                         << "fe80::1%lo";
        QTest::newRow("bracketed IPv6 and port, no scheme") << QByteArray("[::1]:22") << "::1"
                                                            << "::1";
        QTest::newRow("IPv4-mapped") << QByteArray("::ffff:10.1.2.3") << "::ffff:10.1.2.3"
                                     << "::ffff:10.1.2.3";

        QTest::newRow("unclosed bracket") << QByteArray("http://[2001:db8::1/x") << "[2001:db8::1"
                                          << "";
        QTest::newRow("bad IPv6 stays a name, and fails as one") << QByteArray("2001:db8:::1") << "2001:db8:::1"
                                                                 << "";
        QTest::newRow("only a scheme") << QByteArray("https://") << ""
                                       << "";
        QTest::newRow("only a port") << QByteArray(":80") << ""
                                     << "";
    }
    void targetHost()
    {
        QFETCH(QByteArray, typed);
        QFETCH(QString, host);
        QFETCH(QString, address);
        // The text alone in a block of its size, so that the sanitizer sees any read past its end.
        const std::unique_ptr<char[]> text(new char[size_t(typed.size()) + 1]);
        // The extra byte is the terminating NUL that QByteArray keeps behind its data.
        std::memcpy(text.get(), typed.constData(), size_t(typed.size()) + 1);
        // The limit passed to StripUrl does not count the terminator, hence one byte more.
        char stripped[TARGET_TEXT_LIMIT + 1];
        TraceSession::StripUrl(text.get(), stripped, TARGET_TEXT_LIMIT);
        QCOMPARE(QString(stripped), host);
        QCOMPARE(parsed(stripped), address);
    }

    // The room is never overrun, whatever is cut afterwards.
    void stripUrlRoom_data()
    {
        QTest::addColumn<QByteArray>("typed");
        QTest::addColumn<int>("room");
        QTest::addColumn<QString>("host");

        // The room applies after the scheme is skipped but before the user is removed: "user@host"
        // is cut to the six characters "user@h", which leaves "h".
        QTest::newRow("cut inside the host") << QByteArray("http://user@host") << 6 << "h";
        // "a@host" cut to two characters is "a@", and nothing follows the @.
        QTest::newRow("room ends at the @") << QByteArray("ssh://a@host") << 2 << "";
        // The cut loses the closing bracket, so the opening one stays, as with any unclosed
        // bracket.
        QTest::newRow("cut inside brackets") << QByteArray("[2001:db8::1]:80") << 5 << "[2001";
        // With room 0 the buffer is a single byte, which must still receive the terminator.
        QTest::newRow("no room") << QByteArray("http://host") << 0 << "";
    }
    void stripUrlRoom()
    {
        QFETCH(QByteArray, typed);
        QFETCH(int, room);
        QFETCH(QString, host);
        // Exactly the room plus its terminator. The filling makes a missing NUL visible, since the
        // text would then run on into Z characters.
        QByteArray area(room + 1, 'Z');
        TraceSession::StripUrl(typed.constData(), area.data(), room);
        QCOMPARE(QString(area.constData()), host);
    }
};

// The Q_OBJECT class is defined in a .cpp file, so the moc output has to be included after it;
// without that its meta-object code would be undefined at link time.
QTEST_MAIN(TestAddress)
#include "tst_address.moc"
