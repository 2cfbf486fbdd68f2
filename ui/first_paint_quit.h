// Quits the application once a window's first paint has been done: a paint of the
// top-level window comes first in a repaint, and the rest of it (its children, the
// flush to the screen) runs before the queued quit. For measuring the start-up, in the
// program and in the bench's plain Qt window alike.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

namespace zelmor::ui {

class FirstPaintQuit final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool m_seen = false;
};

}  // namespace zelmor::ui
