/*
 * Moves waiting journal records to the central database in batches and reports how that stands.
 * One pass reads a batch above the last delivered id, inserts it, and only then marks its records
 * in the journal, until nothing waits or a fault, a stop or the deadline ends it. A background
 * thread runs such passes, copies each outcome into a status under a lock, and sleeps until it is
 * woken or a retry is due.
 */
#include "factory/central_delivery.h"

#include <algorithm>
#include <cstdint>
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

// The journal and the connection are built from m_settings, not from the moved parameter, so
// m_settings has to stay declared before them.
Deliverer::Deliverer(DeliverySettings settings)
    : m_settings(std::move(settings)),
      m_journal(m_settings.journal),
      m_central(m_settings.conninfo) {}

DeliveryPass Deliverer::Deliver(Deadline deadline, const std::atomic<bool>* stop) {
    DeliveryPass pass;
    std::vector<JournalRecord> records;
    std::vector<HistoryEntry> entries;
    std::vector<int64_t> delivered;
    std::vector<JournalRefusal> refused;
    for (;;) {
        if (!m_journal.Waiting(CENTRAL_SINK, m_deliveredUpTo, m_settings.batch, records,
                               pass.error)) {
            break;
        }
        if (records.empty()) break;
        // Tested after the look for records: a pass that finds nothing waiting ends without an
        // error even when its time is up.
        if (std::chrono::steady_clock::now() >= deadline || (stop && stop->load())) {
            pass.error = "not delivered in time";
            break;
        }
        entries.clear();
        for (const JournalRecord& record : records)
            entries.push_back(record.entry);
        InsertResult result;
        if (!m_central.Insert(entries, deadline, result, pass.error)) {
            pass.reached = pass.reached || !result.lost;
            pass.loginRefusal = m_central.LoginRefusal();
            break;
        }
        pass.reached = true;
        delivered.clear();
        refused.clear();
        size_t next = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            // One walk suffices because Insert lists its refusals in ascending order. With 3
            // records and number 1 refused, 0 is delivered, 1 matches and moves next on, and 2 is
            // delivered.
            if (next < result.refused.size() && result.refused[next].first == i) {
                refused.push_back({records[i].id, result.refused[next++].second});
            } else {
                delivered.push_back(records[i].id);
            }
        }
        // Only after the central database committed them.
        if (!m_journal.MarkDelivered(CENTRAL_SINK, delivered, pass.error, refused)) break;
        pass.delivered += static_cast<int64_t>(delivered.size());
        // The mark passes refused records too: the journal has set them aside with their reasons.
        m_deliveredUpTo = records.back().id;
        for (const size_t i : result.elsewhere)
            pass.elsewhere.push_back(std::move(records[i]));
    }
    std::string countError;
    // Counted after a fault as well, so that the pass tells what is left. A count that fails
    // leaves waiting empty, and its error is told only where the delivery itself had none.
    pass.waiting = m_journal.CountWaiting(CENTRAL_SINK, m_deliveredUpTo, countError);
    pass.refused = m_journal.CountRefused(CENTRAL_SINK, countError).value_or(0);
    std::vector<RefusedRecord> oldest;
    if (pass.refused > 0 && m_journal.Refused(CENTRAL_SINK, 1, oldest, countError) &&
        !oldest.empty()) {
        pass.refusal = oldest.front().reason;
    }
    if (pass.error.empty() && !pass.waiting) pass.error = countError;
    return pass;
}

bool Deliverer::RetryRefused(std::string& error) {
    // Refused records can lie below the mark, so it goes back to the start; otherwise the next
    // delivery would not look at them.
    m_deliveredUpTo = 0;
    return m_journal.ForgetRefusals(CENTRAL_SINK, error);
}

bool Deliverer::Refused(std::vector<RefusedRecord>& records, std::string& error) {
    return m_journal.Refused(CENTRAL_SINK, static_cast<size_t>(INT64_MAX), records, error);
}

std::string DeliveryStatusLine(const DeliveryStatus& status) {
    std::string line;
    // With 3 waiting, no error and 1 refused the result is "central: 3 records waiting, 1 refused
    // (REASON)". An error with a count of 0 still gives "0 records waiting" and the cause.
    if (status.waiting > 0 || !status.error.empty()) {
        line = std::to_string(status.waiting) + (status.waiting == 1 ? " record" : " records") +
               " waiting";
        if (!status.loginRefusal.empty()) {
            line += " (login refused since " + LocalTimeOfDay(status.since) + ": " +
                    status.loginRefusal + ")";
        } else if (status.unreachable) {
            line += " (server unreachable since " + LocalTimeOfDay(status.since) + ")";
        } else if (!status.error.empty()) {
            line += " (" + status.error + ")";
        }
    }
    if (status.refused > 0) {
        line += (line.empty() ? "" : ", ") + std::to_string(status.refused) + " refused (" +
                status.refusal + ")";
    }
    return "central: " + (line.empty() ? std::string("every record delivered") : line);
}

CentralDelivery::CentralDelivery(DeliverySettings settings, platform::Clock& clock)
    : m_deliverer(std::move(settings)), m_clock(clock) {}

CentralDelivery::~CentralDelivery() {
    Stop();
}

void CentralDelivery::Start() {
    if (m_thread.joinable()) return;
    // The participant is made in the caller's thread, so it exists before Start returns and before
    // the new thread runs.
    m_thread = std::thread([this, participant = std::make_unique<platform::ClockParticipant>(
                                      m_clock)]() mutable { Run(std::move(participant)); });
}

void CentralDelivery::Stop() {
    // The flag is set first, so that a thread woken by either signal finds it. One signal ends the
    // wait for a retry, the other the idle wait.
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
        // Reset before the delivery, not after it: a Wake during the pass stays raised and cuts
        // the idle sleep short, so its record does not wait for the next look.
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
            m_status.refused = pass.refused;
            m_status.refusal = pass.refusal;
            m_status.error = pass.error;
            const bool unreachable =
                !pass.error.empty() && !pass.reached && pass.loginRefusal.empty();
            // Since the first attempt of this kind of fault.
            const bool same = (unreachable && m_status.unreachable) ||
                              (!pass.loginRefusal.empty() && !m_status.loginRefusal.empty());
            if ((unreachable || !pass.loginRefusal.empty()) && !same)
                m_status.since = std::chrono::system_clock::now();
            m_status.unreachable = unreachable;
            m_status.loginRefusal = pass.loginRefusal;
        }
        if (m_stop) break;
        if (pass.error.empty()) {
            retryMs = 0;
            m_clock.SleepMs(IDLE_MS, &m_woken);
        } else {
            // A server that refuses the records is tried again as one that cannot be
            // reached: what refused them may be put right meanwhile.
            retryMs = retryMs == 0 ? 1000 : std::min(retryMs * 2, MAX_RETRY_MS);
            // The waits are 1, 2, 4, 8, 16 and then 30 s, as 32 is cut to the limit. This sleep
            // listens to Stop alone, so new records do not hurry the retries.
            m_clock.SleepMs(retryMs, &m_stopped);
        }
    }
    participant.reset();
}

}  // namespace zelmor
