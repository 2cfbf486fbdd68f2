// Identifiers of the commands, controls and texts of the desktop program. The numbers
// are the program's own, kept so that every part names a command or control the same
// way (the command-update handlers and the tooltips look them up by number).
#pragma once

namespace zelmor::ui {

// Commands.
inline constexpr int ID_ACTION_SEARCH_DEVICE = 32768;
inline constexpr int ID_ACTION_UPGRADE_DEVICE = 32769;
inline constexpr int ID_ACTION_CALIBRATE_DEVICE = 32770;
inline constexpr int ID_APP_ABOUT = 57664;
inline constexpr int ID_APP_EXIT = 57665;

// Child windows.
inline constexpr int IDC_TAB = 102;
inline constexpr int IDC_PROGRESS = 106;
inline constexpr int IDC_LOG = 1000;
inline constexpr int IDC_HEX_PATH = 1001;
inline constexpr int IDC_START_UPGRADE = 1002;
inline constexpr int IDC_DEVICE_INFO = 1003;
inline constexpr int IDC_DEVICE_LIST = 1004;
inline constexpr int IDC_LOAD_HEX_FILE = 1005;
inline constexpr int IDC_STOP_UPGRADE = 1006;

// Texts.
inline constexpr const char* APP_TITLE = "ZELMOR Touch Panel Tool";
inline constexpr const char* INITIAL_LOG_TEXT =
    "*** ZELMOR Touch Panel Tool ***\n\nPress 'Search' button to search device\n";
inline constexpr const char* HEX_FILE_FILTER = "Hex Files (*.Hex)";
inline constexpr const char* HEX_DEFAULT_SUFFIX = "Hex";

// The stored HEX path: organization, application and value name.
inline constexpr const char* SETTINGS_ORGANIZATION = "ZELMOR";
inline constexpr const char* SETTINGS_APPLICATION = "TPTool";
inline constexpr const char* SETTINGS_HEX_PATH = "HexPath";
// How a USB upgrade waits for the controller's restarts: "fixed" (the default) or
// "device", beside HexPath.
inline constexpr const char* SETTINGS_RESTART_WAIT = "RestartWait";
// The release policy every upgrade is held to: a signed release manifest, beside
// HexPath; and the signify public key that may sign it (default: every key of the
// trusted keys' folder).
inline constexpr const char* SETTINGS_POLICY_FILE = "PolicyFile";
inline constexpr const char* SETTINGS_TRUSTED_KEY = "TrustedKey";

}  // namespace zelmor::ui
