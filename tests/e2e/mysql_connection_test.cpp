// The MySQL backend against a real MariaDB server (scripts/with-test-databases provides one
// and exports its address; without it these tests are skipped).

#include "db/backends/mysql_connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "db/record_text.h"

namespace {

using RowText = std::vector<std::optional<std::string>>;

// ---- against the server ------------------------------------------------------------

class CollectingSink : public db::RowSink {
 public:
  // The calls are counted because query() requires exactly one per statement. Names are copied
  // into strings of the sink, so a test can read them after the query has ended.
  void Columns(std::span<const std::string> names) override {
    ++columns_calls;
    columns.assign(names.begin(), names.end());
  }
  void Row(std::span<const db::Cell> cells) override {
    RowText out;
    for (const db::Cell& c : cells) {
      // The null flag decides, not the text: NULL becomes nullopt and an empty value stays an
      // empty string. The copy goes by length, so zero bytes inside a BLOB survive.
      out.push_back(c.null ? std::nullopt : std::optional<std::string>(std::string(c.text)));
    }
    rows.push_back(std::move(out));
  }

  int columns_calls = 0;
  std::vector<std::string> columns;
  std::vector<RowText> rows;
};

// Sets the process's time zone for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copies the old value first, because the pointer from getenv may no longer be valid once
    // setenv has changed the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // A variable that was not set before is removed again; setting it to an empty string would not
    // be the same state.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Continues after the inserted text, so a replacement that contains the pattern is not expanded
// again. The pattern must not be empty, as an empty one is found at every position and the loop
// would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Each test gets two connections: conn_ is the one under test, and admin_ changes tables or ends
// sessions behind its back. Both come from the same settings, so they see the same database.
class MySqlConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* names[] = {"TABLEGATE_TEST_MYSQL_HOST", "TABLEGATE_TEST_MYSQL_PORT",
                           "TABLEGATE_TEST_MYSQL_USER", "TABLEGATE_TEST_MYSQL_PASSWORD",
                           "TABLEGATE_TEST_MYSQL_DB"};
    // Runs parallel to the list of variable names: the entry at index k receives the value of the
    // variable at index k, so both lists have to keep their order.
    std::string* fields[] = {&settings_.server, &settings_.port, &settings_.user,
                             &settings_.password, &settings_.name};
    for (size_t k = 0; k < std::size(names); ++k) {
      const char* v = std::getenv(names[k]);
      *fields[k] = v != nullptr ? v : "";
    }
    // Only a missing host skips the test. Other variables that are not set become empty strings
    // and show up as a failure to connect.
    if (settings_.server.empty()) {
      GTEST_SKIP() << "no MariaDB test server: TABLEGATE_TEST_MYSQL_HOST is not set; run the "
                      "tests under scripts/with-test-databases";
    }
    conn_ = open();
    ASSERT_NE(conn_, nullptr);
    admin_ = open();
    ASSERT_NE(admin_, nullptr);
  }

  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when there is no connection to drop
    // anything with.
    if (!admin_) return;
    for (const std::string& t : tables_) {
      // Drops through admin_, since a test may have changed or lost the state of conn_. IF EXISTS
      // covers a name that was recorded although its creation failed.
      auto dropped = admin_->Exec("DROP TABLE IF EXISTS " + t, {});
      EXPECT_TRUE(dropped.ok()) << dropped.error().detail();
    }
  }

  // A new connection, or null after recording a failure.
  db::ConnectionPtr open() { return open(settings_); }
  // Records the failure and returns null instead of stopping the test, so callers check the
  // pointer before they use it.
  static db::ConnectionPtr open(const db::ConnectionSettings& settings) {
    auto opened = db::OpenMySql(settings);
    if (!opened.ok()) {
      ADD_FAILURE() << "open failed: " << opened.error().detail();
      return nullptr;
    }
    return std::move(opened).value();
  }

  // Creates a table of a name no other test uses, dropped after the test.
  std::string table(std::string_view columns) {
    static int counter = 0;
    // The process id keeps test programs that share a database apart, and the counter separates
    // the tables within one program, as in "tg_my_4711_1" and "tg_my_4711_2".
    std::string name = "tg_my_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    auto created = admin_->Exec(
        "CREATE TABLE " + name + " (" + std::string(columns) + ") DEFAULT CHARSET=utf8mb4", {});
    EXPECT_TRUE(created.ok()) << created.error().detail();
    tables_.push_back(name);
    return name;
  }

  static void exec(db::Connection& c, const std::string& sql, std::vector<db::Value> args = {}) {
    auto r = c.Exec(sql, args);
    // The text after << is built only when the check fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().detail();
  }

  // Failures are recorded but do not end the test, and the sink may then hold no rows. Callers
  // that index into the rows check their number first.
  static CollectingSink query(db::Connection& c, const std::string& sql,
                              std::vector<db::Value> args = {}) {
    CollectingSink sink;
    base::Error err = c.Query(sql, args, sink);
    EXPECT_FALSE(err) << sql << ": " << err.detail();
    EXPECT_EQ(sink.columns_calls, 1) << sql;
    return sink;
  }

  // The one value of a one-row, one-column result.
  static std::optional<std::string> scalar(db::Connection& c, const std::string& sql,
                                           std::vector<db::Value> args = {}) {
    // A NULL value and a result of the wrong shape both give nullopt, but the latter also records
    // a failure, so the test cannot pass by mistaking one for the other.
    CollectingSink sink = query(c, sql, std::move(args));
    if (sink.rows.size() != 1 || sink.rows[0].size() != 1) {
      ADD_FAILURE() << sql << ": expected one value, got " << sink.rows.size() << " rows";
      return std::nullopt;
    }
    return sink.rows[0][0];
  }

  // Reads a counter of the connection's own session. The read is itself a prepared statement on
  // that connection, so its first use adds to the counters it reports; tests that compare numbers
  // have to allow for that.
  int64_t sessionStatus(db::Connection& c, const std::string& name) {
    auto v = scalar(c,
                    "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                    "WHERE VARIABLE_NAME = ?",
                    {name});
    return v ? std::stoll(*v) : -1;
  }

  db::ConnectionSettings settings_;  // of the test server
  db::ConnectionPtr conn_;
  db::ConnectionPtr admin_;  // makes and drops tables, kills sessions
  std::vector<std::string> tables_;
};

struct OpenFailure {
  std::string name;
  // A pointer to member lets one loop spoil a different setting in each case while the others stay
  // right.
  std::string db::ConnectionSettings::*field;
  std::string value;
  std::string says;
  std::string password = {};  // empty: the right one
};

TEST_F(MySqlConnection, FailedOpenSaysWhyWithoutThePassword) {
  // This text is also searched for in every error message below. The rows with a bad port use it
  // as their password too, so the search covers the failures that happen before any connection is
  // tried.
  const std::string wrong = "not-the-password";
  const OpenFailure cases[] = {
      {"wrong password", &db::ConnectionSettings::password, wrong,
       "Access denied for user '" + settings_.user + "'"},
      {"unknown user", &db::ConnectionSettings::user, "tg_no_such_user",
       "Access denied for user 'tg_no_such_user'"},
      {"unknown database", &db::ConnectionSettings::name, "tg_no_such_db", "tg_no_such_db"},
      // A port that is no port fails before anything is tried.
      {"port not a number", &db::ConnectionSettings::port, "33o6",
       "MySQL port \"33o6\" is not a number from 1 to 65535", wrong},
      {"port zero", &db::ConnectionSettings::port, "0", "MySQL port \"0\"", wrong},
      {"port too large", &db::ConnectionSettings::port, "65536", "MySQL port \"65536\"", wrong},
      {"port negative", &db::ConnectionSettings::port, "-3306", "MySQL port \"-3306\"", wrong},
      {"port with a blank", &db::ConnectionSettings::port, "3306 ", "MySQL port \"3306 \"", wrong},
      {"port empty", &db::ConnectionSettings::port, "", "MySQL port \"\"", wrong},
  };
  for (const OpenFailure& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a fresh copy, so a case does not inherit the spoiled setting of the one before.
    db::ConnectionSettings settings = settings_;
    if (!c.password.empty()) settings.password = c.password;
    settings.*c.field = c.value;
    auto opened = db::OpenMySql(settings);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().detail().find(c.says), std::string::npos) << opened.error().detail();
    EXPECT_EQ(opened.error().detail().find(wrong), std::string::npos) << opened.error().detail();
  }
}

TEST_F(MySqlConnection, CredentialsHoldingQuotesBlanksAndSeparatorsConnect) {
  db::ConnectionSettings settings = settings_;
  const char* user = std::getenv("TABLEGATE_TEST_MYSQL_ODD_USER");
  const char* password = std::getenv("TABLEGATE_TEST_MYSQL_ODD_PASSWORD");
  ASSERT_TRUE(user != nullptr && *user != '\0' && password != nullptr && *password != '\0')
      << "TABLEGATE_TEST_MYSQL_ODD_USER and TABLEGATE_TEST_MYSQL_ODD_PASSWORD are not set";
  settings.user = user;
  settings.password = password;
  db::ConnectionPtr odd = open(settings);
  ASSERT_NE(odd, nullptr);
  // CURRENT_USER() is the account the server matched: the name, "@" and the client's host.
  std::optional<std::string> account = scalar(*odd, "SELECT CURRENT_USER()");
  ASSERT_TRUE(account);
  // Compares one character more than the name, including the "@", so an account whose name merely
  // begins with the expected one does not pass.
  EXPECT_EQ(account->substr(0, settings.user.size() + 1), settings.user + "@") << *account;

  // The same password with one character less is refused: it is the whole text that counts.
  settings.password.pop_back();
  auto refused = db::OpenMySql(settings);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().detail().find("Access denied"), std::string::npos)
      << refused.error().detail();
}

struct KindCase {
  std::string type;     // column type
  std::string literal;  // inserted as SQL text
  std::optional<std::string> want;
};

// All cases become columns of a single row, so one statement reads every type side by side and a
// mistake in one column's handling could also show in its neighbours.
TEST_F(MySqlConnection, EachColumnTypeReadsAsItsText) {
  // Date-times carry the local offset, which in UTC reads "Z".
  ScopedTimeZone utc("UTC0");
  // Floating-point values keep just the digits they need and switch to an exponent from 1e+06
  // upwards and below 0.0001: 123456 stays plain, 1e6 does not. FLOAT cannot hold 16777217 and
  // gives 16777216. DECIMAL and TIME keep their declared decimals, while date-times drop trailing
  // zeros. A zero date is no point in time, so it stays as the server writes it, without an
  // offset.
  const KindCase cases[] = {
      {"INT", "7", "7"},
      {"INT", "-42", "-42"},
      {"TINYINT", "-128", "-128"},
      {"TINYINT UNSIGNED", "255", "255"},
      {"SMALLINT", "-32768", "-32768"},
      {"MEDIUMINT UNSIGNED", "16777215", "16777215"},
      {"INT UNSIGNED", "4294967295", "4294967295"},
      {"BIGINT", "-9223372036854775808", "-9223372036854775808"},
      {"BIGINT UNSIGNED", "18446744073709551615", "18446744073709551615"},
      {"YEAR", "2024", "2024"},
      {"BOOLEAN", "TRUE", "1"},
      {"TINYINT(1)", "FALSE", "0"},
      {"DOUBLE", "1e6", "1e+06"},
      {"DOUBLE", "1234567.5", "1.2345675e+06"},
      {"DOUBLE", "123456", "123456"},
      {"DOUBLE", "0.0001", "0.0001"},
      {"DOUBLE", "0.00001", "1e-05"},
      {"DOUBLE", "-2.5", "-2.5"},
      {"FLOAT", "0.1", "0.1"},
      {"FLOAT", "16777217", "1.6777216e+07"},
      {"DECIMAL(10,2)", "12.5", "12.50"},
      {"DECIMAL(30,10)", "-12345678901234567890.0000000001", "-12345678901234567890.0000000001"},
      {"VARCHAR(40)", "'héllo wörld 😀'", "héllo wörld 😀"},
      {"CHAR(3)", "'ab'", "ab"},
      {"TEXT", "''", ""},
      {"ENUM('small','large')", "'large'", "large"},
      {"BLOB", "X'00FF4100'", std::string("\x00\xff\x41\x00", 4)},
      {"BIT(8)", "b'00000101'", "\x05"},
      {"INT", "NULL", std::nullopt},
      {"TEXT", "NULL", std::nullopt},
      {"DATETIME(6)", "NULL", std::nullopt},
      {"DATETIME(6)", "'2024-01-02 15:04:05.123450'", "2024-01-02T15:04:05.12345Z"},
      {"DATETIME(3)", "'2024-01-02 15:04:05.000'", "2024-01-02T15:04:05Z"},
      {"DATETIME", "'1999-12-31 23:59:59'", "1999-12-31T23:59:59Z"},
      {"TIMESTAMP(6)", "'2024-01-02 03:04:05.000001'", "2024-01-02T03:04:05.000001Z"},
      {"DATE", "'2024-01-02'", "2024-01-02T00:00:00Z"},
      {"DATE", "'0000-00-00'", "0000-00-00"},
      {"DATETIME", "'0000-00-00 00:00:00'", "0000-00-00 00:00:00"},
      {"TIME", "'12:34:56'", "12:34:56"},
      {"TIME(6)", "'-100:00:01.5'", "-100:00:01.500000"},
      {"TIME(2)", "'00:00:00'", "00:00:00.00"},
  };
  std::string columns, literals;
  for (size_t k = 0; k < std::size(cases); ++k) {
    // Builds "c0 INT NULL, c1 INT NULL" and so on; the index in the name lets the check below
    // match columns to cases. NULL is spelled out because a TIMESTAMP column may otherwise be made
    // NOT NULL by default.
    columns += (k ? ", c" : "c") + std::to_string(k) + " " + cases[k].type + " NULL";
    literals += (k ? ", " : "") + cases[k].literal;
  }
  std::string t = table(columns);
  exec(*admin_, "INSERT INTO " + t + " VALUES (" + literals + ")");

  CollectingSink got = query(*conn_, "SELECT * FROM " + t);
  // Both sizes are asserted before the loop indexes into the row.
  ASSERT_EQ(got.rows.size(), 1u);
  ASSERT_EQ(got.rows[0].size(), std::size(cases));
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].type + " " + cases[k].literal);
    EXPECT_EQ(got.columns[k], "c" + std::to_string(k));
    EXPECT_EQ(got.rows[0][k], cases[k].want);
  }
}

struct TimeCase {
  std::string params;
  std::string type;
  std::string literal;
  std::string want;
};

// In these zone strings the sign is reversed: "TGW-2" lies two hours ahead of UTC and "EST5" five
// hours behind. M3.5.0/3 is the last Sunday of March at 03:00 and M10.5.0/4 the last Sunday of
// October at 04:00. EST5 has no summer rule, so July keeps -05:00.
TEST_F(MySqlConnection, DateTimesCarryTheLocalOffsetOfTheirWallTime) {
  struct {
    const char* zone;
    std::string type;
    std::string literal;
    std::string want;
  } cases[] = {
      {"UTC0", "DATETIME(6)", "'2024-01-02 15:04:05.123450'", "2024-01-02T15:04:05.12345Z"},
      {"UTC0", "DATETIME", "'2024-01-02 15:04:05'", "2024-01-02T15:04:05Z"},
      // A zone of +02:00 in winter and +03:00 in summer, so that the offset written has to
      // come from each value's own wall time.
      {"TGW-2TGS,M3.5.0/3,M10.5.0/4", "DATETIME(6)", "'2024-01-02 15:04:05.123450'",
       "2024-01-02T15:04:05.12345+02:00"},
      {"TGW-2TGS,M3.5.0/3,M10.5.0/4", "DATETIME", "'2024-07-01 12:00:00'",
       "2024-07-01T12:00:00+03:00"},
      {"TGW-2TGS,M3.5.0/3,M10.5.0/4", "TIMESTAMP(3)", "'2024-07-01 12:00:00.5'",
       "2024-07-01T12:00:00.5+03:00"},
      {"TGW-2TGS,M3.5.0/3,M10.5.0/4", "DATE", "'2024-07-01'", "2024-07-01T00:00:00+03:00"},
      {"TGW-2TGS,M3.5.0/3,M10.5.0/4", "TIME", "'12:00:00'", "12:00:00"},
      {"TGW-2TGS,M3.5.0/3,M10.5.0/4", "DATE", "'0000-00-00'", "0000-00-00"},
      {"EST5", "DATETIME", "'2024-07-01 12:00:00'", "2024-07-01T12:00:00-05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.type + " " + c.literal);
    // The zone changes after conn_ was opened, so the offset has to be worked out when a value is
    // read and not once at connect time.
    ScopedTimeZone zone(c.zone);
    std::string t = table("v " + c.type);
    // The same session writes and reads the value, so a TIMESTAMP, which the server converts on
    // the way in and out, comes back with the wall time that was written.
    exec(*conn_, "INSERT INTO " + t + " VALUES (" + c.literal + ")");
    EXPECT_EQ(scalar(*conn_, "SELECT v FROM " + t), c.want);
  }
}

struct BindCase {
  std::string column;
  db::Value arg;
  std::optional<std::string> want;
};

// Every column except the key may be NULL, so each insert can name a single column and leave the
// rest out.
TEST_F(MySqlConnection, EachArgumentKindBinds) {
  std::string t = table(
      "id INT AUTO_INCREMENT PRIMARY KEY, t TEXT, i BIGINT, d DOUBLE, b BOOLEAN, n INT, bl BLOB");
  // Strings with a zero byte are built with their length, as the literal alone would end at the
  // first zero. The first text holds quotes, a backslash, "?" and "--", which would change the
  // statement if arguments were pasted into it.
  const BindCase cases[] = {
      {"t", std::string("héllo 😀 'q' \"dq\" \\ ? ; --"), "héllo 😀 'q' \"dq\" \\ ? ; --"},
      {"t", std::string(), ""},
      {"t", std::string(5000, 'x'), std::string(5000, 'x')},
      {"i", int64_t{std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {"i", int64_t{std::numeric_limits<int64_t>::max()}, "9223372036854775807"},
      {"i", int64_t{0}, "0"},
      {"d", 1234567.5, "1.2345675e+06"},
      {"d", -0.0001, "-0.0001"},
      {"b", true, "1"},
      {"b", false, "0"},
      {"n", nullptr, std::nullopt},
      {"bl", std::string("a\0b\xff", 4), std::string("a\0b\xff", 4)},
  };
  // Each value makes two trips: inserted and read back as text, then bound again in a comparison.
  // The comparison uses <=>, which treats two NULLs as equal; with = the null case would count 0
  // rows.
  for (const BindCase& c : cases) {
    SCOPED_TRACE(c.column + " = " + c.want.value_or("NULL").substr(0, 40));
    auto inserted = conn_->Exec("INSERT INTO " + t + " (" + c.column + ") VALUES (?)", {&c.arg, 1});
    ASSERT_TRUE(inserted.ok()) << inserted.error().detail();
    // The generated key finds the row of this case among those of the earlier ones.
    int64_t id = inserted.value().last_insert_id;
    EXPECT_EQ(scalar(*conn_, "SELECT " + c.column + " FROM " + t + " WHERE id = ?", {id}), c.want);
    // The same argument also binds in a comparison.
    EXPECT_EQ(
        scalar(*conn_, "SELECT COUNT(*) FROM " + t + " WHERE id = ? AND " + c.column + " <=> ?",
               {id, c.arg}),
        "1");
  }
}

// The order of the rows matters: long values are followed by short, null and empty ones, so bytes
// or lengths left over from an earlier row would show. Row 3 has a NULL where row 2 had 70000
// bytes, and row 4 needs more room again.
TEST_F(MySqlConnection, LongValuesGrowTheirBuffers) {
  std::string t = table("id INT PRIMARY KEY, a MEDIUMTEXT, b MEDIUMBLOB, n INT");
  const std::vector<std::vector<db::Value>> rows = {
      {int64_t{1}, std::string("short"), std::string("s"), int64_t{1}},
      {int64_t{2}, std::string(10000, 'a'), std::string(70000, 'b'), int64_t{2}},
      {int64_t{3}, std::string("x"), nullptr, int64_t{3}},
      {int64_t{4}, std::string(300000, 'c') + "😀", std::string(20, 'd'), int64_t{4}},
      {int64_t{5}, std::string(2, 'e'), std::string(), nullptr},
  };
  for (const auto& r : rows) exec(*conn_, "INSERT INTO " + t + " VALUES (?, ?, ?, ?)", r);

  // Ordered by the key, so that row k of the result belongs to entry k of the list.
  CollectingSink got = query(*conn_, "SELECT a, b, n FROM " + t + " ORDER BY id");
  ASSERT_EQ(got.rows.size(), rows.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(k);
    for (size_t col = 0; col < 3; ++col) {
      // The key is not selected, so result column 0 belongs to argument 1.
      const db::Value& v = rows[k][col + 1];
      // Stays null when the argument is neither a string nor an integer, which here means nullptr.
      std::optional<std::string> want;
      if (const auto* s = std::get_if<std::string>(&v)) want = *s;
      if (const auto* i = std::get_if<int64_t>(&v)) want = std::to_string(*i);
      EXPECT_EQ(got.rows[k][col], want) << "column " << col;
    }
  }
}

TEST_F(MySqlConnection, ColumnsComeOnceInStatementOrderEvenWithoutRows) {
  std::string t = table("id INT");
  // The table is empty, so the names cannot come from a row. The name Foo appears twice and has to
  // be kept twice, with its capital letter.
  CollectingSink none = query(*conn_, "SELECT 1 AS Foo, id, 2 AS bar, 3 AS Foo FROM " + t);
  EXPECT_EQ(none.columns, (std::vector<std::string>{"Foo", "id", "bar", "Foo"}));
  EXPECT_TRUE(none.rows.empty());

  // Statements reused in turn keep their own names, also when the server leaves out the
  // column descriptions it already sent.
  int64_t skipped = sessionStatus(*conn_, "RESULTSET_METADATA_SKIPPED");
  // Two statements alternate three times. From their second run on, both are reused, which is when
  // the server may leave the descriptions out and a mix-up of names would appear.
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(query(*conn_, "SELECT 1 AS first_name").columns,
              (std::vector<std::string>{"first_name"}));
    EXPECT_EQ(query(*conn_, "SELECT 2 AS Second").columns, (std::vector<std::string>{"Second"}));
  }
  // Proves that the server did leave descriptions out; otherwise the loop above would have passed
  // without testing that case.
  EXPECT_GT(sessionStatus(*conn_, "RESULTSET_METADATA_SKIPPED"), skipped);

  // A statement without a result set still announces its (empty) list of columns.
  CollectingSink no_result = query(*conn_, "INSERT INTO " + t + " VALUES (?)", {int64_t{1}});
  EXPECT_TRUE(no_result.columns.empty());
  EXPECT_TRUE(no_result.rows.empty());
}

struct ExecStep {
  std::string sql;  // "{t}" is the table with a generated key, "{u}" one without
  std::vector<db::Value> args;
  int64_t rows_affected;
  int64_t last_insert_id;
};

// The steps build on each other. Rows a and b start with quantity 1, and c and d with 2. The first
// update moves a and b to 5, so the update from 5 to 5 still finds two rows, and the delete for
// quantity 2 removes c and d. The insert id is 0 for updates and deletes, and for the table
// without a generated key.
TEST_F(MySqlConnection, ExecReportsAffectedRowsAndInsertId) {
  std::string t = table("id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20), qty INT");
  std::string u = table("code VARCHAR(10) PRIMARY KEY, qty INT");
  const ExecStep steps[] = {
      {"INSERT INTO {t} (name, qty) VALUES (?, ?)", {std::string("a"), int64_t{1}}, 1, 1},
      {"INSERT INTO {t} (name, qty) VALUES (?, ?)", {std::string("b"), int64_t{1}}, 1, 2},
      // A multi-row insert reports the first key it generated.
      {"INSERT INTO {t} (name, qty) VALUES (?, ?), (?, ?)",
       {std::string("c"), int64_t{2}, std::string("d"), int64_t{2}},
       2,
       3},
      {"UPDATE {t} SET qty = ? WHERE qty = ?", {int64_t{5}, int64_t{1}}, 2, 0},
      // Matched but unchanged: counted, since the connection reports found rows.
      {"UPDATE {t} SET qty = ? WHERE name = ?", {int64_t{5}, std::string("a")}, 1, 0},
      {"UPDATE {t} SET qty = ? WHERE qty = ?", {int64_t{5}, int64_t{5}}, 2, 0},
      {"UPDATE {t} SET qty = ? WHERE name = ?", {int64_t{5}, std::string("zz")}, 0, 0},
      {"DELETE FROM {t} WHERE qty = ?", {int64_t{2}}, 2, 0},
      {"INSERT INTO {u} (code, qty) VALUES (?, ?)", {std::string("k1"), int64_t{1}}, 1, 0},
      {"DELETE FROM {u} WHERE code = ?", {std::string("none")}, 0, 0},
  };
  for (const ExecStep& s : steps) {
    // The real table names are known only at run time, so the placeholders are filled in here.
    std::string sql = replaceAll(replaceAll(s.sql, "{t}", t), "{u}", u);
    SCOPED_TRACE(sql);
    auto r = conn_->Exec(sql, s.args);
    ASSERT_TRUE(r.ok()) << r.error().detail();
    EXPECT_EQ(r.value().rows_affected, s.rows_affected);
    EXPECT_EQ(r.value().last_insert_id, s.last_insert_id);
  }
}

struct FailingStatement {
  std::string sql;  // "{t}" is a table whose key 1 is taken
  std::vector<db::Value> args;
  std::string says;
};

// An error in a statement must not be taken for a lost connection: after each failure Broken()
// stays false, Alive() stays true and another statement succeeds. The cases fail at different
// points: while parsing, while executing, and because the number of arguments differs from the
// number of markers.
TEST_F(MySqlConnection, StatementErrorsLeaveTheConnectionUsable) {
  std::string t = table("id INT PRIMARY KEY");
  exec(*conn_, "INSERT INTO " + t + " VALUES (?)", {int64_t{1}});
  const FailingStatement cases[] = {
      {"SELEC 1", {}, "SQL syntax"},
      {"SELECT * FROM tg_my_no_such_table", {}, "doesn't exist"},
      {"INSERT INTO {t} VALUES (?)", {int64_t{1}}, "Duplicate entry"},
      {"INSERT INTO {t} VALUES (?)", {std::string("not a number")}, "Incorrect integer value"},
      {"SELECT ? + ?", {int64_t{1}}, "2 parameter markers but 1 arguments"},
      {"SELECT 1", {int64_t{1}}, "0 parameter markers but 1 arguments"},
  };
  for (const FailingStatement& c : cases) {
    std::string sql = replaceAll(c.sql, "{t}", t);
    SCOPED_TRACE(sql);
    // A new sink for each case; what it received is not examined, only the error.
    CollectingSink sink;
    base::Error err = conn_->Query(sql, c.args, sink);
    ASSERT_TRUE(err);
    EXPECT_NE(err.detail().find(c.says), std::string::npos) << err.detail();
    EXPECT_FALSE(conn_->Broken());
    EXPECT_TRUE(conn_->Alive());
    // Runs a real statement, since the two flags alone would not reveal leftovers of the failed
    // one on the connection.
    EXPECT_EQ(scalar(*conn_, "SELECT ?", {std::string("still here")}), "still here");
  }
  // The statement that failed is reused for the next key.
  auto ok = conn_->Exec("INSERT INTO " + t + " VALUES (?)", std::vector<db::Value>{int64_t{2}});
  ASSERT_TRUE(ok.ok()) << ok.error().detail();
  EXPECT_EQ(ok.value().rows_affected, 1);
}

TEST_F(MySqlConnection, StatementsAreReusedAndAtMost256StayPrepared) {
  // Read twice first so that the status statement itself is prepared.
  sessionStatus(*conn_, "COM_STMT_PREPARE");
  // The first reading may prepare the status statement and so count itself. From here on that
  // statement is reused, and a difference reflects other texts.
  int64_t before = sessionStatus(*conn_, "COM_STMT_PREPARE");

  // One text run many times, with arguments of changing kinds, is prepared once.
  for (int64_t k = 0; k < 20; ++k) {
    SCOPED_TRACE(k);
    // Four argument kinds in each of 20 rounds make 80 runs of one text. The difference checked
    // after the loop must still be 1, so changing the kind of an argument does not prepare the
    // text again.
    EXPECT_EQ(scalar(*conn_, "SELECT ?", {k}), std::to_string(k));
    EXPECT_EQ(scalar(*conn_, "SELECT ?", {std::string("s") + std::to_string(k)}),
              "s" + std::to_string(k));
    EXPECT_EQ(scalar(*conn_, "SELECT ?", {k % 2 == 0}), k % 2 == 0 ? "1" : "0");
    EXPECT_EQ(scalar(*conn_, "SELECT ?", {nullptr}), std::nullopt);
  }
  EXPECT_EQ(sessionStatus(*conn_, "COM_STMT_PREPARE") - before, 1);

  // 300 distinct texts: each answers right, and the connection keeps no more than 256.
  for (int k = 0; k < 300; ++k) {
    // The number is part of the text, so every round is a new statement, and it is also part of
    // the answer: round 299 gives 1299. A statement confused with another one would return a
    // different sum.
    EXPECT_EQ(scalar(*conn_, "SELECT ? + " + std::to_string(k), {int64_t{1000}}),
              std::to_string(1000 + k));
  }
  int64_t prepared = sessionStatus(*conn_, "COM_STMT_PREPARE");
  int64_t closed = sessionStatus(*conn_, "COM_STMT_CLOSE");
  // Statements prepared minus statements closed are those still open on the server. This exceeds
  // nothing but equals the limit, so the cache is full and the dropped statements really were
  // closed.
  EXPECT_EQ(prepared - closed, 256);

  // A text dropped from the cache is prepared again and still answers.
  EXPECT_EQ(scalar(*conn_, "SELECT ? + 0", {int64_t{7}}), "7");
  // "SELECT ? + 0" was the first of the 300 texts and has been dropped since. Exactly one new
  // prepare also means that the status statement itself was still kept.
  EXPECT_EQ(sessionStatus(*conn_, "COM_STMT_PREPARE") - prepared, 1);
  EXPECT_TRUE(conn_->Alive());
  // Ping() returns an error object, so false means that the server answered.
  EXPECT_FALSE(conn_->Ping());
}

// The table is changed through admin_, so conn_ learns of it only when it runs its kept statement
// again. The first change adds a column; the second keeps the number of columns but renames one
// and alters a type, where stale names would be easier to miss.
TEST_F(MySqlConnection, CachedStatementFollowsAChangedTable) {
  std::string t = table("a INT");
  exec(*conn_, "INSERT INTO " + t + " VALUES (?)", {int64_t{1}});
  CollectingSink first = query(*conn_, "SELECT * FROM " + t);
  EXPECT_EQ(first.columns, (std::vector<std::string>{"a"}));

  exec(*admin_, "ALTER TABLE " + t + " ADD COLUMN b VARCHAR(10) DEFAULT 'x'");
  CollectingSink second = query(*conn_, "SELECT * FROM " + t);
  EXPECT_EQ(second.columns, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(second.rows.size(), 1u);
  EXPECT_EQ(second.rows[0], (RowText{"1", "x"}));

  exec(*admin_, "ALTER TABLE " + t + " CHANGE COLUMN b c VARCHAR(10), MODIFY a DOUBLE");
  CollectingSink third = query(*conn_, "SELECT * FROM " + t);
  EXPECT_EQ(third.columns, (std::vector<std::string>{"a", "c"}));
  ASSERT_EQ(third.rows.size(), 1u);
  // The value still reads "1" after the column became DOUBLE, so the text is right for the new
  // type as well.
  EXPECT_EQ(third.rows[0], (RowText{"1", "x"}));

  // Once prepared again, the statement is kept and reused as before.
  int64_t prepared = sessionStatus(*conn_, "COM_STMT_PREPARE");
  // The reading before this query already includes a prepare of the status statement, if one was
  // needed. Equal numbers therefore mean that this SELECT was reused.
  CollectingSink fourth = query(*conn_, "SELECT * FROM " + t);
  EXPECT_EQ(fourth.columns, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(sessionStatus(*conn_, "COM_STMT_PREPARE"), prepared);
}

TEST_F(MySqlConnection, KeptStatementRunsOnceWhenItsTableChanged) {
  // The session variable counts the runs of the statement; a table change that keeps the
  // number of columns must not make it run twice to learn the new names.
  std::string t = table("a INT, b VARCHAR(10)");
  exec(*conn_, "INSERT INTO " + t + " VALUES (?, ?)", {int64_t{1}, std::string("x")});
  exec(*conn_, "SET @runs = 0");
  // The expression is evaluated once per row and the table has a single row, so @runs counts
  // executions. The variable belongs to the session, which is why the statements that use it all
  // run on conn_.
  const std::string select = "SELECT *, @runs := @runs + 1 AS run FROM " + t;
  CollectingSink first = query(*conn_, select);
  EXPECT_EQ(first.columns, (std::vector<std::string>{"a", "b", "run"}));
  EXPECT_EQ(first.rows, (std::vector<RowText>{{"1", "x", "1"}}));

  exec(*admin_, "ALTER TABLE " + t + " CHANGE COLUMN b c VARCHAR(10), MODIFY a DOUBLE");
  CollectingSink second = query(*conn_, select);
  EXPECT_EQ(second.columns, (std::vector<std::string>{"a", "c", "run"}));
  // The run number 2 shows that the changed table was read in a single execution; a hidden extra
  // run would have given 3.
  EXPECT_EQ(second.rows, (std::vector<RowText>{{"1", "x", "2"}}));
  EXPECT_EQ(scalar(*conn_, "SELECT @runs"), "2");
}

TEST_F(MySqlConnection, ReturningRunsOnceAndNamesItsColumnsAfterTableChanges) {
  // A statement with RETURNING changes data and returns rows; each call runs it exactly
  // once, and its columns carry the table's current names, whatever changed in between.
  std::string t = table("id INT AUTO_INCREMENT PRIMARY KEY, a INT DEFAULT 5");
  // The empty lists take every column from its default, so the statement text stays the same while
  // the table changes, and RETURNING * shows whatever columns exist at that moment.
  const std::string insert = "INSERT INTO " + t + " () VALUES () RETURNING *";
  struct {
    std::string change;  // run on another connection first, when not empty
    std::vector<std::string> columns;
    RowText row;
  } steps[] = {
      {"", {"id", "a"}, {"1", "5"}},
      {"", {"id", "a"}, {"2", "5"}},
      {"CHANGE COLUMN a b VARCHAR(8) DEFAULT 'six'", {"id", "b"}, {"3", "six"}},
      {"ADD COLUMN c INT DEFAULT 7", {"id", "b", "c"}, {"4", "six", "7"}},
      {"CHANGE COLUMN c d INT DEFAULT 7", {"id", "b", "d"}, {"5", "six", "7"}},
      {"", {"id", "b", "d"}, {"6", "six", "7"}},
  };
  int64_t rows = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    if (!step.change.empty()) exec(*admin_, "ALTER TABLE " + t + " " + step.change);
    CollectingSink got = query(*conn_, insert);
    EXPECT_EQ(got.columns, step.columns);
    EXPECT_EQ(got.rows, (std::vector<RowText>{step.row}));
    // Counted on the other connection, so the check does not depend on what conn_ reports about
    // its own insert.
    EXPECT_EQ(scalar(*admin_, "SELECT COUNT(*) FROM " + t), std::to_string(++rows));
  }
}

struct KillCase {
  std::string name;
  bool check_alive_first;
};

// The counterpart of StatementErrorsLeaveTheConnectionUsable: here the session is really gone, so
// the next statement has to mark the connection as broken.
TEST_F(MySqlConnection, KilledSessionIsNotAliveAndBreaksOnItsNextStatement) {
  const KillCase cases[] = {{"Alive() before the statement", true},
                            {"statement without Alive()", false}};
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends a connection of its own, and admin_ stays usable to end it and to watch it
    // disappear.
    db::ConnectionPtr victim = open();
    ASSERT_NE(victim, nullptr);
    // Besides giving the id, this run prepares the text that is executed again after the session
    // has ended, so the failure is met while reusing a kept statement.
    std::optional<std::string> id = scalar(*victim, "SELECT CONNECTION_ID()");
    ASSERT_TRUE(id);
    EXPECT_TRUE(victim->Alive());
    EXPECT_FALSE(victim->Broken());

    exec(*admin_, "KILL " + *id);  // a number the server gave, not outside input
    // The session is gone once the server no longer lists it; by then its socket is closed.
    bool gone = false;
    // The number of attempts is bounded, so a session that stays listed fails the assertion below
    // instead of looping without end.
    for (int k = 0; k < 10000 && !gone; ++k) {
      gone = scalar(*admin_, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?",
                    {int64_t{std::stoll(*id)}}) == "0";
    }
    ASSERT_TRUE(gone);

    // The second case leaves this out, so that the statement itself is the first to notice the
    // loss.
    if (c.check_alive_first) {
      EXPECT_FALSE(victim->Alive());
    }
    CollectingSink sink;
    base::Error err = victim->Query("SELECT CONNECTION_ID()", {}, sink);  // prepared already
    EXPECT_TRUE(err);
    EXPECT_FALSE(err.detail().empty());
    EXPECT_TRUE(victim->Broken());
    EXPECT_FALSE(victim->Alive());
    // True means an error here: the ping reports the loss too and does not quietly connect again.
    EXPECT_TRUE(victim->Ping());
  }
}

}  // namespace
