// A trace session: one trace at a time, driven by the five trace events that reach its own message
// window. It holds the target, the hop data, the route probe and its own echo worker, and shows
// everything through its view. Sessions are independent: a process may run several.
#pragma once

#include "hopdata.h"
#include "traceoptions.h"

#include "platform/format.h"
#include "platform/ipaddress.h"
#include "platform/winsock.h"
#include "platform/wintypes.h"

#include <memory>

class CPinger;
class EchoWorker;
class TraceView;
enum class RouteChange;

inline constexpr int TARGET_TEXT_LIMIT = 127;
inline constexpr int LOOKUP_RESULT_SIZE = 1024;
inline constexpr int TITLE_LIMIT = 191;
inline constexpr BYTE MONITORING_TTL = 32;
inline constexpr int BEYOND_SILENCE_TRIES = 3;
// With the route check on, every row of the route is checked once in this many cycles.
inline constexpr int ROUTE_CHECK_ROUND_CYCLES = 8;

// The trace events, posted to the session's window.
inline constexpr UINT MSG_TARGET_RESOLVED = WM_USER + 100; // lParam: lookup reply word
inline constexpr UINT MSG_PROBE_DONE = WM_USER + 101; // wParam: IP status, lParam: the pinger
inline constexpr UINT MSG_HOP_RESOLVED = WM_USER + 102; // lParam: lookup reply word
inline constexpr UINT MSG_PING_DONE = WM_USER + 103; // wParam: IP status
inline constexpr UINT MSG_PING_NEXT = WM_USER + 104;
inline constexpr UINT FIRST_TRACE_EVENT = MSG_TARGET_RESOLVED;
inline constexpr UINT LAST_TRACE_EVENT = MSG_PING_NEXT;
// The outcome of a route check (wParam: IP status, lParam: the check's pinger); no trace event, so
// that it leaves a pending lookup alone.
inline constexpr UINT MSG_ROUTE_CHECKED = WM_USER + 105;

// The session window's only timer paces the monitoring cycle; each expiry is one-shot.
inline constexpr std::uintptr_t PING_TIMER_ID = 1;

// IP status codes the trace tells apart.
inline constexpr DWORD IP_SUCCESS_STATUS = 0;
inline constexpr DWORD IP_TIMED_OUT = 11010;
inline constexpr DWORD IP_TTL_EXPIRED = 11013;
inline constexpr DWORD IP_BAD_DESTINATION_STATUS = 11018;

// A target text, parsed once at Start: the address it is written as, if it is one, and the host part
// that a name lookup takes.
struct TypedTarget
{
    // The whole text in dotted form (inet_addr's, short forms included), or an address literal that is
    // the host part of the text: IPv4 in four parts, or IPv6 with its zone, an IPv4-mapped one as the
    // IPv4 address it holds. None for a name.
    IpAddress address;
    // The address is traced as typed, its lookup asked for its name only. Not so for a four-part IPv4
    // literal inside a URL, which is looked up by name as every text that is not wholly dotted is.
    bool byAddress = false;
    // StripUrl of the text.
    char host[TARGET_TEXT_LIMIT + 1] = {};
};

// Which event a trace waits for. The handler table decides whether trace events are acted on at all;
// the phase keeps an event of a stopped trace that is still on its way from acting in a new one.
enum class TracePhase
{
    Idle,
    Resolving,
    Discovering,
    Naming,
    Monitoring
};

class TraceSession
{
public:
    // options are read at every step, so a change made meanwhile applies at the next one.
    TraceSession(TraceView &view, const Settings &options);
    ~TraceSession();
    TraceSession(const TraceSession &) = delete;
    TraceSession &operator=(const TraceSession &) = delete;

    // The Start command with the target box's text: nothing happens for an empty text.
    void StartTrace(const char *target);
    void StopTrace();
    // Continue: monitoring of the hops found by the last trace goes on with their counts, without a new
    // discovery, from the hop whose turn it was. Only while idle with hops to monitor.
    bool CanContinue() const;
    void ContinueTrace();
    void FreeAllPingers();
    // Frees the pingers and ends the echo worker, before the ICMP module goes; the session can
    // trace no more.
    void StopWorker();

    // Off unless chosen: before a row whose probes all timed out becomes "[No response]", the next
    // distance is probed (up to BEYOND_SILENCE_TRIES times while it times out), and when the target
    // answers there the row is probed again (at least BEYOND_SILENCE_TRIES times), so that a probe lost
    // at the target's own distance does not list the target one hop too far.
    void SetProbeBeyondSilence(bool on) { m_probeBeyondSilence = on; }

    // Off unless chosen: while the route is monitored it is checked against the hop list, and the
    // first difference goes to the view's RouteChanged. A hop that answers from another address than
    // its own differs; and in the pause after each cycle listed rows' times-to-live are sent to the
    // target, each row in turn and every row within ROUTE_CHECK_ROUND_CYCLES cycles: the answer must
    // come from that row's hop, and from the target only at the target's own distance; a silent row
    // that answers differs too. A route that ends short of the target is not checked. The checks share
    // the probe's handle and the session's worker, and the next cycle waits for the one that is out.
    void SetCheckRoute(bool on) { m_checkRoute = on; }

    // Off (0) unless chosen: discovery that has listed this many silent rows in a row stops there, and
    // the route is monitored as far as it answers, after TraceFailed(RouteEndsInSilence) and its box.
    void SetSilentRowsEndRoute(int rows) { m_silentRowsEndRoute = rows; }

    // The target as last taken; empty before the first Start. Cut to 127 characters.
    const char *TargetText() const { return m_state.targetText; }
    void SetTargetText(const char *text);
    const IpAddress &TargetAddress() const { return m_state.targetAddress; }
    // Takes effect at the next Start.
    void SetFamilyChoice(FamilyChoice choice) { m_familyChoice = choice; }
    FamilyChoice GetFamilyChoice() const { return m_familyChoice; }

    HopList &Hops() { return m_hops; }
    const HopList &Hops() const { return m_hops; }
    TracePhase Phase() const { return m_state.phase; }
    // True while the active handler table is current: trace events are acted on.
    bool TraceTableIsActive() const { return m_handlers == activeTable; }

    // The window that receives the session's trace events, lookup replies and timer.
    HWND Window() const { return m_window; }
    const Settings &Options() const { return m_options; }

    // When on, an error status of the monitoring cycle counts as a lost request of its hop (the echo
    // worker has counted it so), its text shows in part 1 of the status bar and the cycle goes on with
    // no box. Off, the first error ends the trace after its box. Acts from the next result on.
    void SetKeepMonitoringAfterErrors(bool on) { m_keepMonitoring = on; }
    bool KeepsMonitoringAfterErrors() const { return m_keepMonitoring; }

    // For every message from MSG_TARGET_RESOLVED to MSG_PING_NEXT: the pending lookup becomes none
    // (whatever the table), then the current table's handler, if any, is called.
    void DispatchTraceEvent(UINT message, WPARAM wParam, LPARAM lParam);

    // The host part of a URL, into host (room for size characters and the end).
    static void StripUrl(const char *text, char *host, int size);
    static TypedTarget ParseTarget(const char *text);

private:
    using TraceHandler = void (TraceSession::*)(UINT message, WPARAM wParam, LPARAM lParam);
    // Entries are found by index (message number - MSG_TARGET_RESOLVED), never by searching.
    static const TraceHandler activeTable[5];
    static const TraceHandler idleTable[5];

    static LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    void OnTargetResolved(UINT message, WPARAM wParam, LPARAM lParam);
    void OnProbeDone(UINT message, WPARAM wParam, LPARAM lParam);
    void OnHopResolved(UINT message, WPARAM wParam, LPARAM lParam);
    void OnPingDone(UINT message, WPARAM wParam, LPARAM lParam);
    void PingNextHop(UINT message, WPARAM wParam, LPARAM lParam);

    // The name of an address, or, for none, the addresses of name in the families given.
    void ResolveHost(UINT message, const IpAddress &address, const char *name, wsock::HostFamilies families);
    void ResolveTarget();
    // Whether the family choice rules out the typed address; a name is never ruled out here.
    bool FamilyRefuses(const IpAddress &address) const;
    void ProbeNextHop();
    // The discovery probe with the time-to-live given. A destination that is no single host is refused
    // before anything is sent, its outcome the bad-destination status as any probe's would be.
    void SendProbe(BYTE ttl);
    void BeginMonitoring(int row = 0);
    void ShowFailedPing(DWORD status);
    void AddPlaceholderRow();
    void ProbeBeyondSilence();
    void OnProbeBeyondSilenceDone(DWORD status);
    void AddFoundHop();
    void CountNamedHop(const char *name);
    void AskToRunUpToThisHop(DWORD status);
    void SetTraceTitle(const char *shownName, const char *dotted);
    void ResetRouteCheck();
    void CheckHopAddress(const CPinger &hop, DWORD status);
    void StartRouteChecks();
    void CheckNextRouteHop();
    void OnRouteChecked(DWORD status, LPARAM pinger);
    void CompareRouteCheck(DWORD status);
    bool RouteEndsInSilence();
    void ReportRouteChange(RouteChange change);

    void SetStatusText(int part, const char *format, ...) __attribute__((format(printf, 3, 4)));
    int ShowMessage(const char *caption, UINT type, const char *format, ...) __attribute__((format(printf, 4, 5)));

    struct TraceState
    {
        char targetText[TARGET_TEXT_LIMIT + 1] = {};
        TypedTarget typed; // targetText parsed, at Start
        IpAddress targetAddress;
        std::unique_ptr<CPinger> probe;
        int currentRow = 0;
        int retryCount = 0;
        HANDLE pendingLookup = nullptr;
        alignas(wsock::HOSTENT) char lookupResult[LOOKUP_RESULT_SIZE] = {};
        TracePhase phase = TracePhase::Idle;
        // Monitoring requests in a row without a reply, per row, for the status text of an error that
        // the cycle goes on after; and the row whose error part 1 shows until that row's next turn.
        int failedInARow[HOP_LIST_CAPACITY] = {};
        int failureShownRow = -1;
        // Where the look beyond a silent row stands (SetProbeBeyondSilence).
        enum class Beyond
        {
            None, // not looked yet
            Probing, // the probe of the next distance is out
            Settled // looked: the row is probed again, or becomes a placeholder
        } beyond
            = Beyond::None;
        int beyondTries = 0; // probes of the next distance sent
        int extraRetries = 0; // tries of the row beyond Retries, once the target answered further on
    };

    // What the session last gave each of the status bar's three parts, so that an unchanged text is
    // not given again at every ping; forgotten at Start and whenever the single text (part 255) is set.
    static constexpr int STATUS_PART_COUNT = 3;
    char m_statusShown[STATUS_PART_COUNT][MESSAGE_TEXT_LIMIT + 1] = {};
    bool m_statusKnown[STATUS_PART_COUNT] = {};

    TraceView &m_view;
    const Settings &m_options;
    std::unique_ptr<EchoWorker> m_worker;
    HWND m_window = nullptr;
    const TraceHandler *m_handlers = idleTable;
    bool m_keepMonitoring = false;
    FamilyChoice m_familyChoice = FamilyChoice::IPv4First;
    HopList m_hops;
    TraceState m_state;
    bool m_probeBeyondSilence = false;

    int m_silentRowsEndRoute = 0;

    // The route check (SetCheckRoute): its own pinger over the probe's handle, made at the first check
    // and freed with the hops, the row checked next, the checks left in this pause, what the check that
    // is out expects to hear, and whether the cycle waits for it.
    struct RouteCheck
    {
        std::unique_ptr<CPinger> pinger;
        int nextRow = 0;
        int checksLeft = 0;
        bool pending = false;
        bool cycleWaiting = false;
        DWORD expectedStatus = 0;
        IpAddress expectedAddress;
        bool changeReported = false;
    };
    bool m_checkRoute = false;
    RouteCheck m_route;
};
