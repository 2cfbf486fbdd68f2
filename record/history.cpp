#include "record/history.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/identity.h"
#include "platform/native_path.h"

#ifdef _WIN32
#include "platform/windows_api.h"
#else
#include <unistd.h>

#include <cerrno>
#endif

#ifdef ZELMOR_HAVE_SQLITE
#include "record/history_schema.h"
#include "record/history_sqlite.h"
#endif

namespace zelmor {

namespace {

namespace fs = std::filesystem;

// A field of HistoryLine: as it is when that reads back unambiguously, else quoted.
std::string LineValue(const std::string& text) {
    bool plain = !text.empty();
    for (unsigned char c : text) {
        if (c <= ' ' || c == '"' || c == '\\' || c == '=' || c == 0x7F) plain = false;
    }
    if (plain) return text;
    std::string quoted = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '\t':
                quoted += "\\t";
                break;
            default:
                if (c < ' ' || c == 0x7F) {
                    char escape[5];
                    std::snprintf(escape, sizeof escape, "\\x%02X", c);
                    quoted += escape;
                } else {
                    quoted += static_cast<char>(c);
                }
        }
    }
    return quoted + '"';
}

#ifdef ZELMOR_HAVE_SQLITE

#ifdef _WIN32
const char* const NO_FOLDER = "no folder for the history database: LOCALAPPDATA is not set";
#else
const char* const NO_FOLDER =
    "no folder for the history database: neither XDG_DATA_HOME nor HOME is set";
#endif

std::string Utf8(const fs::path& path) {
    return platform::Utf8Path(path).value_or("?");
}

// Makes the folders of `file` that are missing, from the top down; with
// `privateFolders`, the ones made here are for the user alone.
bool MakeFolders(const std::string& file, bool privateFolders, std::string& error) {
    const fs::path folder = platform::NativePath(file).parent_path();
    std::error_code ec;
    if (folder.empty() || fs::is_directory(folder, ec)) return true;
    fs::path partial;
    for (const fs::path& part : folder) {
        partial /= part;
        if (fs::is_directory(partial, ec)) continue;
        const bool made = fs::create_directory(partial, ec);
        if (ec) {
            error = "cannot make the folder " + Utf8(partial) + ": " + ec.message();
            return false;
        }
        if (made && privateFolders) fs::permissions(partial, fs::perms::owner_all, ec);
    }
    return true;
}

const int SCHEMA_VERSION = static_cast<int>(history_db::SchemaSteps().size());

// The columns of an entry, in the order they are written and read. Those a step after
// the first added have what a row written before its step holds: reading never brings
// a database up, so one of an earlier layout is read as it is.
enum class Kind { Text, Id, Seconds, Simulated };
struct Column {
    const char* name;
    const char* before;  // null: in the first layout
    Kind kind;
    std::string HistoryEntry::*text = nullptr;
    uint16_t HistoryEntry::*id = nullptr;
};
const Column COLUMNS[] = {
    {"time", nullptr, Kind::Text, &HistoryEntry::time},
    {"host", nullptr, Kind::Text, &HistoryEntry::host},
    {"port", nullptr, Kind::Text, &HistoryEntry::port},
    {"operation", nullptr, Kind::Text, &HistoryEntry::operation},
    {"device_kind", nullptr, Kind::Text, &HistoryEntry::deviceKind},
    {"vendor_id", nullptr, Kind::Id, nullptr, &HistoryEntry::vendorId},
    {"product_id", nullptr, Kind::Id, nullptr, &HistoryEntry::productId},
    {"firmware_before", nullptr, Kind::Text, &HistoryEntry::firmwareBefore},
    {"firmware_after", nullptr, Kind::Text, &HistoryEntry::firmwareAfter},
    {"hex_path", nullptr, Kind::Text, &HistoryEntry::hexPath},
    {"image_sha256", nullptr, Kind::Text, &HistoryEntry::imageSha256},
    {"outcome", nullptr, Kind::Text, &HistoryEntry::outcome},
    {"failure", nullptr, Kind::Text, &HistoryEntry::failure},
    {"seconds", nullptr, Kind::Seconds},
    {"serial", "''", Kind::Text, &HistoryEntry::serial},
    {"verified_by", "''", Kind::Text, &HistoryEntry::verifiedBy},
    {"simulated", "0", Kind::Simulated},
    {"uuid", "''", Kind::Text, &HistoryEntry::uuid},
    {"tool_version", "''", Kind::Text, &HistoryEntry::toolVersion},
    {"station", "host", Kind::Text, &HistoryEntry::station},
    {"line", "''", Kind::Text, &HistoryEntry::line},
    {"operator", "''", Kind::Text, &HistoryEntry::operatorName},
    {"work_order", "''", Kind::Text, &HistoryEntry::workOrder},
    {"fixture", "''", Kind::Text, &HistoryEntry::fixture},
    {"manifest_sha256", "''", Kind::Text, &HistoryEntry::manifestSha256},
    {"manifest_key", "''", Kind::Text, &HistoryEntry::manifestKey},
    {"approved_image", "''", Kind::Text, &HistoryEntry::approvedImage},
    {"approved_version", "''", Kind::Text, &HistoryEntry::approvedVersion},
    {"override_login", "''", Kind::Text, &HistoryEntry::overrideLogin},
    {"override_reason", "''", Kind::Text, &HistoryEntry::overrideReason},
};

// What a table with `columns` holds for `column`: the column, or what a row written
// before it was added holds.
std::string Expression(const Column& column, const std::set<std::string>* columns) {
    if (columns == nullptr || column.before == nullptr || columns->count(column.name)) {
        return column.name;
    }
    return column.before;
}

std::string ColumnList(const std::set<std::string>* columns) {
    std::string list;
    for (const Column& column : COLUMNS)
        list += (list.empty() ? "" : ", ") + Expression(column, columns);
    return list;
}

std::string InsertSql() {
    std::string values;
    for (size_t i = 1; i <= std::size(COLUMNS); ++i)
        values += (i > 1 ? ", ?" : "?") + std::to_string(i);
    return "INSERT INTO records (" + ColumnList(nullptr) + ") VALUES (" + values + ")";
}

const Column* Named(const char* name) {
    for (const Column& column : COLUMNS)
        if (std::strcmp(column.name, name) == 0) return &column;
    return nullptr;
}

// The parameter of the column in InsertSql().
int Position(const char* name) {
    return static_cast<int>(Named(name) - COLUMNS) + 1;
}

}  // namespace

namespace history_db {

// Only the filters given are in the query, each compared with a parameter: a filter
// written as "(?N IS NULL OR col = ?N)" is one SQLite cannot use an index for, and
// the listing of one serial number or of the last hour would read the whole table.
EntryQuery SelectEntries(const HistoryFilter& filter, const std::set<std::string>& columns,
                         bool resume) {
    EntryQuery query;
    std::string where;
    const auto add = [&](const std::string& condition, const std::string& value) {
        query.texts.push_back(value);
        where += (where.empty() ? " WHERE " : " AND ") + condition + " ?" +
                 std::to_string(query.texts.size());
    };
    if (filter.since) add("time >=", *filter.since);
    const std::pair<const char*, const std::optional<std::string>*> equal[] = {
        {"port", &filter.port},
        {"station", &filter.station},
        {"line", &filter.line},
        {"serial", &filter.serial},
        {"work_order", &filter.workOrder}};
    for (const auto& [name, value] : equal)
        if (*value) add(Expression(*Named(name), &columns) + " =", **value);
    if (resume) {
        const std::string time = std::to_string(query.texts.size() + 1);
        where += (where.empty() ? " WHERE " : " AND ") + std::string("(time, id) > (?") + time +
                 ", ?" + std::to_string(query.texts.size() + 2) + ")";
    }
    query.sql =
        "SELECT id, " + ColumnList(&columns) + " FROM records" + where + " ORDER BY time, id";
    return query;
}

// The URI of a database file with a query ("mode=ro"), for sqlite3_open_v2 with
// SQLITE_OPEN_URI: the characters a URI gives a meaning to are escaped, and an absolute
// path follows an empty authority so that one beginning "//" is no host name.
std::string FileUri(const std::string& file, const char* query) {
    std::string path = file;
    std::string uri = "file:";
#ifdef _WIN32
    for (char& c : path)
        if (c == '\\') c = '/';
    if (path.size() >= 2 && path[1] == ':') uri += "///";  // file:///C:/...
#endif
    if (!path.empty() && path[0] == '/') uri += "//";
    for (const char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
            uri += escape;
        } else {
            uri += c;
        }
    }
    return uri + "?" + query;
}

bool Open(const std::string& file, int flags, std::chrono::milliseconds busyTimeout, Database& db,
          std::string& error) {
    sqlite3* handle = nullptr;
    const int result = sqlite3_open_v2(file.c_str(), &handle, flags, nullptr);
    db.reset(handle);  // a handle comes back even when the open fails
    if (result != SQLITE_OK) {
        error = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(result);
        db.reset();
        return false;
    }
    sqlite3_busy_timeout(db.get(), static_cast<int>(busyTimeout.count()));
    return true;
}

bool Prepare(sqlite3* db, const char* sql, Statement& statement, std::string& error) {
    sqlite3_stmt* handle = nullptr;
    const int result = sqlite3_prepare_v2(db, sql, -1, &handle, nullptr);
    statement.reset(handle);
    if (result != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

bool Execute(sqlite3* db, const char* sql, std::string& error) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    error = sqlite3_errmsg(db);
    return false;
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (text == nullptr) return {};
    return std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

std::string EntryColumns() {
    return ColumnList(nullptr);
}

HistoryEntry ReadEntry(sqlite3_stmt* s, int first) {
    HistoryEntry e;
    int index = first;
    for (const Column& column : COLUMNS) {
        switch (column.kind) {
            case Kind::Text:
                e.*column.text = ColumnText(s, index);
                break;
            case Kind::Id:
                e.*column.id = static_cast<uint16_t>(sqlite3_column_int(s, index));
                break;
            case Kind::Seconds:
                e.seconds = sqlite3_column_double(s, index);
                break;
            case Kind::Simulated:
                e.simulated = sqlite3_column_int(s, index) != 0;
                break;
        }
        ++index;
    }
    return e;
}

void BindEntry(sqlite3_stmt* s, const HistoryEntry& e) {
    int index = 1;
    for (const Column& column : COLUMNS) {
        switch (column.kind) {
            case Kind::Text:
                BindText(s, index, e.*column.text);
                break;
            case Kind::Id:
                sqlite3_bind_int(s, index, e.*column.id);
                break;
            case Kind::Seconds:
                sqlite3_bind_double(s, index, e.seconds);
                break;
            case Kind::Simulated:
                sqlite3_bind_int(s, index, e.simulated ? 1 : 0);
                break;
        }
        ++index;
    }
}

}  // namespace history_db

namespace {

using namespace history_db;

// The value of a pragma that returns one integer.
std::optional<int> PragmaValue(sqlite3* db, const char* sql, std::string& error) {
    Statement statement;
    if (!Prepare(db, sql, statement, error)) return std::nullopt;
    const int result = sqlite3_step(statement.get());
    if (result != SQLITE_ROW) {
        error = sqlite3_errmsg(db);
        return std::nullopt;
    }
    return sqlite3_column_int(statement.get(), 0);
}

// Switches the database to WAL, which stays with its file. Changing the mode takes a
// lock that the busy timeout does not wait for, so a first open that meets another
// instance's first open tries again within the same time.
bool UseWal(sqlite3* db, std::chrono::milliseconds busyTimeout, std::string& error) {
    const auto deadline = std::chrono::steady_clock::now() + busyTimeout;
    for (;;) {
        Statement statement;
        if (!Prepare(db, "PRAGMA journal_mode = WAL", statement, error)) return false;
        const int result = sqlite3_step(statement.get());
        // A file system that cannot share memory keeps the rollback journal (the row
        // names the mode it kept), which is slower but as safe.
        if (result == SQLITE_ROW) return true;
        if (result != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
            error = sqlite3_errmsg(db);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Brings the layout up to SCHEMA_VERSION. The write lock is taken before the
// version is read, so that two instances opening a new database do not both build it.
bool UpgradeSchema(sqlite3* db, std::string& error) {
    std::optional<int> version = PragmaValue(db, "PRAGMA user_version", error);
    if (!version) return false;
    if (*version >= SCHEMA_VERSION) return true;  // a newer tool's database is used as it is
    if (!Execute(db, "BEGIN IMMEDIATE", error)) return false;
    version = PragmaValue(db, "PRAGMA user_version", error);
    bool ok = version.has_value();
    for (int step = version.value_or(SCHEMA_VERSION); ok && step < SCHEMA_VERSION; ++step)
        ok = Execute(db, SchemaSteps()[static_cast<size_t>(step)], error);
    // A pragma takes no parameters; the number is this program's own constant.
    const std::string setVersion = "PRAGMA user_version = " + std::to_string(SCHEMA_VERSION);
    ok = ok && Execute(db, setVersion.c_str(), error) && Execute(db, "COMMIT", error);
    if (!ok) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return ok;
}

}  // namespace

namespace history_db {

bool OpenForWriting(const std::string& file, bool privateFolders,
                    std::chrono::milliseconds busyTimeout, Database& db, std::string& error) {
    if (file.empty()) {
        error = NO_FOLDER;
        return false;
    }
    if (!MakeFolders(file, privateFolders, error)) return false;
    // WAL lets readers go on while one instance writes, and writers wait for each other
    // (the busy timeout) instead of failing. Each commit reaches the disk before it
    // returns: the history is the journal that records are delivered from.
    return Open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, busyTimeout, db, error) &&
           UseWal(db.get(), busyTimeout, error) &&
           Execute(db.get(), "PRAGMA synchronous = FULL", error) && UpgradeSchema(db.get(), error);
}

}  // namespace history_db

namespace {

// Whether the file is a database in WAL mode whose log holds nothing: no -wal file
// beside it, or an empty one. Every committed entry is then in the file itself: a
// commit goes into the log first and reaches the file only in a checkpoint, and the
// log is removed or emptied only after a checkpoint has copied all of it.
bool SettledWalDatabase(const std::string& file) {
    std::ifstream in(platform::NativePath(file), std::ios::binary);
    char header[20] = {};
    if (!in.read(header, sizeof header)) return false;
    static constexpr char MAGIC[] = "SQLite format 3";  // with its zero, 16 bytes
    // Bytes 18 and 19, the write and read versions, are 2 in WAL mode.
    if (std::memcmp(header, MAGIC, sizeof MAGIC) != 0 || header[18] != 2 || header[19] != 2) {
        return false;
    }
    std::error_code ec;
    const uintmax_t logSize = fs::file_size(platform::NativePath(file + "-wal"), ec);
    if (!ec) return logSize == 0;
    return fs::symlink_status(platform::NativePath(file + "-wal"), ec).type() ==
           fs::file_type::not_found;
}

// What tells whether a file was written: its size and the time of its last write.
struct FileStamp {
    uintmax_t size = 0;
    fs::file_time_type written{};
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

std::optional<FileStamp> Stamp(const std::string& file) {
    std::error_code ec;
    FileStamp stamp;
    stamp.size = fs::file_size(platform::NativePath(file), ec);
    if (ec) return std::nullopt;
    stamp.written = fs::last_write_time(platform::NativePath(file), ec);
    if (ec) return std::nullopt;
    return stamp;
}

// Where a listing has got to: the last row it handed on, to go on after it.
struct ListingPlace {
    std::optional<std::string> time;
    int64_t id = 0;
};

class SqliteHistoryStore final : public HistoryStore {
public:
    SqliteHistoryStore(std::string file, bool privateFolder, std::chrono::milliseconds busyTimeout)
        : m_file(std::move(file)), m_privateFolder(privateFolder), m_busyTimeout(busyTimeout) {}

    bool Record(const HistoryEntry& entry, std::string& warning) override {
        std::lock_guard lock(m_mutex);
        std::string why;
        if (!m_insert && !OpenForWriting(why)) {
            warning = "cannot record in the history " + m_file + ": " + why;
            return false;
        }
        sqlite3_stmt* s = m_insert.get();
        BindEntry(s, entry);
        // Every record has its identity, an entry made without one too.
        if (entry.uuid.empty()) BindText(s, Position("uuid"), NewUuid());
        const int result = sqlite3_step(s);
        if (result != SQLITE_DONE)
            warning = "cannot record in the history " + m_file + ": " + sqlite3_errmsg(m_db.get());
        sqlite3_reset(s);
        return result == SQLITE_DONE;
    }

    bool ForEach(const HistoryFilter& filter, const HistoryRow& row, std::string& error) override {
        std::lock_guard lock(m_mutex);
        if (m_file.empty()) {
            error = NO_FOLDER;
            return false;
        }
        std::error_code ec;
        const fs::file_status status = fs::status(platform::NativePath(m_file), ec);
        if (status.type() == fs::file_type::not_found) return true;  // nothing recorded yet
        std::string why;
        if (ec) {
            why = ec.message();
        } else if (status.type() != fs::file_type::regular) {
            // SQLite would wait on a FIFO for a writer.
            why = std::string("it is ") + platform::FileTypeText(status.type());
        } else if (ReadAll(filter, row, why)) {
            return true;
        }
        error = "cannot read the history " + m_file + ": " + why;
        return false;
    }

    const std::string& File() const override { return m_file; }

private:
    bool OpenForWriting(std::string& error) {
        Database db;
        Statement insert;
        if (!history_db::OpenForWriting(m_file, m_privateFolder, m_busyTimeout, db, error) ||
            !Prepare(db.get(), InsertSql().c_str(), insert, error)) {
            return false;
        }
        m_db = std::move(db);
        m_insert = std::move(insert);
        return true;
    }

    // Reading writes nothing and creates no file, so that the history can be read in
    // a folder that cannot be written and on a full disk, and a reader leaves nothing
    // behind. A database in WAL mode is read through its log and its shared-memory
    // file (-shm), which even a read-only connection creates, and extends, when they
    // are missing. A settled WAL database (SettledWalDatabase: the file holds every
    // entry) is read as immutable instead: from the file alone, without the log,
    // the -shm file or locks. That is safe while no one writes the file meanwhile, and
    // only a checkpoint writes the file of a WAL database: a writer that opens it
    // during the read makes a log first, and its commits reach the file only through
    // a checkpoint. So the file's size and time of last write are taken before and
    // after the read; when they differ, the listing goes on after the last row it
    // handed on, in the end through the log (a log that holds entries is always read
    // so). Rows are handed on as they are read, so a listing is never read twice.
    bool ReadAll(const HistoryFilter& filter, const HistoryRow& row, std::string& error) {
        ListingPlace place;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::optional<FileStamp> before = Stamp(m_file);
            if (!before || !SettledWalDatabase(m_file)) break;
            bool stopped = false;
            if (!Select(FileUri(m_file, "mode=ro&immutable=1"), filter, row, place, stopped,
                        error)) {
                return false;
            }
            if (stopped || Stamp(m_file) == before) return true;
        }
        bool stopped = false;
        return Select(FileUri(m_file, "mode=ro"), filter, row, place, stopped, error);
    }

    bool Select(const std::string& uri, const HistoryFilter& filter, const HistoryRow& row,
                ListingPlace& place, bool& stopped, std::string& error) {
        Database db;
        if (!Open(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, m_busyTimeout, db, error)) {
            return false;
        }
        // A database that no entry was written to yet has no table.
        Statement exists;
        if (!Prepare(db.get(),
                     "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'records'",
                     exists, error)) {
            return false;
        }
        if (sqlite3_step(exists.get()) != SQLITE_ROW) {
            error = sqlite3_errmsg(db.get());
            return false;
        }
        if (sqlite3_column_int(exists.get(), 0) == 0) return true;

        Statement tableInfo;
        if (!Prepare(db.get(), "PRAGMA table_info(records)", tableInfo, error)) return false;
        std::set<std::string> columns;
        while (sqlite3_step(tableInfo.get()) == SQLITE_ROW)
            columns.insert(ColumnText(tableInfo.get(), 1));

        const EntryQuery query = SelectEntries(filter, columns, place.time.has_value());
        Statement select;
        if (!Prepare(db.get(), query.sql.c_str(), select, error)) return false;
        sqlite3_stmt* s = select.get();
        int parameter = 1;
        for (const std::string& text : query.texts)
            BindText(s, parameter++, text);
        if (place.time) {
            BindText(s, parameter++, *place.time);
            sqlite3_bind_int64(s, parameter, place.id);
        }
        int result;
        while ((result = sqlite3_step(s)) == SQLITE_ROW) {
            const HistoryEntry entry = ReadEntry(s, 1);
            place.time = entry.time;
            place.id = sqlite3_column_int64(s, 0);
            if (!row(entry)) {
                stopped = true;
                return true;
            }
        }
        if (result != SQLITE_DONE) {
            error = sqlite3_errmsg(db.get());
            return false;
        }
        return true;
    }

    std::mutex m_mutex;
    const std::string m_file;
    const bool m_privateFolder;
    const std::chrono::milliseconds m_busyTimeout;
    Database m_db;       // opened by the first Record that succeeds
    Statement m_insert;  // of m_db
};

#else

// A build without SQLite keeps no database: every entry goes to standard error.
class UnavailableHistoryStore final : public HistoryStore {
public:
    explicit UnavailableHistoryStore(std::string file) : m_file(std::move(file)) {}
    bool Record(const HistoryEntry&, std::string& warning) override {
        warning = WHY;
        return false;
    }
    bool ForEach(const HistoryFilter&, const HistoryRow&, std::string& error) override {
        error = WHY;
        return false;
    }
    const std::string& File() const override { return m_file; }

private:
    static constexpr const char* WHY = "this build of the tool keeps no history database";
    const std::string m_file;
};

#endif

}  // namespace

std::optional<std::vector<HistoryEntry>> HistoryStore::List(const HistoryFilter& filter,
                                                            std::string& error) {
    std::vector<HistoryEntry> entries;
    const bool read = ForEach(
        filter,
        [&](const HistoryEntry& entry) {
            entries.push_back(entry);
            return true;
        },
        error);
    if (!read) return std::nullopt;
    return entries;
}

std::unique_ptr<HistoryStore> OpenHistoryStore(const HistoryStoreOptions& options) {
    const bool useDefault = options.file.empty();
    std::string file = useDefault ? DefaultHistoryFile() : options.file;
#ifdef ZELMOR_HAVE_SQLITE
    return std::make_unique<SqliteHistoryStore>(std::move(file), useDefault, options.busyTimeout);
#else
    return std::make_unique<UnavailableHistoryStore>(std::move(file));
#endif
}

std::string DefaultHistoryFile() {
#ifdef _WIN32
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || *local == L'\0') return {};
    std::optional<std::string> folder = platform::Utf8FromWide(local);
    if (!folder) return {};
    return *folder + "\\zelmor-tptool\\history.db";
#else
    // A relative XDG_DATA_HOME is to be ignored.
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/') return std::string(data) + "/zelmor-tptool/history.db";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return {};
    return std::string(home) + "/.local/share/zelmor-tptool/history.db";
#endif
}

std::string HistoryLine(const HistoryEntry& e) {
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "vendor=0x%04X product=0x%04X", e.vendorId, e.productId);
    char seconds[48];
    std::snprintf(seconds, sizeof seconds, "%.3f", e.seconds);
    return "History record: time=" + LineValue(e.time) + " host=" + LineValue(e.host) +
           " port=" + LineValue(e.port) + " serial=" + LineValue(e.serial) +
           " operation=" + LineValue(e.operation) + " kind=" + LineValue(e.deviceKind) + " " +
           numbers + " before=" + LineValue(e.firmwareBefore) +
           " after=" + LineValue(e.firmwareAfter) + " file=" + LineValue(e.hexPath) +
           " sha256=" + LineValue(e.imageSha256) + " outcome=" + LineValue(e.outcome) +
           " verified_by=" + LineValue(e.verifiedBy) + " failure=" + LineValue(e.failure) +
           " seconds=" + seconds + " simulated=" + (e.simulated ? "true" : "false");
}

namespace {

// The seconds a system_clock time point can hold (duration_cast rounds toward zero, so
// both ends lie inside its range).
constexpr std::chrono::sys_seconds FIRST_TIME{std::chrono::duration_cast<std::chrono::seconds>(
    std::chrono::system_clock::time_point::min().time_since_epoch())};
constexpr std::chrono::sys_seconds LAST_TIME{std::chrono::duration_cast<std::chrono::seconds>(
    std::chrono::system_clock::time_point::max().time_since_epoch())};

std::string FormatTime(std::chrono::sys_seconds whole) {
    using namespace std::chrono;
    const sys_days day = floor<days>(whole);
    const year_month_day date{day};
    const hh_mm_ss clock{whole - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

// The date of a day counted from 1970-01-01 (H. Hinnant's civil_from_days), for any
// day a 64-bit count of seconds names.
void CivilFromDays(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

std::optional<std::string> RecordTime(std::optional<int64_t> given, std::string& clock,
                                      std::string& error) {
    // The clock's seconds as they are: a system_clock time point counts nanoseconds, and
    // one past 2262 wraps to a time in 1677.
    const int64_t now = given.value_or(static_cast<int64_t>(std::time(nullptr)));
    const int64_t days = now / 86400 - (now % 86400 < 0 ? 1 : 0);
    const int64_t second = now - days * 86400;
    int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, year, month, day);
    char text[40];
    std::snprintf(text, sizeof text, "-%02u-%02uT%02d:%02d:%02dZ", month, day,
                  static_cast<int>(second / 3600), static_cast<int>(second / 60 % 60),
                  static_cast<int>(second % 60));
    const std::string digits = std::to_string(year);
    clock = std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits + text;
    const bool after = now > LAST_TIME.time_since_epoch().count();
    if (!after && now >= FIRST_TIME.time_since_epoch().count()) return clock;
    error = "the clock says " + std::to_string(year) + ", " + (after ? "past" : "before") +
            " what the history can hold";
    return std::nullopt;
}

std::string HistoryTime(std::chrono::system_clock::time_point time) {
    return FormatTime(std::chrono::floor<std::chrono::seconds>(time));
}

std::pair<std::string, std::string> HistoryTimeRange() {
    return {FormatTime(FIRST_TIME), FormatTime(LAST_TIME)};
}

std::optional<std::string> ParseHistoryTime(std::string_view text, bool* outOfRange) {
    if (outOfRange) *outOfRange = false;
    size_t pos = 0;
    auto number = [&](size_t digits, int& value) {
        if (pos + digits > text.size()) return false;
        value = 0;
        for (size_t i = 0; i < digits; ++i) {
            const char c = text[pos + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        pos += digits;
        return true;
    };
    auto literal = [&](char c) {
        if (pos >= text.size() || text[pos] != c) return false;
        ++pos;
        return true;
    };

    int year = 0, month = 0, day = 0;
    if (!number(4, year) || !literal('-') || !number(2, month) || !literal('-') ||
        !number(2, day)) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day date{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                              std::chrono::day{unsigned(day)}};
    if (!date.ok()) return std::nullopt;

    int hour = 0, minute = 0, second = 0, offset = 0;  // offset in minutes east of UTC
    if (pos < text.size()) {
        if (!literal('T') && !literal(' ')) return std::nullopt;
        if (!number(2, hour) || !literal(':') || !number(2, minute)) return std::nullopt;
        if (literal(':') && !number(2, second)) return std::nullopt;
        if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
        if (!literal('Z') && pos < text.size()) {
            const int sign = text[pos] == '-' ? -1 : 1;
            if (!literal('+') && !literal('-')) return std::nullopt;
            int offsetHours = 0, offsetMinutes = 0;
            if (!number(2, offsetHours)) return std::nullopt;
            literal(':');
            if (!number(2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
                return std::nullopt;
            }
            offset = sign * (offsetHours * 60 + offsetMinutes);
        }
    }
    if (pos != text.size()) return std::nullopt;
    // Counted in seconds, any four-digit year fits; a time the clock cannot hold is
    // refused rather than wrapped around into another century.
    const sys_seconds time =
        sys_days{date} + hours{hour} + minutes{minute - offset} + seconds{second};
    if (time < FIRST_TIME || time > LAST_TIME) {
        if (outOfRange) *outOfRange = true;
        return std::nullopt;
    }
    return FormatTime(time);
}

}  // namespace zelmor
