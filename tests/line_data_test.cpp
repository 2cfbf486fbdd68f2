// The line view's figures as its database computes them, on a small history made by
// hand: units per hour, first-pass yield and failures by reason.
#include <gtest/gtest.h>

#include <filesystem>

#include "dashboard/line_data.h"
#include "record/history.h"
#include "support/history_entries.h"
#include "support/run_cli.h"
#include "support/summary_reads.h"

namespace zelmor::test {
namespace {

namespace fs = std::filesystem;

// Two hours, 08:00 to 10:00.
dashboard::Window TwoHours() {
    return {"2024-05-01T08:00:00Z",
            "2024-05-01T10:00:00Z",
            "two hours",
            {{"2024-05-01T08:00:00Z", "2024-05-01T09:00:00Z", "08:00"},
             {"2024-05-01T09:00:00Z", "2024-05-01T10:00:00Z", "09:00"}}};
}

HistoryEntry Upgrade(const std::string& time, const std::string& serial, const std::string& outcome,
                     const std::string& failure = {}) {
    HistoryEntry e = UpgradeEntry(time, "1-1", outcome, "fw.hex");
    e.serial = serial;
    e.failure = failure;
    return e;
}

nlohmann::json SummaryOf(const std::vector<HistoryEntry>& entries) {
    const fs::path folder = TestFolder();
    HistoryStoreOptions options;
    options.file = (folder / "history.db").string();
    {
        auto store = OpenHistoryStore(options);
        for (const HistoryEntry& e : entries) {
            std::string warning;
            EXPECT_TRUE(store->Record(e, warning)) << warning;
        }
    }
    dashboard::LineData data(options.file);
    nlohmann::json summary;
    std::string error;
    EXPECT_TRUE(data.Summary(TwoHours(), summary, error)) << error;
    return summary;
}

// A unit that failed and then passed is a unit, not a first pass; a failure counts
// under its text and in its hour; a record the policy skipped (the unit had the image
// already) is done: no failure, by reason or in its hour, and a first pass.
TEST(LineData, CountsFirstPassesAndFailuresOfAHistory) {
    HistoryEntry skipped = Upgrade("2024-05-01T09:10:00Z", "ZT-3", "skipped");
    skipped.station = "station-2";
    const nlohmann::json summary = SummaryOf({
        Upgrade("2024-05-01T08:10:00Z", "ZT-1", "failed", "Write signature failed"),
        Upgrade("2024-05-01T08:20:00Z", "ZT-1", "success"),
        Upgrade("2024-05-01T08:30:00Z", "ZT-2", "success"),
        skipped,
        // Outside the window: counted nowhere.
        Upgrade("2024-05-01T10:30:00Z", "ZT-4", "failed", "Upgrade firmware failed"),
    });

    ASSERT_EQ(summary["yield"].size(), 2u) << summary.dump(2);
    EXPECT_EQ(summary["yield"][0]["station"], "station-1");
    EXPECT_EQ(summary["yield"][0]["units"], 2) << "ZT-1 and ZT-2, each once";
    EXPECT_EQ(summary["yield"][0]["firstPass"], 1) << "ZT-2 alone";
    EXPECT_EQ(summary["yield"][1]["station"], "station-2");
    EXPECT_EQ(summary["yield"][1]["units"], 1);
    EXPECT_EQ(summary["yield"][1]["firstPass"], 1) << "the skipped ZT-3 was done at once";

    EXPECT_EQ(summary["failures"],
              nlohmann::json::parse(R"([{"reason": "Write signature failed", "count": 1}])"));

    ASSERT_EQ(summary["hours"].size(), 2u);
    EXPECT_EQ(summary["hours"][0]["passed"], 2);
    EXPECT_EQ(summary["hours"][0]["failed"], 1);
    EXPECT_EQ(summary["hours"][1]["passed"], 1) << "the skipped unit";
    EXPECT_EQ(summary["hours"][1]["failed"], 0);
}

// A summary, however long it takes, holds back none of the records' reads: the newest
// records and the live rows are read while one is being computed.
TEST(LineData, RecordsAreReadWhileASummaryIsComputed) {
    const fs::path folder = TestFolder();
    HistoryStoreOptions options;
    options.file = (folder / "history.db").string();
    {
        auto store = OpenHistoryStore(options);
        std::string warning;
        ASSERT_TRUE(store->Record(Upgrade("2024-05-01T08:10:00Z", "ZT-1", "success"), warning))
            << warning;
    }
    dashboard::LineData data(options.file);
    EXPECT_TRUE(ReadsWhileSummarizing(data, TwoHours(), 1));
}

}  // namespace
}  // namespace zelmor::test
