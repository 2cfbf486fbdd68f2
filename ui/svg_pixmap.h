// Pictures of the program, drawn from the SVG files of its resources.
//
// The pictures the window shows when it opens are drawn at build time too, at 1x and 2x
// pixel density, into images under ":/res/prerendered/" (see ui/CMakeLists.txt):
// drawing them at start-up, text in the step markers included, took a good part of the
// time to the first painted window. They are kept as the pixels themselves, which the
// resource compiler compresses: a PNG's decoding took a good part of that time too. A
// picture without an image of its own, or a screen of another density, is drawn from
// its SVG as before; both give the same pixels.
#pragma once

#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <initializer_list>
#include <vector>

namespace zelmor::ui {

// The picture at its own size (or at `size`); a null pixmap when it cannot be drawn.
QPixmap SvgPixmap(const char* resource, QSize size = {});

// A strip of square images side by side, cut into `count` images of `side` pixels;
// empty when the strip cannot be drawn.
std::vector<QPixmap> SvgStrip(const char* resource, int side, int count);

// The SVG file or resource drawn at `size` logical pixels (its own size when empty) at
// `ratio` pixels per logical pixel; a null image when it cannot be drawn.
QImage RenderSvg(const QString& svg, QSize size, qreal ratio);

// The file name of the image that holds RenderSvg(svg, size, ratio):
// "NAME-WxH@Rx.argb", or "NAME@Rx.argb" for the picture's own size, where NAME is the
// SVG file's name without ".svg"; empty for a density other than 1 or 2.
QString PrerenderedName(const QString& svg, QSize size, qreal ratio);

// A prerendered image's bytes: "ZELMORPX", the width and the height (32 bits each,
// little-endian), then the pixels row after row, premultiplied ARGB, 32 bits each,
// little-endian. DecodePrerendered gives a null image for anything else.
QByteArray EncodePrerendered(const QImage& image);
QImage DecodePrerendered(const QByteArray& bytes);

// The image drawn at build time for RenderSvg(svg, size, ratio), at `ratio` pixels per
// logical pixel; a null image when there is none.
QImage ReadPrerendered(const QString& svg, QSize size, qreal ratio);

// The icon of `svg`, whose pictures of `sides` pixels square (at 1x and 2x density)
// come from the images drawn at build time, and the others from the SVG when first
// asked for; its available sizes are `sides`. A window icon is taken at a few sizes
// when the window is shown (as X11 asks for it), which drawing took long.
QIcon PrerenderedIcon(const char* svg, std::initializer_list<int> sides);

}  // namespace zelmor::ui
