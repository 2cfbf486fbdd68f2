/*
 * Answers the line view's questions with SQL on the central record, over three connections, each
 * behind a mutex of its own: one for records, one for summaries and one for notifications. A long
 * summary or a wait for news therefore leaves the reading of records free. A caller can follow the
 * record by its arrival numbers: Recent or LastId gives the newest, WaitForChange waits for news,
 * and After reads what came later. The server's values arrive as text and are converted here.
 */
#include "dashboard/central_data.h"

#include <cstdlib>
#include <thread>

#include "factory/central_record.h"
#include "factory/conninfo.h"
#include "record/record_json.h"

namespace zelmor::dashboard {

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Counted anew for each query, so a summary of six queries may take about a minute in all.
Deadline Soon() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(10);
}

// Meant for the server's own counts: atoi gives 0 for a text that is no number and checks no
// range, so the value must fit an int.
int Number(const std::string& text) {
    return std::atoi(text.c_str());
}

// Firmware in the field: each unit's last successful upgrade, by kind and version, as
// the record keeps it, and computed from every record.
const char* const FIELD_KEPT =
    "SELECT device_kind, firmware_after, sum(n) AS n FROM (SELECT device_kind, firmware_after, "
    "count(*) AS n FROM zelmor.field_units GROUP BY device_kind, firmware_after UNION ALL SELECT "
    "device_kind, firmware_after, units FROM zelmor.field_unnamed) AS field GROUP BY "
    "device_kind, firmware_after ORDER BY device_kind, n DESC, firmware_after";
// Keeps a record only if no later successful upgrade of the same serial number exists, so a unit
// taken from 1.0 to 1.1 counts once, under 1.1. Arrival decides between records of the same time.
// A record without a serial number cannot be matched to others and counts as a unit of its own.
// The columns must stay those of FIELD_KEPT, since one loop reads both.
const char* const FIELD_COMPUTED =
    "SELECT device_kind, firmware_after, count(*) AS n FROM zelmor.records r "
    "WHERE operation = 'upgrade' AND outcome = 'success' AND firmware_after != "
    "'' AND (serial = '' OR NOT EXISTS (SELECT 1 FROM zelmor.records q WHERE "
    "q.serial = r.serial AND q.operation = 'upgrade' AND q.outcome = 'success' "
    "AND q.firmware_after != '' AND (q.time, q.arrival) > (r.time, r.arrival))) "
    "GROUP BY device_kind, firmware_after ORDER BY device_kind, n DESC, "
    "firmware_after";

// The history's form of a time, as the page reads it.
const char* const TIME_TEXT = "to_char(time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')";

}  // namespace

// m_conninfo is declared last in the class and so is initialised last, after the three connections
// have used the string; only then may it be moved from.
CentralLineData::CentralLineData(std::string conninfo)
    : m_db(std::make_unique<CentralDatabase>(conninfo)),
      m_summaryDb(std::make_unique<CentralDatabase>(conninfo)),
      m_listener(std::make_unique<CentralDatabase>(conninfo)),
      m_conninfo(std::move(conninfo)) {}

// Defined here because the header only declares CentralDatabase, and unique_ptr needs the whole
// type to delete it.
CentralLineData::~CentralLineData() = default;

// A connection string can hold a password, so it is shown only after passing through
// MaskedConninfo.
std::string CentralLineData::Where() const {
    return MaskedConninfo(m_conninfo);
}

// Fills the summary part by part, with one query after another under one lock. The first query
// that fails ends it with false and leaves the parts filled so far, so the result is for use only
// after true.
bool CentralLineData::Summary(const Window& window, nlohmann::json& summary, std::string& error) {
    std::lock_guard lock(m_summaryMutex);
    summary = EmptySummary(window);
    // Called, if set, with the summary's lock already held and before the first query.
    if (m_summarizing) m_summarizing();
    const std::vector<std::string> range = {window.start, window.end};
    Rows rows;

    // Without hours the VALUES list would be empty, which is not valid SQL.
    if (!window.hours.empty()) {
        std::string sql =
            "SELECT n, count(r.uuid), count(r.uuid) FILTER (WHERE r.outcome IN "
            "('success', 'skipped')) FROM (VALUES ";
        std::vector<std::string> parameters;
        // Each hour adds a row of its index, start and end: hour 0 uses $1 and $2, hour 1 uses $3
        // and $4. The times travel as parameters, while the index is made here and can stand in
        // the text.
        for (size_t i = 0; i < window.hours.size(); ++i) {
            const std::string at = std::to_string(parameters.size() + 1);
            const std::string next = std::to_string(parameters.size() + 2);
            sql += (i ? ", (" : "(") + std::to_string(i) + ", $" + at + "::timestamptz, $" + next +
                   "::timestamptz)";
            parameters.push_back(window.hours[i].start);
            parameters.push_back(window.hours[i].end);
        }
        // The LEFT JOIN keeps an hour without records, and count(r.uuid) gives 0 for it where
        // count(*) would give 1. The start belongs to an hour and the end does not, so a record on
        // the border of two adjoining hours counts once.
        sql +=
            ") AS hours(n, start_at, end_at) LEFT JOIN zelmor.records r ON r.operation = "
            "'upgrade' AND r.time >= hours.start_at AND r.time < hours.end_at GROUP BY n "
            "ORDER BY n";
        if (!m_summaryDb->Query(sql, parameters, rows, Soon(), error)) return false;
        for (const auto& row : rows) {
            // The first column is the index written into the VALUES list, which leads each row
            // back to its hour. Of 12 upgrades with 10 passed, 2 are failed.
            auto& hour = summary["hours"][static_cast<size_t>(Number(row[0]))];
            hour["passed"] = Number(row[2]);
            hour["failed"] = Number(row[1]) - Number(row[2]);
        }
    }

    // First-pass yield: a unit's first upgrade ever, where it ended in the window.
    if (!m_summaryDb->Query(
            "SELECT station, count(*), count(*) FILTER (WHERE outcome IN ('success', 'skipped')) "
            "FROM zelmor.records u WHERE operation = 'upgrade' AND time >= $1 AND "
            "time < $2 AND (serial = '' OR NOT EXISTS (SELECT 1 FROM zelmor.records p "
            "WHERE p.serial = u.serial AND p.operation = 'upgrade' AND (p.time, "
            "p.arrival) < (u.time, u.arrival))) GROUP BY station ORDER BY station",
            range, rows, Soon(), error)) {
        return false;
    }
    // A unit that failed first and passed on a second try is among the units but not in firstPass.
    for (const auto& row : rows) {
        summary["yield"].push_back(
            {{"station", row[0]}, {"units", Number(row[1])}, {"firstPass", Number(row[2])}});
    }

    // A record without a failure text is counted under its outcome. Records of every operation
    // count here, not upgrades alone, and the list ends after the twelve most frequent reasons.
    if (!m_summaryDb->Query(
            "SELECT CASE WHEN failure = '' THEN outcome ELSE failure END AS reason, "
            "count(*) AS n FROM zelmor.records WHERE time >= $1 AND time < $2 AND "
            "outcome NOT IN ('success', 'skipped') GROUP BY reason ORDER BY n DESC, "
            "reason LIMIT 12",
            range, rows, Soon(), error)) {
        return false;
    }
    for (const auto& row : rows)
        summary["failures"].push_back({{"reason", row[0]}, {"count", Number(row[1])}});

    // Firmware in the field, as the record keeps it (step 5); computed from every record
    // on a record of an earlier step.
    if (!m_summaryDb->Query("SELECT to_regclass('zelmor.field_units') IS NOT NULL", {}, rows,
                            Soon(), error) ||
        rows.empty()) {
        return false;
    }
    // PostgreSQL writes a true boolean as "t". Either query gives kind, version and count in this
    // order.
    if (!m_summaryDb->Query(rows[0][0] == "t" ? FIELD_KEPT : FIELD_COMPUTED, {}, rows, Soon(),
                            error)) {
        return false;
    }
    for (const auto& row : rows) {
        summary["firmware"].push_back(
            {{"kind", row[0]}, {"version", row[1]}, {"units", Number(row[2])}});
    }

    // Each port's last record: its largest arrival, found from the ports' index alone.
    if (!m_summaryDb->Query(std::string("SELECT station, port, outcome, ") + TIME_TEXT +
                                ", serial, device_kind, firmware_after, operation FROM "
                                "zelmor.records WHERE arrival IN (SELECT max(arrival) FROM "
                                "zelmor.records GROUP BY station, port) ORDER BY station, port "
                                "LIMIT 500",
                            {}, rows, Soon(), error)) {
        return false;
    }
    // The indexes follow the order of the SELECT above, so a column put in there shifts those
    // after it.
    for (const auto& row : rows) {
        summary["ports"].push_back({{"station", row[0]},
                                    {"port", row[1]},
                                    {"outcome", row[2]},
                                    {"time", row[3]},
                                    {"serial", row[4]},
                                    {"deviceKind", row[5]},
                                    {"firmwareAfter", row[6]},
                                    {"operation", row[7]}});
    }
    return true;
}

// The caller must hold m_mutex, as Recent, Unit and After do. The condition and the order become
// part of the SQL as they stand, so they must be text made in this class; a value from outside
// belongs in the parameters.
bool CentralLineData::Records(const std::string& condition,
                              const std::vector<std::string>& parameters, const std::string& order,
                              std::vector<std::pair<int64_t, nlohmann::json>>& records,
                              std::string& error) {
    records.clear();
    Rows rows;
    if (!m_db->Query("SELECT arrival, " + CentralRecordColumns() + " FROM zelmor.records WHERE " +
                         condition + " " + order,
                     parameters, rows, Soon(), error)) {
        return false;
    }
    // Column 0 is the arrival, so the record's own columns start at 1.
    for (const auto& row : rows)
        records.emplace_back(std::atoll(row[0].c_str()), RecordJson(CentralEntry(row, 1)));
    return true;
}

// Gives the newest records first, and in lastId the largest arrival among them, from which After
// can go on. It stays 0 if there are none or the query fails.
bool CentralLineData::Recent(size_t limit, nlohmann::json& records, int64_t& lastId,
                             std::string& error) {
    std::lock_guard lock(m_mutex);
    std::vector<std::pair<int64_t, nlohmann::json>> found;
    records = nlohmann::json::array();
    lastId = 0;
    if (!Records("true", {}, "ORDER BY arrival DESC LIMIT " + std::to_string(limit), found, error))
        return false;
    for (auto& [id, record] : found) {
        lastId = std::max(lastId, id);
        records.push_back(std::move(record));
    }
    return true;
}

// Goes from the oldest record to the newest, the other way round from Recent, so the limit keeps
// the earliest ones.
bool CentralLineData::Unit(const std::string& serial, size_t limit, nlohmann::json& records,
                           std::string& error) {
    std::lock_guard lock(m_mutex);
    std::vector<std::pair<int64_t, nlohmann::json>> found;
    records = nlohmann::json::array();
    if (!Records("serial = $1", {serial}, "ORDER BY time, arrival LIMIT " + std::to_string(limit),
                 found, error)) {
        return false;
    }
    for (auto& [id, record] : found)
        records.push_back(std::move(record));
    return true;
}

// Takes arrivals strictly above id, in rising order, so a caller that passes the last one it got
// receives the next piece without a repeat.
bool CentralLineData::After(int64_t id, size_t limit,
                            std::vector<std::pair<int64_t, nlohmann::json>>& records,
                            std::string& error) {
    std::lock_guard lock(m_mutex);
    return Records("arrival > $1", {std::to_string(id)},
                   "ORDER BY arrival LIMIT " + std::to_string(limit), records, error);
}

// Tells an empty record, 0, from a query that failed, -1.
int64_t CentralLineData::LastId(std::string& error) {
    std::lock_guard lock(m_mutex);
    Rows rows;
    if (!m_db->Query("SELECT coalesce(max(arrival), 0) FROM zelmor.records", {}, rows, Soon(),
                     error) ||
        rows.empty()) {
        return -1;
    }
    return std::atoll(rows[0][0].c_str());
}

// Holds the listener's lock for the whole wait, and for the sleep after a failure, which keeps a
// caller's loop from spinning. A wait that fails late can so take about twice the timeout. False
// means that no notification was seen, for either reason.
bool CentralLineData::WaitForChange(std::chrono::milliseconds timeout) {
    std::lock_guard lock(m_listenMutex);
    bool notified = false;
    std::string error;
    if (!m_listener->WaitForNotification(
            "zelmor_records", std::chrono::steady_clock::now() + timeout, notified, error)) {
        // The server is away: the next look tries again, a little later.
        std::this_thread::sleep_for(timeout);
        return false;
    }
    return notified;
}

}  // namespace zelmor::dashboard
