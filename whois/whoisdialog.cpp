#include "whoisdialog.h"

#include "whoisanimation.h"
#include "whoisengine.h"

#include "platform/format.h"
#include "platform/gui/dialog.h"
#include "platform/gui/recentlist.h"
#include "platform/gui/widgetwindow.h"
#include "platform/window.h"
#include "resources/resourcedata.h"
#include "settings/options.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <cstring>

namespace {

constexpr char WHOIS_RECENT_SECTION[] = "WhoIs";

struct WhoisLaunch
{
    char domain[WHOIS_DOMAIN_TEXT_LIMIT + 1] = {};
    bool autoRun = false;
    HWND window = nullptr;
};

WhoisLaunch launch;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Characters typed into the answer box go to the server while the answer arrives and are swallowed at
// every other time. Keys that are no typed character (caret movement, Delete) and the box's copy and
// select-all keep working; Tab, Enter and Esc are the window's, as in a box that does not want Enter.
class WhoisOutputFilter : public QObject
{
public:
    explicit WhoisOutputFilter(QWidget *box)
        : QObject(box)
        , m_box(box)
    { }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != m_box || event->type() != QEvent::KeyPress)
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        switch (key->key()) {
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
        case Qt::Key_Delete:
            return false;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape: {
            QKeyEvent windowKey(QEvent::KeyPress, key->key(), key->modifiers(), key->text());
            QCoreApplication::sendEvent(m_box->window(), &windowKey);
            return true;
        }
        default:
            break;
        }
        if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::SelectAll))
            return false;
        const QString text = key->text();
        if (text.isEmpty())
            return false;
        const QString character = text.left(text.front().isHighSurrogate() ? 2 : 1);
        return !ForwardWhoisKey(character.toUtf8().constData());
    }

private:
    QWidget *m_box;
};

HWND control(HWND dialog, int id)
{
    return GetDlgItem(dialog, id);
}

QComboBox *serverBox(HWND dialog)
{
    return qobject_cast<QComboBox *>(WindowWidget(control(dialog, IDC_WHOIS_SERVER)));
}

// What the template's control kinds leave to the window: right-aligned captions, a sunken status line
// and an answer box that scrolls sideways instead of wrapping.
void finishControls(HWND dialog)
{
    QWidget *window = WindowWidget(dialog);
    const QWidget *status = WindowWidget(control(dialog, IDC_WHOIS_STATUS));
    const QWidget *animation = WindowWidget(control(dialog, IDC_WHOIS_ANIMATION));
    for (QLabel *label : window->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (label == status || label == animation)
            continue;
        label->setAlignment(Qt::AlignRight | Qt::AlignTop);
    }
    if (auto *statusLine = qobject_cast<QLabel *>(WindowWidget(control(dialog, IDC_WHOIS_STATUS))))
        statusLine->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    if (auto *answer = qobject_cast<QPlainTextEdit *>(WindowWidget(control(dialog, IDC_WHOIS_ANSWER)))) {
        answer->setLineWrapMode(QPlainTextEdit::NoWrap);
        answer->installEventFilter(new WhoisOutputFilter(answer));
    }
}

void onInitDialog(HWND dialog)
{
    finishControls(dialog);
    if (QWidget *window = WindowWidget(dialog)) {
        window->move(16, 16);
        window->raise();
    }
    SetDlgItemText(dialog, IDC_WHOIS_DOMAIN, launch.domain);
    if (auto *domain = qobject_cast<QLineEdit *>(WindowWidget(control(dialog, IDC_WHOIS_DOMAIN))))
        domain->selectAll();
    LoadRecentList(serverBox(dialog), WHOIS_RECENT_SECTION, SETTINGS_FILE);
    SetFocus(control(dialog, IDC_WHOIS_DOMAIN));
    HWND animation = control(dialog, IDC_WHOIS_ANIMATION);
    OpenClip(animation, IDR_WHOIS_CLIP);
    PlayClip(animation, 1, 0, 1);
    SetTimer(dialog, WHOIS_POLL_TIMER_ID, WHOIS_POLL_MS);
    if (launch.autoRun)
        PostMessage(dialog, WM_COMMAND, WPARAM(IDOK), 0);
}

void onPoll(HWND dialog)
{
    // A query that ended before the first poll after its start leaves the polled text as it was
    // before it; the line still says how it ended.
    char shown[WHOIS_FIELD_LIMIT + 1];
    GetDlgItemText(dialog, IDC_WHOIS_STATUS, shown, sizeof shown);
    if (PollWhoisStatus() || std::strncmp(shown, GetWhoisStatus(), sizeof shown - 1) != 0)
        SetDlgItemText(dialog, IDC_WHOIS_STATUS, GetWhoisStatus());
    // Also without a change of text: a query that was back at "Ready" before the first poll after its
    // start would otherwise leave Whois disabled for good.
    if (IsWhoisIdle()) {
        StopClip(control(dialog, IDC_WHOIS_ANIMATION));
        EnableWindow(control(dialog, IDC_WHOIS_STOP), FALSE);
        EnableWindow(control(dialog, IDOK), TRUE);
    }
}

void onWhoisButton(HWND dialog)
{
    EnableWindow(control(dialog, IDOK), FALSE);
    EnableWindow(control(dialog, IDC_WHOIS_STOP), TRUE);
    char domain[WHOIS_FIELD_LIMIT + 1];
    char server[WHOIS_FIELD_LIMIT + 1];
    GetDlgItemText(dialog, IDC_WHOIS_DOMAIN, domain, sizeof domain);
    GetDlgItemText(dialog, IDC_WHOIS_SERVER, server, sizeof server);
    AddRecentEntry(serverBox(dialog), server);
    SaveRecentList(serverBox(dialog), WHOIS_RECENT_SECTION, server, SETTINGS_FILE);
    SetDlgItemText(dialog, IDC_WHOIS_ANSWER, "");
    PlayClip(control(dialog, IDC_WHOIS_ANIMATION), CLIP_PLAY_FOREVER, 0, CLIP_LAST_FRAME);
    StartWhoisQuery(domain, server, dialog, IDC_WHOIS_ANSWER);
}

// The query carries on; its answer is dropped once the window is gone.
void onExit(HWND dialog)
{
    HWND animation = control(dialog, IDC_WHOIS_ANIMATION);
    StopClip(animation);
    OpenClip(animation, 0);
    KillTimer(dialog, WHOIS_POLL_TIMER_ID);
    PostMessage(dialog, WM_CLOSE, 0, 0);
}

void onCommand(HWND dialog, int command)
{
    switch (command) {
    case IDOK:
        onWhoisButton(dialog);
        break;
    case IDC_WHOIS_STOP:
        StopWhoisQuery();
        break;
    case IDCANCEL:
        onExit(dialog);
        break;
    default:
        break;
    }
}

} // namespace

LRESULT WhoisDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        onInitDialog(dialog);
        return FALSE;
    case WM_TIMER:
        if (wParam == WHOIS_POLL_TIMER_ID)
            onPoll(dialog);
        return TRUE;
    case WM_COMMAND:
        onCommand(dialog, LOWORD(wParam));
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(dialog);
        if (launch.window == dialog)
            launch.window = nullptr;
        return TRUE;
    default:
        return FALSE;
    }
}

void OnHopWhoisCommand(HWND owner)
{
    ReduceToDomain();
    ShowWhoisDialog(owner);
}

void ShowWhoisDialog(HWND owner)
{
    if (WhoisDialogWindow())
        return;
    HWND dialog = CreateDialogParam(DialogResource(IDD_WHOIS), owner, WhoisDialog, 0);
    launch.autoRun = false;
    launch.window = dialog;
}

void ReduceToDomain()
{
    char *text = launch.domain;
    const size_t length = std::strlen(text);
    // dots[0] is the last dot, dots[1] the one before it, dots[2] the one before that.
    const char *dots[3] = {};
    int found = 0;
    for (size_t i = length; i-- > 0 && found < 3;)
        if (text[i] == '.')
            dots[found++] = text + i;

    const char *kept = text;
    const bool twoCharacterLabel = found > 0 && text + length - dots[0] - 1 == 2;
    if (twoCharacterLabel) {
        if (found == 3)
            kept = dots[2] + 1;
    } else if (found >= 2) {
        kept = dots[1] + 1;
    }
    std::memmove(text, kept, std::strlen(kept) + 1);
    if (isDigit(text[0])) {
        text[0] = '\0';
        launch.autoRun = false;
    }
}

const char *WhoisDomain()
{
    return launch.domain;
}

void SetWhoisDomain(const char *text)
{
    CopyText(launch.domain, text, WHOIS_DOMAIN_TEXT_LIMIT);
}

bool WhoisAutoRun()
{
    return launch.autoRun;
}

void SetWhoisAutoRun(bool autoRun)
{
    launch.autoRun = autoRun;
}

HWND WhoisDialogWindow()
{
    if (launch.window && !IsWindow(launch.window))
        launch.window = nullptr;
    return launch.window;
}
