// The line view's figures as its database computes them, on a small history made by
// hand: units per hour, first-pass yield and failures by reason.
#include <gtest/gtest.h>

#include <filesystem>

#include "dashboard/line_data.h"
#include "record/history.h"
#include "record/history_sqlite.h"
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

// A sequence of records for the firmware in the field: units upgraded again (a later
// record of an earlier time among them), failures and calibrations that change nothing,
// units without a serial number (each a unit of its own), two kinds.
std::vector<HistoryEntry> FieldSequence() {
    std::vector<HistoryEntry> entries;
    const auto add = [&](const std::string& time, const std::string& serial,
                         const std::string& outcome, const std::string& version,
                         const std::string& kind = "I2C Touch Device") {
        HistoryEntry e = Upgrade(time, serial, outcome);
        e.firmwareAfter = version;
        e.deviceKind = kind;
        entries.push_back(e);
    };
    add("2024-05-01T08:00:00Z", "ZT-1", "success", "1.0.0.5");
    add("2024-05-01T08:05:00Z", "ZT-2", "success", "1.0.0.5");
    add("2024-05-01T08:10:00Z", "ZT-1", "success", "1.0.0.6");
    add("2024-05-01T08:03:00Z", "ZT-2", "success", "1.0.0.4");  // recorded late, older
    add("2024-05-01T08:20:00Z", "ZT-2", "failed", "");
    add("2024-05-01T08:10:00Z", "ZT-1", "success", "1.0.0.7");  // the same time, later
    add("2024-05-01T08:30:00Z", "", "success", "1.0.0.5");
    add("2024-05-01T08:31:00Z", "", "success", "1.0.0.5");
    add("2024-05-01T08:32:00Z", "ZT-3", "success", "2.1", "USB Touch Device");
    add("2024-05-01T08:33:00Z", "ZT-3", "stopped", "");
    add("2024-05-01T08:34:00Z", "", "success", "2.1", "USB Touch Device");
    HistoryEntry calibration = Upgrade("2024-05-01T09:00:00Z", "ZT-3", "success");
    calibration.operation = "calibrate";
    calibration.firmwareAfter = "9.9";
    entries.push_back(calibration);
    return entries;
}

// The firmware in the field as the history keeps it with each record equals the same
// computed from every record (as a history of the layout before it is read).
TEST(LineData, TheFirmwareInTheFieldKeptWithEachRecordEqualsItsFullComputation) {
    const fs::path folder = TestFolder();
    HistoryStoreOptions options;
    options.file = (folder / "history.db").string();
    std::vector<nlohmann::json> kept;
    {
        auto store = OpenHistoryStore(options);
        for (const HistoryEntry& e : FieldSequence()) {
            std::string warning;
            ASSERT_TRUE(store->Record(e, warning)) << warning;
            dashboard::LineData data(options.file);
            nlohmann::json summary;
            std::string error;
            ASSERT_TRUE(data.Summary(TwoHours(), summary, error)) << error;
            kept.push_back(summary["firmware"]);
        }
    }
    ASSERT_EQ(kept.back(), nlohmann::json::parse(R"([
        {"kind": "I2C Touch Device", "version": "1.0.0.5", "units": 3},
        {"kind": "I2C Touch Device", "version": "1.0.0.7", "units": 1},
        {"kind": "USB Touch Device", "version": "2.1", "units": 2}])"))
        << kept.back().dump(2);
    // Each step's again, computed from the same records in a history made as of the
    // layout before, and brought up by the next record.
    const std::vector<HistoryEntry> sequence = FieldSequence();
    for (size_t i = 0; i < sequence.size(); ++i) {
        HistoryStoreOptions copy;
        copy.file = (folder / ("computed-" + std::to_string(i) + ".db")).string();
        std::string warning, error;
        {
            auto store = OpenHistoryStore(copy);
            for (size_t j = 0; j <= i; ++j)
                ASSERT_TRUE(store->Record(sequence[j], warning)) << warning;
        }
        {
            history_db::Database db;
            ASSERT_TRUE(history_db::Open(copy.file, SQLITE_OPEN_READWRITE,
                                         std::chrono::milliseconds(2000), db, error))
                << error;
            ASSERT_TRUE(history_db::Execute(db.get(),
                                            "DROP TRIGGER records_field_units; DROP TRIGGER "
                                            "records_field_unnamed; DROP TABLE field_units; "
                                            "DROP TABLE field_unnamed; PRAGMA user_version = 6",
                                            error))
                << error;
        }
        dashboard::LineData data(copy.file);
        nlohmann::json summary;
        ASSERT_TRUE(data.Summary(TwoHours(), summary, error)) << error;
        EXPECT_EQ(summary["firmware"], kept[i]) << "after record " << i;
        // The next record brings the history up: its tables made from every record.
        if (i + 1 == sequence.size()) break;
        ASSERT_TRUE(OpenHistoryStore(copy)->Record(sequence[i + 1], warning)) << warning;
        ASSERT_TRUE(data.Summary(TwoHours(), summary, error)) << error;
        EXPECT_EQ(summary["firmware"], kept[i + 1]) << "brought up after record " << i;
    }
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
