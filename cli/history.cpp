#include "cli/history.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "cli/commands.h"
#include "frontend/history.h"

namespace zelmor::cli {

namespace {

std::string Hex16(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

std::string Seconds(double seconds, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, seconds);
    return text;
}

// Whole milliseconds of a duration, rounded half up. Durations are never negative;
// integer rounding keeps libm out of the program (it would be loaded for this alone).
long long Milliseconds(double seconds) {
    return static_cast<long long>(seconds * 1000 + 0.5);
}

// A field as RFC 4180 writes it: quoted when it holds a separator, a quote or a line
// break, with each quote doubled.
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

void WriteCsv(const std::vector<HistoryEntry>& entries, std::ostream& out) {
    out << "time,host,port,operation,device_kind,vendor_id,product_id,firmware_before,"
           "firmware_after,hex_file,image_sha256,outcome,failure,seconds,serial,verified_by,"
           "simulated\r\n";
    for (const HistoryEntry& e : entries) {
        const std::array<std::string, 17> fields = {e.time,
                                                    e.host,
                                                    e.port,
                                                    e.operation,
                                                    e.deviceKind,
                                                    Hex16(e.vendorId),
                                                    Hex16(e.productId),
                                                    e.firmwareBefore,
                                                    e.firmwareAfter,
                                                    e.hexPath,
                                                    e.imageSha256,
                                                    e.outcome,
                                                    e.failure,
                                                    Seconds(e.seconds, 3),
                                                    e.serial,
                                                    e.verifiedBy,
                                                    e.simulated ? "true" : "false"};
        for (size_t i = 0; i < fields.size(); ++i)
            out << (i ? "," : "") << CsvField(fields[i]);
        out << "\r\n";
    }
}

void WriteJson(const std::vector<HistoryEntry>& entries, std::ostream& out) {
    nlohmann::json list = nlohmann::json::array();
    for (const HistoryEntry& e : entries) {
        list.push_back({{"time", e.time},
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
                        {"seconds", static_cast<double>(Milliseconds(e.seconds)) / 1000.0},
                        {"simulated", e.simulated}});
    }
    // A path that is not UTF-8 shows with replacement characters rather than failing.
    out << list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

// A table cell: one line, "-" for nothing.
std::string Cell(const std::string& text) {
    if (text.empty()) return "-";
    std::string cell = text;
    for (char& c : cell) {
        if (static_cast<unsigned char>(c) < ' ') c = ' ';
    }
    return cell;
}

// Characters on the screen, counting a UTF-8 sequence once.
size_t Width(const std::string& text) {
    size_t width = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++width;
    }
    return width;
}

void WriteTable(const std::vector<HistoryEntry>& entries, std::ostream& out) {
    constexpr size_t COLUMNS = 13;
    using Row = std::array<std::string, COLUMNS>;
    std::vector<Row> rows = {{"Time", "Host", "Port", "Operation", "Device", "VID:PID", "Before",
                              "After", "Outcome", "Simulated", "Seconds", "HEX file", "Failure"}};
    for (const HistoryEntry& e : entries) {
        rows.push_back({Cell(e.time), Cell(e.host), Cell(e.port), Cell(e.operation),
                        Cell(e.deviceKind), Hex16(e.vendorId) + ":" + Hex16(e.productId),
                        Cell(e.firmwareBefore), Cell(e.firmwareAfter), Cell(e.outcome),
                        e.simulated ? "yes" : "no", Seconds(e.seconds, 1), Cell(e.hexPath),
                        Cell(e.failure)});
    }
    std::array<size_t, COLUMNS> widths{};
    for (const Row& row : rows) {
        for (size_t i = 0; i < COLUMNS; ++i)
            widths[i] = std::max(widths[i], Width(row[i]));
    }
    constexpr size_t SECONDS_COLUMN = 10;
    for (const Row& row : rows) {
        std::string line;
        for (size_t i = 0; i < COLUMNS; ++i) {
            const std::string padding(widths[i] - Width(row[i]), ' ');
            if (i) line += "  ";
            if (i == SECONDS_COLUMN) {
                line += padding + row[i];
            } else {
                line += row[i];
                if (i + 1 < COLUMNS) line += padding;
            }
        }
        out << line << '\n';
    }
}

}  // namespace

int RunHistory(const HistoryOptions& options, std::ostream& out, std::ostream& err) {
    if (options.json && options.csv) {
        err << "zelmor-tptool-cli: --json and --csv cannot be used together\n";
        return EXIT_USAGE;
    }
    HistoryFilter filter;
    filter.port = options.port;
    if (!options.since.empty()) {
        bool outOfRange = false;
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

    HistoryStoreOptions storeOptions;
    storeOptions.file = options.historyFile;
    const std::unique_ptr<HistoryStore> store = OpenHistoryStore(storeOptions);
    std::string error;
    const std::optional<std::vector<HistoryEntry>> entries = store->List(filter, error);
    if (!entries) {
        err << "zelmor-tptool-cli: " << error << '\n';
        if (store->File().empty()) err << "Give the database with --history FILE.\n";
        return EXIT_FAILED;
    }
    if (options.csv) {
        WriteCsv(*entries, out);
    } else if (options.json) {
        WriteJson(*entries, out);
    } else if (entries->empty()) {
        out << "No records in " << store->File() << '\n';
    } else {
        WriteTable(*entries, out);
    }
    out << std::flush;
    return EXIT_OK;
}

}  // namespace zelmor::cli
