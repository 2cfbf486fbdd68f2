/*
 * Holds one registry key handle from construction until Close or destruction and passes a path
 * through it, converting between UTF-8 and the stored UTF-16. The constructor tries opening before
 * creating, which is how it tells an existing key from a new one. Read and Write fail on a null
 * handle, also the state after Close. StoreHexPath runs the whole cycle in one call.
 */
#include "platform/hex_path_registry_win.h"

#include "platform/windows_api.h"

#include <array>
#include <vector>

#include "platform/native_path.h"

namespace zelmor::platform {

HexPathRegistryKey::HexPathRegistryKey(const wchar_t* subKey) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, subKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        m_key = key;
        m_existed = true;
        return;
    }
    key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS) {
        m_key = key;
    }
}

HexPathRegistryKey::~HexPathRegistryKey() {
    Close();
}

void HexPathRegistryKey::Close() {
    if (m_key != nullptr) RegCloseKey(static_cast<HKEY>(m_key));
    // Clearing the handle lets the destructor run after an explicit Close without closing it
    // twice.
    m_key = nullptr;
}

std::optional<std::string> HexPathRegistryKey::Read() const {
    if (m_key == nullptr) return std::nullopt;
    // The path is read whole, however long: first its size, then its text.
    DWORD bytes = 0;
    if (RegQueryValueExW(static_cast<HKEY>(m_key), HEX_PATH_VALUE, nullptr, nullptr, nullptr,
                         &bytes) != ERROR_SUCCESS ||
        bytes > HEX_PATH_MAX_BYTES) {
        return std::nullopt;
    }
    // One unit more than the data, so an unterminated text still ends.
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 2, L'\0');
    // Passes the buffer's capacity in bytes and receives the stored size; a value that has
    // outgrown the buffer since the first query makes the call fail.
    DWORD got = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (RegQueryValueExW(static_cast<HKEY>(m_key), HEX_PATH_VALUE, nullptr, nullptr,
                         reinterpret_cast<BYTE*>(buffer.data()), &got) != ERROR_SUCCESS) {
        return std::nullopt;  // changed in between, or unreadable
    }
    // The stored data need not end in a terminator, nor in a whole unit.
    size_t length = got / sizeof(wchar_t);
    for (size_t i = 0; i < length; ++i) {
        if (buffer[i] == L'\0') {
            length = i;
            break;
        }
    }
    return Utf8FromWide(std::wstring(buffer.data(), length));
}

bool HexPathRegistryKey::Write(const std::string& path) {
    if (m_key == nullptr) return false;
    std::optional<std::wstring> wide = WideFromUtf8(path);
    // Read stops at the first null, so a path containing one would come back shortened.
    if (!wide || wide->find(L'\0') != std::wstring::npos) return false;
    // Counts the terminator: 8 units take 18 bytes.
    const size_t bytes = (wide->size() + 1) * sizeof(wchar_t);
    if (bytes > MAXDWORD) return false;
    return RegSetValueExW(static_cast<HKEY>(m_key), HEX_PATH_VALUE, 0, REG_EXPAND_SZ,
                          reinterpret_cast<const BYTE*>(wide->c_str()),
                          static_cast<DWORD>(bytes)) == ERROR_SUCCESS;
}

bool StoreHexPath(const std::string& path, const wchar_t* subKey) {
    HexPathRegistryKey key(subKey);
    return key.Write(path);
}

}  // namespace zelmor::platform
