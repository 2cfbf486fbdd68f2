/*
 * Finds the history records that have no delivery row for a given sink, and inserts such rows once
 * a caller reports them delivered. The connection and its three prepared statements are made on
 * first need and then shared by the later calls, so calls on one Journal must not overlap. A
 * caller pages with Waiting, passing the last id it got as the next `after`, and hands finished
 * ids to MarkDelivered. Without SQLite, the same methods report an empty journal and refuse to
 * mark anything.
 */
#include "frontend/journal.h"

#include <filesystem>
#include <system_error>

#include "platform/native_path.h"

#ifdef ZELMOR_HAVE_SQLITE
#include "frontend/history_sqlite.h"
#endif

namespace zelmor {

#ifdef ZELMOR_HAVE_SQLITE

using namespace history_db;

// Members are destroyed in reverse order, so the statements are finalized before the connection
// closes; keep `db` first.
struct Journal::Database {
    history_db::Database db;
    Statement waiting;
    Statement mark;
    Statement count;
};

Journal::Journal(std::string file, std::chrono::milliseconds busyTimeout)
    : m_file(file.empty() ? DefaultHistoryFile() : std::move(file)), m_busyTimeout(busyTimeout) {}

// Defined here because unique_ptr needs the complete Database type to delete it.
Journal::~Journal() = default;

bool Journal::Open(std::string& error) {
    if (m_db) return true;
    auto db = std::make_unique<Database>();
    const std::string waiting =
        "SELECT id, " + EntryColumns() +
        " FROM records r WHERE id > ?2 AND NOT EXISTS (SELECT 1 FROM deliveries d"
        " WHERE d.sink = ?1 AND d.record_id = r.id) ORDER BY id LIMIT ?3";
    // The folder is the history's: a journal is never made here, only one that exists opened.
    if (!OpenForWriting(m_file, false, m_busyTimeout, db->db, error) ||
        !Prepare(db->db.get(), waiting.c_str(), db->waiting, error) ||
        !Prepare(db->db.get(),
                 "INSERT OR IGNORE INTO deliveries (sink, record_id, time)"
                 " VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))",
                 db->mark, error) ||
        !Prepare(db->db.get(),
                 "SELECT count(*) FROM records r WHERE id > ?2 AND NOT EXISTS (SELECT 1 FROM"
                 " deliveries d WHERE d.sink = ?1 AND d.record_id = r.id)",
                 db->count, error)) {
        error = "cannot use the history " + m_file + " as the journal: " + error;
        return false;
    }
    // Set only when all three statements are ready: after a failure m_db stays null and the next
    // call tries again from the start.
    m_db = std::move(db);
    return true;
}

namespace {

bool Exists(const std::string& file) {
    std::error_code ec;
    // With the error code, a failed check counts as no file instead of throwing.
    return !file.empty() && std::filesystem::exists(platform::NativePath(file), ec);
}

}  // namespace

bool Journal::Waiting(const std::string& sink, int64_t after, size_t limit,
                      std::vector<JournalRecord>& records, std::string& error) {
    records.clear();
    // Checked before Open, which opens for writing, so that merely asking does not create a
    // database.
    if (!m_db && !Exists(m_file)) return true;
    if (!Open(error)) return false;
    sqlite3_stmt* s = m_db->waiting.get();
    BindText(s, 1, sink);
    sqlite3_bind_int64(s, 2, after);
    sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(limit));
    int result;
    // Column 0 is the id, so the entry begins at column 1. With ids 1 to 5, 2 delivered, `after` 1
    // and `limit` 2, this yields 3 and 4. After a read error, the rows already read stay in
    // `records`.
    while ((result = sqlite3_step(s)) == SQLITE_ROW)
        records.push_back({sqlite3_column_int64(s, 0), ReadEntry(s, 1)});
    if (result != SQLITE_DONE)
        error = "cannot read the journal " + m_file + ": " + sqlite3_errmsg(m_db->db.get());
    // Ends the read, which would otherwise stay open on the connection, and readies the statement
    // for the next call.
    sqlite3_reset(s);
    return result == SQLITE_DONE;
}

bool Journal::MarkDelivered(const std::string& sink, const std::vector<int64_t>& ids,
                            std::string& error) {
    if (ids.empty()) return true;
    if (!Open(error)) return false;
    sqlite3* db = m_db->db.get();
    // Takes the write lock at once, so a competing writer is met here, before any row is inserted.
    if (!Execute(db, "BEGIN IMMEDIATE", error)) {
        error = "cannot mark the records delivered in " + m_file + ": " + error;
        return false;
    }
    sqlite3_stmt* s = m_db->mark.get();
    bool ok = true;
    for (const int64_t id : ids) {
        BindText(s, 1, sink);
        sqlite3_bind_int64(s, 2, id);
        ok = sqlite3_step(s) == SQLITE_DONE;
        sqlite3_reset(s);
        if (!ok) break;
    }
    if (!ok) error = sqlite3_errmsg(db);
    ok = ok && Execute(db, "COMMIT", error);
    if (!ok) {
        // The message is saved before this, since ROLLBACK replaces the connection's last error. A
        // transaction left open would make the next BEGIN fail.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        error = "cannot mark the records delivered in " + m_file + ": " + error;
    }
    return ok;
}

std::optional<int64_t> Journal::CountWaiting(const std::string& sink, int64_t after,
                                             std::string& error) {
    if (!m_db && !Exists(m_file)) return 0;
    if (!Open(error)) return std::nullopt;
    sqlite3_stmt* s = m_db->count.get();
    BindText(s, 1, sink);
    sqlite3_bind_int64(s, 2, after);
    std::optional<int64_t> count;
    // count(*) gives one row even when nothing waits, so any other result is a failure.
    if (sqlite3_step(s) == SQLITE_ROW) {
        count = sqlite3_column_int64(s, 0);
    } else {
        error = "cannot read the journal " + m_file + ": " + sqlite3_errmsg(m_db->db.get());
    }
    sqlite3_reset(s);
    return count;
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
// Fails even for an empty list, unlike the SQLite version.
bool Journal::MarkDelivered(const std::string&, const std::vector<int64_t>&, std::string& error) {
    return Open(error);
}
std::optional<int64_t> Journal::CountWaiting(const std::string&, int64_t, std::string&) {
    return 0;
}

#endif

}  // namespace zelmor
