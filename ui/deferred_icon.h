// Icons read when they are first drawn or measured, not when they are made.
//
// Making a QIcon from a file reads the file at once, and a file whose kind Qt must
// find out makes it load every image format (and icon engine) plug-in it has. The
// window asks for several icons while it is built that it may never show: the menu
// bar's and the toolbar's extension arrows (drawn only when they overflow) and the
// window icon (which only some platforms draw). Deferred, they cost nothing until
// then.
#pragma once

#include <QIcon>
#include <QProxyStyle>
#include <QString>
#include <functional>

namespace zelmor::ui {

// An icon that `make` gives the first time anything asks the icon for its pictures.
QIcon DeferredIcon(std::function<QIcon()> make);

// The style named `key` (the one the application would use), whose standard icons
// are deferred.
class DeferredIconStyle final : public QProxyStyle {
public:
    explicit DeferredIconStyle(const QString& key) : QProxyStyle(key) {}

    QIcon standardIcon(StandardPixmap icon, const QStyleOption* option = nullptr,
                       const QWidget* widget = nullptr) const override;
};

}  // namespace zelmor::ui
