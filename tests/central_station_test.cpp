// A station on the central record, under ThreadSanitizer too: its delivery thread beside
// its units across a server stopped in the middle of its run, and beside its feed to a
// broker from the same journal.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "factory/mqtt.h"
#include "support/central_fixture.h"
#include "support/mqtt_broker.h"

namespace zelmor::test {
namespace {

// A station delivers as it goes; a server that is away when the station starts, and one
// stopped in the middle of its run (for many minutes of the station's clock) and started
// again, gets every record, once, and the station says meanwhile that its records wait.
TEST_F(CentralTest, AStationDeliversAcrossAServerAwayAtItsStartAndStoppedInTheMiddle) {
    constexpr int UNITS = 48;
    const std::string journal = Journal("h.db");
    const std::string errors = Journal("station.err");
    m_server->Stop();
    RunningCli station(StationArgs(Stream(UNITS, 100000, 40000), UNITS, journal, "station-1",
                                   m_server->Conninfo("station-1")),
                       errors);
    int ended = 0;
    // The server's changes while the station stands still, so that it runs on each side.
    const auto change = [&](int after, bool start) {
        ASSERT_TRUE(ReadUnitsEnded(station, ended, after));
        station.Signal(SIGSTOP);
        if (start) {
            m_server->Start();
        } else {
            m_server->Stop();
        }
        station.Signal(SIGCONT);
    };
    change(6, true);
    change(18, false);
    change(32, true);
    std::string rest;
    EXPECT_EQ(station.Finish(rest), 0) << rest;

    EXPECT_EQ(m_server->Count("station = 'station-1'"), UNITS);
    EXPECT_EQ(m_server->Query("SELECT count(DISTINCT serial) FROM zelmor.records"),
              std::to_string(UNITS));
    std::ifstream in(errors);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(std::regex_search(
        said, std::regex("central: [0-9]+ records? waiting \\(server unreachable since "
                         "[0-9]{2}:[0-9]{2}:[0-9]{2}\\)")))
        << said;
    EXPECT_NE(said.find("central: every record delivered"), std::string::npos) << said;
    const CliResult local = Run({"--json", "--history", journal, "history"});
    EXPECT_EQ(Json(local).size(), size_t{UNITS});
}

// One journal, two sinks: a station with both the central record and a broker delivers
// to each what it has not taken, whichever took a record first. The broker takes the
// first units' records while the server is away, the server the next ones' (and the
// first ones') while the broker is away, and the broker, back, the ones it missed.
TEST_F(CentralTest, AStationOfBothSinksDeliversToEachWhatTheOtherTookFirst) {
    const std::string journal = Journal("h.db");
    const std::string brokerFolder = Journal("broker");
    fs::create_directories(brokerFolder);
    Broker broker(brokerFolder, FreePort());
    broker.Start();
    // A consumer with a kept session, so that it gets what the broker took while it was
    // away; the UUIDs it received, each with how often.
    std::mutex mutex;
    std::map<std::string, int> received;
    MqttSettings settings;
    settings.url = broker.Url();
    settings.clientId = "line-mes";
    settings.cleanSession = false;
    MqttClient consumer(settings);
    consumer.Subscribe("zelmor/L3/station-1/records", 1,
                       [&](const std::string&, const std::string& payload, bool) {
                           const auto record = nlohmann::json::parse(payload);
                           std::lock_guard lock(mutex);
                           ++received[record.at("uuid").get<std::string>()];
                       });
    std::string error;
    ASSERT_TRUE(consumer.Start(error)) << error;
    ASSERT_TRUE(
        consumer.WaitConnected(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    const auto receivedNow = [&] {
        std::lock_guard lock(mutex);
        return received;
    };
    const std::string mqtt = broker.UrlText();
    const auto runStation = [&](int units) {
        std::vector<std::string> args = StationArgs(Stream(units, 100000, 40000), units, journal,
                                                    "station-1", m_server->Conninfo("station-1"));
        args.insert(args.begin(), {"--line", "L3", "--mqtt", mqtt});
        RunningCli station(args, Journal("station.err"));
        std::string rest;
        EXPECT_EQ(station.Finish(rest), 0) << rest;
    };
    const auto brokerHas = [&](size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (receivedNow().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return receivedNow().size();
    };

    m_server->Stop();
    runStation(2);
    EXPECT_EQ(brokerHas(2), 2u);
    m_server->Start();
    EXPECT_EQ(m_server->Count(), 0);

    broker.Stop();
    runStation(2);
    EXPECT_EQ(m_server->Count(), 4) << "with the two the broker took first";

    broker.Start();
    runStation(1);
    EXPECT_EQ(m_server->Count(), 5);
    EXPECT_EQ(brokerHas(5), 5u) << "with the two the central record took first";

    // Both hold every record of the journal, each once.
    const CliResult local = Run({"--json", "--history", journal, "history"});
    ASSERT_EQ(Json(local).size(), 5u);
    const std::map<std::string, int> atTheEnd = receivedNow();
    for (const auto& record : Json(local)) {
        const std::string uuid = record["uuid"];
        EXPECT_EQ(m_server->Count("uuid = '" + uuid + "'"), 1) << uuid;
        EXPECT_EQ(atTheEnd.count(uuid), 1u) << uuid;
    }
}

}  // namespace
}  // namespace zelmor::test
