-- pgbench: the round trip that tablegate's GET /health makes to PostgreSQL.
SELECT 1;
