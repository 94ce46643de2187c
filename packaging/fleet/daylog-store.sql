-- The central store of every site's daylogd log: one row per log line, carried by daylog-ship.
-- Run once, as the database's owner, in the database the sites write to (README: "Many sites,
-- one central store"):   psql -d daylog -f daylog-store.sql
--
-- Exactly once: a site's shipper writes its rows and moves its position (which file, up to
-- which byte) in one transaction, and reads the position back from here at every start and
-- reconnect; the unique key on the line's place in its file is the second guard.

BEGIN;

-- One row per line. site: the site's name (its role's name); file_id: the identity of the log
-- file the line was in (daylog-ship: a hash of the file's first stamped line, which rename and
-- compression keep); off: the line's first byte in that file; ts: the line's own time stamp
-- (written in UTC+9 by daylogd; a line without one, such as the daily script's output, takes
-- the stamp of the stamped line before it in its file, or the file's first); level: the report's
-- level where the line is a report; line: the line's bytes exactly as in the file, without its
-- line end (bytea: daylogd passes bytes from 0x80 on as they came, and they need not be UTF-8).
CREATE TABLE daylog_lines (
    site    text        NOT NULL,
    file_id bigint      NOT NULL,
    off     bigint      NOT NULL CHECK (off >= 0),
    ts      timestamptz NOT NULL,
    level   smallint    CHECK (level BETWEEN 0 AND 255),
    line    bytea       NOT NULL,
    -- PostgreSQL wants the partition key in every unique key of a partitioned table. ts is a
    -- function of (site, file_id, off) (the line at that place and the lines before it in the
    -- same file decide it), so the same line always gets the same ts and this key still refuses
    -- any line written twice.
    UNIQUE (site, file_id, off, ts)
) PARTITION BY RANGE (ts);

-- Lines of a day that has no partition yet land here, so a write never fails for want of one;
-- daylog_add_partitions moves them into the day's partition when it makes it.
CREATE TABLE daylog_lines_default PARTITION OF daylog_lines DEFAULT;

-- A site's lines by time (a site's last hour, a day's log written out, a machine's last
-- reports), and every site's lines of a level by time.
CREATE INDEX daylog_lines_site_ts ON daylog_lines (site, ts);
CREATE INDEX daylog_lines_level_ts ON daylog_lines (level, ts);

-- Each site's positions: per log file, the end of what is committed (off of the next line).
-- first_ts: the file's first stamp; last_ts: the stamp an unstamped line at end_offset takes;
-- complete: a compressed piece carried to its end (it is not read again).
CREATE TABLE daylog_positions (
    site       text        NOT NULL,
    file_id    bigint      NOT NULL,
    end_offset bigint      NOT NULL CHECK (end_offset >= 0),
    first_ts   timestamptz,
    last_ts    timestamptz,
    complete   boolean     NOT NULL DEFAULT false,
    updated    timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (site, file_id)
);

-- Partitions by day of UTC+9, the sites' own day: daylog_lines_20261218 holds 2026-12-18
-- 00:00 to 24:00 UTC+9. Retention drops a partition; nothing else is deleted.
CREATE FUNCTION daylog_add_partitions(first_day date, days integer) RETURNS integer
LANGUAGE plpgsql AS $$
DECLARE
    day date;
    name text;
    low timestamptz;
    high timestamptz;
    made integer := 0;
BEGIN
    FOR i IN 0 .. days - 1 LOOP
        day := first_day + i;
        name := 'daylog_lines_' || to_char(day, 'YYYYMMDD');
        CONTINUE WHEN to_regclass(name) IS NOT NULL;
        low := (day::text || ' 00:00:00+09')::timestamptz;
        high := ((day + 1)::text || ' 00:00:00+09')::timestamptz;
        -- Lines of that day already in the default partition move into the new one.
        LOCK TABLE daylog_lines_default IN ACCESS EXCLUSIVE MODE;
        EXECUTE format('CREATE TABLE %I (LIKE daylog_lines INCLUDING DEFAULTS INCLUDING CONSTRAINTS)', name);
        EXECUTE format('INSERT INTO %I SELECT * FROM daylog_lines_default WHERE ts >= %L AND ts < %L',
                       name, low, high);
        DELETE FROM daylog_lines_default WHERE ts >= low AND ts < high;
        EXECUTE format('ALTER TABLE daylog_lines ATTACH PARTITION %I FOR VALUES FROM (%L) TO (%L)',
                       name, low, high);
        made := made + 1;
    END LOOP;
    RETURN made;
END $$;

-- Drops the partitions of days before `day` (UTC+9); returns how many.
CREATE FUNCTION daylog_drop_partitions_before(day date) RETURNS integer
LANGUAGE plpgsql AS $$
DECLARE
    part record;
    dropped integer := 0;
BEGIN
    FOR part IN SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
                WHERE i.inhparent = 'daylog_lines'::regclass
                  AND c.relname ~ '^daylog_lines_[0-9]{8}$'
                  AND to_date(substr(c.relname, 14), 'YYYYMMDD') < day LOOP
        EXECUTE format('DROP TABLE %I', part.relname);
        dropped := dropped + 1;
    END LOOP;
    RETURN dropped;
END $$;

-- Who may write: every site's role is a member of daylog_site and logs in by its client
-- certificate (pg_hba: hostssl ... cert); row-level security lets it add only rows of its own
-- site (site = its role's name) and read and move only its own positions. It reads no lines.
CREATE ROLE daylog_site NOLOGIN;
GRANT INSERT ON daylog_lines TO daylog_site;
GRANT SELECT, INSERT, UPDATE ON daylog_positions TO daylog_site;
ALTER TABLE daylog_lines ENABLE ROW LEVEL SECURITY;
ALTER TABLE daylog_positions ENABLE ROW LEVEL SECURITY;
CREATE POLICY own_site_lines ON daylog_lines FOR INSERT TO daylog_site
    WITH CHECK (site = current_user::text);
CREATE POLICY own_site_positions ON daylog_positions FOR ALL TO daylog_site
    USING (site = current_user::text) WITH CHECK (site = current_user::text);

-- Who may read: the operators' role (and those granted it) reads everything, writes nothing.
CREATE ROLE daylog_reader NOLOGIN;
GRANT SELECT ON daylog_lines, daylog_positions TO daylog_reader;
CREATE POLICY readers_see_all_lines ON daylog_lines FOR SELECT TO daylog_reader USING (true);
CREATE POLICY readers_see_all_positions ON daylog_positions FOR SELECT TO daylog_reader USING (true);

-- A site's role: its name is the site's name and the common name (CN) of its client
-- certificate. No password: it logs in by certificate only.
CREATE FUNCTION daylog_add_site(name text) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
    IF name !~ '^[a-z0-9][a-z0-9.-]{0,62}$' THEN
        RAISE EXCEPTION 'a site name is 1-63 of a-z, 0-9, "." and "-", starting with a letter or digit: %', name;
    END IF;
    EXECUTE format('CREATE ROLE %I LOGIN IN ROLE daylog_site', name);
END $$;
REVOKE ALL ON FUNCTION daylog_add_site(text) FROM PUBLIC;
REVOKE ALL ON FUNCTION daylog_add_partitions(date, integer) FROM PUBLIC;
REVOKE ALL ON FUNCTION daylog_drop_partitions_before(date) FROM PUBLIC;

-- This week's partitions; run daily (README) to keep a week ahead.
SELECT daylog_add_partitions((now() AT TIME ZONE 'UTC' + interval '9 hours')::date - 1, 8);

COMMIT;
