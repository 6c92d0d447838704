// Runs the current test function (and data row) in a process of its own, so that no run of the program
// sees what an earlier one left in this process (options, recent lists, window state). The test starts
// itself again once per phase, in the current directory, and the body runs there.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTest>

// The phase to run (1, 2, ...) in such a child; 0 in the test that started it, which has nothing left to do.
inline int ownProcess(int phases = 1)
{
    if (qEnvironmentVariableIsSet("HOPWARDEN_TEST_PHASE"))
        return qEnvironmentVariableIntValue("HOPWARDEN_TEST_PHASE");
    QString test = QString::fromUtf8(QTest::currentTestFunction());
    if (QTest::currentDataTag())
        test += ':' + QString::fromUtf8(QTest::currentDataTag());
    for (int phase = 1; phase <= phases; ++phase) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOPWARDEN_TEST_PHASE", QString::number(phase));
        environment.insert("HOPWARDEN_TEST_DIR", QDir::currentPath());
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), { test });
        const bool finished = child.waitForFinished(30000);
        if (!finished)
            child.kill();
        if (!finished || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
            const QByteArray report
                = "phase " + QByteArray::number(phase) + " of " + test.toUtf8() + ":\n" + child.readAll();
            QTest::qFail(report.constData(), __FILE__, __LINE__);
            return 0;
        }
    }
    return 0;
}
