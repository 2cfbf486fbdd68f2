// The page's files, compiled into the program (page/): the page, its script and its
// style sheet. Chart.js is not among them: it is served from where Debian installs it.
#pragma once

#include <string_view>

namespace zelmor::dashboard {

struct PageFile {
    std::string_view path;  // "/", "/app.js", ...
    std::string_view type;  // its Content-Type
    std::string_view text;
};

// Every file of the page.
extern const PageFile PAGE_FILES[];
extern const size_t PAGE_FILE_COUNT;

}  // namespace zelmor::dashboard
