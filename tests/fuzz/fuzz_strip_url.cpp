// StripUrl on any target text and room. What it promises: a "scheme://" in front goes, the rest is
// cut to the room, then at the first '/' or, when there is none, at the first '\'; then a user part
// up to the last '@' goes, and a port after the only ':' or after a bracketed host; nothing is written
// past the room.
#include "trace/session.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const int room = input.ConsumeIntegralInRange<int>(0, 300);
    const std::string text = input.ConsumeRemainingBytesAsString();

    std::string expected = text.substr(0, std::strlen(text.c_str()));
    if (const auto scheme = expected.find("://"); scheme != std::string::npos && scheme > 0
        && std::isalpha(static_cast<unsigned char>(expected[0]))
        && expected.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.", 1) == scheme)
        expected.erase(0, scheme + 3);
    expected.resize(std::min(expected.size(), size_t(room)));
    if (const auto slash = expected.find('/'); slash != std::string::npos)
        expected.resize(slash);
    else if (const auto backslash = expected.find('\\'); backslash != std::string::npos)
        expected.resize(backslash);
    if (const auto at = expected.rfind('@'); at != std::string::npos)
        expected.erase(0, at + 1);
    if (!expected.empty() && expected[0] == '[' && expected.find(']') != std::string::npos)
        expected = expected.substr(1, expected.find(']') - 1);
    else if (const auto colon = expected.find(':');
             colon != std::string::npos && expected.find(':', colon + 1) == std::string::npos)
        expected.resize(colon);

    // Exactly room characters and the end, so that ASan sees a write past them.
    std::vector<char> host(size_t(room) + 1);
    TraceSession::StripUrl(text.c_str(), host.data(), room);
    if (std::string(host.data()) != expected)
        std::abort();
    return 0;
}
