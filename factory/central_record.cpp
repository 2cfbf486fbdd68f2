/*
 * Stores history entries in a PostgreSQL database and reads them back, over one connection that is
 * opened on demand and kept between calls. Most commands are sent without blocking and their
 * answers gathered under a deadline; the row-by-row reader blocks instead. A failure that may
 * leave a command or transaction open drops the connection, so the next call starts with a fresh
 * one. Writing and reading are tied together by column order: one list of names, and the functions
 * that walk an entry's fields in that order. A build without libpq has the same methods, which
 * report that central records are unavailable.
 */
#include "factory/central_record.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#ifdef ZELMOR_HAVE_LIBPQ
#include <libpq-fe.h>
#include <poll.h>
#endif

namespace zelmor {

#ifdef ZELMOR_HAVE_LIBPQ

namespace {

// The columns of a central record, in the order Insert sends them and ForEach reads
// them (the time in the history's form).
const char* const COLUMNS =
    "uuid, time, station, line, operator, work_order, host, port, serial, fixture, operation,"
    " device_kind, vendor_id, product_id, firmware_before, firmware_after, hex_path,"
    " image_sha256, outcome, failure, verified_by, seconds, simulated, tool_version,"
    " manifest_sha256, manifest_key, approved_image, approved_version, override_login,"
    " override_reason";
// Has to equal the number of names in COLUMNS and of texts AppendTexts adds for one entry: 12
// texts, 2 ids, 7 texts, seconds, simulated and 7 texts make 30. Insert finds entry i at i * 30,
// so a wrong count would shift every later entry. A statement takes at most 65535 parameters,
// which is room for 2184 entries; a batch of 500 uses 15000.
constexpr int COLUMN_COUNT = 30;

// Each step of the schema takes this lock first, so that two instances of init at once
// apply each step once.
const char* const SCHEMA_LOCK = "SELECT pg_advisory_xact_lock(hashtext('zelmor-tptool schema'))";

// The text as valid UTF-8, each byte that is not part of a UTF-8 sequence replaced by
// U+FFFD: the central database takes UTF-8 only, and a record it refused would hold up
// every one after it. The station's journal keeps the bytes as they were.
std::string ValidUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The length the lead byte announces. A stray continuation byte (80 to BF), C0 and C1,
        // which could only begin overlong forms, and F5 upwards get 0 and so are never valid.
        const size_t length = c < 0x80                 ? 1
                              : c >= 0xC2 && c < 0xE0  ? 2
                              : (c >> 4) == 0xE        ? 3
                              : c >= 0xF0 && c <= 0xF4 ? 4
                                                       : 0;
        // A sequence cut off by the end of the text is invalid; the test also keeps the loop below
        // from reading past the end.
        bool valid = length > 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (valid && length >= 3) {
            // The second byte is there and is a continuation byte, as valid still holds for a
            // length of 3 or more.
            const auto d = static_cast<unsigned char>(text[i + 1]);
            // No overlong form, no surrogate, nothing past U+10FFFF.
            valid = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0) &&
                    !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
        }
        if (valid) {
            out.append(text, i, length);
            i += length;
        } else {
            // Only one byte is given up, and the next is looked at afresh, so no good character
            // after a broken sequence is lost. E2 82 followed by "A" becomes two replacement
            // characters and then "A".
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string Trimmed(const char* message) {
    // A null message, as libpq returns for an error field that is not set, becomes an empty text;
    // callers use that to fall back on another source.
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    // libpq's messages of several lines (one per address tried, a hint indented below)
    // read as one.
    std::string line;
    for (const char c : text) {
        const bool space = c == '\n' || c == '\t' || c == ' ';
        if (space && (line.empty() || line.back() == ' ')) continue;
        line += space ? ' ' : c;
    }
    return line;
}

// Results belong to libpq and must be freed with PQclear; with this deleter every early return
// frees those already collected.
struct ClearResult {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

// Waits for the connection's socket until the deadline: readable, or also writable.
// False when the deadline passed or the socket failed.
bool WaitSocket(PGconn* conn, bool forWrite, Deadline deadline) {
    // Asked anew at each call, because libpq may change the socket while it is still connecting.
    // It is negative when there is no connection.
    const int fd = PQsocket(conn);
    if (fd < 0) return false;
    for (;;) {
        // The cast drops fractions, so less than a millisecond left counts as a deadline that has
        // passed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, static_cast<short>(POLLIN | (forWrite ? POLLOUT : 0)), 0};
        // A wait lasts at most a second before the time left is worked out again, which also keeps
        // a distant deadline within the int that poll takes.
        const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        // An error or a hang-up on the socket also counts as ready: the libpq call that follows
        // meets it and has the message for it.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Sends what is queued for the server and reads until every result of the command is
// in, at most until the deadline. The results; empty when the connection failed or
// the deadline passed, with `error` saying which.
std::vector<Result> Collect(PGconn* conn, Deadline deadline, std::string& error) {
    std::vector<Result> results;
    int flushed;
    // PQflush returns 1 while part of the command is still queued. Input is read in between, since
    // a server that is itself blocked on sending would stop taking the rest of a large command,
    // and both sides would wait.
    while ((flushed = PQflush(conn)) == 1) {
        if (!WaitSocket(conn, true, deadline)) {
            error = "no answer in time";
            return {};
        }
        if (!PQconsumeInput(conn)) break;
    }
    if (flushed < 0) {
        error = Trimmed(PQerrorMessage(conn));
        return {};
    }
    for (;;) {
        // PQgetResult would block while the answer is incomplete, past any deadline, so it is
        // called only once libpq has enough to return at once.
        while (PQisBusy(conn)) {
            if (!WaitSocket(conn, false, deadline)) {
                error = "no answer in time";
                return {};
            }
            if (!PQconsumeInput(conn)) {
                error = Trimmed(PQerrorMessage(conn));
                return {};
            }
        }
        // Read up to the null that ends the command: until then the connection accepts no new one.
        // A caller that gets nothing back for a timeout has to drop the connection, since its
        // command is still open.
        PGresult* result = PQgetResult(conn);
        if (result == nullptr) break;
        results.emplace_back(result);
    }
    if (results.empty()) error = Trimmed(PQerrorMessage(conn));
    return results;
}

// The first error among the results; empty when all succeeded.
std::string ResultError(const std::vector<Result>& results) {
    for (const Result& r : results) {
        const ExecStatusType status = PQresultStatus(r.get());
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ||
            status == PGRES_SINGLE_TUPLE) {
            continue;
        }
        // The primary message comes without severity, detail or hint. An error that libpq made
        // itself may lack the field, and then the whole message is used.
        std::string text = Trimmed(PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY));
        if (text.empty()) text = Trimmed(PQresultErrorMessage(r.get()));
        return text.empty() ? "the server refused the command" : text;
    }
    return {};
}

// Why the server refused a connection's login, from what libpq says of its failure;
// empty for a failure of another kind. A password the server asks for and none was
// found is libpq's own ("fe_sendauth: no password supplied"); the server's own refusals
// (a wrong password, a login its hba has no entry for or rejects, one that does not
// exist)
// come as its FATAL message.
std::string LoginRefusalOf(PGconn* conn, const std::string& why) {
    // Asked first, because libpq knows for certain that a password was wanted and none was found;
    // the other cases can only be told by their wording.
    if (PQconnectionNeedsPassword(conn)) {
        const char* user = PQuser(conn);
        return "no password for " + std::string(user != nullptr ? user : "the login") +
               " in ~/.pgpass, PGPASSFILE or the service file";
    }
    // The search for a single space relies on Trimmed, which has joined the two spaces libpq puts
    // after the severity. From "... failed: FATAL: role "x" does not exist" the 7 characters are
    // skipped and "role "x" does not exist" remains.
    const size_t fatal = why.find("FATAL: ");
    const std::string server = fatal == std::string::npos ? why : why.substr(fatal + 7);
    // A search from the end limited to position 0 tests whether the text begins with the words.
    // Any other failure, such as an unknown database, gives an empty result and is reported as a
    // failed connection.
    const bool refused =
        why.find("fe_sendauth: ") != std::string::npos ||
        server.find("authentication failed for user") != std::string::npos ||
        server.rfind("no pg_hba.conf entry for", 0) == 0 ||
        server.rfind("pg_hba.conf rejects connection", 0) == 0 ||
        (server.rfind("role \"", 0) == 0 && server.find("\" does not exist") != std::string::npos);
    return refused ? server : std::string();
}

}  // namespace

// Owns the libpq connection. PQfinish is needed for a connection that failed as well, so the
// pointer is put in here before its status is looked at.
struct CentralDatabase::Connection {
    PGconn* conn = nullptr;
    ~Connection() {
        if (conn != nullptr) PQfinish(conn);
    }
};

CentralDatabase::CentralDatabase(std::string conninfo) : m_conninfo(std::move(conninfo)) {}
// Defined here, where Connection is a complete type, since destroying m_connection has to call its
// destructor.
CentralDatabase::~CentralDatabase() = default;

// Tells what libpq last knew and asks the server nothing: a server that went away meanwhile is
// noticed by the next command.
bool CentralDatabase::Connected() const {
    return m_connection && m_connection->conn && PQstatus(m_connection->conn) == CONNECTION_OK;
}

// The server rolls back a transaction left open on the connection. A PGconn pointer taken from it
// earlier is no longer valid, so callers return without touching theirs.
void CentralDatabase::Disconnect() {
    m_connection.reset();
}

std::string CentralDatabase::Server() const {
    PGconn* conn = m_connection ? m_connection->conn : nullptr;
    // Without a connection the name kept from the last attempt is used, so that a message written
    // after Disconnect can still say which server it was.
    if (conn == nullptr) return m_server.empty() ? "the central record" : m_server;
    const auto value = [](const char* text) { return std::string(text != nullptr ? text : ""); };
    const std::string host = value(PQhost(conn));
    const std::string port = value(PQport(conn));
    const std::string db = value(PQdb(conn));
    const std::string user = value(PQuser(conn));
    std::string where;
    // libpq gives a Unix socket as the folder it lies in, beginning with a slash; "/run/pg" and
    // "5432" read "the socket in /run/pg (port 5432)", while "db1" and "5432" read "db1:5432".
    if (host.empty() || host[0] == '/') {
        where = "the socket in " + (host.empty() ? std::string("the default folder") : host);
        if (!port.empty()) where += " (port " + port + ")";
    } else {
        where = host + (port.empty() ? "" : ":" + port);
    }
    return "the central record at " + where + " (database " + db + ", user " + user + ")";
}

bool CentralDatabase::Connect(Deadline deadline, std::string& error) {
    if (Connected()) return true;
    // A connection that is there but no longer good is dropped first. The old login refusal goes
    // too, so that LoginRefusal speaks of this attempt alone.
    Disconnect();
    m_loginRefusal.clear();
    const std::string unavailable = CentralUnavailable();
    if (!unavailable.empty()) {
        error = unavailable;
        return false;
    }
    m_connection = std::make_unique<Connection>();
    // The connection string first: what follows adds to it. The client's encoding is
    // UTF-8 whatever the environment says, and the server sees which tool this is.
    const char* const keywords[] = {"dbname", "client_encoding", "fallback_application_name",
                                    nullptr};
    const char* const values[] = {m_conninfo.c_str(), "UTF8", "zelmor-tptool", nullptr};
    // The last argument lets libpq take dbname as a whole connection string. Later keywords
    // override what it says, hence the encoding behind it; the fallback name counts only where no
    // application name is set.
    PGconn* conn = PQconnectStartParams(keywords, values, 1);
    m_connection->conn = conn;
    if (conn == nullptr) {
        error = "cannot reach the central record: out of memory";
        Disconnect();
        return false;
    }
    // The server's name is kept before Disconnect, as it can be read only from the live
    // connection.
    const auto fail = [&](const std::string& why) {
        m_server = Server();
        error = "cannot connect to " + m_server + ": " + why;
        Disconnect();
        return false;
    };
    if (PQstatus(conn) == CONNECTION_BAD) return fail(Trimmed(PQerrorMessage(conn)));
    // libpq asks that the first wait be for writing, as if a poll had just returned that;
    // PQconnectPoll then says at each step what to wait for next.
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    while (polling != PGRES_POLLING_OK) {
        if (polling == PGRES_POLLING_FAILED) {
            const std::string why = Trimmed(PQerrorMessage(conn));
            m_loginRefusal = LoginRefusalOf(conn, why);
            return fail(m_loginRefusal.empty() ? why : "login refused: " + m_loginRefusal);
        }
        if (!WaitSocket(conn, polling == PGRES_POLLING_WRITING, deadline)) {
            return fail("no answer in time");
        }
        polling = PQconnectPoll(conn);
    }
    m_server = Server();
    // From here on sending queues what the socket does not take at once, and Collect flushes it
    // under the deadline. ForEach turns this off for its own reading and on again.
    PQsetnonblocking(conn, 1);
    // A record is marked delivered once the server said it committed it: that commit
    // must be on the server's disk, whatever the server's default.
    std::string why;
    std::vector<Result> results;
    if (PQsendQuery(conn, "SET synchronous_commit = on")) results = Collect(conn, deadline, why);
    if (why.empty() && !results.empty()) why = ResultError(results);
    // Reached with nothing when the command could not even be sent; Collect has then not run, and
    // the reason stands on the connection.
    if (results.empty() && why.empty()) why = Trimmed(PQerrorMessage(conn));
    if (!why.empty()) return fail(why);
    return true;
}

bool CentralDatabase::Init(Deadline deadline, int& version, std::vector<int>& applied,
                           std::string& error) {
    // Filled as the steps are committed, so after a failure it still names those that took effect.
    // On a database at step 2 with steps 1 to 4 known, 1 and 2 are skipped, and applied becomes 3
    // and 4.
    applied.clear();
    version = 0;
    if (!Connect(deadline, error)) return false;
    PGconn* conn = m_connection->conn;
    // Sends one command and waits for its answer; a server error and a lost connection both end in
    // false with error set.
    const auto run = [&](const char* sql, std::vector<Result>& results) {
        std::string why;
        if (!PQsendQuery(conn, sql)) {
            why = Trimmed(PQerrorMessage(conn));
        } else {
            results = Collect(conn, deadline, why);
            if (!results.empty()) why = ResultError(results);
        }
        if (why.empty()) return true;
        error = Server() + ": " + why;
        return false;
    };
    const auto value = [](const std::vector<Result>& results) -> std::string {
        // The first cell of the last result, or an empty text where there is no row or the cell is
        // null.
        const PGresult* last = results.empty() ? nullptr : results.back().get();
        if (last == nullptr || PQntuples(last) < 1 || PQgetisnull(last, 0, 0)) return {};
        return PQgetvalue(last, 0, 0);
    };
    for (const CentralSchemaStep& step : CentralSchemaSteps()) {
        std::vector<Result> results;
        // Each step has its own transaction, and the lock ends with it. It is taken before the
        // look at schema_steps, so an init that had to wait sees the steps the other one
        // committed.
        if (!run("BEGIN", results) || !run(SCHEMA_LOCK, results) ||
            !run("SELECT to_regclass('zelmor.schema_steps') IS NOT NULL", results)) {
            Disconnect();
            return false;
        }
        // On a new database the table does not exist yet, and reading it would abort the
        // transaction; version then stays 0 and the first step runs.
        if (value(results) == "t") {
            if (!run("SELECT coalesce(max(step), 0) FROM zelmor.schema_steps", results)) {
                Disconnect();
                return false;
            }
            version = std::atoi(value(results).c_str());
        }
        if (version >= step.step) {
            // Nothing was changed; this ends the transaction and so releases the lock.
            run("COMMIT", results);
            continue;
        }
        // Nothing here writes schema_steps, so a step's own SQL has to enter its number there, or
        // the next init would run the step again.
        if (!run(step.sql, results)) {
            error += " (in step " + std::string(step.name) + ")";
            Disconnect();  // the transaction goes with the connection
            return false;
        }
        if (!run("COMMIT", results)) {
            Disconnect();
            return false;
        }
        // Counted only after the commit, so neither version nor applied names a step that was
        // rolled back.
        version = step.step;
        applied.push_back(step.step);
    }
    return true;
}

namespace {

// The texts of an entry's columns, as COLUMNS lists them.
void AppendTexts(const HistoryEntry& e, std::vector<std::string>& texts) {
    char seconds[32];
    // 17 significant digits bring a double back unchanged: 0.1 is sent as 0.10000000000000001 and
    // reads as the same value again.
    std::snprintf(seconds, sizeof seconds, "%.17g", e.seconds);
    for (const std::string* text :
         {&e.uuid, &e.time, &e.station, &e.line, &e.operatorName, &e.workOrder, &e.host, &e.port,
          &e.serial, &e.fixture, &e.operation, &e.deviceKind}) {
        texts.push_back(ValidUtf8(*text));
    }
    // Numbers and truth values are plain ASCII and need no repair. Everything travels as text, and
    // the server converts it to the column's type.
    texts.push_back(std::to_string(e.vendorId));
    texts.push_back(std::to_string(e.productId));
    for (const std::string* text : {&e.firmwareBefore, &e.firmwareAfter, &e.hexPath, &e.imageSha256,
                                    &e.outcome, &e.failure, &e.verifiedBy}) {
        texts.push_back(ValidUtf8(*text));
    }
    texts.push_back(seconds);
    texts.push_back(e.simulated ? "true" : "false");
    for (const std::string* text :
         {&e.toolVersion, &e.manifestSha256, &e.manifestKey, &e.approvedImage, &e.approvedVersion,
          &e.overrideLogin, &e.overrideReason}) {
        texts.push_back(ValidUtf8(*text));
    }
}

// An INSERT of `rows` entries. Without a conflict target, so that an entry there already
// is left as it is under the key of either schema: the UUID alone before step 3, the
// station and the UUID from it on.
std::string InsertSql(size_t rows) {
    std::string sql = std::string("INSERT INTO zelmor.records (") + COLUMNS + ") VALUES ";
    // The parameters are numbered on across the rows: two entries give ($1, ..., $30), ($31, ...,
    // $60), which matches the texts laid end to end.
    int parameter = 1;
    for (size_t row = 0; row < rows; ++row) {
        sql += row ? ", (" : "(";
        for (int i = 0; i < COLUMN_COUNT; ++i)
            sql += (i ? ", $" : "$") + std::to_string(parameter++);
        sql += ")";
    }
    return sql + " ON CONFLICT DO NOTHING";
}

// The SQLSTATE of the first error among the results; empty when all succeeded.
std::string ResultState(const std::vector<Result>& results) {
    for (const Result& r : results) {
        const ExecStatusType status = PQresultStatus(r.get());
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) continue;
        const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
        // An error without a state still has to differ from success, so it becomes "?", which
        // rowRefusal takes for no entry's fault.
        return state != nullptr ? state : "?";
    }
    return {};
}

// The rows a command changed, from its last result.
size_t RowsOf(const std::vector<Result>& results) {
    // Entries skipped because they were there already are not counted: 5 sent with 2 known give 3.
    // A command that reports no count gives 0.
    return results.empty() ? 0 : std::strtoul(PQcmdTuples(results.back().get()), nullptr, 10);
}

// An array literal of texts, each quoted.
std::string ArrayLiteral(const std::vector<std::string>& texts) {
    std::string array = "{";
    for (const std::string& text : texts) {
        // Only the opening brace is there before the first text, so a length above 1 calls for a
        // comma. The texts a and b"c become {"a","b\"c"}, and no texts become {}.
        array += array.size() > 1 ? ",\"" : "\"";
        for (const char c : text) {
            if (c == '"' || c == '\\') array += '\\';
            array += c;
        }
        array += '"';
    }
    return array + "}";
}

}  // namespace

bool CentralDatabase::Insert(const std::vector<HistoryEntry>& entries, Deadline deadline,
                             InsertResult& result, std::string& error) {
    // On false the caller must treat the whole batch as not delivered, whatever counts and
    // refusals were gathered by then: they belong to a transaction that was not confirmed.
    result = {};
    if (entries.empty()) return true;
    if (!Connect(deadline, error)) {
        result.lost = true;
        return false;
    }
    PGconn* conn = m_connection->conn;
    std::vector<std::string> texts;
    texts.reserve(entries.size() * COLUMN_COUNT);
    for (const HistoryEntry& e : entries)
        AppendTexts(e, texts);

    // Sends a command; false when the connection failed (the error says so, and the
    // connection is gone with what it had not committed).
    std::string why;
    const auto send = [&](const std::string& sql, const std::string* first, size_t count,
                          std::vector<Result>& results) {
        // The pointers lead into the caller's strings, which outlive the call. A null first
        // chooses the form without parameters.
        std::vector<const char*> values;
        values.reserve(count);
        for (size_t i = 0; i < count; ++i)
            values.push_back(first[i].c_str());
        why.clear();
        results.clear();
        // A command without parameters may be several statements.
        const bool sent = first == nullptr
                              ? PQsendQuery(conn, sql.c_str()) != 0
                              : PQsendQueryParams(conn, sql.c_str(), static_cast<int>(count),
                                                  nullptr, values.data(), nullptr, nullptr, 0);
        if (!sent) {
            why = Trimmed(PQerrorMessage(conn));
        } else {
            results = Collect(conn, deadline, why);
        }
        // True means only that something came back, which may be an error; callers look at the
        // results themselves.
        if (!results.empty()) return true;
        error = "the records did not reach " + Server() + ": " + why;
        result.lost = true;
        Disconnect();
        return false;
    };
    const auto command = [&](const char* sql) {
        std::vector<Result> results;
        if (!send(sql, nullptr, 0, results)) return false;
        why = ResultError(results);
        if (why.empty()) return true;
        error = Server() + " refused the records: " + why;
        // Read before Disconnect, which frees conn. It separates a server that answered with a
        // refusal from one that was lost on the way.
        result.lost = PQstatus(conn) != CONNECTION_OK;
        Disconnect();  // a transaction left open goes with the connection
        return false;
    };
    // Whether the login may write every column a record has: a login that may not is
    // refused every record, and none of them is at fault.
    std::optional<bool> mayInsert;
    const auto rowRefusal = [&](const std::string& state) {
        // Class 22 is bad data, such as a malformed UUID (22P02), and class 23 a broken
        // constraint; both lie in the entry. A full disk (53100) would hit any entry, so it holds
        // back the batch instead.
        if (state.rfind("22", 0) == 0 || state.rfind("23", 0) == 0) return true;
        if (state != "42501") return false;
        // 42501 has two causes: a missing privilege, which hits all entries, or a row policy,
        // which hits this one. The privilege is asked for once in an Insert and remembered.
        if (!mayInsert) {
            const std::string columns = COLUMNS;
            std::vector<Result> results;
            if (!send("SELECT bool_and(has_column_privilege('zelmor.records', c, 'INSERT'))"
                      " FROM unnest(string_to_array($1, ', ')) AS c",
                      &columns, 1, results)) {
                return false;
            }
            // If the question itself is refused the answer counts as no, so the records go on
            // waiting and are not set aside.
            const PGresult* r = results.back().get();
            mayInsert = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 &&
                        std::string(PQgetvalue(r, 0, 0)) == "t";
        }
        return *mayInsert;
    };
    const auto refusalOf = [&](const HistoryEntry& e, const std::string& state) {
        // The reason is still that of the entry's own INSERT, so this has to run before another
        // command overwrites why.
        std::string reason = why;
        const char* user = PQuser(conn);
        if (state == "42501" && user != nullptr && e.station != user) {
            // Row-level security: a login adds records under its own name only.
            reason +=
                ": the station's login must be named as the station (the record's "
                "station is \"" +
                ValidUtf8(e.station) + "\", the login \"" + user + "\")";
        }
        return reason;
    };

    std::vector<Result> results;
    // One statement outside a transaction block is a transaction of its own: either the whole
    // batch is in, or nothing of it is and the entries can be tried singly.
    if (!send(InsertSql(entries.size()), texts.data(), texts.size(), results)) return false;
    why = ResultError(results);
    if (why.empty()) {
        result.added = RowsOf(results);
    } else {
        const std::string state = ResultState(results);
        // Kept aside because the privilege question in rowRefusal clears why.
        const std::string batchWhy = why;
        if (PQstatus(conn) != CONNECTION_OK || !rowRefusal(state)) {
            // When lost is already set, rowRefusal's own question lost the connection: conn is
            // gone and error is written, so neither may be touched here.
            if (!result.lost) {
                result.lost = PQstatus(conn) != CONNECTION_OK;
                error = Server() + " refused the records: " + batchWhy;
                if (result.lost) Disconnect();
            }
            return false;
        }
        // Entry by entry, each behind a savepoint, all in one transaction.
        const std::string one = InsertSql(1);
        // After an error PostgreSQL refuses all further commands in a transaction until it goes
        // back to a savepoint. Of three entries with a bad second one, the first and third are
        // thus committed and refused holds index 1.
        if (!command("BEGIN") || !command("SAVEPOINT entry")) return false;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (!send(one, texts.data() + i * COLUMN_COUNT, COLUMN_COUNT, results)) return false;
            why = ResultError(results);
            if (why.empty()) {
                result.added += RowsOf(results);
                // The savepoint is replaced after each good entry, so that they do not pile up
                // over a large batch.
                if (!command("RELEASE SAVEPOINT entry; SAVEPOINT entry")) return false;
                continue;
            }
            const std::string rowState = ResultState(results);
            const std::string reason = refusalOf(entries[i], rowState);
            // Going back keeps the savepoint itself, so the next entry can use it again. It has to
            // come before rowRefusal, whose question would be refused in the aborted transaction.
            if (!command("ROLLBACK TO SAVEPOINT entry")) return false;
            const bool entryAtFault = rowRefusal(rowState);
            // A false from rowRefusal may also mean that the connection was lost; error then says
            // so already.
            if (result.lost) return false;
            if (!entryAtFault) {
                // The cause is not this entry's, so setting it aside would be wrong: the
                // transaction is undone, the good entries before it included, and the batch stays
                // waiting.
                error = Server() + " refused the records: " + reason;
                command("ROLLBACK");
                return false;
            }
            result.refused.push_back({i, reason});
        }
        // If the answer to the commit is lost, the entries may be stored although this returns
        // false. Sending them again does no harm, as those already there are skipped.
        if (!command("RELEASE SAVEPOINT entry") || !command("COMMIT")) return false;
    }

    // The entries' UUIDs that stand under another station's name too. A warning only:
    // the entries are committed whatever this finds, and a schema before step 3 has no
    // way to tell.
    std::vector<std::string> uuids;
    // The entry each asked UUID came from, since refused ones are left out. With 4 entries and
    // number 1 refused it holds 0, 2, 3, and an answer of 2, counted from 1, leads to entry 2.
    std::vector<size_t> places;
    size_t next = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (next < result.refused.size() && result.refused[next].first == i) {
            ++next;
            continue;
        }
        // The UUID is the first column, hence the first text of each entry.
        uuids.push_back(texts[i * COLUMN_COUNT]);
        places.push_back(i);
    }
    if (uuids.empty()) return true;
    const std::string array = ArrayLiteral(uuids);
    if (!send("SELECT t.i FROM unnest($1::uuid[]) WITH ORDINALITY AS t(u, i)"
              " WHERE t.u IN (SELECT zelmor.uuids_of_other_stations($1::uuid[]))",
              &array, 1, results)) {
        // A false here would make the caller deliver committed entries again, so the loss is
        // hidden; the connection is gone, and the next call opens another.
        result.lost = false;  // what was committed stays committed
        error.clear();
        return true;
    }
    const PGresult* r = results.back().get();
    // A server without the function answers with an error, which leaves elsewhere empty and the
    // insert a success.
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
        for (int row = 0; row < PQntuples(r); ++row) {
            const size_t place = std::strtoul(PQgetvalue(r, row, 0), nullptr, 10);
            if (place >= 1 && place <= places.size()) result.elsewhere.push_back(places[place - 1]);
        }
    }
    return true;
}

bool CentralDatabase::ForEach(const HistoryFilter& filter, const HistoryRow& row,
                              std::string& error) {
    // The limit covers connecting only; the reading after it has no deadline.
    if (!Connect(std::chrono::steady_clock::now() + std::chrono::seconds(10), error)) return false;
    PGconn* conn = m_connection->conn;
    std::string columns = COLUMNS;
    // The first "time" in the list is the column itself, just after uuid. The expression turns it
    // into the history's form in UTC, such as 2024-05-01T10:02:11Z.
    columns.replace(columns.find("time"), 4,
                    "to_char(time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')");
    const std::string sql = "SELECT " + columns +
                            " FROM zelmor.records WHERE ($1::timestamptz IS NULL OR time >= $1)"
                            " AND ($2::text IS NULL OR port = $2)"
                            " AND ($3::text IS NULL OR station = $3)"
                            " AND ($4::text IS NULL OR line = $4)"
                            " AND ($5::text IS NULL OR serial = $5)"
                            " AND ($6::text IS NULL OR work_order = $6)"
                            " ORDER BY time, uuid";
    const std::optional<std::string>* const filters[] = {&filter.since,   &filter.port,
                                                         &filter.station, &filter.line,
                                                         &filter.serial,  &filter.workOrder};
    // A filter that is not set is sent as null, which makes its condition true for every row. The
    // pointers lead into filter, which outlives the call.
    const char* values[6];
    for (size_t i = 0; i < 6; ++i)
        values[i] = *filters[i] ? (*filters[i])->c_str() : nullptr;
    // Here PQgetResult may wait for each row by itself, so the connection blocks until the reading
    // is done.
    PQsetnonblocking(conn, 0);
    const auto fail = [&](const std::string& why) {
        error = "cannot read " + Server() + ": " + why;
        Disconnect();
        return false;
    };
    // Single-row mode has to be asked for after sending and before the first result is taken. Rows
    // then arrive one by one, and a long history is never held in memory whole.
    if (!PQsendQueryParams(conn, sql.c_str(), 6, nullptr, values, nullptr, nullptr, 0) ||
        !PQsetSingleRowMode(conn)) {
        return fail(Trimmed(PQerrorMessage(conn)));
    }
    bool go = true;
    std::string why;
    for (;;) {
        // Runs until the null that ends the command. The callback is called while that command is
        // still open, so it must not use this object for another one.
        const Result result(PQgetResult(conn));
        if (!result) break;
        const ExecStatusType status = PQresultStatus(result.get());
        if (status == PGRES_SINGLE_TUPLE && go) {
            const PGresult* r = result.get();
            const auto text = [&](int column) {
                return std::string(PQgetvalue(r, 0, column),
                                   static_cast<size_t>(PQgetlength(r, 0, column)));
            };
            HistoryEntry e;
            std::string* const texts[] = {
                &e.uuid, &e.time, &e.station, &e.line,    &e.operatorName, &e.workOrder,
                &e.host, &e.port, &e.serial,  &e.fixture, &e.operation,    &e.deviceKind};
            int column = 0;
            for (std::string* field : texts)
                *field = text(column++);
            e.vendorId = static_cast<uint16_t>(std::atoi(text(column++).c_str()));
            e.productId = static_cast<uint16_t>(std::atoi(text(column++).c_str()));
            for (std::string* field : {&e.firmwareBefore, &e.firmwareAfter, &e.hexPath,
                                       &e.imageSha256, &e.outcome, &e.failure, &e.verifiedBy})
                *field = text(column++);
            e.seconds = std::strtod(text(column++).c_str(), nullptr);
            e.simulated = text(column++) == "t";
            for (std::string* field :
                 {&e.toolVersion, &e.manifestSha256, &e.manifestKey, &e.approvedImage,
                  &e.approvedVersion, &e.overrideLogin, &e.overrideReason})
                *field = text(column++);
            // A reader that stops takes no more rows; the rest of them are read and
            // dropped, so that the connection can be used again.
            go = row(e);
        } else if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK && why.empty()) {
            // An error can come after rows have already been handed over, so a caller that gets
            // false may have seen part of the history.
            why = Trimmed(PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY));
            if (why.empty()) why = Trimmed(PQresultErrorMessage(result.get()));
        }
    }
    // Back to the mode Collect expects, before any other method uses the connection.
    PQsetnonblocking(conn, 1);
    if (!why.empty()) return fail(why);
    if (PQstatus(conn) != CONNECTION_OK) return fail(Trimmed(PQerrorMessage(conn)));
    return true;
}

std::string CentralRecordColumns() {
    std::string columns = COLUMNS;
    // The same expression ForEach selects, so that a query built with this list returns rows
    // CentralEntry can read in order.
    columns.replace(columns.find("time"), 4,
                    "to_char(time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')");
    return columns;
}

HistoryEntry CentralEntry(const std::vector<std::string>& cells, size_t first) {
    HistoryEntry e;
    // The entry may begin behind other columns: with first at 2, cells 0 and 1 are the caller's
    // own. Cells missing at the end read as empty, which gives empty texts, 0 and false.
    size_t column = first;
    const auto text = [&]() -> std::string {
        return column < cells.size() ? cells[column++] : std::string();
    };
    for (std::string* field :
         {&e.uuid, &e.time, &e.station, &e.line, &e.operatorName, &e.workOrder, &e.host, &e.port,
          &e.serial, &e.fixture, &e.operation, &e.deviceKind})
        *field = text();
    e.vendorId = static_cast<uint16_t>(std::atoi(text().c_str()));
    e.productId = static_cast<uint16_t>(std::atoi(text().c_str()));
    for (std::string* field : {&e.firmwareBefore, &e.firmwareAfter, &e.hexPath, &e.imageSha256,
                               &e.outcome, &e.failure, &e.verifiedBy})
        *field = text();
    e.seconds = std::strtod(text().c_str(), nullptr);
    e.simulated = text() == "t";
    for (std::string* field : {&e.toolVersion, &e.manifestSha256, &e.manifestKey, &e.approvedImage,
                               &e.approvedVersion, &e.overrideLogin, &e.overrideReason})
        *field = text();
    return e;
}

bool CentralDatabase::Query(const std::string& sql, const std::vector<std::string>& parameters,
                            std::vector<std::vector<std::string>>& rows, Deadline deadline,
                            std::string& error) {
    // Cleared before anything can fail, so a caller never sees the rows of an earlier query.
    rows.clear();
    if (!Connect(deadline, error)) return false;
    PGconn* conn = m_connection->conn;
    std::vector<const char*> values;
    for (const std::string& parameter : parameters)
        values.push_back(parameter.c_str());
    // A statement the server merely refused costs the connection too; the next call opens a new
    // one.
    const auto fail = [&](const std::string& why) {
        error = "cannot read " + Server() + ": " + why;
        Disconnect();
        return false;
    };
    if (!PQsendQueryParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                           values.data(), nullptr, nullptr, 0)) {
        return fail(Trimmed(PQerrorMessage(conn)));
    }
    std::string why;
    const std::vector<Result> results = Collect(conn, deadline, why);
    if (why.empty()) why = ResultError(results);
    if (!why.empty()) return fail(why);
    for (const Result& result : results) {
        const PGresult* r = result.get();
        // A command that returns no rows, such as LISTEN, succeeds with an empty list.
        if (PQresultStatus(r) != PGRES_TUPLES_OK) continue;
        for (int row = 0; row < PQntuples(r); ++row) {
            std::vector<std::string> cells;
            for (int column = 0; column < PQnfields(r); ++column) {
                // Copied by length. A null cell comes out as an empty text, so callers cannot tell
                // the two apart.
                cells.emplace_back(PQgetvalue(r, row, column),
                                   static_cast<size_t>(PQgetlength(r, row, column)));
            }
            rows.push_back(std::move(cells));
        }
    }
    return true;
}

bool CentralDatabase::WaitForNotification(const std::string& channel, Deadline deadline,
                                          bool& notified, std::string& error) {
    // Reaching the deadline is no error: the method then returns true with notified still false.
    notified = false;
    if (!Connect(deadline, error)) return false;
    if (m_listening != channel) {
        std::vector<std::vector<std::string>> rows;
        // The channel is this program's own word, never a user's.
        if (!Query("LISTEN " + channel, {}, rows, deadline, error)) return false;
        m_listening = channel;
    }
    PGconn* conn = m_connection->conn;
    for (;;) {
        // Reading comes before waiting, since a notification may already have arrived along with
        // an earlier answer. PQnotifies itself reads nothing from the socket; it hands out what
        // was taken in here.
        if (!PQconsumeInput(conn)) {
            error = "lost " + Server() + ": " + Trimmed(PQerrorMessage(conn));
            Disconnect();
            return false;
        }
        // All that are queued are taken and freed at once, so several notifications wake the
        // caller once and none is left over for the next call.
        while (PGnotify* notification = PQnotifies(conn)) {
            notified = true;
            PQfreemem(notification);
        }
        // A readable socket need not mean a notification, so the loop reads and looks again until
        // one comes or the wait ends.
        if (notified || !WaitSocket(conn, false, deadline)) return true;
    }
}

#else

// A build without libpq (the Windows build) keeps its records on the station.
std::string CentralUnavailable() {
    return "central records need the Linux build: this build has no PostgreSQL client library";
}

// Empty, but it has to be defined so that the destructor below can destroy m_connection.
struct CentralDatabase::Connection {};

CentralDatabase::CentralDatabase(std::string conninfo) : m_conninfo(std::move(conninfo)) {}
CentralDatabase::~CentralDatabase() = default;
// Nothing is tried in this build: the methods that can fail clear their outputs where they have
// any and give the same reason.
bool CentralDatabase::Connect(Deadline, std::string& error) {
    error = CentralUnavailable();
    return false;
}
bool CentralDatabase::Connected() const {
    return false;
}
void CentralDatabase::Disconnect() {}
bool CentralDatabase::Init(Deadline, int& version, std::vector<int>& applied, std::string& error) {
    version = 0;
    applied.clear();
    error = CentralUnavailable();
    return false;
}
bool CentralDatabase::Insert(const std::vector<HistoryEntry>&, Deadline, InsertResult& result,
                             std::string& error) {
    result = {};
    error = CentralUnavailable();
    return false;
}
bool CentralDatabase::ForEach(const HistoryFilter&, const HistoryRow&, std::string& error) {
    error = CentralUnavailable();
    return false;
}
std::string CentralRecordColumns() {
    return {};
}
// There are no rows to read here, so the cells are ignored and an entry with its default values is
// returned.
HistoryEntry CentralEntry(const std::vector<std::string>&, size_t) {
    return {};
}
bool CentralDatabase::Query(const std::string&, const std::vector<std::string>&,
                            std::vector<std::vector<std::string>>& rows, Deadline,
                            std::string& error) {
    rows.clear();
    error = CentralUnavailable();
    return false;
}
bool CentralDatabase::WaitForNotification(const std::string&, Deadline, bool& notified,
                                          std::string& error) {
    notified = false;
    error = CentralUnavailable();
    return false;
}
std::string CentralDatabase::Server() const {
    return "the central record";
}

#endif

}  // namespace zelmor
