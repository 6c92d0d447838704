// What shows a trace: the main window, report mode, the metrics exporter and tests' recording views.
// The session calls these in the order of its steps; a view shows them as it can.
#pragma once

#include "platform/wintypes.h"

// Why a trace failed, given beside the box that tells the user so. A front that needs the reason
// takes it from here; the box's words are for people and may change.
enum class TraceFailure
{
    NameNotResolved, // the target is neither an address nor a name that resolves
    NoPinger, // no ICMP handle could be had for the target
    MaxHops, // discovery reached the hop limit before the target
    RouteEndsInSilence, // discovery met only silent rows past the last hop that answered (when chosen)
    DiscoveryError, // a probe of discovery was answered with an error status
    MonitoringError // a ping of the monitoring cycle was answered with an error status
};

// What a route check found: the answers of one distance no longer match the hop list.
enum class RouteChange
{
    HopAddressChanged, // a monitored hop answers from another address than the one listed
    RouteShorter, // the target answers at a listed hop's distance
    RouteLonger, // a hop answers where the target was listed
    CheckedHopChanged, // another router answers at a listed hop's distance
    TargetNearer, // the target answers at the distance of a silent row
    SilentHopAnswers // a router answers at the distance of a silent row
};

class TraceView
{
public:
    virtual ~TraceView() = default;

    // Start took the target as typed: it becomes a recent entry, shown selected, and the target box
    // takes no input until the trace stops.
    virtual void TargetTaken(const char *target) { (void)target; }
    // The controls of an idle trace (Start offered, target box enabled) or a busy one (Stop offered).
    virtual void ShowInputIdle(bool idle) = 0;
    // Part 255 is the status bar's single-text mode; parts 0, 1 and 2 bring back its three parts.
    virtual void SetStatusText(int part, const char *text) = 0;
    // A message box with the caption and type given; returns the button chosen (IDYES, IDOK ...).
    virtual int ShowMessage(const char *caption, UINT type, const char *text) = 0;
    // Called just before the box of a failure: why, the IP status of the error (0 for reasons without
    // one) and the row it concerns (-1 for none).
    virtual void TraceFailed(TraceFailure reason, DWORD ipStatus, int row)
    {
        (void)reason;
        (void)ipStatus;
        (void)row;
    }
    // The window title, when the target is resolved.
    virtual void SetTitle(const char *title) = 0;

    // Rows of the hop data: inserted at row, cells of the kinds firstKind to endKind - 1 and the row's
    // image to be shown anew, every row gone.
    virtual void InsertHopRow(int row) = 0;
    virtual void RefreshHopRow(int row, int firstKind, int endKind) = 0;
    virtual void ClearHopRows() = 0;

    // Whether hop names are looked up: only when the view shows them.
    virtual bool HostNamesShown() const { return true; }
    // Whether an error status in the monitoring cycle stops the trace after its box (the window's
    // way); a view that says no hears of the error through HopPinged and the cycle goes on.
    virtual bool StopsOnError() const { return true; }

    // One outcome of the monitoring cycle, counted in the hop's pinger already: the IP status and,
    // for a reply, the round-trip time in microseconds. Not called for a skipped (ignored) hop.
    virtual void HopPinged(int row, DWORD status, DWORD microseconds)
    {
        (void)row;
        (void)status;
        (void)microseconds;
    }

    // With the session's route check on: the route no longer runs as listed. Reported once per trace.
    virtual void RouteChanged(RouteChange change) { (void)change; }

    // A full pass of the monitoring cycle ended, and the trace stopped. Either may stop the trace.
    virtual void CycleCompleted() { }
    virtual void TraceStopped() { }
};
