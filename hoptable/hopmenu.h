// The hop context menu: a right click on a hop row offers to ignore the hop (or take it back into the
// monitoring) and to look up the WhoIs record of its domain. The menu is the first submenu of popup
// menu 135; its two item texts are rewritten before every showing. UI thread only.
#pragma once

#include "platform/wintypes.h"

// Command 40020 of the hop context menu: the hop under the menu is ignored or enabled again.
void ToggleHopIgnored();

// The hop menu's "WhoIs AS64500", there while the hop has an AS number: the WhoIs window, owned by
// owner, queries the AS at the server it names.
void OnHopWhoisAsCommand(HWND owner);

// The right button went down at (x, y) of the hop list's rows area: the hit row becomes the context
// row and, unless it is a "[No response]" row, its menu is shown there. A point on no row, or on a row
// only partly in view, does nothing.
void OnHopListRightButton(int x, int y);

// Shift+F10 or the Menu key in the hop list: the selected row (else the current one) becomes the context
// row and its menu is shown at the row, scrolled into view, as a right click on it would show it.
void OnHopListMenuKey();

// The row a right click at (x, y) hits: rows wholly in view whose slot holds a pinger; -1 for none.
int HopRowAt(int x, int y);

// The row last hit by a right click; -1 before the first.
int HopContextRow();
