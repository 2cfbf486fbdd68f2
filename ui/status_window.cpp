/*
 * Draws a strip of bordered text parts from a list of right edges and texts. SetParts replaces the
 * list, SetPartText changes one text and repaints only that part's rectangle, and paintEvent reads
 * the list through PartRect, which turns the stored edges into rectangles for the current width. A
 * part number outside the list is ignored or gives an empty result.
 */
#include "ui/status_window.h"

#include <QPainter>

#include "ui/win_metrics.h"

namespace zelmor::ui {

StatusWindow::StatusWindow(QWidget* parent) : QWidget(parent) {
    // Promises Qt that paintEvent covers the whole widget, so the fill it begins with must stay.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(true);
    // The system's small interface font, as the original status window uses.
    setFont(DialogFont());
    m_parts.resize(1);
}

void StatusWindow::SetParts(std::vector<int> rightEdges) {
    std::vector<Part> parts(rightEdges.size());
    // Texts survive a new layout by position; parts past the old count start empty, and texts past
    // the new count are dropped.
    for (size_t i = 0; i < parts.size(); ++i) {
        parts[i].right = rightEdges[i];
        if (i < m_parts.size()) parts[i].text = m_parts[i].text;
    }
    m_parts = std::move(parts);
    update();
}

void StatusWindow::SetPartText(int part, const QString& text) {
    if (part < 0 || part >= PartCount()) return;
    m_parts[static_cast<size_t>(part)].text = text;
    update(PartRect(part));
}

QString StatusWindow::PartText(int part) const {
    if (part < 0 || part >= PartCount()) return {};
    return m_parts[static_cast<size_t>(part)].text;
}

QRect StatusWindow::PartRect(int part) const {
    if (part < 0 || part >= PartCount()) return {};
    const int left = part == 0 ? 0 : m_parts[static_cast<size_t>(part) - 1].right;
    int right = m_parts[static_cast<size_t>(part)].right;
    // With width 300 and edges 100 and -1, part 1 starts at 100, its right edge becomes 300 and it
    // is 200 wide.
    if (right < 0 || right > width()) right = width();
    return QRect(left, 0, std::max(0, right - left), height());
}

QSize StatusWindow::sizeHint() const {
    return QSize(200, fontMetrics().height() + 8);
}

void StatusWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    const QColor shadow = palette().color(QPalette::Mid);
    const QColor light = palette().color(QPalette::Light);
    for (int i = 0; i < PartCount(); ++i) {
        // Parts are separated by two pixels and inset one pixel from the edges.
        const QRect box = PartRect(i).adjusted(i == 0 ? 0 : 2, 2, 0, -1);
        if (box.width() <= 2) continue;
        // Dark lines at the top and left with light ones at the bottom and right make the part
        // look sunken.
        painter.setPen(shadow);
        painter.drawLine(box.topLeft(), box.topRight());
        painter.drawLine(box.topLeft(), box.bottomLeft());
        painter.setPen(light);
        painter.drawLine(box.bottomLeft(), box.bottomRight());
        painter.drawLine(box.topRight(), box.bottomRight());
        painter.setPen(palette().color(QPalette::WindowText));
        const QRect textRect = box.adjusted(2, 1, -1, -1);
        const QString text = fontMetrics().elidedText(m_parts[static_cast<size_t>(i)].text,
                                                      Qt::ElideRight, textRect.width());
        painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    }
}

}  // namespace zelmor::ui
