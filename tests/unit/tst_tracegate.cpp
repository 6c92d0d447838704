// The trace gate: which table is current decides whether a trace event reaches its handler; the
// pending lookup is forgotten for every trace event either way. The trace controller's handlers are
// replaced here by recorders.
#include "app/tracegate.h"
#include "trace/trace.h"

#include <QTest>

#include <string>
#include <vector>

namespace {
// Recorders append here in call order, so one comparison with the whole vector checks which calls
// were made, their arguments and their sequence.
std::vector<std::string> calls;
// An entry is the name and the three numbers in decimal, such as "OnPingDone 1127 0 0".
// ForgetPendingLookup takes no arguments and leaves its bare name.
void record(const char *name, UINT message, WPARAM wParam, LPARAM lParam)
{
    calls.push_back(std::string(name) + " " + std::to_string(message) + " " + std::to_string(wParam) + " "
                    + std::to_string(lParam));
}
} // namespace

// These stay outside the unnamed namespace: external linkage is what lets the gate's calls resolve
// to them.
void OnTargetResolved(UINT m, WPARAM w, LPARAM l) { record("OnTargetResolved", m, w, l); }
void OnProbeDone(UINT m, WPARAM w, LPARAM l) { record("OnProbeDone", m, w, l); }
void OnHopResolved(UINT m, WPARAM w, LPARAM l) { record("OnHopResolved", m, w, l); }
void OnPingDone(UINT m, WPARAM w, LPARAM l) { record("OnPingDone", m, w, l); }
void PingNextHop(UINT m, WPARAM w, LPARAM l) { record("PingNextHop", m, w, l); }
void ForgetPendingLookup() { calls.push_back("ForgetPendingLookup"); }

class TestTraceGate : public QObject
{
    Q_OBJECT

private slots:
    void init() { calls.clear(); }

    void dispatch_data()
    {
        QTest::addColumn<bool>("active");
        QTest::addColumn<uint>("message");
        QTest::addColumn<QString>("handler");
        const char *names[] = {"OnTargetResolved", "OnProbeDone", "OnHopResolved", "OnPingDone", "PingNextHop"};
        // The position in names is the mapping: message 1124 + i belongs to names[i], so 1127 is
        // names[3], OnPingDone. Reordering the array breaks the rows.
        for (uint i = 0; i < 5; ++i) {
            QTest::addRow("active %u", 1124 + i) << true << (1124 + i) << QString(names[i]);
            // An empty handler name tells dispatch() to expect the forgotten lookup and nothing
            // else.
            QTest::addRow("idle %u", 1124 + i) << false << (1124 + i) << QString();
        }
    }

    void dispatch()
    {
        QFETCH(bool, active);
        QFETCH(uint, message);
        QFETCH(QString, handler);
        // The selected table outlives a test row, so each row selects its own before dispatching.
        active ? SelectActiveTraceTable() : SelectIdleTraceTable();
        QCOMPARE(TraceTableIsActive(), active);
        DispatchTraceEvent(message, 11013, 42);
        std::vector<std::string> expected{"ForgetPendingLookup"};
        if (!handler.isEmpty())
            expected.push_back(handler.toStdString() + " " + std::to_string(message) + " 11013 42");
        QCOMPARE(calls, expected);
    }

    void otherMessagesAreNotTraceEvents()
    {
        SelectActiveTraceTable();
        // 1123 and 1129 lie directly outside the range 1124 to 1128, so a bound that is off by one
        // shows here.
        DispatchTraceEvent(1123, 0, 0);
        DispatchTraceEvent(1129, 0, 0);
        QVERIFY(calls.empty());
    }

    void stopDropsEventsAlreadyQueued()
    {
        SelectActiveTraceTable();
        DispatchTraceEvent(MSG_PING_DONE, 0, 0);
        // The table that counts is the one current at dispatch, not the one current when the event
        // arose.
        SelectIdleTraceTable();
        DispatchTraceEvent(MSG_PING_DONE, 0, 0);
        DispatchTraceEvent(MSG_PING_NEXT, 0, 0);
        const std::vector<std::string> expected{"ForgetPendingLookup", "OnPingDone 1127 0 0", "ForgetPendingLookup",
                                                "ForgetPendingLookup"};
        QCOMPARE(calls, expected);
    }
};

QTEST_APPLESS_MAIN(TestTraceGate)
#include "tst_tracegate.moc"
