// The central record on a PostgreSQL server of the test's own: its schema and roles,
// delivery from the journal exactly once, and the faults a network and a server bring.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/central_fixture.h"
#include "support/journal_rows.h"
#include "support/postgres_server.h"
#include "support/run_cli.h"
#include "support/scoped_environment.h"

namespace zelmor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each step of the schema once; a station's login adds records under its own name only
// and can change none, a reader's only reads.
TEST_F(CentralTest, TheSchemaIsMadeOnceAndItsRolesKeepTheRecordAppendOnly) {
    const CliResult again = Run({"--central", m_server->Admin(), "central", "init"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("is at version 2 (nothing to do)"), std::string::npos) << again.out;
    EXPECT_EQ(m_server->Query("SELECT count(*) FROM zelmor.schema_steps"), "2");

    std::string error;
    ASSERT_TRUE(AddJournalRows(Journal("own.db"), 3, "station-1", error)) << error;
    CliResult r = Sync(Journal("own.db"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Json(r)["delivered"], 4);
    EXPECT_EQ(m_server->Count(), 4);

    // Records of another station's name are refused, and stay waiting.
    ASSERT_TRUE(AddJournalRows(Journal("forged.db"), 3, "station-2", error)) << error;
    for (int attempt = 0; attempt < 2; ++attempt) {
        r = Sync(Journal("forged.db"));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("row-level security"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(database zelmor, user station-1) refused the records"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(Json(r)["waiting"], 4);
    }
    // A reader adds nothing.
    r = Sync(Journal("forged.db"), "quality");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("permission denied"), std::string::npos) << r.err;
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
        EXPECT_NE(r.err.find("password authentication failed for user \"station-1\""),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(Json(r)["waiting"], 6);
    }
    {
        const ScopedEnvironment passFile("PGPASSFILE", "/nonexistent/pgpass");
        const CliResult r = Run({"--history", Journal("h.db"), "--central",
                                 m_server->TcpConninfo("station-1"), "central", "sync"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("none is in ~/.pgpass, PGPASSFILE or the service file"),
                  std::string::npos)
            << r.err;
    }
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
