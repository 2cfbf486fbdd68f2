// Writes a small Intel HEX text: data records of 16 bytes from `address`, then the
// end-of-file record. For the screenshot tool and the tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zelmor::ui {

inline std::string HexText(uint16_t address, const std::vector<uint8_t>& data) {
    std::string text;
    char field[16];
    for (size_t offset = 0; offset < data.size(); offset += 16) {
        const size_t count = std::min<size_t>(16, data.size() - offset);
        const unsigned at = address + static_cast<unsigned>(offset);
        unsigned sum = static_cast<unsigned>(count) + (at >> 8) + (at & 0xFF);
        std::snprintf(field, sizeof field, ":%02X%04X00", static_cast<unsigned>(count),
                      at & 0xFFFF);
        text += field;
        for (size_t i = 0; i < count; ++i) {
            sum += data[offset + i];
            std::snprintf(field, sizeof field, "%02X", data[offset + i]);
            text += field;
        }
        std::snprintf(field, sizeof field, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += field;
    }
    text += ":00000001FF\n";
    return text;
}

// `size` bytes of a pattern that differs from erased flash (0xFF) everywhere.
inline std::vector<uint8_t> HexPattern(size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>((i * 7 + 3) % 251);
    return data;
}

}  // namespace zelmor::ui
