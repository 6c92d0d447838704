/*
 * Shows short picture clips in a label control, addressed by window handle. Opening a clip renders
 * its frames into pixmaps and hangs a player object on the label as its child; the player's timer
 * then steps through a range of frames. The play, stop and state calls keep no table of open
 * clips: they find the player through the label each time, so a clip must be opened before it can
 * play. Frame count and period come from the clip table alone and need no control.
 */
#include "whoisanimation.h"

#include "platform/gui/widgetwindow.h"
#include "platform/window.h"

#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QTimer>

#include <vector>

// Q_INIT_RESOURCE must be used outside any namespace; calling it keeps the frames in the link, which a
// static library would otherwise drop as unreferenced.
static void initClipResources()
{
    Q_INIT_RESOURCE(animation);
}

namespace {

struct ClipResource
{
    int id;
    const char *folder; // frame n is <folder>/<n>.svg
    int frameCount;
    int framePeriodMs;
    int width;
    int height;
};

const ClipResource clips[] = {
    { IDR_WHOIS_CLIP, ":/animation/137", 6, 202, 48, 48 },
};

const ClipResource *findClip(int id)
{
    for (const ClipResource &clip : clips)
        if (clip.id == id)
            return &clip;
    return nullptr;
}

// Lives on the control while a clip is open and goes with it.
class ClipPlayer : public QObject
{
public:
    ClipPlayer(QLabel *label, const ClipResource &clip, std::vector<QPixmap> frames)
        : QObject(label)
        , m_label(label)
        , m_frames(std::move(frames))
    {
        // The lookups find the player by this name. The class has no meta-object of its own, so
        // the name is what tells it from other children of the label.
        setObjectName(QStringLiteral("clipPlayer"));
        m_timer.setInterval(clip.framePeriodMs);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { advance(); });
        // Needs at least one frame, so a clip table entry must not have a count of 0.
        show(0);
    }

    int frameCount() const { return int(m_frames.size()); }
    int frame() const { return m_frame; }
    bool playing() const { return m_timer.isActive(); }

    void play(int repeat, int from, int to)
    {
        m_from = from;
        m_to = to;
        m_passesLeft = repeat;
        show(from);
        // Starting a running timer restarts its interval, so the first frame of a new play gets
        // its full period.
        m_timer.start();
    }

    void stop() { m_timer.stop(); }

private:
    void show(int frame)
    {
        m_frame = frame;
        m_label->setPixmap(m_frames[size_t(frame)]);
    }

    void advance()
    {
        if (m_frame < m_to) {
            show(m_frame + 1);
            return;
        }
        // A pass is counted when its last frame has had its time. With repeat 1 and frames 0 to 1,
        // the first tick shows 1 and the second stops at 0. The endless value is tested first and
        // so is never decremented.
        if (m_passesLeft != CLIP_PLAY_FOREVER && --m_passesLeft <= 0) {
            m_timer.stop();
            show(m_from);
            return;
        }
        show(m_from);
    }

    QLabel *m_label;
    std::vector<QPixmap> m_frames;
    QTimer m_timer;
    int m_frame = 0;
    int m_from = 0;
    int m_to = 0;
    int m_passesLeft = 0;
};

QLabel *pictureOf(HWND control)
{
    return qobject_cast<QLabel *>(WindowWidget(control));
}

ClipPlayer *playerOf(HWND control)
{
    QLabel *label = pictureOf(control);
    return label ? label->findChild<ClipPlayer *>(QStringLiteral("clipPlayer"), Qt::FindDirectChildrenOnly) : nullptr;
}

void closeClip(QLabel *label)
{
    delete label->findChild<ClipPlayer *>(QStringLiteral("clipPlayer"), Qt::FindDirectChildrenOnly);
    label->clear();
}

} // namespace

bool OpenClip(HWND control, int clip)
{
    QLabel *label = pictureOf(control);
    if (!label)
        return false;
    // Closed before the new clip is looked up, so a failed open leaves the control empty.
    closeClip(label);
    if (clip == 0)
        return true;
    const ClipResource *resource = findClip(clip);
    if (!resource)
        return false;
    initClipResources();
    std::vector<QPixmap> frames;
    for (int n = 0; n < resource->frameCount; ++n) {
        const QIcon picture(QStringLiteral("%1/%2.svg").arg(QLatin1String(resource->folder)).arg(n));
        frames.push_back(picture.pixmap(QSize(resource->width, resource->height)));
        if (frames.back().isNull())
            return false;
    }
    new ClipPlayer(label, *resource, std::move(frames));
    return true;
}

bool PlayClip(HWND control, int repeat, int from, int to)
{
    ClipPlayer *player = playerOf(control);
    if (!player)
        return false;
    const int last = player->frameCount() - 1;
    // With six frames, a to of 9 becomes 5; a from of 7 is then refused below, and a play already
    // running goes on.
    if (to == CLIP_LAST_FRAME || to > last)
        to = last;
    if (from < 0 || from > to || repeat == 0 || repeat < CLIP_PLAY_FOREVER)
        return false;
    player->play(repeat, from, to);
    return true;
}

void StopClip(HWND control)
{
    if (ClipPlayer *player = playerOf(control))
        player->stop();
}

int ClipFrame(HWND control)
{
    ClipPlayer *player = playerOf(control);
    return player ? player->frame() : -1;
}

bool IsClipPlaying(HWND control)
{
    ClipPlayer *player = playerOf(control);
    return player && player->playing();
}

int ClipFrameCount(int clip)
{
    const ClipResource *resource = findClip(clip);
    return resource ? resource->frameCount : 0;
}

int ClipFramePeriod(int clip)
{
    const ClipResource *resource = findClip(clip);
    return resource ? resource->framePeriodMs : 0;
}
