// Running a program to completion for the lab tests that take an installation or a package apart: its
// exit code and both outputs, with a time limit.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace programrun {

constexpr int RUN_TIMEOUT_MS = 60000;

struct Run
{
    int exitCode = -1; // -1: did not start, crashed or ran out of time
    QByteArray out;
    QByteArray err;
};

// Runs program with the environment given, in folder unless it is empty; standard input is closed.
inline Run runProgram(const QProcessEnvironment &environment, const QString &program, const QStringList &arguments,
    const QString &folder = {}, int timeoutMs = RUN_TIMEOUT_MS)
{
    Run run;
    QProcess process;
    process.setProcessEnvironment(environment);
    if (!folder.isEmpty())
        process.setWorkingDirectory(folder);
    process.start(program, arguments);
    if (!process.waitForStarted(RUN_TIMEOUT_MS)) {
        run.err = process.errorString().toUtf8();
        return run;
    }
    process.closeWriteChannel();
    const bool finished = process.waitForFinished(timeoutMs);
    if (!finished) {
        process.kill();
        process.waitForFinished(-1);
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    if (finished && process.exitStatus() == QProcess::NormalExit)
        run.exitCode = process.exitCode();
    return run;
}

inline QString describe(const QString &what, const Run &run)
{
    return QStringLiteral("%1: exit %2\n%3%4")
        .arg(what)
        .arg(run.exitCode)
        .arg(QString::fromLocal8Bit(run.out), QString::fromLocal8Bit(run.err));
}

// A system tool, from the system's folders alone.
inline QString tool(const QString &name)
{
    return QStandardPaths::findExecutable(name, { "/usr/bin", "/usr/sbin", "/bin", "/sbin" });
}

} // namespace programrun
