/*
 * Answers the line view's questions from the SQLite history, which it opens read-only. Each public
 * read takes a lock, gets its connection through Connect, and runs SQL through Query, which hands
 * rows to a lambda that builds JSON. Summary has a lock and a connection of its own, so the
 * shorter record reads, which share the other pair, need not wait while it aggregates. A history
 * that is absent or still without records is a success with an empty result; false, or -1 from
 * LastId, means it could not be read.
 */
#include "dashboard/line_data.h"

#include <sys/stat.h>

#include "record/history_sqlite.h"
#include "record/record_json.h"

namespace zelmor::dashboard {

using namespace history_db;

namespace {

// The layout whose columns the reads below name: the one that gave every record its
// identity, station and line.
constexpr int LAYOUT = 4;

// The records of upgrades in the window: ?1 its start, ?2 its end.
const char* const IN_WINDOW = "operation = 'upgrade' AND time >= ?1 AND time < ?2";

// A record's failure as the page groups them: its text, or its outcome without one.
const char* const REASON = "CASE WHEN failure = '' THEN outcome ELSE failure END";

}  // namespace

// An open history with the layout read when it was opened. The layout is not read again while the
// connection is kept, and Summary picks its firmware query by it.
struct LineData::Connection {
    Database db;
    int layout = 0;
};

namespace {

// The layout that keeps the firmware in the field as each record is written.
constexpr int FIELD_LAYOUT = 7;

}  // namespace

// Only keeps the path; the history is opened by the first read that needs it.
LineData::LineData(std::string file) : m_file(std::move(file)) {}
// Defined here because destroying the connection pointers needs the complete Connection, which the
// header does not have.
LineData::~LineData() = default;

// Has three results: true with `connected` set, true with it still null (no records to read), or
// false with `error`. Callers must therefore test the pointer after a true result, and must hold
// the lock that guards the pointer they pass. A connection is stored only after every check, so
// until then each call tries again and notices a history that has appeared since.
bool LineData::Connect(std::unique_ptr<Connection>& connected, std::string& error) {
    if (connected) return true;
    struct stat status {};
    if (stat(m_file.c_str(), &status) != 0) return true;  // nothing recorded yet
    // stat follows symbolic links, so a link to a regular file passes, while a directory, pipe or
    // device is refused before SQLite touches it.
    if (!S_ISREG(status.st_mode)) {
        error = "the history " + m_file + " is not a regular file";
        return false;
    }
    auto connection = std::make_unique<Connection>();
    // SQLITE_OPEN_URI is what makes SQLite read mode=ro from the name. Opened this way, a missing
    // file is an error and is not created.
    if (!Open(FileUri(m_file, "mode=ro"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
              std::chrono::milliseconds(2000), connection->db, error)) {
        error = "cannot read the history " + m_file + ": " + error;
        return false;
    }
    // Declared after `connection`, so on an early return the statement goes before the database it
    // belongs to.
    Statement version;
    if (!Prepare(connection->db.get(), "PRAGMA user_version", version, error) ||
        sqlite3_step(version.get()) != SQLITE_ROW) {
        error = "cannot read the history " + m_file + ": " + sqlite3_errmsg(connection->db.get());
        return false;
    }
    const int layout = sqlite3_column_int(version.get(), 0);
    // SQLite reports 0 until a user_version is set. This connection is dropped, so the next call
    // opens the file afresh and sees the layout once it is there.
    if (layout == 0) return true;  // made, but no record written yet
    // Only older layouts are refused; a newer one is accepted and read with the same column names.
    if (layout < LAYOUT) {
        error = "the history " + m_file +
                " was last written by an earlier version of the tool: its next record "
                "brings it up to date";
        return false;
    }
    connection->layout = layout;
    connected = std::move(connection);
    return true;
}

namespace {

// Runs `sql` with text parameters ?1... and hands each row to `row`.
template <typename Row>
bool Query(sqlite3* db, const std::string& sql, const std::vector<std::string>& parameters,
           const Row& row, std::string& error) {
    // Rows are handed over as they are stepped, so when a later step fails the caller has already
    // received the earlier ones.
    Statement statement;
    if (!Prepare(db, sql.c_str(), statement, error)) return false;
    // SQLite numbers parameters from 1, the vector from 0.
    for (size_t i = 0; i < parameters.size(); ++i)
        BindText(statement.get(), static_cast<int>(i + 1), parameters[i]);
    int result;
    while ((result = sqlite3_step(statement.get())) == SQLITE_ROW)
        row(statement.get());
    if (result != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

}  // namespace

nlohmann::json EmptySummary(const Window& window) {
    nlohmann::json summary = {
        {"window", {{"start", window.start}, {"end", window.end}, {"label", window.label}}},
        {"hours", nlohmann::json::array()},
        {"yield", nlohmann::json::array()},
        {"failures", nlohmann::json::array()},
        {"firmware", nlohmann::json::array()},
        {"ports", nlohmann::json::array()}};
    // The hours keep the order of window.hours, because Summary finds an hour's entry by its
    // index.
    for (const Hour& hour : window.hours)
        summary["hours"].push_back({{"label", hour.label}, {"passed", 0}, {"failed", 0}});
    return summary;
}

// `summary` is reset before anything can fail, so it has its full shape even on false; a query
// that fails later leaves the parts filled before it.
bool LineData::Summary(const Window& window, nlohmann::json& summary, std::string& error) {
    std::lock_guard lock(m_summaryMutex);
    summary = EmptySummary(window);
    if (!Connect(m_summaryConnection, error)) return false;
    if (!m_summaryConnection) return true;
    // Runs with the summary lock held, and only when there is a history to read.
    if (m_summarizing) m_summarizing();
    sqlite3* db = m_summaryConnection->db.get();
    // The window is half open: a record at its start counts, one at its end does not.
    const std::vector<std::string> range = {window.start, window.end};

    // Units per hour: the window's hours as rows of their own, each joined with the
    // upgrades that ended in it. A unit the policy skipped (it had the image already) is
    // done: it passes, here and as a first pass.
    std::string hours = "WITH hours(n, start, end) AS (VALUES ";
    // Starting from the window's bounds keeps ?1 and ?2 the same here as in the other queries; the
    // hours' bounds follow from ?3.
    std::vector<std::string> parameters = range;
    for (size_t i = 0; i < window.hours.size(); ++i) {
        // Both numbers are taken before the bounds are pushed. Two hours give VALUES (0, ?3, ?4),
        // (1, ?5, ?6).
        const std::string at = std::to_string(parameters.size() + 1);
        const std::string next = std::to_string(parameters.size() + 2);
        hours += (i ? ", (" : "(") + std::to_string(i) + ", ?" + at + ", ?" + next + ")";
        parameters.push_back(window.hours[i].start);
        parameters.push_back(window.hours[i].end);
    }
    // The conditions on r belong to the join: in a WHERE they would drop the hours without
    // upgrades, which now yield 0 and 0. The test against ?1 and ?2 clips an hour that reaches
    // beyond the window.
    hours +=
        ") SELECT n, count(r.id), coalesce(sum(r.outcome IN ('success', 'skipped')), 0) FROM hours "
        "LEFT JOIN "
        "records r ON r.operation = 'upgrade' AND r.time >= hours.start AND r.time < hours.end "
        "AND r.time >= ?1 AND r.time < ?2 GROUP BY n ORDER BY n";
    // Without hours the VALUES list would be empty, which is not valid SQL.
    if (!window.hours.empty() &&
        !Query(
            db, hours, parameters,
            [&](sqlite3_stmt* s) {
                // n is the index written into the VALUES list, so it always names an existing
                // entry.
                auto& hour = summary["hours"][static_cast<size_t>(sqlite3_column_int(s, 0))];
                const int all = sqlite3_column_int(s, 1), passed = sqlite3_column_int(s, 2);
                hour["passed"] = passed;
                // Five upgrades with three successes, one skipped and one other outcome give 4
                // passed and 1 failed.
                hour["failed"] = all - passed;
            },
            error)) {
        return false;
    }

    // First-pass yield: a unit's first upgrade ever, where it ended in the window; a
    // record without a serial number is a unit's first pass of its own.
    const std::string firsts =
        std::string(
            "SELECT station, count(*), coalesce(sum(outcome IN ('success', 'skipped')), 0) FROM "
            "records u WHERE ") +
        IN_WINDOW +
        " AND (serial = '' OR NOT EXISTS (SELECT 1 FROM records p WHERE p.serial = u.serial "
        "AND p.operation = 'upgrade' AND (p.time < u.time OR (p.time = u.time AND p.id < "
        "u.id)))) GROUP BY station ORDER BY station";
    // The inner search is not limited to the window. A unit that failed at 09:10 and succeeded at
    // 09:40 adds one unit and no first pass; had its first upgrade been a week before the window,
    // it would add nothing. Equal times are decided by the lower id.
    if (!Query(
            db, firsts, range,
            [&](sqlite3_stmt* s) {
                summary["yield"].push_back({{"station", ColumnText(s, 0)},
                                            {"units", sqlite3_column_int(s, 1)},
                                            {"firstPass", sqlite3_column_int(s, 2)}});
            },
            error)) {
        return false;
    }

    // Failures by reason, the most frequent first.
    const std::string failures = std::string("SELECT ") + REASON +
                                 " AS reason, count(*) AS n FROM records WHERE time >= ?1 AND "
                                 "time < ?2 AND outcome NOT IN ('success', 'skipped') GROUP BY "
                                 "reason ORDER BY n DESC, reason LIMIT 12";
    // Counts every operation, not upgrades alone. Reasons with equal counts are ordered by their
    // text, which keeps the cut at 12 stable.
    if (!Query(
            db, failures, range,
            [&](sqlite3_stmt* s) {
                summary["failures"].push_back(
                    {{"reason", ColumnText(s, 0)}, {"count", sqlite3_column_int(s, 1)}});
            },
            error)) {
        return false;
    }

    // Firmware in the field: each unit's last successful upgrade, by kind and version,
    // as the history keeps it; computed from every record in a history of a layout
    // before it did.
    const std::string field =
        "SELECT device_kind, firmware_after, sum(n) AS n FROM (SELECT device_kind, "
        "firmware_after, count(*) AS n FROM field_units GROUP BY device_kind, firmware_after "
        "UNION ALL SELECT device_kind, firmware_after, units FROM field_unnamed) GROUP BY "
        "device_kind, firmware_after ORDER BY device_kind, n DESC, firmware_after";
    // A later failed upgrade does not displace the version a unit last took successfully, and each
    // record without a serial number counts as one unit.
    const std::string computed =
        "SELECT device_kind, firmware_after, count(*) AS n FROM records r WHERE operation = "
        "'upgrade' AND outcome = 'success' AND firmware_after != '' AND (serial = '' OR NOT "
        "EXISTS (SELECT 1 FROM records q WHERE q.serial = r.serial AND q.operation = 'upgrade' "
        "AND q.outcome = 'success' AND q.firmware_after != '' AND (q.time > r.time OR (q.time = "
        "r.time AND q.id > r.id)))) GROUP BY device_kind, firmware_after ORDER BY device_kind, "
        "n DESC, firmware_after";
    // Both queries return the same three columns, so one handler serves them: layouts 4 to 6 take
    // `computed`, 7 and up `field`. In `field`, UNION ALL matters: 12 units from each table for
    // one version add up to 24, where UNION would merge the equal rows into 12.
    if (!Query(
            db, m_summaryConnection->layout >= FIELD_LAYOUT ? field : computed, {},
            [&](sqlite3_stmt* s) {
                summary["firmware"].push_back({{"kind", ColumnText(s, 0)},
                                               {"version", ColumnText(s, 1)},
                                               {"units", sqlite3_column_int(s, 2)}});
            },
            error)) {
        return false;
    }

    // Each station's ports as their last records left them.
    const std::string ports =
        "SELECT station, port, outcome, time, serial, device_kind, firmware_after, operation "
        "FROM records WHERE id IN (SELECT max(id) FROM records GROUP BY station, port) ORDER BY "
        "station, port LIMIT 500";
    // The last record is the one with the highest id, whatever its time or operation, and the
    // window does not apply.
    if (!Query(
            db, ports, {},
            [&](sqlite3_stmt* s) {
                summary["ports"].push_back({{"station", ColumnText(s, 0)},
                                            {"port", ColumnText(s, 1)},
                                            {"outcome", ColumnText(s, 2)},
                                            {"time", ColumnText(s, 3)},
                                            {"serial", ColumnText(s, 4)},
                                            {"deviceKind", ColumnText(s, 5)},
                                            {"firmwareAfter", ColumnText(s, 6)},
                                            {"operation", ColumnText(s, 7)}});
            },
            error)) {
        return false;
    }
    return true;
}

// Returns the newest records first. `lastId` is the highest id among them, or 0 without any, so
// passing it to After continues from there.
bool LineData::Recent(size_t limit, nlohmann::json& records, int64_t& lastId, std::string& error) {
    std::lock_guard lock(m_mutex);
    records = nlohmann::json::array();
    lastId = 0;
    if (!Connect(m_connection, error)) return false;
    if (!m_connection) return true;
    const std::string sql = "SELECT id, " + EntryColumns() +
                            " FROM records ORDER BY id DESC LIMIT " + std::to_string(limit);
    return Query(
        m_connection->db.get(), sql, {},
        [&](sqlite3_stmt* s) {
            lastId = std::max<int64_t>(lastId, sqlite3_column_int64(s, 0));
            // Column 0 is the id, so the entry's own columns start at 1; Unit and After select the
            // same way.
            records.push_back(RecordJson(ReadEntry(s, 1)));
        },
        error);
}

// Returns the unit's records oldest first, so a history longer than `limit` loses its latest ones.
bool LineData::Unit(const std::string& serial, size_t limit, nlohmann::json& records,
                    std::string& error) {
    std::lock_guard lock(m_mutex);
    records = nlohmann::json::array();
    if (!Connect(m_connection, error)) return false;
    if (!m_connection) return true;
    const std::string sql = "SELECT id, " + EntryColumns() +
                            " FROM records WHERE serial = ?1 ORDER BY time, id LIMIT " +
                            std::to_string(limit);
    // The serial is bound as a parameter and never becomes part of the SQL text.
    return Query(
        m_connection->db.get(), sql, {serial},
        [&](sqlite3_stmt* s) { records.push_back(RecordJson(ReadEntry(s, 1))); }, error);
}

// Returns records above `id` in ascending order, each with its id, so the last id of one batch is
// the start of the next. An empty result with true means nothing newer.
bool LineData::After(int64_t id, size_t limit,
                     std::vector<std::pair<int64_t, nlohmann::json>>& records, std::string& error) {
    std::lock_guard lock(m_mutex);
    records.clear();
    if (!Connect(m_connection, error)) return false;
    if (!m_connection) return true;
    const std::string sql = "SELECT id, " + EntryColumns() + " FROM records WHERE id > " +
                            std::to_string(id) + " ORDER BY id LIMIT " + std::to_string(limit);
    return Query(
        m_connection->db.get(), sql, {},
        [&](sqlite3_stmt* s) {
            records.emplace_back(sqlite3_column_int64(s, 0), RecordJson(ReadEntry(s, 1)));
        },
        error);
}

// Gives 0 when there are no records, including when there is no history, and -1 only on failure.
int64_t LineData::LastId(std::string& error) {
    std::lock_guard lock(m_mutex);
    if (!Connect(m_connection, error)) return -1;
    if (!m_connection) return 0;
    int64_t id = 0;
    // max over an empty table is null; coalesce turns it into 0.
    const bool read = Query(
        m_connection->db.get(), "SELECT coalesce(max(id), 0) FROM records", {},
        [&](sqlite3_stmt* s) { id = sqlite3_column_int64(s, 0); }, error);
    return read ? id : -1;
}

}  // namespace zelmor::dashboard
