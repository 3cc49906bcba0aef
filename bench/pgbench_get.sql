-- pgbench: what tablegate runs for GET /api/v1/products/<key>. The variable rows is
-- given with -D on pgbench's command line.
\set id random(1, :rows)
SELECT id_, name, price, stock, category, created_at FROM products WHERE id_ = :id;
