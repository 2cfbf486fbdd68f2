// The frame's status bar: a strip of text parts, each part ending at a right edge the
// frame sets (the last one may reach to the strip's end), with the text of each part
// drawn inside a sunken border. Child windows (the progress bar) sit on top of it.
#pragma once

#include <QString>
#include <QWidget>
#include <vector>

namespace zelmor::ui {

class StatusWindow final : public QWidget {
    Q_OBJECT
public:
    explicit StatusWindow(QWidget* parent);

    // Right edges of the parts, in pixels from the left; -1 reaches to the end.
    void SetParts(std::vector<int> rightEdges);
    int PartCount() const { return static_cast<int>(m_parts.size()); }
    void SetPartText(int part, const QString& text);
    QString PartText(int part) const;
    // The part's rectangle in this widget's coordinates.
    QRect PartRect(int part) const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Part {
        int right = -1;
        QString text;
    };
    std::vector<Part> m_parts;
};

}  // namespace zelmor::ui
