// Pictures of the program, drawn from the SVG files of its resources.
#pragma once

#include <QPixmap>
#include <QSize>
#include <vector>

namespace zelmor::ui {

// The picture at its own size (or at `size`); a null pixmap when it cannot be drawn.
QPixmap SvgPixmap(const char* resource, QSize size = {});

// A strip of square images side by side, cut into `count` images of `side` pixels;
// empty when the strip cannot be drawn.
std::vector<QPixmap> SvgStrip(const char* resource, int side, int count);

}  // namespace zelmor::ui
