// lookupprobe: one asynchronous lookup through the Windows Sockets layer, as the program makes it, with
// its outcome on standard output, one "field value" line each.
//
//   lookupprobe [--quit-after MS] forward NAME       WSAAsyncGetHostByName
//   lookupprobe [--quit-after MS] reverse ADDRESS    WSAAsyncGetHostByAddr
//
// Output: "error N" (the high word of the reply), then on success "name ...", an "alias ..." line for
// each alias and an "address a.b.c.d" line for each address, and "elapsed MS". With --quit-after the
// probe ends after MS milliseconds whether the reply came or not, printing "quit", as the program does
// when it is closed during a lookup. Exit status 0 when the reply arrived (or the probe quit), 2 for
// bad usage or a request that did not start, 3 when no reply came in time.
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <cstring>

#include "platform/window.h"
#include "platform/winsock.h"

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_REPLY = 3;
constexpr int replyTimeLimitMs = 25000;
constexpr UINT WM_LOOKUP_DONE = WM_USER + 1;

alignas(wsock::HOSTENT) char area[wsock::MAXGETHOSTSTRUCT];
QElapsedTimer sinceRequest;

LRESULT probeProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != WM_LOOKUP_DONE)
        return DefWindowProc(window, message, wParam, lParam);
    const int error = wsock::WSAGETASYNCERROR(lParam);
    std::printf("error %d\n", error);
    if (error == 0) {
        const auto *host = reinterpret_cast<const wsock::HOSTENT *>(area);
        std::printf("name %s\n", host->h_name);
        for (char **alias = host->h_aliases; *alias; ++alias)
            std::printf("alias %s\n", *alias);
        for (char **address = host->h_addr_list; *address; ++address) {
            const auto *bytes = reinterpret_cast<const unsigned char *>(*address);
            std::printf("address %u.%u.%u.%u\n", bytes[0], bytes[1], bytes[2], bytes[3]);
        }
    }
    std::printf("elapsed %lld\n", static_cast<long long>(sinceRequest.elapsed()));
    std::fflush(stdout);
    QCoreApplication::exit(0);
    return 0;
}

int usage(const char *problem)
{
    std::fprintf(stderr, "lookupprobe: %s\nusage: lookupprobe forward NAME | reverse ADDRESS\n", problem);
    return EXIT_USAGE;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    int quitAfterMs = -1;
    if (argc == 5 && std::strcmp(argv[1], "--quit-after") == 0) {
        bool ok = false;
        quitAfterMs = QByteArray(argv[2]).toInt(&ok);
        if (!ok || quitAfterMs < 0)
            return usage("--quit-after needs a number of milliseconds");
        argv += 2;
        argc -= 2;
    }
    if (argc != 3 || (std::strcmp(argv[1], "forward") != 0 && std::strcmp(argv[1], "reverse") != 0))
        return usage("expected a direction and a name or address");

    wsock::WSADATA data;
    if (const int error = wsock::WSAStartup(0x101, &data)) {
        std::printf("startup-error %d\n", error);
        return EXIT_USAGE;
    }
    HWND window = CreateMessageWindow(probeProcedure);

    sinceRequest.start();
    HANDLE task;
    if (std::strcmp(argv[1], "reverse") == 0) {
        const auto address = std::uint32_t(wsock::inet_addr(argv[2]));
        if (address == wsock::INADDR_NONE)
            return usage("not a dotted address");
        task = wsock::WSAAsyncGetHostByAddr(window, WM_LOOKUP_DONE, reinterpret_cast<const char *>(&address),
            sizeof address, wsock::AF_INET, area, sizeof area);
    } else {
        task = wsock::WSAAsyncGetHostByName(window, WM_LOOKUP_DONE, argv[2], area, sizeof area);
    }
    if (!task) {
        std::printf("start-error %d\n", wsock::WSAGetLastError());
        return EXIT_USAGE;
    }

    if (quitAfterMs >= 0) {
        QTimer::singleShot(quitAfterMs, [] {
            std::printf("quit\n");
            std::fflush(stdout);
            QCoreApplication::exit(0);
        });
    }
    QTimer::singleShot(replyTimeLimitMs, [] {
        std::printf("timeout\n");
        std::fflush(stdout);
        QCoreApplication::exit(EXIT_NO_REPLY);
    });
    const int status = application.exec();
    DestroyWindow(window);
    wsock::WSACleanup();
    return status;
}
