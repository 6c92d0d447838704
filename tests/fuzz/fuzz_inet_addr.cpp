// inet_addr against the C library's inet_aton on the texts both take: dotted forms with no blanks,
// where the two must agree on whether the text is an address and on its value.
#include <arpa/inet.h>
// The C library's macro of that name would stand in for wsock::INADDR_NONE.
#undef INADDR_NONE

#include "platform/winsock.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const unsigned long ours = wsock::inet_addr(text.c_str());
    // inet_aton stops at the first blank and takes what follows; inet_addr allows only blanks there.
    if (text.find_first_of(" \t\n\v\f\r") != std::string::npos || text.find('\0') != std::string::npos)
        return 0;
    in_addr theirs {};
    const bool accepted = inet_aton(text.c_str(), &theirs) != 0;
    if (accepted) {
        if (ours != theirs.s_addr)
            std::abort();
    } else if (ours != wsock::INADDR_NONE) {
        std::abort();
    }
    return 0;
}
