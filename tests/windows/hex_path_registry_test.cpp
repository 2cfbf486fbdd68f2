// The HEX path in the registry, under a key of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hex_path_registry_win.h"
#include "platform/windows_api.h"

namespace zelmor::platform {
namespace {

// Checks how the HEX path is stored in and read from the current user's registry. Tests write
// through the class under test and look at the raw value, or plant a raw value and read it through
// the class, so the two directions are checked separately. Each test works on a subkey of its own,
// deleted before and after, so no test sees another's value.
class HexPathRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        // The process ID keeps parallel runs apart and the serial keeps the tests of one run
        // apart. The delete clears what an aborted run may have left under a reused process ID.
        static int serial = 0;
        m_subKey = L"Software\\ZELMOR\\TPTool-test-" + std::to_wstring(GetCurrentProcessId()) +
                   L"-" + std::to_wstring(++serial);
        RegDeleteTreeW(HKEY_CURRENT_USER, m_subKey.c_str());
    }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, m_subKey.c_str()); }

    struct Raw {
        DWORD type = 0;
        std::vector<BYTE> data;
    };
    // Asks for the size first, then for the data. RRF_NOEXPAND matters: without it %USERPROFILE%
    // would come back expanded and the stored text could not be compared. A missing value gives
    // type 0 and no data.
    Raw RawValue() const {
        Raw raw;
        DWORD bytes = 0;
        if (RegGetValueW(HKEY_CURRENT_USER, m_subKey.c_str(), HEX_PATH_VALUE,
                         RRF_RT_ANY | RRF_NOEXPAND, &raw.type, nullptr, &bytes) != ERROR_SUCCESS) {
            return {};
        }
        raw.data.resize(bytes);
        RegGetValueW(HKEY_CURRENT_USER, m_subKey.c_str(), HEX_PATH_VALUE, RRF_RT_ANY | RRF_NOEXPAND,
                     &raw.type, raw.data.data(), &bytes);
        // The size from the first call may allow for more than the second one delivers, so the
        // buffer is cut to what really arrived.
        raw.data.resize(bytes);
        return raw;
    }
    // Stores exactly the given number of bytes under any type, which lets a test plant strings
    // without a terminator. It returns void because ASSERT needs that.
    void SetRaw(DWORD type, const void* data, DWORD bytes) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, m_subKey.c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(
            RegSetValueExW(key, HEX_PATH_VALUE, 0, type, static_cast<const BYTE*>(data), bytes),
            ERROR_SUCCESS);
        RegCloseKey(key);
    }

    std::wstring m_subKey;
};

TEST_F(HexPathRegistry, AMissingKeyIsCreatedAndHoldsNoPathYet) {
    HexPathRegistryKey key(m_subKey.c_str());
    ASSERT_TRUE(key.IsOpen());
    EXPECT_FALSE(key.Existed());
    EXPECT_EQ(key.Read(), std::nullopt);

    // Opened while the first object still holds the key: creating the key was enough to make it
    // exist, even with no value in it.
    HexPathRegistryKey again(m_subKey.c_str());
    EXPECT_TRUE(again.Existed());
}

TEST_F(HexPathRegistry, PathsAreStoredAsExpandableUtf16WithTheirTerminator) {
    const struct {
        std::string utf8;
        std::wstring stored;
    } cases[] = {
        {"C:\\Firmware\\tp-1.0.0.4.hex", L"C:\\Firmware\\tp-1.0.0.4.hex"},
        {"C:\\Users\\J\xC3\xBCrgen\\\xE2\x82\xAC.hex", L"C:\\Users\\J\u00FCrgen\\\u20AC.hex"},
        {"%USERPROFILE%\\fw.hex", L"%USERPROFILE%\\fw.hex"},  // kept, never expanded
        {"", L""},                                            // 2 bytes: the terminator
    };
    for (const auto& c : cases) {
        HexPathRegistryKey key(m_subKey.c_str());
        ASSERT_TRUE(key.Write(c.utf8)) << c.utf8;
        // Closed before the raw check, so what is read is what a finished write leaves behind.
        key.Close();

        const Raw raw = RawValue();
        EXPECT_EQ(raw.type, static_cast<DWORD>(REG_EXPAND_SZ));
        // The terminator belongs to the stored bytes: the 20 characters of %USERPROFILE%\fw.hex
        // take (20 + 1) * 2 = 42 bytes.
        std::vector<BYTE> expected(reinterpret_cast<const BYTE*>(c.stored.c_str()),
                                   reinterpret_cast<const BYTE*>(c.stored.c_str()) +
                                       (c.stored.size() + 1) * sizeof(wchar_t));
        EXPECT_EQ(raw.data, expected) << c.utf8;

        HexPathRegistryKey reopened(m_subKey.c_str());
        // The comparison needs a value to be present, so an empty path reads back as an empty
        // string, not as nullopt, which stands for a missing value.
        EXPECT_EQ(reopened.Read(), c.utf8);
    }
}

TEST_F(HexPathRegistry, ReadsThePathWholeWhateverTheType) {
    const std::wstring shortPath(254, L'x');
    // The size is in bytes and includes the terminator: (254 + 1) * 2 = 510. The path must come
    // back without it.
    SetRaw(REG_SZ, shortPath.c_str(), static_cast<DWORD>((shortPath.size() + 1) * 2));
    EXPECT_EQ(HexPathRegistryKey(m_subKey.c_str()).Read(), std::string(254, 'x'));

    // Longer than the original platform's 255-character buffers: still used whole.
    const std::wstring longPath(700, L'y');
    SetRaw(REG_EXPAND_SZ, longPath.c_str(), static_cast<DWORD>((longPath.size() + 1) * 2));
    EXPECT_EQ(HexPathRegistryKey(m_subKey.c_str()).Read(), std::string(700, 'y'));

    // Written by someone else without the terminator.
    const std::wstring bare = L"D:\\a.hex";
    // Eight characters, 16 bytes, no terminator: the reader has to go by the size and must neither
    // lose the last letter nor run on.
    SetRaw(REG_EXPAND_SZ, bare.c_str(), static_cast<DWORD>(bare.size() * 2));
    EXPECT_EQ(HexPathRegistryKey(m_subKey.c_str()).Read(), "D:\\a.hex");
}

TEST_F(HexPathRegistry, StoreHexPathCreatesTheKeyAndRefusesWhatIsNotUtf8) {
    EXPECT_TRUE(StoreHexPath("E:\\fw.hex", m_subKey.c_str()));
    HexPathRegistryKey key(m_subKey.c_str());
    EXPECT_TRUE(key.Existed());
    EXPECT_EQ(key.Read(), "E:\\fw.hex");
    // The byte 0xFF never occurs in UTF-8. The write is refused as a whole, so the path stored
    // earlier survives.
    EXPECT_FALSE(key.Write("bad \xFF"));
    EXPECT_EQ(key.Read(), "E:\\fw.hex");
    key.Close();
    // After Close the object neither writes nor reads, although the value is still in the
    // registry.
    EXPECT_FALSE(key.Write("E:\\other.hex"));
    EXPECT_EQ(key.Read(), std::nullopt);
}

}  // namespace
}  // namespace zelmor::platform
