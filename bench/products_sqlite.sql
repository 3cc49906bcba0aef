-- The products table of bench/resource.sh on SQLite: 100,000 rows made in one
-- transaction by a recursive CTE, an index on price, and fresh planner statistics.
-- Prices are (i * 7919 mod 100000) / 100, every value from 0.00 to 999.99 exactly once,
-- so price >= 10 matches 99,000 rows.
-- Write-ahead logging lets readers run while one connection writes, as a server
-- with a pool of connections would be set up.
PRAGMA journal_mode = WAL;

BEGIN;
CREATE TABLE products (
  id_ INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  price REAL NOT NULL DEFAULT 0,
  stock INTEGER NOT NULL DEFAULT 0,
  category TEXT,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO products (name, price, stock, category, created_at)
SELECT 'product ' || i, (i * 7919 % 100000) / 100.0, i % 500, 'category ' || (i % 20),
       datetime('2024-01-01 00:00:00', '+' || i || ' minutes')
FROM n;
CREATE INDEX products_price ON products (price);
COMMIT;

ANALYZE;
