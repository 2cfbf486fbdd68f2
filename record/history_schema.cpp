#include "record/history_schema.h"

namespace zelmor::history_db {

namespace {

// A random UUID (version 4, RFC 4122) for each row, in SQL.
#define ZELMOR_SQL_UUID                                                                 \
    "lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' ||"                  \
    " substr(hex(randomblob(2)), 2) || '-' || substr('89ab', 1 + (random() & 3), 1) ||" \
    " substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6)))"

// The layout of each version; a database is brought up from its user_version. Later
// versions add steps here and never change the earlier ones.
const char* const STEPS[] = {
    "CREATE TABLE IF NOT EXISTS records ("
    " id INTEGER PRIMARY KEY,"
    " time TEXT NOT NULL,"
    " host TEXT NOT NULL,"
    " port TEXT NOT NULL,"
    " operation TEXT NOT NULL,"
    " device_kind TEXT NOT NULL,"
    " vendor_id INTEGER NOT NULL,"
    " product_id INTEGER NOT NULL,"
    " firmware_before TEXT NOT NULL,"
    " firmware_after TEXT NOT NULL,"
    " hex_path TEXT NOT NULL,"
    " image_sha256 TEXT NOT NULL,"
    " outcome TEXT NOT NULL,"
    " failure TEXT NOT NULL,"
    " seconds REAL NOT NULL);"
    "CREATE INDEX IF NOT EXISTS records_by_time ON records (time);",
    // The unit's serial number, and what the check after an upgrade told it by.
    ("ALTER TABLE records ADD COLUMN serial TEXT NOT NULL DEFAULT '';"
     "ALTER TABLE records ADD COLUMN verified_by TEXT NOT NULL DEFAULT '';"),
    // Whether the record was made on the simulated bench; every earlier one was not.
    "ALTER TABLE records ADD COLUMN simulated INTEGER NOT NULL DEFAULT 0;",
    // Each record's identity (a UUID, given to every earlier one here), the tool that
    // made it, who made it where and for what (an earlier one was made at its host), the
    // fixture, and the release policy that let its image through. The history becomes
    // the journal of the places it is delivered to: a record delivered to a sink has a
    // row in deliveries.
    ("ALTER TABLE records ADD COLUMN uuid TEXT NOT NULL DEFAULT '';"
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
     "UPDATE records SET uuid = " ZELMOR_SQL_UUID ", station = host;"
     "CREATE UNIQUE INDEX records_by_uuid ON records (uuid);"
     "CREATE INDEX records_by_serial ON records (serial);"
     "CREATE TABLE deliveries ("
     " sink TEXT NOT NULL,"
     " record_id INTEGER NOT NULL REFERENCES records (id),"
     " time TEXT NOT NULL,"
     " PRIMARY KEY (sink, record_id)) WITHOUT ROWID;"),
    // The records a sink refused, each with the reason it gave: set aside, so that it
    // holds back no other record, until it is tried again.
    ("CREATE TABLE refusals ("
     " sink TEXT NOT NULL,"
     " record_id INTEGER NOT NULL REFERENCES records (id),"
     " time TEXT NOT NULL,"
     " reason TEXT NOT NULL,"
     " PRIMARY KEY (sink, record_id)) WITHOUT ROWID;"),
    // Each port's records in order, so that the ports' last records are found without
    // reading the whole history.
    "CREATE INDEX records_by_port ON records (station, port, id);",
    // The firmware in the field, kept as each record is written rather than computed
    // from the whole history: each unit's last successful upgrade by its serial number,
    // and the units without one (each record a unit of its own) counted by kind and
    // version.
    ("CREATE TABLE field_units ("
     " serial TEXT PRIMARY KEY,"
     " device_kind TEXT NOT NULL,"
     " firmware_after TEXT NOT NULL,"
     " time TEXT NOT NULL,"
     " record_id INTEGER NOT NULL) WITHOUT ROWID;"
     "CREATE TABLE field_unnamed ("
     " device_kind TEXT NOT NULL,"
     " firmware_after TEXT NOT NULL,"
     " units INTEGER NOT NULL,"
     " PRIMARY KEY (device_kind, firmware_after)) WITHOUT ROWID;"
     "INSERT INTO field_units SELECT serial, device_kind, firmware_after, time, id FROM records r"
     " WHERE operation = 'upgrade' AND outcome = 'success' AND firmware_after != '' AND"
     " serial != '' AND NOT EXISTS (SELECT 1 FROM records q WHERE q.serial = r.serial AND"
     " q.operation = 'upgrade' AND q.outcome = 'success' AND q.firmware_after != '' AND"
     " (q.time > r.time OR (q.time = r.time AND q.id > r.id)));"
     "INSERT INTO field_unnamed SELECT device_kind, firmware_after, count(*) FROM records"
     " WHERE operation = 'upgrade' AND outcome = 'success' AND firmware_after != '' AND"
     " serial = '' GROUP BY device_kind, firmware_after;"
     "CREATE TRIGGER records_field_units AFTER INSERT ON records WHEN NEW.operation ="
     " 'upgrade' AND NEW.outcome = 'success' AND NEW.firmware_after != '' AND NEW.serial != ''"
     " BEGIN INSERT INTO field_units VALUES (NEW.serial, NEW.device_kind, NEW.firmware_after,"
     " NEW.time, NEW.id) ON CONFLICT (serial) DO UPDATE SET device_kind ="
     " excluded.device_kind, firmware_after = excluded.firmware_after, time = excluded.time,"
     " record_id = excluded.record_id WHERE excluded.time > field_units.time OR"
     " (excluded.time = field_units.time AND excluded.record_id > field_units.record_id);"
     " END;"
     "CREATE TRIGGER records_field_unnamed AFTER INSERT ON records WHEN NEW.operation ="
     " 'upgrade' AND NEW.outcome = 'success' AND NEW.firmware_after != '' AND NEW.serial = ''"
     " BEGIN INSERT INTO field_unnamed VALUES (NEW.device_kind, NEW.firmware_after, 1)"
     " ON CONFLICT (device_kind, firmware_after) DO UPDATE SET units = units + 1; END;"),
};

}  // namespace

std::span<const char* const> SchemaSteps() {
    return STEPS;
}

}  // namespace zelmor::history_db
