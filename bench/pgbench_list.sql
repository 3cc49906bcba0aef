-- pgbench: what tablegate runs for
-- GET /api/v1/products?price__gte=10&sortby=price&order=desc&limit=20&page=3,
-- the count of the matches and then the page.
SELECT COUNT(*) FROM products WHERE price >= 10;
SELECT id_, name, price, stock, category, created_at FROM products WHERE price >= 10 ORDER BY price DESC LIMIT 20 OFFSET 40;
