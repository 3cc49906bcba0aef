-- pgbench: what tablegate runs for
-- GET /api/v1/products?price__gte=500&price__lt=501&sortby=price&order=desc&limit=20&page=2,
-- the count of the matches and then the page.
SELECT COUNT(*) FROM products WHERE price >= 500 AND price < 501;
SELECT id_, name, price, stock, category, created_at FROM products WHERE price >= 500 AND price < 501 ORDER BY price DESC LIMIT 20 OFFSET 20;
