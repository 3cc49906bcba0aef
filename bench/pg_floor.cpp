// What answering compare.sh's PostgreSQL cases over HTTP costs at the least, under two ways
// of waiting, to set beside tablegate and pgbench in the same run (bench/floor.sh):
//
//   pg_floor PORT CONNINFO threads   one thread per HTTP connection, blocking reads, writes
//                                     and libpq calls, as tablegate serves a connection
//   pg_floor PORT CONNINFO events    two threads, each an event loop over its HTTP
//                                     connections and their libpq connections (libpq's
//                                     asynchronous calls, the socket watched by Asio); the
//                                     main thread accepts and hands each connection on
//
// CONNINFO may be empty: libpq then takes the server and account from PGHOST and the rest.
//
// Every HTTP connection holds a PostgreSQL connection while it lives: one that a closed
// connection gave back, or a new one with the statements prepared. What a request runs
// depends only on its method and target, the rest of it unread:
//   a target ending in /health   the empty query, as tablegate's ping   {"status":"ok"}
//   any other target with a "?"  the count and the page of compare.sh's listing, with its
//                                bounds, in one pipeline with one sync   {"data":[...],"total":N}
//   any other GET                the read by the key after the last slash   the row, or 404
//   POST                         the insert of compare.sh's create   201 {"id_":N}
// Values go out as JSON strings; a database error is a 500. No routing, no token check, no
// JSON parsing, no logs, no limits: a floor, not a server. Serves until killed. Built by
// bench/floor.sh; not part of the server's build.
#include <libpq-fe.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kColumns = "id_, name, price, stock, category, created_at";
const std::pair<const char*, std::string> kStatements[] = {
    {"get", std::string("SELECT ") + kColumns + " FROM products WHERE id_ = $1"},
    {"count", "SELECT COUNT(*) FROM products WHERE price >= $1 AND price < $2"},
    {"page", std::string("SELECT ") + kColumns +
                 " FROM products WHERE price >= $1 AND price < $2 ORDER BY price DESC"
                 " LIMIT $3 OFFSET $4"},
    {"create", "INSERT INTO products (name, price, stock) VALUES ($1, $2, $3) RETURNING id_"},
};

std::mutex idle_mutex;
std::vector<PGconn*> idle;

PGconn* Open(const char* conninfo) {
  {
    std::lock_guard lock(idle_mutex);
    if (!idle.empty()) {
      PGconn* pg = idle.back();
      idle.pop_back();
      return pg;
    }
  }
  PGconn* pg = PQconnectdb(conninfo);
  if (PQstatus(pg) != CONNECTION_OK) {
    std::fprintf(stderr, "connect: %s", PQerrorMessage(pg));
    std::exit(1);
  }
  for (const auto& [name, sql] : kStatements) {
    PGresult* r = PQprepare(pg, name, sql.c_str(), 0, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      std::fprintf(stderr, "prepare: %s", PQerrorMessage(pg));
      std::exit(1);
    }
    PQclear(r);
  }
  return pg;
}

// Keeps the connection for the next HTTP connection if it is usable and between
// statements; closes it otherwise.
void GiveBack(PGconn* pg) {
  if (PQstatus(pg) != CONNECTION_OK || PQtransactionStatus(pg) != PQTRANS_IDLE ||
      PQpipelineStatus(pg) != PQ_PIPELINE_OFF) {
    PQfinish(pg);
    return;
  }
  std::lock_guard lock(idle_mutex);
  idle.push_back(pg);
}

enum class Kind { kPing, kGet, kList, kCreate };

struct Work {
  Kind kind = Kind::kGet;
  std::string key;  // kGet's
};

Work For(const http::request<http::string_body>& req) {
  if (req.method() == http::verb::post) return {Kind::kCreate, {}};
  std::string_view target = req.target();
  if (target.ends_with("/health")) return {Kind::kPing, {}};
  if (target.find('?') != std::string_view::npos) return {Kind::kList, {}};
  return {Kind::kGet, std::string(target.substr(target.rfind('/') + 1))};
}

bool SendPrepared(PGconn* pg, const char* name, std::initializer_list<const char*> values) {
  return PQsendQueryPrepared(pg, name, static_cast<int>(values.size()), values.begin(), nullptr,
                             nullptr, 0) == 1;
}

// Sends the work's statements; with a blocking connection, the whole of them.
bool Send(PGconn* pg, const Work& w) {
  switch (w.kind) {
    case Kind::kPing:
      return PQsendQuery(pg, "") == 1;
    case Kind::kGet:
      return SendPrepared(pg, "get", {w.key.c_str()});
    case Kind::kCreate:
      return SendPrepared(pg, "create", {"bench item", "12.5", "3"});
    case Kind::kList:
      return PQenterPipelineMode(pg) == 1 && SendPrepared(pg, "count", {"500", "501"}) &&
             SendPrepared(pg, "page", {"500", "501", "20", "20"}) && PQpipelineSync(pg) == 1;
  }
  return false;
}

// Takes one result from PQgetResult (null between statements) into `got`; true once the
// work's results are all in. A pipeline ends at its sync, and is left there.
bool Take(PGconn* pg, PGresult* r, std::vector<PGresult*>& got) {
  if (PQpipelineStatus(pg) == PQ_PIPELINE_OFF) {
    if (r == nullptr) return true;
    got.push_back(r);
    return false;
  }
  if (r == nullptr) return false;
  if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
    PQclear(r);
    PQexitPipelineMode(pg);
    return true;
  }
  got.push_back(r);
  return false;
}

void AppendRow(std::string& b, const PGresult* r, int row) {
  b.push_back('{');
  for (int c = 0; c < PQnfields(r); ++c) {
    if (c > 0) b.push_back(',');
    b.append("\"").append(PQfname(r, c)).append("\":\"").append(PQgetvalue(r, row, c));
    b.push_back('"');
  }
  b.push_back('}');
}

// Writes the reply from the work's results into `res`, and frees them.
void Answer(Kind kind, std::vector<PGresult*>& got, http::response<http::string_body>& res) {
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
  std::string& b = res.body();
  b.clear();
  bool failed = got.empty() || got.size() != (kind == Kind::kList ? 2u : 1u);
  for (PGresult* r : got) {
    const ExecStatusType status = PQresultStatus(r);
    failed = failed || (status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY);
  }
  if (failed) {
    res.result(http::status::internal_server_error);
    b = "{\"error\":\"database error\"}";
  } else if (kind == Kind::kPing) {
    b = "{\"status\":\"ok\"}";
  } else if (kind == Kind::kCreate) {
    res.result(http::status::created);
    b.append("{\"id_\":").append(PQgetvalue(got[0], 0, 0)).append("}");
  } else if (kind == Kind::kList) {
    b.append("{\"data\":[");
    for (int row = 0; row < PQntuples(got[1]); ++row) {
      if (row > 0) b.push_back(',');
      AppendRow(b, got[1], row);
    }
    b.append("],\"total\":").append(PQgetvalue(got[0], 0, 0)).append("}");
  } else if (PQntuples(got[0]) != 1) {
    res.result(http::status::not_found);
    b = "{\"error\":\"not found\"}";
  } else {
    AppendRow(b, got[0], 0);
  }
  for (PGresult* r : got) PQclear(r);
  got.clear();
  res.prepare_payload();
}

void ServeBlocking(tcp::socket socket, const char* conninfo) {
  PGconn* pg = Open(conninfo);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  res.version(11);
  std::vector<PGresult*> got;
  for (;;) {
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) break;
    const Work work = For(req);
    if (Send(pg, work)) {
      while (!Take(pg, PQgetResult(pg), got)) {
      }
    }
    Answer(work.kind, got, res);
    http::write(socket, res, ec);
    if (ec) break;
  }
  GiveBack(pg);
}

class EventConnection : public std::enable_shared_from_this<EventConnection> {
 public:
  EventConnection(tcp::socket socket, const char* conninfo)
      : socket_(std::move(socket)), pg_(Open(conninfo)), pg_socket_(socket_.get_executor()) {
    pg_socket_.assign(PQsocket(pg_));
    res_.version(11);
  }
  ~EventConnection() {
    pg_socket_.release();  // libpq's
    for (PGresult* r : got_) PQclear(r);
    GiveBack(pg_);
  }

  void Read() {
    req_ = {};
    http::async_read(socket_, buffer_, req_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->Query();
                     });
  }

 private:
  // The connection blocks on sending, which a statement this small never waits for, and
  // the loop waits for the results.
  void Query() {
    const Work work = For(req_);
    kind_ = work.kind;
    if (!Send(pg_, work)) return Reply();
    WaitResult();
  }

  // Takes the results as they arrive, without ever letting PQgetResult block, and replies
  // once the last has been read.
  void WaitResult() {
    pg_socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](beast::error_code ec) {
                            if (ec || PQconsumeInput(self->pg_) != 1) return;
                            while (!PQisBusy(self->pg_)) {
                              if (Take(self->pg_, PQgetResult(self->pg_), self->got_)) {
                                return self->Reply();
                              }
                            }
                            self->WaitResult();
                          });
  }

  void Reply() {
    Answer(kind_, got_, res_);
    http::async_write(socket_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) self->Read();
    });
  }

  tcp::socket socket_;
  PGconn* pg_;
  asio::posix::stream_descriptor pg_socket_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  Kind kind_ = Kind::kGet;
  std::vector<PGresult*> got_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT CONNINFO threads|events\n", argv[0]);
    return 2;
  }
  unsigned short port = 0;
  std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), port);
  const char* conninfo = argv[2];
  const bool events = std::strcmp(argv[3], "events") == 0;
  asio::io_context accept_context;
  tcp::acceptor acceptor(accept_context, {asio::ip::make_address("127.0.0.1"), port});
  if (!events) {
    for (;;) {
      tcp::socket s(accept_context);
      acceptor.accept(s);
      beast::error_code ec;
      s.set_option(tcp::no_delay(true), ec);
      std::thread(ServeBlocking, std::move(s), conninfo).detach();
    }
  }
  constexpr int kLoops = 2;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  for (int i = 0; i < kLoops; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*loops.back()));
    threads.emplace_back([&l = *loops.back()] { l.run(); });
  }
  for (size_t next = 0;; ++next) {
    asio::io_context& loop = *loops[next % kLoops];
    tcp::socket s(loop);
    acceptor.accept(s);
    beast::error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    std::make_shared<EventConnection>(std::move(s), conninfo)->Read();
  }
}
