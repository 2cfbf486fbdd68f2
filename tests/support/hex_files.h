// HEX texts for tests, written the way ordinary tools write them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelmor::test {

// Data records for `data` loaded at `address` (extended linear address records
// where the address crosses 64 KiB), then an end-of-file record; CR LF line ends.
std::string HexText(uint32_t address, const std::vector<uint8_t>& data, size_t recordBytes = 16);

// One record with a correct checksum.
std::string HexRecord(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data);

// Bytes 0, 1, 2, ... (mod 251, so blocks differ from one another).
std::vector<uint8_t> Pattern(size_t size);

}  // namespace zelmor::test
