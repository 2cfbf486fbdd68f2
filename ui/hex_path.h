// The stored HEX path and the file dialog that picks a HEX file, shared by the
// upgrade page and the frame's Upgrade command.
#pragma once

#include <QString>
#include <functional>
#include <memory>

class QSettings;
class QWidget;

namespace zelmor::ui {

// Organization "ZELMOR", application "TPTool" in the user's settings (on Linux
// $XDG_CONFIG_HOME/ZELMOR/TPTool.conf); null when the settings cannot be used.
std::unique_ptr<QSettings> OpenHexPathKey();

// Writes "HexPath" and flushes it to disk, unless it holds that path already; the
// whole path, however long.
bool StoreHexPath(QSettings& key, const QString& path);
// Opens the key, writes, closes; a failure is ignored by every caller.
bool StoreHexPath(const QString& path);

// Shows the open-file dialog for HEX files owned by `owner`; the chosen file's full
// path, or an empty text when the user cancels.
using HexFileDialog = std::function<QString(QWidget* owner)>;
QString RunHexFileDialog(QWidget* owner);

}  // namespace zelmor::ui
