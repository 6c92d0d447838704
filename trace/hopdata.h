// The hop data: one slot per row of the hop table, the pingers behind the rows and the text of
// every cell, which every view of a trace formats from.
#pragma once

#include "traceoptions.h"

#include <memory>

class AsnLookup;
class CPinger;

inline constexpr int HOP_LIST_CAPACITY = 40;

// The host name of a hop whose reverse lookup failed, and that of a hop that never answered.
inline constexpr char UNKNOWN_HOST_NAME[] = "[Unknown]";
inline constexpr char NO_RESPONSE_NAME[] = "[No response]";

// pingers[i] is the slot of row i, empty or owning that hop's pinger. Slots 0 to count - 1 hold the
// finished hops; during discovery the slot at count may already hold the hop being named. The trace
// controller fills the slots and frees the pingers; views only read them.
struct HopList
{
    HopList();
    ~HopList();

    std::unique_ptr<CPinger> pingers[HOP_LIST_CAPACITY];
    int count = 0;
    // IgnoreFirst numbers the hops.
    const Settings *options = nullptr;
    // Round-trip cells with a tenth of a millisecond ("0.4ms") instead of whole ones ("0ms").
    bool rttTenths = false;
    // The AS numbers of the hops' addresses; none, the AS Number cells are empty.
    const AsnLookup *asn = nullptr;

    // The pinger of row, or null.
    CPinger *at(int row) const;

    // The text of one cell: "Dunno" for a kind outside the column table, "" for an empty slot. The text
    // lives in storage that the next call may overwrite, except for kind 2, which is the pinger's own name;
    // use or copy it at once.
    const char *CellText(int row, int kind) const { return CellText(row, kind, rttTenths); }
    // The same, with tenths of a millisecond in the round-trip cells of a hop that has replies, or not.
    const char *CellText(int row, int kind, bool tenths) const;
};

// Loss rounds up because the received share is truncated before it is taken from 100: 2 of 3 is 34%.
int LossPercent(int sent, int received);
