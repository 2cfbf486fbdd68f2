// The central record: one PostgreSQL database for every station's records, reached
// through libpq, which is loaded when the central record is first used. The schema is
// versioned (sql/central/, applied by Init) and append-only; a station's login may only
// add records under its own station name.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "frontend/history.h"

namespace zelmor {

// The columns of a central record as CentralEntry reads them ("uuid, to_char(time ...),
// station, ..."), for a query of whole records.
std::string CentralRecordColumns();
// The record whose cells, as CentralRecordColumns lists them, begin at `first`.
HistoryEntry CentralEntry(const std::vector<std::string>& cells, size_t first = 0);

// Empty when this build, on this machine, can reach a central record; else why not.
std::string CentralUnavailable();

// The schema's steps as this tool knows them, oldest first: each one's SQL, as the
// package ships it for a DBA who applies them by hand.
struct CentralSchemaStep {
    int step;
    const char* name;  // "001-records.sql"
    const char* sql;
};
const std::vector<CentralSchemaStep>& CentralSchemaSteps();

using Deadline = std::chrono::steady_clock::time_point;

// One connection to the central database. Every call that goes to the server gives up
// at its deadline; an error names the server (never with a password: libpq's
// connection strings as given hold none, and it never shows one).
class CentralDatabase {
public:
    // `conninfo`: a libpq connection string or URI.
    explicit CentralDatabase(std::string conninfo);
    ~CentralDatabase();
    CentralDatabase(const CentralDatabase&) = delete;
    CentralDatabase& operator=(const CentralDatabase&) = delete;

    // Connects unless connected.
    bool Connect(Deadline deadline, std::string& error);
    bool Connected() const;
    void Disconnect();

    // Creates the schema, or brings it up to this tool's: each step that is missing in
    // a transaction of its own. `version` gets the schema's version after it, `applied`
    // the steps applied now.
    bool Init(Deadline deadline, int& version, std::vector<int>& applied, std::string& error);

    // Adds the entries in one statement, so in one transaction: all or none. An entry
    // whose UUID is there already is left as it is (delivered before). `added` gets
    // how many were new. On a failure, `lost` tells a connection that failed (the
    // server away, a time-out) from a server that refused the records.
    bool Insert(const std::vector<HistoryEntry>& entries, Deadline deadline, size_t& added,
                bool& lost, std::string& error);

    // Hands `row` the records that pass the filter, oldest first, as the server sends
    // them: a listing takes the same memory however many rows there are.
    bool ForEach(const HistoryFilter& filter, const HistoryRow& row, std::string& error);

    // Runs one statement with text parameters ($1, ...); `rows` gets each row's cells as
    // text (empty for NULL). For the line view's aggregates.
    bool Query(const std::string& sql, const std::vector<std::string>& parameters,
               std::vector<std::vector<std::string>>& rows, Deadline deadline, std::string& error);
    // Listens on `channel` (LISTEN, once) and waits until a notification comes on it or
    // the deadline passes: true when one came. False with `error` for a lost connection.
    bool WaitForNotification(const std::string& channel, Deadline deadline, bool& notified,
                             std::string& error);

    // The server as messages name it: "the central record at records.example:5432
    // (database line3, user station-1)".
    std::string Server() const;

private:
    struct Connection;
    std::string m_listening;  // the channel this connection listens on
    std::string m_conninfo;
    std::string m_server;  // Server() of the last connection made or tried
    std::unique_ptr<Connection> m_connection;
};

}  // namespace zelmor
