// What answering compare.sh's SQLite read by key over HTTP costs at the least, to set beside
// tablegate in the same run (bench/floor.sh):
//
//   sqlite_floor PORT DATABASE
//
// One thread per HTTP connection, with blocking reads and writes and a read-only SQLite
// connection of its own whose statement stays prepared, as tablegate serves a connection.
// What a request runs depends only on its target, the rest of it unread:
//   a target ending in /health   nothing   {"status":"ok"}
//   any other target             the read by the key after the last slash   the row, or 404
// Values go out as JSON strings, unescaped (the products table needs none), or null; a
// database error is a 500. No routing, no token check, no logs, no limits: a floor, not a server.
// Serves until killed. Built by bench/floor.sh; not part of the server's build.
#include <sqlite3.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kGet =
    "SELECT id_, name, price, stock, category, created_at FROM products WHERE id_ = ?";

// Writes the reply to the read of `target` into `res`.
void Answer(sqlite3_stmt* get, std::string_view target, http::response<http::string_body>& res) {
  std::string& b = res.body();
  b.clear();
  res.result(http::status::ok);
  if (target.ends_with("/health")) {
    b = "{\"status\":\"ok\"}";
    return;
  }
  std::string_view key = target.substr(target.rfind('/') + 1);
  sqlite3_int64 id = 0;
  std::from_chars(key.data(), key.data() + key.size(), id);
  sqlite3_bind_int64(get, 1, id);
  const int step = sqlite3_step(get);
  if (step == SQLITE_ROW) {
    b.push_back('{');
    for (int c = 0; c < sqlite3_column_count(get); ++c) {
      if (c > 0) b.push_back(',');
      b.append("\"").append(sqlite3_column_name(get, c)).append("\":");
      if (const unsigned char* v = sqlite3_column_text(get, c)) {
        b.append("\"").append(reinterpret_cast<const char*>(v)).append("\"");
      } else {
        b.append("null");
      }
    }
    b.push_back('}');
  } else if (step == SQLITE_DONE) {
    res.result(http::status::not_found);
    b = "{\"error\":\"not found\"}";
  } else {
    res.result(http::status::internal_server_error);
    b = "{\"error\":\"database error\"}";
  }
  sqlite3_reset(get);
}

void Serve(tcp::socket socket, const char* path) {
  sqlite3* db = nullptr;
  sqlite3_stmt* get = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v3(db, kGet, -1, SQLITE_PREPARE_PERSISTENT, &get, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite_floor: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  res.version(11);
  res.set(http::field::content_type, "application/json");
  for (;;) {
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) break;
    Answer(get, req.target(), res);
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec) break;
  }
  sqlite3_finalize(get);
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT DATABASE\n", argv[0]);
    return 2;
  }
  unsigned short port = 0;
  const char* port_end = argv[1] + std::strlen(argv[1]);
  if (auto [end, ec] = std::from_chars(argv[1], port_end, port);
      ec != std::errc() || end != port_end || port == 0) {
    std::fprintf(stderr, "sqlite_floor: not a port: %s\n", argv[1]);
    return 2;
  }
  const char* path = argv[2];
  asio::io_context context;
  tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), port});
  for (;;) {
    tcp::socket s(context);
    acceptor.accept(s);
    beast::error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    std::thread(Serve, std::move(s), path).detach();
  }
}
