-- pgbench: the round trip that tablegate's GET /health makes to PostgreSQL. The server's
-- ping sends the empty query, which returns no row; SELECT 1 is the nearest that pgbench
-- runs.
SELECT 1;
