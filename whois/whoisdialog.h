// The WhoIs window: a modeless dialog (template 123) that runs the engine's queries, shows their
// progress and answer, and sends what the user types in the answer box while the answer arrives.
// UI thread only.
#pragma once

#include "platform/wintypes.h"

#include <cstdint>

// The domain shown when the window opens, at most this many characters.
inline constexpr int WHOIS_DOMAIN_TEXT_LIMIT = 127;
// Domain and server as read from the window.
inline constexpr int WHOIS_FIELD_LIMIT = 127;

inline constexpr std::uintptr_t WHOIS_POLL_TIMER_ID = 1;
inline constexpr UINT WHOIS_POLL_MS = 500;

// Command 40019: the domain reduced, then the WhoIs window shown, owned by owner.
void OnHopWhoisCommand(HWND owner);

// Creates the window unless it is open: an open window keeps its domain, server and answer.
void ShowWhoisDialog(HWND owner);

// Cuts the domain down to what a WhoIs server knows: the last three labels when the last one has two
// characters (b.c.de of a.b.c.de), else the last two (b.c of a.b.c). A result that begins with a digit,
// such as 0.1 of the address 10.0.0.1, empties the domain and clears the automatic start.
void ReduceToDomain();

const char *WhoisDomain();
// Cut to WHOIS_DOMAIN_TEXT_LIMIT characters.
void SetWhoisDomain(const char *text);

// Set by the hop context menu: the next window to open runs its query at once. Cleared by every
// creation of the window.
bool WhoisAutoRun();
void SetWhoisAutoRun(bool autoRun);

// The WhoIs window while it is open, else nullptr.
HWND WhoisDialogWindow();

LRESULT WhoisDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
