#include "paintpace.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace {

// A window paints when it takes an update request. Requests that come sooner than the interval after
// the last paint are held back, and one request is posted again once the interval is over; the
// regions to paint keep gathering meanwhile.
class PaintPacer : public QObject
{
public:
    PaintPacer(QWidget *window, int intervalMs)
        : QObject(window)
        , m_window(window)
        , m_intervalMs(intervalMs)
    {
        m_resume.setSingleShot(true);
        connect(&m_resume, &QTimer::timeout, this, [this] {
            m_released = true;
            QCoreApplication::postEvent(m_window, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
        });
        window->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != m_window || event->type() != QEvent::UpdateRequest)
            return false;
        if (m_released || !m_lastPaint.isValid() || m_lastPaint.elapsed() >= m_intervalMs) {
            m_released = false;
            m_lastPaint.start();
            return false;
        }
        if (!m_resume.isActive())
            m_resume.start(int(m_intervalMs - m_lastPaint.elapsed()));
        return true;
    }

private:
    QWidget *m_window;
    int m_intervalMs;
    QElapsedTimer m_lastPaint;
    QTimer m_resume;
    bool m_released = false;
};

} // namespace

void PacePainting(QWidget *window, int intervalMs)
{
    if (window)
        new PaintPacer(window, intervalMs);
}
