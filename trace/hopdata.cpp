/*
 * Turns a hop's pinger and a column kind into the text of one table cell. CellText deals with the
 * columns that have their own rule for silent hops first, then answers "---" for such hops, then
 * formats the figures. Much of what it returns lies in static buffers, so a caller must copy or
 * use the text before asking for another cell, and must not call it from two threads at once.
 */
#include "hopdata.h"

#include "asn.h"
#include "columns.h"
#include "hopfigures.h"

#include "echo/pinger.h"
#include "platform/format.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

int signedValue(DWORD value)
{
    // The upper half of the DWORD range reads as negative: 0xFFFFFFFF becomes -1.
    return static_cast<std::int32_t>(value);
}

void formatMilliseconds(char *text, std::size_t size, double microseconds, bool tenths)
{
    // 1500 microseconds read "1.5ms" with tenths and "2ms" without, as llround takes halves away
    // from zero.
    if (tenths)
        std::snprintf(text, size, "%.1fms", microseconds / 1000.0);
    else
        std::snprintf(text, size, "%lldms", std::llround(microseconds / 1000.0));
}

} // namespace

HopList::HopList() = default;
// Defined here, where CPinger is a complete type, as destroying the owned pingers requires.
HopList::~HopList() = default;

CPinger *HopList::at(int row) const
{
    return row >= 0 && row < HOP_LIST_CAPACITY ? pingers[row].get() : nullptr;
}

int LossPercent(int sent, int received)
{
    // The caller must rule out sent == 0. The received share is cut to a whole number, so the loss
    // rounds up: 2 of 3 received is 66, giving 34. The 64-bit product avoids overflow.
    return 100 - int(std::int64_t(received) * 100 / sent);
}

const char *HopList::CellText(int row, int kind, bool tenths) const
{
    static char text[32];
    if (kind < 0 || kind >= COLUMN_TABLE_SIZE)
        return "Dunno";
    const CPinger *pinger = at(row);
    if (!pinger)
        return "";

    if (kind == COLUMN_HOP) {
        // Without options the numbering starts at 1; an IgnoreFirst of 1 makes row 0 read "2".
        std::snprintf(text, sizeof text, "%d", row + (options ? options->IgnoreFirst : 0) + 1);
        return text;
    }
    if (kind == COLUMN_HOST_NAME)
        return pinger->GetName();
    // Handled before the "---" test, so a silent hop's cell stays empty. The string is static
    // because the returned pointer must outlive the call.
    if (kind == COLUMN_ASN) {
        static std::string asnText;
        asnText = asn && !pinger->IsNoResponse() ? asn->CellText(pinger->GetTargetIp()) : std::string();
        return asnText.c_str();
    }
    if (pinger->IsNoResponse())
        return "---";

    // Without a reply the times read as the whole-millisecond fields hold them.
    if (tenths && kind >= COLUMN_RTT && kind <= COLUMN_MAX_RTT && HasRoundTrips(*pinger)) {
        formatMilliseconds(text, sizeof text, RoundTripMicroseconds(*pinger, kind), true);
        return text;
    }

    switch (kind) {
    case COLUMN_IP_ADDRESS:
        if (pinger->GetTargetIp().IsIPv6()) {
            static AddressText address;
            address = pinger->GetTargetIp().Text();
            return address.c_str();
        }
        return DottedAddress(pinger->GetTarget());
    case COLUMN_SENT:
        std::snprintf(text, sizeof text, "%d", pinger->GetSent());
        break;
    case COLUMN_RECV:
        std::snprintf(text, sizeof text, "%d", pinger->GetReceived());
        break;
    case COLUMN_RTT:
        std::snprintf(text, sizeof text, "%dms", signedValue(pinger->GetLastRtt()));
        break;
    case COLUMN_AV_RTT:
        std::snprintf(text, sizeof text, "%dms", signedValue(pinger->GetAverageRtt()));
        break;
    case COLUMN_MIN_RTT:
        std::snprintf(text, sizeof text, "%dms", signedValue(pinger->GetMinRtt()));
        break;
    case COLUMN_MAX_RTT:
        std::snprintf(text, sizeof text, "%dms", signedValue(pinger->GetMaxRtt()));
        break;
    case COLUMN_LOSS: {
        // No request sent means nothing lost, also in the inconsistent case of replies counted
        // without requests, which would otherwise divide by zero.
        const int sent = pinger->GetSent();
        const int received = pinger->GetReceived();
        if (sent <= 0)
            return "0%";
        // Also catches a negative count, which would push the loss above 100.
        if (received <= 0)
            return "100%";
        std::snprintf(text, sizeof text, "%d%%", LossPercent(sent, received));
        break;
    }
    case COLUMN_STDEV:
        formatMilliseconds(text, sizeof text, pinger->GetRttSpread().standardDeviation(), tenths);
        break;
    case COLUMN_JITTER:
        formatMilliseconds(text, sizeof text, pinger->GetRttSpread().jitter(), tenths);
        break;
    }
    return text;
}
