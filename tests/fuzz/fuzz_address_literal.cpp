// ParseAddressLiteral on any text. What it promises: an address it accepts prints itself in a form that
// reads back as the same address, and that form is the canonical one (printing it again changes nothing).
#include "platform/ipaddress.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    IpAddress address;
    if (!ParseAddressLiteral(text.c_str(), address))
        return 0;
    const AddressText printed = address.Text();
    IpAddress again;
    if (!ParseAddressLiteral(printed.c_str(), again) || !(again == address))
        std::abort();
    if (std::strcmp(again.Text().c_str(), printed.c_str()) != 0)
        std::abort();
    return 0;
}
