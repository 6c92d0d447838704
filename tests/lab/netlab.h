// Networks of our own for lab tests: network namespaces joined by veth pairs, built with iproute2 and
// removed again when the Lab goes, also when a check in the middle of a test has failed.
//
// Setup steps that fail report a test failure (QTest::qFail) with the command and its error output and
// carry on, so that the test's own checks then fail too rather than run against half a network.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <vector>

namespace netlab {

// True when this process can build namespaces (root, `ip netns` works); otherwise *reason says why.
bool available(QString *reason);

// The exit code by which a lab test tells CTest that it was skipped (the tests' SKIP_RETURN_CODE).
// QSKIP alone ends with 0, which CTest counts as passed.
inline constexpr int SKIPPED_EXIT_CODE = NETLAB_SKIPPED_EXIT_CODE;

// What a lab test's main returns for the result of QTest::qExec: SKIPPED_EXIT_CODE when every check
// passed but no lab could be built, so what needed one never ran; the result itself otherwise.
int labTestResult(int result);

// Writes settings as folder/hopwarden.ini, making the folder when it is missing; false when it cannot.
bool writeSettings(const QString &folder, const QByteArray &settings);

// A command for `sh -c` that runs program with these arguments, each quoted, from folder, where the
// program finds its hopwarden.ini.
QString commandInFolder(const QString &folder, const QString &program, const QStringList &arguments = {});

// The environment (for exec()) of a program started without a display: no X, no Wayland, and Qt's own
// choice of platform.
const QStringList &noDisplay();

class Lab
{
public:
    // Namespaces are named hw-<tag>-<pid>-<name>. Namespaces and /etc/netns folders of that form left
    // by a process that no longer runs are removed first.
    explicit Lab(const QString &tag);
    // Deletes every namespace and /etc/netns/<ns> it made, after stopping what still runs in them.
    ~Lab();
    Lab(const Lab &) = delete;
    Lab &operator=(const Lab &) = delete;

    // A new namespace with lo up and ICMP rate limiting off (net.ipv4.icmp_ratemask 0), so that every
    // probe is answered. Returns its full name.
    // One limit remains: errors for packets a router cannot route (`ip route add unreachable|prohibit`)
    // follow net.ipv4.route.error_cost, which is not per namespace: a burst of 5 to each sender, then
    // one a second.
    QString addHost(const QString &name);

    // A veth pair between two namespaces with the given "10.0.1.1/24" style addresses, both ends up.
    // The end in nsA is named after nsB's short name ("to-r1"), see interfaceName().
    void connect(const QString &nsA, const QString &addrA, const QString &nsB, const QString &addrB);

    // As connect(), but each frame waits delayMs on the way in either direction: two vde switches whose taps
    // take the place of the veth pair, and a wirefilter between them (the kernel here may have no netem).
    void connectDelayed(
        const QString &nsA, const QString &addrA, const QString &nsB, const QString &addrB, int delayMs);

    // The interface in ns of the (first) link to peerNs, empty when there is none.
    QString interfaceName(const QString &ns, const QString &peerNs) const;

    // ip netns exec ns sh -c command; true on exit 0.
    bool sh(const QString &ns, const QString &command);

    void setHostsFile(const QString &ns, const QByteArray &text); // /etc/netns/<ns>/hosts
    void setResolvConf(const QString &ns, const QByteArray &text); // /etc/netns/<ns>/resolv.conf

    // Writes a sysctl of the namespace ("net.ipv4.ip_forward", "1"); true on success.
    bool setSysctl(const QString &ns, const QString &name, const QString &value);

    // Who may open datagram ICMP sockets in ns (net.ipv4.ping_group_range). The kernel's default for a
    // new namespace, "1 0", admits no group.
    bool setPingGroupRange(const QString &ns, unsigned first, unsigned last);

    // ns forwards but never reports an expired time-to-live: nftables drops its outgoing ICMP
    // time-exceeded messages. true on success.
    bool silenceRouter(const QString &ns);
    // The same for an expired hop limit: its outgoing ICMPv6 time-exceeded messages are dropped.
    bool silenceRouter6(const QString &ns);

    struct Result
    {
        int exitCode = -1; // -1 when the program could not start, crashed or was stopped at the time limit
        QByteArray out;
        QByteArray err;
    };
    // Runs argv inside ns via `ip netns exec`, optionally as another user ("nobody", or "user:group";
    // setpriv --reuid --regid --clear-groups), with a time limit; extra environment variables as
    // "NAME=value". Touches no state of the Lab, so it may run on several threads at once.
    Result exec(const QString &ns, const QStringList &argv, int timeoutMs = 30000, const QString &user = {},
        const QStringList &env = {}) const;

    // A socket created inside ns, -1 with errno set on failure. The socket stays in ns whatever thread
    // uses it; the caller closes it.
    int openSocket(const QString &ns, int domain, int type, int protocol) const;

    // Runs work on a thread of its own that has entered ns and waits for it; false when ns could not be
    // entered. Only for work that acts on the network namespace (sockets, /proc/sys/net).
    bool runInNamespace(const QString &ns, const std::function<void()> &work) const;

    // host - r1 - r2 ... - rN - target. Link i (1 ... N+1) is 10.0.i.0/24, its left end .1, its right
    // end .2; routers forward and every node has routes to every link.
    struct Chain
    {
        QString host;
        QStringList routers;
        QString target;
        QString hostAddress; // 10.0.1.1
        QStringList routerAddresses; // each router's address on the host's side: 10.0.k.2
        QStringList routerFarAddresses; // each router's address on the target's side: 10.0.(k+1).1
        QString targetAddress; // 10.0.(N+1).2
        QString targetNetwork; // 10.0.(N+1).0/24
        // Filled by addIPv6: link i is fd00:0:i::/64, its left end ::1, its right end ::2.
        QString hostAddress6;
        QStringList routerAddresses6;
        QStringList routerFarAddresses6;
        QString targetAddress6;
        QString targetNetwork6;
    };
    // With delayedLink (1 ... N+1), that link holds its frames delayMs each way (connectDelayed).
    Chain chain(int routers, int delayedLink = 0, int delayMs = 0);
    // Gives every link of the chain its IPv6 addresses beside the IPv4 ones, added without duplicate
    // address detection (which would hold the first packets back), routes to every link, IPv6 forwarding
    // on the routers and no ICMPv6 rate limit anywhere (net.ipv6.icmp.ratelimit 0); the neighbours along
    // the chain are learnt before it returns.
    void addIPv6(Chain &chain);

    // Names the chain's nodes in its host's hosts file: each router rK.lab.test by its address on the
    // host's side (its IPv6 one with ipv6) and the target targetName, then the lines of extra; and no name
    // server, so that a name the file lacks fails at once.
    void nameChain(const Chain &chain, bool ipv6, const QByteArray &targetName, const QByteArray &extra = {});

    // The program (hopwarden of binDir) in report mode with these arguments, inside ns, from folder and
    // without a display; user and env as exec().
    Result report(const QString &ns, const QString &folder, const QString &binDir, const QStringList &arguments,
        int timeoutMs, const QString &user = {}, const QStringList &env = {}) const;

    const QString &prefix() const { return m_prefix; }

private:
    struct Link
    {
        QString nsA, nsB, interfaceA, interfaceB;
    };
    bool ip(const QStringList &arguments);
    void writeNetnsFile(const QString &ns, const QString &fileName, const QByteArray &text);
    QString newInterfaceName(const QString &ns, const QString &peerNs);

    QString m_prefix;
    QString m_vdeDir; // the vde switches' sockets, when a delayed link was made
    QStringList m_namespaces;
    QHash<QString, QString> m_shortNames;
    QList<Link> m_links;
    int m_interfaceCount = 0;
};

// A test object whose cases share one chain of namespaces, which its initTestCase builds, a folder of
// its own for the program's settings files, and programs that run in the namespaces until it ends.
class ChainTest : public QObject
{
protected:
    // sh -c command inside ns, without a display or a chosen ICMP module, until stopProcessesAndLab(); a failure
    // of the test when it cannot start.
    QProcess *startIn(const QString &ns, const QString &command);
    // Ends what startIn() started (killed when it does not end in time), then the lab.
    void stopProcessesAndLab();

    std::unique_ptr<Lab> m_lab;
    Lab::Chain m_chain;
    QTemporaryDir m_dir;
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

} // namespace netlab

// In a test function: skips it where no lab can be built.
#define NETLAB_SKIP_WITHOUT_LAB()                                                                                      \
    do {                                                                                                               \
        QString whyNoLab;                                                                                              \
        if (!netlab::available(&whyNoLab))                                                                             \
            QSKIP(qPrintable(whyNoLab));                                                                               \
    } while (false)

// main() of a lab test: the test object run under Application (QCoreApplication, QApplication),
// reported as skipped without a lab.
#define NETLAB_TEST_MAIN(Application, TestObject)                                                                      \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        Application application(argc, argv);                                                                           \
        TestObject test;                                                                                               \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return netlab::labTestResult(QTest::qExec(&test, argc, argv));                                                 \
    }
