// The central record on a PostgreSQL server of the test's own: its schema and roles,
// delivery from the journal exactly once, and the faults a network and a server bring.
#include <gtest/gtest.h>
#include <signal.h>

#include <sqlite3.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "factory/central_record.h"
#include "support/central_fixture.h"
#include "support/journal_rows.h"
#include "support/postgres_server.h"
#include "support/run_cli.h"
#include "support/scoped_environment.h"
#include "support/text.h"

namespace zelmor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each step of the schema once; a station's login adds records under its own name only
// and can change none, a reader's only reads.
TEST_F(CentralTest, TheSchemaIsMadeOnceAndItsRolesKeepTheRecordAppendOnly) {
    const CliResult again = Run({"--central", m_server->Admin(), "central", "init"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("is at version 5 (nothing to do)"), std::string::npos) << again.out;
    EXPECT_EQ(m_server->Query("SELECT count(*) FROM zelmor.schema_steps"), "5");

    std::string error;
    ASSERT_TRUE(AddJournalRows(Journal("own.db"), 3, "station-1", error)) << error;
    CliResult r = Sync(Journal("own.db"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Json(r)["delivered"], 4);
    EXPECT_EQ(m_server->Count(), 4);

    // Records of another station's name are refused, and set aside.
    ASSERT_TRUE(AddJournalRows(Journal("forged.db"), 3, "station-2", error)) << error;
    for (int attempt = 0; attempt < 2; ++attempt) {
        r = Sync(Journal("forged.db"));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(Json(r)["refused"], 4);
        EXPECT_EQ(Json(r)["waiting"], 0);
        EXPECT_NE(
            Json(r)["refusedRecords"][0]["reason"].get<std::string>().find("row-level security"),
            std::string::npos)
            << r.out;
    }
    // A reader adds nothing, and no record is at fault for that: they wait.
    r = Run({"--json", "--history", Journal("forged.db"), "--central",
             m_server->Conninfo("quality"), "central", "sync", "--retry-refused"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("permission denied"), std::string::npos) << r.err << r.out;
    EXPECT_EQ(Json(r)["waiting"], 4);
    EXPECT_EQ(Json(r)["refused"], 0);
    EXPECT_EQ(m_server->Count(), 4);

    // Neither a station nor a reader changes or removes a record, nor does a station read
    // more than the keys.
    for (const char* login : {"station-1", "quality"}) {
        PGconn* conn = PQconnectdb(m_server->Conninfo(login).c_str());
        ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
        for (const char* sql : {"UPDATE zelmor.records SET outcome = 'success'",
                                "DELETE FROM zelmor.records", "TRUNCATE zelmor.records"}) {
            PGresult* result = PQexec(conn, sql);
            EXPECT_EQ(PQresultStatus(result), PGRES_FATAL_ERROR) << login << ": " << sql;
            EXPECT_NE(std::string(PQresultErrorMessage(result)).find("permission denied"),
                      std::string::npos)
                << PQresultErrorMessage(result);
            PQclear(result);
        }
        PGresult* result = PQexec(conn, "SELECT outcome FROM zelmor.records");
        EXPECT_EQ(PQresultStatus(result),
                  std::string(login) == "quality" ? PGRES_TUPLES_OK : PGRES_FATAL_ERROR)
            << login;
        PQclear(result);
        PQfinish(conn);
    }
    EXPECT_EQ(m_server->Count("outcome = 'success'"), 4);

    // The reader lists them all.
    r = Run({"--json", "history", "--central", m_server->Conninfo("quality")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Json(r).size(), 4u);
}

// A statement on a journal, as a hand that edits it.
void EditJournal(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// A record the server refuses (one made before the station's name was set, a uuid or a
// time edited by hand) holds back none of the others: it is set aside with the server's
// reason and named by every sync, which fails while one stands refused, until a sync
// that tries them again once the cause is mended delivers it.
TEST_F(CentralTest, ARefusedRecordIsSetAsideWithItsReasonAndHoldsBackNoOther) {
    const std::string journal = Journal("h.db");
    std::string error;
    ASSERT_TRUE(AddJournalRows(journal, 1023, "station-1", error)) << error;
    EditJournal(journal,
                "UPDATE records SET station = 'bench-host' WHERE serial = 'ZT-5';"
                "UPDATE records SET uuid = 'not-a-uuid' WHERE serial = 'ZT-600';"
                "UPDATE records SET time = '2024-13-45T00:00:00Z' WHERE serial = 'ZT-1000';");
    const std::string conninfo = m_server->Conninfo("station-1");
    CliResult r = Run({"--history", journal, "--central", conninfo, "central", "sync"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(m_server->Count(), 1021);
    EXPECT_TRUE(Has(r.out, "central: 1021 delivered, 0 waiting, 3 refused\n")) << r.out;
    const std::regex refusedLine(
        "central: record ([0-9a-f-]{36}|not-a-uuid) \\((ZT-[0-9]+), ([0-9T:Z-]+)\\) refused: "
        "(.+)");
    std::map<std::string, std::string> reasons;  // by serial number
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, refusedLine)) reasons[m[2]] = m[4];
    }
    ASSERT_EQ(reasons.size(), 3u) << r.out;
    EXPECT_TRUE(Has(reasons["ZT-5"], "new row violates row-level security policy")) << r.out;
    EXPECT_TRUE(Has(reasons["ZT-5"],
                    "the station's login must be named as the station (the "
                    "record's station is \"bench-host\", the login "
                    "\"station-1\")"))
        << r.out;
    EXPECT_TRUE(Has(reasons["ZT-600"], "invalid input syntax for type uuid")) << r.out;
    EXPECT_TRUE(Has(reasons["ZT-1000"], "out of range")) << r.out;
    EXPECT_TRUE(Has(r.err, "--retry-refused")) << r.err;

    // Named again, and tried no more, until asked.
    r = Sync(journal);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(Json(r)["delivered"], 0);
    EXPECT_EQ(Json(r)["refused"], 3);
    EXPECT_EQ(Json(r)["refusedRecords"].size(), 3u);
    // A one-shot command delivers its own record and says what stands refused.
    r = Run({"--simulate=" + Bench(), "--virtual-time", "-y", "--history", journal, "--station",
             "station-1", "--central", conninfo, "calibrate", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "warning: central: 3 refused (")) << r.err;
    EXPECT_EQ(m_server->Count("operation = 'calibrate'"), 1);

    // The hand-edited ones mended; the station's name cannot be, and stays refused.
    EditJournal(journal,
                "UPDATE records SET uuid = lower(hex(randomblob(4))) || "
                "'-0000-4000-8000-000000000600' WHERE serial = 'ZT-600';"
                "UPDATE records SET time = '2024-12-25T00:00:00Z' WHERE serial = 'ZT-1000';");
    r = Run({"--json", "--history", journal, "--central", conninfo, "central", "sync",
             "--retry-refused"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(Json(r)["delivered"], 2);
    EXPECT_EQ(Json(r)["refused"], 1);
    EXPECT_EQ(Json(r)["refusedRecords"][0]["serial"], "ZT-5");
    EXPECT_EQ(m_server->Count(), 1024);
    EXPECT_EQ(m_server->Count("serial = 'ZT-5'"), 0);
    // The local history keeps every record, the refused one too.
    const CliResult local = Run({"--json", "--history", journal, "history", "--serial", "ZT-5"});
    EXPECT_EQ(Json(local).size(), 1u);
}

// The first value of a query on a journal.
std::string JournalText(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr) {
        text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return text;
}

// What a station's run said on standard error, once it ended.
std::string StationErrors(const std::string& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A station whose journal holds records of a name that is not its login's (made before
// its name was set) delivers its own and says how many are refused and why.
TEST_F(CentralTest, AStationSaysHowManyRecordsAreRefusedAndWhy) {
    const std::string journal = Journal("h.db");
    std::string error;
    ASSERT_TRUE(AddJournalRows(journal, 1, "bench-host", error)) << error;
    const std::string errors = Journal("station.err");
    RunningCli station(StationArgs(Stream(2, 100000, 40000), 2, journal, "station-1",
                                   m_server->Conninfo("station-1")),
                       errors);
    std::string rest;
    EXPECT_EQ(station.Finish(rest), 0) << rest;
    EXPECT_EQ(m_server->Count("station = 'station-1'"), 2);
    const std::string said = StationErrors(errors);
    EXPECT_TRUE(Has(said,
                    "central: 2 refused (new row violates row-level security policy for "
                    "table \"records\": the station's login must be named as the station"))
        << said;
}

// A login whose password is in no password file is refused by the server, which is
// there: the station says so, never that the server is unreachable.
TEST_F(CentralTest, AStationWithoutItsPasswordSaysItsLoginIsRefused) {
    m_server->Query("CREATE ROLE st2 LOGIN PASSWORD 'pw-St2-0a17' IN ROLE zelmor_station");
    const std::string errors = Journal("station.err");
    RunningCli station(
        StationArgs(Stream(2, 100000, 40000), 2, Journal("h.db"), "st2", m_server->Conninfo("st2")),
        errors);
    std::string rest;
    EXPECT_EQ(station.Finish(rest), 0) << rest;
    const std::string said = StationErrors(errors);
    EXPECT_TRUE(std::regex_search(
        said, std::regex("central: 1 record waiting \\(login refused since [0-9]{2}:[0-9]{2}:"
                         "[0-9]{2}: no password for st2 in ~/\\.pgpass, PGPASSFILE or the "
                         "service file\\)")))
        << said;
    EXPECT_FALSE(Has(said, "unreachable")) << said;
}

// A journal delivered twice, or a copy of it delivered after it (a delivery the marks of
// which were lost), adds nothing: every record is in the central record once. The central
// listing is the local one.
TEST_F(CentralTest, EveryRecordArrivesOnceHoweverOftenItIsDelivered) {
    std::string error;
    constexpr int ROWS = 1200;  // more than two batches
    ASSERT_TRUE(AddJournalRows(Journal("h.db"), ROWS, "station-1", error)) << error;
    fs::copy_file(Journal("h.db"), Journal("copy.db"));
    for (const auto& [journal, delivered] :
         {std::pair{"h.db", ROWS + 1}, {"h.db", 0}, {"copy.db", ROWS + 1}}) {
        const CliResult r = Sync(Journal(journal));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Json(r)["delivered"], delivered) << journal;
        EXPECT_EQ(Json(r)["waiting"], 0) << journal;
        EXPECT_EQ(m_server->Count(), ROWS + 1);
    }
    EXPECT_EQ(m_server->Query("SELECT count(DISTINCT uuid) FROM zelmor.records"),
              std::to_string(ROWS + 1));

    const std::string reader = m_server->Conninfo("quality");
    for (const std::vector<std::string>& filter : std::vector<std::vector<std::string>>{
             {},
             {"--serial", "ZT-17"},
             {"--station", "station-1", "--line", "L2"},
             {"--work-order", "WO-3", "--since", "2024-05-01T00:10"},
             {"--port", "1-3", "--serial", "none"}}) {
        std::vector<std::string> local = {"history", "--csv", "--history", Journal("h.db")};
        local.insert(local.end(), filter.begin(), filter.end());
        std::vector<std::string> central = {"history", "--csv", "--central", reader};
        central.insert(central.end(), filter.begin(), filter.end());
        const CliResult l = Run(local);
        const CliResult c = Run(central);
        ASSERT_EQ(c.exitCode, 0) << c.err;
        EXPECT_EQ(c.out, l.out) << (filter.empty() ? "" : filter[0]);
    }
    const CliResult one = Run({"--json", "history", "--central", reader, "--serial", "ZT-17"});
    ASSERT_EQ(Json(one).size(), 1u);
    EXPECT_EQ(Json(one)[0]["time"], "2024-05-01T00:00:17Z");
    EXPECT_EQ(Json(one)[0]["station"], "station-1");
    EXPECT_EQ(Json(one)[0]["simulated"], true);
}

// Flashing never waits for the network: a one-shot command whose server is away says
// that its record waits, and a later delivery brings it.
TEST_F(CentralTest, AServerAwayLeavesTheRecordsWaitingForTheNextDelivery) {
    m_server->Stop();
    const std::string journal = Journal("h.db");
    CliResult r =
        Run({"--simulate=" + Bench(), "--virtual-time", "-y", "--history", journal, "--station",
             "station-1", "--central", m_server->Conninfo("station-1"), "calibrate", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("warning: central: 1 record waiting"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cannot connect to the central record at the socket in"),
              std::string::npos)
        << r.err;
    m_server->Start();
    r = Run({"--simulate=" + Bench(), "--virtual-time", "-y", "--history", journal, "--station",
             "station-1", "--central", m_server->Conninfo("station-1"), "calibrate", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.find("central"), std::string::npos) << "delivered at its end: " << r.err;
    EXPECT_EQ(m_server->Count("serial = 'ZT-9' AND station = 'station-1'"), 2);
}

// A server killed (kill -9) while it takes a batch: the batch is not marked delivered,
// the next delivery brings it, and nothing is there twice.
TEST_F(CentralTest, AServerKilledDuringABatchLosesNothingAndDoublesNothing) {
    std::string error;
    constexpr int ROWS = 2000;
    ASSERT_TRUE(AddJournalRows(Journal("h.db"), ROWS, "station-1", error)) << error;
    // The first batch waits for the table, held by the superuser, until the server is
    // killed under it.
    PGconn* holder = PQconnectdb(m_server->Admin().c_str());
    PQclear(PQexec(holder, "BEGIN; LOCK TABLE zelmor.records IN EXCLUSIVE MODE"));
    RunningCli sync({"--history", Journal("h.db"), "--central", m_server->Conninfo("station-1"),
                     "central", "sync"});
    std::vector<pid_t> waiting;
    for (int i = 0; i < 1000 && waiting.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        waiting = m_server->ToolBackends("Lock");
    }
    ASSERT_EQ(waiting.size(), 1u) << "the batch never came";
    kill(waiting[0], SIGKILL);
    std::string rest;
    EXPECT_EQ(sync.Finish(rest), 1) << rest;
    PQfinish(holder);
    // The server recovers from the crash on its own.
    CliResult r;
    for (int i = 0; i < 100; ++i) {
        r = Sync(Journal("h.db"));
        if (r.exitCode == 0) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Json(r)["delivered"], ROWS + 1);
    EXPECT_EQ(m_server->Count(), ROWS + 1);
    EXPECT_EQ(m_server->Query("SELECT count(DISTINCT uuid) FROM zelmor.records"),
              std::to_string(ROWS + 1));
}

// A record marked delivered is on the server's disk: on a server whose own default
// leaves a commit in its memory for seconds (synchronous_commit off, the WAL written
// every 10 s), a crash right after a delivery loses none of what the journal marked.
TEST_F(CentralTest, EveryRecordMarkedDeliveredOutlivesACrashOfTheServerRightAfter) {
    m_server->Query("ALTER SYSTEM SET synchronous_commit = off");
    m_server->Query("ALTER SYSTEM SET wal_writer_delay = '10s'");
    m_server->Query("SELECT pg_reload_conf()");
    const std::string journal = Journal("h.db");
    std::string error;
    ASSERT_TRUE(AddJournalRows(journal, 20, "station-1", error)) << error;
    const CliResult r = Sync(journal);
    m_server->Crash();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Json(r)["delivered"], 21);
    EXPECT_EQ(JournalText(journal, "SELECT count(*) FROM deliveries WHERE sink = 'central'"), "21");
    m_server->Start();
    EXPECT_EQ(m_server->Count(), 21);
}

// Twenty stations at once, 500 units each, on one server that is stopped and started
// again in the middle: every record arrives, once.
TEST_F(CentralTest, TwentyStationsOnOneServerStoppedAndStartedAgainLoseAndDoubleNothing) {
    constexpr int STATIONS = 20;
    constexpr int UNITS = 500;
    const std::string bench = Stream(UNITS, 15000, 1000);
    std::vector<std::unique_ptr<RunningCli>> stations;
    for (int i = 0; i < STATIONS; ++i) {
        const std::string name = "line-station-" + std::to_string(i);
        m_server->AddLogin(name, "zelmor_station", STATION_PASSWORD);
        // Its lines on standard error, which goes nowhere: nothing waits for a reader.
        std::vector<std::string> args =
            StationArgs(bench, UNITS, Journal(name + ".db"), name, m_server->Conninfo(name));
        args.insert(args.begin(), "--json");
        stations.push_back(std::make_unique<RunningCli>(
            args, std::string(), false, CliLimits{.time = std::chrono::minutes(10)}));
    }
    // Stopped once a good part is in, started again a moment later.
    for (int i = 0; i < 6000 && m_server->Count() < STATIONS * UNITS / 4; ++i)
        std::this_thread::sleep_for(10ms);
    const int64_t before = m_server->Count();
    EXPECT_LT(before, STATIONS * UNITS) << "the server must stop in the middle";
    m_server->Stop();
    std::this_thread::sleep_for(1s);
    m_server->Start();
    for (auto& station : stations) {
        std::string rest;
        EXPECT_EQ(station->Finish(rest), 0);
    }
    EXPECT_EQ(m_server->Count(), STATIONS * UNITS);
    EXPECT_EQ(m_server->Query("SELECT count(DISTINCT uuid) FROM zelmor.records"),
              std::to_string(STATIONS * UNITS));
    EXPECT_EQ(m_server->Query("SELECT count(*) FROM (SELECT station FROM zelmor.records GROUP BY "
                              "station HAVING count(*) = " +
                              std::to_string(UNITS) + ") s"),
              std::to_string(STATIONS));
}

// A database of the schema up to step `Last` (applied by hand, as a DBA does).
template <int Last>
class CentralStepTest : public CentralTest {
protected:
    void Init() override {
        for (const CentralSchemaStep& step : CentralSchemaSteps()) {
            if (step.step <= Last) m_server->Query(std::string("BEGIN;") + step.sql + "COMMIT;");
        }
    }
};
using CentralStep2Test = CentralStepTest<2>;
using CentralStep3Test = CentralStepTest<3>;

// One record's insert as a login would write it by hand, with the columns given first.
std::string ForgedInsert(const std::string& columns, const std::string& values,
                         const std::string& overriding = "") {
    return "INSERT INTO zelmor.records (" + columns +
           "uuid, time, station, line, operator, work_order, host, port, serial, fixture, "
           "operation, device_kind, vendor_id, product_id, firmware_before, firmware_after, "
           "hex_path, image_sha256, outcome, failure, verified_by, seconds, simulated, "
           "tool_version, manifest_sha256, manifest_key, approved_image, approved_version, "
           "override_login, override_reason) " +
           overriding + " VALUES (" + values +
           "'2024-05-01T00:00:00Z', 'station-2', '', '', '', '', '', '', '', 'upgrade', '', 0, "
           "0, '', '', '', '', 'success', '', '', 0, false, '', '', '', '', '', '', '')";
}

// A statement as a login; the server's error, empty when it succeeded.
std::string AsLogin(const std::string& conninfo, const std::string& sql) {
    PGconn* conn = PQconnectdb(conninfo.c_str());
    EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    PGresult* result = PQexec(conn, sql.c_str());
    const std::string error =
        PQresultStatus(result) == PGRES_COMMAND_OK ? "" : PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(conn);
    return error;
}

// central init brings a database of step 2 to step 3 with its rows: the key becomes the
// station and the UUID, so that a UUID another station's login put in first keeps no
// record out (and sync warns of it), and a station's login writes a record's own
// columns only, never its place of arrival or when it was received.
TEST_F(CentralStep2Test, StepThreeKeepsTheRowsNarrowsTheGrantsAndKeysRecordsByStation) {
    const std::string journal = Journal("h.db");
    std::string error;
    ASSERT_TRUE(AddJournalRows(journal, 3, "station-1", error)) << error;
    CliResult r = Sync(journal);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Json(r)["delivered"], 4);
    const std::string uuids =
        "SELECT string_agg(uuid::text || station, ',' ORDER BY uuid) "
        "FROM zelmor.records";
    const std::string before = m_server->Query(uuids);

    r = Run({"--central", m_server->Admin(), "central", "init"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "is at version 5 (applied step 3, 4, 5)")) << r.out;
    EXPECT_EQ(m_server->Query(uuids), before) << "every row kept";
    EXPECT_EQ(m_server->Query("SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE "
                              "conname = 'records_pkey'"),
              "PRIMARY KEY (station, uuid)");

    // The server alone says where and when a record arrived.
    const std::string station2 = m_server->Conninfo("station-2");
    const std::string uuid = "'6f1c2a4e-0b7d-4c3e-9a51-0000000000";
    for (const auto& [column, value] :
         {std::pair{"arrival", "9223372036854775000"}, {"received", "'2100-01-01'"}}) {
        EXPECT_TRUE(Has(AsLogin(station2, ForgedInsert(std::string(column) + ", ",
                                                       std::string(value) + ", " + uuid + "01', ",
                                                       "OVERRIDING SYSTEM VALUE")),
                        "permission denied"))
            << column;
    }
    EXPECT_EQ(AsLogin(station2, ForgedInsert("", uuid + "02', ")), "");
    EXPECT_EQ(m_server->Query("SELECT max(arrival) < 1000 AND max(received) < now() + "
                              "interval '1 minute' FROM zelmor.records"),
              "t");

    // station-2 puts a UUID of station-1's next record in first, under its own name.
    ASSERT_TRUE(AddJournalRows(journal, 0, "station-1", error)) << error;
    const std::string squatted = JournalText(journal,
                                             "SELECT max(uuid) FROM records WHERE id = "
                                             "(SELECT max(id) FROM records)");
    EXPECT_EQ(AsLogin(station2, ForgedInsert("", "'" + squatted + "', ")), "");
    r = Run(
        {"--history", journal, "--central", m_server->Conninfo("station-1"), "central", "sync"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "central: 2 delivered, 0 waiting, 0 refused")) << r.out;
    EXPECT_EQ(m_server->Count("uuid = '" + squatted + "'"), 2);
    EXPECT_EQ(m_server->Count("uuid = '" + squatted + "' AND station = 'station-1'"), 1);
    EXPECT_TRUE(Has(r.err, "warning: central: record " + squatted)) << r.err;
    EXPECT_TRUE(Has(r.err, "its uuid stands under another station's name too")) << r.err;
    EXPECT_EQ(m_server->Count(), 4 + 2 + 2);
}

// central init brings a database of step 3 to step 4 with its rows: the ports' index,
// by which the line view finds each port's last record.
TEST_F(CentralStep3Test, StepFourKeepsTheRowsAndIndexesThePorts) {
    const std::string journal = Journal("h.db");
    std::string error;
    ASSERT_TRUE(AddJournalRows(journal, 3, "station-1", error)) << error;
    CliResult r = Sync(journal);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string rows =
        "SELECT string_agg(uuid::text || station || arrival, ',' ORDER BY arrival) "
        "FROM zelmor.records";
    const std::string before = m_server->Query(rows);

    r = Run({"--central", m_server->Admin(), "central", "init"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "is at version 5 (applied step 4, 5)")) << r.out;
    EXPECT_EQ(m_server->Query(rows), before) << "every row kept";
    EXPECT_EQ(m_server->Query("SELECT indexdef FROM pg_indexes WHERE indexname = "
                              "'records_by_port'"),
              "CREATE INDEX records_by_port ON zelmor.records USING btree (station, port, "
              "arrival)");
}

// Over TCP: a wrong password and a refused TLS are errors that name the server, and the
// records wait; the right password delivers them.
class CentralTcpTest : public CentralTest {
protected:
    bool UsesTcp() const override { return true; }
};

TEST_F(CentralTcpTest, AWrongPasswordAndARefusedTlsNameTheServerAndLeaveTheRecordsWaiting) {
    std::string error;
    ASSERT_TRUE(AddJournalRows(Journal("h.db"), 5, "station-1", error)) << error;
    const std::string wrong = TempFile("wrong.pgpass", "*:*:zelmor:station-1:not-the-password\n");
    fs::permissions(wrong, fs::perms::owner_read | fs::perms::owner_write);
    const std::string server = "the central record at 127.0.0.1:";
    {
        const ScopedEnvironment passFile("PGPASSFILE", wrong.c_str());
        const CliResult r = Run({"--json", "--history", Journal("h.db"), "--central",
                                 m_server->TcpConninfo("station-1"), "central", "sync"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(server), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("login refused: password authentication failed for user "
                             "\"station-1\""),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(Json(r)["waiting"], 6);
    }
    {
        const ScopedEnvironment passFile("PGPASSFILE", "/nonexistent/pgpass");
        const CliResult r = Run({"--history", Journal("h.db"), "--central",
                                 m_server->TcpConninfo("station-1"), "central", "sync"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("login refused: no password for station-1 in ~/.pgpass, PGPASSFILE "
                             "or the service file"),
                  std::string::npos)
            << r.err;
    }
    m_server->RejectLogin("station-2");
    const CliResult rejected = Run({"--history", Journal("h.db"), "--central",
                                    m_server->TcpConninfo("station-2"), "central", "sync"});
    EXPECT_EQ(rejected.exitCode, 1);
    EXPECT_TRUE(Has(rejected.err,
                    "login refused: pg_hba.conf rejects connection for host "
                    "\"127.0.0.1\", user \"station-2\""))
        << rejected.err;
    const CliResult tls =
        Run({"--json", "--history", Journal("h.db"), "--central",
             m_server->TcpConninfo("station-1", "sslmode=require"), "central", "sync"});
    EXPECT_EQ(tls.exitCode, 1);
    EXPECT_NE(tls.err.find(server), std::string::npos) << tls.err;
    EXPECT_NE(tls.err.find("server does not support SSL, but SSL was required"), std::string::npos)
        << tls.err;
    EXPECT_EQ(Json(tls)["waiting"], 6);
    EXPECT_EQ(m_server->Count(), 0);

    const CliResult r = Run({"--json", "--history", Journal("h.db"), "--central",
                             m_server->TcpConninfo("station-1"), "central", "sync"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(m_server->Count(), 6);
}

}  // namespace
}  // namespace zelmor::test
