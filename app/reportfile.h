// File > Save Report...: the hop table as the report formats write it, in a file whose extension names
// the format.
#pragma once

#include "platform/wintypes.h"
#include "trace/reportformat.h"

#include <QString>

class TraceSession;

// Where the dialog opens: the last report's folder ("" for the current folder) and its choice of type.
struct ReportDialogMemory
{
    QString folder;
    int filter = 0;
};

// The command: asks for a file and writes the report of the session's trace; a failure is a box. The
// dialog opens where lastReport says, and a report saved is remembered there.
void SaveReportCommand(HWND owner, const TraceSession &session, ReportDialogMemory &lastReport);
// The session's table, with the window's columns, in the format that path's extension names (text for
// any other), headed as WindowReportHeading says. False with the reason in error when the
// file cannot be written; an existing file then stays as it was.
bool SaveReportFile(const QString &path, const TraceSession &session, QString *error);
// The heading of the window's report now: the session's, with the start and running time of the window's
// history.
ReportHeading WindowReportHeading(const TraceSession &session);

// Where Save Report's dialog opens: the folder of the last report saved and its type, kept in the
// settings file from one run to the next: the current window's, read with the other settings and written
// with them.
void LoadReportDialogSettings();
void SaveReportDialogSettings();
