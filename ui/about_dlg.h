// The About box: the application icon, the program's name, two notice lines and OK.
#pragma once

#include <QDialog>

namespace zelmor::ui {

class CAboutDlg final : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent);

    // Runs the box modally; returns when the user closes it.
    static void Run(QWidget* owner);
};

}  // namespace zelmor::ui
