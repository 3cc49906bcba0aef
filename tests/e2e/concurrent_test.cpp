// Many clients at once against the real binary, on SQLite, PostgreSQL and MariaDB: each
// keeps one keep-alive connection and mixes creates, reads, updates, deletes and listings
// of its own records with reads of rows that all share. Every reply must be whole and
// right, and afterwards the table must hold exactly the records that were created and not
// deleted, with their last values, as the API and the database itself both tell.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "db/database.h"
#include "db/records.h"
#include "server_fixture.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
namespace json = boost::json;
using testing_support::Database;
using testing_support::HttpReply;
using testing_support::Server;
using testing_support::TempDir;

// One client sends 31 requests: four in each of six rounds (create, read back, seed read,
// listing), three updates and two deletes that each add a 404 read. Eight clients make 248.
// Raising either count also raises the number of rows left at the end, which must stay within the
// limit=100 of the listings.
constexpr int kClients = 8;
constexpr int kRounds = 6;  // about five requests each: some 250 requests per database
const std::string kToken = "concurrent-test-token";
// The process id keeps two runs on the same database server from dropping or filling each other's
// table.
const std::string kTable = "conc_" + std::to_string(::getpid());
const std::vector<std::string> kSeedNames = {"seed-a", "seed-b", "seed-c", "seed-d"};

// Keys must not be handed out again after a delete, because the test later reads deleted keys and
// expects 404. In SQLite that takes AUTOINCREMENT: a plain INTEGER PRIMARY KEY may give the
// highest key again once its row is gone. A dialect other than sqlite and postgres gets the
// MariaDB form.
std::vector<std::string> schema(const std::string& dialect) {
  std::string serial = dialect == "sqlite"     ? "INTEGER PRIMARY KEY AUTOINCREMENT"
                       : dialect == "postgres" ? "BIGSERIAL PRIMARY KEY"
                                               : "BIGINT AUTO_INCREMENT PRIMARY KEY";
  std::string seeds;
  for (const auto& name : kSeedNames) {
    // The separator is empty for the first tuple only. The owner 'seed' matches no client's "w0"
    // to "w7", so seeds stay out of the clients' own listings.
    seeds += std::string(seeds.empty() ? "" : ", ") + "('seed', '" + name + "', 1)";
  }
  return {
      "CREATE TABLE " + kTable + " (id_ " + serial +
          ", owner VARCHAR(20), name VARCHAR(100), stock BIGINT)",
      "INSERT INTO " + kTable + " (owner, name, stock) VALUES " + seeds,
  };
}

// One keep-alive connection to the server whose every exchange is bounded in time, so that
// a server that stops answering fails the test instead of hanging it. (The shared
// HttpConnection blocks without a bound.)
class KeepAliveClient {
 public:
  // The bound is per operation: the connect, each write and each read get their own 30 seconds.
  static constexpr std::chrono::seconds kWait{30};

  // A failed connect is only remembered here and comes back as the error of every Send. The client
  // does not reconnect, so a connection the server closes between requests makes the following
  // Send fail, which is how a broken keep-alive shows.
  explicit KeepAliveClient(unsigned short port) : stream_(io_) {
    connect_error_ = run([&](auto done) {
      stream_.async_connect({asio::ip::make_address("127.0.0.1"), port}, std::move(done));
    });
  }

  HttpReply Send(const std::string& method, const std::string& target,
                 const std::optional<std::string>& body = std::nullopt) {
    HttpReply reply;
    if (connect_error_) {
      reply.error = "connect: " + connect_error_.message();
      return reply;
    }
    bh::request<bh::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(bh::field::host, "127.0.0.1");
    req.set(bh::field::authorization, "Bearer " + kToken);
    if (body) {
      req.set(bh::field::content_type, "application/json");
      req.body() = *body;
    }
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
    beast::error_code ec = run([&](auto done) {
      // The handler given by run takes only an error code, so the byte count is dropped here.
      bh::async_write(stream_, req,
                      [done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
    });
    if (ec) {
      reply.error = "write: " + ec.message();
      return reply;
    }
    bh::response_parser<bh::string_body> parser;
    // Lifts the parser's default cap on body size, so that a long reply is not reported as a read
    // error.
    parser.body_limit(boost::none);
    ec = run([&](auto done) {
      // The buffer is a member because a read may take in bytes beyond the current message, and
      // those belong to the next reply on this connection.
      bh::async_read(stream_, buffer_, parser,
                     [done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
    });
    if (ec) {
      reply.error = "read: " + ec.message();
      return reply;
    }
    reply.status = parser.get().result_int();
    reply.body = parser.get().body();
    auto type = parser.get().find(bh::field::content_type);
    if (type != parser.get().end()) reply.headers["content-type"] = std::string(type->value());
    return reply;
  }

 private:
  template <class Start>
  beast::error_code run(Start start) {
    beast::error_code result = asio::error::would_block;
    stream_.expires_after(kWait);
    start([&result](beast::error_code ec) { result = ec; });
    io_.restart();
    io_.run();
    return result;
  }

  // Declared before stream_, which is built on it and must be destroyed first.
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  beast::error_code connect_error_;
};

// What one record should be; `deleted` once the delete was answered.
struct Expected {
  // Stays negative when the create failed; later steps skip such a record.
  int64_t id = -1;
  std::string name;
  int64_t stock = 0;
  bool deleted = false;
};

// The member `name` of an object, or null when there is none.
const json::value& field(const json::value& v, const std::string& name) {
  static const json::value kNone;
  const json::object* o = v.if_object();
  const json::value* m = o ? o->if_contains(name) : nullptr;
  return m ? *m : kNone;
}

// The record member `name` as text; "<absent>" when missing, "<not text>" otherwise.
std::string member(const json::value& record, const std::string& name) {
  const json::object* o = record.if_object();
  if (o == nullptr || !o->contains(name)) return "<absent>";
  const json::value& v = o->at(name);
  return v.is_string() ? std::string(v.get_string()) : "<not text>";
}

// One client: its own connection, its own records, and the problems it met.
class Client {
 public:
  // The seed map is held by reference and shared by all client threads without a lock. It must
  // outlive the client and stay unchanged while the threads run.
  Client(unsigned short port, int number, const std::map<int64_t, std::string>& seeds)
      : conn_(port), owner_("w" + std::to_string(number)), number_(number), seeds_(seeds) {}

  // In round 4, client 3 creates "w3-r4" with stock 4, updates it to 43 and deletes it, as 4 is
  // even and 4 % 3 is 1. Rounds 1 and 4 delete, so four of a client's six records survive. The
  // reference `e` holds only for its own round: the next emplace_back may move the vector's
  // elements.
  void Run() {
    for (int round = 0; round < kRounds; ++round) {
      Expected& e = records_.emplace_back();
      e.name = owner_ + "-r" + std::to_string(round);
      e.stock = round;
      e.id = create(e);
      if (e.id < 0) continue;
      readBack(e);
      if (round % 2 == 0) {
        e.stock = round * 10 + number_;
        update(e);
      }
      if (round % 3 == 1) remove(e);
      readSeed(round);
      listOwn();
    }
  }

  const std::vector<Expected>& records() const { return records_; }
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  // Sends one request, checks that the reply is a JSON object with the status and the
  // success flag that go together, and answers the parsed body (null when it was not).
  json::value exchange(const std::string& method, const std::string& path, int status,
                       const std::optional<std::string>& body = std::nullopt) {
    std::string what = owner_ + " " + method + " " + path;
    HttpReply r = conn_.Send(method, "/api/v1/" + path, body);
    if (r.status != status) {
      problems_.push_back(what + ": status " + std::to_string(r.status) + " " + r.error + " " +
                          r.body);
      return nullptr;
    }
    if (r.Header("content-type") != "application/json; charset=utf-8") {
      problems_.push_back(what + ": content type " + r.Header("content-type").value_or("none"));
    }
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    const json::object* o = ec ? nullptr : v.if_object();
    const json::value* success = o ? o->if_contains("success") : nullptr;
    if (success == nullptr || !success->is_bool() || success->get_bool() != (status < 300)) {
      problems_.push_back(what + ": malformed reply " + r.body);
      return nullptr;
    }
    return v;
  }

  // Problems are collected as text while the threads run; the test turns them into failures after
  // the join.
  void expectEqual(const std::string& what, const std::string& got, const std::string& want) {
    if (got != want) problems_.push_back(owner_ + " " + what + ": " + got + " != " + want);
  }

  std::string path(int64_t id) const { return kTable + "/" + std::to_string(id); }

  int64_t create(const Expected& e) {
    // The text is joined without JSON escaping, which holds as long as owners and names are plain,
    // like "w3" and "w3-r4".
    std::string body = R"({"owner":")" + owner_ + R"(","name":")" + e.name + R"(","stock":)" +
                       std::to_string(e.stock) + "}";
    json::value v = exchange("POST", kTable, 201, body);
    // The create reply carries the key as an integer at its top level, whereas records that are
    // read carry it as text under "data".
    const json::value* id = v.is_object() ? v.get_object().if_contains("id_") : nullptr;
    if (id == nullptr || !id->is_int64()) {
      if (!v.is_null()) problems_.push_back(owner_ + " create: no key in " + json::serialize(v));
      return -1;
    }
    expectEqual("create message", member(v, "message"), "Created successfully");
    return id->get_int64();
  }

  void readBack(const Expected& e) {
    json::value v = exchange("GET", path(e.id), 200);
    if (v.is_null()) return;
    const json::value& data = field(v, "data");
    expectEqual("read name", member(data, "name"), e.name);
    expectEqual("read stock", member(data, "stock"), std::to_string(e.stock));
    expectEqual("read owner", member(data, "owner"), owner_);
  }

  void update(const Expected& e) {
    json::value v =
        exchange("PUT", path(e.id), 200, R"({"stock":)" + std::to_string(e.stock) + "}");
    if (v.is_null()) return;
    // The whole reply is compared as serialized text, so the order of its members counts too.
    // Client 0 in round 0 writes stock 0 over 0, so rows_affected must be 1 even when the value
    // does not change.
    expectEqual("update", json::serialize(v),
                R"({"message":"Updated successfully","rows_affected":1,"success":true})");
  }

  void remove(Expected& e) {
    json::value v = exchange("DELETE", path(e.id), 200);
    if (v.is_null()) return;
    expectEqual("delete", json::serialize(v),
                R"({"message":"Deleted successfully","rows_affected":1,"success":true})");
    // Set only once the DELETE was answered with 200; after a failed one the record is still
    // expected to exist in the listings and the final check.
    e.deleted = true;
    json::value gone = exchange("GET", path(e.id), 404);
    if (!gone.is_null()) expectEqual("read deleted", member(gone, "error"), "Record not found");
  }

  void readSeed(int round) {
    auto it = seeds_.begin();
    // Client 3 in round 2 takes index 5 % 4 = 1, the second seed by key. With eight clients and
    // four seeds, clients 0 and 4 choose the same row in the same round. An empty map would make
    // this a division by zero; SetUp asserts its size beforehand.
    std::advance(it, (round + number_) % static_cast<int>(seeds_.size()));
    json::value v = exchange("GET", path(it->first), 200);
    if (!v.is_null()) expectEqual("seed name", member(field(v, "data"), "name"), it->second);
  }

  // The listing of this client's records: exactly the live ones, counted right.
  void listOwn() {
    json::value v = exchange("GET", kTable + "?owner=" + owner_ + "&limit=100", 200);
    if (v.is_null()) return;
    std::vector<std::string> want, got;
    for (const auto& e : records_) {
      if (e.id >= 0 && !e.deleted) want.push_back(std::to_string(e.id));
    }
    if (const json::array* data = field(v, "data").if_array()) {
      for (const auto& record : *data) got.push_back(member(record, "id_"));
    }
    std::string count = json::serialize(field(v, "total_count"));
    expectEqual("listing count", count, std::to_string(want.size()));
    // Both lists are sorted as text, where "10" comes before "9". That is enough to compare them,
    // and the order of the listing itself is not checked.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    if (got != want) problems_.push_back(owner_ + " listing: " + json::serialize(v));
  }

  KeepAliveClient conn_;
  std::string owner_;
  int number_;
  const std::map<int64_t, std::string>& seeds_;
  std::vector<Expected> records_;
  std::vector<std::string> problems_;
};

class ConcurrentClients : public ::testing::TestWithParam<Database> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_LIVE(GetParam());
    const std::string& dialect = GetParam().dialect;
    db::ConnectionSettings conn = GetParam().Settings((dir_.path() / "test.db").string());
    auto connector = db::DriverConnector(db::ParseDialect(dialect), conn);
    ASSERT_TRUE(connector.ok()) << connector.error().detail();
    pool_ = std::make_unique<db::Pool>(std::move(connector).value());
    (void)pool_->Exec("DROP TABLE IF EXISTS " + kTable, {});
    for (const auto& sql : schema(dialect)) {
      auto r = pool_->Exec(sql, {});
      ASSERT_TRUE(r.ok()) << sql << ": " << r.error().detail();
    }
    // The database assigns the seed keys, so they are read back rather than assumed.
    auto seeds = db::QueryRecords(*pool_, "SELECT id_, name FROM " + kTable, {});
    ASSERT_TRUE(seeds.ok()) << seeds.error().detail();
    for (const auto& row : seeds.value().rows) {
      ASSERT_TRUE(row[0] && row[1]);
      seeds_[std::stoll(*row[0])] = *row[1];
    }
    ASSERT_EQ(seeds_.size(), kSeedNames.size());

    std::string conf =
        "jwt_secret = s\nCopyRequestBody = true\nlanguage = EN\napi_token = " + kToken + "\n" +
        GetParam().ConfLines();
    std::string tables = R"({")" + kTable +
                         R"(": {"columns": ["id_", "owner", "name", "stock"],
                          "allow_post": 1, "allow_put": 1, "allow_delete": 1}})";
    server_ = std::make_unique<Server>(dir_, conf, tables);
    ASSERT_TRUE(server_->Ready()) << server_->process().Stderr() << dir_.Read("logs/app.log");
  }

  void TearDown() override {
    // The server stops before its table is dropped. GoogleTest calls TearDown even when SetUp
    // skipped or failed, so the pool may still be null.
    server_.reset();
    if (pool_) (void)pool_->Exec("DROP TABLE IF EXISTS " + kTable, {});
  }

  TempDir dir_;
  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<Server> server_;
  std::map<int64_t, std::string> seeds_;
};

TEST_P(ConcurrentClients, MixedRequestsLeaveAConsistentTable) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(server_->port(), i, seeds_));
  }
  {
    // The count must equal the number of threads, or they would wait forever. The latch is
    // declared before the threads, so they are joined before it is destroyed.
    std::latch start(kClients);
    std::vector<std::jthread> threads;
    for (auto& c : clients) {
      threads.emplace_back([&start, client = c.get()] {
        start.arrive_and_wait();  // every connection is open before the first request
        client->Run();
      });
    }
  }  // the threads join here

  std::set<int64_t> live;
  for (const auto& [id, name] : seeds_) live.insert(id);
  size_t created = 0;
  for (const auto& c : clients) {
    for (const auto& p : c->problems()) ADD_FAILURE() << p;
    for (const auto& e : c->records()) {
      if (e.id < 0) continue;
      ++created;
      // Only surviving keys are in the set; a deleted key that was given out again is caught by
      // the 404 check further down.
      EXPECT_FALSE(live.contains(e.id)) << "key " << e.id << " handed out twice";
      if (!e.deleted) live.insert(e.id);
    }
  }
  // 8 * 6 = 48 creates must have succeeded. With 16 of them deleted and the four seeds added, 36
  // rows remain.
  EXPECT_EQ(created, static_cast<size_t>(kClients * kRounds));

  // Afterwards, over a fresh connection: every surviving record with its last values, and
  // every deleted one gone.
  KeepAliveClient after(server_->port());
  for (const auto& c : clients) {
    for (const auto& e : c->records()) {
      if (e.id < 0) continue;
      SCOPED_TRACE(e.name);
      HttpReply r = after.Send("GET", "/api/v1/" + kTable + "/" + std::to_string(e.id));
      if (e.deleted) {
        EXPECT_EQ(r.status, 404) << r.body;
        continue;
      }
      ASSERT_EQ(r.status, 200) << r.body;
      // The parsed reply is a temporary, so the member is copied into a value here; a reference
      // would dangle after this statement.
      json::value data = field(json::parse(r.body), "data");
      EXPECT_EQ(member(data, "name"), e.name);
      EXPECT_EQ(member(data, "stock"), std::to_string(e.stock));
    }
  }
  HttpReply all = after.Send("GET", "/api/v1/" + kTable + "?limit=100");
  ASSERT_EQ(all.status, 200) << all.body;
  json::value listing = json::parse(all.body);
  EXPECT_EQ(field(listing, "total_count"), static_cast<int64_t>(live.size()));
  std::set<int64_t> listed;
  ASSERT_TRUE(field(listing, "data").is_array()) << all.body;
  for (const auto& record : field(listing, "data").get_array()) {
    // A missing or non-text key makes stoll throw, which fails the test.
    listed.insert(std::stoll(member(record, "id_")));
  }
  EXPECT_EQ(listed, live);

  // Counts through the test's own pool, so the API's answers are checked against the table itself.
  auto count = db::QueryValue(*pool_, "SELECT COUNT(*) FROM " + kTable, {});
  ASSERT_TRUE(count.ok()) << count.error().detail();
  EXPECT_EQ(count.value(), std::to_string(live.size()));
}

INSTANTIATE_TEST_SUITE_P(, ConcurrentClients, ::testing::ValuesIn(testing_support::kLiveDatabases),
                         [](const auto& info) { return info.param.dialect; });

}  // namespace
