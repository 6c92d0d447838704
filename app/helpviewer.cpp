#include "helpviewer.h"

#include "platform/gui/widgetwindow.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QTextBrowser>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

// The pictures, the icon and the help are linked into the program from a static library, where an
// object that nothing refers to is left out, and with it the registration of the resources. Referring to
// the registration from here, where the Help command's code lives, keeps it in. Q_INIT_RESOURCE has to
// stand outside any namespace.
static int registerProgramResources()
{
    Q_INIT_RESOURCE(resources);
    return 1;
}
[[maybe_unused]] static const int programResourcesRegistered = registerProgramResources();

namespace {

constexpr QSize HELP_WINDOW_SIZE(660, 560);

class HelpBrowser : public QTextBrowser
{
public:
    using QTextBrowser::QTextBrowser;

    QVariant loadResource(int type, const QUrl &name) override
    {
        QVariant resource = QTextBrowser::loadResource(type, name);
        if (resource.isValid() || type != QTextDocument::HtmlResource)
            return resource;
        return missingPage(name);
    }

private:
    static QString missingPage(const QUrl &name)
    {
        return QStringLiteral("<html><head><title>Page not found</title></head><body>"
                              "<h1>Page not found</h1>"
                              "<p>The help page <b>%1</b> is not part of this copy of Hopwarden.</p>"
                              "<p><a href=\"%2\">Back to the contents</a></p></body></html>")
            .arg(name.toString(QUrl::RemoveScheme).toHtmlEscaped(), QString::fromLatin1(HELP_CONTENTS_URL));
    }
};

class HelpWindow : public QWidget
{
public:
    explicit HelpWindow(QWidget *owner)
        : QWidget(owner, Qt::Window)
    {
        setObjectName(QStringLiteral("helpWindow"));
        setWindowTitle(QString::fromLatin1(HELP_WINDOW_TITLE));
        setAttribute(Qt::WA_DeleteOnClose);
        resize(HELP_WINDOW_SIZE);

        m_back = navigationButton(QStringLiteral("helpBack"), QStringLiteral("Back"), QStyle::SP_ArrowBack);
        m_forward = navigationButton(QStringLiteral("helpForward"), QStringLiteral("Forward"), QStyle::SP_ArrowForward);
        m_home = navigationButton(QStringLiteral("helpHome"), QStringLiteral("Home"), QStyle::SP_DirHomeIcon);
        auto *buttons = new QHBoxLayout;
        buttons->addWidget(m_back);
        buttons->addWidget(m_forward);
        buttons->addWidget(m_home);
        buttons->addStretch();

        m_browser = new HelpBrowser(this);
        m_browser->setObjectName(QStringLiteral("helpBrowser"));
        // The help has no pages outside the program; anything else is reported as a missing page rather
        // than handed to a web browser.
        m_browser->setOpenExternalLinks(false);
        m_back->setEnabled(false);
        m_forward->setEnabled(false);
        connect(m_browser, &QTextBrowser::backwardAvailable, m_back, &QWidget::setEnabled);
        connect(m_browser, &QTextBrowser::forwardAvailable, m_forward, &QWidget::setEnabled);
        connect(m_back, &QToolButton::clicked, m_browser, &QTextBrowser::backward);
        connect(m_forward, &QToolButton::clicked, m_browser, &QTextBrowser::forward);
        connect(m_home, &QToolButton::clicked, this, &HelpWindow::showContents);

        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(4, 4, 4, 4);
        layout->addLayout(buttons);
        layout->addWidget(m_browser);

        m_browser->setSource(contentsUrl());
    }

    void showContents()
    {
        if (m_browser->source() != contentsUrl())
            m_browser->setSource(contentsUrl());
    }

private:
    static QUrl contentsUrl() { return QUrl(QString::fromLatin1(HELP_CONTENTS_URL)); }

    QToolButton *navigationButton(const QString &name, const QString &text, QStyle::StandardPixmap picture)
    {
        auto *button = new QToolButton(this);
        button->setObjectName(name);
        button->setText(text);
        button->setIcon(style()->standardIcon(picture));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setAutoRaise(true);
        return button;
    }

    QTextBrowser *m_browser = nullptr;
    QToolButton *m_back = nullptr;
    QToolButton *m_forward = nullptr;
    QToolButton *m_home = nullptr;
};

// The one help window; it clears itself when the window is closed or goes with its owner.
QPointer<HelpWindow> helpWindow;

// The help window, frame included, over the middle of its owner and whole on the free area (panels left out)
// of the owner's screen: made smaller where that area is, then moved inside it. The window manager frames the
// window only once it is shown; the owner's frame stands in for the one it will get.
void placeOverOwner(QWidget *help, const QWidget *owner)
{
    const QScreen *screen = owner && owner->screen() ? owner->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    QMargins frame;
    if (owner) {
        const QRect outer = owner->frameGeometry();
        const QRect inner = owner->geometry();
        frame = QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
            outer.bottom() - inner.bottom());
    }
    const QSize size = help->size().boundedTo(area.size().shrunkBy(frame));
    help->resize(size);
    QRect outer(QPoint(0, 0), size.grownBy(frame));
    outer.moveCenter(owner ? owner->frameGeometry().center() : area.center());
    outer.moveLeft(std::clamp(outer.left(), area.left(), area.left() + area.width() - outer.width()));
    outer.moveTop(std::clamp(outer.top(), area.top(), area.top() + area.height() - outer.height()));
    // A window's position is that of its frame.
    help->move(outer.topLeft());
}

} // namespace

void ShowHelpContents(HWND owner)
{
    if (helpWindow) {
        helpWindow->showContents();
    } else {
        helpWindow = new HelpWindow(WindowWidget(owner));
        placeOverOwner(helpWindow, WindowWidget(owner));
    }
    helpWindow->show();
    helpWindow->raise();
    helpWindow->activateWindow();
}
