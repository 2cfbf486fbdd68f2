// The floor of the desktop program's start: a trivial Qt Widgets window of the same size
// with one line of text, which quits as soon as it has been painted, as
// zelmor-tptool --quit-after-first-paint does. Nothing built on Qt Widgets can show a
// painted window sooner.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

#include "ui/first_paint_quit.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setCentralWidget(new QLabel("Touch Panel Tool"));
    window.resize(600, 620);  // the main window's size
    window.show();
    window.installEventFilter(new zelmor::ui::FirstPaintQuit(&window));
    return app.exec();
}
