#include "report.h"

#include "echo/echoservice.h"
#include "echo/ipstatus.h"
#include "echo/pinger.h"
#include "platform/format.h"
#include "platform/msgbox.h"
#include "platform/showntext.h"
#include "platform/window.h"
#include "platform/winsock.h"
#include "settings/options.h"
#include "settings/settingsfile.h"
#include "trace/asn.h"
#include "trace/history.h"
#include "trace/hoptext.h"
#include "trace/session.h"
#include "trace/traceview.h"

#include <QSaveFile>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The last line of a failed report: why the trace ended, from the engine's reason.
std::string FailureReason(TraceFailure reason, DWORD ipStatus, int row)
{
    switch (reason) {
    case TraceFailure::NameNotResolved:
        return "the target name did not resolve";
    case TraceFailure::NoPinger:
        return "no ICMP socket could be opened for the target";
    case TraceFailure::MaxHops:
        return "the maximum number of hops was reached before the target";
    case TraceFailure::RouteEndsInSilence:
        return "the route ends in silence at hop " + std::to_string(row + 1);
    case TraceFailure::DiscoveryError:
    case TraceFailure::MonitoringError:
        return "hop " + std::to_string(row + 1) + ": " + IpStatusText(int(ipStatus));
    }
    return "the trace failed";
}

// The trace on a terminal: boxes on standard error, the question answered yes so that the report
// shows what was found, the status texts as one progress line while standard error is a terminal.
class ReportView : public TraceView
{
public:
    explicit ReportView(const ReportOptions &options)
        : m_options(options)
        , m_showProgress(isatty(STDERR_FILENO))
    { }

    void AttachSession(TraceSession *session, AsnLookup *asn)
    {
        m_session = session;
        m_asn = asn;
        m_asn->onIdle = [this] {
            if (m_ended && !m_reported)
                finish();
        };
    }

    void ShowInputIdle(bool idle) override { m_history.ShowInputIdle(idle); }
    // CSV and JSON carry every hop's name; text and HTML only with the Host Name column shown, and a name
    // no report shows is not looked up (as the window does).
    bool HostNamesShown() const override
    {
        return m_options.format == ReportFormat::Csv || m_options.format == ReportFormat::Json
            || Columns().columns[COLUMN_HOST_NAME].visible;
    }
    void SetTitle(const char *) override { }
    void InsertHopRow(int row) override { m_history.InsertHopRow(row); }
    void RefreshHopRow(int row, int, int) override
    {
        const CPinger *hop = m_session->Hops().at(row);
        m_history.RefreshHopRow(row, hop);
        if (hop && !hop->IsNoResponse())
            m_asn->Request(hop->GetTargetIp());
    }
    void ClearHopRows() override
    {
        m_history.ClearHopRows();
        m_asn->Clear();
    }
    void HopPinged(int row, DWORD status, DWORD microseconds) override
    {
        m_history.HopPinged(row, m_session->Hops().at(row), status, microseconds);
    }

    void SetStatusText(int part, const char *text) override
    {
        if (!m_showProgress || part < 0 || part > 2)
            return;
        m_parts[part] = text;
        std::fprintf(stderr, "\r\033[K%s  %s  %s", m_parts[0].c_str(), m_parts[1].c_str(), m_parts[2].c_str());
        std::fflush(stderr);
        m_progressShown = true;
    }

    int ShowMessage(const char *caption, UINT type, const char *text) override
    {
        const int answer = (type & MB_TYPEMASK) == MB_YESNO ? IDYES : IDOK;
        // The echo service has said why the trace cannot go on; what the trace says after it is no news.
        if (m_causeShown)
            return answer;
        endProgressLine();
        // The caption may be the target as given, which reaches the terminal as a name would.
        std::fprintf(stderr, "hopwarden: %s: %s\n", ShownName(caption).c_str(), text ? text : "");
        return answer;
    }

    void TraceFailed(TraceFailure reason, DWORD ipStatus, int row) override
    {
        m_reason = FailureReason(reason, ipStatus, row);
    }

    void CycleCompleted() override
    {
        if (++m_cyclesDone < m_options.cycles)
            return;
        m_finished = true;
        m_session->StopTrace();
    }

    void TraceStopped() override
    {
        if (m_ended)
            return;
        m_ended = true;
        if (!m_finished)
            m_failed = true;
        endProgressLine();
        // The table waits for the AS numbers still on their way; each lookup has its time-out.
        if (m_asn->Pending() == 0)
            finish();
    }

    // A box shown outside the session: the echo service's when it cannot start, which leaves no trace
    // to give a reason, so its text is the reason, and the one line that says it.
    int PresentBox(const char *text, const char *caption, UINT type)
    {
        if (m_reason.empty())
            m_serviceBox = text ? text : "";
        const int answer = ShowMessage(caption, type, text);
        m_causeShown = true;
        return answer;
    }
    bool causeShown() const { return m_causeShown; }

    bool finished() const { return m_finished; }
    bool failed() const { return m_failed; }
    const std::string &output() const { return m_output; }
    const std::string &historyText() const { return m_historyText; }
    std::string reason() const
    {
        if (!m_reason.empty())
            return m_reason;
        if (!m_serviceBox.empty())
            return m_serviceBox;
        return "the trace ended before its cycles";
    }

private:
    void finish()
    {
        m_reported = true;
        // A trace that failed before it found a hop has no table to show.
        if (m_session->Hops().count > 0 || !m_failed) {
            ReportHeading heading = SessionReportHeading(*m_session, m_history);
            heading.target = m_options.target;
            m_output = FormatReport(m_session->Hops(), Columns(), m_options.format, heading, m_session->TraceProbe());
        }
        m_historyText = HistoryCsv(m_history, m_session->Hops());
        PostQuitMessage(0);
    }

    void endProgressLine()
    {
        if (!m_progressShown)
            return;
        std::fputs("\n", stderr);
        m_progressShown = false;
    }

    const ReportOptions &m_options;
    TraceSession *m_session = nullptr;
    AsnLookup *m_asn = nullptr;
    const bool m_showProgress;
    std::string m_parts[3];
    bool m_progressShown = false;
    int m_cyclesDone = 0;
    bool m_finished = false; // the cycles were reached
    bool m_failed = false; // the trace stopped before that
    bool m_ended = false;
    bool m_reported = false; // the table made
    std::string m_reason; // why the trace failed, as the session said
    std::string m_serviceBox; // the text of a box from outside the session, when there is no reason
    bool m_causeShown = false; // a box from outside the session is on standard error
    std::string m_output; // the table, made while the hops still exist
    TraceHistory m_history;
    std::string m_historyText; // its CSV, made then too
};

} // namespace

int RunReport(const ReportOptions &options)
{
    // Opened before the trace, so that a file that cannot be written costs no run; the old file is
    // replaced only once the trace is over.
    QSaveFile history(QString::fromLocal8Bit(options.historyFile.c_str()));
    if (!options.historyFile.empty() && !history.open(QIODevice::WriteOnly)) {
        std::fprintf(
            stderr, "hopwarden: cannot write %s: %s\n", options.historyFile.c_str(), qPrintable(history.errorString()));
        return 2;
    }
    ReportView view(options);
    SetMessageBoxPresenter([&view](HWND, const char *text, const char *caption, UINT type) {
        return view.PresentBox(text, caption, type);
    });

    wsock::WSADATA data;
    bool ran = false;
    if (wsock::WSAStartup(0x101, &data) != 0) {
        view.PresentBox("Could not load Windows sockets DLL", "hopwarden", MB_ICONERROR | MB_OK);
    } else {
        LoadTraceSettings();
        if (StartEchoService()) {
            // Before the session, which may still show rows while it ends.
            AsnLookup asn;
            TraceSession session(view, AppSettings());
            session.SetFamilyChoice(TraceFamilyChoice(options.family));
            session.SetProbeOptions(options.probe);
            asn.SetEnabled(options.asn);
            const AsnZones zones = ReadAsnZones();
            asn.SetZones(zones.zone, zones.zone6);
            session.Hops().asn = &asn;
            // The column is the option's: a settings file that shows it in the window asks nothing here.
            SetColumnVisible(Columns(), COLUMN_ASN, options.asn);
            view.AttachSession(&session, &asn);
            // A report lists what a lost probe would otherwise turn into a silent hop.
            session.SetProbeBeyondSilence(true);
            session.StartTrace(options.target.c_str());
            ran = true;
            MSG message;
            while (GetMessage(&message)) { }
            session.StopWorker();
        }
        StopEchoService();
        wsock::WSACleanup();
    }
    SetMessageBoxPresenter({});

    std::fputs(view.output().c_str(), stdout);
    std::fflush(stdout);
    bool historyWritten = true;
    if (!options.historyFile.empty()) {
        const std::string &text = view.historyText();
        historyWritten = history.write(text.data(), qint64(text.size())) == qint64(text.size()) && history.commit();
        if (!historyWritten)
            std::fprintf(stderr, "hopwarden: cannot write %s: %s\n", options.historyFile.c_str(),
                qPrintable(history.errorString()));
    }
    if (ran && view.finished())
        return historyWritten ? 0 : 1;
    if (!view.causeShown())
        std::fprintf(stderr, "hopwarden: trace failed: %s\n", view.reason().c_str());
    return 1;
}
