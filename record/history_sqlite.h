// The history database's own access, for what reads and writes it besides the store:
// the journal of its deliveries, and the line view, which reads it.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "record/history.h"

namespace zelmor::history_db {

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// The URI of a database file with a query ("mode=ro"), for Open with SQLITE_OPEN_URI.
std::string FileUri(const std::string& file, const char* query);
bool Open(const std::string& file, int flags, std::chrono::milliseconds busyTimeout, Database& db,
          std::string& error);
// Opens the database for writing as the store does: its folders made, WAL, every
// commit on the disk before it returns, the layout brought up to this tool's.
bool OpenForWriting(const std::string& file, bool privateFolders,
                    std::chrono::milliseconds busyTimeout, Database& db, std::string& error);
bool Prepare(sqlite3* db, const char* sql, Statement& statement, std::string& error);
bool Execute(sqlite3* db, const char* sql, std::string& error);
void BindText(sqlite3_stmt* statement, int index, const std::string& text);
std::string ColumnText(sqlite3_stmt* statement, int column);

// The columns of an entry in the records table of this tool's layout, as ReadEntry
// reads them ("time, host, ...").
std::string EntryColumns();
// The entry whose columns (EntryColumns) begin at `first`.
HistoryEntry ReadEntry(sqlite3_stmt* statement, int first);
// The query of the entries that pass `filter` in a records table with `columns` (its
// layout's, as PRAGMA table_info names them), oldest first, each row's id before its
// entry's columns; `texts` are its parameters ?1, ?2... in order. With `resume`, two
// more follow them, a time and an id: the listing goes on after that row.
struct EntryQuery {
    std::string sql;
    std::vector<std::string> texts;
};
EntryQuery SelectEntries(const HistoryFilter& filter, const std::set<std::string>& columns,
                         bool resume);
// Binds the entry to the parameters ?1... of an INSERT of EntryColumns().
void BindEntry(sqlite3_stmt* statement, const HistoryEntry& entry);

}  // namespace zelmor::history_db
