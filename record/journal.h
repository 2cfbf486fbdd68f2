// The station's history as the journal of the places its records are delivered to (the
// central record, a message broker): every record is committed to the history first,
// and its delivery to each sink is kept beside it, record by record. A record a sink
// refused is set aside with the sink's reason: it waits no more, holds back no other,
// and stays in the journal until it is tried again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "record/history_entry.h"

namespace zelmor {

// The sink of the central record.
inline constexpr const char* CENTRAL_SINK = "central";

struct JournalRecord {
    int64_t id = 0;  // the record's place in the journal: later records have larger ones
    HistoryEntry entry;
};

// A record a sink refused, and why.
struct JournalRefusal {
    int64_t id = 0;
    std::string reason;
};

struct RefusedRecord {
    JournalRecord record;
    std::string reason;
};

class Journal {
public:
    // `file`: the history database; empty: DefaultHistoryFile().
    explicit Journal(std::string file,
                     std::chrono::milliseconds busyTimeout = std::chrono::seconds(5));
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // The records neither delivered to `sink` nor refused by it whose id is above
    // `after`, oldest first, at most `limit`. A journal that does not exist yet holds none.
    bool Waiting(const std::string& sink, int64_t after, size_t limit,
                 std::vector<JournalRecord>& records, std::string& error);

    // Marks the records delivered to `sink`, and sets those it refused aside with its
    // reason, all in one transaction.
    bool MarkDelivered(const std::string& sink, const std::vector<int64_t>& ids, std::string& error,
                       const std::vector<JournalRefusal>& refused = {});

    // How many records above `after` wait for `sink` (refused ones do not).
    std::optional<int64_t> CountWaiting(const std::string& sink, int64_t after, std::string& error);

    // The records `sink` refused, oldest first, at most `limit`, and how many there are.
    bool Refused(const std::string& sink, size_t limit, std::vector<RefusedRecord>& records,
                 std::string& error);
    std::optional<int64_t> CountRefused(const std::string& sink, std::string& error);

    // The records `sink` refused wait again, to be tried once more.
    bool ForgetRefusals(const std::string& sink, std::string& error);

    const std::string& File() const { return m_file; }

private:
    bool Open(std::string& error);

    struct Database;
    const std::string m_file;
    const std::chrono::milliseconds m_busyTimeout;
    std::unique_ptr<Database> m_db;
};

}  // namespace zelmor
