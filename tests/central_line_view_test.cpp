// The line view on the central record: its figures from the server, and a unit that a
// station delivers pushed to the page through the record's notifications.
#include <httplib.h>

#include <mutex>
#include <thread>

#include "dashboard/central_data.h"
#include "factory/central_record.h"
#include "support/central_fixture.h"
#include "support/line_view.h"
#include "support/summary_reads.h"

namespace zelmor::test {
namespace {

using namespace std::chrono_literals;

// A database of the schema before the firmware in the field was kept (step 4).
class CentralStep4Test : public CentralTest {
protected:
    void Init() override {
        for (const CentralSchemaStep& step : CentralSchemaSteps()) {
            if (step.step <= 4) m_server->Query(std::string("BEGIN;") + step.sql + "COMMIT;");
        }
    }
};

// The firmware in the field as the central record keeps it with each record equals the
// same computed from every record, after each of a sequence: the first records there
// before step 5 (which fills its tables from them), the rest after.
TEST_F(CentralStep4Test, TheFirmwareInTheFieldKeptWithEachRecordEqualsItsFullComputation) {
    struct Row {
        const char* time;
        const char* serial;
        const char* outcome;
        const char* version;
        const char* kind;
    };
    const Row rows[] = {
        {"08:00", "ZT-1", "success", "1.0.0.5", "I2C"},
        {"08:05", "ZT-2", "success", "1.0.0.5", "I2C"},
        {"08:10", "ZT-1", "success", "1.0.0.6", "I2C"},
        {"08:03", "ZT-2", "success", "1.0.0.4", "I2C"},
        {"08:20", "ZT-2", "failed", "", "I2C"},
        {"08:10", "ZT-1", "success", "1.0.0.7", "I2C"},
        {"08:30", "", "success", "1.0.0.5", "I2C"},
        {"08:01", "ZT-1", "success", "1.0.0.8", "I2C"},
        {"08:31", "", "success", "1.0.0.5", "I2C"},
        {"08:32", "ZT-3", "success", "2.1", "USB"},
        {"08:33", "ZT-3", "stopped", "", "USB"},
        {"08:34", "", "success", "2.1", "USB"},
        {"08:35", "ZT-3", "success", "2.2", "USB"},
    };
    const std::string computed =
        "SELECT coalesce(string_agg(device_kind || ' ' || firmware_after || ' ' || n, ', ' ORDER "
        "BY device_kind, n DESC, firmware_after), '') FROM (SELECT device_kind, firmware_after, "
        "count(*) AS n FROM zelmor.records r WHERE operation = 'upgrade' AND outcome = 'success' "
        "AND firmware_after <> '' AND (serial = '' OR NOT EXISTS (SELECT 1 FROM zelmor.records q "
        "WHERE q.serial = r.serial AND q.operation = 'upgrade' AND q.outcome = 'success' AND "
        "q.firmware_after <> '' AND (q.time, q.arrival) > (r.time, r.arrival))) GROUP BY "
        "device_kind, firmware_after) AS field";
    dashboard::CentralLineData data(m_server->Conninfo("quality"));
    const dashboard::Window window = {"2024-05-01T08:00:00Z", "2024-05-01T10:00:00Z", "", {}};
    int n = 0;
    for (const Row& row : rows) {
        if (n == 6) {
            const CliResult r = RunCli({"--central", m_server->Admin(), "central", "init"});
            ASSERT_EQ(r.exitCode, 0) << r.err;
        }
        m_server->Query(
            std::string("INSERT INTO zelmor.records (uuid, time, station, line, operator, "
                        "work_order, host, port, serial, fixture, operation, device_kind, "
                        "vendor_id, product_id, firmware_before, firmware_after, hex_path, "
                        "image_sha256, outcome, failure, verified_by, seconds, simulated, "
                        "tool_version, manifest_sha256, manifest_key, approved_image, "
                        "approved_version, override_login, override_reason) VALUES "
                        "(gen_random_uuid(), '2024-05-01T") +
            row.time + ":00Z', 'station-1', '', '', '', '', '1-1', '" + row.serial +
            "', '', 'upgrade', '" + row.kind + "', 0, 0, '', '" + row.version + "', '', '', '" +
            row.outcome + "', '', '', 0, false, '', '', '', '', '', '', '')");
        ++n;
        nlohmann::json summary;
        std::string error;
        ASSERT_TRUE(data.Summary(window, summary, error)) << error;
        std::string shown;
        for (const auto& field : summary["firmware"]) {
            shown += (shown.empty() ? "" : ", ") + field["kind"].get<std::string>() + " " +
                     field["version"].get<std::string>() + " " +
                     std::to_string(field["units"].get<int>());
        }
        EXPECT_EQ(shown, m_server->Query(computed)) << "after record " << n;
    }
    EXPECT_EQ(m_server->Query("SELECT count(*) FROM zelmor.field_units"), "3");
}

// A summary of the central record holds back none of the records' reads.
TEST_F(CentralTest, TheCentralRecordIsReadWhileASummaryIsComputed) {
    ASSERT_EQ(Run(StationArgs(Stream(2, 100000, 40000), 2, Journal("h.db"), "station-1",
                              m_server->Conninfo("station-1")))
                  .exitCode,
              0);
    dashboard::CentralLineData data(m_server->Conninfo("quality"));
    const dashboard::Window window = {"2024-05-01T08:00:00Z", "2024-05-01T10:00:00Z", "", {}};
    EXPECT_TRUE(ReadsWhileSummarizing(data, window, 2));
}

TEST_F(CentralTest, TheLineViewShowsTheCentralRecordAndEachUnitAsItArrives) {
    const std::string journal = Journal("h.db");
    ASSERT_EQ(Run(StationArgs(Stream(3, 100000, 40000), 3, journal, "station-1",
                              m_server->Conninfo("station-1")))
                  .exitCode,
              0);
    // The line view on the central record, as the quality engineer's login reads it.
    LineView view({"--central", m_server->Conninfo("quality")}, {});
    EXPECT_EQ(view.StartLine().find(READER_PASSWORD), std::string::npos);

    const nlohmann::json summary = view.Get("/api/summary");
    ASSERT_EQ(summary["yield"].size(), 1u);
    EXPECT_EQ(summary["yield"][0]["station"], "station-1");
    EXPECT_EQ(summary["yield"][0]["units"], 3);
    EXPECT_EQ(summary["yield"][0]["firstPass"], 3);
    ASSERT_EQ(summary["ports"].size(), 1u);  // the units came one after another on one port
    EXPECT_EQ(summary["ports"][0]["station"], "station-1");
    const nlohmann::json recent = view.Get("/api/recent");
    ASSERT_EQ(recent["records"].size(), 3u);
    const std::string serial = recent["records"][0]["serial"];
    EXPECT_EQ(view.Get("/api/unit?serial=" + serial)["records"].size(), 1u);

    // A live view from the newest record on: the next station's unit comes to it.
    std::mutex mutex;
    std::string events;
    httplib::Client stream("127.0.0.1", view.Port());
    stream.set_read_timeout(20, 0);
    std::thread reader([&] {
        stream.Get("/events?after=" + std::to_string(recent["lastId"].get<int64_t>()),
                   [&](const char* data, size_t length) {
                       std::lock_guard lock(mutex);
                       events.append(data, length);
                       return events.find("event: record") == std::string::npos;
                   });
    });
    ASSERT_EQ(Run(StationArgs(Stream(1, 100000, 40000), 1, Journal("h2.db"), "station-2",
                              m_server->Conninfo("station-2")))
                  .exitCode,
              0);
    reader.join();
    EXPECT_NE(events.find("\"station\":\"station-2\""), std::string::npos) << events;
}

}  // namespace
}  // namespace zelmor::test
