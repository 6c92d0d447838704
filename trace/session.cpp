/*
 * Carries a trace from the typed target to its first probe and ends it again, all through messages
 * to a window of its own. StartTrace parses the text and ResolveTarget starts a lookup; its reply
 * comes back through WindowProc and DispatchTraceEvent to OnTargetResolved, which titles the
 * trace, opens the probe and starts discovery. Two handler tables switch trace events on and off,
 * and m_state.phase rejects replies that come at the wrong stage. Lookups share one result buffer,
 * and the pingers use the session's worker, so they have to be freed before it.
 */
#include "session.h"

#include "traceview.h"

#include "echo/echoservice.h"
#include "echo/pinger.h"
#include "hopwarden_version.h"
#include "platform/format.h"
#include "platform/window.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Copies text into a field of room characters, ending it with "..." when it does not fit.
void FitText(char *field, const char *text, size_t room)
{
    // field needs room + 1 bytes. With room 10, a text of 15 characters becomes its first 7 and
    // "...", while one of 10 is copied whole.
    const size_t length = std::strlen(text);
    if (length <= room) {
        std::memcpy(field, text, length + 1);
        return;
    }
    // Below a room of 3 nothing of the text is kept and the dots themselves are cut: room 2 gives
    // "..", room 0 an empty string.
    const size_t kept = room > 3 ? room - 3 : 0;
    std::memcpy(field, text, kept);
    std::memcpy(field + kept, "...", room - kept);
    field[room] = '\0';
}

} // namespace

// The order must follow the message numbers, since the index is message - FIRST_TRACE_EVENT:
// MSG_PING_DONE is WM_USER + 103, so entry 3 is OnPingDone.
const TraceSession::TraceHandler TraceSession::activeTable[5] = {
    &TraceSession::OnTargetResolved,
    &TraceSession::OnProbeDone,
    &TraceSession::OnHopResolved,
    &TraceSession::OnPingDone,
    &TraceSession::PingNextHop,
};

// Null entries make DispatchTraceEvent drop the event after it has cleared the pending lookup.
const TraceSession::TraceHandler TraceSession::idleTable[5] = { nullptr, nullptr, nullptr, nullptr, nullptr };

// The view and the options are held by reference and must outlive the session. Messages sent while
// the window is being created find no user data yet and go to DefWindowProc.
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
    // The lookup writes into m_state.lookupResult, which goes with this object, so it is cancelled
    // first.
    if (m_state.pendingLookup)
        wsock::WSACancelAsyncRequest(m_state.pendingLookup);
    FreeAllPingers();
    // Cleared before DestroyWindow, whose own messages would otherwise reach a session that is
    // being taken apart.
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
    if (message == MSG_ROUTE_CHECKED) {
        session->OnRouteChecked(DWORD(wParam), lParam);
        return 0;
    }
    // A window timer repeats until killed, so it is killed at its first expiry. SendMessage then
    // runs the next ping step through this same procedure before returning.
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
    // Cleared before the handler runs: a handler that calls ResolveHost stores a new handle here,
    // and clearing afterwards would lose it.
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
    // vsnprintf has cut text to MESSAGE_TEXT_LIMIT characters, the size of a m_statusShown entry,
    // so the strcpy below fits.
    if (part >= 0 && part < STATUS_PART_COUNT) {
        char *shown = m_statusShown[part];
        if (m_statusKnown[part] && std::strcmp(shown, text) == 0)
            return;
        std::strcpy(shown, text);
        m_statusKnown[part] = true;
    } else {
        // A part outside 0 to 2, such as StopTrace's 255, replaces what the parts showed, so the
        // next text of each part must be given again even if it is unchanged.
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
    // The punctuation of the title: " - ", " (" and ")" make 6 characters, and the " - " between
    // name and address makes 9.
    const size_t fixed = std::strlen(APP_TITLE) + std::strlen(dotted) + (sameName ? 6 : 9);
    const size_t room = TITLE_LIMIT > fixed ? TITLE_LIMIT - fixed : 0;
    const size_t targetLength = std::strlen(m_state.targetText);
    size_t targetRoom = room;
    size_t nameRoom = 0;
    if (!sameName) {
        const size_t nameLength = std::strlen(shownName);
        // The name gets at most half the room at first, and what either side leaves goes to the
        // other. With room 100, a target of 30 and a name of 80, both start at 50; the target
        // needs 30, so the name ends with 70. A name of 20 leaves the target 80.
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
    int length;
    if (sameName)
        length = std::snprintf(title, sizeof title, "%s - %s (%s)", APP_TITLE, target, dotted);
    else
        length = std::snprintf(title, sizeof title, "%s - %s (%s - %s)", APP_TITLE, target, name, dotted);
    // A trace by UDP or TCP says so while it runs; one by echo keeps the title as it always was.
    if (m_state.probeOptions.isFlow() && length > 0 && size_t(length) < sizeof title)
        std::snprintf(
            title + length, sizeof title - size_t(length), " [%s]", ProbeDescription(m_state.probeOptions).c_str());
    m_view.SetTitle(title);
}

void TraceSession::SetTargetText(const char *text)
{
    // A null text counts as empty, and strnlen reads no further than the limit, so the end mark
    // always has its place.
    const size_t length = text ? strnlen(text, TARGET_TEXT_LIMIT) : 0;
    std::memcpy(m_state.targetText, text ? text : "", length);
    m_state.targetText[length] = '\0';
}

void TraceSession::StartTrace(const char *target)
{
    // The text is stored even when no trace follows, either because it is empty or because
    // StopWorker has ended the worker.
    SetTargetText(target);
    if (m_state.targetText[0] == '\0' || !m_worker)
        return;
    FreeAllPingers();
    std::fill(std::begin(m_statusKnown), std::end(m_statusKnown), false);
    m_view.TargetTaken(m_state.targetText);
    m_view.ShowInputIdle(false);
    // A pause left by the previous trace must not bring a ping into this one.
    KillTimer(m_window, PING_TIMER_ID);
    // The table and the phase are set before ResolveTarget, because OnTargetResolved acts on the
    // reply only with both in place.
    m_handlers = activeTable;
    m_state.phase = TracePhase::Resolving;
    m_state.typed = ParseTarget(m_state.targetText);
    ResolveTarget();
}

TypedTarget TraceSession::ParseTarget(const char *text)
{
    TypedTarget typed;
    StripUrl(text, typed.host, TARGET_TEXT_LIMIT);
    const unsigned long dotted = wsock::inet_addr(text);
    if (dotted != wsock::INADDR_NONE) {
        typed.address = IpAddress::FromIPv4(DWORD(dotted));
        typed.byAddress = true;
        return typed;
    }
    IpAddress literal;
    if (ParseAddressLiteral(typed.host, literal)) {
        // Read from the literal as written, before Unmapped can turn an IPv4-mapped address into
        // IPv4.
        typed.byAddress = literal.IsIPv6();
        typed.address = literal.Unmapped();
    }
    return typed;
}

bool TraceSession::FamilyRefuses(const IpAddress &address) const
{
    // An empty address is of neither family, so a name passes, and the two choices that merely
    // prefer a family refuse nothing.
    return (address.IsIPv4() && m_familyChoice == FamilyChoice::IPv6Only)
        || (address.IsIPv6() && m_familyChoice == FamilyChoice::IPv4Only);
}

// An address of a family the choice rules out needs no lookup to fail: its reply comes at once, as a
// failed lookup's would.
void TraceSession::ResolveTarget()
{
    const TypedTarget &typed = m_state.typed;
    if (FamilyRefuses(typed.address)) {
        // The error goes in the high word, where OnTargetResolved looks for it. Posting it keeps
        // the failure on the same path as a lookup's, after StartTrace has returned.
        PostMessage(m_window, MSG_TARGET_RESOLVED, 0, LPARAM(DWORD(wsock::WSANO_DATA) << 16));
        return;
    }
    // Indexed by the value of m_familyChoice, so the order must stay that of FamilyChoice's
    // enumerators.
    static constexpr wsock::HostFamilies families[] = { wsock::HostFamilies::IPv4First, wsock::HostFamilies::IPv6First,
        wsock::HostFamilies::IPv4Only, wsock::HostFamilies::IPv6Only };
    ResolveHost(
        MSG_TARGET_RESOLVED, typed.byAddress ? typed.address : IpAddress(), typed.host, families[int(m_familyChoice)]);
}

// An address of either family is looked up for its name, an empty one makes name the question. The
// answer lands in m_state.lookupResult, so one lookup at a time can be out.
void TraceSession::ResolveHost(UINT message, const IpAddress &address, const char *name, wsock::HostFamilies families)
{
    SetStatusText(2, "Looking up hostname");
    if (address.IsIPv4()) {
        const DWORD networkOrder = address.IPv4();
        m_state.pendingLookup = wsock::WSAAsyncGetHostByAddr(m_window, message,
            reinterpret_cast<const char *>(&networkOrder), 4, wsock::AF_INET, m_state.lookupResult, LOOKUP_RESULT_SIZE);
    } else if (address.IsIPv6()) {
        m_state.pendingLookup
            = wsock::WSAAsyncGetHostByAddr(m_window, message, reinterpret_cast<const char *>(address.IPv6Bytes()), 16,
                wsock::AF_INET6, m_state.lookupResult, LOOKUP_RESULT_SIZE);
    } else {
        m_state.pendingLookup = wsock::WSAAsyncGetHostByNameFamilies(
            m_window, message, name, families, m_state.lookupResult, LOOKUP_RESULT_SIZE);
    }
    // A lookup that could not start is answered by a posted message, so the caller has one failure
    // path. Error 10055 (0x2747) becomes lParam 0x27470000.
    if (!m_state.pendingLookup)
        PostMessage(m_window, message, 0, LPARAM(DWORD(wsock::WSAGetLastError() & 0xffff) << 16));
}

namespace {

// The length of a URL's "scheme://" at the start of text (RFC 3986: a letter, then letters, digits,
// "+", "-" and "."); 0 when text has none.
size_t schemeLength(const char *text)
{
    if (!std::isalpha(static_cast<unsigned char>(text[0])))
        return 0;
    size_t length = 1;
    // strchr would find the end of "+-." itself.
    while (std::isalnum(static_cast<unsigned char>(text[length]))
        || (text[length] != '\0' && std::strchr("+-.", text[length])))
        ++length;
    return std::strncmp(text + length, "://", 3) == 0 ? length + 3 : 0;
}

} // namespace

void TraceSession::StripUrl(const char *text, char *host, int size)
{
    text += schemeLength(text);
    std::snprintf(host, size_t(size) + 1, "%s", text);
    if (char *slash = std::strchr(host, '/'))
        *slash = '\0';
    else if (char *backslash = std::strchr(host, '\\'))
        *backslash = '\0';
    // What is left is an authority: [user[:password]@]host[:port], an IPv6 host in brackets.
    if (char *at = std::strrchr(host, '@'))
        std::memmove(host, at + 1, std::strlen(at + 1) + 1);
    // "[2001:db8::1]:443" ends at the bracket, which drops the port too, and then moves left over
    // the opening one, leaving "2001:db8::1".
    char *close = host[0] == '[' ? std::strchr(host, ']') : nullptr;
    if (close) {
        *close = '\0';
        std::memmove(host, host + 1, std::strlen(host + 1) + 1);
    } else if (char *colon = std::strchr(host, ':'); colon && !std::strchr(colon + 1, ':')) {
        // One colon parts a host from its port; more are those of a bare IPv6 address.
        *colon = '\0';
    }
}

namespace {

// The first address of a host record.
IpAddress FirstAddress(const wsock::HOSTENT &host)
{
    // The record must hold at least one address; the list is not checked. A type other than
    // AF_INET6 is read as IPv4, its four bytes kept in network order as inet_addr's are.
    if (host.h_addrtype == wsock::AF_INET6) {
        std::uint8_t bytes[16];
        std::memcpy(bytes, host.h_addr_list[0], sizeof bytes);
        return IpAddress::FromIPv6(bytes);
    }
    DWORD v4;
    std::memcpy(&v4, host.h_addr_list[0], sizeof v4);
    return IpAddress::FromIPv4(v4);
}

} // namespace

void TraceSession::OnTargetResolved(UINT, WPARAM, LPARAM lParam)
{
    if (m_state.phase != TracePhase::Resolving)
        return;
    const TypedTarget &typed = m_state.typed;
    IpAddress address;
    const char *shownName;
    // A high word other than zero is the lookup's error. It ends the trace for a name or a refused
    // family, but an address typed as such goes on without a name, shown as typed.
    if (HIWORD(DWORD(lParam)) != 0) {
        if (FamilyRefuses(typed.address)) {
            // Counted as a target that does not resolve in the chosen family, as it always was.
            m_view.TraceFailed(TraceFailure::NameNotResolved, 0, -1);
            ShowMessage(m_state.targetText, MB_ICONERROR | MB_OK, "%s is an %s address; %s was chosen.",
                typed.address.Text().c_str(), typed.address.IsIPv4() ? "IPv4" : "IPv6",
                typed.address.IsIPv4() ? "IPv6" : "IPv4");
            StopTrace();
            return;
        }
        if (!typed.byAddress) {
            m_view.TraceFailed(TraceFailure::NameNotResolved, 0, -1);
            ShowMessage(m_state.targetText, MB_ICONERROR | MB_OK, "Unable to locate this hostname!");
            StopTrace();
            return;
        }
        shownName = m_state.targetText;
        address = typed.address;
    } else {
        const auto *host = reinterpret_cast<const wsock::HOSTENT *>(m_state.lookupResult);
        // Points into lookupResult, so it holds only until the next lookup; SetTraceTitle uses it
        // before one can start.
        shownName = host->h_name;
        // A typed address was looked up for its name alone: it is traced as typed, its zone kept.
        address = typed.byAddress ? typed.address : FirstAddress(*host);
    }
    m_state.targetAddress = address;
    // Copied before the title and the probe are made, since SetTraceTitle and OpenProbe both read
    // the copy.
    m_state.probeOptions = m_probeChoice;
    SetTraceTitle(shownName, address.Text().c_str());
    m_view.ClearHopRows();

    m_state.probe = std::make_unique<CPinger>(m_state.targetAddress, m_worker.get());
    if (!OpenProbe()) {
        m_view.TraceFailed(TraceFailure::NoPinger, 0, -1);
        ShowMessage(m_state.targetText, MB_ICONERROR, "Unable to create Pinger object!");
        StopTrace();
        return;
    }
    // The retry state starts afresh before the first probe goes out; currentRow is already 0 from
    // FreeAllPingers in StartTrace.
    m_state.retryCount = 0;
    m_state.beyond = TraceState::Beyond::None;
    m_state.extraRetries = 0;
    m_state.phase = TracePhase::Discovering;
    ProbeNextHop();
}

// The trace's probe: an echo handle, or a flow handle that every hop's requests share.
bool TraceSession::OpenProbe()
{
    const ProbeOptions &probe = m_state.probeOptions;
    m_state.probe->SetPayloadSize(WORD(probe.size));
    if (!probe.isFlow())
        return m_state.probe->Open();
    return m_state.probe->OpenFlow(probe.protocol == ProbeProtocol::Tcp, WORD(probe.destinationPort()));
}

void TraceSession::StopTrace()
{
    // The hop pingers and their counts stay, which is what lets ContinueTrace take the route up
    // again. A ping timer still running does no harm: its event meets the idle table.
    m_handlers = idleTable;
    m_state.phase = TracePhase::Idle;
    if (m_state.pendingLookup) {
        wsock::WSACancelAsyncRequest(m_state.pendingLookup);
        m_state.pendingLookup = nullptr;
    }
    ResetRouteCheck();
    m_view.ShowInputIdle(true);
    SetStatusText(255, "Stopped");
    m_view.TraceStopped();
}

void TraceSession::FreeAllPingers()
{
    // The check's pinger shares the probe's handle, and hop requests may share it too, so the
    // probe is freed last. The target's text and address are kept.
    ResetRouteCheck();
    for (int slot = HOP_LIST_CAPACITY - 1; slot >= 0; --slot)
        m_hops.pingers[slot].reset();
    m_state.probe.reset();
    m_state.currentRow = 0;
    m_hops.count = 0;
}

void TraceSession::StopWorker()
{
    // Events are switched off and the timer killed before anything is freed. The pingers hold a
    // plain pointer to the worker, so they go before it does.
    m_handlers = idleTable;
    m_state.phase = TracePhase::Idle;
    KillTimer(m_window, PING_TIMER_ID);
    FreeAllPingers();
    m_worker.reset();
}
