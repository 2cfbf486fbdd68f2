// The line view on the central record: its figures from the server, and a unit that a
// station delivers pushed to the page through the record's notifications.
#include <httplib.h>

#include <mutex>
#include <thread>

#include "dashboard/central_data.h"
#include "support/central_fixture.h"
#include "support/line_view.h"
#include "support/summary_reads.h"

namespace zelmor::test {
namespace {

using namespace std::chrono_literals;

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
