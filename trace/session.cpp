#include "session.h"

#include "traceview.h"

#include "echo/echoservice.h"
#include "echo/pinger.h"
#include "hopwarden_version.h"
#include "platform/format.h"
#include "platform/window.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <strings.h>

namespace {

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

} // namespace

const TraceSession::TraceHandler TraceSession::activeTable[5] = {
    &TraceSession::OnTargetResolved,
    &TraceSession::OnProbeDone,
    &TraceSession::OnHopResolved,
    &TraceSession::OnPingDone,
    &TraceSession::PingNextHop,
};

const TraceSession::TraceHandler TraceSession::idleTable[5] = { nullptr, nullptr, nullptr, nullptr, nullptr };

TraceSession::TraceSession(TraceView &view, const Settings &options)
    : m_view(view)
    , m_options(options)
    , m_worker(std::make_unique<EchoWorker>())
    , m_window(CreateMessageWindow(WindowProc))
{
    m_hops.options = &m_options;
    SetWindowUserData(m_window, this);
}

TraceSession::~TraceSession()
{
    if (m_state.pendingLookup)
        wsock::WSACancelAsyncRequest(m_state.pendingLookup);
    FreeAllPingers();
    SetWindowUserData(m_window, nullptr);
    DestroyWindow(m_window);
}

LRESULT TraceSession::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto *session = static_cast<TraceSession *>(GetWindowUserData(window));
    if (!session)
        return DefWindowProc(window, message, wParam, lParam);
    if (message >= FIRST_TRACE_EVENT && message <= LAST_TRACE_EVENT) {
        session->DispatchTraceEvent(message, wParam, lParam);
        return 0;
    }
    if (message == WM_TIMER) {
        KillTimer(window, PING_TIMER_ID);
        SendMessage(window, MSG_PING_NEXT, wParam, lParam);
        return 0;
    }
    return DefWindowProc(window, message, wParam, lParam);
}

void TraceSession::DispatchTraceEvent(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message < FIRST_TRACE_EVENT || message > LAST_TRACE_EVENT)
        return;
    const TraceHandler handler = m_handlers[message - FIRST_TRACE_EVENT];
    m_state.pendingLookup = nullptr;
    if (handler)
        (this->*handler)(message, wParam, lParam);
}

void TraceSession::SetStatusText(int part, const char *format, ...)
{
    char text[MESSAGE_TEXT_LIMIT + 1];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (part >= 0 && part < STATUS_PART_COUNT) {
        char *shown = m_statusShown[part];
        if (m_statusKnown[part] && std::strcmp(shown, text) == 0)
            return;
        std::strcpy(shown, text);
        m_statusKnown[part] = true;
    } else {
        std::fill(std::begin(m_statusKnown), std::end(m_statusKnown), false);
    }
    m_view.SetStatusText(part, text);
}

int TraceSession::ShowMessage(const char *caption, UINT type, const char *format, ...)
{
    char text[MESSAGE_TEXT_LIMIT + 1];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return m_view.ShowMessage(caption, type, text);
}

// The title names the target as typed, the name it resolved to when that differs, and its address.
// A long target and a long name share what room the title has.
void TraceSession::SetTraceTitle(const char *shownName, const char *dotted)
{
    const bool sameName = std::strcmp(m_state.targetText, shownName) == 0;
    const size_t fixed = std::strlen(APP_TITLE) + std::strlen(dotted) + (sameName ? 6 : 9);
    const size_t room = TITLE_LIMIT > fixed ? TITLE_LIMIT - fixed : 0;
    const size_t targetLength = std::strlen(m_state.targetText);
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
    FitText(target, m_state.targetText, targetRoom);
    FitText(name, shownName, nameRoom);
    // The parts were fitted to TITLE_LIMIT; the buffer leaves the compiler no doubt about it.
    char title[3 * (TITLE_LIMIT + 1)];
    if (sameName)
        std::snprintf(title, sizeof title, "%s - %s (%s)", APP_TITLE, target, dotted);
    else
        std::snprintf(title, sizeof title, "%s - %s (%s - %s)", APP_TITLE, target, name, dotted);
    m_view.SetTitle(title);
}

void TraceSession::SetTargetText(const char *text)
{
    const size_t length = text ? strnlen(text, TARGET_TEXT_LIMIT) : 0;
    std::memcpy(m_state.targetText, text ? text : "", length);
    m_state.targetText[length] = '\0';
}

void TraceSession::StartTrace(const char *target)
{
    SetTargetText(target);
    if (m_state.targetText[0] == '\0' || !m_worker)
        return;
    FreeAllPingers();
    std::fill(std::begin(m_statusKnown), std::end(m_statusKnown), false);
    m_view.TargetTaken(m_state.targetText);
    m_view.ShowInputIdle(false);
    // A pause left by the previous trace must not bring a ping into this one.
    KillTimer(m_window, PING_TIMER_ID);
    m_handlers = activeTable;
    m_state.phase = TracePhase::Resolving;
    ResolveHost(MSG_TARGET_RESOLVED, m_state.targetText);
}

void TraceSession::ResolveHost(UINT message, const char *text)
{
    SetStatusText(2, "Looking up hostname");
    const unsigned long address = wsock::inet_addr(text);
    if (address == wsock::INADDR_NONE) {
        char name[TARGET_TEXT_LIMIT + 1];
        StripUrl(text, name, sizeof name - 1);
        m_state.pendingLookup
            = wsock::WSAAsyncGetHostByName(m_window, message, name, m_state.lookupResult, LOOKUP_RESULT_SIZE);
    } else {
        const DWORD networkOrder = DWORD(address);
        m_state.pendingLookup = wsock::WSAAsyncGetHostByAddr(m_window, message,
            reinterpret_cast<const char *>(&networkOrder), 4, wsock::AF_INET, m_state.lookupResult, LOOKUP_RESULT_SIZE);
    }
    if (!m_state.pendingLookup)
        PostMessage(m_window, message, 0, LPARAM(DWORD(wsock::WSAGetLastError() & 0xffff) << 16));
}

void TraceSession::StripUrl(const char *text, char *host, int size)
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

void TraceSession::OnTargetResolved(UINT, WPARAM, LPARAM lParam)
{
    if (m_state.phase != TracePhase::Resolving)
        return;
    DWORD address;
    const char *shownName;
    if (HIWORD(DWORD(lParam)) != 0) {
        address = DWORD(wsock::inet_addr(m_state.targetText));
        if (address == wsock::INADDR_NONE) {
            ShowMessage(m_state.targetText, MB_ICONERROR | MB_OK, "Unable to locate this hostname!");
            StopTrace();
            return;
        }
        shownName = m_state.targetText;
    } else {
        const auto *host = reinterpret_cast<const wsock::HOSTENT *>(m_state.lookupResult);
        shownName = host->h_name;
        std::memcpy(&address, host->h_addr_list[0], sizeof address);
    }
    m_state.targetAddress = address;
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%s", DottedAddress(address));
    SetTraceTitle(shownName, dotted);
    m_view.ClearHopRows();

    m_state.probe = std::make_unique<CPinger>(m_state.targetAddress, m_worker.get());
    if (!m_state.probe->Open()) {
        ShowMessage(m_state.targetText, MB_ICONERROR, "Unable to create Pinger object!");
        StopTrace();
        return;
    }
    m_state.retryCount = 0;
    m_state.beyond = TraceState::Beyond::None;
    m_state.extraRetries = 0;
    m_state.phase = TracePhase::Discovering;
    ProbeNextHop();
}

void TraceSession::StopTrace()
{
    m_handlers = idleTable;
    m_state.phase = TracePhase::Idle;
    if (m_state.pendingLookup) {
        wsock::WSACancelAsyncRequest(m_state.pendingLookup);
        m_state.pendingLookup = nullptr;
    }
    m_view.ShowInputIdle(true);
    SetStatusText(255, "Stopped");
    m_view.TraceStopped();
}

void TraceSession::FreeAllPingers()
{
    for (int slot = HOP_LIST_CAPACITY - 1; slot >= 0; --slot)
        m_hops.pingers[slot].reset();
    m_state.probe.reset();
    m_state.currentRow = 0;
    m_hops.count = 0;
}

void TraceSession::StopWorker()
{
    m_handlers = idleTable;
    m_state.phase = TracePhase::Idle;
    KillTimer(m_window, PING_TIMER_ID);
    FreeAllPingers();
    m_worker.reset();
}
