-- The central record of every unit, version 1: one row per unit and operation, as each
-- station's journal delivers it, append-only.
--
-- Applied by `zelmor-tptool-cli central init`, or by hand as a database owner who may
-- create roles, in one transaction:
--   psql -v ON_ERROR_STOP=1 --single-transaction -d DATABASE -f 001-records.sql
-- A step applied twice fails on its row in zelmor.schema_steps and changes nothing.

CREATE SCHEMA zelmor;

CREATE TABLE zelmor.schema_steps (
    step integer PRIMARY KEY,
    applied timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE zelmor.records (
    uuid uuid PRIMARY KEY,            -- the record's identity, from the station
    time timestamptz NOT NULL,        -- when the operation ended
    station text NOT NULL,            -- the station's name: its login's (see below)
    line text NOT NULL,
    operator text NOT NULL,
    work_order text NOT NULL,
    host text NOT NULL,
    port text NOT NULL,               -- the USB port the unit sat in
    serial text NOT NULL,             -- the unit's serial number; empty when not known
    fixture text NOT NULL,            -- the bridge's serial number of a unit behind one
    operation text NOT NULL,          -- upgrade or calibrate
    device_kind text NOT NULL,
    vendor_id integer NOT NULL,
    product_id integer NOT NULL,
    firmware_before text NOT NULL,
    firmware_after text NOT NULL,
    hex_path text NOT NULL,
    image_sha256 text NOT NULL,
    outcome text NOT NULL,            -- success, failed, stopped, not-verified, ...
    failure text NOT NULL,
    verified_by text NOT NULL,
    seconds double precision NOT NULL,
    simulated boolean NOT NULL,       -- made on the simulated bench, not on a unit
    tool_version text NOT NULL,
    -- The release policy that let the image through, and an override of it.
    manifest_sha256 text NOT NULL,
    manifest_key text NOT NULL,
    approved_image text NOT NULL,
    approved_version text NOT NULL,
    override_login text NOT NULL,
    override_reason text NOT NULL,
    received timestamptz NOT NULL DEFAULT now()  -- when it reached this database
);
CREATE INDEX records_by_time ON zelmor.records (time);
CREATE INDEX records_by_serial ON zelmor.records (serial);
CREATE INDEX records_by_station ON zelmor.records (station, time);
CREATE INDEX records_by_work_order ON zelmor.records (work_order);

-- Two roles, cluster-wide, made once: the stations', whose members may only add records
-- (and read the key, which INSERT ... ON CONFLICT needs), and the readers', whose members
-- may only read them. A station's login is a member of zelmor_station named as the
-- station is: CREATE ROLE "station-1" LOGIN IN ROLE zelmor_station;
DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'zelmor_station') THEN
        CREATE ROLE zelmor_station NOLOGIN;
    END IF;
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'zelmor_reader') THEN
        CREATE ROLE zelmor_reader NOLOGIN;
    END IF;
END
$$;

REVOKE ALL ON SCHEMA zelmor FROM PUBLIC;
REVOKE ALL ON ALL TABLES IN SCHEMA zelmor FROM PUBLIC;
GRANT USAGE ON SCHEMA zelmor TO zelmor_station, zelmor_reader;
GRANT INSERT ON zelmor.records TO zelmor_station;
GRANT SELECT (uuid) ON zelmor.records TO zelmor_station;
GRANT SELECT ON zelmor.records, zelmor.schema_steps TO zelmor_reader;

-- A station records only under its own name: one station cannot forge another's records.
-- No policy allows an update or a delete, and neither is granted: the record is
-- append-only.
ALTER TABLE zelmor.records ENABLE ROW LEVEL SECURITY;
CREATE POLICY station_adds_its_own ON zelmor.records FOR INSERT TO zelmor_station
    WITH CHECK (station = session_user);
CREATE POLICY station_sees_its_own ON zelmor.records FOR SELECT TO zelmor_station
    USING (station = session_user);
CREATE POLICY reader_sees_all ON zelmor.records FOR SELECT TO zelmor_reader
    USING (true);

INSERT INTO zelmor.schema_steps (step) VALUES (1);
