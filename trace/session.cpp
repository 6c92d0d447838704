#include "trace.h"

#include "app/mainwindow.h"
#include "app/shell.h"
#include "app/tracegate.h"
#include "echo/pinger.h"
#include "hoptable/hoplist.h"
#include "platform/dialog.h"
#include "platform/menu.h"
#include "platform/msgbox.h"
#include "platform/window.h"
#include "settings/recentlist.h"
#include "tracestate.h"

#include <QComboBox>
#include <QLineEdit>

#include <cstring>
#include <strings.h>

namespace {

TraceState traceState;
const TraceObserver *traceObserver = nullptr;

void ShowInputIdle(bool idle)
{
    HMENU menu = GetMenu(MainWindow());
    if (idle) {
        ShowToolbarButton(IDM_STOP, false);
        ShowToolbarButton(IDM_START, true);
        EnableMenuItem(menu, IDM_STOP, MF_BYCOMMAND | MF_GRAYED);
        EnableMenuItem(menu, IDM_START, MF_BYCOMMAND | MF_ENABLED);
    } else {
        ShowToolbarButton(IDM_STOP, true);
        ShowToolbarButton(IDM_START, false);
        EnableMenuItem(menu, IDM_STOP, MF_BYCOMMAND | MF_ENABLED);
        EnableMenuItem(menu, IDM_START, MF_BYCOMMAND | MF_GRAYED);
    }
}

// Copies text into a field of room characters, ending it with "..." when it does not fit.
void FitText(char *field, const char *text, size_t room)
{
    const size_t length = std::strlen(text);
    if (length <= room) {
        std::memcpy(field, text, length + 1);
        return;
    }
    const size_t kept = room > 3 ? room - 3 : 0;
    std::memcpy(field, text, kept);
    std::memcpy(field + kept, "...", room - kept);
    field[room] = '\0';
}

// The title names the target as typed, the name it resolved to when that differs, and its address.
// A long target and a long name share what room the title has.
void SetTraceTitle(const char *shownName, const char *dotted)
{
    const bool sameName = std::strcmp(traceState.targetText, shownName) == 0;
    const size_t fixed = std::strlen(APP_TITLE) + std::strlen(dotted) + (sameName ? 6 : 9);
    const size_t room = TITLE_LIMIT > fixed ? TITLE_LIMIT - fixed : 0;
    const size_t targetLength = std::strlen(traceState.targetText);
    size_t targetRoom = room;
    size_t nameRoom = 0;
    if (!sameName) {
        const size_t nameLength = std::strlen(shownName);
        nameRoom = std::min(nameLength, room - room / 2);
        targetRoom = room - nameRoom;
        if (targetLength < targetRoom) {
            targetRoom = targetLength;
            nameRoom = std::min(nameLength, room - targetLength);
        }
    }

    char target[TITLE_LIMIT + 1];
    char name[TITLE_LIMIT + 1];
    FitText(target, traceState.targetText, targetRoom);
    FitText(name, shownName, nameRoom);
    // The parts were fitted to TITLE_LIMIT; the buffer leaves the compiler no doubt about it.
    char title[3 * (TITLE_LIMIT + 1)];
    if (sameName)
        std::snprintf(title, sizeof title, "%s - %s (%s)", APP_TITLE, target, dotted);
    else
        std::snprintf(title, sizeof title, "%s - %s (%s - %s)", APP_TITLE, target, name, dotted);
    SetWindowText(MainWindow(), title);
}

} // namespace

TraceState &Trace() { return traceState; }

const char *TargetText() { return traceState.targetText; }

void SetTargetText(const char *text)
{
    const size_t length = text ? strnlen(text, TARGET_TEXT_LIMIT) : 0;
    std::memcpy(traceState.targetText, text ? text : "", length);
    traceState.targetText[length] = '\0';
}

void SetTraceObserver(const TraceObserver *observer) { traceObserver = observer; }
const TraceObserver *CurrentTraceObserver() { return traceObserver; }

void ForgetPendingLookup() { traceState.pendingLookup = nullptr; }

void StartTrace()
{
    GetWindowText(TargetBoxWindow(), traceState.targetText, TARGET_TEXT_LIMIT + 1);
    if (traceState.targetText[0] == '\0')
        return;
    FreeAllPingers();
    AddRecentEntry(TargetBox(), traceState.targetText);
    if (QComboBox *box = TargetBox())
        box->lineEdit()->selectAll();
    EnableWindow(TargetBoxWindow(), FALSE);
    ShowInputIdle(false);
    // A pause left by the previous trace must not bring a ping into this one.
    KillTimer(MainWindow(), PING_TIMER_ID);
    SelectActiveTraceTable();
    traceState.phase = TracePhase::Resolving;
    ResolveHost(MainWindow(), MSG_TARGET_RESOLVED, traceState.targetText);
}

void ResolveHost(HWND window, UINT message, const char *text)
{
    SetStatusText(2, "Looking up hostname");
    const unsigned long address = wsock::inet_addr(text);
    if (address == wsock::INADDR_NONE) {
        char name[TARGET_TEXT_LIMIT + 1];
        StripUrl(text, name, sizeof name - 1);
        traceState.pendingLookup = wsock::WSAAsyncGetHostByName(window, message, name, traceState.lookupResult,
                                                                LOOKUP_RESULT_SIZE);
    } else {
        const DWORD networkOrder = DWORD(address);
        traceState.pendingLookup
            = wsock::WSAAsyncGetHostByAddr(window, message, reinterpret_cast<const char *>(&networkOrder), 4,
                                           wsock::AF_INET, traceState.lookupResult, LOOKUP_RESULT_SIZE);
    }
    if (!traceState.pendingLookup)
        PostMessage(window, message, 0, LPARAM(DWORD(wsock::WSAGetLastError() & 0xffff) << 16));
}

void StripUrl(const char *text, char *host, int size)
{
    if (strncasecmp(text, "http://", 7) == 0)
        text += 7;
    else if (strncasecmp(text, "ftp://", 6) == 0)
        text += 6;
    std::snprintf(host, size_t(size) + 1, "%s", text);
    if (char *slash = std::strchr(host, '/'))
        *slash = '\0';
    else if (char *backslash = std::strchr(host, '\\'))
        *backslash = '\0';
}

void OnTargetResolved(UINT, WPARAM, LPARAM lParam)
{
    if (traceState.phase != TracePhase::Resolving)
        return;
    DWORD address;
    const char *shownName;
    if (HIWORD(DWORD(lParam)) != 0) {
        address = DWORD(wsock::inet_addr(traceState.targetText));
        if (address == wsock::INADDR_NONE) {
            ShowMessage(MainWindow(), traceState.targetText, MB_ICONERROR | MB_OK, "Unable to locate this hostname!");
            StopTrace();
            return;
        }
        shownName = traceState.targetText;
    } else {
        const auto *host = reinterpret_cast<const wsock::HOSTENT *>(traceState.lookupResult);
        shownName = host->h_name;
        std::memcpy(&address, host->h_addr_list[0], sizeof address);
    }
    traceState.targetAddress = address;
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%s", DottedAddress(address));
    SetTraceTitle(shownName, dotted);
    ClearHopRows();

    traceState.probe = std::make_unique<CPinger>(traceState.targetAddress);
    if (!traceState.probe->Open()) {
        ShowMessage(MainWindow(), traceState.targetText, MB_ICONERROR, "Unable to create Pinger object!");
        StopTrace();
        return;
    }
    traceState.retryCount = 0;
    traceState.phase = TracePhase::Discovering;
    ProbeNextHop();
}

void StopTrace()
{
    SelectIdleTraceTable();
    traceState.phase = TracePhase::Idle;
    if (traceState.pendingLookup) {
        wsock::WSACancelAsyncRequest(traceState.pendingLookup);
        traceState.pendingLookup = nullptr;
    }
    ShowInputIdle(true);
    EnableWindow(TargetBoxWindow(), TRUE);
    SetStatusText(255, "Stopped");
    SetFocus(TargetEditWindow());
    if (traceObserver && traceObserver->stopped)
        traceObserver->stopped();
}

void FreeAllPingers()
{
    HopList &hops = Hops();
    for (int slot = HOP_LIST_CAPACITY - 1; slot >= 0; --slot)
        hops.pingers[slot].reset();
    traceState.probe.reset();
    traceState.currentRow = 0;
    hops.count = 0;
}
