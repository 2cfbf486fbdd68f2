// libpq, opened the first time the central record is used (platform/on_demand.h): linked,
// it would cost every run several milliseconds of its start, since it brings TLS,
// Kerberos and LDAP libraries along. The functions the central record uses are defined
// here under their own names and forward to the library's. Without the library every
// call fails as libpq's calls fail; CentralAvailable() tells why. A new libpq function
// used by the central record needs a line here, or the program does not link.
#include <libpq-fe.h>

#include "factory/central_record.h"
#include "platform/on_demand.h"

namespace {

// Each PQ function defined at the end passes through Library(), whose first call opens libpq and
// fills one table of function pointers; later calls reuse that table. A forwarder then calls
// through the pointer of its own name, or returns its fixed failure value when there is no table.
// The name list is expanded twice, once to declare the pointers and once to look them up, so the
// two cannot drift apart.
struct Pq {
// A forwarder whose name is absent from this list does not compile, because it reaches for a
// member that Pq lacks.
#define ZELMOR_PQ_FUNCTIONS(X)   \
    X(PQconnectStartParams)      \
    X(PQconnectPoll)             \
    X(PQstatus)                  \
    X(PQsocket)                  \
    X(PQerrorMessage)            \
    X(PQfinish)                  \
    X(PQsendQueryParams)         \
    X(PQsendQuery)               \
    X(PQcmdTuples)               \
    X(PQconsumeInput)            \
    X(PQisBusy)                  \
    X(PQgetResult)               \
    X(PQresultStatus)            \
    X(PQresultErrorField)        \
    X(PQresultErrorMessage)      \
    X(PQclear)                   \
    X(PQntuples)                 \
    X(PQgetvalue)                \
    X(PQgetisnull)               \
    X(PQgetlength)               \
    X(PQsetSingleRowMode)        \
    X(PQsetnonblocking)          \
    X(PQflush)                   \
    X(PQhost)                    \
    X(PQport)                    \
    X(PQdb)                      \
    X(PQuser)                    \
    X(PQconnectionNeedsPassword) \
    X(PQnfields)                 \
    X(PQnotifies)                \
    X(PQfreemem)
    ZELMOR_PQ_FUNCTIONS(ZELMOR_ON_DEMAND_SLOT)
};

// Null means the library could not be used, and every caller has to test for it.
const Pq* Library() {
    // A function-local static is initialised once, and threads arriving meanwhile wait for it. A
    // null result is kept as well, so a failed load is not tried again until the process restarts.
    static const Pq* const loaded = []() -> const Pq* {
        // Static because the returned pointer outlives the lambda.
        static Pq functions;
        zelmor::OnDemandLibrary library("libpq.so.5");
        // Completeness is asked only after all names were looked up. If it is denied, the whole
        // table is withheld, including any pointers that were found.
        ZELMOR_PQ_FUNCTIONS(ZELMOR_ON_DEMAND_FIND)
        return library.Complete() ? &functions : nullptr;
    }();
    return loaded;
}

// A writable array, since libpq's message functions return char* and a string literal does not
// convert to that. All callers share it, so none may change or free it.
char NO_LIBRARY[] = "the PostgreSQL client library (libpq.so.5) cannot be loaded\n";
char EMPTY[] = "";

}  // namespace

namespace zelmor {

// Asking is itself a first use: it loads the library if nothing has yet. An empty string means the
// library is there.
std::string CentralUnavailable() {
    return Library() != nullptr ? std::string()
                                : "the PostgreSQL client library (libpq.so.5) "
                                  "cannot be loaded: install libpq5";
}

}  // namespace zelmor

// Parameters and arguments come with their own parentheses, which keeps their commas inside one
// macro argument: (conn, arg) lands behind pq->PQsetnonblocking as a finished call. The member
// access picks the table's pointer, not the global function of the same name, so there is no
// recursion. Void functions pass void() as failure, because both branches of the conditional must
// then be void.
#define ZELMOR_PQ_FORWARD(result, name, parameters, arguments, failure) \
    result name parameters {                                            \
        const Pq* pq = Library();                                       \
        return pq != nullptr ? pq->name arguments : failure;            \
    }

extern "C" {

// With C linkage these signatures must agree with those in libpq-fe.h. The failure values follow
// each function's own convention: 0 for PQsendQuery, but -1 for PQflush and PQsetnonblocking.
// PQisBusy gives 0 and PQgetResult null, so a loop that waits for results and drains them ends
// instead of spinning.
ZELMOR_PQ_FORWARD(PGconn*, PQconnectStartParams,
                  (const char* const* keywords, const char* const* values, int expandDbname),
                  (keywords, values, expandDbname), nullptr)
ZELMOR_PQ_FORWARD(PostgresPollingStatusType, PQconnectPoll, (PGconn * conn), (conn),
                  PGRES_POLLING_FAILED)
ZELMOR_PQ_FORWARD(ConnStatusType, PQstatus, (const PGconn* conn), (conn), CONNECTION_BAD)
ZELMOR_PQ_FORWARD(int, PQsocket, (const PGconn* conn), (conn), -1)
ZELMOR_PQ_FORWARD(char*, PQerrorMessage, (const PGconn* conn), (conn), NO_LIBRARY)
ZELMOR_PQ_FORWARD(void, PQfinish, (PGconn * conn), (conn), void())
ZELMOR_PQ_FORWARD(int, PQsendQueryParams,
                  (PGconn * conn, const char* command, int nParams, const Oid* paramTypes,
                   const char* const* paramValues, const int* paramLengths, const int* paramFormats,
                   int resultFormat),
                  (conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats,
                   resultFormat),
                  0)
ZELMOR_PQ_FORWARD(int, PQsendQuery, (PGconn * conn, const char* query), (conn, query), 0)
ZELMOR_PQ_FORWARD(char*, PQcmdTuples, (PGresult * res), (res), EMPTY)
ZELMOR_PQ_FORWARD(int, PQconsumeInput, (PGconn * conn), (conn), 0)
ZELMOR_PQ_FORWARD(int, PQisBusy, (PGconn * conn), (conn), 0)
ZELMOR_PQ_FORWARD(PGresult*, PQgetResult, (PGconn * conn), (conn), nullptr)
ZELMOR_PQ_FORWARD(ExecStatusType, PQresultStatus, (const PGresult* res), (res), PGRES_FATAL_ERROR)
ZELMOR_PQ_FORWARD(char*, PQresultErrorField, (const PGresult* res, int fieldcode), (res, fieldcode),
                  nullptr)
ZELMOR_PQ_FORWARD(char*, PQresultErrorMessage, (const PGresult* res), (res), NO_LIBRARY)
ZELMOR_PQ_FORWARD(void, PQclear, (PGresult * res), (res), void())
ZELMOR_PQ_FORWARD(int, PQntuples, (const PGresult* res), (res), 0)
ZELMOR_PQ_FORWARD(char*, PQgetvalue, (const PGresult* res, int tup_num, int field_num),
                  (res, tup_num, field_num), nullptr)
ZELMOR_PQ_FORWARD(int, PQgetisnull, (const PGresult* res, int tup_num, int field_num),
                  (res, tup_num, field_num), 1)
ZELMOR_PQ_FORWARD(int, PQgetlength, (const PGresult* res, int tup_num, int field_num),
                  (res, tup_num, field_num), 0)
ZELMOR_PQ_FORWARD(int, PQsetSingleRowMode, (PGconn * conn), (conn), 0)
ZELMOR_PQ_FORWARD(int, PQsetnonblocking, (PGconn * conn, int arg), (conn, arg), -1)
ZELMOR_PQ_FORWARD(int, PQflush, (PGconn * conn), (conn), -1)
ZELMOR_PQ_FORWARD(char*, PQhost, (const PGconn* conn), (conn), nullptr)
ZELMOR_PQ_FORWARD(char*, PQport, (const PGconn* conn), (conn), nullptr)
ZELMOR_PQ_FORWARD(char*, PQdb, (const PGconn* conn), (conn), nullptr)
ZELMOR_PQ_FORWARD(char*, PQuser, (const PGconn* conn), (conn), nullptr)
ZELMOR_PQ_FORWARD(int, PQconnectionNeedsPassword, (const PGconn* conn), (conn), 0)
ZELMOR_PQ_FORWARD(int, PQnfields, (const PGresult* res), (res), 0)
ZELMOR_PQ_FORWARD(PGnotify*, PQnotifies, (PGconn * conn), (conn), nullptr)
ZELMOR_PQ_FORWARD(void, PQfreemem, (void* pointer), (pointer), void())

}  // extern "C"
