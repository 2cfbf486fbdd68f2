// Draws SVG files to images at build time, as the program would draw them at start-up
// (see ui/svg_pixmap.h), at 1x and 2x pixel density:
//   zelmor_svg_prerender OUTPUT_DIR FILE.svg=WxH|FILE.svg ...
// "=WxH" draws the picture at that many logical pixels, otherwise at its own size.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <cstdio>

#include "ui/svg_pixmap.h"

int main(int argc, char** argv) {
    // No display is needed; text in the pictures still needs the fonts.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 3) {
        std::fprintf(stderr, "usage: zelmor_svg_prerender OUTPUT_DIR FILE.svg[=WxH] ...\n");
        return 2;
    }
    const QDir out(arguments[1]);
    for (const QString& argument : arguments.mid(2)) {
        const QStringList parts = argument.split('=');
        QSize size;
        if (parts.size() == 2) {
            const QStringList wh = parts[1].split('x');
            if (wh.size() == 2) size = QSize(wh[0].toInt(), wh[1].toInt());
        }
        for (const qreal ratio : {1.0, 2.0}) {
            const QImage image = zelmor::ui::RenderSvg(parts[0], size, ratio);
            const QString path = out.filePath(zelmor::ui::PrerenderedName(parts[0], size, ratio));
            QFile file(path);
            const QByteArray bytes =
                image.isNull() ? QByteArray() : zelmor::ui::EncodePrerendered(image);
            if (bytes.isEmpty() || !file.open(QIODevice::WriteOnly) ||
                file.write(bytes) != bytes.size() || !file.flush()) {
                std::fprintf(stderr, "zelmor_svg_prerender: cannot draw %s into %s\n",
                             qPrintable(parts[0]), qPrintable(path));
                return 1;
            }
        }
    }
    return 0;
}
