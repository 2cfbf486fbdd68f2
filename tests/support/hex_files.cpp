/*
 * Builds Intel HEX text in memory. HexText cuts the bytes into data records, puts an address
 * record before them whenever the upper half of the address changes, and leaves the layout and
 * checksum of both to HexRecord.
 */
#include "support/hex_files.h"

#include <cstdio>

namespace zelmor::test {

std::string HexRecord(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data) {
    unsigned sum = static_cast<unsigned>(data.size()) + (offset >> 8) + (offset & 0xFF) + type;
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), ":%02X%04X%02X", static_cast<unsigned>(data.size()),
                  static_cast<unsigned>(offset), static_cast<unsigned>(type));
    std::string line = buffer;
    for (uint8_t b : data) {
        std::snprintf(buffer, sizeof(buffer), "%02X", static_cast<unsigned>(b));
        line += buffer;
        sum += b;
    }
    // The checksum brings the sum of all the record's bytes to 0 mod 256. Type 4 with data 08 00
    // sums to 2 + 4 + 8 = 0x0E, so F2 ends ":020000040800F2". The outer mask turns 256 into 00.
    std::snprintf(buffer, sizeof(buffer), "%02X\r\n", (256 - (sum & 0xFF)) & 0xFF);
    return line + buffer;
}

std::string HexText(uint32_t address, const std::vector<uint8_t>& data, size_t recordBytes) {
    std::string text;
    // No 16-bit upper half equals this, so the first pass writes an address record even for
    // address 0.
    uint32_t base = 0xFFFFFFFF;
    for (size_t i = 0; i < data.size(); i += recordBytes) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        if ((a >> 16) != base) {
            base = a >> 16;
            text += HexRecord(4, 0, {static_cast<uint8_t>(base >> 8), static_cast<uint8_t>(base)});
        }
        const size_t n = std::min(recordBytes, data.size() - i);
        text += HexRecord(
            0, static_cast<uint16_t>(a & 0xFFFF),
            {data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + n)});
    }
    return text + ":00000001FF\r\n";
}

std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i % 251);
    return bytes;
}

}  // namespace zelmor::test
