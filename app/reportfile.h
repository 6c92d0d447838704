// File > Save Report...: the hop table as the report formats write it, in a file whose extension names
// the format.
#pragma once

#include "platform/wintypes.h"

#include <QString>

class TraceSession;

// The command: asks for a file and writes the report of the session's trace; a failure is a box.
void SaveReportCommand(HWND owner, const TraceSession &session);
// The session's table, with the window's columns, in the format that path's extension names (text for
// any other), headed by the trace's target and the time now. False with the reason in error when the
// file cannot be written; an existing file then stays as it was.
bool SaveReportFile(const QString &path, const TraceSession &session, QString *error);
