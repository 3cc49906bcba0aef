// GET /api/v1/openapi.json on the real binary, under two configurations (sessions, raw
// queries and a static token on, then all off): the operations follow the tables' allow
// flags and routing, hidden columns and secrets never appear, and the document with real
// replies of the server passes an OpenAPI 3.1 validator (tests/tools, installed by
// scripts/install-deps; its absence fails the test). The document does not depend on the
// database, so SQLite serves.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>

#include <boost/json.hpp>

#include "base/json_parse.h"
#include "db/database.h"
#include "middleware/credentials.h"
#include "middleware/token.h"
#include "server_fixture.h"

namespace {

using testing_support::Database;
using testing_support::HttpReply;
using testing_support::Server;
using testing_support::TempDir;
namespace json = boost::json;

// Shared by both sides: startLive() writes it to the configuration as jwt_secret and send() signs
// with it. It also serves as a needle in the search for secrets in the document, so it must be a
// string that would not occur there by chance.
const std::string kSecret = "openapi-test-secret";
// The search for secrets looks for the prefix "static-openapi-token", so a new value has to keep
// that prefix or the search must change with it.
const std::string kStaticToken = "static-openapi-token-1234";

// products: every write allowed, a hidden and a locked column. utilizatori: the user table,
// its digest and salt hidden, no writes. notes: creation only ("allow_delete" 2 forbids), a
// column named like the reserved "page". raw and openapi.json share their names with fixed
// routes; Archive can never be reached (requests name tables in lower case).
const std::string kTables = R"({
  "products": {"columns": ["id_", "name", "price", "supplier_secret", "created_at"],
               "hidden": ["supplier_secret"], "locked": ["created_at"],
               "allow_post": 1, "allow_put": 1, "allow_delete": 1},
  "utilizatori": {"columns": ["id_", "nume", "email", "telefon", "parola", "salt"],
                  "hidden": ["parola", "salt"], "locked": ["email"]},
  "notes": {"columns": ["id_", "body", "page"], "allow_post": 1, "allow_put": 0,
            "allow_delete": 2},
  "raw": {"columns": ["id_", "x"], "allow_post": 1},
  "openapi.json": {"columns": ["id_", "y"], "allow_post": 1},
  "Archive": {"columns": ["id_"], "allow_post": 1}
})";

// Only three of the configured tables get a real table here. The others exist in kTables alone,
// which is enough for what the document says about them, but requests that need their rows have
// nothing to read.
const char* const kSchema[] = {
    "CREATE TABLE products (id_ INTEGER PRIMARY KEY, name TEXT, price REAL, "
    "supplier_secret TEXT, created_at TEXT)",
    "CREATE TABLE utilizatori (id_ INTEGER PRIMARY KEY, nume TEXT, email TEXT, telefon TEXT, "
    "parola TEXT, salt TEXT)",
    "CREATE TABLE notes (id_ INTEGER PRIMARY KEY, body TEXT, page TEXT)",
};

// The test parameter. The name becomes the last part of the test's name, so it has to be unique
// and made of letters, digits or underscores.
struct Setup {
  std::string name;
  bool on;  // sessions, raw queries and the static token all on, or all off
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Setup.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const Setup& s, std::ostream* os) {
  *os << s.name;
}

// The server of one configuration, on a SQLite file with the tables and one user.
struct Live {
  // Empty when the server is ready, else the reason it is not. SetUp() checks it before it touches
  // the server.
  std::string failure;
  // Declared before the server on purpose: members are destroyed in reverse order, so the Server
  // object goes first and the directory with its files after it.
  TempDir dir;
  // Stays null when the database could not be prepared. It is set, though not usable, when the
  // process started but did not become ready.
  std::unique_ptr<Server> server;
};

// Fills the database through its own pool and then starts the server on the same directory. The
// result is not null even on error: the reason travels in failure, so the caller can keep the
// object and report it again for later tests.
std::unique_ptr<Live> startLive(bool on) {
  auto live = std::make_unique<Live>();
  auto connector = db::DriverConnector(
      db::Dialect::kSQLite, Database{"sqlite"}.Settings((live->dir.path() / "test.db").string()));
  if (!connector.ok()) {
    live->failure = connector.error().detail();
    return live;
  }
  db::Pool pool(std::move(connector).value());
  for (const char* sql : kSchema) {
    if (auto r = pool.Exec(sql, {}); !r.ok()) {
      live->failure = std::string(sql) + ": " + r.error().detail();
      return live;
    }
  }
  // The values follow the three placeholders: email, parola, salt. The digest is made with the
  // same "pepper" that is stored as the salt, so a login with "pass-word" can be checked. Id and
  // email match the token signed in send(), and telefon, left out of the insert, is NULL.
  db::Value user[] = {std::string("ana@example.com"), middleware::hashParola("pass-word", "pepper"),
                      std::string("pepper")};
  if (auto r = pool.Exec("INSERT INTO utilizatori (id_, nume, email, parola, salt) VALUES "
                         "(7, 'Ana', ?, ?, ?)",
                         user);
      !r.ok()) {
    live->failure = r.error().detail();
    return live;
  }
  // One setting per line. auth_salt_column names the column that holds "pepper" above, and the
  // error text compared in the first test is the English one. ConfLines() has to end its last
  // line, because the optional block is appended straight after it.
  std::string conf = "jwt_secret = " + kSecret +
                     "\nlanguage = EN\nCopyRequestBody = true\nauth_salt_column = salt\n" +
                     Database{"sqlite"}.ConfLines();
  // These four settings go together, which is what on() stands for in the tests. "crumb" is the
  // cookie name that the security test expects to find in the document.
  if (on) {
    conf += "SessionOn = true\nSessionName = crumb\nallow_raw_query = true\napi_token = " +
            kStaticToken + "\n";
  }
  live->server = std::make_unique<Server>(live->dir, conf, kTables);
  if (!live->server->Ready()) {
    // The server object is kept in this case, since its captured error output is the best
    // explanation of a failed start.
    live->failure = "the server did not start: " + live->server->process().Stderr();
  }
  return live;
}

// Every test fetches and parses the document anew in SetUp(), while the server behind it is
// started once per configuration and shared. Rows written by one test therefore stay visible to
// later ones, and a test must not count on an empty table or on particular new ids.
class OpenApi : public ::testing::TestWithParam<Setup> {
 protected:
  // Keyed by on(), so it holds at most two servers. A map is needed because GoogleTest runs each
  // test under both parameters before the next test, so the two servers are alive side by side.
  static std::map<bool, std::unique_ptr<Live>>& lives() {
    static std::map<bool, std::unique_ptr<Live>> m;
    return m;
  }
  // Destroys the servers and their directories when the suite ends, instead of leaving that to the
  // destruction of statics at exit.
  static void TearDownTestSuite() { lives().clear(); }

  void SetUp() override {
    // Indexing inserts a null pointer on first use, and the reference lets the next line fill that
    // same slot. A failed start is stored too, so the remaining tests report it at once and do not
    // try again.
    auto& live = lives()[on()];
    if (!live) live = startLive(on());
    ASSERT_TRUE(live->failure.empty()) << live->failure;
    // Has to come before the first send(), which reaches the server through this pointer.
    live_ = live.get();
    HttpReply r = send("GET", "/api/v1/openapi.json");
    ASSERT_EQ(r.status, 200) << r.body;
    text_ = r.body;
    auto parsed = base::ParseJson(text_);
    ASSERT_TRUE(parsed.ok()) << parsed.error().detail();
    ASSERT_TRUE(parsed.value().is_object());
    // Copies the object out of the local result, so the pointers that operation() hands out stay
    // valid until the test ends.
    doc_ = parsed.value().as_object();
  }

  bool on() const { return GetParam().on; }

  // A request with credentials: the static token where there is one, else a signed token.
  HttpReply send(const std::string& method, const std::string& target,
                 const std::optional<std::string>& body = std::nullopt) const {
    std::string token = kStaticToken;
    // Without a static token the server has only signed tokens to go by, so one is made for user 7
    // at the time of each call, which keeps it from being stale.
    if (!on()) {
      token = middleware::SignToken(kSecret, 7, "ana@example.com", std::chrono::system_clock::now())
                  .value();
    }
    std::map<std::string, std::string> headers = {{"Authorization", "Bearer " + token}};
    if (body) headers["Content-Type"] = "application/json";
    return live_->server->Send(method, target, headers, body);
  }

  // The operation object of `method` (lower case) on the document's `path`, or null.
  const json::object* operation(const std::string& path, const std::string& method) const {
    // The two lookups differ on purpose: a document without "paths" throws and fails the test,
    // while an absent path or method is a normal answer, returned as null.
    const json::value* item = doc_.at("paths").as_object().if_contains(path);
    if (item == nullptr) return nullptr;
    const json::value* op = item->as_object().if_contains(method);
    return op == nullptr ? nullptr : &op->as_object();
  }

  // Collects names into a set, so a parameter listed twice counts once. A test that cares about
  // duplicates must compare with the size of the array. An operation without parameters gives an
  // empty set.
  std::set<std::string> parameterNames(const json::object& op) const {
    std::set<std::string> names;
    if (const json::value* params = op.if_contains("parameters")) {
      for (const auto& p : params->as_array()) {
        names.insert(std::string(p.as_object().at("name").as_string()));
      }
    }
    return names;
  }

  // Not owned: the map in lives() keeps the object until the suite is torn down.
  Live* live_ = nullptr;
  // The body exactly as received, needed for the byte comparison, the search for secrets and the
  // validator; doc_ is the same text parsed.
  std::string text_;
  json::object doc_;
};

INSTANTIATE_TEST_SUITE_P(Settings, OpenApi,
                         ::testing::Values(Setup{"SessionsRawAndStaticTokenOn", true},
                                           Setup{"SessionsRawAndStaticTokenOff", false}),
                         [](const auto& info) { return info.param.name; });

// The error body is compared as text, so the order of its keys and the configured language matter
// as well as its content.
TEST_P(OpenApi, IsGuardedAndServedAsOpenApi31Json) {
  HttpReply anonymous = live_->server->Send("GET", "/api/v1/openapi.json");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body,
            R"({"error":"Authentication token missing or invalid","success":false})");

  HttpReply r = send("GET", "/api/v1/openapi.json");
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(doc_.at("openapi"), "3.1.0");
  EXPECT_EQ(r.body, text_) << "the document is built once and sent as built";
}

TEST_P(OpenApi, OperationsFollowAllowFlagsSettingsAndRouting) {
  // One row of the table: whether the document has this method on this path. An absent path and an
  // absent method on a known path count alike, as operation() returns null for both.
  struct Case {
    std::string path, method;
    bool present;
    std::string operation_id;  // checked when present
  };
  const std::vector<Case> cases = {
      {"/api/v1/products", "get", true, "list_products"},
      {"/api/v1/products", "post", true, "create_products"},
      {"/api/v1/products/{id}", "get", true, "read_products"},
      {"/api/v1/products/{id}", "put", true, "update_products"},
      {"/api/v1/products/{id}", "delete", true, "delete_products"},
      // writes forbidden
      {"/api/v1/utilizatori", "get", true, "list_utilizatori"},
      {"/api/v1/utilizatori", "post", false, ""},
      {"/api/v1/utilizatori/{id}", "get", true, "read_utilizatori"},
      {"/api/v1/utilizatori/{id}", "put", false, ""},
      {"/api/v1/utilizatori/{id}", "delete", false, ""},
      {"/api/v1/notes", "post", true, "create_notes"},
      {"/api/v1/notes/{id}", "put", false, ""},
      {"/api/v1/notes/{id}", "delete", false, ""},
      // GET /api/v1/raw is the raw query, whether or not it is on; POST creates in the table
      {"/api/v1/raw", "get", on(), "raw_query"},
      {"/api/v1/raw", "post", true, "create_raw"},
      {"/api/v1/raw/{id}", "get", true, "read_raw"},
      // GET on the document's path is the document, never the table's listing
      {"/api/v1/openapi.json", "get", true, "openapi"},
      {"/api/v1/openapi.json", "post", true, "create_openapi.json"},
      {"/api/v1/openapi.json/{id}", "get", true, "read_openapi.json"},
      {"/api/v1/Archive", "post", false, ""},
      {"/api/v1/archive", "post", false, ""},
      {"/api/v1/auth/login", "post", true, "login"},
      {"/api/v1/auth/login-session", "post", on(), "login_session"},
      {"/api/v1/auth/logout", "post", true, "logout"},
      {"/health", "get", true, "health"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same assertions below.
    SCOPED_TRACE(c.method + " " + c.path);
    const json::object* op = operation(c.path, c.method);
    // Stops at the first row that differs. Comparing presence in both directions catches an
    // operation that should be missing as well as one that should be there.
    ASSERT_EQ(op != nullptr, c.present);
    if (op != nullptr) {
      EXPECT_EQ(op->at("operationId"), c.operation_id.c_str());
    }
  }
  // Each documented operation is what the server does: the raw query answers 200, not 403.
  if (on()) {
    // The query decodes to "SELECT 1", which needs no table, so the status depends only on whether
    // raw queries are on.
    EXPECT_EQ(send("GET", "/api/v1/raw?q=SELECT%201").status, 200);
  }
  // The counterpart for a forbidden write: the table has no allow_post, the document has no such
  // operation, and the server refuses it although the credentials are good.
  EXPECT_EQ(send("POST", "/api/v1/utilizatori", R"({"nume": "x"})").status, 403);
}

TEST_P(OpenApi, HiddenColumnsAndSecretsNeverAppear) {
  // The whole text is searched, not just the schema keys, so a name that slips into a description,
  // an example or an operation id is caught too. A shortened token would still match its prefix.
  for (const char* absent : {"supplier_secret", "parola", "salt", "static-openapi-token", "Archive",
                             "archive", kSecret.c_str()}) {
    EXPECT_EQ(text_.find(absent), std::string::npos) << absent;
  }
  // The record schema holds the visible columns, and creation takes the hidden one no more
  // than the key.
  const json::object* read = operation("/api/v1/products/{id}", "get");
  ASSERT_NE(read, nullptr);
  // Walks down to the schema of the "data" member in the 200 reply. Each at() throws when its key
  // is missing, so a change of the reply's shape fails the test here rather than giving an empty
  // set.
  const json::object& record = read->at("responses")
                                   .at("200")
                                   .at("content")
                                   .at("application/json")
                                   .at("schema")
                                   .at("properties")
                                   .at("data")
                                   .as_object();
  std::set<std::string> columns;
  for (const auto& member : record.at("properties").as_object()) columns.insert(member.key());
  // Of the five configured columns only supplier_secret is gone. The locked created_at can be
  // read, so it belongs here.
  EXPECT_EQ(columns, (std::set<std::string>{"created_at", "id_", "name", "price"}));

  // Gives the columns a request body may hold. A missing operation yields an empty set, which then
  // fails the comparison with the expected names.
  auto bodyColumns = [&](const std::string& path, const std::string& method) {
    std::set<std::string> names;
    const json::object* op = operation(path, method);
    if (op == nullptr) return names;
    for (const auto& member : op->at("requestBody")
                                  .at("content")
                                  .at("application/json")
                                  .at("schema")
                                  .at("properties")
                                  .as_object()) {
      names.insert(member.key());
    }
    return names;
  };
  // A locked column may be set at creation but not changed later: created_at is in this body and
  // absent from the update body below. The key id_ is in neither.
  EXPECT_EQ(bodyColumns("/api/v1/products", "post"),
            (std::set<std::string>{"created_at", "name", "price"}));
  EXPECT_EQ(bodyColumns("/api/v1/products/{id}", "put"), (std::set<std::string>{"name", "price"}));
}

TEST_P(OpenApi, ListingTakesEveryFilterOperatorOnVisibleColumns) {
  const json::object* list = operation("/api/v1/products", "get");
  ASSERT_NE(list, nullptr);
  std::set<std::string> names = parameterNames(*list);
  for (const char* reserved : {"limit", "page", "sortby", "order", "distinct", "all"}) {
    EXPECT_TRUE(names.contains(reserved)) << reserved;
  }
  for (const char* column : {"id_", "name", "price", "created_at"}) {
    EXPECT_TRUE(names.contains(column)) << column;
    for (const char* op : {"exact", "gt", "gte", "lt", "lte", "iexact", "contains", "icontains",
                           "startswith", "istartswith", "endswith", "iendswith", "isnull"}) {
      std::string name = std::string(column) + "__" + op;
      EXPECT_TRUE(names.contains(name)) << name;
    }
  }
  // Six reserved names, and for each of the four visible columns the bare name plus 13 operators:
  // 6 + 4 * 14 = 62. As all of these were found above, the exact count shows that nothing else is
  // listed, such as a filter on the hidden column.
  EXPECT_EQ(names.size(), 6u + 4u * 14u);

  // Every documented filter is one the listing takes.
  for (const char* query : {"name__icontains=lamp", "price__gte=2", "created_at__isnull=1", "id_=1",
                            "order=desc&sortby=price&limit=5&page=2"}) {
    // Only the status matters, so the table may be empty when this runs.
    EXPECT_EQ(send("GET", std::string("/api/v1/products?") + query).status, 200) << query;
  }

  // A column named like a reserved parameter is filtered with operators only; the reserved
  // name stays the page number.
  const json::object* notes = operation("/api/v1/notes", "get");
  ASSERT_NE(notes, nullptr);
  std::set<std::string> note_params = parameterNames(*notes);
  // Counted in the array itself, because the set of names would hide a second "page" coming from
  // the column.
  size_t pages = 0;
  for (const auto& p : notes->at("parameters").as_array()) {
    if (p.at("name") == "page") ++pages;
  }
  EXPECT_EQ(pages, 1u);
  // Equal sizes mean that no parameter name occurs twice, whatever the name.
  EXPECT_EQ(notes->at("parameters").as_array().size(), note_params.size());
  EXPECT_TRUE(note_params.contains("page__gt"));
  EXPECT_TRUE(note_params.contains("body__icontains"));
}

TEST_P(OpenApi, SecuritySchemesMatchTheGuard) {
  const json::object& schemes = doc_.at("components").at("securitySchemes").as_object();
  std::set<std::string> names;
  for (const auto& member : schemes) names.insert(member.key());
  std::set<std::string> expected = {"bearerToken"};
  // The signed token works in both configurations; the other two schemes exist only when their
  // settings are on.
  if (on()) expected.insert({"apiToken", "sessionCookie"});
  EXPECT_EQ(names, expected);
  EXPECT_EQ(schemes.at("bearerToken").at("scheme"), "bearer");
  if (on()) {
    EXPECT_EQ(schemes.at("sessionCookie").at("in"), "cookie");
    EXPECT_EQ(schemes.at("sessionCookie").at("name"), "crumb");
    EXPECT_EQ(schemes.at("apiToken").at("scheme"), "bearer");
  }
  // The default requirements of the whole document. Their names must equal the defined schemes, so
  // no scheme is defined without being used and none is used without a definition.
  std::set<std::string> alternatives;
  for (const auto& requirement : doc_.at("security").as_array()) {
    for (const auto& member : requirement.as_object()) alternatives.insert(member.key());
  }
  EXPECT_EQ(alternatives, expected);

  // The routes that the guard lets through need no credentials in the document either.
  for (const auto& [path, method] : std::vector<std::pair<std::string, std::string>>{
           {"/api/v1/auth/login", "post"}, {"/api/v1/auth/logout", "post"}, {"/health", "get"}}) {
    const json::object* op = operation(path, method);
    ASSERT_NE(op, nullptr) << path;
    // In OpenAPI an empty list on an operation overrides the document's default and means no
    // credentials. Leaving the key out would mean the default applies, which is what the check on
    // products after this loop expects.
    EXPECT_EQ(op->at("security"), json::array()) << path;
  }
  EXPECT_EQ(operation("/api/v1/products", "get")->if_contains("security"), nullptr);
}

// Runs the validator of tests/tools on the document and the replies; "" when it accepts
// them, else what it said.
std::string validate(const TempDir& dir, const std::string& document, const json::array& replies) {
  const std::filesystem::path tools = std::filesystem::path(TABLEGATE_SOURCE_DIR) / "tests/tools";
  // Checked first so that a missing installation gives a clear instruction instead of an error
  // from node about a module.
  if (!std::filesystem::exists(tools / "node_modules/@seriousme/openapi-schema-validator")) {
    return "the OpenAPI validator is not installed in " + tools.string() +
           "/node_modules: run scripts/install-deps";
  }
  const auto doc_file = dir.Write("openapi.json", document);
  const auto replies_file = dir.Write("replies.json", json::serialize(replies));
  // The quotes keep a path with spaces in one argument. Error output is merged into standard
  // output because popen() reads only the latter.
  std::string command = "node '" + (tools / "check-openapi.mjs").string() + "' '" +
                        doc_file.string() + "' '" + replies_file.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "cannot run node";
  std::string output;
  char buf[4096];
  // Reads until the end before closing, so the child cannot stall on a full pipe. The buffer is
  // not terminated, so exactly n bytes are appended.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  // This is a wait status and not the plain exit code: on Linux an exit code of 1 appears as 256.
  // Zero still means a normal exit with success.
  int status = ::pclose(pipe);
  if (status == 0) return "";
  return "the validator failed (status " + std::to_string(status) + "):\n" + output;
}

TEST_P(OpenApi, ValidatorAcceptsTheDocumentAndTheServersReplies) {
  json::array replies;
  // Records one exchange under the document's path for it; answers the reply's JSON (null
  // when it is none).
  auto exchange = [&](const std::string& method, const std::string& target, const std::string& path,
                      const std::optional<std::string>& body = {}, bool credentials = true) {
    // Without credentials the call bypasses send() and passes no headers at all, so a body goes
    // out with no content type given here.
    HttpReply r =
        credentials ? send(method, target, body) : live_->server->Send(method, target, {}, body);
    auto parsed = base::ParseJson(r.body);
    // An EXPECT and not an ASSERT: the latter returns without a value, which does not compile in a
    // lambda that returns JSON.
    EXPECT_TRUE(parsed.ok()) << method << " " << target << ": " << r.body;
    if (!parsed.ok()) return json::value();
    // Stores the path as the document spells it, for example "/api/v1/products/{id}" for a request
    // to a particular id, so that the reply can be matched to its operation.
    replies.push_back(json::object{
        {"method", method}, {"path", path}, {"status", r.status}, {"body", parsed.value()}});
    return parsed.value();
  };

  // Comes first because the reads, updates and deletes below work on this row.
  auto created = exchange("POST", "/api/v1/products", "/api/v1/products",
                          R"({"name": "Lamp", "price": 9.5, "created_at": "2024-05-01"})");
  ASSERT_TRUE(created.is_object() && created.as_object().contains("id_"))
      << json::serialize(created);
  // Taken from the reply and not assumed, since the database is shared with the other tests of the
  // configuration.
  const std::string id = std::to_string(created.at("id_").to_number<int64_t>());
  const std::string record = "/api/v1/products/{id}";
  // From here on the statuses are not asserted. Refused requests, such as this one with a hidden
  // column, are recorded on purpose so that error replies are validated against the document as
  // well.
  exchange("POST", "/api/v1/products", "/api/v1/products", R"({"supplier_secret": "x"})");
  exchange("GET", "/api/v1/products?price__gte=1&sortby=price&order=desc", "/api/v1/products");
  exchange("GET", "/api/v1/products?distinct=name&all=1", "/api/v1/products");
  exchange("GET", "/api/v1/products?nothing=1", "/api/v1/products");
  exchange("GET", "/api/v1/products/" + id, record);
  exchange("GET", "/api/v1/products/999999", record);
  exchange("PUT", "/api/v1/products/" + id, record, R"({"name": "Desk lamp"})");
  // Tries to change the locked column, while the update before it touches a free one.
  exchange("PUT", "/api/v1/products/" + id, record, R"({"created_at": "2020-01-01"})");
  exchange("DELETE", "/api/v1/products/" + id, record);
  // The same request again, now for a row that is already deleted, so both outcomes of a delete
  // are recorded. The order of these calls matters.
  exchange("DELETE", "/api/v1/products/" + id, record);
  exchange("GET", "/api/v1/utilizatori/7", "/api/v1/utilizatori/{id}");
  exchange("GET", "/api/v1/openapi.json", "/api/v1/openapi.json", std::nullopt, false);
  exchange("GET", "/api/v1/products", "/api/v1/products", std::nullopt, false);
  exchange("GET", "/health", "/health", std::nullopt, false);
  const std::string login = R"({"email": "ana@example.com", "parola": "pass-word"})";
  exchange("POST", "/api/v1/auth/login", "/api/v1/auth/login", login, false);
  // A login without the password, followed by one with an empty object, to record the replies to
  // incomplete input.
  exchange("POST", "/api/v1/auth/login", "/api/v1/auth/login", R"({"email": "ana@example.com"})",
           false);
  exchange("POST", "/api/v1/auth/login", "/api/v1/auth/login", "{}", false);
  // The document has these operations only in this configuration, so their replies could not be
  // matched to it otherwise.
  if (on()) {
    exchange("POST", "/api/v1/auth/login-session", "/api/v1/auth/login-session", login, false);
    exchange("GET", "/api/v1/raw?q=SELECT%20name%2C%20NULL%20AS%20n%20FROM%20products",
             "/api/v1/raw");
    exchange("GET", "/api/v1/raw?q=DELETE%20FROM%20products", "/api/v1/raw");
  }
  exchange("POST", "/api/v1/auth/logout", "/api/v1/auth/logout", std::nullopt, false);

  std::string problems = validate(live_->dir, text_, replies);
  // Compared with the empty string so that a failure prints what the validator said about all the
  // replies together.
  EXPECT_EQ(problems, "");
}

}  // namespace
