/*
 * Keeps track, per sink, of which history records were delivered, refused or still wait, using
 * tables in the history database itself. Waiting hands out records in id order, and MarkDelivered
 * then stores the sink's answers, which takes those records out of the next Waiting.
 * ForgetRefusals puts the refused ones back in the queue. The database is opened on first need and
 * its prepared statements are shared by later calls without a lock, so calls on one object must
 * not overlap. Built without SQLite, the readers report an empty journal and marking fails.
 */
#include "record/journal.h"

#include <filesystem>
#include <system_error>

#include "platform/native_path.h"
#include "record/history.h"

#ifdef ZELMOR_HAVE_SQLITE
#include "record/history_sqlite.h"
#endif

namespace zelmor {

#ifdef ZELMOR_HAVE_SQLITE

using namespace history_db;

// The open connection with the statements that are reused from call to call. A statement must be
// reset after each use before it can be bound again.
struct Journal::Database {
    // Declared first so that it is destroyed last, after the statements have been finalized. The
    // name is qualified because plain Database means this struct here.
    history_db::Database db;
    Statement waiting;
    Statement mark;
    Statement refuse;
    Statement count;
    Statement refused;
    Statement countRefused;
};

Journal::Journal(std::string file, std::chrono::milliseconds busyTimeout)
    : m_file(file.empty() ? DefaultHistoryFile() : std::move(file)), m_busyTimeout(busyTimeout) {}

// Defined here, where Database is a complete type, since destroying m_db needs its definition.
Journal::~Journal() = default;

// Opens the database and prepares every statement, once; later calls return at the first line.
bool Journal::Open(std::string& error) {
    if (m_db) return true;
    // Filled locally and moved to m_db only when everything succeeded, so a failure leaves m_db
    // null and the next call tries again from the start.
    auto db = std::make_unique<Database>();
    // Neither delivered to the sink nor refused by it.
    const std::string pending =
        "NOT EXISTS (SELECT 1 FROM deliveries d WHERE d.sink = ?1 AND d.record_id = r.id)"
        " AND NOT EXISTS (SELECT 1 FROM refusals f WHERE f.sink = ?1 AND f.record_id = r.id)";
    // `after` and the limit allow reading in batches: with records 1 to 5, 2 delivered and 4
    // refused, after 0 and limit 2 give 1 and 3, and after 3 gives 5.
    const std::string waiting = "SELECT id, " + EntryColumns() +
                                " FROM records r WHERE id > ?2 AND " + pending +
                                " ORDER BY id LIMIT ?3";
    const std::string count = "SELECT count(*) FROM records r WHERE id > ?2 AND " + pending;
    // Of the refusals only their reason, whose name no record's column has.
    const std::string refused = "SELECT id, refusal, " + EntryColumns() +
                                " FROM records r JOIN (SELECT record_id, reason AS refusal FROM"
                                " refusals WHERE sink = ?1) f ON f.record_id = r.id"
                                " ORDER BY id LIMIT ?2";
    // The folder is the history's: a journal is never made here, only one that exists opened.
    if (!OpenForWriting(m_file, false, m_busyTimeout, db->db, error) ||
        !Prepare(db->db.get(), waiting.c_str(), db->waiting, error) ||
        !Prepare(db->db.get(),
                 "INSERT OR IGNORE INTO deliveries (sink, record_id, time)"
                 " VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))",
                 db->mark, error) ||
        !Prepare(db->db.get(),
                 "INSERT OR REPLACE INTO refusals (sink, record_id, time, reason)"
                 " VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), ?3)",
                 db->refuse, error) ||
        !Prepare(db->db.get(), count.c_str(), db->count, error) ||
        !Prepare(db->db.get(), refused.c_str(), db->refused, error) ||
        !Prepare(db->db.get(), "SELECT count(*) FROM refusals WHERE sink = ?1", db->countRefused,
                 error)) {
        error = "cannot use the history " + m_file + " as the journal: " + error;
        return false;
    }
    m_db = std::move(db);
    return true;
}

namespace {

// An empty path counts as no file, and so does one that cannot be examined: the error code
// overload returns false instead of throwing.
bool Exists(const std::string& file) {
    std::error_code ec;
    return !file.empty() && std::filesystem::exists(platform::NativePath(file), ec);
}

// Steps a statement that counts, bound already, and makes it ready for the next use.
std::optional<int64_t> StepCount(sqlite3_stmt* s, sqlite3* db, const std::string& file,
                                 std::string& error) {
    std::optional<int64_t> count;
    if (sqlite3_step(s) == SQLITE_ROW) {
        count = sqlite3_column_int64(s, 0);
    } else {
        // The message is read before the reset and before any other call on the connection can
        // replace it.
        error = "cannot read the journal " + file + ": " + sqlite3_errmsg(db);
    }
    sqlite3_reset(s);
    return count;
}

}  // namespace

bool Journal::Waiting(const std::string& sink, int64_t after, size_t limit,
                      std::vector<JournalRecord>& records, std::string& error) {
    records.clear();
    // Without a file nothing can be waiting, and returning here keeps a mere query from creating
    // the database.
    if (!m_db && !Exists(m_file)) return true;
    if (!Open(error)) return false;
    sqlite3_stmt* s = m_db->waiting.get();
    BindText(s, 1, sink);
    sqlite3_bind_int64(s, 2, after);
    // A limit of 0 gives no records; one too large for a signed 64-bit value turns negative, which
    // SQLite takes as no limit.
    sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(limit));
    int result;
    while ((result = sqlite3_step(s)) == SQLITE_ROW)
        records.push_back({sqlite3_column_int64(s, 0), ReadEntry(s, 1)});
    // On a fault, `records` still holds the rows read before it, so the result must be checked
    // before they are used.
    if (result != SQLITE_DONE)
        error = "cannot read the journal " + m_file + ": " + sqlite3_errmsg(m_db->db.get());
    // Ends the read as well: a statement left unfinished would keep its read transaction open.
    sqlite3_reset(s);
    return result == SQLITE_DONE;
}

// Stores deliveries and refusals in one transaction, so either all of them are kept or none.
// Repeating an id is harmless: a delivery keeps its first time, while a refusal takes the newest
// time and reason.
bool Journal::MarkDelivered(const std::string& sink, const std::vector<int64_t>& ids,
                            std::string& error, const std::vector<JournalRefusal>& refused) {
    if (ids.empty() && refused.empty()) return true;
    if (!Open(error)) return false;
    sqlite3* db = m_db->db.get();
    // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not
    // between the inserts.
    if (!Execute(db, "BEGIN IMMEDIATE", error)) {
        error = "cannot mark the records delivered in " + m_file + ": " + error;
        return false;
    }
    bool ok = true;
    sqlite3_stmt* s = m_db->mark.get();
    for (size_t i = 0; ok && i < ids.size(); ++i) {
        BindText(s, 1, sink);
        sqlite3_bind_int64(s, 2, ids[i]);
        ok = sqlite3_step(s) == SQLITE_DONE;
        sqlite3_reset(s);
    }
    s = m_db->refuse.get();
    for (size_t i = 0; ok && i < refused.size(); ++i) {
        BindText(s, 1, sink);
        sqlite3_bind_int64(s, 2, refused[i].id);
        BindText(s, 3, refused[i].reason);
        ok = sqlite3_step(s) == SQLITE_DONE;
        sqlite3_reset(s);
    }
    // Fetched before the ROLLBACK below, which would overwrite the connection's message.
    if (!ok) error = sqlite3_errmsg(db);
    ok = ok && Execute(db, "COMMIT", error);
    if (!ok) {
        // Needed after a failed COMMIT too, which can leave the transaction open; the next BEGIN
        // on this connection would then fail.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        error = "cannot mark the records delivered in " + m_file + ": " + error;
    }
    return ok;
}

// Counts by the same condition as Waiting, without its limit. 0 means nothing waits or no file
// exists; nullopt means the count could not be read.
std::optional<int64_t> Journal::CountWaiting(const std::string& sink, int64_t after,
                                             std::string& error) {
    if (!m_db && !Exists(m_file)) return 0;
    if (!Open(error)) return std::nullopt;
    sqlite3_stmt* s = m_db->count.get();
    BindText(s, 1, sink);
    sqlite3_bind_int64(s, 2, after);
    return StepCount(s, m_db->db.get(), m_file, error);
}

// Lists the sink's refusals in record order, starting from the lowest id on each call. Column 0 is
// the id, 1 the reason, and the entry begins at 2.
bool Journal::Refused(const std::string& sink, size_t limit, std::vector<RefusedRecord>& records,
                      std::string& error) {
    records.clear();
    if (!m_db && !Exists(m_file)) return true;
    if (!Open(error)) return false;
    sqlite3_stmt* s = m_db->refused.get();
    BindText(s, 1, sink);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(limit));
    int result;
    while ((result = sqlite3_step(s)) == SQLITE_ROW)
        records.push_back({{sqlite3_column_int64(s, 0), ReadEntry(s, 2)}, ColumnText(s, 1)});
    if (result != SQLITE_DONE)
        error = "cannot read the journal " + m_file + ": " + sqlite3_errmsg(m_db->db.get());
    sqlite3_reset(s);
    return result == SQLITE_DONE;
}

std::optional<int64_t> Journal::CountRefused(const std::string& sink, std::string& error) {
    if (!m_db && !Exists(m_file)) return 0;
    if (!Open(error)) return std::nullopt;
    sqlite3_stmt* s = m_db->countRefused.get();
    BindText(s, 1, sink);
    return StepCount(s, m_db->db.get(), m_file, error);
}

// Deletes the sink's refusals, which makes those records pending again. Waiting returns them only
// when its `after` lies below their ids, so a caller that resumes from a later id has to go back.
bool Journal::ForgetRefusals(const std::string& sink, std::string& error) {
    if (!m_db && !Exists(m_file)) return true;
    if (!Open(error)) return false;
    // Prepared for this call alone and finalized on return, so it needs no reset.
    Statement forget;
    bool ok = Prepare(m_db->db.get(), "DELETE FROM refusals WHERE sink = ?1", forget, error);
    if (ok) {
        BindText(forget.get(), 1, sink);
        ok = sqlite3_step(forget.get()) == SQLITE_DONE;
        if (!ok) error = sqlite3_errmsg(m_db->db.get());
    }
    if (!ok) error = "cannot try the refused records again in " + m_file + ": " + error;
    return ok;
}

#else

struct Journal::Database {};

Journal::Journal(std::string file, std::chrono::milliseconds busyTimeout)
    : m_file(std::move(file)), m_busyTimeout(busyTimeout) {}
Journal::~Journal() = default;
bool Journal::Open(std::string& error) {
    error = "this build of the tool keeps no history database";
    return false;
}
bool Journal::Waiting(const std::string&, int64_t, size_t, std::vector<JournalRecord>& records,
                      std::string&) {
    records.clear();
    return true;
}
// Fails even for empty lists, as nothing can be stored in this build.
bool Journal::MarkDelivered(const std::string&, const std::vector<int64_t>&, std::string& error,
                            const std::vector<JournalRefusal>&) {
    return Open(error);
}
std::optional<int64_t> Journal::CountWaiting(const std::string&, int64_t, std::string&) {
    return 0;
}
bool Journal::Refused(const std::string&, size_t, std::vector<RefusedRecord>& records,
                      std::string&) {
    records.clear();
    return true;
}
std::optional<int64_t> Journal::CountRefused(const std::string&, std::string&) {
    return 0;
}
bool Journal::ForgetRefusals(const std::string&, std::string&) {
    return true;
}

#endif

}  // namespace zelmor
