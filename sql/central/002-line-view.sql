-- The central record, version 2: what the line view needs of it. Every record gets its
-- place in the order the database received it (arrival), and each insert notifies the
-- channel zelmor_records, on which a line view listens (LISTEN zelmor_records) to show
-- a unit within a second of its record's commit.
--
-- Applied by `zelmor-tptool-cli central init` after step 1, or by hand as the schema's
-- owner, in one transaction:
--   psql -v ON_ERROR_STOP=1 --single-transaction -d DATABASE -f 002-line-view.sql

ALTER TABLE zelmor.records ADD COLUMN arrival bigint GENERATED ALWAYS AS IDENTITY;
CREATE UNIQUE INDEX records_by_arrival ON zelmor.records (arrival);

-- A notification is sent when the inserting transaction commits, once per channel and
-- payload however many rows it added.
CREATE FUNCTION zelmor.notify_line_view() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('zelmor_records', '');
    RETURN NULL;
END
$$;
REVOKE ALL ON FUNCTION zelmor.notify_line_view() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION zelmor.notify_line_view() TO zelmor_station;
CREATE TRIGGER records_notify_line_view AFTER INSERT ON zelmor.records
    FOR EACH STATEMENT EXECUTE FUNCTION zelmor.notify_line_view();

INSERT INTO zelmor.schema_steps (step) VALUES (2);
