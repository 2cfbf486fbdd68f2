// What the loaders' fuzz targets check of an error message.
#pragma once

#include <string>

namespace zelmor::fuzz {

// The JSON library's own messages begin "[json.exception."; ours never begin with a
// bracket (only the input's own text, quoted, could hold those words).
inline bool LibraryText(const std::string& error) {
    return error.front() == '[';
}

}  // namespace zelmor::fuzz
