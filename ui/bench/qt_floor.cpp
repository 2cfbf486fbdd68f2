// The floor of the desktop program's start: a trivial Qt Widgets window of the same size
// with one line of text, which quits as soon as it has been painted, as
// zelmor-tptool --quit-after-first-paint does. Nothing built on Qt Widgets can show a
// painted window sooner.
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>

namespace {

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

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setCentralWidget(new QLabel("Touch Panel Tool"));
    window.resize(600, 620);  // the main window's size
    window.show();
    window.installEventFilter(new FirstPaintQuit(&window));
    return app.exec();
}
