-- The central record, version 5: the firmware in the field, kept as each record arrives
-- rather than computed from every record for each summary of the line view: each unit's
-- last successful upgrade by its serial number (the latest time, then the latest
-- arrival), and the units without one (each record a unit of its own) counted by kind
-- and version.
--
-- Applied by `zelmor-tptool-cli central init` after step 4, or by hand as the schema's
-- owner, in one transaction:
--   psql -v ON_ERROR_STOP=1 --single-transaction -d DATABASE -f 005-field-firmware.sql

CREATE TABLE zelmor.field_units (
    serial text PRIMARY KEY,
    device_kind text NOT NULL,
    firmware_after text NOT NULL,
    time timestamptz NOT NULL,
    arrival bigint NOT NULL
);
CREATE TABLE zelmor.field_unnamed (
    device_kind text NOT NULL,
    firmware_after text NOT NULL,
    units bigint NOT NULL,
    PRIMARY KEY (device_kind, firmware_after)
);

-- What the records so far say; nothing arrives meanwhile (the table is locked).
LOCK TABLE zelmor.records IN SHARE MODE;
INSERT INTO zelmor.field_units
    SELECT DISTINCT ON (serial) serial, device_kind, firmware_after, time, arrival
    FROM zelmor.records
    WHERE operation = 'upgrade' AND outcome = 'success' AND firmware_after <> '' AND serial <> ''
    ORDER BY serial, time DESC, arrival DESC;
INSERT INTO zelmor.field_unnamed
    SELECT device_kind, firmware_after, count(*) FROM zelmor.records
    WHERE operation = 'upgrade' AND outcome = 'success' AND firmware_after <> '' AND serial = ''
    GROUP BY device_kind, firmware_after;

-- Runs as the schema's owner: a station's login writes records only, never these tables.
CREATE FUNCTION zelmor.keep_field_firmware() RETURNS trigger LANGUAGE plpgsql
    SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF NEW.operation <> 'upgrade' OR NEW.outcome <> 'success' OR NEW.firmware_after = '' THEN
        RETURN NULL;
    END IF;
    IF NEW.serial = '' THEN
        INSERT INTO zelmor.field_unnamed AS f VALUES (NEW.device_kind, NEW.firmware_after, 1)
            ON CONFLICT (device_kind, firmware_after) DO UPDATE SET units = f.units + 1;
    ELSE
        INSERT INTO zelmor.field_units AS f
            VALUES (NEW.serial, NEW.device_kind, NEW.firmware_after, NEW.time, NEW.arrival)
            ON CONFLICT (serial) DO UPDATE SET device_kind = EXCLUDED.device_kind,
                firmware_after = EXCLUDED.firmware_after, time = EXCLUDED.time,
                arrival = EXCLUDED.arrival
            WHERE (EXCLUDED.time, EXCLUDED.arrival) > (f.time, f.arrival);
    END IF;
    RETURN NULL;
END
$$;
REVOKE ALL ON FUNCTION zelmor.keep_field_firmware() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION zelmor.keep_field_firmware() TO zelmor_station;
CREATE TRIGGER records_keep_field_firmware AFTER INSERT ON zelmor.records
    FOR EACH ROW EXECUTE FUNCTION zelmor.keep_field_firmware();

REVOKE ALL ON zelmor.field_units, zelmor.field_unnamed FROM PUBLIC;
GRANT SELECT ON zelmor.field_units, zelmor.field_unnamed TO zelmor_reader;

INSERT INTO zelmor.schema_steps (step) VALUES (5);
