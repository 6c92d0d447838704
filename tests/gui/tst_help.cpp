// The help window, the help pages and the compiled-in pictures.
#include "app/helpviewer.h"
#include "platform/window.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QSvgRenderer>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QToolButton>
#include <QUrl>

#include <memory>

namespace {

// Drives the help viewer as a user would, checks the links between the compiled-in pages, and
// draws the toolbar pictures and the program icon to count their colours. The viewer tests start
// from ShowHelpContents and then look the window, its browser and its buttons up by object name
// under the owner that init() made, so those lookups find nothing until help has been opened. The
// page and picture tests read the resources directly and need no viewer.
const QColor PICTURE_BACKGROUND(192, 192, 192);
const QSize PICTURE_SIZE(24, 22);

// A file that cannot be opened gives the same empty text as an empty one, so a caller that cares
// must check for it.
QString resourceText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Read from the resource folder itself, so a page added there is tested without being named here.
QStringList helpPages()
{
    QStringList pages = QDir(QStringLiteral(":/help")).entryList({ QStringLiteral("*.html") }, QDir::Files);
    pages.sort();
    return pages;
}

// The href and src targets of a page, as written.
QStringList linkTargets(const QString &html)
{
    // Takes double-quoted values only; an href in single quotes or none is not seen.
    static const QRegularExpression attribute(
        QStringLiteral("(?:href|src)\\s*=\\s*\"([^\"]*)\""), QRegularExpression::CaseInsensitiveOption);
    QStringList targets;
    for (const QRegularExpressionMatch &match : attribute.globalMatch(html))
        targets << match.captured(1);
    return targets;
}

bool hasAnchor(const QString &html, const QString &name)
{
    // The name is escaped because it becomes part of a pattern, and the quotes on both sides make
    // it match whole: "ping" is not found in id="pinging".
    const QString quoted = QLatin1Char('"') + QRegularExpression::escape(name) + QLatin1Char('"');
    return QRegularExpression(QStringLiteral("(?:name|id)\\s*=\\s*") + quoted).match(html).hasMatch();
}

int countPixels(const QImage &image, bool (*matches)(QRgb))
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += matches(image.pixel(x, y)) ? 1 : 0;
    return count;
}

// Strict enough to leave out blended edges: (0, 0, 128) counts, but its half-and-half mix with the
// grey background, (96, 96, 160), does not.
bool isNavy(QRgb pixel)
{
    return qRed(pixel) < 48 && qGreen(pixel) < 48 && qBlue(pixel) > 96;
}
bool isRed(QRgb pixel)
{
    return qRed(pixel) > 200 && qGreen(pixel) < 64 && qBlue(pixel) < 64;
}
// The limits on red and blue keep the background out, whose green of 192 would pass by itself.
bool isGreen(QRgb pixel)
{
    return qGreen(pixel) > 120 && qRed(pixel) < 96 && qBlue(pixel) < 96;
}

QImage onBackground(const QPixmap &picture)
{
    // The format has no transparency and a new QImage is uninitialised, so the fill decides what
    // shows through the clear parts of the picture. That grey passes none of the three colour
    // tests; its red of 192 stays below the 200 isRed asks for.
    QImage image(picture.size(), QImage::Format_RGB32);
    image.fill(PICTURE_BACKGROUND);
    QPainter painter(&image);
    painter.drawPixmap(0, 0, picture);
    return image;
}

// Beside the other tests' pictures in the build tree (the current folder when run by hand).
QString screenshotPath(const QString &name)
{
    const QString folder = qEnvironmentVariable("HOPWARDEN_ARTIFACTS", QDir::currentPath());
    // Saving an image creates no folders, so the folder is made first.
    QDir().mkpath(folder);
    return QDir(folder).filePath(name);
}

} // namespace

// Every test function and data row gets a new owner widget. The help window is the owner's child,
// so deleting the owner in cleanup() takes the viewer and its page history along, and the next
// test starts without them.
class TestHelp : public QObject
{
    Q_OBJECT

    std::unique_ptr<QWidget> m_owner;
    // Stands for m_owner in calls to ShowHelpContents; cleared in cleanup() so that no stale
    // handle outlives the widget.
    HWND m_ownerWindow = nullptr;

    QWidget *helpWindow() const
    {
        // Null when no help is open and also after a test has dropped the owner itself.
        return m_owner ? m_owner->findChild<QWidget *>(QStringLiteral("helpWindow"), Qt::FindDirectChildrenOnly)
                       : nullptr;
    }
    QTextBrowser *browser() const
    {
        QWidget *window = helpWindow();
        return window ? window->findChild<QTextBrowser *>(QStringLiteral("helpBrowser")) : nullptr;
    }
    QToolButton *button(const char *name) const
    {
        QWidget *window = helpWindow();
        return window ? window->findChild<QToolButton *>(QString::fromLatin1(name)) : nullptr;
    }

    // Clicks the link to `target` where the viewer shows it, as a user would.
    static bool clickLink(QTextBrowser *view, const QString &target)
    {
        for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
            for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
                const QTextCharFormat format = fragment.fragment().charFormat();
                // The target is compared as the page writes it, not resolved: "setup.html" does
                // not find a link written "qrc:/help/setup.html".
                if (!format.isAnchor() || format.anchorHref() != target)
                    continue;
                QTextCursor cursor(view->document());
                // One character into the link, because a click at its very start could land on the
                // text before it.
                cursor.setPosition(fragment.fragment().position() + 1);
                // In viewport coordinates, as the click needs them. Nothing is scrolled here, so
                // the link must already be in the visible part of the page.
                const QRect caret = view->cursorRect(cursor);
                QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, caret.center());
                // Says that the click was sent, not that the page changed; callers check the
                // source afterwards.
                return true;
            }
        }
        return false;
    }

private slots:
    void init()
    {
        m_owner = std::make_unique<QWidget>();
        m_owner->setWindowTitle(QStringLiteral("owner"));
        m_owner->resize(300, 200);
        m_owner->show();
        m_ownerWindow = CreateWindowFor(m_owner.get(), DefWindowProc);
        QVERIFY(m_ownerWindow);
    }
    void cleanup()
    {
        m_owner.reset();
        m_ownerWindow = nullptr;
    }

    void opensAtContentsAsAWindowOfTheOwner()
    {
        ShowHelpContents(m_ownerWindow);
        QWidget *window = helpWindow();
        QVERIFY(window);
        // A child of the owner, yet a window of its own, and not modal, so the owner stays usable
        // while help is open.
        QVERIFY(window->isWindow());
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowModality(), Qt::NonModal);
        QCOMPARE(window->windowTitle(), QStringLiteral("Hopwarden Help"));
        QVERIFY(browser());
        QCOMPARE(browser()->source(), QUrl(QStringLiteral("qrc:/help/index.html")));
        QCOMPARE(browser()->documentTitle(), QStringLiteral("Hopwarden Help: Contents"));
        // The first page must leave no history behind it, so there is nowhere to go in either
        // direction.
        QVERIFY(!button("helpBack")->isEnabled());
        QVERIFY(!button("helpForward")->isEnabled());

        QVERIFY(QTest::qWaitForWindowExposed(window));
        const QImage shot = window->grab().toImage();
        QVERIFY(!shot.isNull());
        QVERIFY(shot.save(screenshotPath(QStringLiteral("hopwarden-help-viewer.png"))));
    }

    void linksBackForwardAndHome()
    {
        ShowHelpContents(m_ownerWindow);
        QTextBrowser *view = browser();
        QVERIFY(view);
        QVERIFY(QTest::qWaitForWindowExposed(helpWindow()));

        QVERIFY(clickLink(view, QStringLiteral("setup.html")));
        // A link click is given time to load its page, while the toolbar clicks below must have
        // changed it by the time mouseClick returns.
        QTRY_COMPARE(view->source(), QUrl(QStringLiteral("qrc:/help/setup.html")));
        QCOMPARE(view->documentTitle(), QStringLiteral("Setup options"));
        QVERIFY(button("helpBack")->isEnabled());

        // Searched for on the page now shown, so the setup page itself must link to tracing.html.
        // The history is then index, setup, tracing, which the Back and Forward steps below walk
        // through.
        QVERIFY(clickLink(view, QStringLiteral("tracing.html")));
        QTRY_COMPARE(view->source(), QUrl(QStringLiteral("qrc:/help/tracing.html")));

        QTest::mouseClick(button("helpBack"), Qt::LeftButton);
        QCOMPARE(view->source(), QUrl(QStringLiteral("qrc:/help/setup.html")));
        QVERIFY(button("helpForward")->isEnabled());
        QTest::mouseClick(button("helpForward"), Qt::LeftButton);
        QCOMPARE(view->source(), QUrl(QStringLiteral("qrc:/help/tracing.html")));
        QVERIFY(!button("helpForward")->isEnabled());

        QTest::mouseClick(button("helpHome"), Qt::LeftButton);
        QCOMPARE(view->source(), QUrl(QStringLiteral("qrc:/help/index.html")));
    }

    void anotherRequestRaisesTheSameWindowAtContents()
    {
        ShowHelpContents(m_ownerWindow);
        // Becomes null if the window is deleted, so a viewer that was replaced rather than reused
        // fails the comparison below.
        QPointer<QWidget> first = helpWindow();
        browser()->setSource(QUrl(QStringLiteral("qrc:/help/whois.html")));
        // Hidden so that the second request has to show it again.
        first->hide();

        ShowHelpContents(m_ownerWindow);
        QCOMPARE(helpWindow(), first.data());
        QCOMPARE(m_owner->findChildren<QTextBrowser *>().size(), 1);
        QVERIFY(first->isVisible());
        QCOMPARE(browser()->source(), QUrl(QStringLiteral("qrc:/help/index.html")));
        // Going to the contents again must add to the history, not clear it: Back still leads to
        // the page shown before.
        QTest::mouseClick(button("helpBack"), Qt::LeftButton);
        QCOMPARE(browser()->source(), QUrl(QStringLiteral("qrc:/help/whois.html")));
    }

    void missingPageIsReportedInTheViewer()
    {
        ShowHelpContents(m_ownerWindow);
        QTextBrowser *view = browser();
        view->setSource(QUrl(QStringLiteral("qrc:/help/no-such-page.html")));
        QCOMPARE(view->documentTitle(), QStringLiteral("Page not found"));
        QVERIFY2(
            view->toPlainText().contains(QStringLiteral("/help/no-such-page.html")), qPrintable(view->toPlainText()));
        QVERIFY(helpWindow()->isVisible());

        // The link on the error page is written as a full qrc address, unlike the relative ones on
        // the help pages.
        QVERIFY(clickLink(view, QStringLiteral("qrc:/help/index.html")));
        QTRY_COMPARE(view->source(), QUrl(QStringLiteral("qrc:/help/index.html")));
    }

    void closingOrLosingTheOwnerEndsTheWindow()
    {
        ShowHelpContents(m_ownerWindow);
        QPointer<QWidget> window = helpWindow();
        QVERIFY(window);
        window->close();
        // Deletion after a close may wait for the event loop, hence the retry; deleting the owner
        // below destroys its child at once, so there a plain check is enough.
        QTRY_VERIFY(window.isNull());

        ShowHelpContents(m_ownerWindow);
        window = helpWindow();
        QVERIFY(window);
        QCOMPARE(browser()->source(), QUrl(QStringLiteral("qrc:/help/index.html")));
        m_owner.reset();
        QVERIFY(window.isNull());
    }

    void opensWithoutAnOwner()
    {
        ShowHelpContents(nullptr);
        QPointer<QWidget> window;
        // Without an owner, helpWindow() cannot find the viewer, so it is sought among the
        // top-level widgets that have no parent.
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (widget->objectName() == QStringLiteral("helpWindow") && !widget->parentWidget())
                window = widget;
        QVERIFY(window);
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowTitle(), QStringLiteral("Hopwarden Help"));
        // Closed here because cleanup() deletes only what belongs to the owner.
        window->close();
        QTRY_VERIFY(window.isNull());
    }

    void pageLinksResolve_data()
    {
        QTest::addColumn<QString>("page");
        const QStringList pages = helpPages();
        // Without this, an empty resource folder would give no rows and nothing would be checked.
        QVERIFY(pages.contains(QStringLiteral("index.html")));
        for (const QString &page : pages)
            QTest::newRow(qPrintable(page)) << page;
    }
    void pageLinksResolve()
    {
        QFETCH(QString, page);
        const QString html = resourceText(QStringLiteral(":/help/") + page);
        // An empty page has no links and would otherwise pass the loop below.
        QVERIFY(!html.isEmpty());
        QVERIFY2(html.contains(QStringLiteral("<title>")), "every page has a title");
        const QUrl base(QStringLiteral("qrc:/help/") + page);
        for (const QString &target : linkTargets(html)) {
            // On index.html, "setup.html" becomes qrc:/help/setup.html, which is the file
            // :/help/setup.html. A target of just "#name" resolves to the page itself, so its
            // anchor is looked for there.
            const QUrl url = base.resolved(QUrl(target));
            QVERIFY2(url.scheme() == QStringLiteral("qrc"), qPrintable(target + " leaves the help"));
            const QString path = QLatin1Char(':') + url.path();
            QVERIFY2(QFile::exists(path), qPrintable(target + " is missing"));
            if (url.hasFragment())
                QVERIFY2(hasAnchor(resourceText(path), url.fragment()), qPrintable(target + " has no anchor"));
        }
    }

    void everyPageIsReachableFromTheContents()
    {
        // A page is marked as seen when it is queued, not when it is read, so pages that link to
        // each other are queued once and the walk ends.
        QSet<QString> seen { QStringLiteral("index.html") };
        QStringList queue { QStringLiteral("index.html") };
        while (!queue.isEmpty()) {
            const QString page = queue.takeFirst();
            const QUrl base(QStringLiteral("qrc:/help/") + page);
            for (const QString &target : linkTargets(resourceText(QStringLiteral(":/help/") + page))) {
                // The file name leaves out the fragment, so links to several anchors of one page
                // count as that page.
                const QString linked = base.resolved(QUrl(target)).fileName();
                if (linked.endsWith(QStringLiteral(".html")) && !seen.contains(linked)) {
                    seen.insert(linked);
                    queue << linked;
                }
            }
        }
        for (const QString &page : helpPages())
            QVERIFY2(seen.contains(page), qPrintable(page + " cannot be reached from the contents"));
    }

    void toolbarPictures_data()
    {
        QTest::addColumn<int>("picture");
        QTest::addColumn<bool>("hasRed");
        QTest::newRow("0 Start") << 0 << false;
        QTest::newRow("1 Stop") << 1 << true;
        QTest::newRow("2 Copy") << 2 << false;
        QTest::newRow("3 WhoIs") << 3 << false;
        QTest::newRow("4 Setup") << 4 << false;
        QTest::newRow("5 Help") << 5 << false;
        QTest::newRow("6 Exit") << 6 << false;
    }
    void toolbarPictures()
    {
        QFETCH(int, picture);
        QFETCH(bool, hasRed);
        const QString path = QStringLiteral(":/toolbar/%1.svg").arg(picture);
        QSvgRenderer renderer(path);
        QVERIFY(renderer.isValid());
        // Checked on the file itself, since an icon scales its drawing to the size asked for and
        // would hide a wrong one.
        QCOMPARE(renderer.defaultSize(), PICTURE_SIZE);
        QCOMPARE(renderer.viewBoxF(), QRectF(QPointF(0, 0), PICTURE_SIZE));

        const QIcon icon(path);
        QVERIFY(!icon.isNull());
        const QPixmap pixmap = icon.pixmap(PICTURE_SIZE);
        QCOMPARE(pixmap.size(), PICTURE_SIZE);
        const QImage image = pixmap.toImage();
        // No background is painted under this one, so the grey corner must come from the picture.
        QCOMPARE(QColor(image.pixel(0, 0)), PICTURE_BACKGROUND);
        QVERIFY2(countPixels(image, isNavy) >= 20, "the picture is drawn in navy");
        // Works both ways: Stop needs more than 20 red pixels, and the other pictures may have no
        // more than 20.
        QCOMPARE(countPixels(image, isRed) > 20, hasRed);
    }

    void programIcon_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("16") << 16;
        QTest::newRow("32") << 32;
        QTest::newRow("256") << 256;
    }
    void programIcon()
    {
        QFETCH(int, size);
        const QString path = QStringLiteral(":/icon/hopwarden.svg");
        QVERIFY(QSvgRenderer(path).isValid());
        const QPixmap pixmap = QIcon(path).pixmap(QSize(size, size));
        QCOMPARE(pixmap.size(), QSize(size, size));
        const QImage image = onBackground(pixmap);
        // The limits grow with the icon: at 16 the area is 256, so more than 64 navy and more than
        // 8 green pixels are needed; at 256 it is more than 16384 and 2048.
        const int area = size * size;
        QVERIFY2(countPixels(image, isNavy) > area / 4, "navy ground");
        QVERIFY2(countPixels(image, isGreen) > area / 32, "green route");
        QVERIFY(image.save(screenshotPath(QStringLiteral("hopwarden-icon-%1.png").arg(size))));
    }
};

QTEST_MAIN(TestHelp)
#include "tst_help.moc"
