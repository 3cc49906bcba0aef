-- pgbench: what tablegate runs for
-- GET /api/v1/products?price__gte=500&price__lt=501&sortby=price&order=desc&limit=20&page=2,
-- the count of the matches and then the page, with the same parameters: PostgreSQL plans
-- each run for its values, as it does tablegate's.
\set low 500
\set high 501
\set page_size 20
\set skipped 20
SELECT COUNT(*) FROM products WHERE price >= :low AND price < :high;
SELECT id_, name, price, stock, category, created_at FROM products WHERE price >= :low AND price < :high ORDER BY price DESC LIMIT :page_size OFFSET :skipped;
