#include "ui/svg_pixmap.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>

namespace zelmor::ui {

QImage RenderSvg(const QString& svg, QSize size, qreal ratio) {
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) return {};
    if (size.isEmpty()) size = renderer.defaultSize();
    QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    return image;
}

QString PrerenderedName(const QString& svg, QSize size, qreal ratio) {
    if (ratio != 1.0 && ratio != 2.0) return {};
    QString name = QFileInfo(svg).completeBaseName();
    if (!size.isEmpty()) name += QString("-%1x%2").arg(size.width()).arg(size.height());
    return name + QString("@%1x.png").arg(static_cast<int>(ratio));
}

QPixmap SvgPixmap(const char* resource, QSize size) {
    // Drawn at the screen's pixel density, shown at `size` logical pixels.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    const QString svg = QString::fromUtf8(resource);
    QImage image;
    const QString prerendered = PrerenderedName(svg, size, ratio);
    if (!prerendered.isEmpty()) {
        // Read as PNG and nothing else: a reader left to guess asks every image format
        // plug-in first, loading each of them into the program.
        QImageReader reader(":/res/prerendered/" + prerendered, "png");
        reader.setAutoDetectImageFormat(false);
        image = reader.read();
    }
    if (image.isNull()) {
        image = RenderSvg(svg, size, ratio);
        if (image.isNull()) return {};
    }
    QPixmap pixmap =
        QPixmap::fromImage(std::move(image).convertToFormat(QImage::Format_ARGB32_Premultiplied));
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

std::vector<QPixmap> SvgStrip(const char* resource, int side, int count) {
    const QPixmap strip = SvgPixmap(resource, QSize(side * count, side));
    if (strip.isNull()) return {};
    const qreal ratio = strip.devicePixelRatio();
    std::vector<QPixmap> images;
    for (int i = 0; i < count; ++i) {
        const int x = static_cast<int>(i * side * ratio);
        const int s = static_cast<int>(side * ratio);
        QPixmap image = strip.copy(x, 0, s, s);
        image.setDevicePixelRatio(ratio);
        images.push_back(image);
    }
    return images;
}

}  // namespace zelmor::ui
