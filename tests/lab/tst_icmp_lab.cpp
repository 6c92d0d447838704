// The real ICMP module: its contract in-process on loopback, then real routers, errors and silences
// across host - r1 - r2 - r3 - target, through the raw socket, through the datagram socket and through
// the probe program.
#include "netlab.h"
#include "platform/icmp/icmpapi.h"

#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QtTest>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// With the 8-byte ICMP header an echo of this size is a 64-byte message. Cases that need another
// size pass it to the probe themselves.
constexpr uint16_t PAYLOAD_SIZE = 56;
// A reply area is the record with the echoed data directly behind it, so this size leaves no spare
// byte: one byte less and the echo would be cut.
constexpr uint32_t REPLY_AREA_SIZE = sizeof(ICMP_ECHO_REPLY) + PAYLOAD_SIZE;
// Bytes behind the area that the module is told about. They are filled with UNTOUCHED before a
// call and compared afterwards, so a write past the end shows.
constexpr size_t GUARD_SIZE = 64;
// Differs from every byte payload() makes ('a' to 'w', 0x61 to 0x77), so echoed data written where
// it does not belong cannot pass for the fill.
constexpr char UNTOUCHED = char(0xa5);
constexpr uint32_t NO_STATUS = UINT32_MAX; // the area is too small to be written at all

// The variable is read at each call. When it is not set, the path points into the root directory
// and loading the module there fails the first check of initTestCase().
QString modulePath()
{
    return qEnvironmentVariable("HOPWARDEN_BIN_DIR") + "/hopwarden-icmp.so";
}

// The result is in network byte order, as IPAddr and sin_addr hold it, so it can go into a packet
// or a socket address without conversion.
IPAddr ipAddress(const char *text)
{
    in_addr address {};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

QString addressText(IPAddr address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return QString::fromLatin1(text);
}

// The letters 'a' to 'w' over and over, 23 of them. Byte 22 is 'w', byte 23 is 'a' again, and the
// last of 56 bytes is 'j' (55 % 23 = 9). As the period is no power of two, data shifted by 4, 8 or
// 16 bytes does not compare equal.
QByteArray payload(uint16_t size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char('a' + i % 23);
    return data;
}

// Copies the record out instead of casting the pointer: the area may start at an odd address, as
// in the "area not aligned" row, where access through a cast pointer would be undefined.
ICMP_ECHO_REPLY readRecord(const char *area)
{
    ICMP_ECHO_REPLY record;
    std::memcpy(&record, area, sizeof record);
    return record;
}

// The Internet checksum over big-endian 16-bit words, an odd last byte counting as the high half
// of a word. The checksum field must still be zero when this runs. For a header with identifier
// 0x1234, sequence 1 and no data the sum is 0x1235 and the result 0xedca.
uint16_t checksum(const std::vector<uint8_t> &bytes)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < bytes.size(); i += 2)
        sum += uint32_t(bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0));
    // Carries are folded back in until none is left. One round may not do: 0x1ffff becomes 0xffff
    // + 1 = 0x10000, which needs a second round to become 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// Takes identifier and sequence as plain numbers and writes them high byte first. Echoing the
// request's own data matters, since the tests compare what comes back with what was sent.
std::vector<uint8_t> echoReply(uint16_t identifier, uint16_t sequence, const uint8_t *data, size_t size)
{
    std::vector<uint8_t> message(8 + size, 0);
    message[0] = ICMP_ECHOREPLY;
    message[4] = uint8_t(identifier >> 8);
    message[5] = uint8_t(identifier);
    message[6] = uint8_t(sequence >> 8);
    message[7] = uint8_t(sequence);
    std::memcpy(message.data() + 8, data, size);
    // Computed last, while bytes 2 and 3 are still zero. On a raw IPv4 socket the kernel adds the
    // IP header but leaves the ICMP checksum to the sender, and a receiving kernel drops a message
    // whose checksum is wrong.
    const uint16_t sum = checksum(message);
    message[2] = uint8_t(sum >> 8);
    message[3] = uint8_t(sum);
    return message;
}

// Names the ELF file exports: defined dynamic symbols of global or weak binding and default visibility.
QStringList exportedSymbols(const QString &path, QString *problem)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = file.errorString();
        return {};
    }
    const QByteArray image = file.readAll();
    // Compares by subtraction, because offsets and sizes come from the file and their sum could
    // wrap around 64 bits. The first test makes sure that the subtraction does not go below zero.
    const auto fits = [&](quint64 offset, quint64 size) {
        return offset <= quint64(image.size()) && size <= quint64(image.size()) - offset;
    };
    Elf64_Ehdr header;
    // The size test comes first, so that the magic bytes and the class byte are read only from a
    // file long enough to hold a whole header.
    if (!fits(0, sizeof header) || std::memcmp(image.constData(), ELFMAG, SELFMAG) != 0
        || image[EI_CLASS] != ELFCLASS64) {
        *problem = QStringLiteral("not a 64-bit ELF file");
        return {};
    }
    std::memcpy(&header, image.constData(), sizeof header);
    // Copies out one section header, or returns false when the index is past the table or the
    // header lies outside the file. The copy also spares any worry about the alignment of the
    // header in the image.
    const auto section = [&](quint64 index, Elf64_Shdr &out) {
        const quint64 offset = header.e_shoff + index * header.e_shentsize;
        if (index >= header.e_shnum || !fits(offset, sizeof out))
            return false;
        std::memcpy(&out, image.constData() + offset, sizeof out);
        return true;
    };
    QStringList names;
    // A section of type SHT_DYNSYM names its string table by index in sh_link. Files without such
    // a section give an empty list and no problem, which the caller's comparison then reports.
    for (quint64 i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr symbols, strings;
        if (!section(i, symbols) || symbols.sh_type != SHT_DYNSYM || !section(symbols.sh_link, strings))
            continue;
        // The condition counts whole entries only, so a remainder smaller than one symbol at the
        // end of the section is not read.
        for (quint64 offset = 0; offset + sizeof(Elf64_Sym) <= symbols.sh_size; offset += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            if (!fits(symbols.sh_offset + offset, sizeof symbol))
                break;
            std::memcpy(&symbol, image.constData() + symbols.sh_offset + offset, sizeof symbol);
            const int binding = ELF64_ST_BIND(symbol.st_info);
            // Undefined symbols are what the file imports, not exports. The last two tests keep
            // the name's start inside the string table and the table inside the file; fromLatin1()
            // then reads up to the terminating zero.
            if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)
                || ELF64_ST_VISIBILITY(symbol.st_other) != STV_DEFAULT || symbol.st_name >= strings.sh_size
                || !fits(strings.sh_offset, strings.sh_size))
                continue;
            names += QString::fromLatin1(image.constData() + strings.sh_offset + symbol.st_name);
        }
    }
    // The order in the symbol table is the linker's business, so the names are sorted for
    // comparison with a fixed list. The sort goes by character code, which puts "Icmp6..." before
    // "IcmpC..." because '6' comes before 'C'.
    names.sort();
    return names;
}

// A time-exceeded error quoting the IP header and the first 8 bytes of the given request.
std::vector<uint8_t> timeExceeded(const uint8_t *request, size_t headerLength)
{
    // The first 8 bytes are the error's own header: type, code, checksum and four bytes that stay
    // zero. Behind a 20-byte IP header the whole message is 8 + 20 + 8 = 36 bytes.
    std::vector<uint8_t> message(8, 0);
    message[0] = ICMP_TIME_EXCEEDED;
    message[1] = ICMP_EXC_TTL;
    // The request pointer is at the IP header, and headerLength + 8 bytes must be readable there.
    // The 8 bytes behind the header hold the ICMP identifier and sequence number, by which the
    // sender can tell which of its requests the error is about.
    message.insert(message.end(), request, request + headerLength + 8);
    const uint16_t sum = checksum(message);
    message[2] = uint8_t(sum >> 8);
    message[3] = uint8_t(sum);
    return message;
}

// Answers echo requests in place of the target's kernel: first with decoys that only look like the
// answer (another identifier, another source, another sequence number, errors about other requests),
// then, late, with the real reply.
class DelayedResponder
{
public:
    // Milliseconds after a request's arrival at which its decoys go out. All five lie below the
    // 250 ms time-out of the first request in lateAndForeignRepliesAreSkipped(), so it must pass
    // over every one of them before it gives up.
    static constexpr int WRONG_IDENTIFIER_MS = 0;
    static constexpr int OTHER_SOURCE_MS = 50;
    static constexpr int ERROR_FOR_OTHER_SEQUENCE_MS = 100;
    static constexpr int ERROR_FOR_OTHER_DESTINATION_MS = 120;
    // The last decoy, on which the upper limit of the elapsed time in
    // lateAndForeignRepliesAreSkipped() is built. Move it or add a later one and that limit must
    // follow.
    static constexpr int WRONG_SEQUENCE_MS = 180;

    // Only stores the settings; sockets and thread come with start(). The lab is held by reference
    // and must outlive the responder.
    DelayedResponder(const netlab::Lab &lab, const QString &ns, const QString &otherSource, int replyDelayMs)
        : m_lab(lab)
        , m_ns(ns)
        , m_otherSource(otherSource)
        , m_replyDelayMs(replyDelayMs)
    { }

    // A byte in the pipe wakes the thread out of a poll that may have no time limit. The
    // descriptors are closed only after the join, so the thread cannot poll or send on a closed
    // one. After a failed start() there is no thread, and just the descriptors that were opened
    // are closed.
    ~DelayedResponder()
    {
        if (m_thread.joinable()) {
            const char stop = 0;
            [[maybe_unused]] const ssize_t written = write(m_wake[1], &stop, 1);
            m_thread.join();
        }
        for (const int fd : { m_socket, m_otherSocket, m_wake[0], m_wake[1] }) {
            if (fd >= 0)
                close(fd);
        }
    }

    // Returns false with the reason in problem; descriptors opened up to then are left to the
    // destructor. The other source address must be on an interface of the namespace already, or
    // the bind fails.
    bool start(QString *problem)
    {
        // Two sockets, because the source address of a reply depends on the socket that sends it:
        // this one receives the requests and answers from the target's address, the other one only
        // sends, from the other address.
        m_socket = m_lab.openSocket(m_ns, AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
        m_otherSocket = m_lab.openSocket(m_ns, AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
        if (m_socket < 0 || m_otherSocket < 0 || pipe2(m_wake, O_CLOEXEC) != 0) {
            *problem = QStringLiteral("responder sockets: %1").arg(qt_error_string(errno));
            return false;
        }
        // A set bit in an ICMP filter blocks that type. ICMP_ECHO is 8, so the mask 0xfffffeff
        // lets echo requests in and nothing else; the other socket's mask blocks all types, so
        // that nothing queues up on a socket nobody reads.
        icmp_filter onlyRequests { ~(1u << ICMP_ECHO) };
        icmp_filter nothing { ~0u };
        sockaddr_in other {};
        other.sin_family = AF_INET;
        other.sin_addr.s_addr = ipAddress(qPrintable(m_otherSource));
        if (setsockopt(m_socket, SOL_RAW, ICMP_FILTER, &onlyRequests, sizeof onlyRequests) != 0
            || setsockopt(m_otherSocket, SOL_RAW, ICMP_FILTER, &nothing, sizeof nothing) != 0
            || bind(m_otherSocket, reinterpret_cast<sockaddr *>(&other), sizeof other) != 0) {
            *problem = QStringLiteral("responder setup: %1").arg(qt_error_string(errno));
            return false;
        }
        // Started last, when sockets, filters and pipe are ready: run() uses them without a lock,
        // and nothing outside the thread changes them until it has been joined.
        m_thread = std::thread([this] { run(); });
        return true;
    }

    // Called from the test's thread while run() may still be counting, hence the atomic counter.
    int requestsSeen() const { return m_requestsSeen; }

private:
    using Clock = std::chrono::steady_clock;
    // One message waiting for its time. The socket is one of the responder's two, borrowed and not
    // closed with the entry, and it decides the source address.
    struct Pending
    {
        Clock::time_point when;
        int socket;
        sockaddr_in to;
        std::vector<uint8_t> message;
    };

    // The thread's loop: sleep until a request comes, the stop byte comes or the earliest waiting
    // message is due, then queue and send. Messages for several requests can wait together, since
    // the real reply to one is sent long after the next request may have arrived.
    void run()
    {
        std::vector<Pending> pending;
        for (;;) {
            // With nothing waiting, poll sleeps without a limit until a request or the stop byte
            // comes.
            int timeout = -1;
            if (!pending.empty()) {
                // The list is in the order of insertion, not of time: schedule() adds the 180 ms
                // decoy before the 100 ms one. So the earliest has to be searched for.
                const auto next = std::min_element(
                    pending.begin(), pending.end(), [](const Pending &a, const Pending &b) { return a.when < b.when; });
                // Rounded up, because 0.4 ms cut down to 0 would make the loop spin until the
                // message is due. An overdue message gives a negative number, which poll would
                // take as no limit, so it is raised to 0.
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next->when - Clock::now());
                timeout = int(std::max<qint64>(0, wait.count()));
            }
            pollfd entries[2] = { { m_socket, POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
            poll(entries, 2, timeout);
            // The stop byte wins over everything else, and messages still waiting are dropped
            // unsent.
            if (entries[1].revents)
                return;
            if (entries[0].revents & POLLIN)
                schedule(pending);
            // Read after schedule(), so a decoy with a delay of 0 ms is already due and leaves in
            // the same turn of the loop.
            const Clock::time_point now = Clock::now();
            for (auto item = pending.begin(); item != pending.end();) {
                if (item->when > now) {
                    ++item;
                    continue;
                }
                sendto(item->socket, item->message.data(), item->message.size(), 0,
                    reinterpret_cast<const sockaddr *>(&item->to), sizeof item->to);
                // erase() returns the entry after the removed one, so the loop advances here only
                // in the other branch.
                item = pending.erase(item);
            }
        }
    }

    // Takes one datagram and queues five decoys and the real reply to it. Further datagrams stay
    // in the socket, and the next poll returns at once for them.
    void schedule(std::vector<Pending> &pending)
    {
        uint8_t datagram[2048];
        sockaddr_in from {};
        socklen_t fromSize = sizeof from;
        const ssize_t length
            = recvfrom(m_socket, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr *>(&from), &fromSize);
        // A raw IPv4 socket delivers the IP header too, which has at least 20 bytes. The same test
        // catches the -1 of a failed receive.
        if (length < 20)
            return;
        // The low half of the first byte is the header length in 32-bit words: 0x45 gives 5 * 4 =
        // 20 bytes, and IP options make it more.
        const size_t headerLength = size_t(datagram[0] & 0x0f) * 4;
        if (size_t(length) < headerLength + 8 || datagram[headerLength] != ICMP_ECHO)
            return;
        // Counted only after the checks above, so the number is that of complete echo requests.
        ++m_requestsSeen;
        const uint8_t *request = datagram + headerLength;
        const uint16_t identifier = uint16_t(request[4] << 8 | request[5]);
        const uint16_t sequence = uint16_t(request[6] << 8 | request[7]);
        const uint8_t *data = request + 8;
        const size_t dataSize = size_t(length) - headerLength - 8;
        const Clock::time_point now = Clock::now();
        const auto at = [&](int ms) { return now + std::chrono::milliseconds(ms); };
        // The exclusive or is sure to change the identifier, whatever it was: 0x1234 becomes
        // 0x4761. Sequence and data stay right, so the identifier alone gives this decoy away.
        pending.push_back(
            { at(WRONG_IDENTIFIER_MS), m_socket, from, echoReply(identifier ^ 0x5555, sequence, data, dataSize) });
        // The same bytes as the real reply, from the wrong address: only a look at the sender
        // tells them apart.
        pending.push_back(
            { at(OTHER_SOURCE_MS), m_otherSocket, from, echoReply(identifier, sequence, data, dataSize) });
        // Flipping the top bit moves the sequence number half the range away, 1 to 0x8001, so the
        // decoy does not happen to carry the number of a neighbouring request.
        pending.push_back(
            { at(WRONG_SEQUENCE_MS), m_socket, from, echoReply(identifier, sequence ^ 0x8000, data, dataSize) });

        // A copy of the request's headers with one bit changed: byte 6 of the ICMP header is the
        // high byte of the sequence number. The error then quotes a request with the right
        // identifier and destination but another number.
        std::vector<uint8_t> quoted(datagram, datagram + headerLength + 8);
        quoted[headerLength + 6] ^= 0x80;
        pending.push_back(
            { at(ERROR_FOR_OTHER_SEQUENCE_MS), m_socket, from, timeExceeded(quoted.data(), headerLength) });
        // Copied afresh from the datagram to undo the changed sequence number, so that this decoy
        // differs from an error about the real request in nothing but the destination.
        quoted.assign(datagram, datagram + headerLength + 8);
        const IPAddr elsewhere = ipAddress("10.0.9.9");
        // Bytes 16 to 19 of an IPv4 header are the destination address, already in the byte order
        // that ipAddress() returns.
        std::memcpy(quoted.data() + 16, &elsewhere, sizeof elsewhere);
        pending.push_back(
            { at(ERROR_FOR_OTHER_DESTINATION_MS), m_socket, from, timeExceeded(quoted.data(), headerLength) });
        pending.push_back({ at(m_replyDelayMs), m_socket, from, echoReply(identifier, sequence, data, dataSize) });
    }

    const netlab::Lab &m_lab;
    QString m_ns;
    QString m_otherSource;
    int m_replyDelayMs;
    int m_socket = -1;
    int m_otherSocket = -1;
    // A pipe: run() polls the read end [0], the destructor writes to [1]. The -1 marks what was
    // not opened, for the destructor's clean-up.
    int m_wake[2] = { -1, -1 };
    std::thread m_thread;
    std::atomic<int> m_requestsSeen { 0 };
};

// One way for the module to reach ICMP, with the user and group range that lead to it. Most cases
// run once for every entry of socketModes, and the two flags decide what is skipped.
struct SocketMode
{
    const char *name;
    const char *user; // empty: root
    // The two numbers probe() sets as the group range of the host's namespace before each run. A
    // first number above the last, as in 1 and 0, is an empty range.
    unsigned pingGroupFirst;
    unsigned pingGroupLast;
    bool probeProgram; // the echoes go through the probe program
    bool inProcess; // the in-process cases run in this mode too
};

// Root in a namespace whose ping_group_range admits nobody gets the raw socket; nobody, whose group
// the range admits, can only have the datagram socket; nobody, whose group it does not admit, has
// neither and is served by a copy of the probe program with CAP_NET_RAW beside the module. In-process
// the last mode takes the program through the module's test variable.
const SocketMode socketModes[] = {
    { "raw", "", 1, 0, false, true },
    { "datagram", "nobody", 65534, 65534, false, false },
    { "probe program", "nobody", 1, 0, true, true },
};

// While set, the module is to use the probe program even if this process could have a socket.
// init() sets it for the modes that need it and cleanup() takes it away, so a handle must be
// created between the two.
constexpr char PROBE_PROGRAM_ONLY_VARIABLE[] = "HOPWARDEN_ICMP_PROBE_ONLY";

constexpr int socketModeCount = int(std::size(socketModes));

using ProbeLine = QMap<QString, QString>;

} // namespace

// Runs its cases once per socket mode. Some call the module loaded into this process, on loopback
// or inside the host's namespace; the others go through PROBE, which runs a separate program as
// the mode's user in that namespace and compares the fields it prints. initTestCase() finds out
// what this machine allows, and the macros below skip what it does not.
class TestIcmpLab : public QObject
{
    Q_OBJECT

private slots:
    // Every case in each socket mode (the global "mode" column).
    void initTestCase_data();
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    // In-process on loopback, no namespaces.
    void exportsOnlyTheEntryPoints();
    void badArguments_data();
    void badArguments();
    void loopbackEcho_data();
    void loopbackEcho();
    void closeHandle();
    void severalHandlesAtOnce();
    void requestsTheProbeProgramCannotCarry_data();
    void requestsTheProbeProgramCannotCarry();

    // Across the chain of namespaces.
    void ttlWalk_data();
    void ttlWalk();
    void routeErrors_data();
    void routeErrors();
    void silentRouter();
    void fragmentationNeeded();
    void lateAndForeignRepliesAreSkipped();
    void ipv6Outcomes_data();
    void ipv6Outcomes();
    void ipv6PacketTooBig();
    void ipv6UnspecifiedDestination();
    void cancelEndsTheWait();

private:
    bool probe(int mode, const QStringList &arguments, QList<ProbeLine> &lines, QString *problem);

    // The function pointers below point into this library and are valid only until
    // cleanupTestCase() closes it.
    void *m_library = nullptr;
    IcmpCreateFileFunction m_createFile = nullptr;
    IcmpSendEchoFunction m_sendEcho = nullptr;
    IcmpCloseHandleFunction m_closeHandle = nullptr;
    IcmpCreateFileFunction m_createFile6 = nullptr;
    Icmp6SendEcho2Function m_sendEcho6 = nullptr;
    IcmpCancelEchoFunction m_cancelEcho = nullptr;
    QString m_noSocket; // why this process cannot open an ICMP socket, empty when it can
    QString m_noProbeProgram; // why the probe program cannot serve this process, empty when it can
    QString m_noCappedProgram; // why there is no copy of the probe program with CAP_NET_RAW
    // Set by init() from the global "mode" column before each case; the macros below read it.
    int m_mode = 0; // of the case that runs

    // Null when namespaces are not available, with the reason in m_noLab. Cases that use it must
    // pass REQUIRE_LAB first.
    std::unique_ptr<netlab::Lab> m_lab;
    netlab::Lab::Chain m_chain;
    QString m_noLab;
    // Holds the copies of probe, module and probe program that other users can run; deleted with
    // the test object.
    QTemporaryDir m_runFolder;
    QString m_probePath;
    QString m_probeModulePath;
};

// A macro, not a function, because QSKIP returns from the function it stands in and must end the
// case itself. The same goes for the macros after it. The reason it shows is the one for the
// mode's own way to ICMP.
#define REQUIRE_SOCKET()                                                                                               \
    do {                                                                                                               \
        const QString &noSocket = socketModes[m_mode].probeProgram ? m_noProbeProgram : m_noSocket;                    \
        if (!noSocket.isEmpty())                                                                                       \
            QSKIP(qPrintable(noSocket));                                                                               \
    } while (false)

// The in-process cases use the socket this process can have, or the probe program.
#define IN_PROCESS_MODES_ONLY()                                                                                        \
    do {                                                                                                               \
        if (!socketModes[m_mode].inProcess)                                                                            \
            QSKIP("in this process, the same as with the socket it may have");                                         \
    } while (false)

// For cases that look at the file and not at a socket, where a second run could find nothing new.
#define IN_FIRST_MODE_ONLY()                                                                                           \
    do {                                                                                                               \
        if (m_mode != 0)                                                                                               \
            QSKIP("the same in every mode");                                                                           \
    } while (false)

// Must stand before any use of m_lab. The second test matters in the probe program's mode alone:
// the other two work without the copy that has the capability.
#define REQUIRE_LAB()                                                                                                  \
    do {                                                                                                               \
        if (!m_lab)                                                                                                    \
            QSKIP(qPrintable(m_noLab));                                                                                \
        if (socketModes[m_mode].probeProgram && !m_noCappedProgram.isEmpty())                                          \
            QSKIP(qPrintable(m_noCappedProgram));                                                                      \
    } while (false)

// Rows of the global table: Qt Test runs every case, and every row of its own data, once for each
// of them.
void TestIcmpLab::initTestCase_data()
{
    QTest::addColumn<int>("mode");
    for (int mode = 0; mode < socketModeCount; ++mode)
        QTest::addRow("%s", socketModes[mode].name) << mode;
}

void TestIcmpLab::initTestCase()
{
    // Loaded the way the program loads it: by file, with only the three names looked up.
    m_library = dlopen(QFile::encodeName(modulePath()).constData(), RTLD_NOW | RTLD_LOCAL);
    QVERIFY2(m_library, dlerror());
    // Looked up by plain name, which works only while the module exports the names without C++
    // decoration.
    m_createFile = reinterpret_cast<IcmpCreateFileFunction>(dlsym(m_library, "IcmpCreateFile"));
    m_sendEcho = reinterpret_cast<IcmpSendEchoFunction>(dlsym(m_library, "IcmpSendEcho"));
    m_closeHandle = reinterpret_cast<IcmpCloseHandleFunction>(dlsym(m_library, "IcmpCloseHandle"));
    m_createFile6 = reinterpret_cast<IcmpCreateFileFunction>(dlsym(m_library, "Icmp6CreateFile"));
    m_sendEcho6 = reinterpret_cast<Icmp6SendEcho2Function>(dlsym(m_library, "Icmp6SendEcho2"));
    m_cancelEcho = reinterpret_cast<IcmpCancelEchoFunction>(dlsym(m_library, "IcmpCancelEcho"));
    // All six must be there; a missing one fails the set-up, so the cases call the pointers
    // without a check.
    QVERIFY(m_createFile && m_sendEcho && m_closeHandle && m_createFile6 && m_sendEcho6 && m_cancelEcho);
    QVERIFY2(QFileInfo(ICMPPROBE_PATH).isExecutable(), ICMPPROBE_PATH);

    // Opens a handle and closes it again. The problem stays empty on success, which is what
    // REQUIRE_SOCKET tests. Failure is INVALID_HANDLE_VALUE and not null, and errno is read before
    // another call can change it.
    const auto tryHandle = [&](QString &problem, const char *what) {
        void *handle = m_createFile();
        if (handle == INVALID_HANDLE_VALUE)
            problem = QStringLiteral("%1: %2").arg(what, qt_error_string(errno));
        else
            m_closeHandle(handle);
    };
    tryHandle(m_noSocket, "this process can open no ICMP socket");
    // The same attempt through the probe program. The variable has to go again straight
    // afterwards, or the raw mode's in-process cases would use the program as well.
    qputenv(PROBE_PROGRAM_ONLY_VARIABLE, "1");
    tryHandle(m_noProbeProgram, "the probe program serves this process no ICMP");
    qunsetenv(PROBE_PROGRAM_ONLY_VARIABLE);

    // No failure: the loopback cases still run, and those of the chain are skipped with the reason
    // just stored. The copies made below serve only the chain.
    if (!netlab::available(&m_noLab))
        return;
    m_lab = std::make_unique<netlab::Lab>("icmp");
    m_chain = m_lab->chain(3);
    m_lab->addIPv6(m_chain);

    // The probe also runs as nobody, who may not be able to enter the build folder: it and the module
    // run from copies in a folder everybody can read.
    QVERIFY(m_runFolder.isValid());
    // QTemporaryDir makes a folder that only its owner can enter, so nobody could not reach the
    // copies in it.
    QVERIFY(QFile::setPermissions(m_runFolder.path(),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
            | QFile::ExeOther));
    m_probePath = m_runFolder.filePath("icmpprobe");
    m_probeModulePath = m_runFolder.filePath("hopwarden-icmp.so");
    // The module copy finds the probe program beside it, as the installed module finds the installed one.
    const QString probeProgramPath = m_runFolder.filePath("hopwarden-probe");
    QVERIFY(QFile::copy(ICMPPROBE_PATH, m_probePath));
    QVERIFY(QFile::copy(modulePath(), m_probeModulePath));
    QVERIFY(QFile::copy(PROBE_PROGRAM_PATH, probeProgramPath));
    for (const QString &copy : { m_probePath, m_probeModulePath, probeProgramPath })
        QVERIFY(QFile::setPermissions(copy,
            QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                | QFile::ExeOther));
    // The capability is given last, after copying and setting permissions, because it belongs to
    // the file itself: a copy does not take it along, and Linux removes it when the file is
    // written.
    const QString setcap = QStandardPaths::findExecutable("setcap", { "/usr/sbin", "/sbin" });
    // A missing or failing setcap, for example without root's rights, does not fail the set-up.
    // The reason is stored, and REQUIRE_LAB skips the probe program's mode with it.
    if (setcap.isEmpty()) {
        m_noCappedProgram = QStringLiteral("no setcap (libcap2-bin) to give the probe program CAP_NET_RAW");
    } else {
        QProcess capping;
        capping.start(setcap, { "cap_net_raw+ep", probeProgramPath });
        if (!capping.waitForFinished(10000) || capping.exitCode() != 0)
            m_noCappedProgram
                = QStringLiteral("setcap: %1").arg(QString::fromLocal8Bit(capping.readAllStandardError()));
    }
}

// Runs before each case and row. The variable must be in place before the case creates its handle,
// so it is set here and not in the case.
void TestIcmpLab::init()
{
    QFETCH_GLOBAL(int, mode);
    m_mode = mode;
    if (socketModes[mode].probeProgram)
        qputenv(PROBE_PROGRAM_ONLY_VARIABLE, "1");
}

// Qt Test calls this after failed and skipped cases too, so the variable does not leak into a case
// of another mode.
void TestIcmpLab::cleanup()
{
    qunsetenv(PROBE_PROGRAM_ONLY_VARIABLE);
}

void TestIcmpLab::cleanupTestCase()
{
    m_lab.reset();
    if (m_library)
        dlclose(m_library);
}

// Reads the symbol table from the file, since dlsym can confirm a name but cannot show one too
// many. A new entry point has to be added to the list here, in sorted place.
void TestIcmpLab::exportsOnlyTheEntryPoints()
{
    IN_FIRST_MODE_ONLY();
    QString problem;
    const QStringList names = exportedSymbols(modulePath(), &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(names,
        QStringList({ "Icmp6CreateFile", "Icmp6SendEcho2", "IcmpCancelEcho", "IcmpCloseHandle", "IcmpCreateFile",
            "IcmpSendEcho" }));
}

void TestIcmpLab::badArguments_data()
{
    QTest::addColumn<QString>("handleKind");
    QTest::addColumn<bool>("haveArea");
    QTest::addColumn<uint>("replySize");
    QTest::addColumn<bool>("haveData");
    QTest::addColumn<int>("ttl");
    QTest::addColumn<int>("optionsSize");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<uint>("status");
    QTest::addColumn<int>("error");

    const uint full = REPLY_AREA_SIZE;
    // One byte less than the record needs. Such an area must stay wholly untouched: there is no
    // room even for a status.
    const uint short1 = sizeof(ICMP_ECHO_REPLY) - 1;
    const QString lo = QStringLiteral("127.0.0.1");
    // handle, area, size, data, ttl, options, destination, status written, errno
    QTest::newRow("null handle") << "null" << true << full << true << 128 << 0 << lo << uint(IP_BAD_REQ) << EBADF;
    QTest::newRow("INVALID_HANDLE_VALUE")
        << "invalid" << true << full << true << 128 << 0 << lo << uint(IP_BAD_REQ) << EBADF;
    QTest::newRow("closed handle") << "closed" << true << full << true << 128 << 0 << lo << uint(IP_BAD_REQ) << EBADF;
    QTest::newRow("made-up handle") << "made-up" << true << full << true << 128 << 0 << lo << uint(IP_BAD_REQ) << EBADF;
    QTest::newRow("no reply area") << "open" << false << full << true << 128 << 0 << lo << NO_STATUS << EINVAL;
    QTest::newRow("empty reply area") << "open" << true << 0u << true << 128 << 0 << lo << NO_STATUS << ERANGE;
    QTest::newRow("area a byte short of the record")
        << "open" << true << short1 << true << 128 << 0 << lo << NO_STATUS << ERANGE;
    // Both arguments are bad, and the result expected is the one for the area: its size has to be
    // judged before the handle, or a status would be written where none fits.
    QTest::newRow("bad handle and short area")
        << "null" << true << short1 << true << 128 << 0 << lo << NO_STATUS << ERANGE;
    QTest::newRow("no request data") << "open" << true << full << false << 128 << 0 << lo << uint(IP_BAD_REQ) << EINVAL;
    QTest::newRow("TTL 0") << "open" << true << full << true << 0 << 0 << lo << uint(IP_BAD_OPTION) << 0;
    // An IPv4 header has at most 60 bytes, 20 of them fixed, which leaves 40 for options. 41 is
    // the first size that cannot be sent.
    QTest::newRow("41 bytes of IP options")
        << "open" << true << full << true << 128 << 41 << lo << uint(IP_OPTION_TOO_BIG) << 0;
    QTest::newRow("destination 0.0.0.0") << "open" << true << full << true << 128 << 0 << "0.0.0.0"
                                         << uint(IP_BAD_DESTINATION) << 0;
}

void TestIcmpLab::badArguments()
{
    IN_PROCESS_MODES_ONLY();
    QFETCH(QString, handleKind);
    QFETCH(bool, haveArea);
    QFETCH(uint, replySize);
    QFETCH(bool, haveData);
    QFETCH(int, ttl);
    QFETCH(int, optionsSize);
    QFETCH(QString, destination);
    QFETCH(uint, status);
    QFETCH(int, error);

    void *handle = nullptr;
    if (handleKind == "invalid") {
        handle = INVALID_HANDLE_VALUE;
    } else if (handleKind == "made-up") {
        // A value that m_createFile() did not return. The module has to refuse it like a closed
        // handle.
        handle = reinterpret_cast<void *>(uintptr_t(0x7e57ab1e));
    } else if (handleKind == "open" || handleKind == "closed") {
        // Only these two kinds need a handle that was really opened; the rows with null or invalid
        // handles also run where no ICMP socket can be had.
        REQUIRE_SOCKET();
        handle = m_createFile();
        QVERIFY(handle != INVALID_HANDLE_VALUE);
        if (handleKind == "closed")
            QVERIFY(m_closeHandle(handle));
    }
    // Closes in the "open" rows only: the "closed" row has closed its handle already, and the
    // others have none.
    const auto closeOpenHandle = qScopeGuard([&] {
        if (handleKind == "open")
            m_closeHandle(handle);
    });

    QByteArray data = payload(PAYLOAD_SIZE);
    QByteArray ipOptions(optionsSize, char(1)); // no-operation options
    IP_OPTION_INFORMATION options { uint8_t(ttl), 0, 0, uint8_t(optionsSize),
        reinterpret_cast<uint8_t *>(ipOptions.data()) };
    // The buffer has its full size plus guard even in rows that announce less to the module, so a
    // write beyond the announced size lands in memory the test owns and is found.
    QByteArray area(REPLY_AREA_SIZE + GUARD_SIZE, UNTOUCHED);
    errno = 0;
    const uint32_t returned = m_sendEcho(handle, ipAddress(qPrintable(destination)), haveData ? data.data() : nullptr,
        PAYLOAD_SIZE, &options, haveArea ? area.data() : nullptr, replySize, 1000);
    // Saved at once, because the checks below may themselves change errno.
    const int errorAfter = errno;

    QCOMPARE(returned, 0u);
    // A 0 in the table means that the row makes no demand on errno, not that errno must be 0.
    if (error != 0)
        QCOMPARE(errorAfter, error);
    // Without a status the whole buffer must be as it was filled; with one, everything from
    // replySize on, which in those rows is the 64 guard bytes.
    const qsizetype untouchedFrom = status == NO_STATUS ? 0 : qsizetype(replySize);
    QCOMPARE(area.mid(untouchedFrom), QByteArray(area.size() - untouchedFrom, UNTOUCHED));
    if (status != NO_STATUS) {
        const ICMP_ECHO_REPLY record = readRecord(area.constData());
        QCOMPARE(record.Status, status);
        QCOMPARE(int(record.DataSize), 0);
    }
}

void TestIcmpLab::loopbackEcho_data()
{
    QTest::addColumn<uint>("replySize");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("dataSize");
    QTest::addColumn<bool>("defaultOptions");

    const uint record = sizeof(ICMP_ECHO_REPLY);
    QTest::newRow("room for the echo") << REPLY_AREA_SIZE << 0 << int(PAYLOAD_SIZE) << false;
    QTest::newRow("room for more") << REPLY_AREA_SIZE + 200 << 0 << int(PAYLOAD_SIZE) << false;
    // A short area is no error as long as the record fits: the echo succeeds, and the data is cut
    // to the 10 bytes left behind the record.
    QTest::newRow("room for 10 bytes") << record + 10 << 0 << 10 << false;
    QTest::newRow("room for the record only") << record << 0 << 0 << false;
    // Starts the area one byte into the buffer, which a module that writes the record through a
    // typed pointer might not handle.
    QTest::newRow("area not aligned") << REPLY_AREA_SIZE << 1 << int(PAYLOAD_SIZE) << false;
    QTest::newRow("no option record") << REPLY_AREA_SIZE << 0 << int(PAYLOAD_SIZE) << true;
}

void TestIcmpLab::loopbackEcho()
{
    IN_PROCESS_MODES_ONLY();
    QFETCH(uint, replySize);
    QFETCH(int, offset);
    QFETCH(int, dataSize);
    QFETCH(bool, defaultOptions);
    REQUIRE_SOCKET();

    void *handle = m_createFile();
    QVERIFY(handle != INVALID_HANDLE_VALUE);
    const auto closeHandle = qScopeGuard([&] { m_closeHandle(handle); });
    QByteArray data = payload(PAYLOAD_SIZE);
    IP_OPTION_INFORMATION options { 64, 0, 0, 0, nullptr };
    // Laid out as offset, area, guard. The bytes on both sides keep the fill, so writing before
    // the area shows as well as writing behind it.
    QByteArray area(offset + replySize + GUARD_SIZE, UNTOUCHED);
    char *reply = area.data() + offset;

    const uint32_t returned = m_sendEcho(handle, ipAddress("127.0.0.1"), data.data(), PAYLOAD_SIZE,
        defaultOptions ? nullptr : &options, reply, replySize, 2000);

    const ICMP_ECHO_REPLY record = readRecord(reply);
    QCOMPARE(record.Status, uint32_t(IP_SUCCESS));
    QCOMPARE(returned, 1u);
    QCOMPARE(addressText(record.Address), QStringLiteral("127.0.0.1"));
    QCOMPARE(int(record.DataSize), dataSize);
    // The pointer must lead into the caller's own area, right behind the record, even when there
    // is room for no data at all.
    QCOMPARE(record.Data, static_cast<void *>(reply + sizeof(ICMP_ECHO_REPLY)));
    QCOMPARE(QByteArray(reply + sizeof(ICMP_ECHO_REPLY), dataSize), data.left(dataSize));
    QVERIFY(record.RoundTripTime < 2000);
    // The same time in microseconds: never zero for a real round trip, and whole milliseconds agree.
    const uint32_t microseconds = record.RoundTripMicroseconds;
    QVERIFY(microseconds > 0);
    // Whole milliseconds are the microseconds cut down, not rounded: 1999 microseconds are 1 ms,
    // and a loopback echo of 80 is 0 ms.
    QCOMPARE(microseconds / 1000, record.RoundTripTime);
    QVERIFY(record.Options.Ttl != 0);
    QCOMPARE(int(record.Options.Tos), 0);
    QCOMPARE(int(record.Options.Flags), 0);
    QCOMPARE(int(record.Options.OptionsSize), 0);
    QVERIFY(!record.Options.OptionsData);
    QCOMPARE(area.left(offset), QByteArray(offset, UNTOUCHED));
    QCOMPARE(area.mid(offset + replySize), QByteArray(GUARD_SIZE, UNTOUCHED));
}

void TestIcmpLab::closeHandle()
{
    IN_PROCESS_MODES_ONLY();
    // Null and INVALID_HANDLE_VALUE are refused with 0. No socket is needed for that, so these two
    // checks stand before REQUIRE_SOCKET.
    QCOMPARE(m_closeHandle(nullptr), 0);
    QCOMPARE(m_closeHandle(INVALID_HANDLE_VALUE), 0);
    REQUIRE_SOCKET();
    void *first = m_createFile();
    void *second = m_createFile();
    QVERIFY(first != INVALID_HANDLE_VALUE && second != INVALID_HANDLE_VALUE);
    QVERIFY(first != nullptr && first != second);
    QVERIFY(m_closeHandle(first) != 0);
    // The second close of the same handle must report failure. No handle is created between the
    // two closes, so the value cannot belong to a new one.
    QCOMPARE(m_closeHandle(first), 0);
    // Closing one handle leaves the other working.
    QByteArray data = payload(PAYLOAD_SIZE);
    QByteArray area(REPLY_AREA_SIZE, UNTOUCHED);
    QCOMPARE(m_sendEcho(second, ipAddress("127.0.0.1"), data.data(), PAYLOAD_SIZE, nullptr, area.data(),
                 REPLY_AREA_SIZE, 2000),
        1u);
    QVERIFY(m_closeHandle(second) != 0);
}

// Eight threads with a handle each send 25 echoes, 200 in all, to the same address. Every raw ICMP
// socket receives a copy of the replies to all the others, so the module has to sort out its own.
void TestIcmpLab::severalHandlesAtOnce()
{
    IN_PROCESS_MODES_ONLY();
    REQUIRE_SOCKET();
    constexpr int threadCount = 8;
    constexpr int echoesEach = 25;
    std::atomic<int> failures { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&] {
            void *handle = m_createFile();
            if (handle == INVALID_HANDLE_VALUE) {
                // A thread without a handle counts as 25 failures, so it cannot go unnoticed. The
                // threads only count, and the check is made once in the test's own thread after
                // the joins.
                failures += echoesEach;
                return;
            }
            QByteArray data = payload(PAYLOAD_SIZE);
            QByteArray area(REPLY_AREA_SIZE, UNTOUCHED);
            for (int i = 0; i < echoesEach; ++i) {
                const uint32_t returned = m_sendEcho(handle, ipAddress("127.0.0.1"), data.data(), PAYLOAD_SIZE, nullptr,
                    area.data(), REPLY_AREA_SIZE, 2000);
                const ICMP_ECHO_REPLY record = readRecord(area.constData());
                // Each handle must get its own replies, complete, whatever the other threads send.
                if (returned != 1 || record.Status != IP_SUCCESS || record.DataSize != PAYLOAD_SIZE
                    || area.mid(sizeof record) != data)
                    ++failures;
            }
            m_closeHandle(handle);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(failures.load(), 0);
}

// The probe program's requests hold a payload size and no IP options or source address: a request that
// asks for either is refused with a status, not sent without it.
void TestIcmpLab::requestsTheProbeProgramCannotCarry_data()
{
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<int>("optionsSize");
    QTest::addColumn<QString>("source");
    QTest::addColumn<uint>("status");

    QTest::newRow("IPv4 with IP options") << false << 4 << QString() << uint(IP_BAD_OPTION);
    QTest::newRow("IPv6 from a chosen address") << true << 0 << "::1" << uint(IP_BAD_REQ);
    // The unspecified address as source means no choice at all, so this request can be carried,
    // unlike the one from ::1.
    QTest::newRow("IPv6 from the unspecified address") << true << 0 << "::" << uint(IP_SUCCESS);
    QTest::newRow("IPv4, nothing more") << false << 0 << QString() << uint(IP_SUCCESS);
}

void TestIcmpLab::requestsTheProbeProgramCannotCarry()
{
    QFETCH(bool, ipv6);
    QFETCH(int, optionsSize);
    QFETCH(QString, source);
    QFETCH(uint, status);
    // Runs only where the module itself goes through the probe program in this process, as the
    // limits are those of that path.
    if (!socketModes[m_mode].probeProgram || !socketModes[m_mode].inProcess)
        QSKIP("the probe program's own limits");
    REQUIRE_SOCKET();

    void *handle = ipv6 ? m_createFile6() : m_createFile();
    QVERIFY(handle != INVALID_HANDLE_VALUE);
    const auto closeHandle = qScopeGuard([&] { m_closeHandle(handle); });
    QByteArray data = payload(PAYLOAD_SIZE);
    QByteArray ipOptions(optionsSize, char(1)); // no-operation options
    IP_OPTION_INFORMATION options { 64, 0, 0, uint8_t(optionsSize), reinterpret_cast<uint8_t *>(ipOptions.data()) };
    QByteArray area(sizeof(ICMPV6_ECHO_REPLY) + PAYLOAD_SIZE, UNTOUCHED);
    // Holds a value that is none of the expected statuses, so a request that left no status cannot
    // match by chance.
    uint32_t written = NO_STATUS;
    if (ipv6) {
        sockaddr_in6 from {}, to {};
        from.sin6_family = to.sin6_family = AF_INET6;
        inet_pton(AF_INET6, qPrintable(source), &from.sin6_addr);
        to.sin6_addr = in6addr_loopback;
        m_sendEcho6(handle, &from, &to, data.data(), PAYLOAD_SIZE, &options, area.data(), area.size(), 2000);
        // Only the status is taken, copied from its place in the IPv6 record; the buffer of bytes
        // need not be aligned for the record's type.
        std::memcpy(&written, area.constData() + offsetof(ICMPV6_ECHO_REPLY, Status), sizeof written);
    } else {
        m_sendEcho(handle, ipAddress("127.0.0.1"), data.data(), PAYLOAD_SIZE, &options, area.data(), area.size(), 2000);
        written = readRecord(area.constData()).Status;
    }
    QCOMPARE(written, status);
}

// A cancel ends the wait for an answer that never comes; the handle's next request gets its own answer,
// not the one the cancelled request might still get.
void TestIcmpLab::cancelEndsTheWait()
{
    IN_PROCESS_MODES_ONLY();
    REQUIRE_LAB();
    REQUIRE_SOCKET();
    // The target's kernel stops answering echoes, so the first request can end early only through
    // the cancel.
    QVERIFY(m_lab->setSysctl(m_chain.target, "net.ipv4.icmp_echo_ignore_all", "1"));
    const auto answerAgain
        = qScopeGuard([&] { m_lab->setSysctl(m_chain.target, "net.ipv4.icmp_echo_ignore_all", "0"); });
    const IPAddr target = ipAddress(qPrintable(m_chain.targetAddress));
    QByteArray data = payload(PAYLOAD_SIZE);
    QByteArray cancelledArea(REPLY_AREA_SIZE, UNTOUCHED);
    QByteArray answeredArea(REPLY_AREA_SIZE, UNTOUCHED);
    void *handle = INVALID_HANDLE_VALUE;
    // Neither start value is a result the checks accept. If a call below is not reached, the
    // comparison with 0 or 1 fails instead of passing on a leftover.
    uint32_t cancelled = UINT32_MAX;
    uint32_t answered = UINT32_MAX;
    int cancelError = 0;

    // All in the host's namespace, where the handle's socket or probe program is, and where a probe
    // program started afresh after the cancel must be too.
    QVERIFY(m_lab->runInNamespace(m_chain.host, [&] {
        // Inside the lambda a failed check would return from the lambda only, so results are
        // stored in the variables outside and compared after it.
        handle = m_createFile();
        if (handle == INVALID_HANDLE_VALUE)
            return;
        // Cancels from a second thread, since the sender is blocked in its call. 200 ms let the
        // request go out first, and the time-out of 60 s is far enough away that an early return
        // can only come from the cancel or an error.
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            m_cancelEcho(handle);
        });
        errno = 0;
        cancelled = m_sendEcho(
            handle, target, data.data(), PAYLOAD_SIZE, nullptr, cancelledArea.data(), REPLY_AREA_SIZE, 60000);
        // errno belongs to the thread and has to be read here, before the join and the next calls
        // can change it.
        cancelError = errno;
        // The cancel call must have returned before the handle is used again, so that it cannot
        // meet the second request or a closed handle.
        canceller.join();
        if (m_lab->setSysctl(m_chain.target, "net.ipv4.icmp_echo_ignore_all", "0"))
            answered = m_sendEcho(
                handle, target, data.data(), PAYLOAD_SIZE, nullptr, answeredArea.data(), REPLY_AREA_SIZE, 3000);
        m_closeHandle(handle);
    }));
    QVERIFY(handle != INVALID_HANDLE_VALUE);
    QCOMPARE(cancelled, 0u);
    QCOMPARE(cancelError, ECANCELED);
    // The record looks like that of an ordinary time-out. What tells a cancel from one is errno,
    // ECANCELED.
    QCOMPARE(readRecord(cancelledArea.constData()).Status, uint32_t(IP_REQ_TIMED_OUT));
    QCOMPARE(answered, 1u);
    const ICMP_ECHO_REPLY record = readRecord(answeredArea.constData());
    QCOMPARE(record.Status, uint32_t(IP_SUCCESS));
    QCOMPARE(addressText(record.Address), m_chain.targetAddress);
}

// Runs the probe in the host's namespace as the mode's user and turns its output into one map per
// line. On failure problem says why and lines stays as it was. Needs m_lab, so REQUIRE_LAB has to
// come first.
bool TestIcmpLab::probe(int mode, const QStringList &arguments, QList<ProbeLine> &lines, QString *problem)
{
    const SocketMode &socketMode = socketModes[mode];
    // Set before every run, because the modes share the host's namespace and each needs its own
    // range.
    if (!m_lab->setPingGroupRange(m_chain.host, socketMode.pingGroupFirst, socketMode.pingGroupLast)) {
        *problem = "cannot set ping_group_range";
        return false;
    }
    const QStringList argv = QStringList { m_probePath, "--module", m_probeModulePath } + arguments;
    const netlab::Lab::Result result = m_lab->exec(m_chain.host, argv, 20000, QString::fromLatin1(socketMode.user));
    if (result.exitCode != 0) {
        *problem = QStringLiteral("icmpprobe %1 as %2 exited with %3: %4%5")
                       .arg(arguments.join(' '), socketMode.user[0] ? socketMode.user : "root")
                       .arg(result.exitCode)
                       .arg(QString::fromLocal8Bit(result.out), QString::fromLocal8Bit(result.err));
        return false;
    }
    lines.clear();
    for (const QByteArray &text : result.out.split('\n')) {
        if (text.isEmpty())
            continue;
        ProbeLine line;
        for (const QByteArray &field : text.split(' ')) {
            // Splits at the first '=' only. A line "status=0 return=1" becomes the entries status
            // with "0" and return with "1", both still text, which is why the cases compare
            // strings.
            const qsizetype equals = field.indexOf('=');
            line.insert(QString::fromLatin1(field.left(equals)), QString::fromLatin1(field.mid(equals + 1)));
        }
        lines += line;
    }
    return true;
}

// A shell command in a namespace that must work, with its error output in the failure message.
#define SH(ns, command)                                                                                                \
    do {                                                                                                               \
        const netlab::Lab::Result shResult = m_lab->exec(ns, { "sh", "-c", command });                                 \
        QVERIFY2(shResult.exitCode == 0,                                                                               \
            qPrintable(QString(command) + ": " + QString::fromLocal8Bit(shResult.err.trimmed())));                     \
    } while (false)

// Both ends of the link between r1 and r2 set to this MTU.
#define SET_FIRST_LINK_MTU(mtu)                                                                                        \
    do {                                                                                                               \
        const QString r1 = m_chain.routers[0];                                                                         \
        const QString r2 = m_chain.routers[1];                                                                         \
        SH(r1, QStringLiteral("ip link set %1 mtu %2").arg(m_lab->interfaceName(r1, r2)).arg(mtu));                    \
        SH(r2, QStringLiteral("ip link set %1 mtu %2").arg(m_lab->interfaceName(r2, r1)).arg(mtu));                    \
    } while (false)

// The arguments come last and as __VA_ARGS__, because the preprocessor splits a braced list at its
// commas; joined again they form one list. As with SH, a failure ends the case that uses the
// macro.
#define PROBE(mode, lines, ...)                                                                                        \
    do {                                                                                                               \
        QString probeProblem;                                                                                          \
        QVERIFY2(probe(mode, __VA_ARGS__, lines, &probeProblem), qPrintable(probeProblem));                            \
    } while (false)

void TestIcmpLab::ttlWalk_data()
{
    QTest::addColumn<int>("ttl");
    QTest::addColumn<uint>("status");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("data");
    // A TTL of n runs out at the n-th router, whose address is entry n - 1. Data functions run
    // even without a lab, when the list is empty: value() then gives an empty string where an
    // index would be out of range.
    for (int hop = 1; hop <= 3; ++hop) {
        QTest::addRow("TTL %d", hop) << hop << uint(IP_TTL_EXPIRED_TRANSIT) << m_chain.routerAddresses.value(hop - 1)
                                     << "none";
    }
    // Three routers take 3 off the TTL, so anything from 4 up reaches the target; 32 leaves
    // plenty.
    QTest::addRow("TTL 32") << 32 << uint(IP_SUCCESS) << m_chain.targetAddress << "intact";
}

void TestIcmpLab::ttlWalk()
{
    QFETCH_GLOBAL(int, mode);
    QFETCH(int, ttl);
    QFETCH(uint, status);
    QFETCH(QString, address);
    QFETCH(QString, data);
    REQUIRE_LAB();

    QList<ProbeLine> lines;
    PROBE(mode, lines, { "--ttl", QString::number(ttl), "--timeout", "3000", m_chain.targetAddress });
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0]["status"], QString::number(status));
    // The return value is the number of records with an answer, and a router's expired TTL counts
    // as one. The errors in routeErrors() give 0 with the status still filled in.
    QCOMPARE(lines[0]["return"], "1");
    QCOMPARE(lines[0]["address"], address);
    QCOMPARE(lines[0]["data"], data);
    QCOMPARE(lines[0]["guard"], "intact");
}

void TestIcmpLab::routeErrors_data()
{
    QTest::addColumn<QString>("routeType");
    QTest::addColumn<uint>("status");
    QTest::addColumn<QString>("address");
    const QString r2 = m_chain.routerAddresses.value(1);
    // Linux answers this route type with "host unreachable" and the next with "administratively
    // prohibited". Both have to arrive as the same status, while a blackhole drops the packet
    // without a word and leaves the address at zero.
    QTest::newRow("unreachable") << "unreachable" << uint(IP_DEST_HOST_UNREACHABLE) << r2;
    QTest::newRow("prohibit") << "prohibit" << uint(IP_DEST_HOST_UNREACHABLE) << r2;
    QTest::newRow("blackhole") << "blackhole" << uint(IP_REQ_TIMED_OUT) << "0.0.0.0";
}

void TestIcmpLab::routeErrors()
{
    QFETCH_GLOBAL(int, mode);
    QFETCH(QString, routeType);
    QFETCH(uint, status);
    QFETCH(QString, address);
    REQUIRE_LAB();

    const QString r2 = m_chain.routers[1];
    const QString restore
        = QStringLiteral("ip route replace %1 via %2").arg(m_chain.targetNetwork, m_chain.routerAddresses[2]);
    // In place before the route is changed, so the route comes back however the case ends.
    // "replace" works whether or not the change was made.
    const auto restoreRoute = qScopeGuard([&] { SH(r2, restore); });
    // r2 may send 5 of these errors at once and then one a second (see Lab::addHost); the rows use 4.
    SH(r2, QStringLiteral("ip route replace %1 %2").arg(routeType, m_chain.targetNetwork));

    constexpr int timeout = 1000;
    QList<ProbeLine> lines;
    PROBE(mode, lines, { "--ttl", "32", "--timeout", QString::number(timeout), m_chain.targetAddress });
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0]["status"], QString::number(status));
    QCOMPARE(lines[0]["return"], "0");
    QCOMPARE(lines[0]["address"], address);
    QCOMPARE(lines[0]["guard"], "intact");
    // Tells an error from silence by time: an error has to come back before the 1000 ms are over,
    // while the blackhole must use them up and end before 3000.
    const int elapsed = lines[0]["elapsed"].toInt();
    if (status == IP_REQ_TIMED_OUT)
        QVERIFY2(elapsed >= timeout && elapsed < timeout + 2000, qPrintable(lines[0]["elapsed"]));
    else
        QVERIFY2(elapsed < timeout, qPrintable(lines[0]["elapsed"]));
}

// ICMPv6 through Icmp6SendEcho2: hop limits walking the chain, the target's echo, and the errors a
// router's route types send, each as the status of its IPv4 counterpart.
void TestIcmpLab::ipv6Outcomes_data()
{
    QTest::addColumn<QString>("routeType"); // on r2 towards the target, "" for the normal route
    QTest::addColumn<int>("ttl");
    QTest::addColumn<uint>("status");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("data");
    QTest::newRow("hop limit 1") << "" << 1 << uint(IP_TTL_EXPIRED_TRANSIT) << m_chain.routerAddresses6.value(0)
                                 << "none";
    QTest::newRow("hop limit 3") << "" << 3 << uint(IP_TTL_EXPIRED_TRANSIT) << m_chain.routerAddresses6.value(2)
                                 << "none";
    QTest::newRow("the target") << "" << 32 << uint(IP_SUCCESS) << m_chain.targetAddress6 << "intact";
    // Where IPv4 reports an unreachable host for this route type, IPv6 sends "no route to
    // destination", which becomes the status for an unreachable network.
    QTest::newRow("no route") << "unreachable" << 32 << uint(IP_DEST_NET_UNREACHABLE)
                              << m_chain.routerAddresses6.value(1) << "none";
    QTest::newRow("prohibited") << "prohibit" << 32 << uint(IP_DEST_HOST_UNREACHABLE)
                                << m_chain.routerAddresses6.value(1) << "none";
    QTest::newRow("blackhole") << "blackhole" << 32 << uint(IP_REQ_TIMED_OUT) << "::"
                               << "none";
}

void TestIcmpLab::ipv6Outcomes()
{
    QFETCH_GLOBAL(int, mode);
    QFETCH(QString, routeType);
    QFETCH(int, ttl);
    QFETCH(uint, status);
    QFETCH(QString, address);
    QFETCH(QString, data);
    REQUIRE_LAB();

    const QString r2 = m_chain.routers[1];
    const QString restore = QStringLiteral("ip -6 route replace %1 via %2")
                                .arg(m_chain.targetNetwork6, m_chain.routerAddresses6.value(2));
    // Also runs in the rows that leave the route alone, where it puts back what is already there.
    const auto restoreRoute = qScopeGuard([&] { SH(r2, restore); });
    if (!routeType.isEmpty())
        SH(r2, QStringLiteral("ip -6 route replace %1 %2").arg(routeType, m_chain.targetNetwork6));

    QList<ProbeLine> lines;
    PROBE(mode, lines, { "--ttl", QString::number(ttl), "--timeout", "1000", m_chain.targetAddress6 });
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0]["status"], QString::number(status));
    // The same rule as for IPv4: 1 for an echo or an expired hop limit, 0 for other errors and for
    // silence.
    QCOMPARE(lines[0]["return"], status == IP_SUCCESS || status == IP_TTL_EXPIRED_TRANSIT ? "1" : "0");
    QCOMPARE(lines[0]["address"], address);
    QCOMPARE(lines[0]["data"], data);
    QCOMPARE(lines[0]["guard"], "intact");
}

// As 0.0.0.0 for IPv4: the kernel would take :: for this host, and the module refuses it unsent.
void TestIcmpLab::ipv6UnspecifiedDestination()
{
    QFETCH_GLOBAL(int, mode);
    REQUIRE_LAB();
    QList<ProbeLine> lines;
    PROBE(mode, lines, { "--ttl", "32", "--timeout", "1000", "::" });
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0]["status"], QString::number(IP_BAD_DESTINATION));
    QCOMPARE(lines[0]["return"], "0");
    QCOMPARE(lines[0]["guard"], "intact");
}

void TestIcmpLab::silentRouter()
{
    QFETCH_GLOBAL(int, mode);
    REQUIRE_LAB();

    const QString r2 = m_chain.routers[1];
    // The rule must go at the end of the case, or r2 would stay silent for all later cases and
    // modes, which count on its errors.
    const auto removeRule = qScopeGuard([&] { SH(r2, "nft delete table inet hwsilent"); });
    QVERIFY(m_lab->silenceRouter(r2));

    QList<ProbeLine> lines;
    // TTL 2 runs out at r2. The time-out is short because it will be used up; the next probe gets
    // 3 s, which it needs only on a slow machine.
    PROBE(mode, lines, { "--ttl", "2", "--timeout", "1000", m_chain.targetAddress });
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0]["status"], QString::number(IP_REQ_TIMED_OUT));
    QCOMPARE(lines[0]["return"], "0");
    // The routers behind it still answer.
    PROBE(mode, lines, { "--ttl", "3", "--timeout", "3000", m_chain.targetAddress });
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0]["status"], QString::number(IP_TTL_EXPIRED_TRANSIT));
    QCOMPARE(lines[0]["address"], m_chain.routerAddresses[2]);
}

void TestIcmpLab::fragmentationNeeded()
{
    QFETCH_GLOBAL(int, mode);
    REQUIRE_LAB();

    // A narrow link between r1 and r2: 1428-byte datagrams must be fragmented on the way, or refused
    // when the request forbids it.
    const auto widen = qScopeGuard([&] { SET_FIRST_LINK_MTU(1500); });
    // 1280 is the smallest MTU IPv6 allows, and Linux takes IPv6 off a link set lower. A datagram
    // of 1400 + 8 + 20 = 1428 bytes still fits the host's own link of 1500 but not this one.
    SET_FIRST_LINK_MTU(1280);

    QList<ProbeLine> lines;
    // The first such request of the host is refused by r1, later ones by the host itself, which has
    // learnt the path's MTU: the same status either way.
    PROBE(mode, lines, { "--size", "1400", "--df", "--timeout", "3000", m_chain.targetAddress });
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0]["status"], QString::number(IP_PACKET_TOO_BIG));
    QCOMPARE(lines[0]["return"], "0");

    // The same size without the ban on fragments: the pieces are put together again on arrival, so
    // the data must come back whole, all 1400 bytes.
    PROBE(mode, lines, { "--size", "1400", "--timeout", "3000", m_chain.targetAddress });
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0]["status"], QString::number(IP_SUCCESS));
    QCOMPARE(lines[0]["datasize"], "1400");
    QCOMPARE(lines[0]["data"], "intact");
}

// IPv6 routers never fragment: over a narrow link a request that forbids this host to fragment it comes
// back as "Packet too big"; one that allows it is fragmented here and answered whole.
void TestIcmpLab::ipv6PacketTooBig()
{
    QFETCH_GLOBAL(int, mode);
    REQUIRE_LAB();

    const auto widen = qScopeGuard([&] { SET_FIRST_LINK_MTU(1500); });
    SET_FIRST_LINK_MTU(1280);

    QList<ProbeLine> lines;
    // 1400 bytes of data, 8 of ICMPv6 header and 40 of IPv6 header make 1448, too much for the
    // narrow link of 1280.
    PROBE(mode, lines, { "--size", "1400", "--df", "--timeout", "3000", m_chain.targetAddress6 });
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0]["status"], QString::number(IP_PACKET_TOO_BIG));
    QCOMPARE(lines[0]["return"], "0");

    // The target's first reply meets the narrow link too and is lost (the target learns the path's MTU
    // from it), so the second request is the one that must be answered.
    PROBE(mode, lines, { "--size", "1400", "--timeout", "1000,3000", m_chain.targetAddress6 });
    // The two time-outs in "1000,3000" make two requests and so two lines. Nothing is checked on
    // the first, as its reply may be lost.
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[1]["status"], QString::number(IP_SUCCESS));
    QCOMPARE(lines[1]["data"], "intact");
}

void TestIcmpLab::lateAndForeignRepliesAreSkipped()
{
    QFETCH_GLOBAL(int, mode);
    REQUIRE_LAB();

    const QString target = m_chain.target;
    // A second address in the target's own network, used as the wrong source of one decoy.
    const QString otherSource = QStringLiteral("10.0.4.3");
    const QString targetSide = m_lab->interfaceName(target, m_chain.routers[2]);
    const auto restore = qScopeGuard([&] {
        m_lab->sh(target, QStringLiteral("ip addr del %1/24 dev %2").arg(otherSource, targetSide));
        m_lab->setSysctl(target, "net.ipv4.icmp_echo_ignore_all", "0");
    });
    // The kernel's own replies are turned off, so that all answers come from the responder at the
    // times it sets. Its raw socket still receives the requests.
    QVERIFY(m_lab->setSysctl(target, "net.ipv4.icmp_echo_ignore_all", "1"));
    SH(target, QStringLiteral("ip addr add %1/24 dev %2").arg(otherSource, targetSide));

    constexpr int replyDelay = 700;
    constexpr int firstTimeout = 250;
    // Declared after the clean-up guard and so destroyed before it: the thread has ended before
    // the address is removed and the kernel answers again.
    DelayedResponder responder(*m_lab, target, otherSource, replyDelay);
    QString problem;
    QVERIFY2(responder.start(&problem), qPrintable(problem));

    // The first request sees only decoys before its time-out; its real reply comes while the second
    // request waits, which must take nothing but its own.
    QList<ProbeLine> lines;
    PROBE(mode, lines, { "--timeout", QStringLiteral("%1,5000").arg(firstTimeout), m_chain.targetAddress });
    QCOMPARE(lines.size(), 2);
    // One request per time-out, so the module must not have sent any of them again by itself.
    QCOMPARE(responder.requestsSeen(), 2);

    QCOMPARE(lines[0]["status"], QString::number(IP_REQ_TIMED_OUT));
    QCOMPARE(lines[0]["return"], "0");
    // The time-out counts from the send, not from the last packet that did not match.
    const int elapsed = lines[0]["elapsed"].toInt();
    // A wait that began anew with each foreign packet would end 250 ms after the last decoy, at
    // 180 + 250 = 430 ms at the earliest. Staying below that shows that it did not.
    QVERIFY2(elapsed >= firstTimeout && elapsed < DelayedResponder::WRONG_SEQUENCE_MS + firstTimeout,
        qPrintable(lines[0]["elapsed"]));

    QCOMPARE(lines[1]["status"], QString::number(IP_SUCCESS));
    QCOMPARE(lines[1]["return"], "1");
    QCOMPARE(lines[1]["address"], m_chain.targetAddress);
    QCOMPARE(lines[1]["data"], "intact");
    // The second request leaves at about 250 ms, the first one's reply comes at 700 and its own at
    // about 950. Had it taken the first reply, the time would be about 450 ms and not at least
    // 700.
    QVERIFY2(lines[1]["rtt"].toInt() >= replyDelay, qPrintable(lines[1]["rtt"]));
}

NETLAB_TEST_MAIN(QCoreApplication, TestIcmpLab)
#include "tst_icmp_lab.moc"
