// SQLite, opened the first time the history is written or read (platform/on_demand.h).
// The functions the history uses are defined here under their own names and forward to
// the library's. Without the library every call fails as SQLite's calls fail. A new
// SQLite function used by the history needs a line here, or the program does not link.
#include <sqlite3.h>

#include "platform/on_demand.h"

namespace {

// Holds one function pointer for each name in the list, under SQLite's own name, so that a
// forwarder below can write sqlite->sqlite3_step(...) beside a global function called the same.
struct Sqlite {
// The list is expanded twice: here for the members, and in Library() for the lookups, so a name
// added to it gets both. Its forwarder has to be written separately. The macro is defined inside
// the struct, but macros know no scope, which is why Library() can use it.
#define ZELMOR_SQLITE_FUNCTIONS(X) \
    X(sqlite3_open_v2)             \
    X(sqlite3_close_v2)            \
    X(sqlite3_busy_timeout)        \
    X(sqlite3_exec)                \
    X(sqlite3_errmsg)              \
    X(sqlite3_errstr)              \
    X(sqlite3_prepare_v2)          \
    X(sqlite3_finalize)            \
    X(sqlite3_reset)               \
    X(sqlite3_step)                \
    X(sqlite3_bind_double)         \
    X(sqlite3_bind_int)            \
    X(sqlite3_bind_int64)          \
    X(sqlite3_bind_text64)         \
    X(sqlite3_column_bytes)        \
    X(sqlite3_column_double)       \
    X(sqlite3_column_int)          \
    X(sqlite3_column_int64)        \
    X(sqlite3_column_text)
    ZELMOR_SQLITE_FUNCTIONS(ZELMOR_ON_DEMAND_SLOT)
};

// The library's functions, or null when it or one of them cannot be loaded.
const Sqlite* Library() {
    // The initializer runs once, on the first call, and threads that call meanwhile wait for it. A
    // failure is remembered like a success: after a null, later calls do not look for the library
    // again.
    static const Sqlite* const loaded = []() -> const Sqlite* {
        // Static because its address is handed out and used long after this lambda has returned.
        static Sqlite functions;
        // This object goes out of scope with the lambda while the pointers found through it stay
        // in use, so they rely on the library remaining loaded afterwards.
        zelmor::OnDemandLibrary library("libsqlite3.so.0");
        // The lookups have to come before Complete() is asked, so that its verdict covers them. A
        // table with a name missing is not handed out, and the forwarders need no check of single
        // pointers.
        ZELMOR_SQLITE_FUNCTIONS(ZELMOR_ON_DEMAND_FIND)
        return library.Complete() ? &functions : nullptr;
    }();
    return loaded;
}

// Both message functions return this literal. It lives as long as the program, so a caller may
// keep the pointer and has nothing to free, as with SQLite's own messages.
constexpr const char* NO_LIBRARY = "the SQLite library (libsqlite3.so.0) cannot be loaded";

}  // namespace

// Defines one forwarder. `parameters` and `arguments` are passed with their parentheses, which
// keeps their commas from splitting the macro's arguments. For sqlite3_step the result is a
// function that returns sqlite->sqlite3_step(statement), or SQLITE_ERROR when Library() is null.
#define ZELMOR_SQLITE_FORWARD(result, name, parameters, arguments, failure) \
    result name parameters {                                                \
        const Sqlite* sqlite = Library();                                   \
        return sqlite != nullptr ? sqlite->name arguments : failure;        \
    }

extern "C" {

// Written out because a failure here has two effects, the code returned and the handle set to
// null, while the macro can only return a value.
int sqlite3_open_v2(const char* filename, sqlite3** db, int flags, const char* vfs) {
    if (const Sqlite* sqlite = Library()) return sqlite->sqlite3_open_v2(filename, db, flags, vfs);
    *db = nullptr;
    return SQLITE_CANTOPEN;
}
// Closing and finalizing report success without the library, since nothing can have been opened or
// prepared. The calls that would do work report SQLITE_ERROR, so a loop that steps while it gets
// SQLITE_ROW ends at once. The column readers give zero or null.
ZELMOR_SQLITE_FORWARD(int, sqlite3_close_v2, (sqlite3 * db), (db), SQLITE_OK)
ZELMOR_SQLITE_FORWARD(int, sqlite3_busy_timeout, (sqlite3 * db, int ms), (db, ms), SQLITE_ERROR)
ZELMOR_SQLITE_FORWARD(int, sqlite3_exec,
                      (sqlite3 * db, const char* sql, int (*callback)(void*, int, char**, char**),
                       void* argument, char** message),
                      (db, sql, callback, argument, message), SQLITE_ERROR)
ZELMOR_SQLITE_FORWARD(const char*, sqlite3_errmsg, (sqlite3 * db), (db), NO_LIBRARY)
ZELMOR_SQLITE_FORWARD(const char*, sqlite3_errstr, (int code), (code), NO_LIBRARY)
ZELMOR_SQLITE_FORWARD(int, sqlite3_prepare_v2,
                      (sqlite3 * db, const char* sql, int bytes, sqlite3_stmt** statement,
                       const char** tail),
                      (db, sql, bytes, statement, tail), SQLITE_ERROR)
ZELMOR_SQLITE_FORWARD(int, sqlite3_finalize, (sqlite3_stmt * statement), (statement), SQLITE_OK)
ZELMOR_SQLITE_FORWARD(int, sqlite3_reset, (sqlite3_stmt * statement), (statement), SQLITE_ERROR)
ZELMOR_SQLITE_FORWARD(int, sqlite3_step, (sqlite3_stmt * statement), (statement), SQLITE_ERROR)
ZELMOR_SQLITE_FORWARD(int, sqlite3_bind_double, (sqlite3_stmt * statement, int index, double value),
                      (statement, index, value), SQLITE_ERROR)
ZELMOR_SQLITE_FORWARD(int, sqlite3_bind_int, (sqlite3_stmt * statement, int index, int value),
                      (statement, index, value), SQLITE_ERROR)
ZELMOR_SQLITE_FORWARD(int, sqlite3_bind_int64,
                      (sqlite3_stmt * statement, int index, sqlite3_int64 value),
                      (statement, index, value), SQLITE_ERROR)
ZELMOR_SQLITE_FORWARD(int, sqlite3_bind_text64,
                      (sqlite3_stmt * statement, int index, const char* text, sqlite3_uint64 bytes,
                       void (*destructor)(void*), unsigned char encoding),
                      (statement, index, text, bytes, destructor, encoding), SQLITE_ERROR)
ZELMOR_SQLITE_FORWARD(int, sqlite3_column_bytes, (sqlite3_stmt * statement, int column),
                      (statement, column), 0)
ZELMOR_SQLITE_FORWARD(double, sqlite3_column_double, (sqlite3_stmt * statement, int column),
                      (statement, column), 0.0)
ZELMOR_SQLITE_FORWARD(int, sqlite3_column_int, (sqlite3_stmt * statement, int column),
                      (statement, column), 0)
ZELMOR_SQLITE_FORWARD(sqlite3_int64, sqlite3_column_int64, (sqlite3_stmt * statement, int column),
                      (statement, column), 0)
ZELMOR_SQLITE_FORWARD(const unsigned char*, sqlite3_column_text,
                      (sqlite3_stmt * statement, int column), (statement, column), nullptr)

}  // extern "C"
