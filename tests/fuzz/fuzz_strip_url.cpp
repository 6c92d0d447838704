// StripUrl on any target text and room. What it promises: an "http://" or "ftp://" in front (any
// letter case) goes, the rest is cut to the room, then at the first '/' or, when there is none, at
// the first '\'; nothing is written past the room.
#include "trace/session.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <strings.h>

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
    if (strncasecmp(expected.c_str(), "http://", 7) == 0)
        expected.erase(0, 7);
    else if (strncasecmp(expected.c_str(), "ftp://", 6) == 0)
        expected.erase(0, 6);
    expected.resize(std::min(expected.size(), size_t(room)));
    if (const auto slash = expected.find('/'); slash != std::string::npos)
        expected.resize(slash);
    else if (const auto backslash = expected.find('\\'); backslash != std::string::npos)
        expected.resize(backslash);

    // Exactly room characters and the end, so that ASan sees a write past them.
    std::vector<char> host(size_t(room) + 1);
    TraceSession::StripUrl(text.c_str(), host.data(), room);
    if (std::string(host.data()) != expected)
        std::abort();
    return 0;
}
