#include "msgbox.h"

#include "window.h"

#include <QMessageBox>
#include <QPushButton>

namespace {

MessageBoxPresenter &presenter()
{
    static MessageBoxPresenter current;
    return current;
}

struct ButtonSet {
    UINT type;
    QMessageBox::StandardButton buttons[3];
};

// The buttons of each box type, in the order the default-button flags count them.
const ButtonSet buttonSets[] = {
    {MB_OK, {QMessageBox::Ok, QMessageBox::NoButton, QMessageBox::NoButton}},
    {MB_OKCANCEL, {QMessageBox::Ok, QMessageBox::Cancel, QMessageBox::NoButton}},
    {MB_ABORTRETRYIGNORE, {QMessageBox::Abort, QMessageBox::Retry, QMessageBox::Ignore}},
    {MB_YESNOCANCEL, {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel}},
    {MB_YESNO, {QMessageBox::Yes, QMessageBox::No, QMessageBox::NoButton}},
    {MB_RETRYCANCEL, {QMessageBox::Retry, QMessageBox::Cancel, QMessageBox::NoButton}},
};

int answerFor(QMessageBox::StandardButton button)
{
    switch (button) {
    case QMessageBox::Ok:
        return IDOK;
    case QMessageBox::Cancel:
        return IDCANCEL;
    case QMessageBox::Abort:
        return IDABORT;
    case QMessageBox::Retry:
        return IDRETRY;
    case QMessageBox::Ignore:
        return IDIGNORE;
    case QMessageBox::Yes:
        return IDYES;
    case QMessageBox::No:
        return IDNO;
    default:
        return IDCANCEL;
    }
}

QMessageBox::Icon iconFor(UINT type)
{
    switch (type & MB_ICONMASK) {
    case MB_ICONERROR:
        return QMessageBox::Critical;
    case MB_ICONQUESTION:
        return QMessageBox::Question;
    case MB_ICONWARNING:
        return QMessageBox::Warning;
    case MB_ICONINFORMATION:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

int showOnScreen(HWND owner, const char *text, const char *caption, UINT type)
{
    QMessageBox box(iconFor(type), QString::fromUtf8(caption ? caption : ""), QString::fromUtf8(text ? text : ""),
                    QMessageBox::NoButton, WindowWidget(owner));
    const ButtonSet *set = &buttonSets[0];
    for (const ButtonSet &candidate : buttonSets)
        if (candidate.type == (type & MB_TYPEMASK))
            set = &candidate;
    const unsigned defaultIndex = (type & MB_DEFMASK) >> 8;
    for (unsigned i = 0; i < 3 && set->buttons[i] != QMessageBox::NoButton; ++i) {
        QPushButton *button = box.addButton(set->buttons[i]);
        if (i == defaultIndex)
            box.setDefaultButton(button);
    }
    if (type & (MB_TOPMOST | MB_SYSTEMMODAL))
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
    auto *clicked = box.clickedButton();
    return clicked ? answerFor(box.standardButton(clicked)) : IDCANCEL;
}

} // namespace

int MessageBox(HWND owner, const char *text, const char *caption, UINT type)
{
    if (presenter())
        return presenter()(owner, text, caption, type);
    return showOnScreen(owner, text, caption, type);
}

void SetMessageBoxPresenter(MessageBoxPresenter replacement) { presenter() = std::move(replacement); }
