// Pictures of the program, drawn from the SVG files of its resources.
//
// The pictures the window shows when it opens are drawn at build time too, at 1x and 2x
// pixel density, into PNG images under ":/res/prerendered/" (see ui/CMakeLists.txt):
// drawing them at start-up, text in the step markers included, took a good part of the
// time to the first painted window. A picture without a PNG of its own, or a screen of
// another density, is drawn from its SVG as before; both give the same pixels.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>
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

// The file name of the PNG image that holds RenderSvg(svg, size, ratio):
// "NAME-WxH@Rx.png", or "NAME@Rx.png" for the picture's own size, where NAME is the
// SVG file's name without ".svg"; empty for a density other than 1 or 2.
QString PrerenderedName(const QString& svg, QSize size, qreal ratio);

}  // namespace zelmor::ui
