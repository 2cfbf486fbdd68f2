// The file checks before an upgrade: every failure's text, caption and order, and
// the log lines of a file that passes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "support/bench_fixture.h"
#include "support/hex_files.h"
#include "support/rows.h"
#include "support/run_cli.h"

namespace zelmor::test {
namespace {

using platform::MB_ICONERROR;
using platform::MB_OK;

struct HexFileTest : ::testing::Test {
    CTouchDeviceManager& m() { return f.Manager(); }
    BenchFixture f;
};

TEST_F(HexFileTest, GoodFileIsCheckedThenParsed) {
    const std::string path = TempFile("good.hex", HexText(0x100, Pattern(40)));
    ASSERT_TRUE(m().CheckHexFile(path));
    EXPECT_EQ(f.frame->LogLines(),
              (std::vector<std::string>{"Check Hex file...", "Check Hex file completed",
                                        "Parse Hex file...", "Parse Hex file completed"}));
    EXPECT_TRUE(f.frame->Boxes().empty());
    EXPECT_EQ(m().m_dwHexStart, 0x100u);
    EXPECT_EQ(m().m_dwHexEnd, 0x128u);
    EXPECT_EQ(m().m_pFirmwareImage[0x101], 1);
    EXPECT_EQ(m().m_pFirmwareImage[0xFF], 0xFF);
}

// The file a failure case checks.
enum class HexFileKind { Missing, Folder, Fifo, Written };

struct FailureCase {
    const char* name;
    HexFileKind file;
    std::string contents;  // of a written file
    std::string text;      // "{path}" stands for the file's path
    const char* caption;
    std::vector<std::string> lines;  // every log line, the failure text last

    friend void PrintTo(const FailureCase& row, std::ostream* os) { *os << row.name; }
};

const FailureCase HEX_FILE_FAILURES[] = {
    {"Missing",
     HexFileKind::Missing,
     "",
     "Open Hex file failed:\n/nonexistent/file.hex",
     "Upgrade Firmware",
     {"Check Hex file...", "Open Hex file failed:\n/nonexistent/file.hex"}},
    {"Folder",
     HexFileKind::Folder,
     "",
     "Open Hex file failed:\n{path}",
     "Upgrade Firmware",
     {"Check Hex file...", "Open Hex file failed:\n{path}"}},
#ifndef _WIN32
    // Opening a FIFO for reading would wait for a writer; there is none.
    {"Fifo",
     HexFileKind::Fifo,
     "",
     "Open Hex file failed:\n{path}",
     "Upgrade Firmware",
     {"Check Hex file...", "Open Hex file failed:\n{path}"}},
#endif
    // The second record's bytes sum to 0xC4, so it calls for the checksum 0x3C; it holds 0x3D.
    {"Checksum",
     HexFileKind::Written,
     HexRecord(0, 0, {1}) + ":0201000060613D\r\n",
     "Checksum failed\nAt address 0x100, the checksum should be 0x3C (0x3D)",
     "Check HEX File",
     {"Check Hex file...", "Check Hex file completed", "Parse Hex file...",
      "Checksum failed\nAt address 0x100, the checksum should be 0x3C (0x3D)"}},
    {"AboveTheImage",
     HexFileKind::Written,
     HexRecord(4, 0, {0, 4}) + HexRecord(0, 1, {1}),
     "Invalid Hex file",
     "Check HEX File",
     {"Check Hex file...", "Check Hex file completed", "Parse Hex file...", "Invalid Hex file"}},
};

// `text` with "{path}" replaced by `path`.
std::string WithPath(std::string text, const std::string& path) {
    const size_t at = text.find("{path}");
    if (at != std::string::npos) text.replace(at, 6, path);
    return text;
}

struct HexFileFailure : ::testing::TestWithParam<FailureCase> {
    CTouchDeviceManager& m() { return f.Manager(); }
    BenchFixture f;
};

TEST_P(HexFileFailure, IsLoggedThenShown) {
    const FailureCase& c = GetParam();
    std::string path = "/nonexistent/file.hex";
    if (c.file == HexFileKind::Folder) {
        path = TempFile("folder.hex", "") + ".d";
        std::filesystem::create_directory(path);
#ifndef _WIN32
    } else if (c.file == HexFileKind::Fifo) {
        path = TempFile("fifo.hex", "") + ".fifo";
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
#endif
    } else if (c.file == HexFileKind::Written) {
        path = TempFile(std::string(c.name) + ".hex", c.contents);
    }
    std::vector<std::string> lines;
    for (const std::string& line : c.lines)
        lines.push_back(WithPath(line, path));

    EXPECT_FALSE(m().CheckHexFile(path));
    EXPECT_EQ(f.frame->LogLines(), lines);
    const auto events = f.frame->Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, FrameEvent::Box) << "the box comes after the line";
    EXPECT_EQ(events.back().text, WithPath(c.text, path));
    EXPECT_EQ(events.back().caption, c.caption);
    EXPECT_EQ(events.back().style, MB_OK | MB_ICONERROR);
}

INSTANTIATE_TEST_SUITE_P(, HexFileFailure, ::testing::ValuesIn(HEX_FILE_FAILURES), RowName());

// The file is checked and then read; another file put at its path in between (an
// editor saving, a build replacing its output) must not be the one that is read.
TEST_F(HexFileTest, TheFileReadIsTheFileChecked) {
    const std::string other = TempFile("other.hex", HexText(0x200, {0x22, 0x22}));
    struct Swap {
        const char* name;
        std::function<void(const std::string&)> replace;
    };
    const std::vector<Swap> swaps = {
        {"another file renamed over it",
         [&](const std::string& path) {
             std::error_code error;
             std::filesystem::rename(other, path, error);
#ifndef _WIN32
             ASSERT_FALSE(error) << error.message();
#endif
             // Windows (or Wine) may keep an open file from being replaced: then the
             // file read is the one checked all the more.
         }},
#ifndef _WIN32
        {"a FIFO in its place",
         [](const std::string& path) {
             std::filesystem::remove(path);
             ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         }},
#endif
    };
    for (const Swap& swap : swaps) {
        const std::string path = TempFile("swapped.hex", HexText(0x100, {0x11}));
        f.frame->Clear();
        f.frame->OnLog([&](const std::string& line) {
            if (line == "Check Hex file completed") swap.replace(path);
        });
        EXPECT_TRUE(m().CheckHexFile(path)) << swap.name;
        f.frame->OnLog(nullptr);
        EXPECT_TRUE(f.frame->Boxes().empty()) << swap.name;
        EXPECT_EQ(m().m_dwHexStart, 0x100u) << swap.name;
        EXPECT_EQ(m().m_dwHexEnd, 0x101u) << swap.name;
        EXPECT_EQ(m().m_pFirmwareImage[0x100], 0x11) << swap.name;
        EXPECT_EQ(m().m_pFirmwareImage[0x200], 0xFF) << swap.name;
        std::filesystem::remove(path);
    }
}

TEST_F(HexFileTest, FailedParseKeepsWhatEarlierRecordsStored) {
    const std::string path = TempFile(
        "third.hex", HexRecord(0, 0, {0xAA}) + HexRecord(0, 1, {0xBB}) + ":0100020000FF\r\n");
    EXPECT_FALSE(m().ParseHexFile(path));
    EXPECT_EQ(m().m_pFirmwareImage[0], 0xAA);
    EXPECT_EQ(m().m_pFirmwareImage[1], 0xBB);
    EXPECT_EQ(f.frame->Boxes().back().text,
              "Checksum failed\nAt address 0x2, the checksum should be 0xFD (0xFF)");
}

}  // namespace
}  // namespace zelmor::test
