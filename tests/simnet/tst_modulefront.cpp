// The real echo module and the simulated network answer a caller's mistakes alike: the same return value,
// errno and status, or the same untouched reply area, whether the real module's handles are sockets or
// runs of the probe program. Nothing of these calls goes out: the real module refuses each before it
// sends, so its part needs no more than a socket it may open, or a probe program that can.
#include "platform/icmp/icmpapi.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <netinet/in.h>

namespace {

constexpr int PAYLOAD_SIZE = 56;
// The reply area is filled with this byte before a call, so any byte that differs afterwards was
// written by the module.
constexpr char UNTOUCHED = char(0xa5);
// The value just below, NOT_WRITTEN - 1, is taken too: run returns it as the status when no handle
// could be opened.
constexpr uint32_t NOT_WRITTEN = 0xffffffffu;
// Set to 1, the real module hands every handle's echoes to the probe program beside it.
constexpr char PROBE_PROGRAM_ONLY_VARIABLE[] = "HOPWARDEN_ICMP_PROBE_ONLY";

// One loaded module with its entry points. The function pointers are usable only while library
// stays loaded, which lasts until cleanupTestCase.
struct Module
{
    void *library = nullptr;
    IcmpCreateFileFunction create = nullptr;
    IcmpCreateFileFunction create6 = nullptr;
    IcmpCloseHandleFunction close = nullptr;
    IcmpSendEchoFunction send = nullptr;
    Icmp6SendEcho2Function send6 = nullptr;

    bool load(const QString &path)
    {
        // Both modules export the same names, so RTLD_LOCAL keeps the symbols of one out of the
        // lookup of the other. RTLD_NOW makes an unresolved symbol fail here and not in the middle
        // of a test.
        library = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return false;
        create = reinterpret_cast<IcmpCreateFileFunction>(dlsym(library, "IcmpCreateFile"));
        create6 = reinterpret_cast<IcmpCreateFileFunction>(dlsym(library, "Icmp6CreateFile"));
        close = reinterpret_cast<IcmpCloseHandleFunction>(dlsym(library, "IcmpCloseHandle"));
        send = reinterpret_cast<IcmpSendEchoFunction>(dlsym(library, "IcmpSendEcho"));
        send6 = reinterpret_cast<Icmp6SendEcho2Function>(dlsym(library, "Icmp6SendEcho2"));
        // A missing entry point fails the load but leaves library set, so cleanupTestCase still
        // closes it.
        return create && create6 && close && send && send6;
    }
};

// What one call gave back.
struct Answer
{
    uint32_t returned = 0;
    int error = 0;
    uint32_t status = NOT_WRITTEN; // of the record, NOT_WRITTEN while the area is as it was
    bool pastAreaTouched = false;

    bool operator==(const Answer &) const = default;
};

// QCOMPARE finds this overload through the argument's type and prints its text when two answers
// differ. It frees the text with delete[], hence qstrdup.
char *toString(const Answer &answer)
{
    return qstrdup(qPrintable(
        QStringLiteral("returned %1, errno %2, status %3%4")
            .arg(answer.returned)
            .arg(answer.error)
            .arg(answer.status == NOT_WRITTEN ? QStringLiteral("not written") : QString::number(answer.status))
            .arg(answer.pastAreaTouched ? QStringLiteral(", written past the area") : "")));
}

// One caller mistake (or none) in each argument of a send.
struct Call
{
    // The defaults describe a correct call, so a row sets only the fields that hold its mistake.
    bool ipv6 = false;
    QString handle = "open"; // open, other family, closed, null, invalid, made-up
    bool area = true;
    int roomShort = 0; // bytes the area lacks of the record
    bool data = true;
    int ttl = 64;
    int optionsSize = 0;
    bool optionsData = true;
    bool destination = true; // IPv6: a destination given at all
    bool unspecifiedDestination = false;
};

} // namespace

// Lets a Call be stored in a test table column and fetched again with QFETCH.
Q_DECLARE_METATYPE(Call)

class TestModuleFront : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data();
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void callerMistakes_data();
    void callerMistakes();

private:
    Answer run(const Module &module, const Call &call);

    QTemporaryDir m_dir;
    Module m_real;
    Module m_simulated;
};

// Global data: the rows of callerMistakes run once for each of these two rows, which choose how
// the real module gets its handles.
void TestModuleFront::initTestCase_data()
{
    QTest::addColumn<bool>("probeProgram");
    QTest::newRow("sockets") << false;
    QTest::newRow("probe program") << true;
}

void TestModuleFront::initTestCase()
{
    const QString bin = qEnvironmentVariable("HOPWARDEN_BIN_DIR");
    QVERIFY2(m_real.load(bin + "/hopwarden-icmp.so"), dlerror());
    QVERIFY2(m_simulated.load(bin + "/hopwarden-simnet.so"), dlerror());
    QVERIFY(m_dir.isValid());
    const QString scenario = m_dir.filePath("scenario");
    QFile file(scenario);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The single hop carries the two loopback addresses that run sends to. The file must exist
    // before the first call of run, because opening a simulated handle reads it.
    file.write("hop 127.0.0.1 ipv6=::1\n");
    file.close();
    qputenv("HOPWARDEN_SIMNET_SCENARIO", QFile::encodeName(scenario));
    qunsetenv("HOPWARDEN_SIMNET_LOG");
}

void TestModuleFront::cleanupTestCase()
{
    // A library is null when initTestCase failed before loading it.
    for (Module *module : { &m_real, &m_simulated })
        if (module->library)
            dlclose(module->library);
}

void TestModuleFront::cleanup()
{
    // Runs after a failed or skipped row too, so the setting of a probe program row cannot reach a
    // later row.
    qunsetenv(PROBE_PROGRAM_ONLY_VARIABLE);
}

void TestModuleFront::callerMistakes_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<uint>("returned");
    QTest::addColumn<int>("error");
    QTest::addColumn<uint>("status");

    for (const bool ipv6 : { false, true }) {
        const char *family = ipv6 ? "IPv6" : "IPv4";
        // The call is taken by value, so setting the family here leaves the caller's copy as it
        // was. A return value of 0 is expected of every row.
        const auto row = [&](const char *name, Call call, int error, uint32_t status) {
            call.ipv6 = ipv6;
            QTest::addRow("%s, %s", family, name) << call << 0u << error << uint(status);
        };
        Call call;
        call.area = false;
        row("no reply area", call, EINVAL, NOT_WRITTEN);
        call = {};
        call.roomShort = 1;
        row("area a byte short of the record", call, ERANGE, NOT_WRITTEN);
        // The short area of the row before is kept on purpose. With two mistakes at once ERANGE
        // must win over EBADF, which fixes the order of the checks: area first, then handle.
        call.handle = "closed";
        row("closed handle and short area", call, ERANGE, NOT_WRITTEN);
        for (const char *handle : { "closed", "null", "invalid", "made-up" }) {
            call = {};
            call.handle = handle;
            row(qPrintable(QStringLiteral("%1 handle").arg(handle)), call, EBADF, IP_BAD_REQ);
        }
        call = {};
        call.handle = "other family";
        row("handle of the other family", call, EINVAL, IP_BAD_REQ);
        call = {};
        call.data = false;
        row("no data with a size", call, EINVAL, IP_BAD_REQ);
        call = {};
        call.ttl = 0;
        row("TTL 0", call, EINVAL, IP_BAD_OPTION);
        call = {};
        call.optionsSize = 41;
        // An IPv4 header has room for at most 40 bytes of options, so 41 is the first size that is
        // too big.
        row("41 bytes of IP options", call, EINVAL, IP_OPTION_TOO_BIG);
        call = {};
        call.unspecifiedDestination = true;
        row("unspecified destination", call, EINVAL, IP_BAD_DESTINATION);
        call = {};
        call.optionsSize = 4;
        call.optionsData = false;
        // IPv6 refuses IP options whether or not their bytes are given, as the last row shows too;
        // for IPv4 it is the missing pointer that makes the request bad.
        row("options without their bytes", call, EINVAL, ipv6 ? IP_BAD_OPTION : IP_BAD_REQ);
    }
    Call call;
    call.ipv6 = true;
    call.destination = false;
    // Outside the loop because only the IPv6 call takes its destination by pointer and so can be
    // given none.
    QTest::newRow("IPv6, no destination") << call << 0u << EINVAL << uint(IP_BAD_REQ);
    call = {};
    call.ipv6 = true;
    call.optionsSize = 4;
    QTest::newRow("IPv6, IP options") << call << 0u << EINVAL << uint(IP_BAD_OPTION);
}

// Makes one call with the mistakes described by call and reports all that the caller can observe:
// return value, errno, status and writes past the area.
Answer TestModuleFront::run(const Module &module, const Call &call)
{
    void *handle = nullptr;
    bool opened = false;
    if (call.handle == "invalid") {
        handle = INVALID_HANDLE_VALUE;
    } else if (call.handle == "made-up") {
        handle = reinterpret_cast<void *>(uintptr_t(0x7e57ab1e));
    } else if (call.handle != "null") {
        // The inequality flips the family only for the other-family case: an IPv6 call gives true
        // != true, so an IPv4 handle, and an IPv4 call gives false != true, so an IPv6 one.
        const bool ipv6Handle = call.ipv6 != (call.handle == "other family");
        handle = ipv6Handle ? module.create6() : module.create();
        if (handle == INVALID_HANDLE_VALUE)
            return { 0, errno, NOT_WRITTEN - 1, false }; // told apart from every answer below
        // A handle closed already must not be closed a second time at the end.
        opened = call.handle != "closed";
        if (!opened)
            module.close(handle);
    }

    QByteArray data(PAYLOAD_SIZE, 'd');
    QByteArray optionBytes(call.optionsSize, char(1));
    IP_OPTION_INFORMATION options { uint8_t(call.ttl), 0, 0, uint8_t(call.optionsSize),
        call.optionsData ? reinterpret_cast<uint8_t *>(optionBytes.data()) : nullptr };
    const size_t record = call.ipv6 ? sizeof(ICMPV6_ECHO_REPLY) : sizeof(ICMP_ECHO_REPLY);
    // With roomShort 1 the size given is record + 56 - 57, one byte less than the record. The
    // buffer itself stays larger, so a write past that size is seen and does no damage.
    const uint32_t replySize = uint32_t(record + PAYLOAD_SIZE) - uint32_t(call.roomShort ? PAYLOAD_SIZE + 1 : 0);
    QByteArray area(int(record + PAYLOAD_SIZE + 64), UNTOUCHED);
    void *replyBuffer = call.area ? area.data() : nullptr;

    Answer answer;
    // Opening and closing handles may have set errno; cleared here, it tells of the send alone.
    errno = 0;
    if (call.ipv6) {
        sockaddr_in6 destination {};
        destination.sin6_family = AF_INET6;
        inet_pton(AF_INET6, call.unspecifiedDestination ? "::" : "::1", &destination.sin6_addr);
        answer.returned = module.send6(handle, nullptr, call.destination ? &destination : nullptr,
            call.data ? data.data() : nullptr, PAYLOAD_SIZE, &options, replyBuffer, replySize, 1000);
    } else {
        answer.returned = module.send(handle, call.unspecifiedDestination ? 0 : htonl(INADDR_LOOPBACK),
            call.data ? data.data() : nullptr, PAYLOAD_SIZE, &options, replyBuffer, replySize, 1000);
    }
    // Taken before the close below, which may change errno.
    answer.error = errno;
    if (opened)
        module.close(handle);

    // The status is read only if some byte of the record changed; otherwise it would be read as
    // four fill bytes instead of NOT_WRITTEN.
    if (area.left(int(record)) != QByteArray(int(record), UNTOUCHED)) {
        const size_t statusOffset = call.ipv6 ? offsetof(ICMPV6_ECHO_REPLY, Status) : offsetof(ICMP_ECHO_REPLY, Status);
        std::memcpy(&answer.status, area.constData() + statusOffset, sizeof answer.status);
    }
    // Begins at the size the module was told: 64 bytes are checked after a full area, 64 + 57 =
    // 121 after a short one.
    answer.pastAreaTouched = area.mid(int(replySize)) != QByteArray(area.size() - int(replySize), UNTOUCHED);
    return answer;
}

void TestModuleFront::callerMistakes()
{
    QFETCH(Call, call);
    QFETCH(uint, returned);
    QFETCH(int, error);
    QFETCH(uint, status);
    QFETCH_GLOBAL(bool, probeProgram);

    // The simulated answer is held against the table first, so the comparison below shows the real
    // module to match the table as well.
    const Answer simulated = run(m_simulated, call);
    QCOMPARE(simulated, (Answer { returned, error, status, false }));
    if (probeProgram)
        qputenv(PROBE_PROGRAM_ONLY_VARIABLE, "1");
    const Answer real = run(m_real, call);
    // Only the real module may lack the right to open a handle. For the simulated one the same
    // marker fails the comparison above.
    if (real.status == NOT_WRITTEN - 1)
        QSKIP(qPrintable(
            QStringLiteral("this process can open no ICMP %1: %2")
                .arg(probeProgram ? "handle through the probe program" : "socket", qt_error_string(real.error))));
    QCOMPARE(real, simulated);
}

QTEST_GUILESS_MAIN(TestModuleFront)
#include "tst_modulefront.moc"
