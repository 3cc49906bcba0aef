// What one large request costs the server in memory. A create or an update whose body is one
// long string value is read once and parsed in place: the value reaches SQLite as a view of
// the body, so the server's peak resident size grows by the body and the record SQLite builds
// from it, about twice the body, rather than once more for every stage the body passes.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "db/database.h"
#include "db/records.h"
#include "server_fixture.h"

namespace {

using testing_support::Database;
using testing_support::HttpReply;
using testing_support::Server;
using testing_support::TempDir;

// Whether the server runs under AddressSanitizer or ThreadSanitizer, whose allocators keep
// freed blocks aside and add memory of their own to every block: resident sizes then say
// little about the server's own use.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif
#else
constexpr bool kSanitizer = false;
#endif

const std::string kToken = "body-memory-token";
constexpr size_t kValueBytes = 40u << 20;  // below the server's default 64 MiB body limit

// The figure `field` ("VmHWM:", the peak resident size so far, or "VmRSS:", the resident
// size now) of process `pid`, in bytes; 0 when unreadable.
size_t statusBytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}

std::string bodyWith(const std::string& value_text) {
  return R"({"note": ")" + value_text + R"(", "id_": 7})";
}

struct Case {
  const char* name;
  const char* method;
  const char* target;
  unsigned status;
  std::string escaped_unit;  // the value's text is this, repeated
  size_t unit_length;        // the length of one unit once decoded
};

const Case kCases[] = {
    {"create with plain text", "POST", "/api/v1/notes", 201, "x", 1},
    {"create with escapes", "POST", "/api/v1/notes", 201, "abcdefghijkl\\u00e9\\n", 15},
    {"update with plain text", "PUT", "/api/v1/notes/1", 200, "y", 1},
};

TEST(BodyMemory, OneLargeStringCostsAboutTwiceTheBody) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto connector = db::DriverConnector(
        db::Dialect::kSQLite, Database{"sqlite"}.Settings((dir.path() / "test.db").string()));
    ASSERT_TRUE(connector.ok()) << connector.error().detail();
    db::Pool pool(std::move(connector).value());
    for (const char* sql : {"CREATE TABLE notes (id_ INTEGER PRIMARY KEY AUTOINCREMENT, note TEXT)",
                            "INSERT INTO notes (note) VALUES ('first')"}) {
      auto done = pool.Exec(sql, {});
      ASSERT_TRUE(done.ok()) << done.error().detail();
    }
    Server server(dir,
                  "jwt_secret = s\nCopyRequestBody = true\nlanguage = EN\napi_token = " + kToken +
                      "\ndb_type = sqlite\ndb_name = test.db\n"
                      // Memory is measured here, not the disk: no waiting for it to sync.
                      "sqlite_synchronous = OFF\n",
                  R"({"notes": {"columns": ["id_", "note"], "allow_post": 1, "allow_put": 1}})");
    ASSERT_TRUE(server.Ready()) << dir.Read("logs/app.log");
    const std::map<std::string, std::string> headers = {{"Authorization", "Bearer " + kToken},
                                                        {"Content-Type", "application/json"}};

    // The same request with a short value first, so that what every request sets up once
    // (statements, buffers, thread state) is in place before the peak is read.
    HttpReply warm = server.Send(c.method, c.target, headers, bodyWith(c.escaped_unit));
    ASSERT_EQ(warm.status, c.status) << warm.error << warm.body;

    std::string block;
    for (int i = 0; i < 4096; ++i) block.append(c.escaped_unit);
    std::string value_text;
    while (value_text.size() + block.size() <= kValueBytes) value_text.append(block);
    size_t units = value_text.size() / c.escaped_unit.size();
    std::string body = bodyWith(value_text);
    value_text = std::string();

    size_t before = statusBytes(server.process().pid(), "VmHWM:");
    ASSERT_GT(before, 0u);
    HttpReply reply = server.Send(c.method, c.target, headers, body);
    size_t after = statusBytes(server.process().pid(), "VmHWM:");
    ASSERT_EQ(reply.status, c.status) << reply.error << reply.body.substr(0, 200);

    // The whole value was stored, decoded, with its length.
    std::string key = "1";
    if (c.status == 201) {
      boost::json::error_code ec;
      boost::json::value created = boost::json::parse(reply.body, ec);
      ASSERT_FALSE(ec) << reply.body;
      key = std::to_string(created.at("id_").as_int64());
    }
    std::vector<db::Value> args = {key};
    auto stored =
        db::QueryValue(pool, "SELECT length(CAST(note AS BLOB)) FROM notes WHERE id_ = ?", args);
    ASSERT_TRUE(stored.ok()) << stored.error().detail();
    EXPECT_EQ(stored.value(), std::to_string(units * c.unit_length));

    double growth = static_cast<double>(after - before);
    RecordProperty(std::string(c.name) + ": peak growth per body byte",
                   std::to_string(growth / static_cast<double>(body.size())));
    // Under AddressSanitizer the same requests peak about a third of a body higher (2.3
    // times the body), too close to the bound to hold it there, and under ThreadSanitizer
    // four times higher. The request, its reply, the stored value and the clean exit are
    // still checked.
    if (kSanitizer) continue;
    EXPECT_LT(growth, 2.5 * static_cast<double>(body.size()))
        << "the peak resident size grew by " << growth << " bytes for a body of " << body.size();
  }
}

// libpq keeps its output buffer at the size of the largest statement it sent: a pooled
// connection that sent one large value is closed when returned, so that the memory goes
// back once the request is answered instead of staying with the idle connection.
TEST(BodyMemory, APostgresConnectionKeepsNoBufferOfALargeValue) {
  const Database postgres{"postgres"};
  SKIP_WITHOUT_LIVE(postgres);
  TempDir dir;
  auto connector = db::DriverConnector(db::Dialect::kPostgreSQL, postgres.Settings());
  ASSERT_TRUE(connector.ok()) << connector.error().detail();
  db::Pool pool(std::move(connector).value());
  for (const char* sql : {"DROP TABLE IF EXISTS big_notes",
                          "CREATE TABLE big_notes (id_ BIGSERIAL PRIMARY KEY, note TEXT)"}) {
    auto done = pool.Exec(sql, {});
    ASSERT_TRUE(done.ok()) << done.error().detail();
  }
  {
    Server server(dir,
                  "jwt_secret = s\nCopyRequestBody = true\nlanguage = EN\napi_token = " + kToken +
                      "\n" + postgres.ConfLines(),
                  R"({"big_notes": {"columns": ["id_", "note"], "allow_post": 1}})");
    ASSERT_TRUE(server.Ready()) << dir.Read("logs/app.log");
    const std::map<std::string, std::string> headers = {{"Authorization", "Bearer " + kToken},
                                                        {"Content-Type", "application/json"}};
    ASSERT_EQ(server.Send("POST", "/api/v1/big_notes", headers, bodyWith("x")).status, 201);
    std::string body = bodyWith(std::string(kValueBytes, 'x'));

    size_t before = statusBytes(server.process().pid(), "VmRSS:");
    ASSERT_GT(before, 0u);
    HttpReply reply = server.Send("POST", "/api/v1/big_notes", headers, body);
    ASSERT_EQ(reply.status, 201) << reply.error << reply.body.substr(0, 200);
    size_t after = statusBytes(server.process().pid(), "VmRSS:");
    // The next statements run on a fresh connection.
    EXPECT_EQ(server.Send("POST", "/api/v1/big_notes", headers, bodyWith("y")).status, 201);

    double growth = static_cast<double>(after) - static_cast<double>(before);
    RecordProperty("resident growth after a large create, per body byte",
                   std::to_string(growth / static_cast<double>(body.size())));
    if (!kSanitizer) {
      EXPECT_LT(growth, 0.25 * static_cast<double>(body.size()))
          << "the resident size stayed " << growth << " bytes above what it was";
    }
  }
  (void)pool.Exec("DROP TABLE IF EXISTS big_notes", {});
}

}  // namespace
