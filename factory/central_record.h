// The central record: one PostgreSQL database for every station's records, reached
// through libpq, which is loaded when the central record is first used. The schema is
// versioned (sql/central/, applied by Init) and append-only; a station's login may only
// add records under its own station name.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "record/history.h"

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

// What one Insert did.
struct InsertResult {
    size_t added = 0;   // entries new in the central record
    bool lost = false;  // the connection failed: nothing of this batch is known to be there
    // The entries the server refused, by their place in the batch, with its reason; every
    // other entry is there.
    std::vector<std::pair<size_t, std::string>> refused;
    // The entries, by their place in the batch, whose UUID stands under another station's
    // name too (a schema before step 3 cannot tell: none then).
    std::vector<size_t> elsewhere;
};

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

    // Adds the entries, each once: an entry this station delivered before (its UUID
    // under this station's name) is left as it is. One statement takes the batch, so
    // all of it or none; when the server refuses an entry for what it holds (a value it
    // cannot take, a station's name not the login's), the batch goes again entry by
    // entry in one transaction, and the entries it refuses are set aside with its reason
    // while the others are committed. False, with nothing committed, for a connection
    // that failed (`result.lost`) or a refusal that is no entry's (a login that may not
    // add records).
    bool Insert(const std::vector<HistoryEntry>& entries, Deadline deadline, InsertResult& result,
                std::string& error);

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

    // Why the server refused the last connection's login ("no password for station-1 in
    // ~/.pgpass, PGPASSFILE or the service file", "password authentication failed for
    // user ..."), as libpq says it; empty when the last connection was made, or failed
    // for another cause (a server that cannot be reached).
    const std::string& LoginRefusal() const { return m_loginRefusal; }

    // The server as messages name it: "the central record at records.example:5432
    // (database line3, user station-1)".
    std::string Server() const;

private:
    struct Connection;
    std::string m_listening;  // the channel this connection listens on
    std::string m_conninfo;
    std::string m_server;  // Server() of the last connection made or tried
    std::string m_loginRefusal;
    std::unique_ptr<Connection> m_connection;
};

}  // namespace zelmor
