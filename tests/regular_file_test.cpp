// Reading a regular file through the one open that checked it.
#include "platform/regular_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace zelmor::platform
