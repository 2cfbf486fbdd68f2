-- The central record, version 4: each port's records in the order they arrived, so that
-- the line view finds every port's last record from the index alone, without reading
-- the whole record.
--
-- Applied by `zelmor-tptool-cli central init` after step 3, or by hand as the schema's
-- owner, in one transaction:
--   psql -v ON_ERROR_STOP=1 --single-transaction -d DATABASE -f 004-ports-index.sql

CREATE INDEX records_by_port ON zelmor.records (station, port, arrival);

INSERT INTO zelmor.schema_steps (step) VALUES (4);
