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

// The settings file when it is there but cannot be read (no permission, not a file, a
// malformed file): what it names (the release policy's PolicyFile among them) is then
// unknown. Empty when it can be read, and when there is none.
QString UnreadableSettingsFile();

// The longest stored path the upgrade page takes: its text buffers hold 254 characters
// and their terminator. A path typed or chosen in the page is used and stored whole.
inline constexpr qsizetype HEX_PATH_MAX = 254;

// The stored "HexPath" as the page's path box starts with it: empty when there is none
// or it is longer than HEX_PATH_MAX.
QString ReadHexPath(QSettings& key);

// What the page's exit would do to a stored path it never showed: one longer than
// HEX_PATH_MAX is stored as the empty path; anything else is left as it is.
void ClearHexPathThatDoesNotFit();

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
