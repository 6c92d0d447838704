#include "probedialog.h"

#include "mainwindow.h"
#include "settings/probesettings.h"
#include "trace/session.h"

#include "okcanceldialog.h"
#include "platform/gui/dialog.h"
#include "platform/gui/widgetwindow.h"
#include "resources/resourcedata.h"

#include <QComboBox>

#include <algorithm>

namespace {

// The box's entries, in the order of ProbeProtocol.
const char *const protocolTexts[] = { "ICMP echo", "UDP", "TCP" };

QComboBox *protocolBox(HWND dialog)
{
    return qobject_cast<QComboBox *>(WindowWidget(GetDlgItem(dialog, IDC_PROBE_PROTOCOL)));
}

void showChoice(HWND dialog)
{
    const ProbeOptions &probeChoice = ProbeChoice();
    if (QComboBox *box = protocolBox(dialog)) {
        for (const char *text : protocolTexts)
            box->addItem(QString::fromLatin1(text));
        box->setCurrentIndex(int(probeChoice.protocol));
    }
    if (probeChoice.port > 0)
        SetDlgItemInt(dialog, IDC_PROBE_PORT, UINT(probeChoice.port), FALSE);
    SetDlgItemInt(dialog, IDC_PROBE_SIZE, UINT(probeChoice.size), FALSE);
}

// An empty or unreadable port is the protocol's default; a size that is no number keeps the one before.
void storeChoice(HWND dialog)
{
    ProbeOptions probe;
    if (QComboBox *box = protocolBox(dialog))
        probe.protocol = ProbeProtocol(std::clamp(box->currentIndex(), 0, 2));
    BOOL translated = FALSE;
    const UINT port = GetDlgItemInt(dialog, IDC_PROBE_PORT, &translated, FALSE);
    probe.port = translated && port <= 65535 ? int(port) : 0;
    const UINT size = GetDlgItemInt(dialog, IDC_PROBE_SIZE, &translated, FALSE);
    probe.size = !translated ? ProbeChoice().size : size > UINT(MAX_PROBE_SIZE) ? MAX_PROBE_SIZE : int(size);
    SetProbeChoice(probe);
}

} // namespace

// The session keeps the choice for its next Start.
const ProbeOptions &ProbeChoice()
{
    return WindowSession().GetProbeOptions();
}

void SetProbeChoice(const ProbeOptions &probe)
{
    WindowSession().SetProbeOptions(ValidProbeOptions(probe));
}

void ShowProbeDialog(HWND owner)
{
    ShowOkCancelDialog<showChoice, storeChoice>(IDD_PROBE, owner);
}
