// A DNS answer from the zone's servers, or anyone on the way, as the AS lookup reads it: the TXT records
// and the origin and name fields in them. Whatever the bytes, the parse ends, and what it finds is
// well-formed.
#include "trace/asn.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> records = ParseTxtAnswer(data, int(size));
    // The bytes as records too, one a line, for the field parser alone.
    std::string text(reinterpret_cast<const char *>(data), size);
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        records.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    AsnOrigin origin;
    if (ParseOriginRecords(records, origin)) {
        if (origin.asn.empty() || origin.asn.size() > 10 || origin.prefix.find('/') == std::string::npos)
            std::abort();
        for (char c : origin.asn)
            if (c < '0' || c > '9')
                std::abort();
    }
    (void)ParseAsName(records);
    return 0;
}
