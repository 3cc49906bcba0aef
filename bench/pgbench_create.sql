-- pgbench: what tablegate runs for POST /api/v1/products with the body of
-- bench/product_create.lua.
INSERT INTO products (name, price, stock) VALUES ('bench item', 12.5, 3) RETURNING id_;
