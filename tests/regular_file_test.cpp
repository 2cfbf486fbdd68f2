// Reading a regular file through the one open that checked it.
#include "platform/regular_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "support/run_cli.h"

namespace zelmor::platform {
namespace {

std::string Read(RegularFile& file,
                 RegularFile::ReadError expected = RegularFile::ReadError::None) {
    RegularFile::Text text;
    EXPECT_EQ(file.ReadAll(text), expected);
    return {text.Bytes().begin(), text.Bytes().end()};
}

TEST(RegularFile, ReadsTheWholeFileItOpened) {
    const std::string contents(100000, 'x');
    for (const std::string& c : {std::string(), std::string("a"), contents}) {
        const std::string path = test::TempFile("whole.txt", c);
        std::optional<RegularFile> file = RegularFile::Open(path);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->Size(), c.size());
        EXPECT_EQ(Read(*file), c);
    }
}

TEST(RegularFile, AFileCutShortAfterItWasOpenedIsNotRead) {
    const std::string path = test::TempFile("cut.txt", std::string(10000, 'y'));
    std::optional<RegularFile> file = RegularFile::Open(path);
    ASSERT_TRUE(file);
    std::filesystem::resize_file(path, 4000);
    EXPECT_EQ(Read(*file, RegularFile::ReadError::ReadFailed), "");
}

TEST(RegularFile, AnythingElseIsRefusedWithTheReason) {
    const std::string folder = test::TempFile("folder", "") + ".d";
    std::filesystem::create_directory(folder);
    std::vector<std::pair<std::string, std::string>> cases = {
        {folder, "it is a folder"},
        {folder + "/missing.json", std::strerror(ENOENT)},
    };
#ifndef _WIN32
    // Opened without waiting for a writer, then refused.
    const std::string fifo = folder + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cases.emplace_back(fifo, "it is a FIFO");
    cases.emplace_back("/dev/null", "it is a character device");
#endif
    for (const auto& [path, expected] : cases) {
        std::string reason;
        EXPECT_FALSE(RegularFile::Open(path, &reason)) << path;
#ifdef _WIN32
        // The system's words are Windows' own there.
        if (expected == std::strerror(ENOENT)) {
            EXPECT_FALSE(reason.empty()) << path;
            continue;
        }
#endif
        EXPECT_EQ(reason, expected) << path;
    }
}

}  // namespace
}  // namespace zelmor::platform
