/*
 * Shows a modal box of fixed size whose layout is given in dialog units and converted with the
 * dialog's own font. The constructor places the children by hand, and Run keeps the dialog on the
 * stack and blocks until OK or closing ends it.
 */
#include "ui/about_dlg.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include "ui/resource.h"
#include "ui/resources.h"
#include "ui/win_metrics.h"

namespace zelmor::ui {

namespace {
constexpr int ICON_SIZE = 32;  // an icon control shows the icon at its standard size
}

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    InitResources();
    setObjectName("aboutDlg");
    setWindowTitle("About ZELMOR TP Tool");
    // Must precede the DialogUnits below, which are built from font(); otherwise the layout would
    // follow the inherited font.
    setFont(DialogFont());
    const DialogUnits du(font());

    auto* icon = new QLabel(this);
    icon->setObjectName("aboutIcon");
    icon->setPixmap(QIcon(":/res/zelmor-tptool.svg").pixmap(ICON_SIZE, ICON_SIZE));
    // The position scales with the font, but the size is in plain pixels and stays 32 by 32.
    icon->setGeometry(QRect(QPoint(du.X(5), du.Y(10)), QSize(ICON_SIZE, ICON_SIZE)));

    auto line = [&](const QString& text, int x, int y, int cx, int cy) {
        auto* label = new QLabel(text, this);
        label->setTextFormat(Qt::PlainText);
        label->setGeometry(du.Map(x, y, cx, cy));
        return label;
    };
    line(APP_TITLE, 35, 5, 140, 8)->setObjectName("aboutTitle");
    line(QString("Version %1").arg(ZELMOR_VERSION_TEXT), 35, 15, 140, 8);
    line("Copyright (C) ZELMOR. All rights reserved.", 35, 25, 145, 8);

    auto* ok = new QPushButton("OK", this);
    ok->setObjectName("aboutOk");
    ok->setDefault(true);
    ok->setGeometry(du.Map(180, 5, 50, 16));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    setFixedSize(du.X(235), du.Y(41));
}

void CAboutDlg::Run(QWidget* owner) {
    CAboutDlg dialog(owner);
    dialog.exec();
}

}  // namespace zelmor::ui
