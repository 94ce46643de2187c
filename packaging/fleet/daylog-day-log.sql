-- A day's lines of one site, written out as the site's own log file, byte for byte:
--   psql -At -d daylog -v site=site-1 -v day=2026-12-17 -f daylog-day-log.sql |
--       perl -ne 'chomp; print pack("H*", $_), "\n"' >site-1-2026-12-17.log
-- The day is the sites' own (UTC+9, as their stamps). Each line comes as hex (the bytes need
-- not be text), files in the order they were written, lines in the order of their offsets.
SELECT encode(line, 'hex')
FROM daylog_lines
WHERE site = :'site'
  AND ts >= (:'day' || ' 00:00:00+09')::timestamptz
  AND ts < ((:'day'::date + 1) || ' 00:00:00+09')::timestamptz
ORDER BY min(ts) OVER (PARTITION BY file_id), file_id, off;
