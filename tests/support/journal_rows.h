// A station's history with many records, made at once in SQL: for delivering a long
// journal without flashing each unit.
#pragma once

#include <sqlite3.h>

#include <string>

#include "record/history.h"

namespace zelmor::test {

// Makes the history `file` with count + 1 records of `station`: a first one by the store
// (so that the file has this tool's layout), then `count` upgrades one second apart from
// 2024-05-01, each with a UUID and a serial number (ZT-1, ZT-2, ...) of its own. False
// with the reason in `error`.
inline bool AddJournalRows(const std::string& file, int count, const std::string& station,
                           std::string& error) {
    HistoryStoreOptions options;
    options.file = file;
    HistoryEntry first;
    first.time = "2024-04-30T00:00:00Z";
    first.station = station;
    first.operation = "upgrade";
    first.outcome = "success";
    first.serial = "ZT-0";
    if (!OpenHistoryStore(options)->Record(first, error)) return false;
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(count) +
        ") INSERT INTO records (time, host, port, operation, device_kind, vendor_id, product_id,"
        " firmware_before, firmware_after, hex_path, image_sha256, outcome, failure, seconds,"
        " serial, verified_by, simulated, uuid, station, line, operator, work_order,"
        " tool_version) SELECT strftime('%Y-%m-%dT%H:%M:%SZ', '2024-05-01', '+' || i || ' "
        "seconds'),"
        " 'station-host', '1-3', 'upgrade', 'USB Touch Device', 11551, 1, '1.0.0.4', '1.0.0.5',"
        " '/srv/fw.hex', 'ab12', 'success', '', 35.25, 'ZT-' || i, 'serial', 1,"
        " lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' ||"
        " substr(hex(randomblob(2)), 2) || '-a' || substr(hex(randomblob(2)), 2) || '-' ||"
        " hex(randomblob(6))), '" +
        station + "', 'L' || (i % 3), 'op', 'WO-' || (i % 7), '1.0.0.4' FROM n";
    char* message = nullptr;
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
    if (!ok) error = message ? message : "?";
    sqlite3_free(message);
    sqlite3_close(db);
    return ok;
}

}  // namespace zelmor::test
