/*
 * Turns stored upgrade and calibration records into a CSV, JSON or table listing. RunHistory
 * checks the options, builds the filter and picks where the records come from; ListRecords then
 * has that source hand its rows one at a time to a Listing. The Listing keeps the state between
 * rows: the text not yet written, the row count and the column widths. CSV and JSON take one pass
 * over the source, while a table takes two, so a source has to be callable twice.
 */
#include "cli/history.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ostream>
#include <string_view>
#include <vector>

#include "cli/central.h"
#include "cli/commands.h"
#include "record/history.h"
#include "record/record_json.h"

namespace zelmor::cli {

namespace {

// Four digits at least, so 0x46D gives "0x046D"; the longest result, "0xFFFF", fills seven of the
// eight bytes with its terminator.
std::string Hex16(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

// The CSV asks for three decimals and the table for one: 12.3456 becomes "12.346" and "12.3".
std::string Seconds(double seconds, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, seconds);
    return text;
}

// The names stand in the order of `fields` in WriteCsvRow; a column added, moved or removed here
// has to change there too, since nothing ties the two together at compile time.
const char* const CSV_HEADER =
    "time,host,port,operation,device_kind,vendor_id,product_id,firmware_before,firmware_after,"
    "hex_file,image_sha256,outcome,failure,seconds,serial,verified_by,simulated,uuid,station,"
    "line,operator,work_order,fixture,tool_version,manifest_sha256,manifest_key,approved_image,"
    "approved_version,override_login,override_reason\r\n";

// A field as RFC 4180 has it. A text that a spreadsheet would take for a formula (one
// that starts with =, +, - or @, or with a TAB or CR, which it skips before one) gets
// an apostrophe before it: the spreadsheet shows the text instead of running it.
void WriteCsvField(const std::string& text, std::string& out) {
    const bool formula =
        !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos;
    const std::string_view prefix = formula ? "'" : "";
    // Only a separator, a quote or a line break forces quotes. The apostrophe goes inside them, so
    // that it stays part of the field: =A1,B1 is written as "'=A1,B1".
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        out += prefix;
        out += text;
        return;
    }
    out += '"';
    out += prefix;
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// One record's line, appended to `out`.
void WriteCsvRow(const HistoryEntry& e, std::string& out) {
    // A null marks a column that is not a string in the entry. The loop below formats those by
    // position: 5 and 6 are the USB IDs, 13 the seconds, and the last branch takes the one left,
    // 16. Inserting a column before any of them shifts these numbers.
    const std::string* const fields[] = {
        &e.time,           &e.host,          &e.port,          &e.operation,
        &e.deviceKind,     nullptr,          nullptr,          &e.firmwareBefore,
        &e.firmwareAfter,  &e.hexPath,       &e.imageSha256,   &e.outcome,
        &e.failure,        nullptr,          &e.serial,        &e.verifiedBy,
        nullptr,           &e.uuid,          &e.station,       &e.line,
        &e.operatorName,   &e.workOrder,     &e.fixture,       &e.toolVersion,
        &e.manifestSha256, &e.manifestKey,   &e.approvedImage, &e.approvedVersion,
        &e.overrideLogin,  &e.overrideReason};
    for (size_t i = 0; i < std::size(fields); ++i) {
        if (i) out += ',';
        if (fields[i]) {
            WriteCsvField(*fields[i], out);
        } else if (i == 5) {
            out += Hex16(e.vendorId);
        } else if (i == 6) {
            out += Hex16(e.productId);
        } else if (i == 13) {
            out += Seconds(e.seconds, 3);
        } else {
            out += e.simulated ? "true" : "false";
        }
    }
    out += "\r\n";
}

// A table cell: one line, "-" for nothing.
std::string Cell(const std::string& text) {
    if (text.empty()) return "-";
    std::string cell = text;
    // Each control byte becomes one space, so a line break in a failure text cannot split the row.
    // Without the cast, UTF-8 bytes would be negative where char is signed, and would be blanked
    // as well.
    for (char& c : cell) {
        if (static_cast<unsigned char>(c) < ' ') c = ' ';
    }
    return cell;
}

// Characters on the screen, counting a UTF-8 sequence once.
size_t Width(const std::string& text) {
    size_t width = 0;
    for (unsigned char c : text) {
        // Bytes of the form 10xxxxxx continue a character and are skipped: "é" is two bytes and
        // counts as 1.
        if ((c & 0xC0) != 0x80) ++width;
    }
    return width;
}

constexpr size_t COLUMNS = 14;
using Row = std::array<std::string, COLUMNS>;
const Row TABLE_HEADER = {"Time",      "Station", "Port",     "Serial", "Operation",
                          "Device",    "VID:PID", "Before",   "After",  "Outcome",
                          "Simulated", "Seconds", "HEX file", "Failure"};
// The index of "Seconds" in TABLE_HEADER; it moves with that column.
constexpr size_t SECONDS_COLUMN = 11;

Row TableRow(const HistoryEntry& e) {
    return {Cell(e.time),
            Cell(e.station),
            Cell(e.port),
            Cell(e.serial),
            Cell(e.operation),
            Cell(e.deviceKind),
            Hex16(e.vendorId) + ":" + Hex16(e.productId),
            Cell(e.firmwareBefore),
            Cell(e.firmwareAfter),
            Cell(e.outcome),
            e.simulated ? "yes" : "no",
            Seconds(e.seconds, 1),
            Cell(e.hexPath),
            Cell(e.failure)};
}

// Each width must be at least that of its cell: the subtraction is unsigned and would wrap to a
// huge padding otherwise.
std::string TableLine(const Row& row, const std::array<size_t, COLUMNS>& widths) {
    std::string line;
    for (size_t i = 0; i < COLUMNS; ++i) {
        const std::string padding(widths[i] - Width(row[i]), ' ');
        if (i) line += "  ";
        if (i == SECONDS_COLUMN) {
            // Padded on the left, so that the decimal points line up.
            line += padding + row[i];
        } else {
            line += row[i];
            // The last column gets no padding, which keeps trailing spaces off the line.
            if (i + 1 < COLUMNS) line += padding;
        }
    }
    return line + '\n';
}

// What a listing writes, as the rows come: standard output gets it in pieces of a few
// tens of KiB, so that a listing takes the same memory however long it is.
class Listing {
public:
    // Both references are kept, so the options and the stream must outlive the listing.
    Listing(const HistoryOptions& options, std::ostream& out) : m_options(options), m_out(out) {}

    // The table's columns are as wide as their widest cell: it is listed twice, once to
    // measure and once to write, no more rows the second time than the first.
    bool Measuring() const { return !m_options.csv && !m_options.json && !m_measured; }
    void EndMeasuring() { m_measured = true; }

    // Adds one row in the chosen format, or only measures it during a table's first pass. Returns
    // false once the second pass reaches the measured number of rows, or when the stream has
    // failed.
    bool Take(const HistoryEntry& e) {
        if (m_options.csv) {
            if (m_rows == 0) m_buffer += CSV_HEADER;
            WriteCsvRow(e, m_buffer);
        } else if (m_options.json) {
            m_buffer += m_rows == 0 ? "[\n" : ",\n";
            // Written as it is read; a path that is not UTF-8 shows with replacement
            // characters rather than failing.
            m_buffer += "  ";
            AppendRecordJson(e, m_buffer, 2, 1);
        } else if (Measuring()) {
            // The titles are measured too: "Simulated" keeps its column 9 wide though the cells
            // hold only "yes" or "no".
            if (m_rows == 0) Measure(TABLE_HEADER);
            Measure(TableRow(e));
            ++m_measuredRows;
        } else {
            if (m_rows >= m_measuredRows) return false;
            if (m_rows == 0) m_buffer += TableLine(TABLE_HEADER, m_widths);
            m_buffer += TableLine(TableRow(e), m_widths);
        }
        ++m_rows;
        if (m_buffer.size() >= 64 * 1024) Flush();
        return static_cast<bool>(m_out);
    }

    // Ends the listing; `empty` is what the table says for no rows.
    void End(const std::string& empty) {
        // With no rows, CSV still gets its header and JSON an empty array, so a program reading
        // either finds a well-formed result.
        if (m_options.csv) {
            if (m_rows == 0) m_buffer += CSV_HEADER;
        } else if (m_options.json) {
            m_buffer += m_rows == 0 ? "[]\n" : "\n]\n";
        } else if (m_rows == 0) {
            m_buffer += empty + '\n';
        }
        Flush();
        m_out << std::flush;
    }

    // Resets the row count but keeps the widths and the measured count. Without it, after
    // measuring 3 rows, the second pass would start at 3, meet the limit at once and write
    // nothing.
    void StartAgain() { m_rows = 0; }

private:
    void Measure(const Row& row) {
        for (size_t i = 0; i < COLUMNS; ++i)
            m_widths[i] = std::max(m_widths[i], Width(row[i]));
    }
    void Flush() {
        m_out.write(m_buffer.data(), static_cast<std::streamsize>(m_buffer.size()));
        m_buffer.clear();
    }

    const HistoryOptions& m_options;
    std::ostream& m_out;
    std::string m_buffer;
    size_t m_rows = 0;
    bool m_measured = false;
    size_t m_measuredRows = 0;
    std::array<size_t, COLUMNS> m_widths{};
};

}  // namespace

int RunHistory(const HistoryOptions& options, std::ostream& out, std::ostream& err) {
    if (options.json && options.csv) {
        err << "zelmor-tptool-cli: --json and --csv cannot be used together\n";
        return EXIT_USAGE;
    }
    HistoryFilter filter;
    filter.port = options.port;
    filter.station = options.station;
    filter.line = options.line;
    filter.serial = options.serial;
    filter.workOrder = options.workOrder;
    if (!options.since.empty()) {
        bool outOfRange = false;
        // No value comes back for either kind of bad time; `outOfRange` tells a time outside the
        // supported range from text that is not a time, and each gets its own message.
        filter.since = ParseHistoryTime(options.since, &outOfRange);
        if (!filter.since && outOfRange) {
            const auto [first, last] = HistoryTimeRange();
            err << "zelmor-tptool-cli: --since takes a time from " << first << " to " << last
                << ", not \"" << options.since << "\"\n";
            return EXIT_USAGE;
        }
        if (!filter.since) {
            err << "zelmor-tptool-cli: --since takes a date (2024-05-01) or a date and time "
                   "(2024-05-01T14:30, in UTC unless an offset such as +02:00 follows), not \""
                << options.since << "\"\n";
            return EXIT_USAGE;
        }
    }

    if (!options.central.empty()) return RunCentralHistory(options, filter, out, err);
    HistoryStoreOptions storeOptions;
    storeOptions.file = options.historyFile;
    const std::unique_ptr<HistoryStore> store = OpenHistoryStore(storeOptions);
    // Captures the store by reference, which holds because ListRecords finishes with the source
    // before the store goes away.
    const RowSource source = [&](const HistoryFilter& f, const HistoryRow& row,
                                 std::string& error) { return store->ForEach(f, row, error); };
    const int code =
        ListRecords(options, filter, source, "No records in " + store->File(), out, err);
    if (code == EXIT_FAILED && store->File().empty())
        err << "Give the database with --history FILE.\n";
    return code;
}

int ListRecords(const HistoryOptions& options, const HistoryFilter& filter, const RowSource& source,
                const std::string& empty, std::ostream& out, std::ostream& err) {
    Listing listing(options, out);
    const HistoryRow take = [&](const HistoryEntry& e) { return listing.Take(e); };
    std::string error;
    bool read = true;
    if (listing.Measuring()) {
        read = source(filter, take, error);
        listing.EndMeasuring();
        listing.StartAgain();
    }
    // A failed measuring pass skips the second one, so its error text is the one reported and no
    // table is begun.
    read = read && source(filter, take, error);
    if (!read) {
        out << std::flush;
        err << "zelmor-tptool-cli: " << error << '\n';
        return EXIT_FAILED;
    }
    listing.End(empty);
    return EXIT_OK;
}

}  // namespace zelmor::cli
