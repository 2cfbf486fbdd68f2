// The station's feed over MQTT (--mqtt URL, or the station file's mqtt): every record of
// its journal (the history) published to zelmor/LINE/STATION/records and marked
// delivered there once the broker acknowledged it; each port's state, kept retained at
// zelmor/LINE/STATION/status; "offline" once the station ends or dies. The option is
// defined and checked here.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/options.h"

namespace zelmor {
class MqttClient;
class MqttStatusFeed;
}  // namespace zelmor

namespace zelmor::cli {

struct CliDefinition;
struct RecordDelivery;
struct Unit;

// Adds --mqtt URL to the definition.
void DefineMqttOption(CliDefinition& cli);

// After a parse: the broker from the station file where the command line names none
// (for runs on real devices, and for the line view), the URL and the topic's names
// checked. A usage error is said on `err` and its exit status returned.
std::optional<int> ShapeMqttOption(CliDefinition& cli, std::ostream& err);

class StationFeed {
public:
    // The feed of the options' broker; null with `error` when it cannot be had (no
    // library, a password file others can read). A broker that is not there is tried
    // again meanwhile.
    static std::unique_ptr<StationFeed> Open(const GlobalOptions& options, std::string& error);
    ~StationFeed();

    // The station's units as they are now; published at most once a second.
    void Update(const std::vector<const Unit*>& units);
    // A unit's records are in the journal: they are delivered now.
    void Wake();
    // The station ends: what waits is delivered for at most 2 s more, and its status
    // says offline.
    void End();

private:
    StationFeed() = default;
    void Deliver();
    // Shared only so that the Windows build, which never makes them, needs neither's
    // destructor.
    std::shared_ptr<MqttClient> m_client;
    std::shared_ptr<MqttStatusFeed> m_status;
    std::unique_ptr<RecordDelivery> m_delivery;  // none without a journal
};

// A one-shot command's records, delivered to the broker for at most 2 s at its end.
void DeliverToBrokerAtEnd(const CliDefinition& cli, std::ostream& err);

}  // namespace zelmor::cli
