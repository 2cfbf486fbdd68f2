// The record of every unit: each upgrade and calibration, with the device, the
// firmware before and after, the image that was sent and the outcome, kept in a
// database on the station. Recording never fails the procedure it records: when the
// database cannot take an entry, the caller gets a warning and shows the entry as
// one line on standard error instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/history_entry.h"

namespace zelmor {

struct HistoryFilter {
    std::optional<std::string> since{};      // a HistoryTime: entries at that time or later
    std::optional<std::string> port{};       // only entries of this port
    std::optional<std::string> station{};    // of this station
    std::optional<std::string> line{};       // of this line
    std::optional<std::string> serial{};     // of the unit with this serial number
    std::optional<std::string> workOrder{};  // of this work order
};

// Takes the entries of a listing one at a time; false stops the listing.
using HistoryRow = std::function<bool(const HistoryEntry&)>;

class HistoryStore {
public:
    virtual ~HistoryStore() = default;

    // Adds the entry (with a new UUID when it has none). False with `warning` set when it was not
    // kept (a full disk, a locked database, a path that cannot be written); the caller goes on, and
    // shows HistoryLine(entry) so that the record is not lost. Safe to call from several threads.
    virtual bool Record(const HistoryEntry& entry, std::string& warning) = 0;

    // Hands `row` the entries that pass the filter, oldest first, each as it is read, so
    // that a listing takes the same memory however long the history is. A database
    // that does not exist yet, or holds no entries, gives none; one that cannot be read
    // gives false with `error` naming the file (after the rows read before the fault).
    virtual bool ForEach(const HistoryFilter& filter, const HistoryRow& row,
                         std::string& error) = 0;

    // The same entries in a list.
    std::optional<std::vector<HistoryEntry>> List(const HistoryFilter& filter, std::string& error);

    // The database's file, for messages.
    virtual const std::string& File() const = 0;
};

struct HistoryStoreOptions {
    // Empty: DefaultHistoryFile(), whose folder is made private to the user.
    std::string file;
    // How long a write waits for another tool instance that is writing.
    std::chrono::milliseconds busyTimeout{5000};
};

// The embedded database (SQLite, in WAL mode so that several tool instances on one
// station can write at once). Nothing is opened or created before the first Record
// or List.
std::unique_ptr<HistoryStore> OpenHistoryStore(const HistoryStoreOptions& options = {});

// $XDG_DATA_HOME/zelmor-tptool/history.db, else $HOME/.local/share/zelmor-tptool/
// history.db (%LOCALAPPDATA%\zelmor-tptool\history.db on Windows); empty when none
// of these is set.
std::string DefaultHistoryFile();

// The entry as one line for standard error, every field named:
// History record: time=2024-05-01T12:34:56Z host=station-1 port=1-4.2 ...
std::string HistoryLine(const HistoryEntry& entry);

// A point in time as the history writes it: "2024-05-01T12:34:56Z".
std::string HistoryTime(std::chrono::system_clock::time_point time);

// The time of a record made at `now` (seconds since 1970; nullopt: what the system's
// clock says now) in the history's form; nullopt, with `error` ("the clock says 2263, past what the
// history can hold"), for a time outside HistoryTimeRange(), which no record is made
// at. `clock` gets the clock's time in the same form either way, for a record shown
// instead of kept.
std::optional<std::string> RecordTime(std::optional<int64_t> now, std::string& clock,
                                      std::string& error);

// The first and the last second the history can be asked about, in its form: those a
// system_clock time point holds, 1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z where it
// counts nanoseconds in 64 bits.
std::pair<std::string, std::string> HistoryTimeRange();

// A date ("2024-05-01") or a date and time ("2024-05-01T12:34", "2024-05-01 12:34:56",
// optionally ending in "Z" or an offset such as "+02:00"; UTC without one) in the
// history's form; nullopt for anything else. `outOfRange`, when given, tells a time
// outside HistoryTimeRange() from a text that is no time.
std::optional<std::string> ParseHistoryTime(std::string_view text, bool* outOfRange = nullptr);

}  // namespace zelmor
