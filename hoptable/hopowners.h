// Who owns each hop of the list: the window's AS lookups, asked only while the AS Number column is
// shown, once per address of a trace; the cell's tool tip (the prefix, and the AS's name asked when
// the tool tip is first wanted). UI thread only.
#pragma once

#include <QString>

#include <string>

class AsnLookup;
struct HopList;

// The window's lookups, off until the column is shown.
AsnLookup &HopOwners();
// The hop data takes the window's lookups, with the zones of the settings file; the list's cells of
// the AS Number column show their tool tips. Once, after the list is made.
void AttachHopOwners(HopList &hops);
// The AS Number column was shown or hidden. Shown, every listed hop that answered is asked for.
void ShowHopOwners(bool shown);
// The row's address is asked for, when the column is shown and it was not asked yet.
void AskHopOwner(int row);
// A new trace: every answer forgotten.
void ClearHopOwners();

// The row's AS ("64500"), empty when the row has none to show.
std::string HopOwnerAsn(int row);
// The tool tip of the row's AS Number cell: the prefix and, once answered, the AS's name; empty for a
// row without an AS. The name is asked for at the first call that finds it missing.
QString HopOwnerToolTip(int row);
