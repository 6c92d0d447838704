// File > Save Report...: the hop table as the report formats write it, in a file whose extension names
// the format.
#pragma once

#include "platform/wintypes.h"

#include <QDateTime>
#include <QString>

#include <string>
#include <utility>
#include <vector>

class TraceSession;

// Where the dialog saved last and in which format: it opens there again, with that type chosen.
struct ReportChoice
{
    QString folder; // empty: the process's current folder
    QString suffix; // "csv", "json" or "html"; empty: text
};
// Keys of [Window], each written only while it differs from its default (the current folder, text).
inline constexpr char REPORT_FOLDER_KEY[] = "ReportFolder";
inline constexpr char REPORT_TYPE_KEY[] = "ReportType";

// The choice as the settings file gave it: a type the dialog does not offer is text.
ReportChoice StoredReportChoice(const QString &folder, const QString &suffix);

// When the reported trace ran: from its Start (a Continue goes on with it) to its last Stop, which is
// invalid while it runs.
struct ReportTimes
{
    QDateTime started;
    QDateTime stopped;
};

// The command: asks for a file and writes the report of the session's trace; a failure is a box. A
// report written is where the next one is asked for.
void SaveReportCommand(HWND owner, const TraceSession &session, ReportChoice &choice, const ReportTimes &times = {});
// The session's table, with the window's columns, in the format that path's extension names (text for
// any other), headed by the trace's target, the time now and the facts of ReportDetails. False with the
// reason in error when the file cannot be written; an existing file then stays as it was.
bool SaveReportFile(const QString &path, const TraceSession &session, QString *error, const ReportTimes &times = {});
// What the HTML page tells of the trace beside its target and time: the target's address, the probe,
// the start and duration in UTC (when it has started), this host's name and the options that shape the
// figures.
std::vector<std::pair<std::string, std::string>> ReportDetails(const TraceSession &session, const ReportTimes &times);
