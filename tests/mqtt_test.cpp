// The station's MQTT feed against a real broker that each test starts for itself
// (Debian's mosquitto on 127.0.0.1, a free port, its persistence in the test's folder):
// records delivered once acknowledged, across a broker that is absent at the start or
// restarted in the middle; a refused login; the status; the names and URLs refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/station_feed.h"
#include "cli/unit.h"
#include "factory/mqtt.h"
#include "factory/mqtt_sink.h"
#include "support/history_entries.h"
#include "support/mqtt_broker.h"
#include "support/rows.h"
#include "support/run_cli.h"

namespace zelmor {
namespace {

using test::Broker;
using test::FreePort;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A consumer such as a factory's MES: a kept session, so that records sent while it
// or the broker was away reach it once both are back; it tells repeats by UUID.
class Consumer {
public:
    explicit Consumer(const MqttUrl& url)
        : m_client([&] {
              MqttSettings settings;
              settings.url = url;
              settings.clientId = "line-mes";
              settings.cleanSession = false;
              return settings;
          }()) {
        m_client.Subscribe("zelmor/L3/station-1/records", 1,
                           [this](const std::string&, const std::string& payload, bool) {
                               const auto record = nlohmann::json::parse(payload);
                               std::lock_guard lock(m_mutex);
                               ++m_received[record.at("uuid").get<std::string>()];
                           });
        std::string error;
        EXPECT_TRUE(m_client.Start(error)) << error;
        EXPECT_TRUE(m_client.WaitConnected(Clock::now() + 10s));
    }
    std::map<std::string, int> Received() {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    // Before the client: its thread, which fills them, ends before they go.
    std::mutex m_mutex;
    std::map<std::string, int> m_received;
    MqttClient m_client;
};

std::vector<std::pair<int64_t, HistoryEntry>> Records(int64_t first, int64_t count) {
    std::vector<std::pair<int64_t, HistoryEntry>> records;
    for (int64_t id = first; id < first + count; ++id) {
        HistoryEntry entry = test::UpgradeEntry("2024-05-01T09:00:12Z", "1-" + std::to_string(id),
                                                "success", "fw.hex");
        entry.line = "L3";
        records.emplace_back(id, entry);
    }
    return records;
}

// Delivers until every record is acknowledged, or the time is up; the ids delivered.
std::set<int64_t> DeliverAll(MqttRecordSink& sink,
                             const std::vector<std::pair<int64_t, HistoryEntry>>& records,
                             std::chrono::seconds within) {
    std::set<int64_t> delivered;
    const auto deadline = Clock::now() + within;
    while (delivered.size() < records.size() && Clock::now() < deadline) {
        std::vector<std::pair<int64_t, HistoryEntry>> waiting;
        for (const auto& record : records)
            if (!delivered.count(record.first)) waiting.push_back(record);
        for (int64_t id : sink.Deliver(waiting, std::min(deadline, Clock::now() + 1s)))
            delivered.insert(id);
    }
    return delivered;
}

MqttSettings StationSettings(const MqttUrl& url) {
    return StationFeedSettings(url, "L3", "station-1", {}, {});
}

TEST(MqttFeed, RecordsReachAPersistentConsumerExactlyOnceByUuidAcrossABrokerRestart) {
    const std::string folder = test::TestFolder();
    Broker broker(folder, FreePort());
    broker.Start();
    std::map<std::string, int> received;
    {
        Consumer consumer(broker.Url());
        MqttClient client(StationSettings(broker.Url()));
        std::string error;
        ASSERT_TRUE(client.Start(error)) << error;
        MqttRecordSink sink(client, RecordsTopic("L3", "station-1"));
        const auto first = Records(1, 100);
        EXPECT_EQ(DeliverAll(sink, first, 10s).size(), 100u);
        // The broker goes away in the middle of the run, with records on their way.
        const auto second = Records(101, 100);
        sink.Deliver(second, Clock::now());
        broker.Stop();
        broker.Start();
        EXPECT_EQ(DeliverAll(sink, second, 30s).size(), 100u);
        const auto deadline = Clock::now() + 10s;
        while (consumer.Received().size() < 200 && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        received = consumer.Received();
    }
    // Every record reached the consumer; one sent again tells itself by its UUID.
    EXPECT_EQ(received.size(), 200u);
}

TEST(MqttFeed, RecordsWaitForABrokerThatIsAbsentAtTheStart) {
    const std::string folder = test::TestFolder();
    Broker broker(folder, FreePort());
    MqttClient client(StationSettings(broker.Url()));
    std::string error;
    ASSERT_TRUE(client.Start(error)) << error;
    MqttRecordSink sink(client, RecordsTopic("L3", "station-1"));
    const auto records = Records(1, 10);
    EXPECT_TRUE(sink.Deliver(records, Clock::now() + 200ms).empty());
    EXPECT_FALSE(client.Connected());
    EXPECT_NE(client.Problem().find("broker not reachable"), std::string::npos) << client.Problem();
    broker.Start();
    EXPECT_EQ(DeliverAll(sink, records, 30s).size(), 10u);
}

TEST(MqttFeed, ARefusedLoginSaysSoAndDeliversNothing) {
    const std::string folder = test::TestFolder();
    const std::string passwords = folder + "/passwords";
    ASSERT_EQ(std::system(("mosquitto_passwd -c -b " + passwords + " station-1 right-one").c_str()),
              0);
    chmod(passwords.c_str(), 0600);
    Broker broker(folder, FreePort(), passwords);
    broker.Start();
    const std::string wrong = folder + "/wrong";
    std::ofstream(wrong) << "wrong-one\n";
    chmod(wrong.c_str(), 0600);
    MqttClient client(StationFeedSettings(broker.Url(), "L3", "station-1", "station-1", wrong));
    std::string error;
    ASSERT_TRUE(client.Start(error)) << error;
    MqttRecordSink sink(client, RecordsTopic("L3", "station-1"));
    EXPECT_TRUE(sink.Deliver(Records(1, 3), Clock::now() + 1500ms).empty());
    EXPECT_FALSE(client.Connected());
    EXPECT_NE(client.Problem().find("refused"), std::string::npos) << client.Problem();
    EXPECT_EQ(client.Problem().find("wrong-one"), std::string::npos);

    // A password file that others can read is refused before anything is sent.
    chmod(wrong.c_str(), 0644);
    MqttClient careless(StationFeedSettings(broker.Url(), "L3", "station-1", "station-1", wrong));
    EXPECT_FALSE(careless.Start(error));
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
}

// A station's unit is restarting through its restart and the bootloader's search (whose
// progress is no part of the download's), then flashing from 0%.
TEST(MqttFeed, AUnitIsRestartingUntilItsDownloadAndThenFlashingFromZero) {
    const std::string folder = test::TestFolder();
    Broker broker(folder, FreePort());
    broker.Start();
    std::mutex mutex;
    std::vector<std::string> payloads;
    MqttSettings reader;
    reader.url = broker.Url();
    MqttClient consumer(reader);
    const std::string topic = StatusTopic("L3", "station-1");
    consumer.Subscribe(topic, 1, [&](const std::string&, const std::string& payload, bool) {
        std::lock_guard lock(mutex);
        payloads.push_back(payload);
    });
    std::string error;
    ASSERT_TRUE(consumer.Start(error)) << error;
    ASSERT_TRUE(consumer.WaitConnected(Clock::now() + 10s));

    cli::GlobalOptions options;
    options.mqtt = "mqtt://127.0.0.1:" + std::to_string(broker.Url().port);
    options.record.line = "L3";
    options.record.station = "station-1";
    options.noHistory = true;
    std::unique_ptr<cli::StationFeed> feed = cli::StationFeed::Open(options, error);
    ASSERT_TRUE(feed) << error;
    cli::Unit unit;
    unit.where = "1-3";
    std::strcpy(unit.result.record.szSerial, "ZT-1");
    unit.stage = cli::Stage::Running;
    const auto shows = [&](UpgradePhase phase, uint32_t percent, const PortStatus& expected) {
        unit.phase = phase;
        unit.percent = percent;
        const std::string want = MqttStatusFeed::Payload({expected});
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            feed->Update({&unit});
            {
                std::lock_guard lock(mutex);
                if (!payloads.empty() && payloads.back() == want) return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "last: " << (payloads.empty() ? "none" : payloads.back());
        return false;
    };
    EXPECT_TRUE(shows(UpgradePhase::Restarting, 0, {"1-3", "restarting", -1, "ZT-1"}));
    EXPECT_TRUE(shows(UpgradePhase::Writing, 0, {"1-3", "flashing", 0, "ZT-1"}));
    EXPECT_TRUE(shows(UpgradePhase::Returning, 100, {"1-3", "restarting", -1, "ZT-1"}));
    feed->End();
}

TEST(MqttFeed, TheStatusIsRetainedAtMostOnceASecondAndOfflineOnceTheStationIsGone) {
    const std::string folder = test::TestFolder();
    Broker broker(folder, FreePort());
    broker.Start();
    std::string error;
    MqttClient station(StationSettings(broker.Url()));
    ASSERT_TRUE(station.Start(error)) << error;
    ASSERT_TRUE(station.WaitConnected(Clock::now() + 10s));
    MqttStatusFeed feed(station, StatusTopic("L3", "station-1"));
    const Clock::time_point t0{};
    feed.Update({{"1-1", "flashing", 10, "ZT-1"}}, t0);
    feed.Update({{"1-1", "flashing", 40, "ZT-1"}}, t0 + 300ms);
    feed.Update({{"1-1", "flashing", 70, "ZT-1"}}, t0 + 600ms);
    EXPECT_EQ(feed.Published(), 1u);
    EXPECT_EQ(feed.Flush(t0 + 900ms), t0 + 1s);
    EXPECT_EQ(feed.Flush(t0 + 1s), std::nullopt);
    EXPECT_EQ(feed.Published(), 2u);
    feed.Update({{"1-1", "flashing", 70, "ZT-1"}}, t0 + 5s);  // nothing changed
    EXPECT_EQ(feed.Published(), 2u);

    // A consumer that comes later finds the last status, retained.
    std::mutex mutex;
    std::map<std::string, std::string> statuses;
    MqttSettings reader;
    reader.url = broker.Url();
    MqttClient consumer(reader);
    consumer.Subscribe("zelmor/+/+/status", 1,
                       [&](const std::string& topic, const std::string& payload, bool) {
                           std::lock_guard lock(mutex);
                           statuses[topic] = payload;
                       });
    ASSERT_TRUE(consumer.Start(error)) << error;
    const auto until = [&](const std::string& topic, const std::string& want) {
        const auto deadline = Clock::now() + 10s;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (statuses[topic].find(want) != std::string::npos || Clock::now() > deadline)
                    return statuses[topic];
            }
            std::this_thread::sleep_for(20ms);
        }
    };
    const std::string topic = StatusTopic("L3", "station-1");
    EXPECT_EQ(until(topic, "70"), MqttStatusFeed::Payload({{"1-1", "flashing", 70, "ZT-1"}}));
    feed.Offline(Clock::now() + 5s);
    station.Stop();
    EXPECT_EQ(until(topic, "offline"), OFFLINE_STATUS);

    // A station that goes away unasked leaves "offline" behind by its last will.
    const std::string other = StatusTopic("L3", "station-2");
    {
        test::RunningCli killed({"--simulate", "--yes", "--line", "L3", "--station", "station-2",
                                 "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.Url().port),
                                 "station", ZELMOR_SAMPLE_HEX});
        EXPECT_NE(until(other, "online").find("online"), std::string::npos);
        killed.Signal(SIGKILL);
    }
    EXPECT_EQ(until(other, "offline"), OFFLINE_STATUS);
}

struct NameRow {
    const char* name;
    const char* value;
    bool taken;
};
class TopicName : public ::testing::TestWithParam<NameRow> {};
TEST_P(TopicName, IsTakenOnlyWhereItLeavesTheTopicAsItIs) {
    std::string error;
    EXPECT_EQ(CheckTopicName("line", GetParam().value, error), GetParam().taken) << error;
}
const NameRow NAMES[] = {{"plain", "L3", true},       {"spaces", "line 3 east", true},
                         {"slash", "L3/east", false}, {"plus", "L+3", false},
                         {"hash", "L#3", false},      {"empty", "", false},
                         {"control", "L3\n", false}};
INSTANTIATE_TEST_SUITE_P(, TopicName, ::testing::ValuesIn(NAMES), test::RowName());

struct UrlRow {
    const char* name;
    const char* url;
    const char* host;  // null: refused
    int port;
    bool tls;
};
class BrokerUrl : public ::testing::TestWithParam<UrlRow> {};
TEST_P(BrokerUrl, IsReadOrRefused) {
    const UrlRow& row = GetParam();
    std::string error;
    const std::optional<MqttUrl> url = ParseMqttUrl(row.url, error);
    ASSERT_EQ(url.has_value(), row.host != nullptr) << error;
    if (!url) return;
    EXPECT_EQ(url->host, row.host);
    EXPECT_EQ(url->port, row.port);
    EXPECT_EQ(url->tls, row.tls);
}
const UrlRow URLS[] = {
    {"plain", "mqtt://broker.example", "broker.example", 1883, false},
    {"port", "mqtt://broker.example:1884", "broker.example", 1884, false},
    {"tls", "mqtts://broker.example", "broker.example", 8883, true},
    {"ipv6", "mqtt://[::1]:1883", "::1", 1883, false},
    {"credentials", "mqtt://user:secret@broker.example", nullptr, 0, false},
    {"path", "mqtt://broker.example/line", nullptr, 0, false},
    {"scheme", "http://broker.example", nullptr, 0, false},
    {"no_port", "mqtt://broker.example:", nullptr, 0, false},
    {"big_port", "mqtt://broker.example:65536", nullptr, 0, false},
    {"huge_port", "mqtt://broker.example:18446744073709551617", nullptr, 0, false},
    {"zero_port", "mqtt://broker.example:0", nullptr, 0, false},
    {"signed_port", "mqtt://broker.example:+1883", nullptr, 0, false},
};
INSTANTIATE_TEST_SUITE_P(, BrokerUrl, ::testing::ValuesIn(URLS), test::RowName());

}  // namespace
}  // namespace zelmor
