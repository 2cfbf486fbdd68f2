/*
 * Puts off making an icon until its content is needed. DeferredIcon wraps a function in an icon
 * engine, whose painting and size queries go through Icon(), which runs the function at the first
 * request and keeps the result. DeferredIconStyle returns such icons, so it captures the arguments
 * for a later call to the base style.
 */
#include "ui/deferred_icon.h"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPointer>
#include <QStyleOption>
#include <QWidget>
#include <optional>
#include <utility>

namespace zelmor::ui {

namespace {

class DeferredIconEngine final : public QIconEngine {
public:
    explicit DeferredIconEngine(std::function<QIcon()> make) : m_make(std::move(make)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        Icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return Icon().pixmap(size, mode, state);
    }
    // `size` in pixels of the device, `scale` of them to a logical pixel, as QIcon asks.
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override {
        // QIcon::pixmap takes a logical size: 32 by 32 device pixels at scale 2 are asked for as
        // 16 by 16 with ratio 2.
        return Icon().pixmap((QSizeF(size) / scale).toSize(), scale, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return Icon().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return Icon().availableSizes(mode, state);
    }
    bool isNull() override { return Icon().isNull(); }
    QString iconName() override { return Icon().name(); }
    QString key() const override { return "zelmor-deferred"; }
    // A clone taken before the first use copies the function and runs it for itself; a later one
    // copies the finished icon.
    QIconEngine* clone() const override { return new DeferredIconEngine(*this); }

private:
    const QIcon& Icon() {
        // The exchange empties m_make before the call, so the function runs once per engine.
        if (m_make) m_icon = std::exchange(m_make, nullptr)();
        return m_icon;
    }

    std::function<QIcon()> m_make;
    QIcon m_icon;
};

}  // namespace

QIcon DeferredIcon(std::function<QIcon()> make) {
    return QIcon(new DeferredIconEngine(std::move(make)));
}

QIcon DeferredIconStyle::standardIcon(StandardPixmap icon, const QStyleOption* option,
                                      const QWidget* widget) const {
    // The option lives only as long as this call: what every option has (the layout
    // direction, the state, the palette) is kept, as a plain option.
    std::optional<QStyleOption> kept;
    if (option != nullptr) {
        kept.emplace(*option);
        // Style code casts options by type and version, so these must name a plain option, or it
        // would read subclass fields the copy lacks.
        kept->type = QStyleOption::SO_Default;
        kept->version = QStyleOption::Version;
    }
    QPointer<QStyle> base = baseStyle();
    // Either object may be deleted before the icon is first used; the pointer then reads as null.
    QPointer<QWidget> owner = const_cast<QWidget*>(widget);
    return DeferredIcon([base, owner, icon, kept] {
        const QStyle* style = base ? base.data() : QApplication::style();
        return style->standardIcon(icon, kept ? &*kept : nullptr, owner.data());
    });
}

}  // namespace zelmor::ui
