-- The products table of bench/resource.sh on PostgreSQL: the same 100,000 rows as on
-- SQLite, made by generate_series in one transaction, with an index on price.
-- Prices are (i * 7919 mod 100000) / 100, every value from 0.00 to 999.99 exactly once,
-- so price >= 10 matches 99,000 rows. Run with psql --single-transaction.
CREATE TABLE products (
  id_ BIGSERIAL PRIMARY KEY,
  name TEXT NOT NULL,
  price DOUBLE PRECISION NOT NULL DEFAULT 0,
  stock INTEGER NOT NULL DEFAULT 0,
  category TEXT,
  created_at TIMESTAMPTZ DEFAULT now()
);
INSERT INTO products (name, price, stock, category, created_at)
SELECT 'product ' || i, (i * 7919 % 100000) / 100.0, i % 500, 'category ' || (i % 20),
       timestamptz '2024-01-01 00:00:00+00' + i * interval '1 minute'
FROM generate_series(1, 100000) AS i;
CREATE INDEX products_price ON products (price);
