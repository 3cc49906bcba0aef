// The HTTP surface of the real binary: methods, path cleaning, error pages, cross-origin
// headers, body limits, compression, reply layout and the health endpoint.

#include <gtest/gtest.h>
#include <zlib.h>

#include <regex>

#include "server_fixture.h"

namespace {

using testing_support::Database;
using testing_support::HttpReply;
using testing_support::Server;
using testing_support::TempDir;

// Only "products" is declared here, so a request for another name, such as "products.json" or
// "auth", is expected to end in a JSON 404 of the API instead of reaching the database.
constexpr const char* kTables = R"({"products": {"columns": ["id_", "name"]}})";
const std::string kToken = "surface-test-token";
// Every setting ends with a line feed, so the tests can append further lines directly. This string
// and kAuthorized are built from kToken at start-up, in the order of definition, so kToken has to
// stay above both.
const std::string kBase = "jwt_secret = s\nCopyRequestBody = true\napi_token = " + kToken + "\n";
const std::map<std::string, std::string> kAuthorized = {{"Authorization", "Bearer " + kToken}};
// The file name is relative. The suite below creates test.db in the temporary directory under the
// same name, and the two have to agree for the listing routes to find their table.
const std::string kSqlite = "db_type = sqlite\ndb_name = test.db\n";

// Decompresses a whole reply body in one call. The window bits choose the wrapper: MAX_WBITS
// expects the zlib format, 16 more expects gzip. The output holds at most 65536 bytes; a longer,
// truncated or malformed stream does not reach Z_STREAM_END and yields the marker text, which no
// expected JSON prefix matches.
std::string inflate(const std::string& data, int window_bits) {
  z_stream z{};
  inflateInit2(&z, window_bits);
  // The zlib input pointer is not const, though inflating does not write through it, so the cast
  // leaves the caller's string unchanged.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out(1 << 16, '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The leading "::" picks the zlib function; without it the name would resolve to this helper,
  // whose parameters differ. Z_FINISH asks for the complete stream at once, as there is no loop to
  // feed more.
  int rc = ::inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "INFLATE FAILED";
}

enum class Kind { kJson, kHtml, kPlain, kEmpty };

// Compares prefixes because a charset may follow the type, as in "application/json;
// charset=utf-8". kEmpty is the remainder: no content type at all, or one that is none of the
// three.
Kind kindOf(const HttpReply& r) {
  std::string type = r.Header("content-type").value_or("");
  if (type.starts_with("application/json")) return Kind::kJson;
  if (type.starts_with("text/html")) return Kind::kHtml;
  if (type.starts_with("text/plain")) return Kind::kPlain;
  return Kind::kEmpty;
}

class HttpSurface : public ::testing::Test {
 protected:
  // Starts one server for the whole suite. The database is filled first, so that the table exists
  // before the server sees its first request.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The demo schema, so that the listing routes reach a real table.
    std::string schema = std::string(TABLEGATE_SOURCE_DIR) + "/conf/schema/sqlite.sql";
    // The result is 0 only if the shell could run the sqlite3 command line tool and the tool
    // succeeded, so the tool has to be installed where the tests run.
    ASSERT_EQ(
        std::system(("sqlite3 " + (dir_->path() / "test.db").string() + " < " + schema).c_str()),
        0);
    // The tests depend on these two settings: run mode "dev" makes replies name the server, and
    // MaxMemory is the body limit that BodiesPastTheLimitAre413 probes with 1000 and 1001 bytes.
    server_ = new Server(*dir_, kBase + kSqlite + "runmode = dev\nMaxMemory = 1000\n", kTables);
  }
  // Undoes the set-up in reverse: the server works on files inside the directory, so it goes
  // first.
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  // A fatal failure here keeps the test body from running, so a server that is not ready is
  // reported once with its output and not as a row of failed requests.
  void SetUp() override { ASSERT_TRUE(server_->Ready()) << server_->process().Stdout(); }

  // GoogleTest builds a new fixture object for each test, so what the suite shares has to be
  // static.
  static TempDir* dir_;
  static Server* server_;
};
TempDir* HttpSurface::dir_ = nullptr;
Server* HttpSurface::server_ = nullptr;

// The rows show three rules. Dot segments and doubled slashes are resolved before routing, and
// ".." at the root stays there, so "/../health" is "/health"; letter case is kept, so "/HEALTH" is
// unknown. A refused method such as PATCH or PROPFIND gets a plain 405 with cross-origin headers.
// "FOO" and lower-case "get" get an HTML 405 without them.
TEST_F(HttpSurface, RequestsReachTheirReplies) {
  struct {
    const char* method;
    const char* target;
    int status;
    Kind kind;
    bool cors;
  } cases[] = {
      {"GET", "/health", 200, Kind::kJson, true},
      {"GET", "/health.json", 200, Kind::kJson, true},
      {"GET", "/health/", 200, Kind::kJson, true},
      {"GET", "//health", 200, Kind::kJson, true},
      {"GET", "/x/../health", 200, Kind::kJson, true},
      {"GET", "/./health?x=1", 200, Kind::kJson, true},
      {"GET", "/../health", 200, Kind::kJson, true},
      {"GET", "/HEALTH", 404, Kind::kHtml, true},
      {"GET", "/", 404, Kind::kHtml, true},
      {"GET", "/api", 404, Kind::kHtml, true},
      {"GET", "/health.txt", 404, Kind::kHtml, true},
      {"PATCH", "/health", 405, Kind::kPlain, true},
      {"POST", "/health", 405, Kind::kPlain, true},
      {"DELETE", "/health", 405, Kind::kPlain, true},
      {"PROPFIND", "/health", 405, Kind::kPlain, true},
      {"OPTIONS", "/health", 405, Kind::kPlain, true},
      {"GET", "/api/v1/products", 200, Kind::kJson, true},
      {"GET", "/api/v1/products/", 200, Kind::kJson, true},
      {"GET", "/api/v1/x/../products", 200, Kind::kJson, true},
      {"GET", "/api/v1/products.json", 404, Kind::kJson, true},  // the table "products.json"
      {"GET", "/api/v1/products//5", 404, Kind::kJson, true},    // no record 5
      {"GET", "/API/v1/products", 404, Kind::kHtml, true},
      {"GET", "/api/v1", 404, Kind::kHtml, true},
      {"GET", "/api/v1/nothing/here/at/all", 404, Kind::kHtml, true},
      {"POST", "/api/v1/products/5", 404, Kind::kHtml, true},
      {"PATCH", "/api/v1/products/5", 404, Kind::kHtml, true},
      {"PATCH", "/api/v1/products", 405, Kind::kPlain, true},
      {"HEAD", "/api/v1/products", 405, Kind::kPlain, true},
      {"PUT", "/api/v1/auth/login", 404, Kind::kJson, true},  // update on the table "auth"
      {"FOO", "/health", 405, Kind::kHtml, false},
      {"get", "/health", 405, Kind::kHtml, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpReply r = server_->Send(c.method, c.target, kAuthorized);
    EXPECT_EQ(r.status, c.status) << r.error;
    // A HEAD reply has no body, so its kind is not compared here and its text is not compared
    // below; the status and the headers still count.
    if (std::string(c.method) != "HEAD") {
      EXPECT_EQ(kindOf(r), c.kind);
    }
    EXPECT_EQ(r.Header("access-control-allow-origin").has_value(), c.cors);
    EXPECT_EQ(r.Header("server"), "tablegate/1.0");  // run mode "dev"
    // Every plain-text row is a 405, which is why one fixed body can be expected.
    if (c.kind == Kind::kPlain && std::string(c.method) != "HEAD") {
      EXPECT_EQ(r.body, "Method Not Allowed\n");
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    }
    // HTML rows are either 404 or 405, so the status alone decides which title the page must have.
    if (c.kind == Kind::kHtml) {
      EXPECT_NE(r.body.find(c.status == 404 ? "<title>Not Found</title>"
                                            : "<title>Method Not Allowed</title>"),
                std::string::npos);
    }
  }
  // A route that serves GET does not serve HEAD by itself. No token is sent, so the 405 does not
  // depend on authorization.
  HttpReply head = server_->Send("HEAD", "/health");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.body, "");
}

// The OPTIONS row of the table above asks for nothing and gets 405. The preflights here send
// Origin and at least one Access-Control-Request header, and get an empty 200 whatever the path,
// "/nowhere" included.
TEST_F(HttpSurface, CrossOriginHeaders) {
  // No Origin is sent, yet the headers are expected: they do not depend on the request being a
  // cross-origin one.
  HttpReply plain = server_->Send("GET", "/health");
  EXPECT_EQ(plain.Header("access-control-allow-origin"), "*");
  EXPECT_EQ(plain.Header("access-control-allow-credentials"), "true");
  EXPECT_EQ(plain.Header("access-control-allow-methods"), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(plain.Header("access-control-allow-headers"),
            "Origin,Authorization,Content-Type,Accept");
  EXPECT_EQ(plain.Header("access-control-expose-headers"), "Content-Length");
  EXPECT_FALSE(plain.Header("access-control-max-age"));

  struct {
    const char* target;
    const char* method;
    const char* headers;
    // A null value means that the header must be missing. PATCH is not an allowed method, so its
    // reply lists no methods. Requested headers are filtered without regard to case and returned
    // in the client's spelling: "Content-Type ,ACCEPT,x-a" loses the blank and the unknown name
    // and becomes "Content-Type,ACCEPT".
    std::optional<std::string> allow_methods, allow_headers;
  } preflights[] = {
      {"/api/v1/users", "PUT", "authorization, x-custom", "GET,POST,PUT,DELETE,OPTIONS",
       "authorization"},
      {"/api/v1/users", "PATCH", "", std::nullopt, std::nullopt},
      {"/nowhere", "GET", "", "GET,POST,PUT,DELETE,OPTIONS", std::nullopt},
      {"/health", "", "Content-Type ,ACCEPT,x-a", std::nullopt, "Content-Type,ACCEPT"},
  };
  for (const auto& p : preflights) {
    SCOPED_TRACE(p.target);
    std::map<std::string, std::string> h{{"Origin", "http://example.com"}};
    // An empty string in the table leaves the request header out entirely, which differs from
    // sending it empty.
    if (*p.method) h["Access-Control-Request-Method"] = p.method;
    if (*p.headers) h["Access-Control-Request-Headers"] = p.headers;
    HttpReply r = server_->Send("OPTIONS", p.target, h);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("access-control-allow-methods"), p.allow_methods);
    EXPECT_EQ(r.Header("access-control-allow-headers"), p.allow_headers);
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.Header("access-control-allow-credentials"), "true");
    EXPECT_EQ(r.Header("access-control-expose-headers"), "Content-Length");
  }
}

// The two oversized requests carry no token and still expect 413, not 401, so the size is judged
// before authorization. The missing cross-origin header shows that the refusal also comes before
// those are added.
TEST_F(HttpSurface, BodiesPastTheLimitAre413) {
  HttpReply over = server_->Send("POST", "/api/v1/products", {{"Content-Length", "1001"}},
                                 std::string(1001, 'x'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(kindOf(over), Kind::kHtml);
  EXPECT_NE(over.body.find("Request Entity Too Large"), std::string::npos);
  EXPECT_FALSE(over.Header("access-control-allow-origin"));

  // Without a declared length, a chunked body that runs past the limit.
  std::string chunked;
  // Chunk sizes are hexadecimal: 190 is 400 bytes. Two chunks make 800 and stay under the limit of
  // 1000; the third brings the body to 1200.
  for (int i = 0; i < 3; ++i) chunked += "190\r\n" + std::string(400, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  HttpReply running =
      server_->Send("POST", "/api/v1/products", {{"Transfer-Encoding", "chunked"}}, chunked);
  EXPECT_EQ(running.status, 413);

  HttpReply at_limit = server_->Send("PUT", "/health", {}, std::string(1000, 'z'));
  EXPECT_EQ(at_limit.status, 405);  // read in full, then routed
}

TEST_F(HttpSurface, KeepAliveServesSeveralRequests) {
  // The five requests go one after another through this one connection object, and the index in
  // the message tells which of them failed.
  testing_support::HttpConnection c(server_->port());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.Send("GET", "/health").status, 200) << i;
}

TEST(HttpReplies, LayoutEscapingAndCompression) {
  TempDir dir;
  dir.Write("conf/messages.json", R"({"RO": {"health_ok": "<b>ok & up</b>\u2028",
                                             "health_db_ok": "da"}})");
  Server prod(dir, kBase + kSqlite + "appname = demo\nEnableGzip = true\n", kTables);
  ASSERT_TRUE(prod.Ready());
  HttpReply r = prod.Send("GET", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.Header("server"));  // not in the "prod" run mode
  // Compression is enabled, but this request names no encoding it accepts, so the body has to come
  // unpacked.
  EXPECT_FALSE(r.Header("content-encoding"));
  EXPECT_TRUE(std::regex_match(
      r.body,
      std::regex(
          R"re(\{"app":"demo","database":\{"message":"da","status":"ok"\},)re"
          R"re("message":"\\u003cb\\u003eok \\u0026 up\\u003c/b\\u003e\\u2028",)re"
          R"re("runmode":"","status":"ok","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"\})re")))
      << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));

  HttpReply gz = prod.Send("GET", "/health", {{"Accept-Encoding", "gzip, deflate;q=0.5"}});
  EXPECT_EQ(gz.Header("content-encoding"), "gzip");
  EXPECT_TRUE(inflate(gz.body, 16 + MAX_WBITS).starts_with(R"({"app":"demo","database":)"));
  // In HTTP, "deflate" means the zlib format, hence MAX_WBITS without an offset; a bare deflate
  // stream would fail to unpack here.
  HttpReply df = prod.Send("GET", "/health", {{"Accept-Encoding", "deflate"}});
  EXPECT_EQ(df.Header("content-encoding"), "deflate");
  EXPECT_TRUE(inflate(df.body, MAX_WBITS).starts_with(R"({"app":"demo","database":)"));

  TempDir dev_dir;
  // A run mode that is set to "staging" gives indented JSON, while the server above, with none
  // set, gives compact JSON. The name is reported as it was configured.
  Server dev(dev_dir, kBase + kSqlite + "runmode = staging\n", kTables);
  ASSERT_TRUE(dev.Ready());
  HttpReply indented = dev.Send("GET", "/health");
  EXPECT_TRUE(
      indented.body.starts_with("{\n  \"app\": \"\",\n  \"database\": {\n    \"message\": "))
      << indented.body;
  EXPECT_NE(indented.body.find("\n  \"runmode\": \"staging\",\n"), std::string::npos);
  EXPECT_TRUE(indented.body.ends_with("\"\n}"));
}

TEST(HttpServer, PortInUseStopsWithStatus1) {
  TempDir first_dir, second_dir;
  Server first(first_dir, kBase + kSqlite + "runmode = dev\n", kTables);
  ASSERT_TRUE(first.Ready());
  // Process receives just the binary and a directory, so the test writes the configuration itself.
  // The port is read from the first server once that one is ready and therefore holds it.
  second_dir.Write("conf/app.conf", kBase + kSqlite +
                                        "runmode = dev\nHTTPAddr = 127.0.0.1\nHTTPPort = " +
                                        std::to_string(first.port()) + "\n");
  second_dir.Write("conf/tables.json", kTables);
  testing_support::Process second(TABLEGATE_BINARY, second_dir.path());
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_TRUE(std::regex_search(
      second_dir.Read("logs/app.log"),
      std::regex(
          R"(\[C\] \[startup\.cpp:\d+\]  ListenAndServe:  listen tcp 127\.0\.0\.1:\d+: .+\n$)")))
      << second_dir.Read("logs/app.log");
}

// While PostgreSQL is down, health reports it and the handlers answer their database
// errors; with a pool of one connection, the server recovers only if none of those
// failures kept its connection lent.
TEST(Health, PostgresGoingDownAndComingBack) {
  Database pg{"postgres"};
  SKIP_WITHOUT_LIVE(pg);
  // Both variables hold shell commands, run below to stop and start the database server.
  const char* stop = std::getenv("TABLEGATE_TEST_PG_STOP");
  const char* start = std::getenv("TABLEGATE_TEST_PG_START");
  ASSERT_TRUE(stop && start);
  TempDir dir;
  Server server(dir, kBase + pg.ConfLines() + "language = EN\ndb_max_open_conns = 1\n",
                R"({"pg_database": {"pk": "datname", "columns": ["datname"]}})");
  ASSERT_TRUE(server.Ready()) << dir.Read("logs/app.log");
  // pg_database is a system catalog of PostgreSQL, so the test needs no table of its own, and the
  // row "postgres" serves both the listing and the read by key.
  const std::string listing = "/api/v1/pg_database?datname=postgres";
  EXPECT_EQ(server.Send("GET", listing, kAuthorized).status, 200);

  HttpReply up = server.Send("GET", "/health");
  EXPECT_EQ(up.status, 200);
  EXPECT_NE(up.body.find(R"("database":{"message":"Database connection: OK","status":"ok"})"),
            std::string::npos);

  ASSERT_EQ(std::system(stop), 0);
  // The three replies are only collected while the database is down. They are judged after the
  // start command has run, so the database is not left stopped while they are checked.
  HttpReply down = server.Send("GET", "/health");
  HttpReply list_down = server.Send("GET", listing, kAuthorized);
  HttpReply read_down = server.Send("GET", "/api/v1/pg_database/postgres", kAuthorized);
  int restarted = std::system(start);
  EXPECT_EQ(list_down.status, 500);
  EXPECT_EQ(list_down.body, R"({"error":"Error counting records","success":false})");
  EXPECT_EQ(read_down.status, 500);
  EXPECT_EQ(read_down.body, R"({"error":"Error fetching data","success":false})");
  EXPECT_EQ(down.status, 503);
  EXPECT_NE(
      down.body.find(R"("database":{"message":"Database connection failed","status":"error"})"),
      std::string::npos)
      << down.body;
  // The process itself still works, so the message stays the same and only the status and the
  // database part show the outage.
  EXPECT_NE(down.body.find(R"("message":"Server operational")"), std::string::npos);
  EXPECT_NE(down.body.find(R"("status":"degraded")"), std::string::npos);

  ASSERT_EQ(restarted, 0);
  EXPECT_EQ(server.Send("GET", "/health").status, 200);
  HttpReply back = server.Send("GET", listing, kAuthorized);
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, R"({"data":[{"datname":"postgres"}],"limit":10,"page":1,"success":true,)"
                       R"("total_count":1,"total_pages":1})");
}

}  // namespace

namespace {

TEST(HttpServer, ServerTimeOutClosesAStalledRequest) {
  TempDir dir;
  Server server(dir, kBase + kSqlite + "ServerTimeOut = 1\n", kTables);
  ASSERT_TRUE(server.Ready());
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  timeval limit{10, 0};  // a server that never closes fails the test instead of hanging it
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // A plain socket lets the test send half a request and then stay silent.
  std::string partial = "GET /health HTTP/1.1\r\nHost: x\r\n";  // the header never ends
  boost::asio::write(socket, boost::asio::buffer(partial));
  char byte;
  boost::system::error_code ec;
  auto started = std::chrono::steady_clock::now();
  socket.read_some(boost::asio::buffer(&byte, 1), ec);  // blocks until the server closes
  // End of file means that the server closed without sending a byte; an error page would have made
  // the read succeed.
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
