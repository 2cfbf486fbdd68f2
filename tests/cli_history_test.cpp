// The command-line tool's history command, run as a user runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "record/history.h"
#include "record/record_json.h"
#include "support/hex_files.h"
#include "support/history_entries.h"
#include "support/run_cli.h"
#include "support/scoped_environment.h"

namespace zelmor::test {
namespace {

namespace fs = std::filesystem;

// Fixes the HEX path, so a test names just the time, the port and the outcome; the other values
// come from UpgradeEntry. The expectations below show them: serial ZT-4711, ids 0x2D1F and 0x0003,
// 35.25 seconds, and for "failed" no firmware version after the run but a failure text.
HistoryEntry Entry(const std::string& time, const std::string& port, const std::string& outcome) {
    return UpgradeEntry(time, port, outcome, "/srv/fw.hex");
}

// A database holding the entries, in a folder of its own.
std::string Database(const std::string& name, const std::vector<HistoryEntry>& entries) {
    // The anchor file serves just to learn the folder that TempFile writes in; the database's own
    // folder is made beside it. ReadingWritesNothing lists that folder and expects nothing but
    // history.db there, so no other file may be put in it.
    const fs::path folder = fs::path(TempFile("anchor", "")).parent_path() / name;
    fs::remove_all(folder);  // left by an earlier repetition
    HistoryStoreOptions options;
    options.file = (folder / "history.db").string();
    // The store is a local, so it is closed when the function returns and before a test starts the
    // tool on the file. ReadingWritesNothing depends on this: it expects the writer's log to be
    // gone by then.
    auto store = OpenHistoryStore(options);
    for (const HistoryEntry& e : entries) {
        std::string warning;
        // EXPECT rather than ASSERT, because an ASSERT returns without a value and does not
        // compile in a function that returns a string.
        EXPECT_TRUE(store->Record(e, warning)) << warning;
    }
    return options.file;
}

// RFC 4180: fields in quotes may hold separators, quotes (doubled) and line breaks.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
    // Rows are collected in three layers: characters go into field, a separator moves field into
    // row, and a line break moves row into rows. Text after the last line break thus never reaches
    // rows, which is why the end state is checked below.
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c != '"') {
                field += c;
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                // A doubled quote inside quotes stands for one, and the index steps over the
                // second so that it does not close the field. The text "fw, ""new"".hex" with its
                // outer quotes reads as fw, "new".hex, the comma kept because quoted is still
                // true.
                field += '"';
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '"' && field.empty()) {
            // A quote opens a quoted field just at the field's start. Once field holds a
            // character, a quote outside quotes falls through to the last branch and is kept as
            // text.
            quoted = true;
        } else if (c == ',') {
            row.push_back(std::move(field));
            // A moved-from string is valid but its content is unspecified, so it is cleared before
            // the next field is built in it.
            field.clear();
        } else if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            // Steps from the CR onto its LF, so that the pair ends one record instead of two. A CR
            // without an LF after it does not get here and stays in the field, as a value such as
            // "\r=1+1" needs.
            if (c == '\r') ++i;
            row.push_back(std::move(field));
            field.clear();
            rows.push_back(std::move(row));
            row.clear();
        } else {
            field += c;
        }
    }
    // These two checks catch a cut-off output: an open quote would have swallowed the rest of the
    // text, and a last record without a line break would be missing from the rows returned.
    EXPECT_FALSE(quoted) << "unterminated quote";
    EXPECT_TRUE(row.empty() && field.empty()) << "no line break after the last record";
    return rows;
}

TEST(CliHistory, CsvRoundTripsEveryField) {
    // This entry fills the fields that the plain one leaves empty and puts separators, quotes and
    // a line break into several of them. The operator's name holds a two-byte UTF-8 character,
    // which must come out as the same two bytes.
    HistoryEntry odd = Entry("2024-05-01T10:00:00Z", "1-4.3", "failed");
    odd.hexPath = "/srv/line 3/fw, \"new\".hex";
    odd.failure = "no answer,\nafter \"restart\"";
    odd.simulated = true;
    odd.line = "L3";
    odd.operatorName = "J\xC3\xBCrgen";
    odd.workOrder = "WO 7, \"rush\"";
    odd.fixture = "BR-1";
    odd.toolVersion = "1.0.0.4";
    odd.manifestSha256 = std::string(64, 'e');
    odd.manifestKey = "key-1";
    odd.approvedImage = "fw.hex";
    odd.approvedVersion = "1.0.0.5";
    odd.overrideLogin = "qa";
    odd.overrideReason = "test, \"rush\"";
    const HistoryEntry plain = Entry("2024-05-01T09:00:00Z", "1-4.2", "success");
    // The plain entry is both the earlier one and the one recorded first, so it is expected in
    // rows[1] and the odd one in rows[2].
    const std::string file = Database("csv", {plain, odd});

    CliResult r = RunCli({"history", "--csv", "--history", file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
#ifndef _WIN32
    // ParseCsv accepts a lone LF as well, so the line ending has to be looked for in the raw
    // output. override_reason is the last column, hence the name that the header's line break
    // follows.
    EXPECT_NE(r.out.find("override_reason\r\n"), std::string::npos);  // CR LF, as RFC 4180 has it
#endif
    const auto rows = ParseCsv(r.out);
    // One header and two records. This must be an ASSERT, since the comparisons below index the
    // rows up to 2.
    ASSERT_EQ(rows.size(), 3u);
    // The header is compared as a whole, so a column added, renamed or moved fails here. Scripts
    // that read columns by position depend on the order.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time",
                                                 "host",
                                                 "port",
                                                 "operation",
                                                 "device_kind",
                                                 "vendor_id",
                                                 "product_id",
                                                 "firmware_before",
                                                 "firmware_after",
                                                 "hex_file",
                                                 "image_sha256",
                                                 "outcome",
                                                 "failure",
                                                 "seconds",
                                                 "serial",
                                                 "verified_by",
                                                 "simulated",
                                                 "uuid",
                                                 "station",
                                                 "line",
                                                 "operator",
                                                 "work_order",
                                                 "fixture",
                                                 "tool_version",
                                                 "manifest_sha256",
                                                 "manifest_key",
                                                 "approved_image",
                                                 "approved_version",
                                                 "override_login",
                                                 "override_reason"}));
    // Written out as literals to pin the formats: ids as 0x and four hex digits, 35.25 seconds as
    // 35.250, the flag as a word, unset fields as empty text. The digest may be taken from the odd
    // entry because both entries get theirs from the same builder.
    EXPECT_EQ(rows[1], (std::vector<std::string>{"2024-05-01T09:00:00Z",
                                                 "station-1",
                                                 "1-4.2",
                                                 "upgrade",
                                                 "I2C Touch Device",
                                                 "0x2D1F",
                                                 "0x0003",
                                                 "1.0.0.4",
                                                 "1.0.0.5",
                                                 "/srv/fw.hex",
                                                 odd.imageSha256,
                                                 "success",
                                                 "",
                                                 "35.250",
                                                 "ZT-4711",
                                                 "serial",
                                                 "false",
                                                 plain.uuid,
                                                 "station-1",
                                                 "",
                                                 "",
                                                 "",
                                                 "",
                                                 "",
                                                 "",
                                                 "",
                                                 "",
                                                 "",
                                                 "",
                                                 ""}));
    // Compared with the entry's own members, so a quote, comma or line break lost or doubled on
    // the way through the database, the CSV and the parser shows up as a difference.
    EXPECT_EQ(rows[2], (std::vector<std::string>{odd.time,
                                                 odd.host,
                                                 odd.port,
                                                 odd.operation,
                                                 odd.deviceKind,
                                                 "0x2D1F",
                                                 "0x0003",
                                                 odd.firmwareBefore,
                                                 odd.firmwareAfter,
                                                 odd.hexPath,
                                                 odd.imageSha256,
                                                 odd.outcome,
                                                 odd.failure,
                                                 "35.250",
                                                 odd.serial,
                                                 odd.verifiedBy,
                                                 "true",
                                                 odd.uuid,
                                                 odd.station,
                                                 odd.line,
                                                 odd.operatorName,
                                                 odd.workOrder,
                                                 odd.fixture,
                                                 odd.toolVersion,
                                                 odd.manifestSha256,
                                                 odd.manifestKey,
                                                 odd.approvedImage,
                                                 odd.approvedVersion,
                                                 odd.overrideLogin,
                                                 odd.overrideReason}));
}

// A text field that a spreadsheet would take for a formula (=, +, -, @, or a TAB or
// CR before one) is written with an apostrophe before it, and the file is still CSV;
// the JSON keeps every value as it is.
TEST(CliHistory, CsvDefusesFormulasAndJsonKeepsThem) {
    // One table drives the whole test: the member pointer fills the entry, column finds the value
    // in the CSV header and key finds it in the JSON. A new free-text field is covered by adding
    // one row.
    const struct {
        const char* column;
        const char* key;
        std::string HistoryEntry::*field;
    } fields[] = {{"station", "station", &HistoryEntry::station},
                  {"line", "line", &HistoryEntry::line},
                  {"operator", "operator", &HistoryEntry::operatorName},
                  {"work_order", "workOrder", &HistoryEntry::workOrder},
                  {"serial", "serial", &HistoryEntry::serial},
                  {"hex_file", "hexFile", &HistoryEntry::hexPath},
                  {"failure", "failure", &HistoryEntry::failure},
                  {"approved_image", "approvedImage", &HistoryEntry::approvedImage},
                  {"override_reason", "overrideReason", &HistoryEntry::overrideReason}};
    const std::string values[] = {"=HYPERLINK(\"http://x\",\"a\")",
                                  "+cmd|' /C calc'!A0",
                                  "-2+3",
                                  "@SUM(A1:A9)",
                                  "\t=1+1",
                                  "\r=1+1"};
    std::vector<HistoryEntry> entries;
    for (size_t i = 0; i < std::size(values); ++i) {
        // Builds the hours 10 to 15 from the index, so the times rise in the order of values and
        // CSV row i + 1 belongs to values[i]. The pattern gives valid hours for at most ten
        // values.
        HistoryEntry e = Entry("2024-05-01T1" + std::to_string(i) + ":00:00Z", "1-4.2", "failed");
        for (const auto& f : fields)
            e.*f.field = values[i];
        entries.push_back(e);
    }
    const std::string file = Database("formulas", entries);

    const CliResult csv = RunCli({"history", "--csv", "--history", file});
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
    const auto rows = ParseCsv(csv.out);
    ASSERT_EQ(rows.size(), std::size(values) + 1);
    for (const auto& f : fields) {
        // The distance from the header's start is the column index. For a name that is not there
        // it equals the header's size, which the next check refuses before it is used as an index.
        const auto column = std::find(rows[0].begin(), rows[0].end(), f.column) - rows[0].begin();
        ASSERT_LT(static_cast<size_t>(column), rows[0].size()) << f.column;
        // Row 0 is the header, so the records start at i + 1. The apostrophe is expected after
        // parsing, as part of the value, and not as CSV quoting.
        for (size_t i = 0; i < std::size(values); ++i)
            EXPECT_EQ(rows[i + 1][column], "'" + values[i]) << f.column;
    }

    const CliResult json = RunCli({"history", "--json", "--history", file});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const auto records = nlohmann::json::parse(json.out);
    ASSERT_EQ(records.size(), std::size(values));
    // Nine fields in six records put 54 strings in, which must collapse to the six values. One
    // altered string would add a seventh member, and the order of the records does not matter.
    std::set<std::string> kept;
    for (const auto& record : records) {
        for (const auto& f : fields)
            kept.insert(record.at(f.key).get<std::string>());
    }
    EXPECT_EQ(kept, std::set<std::string>(std::begin(values), std::end(values)));
}

// The record's object as the listing has named its fields, built by the library.
nlohmann::json LibraryObject(const HistoryEntry& e) {
    // The library keeps an object's keys sorted, so the order written here has no effect on its
    // dump. Seconds are rounded to whole milliseconds by adding a half and cutting: 0.0005 gives
    // 0.5 + 0.5 = 1, so 0.001, while 0.0004 gives 0.9, so 0.
    return {{"time", e.time},
            {"host", e.host},
            {"port", e.port},
            {"serial", e.serial},
            {"operation", e.operation},
            {"deviceKind", e.deviceKind},
            {"vendorId", e.vendorId},
            {"productId", e.productId},
            {"firmwareBefore", e.firmwareBefore},
            {"firmwareAfter", e.firmwareAfter},
            {"hexFile", e.hexPath},
            {"imageSha256", e.imageSha256},
            {"outcome", e.outcome},
            {"verifiedBy", e.verifiedBy},
            {"failure", e.failure},
            {"seconds", static_cast<double>(static_cast<long long>(e.seconds * 1000 + 0.5)) / 1000},
            {"simulated", e.simulated},
            {"uuid", e.uuid},
            {"station", e.station},
            {"line", e.line},
            {"operator", e.operatorName},
            {"workOrder", e.workOrder},
            {"fixture", e.fixture},
            {"toolVersion", e.toolVersion},
            {"manifestSha256", e.manifestSha256},
            {"manifestKey", e.manifestKey},
            {"approvedImage", e.approvedImage},
            {"approvedVersion", e.approvedVersion},
            {"overrideLogin", e.overrideLogin},
            {"overrideReason", e.overrideReason}};
}

// A history edited by hand may hold any number a REAL can in a duration: one past what a
// duration can be reads as the longest one, never as a negative one or as garbage, and
// a NaN as none.
TEST(RecordJson, ADurationPastAnyRealOneIsHeldToItsBounds) {
    // The expected values are literals and do not come from LibraryObject, whose cast to long long
    // is undefined for infinity, NaN and 1e300. The bound still fits that cast: 9e15 seconds are
    // 9e18 milliseconds, below the type's limit of about 9.22e18.
    const struct {
        double seconds;
        double shown;
    } rows[] = {{std::numeric_limits<double>::infinity(), 9e15},
                {1e300, 9e15},
                {-std::numeric_limits<double>::infinity(), -9e15},
                {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const auto& row : rows) {
        HistoryEntry e = Entry("2024-05-01T09:00:00Z", "1-4.2", "success");
        e.seconds = row.seconds;
        // The NaN row can be compared because 0 is expected; a NaN would be unequal even to
        // itself. The object and the directly written text are both checked, since either could
        // hold the bounds without the other.
        EXPECT_EQ(RecordJson(e)["seconds"].get<double>(), row.shown) << row.seconds;
        std::string text;
        AppendRecordJson(e, text, -1);
        EXPECT_EQ(nlohmann::json::parse(text)["seconds"].get<double>(), row.shown) << row.seconds;
    }
}
// A record's JSON written directly is, byte for byte, the text the library dumps of its
// object, hostile texts and every kind of duration included; a text that is not UTF-8
// shows with replacement characters as the library's replace handler writes them.
TEST(RecordJson, WrittenDirectlyIsTheLibrarysTextOfTheObject) {
    const char* const texts[] = {
        "",
        "plain ASCII ~ 0x7F:\x7f",
        "a \"quoted\" name",
        "C:\\firmware\\fw.hex",
        "line\nfeed\r\ttab\x01\x1f",
        "M\xc3\xbcller \xe6\xb8\xac\xe8\xa9\xa6 \xf0\x9f\x98\x80",
        "bad \xff byte",
        "cut \xc3",
        "\xc3\x28 wrong follower",
        "surrogate \xed\xa0\x80",
        "overlong \xc0\xaf",
        "</script><!--",
    };
    // 0.0004 and 0.0005 lie on either side of the rounding to a millisecond, and the large values
    // test how long numbers are spelled. They must stay small enough that a thousandfold fits in
    // long long, because LibraryObject casts them.
    const double seconds[] = {0,     0.0004,    0.0005, 0.001,      0.1,  1,    35.25,
                              9.999, 12345.678, 1e9,    1e12 + 0.5, 1e13, 1e14, -1};
    const auto check = [](const HistoryEntry& e, const std::string& what) {
        const nlohmann::json object = LibraryObject(e);
        // The library's default handler throws on text that is not UTF-8, so the replacing one has
        // to be passed to the dumps that the results are compared with.
        const auto replace = nlohmann::json::error_handler_t::replace;
        // An indent of -1 is the library's compact form on one line; 2 and 4 are the forms with
        // line breaks.
        for (const int indent : {-1, 2, 4}) {
            std::string text;
            AppendRecordJson(e, text, indent);
            EXPECT_EQ(text, object.dump(indent, ' ', false, replace)) << what << ", " << indent;
            // The right side is dumped and parsed too, instead of using object itself: for a text
            // that is not UTF-8, object still holds the raw bytes while the written text already
            // has replacement characters.
            EXPECT_EQ(nlohmann::json::parse(text),
                      nlohmann::json::parse(object.dump(-1, ' ', false, replace)))
                << what;
        }
        // Writes the record as an element of an array: the caller supplies the bracket, the line
        // break and the first two spaces, and the depth of 1 must make the record's inner lines
        // and closing brace line up. AppendRecordJson has to add to what the string holds, not
        // replace it.
        std::string nested = "[\n  ";
        AppendRecordJson(e, nested, 2, 1);
        nested += "\n]";
        EXPECT_EQ(nested, nlohmann::json::array({object}).dump(2, ' ', false, replace)) << what;
        // Here the raw values are compared, so RecordJson must keep bytes that are not UTF-8 as
        // they are; replacement belongs to writing the text.
        EXPECT_EQ(RecordJson(e), object) << what;
    };
    HistoryEntry e = Entry("2024-05-01T09:00:00Z", "1-4.2", "success");
    e.simulated = true;
    // The two ends of a sixteen-bit id, which must appear as the numbers 65535 and 0.
    e.vendorId = 0xFFFF;
    e.productId = 0;
    for (const char* text : texts) {
        HistoryEntry hostile = e;
        hostile.failure = text;
        hostile.hexPath = text;
        hostile.operatorName = text;
        hostile.overrideReason = text;
        check(hostile, text);
    }
    HistoryEntry nul = e;
    // The length is given because a string built from the bare literal would stop at the NUL and
    // hold just "nul"; 3 + 1 + 6 characters make 10.
    nul.failure = std::string("nul\0inside", 10);
    check(nul, "a NUL");
    for (const double value : seconds) {
        HistoryEntry timed = e;
        timed.seconds = value;
        check(timed, std::to_string(value) + " s");
    }
    // Durations of every whole millisecond up to a minute and a few beyond.
    for (long long ms = 0; ms <= 60000; ms += 13) {
        // The loop steps by 13, so it takes 0, 13, 26 and so on to 59995, which is 4616 durations.
        // As 13 has no factor in common with 1000, the last three digits keep changing from one to
        // the next.
        HistoryEntry timed = e;
        timed.seconds = static_cast<double>(ms) / 1000;
        check(timed, std::to_string(ms) + " ms");
    }
}

TEST(CliHistory, TableAndJsonShowTheRecords) {
    // An empty port together with a failed outcome gives the table its empty cells: port and
    // firmware after the run here, and the failure in the successful record.
    HistoryEntry simulated = Entry("2024-05-01T10:00:00Z", "", "failed");
    simulated.simulated = true;
    const std::string file =
        Database("table", {Entry("2024-05-01T09:00:00Z", "1-4.2", "success"), simulated});
    CliResult table = RunCli({"history", "--history", file});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    // The whole text is compared, so column widths and alignment are part of the contract. Empty
    // cells show as "-". The duration has one decimal: 35.25 is exact in binary, and the tie goes
    // to the even digit, giving 35.2.
    EXPECT_EQ(table.out,
              "Time                  Station    Port   Serial   Operation  Device            "
              "VID:PID      "
              "  Before   After    Outcome  Simulated  Seconds  HEX file     Failure\n"
              "2024-05-01T09:00:00Z  station-1  1-4.2  ZT-4711  upgrade    I2C Touch Device  "
              "0x2D1F:0x0003  1.0.0.4  1.0.0.5  success  no            35.2  /srv/fw.hex  -\n"
              "2024-05-01T10:00:00Z  station-1  -      ZT-4711  upgrade    I2C Touch Device  "
              "0x2D1F:0x0003  1.0.0.4  -        failed   yes           35.2  /srv/fw.hex  Upgrade "
              "firmware failed\n");

    CliResult json = RunCli({"history", "--json", "--history", file});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const auto records = nlohmann::json::parse(json.out);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["port"], "1-4.2");
    // The JSON gives ids as numbers, here 11551, where the CSV and the table write 0x2D1F as text.
    // Seconds likewise keep their full 35.25.
    EXPECT_EQ(records[0]["vendorId"], 0x2D1F);
    EXPECT_EQ(records[0]["firmwareAfter"], "1.0.0.5");
    EXPECT_EQ(records[0]["imageSha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(records[0]["seconds"], 35.25);
    EXPECT_EQ(records[0]["simulated"], false);
    EXPECT_EQ(records[1]["outcome"], "failed");
    EXPECT_EQ(records[1]["simulated"], true);
    EXPECT_EQ(records[1]["failure"], "Upgrade firmware failed");
    EXPECT_EQ(records[1]["uuid"], simulated.uuid);
    EXPECT_EQ(records[1]["station"], "station-1");
    // An unset field is present as an empty string; the dash belongs to the table alone.
    EXPECT_EQ(records[1]["operator"], "");
}

TEST(CliHistory, SinceAndPortSelectTheRecords) {
    const std::string file =
        Database("filters", {Entry("2024-05-01T09:00:00Z", "1-4.2", "success"),
                             Entry("2024-05-01T23:30:00Z", "1-4.3", "success"),
                             Entry("2024-05-02T08:00:00Z", "1-4.2", "failed")});
    // Runs the tool with the given filters and returns the times in the order it printed them, so
    // the comparisons below check the order as well as the selection. The common arguments go in
    // front, with --json before the command's name.
    auto times = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--json", "history", "--history", file});
        CliResult r = RunCli(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> result;
        for (const auto& record : nlohmann::json::parse(r.out))
            result.push_back(record["time"]);
        return result;
    };
    using Times = std::vector<std::string>;
    // A date without a time counts from the start of that day, so the record of 23:30 on the
    // evening before is left out.
    EXPECT_EQ(times({"--since", "2024-05-02"}), Times{"2024-05-02T08:00:00Z"});
    // An offset is applied before comparing: 01:00+02:00 on May 2 is 23:00 UTC on May 1, so the
    // record of 23:30 is in and the one of 09:00 is not.
    EXPECT_EQ(times({"--since", "2024-05-02T01:00+02:00"}),
              (Times{"2024-05-01T23:30:00Z", "2024-05-02T08:00:00Z"}));
    EXPECT_EQ(times({"--port", "1-4.2"}), (Times{"2024-05-01T09:00:00Z", "2024-05-02T08:00:00Z"}));
    // Both filters must hold at once: the port leaves 09:00 and the next day's 08:00, and the time
    // then drops 09:00. A space is accepted in place of the T.
    EXPECT_EQ(times({"--port", "1-4.2", "--since", "2024-05-01 10:00"}),
              Times{"2024-05-02T08:00:00Z"});
}

TEST(CliHistory, MissingDatabaseListsNothingAndAForeignFileIsAnError) {
    // TempFile creates the folder's anchor file, but none.db itself is never made, so the tool
    // meets a path that does not exist.
    const std::string missing =
        (fs::path(TempFile("anchor", "")).parent_path() / "none.db").string();
    CliResult json = RunCli({"--json", "history", "--history", missing});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    // A missing history is an empty one and not an error, and with --json it must still be a
    // document that a script can parse.
    EXPECT_EQ(json.out, "[]\n");
    CliResult plain = RunCli({"history", "--history", missing});
    EXPECT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(plain.out, "No records in " + missing + "\n");
    // Checked after both runs: listing must not create the database it did not find.
    EXPECT_FALSE(fs::exists(missing));

    // A file that exists but is not a database must not pass for an empty history: it gives exit
    // code 1, a message naming the file and nothing on standard output.
    const std::string foreign = TempFile("notes.txt", std::string(2048, 'x'));
    CliResult r = RunCli({"history", "--history", foreign});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("cannot read the history " + foreign), std::string::npos) << r.err;
}

TEST(CliHistory, UsageErrors) {
    // A history without entries that can be opened, so that what the tool refuses is the
    // arguments.
    const std::string file = Database("usage", {});
    // February 30 has the right form but is no date, even in a leap year. The stated range is that
    // of a signed 64-bit count of nanoseconds from 1970, in whole seconds; 2300-01-01 12:00+02:00
    // is 10:00 UTC and past its upper end.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"history", "--since", "last week"}, "not \"last week\""},
        {{"history", "--since", "2024-02-30"}, "not \"2024-02-30\""},
        {{"history", "--since", "1600-01-01"},
         "--since takes a time from 1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z, not "
         "\"1600-01-01\""},
        {{"history", "--since", "2300-01-01 12:00+02:00"}, "to 2262-04-11T23:47:16Z, not"},
        {{"--json", "history", "--csv"}, "--json and --csv cannot be used together"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--history", file});
        CliResult r = RunCli(args);
        // Exit code 2 marks a wrong call, apart from the 1 that a history which cannot be read
        // gives.
        EXPECT_EQ(r.exitCode, 2) << c.message;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

#ifndef _WIN32
// Returns a set because a directory is listed in no particular order. Subfolders are named but not
// entered.
std::set<std::string> FileNames(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Reading the history writes nothing: it works where nothing can be written, and the
// folder is left as it was. A file size limit stands in for a full disk: a write of
// more than a few KiB fails, as the -shm file's first would.
TEST(CliHistory, ReadingWritesNothing) {
    const std::string file =
        Database("reader", {Entry("2024-05-01T09:00:00Z", "1-4.2", "success")});
    const fs::path folder = fs::path(file).parent_path();
    // The starting state matters: a log left by the writer would make the comparison after the
    // reads meaningless, so the test stops here if there is one.
    ASSERT_EQ(FileNames(folder), std::set<std::string>{"history.db"})
        << "the writer's log was copied into the database and removed";
    // The list of names alone would miss a write into the database file itself; its modification
    // time shows one.
    const auto written = fs::last_write_time(file);
    // The third argument is a filter and no format, so that run goes through the table output.
    for (const char* format : {"--csv", "--json", "--port=1-4.2"}) {
        CliResult r = RunCli({"history", "--history", file, format}, {}, {.fileSize = 4096});
        EXPECT_EQ(r.exitCode, 0) << format << ": " << r.err;
        EXPECT_NE(r.out.find("2024-05-01T09:00:00Z"), std::string::npos) << r.out;
    }
    EXPECT_EQ(FileNames(folder), std::set<std::string>{"history.db"});
    EXPECT_EQ(fs::last_write_time(file), written);
}

TEST(CliHistory, ReadsInAFolderThatCannotBeWritten) {
    // Permission bits do not hold root back, so as root the test would pass without showing
    // anything.
    if (geteuid() == 0) {
        GTEST_SKIP() << "root may write in any folder; ReadingWritesNothing shows that the "
                        "reader needs no writing";
    }
    const std::string file =
        Database("read-only", {Entry("2024-05-01T09:00:00Z", "1-4.2", "success")});
    const fs::path folder = fs::path(file).parent_path();
    // The write permission is taken from the folder and not from the file, because what a reader
    // might want to create are files beside the database.
    fs::permissions(folder,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    CliResult r = RunCli({"--json", "history", "--history", file});
    // Restored before the first ASSERT, which returns at once on failure. A folder left without
    // write permission could not be emptied by remove_all in the next repetition.
    fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out).size(), 1u);
}

TEST(CliHistory, ReadsTheDefaultDatabase) {
    const fs::path data = fs::path(TempFile("anchor", "")).parent_path() / "data";
    // Both the store opened here without options and the tool find the default database through
    // this variable, so it has to stay set until RunCli has returned.
    const ScopedEnvironment xdg("XDG_DATA_HOME", data.c_str());
    std::string warning;
    ASSERT_TRUE(
        OpenHistoryStore()->Record(Entry("2024-05-01T09:00:00Z", "1-9", "success"), warning))
        << warning;
    CliResult r = RunCli({"--json", "history"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The data folder is not emptied first, so a repetition adds another record. The first one has
    // this port in either case, which a check of the count would not allow for.
    EXPECT_EQ(nlohmann::json::parse(r.out).at(0)["port"], "1-9");
}

// What the procedures record: each run of the tool in a home and data folder of its own,
// so that the default database is known and fresh.
class CliRecords : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // The folder is named after the suite and the test, so tests of this fixture do not see
        // one another's databases, and it is emptied first because a repetition gets the same
        // name.
        m_dir = fs::path(TempFile("anchor", "")).parent_path() /
                (std::string(test->test_suite_name()) + "." + test->name());
        fs::remove_all(m_dir);
        // Just the home folder is created. The data folder is left out, so a default database that
        // exists after a run was made by that run.
        fs::create_directories(m_dir / "home");
        m_home.emplace("HOME", (m_dir / "home").c_str());
        m_data.emplace("XDG_DATA_HOME", (m_dir / "data").c_str());
    }

    // Must stay equal to the path the tool derives from XDG_DATA_HOME. The tests check that this
    // file is absent, and with a wrong path they would pass whatever the tool writes.
    fs::path DefaultDatabase() const { return m_dir / "data/zelmor-tptool/history.db"; }
    // Hides the free function of the same name inside the fixture's tests: it gives a path in the
    // test's folder and creates nothing, leaving that to the tool.
    std::string Database(const std::string& name) const { return (m_dir / name).string(); }

    // Reads the records back through the tool itself. A database that was never made gives an
    // empty array and exit code 0, so a caller has to check that there are rows.
    static nlohmann::json Rows(const std::string& database) {
        CliResult r = RunCli({"--json", "--history", database, "history"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return nlohmann::json::parse(r.out);
    }

    fs::path m_dir;
    // Optional because the paths are known no sooner than in SetUp. The variables stay set until
    // the fixture is destroyed, after the test's body, and are then undone in reverse order.
    std::optional<ScopedEnvironment> m_home;
    std::optional<ScopedEnvironment> m_data;
};

const std::string& Firmware() {
    // Written once, at the first call, and shared by the tests. The image has 0x1234 = 4660 bytes,
    // a multiple of 4 but not of 8, so it ends inside a block for any block size that is a
    // multiple of 8.
    static const std::string path = TempFile("records.hex", HexText(0, Pattern(0x1234)));
    return path;
}

// A run on the simulated bench is a demonstration or a test: it reaches no history
// unless one is named, and there each of its records says where it was made.
TEST_F(CliRecords, SimulatedRunsRecordOnlyIntoANamedDatabaseAndSayTheyWereSimulated) {
    // The runs cover one device and several at once, upgrading and calibrating, and the station,
    // so that a path of its own in any of these commands would be noticed.
    const struct {
        const char* name;
        std::vector<std::string> args;
    } runs[] = {
        {"upgrade 2", {"upgrade", "2", Firmware()}},
        {"calibrate 3", {"calibrate", "3"}},
        {"upgrade --all", {"upgrade", "--all", Firmware()}},
        {"calibrate --all", {"calibrate", "--all"}},
        {"station", {"station", Firmware(), "--calibrate", "--stop-after", "1"}},
    };
    for (const auto& run : runs) {
        std::vector<std::string> args = {"--simulate", "--virtual-time", "-y"};
        args.insert(args.end(), run.args.begin(), run.args.end());
        CliResult r = RunCli(args);
        EXPECT_EQ(r.exitCode, 0) << run.name << ": " << r.err;
        EXPECT_FALSE(fs::exists(DefaultDatabase())) << run.name;
        EXPECT_EQ(r.err.find("History record:"), std::string::npos) << run.name << ": " << r.err;

        const std::string named = Database(std::string(run.name) + ".db");
        // A database for each run, so the rows read back below come from this run alone. The same
        // arguments are used again, with the history as the one difference.
        args.insert(args.begin(), {"--history", named});
        r = RunCli(args);
        EXPECT_EQ(r.exitCode, 0) << run.name << ": " << r.err;
        const nlohmann::json rows = Rows(named);
        // Without this check the loop below would pass on an empty list.
        EXPECT_FALSE(rows.empty()) << run.name;
        for (const auto& row : rows)
            EXPECT_EQ(row["simulated"], true) << run.name << ": " << row.dump();
        // Checked again because naming a database must replace the default one, not add to it.
        EXPECT_FALSE(fs::exists(DefaultDatabase())) << run.name;
    }
}
// The digest a record gives is the one hex-check prints for the file, however the
// upgrade sent it: the range of this file ends inside a block of either scheme.
TEST_F(CliRecords, TheDigestIsTheOneHexCheckPrints) {
    CliResult check = RunCli({"--json", "hex-check", Firmware()});
    ASSERT_EQ(check.exitCode, 0) << check.err;
    // Taken from the tool's own output rather than computed here, so the test holds two of its
    // commands to the same answer.
    const std::string digest = nlohmann::json::parse(check.out)["sha256"];
    const struct {
        const char* name;
        std::vector<std::string> args;
    } runs[] = {
        {"through the bridge", {"upgrade", "2", Firmware()}},
        {"through the USB bootloader", {"upgrade", "3", Firmware()}},
        {"both at once", {"upgrade", "--all", Firmware()}},
        {"station", {"station", Firmware(), "--stop-after", "2"}},
    };
    for (const auto& run : runs) {
        // The name of the run goes into the file name, which keeps a wrong digest traceable to the
        // way the image was sent.
        const std::string db = Database(std::string(run.name) + ".db");
        std::vector<std::string> args = {"--simulate", "--virtual-time", "-y", "--history", db};
        args.insert(args.end(), run.args.begin(), run.args.end());
        CliResult r = RunCli(args);
        EXPECT_EQ(r.exitCode, 0) << run.name << ": " << r.err;
        const nlohmann::json rows = Rows(db);
        EXPECT_FALSE(rows.empty()) << run.name;
        for (const auto& row : rows)
            EXPECT_EQ(row["imageSha256"], digest) << run.name;
    }
}

// A failed procedure on one device is recorded with its failure, as a success is.
TEST_F(CliRecords, AFailedRunOnOneDeviceIsRecorded) {
    // The search numbers the USB controller 1, the bridge 2 and the controller behind the bridge
    // 3, hence the device numbers used below. One setting keeps the bootloader from appearing, the
    // other makes the calibration fail.
    const std::string bench = TempFile("records-failing.json", R"({"devices": [
        {"kind": "usb-touch", "index": 0, "port": "1-5", "bootloaderNeverComes": true},
        {"kind": "bridge", "index": 2, "port": "1-6", "controller": {"channelFFBytes": 40}}]})");
    const std::string db = Database("failed.db");
    // Both calls write to the same database, so the order of the calls is the order of the rows
    // checked below.
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--simulate=" + bench, "--virtual-time", "-y", "--history", db});
        return RunCli(args).exitCode;
    };
    EXPECT_EQ(run({"upgrade", "1", Firmware()}), 1);
    EXPECT_EQ(run({"calibrate", "3"}), 1);
    const nlohmann::json rows = Rows(db);
    ASSERT_EQ(rows.size(), 2u) << rows.dump(2);
    EXPECT_EQ(rows[0]["operation"], "upgrade");
    EXPECT_EQ(rows[0]["port"], "1-5");
    EXPECT_EQ(rows[0]["outcome"], "failed");
    // The record must hold the same text that the upgrade shows for this failure, and no firmware
    // version after the run.
    EXPECT_EQ(rows[0]["failure"], "No Bootloader device");
    EXPECT_EQ(rows[0]["firmwareAfter"], "");
    EXPECT_EQ(rows[1]["operation"], "calibrate");
    EXPECT_EQ(rows[1]["port"], "1-6");
    EXPECT_EQ(rows[1]["outcome"], "failed");
    // Just the presence of a reason is checked, so the wording of a calibration failure may change
    // without touching this test.
    EXPECT_NE(rows[1]["failure"], "");
}
#endif

}  // namespace
}  // namespace zelmor::test
