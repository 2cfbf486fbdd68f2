// The record of every unit: the database store, its times and its one-line form.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "frontend/unit_history.h"
#include "record/history.h"
#include "record/history_sqlite.h"
#include "record/journal.h"
#include "support/history_entries.h"
#include "support/run_cli.h"
#include "support/scoped_environment.h"

namespace zelmor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixed 4 opening the third group is the version and the 8, 9, a or b opening the fourth is
// the variant, so a random text of the right shape does not pass. Letters must be lower case. For
// example a3c5e0f2-6b1d-4e8a-9f00-000000000001 matches, by its 4e8a and 9f00.
const std::regex UUID_V4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Only the time, port and outcome vary here; UpgradeEntry fills in the rest. The filter test keys
// a map by the entries' uuid, so it counts on each call giving a different one.
HistoryEntry Entry(const std::string& time, const std::string& port,
                   const std::string& outcome = "success") {
    return UpgradeEntry(time, port, outcome, "/srv/firmware/fw-1.0.0.5.hex");
}

// Gives each test a folder of its own and short ways to open and list a store in it. Tests that
// need to see the file itself, or to write it in an older layout, go round the store with a
// RawConnection.
class HistoryStoreTest : public ::testing::Test {
protected:
    // The anchor file is made just to learn which folder TempFile writes to. The test's folder
    // goes beside it under suite and test name, such as HistoryStoreTest.WritersAtOnceAllLand, so
    // tests do not meet each other's databases. Removing comes before creating, since a database
    // left behind would add its rows to the counts; removing a folder that is not there is no
    // error.
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = fs::path(TempFile("anchor", "")).parent_path() /
                (std::string(test->test_suite_name()) + "." + test->name());
        fs::remove_all(m_dir);  // left by an earlier repetition
        fs::create_directories(m_dir);
    }

    std::string Path(const std::string& name) const { return (m_dir / name).string(); }

    // Each call opens a store of its own, so two calls with one file stand for two tool instances.
    // The wait for a lock is 5 s unless given; a test that expects to meet a lock passes a short
    // one, or it would spend the whole wait on each refused write.
    static std::unique_ptr<HistoryStore> Store(const std::string& file,
                                               std::chrono::milliseconds busy = 5000ms) {
        HistoryStoreOptions options;
        options.file = file;
        options.busyTimeout = busy;
        return OpenHistoryStore(options);
    }

    // A listing that fails marks the test as failed and then counts as an empty list, so the
    // caller can go on. A comparison with an empty list therefore cannot hide an error.
    static std::vector<HistoryEntry> ListAll(HistoryStore& store,
                                             const HistoryFilter& filter = {}) {
        std::string error;
        auto entries = store.List(filter, error);
        EXPECT_TRUE(entries.has_value()) << error;
        return entries.value_or(std::vector<HistoryEntry>{});
    }

    // Nothing here removes the folder after the test; the next SetUp of the same test does.
    fs::path m_dir;
};

// A connection of another tool instance.
struct RawConnection {
    // Opening creates a missing file, which is how the tests build a database of an older layout
    // from nothing. The check is an EXPECT because an ASSERT returns from its function, which a
    // constructor does not allow.
    explicit RawConnection(const std::string& file) {
        EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    }
    // SQLite refuses to close a connection that still has open statements, so whoever prepares one
    // on db must finalize it before this runs.
    ~RawConnection() { sqlite3_close(db); }
    // Runs all statements of a text separated by semicolons and stops at the first that fails,
    // whose result code it returns. The layout constants below are such texts.
    int Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
    // Gives the first column of the first row. A query that cannot be prepared and one without
    // rows both give an empty text, so a comparison with a text that is not empty catches either.
    std::string Text(const char* sql) {
        sqlite3_stmt* s = nullptr;
        std::string text;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        }
        // The text was copied into the string first, because the pointer SQLite gave ends with the
        // statement. When preparing failed the statement is null, and finalizing null does
        // nothing.
        sqlite3_finalize(s);
        return text;
    }
    // The records table's columns, as the store reads them to make its query.
    std::set<std::string> Columns() {
        // In the rows of table_info, column 0 is the position and column 1 the name. A file
        // without a records table gives no rows and so an empty set. The tests pass the result to
        // SelectEntries.
        sqlite3_stmt* s = nullptr;
        std::set<std::string> columns;
        EXPECT_EQ(sqlite3_prepare_v2(db, "PRAGMA table_info(records)", -1, &s, nullptr), SQLITE_OK);
        while (sqlite3_step(s) == SQLITE_ROW)
            columns.insert(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
        sqlite3_finalize(s);
        return columns;
    }
    sqlite3* db = nullptr;
};

// The later of the two entries is recorded first, so its id is the lower one and the expected
// order can come from the times alone. Its values are chosen to be awkward: an empty port, the
// largest 16-bit product number, quotes, commas, a backslash, a line break and letters outside
// ASCII.
TEST_F(HistoryStoreTest, RecordsEveryFieldAndMakesTheDatabaseWithItsFolders) {
    const std::string file = Path("line 3/station/history.db");
    auto store = Store(file);
    HistoryEntry odd = Entry("2024-05-02T08:00:00Z", "", "failed");
    odd.operation = "calibrate";
    odd.deviceKind = "USB Touch Device";
    odd.productId = 0xFFFF;
    // The bytes C3 BC are one letter in UTF-8. A hex escape takes in as many hex digits as follow
    // it, so it matters that the next letter, r, is not one.
    odd.hexPath = "C:\\Firmware\\J\xC3\xBCrgen \"new\", v2.hex";
    odd.failure = "line one\nline two";
    // An eighth is exact in binary, so the entry read back can be compared for equality without a
    // tolerance.
    odd.seconds = 0.125;
    odd.simulated = true;
    odd.toolVersion = "1.0.0.4";
    odd.station = "line 3, station \"east\"";
    odd.line = "L3";
    odd.operatorName = "J\xC3\xBCrgen";
    odd.workOrder = "WO-2024-0042";
    odd.fixture = "BR-0007";
    odd.manifestSha256 = std::string(64, 'e');
    odd.manifestKey = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
    odd.approvedImage = "fw-1.0.0.5.hex";
    odd.approvedVersion = "1.0.0.5";
    odd.overrideLogin = "qa-lead";
    odd.overrideReason = "engineering build, ticket 17";
    const HistoryEntry plain = Entry("2024-05-01T12:00:00Z", "1-4.2");

    std::string warning;
    ASSERT_TRUE(store->Record(odd, warning)) << warning;
    ASSERT_TRUE(store->Record(plain, warning)) << warning;

    // Oldest first, every field as it was given; a second store reads what the first wrote.
    EXPECT_EQ(ListAll(*store), (std::vector<HistoryEntry>{plain, odd}));
    // The second store reads the file while the first is still open, so the rows have to be in the
    // database and not just in the first store's memory.
    EXPECT_EQ(ListAll(*Store(file)), (std::vector<HistoryEntry>{plain, odd}));

    // The WAL mode is kept in the file itself, so another connection sees it. 7 is the number of
    // the newest layout; the tests that bring up an older file expect it too, and a new layout
    // changes it in all of them.
    RawConnection raw(file);
    EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(raw.Text("PRAGMA user_version"), "7");
}

// A history as the first layout had it (user_version 1), with one row; with `serial`,
// as the second had it (the serial number and what verified an upgrade).
const char* const FIRST_LAYOUT =
    "CREATE TABLE records (id INTEGER PRIMARY KEY, time TEXT NOT NULL, host TEXT NOT NULL,"
    " port TEXT NOT NULL, operation TEXT NOT NULL, device_kind TEXT NOT NULL,"
    " vendor_id INTEGER NOT NULL, product_id INTEGER NOT NULL,"
    " firmware_before TEXT NOT NULL, firmware_after TEXT NOT NULL,"
    " hex_path TEXT NOT NULL, image_sha256 TEXT NOT NULL, outcome TEXT NOT NULL,"
    " failure TEXT NOT NULL, seconds REAL NOT NULL);"
    "INSERT INTO records VALUES (1, '2024-05-01T09:00:00Z', 'station-1', '1-4.2',"
    " 'upgrade', 'I2C Touch Device', 11551, 3, '1.0.0.4', '1.0.0.5', '/srv/fw.hex',"
    " 'ab', 'success', '', 35.25);"
    "PRAGMA user_version = 1;";
// Alters the table of FIRST_LAYOUT, so it runs after it. SQLite adds a NOT NULL column only with a
// default that is not null, hence the empty texts. THIRD_LAYOUT inserts by position, 15 values for
// the first columns and then 'ZT-2', '' and 1, so it relies on serial, verified_by and simulated
// having been added in this order.
const char* const SECOND_LAYOUT =
    "ALTER TABLE records ADD COLUMN serial TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN verified_by TEXT NOT NULL DEFAULT '';"
    "UPDATE records SET serial = 'ZT-1', verified_by = 'serial';"
    "PRAGMA user_version = 2;";

// With `simulated`, as the third had it, with a second row made on the simulated bench.
const char* const THIRD_LAYOUT =
    "ALTER TABLE records ADD COLUMN simulated INTEGER NOT NULL DEFAULT 0;"
    "INSERT INTO records VALUES (2, '2024-05-01T10:00:00Z', 'station-1', '1-4.3',"
    " 'calibrate', 'I2C Touch Device', 11551, 3, '1.0.0.5', '', '', '', 'failed', 'no touch',"
    " 1.5, 'ZT-2', '', 1);"
    "PRAGMA user_version = 3;";

// A history written by an earlier layout, the first or the last before records had an
// identity, keeps every row: each gets a UUID of its own, and its host as the station.
TEST_F(HistoryStoreTest, AnOlderDatabaseIsBroughtUpWithItsRows) {
    // Layout 1 has one old row and no serial column; layout 3 has two rows, the second simulated.
    // Both start without a uuid or station column.
    for (const int layout : {1, 3}) {
        const std::string file = Path("old" + std::to_string(layout) + ".db");
        {
            // The inner block closes this connection before the store opens the file.
            RawConnection raw(file);
            ASSERT_EQ(raw.Exec(FIRST_LAYOUT), SQLITE_OK);
            if (layout == 3) {
                ASSERT_EQ(raw.Exec(SECOND_LAYOUT), SQLITE_OK);
                ASSERT_EQ(raw.Exec(THIRD_LAYOUT), SQLITE_OK);
            }
        }
        auto store = Store(file);
        // Later than the old rows, so it is listed last, at index old: index 1 for layout 1 and
        // index 2 for layout 3.
        const HistoryEntry added = Entry("2024-05-02T09:00:00Z", "1-4.3");
        std::string warning;
        // Recording is what brings the layout up; a listing leaves an old file as it is. It
        // therefore has to come before ListAll, or the old rows would come back with an empty
        // uuid.
        ASSERT_TRUE(store->Record(added, warning)) << warning;
        const auto entries = ListAll(*store);
        const size_t old = layout == 3 ? 2 : 1;
        ASSERT_EQ(entries.size(), old + 1) << layout;
        EXPECT_EQ(entries[0].time, "2024-05-01T09:00:00Z");
        EXPECT_EQ(entries[0].imageSha256, "ab");
        EXPECT_EQ(entries[0].serial, layout == 3 ? "ZT-1" : "");
        EXPECT_FALSE(entries[0].simulated);
        if (layout == 3) {
            EXPECT_EQ(entries[1].failure, "no touch");
            EXPECT_EQ(entries[1].seconds, 1.5);
            EXPECT_TRUE(entries[1].simulated);
        }
        // Equal values fall together in the set, so its size equals the number of old rows only if
        // no two of them were given the same uuid.
        std::set<std::string> uuids;
        for (size_t i = 0; i < old; ++i) {
            EXPECT_EQ(entries[i].station, "station-1") << "made at its host";
            EXPECT_EQ(entries[i].toolVersion, "") << "not known";
            EXPECT_TRUE(std::regex_match(entries[i].uuid, UUID_V4)) << entries[i].uuid;
            uuids.insert(entries[i].uuid);
        }
        EXPECT_EQ(uuids.size(), old) << "each row its own";
        EXPECT_EQ(entries[old], added);
        EXPECT_EQ(RawConnection(file).Text("PRAGMA user_version"), "7");
    }
}

// The fourth layout, the first with every record's identity and the journal of its
// deliveries, with the second row delivered to the central record.
const char* const FOURTH_LAYOUT =
    "ALTER TABLE records ADD COLUMN uuid TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN tool_version TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN station TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN line TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN operator TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN work_order TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN fixture TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN manifest_sha256 TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN manifest_key TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN approved_image TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN approved_version TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN override_login TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN override_reason TEXT NOT NULL DEFAULT '';"
    "UPDATE records SET uuid = 'a3c5e0f2-6b1d-4e8a-9f00-' || printf('%012d', id),"
    " station = host;"
    "CREATE UNIQUE INDEX records_by_uuid ON records (uuid);"
    "CREATE INDEX records_by_serial ON records (serial);"
    "CREATE TABLE deliveries (sink TEXT NOT NULL, record_id INTEGER NOT NULL REFERENCES"
    " records (id), time TEXT NOT NULL, PRIMARY KEY (sink, record_id)) WITHOUT ROWID;"
    "INSERT INTO deliveries VALUES ('central', 2, '2024-05-01T10:00:01Z');"
    "PRAGMA user_version = 4;";

// A journal of the layout before refusals were kept is brought up with its rows and its
// deliveries; a refused record is set aside with its reason, waits no more, and waits
// again once its refusals are forgotten.
TEST_F(HistoryStoreTest, AJournalOfTheLayoutBeforeRefusalsSetsARefusedRecordAside) {
    // The layouts build on one another, so they run in their order. Row 1 then waits for the
    // central sink, and row 2 already has a delivery to it.
    const std::string file = Path("journal.db");
    {
        RawConnection raw(file);
        for (const char* layout : {FIRST_LAYOUT, SECOND_LAYOUT, THIRD_LAYOUT, FOURTH_LAYOUT})
            ASSERT_EQ(raw.Exec(layout), SQLITE_OK);
    }
    // No store records into the file first: the journal itself brings it up, which the
    // user_version of 7 after the first call of Waiting shows.
    Journal journal(file);
    std::string error;
    std::vector<JournalRecord> waiting;
    ASSERT_TRUE(journal.Waiting(CENTRAL_SINK, 0, 10, waiting, error)) << error;
    ASSERT_EQ(waiting.size(), 1u) << "the second row was delivered";
    EXPECT_EQ(waiting[0].id, 1);
    // The row had this uuid already, made by the fourth layout from its id: printf('%012d', 1)
    // gives 000000000001. Bringing the file up must keep it and not make a new one, since it is
    // the record's identity.
    EXPECT_EQ(waiting[0].entry.uuid, "a3c5e0f2-6b1d-4e8a-9f00-000000000001");
    EXPECT_EQ(RawConnection(file).Text("PRAGMA user_version"), "7");

    // The empty list says that nothing was delivered; the pair after the error refuses record 1
    // with its reason.
    ASSERT_TRUE(journal.MarkDelivered(CENTRAL_SINK, {}, error, {{1, "no, thank you"}})) << error;
    // The vector still holds the record from the first call, so the check below also shows that
    // Waiting replaces what it is given and does not add to it.
    ASSERT_TRUE(journal.Waiting(CENTRAL_SINK, 0, 10, waiting, error)) << error;
    EXPECT_TRUE(waiting.empty());
    EXPECT_EQ(journal.CountWaiting(CENTRAL_SINK, 0, error), 0);
    EXPECT_EQ(journal.CountRefused(CENTRAL_SINK, error), 1);
    EXPECT_EQ(journal.CountRefused("mqtt", error), 0) << "refused by one sink only";
    // Deliveries and refusals are kept by sink and record. This sink has neither, so both rows
    // wait for it, the one delivered to the central sink and the one refused there.
    ASSERT_TRUE(journal.Waiting("mqtt", 0, 10, waiting, error)) << error;
    EXPECT_EQ(waiting.size(), 2u);
    std::vector<RefusedRecord> refused;
    ASSERT_TRUE(journal.Refused(CENTRAL_SINK, 10, refused, error)) << error;
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].record.entry.serial, "ZT-1");
    EXPECT_EQ(refused[0].reason, "no, thank you");

    // Record 1 goes from refused back to waiting, so the two counts change places: from 0 waiting
    // and 1 refused to 1 and 0. Record 2 stays delivered and is in neither.
    ASSERT_TRUE(journal.ForgetRefusals(CENTRAL_SINK, error)) << error;
    EXPECT_EQ(journal.CountWaiting(CENTRAL_SINK, 0, error), 1);
    EXPECT_EQ(journal.CountRefused(CENTRAL_SINK, error), 0);
    EXPECT_EQ(ListAll(*Store(file)).size(), 2u) << "every row kept";
}

// The fifth layout, the journal with its refusals, and one refused record.
const char* const FIFTH_LAYOUT =
    "CREATE TABLE refusals (sink TEXT NOT NULL, record_id INTEGER NOT NULL REFERENCES"
    " records (id), time TEXT NOT NULL, reason TEXT NOT NULL, PRIMARY KEY (sink, record_id))"
    " WITHOUT ROWID;"
    "INSERT INTO refusals VALUES ('central', 1, '2024-05-01T10:00:02Z', 'no');"
    "PRAGMA user_version = 5;";

// A history of the layout before the ports' index is brought up with its rows, its
// deliveries and refusals, and the index, which the ports' last records are found by.
TEST_F(HistoryStoreTest, AHistoryOfTheLayoutBeforeThePortsIndexGetsItAndKeepsItsRows) {
    // The two old rows carry one delivery, of record 2, and one refusal, of record 1, so that the
    // steps up to the newest layout have something to lose in each table.
    const std::string file = Path("ports.db");
    {
        RawConnection raw(file);
        for (const char* layout :
             {FIRST_LAYOUT, SECOND_LAYOUT, THIRD_LAYOUT, FOURTH_LAYOUT, FIFTH_LAYOUT})
            ASSERT_EQ(raw.Exec(layout), SQLITE_OK);
    }
    auto store = Store(file);
    std::string warning;
    // The first write brings the file up and adds a third row; the checks below look at the old
    // rows through the store and at the other tables through a raw connection.
    ASSERT_TRUE(store->Record(Entry("2024-05-02T09:00:00Z", "1-4.3"), warning)) << warning;
    const auto entries = ListAll(*store);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].uuid, "a3c5e0f2-6b1d-4e8a-9f00-000000000001");
    EXPECT_EQ(entries[1].failure, "no touch");
    RawConnection raw(file);
    EXPECT_EQ(raw.Text("PRAGMA user_version"), "7");
    // Two checks in one text: a count of "1" followed by the reason "no" gives "1no". A lost
    // delivery would give "0no", a lost refusal just "1".
    EXPECT_EQ(raw.Text("SELECT count(*) FROM deliveries") + raw.Text("SELECT reason FROM refusals"),
              "1no");
    std::string plan;
    sqlite3_stmt* s = nullptr;
    // Asks SQLite how it would run the query without running it. Column 3 of each row is the
    // readable step, and it names the index used. An index that exists but does not suit the
    // grouping by station and port would not show up here.
    ASSERT_EQ(sqlite3_prepare_v2(raw.db,
                                 "EXPLAIN QUERY PLAN SELECT max(id) FROM records GROUP BY "
                                 "station, port",
                                 -1, &s, nullptr),
              SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW)
        plan += reinterpret_cast<const char*>(sqlite3_column_text(s, 3));
    sqlite3_finalize(s);
    EXPECT_NE(plan.find("records_by_port"), std::string::npos) << plan;
}

// A clock outside what the history can hold (past 2262, where a system_clock time
// point wraps to 1677, or before 1677) keeps no record and says why; the record is
// shown with the clock's own time. The last second the history holds is kept as it is.
TEST_F(HistoryStoreTest, AClockPastWhatTheHistoryCanHoldKeepsNoRecordAndSaysSo) {
    using namespace std::chrono;
    // Seconds from 1970 to the start of a day. The day count is widened before it is multiplied:
    // 2263-01-01 is day 107016, or 9,246,182,400 seconds, which does not fit in 32 bits.
    const auto at = [](year_month_day date) {
        return static_cast<int64_t>(sys_days{date}.time_since_epoch().count()) * 86400;
    };
    // The added seconds give a time of day: 3723 is 01:02:03 and 85636 is 23:47:16. The last case
    // comes to 9,223,372,036 seconds, the largest whole number of seconds that 64 bits of
    // nanoseconds can hold.
    const struct {
        const char* name;
        int64_t now;
        std::string time;     // as the record or its line says it
        std::string refusal;  // empty: kept
    } cases[] = {
        {"past", at(year{2263} / 1 / 1) + 3723, "2263-01-01T01:02:03Z",
         "the clock says 2263, past what the history can hold"},
        {"before", at(year{1600} / 6 / 30), "1600-06-30T00:00:00Z",
         "the clock says 1600, before what the history can hold"},
        {"the last second", at(year{2262} / 4 / 11) + 85636, "2262-04-11T23:47:16Z", ""},
    };
    for (const auto& c : cases) {
        const std::string file = Path(std::string(c.name) + ".db");
        const HistoryTarget target{.file = file};
        // The entry comes without a time, and RecordInHistory takes it from the clock value passed
        // in. An empty result means that the record was kept.
        const std::optional<UnkeptRecord> unkept =
            RecordInHistory(target, Entry("", "1-4.2"), c.now);
        if (c.refusal.empty()) {
            EXPECT_FALSE(unkept) << c.name;
            const auto entries = ListAll(*Store(file));
            ASSERT_EQ(entries.size(), 1u) << c.name;
            EXPECT_EQ(entries[0].time, c.time) << c.name;
            continue;
        }
        ASSERT_TRUE(unkept) << c.name;
        EXPECT_TRUE(unkept->refused) << c.name;
        EXPECT_EQ(unkept->warning, c.refusal);
        // The space after the time ends the field, so the line must hold exactly this time and not
        // a longer text that starts with it.
        EXPECT_NE(unkept->line.find("History record: time=" + c.time + " "), std::string::npos)
            << unkept->line;
        EXPECT_TRUE(ListAll(*Store(file)).empty()) << c.name;
    }
}

// Reading brings nothing up: a history of an earlier layout lists as it is, the fields
// its rows do not have given as a row written then holds them.
TEST_F(HistoryStoreTest, AnOlderDatabaseIsReadAsItIs) {
    // The layouts are cumulative: 2 is made by the first two scripts and 3 by all three. Layout 3
    // alone has a second row, and both of its rows have the host station-1, so the station filter
    // finds two there and one in the others.
    for (const int layout : {1, 2, 3}) {
        const std::string file = Path("layout" + std::to_string(layout) + ".db");
        {
            RawConnection raw(file);
            ASSERT_EQ(raw.Exec(FIRST_LAYOUT), SQLITE_OK);
            if (layout >= 2) {
                ASSERT_EQ(raw.Exec(SECOND_LAYOUT), SQLITE_OK);
            }
            if (layout == 3) {
                ASSERT_EQ(raw.Exec(THIRD_LAYOUT), SQLITE_OK);
            }
        }
        // Filtered by a field that came later, as a row written then holds it.
        const auto entries = ListAll(*Store(file), {.station = "station-1"});
        ASSERT_EQ(entries.size(), layout == 3 ? 2u : 1u) << layout;
        EXPECT_EQ(entries[0].station, "station-1") << "its host";
        // No uuid is made up for a row that is just read. A made-up one would differ at the next
        // listing, as nothing is written back.
        EXPECT_EQ(entries[0].uuid, "");
        EXPECT_EQ(entries[0].port, "1-4.2");
        EXPECT_EQ(entries[0].seconds, 35.25);
        EXPECT_EQ(entries[0].serial, layout >= 2 ? "ZT-1" : "") << layout;
        EXPECT_EQ(entries[0].verifiedBy, layout >= 2 ? "serial" : "") << layout;
        EXPECT_FALSE(entries[0].simulated);
        // The number in the file is still that of the old layout, so neither opening the store nor
        // listing with a filter changed it.
        EXPECT_EQ(RawConnection(file).Text("PRAGMA user_version"), std::to_string(layout));
    }
}

// An unset filter and one set to an empty text are different things: {} lists all four entries,
// while an empty port lists just d, the one without a port.
TEST_F(HistoryStoreTest, FiltersByTimePortStationLineSerialAndWorkOrder) {
    auto store = Store(Path("history.db"));
    const auto entry = [](const char* time, const char* port, const char* outcome,
                          const char* station, const char* line, const char* serial,
                          const char* workOrder) {
        HistoryEntry e = Entry(time, port, outcome);
        e.station = station;
        e.line = line;
        e.serial = serial;
        e.workOrder = workOrder;
        return e;
    };
    const HistoryEntry a =
        entry("2024-05-01T09:00:00Z", "1-4.2", "success", "s1", "L3", "ZT-1", "");
    const HistoryEntry b =
        entry("2024-05-01T10:00:00Z", "1-4.3", "not-verified", "s2", "L3", "ZT-2", "WO-7");
    const HistoryEntry c =
        entry("2024-05-02T10:00:00Z", "1-4.2", "stopped", "s1", "L4", "ZT-1", "WO-7");
    const HistoryEntry d = entry("2024-05-03T10:00:00Z", "", "success", "s2", "", "", "");
    std::string warning;
    // Recorded out of order, so that ids and times disagree. The expected lists below follow the
    // times.
    for (const HistoryEntry& e : {c, a, d, b})
        ASSERT_TRUE(store->Record(e, warning)) << warning;

    // In "since and port" the time is one second after a, which drops a; b has another port, and c
    // is left. Times compare as text, which works because they are all UTC in one fixed-width
    // form.
    const struct {
        const char* name;
        HistoryFilter filter;
        std::vector<HistoryEntry> expected;
    } cases[] = {
        {"all", {}, {a, b, c, d}},
        {"since", {.since = "2024-05-01T10:00:00Z"}, {b, c, d}},  // from that second on
        {"since, after the last", {.since = "2024-05-04T00:00:00Z"}, {}},
        {"port", {.port = "1-4.2"}, {a, c}},
        {"no port", {.port = ""}, {d}},  // the entries without a port
        {"since and port", {.since = "2024-05-01T09:00:01Z", .port = "1-4.2"}, {c}},
        {"part of a port", {.port = "1-4"}, {}},  // a port is matched whole
        {"station", {.station = "s2"}, {b, d}},
        {"line", {.line = "L3"}, {a, b}},
        {"serial", {.serial = "ZT-1"}, {a, c}},
        {"work order", {.workOrder = "WO-7"}, {b, c}},
        {"all of them",
         {.station = "s1", .line = "L4", .serial = "ZT-1", .workOrder = "WO-7"},
         {c}},
    };
    for (const auto& test : cases)
        EXPECT_EQ(ListAll(*store, test.filter), test.expected) << test.name;
}

// Every combination of the filters, each unset or one of two values (one of them a text
// that would change a query it were pasted into), lists what a plain filter over every
// record gives, in the same order.
TEST_F(HistoryStoreTest, EveryCombinationOfFiltersListsWhatAFilterOverEveryRecordGives) {
    // The same filters are answered twice, by the store and by a plain loop in the test, and then
    // a third time by the query that resumes a listing, run directly on the file.
    auto store = Store(Path("history.db"));
    std::vector<HistoryEntry> all;
    const char* const ports[] = {"1-4.2", "", "1-4.3"};
    const char* const stations[] = {"s1", "s2"};
    const char* const lines[] = {"L3", "", "' OR ''='"};
    const char* const serials[] = {"ZT-1", "ZT-2", ""};
    const char* const orders[] = {"WO-7", "", "WO-8", "x"};
    // Index 6, for example, gives 2024-05-02T10:00:02Z, port 1-4.2, station s1, line L3, serial
    // ZT-1 and work order WO-8. Index 7 has the same second, since a remainder of 3 is turned into
    // 2.
    for (int i = 0; i < 14; ++i) {
        // Two records of one second, so that the id orders them too.
        HistoryEntry e = Entry("2024-05-0" + std::to_string(1 + i / 4) + "T10:00:0" +
                                   std::to_string(i % 4 == 3 ? 2 : i % 4) + "Z",
                               ports[i % 3]);
        e.station = stations[i % 2];
        e.line = lines[(i / 2) % 3];
        e.serial = serials[(i * 5) % 3];
        e.workOrder = orders[(i * 3) % 4];
        all.push_back(e);
    }
    std::string warning;
    for (const HistoryEntry& e : all)
        ASSERT_TRUE(store->Record(e, warning)) << warning;
    // The store numbers the records as they come; the ids of a listing that goes on.
    std::map<std::string, int64_t> ids;
    // Has to come before the sort, because the id follows the order of recording: a new table
    // numbers its rows from 1, so the record at index 0 has id 1.
    for (size_t i = 0; i < all.size(); ++i)
        ids[all[i].uuid] = static_cast<int64_t>(i) + 1;
    RawConnection raw(Path("history.db"));
    const std::set<std::string> columns = raw.Columns();
    // A stable sort leaves records of the same second in the order they were recorded, which is
    // the order of their ids and so the order the store must list them in.
    std::stable_sort(all.begin(), all.end(),
                     [](const HistoryEntry& a, const HistoryEntry& b) { return a.time < b.time; });

    using Field = std::optional<std::string> HistoryFilter::*;
    using Member = const std::string HistoryEntry::*;
    // Pairs each filter with the entry field it looks at, as pointers to members, so that one loop
    // can set and check all of them. A new filter needs a row here to be covered. The first since
    // value is exactly the time of index 5, so a filter that left out its own second would be
    // noticed.
    const struct {
        Field field;
        Member member;
        const char* values[2];
    } filters[] = {
        {&HistoryFilter::since,
         &HistoryEntry::time,
         {"2024-05-02T10:00:01Z", "2024-05-04T00:00:00Z"}},
        {&HistoryFilter::port, &HistoryEntry::port, {"1-4.2", ""}},
        {&HistoryFilter::station, &HistoryEntry::station, {"s1", "s2"}},
        {&HistoryFilter::line, &HistoryEntry::line, {"' OR ''='", ""}},
        {&HistoryFilter::serial, &HistoryEntry::serial, {"ZT-1", ""}},
        {&HistoryFilter::workOrder, &HistoryEntry::workOrder, {"WO-7", "x"}},
    };
    // Three choices for each of six filters, unset or one of two values, make 729 combinations.
    int combinations = 1;
    for (size_t i = 0; i < std::size(filters); ++i)
        combinations *= 3;
    for (int combination = 0; combination < combinations; ++combination) {
        HistoryFilter filter;
        std::string name;
        // The combination is read as a number in base 3, one digit for each filter, lowest first.
        // 5 is 2 + 1 * 3: since gets its second value, port its first, and the others stay unset.
        // Just the record at index 12 passes that.
        int rest = combination;
        for (const auto& f : filters) {
            const int choice = rest % 3;
            rest /= 3;
            if (choice > 0) filter.*f.field = f.values[choice - 1];
            name += choice > 0 ? "[" + std::string(f.values[choice - 1]) + "]" : "[-]";
        }
        std::vector<HistoryEntry> expected;
        for (const HistoryEntry& e : all) {
            bool passes = true;
            for (const auto& f : filters) {
                const std::optional<std::string>& value = filter.*f.field;
                if (!value) continue;
                const std::string& field = e.*f.member;
                // since is a lower bound that includes its own second; the other fields must be
                // equal as a whole. An unset filter was skipped above, but one set to an empty
                // text is compared like any other.
                passes = passes &&
                         (f.field == &HistoryFilter::since ? field >= *value : field == *value);
            }
            if (passes) expected.push_back(e);
        }
        EXPECT_EQ(ListAll(*store, filter), expected) << name;

        // A listing that goes on after its first row, as one does when a writer changed
        // the file while it was read: the rows after that one, by their ids.
        if (expected.empty()) continue;
        // Starts at 1 because the listing resumes after the first row. With a single expected row
        // the list is empty, and the resumed query must then give nothing.
        std::vector<int64_t> expectedIds;
        for (size_t i = 1; i < expected.size(); ++i)
            expectedIds.push_back(ids.at(expected[i].uuid));
        // The last argument asks for the form that goes on after a given row. Its SQL carries
        // placeholders, and the values for the filters come separately in texts, so a text such as
        // ' OR ''=' is compared and not run as SQL.
        const history_db::EntryQuery query = history_db::SelectEntries(filter, columns, true);
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw.db, query.sql.c_str(), -1, &s, nullptr), SQLITE_OK)
            << sqlite3_errmsg(raw.db);
        // SQLite numbers parameters from 1. The order matters: first the filters' texts as the
        // query lists them, then the time and last the id of the row to go on after. The id is
        // needed as well as the time, since two records can share a second.
        int parameter = 1;
        for (const std::string& text : query.texts)
            sqlite3_bind_text(s, parameter++, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, parameter++, expected[0].time.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, parameter, ids.at(expected[0].uuid));
        std::vector<int64_t> resumed;
        // The first column of the query is the record's id, so order and content are both checked
        // by comparing ids.
        while (sqlite3_step(s) == SQLITE_ROW)
            resumed.push_back(sqlite3_column_int64(s, 0));
        sqlite3_finalize(s);
        EXPECT_EQ(resumed, expectedIds) << name << ", resumed";
    }
}

// A lookup by serial number or from a time searches its index instead of reading every
// record.
TEST_F(HistoryStoreTest, ALookupBySerialOrTimeSearchesItsIndex) {
    const std::string file = Path("history.db");
    std::string warning;
    // Recording once makes the database with its tables and indexes; the plan is then asked for on
    // a file the store itself laid out.
    ASSERT_TRUE(Store(file)->Record(Entry("2024-05-01T09:00:00Z", "1-4.2"), warning)) << warning;
    RawConnection raw(file);
    const std::set<std::string> columns = raw.Columns();
    // Each plan is a part of the text to look for. SQLite writes a lower bound as time>? even when
    // the bound itself is included. With both a serial and a port the serial's index must be
    // chosen.
    const struct {
        const char* name;
        HistoryFilter filter;
        bool resume;
        const char* plan;
    } cases[] = {
        {"serial",
         {.serial = "ZT-1"},
         false,
         "SEARCH records USING INDEX records_by_serial (serial=?)"},
        {"serial, resumed", {.serial = "ZT-1"}, true, "USING INDEX records_by_serial (serial=?)"},
        {"since",
         {.since = "2024-05-01T00:00:00Z"},
         false,
         "SEARCH records USING INDEX records_by_time (time>?)"},
        {"serial and port",
         {.port = "1-4.2", .serial = "ZT-1"},
         false,
         "USING INDEX records_by_serial (serial=?)"},
    };
    for (const auto& test : cases) {
        const history_db::EntryQuery query =
            history_db::SelectEntries(test.filter, columns, test.resume);
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw.db, ("EXPLAIN QUERY PLAN " + query.sql).c_str(), -1, &s,
                                     nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(raw.db);
        // In the resumed case the time and id stay unbound. That does not matter here, because
        // EXPLAIN QUERY PLAN describes the query and does not run it.
        int parameter = 1;
        for (const std::string& text : query.texts)
            sqlite3_bind_text(s, parameter++, text.c_str(), -1, SQLITE_TRANSIENT);
        std::string plan;
        // A plan can have several steps, one in each row; they are joined so that the search finds
        // the index in whichever step uses it.
        while (sqlite3_step(s) == SQLITE_ROW)
            plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 3))) + "; ";
        sqlite3_finalize(s);
        EXPECT_NE(plan.find(test.plan), std::string::npos) << test.name << ": " << plan;
    }
}

TEST_F(HistoryStoreTest, MissingOrEmptyDatabaseListsNothingAndAForeignFileIsAnError) {
    const std::string missing = Path("none/history.db");
    EXPECT_TRUE(ListAll(*Store(missing)).empty());
    EXPECT_FALSE(fs::exists(fs::path(missing).parent_path()));  // listing creates nothing

    // SQLite takes a file of no bytes as a database without tables, so the store must cope with a
    // missing records table and not just with a missing file.
    const std::string empty = TempFile("empty.db", "");
    EXPECT_TRUE(ListAll(*Store(empty)).empty());

    // Large enough to be read as a page, but without the header of an SQLite file. The listing
    // must fail with no value and not give an empty list, which would look like a history without
    // records.
    const std::string foreign = TempFile("notes.db", std::string(4096, 'x'));
    std::string error;
    EXPECT_FALSE(Store(foreign)->List({}, error).has_value());
    EXPECT_NE(error.find(foreign), std::string::npos) << error;
    EXPECT_NE(error.find("not a database"), std::string::npos) << error;
}

TEST_F(HistoryStoreTest, LockedDatabaseGivesAWarningAndRecordsAgainOnceFree) {
    const std::string file = Path("history.db");
    // Both stores wait 20 ms, so each refused write ends soon. The first record is made before the
    // lock, so that the file and its WAL mode are already there.
    auto store = Store(file, 20ms);
    std::string warning;
    ASSERT_TRUE(store->Record(Entry("2024-05-01T09:00:00Z", "1-1"), warning)) << warning;

    RawConnection other(file);
    // In WAL mode this holds the write lock and lets readers go on, which is why the listing below
    // works while both writers are turned away.
    ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    // Both a store that is open already and one that opens now give up after their wait.
    auto fresh = Store(file, 20ms);
    for (HistoryStore* s : {store.get(), fresh.get()}) {
        warning.clear();
        EXPECT_FALSE(s->Record(Entry("2024-05-01T09:01:00Z", "1-2"), warning));
        EXPECT_NE(warning.find(file), std::string::npos) << warning;
        EXPECT_NE(warning.find("locked"), std::string::npos) << warning;
    }
    // Readers are not held up by a writer.
    EXPECT_EQ(ListAll(*store).size(), 1u);

    ASSERT_EQ(other.Exec("COMMIT"), SQLITE_OK);
    EXPECT_TRUE(store->Record(Entry("2024-05-01T09:02:00Z", "1-3"), warning)) << warning;
    // The entries of 09:00 and 09:02. The two refused at 09:01 are gone: the store does not keep
    // them to write later.
    EXPECT_EQ(ListAll(*store).size(), 2u);
}

TEST_F(HistoryStoreTest, UnwritablePathGivesAWarning) {
    // A plain file stands where the database's folder would have to be, so neither the folder nor
    // the database can be made, whatever rights the user has.
    const std::string notAFolder = TempFile("plain-file", "x");
    auto store = Store(notAFolder + "/history.db");
    std::string warning;
    EXPECT_FALSE(store->Record(Entry("2024-05-01T09:00:00Z", "1-1"), warning));
    EXPECT_NE(warning.find(notAFolder), std::string::npos) << warning;
    // Tried again on the next entry, and again only a warning.
    warning.clear();
    // The same store object is used again, so a first failure must not make it silent: it has to
    // fail and warn once more.
    EXPECT_FALSE(store->Record(Entry("2024-05-01T09:00:00Z", "1-1"), warning));
    EXPECT_FALSE(warning.empty());
}

TEST_F(HistoryStoreTest, WritersAtOnceAllLand) {
    // Two tool instances (two stores on one file), each recording from two threads.
    const std::string file = Path("history.db");
    // The threads with an even number share the first store and those with an odd one the second.
    // This tests both the use of one store from two threads and the file lock between two
    // connections.
    auto first = Store(file);
    auto second = Store(file);
    constexpr int PER_THREAD = 50;
    constexpr int THREADS = 4;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        HistoryStore* store = t % 2 ? second.get() : first.get();
        // The store and the number are captured by value, as they change with each turn of the
        // loop. The counter is captured by reference and outlives the threads, which are joined
        // before it goes. The number is also the port, so that each thread's entries can be
        // counted apart.
        threads.emplace_back([store, t, &finished] {
            for (int i = 0; i < PER_THREAD; ++i) {
                std::string warning;
                EXPECT_TRUE(
                    store->Record(Entry("2024-05-01T09:00:00Z", std::to_string(t)), warning))
                    << warning;
            }
            // Reached even when a record failed, since EXPECT does not leave the function. The
            // count therefore tells of threads that got stuck, not of failed writes.
            ++finished;
        });
    }
    // A writer that waits for good (a lock never let go, a schema upgrade that never
    // ends) fails the test within its own limit, far below the suite's: the threads
    // cannot be stopped, so the test process ends here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls the counter because a join has no time limit and would wait for a stuck writer without
    // end.
    while (finished.load() < THREADS && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (finished.load() < THREADS) {
        ADD_FAILURE() << THREADS - finished.load() << " of " << THREADS
                      << " writers did not finish within 60 s";
        // _Exit skips the destructors, and destroying a thread that is still running would end the
        // process by std::terminate. It need not flush the streams either, so they are flushed
        // first, or the failure message could be lost.
        std::fflush(nullptr);
        std::_Exit(1);
    }
    for (std::thread& thread : threads)
        thread.join();
    // Each port must have its full 50 entries, 200 in all. Both stores' writes are read through
    // the first one.
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(ListAll(*first, {.port = std::to_string(t)}).size(), size_t{PER_THREAD});
    }
}

#ifndef _WIN32
TEST_F(HistoryStoreTest, DefaultFileFollowsTheDataFolder) {
    // XDG_DATA_HOME is taken only as an absolute path; a relative one is passed over for
    // .local/share under HOME. With neither of them usable the result is an empty text.
    const struct {
        const char* xdg;
        const char* home;
        std::string expected;
    } cases[] = {
        {"/data", "/home/tech", "/data/zelmor-tptool/history.db"},
        {nullptr, "/home/tech", "/home/tech/.local/share/zelmor-tptool/history.db"},
        {"relative/data", "/home/tech", "/home/tech/.local/share/zelmor-tptool/history.db"},
        {"", nullptr, ""},
    };
    for (const auto& c : cases) {
        ScopedEnvironment xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnvironment home("HOME", c.home);
        EXPECT_EQ(DefaultHistoryFile(), c.expected) << (c.xdg ? c.xdg : "-");
    }

    // The default database's folder is the user's alone; without a place, a warning.
    {
        ScopedEnvironment xdg("XDG_DATA_HOME", m_dir.c_str());
        std::string warning;
        ASSERT_TRUE(OpenHistoryStore()->Record(Entry("2024-05-01T09:00:00Z", "1"), warning))
            << warning;
        EXPECT_TRUE(fs::exists(m_dir / "zelmor-tptool/history.db"));
        // The mask leaves the nine permission bits and drops the others, such as a set-group bit
        // inherited from the parent folder. What is left must be 0700.
        EXPECT_EQ(fs::status(m_dir / "zelmor-tptool").permissions() & fs::perms::all,
                  fs::perms::owner_all);
    }
    ScopedEnvironment xdg("XDG_DATA_HOME", nullptr);
    ScopedEnvironment home("HOME", nullptr);
    std::string warning;
    // Opening still gives a store when there is no place for the file; the failure comes out at
    // Record, as a warning that names HOME.
    EXPECT_FALSE(OpenHistoryStore()->Record(Entry("2024-05-01T09:00:00Z", "1"), warning));
    EXPECT_NE(warning.find("HOME"), std::string::npos) << warning;
}
#endif

TEST(HistoryTime, ParsesDatesAndTimesIntoUtc) {
    // A time without an offset counts as UTC, and an offset is taken off: 01:30+02:00 on 1 May is
    // 23:30 on 30 April. 23:30-01:00 on 2262-04-11 reads as if in range, but is 00:30 UTC the next
    // day and so past the end. A date may stand alone, but an hour needs its minutes.
    const struct {
        const char* text;
        std::optional<std::string> expected;
        bool outOfRange = false;
    } cases[] = {
        {"2024-05-01", "2024-05-01T00:00:00Z"},
        {"2024-05-01T14:30", "2024-05-01T14:30:00Z"},
        {"2024-05-01 14:30:15", "2024-05-01T14:30:15Z"},
        {"2024-05-01T14:30:15Z", "2024-05-01T14:30:15Z"},
        {"2024-05-01T01:30+02:00", "2024-04-30T23:30:00Z"},
        {"2024-12-31T23:30-0100", "2025-01-01T00:30:00Z"},
        {"2024-02-29", "2024-02-29T00:00:00Z"},
        {"2023-02-29", std::nullopt},
        {"2024-13-01", std::nullopt},
        {"2024-5-1", std::nullopt},
        {"2024-05-01T24:00", std::nullopt},
        {"2024-05-01T14", std::nullopt},
        {"2024-05-01T14:30:15.5", std::nullopt},
        {"2024-05-01Z", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
        // The clock's range ends where 64 bits of nanoseconds do; past either end a
        // time is refused, not wrapped around.
        {"1677-09-21T00:12:44Z", "1677-09-21T00:12:44Z"},
        {"2262-04-11T23:47:16", "2262-04-11T23:47:16Z"},
        {"1677-09-21T00:12:43", std::nullopt, true},
        {"2262-04-11T23:47:17", std::nullopt, true},
        {"2262-04-11T23:30-01:00", std::nullopt, true},
        {"0001-01-01", std::nullopt, true},
        {"9999-12-31T23:59:59", std::nullopt, true},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of what is expected, so the check fails if the function leaves
        // the flag untouched, both for a time it accepts and for one it refuses.
        bool outOfRange = !c.outOfRange;
        EXPECT_EQ(ParseHistoryTime(c.text, &outOfRange), c.expected) << c.text;
        EXPECT_EQ(outOfRange, c.outOfRange) << c.text;
    }
    // The same two seconds that the table accepts as the first and the last, so the range told to
    // a user and the one enforced cannot drift apart.
    EXPECT_EQ(HistoryTimeRange(), std::make_pair(std::string("1677-09-21T00:12:44Z"),
                                                 std::string("2262-04-11T23:47:16Z")));

    // Parts of a second are cut off, not rounded: 56.999 s is written as 56.
    EXPECT_EQ(HistoryTime(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 12h + 34min +
                          56s + 999ms),
              "2024-05-01T12:34:56Z");
}

// Fixes the whole line, with the names and order of its fields. Empty values and values with
// spaces or quotes stand in quotes, and a line break becomes a backslash and an n, which keeps the
// record on one line. Numbers have set forms: 11551 is vendor 0x2D1F, and 35.25 seconds is 35.250.
TEST(HistoryLine, IsOneLineWithEveryFieldNamed) {
    HistoryEntry e = Entry("2024-05-01T12:00:00Z", "", "failed");
    e.hexPath = "/srv/fw \"new\".hex";
    e.failure = "no answer\nafter restart";
    e.simulated = true;
    EXPECT_EQ(HistoryLine(e),
              "History record: time=2024-05-01T12:00:00Z host=station-1 port=\"\" "
              "serial=ZT-4711 operation=upgrade kind=\"I2C Touch Device\" vendor=0x2D1F "
              "product=0x0003 before=1.0.0.4 after=\"\" file=\"/srv/fw \\\"new\\\".hex\" "
              "sha256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad "
              "outcome=failed verified_by=\"\" failure=\"no answer\\nafter restart\" "
              "seconds=35.250 simulated=true");
}

}  // namespace
}  // namespace zelmor::test
