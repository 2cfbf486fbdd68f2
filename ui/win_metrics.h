// Fonts and dialog geometry given the way the original platform gives them: a face
// with a character-cell height in pixels, and control rectangles in dialog units
// that scale with the dialog font.
#pragma once

#include <QFont>
#include <QRect>
#include <QString>

namespace zelmor::ui {

// Maps the Windows faces the program names to the nearest families Debian ships
// (fonts-liberation2): "Courier New" to Liberation Mono, which has its metrics, and
// the sans faces to Liberation Sans. Run once at start-up, before any font is made.
void InstallFontSubstitutions();

// The largest font whose character cell (ascent + descent) is at most `cellHeight`
// pixels, as a positive font height asks for (size 1 where none fits).
QFont FontWithCellHeight(const QString& family, int cellHeight);

// The dialog font, "MS Shell Dlg" at 8 points on a 96-dpi screen (11 pixels em).
QFont DialogFont();

// Dialog units of a dialog font: x px = du * average character width / 4 and
// y px = du * character height / 8, both rounded as the original platform rounds.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);
    int X(int du) const;
    int Y(int du) const;
    QRect Map(int x, int y, int width, int height) const;

    int BaseX() const { return m_baseX; }
    int BaseY() const { return m_baseY; }

private:
    int m_baseX = 0;
    int m_baseY = 0;
};

}  // namespace zelmor::ui
