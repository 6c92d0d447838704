/*
 * Turns an IP status code into a fixed English text by searching a small table, with one fallback
 * text for codes outside it.
 */
#include "ipstatus.h"

namespace {

struct IpStatus
{
    int code;
    const char *text;
};

// The texts are string literals, so a returned pointer stays valid until the process ends.
const IpStatus ipStatusTexts[] = {
    { 0, "Success" },
    { 11001, "Buffer too small" },
    { 11002, "Destination net unreachable" },
    { 11003, "Destination host unreachable" },
    { 11004, "Destination protocol unreachable" },
    { 11005, "Destination port unreachable" },
    { 11006, "No resources" },
    { 11007, "Bad option" },
    { 11008, "Hardware error" },
    { 11009, "Packet too big" },
    { 11010, "Request timed out" },
    { 11011, "Bad request" },
    { 11012, "Bad route" },
    { 11013, "TTL expired in transit" },
    { 11014, "TTL expired on reassembly" },
    { 11015, "Param problem" },
    { 11016, "Source quench" },
    { 11017, "Option too big" },
    { 11018, "Bad destination" },
};

} // namespace

const char *IpStatusText(int code)
{
    // The entries need no order; 11019, for example, matches none and gets the fallback.
    for (const IpStatus &status : ipStatusTexts)
        if (status.code == code)
            return status.text;
    return "Unknown error";
}
