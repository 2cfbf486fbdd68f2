#include "ui/svg_pixmap.h"

#include <QGuiApplication>
#include <QPainter>
#include <QSvgRenderer>

namespace zelmor::ui {

QPixmap SvgPixmap(const char* resource, QSize size) {
    QSvgRenderer renderer(QString::fromUtf8(resource));
    if (!renderer.isValid()) return {};
    if (size.isEmpty()) size = renderer.defaultSize();
    // Drawn at the screen's pixel density, shown at `size` logical pixels.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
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
