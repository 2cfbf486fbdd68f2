// The floor of hex-check: a trivial program linked the way zelmor-tptool-cli is, which
// does the work hex-check cannot do without and nothing else. It reads the HEX file (as
// hex-check does, mapped), fills the image from it with the same reader, hashes the
// filled range with the same SHA-256 and prints the range and the digest on standard
// output, as a C++ program does (std::cout, as hex-check). hex-check of the same file
// does all that too, and also parses its command line, logs its steps and checks.
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "firmware/hex_parser.h"
#include "platform/regular_file.h"
#include "platform/sha256.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::optional<zelmor::platform::RegularFile> file =
        zelmor::platform::RegularFile::Open(argv[1]);
    if (!file) return 1;
    zelmor::platform::RegularFile::Text text;
    if (file->ReadAll(text) != zelmor::platform::RegularFile::ReadError::None) return 1;
    static uint8_t image[zelmor::HEX_IMAGE_SIZE];
    uint32_t start = 0;
    uint32_t end = 0;
    if (zelmor::ParseHexText(text.Bytes(), image, start, end).error != zelmor::HexError::None ||
        start >= end) {
        return 1;
    }
    const std::string digest = zelmor::Sha256Hex({image + start, end - start});
    std::cout << std::hex << std::uppercase << "Range 0x" << start << " to 0x" << end
              << "\nSHA-256 " << digest << '\n';
    return 0;
}
