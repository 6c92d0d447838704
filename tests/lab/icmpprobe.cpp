// icmpprobe: sends echo requests through an ICMP module file, loaded as the program loads it, and
// prints one line of name=value fields for each request.
//
//   icmpprobe [--module FILE] [--ttl N] [--tos N] [--df] [--size N] [--reply-size N]
//             [--timeout MS[,MS...]] DESTINATION
//
// Every time-out in the list is one request, all through the same handle. An IPv6 DESTINATION goes
// through Icmp6CreateFile and Icmp6SendEcho2, whose reply record has no data size or TTL: datasize and ttl
// are then left out, and data compares what follows the record with the request. The module defaults to
// $HOPWARDEN_ICMP_MODULE. Output fields: request, return, status ("none" when the reply area cannot hold the
// record), address, rtt (ms), elapsed (ms the call took), datasize, data (intact, differs or none), ttl, guard
// (intact unless the module wrote past the reply area). Exit status 0 when every request was made, 2 for bad usage
// or an unloadable module, 3 when no handle could be opened.
#include "platform/icmp/icmpapi.h"

#include <arpa/inet.h>
#include <dlfcn.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_HANDLE = 3;
constexpr size_t GUARD_SIZE = 64;
constexpr unsigned char GUARD_BYTE = 0xa5;

struct ProbeOptions
{
    std::string module;
    std::string destination;
    IP_OPTION_INFORMATION ipOptions { 128, 0, 0, 0, nullptr };
    uint16_t size = 56;
    uint32_t replySize = 0; // 0: room for the record and the whole echo
    std::vector<uint32_t> timeouts;
};

struct Module
{
    IcmpCreateFileFunction createFile = nullptr;
    IcmpSendEchoFunction sendEcho = nullptr;
    IcmpCloseHandleFunction closeHandle = nullptr;
    IcmpCreateFileFunction create6File = nullptr;
    Icmp6SendEcho2Function send6Echo = nullptr;
};

int usage(const char *problem)
{
    std::fprintf(stderr, "icmpprobe: %s\n", problem);
    std::fprintf(stderr,
        "usage: icmpprobe [--module FILE] [--ttl N] [--tos N] [--df] [--size N] [--reply-size N] "
        "[--timeout MS[,MS...]] DESTINATION\n");
    return EXIT_USAGE;
}

bool parseNumber(const char *text, unsigned long maximum, unsigned long &value)
{
    if (!text || !*text)
        return false;
    char *end = nullptr;
    errno = 0;
    value = std::strtoul(text, &end, 10);
    return errno == 0 && *end == '\0' && text[0] != '-' && value <= maximum;
}

bool parseTimeouts(const std::string &text, std::vector<uint32_t> &timeouts)
{
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        unsigned long value = 0;
        if (!parseNumber(item.c_str(), UINT32_MAX, value))
            return false;
        timeouts.push_back(uint32_t(value));
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

// Returns 0 when the arguments were good, else the exit status.
int parseArguments(int argc, char **argv, ProbeOptions &options)
{
    if (const char *module = std::getenv("HOPWARDEN_ICMP_MODULE"))
        options.module = module;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long number = 0;
        if (argument == "--df") {
            options.ipOptions.Flags |= IP_FLAG_DF;
            continue;
        }
        if (argument.rfind("--", 0) != 0) {
            if (!options.destination.empty())
                return usage("more than one destination");
            options.destination = argument;
            continue;
        }
        if (!value)
            return usage(("no value for " + argument).c_str());
        ++i;
        if (argument == "--module") {
            options.module = value;
        } else if (argument == "--timeout") {
            if (!parseTimeouts(value, options.timeouts))
                return usage("bad --timeout");
        } else if (argument == "--ttl" && parseNumber(value, 255, number)) {
            options.ipOptions.Ttl = uint8_t(number);
        } else if (argument == "--tos" && parseNumber(value, 255, number)) {
            options.ipOptions.Tos = uint8_t(number);
        } else if (argument == "--size" && parseNumber(value, UINT16_MAX, number)) {
            options.size = uint16_t(number);
        } else if (argument == "--reply-size" && parseNumber(value, UINT32_MAX, number)) {
            options.replySize = uint32_t(number);
        } else {
            return usage(("bad option or value: " + argument + " " + value).c_str());
        }
    }
    if (options.destination.empty())
        return usage("no destination");
    if (options.module.empty())
        return usage("no module: give --module or set HOPWARDEN_ICMP_MODULE");
    if (options.timeouts.empty())
        options.timeouts.push_back(1000);
    if (options.replySize == 0)
        options.replySize = uint32_t(sizeof(ICMP_ECHO_REPLY) + options.size);
    return 0;
}

bool loadModule(const std::string &file, Module &module)
{
    void *library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "icmpprobe: cannot load %s: %s\n", file.c_str(), dlerror());
        return false;
    }
    module.createFile = reinterpret_cast<IcmpCreateFileFunction>(dlsym(library, "IcmpCreateFile"));
    module.sendEcho = reinterpret_cast<IcmpSendEchoFunction>(dlsym(library, "IcmpSendEcho"));
    module.closeHandle = reinterpret_cast<IcmpCloseHandleFunction>(dlsym(library, "IcmpCloseHandle"));
    module.create6File = reinterpret_cast<IcmpCreateFileFunction>(dlsym(library, "Icmp6CreateFile"));
    module.send6Echo = reinterpret_cast<Icmp6SendEcho2Function>(dlsym(library, "Icmp6SendEcho2"));
    if (!module.createFile || !module.sendEcho || !module.closeHandle) {
        std::fprintf(stderr, "icmpprobe: %s lacks one of the three entry points\n", file.c_str());
        return false;
    }
    return true;
}

// The same letters the old platform's ping sent.
std::vector<unsigned char> requestPattern(uint16_t size)
{
    std::vector<unsigned char> data(size);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>('a' + i % 23);
    return data;
}

std::string addressText(IPAddr address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

void probeOnce(
    const Module &module, void *handle, IPAddr destination, const ProbeOptions &options, int request, uint32_t timeout)
{
    std::vector<unsigned char> data = requestPattern(options.size);
    std::vector<unsigned char> area(options.replySize + GUARD_SIZE, GUARD_BYTE);
    IP_OPTION_INFORMATION ipOptions = options.ipOptions;

    const auto start = std::chrono::steady_clock::now();
    const uint32_t returned = module.sendEcho(handle, destination, data.empty() ? nullptr : data.data(), options.size,
        &ipOptions, area.data(), options.replySize, timeout);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    ICMP_ECHO_REPLY reply {};
    const bool haveRecord = options.replySize >= sizeof reply;
    if (haveRecord)
        std::memcpy(&reply, area.data(), sizeof reply);
    const char *dataVerdict = "none";
    if (reply.DataSize != 0) {
        const bool inArea
            = reply.Data == area.data() + sizeof reply && sizeof reply + reply.DataSize <= options.replySize;
        dataVerdict = inArea && reply.DataSize == data.size() && std::memcmp(reply.Data, data.data(), data.size()) == 0
            ? "intact"
            : "differs";
    }
    bool guardIntact = true;
    for (size_t i = options.replySize; i < area.size(); ++i)
        guardIntact = guardIntact && area[i] == GUARD_BYTE;

    const std::string status = haveRecord ? std::to_string(reply.Status) : "none";
    std::printf("request=%d return=%u status=%s address=%s rtt=%u elapsed=%lld datasize=%u data=%s ttl=%u "
                "guard=%s\n",
        request, returned, status.c_str(), addressText(reply.Address).c_str(), reply.RoundTripTime,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
        unsigned(reply.DataSize), dataVerdict, unsigned(reply.Options.Ttl), guardIntact ? "intact" : "overwritten");
    std::fflush(stdout);
}

void probe6Once(const Module &module, void *handle, const sockaddr_in6 &destination, const ProbeOptions &options,
    int request, uint32_t timeout)
{
    std::vector<unsigned char> data = requestPattern(options.size);
    const uint32_t replySize = options.replySize - uint32_t(sizeof(ICMP_ECHO_REPLY) + options.size)
        + uint32_t(sizeof(ICMPV6_ECHO_REPLY) + options.size);
    std::vector<unsigned char> area(replySize + GUARD_SIZE, GUARD_BYTE);
    IP_OPTION_INFORMATION ipOptions = options.ipOptions;

    const auto start = std::chrono::steady_clock::now();
    const uint32_t returned = module.send6Echo(handle, nullptr, &destination, data.empty() ? nullptr : data.data(),
        options.size, &ipOptions, area.data(), replySize, timeout);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    ICMPV6_ECHO_REPLY reply {};
    std::memcpy(&reply, area.data(), sizeof reply);
    const bool intact
        = reply.Status == 0 && !data.empty() && std::memcmp(area.data() + sizeof reply, data.data(), data.size()) == 0;
    bool guardIntact = true;
    for (size_t i = replySize; i < area.size(); ++i)
        guardIntact = guardIntact && area[i] == GUARD_BYTE;
    char address[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, reply.Address.sin6_addr, address, sizeof address);
    std::printf("request=%d return=%u status=%u address=%s rtt=%u elapsed=%lld data=%s guard=%s\n", request, returned,
        reply.Status, address, reply.RoundTripTime,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
        intact ? "intact" : "none", guardIntact ? "intact" : "overwritten");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    ProbeOptions options;
    if (const int status = parseArguments(argc, argv, options))
        return status;
    in_addr destination {};
    sockaddr_in6 destination6 {};
    destination6.sin6_family = AF_INET6;
    const bool ipv6 = inet_pton(AF_INET6, options.destination.c_str(), &destination6.sin6_addr) == 1;
    if (!ipv6 && inet_pton(AF_INET, options.destination.c_str(), &destination) != 1)
        return usage("the destination must be a dotted IPv4 or an IPv6 address");
    Module module;
    if (!loadModule(options.module, module))
        return EXIT_USAGE;
    if (ipv6) {
        if (!module.create6File || !module.send6Echo)
            return usage("the module has no ICMPv6 entry points");
        void *handle = module.create6File();
        if (handle == INVALID_HANDLE_VALUE) {
            std::printf("create=failed errno=%d\n", errno);
            return EXIT_NO_HANDLE;
        }
        for (size_t i = 0; i < options.timeouts.size(); ++i)
            probe6Once(module, handle, destination6, options, int(i + 1), options.timeouts[i]);
        module.closeHandle(handle);
        return 0;
    }

    void *handle = module.createFile();
    if (handle == INVALID_HANDLE_VALUE) {
        std::printf("create=failed errno=%d\n", errno);
        return EXIT_NO_HANDLE;
    }
    for (size_t i = 0; i < options.timeouts.size(); ++i)
        probeOnce(module, handle, destination.s_addr, options, int(i + 1), options.timeouts[i]);
    module.closeHandle(handle);
    return 0;
}
