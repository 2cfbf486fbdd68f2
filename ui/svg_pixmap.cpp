/*
 * Turns SVG resources into images, pixmaps and icons, preferring pixels stored in advance over
 * drawing the SVG at run time. A lookup builds a name from the picture, logical size and pixel
 * ratio, and decodes the resource of that name; a null image at any step means "not available" and
 * sends the caller on to the SVG. EncodePrerendered and DecodePrerendered are the two ends of one
 * byte format and must change together.
 */
#include "ui/svg_pixmap.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIconEngine>
#include <QImageReader>
#include <QPainter>
#include <QtEndian>
#include <optional>
#include <utility>

namespace zelmor::ui {

// `size` is in logical pixels: 16x16 at ratio 2 is rasterized at 32x32. An empty size takes the
// SVG's own, and an unreadable SVG gives a null image.
QImage RenderSvg(const QString& svg, QSize size, qreal ratio) {
    // Drawn by Qt's SVG image plug-in, which brings its library in when it is first
    // needed: linked to the program, the library's loading cost every start.
    QImageReader reader(svg, "svg");
    reader.setAutoDetectImageFormat(false);
    if (size.isEmpty()) size = reader.size();
    if (size.isEmpty()) return {};
    // Set before read(), so that the drawing itself is made at the final resolution.
    reader.setScaledSize(size * ratio);
    QImage image = reader.read();
    if (image.isNull()) return {};
    image = std::move(image).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    return image;
}

QString PrerenderedName(const QString& svg, QSize size, qreal ratio) {
    // Other ratios, such as 1.5, have no stored picture; the empty name makes ReadPrerendered give
    // up.
    if (ratio != 1.0 && ratio != 2.0) return {};
    QString name = QFileInfo(svg).completeBaseName();
    if (!size.isEmpty()) name += QString("-%1x%2").arg(size.width()).arg(size.height());
    return name + QString("@%1x.argb").arg(static_cast<int>(ratio));
}

namespace {
constexpr char MAGIC[] = "ZELMORPX";
// Leaves out the string's terminating zero: 8 bytes of magic, then width and height at 4 bytes
// each, make a 16-byte header.
constexpr qsizetype MAGIC_SIZE = sizeof MAGIC - 1;
constexpr qsizetype HEADER_SIZE = MAGIC_SIZE + 8;
// Bigger than any picture of the program: a damaged header is refused, not allocated.
constexpr quint32 MAX_SIDE = 4096;
}  // namespace

QByteArray EncodePrerendered(const QImage& image) {
    const QImage pixels = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const auto width = static_cast<quint32>(pixels.width());
    const auto height = static_cast<quint32>(pixels.height());
    QByteArray bytes(MAGIC, MAGIC_SIZE);
    // The qsizetype factor comes first so that the product is not computed in 32 bits. A 16x16
    // image takes 16 + 1024 = 1040 bytes.
    bytes.resize(HEADER_SIZE + qsizetype{4} * width * height);
    char* out = bytes.data() + MAGIC_SIZE;
    qToLittleEndian(width, out);
    qToLittleEndian(height, out + 4);
    out += 8;
    for (int y = 0; y < pixels.height(); ++y) {
        // Pixels are converted as 32-bit values, so the stored bytes are the same whatever the
        // byte order of the machine.
        qToLittleEndian<quint32>(pixels.constScanLine(y), width, out);
        out += 4 * width;
    }
    return bytes;
}

QImage DecodePrerendered(const QByteArray& bytes) {
    if (bytes.size() < HEADER_SIZE || !bytes.startsWith(QByteArrayView(MAGIC, MAGIC_SIZE))) {
        return {};
    }
    const char* in = bytes.constData() + MAGIC_SIZE;
    const quint32 width = qFromLittleEndian<quint32>(in);
    const quint32 height = qFromLittleEndian<quint32>(in + 4);
    // The exact size match is what keeps the row loop inside `bytes`; truncated data and trailing
    // bytes are both refused.
    if (width == 0 || height == 0 || width > MAX_SIDE || height > MAX_SIDE ||
        bytes.size() != HEADER_SIZE + qsizetype{4} * width * height) {
        return {};
    }
    in += 8;
    QImage image(static_cast<int>(width), static_cast<int>(height),
                 QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return {};
    for (int y = 0; y < image.height(); ++y) {
        qFromLittleEndian<quint32>(in, width, image.scanLine(y));
        in += 4 * width;
    }
    return image;
}

QImage ReadPrerendered(const QString& svg, QSize size, qreal ratio) {
    const QString name = PrerenderedName(svg, size, ratio);
    if (name.isEmpty()) return {};
    QFile file(":/res/prerendered/" + name);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QImage image = DecodePrerendered(file.readAll());
    // The format stores no ratio, so it has to be put back here for the image to show at its
    // logical size.
    image.setDevicePixelRatio(ratio);
    return image;
}

QPixmap SvgPixmap(const char* resource, QSize size) {
    // Drawn at the screen's pixel density, shown at `size` logical pixels.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    const QString svg = QString::fromUtf8(resource);
    QImage image = ReadPrerendered(svg, size, ratio);
    // Covers every reason for a miss: a ratio or size without a stored picture, or data that does
    // not decode.
    if (image.isNull()) {
        image = RenderSvg(svg, size, ratio);
        if (image.isNull()) return {};
    }
    QPixmap pixmap =
        QPixmap::fromImage(std::move(image).convertToFormat(QImage::Format_ARGB32_Premultiplied));
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

// Cuts one wide picture, `count` squares side by side, into separate pixmaps; an empty vector
// means the strip could not be loaded.
std::vector<QPixmap> SvgStrip(const char* resource, int side, int count) {
    const QPixmap strip = SvgPixmap(resource, QSize(side * count, side));
    if (strip.isNull()) return {};
    const qreal ratio = strip.devicePixelRatio();
    std::vector<QPixmap> images;
    for (int i = 0; i < count; ++i) {
        // copy() works in device pixels. Multiplying by `i` before truncating keeps rounding from
        // adding up: side 15 at ratio 1.5 puts image 2 at 45, not at 2 * 22 = 44.
        const int x = static_cast<int>(i * side * ratio);
        const int s = static_cast<int>(side * ratio);
        QPixmap image = strip.copy(x, 0, s, s);
        image.setDevicePixelRatio(ratio);
        images.push_back(image);
    }
    return images;
}

namespace {

// The pictures drawn at build time for the sizes they were drawn at; every other
// picture, and the icon's other modes, from the SVG.
class PrerenderedIconEngine final : public QIconEngine {
public:
    PrerenderedIconEngine(QString svg, QList<QSize> sizes)
        : m_svg(std::move(svg)), m_sizes(std::move(sizes)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        Drawn().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }
    // `size` in pixels of the device, `scale` of them to a logical pixel.
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override {
        const QSize logical = (QSizeF(size) / scale).toSize();
        // The last test rejects sizes that only round to a stored one: 31 pixels at scale 2 gives
        // logical 16, but 16 * 2 is 32, so the SVG is drawn instead.
        if (mode == QIcon::Normal && m_sizes.contains(logical) && logical * scale == size) {
            QImage image = ReadPrerendered(m_svg, logical, scale);
            if (!image.isNull()) {
                QPixmap pixmap = QPixmap::fromImage(std::move(image));
                pixmap.setDevicePixelRatio(scale);
                return pixmap;
            }
        }
        return Drawn().pixmap(logical, scale, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        if (m_sizes.contains(size)) return size;
        return Drawn().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return m_sizes; }
    // Answers without opening the SVG, so an icon whose picture cannot be loaded still counts as
    // non-null.
    bool isNull() override { return false; }
    QString key() const override { return "zelmor-prerendered"; }
    QIconEngine* clone() const override { return new PrerenderedIconEngine(*this); }

private:
    // Read from the SVG when first needed.
    const QIcon& Drawn() {
        // Deferred so that an icon served entirely from stored pictures never loads the SVG.
        if (!m_drawn) m_drawn.emplace(m_svg);
        return *m_drawn;
    }

    QString m_svg;
    QList<QSize> m_sizes;
    std::optional<QIcon> m_drawn;
};

}  // namespace

QIcon PrerenderedIcon(const char* svg, std::initializer_list<int> sides) {
    QList<QSize> sizes;
    for (int side : sides)
        sizes.append(QSize(side, side));
    // The QIcon takes ownership of the engine.
    return QIcon(new PrerenderedIconEngine(QString::fromUtf8(svg), std::move(sizes)));
}

}  // namespace zelmor::ui
