// The HEX path the desktop program remembers, as Windows keeps it: the value
// "HexPath" of type REG_EXPAND_SZ under HKEY_CURRENT_USER "Software\ZELMOR\TPTool".
// Windows only.
#pragma once

#include <optional>
#include <string>

namespace zelmor::platform {

inline constexpr const wchar_t* HEX_PATH_KEY = L"Software\\ZELMOR\\TPTool";
inline constexpr const wchar_t* HEX_PATH_VALUE = L"HexPath";

// A path is used whole, however long; a value far beyond the longest path Windows
// knows (32,767 UTF-16 units) is no path and is not read.
inline constexpr size_t HEX_PATH_MAX_BYTES = 65536;

// The key held open from the upgrade page's start to its end. Opening takes all
// access rights; a key that does not exist yet is created (non-volatile).
class HexPathRegistryKey {
public:
    // `subKey` under HKEY_CURRENT_USER; tests give one of their own.
    explicit HexPathRegistryKey(const wchar_t* subKey = HEX_PATH_KEY);
    ~HexPathRegistryKey();
    HexPathRegistryKey(const HexPathRegistryKey&) = delete;
    HexPathRegistryKey& operator=(const HexPathRegistryKey&) = delete;

    // False when the key could be neither opened nor created: nothing is kept then.
    bool IsOpen() const { return m_key != nullptr; }
    // True when the key was there already (only then is there a path to read).
    bool Existed() const { return m_existed; }

    // "HexPath" in UTF-8, whole. The type is not examined and environment variables
    // are not expanded. nullopt when the key is closed, or the value is missing,
    // unreadable or larger than HEX_PATH_MAX_BYTES.
    std::optional<std::string> Read() const;

    // Writes `path` (UTF-8) as REG_EXPAND_SZ: UTF-16 with its terminator, so an empty
    // path is 2 bytes. False when the key is closed, the text is not UTF-8, or the
    // write fails.
    bool Write(const std::string& path);

    void Close();

private:
    void* m_key = nullptr;  // HKEY
    bool m_existed = false;
};

// Opens (or creates) the key, writes the path and closes the key again, as the
// frame's Upgrade command does after it has asked for a file.
bool StoreHexPath(const std::string& path, const wchar_t* subKey = HEX_PATH_KEY);

}  // namespace zelmor::platform
