#include "ui/win_metrics.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QRawFont>
#include <QStringList>
#include <algorithm>

namespace zelmor::ui {

namespace {
// MulDiv: a * b / c rounded half away from zero.
int MulDiv(int a, int b, int c) {
    const long long product = static_cast<long long>(a) * b;
    const long long half = c / 2;
    return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

// The family the font database gives for `face`: the face where it is installed, else
// its first installed substitute. A font made with a family the database lacks is
// matched only after a search of every fallback for that family, which takes longer
// than building the window; asked for the installed family, the database finds it at
// once and looks for fallbacks only for a character the family does not have.
QString InstalledFace(const QString& face) {
    const QStringList installed = QFontDatabase::families();
    const auto has = [&installed](const QString& family) {
        return installed.contains(family, Qt::CaseInsensitive);
    };
    if (has(face)) return face;
    for (const QString& substitute : QFont::substitutes(face)) {
        if (has(substitute)) return substitute;
    }
    return face;
}
}  // namespace

void InstallFontSubstitutions() {
    QFont::insertSubstitutions("Courier New", {"Liberation Mono", "DejaVu Sans Mono"});
    const QStringList sans = {"Liberation Sans", "DejaVu Sans"};
    for (const char* face : {"Tahoma", "MS Shell Dlg", "MS Shell Dlg 2", "Microsoft Sans Serif"})
        QFont::insertSubstitutions(face, sans);
}

QFont FontWithCellHeight(const QString& family, int cellHeight) {
    QFont font(InstalledFace(family));
    font.setStyleHint(QFont::AnyStyle, QFont::PreferMatch);
    font.setWeight(QFont::Normal);
    // The cell grows with the size. Every size a QFont is asked for is a font matched
    // anew, which takes long; the search starts where the cell of text faces (ascent and
    // descent, about 1.15 em) puts the answer, and the sizes next to it are measured on
    // the same face at another size (QRawFont), which matches nothing: the answer is
    // then the one font matched. Where the face's cell at a size is not the matched
    // font's (a configuration that treats sizes apart), each size is matched.
    const auto cell = [&font](int pixels) {
        font.setPixelSize(pixels);
        return QFontMetrics(font).height();
    };
    int pixels = std::clamp(cellHeight * 20 / 23, 1, std::max(cellHeight, 1));
    const int guessed = cell(pixels);
    QRawFont face = QRawFont::fromFont(font);
    const auto faceCell = [&face](int size) {
        face.setPixelSize(size);
        return qRound(face.ascent()) + qRound(face.descent());
    };
    const bool sameCells = face.isValid() && faceCell(pixels) == guessed;
    const auto fits = [&](int size) {
        return (sameCells ? faceCell(size) : cell(size)) <= cellHeight;
    };
    if (guessed <= cellHeight) {
        while (pixels < cellHeight && fits(pixels + 1))
            ++pixels;
    } else {
        while (pixels > 1 && !fits(--pixels)) {
        }
    }
    font.setPixelSize(pixels);
    return font;
}

QFont DialogFont() {
    QFont font(InstalledFace("MS Shell Dlg"));
    font.setPixelSize(MulDiv(8, 96, 72));
    return font;
}

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int width =
        metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    m_baseX = (width / 26 + 1) / 2;
    m_baseY = metrics.height();
}

int DialogUnits::X(int du) const {
    return MulDiv(du, m_baseX, 4);
}
int DialogUnits::Y(int du) const {
    return MulDiv(du, m_baseY, 8);
}

QRect DialogUnits::Map(int x, int y, int width, int height) const {
    return QRect(X(x), Y(y), X(width), Y(height));
}

}  // namespace zelmor::ui
