#include "frontend/central_delivery.h"

#include <algorithm>
#include <ctime>
#include <utility>

namespace zelmor {

namespace {

// How long one delivery of the thread may take before the thread checks again whether
// it is to stop.
constexpr auto PASS_TIME = std::chrono::seconds(5);

// How often an idle thread looks for records it was not woken for (those of another
// tool instance on the same history, a calibration's record before its unit ended).
constexpr uint32_t IDLE_MS = 10000;

std::string LocalTimeOfDay(std::chrono::system_clock::time_point time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

}  // namespace

Deliverer::Deliverer(DeliverySettings settings)
    : m_settings(std::move(settings)),
      m_journal(m_settings.journal),
      m_central(m_settings.conninfo) {}

DeliveryPass Deliverer::Deliver(Deadline deadline, const std::atomic<bool>* stop) {
    DeliveryPass pass;
    std::vector<JournalRecord> records;
    std::vector<HistoryEntry> entries;
    std::vector<int64_t> ids;
    for (;;) {
        if (!m_journal.Waiting(CENTRAL_SINK, m_deliveredUpTo, m_settings.batch, records,
                               pass.error)) {
            break;
        }
        if (records.empty()) break;
        if (std::chrono::steady_clock::now() >= deadline || (stop && stop->load())) {
            pass.error = "not delivered in time";
            break;
        }
        entries.clear();
        ids.clear();
        for (JournalRecord& record : records) {
            entries.push_back(std::move(record.entry));
            ids.push_back(record.id);
        }
        size_t added = 0;
        bool lost = false;
        if (!m_central.Insert(entries, deadline, added, lost, pass.error)) {
            pass.reached = pass.reached || !lost;
            break;
        }
        pass.reached = true;
        // Only after the central database committed them.
        if (!m_journal.MarkDelivered(CENTRAL_SINK, ids, pass.error)) break;
        pass.delivered += static_cast<int64_t>(ids.size());
        m_deliveredUpTo = ids.back();
    }
    std::string countError;
    pass.waiting = m_journal.CountWaiting(CENTRAL_SINK, m_deliveredUpTo, countError);
    if (pass.error.empty() && !pass.waiting) pass.error = countError;
    return pass;
}

std::string DeliveryStatusLine(const DeliveryStatus& status) {
    std::string line = "central: ";
    if (status.waiting == 0 && status.error.empty()) return line + "every record delivered";
    line += std::to_string(status.waiting) + (status.waiting == 1 ? " record" : " records") +
            " waiting";
    if (status.unreachable) {
        line += " (server unreachable since " + LocalTimeOfDay(status.unreachableSince) + ")";
    } else if (!status.error.empty()) {
        line += " (" + status.error + ")";
    }
    return line;
}

CentralDelivery::CentralDelivery(DeliverySettings settings, platform::Clock& clock)
    : m_deliverer(std::move(settings)), m_clock(clock) {}

CentralDelivery::~CentralDelivery() {
    Stop();
}

void CentralDelivery::Start() {
    if (m_thread.joinable()) return;
    m_thread = std::thread([this, participant = std::make_unique<platform::ClockParticipant>(
                                      m_clock)]() mutable { Run(std::move(participant)); });
}

void CentralDelivery::Stop() {
    m_stop = true;
    m_stopped.Raise();
    m_woken.Raise();
    if (m_thread.joinable()) m_thread.join();
}

void CentralDelivery::Wake() {
    m_woken.Raise();
}

DeliveryStatus CentralDelivery::Status() const {
    std::lock_guard lock(m_lock);
    return m_status;
}

void CentralDelivery::Run(std::unique_ptr<platform::ClockParticipant> participant) {
    uint32_t retryMs = 0;
    while (!m_stop) {
        if (!m_stop) m_woken.Reset();
        DeliveryPass pass;
        {
            // Waiting for the server is no time of the clock's: a virtual clock moves on.
            const platform::OtherWait network(m_clock);
            pass = m_deliverer.Deliver(std::chrono::steady_clock::now() + PASS_TIME, &m_stop);
        }
        {
            std::lock_guard lock(m_lock);
            if (pass.waiting) m_status.waiting = *pass.waiting;
            m_status.error = pass.error;
            const bool unreachable = !pass.error.empty() && !pass.reached;
            if (unreachable && !m_status.unreachable)
                m_status.unreachableSince = std::chrono::system_clock::now();
            m_status.unreachable = unreachable;
        }
        if (m_stop) break;
        if (pass.error.empty()) {
            retryMs = 0;
            m_clock.SleepMs(IDLE_MS, &m_woken);
        } else {
            // A server that refuses the records is tried again as one that cannot be
            // reached: what refused them may be put right meanwhile.
            retryMs = retryMs == 0 ? 1000 : std::min(retryMs * 2, MAX_RETRY_MS);
            m_clock.SleepMs(retryMs, &m_stopped);
        }
    }
    participant.reset();
}

}  // namespace zelmor
