-- Demo rows, plain enough for every supported database. Users are added by scripts/run
-- with a password of the operator's choosing, never from this file.
INSERT INTO products (name, description, price, stock, active) VALUES
  ('Laptop', 'A 14-inch laptop', 4999.99, 12, TRUE),
  ('Mouse', 'Wireless mouse', 89.5, 140, TRUE),
  ('Keyboard', 'Mechanical keyboard', 349, 60, TRUE),
  ('Monitor', '27-inch monitor', 1299, 25, TRUE),
  ('Webcam', NULL, 199.9, 0, FALSE),
  ('Headset', 'Over-ear headset', 259, 33, TRUE);
