// The in-process insert rate that the server's creates on SQLite are compared with: one
// connection, one prepared INSERT of the create case's values, each row in its own
// transaction (autocommit), as the server commits each create, for a fixed time.
//
//   sqlite_insert DB SECONDS SYNCHRONOUS      prints "ROWS/s"
//
// DB must hold the products table of products_sqlite.sql, in write-ahead logging mode.
// SYNCHRONOUS is the PRAGMA synchronous level the server runs with (FULL by default).
// Built by bench/suite.sh with the system's compiler; not part of the server's build.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DB SECONDS SYNCHRONOUS\n", argv[0]);
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "open %s: %s\n", argv[1], sqlite3_errmsg(db));
    return 1;
  }
  const std::string pragma = std::string("PRAGMA synchronous = ") + argv[3];
  if (sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", pragma.c_str(), sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO products (name, price, stock) VALUES (?, ?, ?)", -1,
                         &insert, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  const auto seconds = std::chrono::seconds(std::atoi(argv[2]));
  const auto start = std::chrono::steady_clock::now();
  long rows = 0;
  std::chrono::steady_clock::duration took{};
  do {
    sqlite3_bind_text(insert, 1, "bench item", -1, SQLITE_STATIC);
    sqlite3_bind_double(insert, 2, 12.5);
    sqlite3_bind_int(insert, 3, 3);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(db));
      return 1;
    }
    sqlite3_reset(insert);
    ++rows;
    took = std::chrono::steady_clock::now() - start;
  } while (took < seconds);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  std::printf("%.0f\n", static_cast<double>(rows) / std::chrono::duration<double>(took).count());
  return 0;
}
