#include "ui/hex_path.h"

#include <QFileDialog>
#include <QSettings>

#include "ui/resource.h"

#ifdef _WIN32
#include "platform/hex_path_registry_win.h"
#endif

namespace zelmor::ui {

std::unique_ptr<QSettings> OpenHexPathKey() {
    auto key = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                           SETTINGS_ORGANIZATION, SETTINGS_APPLICATION);
    if (key->status() == QSettings::AccessError) return nullptr;
    return key;
}

QString UnreadableSettingsFile() {
    const QSettings key(QSettings::NativeFormat, QSettings::UserScope, SETTINGS_ORGANIZATION,
                        SETTINGS_APPLICATION);
    return key.status() == QSettings::NoError ? QString() : key.fileName();
}

QString ReadHexPath(QSettings& key) {
    if (!key.contains(SETTINGS_HEX_PATH)) return {};
    const QString path = key.value(SETTINGS_HEX_PATH).toString();
    return path.size() > HEX_PATH_MAX ? QString() : path;
}

void ClearHexPathThatDoesNotFit() {
    auto key = OpenHexPathKey();
    if (!key || !key->contains(SETTINGS_HEX_PATH)) return;
    if (key->value(SETTINGS_HEX_PATH).toString().size() > HEX_PATH_MAX) StoreHexPath(*key, {});
}

bool StoreHexPath(QSettings& key, const QString& path) {
#ifdef _WIN32
    // The registry value is REG_EXPAND_SZ, which QSettings would turn into REG_SZ;
    // QSettings still reads it back as text.
    (void)key;
    return platform::StoreHexPath(path.toStdString());
#else
    // Writing takes a lock file and a new copy of the file, every time the program
    // ends; a path that the file holds already (another instance's included, which
    // the first sync reads) is left as it is.
    key.sync();
    if (key.status() == QSettings::NoError && key.contains(SETTINGS_HEX_PATH) &&
        key.value(SETTINGS_HEX_PATH).toString() == path) {
        return true;
    }
    key.setValue(SETTINGS_HEX_PATH, path);
    key.sync();
    return key.status() == QSettings::NoError;
#endif
}

bool StoreHexPath(const QString& path) {
    auto key = OpenHexPathKey();
    return key && StoreHexPath(*key, path);
}

QString RunHexFileDialog(QWidget* owner) {
    QFileDialog dialog(owner);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilter(HEX_FILE_FILTER);
    dialog.setDefaultSuffix(HEX_DEFAULT_SUFFIX);
    // Qt's own dialog on every desktop: its name filter ignores case, as the original
    // platform's does, so "*.Hex" also lists "firmware.hex".
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().front();
}

}  // namespace zelmor::ui
