// Delivering the journal to the central record: batch after batch, each in one
// transaction, a record marked delivered only once the central database has committed
// it. A crash between the two delivers it again, which changes nothing there (the
// station and the UUID are the key, and a record there already is left as it is):
// every record arrives exactly once. A record the server refuses is set aside in the
// journal with its reason, and the others go on; it is tried again only when asked
// (`central sync --retry-refused`). A one-shot command delivers what waits at its end
// for a short while; a station runs a CentralDelivery thread all the time; `central
// sync` delivers the backlog.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "factory/central_record.h"
#include "platform/clock.h"
#include "record/journal.h"

namespace zelmor {

struct DeliverySettings {
    std::string conninfo;  // the central record
    std::string journal;   // the history database; empty: the default one
    size_t batch = 500;    // records in one transaction
};

// What one delivery did.
struct DeliveryPass {
    int64_t delivered = 0;           // records the central record took (new there or not)
    std::optional<int64_t> waiting;  // records still waiting; nullopt when not known
    int64_t refused = 0;             // records the server refused, set aside in the journal
    std::string refusal;             // the oldest refused record's reason
    // Records delivered now whose UUID stands under another station's name too.
    std::vector<JournalRecord> elsewhere;
    bool reached = false;  // the server answered (the records may still have been refused)
    // The server refused the login (no password for it, a wrong one, no entry for it in
    // the server's hba): why, as DeliveryStatusLine says it; empty otherwise.
    std::string loginRefusal;
    std::string error;  // why records are left waiting; empty when none is
};

// Delivers one journal to one central record, keeping its connection from one delivery
// to the next. Not for several threads at once.
class Deliverer {
public:
    explicit Deliverer(DeliverySettings settings);

    // Delivers batch after batch until nothing waits, a fault, `stop` or the deadline.
    DeliveryPass Deliver(Deadline deadline, const std::atomic<bool>* stop = nullptr);

    // The records the server refused wait again, for the next delivery to try.
    bool RetryRefused(std::string& error);
    // The records the server refused, oldest first, with its reasons.
    bool Refused(std::vector<RefusedRecord>& records, std::string& error);

    const DeliverySettings& Settings() const { return m_settings; }

private:
    DeliverySettings m_settings;
    Journal m_journal;
    CentralDatabase m_central;
    // Every record up to this id is delivered: a delivery looks only above it.
    int64_t m_deliveredUpTo = 0;
};

// Where a station's delivery stands.
struct DeliveryStatus {
    int64_t waiting = 0;
    int64_t refused = 0;       // records the server refused, set aside
    std::string refusal;       // the oldest one's reason
    bool unreachable = false;  // the last attempt did not reach the server
    std::string loginRefusal;  // the last attempt's login was refused: why; empty otherwise
    // The first attempt of those that did not reach the server, or whose login was refused.
    std::chrono::system_clock::time_point since{};
    std::string error;  // why the last attempt left records waiting; empty when none did
};

// The station's line: "central: 12 records waiting (server unreachable since 10:02:11)",
// "central: 1 record waiting (login refused since 10:02:11: ...)", "central: 1 refused
// (REASON)", "central: every record delivered". The time is the station's local time.
std::string DeliveryStatusLine(const DeliveryStatus& status);

// The delivery thread of a station: it delivers what waits as soon as it is woken
// (a record was made) and otherwise every 10 s; a server that cannot be reached is
// tried again after 1, 2, 4, ... seconds, at most 30 s apart, on the station's clock.
class CentralDelivery {
public:
    CentralDelivery(DeliverySettings settings, platform::Clock& clock);
    ~CentralDelivery();
    CentralDelivery(const CentralDelivery&) = delete;
    CentralDelivery& operator=(const CentralDelivery&) = delete;

    // Starts the thread; on a virtual clock it takes part in the clock from now on.
    void Start();
    // Ends the thread once its current batch is done (or its time is up).
    void Stop();
    // A record was made: it is delivered now, unless the thread waits to try the
    // server again.
    void Wake();
    DeliveryStatus Status() const;
    const DeliverySettings& Settings() const { return m_deliverer.Settings(); }

    // The longest wait between two attempts at a server that cannot be reached.
    static constexpr uint32_t MAX_RETRY_MS = 30000;

private:
    void Run(std::unique_ptr<platform::ClockParticipant> participant);

    Deliverer m_deliverer;
    platform::Clock& m_clock;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    platform::SleepInterrupt m_stopped;  // raised by Stop
    platform::SleepInterrupt m_woken;    // raised by Wake and Stop
    mutable std::mutex m_lock;
    DeliveryStatus m_status;
};

}  // namespace zelmor
