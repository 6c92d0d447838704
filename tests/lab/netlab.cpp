#include "netlab.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <cstdio>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace netlab {

namespace {

const QString NETNS_RUN_DIR = QStringLiteral("/run/netns");
const QString NETNS_ETC_DIR = QStringLiteral("/etc/netns");
constexpr int IFNAME_MAX = 15; // IFNAMSIZ less the terminating zero
constexpr int SETUP_TIMEOUT_MS = 10000;

QString findTool(const QString &name)
{
    // Root's PATH has the sbin folders, but tests may be started with a trimmed one.
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, { "/usr/sbin", "/sbin", "/usr/bin", "/bin" });
    return path.isEmpty() ? name : path;
}

Lab::Result run(const QString &program, const QStringList &arguments, int timeoutMs, const QStringList &env = {})
{
    Lab::Result result;
    QProcess process;
    if (!env.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString &assignment : env) {
            const qsizetype equals = assignment.indexOf('=');
            if (equals > 0)
                environment.insert(assignment.left(equals), assignment.mid(equals + 1));
        }
        process.setProcessEnvironment(environment);
    }
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs)) {
        result.err = QStringLiteral("cannot start %1: %2").arg(program, process.errorString()).toUtf8();
        return result;
    }
    process.closeWriteChannel();
    const bool finished = process.waitForFinished(timeoutMs);
    if (!finished) {
        process.kill();
        process.waitForFinished(-1);
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    if (!finished)
        result.err += QStringLiteral("\n[stopped after %1 ms]").arg(timeoutMs).toUtf8();
    else if (process.exitStatus() == QProcess::CrashExit)
        result.err += "\n[crashed]";
    else
        result.exitCode = process.exitCode();
    return result;
}

QString commandText(const QString &program, const QStringList &arguments)
{
    return (QStringList { program } + arguments).join(' ');
}

// hw-<tag>-<pid>-<name>: the pid is the first segment after the tag that is all digits.
qint64 creatorPid(const QString &name)
{
    if (!name.startsWith(QLatin1String("hw-")))
        return -1;
    const QStringList segments = name.split('-');
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    for (qsizetype i = 2; i + 1 < segments.size(); ++i) {
        if (digits.match(segments[i]).hasMatch())
            return segments[i].toLongLong();
    }
    return -1;
}

bool processIsGone(qint64 pid)
{
    return pid > 0 && kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

void stopProcessesIn(const QString &ns)
{
    const Lab::Result pids = run(findTool("ip"), { "netns", "pids", ns }, SETUP_TIMEOUT_MS);
    for (const QByteArray &line : pids.out.split('\n')) {
        bool ok = false;
        const int pid = line.trimmed().toInt(&ok);
        if (ok && pid > 0 && pid != getpid())
            kill(pid, SIGKILL);
    }
}

void deleteNamespace(const QString &ns)
{
    stopProcessesIn(ns);
    run(findTool("ip"), { "netns", "delete", ns }, SETUP_TIMEOUT_MS);
    QDir(NETNS_ETC_DIR + '/' + ns).removeRecursively();
}

void removeLeftovers()
{
    // Once per process: later Labs of this process cannot find anything new of dead ones.
    static std::once_flag once;
    std::call_once(once, [] {
        QStringList names = QDir(NETNS_RUN_DIR).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
        names += QDir(NETNS_ETC_DIR).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        names.removeDuplicates();
        for (const QString &name : std::as_const(names)) {
            if (processIsGone(creatorPid(name)))
                deleteNamespace(name);
        }
    });
}

bool resolveUser(const QString &user, uid_t &uid, gid_t &gid, QString &problem)
{
    const qsizetype colon = user.indexOf(':');
    const QByteArray userName = user.left(colon).toLocal8Bit();
    const passwd *account = getpwnam(userName.constData());
    if (!account) {
        problem = QStringLiteral("no user %1").arg(user.left(colon));
        return false;
    }
    uid = account->pw_uid;
    gid = account->pw_gid;
    if (colon >= 0) {
        const QByteArray groupName = user.mid(colon + 1).toLocal8Bit();
        const group *entry = getgrnam(groupName.constData());
        if (!entry) {
            problem = QStringLiteral("no group %1").arg(user.mid(colon + 1));
            return false;
        }
        gid = entry->gr_gid;
    }
    return true;
}

} // namespace

bool available(QString *reason)
{
    static std::once_flag once;
    static bool usable = false;
    static QString why;
    std::call_once(once, [] {
        if (geteuid() != 0) {
            why = QStringLiteral("lab tests build network namespaces and need root");
            return;
        }
        const QString ip = findTool("ip");
        const QString probe = QStringLiteral("hw-probe-%1-check").arg(getpid());
        const Lab::Result added = run(ip, { "netns", "add", probe }, SETUP_TIMEOUT_MS);
        if (added.exitCode != 0) {
            why = QStringLiteral("`ip netns add` does not work here: %1")
                      .arg(QString::fromLocal8Bit(added.err).trimmed());
            return;
        }
        run(ip, { "netns", "delete", probe }, SETUP_TIMEOUT_MS);
        usable = true;
    });
    if (!usable && reason)
        *reason = why;
    return usable;
}

int labTestResult(int result)
{
    QString why;
    if (result != 0 || available(&why))
        return result;
    std::fprintf(stderr, "skipped: %s\n", qPrintable(why));
    return SKIPPED_EXIT_CODE;
}

bool writeSettings(const QString &folder, const QByteArray &settings)
{
    QFile ini(folder + QStringLiteral("/hopwarden.ini"));
    return QDir().mkpath(folder) && ini.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && ini.write(settings) == settings.size();
}

QString commandInFolder(const QString &folder, const QString &program, const QStringList &arguments)
{
    const auto quoted = [](QString word) { return '\'' + word.replace('\'', QLatin1String("'\\''")) + '\''; };
    QString command = QStringLiteral("cd %1 && exec %2").arg(quoted(folder), quoted(program));
    for (const QString &argument : arguments)
        command += ' ' + quoted(argument);
    return command;
}

const QStringList &noDisplay()
{
    static const QStringList environment = { "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=" };
    return environment;
}

Lab::Lab(const QString &tag)
    : m_prefix(QStringLiteral("hw-%1-%2-").arg(tag).arg(getpid()))
{
    removeLeftovers();
}

Lab::~Lab()
{
    for (auto ns = m_namespaces.crbegin(); ns != m_namespaces.crend(); ++ns)
        deleteNamespace(*ns);
    if (!m_vdeDir.isEmpty())
        QDir(m_vdeDir).removeRecursively();
}

bool Lab::ip(const QStringList &arguments)
{
    const QString program = findTool("ip");
    const Result result = run(program, arguments, SETUP_TIMEOUT_MS);
    if (result.exitCode == 0)
        return true;
    const QString message = QStringLiteral("lab setup failed: %1: %2")
                                .arg(commandText(program, arguments), QString::fromLocal8Bit(result.err).trimmed());
    QTest::qFail(qPrintable(message), __FILE__, __LINE__);
    return false;
}

QString Lab::addHost(const QString &name)
{
    const QString ns = m_prefix + name;
    if (!ip({ "netns", "add", ns }))
        return ns;
    m_namespaces += ns;
    m_shortNames.insert(ns, name);
    ip({ "-n", ns, "link", "set", "lo", "up" });
    // Routers otherwise answer a burst of probes and then one a second, which would read as silence.
    // Taking every type out of the mask lifts both the per-destination and the namespace-wide limit;
    // icmp_ratelimit=0 alone would not, and it would also empty the credit of ip_error() (below).
    setSysctl(ns, "net.ipv4.icmp_ratemask", "0");
    return ns;
}

QString Lab::newInterfaceName(const QString &ns, const QString &peerNs)
{
    const QString readable = QStringLiteral("to-") + m_shortNames.value(peerNs, peerNs);
    const bool taken = !interfaceName(ns, peerNs).isEmpty();
    if (readable.size() <= IFNAME_MAX && !taken)
        return readable;
    return QStringLiteral("veth%1").arg(++m_interfaceCount);
}

void Lab::connect(const QString &nsA, const QString &addrA, const QString &nsB, const QString &addrB)
{
    const Link link { nsA, nsB, newInterfaceName(nsA, nsB), newInterfaceName(nsB, nsA) };
    // Made inside the namespaces, so that names only have to be unique there and nothing of the lab
    // ever appears in the namespace the tests run in.
    if (!ip({ "-n", nsA, "link", "add", link.interfaceA, "type", "veth", "peer", "name", link.interfaceB, "netns",
            nsB }))
        return;
    m_links += link;
    ip({ "-n", nsA, "addr", "add", addrA, "dev", link.interfaceA });
    ip({ "-n", nsB, "addr", "add", addrB, "dev", link.interfaceB });
    ip({ "-n", nsA, "link", "set", link.interfaceA, "up" });
    ip({ "-n", nsB, "link", "set", link.interfaceB, "up" });
}

void Lab::connectDelayed(
    const QString &nsA, const QString &addrA, const QString &nsB, const QString &addrB, int delayMs)
{
    const Link link { nsA, nsB, newInterfaceName(nsA, nsB), newInterfaceName(nsB, nsA) };
    if (m_vdeDir.isEmpty()) {
        m_vdeDir = QDir::tempPath() + '/' + m_prefix + "vde";
        QDir().mkpath(m_vdeDir);
    }
    const QString wire = QStringLiteral("%1/link%2").arg(m_vdeDir).arg(m_links.size() + 1);
    // Every process of the wire runs in one of the two namespaces, so that deleting them stops it.
    const bool made
        = sh(nsA,
              QStringLiteral("vde_switch -d -s '%1-a' -tap '%2' -p '%1-a.pid' </dev/null").arg(wire, link.interfaceA))
        && sh(nsB,
            QStringLiteral("vde_switch -d -s '%1-b' -tap '%2' -p '%1-b.pid' </dev/null").arg(wire, link.interfaceB))
        && sh(nsA,
            QStringLiteral("wirefilter -v '%1-a:%1-b' -d %2 --daemon -p '%1-w.pid' </dev/null; "
                           "for i in $(seq 40); do [ -s '%1-w.pid' ] && exit 0; sleep 0.05; done; exit 1")
                .arg(wire)
                .arg(delayMs));
    if (!made) {
        QTest::qFail(
            qPrintable(QStringLiteral("lab setup failed: no delayed link %1 - %2").arg(nsA, nsB)), __FILE__, __LINE__);
        return;
    }
    m_links += link;
    ip({ "-n", nsA, "addr", "add", addrA, "dev", link.interfaceA });
    ip({ "-n", nsB, "addr", "add", addrB, "dev", link.interfaceB });
    ip({ "-n", nsA, "link", "set", link.interfaceA, "up" });
    ip({ "-n", nsB, "link", "set", link.interfaceB, "up" });
}

QString Lab::interfaceName(const QString &ns, const QString &peerNs) const
{
    for (const Link &link : m_links) {
        if (link.nsA == ns && link.nsB == peerNs)
            return link.interfaceA;
        if (link.nsB == ns && link.nsA == peerNs)
            return link.interfaceB;
    }
    return {};
}

bool Lab::sh(const QString &ns, const QString &command)
{
    return exec(ns, { "sh", "-c", command }).exitCode == 0;
}

void Lab::writeNetnsFile(const QString &ns, const QString &fileName, const QByteArray &text)
{
    // `ip netns exec` binds each file of /etc/netns/<ns> over its namesake in /etc.
    const QString folder = NETNS_ETC_DIR + '/' + ns;
    QFile file(folder + '/' + fileName);
    if (!QDir().mkpath(folder) || !file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(text) != text.size()) {
        QTest::qFail(
            qPrintable(
                QStringLiteral("lab setup failed: cannot write %1: %2").arg(file.fileName(), file.errorString())),
            __FILE__, __LINE__);
    }
}

void Lab::setHostsFile(const QString &ns, const QByteArray &text)
{
    writeNetnsFile(ns, "hosts", text);
}

void Lab::setResolvConf(const QString &ns, const QByteArray &text)
{
    writeNetnsFile(ns, "resolv.conf", text);
}

bool Lab::runInNamespace(const QString &ns, const std::function<void()> &work) const
{
    bool entered = false;
    int error = 0;
    // A thread of its own: setns() moves only the calling thread, and the test's threads stay where
    // they are.
    std::thread worker([&] {
        const int nsFd = ::open(QFile::encodeName(NETNS_RUN_DIR + '/' + ns).constData(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0) {
            error = errno;
            return;
        }
        entered = setns(nsFd, CLONE_NEWNET) == 0;
        error = errno;
        close(nsFd);
        if (entered)
            work();
    });
    worker.join();
    if (!entered)
        errno = error;
    return entered;
}

int Lab::openSocket(const QString &ns, int domain, int type, int protocol) const
{
    int fd = -1;
    int error = 0;
    if (!runInNamespace(ns, [&] {
            fd = socket(domain, type, protocol);
            error = errno;
        }))
        return -1;
    errno = error;
    return fd;
}

bool Lab::setSysctl(const QString &ns, const QString &name, const QString &value)
{
    // /proc/sys/net shows the network namespace of the thread that opens it.
    const QString path = QStringLiteral("/proc/sys/") + QString(name).replace('.', '/');
    bool written = false;
    QString problem = QStringLiteral("cannot enter %1").arg(ns);
    runInNamespace(ns, [&] {
        QFile file(path);
        const QByteArray text = value.toUtf8() + '\n';
        written = file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.flush();
        problem = file.errorString();
    });
    if (!written) {
        QTest::qFail(
            qPrintable(QStringLiteral("lab setup failed: sysctl %1=%2 in %3: %4").arg(name, value, ns, problem)),
            __FILE__, __LINE__);
    }
    return written;
}

bool Lab::setPingGroupRange(const QString &ns, unsigned first, unsigned last)
{
    return setSysctl(ns, "net.ipv4.ping_group_range", QStringLiteral("%1 %2").arg(first).arg(last));
}

Lab::Result Lab::exec(
    const QString &ns, const QStringList &argv, int timeoutMs, const QString &user, const QStringList &env) const
{
    QStringList arguments { "netns", "exec", ns };
    if (!user.isEmpty()) {
        uid_t uid = 0;
        gid_t gid = 0;
        QString problem;
        if (!resolveUser(user, uid, gid, problem)) {
            Result result;
            result.err = problem.toUtf8();
            return result;
        }
        arguments += { findTool("setpriv"), QStringLiteral("--reuid=%1").arg(uid),
            QStringLiteral("--regid=%1").arg(gid), "--clear-groups", "--" };
    }
    arguments += argv;
    return run(findTool("ip"), arguments, timeoutMs, env);
}

Lab::Chain Lab::chain(int routers, int delayedLink, int delayMs)
{
    Chain chain;
    QStringList nodes { addHost("host") };
    for (int k = 1; k <= routers; ++k)
        nodes += addHost(QStringLiteral("r%1").arg(k));
    nodes += addHost("target");
    chain.host = nodes.first();
    chain.target = nodes.last();
    chain.routers = nodes.mid(1, routers);

    const int links = routers + 1;
    const auto address = [](int link, int end) { return QStringLiteral("10.0.%1.%2").arg(link).arg(end); };
    for (int link = 1; link <= links; ++link) {
        if (link == delayedLink)
            connectDelayed(nodes[link - 1], address(link, 1) + "/24", nodes[link], address(link, 2) + "/24", delayMs);
        else
            connect(nodes[link - 1], address(link, 1) + "/24", nodes[link], address(link, 2) + "/24");
    }

    // Node i sits between link i (to its left, where it is .2) and link i+1 (to its right, where it is .1).
    for (int node = 0; node < nodes.size(); ++node) {
        for (int link = 1; link <= links; ++link) {
            if (link == node || link == node + 1)
                continue;
            const QString gateway = link < node ? address(node, 1) : address(node + 1, 2);
            ip({ "-n", nodes[node], "route", "add", QStringLiteral("10.0.%1.0/24").arg(link), "via", gateway });
        }
    }
    for (const QString &router : std::as_const(chain.routers))
        setSysctl(router, "net.ipv4.ip_forward", "1");

    chain.hostAddress = address(1, 1);
    for (int k = 1; k <= routers; ++k) {
        chain.routerAddresses += address(k, 2);
        chain.routerFarAddresses += address(k + 1, 1);
    }
    chain.targetAddress = address(links, 2);
    chain.targetNetwork = QStringLiteral("10.0.%1.0/24").arg(links);
    return chain;
}

void Lab::addIPv6(Chain &chain)
{
    QStringList nodes = QStringList { chain.host } + chain.routers + QStringList { chain.target };
    const int links = int(nodes.size()) - 1;
    const auto address = [](int link, int end) { return QStringLiteral("fd00:0:%1::%2").arg(link).arg(end); };
    for (const QString &ns : std::as_const(nodes))
        setSysctl(ns, "net.ipv6.icmp.ratelimit", "0");
    for (int link = 1; link <= links; ++link) {
        const QString left = nodes[link - 1];
        const QString right = nodes[link];
        ip({ "-n", left, "addr", "add", address(link, 1) + "/64", "dev", interfaceName(left, right), "nodad" });
        ip({ "-n", right, "addr", "add", address(link, 2) + "/64", "dev", interfaceName(right, left), "nodad" });
    }
    for (int node = 0; node < nodes.size(); ++node) {
        for (int link = 1; link <= links; ++link) {
            if (link == node || link == node + 1)
                continue;
            const QString gateway = link < node ? address(node, 1) : address(node + 1, 2);
            ip({ "-n", nodes[node], "-6", "route", "add", QStringLiteral("fd00:0:%1::/64").arg(link), "via", gateway });
        }
    }
    for (const QString &router : std::as_const(chain.routers))
        setSysctl(router, "net.ipv6.conf.all.forwarding", "1");

    chain.hostAddress6 = address(1, 1);
    chain.routerAddresses6.clear();
    chain.routerFarAddresses6.clear();
    for (int k = 1; k < links; ++k) {
        chain.routerAddresses6 += address(k, 2);
        chain.routerFarAddresses6 += address(k + 1, 1);
    }
    chain.targetAddress6 = address(links, 2);
    chain.targetNetwork6 = QStringLiteral("fd00:0:%1::/64").arg(links);
    // Neighbour discovery drops the first packets over a new link: every link is crossed once now, so that
    // no probe of a test is the first.
    sh(chain.host, QStringLiteral("ping -6 -c 3 -i 0.2 -W 1 %1 >/dev/null 2>&1; true").arg(chain.targetAddress6));
}

bool Lab::silenceRouter6(const QString &ns)
{
    return sh(ns,
        QStringLiteral("nft 'add table inet hwsilent6 { chain output { type filter hook output priority 0; "
                       "icmpv6 type time-exceeded drop; }; }'"));
}

bool Lab::silenceRouter(const QString &ns)
{
    return sh(ns,
        QStringLiteral("nft 'add table inet hwsilent { chain output { type filter hook output priority 0; "
                       "icmp type time-exceeded drop; }; }'"));
}

void Lab::nameChain(const Chain &chain, bool ipv6, const QByteArray &targetName, const QByteArray &extra)
{
    const QStringList &routers = ipv6 ? chain.routerAddresses6 : chain.routerAddresses;
    QByteArray hosts = "127.0.0.1 localhost\n";
    for (int k = 0; k < routers.size(); ++k)
        hosts += routers[k].toLatin1() + " r" + QByteArray::number(k + 1) + ".lab.test\n";
    hosts += (ipv6 ? chain.targetAddress6 : chain.targetAddress).toLatin1() + ' ' + targetName + '\n' + extra;
    setHostsFile(chain.host, hosts);
    setResolvConf(chain.host, "nameserver 127.0.0.1\n");
}

Lab::Result Lab::report(const QString &ns, const QString &folder, const QString &binDir, const QStringList &arguments,
    int timeoutMs, const QString &user, const QStringList &env) const
{
    const QString command
        = commandInFolder(folder, binDir + QStringLiteral("/hopwarden"), QStringList { "--report" } + arguments);
    return exec(ns, { "sh", "-c", command }, timeoutMs, user, noDisplay() + env);
}

QProcess *ChainTest::startIn(const QString &ns, const QString &command)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "HOPWARDEN_ICMP_MODULE" })
        environment.remove(name);
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(findTool("ip"), { "netns", "exec", ns, "sh", "-c", command });
    if (!process->waitForStarted())
        QTest::qFail("could not start ip netns exec", __FILE__, __LINE__);
    m_processes.push_back(std::move(process));
    return m_processes.back().get();
}

void ChainTest::stopProcessesAndLab()
{
    for (auto &process : m_processes) {
        process->terminate();
        if (!process->waitForFinished(10000))
            process->kill();
    }
    m_processes.clear();
    m_lab.reset();
}

} // namespace netlab
