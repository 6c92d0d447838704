// ReduceToDomain on any host name: the domain kept is the end of the name (or nothing, for an address
// or a name whose domain begins with a digit), and reducing it again changes nothing.
#include "whois/whoisdialog.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    SetWhoisDomain(text.c_str());
    const std::string name = WhoisDomain();
    ReduceToDomain();
    const std::string domain = WhoisDomain();
    if (!domain.empty()
        && (domain.size() > name.size() || name.compare(name.size() - domain.size(), domain.size(), domain) != 0))
        std::abort();
    ReduceToDomain();
    if (WhoisDomain() != domain)
        std::abort();
    return 0;
}
