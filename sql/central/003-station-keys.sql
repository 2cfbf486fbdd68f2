-- The central record, version 3: what a station's login may write, and whose a record is.
--
-- A station's login writes a record's own columns only: the server alone sets a
-- record's place of arrival (arrival), which the line view follows, and when it arrived
-- (received), so that no station can move either.
--
-- A record is its station's and its UUID's: a UUID that another station's login put in
-- first, under its own name, keeps no station's record out. A record stays there once
-- per station however often its station delivers it. A station may ask which of its
-- records' UUIDs stand under another station's name too (uuids_of_other_stations),
-- and so warn of them, without reading any other station's record.
--
-- Applied by `zelmor-tptool-cli central init` after step 2, or by hand as the schema's
-- owner, in one transaction:
--   psql -v ON_ERROR_STOP=1 --single-transaction -d DATABASE -f 003-station-keys.sql

ALTER TABLE zelmor.records DROP CONSTRAINT records_pkey;
ALTER TABLE zelmor.records ADD CONSTRAINT records_pkey PRIMARY KEY (station, uuid);
CREATE INDEX records_by_uuid ON zelmor.records (uuid);

-- Revoking the table's INSERT revokes it on every column; then only a record's own.
REVOKE INSERT ON zelmor.records FROM zelmor_station;
GRANT INSERT (uuid, time, station, line, operator, work_order, host, port, serial, fixture,
              operation, device_kind, vendor_id, product_id, firmware_before, firmware_after,
              hex_path, image_sha256, outcome, failure, verified_by, seconds, simulated,
              tool_version, manifest_sha256, manifest_key, approved_image, approved_version,
              override_login, override_reason)
    ON zelmor.records TO zelmor_station;

-- Of the UUIDs given, those that stand under the name of a station other than the
-- caller's login. It runs as the schema's owner, so that it sees past the row-level
-- security, and gives nothing of those records but the UUIDs the caller already knows.
CREATE FUNCTION zelmor.uuids_of_other_stations(uuids uuid[]) RETURNS SETOF uuid
    LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    SELECT DISTINCT r.uuid FROM zelmor.records r
    WHERE r.uuid = ANY (uuids) AND r.station <> session_user
$$;
REVOKE ALL ON FUNCTION zelmor.uuids_of_other_stations(uuid[]) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION zelmor.uuids_of_other_stations(uuid[]) TO zelmor_station;

INSERT INTO zelmor.schema_steps (step) VALUES (3);
