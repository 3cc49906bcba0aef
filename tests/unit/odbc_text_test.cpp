// What the ODBC backend sends to SQL Server and Oracle: connection strings, and every
// handler's statement in the form each server receives it.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "controllers/query_language.h"
#include "controllers/statements.h"
#include "db/insert_sql.h"
#include "db/odbc_text.h"
#include "db/placeholders.h"
#include "http/query_string.h"
#include "middleware/credentials.h"

namespace {

using db::Dialect;
using db::Value;

// The attributes of a connection string as a driver manager reads them: "key=value;" with a
// value between braces taken up to the first single "}", where "}}" stands for one "}".
std::vector<std::pair<std::string, std::string>> attributes(std::string_view text) {
  // A list and not a map, so a second "Server" brought in by some value would show up as an extra
  // entry and fail the comparison.
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(text.substr(i, eq - i));
    std::string value;
    i = eq + 1;
    // A brace opens a quoted value only as its first character. Inside, ";" and "=" are plain
    // text, so "{a;b=c}" reads as a;b=c.
    if (i < text.size() && text[i] == '{') {
      for (++i; i < text.size(); ++i) {
        // Looks one character ahead: "{1}}2}" gives 1}2, the pair becoming one brace and the
        // single one ending the value.
        if (text[i] == '}') {
          if (i + 1 < text.size() && text[i + 1] == '}') {
            value.push_back('}');
            ++i;
            continue;
          }
          ++i;
          break;
        }
        value.push_back(text[i]);
      }
    } else {
      // An unbraced value runs to the next ";" or to the end of the text, with any brace further
      // in taken as it stands.
      size_t end = text.find(';', i);
      if (end == std::string_view::npos) end = text.size();
      value = std::string(text.substr(i, end - i));
      i = end;
    }
    if (i < text.size() && text[i] == ';') ++i;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

using Attributes = std::vector<std::pair<std::string, std::string>>;

TEST(OdbcConnectionString, EachFieldIsOneAttribute) {
  db::ConnectionSettings plain{"db.example", "1433", "app", "pw", "shop"};
  // Values full of separators and braces. Written as it is, the host would end at "h" and add a
  // second Server, so reading the string back must give exactly these values and no further
  // attribute.
  db::ConnectionSettings hostile{"h;Server=evil", "1}2", "u=x;UID=root", "p;PWD={x}};Trusted=yes",
                                 "n}}{"};
  db::ConnectionSettings microsoft = plain;
  // With this driver the port goes into Server after a comma, and the Port, TDS_Version and
  // ClientCharset attributes used for FreeTDS are left out.
  microsoft.odbc_driver = "ODBC Driver 18 for SQL Server";
  db::ConnectionSettings named_freetds = plain;
  named_freetds.odbc_driver = "FreeTDS";
  struct {
    const char* name;
    Dialect dialect;
    db::ConnectionSettings settings;
    std::string driver;
    // Empty stands for the attributes of the plain settings, for the case where naming FreeTDS
    // outright must change nothing.
    Attributes want;
  } cases[] = {
      {"sqlserver default",
       Dialect::kSQLServer,
       plain,
       "FreeTDS",
       {{"Driver", "FreeTDS"},
        {"Server", "db.example"},
        {"Port", "1433"},
        {"Database", "shop"},
        {"UID", "app"},
        {"PWD", "pw"},
        {"TDS_Version", "7.4"},
        {"ClientCharset", "UTF-8"}}},
      {"sqlserver named", Dialect::kSQLServer, named_freetds, "FreeTDS", {}},
      {"sqlserver microsoft",
       Dialect::kSQLServer,
       microsoft,
       "ODBC Driver 18 for SQL Server",
       {{"Driver", "ODBC Driver 18 for SQL Server"},
        {"Server", "db.example,1433"},
        {"Database", "shop"},
        {"UID", "app"},
        {"PWD", "pw"}}},
      {"sqlserver hostile",
       Dialect::kSQLServer,
       hostile,
       "FreeTDS",
       {{"Driver", "FreeTDS"},
        {"Server", "h;Server=evil"},
        {"Port", "1}2"},
        {"Database", "n}}{"},
        {"UID", "u=x;UID=root"},
        {"PWD", "p;PWD={x}};Trusted=yes"},
        {"TDS_Version", "7.4"},
        {"ClientCharset", "UTF-8"}}},
      {"oracle default",
       Dialect::kOracle,
       plain,
       "Oracle",
       {{"Driver", "Oracle"}, {"DBQ", "//db.example:1433/shop"}, {"UID", "app"}, {"PWD", "pw"}}},
      {"oracle hostile",
       Dialect::kOracle,
       hostile,
       "Oracle",
       {{"Driver", "Oracle"},
        {"DBQ", "//h;Server=evil:1}2/n}}{"},
        {"UID", "u=x;UID=root"},
        {"PWD", "p;PWD={x}};Trusted=yes"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::OdbcTarget target = db::OdbcTargetFor(c.dialect, c.settings);
    EXPECT_EQ(target.driver, c.driver);
    EXPECT_EQ(target.flavor,
              c.dialect == Dialect::kOracle ? db::OdbcFlavor::kOracle : db::OdbcFlavor::kSQLServer);
    Attributes got = attributes(target.connection_string);
    if (c.want.empty()) {
      EXPECT_EQ(got, attributes(db::OdbcTargetFor(c.dialect, plain).connection_string));
    } else {
      EXPECT_EQ(got, c.want) << target.connection_string;
    }
  }
}

// The cases put braces around a value that holds ";" or "=", starts with a brace or has a blank at
// either end; a blank inside needs none. Within the braces only a closing one is doubled: "}{}" is
// written as an opening brace, "}}", "{", "}}" and the final brace.
TEST(OdbcConnectionString, ValuesAreBracedWhenTheyWouldEndEarly) {
  struct {
    const char* value;
    const char* want;
  } cases[] = {
      {"", ""},
      {"plain-Value_1.2", "plain-Value_1.2"},
      {"a;b=c", "{a;b=c}"},
      {"x=1", "{x=1}"},
      {"}{}", "{}}{}}}"},
      {"{x", "{{x}"},
      {" lead", "{ lead}"},
      {"trail ", "{trail }"},
      {"in side", "in side"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(db::OdbcAttributeValue(c.value), c.want);
  }
  EXPECT_EQ(db::DefaultOdbcDriver(Dialect::kSQLServer), "FreeTDS");
  EXPECT_EQ(db::DefaultOdbcDriver(Dialect::kOracle), "Oracle");
  EXPECT_EQ(db::DefaultOdbcDriver(Dialect::kPostgreSQL), "");
}

// Each "?" becomes @p1, @p2 and so on inside the quoted statement, and the fresh markers after the
// declarations are the ones the values are bound to. The declared type follows the kind of the
// Value: bigint for integers, float for doubles, bit for booleans, nvarchar(max) for text. A null
// carries no type and is declared like text. Without arguments there is nothing to declare, so the
// statement goes out unwrapped.
TEST(SqlServerBatch, DeclaresEachArgumentByItsKind) {
  struct {
    std::string sql;
    std::vector<Value> args;
    std::string want;
  } cases[] = {
      {"SELECT 1", {}, "SELECT 1"},
      {"SELECT a FROM t WHERE b = ?",
       {Value{int64_t{7}}},
       "EXEC sp_executesql N'SELECT a FROM t WHERE b = @p1', N'@p1 bigint', ?"},
      {"UPDATE t SET a = ?, b = ?, c = ?, d = ? WHERE e = ?",
       {Value{"x"}, Value{2.5}, Value{true}, Value{nullptr}, Value{int64_t{1}}},
       "EXEC sp_executesql N'UPDATE t SET a = @p1, b = @p2, c = @p3, d = @p4 WHERE e = @p5', "
       "N'@p1 nvarchar(max), @p2 float, @p3 bit, @p4 nvarchar(max), @p5 bigint', ?, ?, ?, ?, ?"},
      // A quote of the statement is doubled inside the literal; the value never enters it.
      {"SELECT 'it''s' FROM t WHERE a = ?",
       {Value{"'); DROP TABLE t; --"}},
       "EXEC sp_executesql N'SELECT ''it''''s'' FROM t WHERE a = @p1', N'@p1 nvarchar(max)', ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(db::SqlServerBatch(c.sql, c.args), c.want);
  }
}

// The hidden column must be missing from the column lists of the "list" and "read" texts below.
models::ModelConfig products() {
  models::ModelConfig m;
  m.Columns = {"id", "name", "price", "secret"};
  m.AllowedFields = {"id", "name", "price", "secret"};
  m.HiddenFields = {"secret"};
  m.PKColumn = "id";
  return m;
}

// Every handler's statement as SQL Server and Oracle receive it. SQL Server gets the
// sp_executesql batch (its markers @p1, @p2, ... numbered across filters and paging);
// Oracle gets the text with "?" markers bound in order, here shown numbered as :1, :2, ...
TEST(OdbcStatementText, EveryHandlerOnSqlServerAndOracle) {
  const models::ModelConfig model = products();
  // Built anew for each dialect because the text of a filter depends on it: icontains is a plain
  // LIKE for SQL Server, while for Oracle both sides go through UPPER.
  auto where = [&](Dialect d) {
    return controllers::buildWhere(d, http::QueryParams::Parse("name__icontains=la&price__gte=3"),
                                   model);
  };
  const std::vector<std::string_view> update_columns = {"name", "price"};
  struct Statement {
    std::string sql;
    std::vector<Value> args;
  };
  // One statement per handler with the arguments it would bind, under the name that finds its
  // expected text in the maps below.
  auto statements = [&](Dialect d) {
    controllers::Where w = where(d);
    // A page size of 20 and an offset of 40. They are bound the other way round, since OFFSET
    // comes first in the text.
    controllers::Statement page =
        controllers::PageStatement(d, "products", model, w, {"price", "DESC"}, 20, 40);
    return std::vector<std::pair<std::string, Statement>>{
        {"list", {page.sql, page.args}},
        {"count", {controllers::CountSQL("products", w), w.args}},
        {"distinct", {controllers::DistinctSQL("products", "name", w), w.args}},
        {"read", {controllers::ReadSQL("products", model), {Value{"5"}}}},
        {"update",
         {controllers::UpdateSQL("products", update_columns, "id"),
          {Value{"lamp"}, Value{"9.5"}, Value{"5"}}}},
        {"delete", {controllers::DeleteSQL("products", "id"), {Value{"5"}}}},
        {"credentials", {middleware::CredentialsSQL("utilizatori", "telefon"), {Value{"0700"}}}},
        {"insert",
         {db::InsertSQL(d, "products", {"name", "price"}, "id"), {Value{"lamp"}, Value{"9.5"}}}},
    };
  };
  // The filter values, the key and the written fields are text, so even price is compared with an
  // nvarchar(max) parameter; only the offset and page size are bigint. The key of an inserted row
  // comes back as a result through OUTPUT INSERTED, which SQL Server wants before VALUES.
  const std::map<std::string, std::string> sqlserver = {
      {"list",
       "EXEC sp_executesql N'SELECT id, name, price FROM products WHERE name LIKE @p1 AND "
       "price >= @p2 ORDER BY price DESC OFFSET @p3 ROWS FETCH NEXT @p4 ROWS ONLY', "
       "N'@p1 nvarchar(max), @p2 nvarchar(max), @p3 bigint, @p4 bigint', ?, ?, ?, ?"},
      {"count",
       "EXEC sp_executesql N'SELECT COUNT(*) FROM products WHERE name LIKE @p1 AND price >= "
       "@p2', N'@p1 nvarchar(max), @p2 nvarchar(max)', ?, ?"},
      {"distinct",
       "EXEC sp_executesql N'SELECT DISTINCT name FROM products WHERE name LIKE @p1 AND price "
       ">= @p2 ORDER BY name', N'@p1 nvarchar(max), @p2 nvarchar(max)', ?, ?"},
      {"read",
       "EXEC sp_executesql N'SELECT id, name, price FROM products WHERE id = @p1', N'@p1 "
       "nvarchar(max)', ?"},
      {"update",
       "EXEC sp_executesql N'UPDATE products SET name = @p1, price = @p2 WHERE id = @p3', "
       "N'@p1 nvarchar(max), @p2 nvarchar(max), @p3 nvarchar(max)', ?, ?, ?"},
      {"delete",
       "EXEC sp_executesql N'DELETE FROM products WHERE id = @p1', N'@p1 nvarchar(max)', ?"},
      {"credentials",
       "EXEC sp_executesql N'SELECT * FROM utilizatori WHERE telefon = @p1', N'@p1 "
       "nvarchar(max)', ?"},
      {"insert",
       "EXEC sp_executesql N'INSERT INTO products (name, price) OUTPUT INSERTED.id VALUES "
       "(@p1, @p2)', N'@p1 nvarchar(max), @p2 nvarchar(max)', ?, ?"},
  };
  // The numbering runs on from the filters into OFFSET and FETCH. The insert has no returning part
  // at this stage: OracleInsertReturningInto adds it, as the last test shows.
  const std::map<std::string, std::string> oracle = {
      {"list",
       "SELECT id, name, price FROM products WHERE UPPER(name) LIKE UPPER(:1) AND price >= :2 "
       "ORDER BY price DESC OFFSET :3 ROWS FETCH NEXT :4 ROWS ONLY"},
      {"count", "SELECT COUNT(*) FROM products WHERE UPPER(name) LIKE UPPER(:1) AND price >= :2"},
      {"distinct",
       "SELECT DISTINCT name FROM products WHERE UPPER(name) LIKE UPPER(:1) AND price >= :2 "
       "ORDER BY name"},
      {"read", "SELECT id, name, price FROM products WHERE id = :1"},
      {"update", "UPDATE products SET name = :1, price = :2 WHERE id = :3"},
      {"delete", "DELETE FROM products WHERE id = :1"},
      {"credentials", "SELECT * FROM utilizatori WHERE telefon = :1"},
      {"insert", "INSERT INTO products (name, price) VALUES (:1, :2)"},
  };
  // A statement added above needs its text in both maps, as at() throws for a name it does not
  // find.
  for (const auto& [name, s] : statements(Dialect::kSQLServer)) {
    SCOPED_TRACE("sqlserver " + name);
    EXPECT_EQ(db::SqlServerBatch(s.sql, s.args), sqlserver.at(name));
    // Markers and arguments are matched by position alone, so their numbers have to agree.
    EXPECT_EQ(db::CountPlaceholders(s.sql), s.args.size());
  }
  for (const auto& [name, s] : statements(Dialect::kOracle)) {
    SCOPED_TRACE("oracle " + name);
    EXPECT_EQ(db::ReplacePlaceholders(Dialect::kOracle, s.sql), oracle.at(name));
    EXPECT_EQ(db::CountPlaceholders(s.sql), s.args.size());
  }
  // The paging arguments follow the filters': offset, then the page size.
  controllers::Statement page = controllers::PageStatement(
      Dialect::kOracle, "products", model, where(Dialect::kOracle), {"id", "ASC"}, 20, 40);
  // Two arguments from the filters and two from the paging. This is an ASSERT because the lines
  // below index the vector and must not run on a shorter one.
  ASSERT_EQ(page.args.size(), 4u);
  // The percent signs of icontains travel in the bound value, not in the SQL text.
  EXPECT_EQ(page.args[0], Value{"%la%"});
  EXPECT_EQ(page.args[2], Value{int64_t{40}});
  EXPECT_EQ(page.args[3], Value{int64_t{20}});
}

TEST(OdbcStatementText, OracleInsertReturnsTheKeyThroughTheLastMarker) {
  // Oracle hands the new key back through an output parameter. Its marker follows those of the two
  // values, so it is the third and has to be bound last.
  const std::string sql = db::InsertSQL(Dialect::kOracle, "items", {"name", "price"}, "id");
  EXPECT_EQ(db::OracleInsertReturningInto(sql, "id"),
            "INSERT INTO items (name, price) VALUES (?, ?) RETURNING id INTO ?");
  EXPECT_EQ(db::CountPlaceholders(db::OracleInsertReturningInto(sql, "id")), 3u);
}

}  // namespace
