// The SQL text that differs between dialects: markers, inserts, paging and the
// case-insensitive filter conditions. Each table lists the expected text per dialect.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/case_insensitive.h"
#include "db/dialect.h"
#include "db/insert_sql.h"
#include "db/paging.h"
#include "db/placeholders.h"

namespace {

using db::Dialect;

// Compares the SQL builders' output with complete expected strings, without opening a database.
// Most tests walk a table of cases under SCOPED_TRACE, so a failure names its case, and select the
// dialect with Use before passing dialect_ to the builder. InsertSQL, PaginateSQL and the filter
// fragments write plain ? marks. ReplacePlaceholders or buildOracleInsertReturning turns those
// marks into a dialect's own form afterwards, so several tests chain the calls in that order:
// build the whole text first, then number it.
constexpr Dialect kAllDialects[] = {Dialect::kPostgreSQL, Dialect::kMySQL, Dialect::kSQLite,
                                    Dialect::kSQLServer, Dialect::kOracle};

// GoogleTest constructs a new fixture object for each test, so a dialect chosen with Use does not
// carry over into the next one. The aliases below give this one class four suite names, which lets
// each group be filtered and reported separately.
class SqlTextTest : public ::testing::Test {
 protected:
  void Use(Dialect d) { dialect_ = d; }
  Dialect dialect_ = Dialect::kPostgreSQL;
};

using PlaceholderSqlTest = SqlTextTest;
using InsertSqlTest = SqlTextTest;
using PaginateSqlTest = SqlTextTest;
using CaseInsensitiveSqlTest = SqlTextTest;

struct DialectCase {
  Dialect dialect;
  std::string input;
  std::string want;
};

// Takes the dialect from each case rather than from the fixture, since a free function has no
// dialect_. EXPECT_EQ lets the loop go on after a mismatch, so one run shows every dialect that
// differs.
void RunReplaceCases(const std::vector<DialectCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(db::DriverName(c.dialect)) + ": " + c.input);
    EXPECT_EQ(db::ReplacePlaceholders(c.dialect, c.input), c.want);
  }
}

TEST_F(PlaceholderSqlTest, ReplacesMarkersPerDialect) {
  const std::string sql = "SELECT a FROM t WHERE b = ? AND c = ?";
  RunReplaceCases({
      {Dialect::kPostgreSQL, sql, "SELECT a FROM t WHERE b = $1 AND c = $2"},
      {Dialect::kMySQL, sql, sql},
      {Dialect::kSQLite, sql, sql},
      {Dialect::kSQLServer, sql, "SELECT a FROM t WHERE b = @p1 AND c = @p2"},
      {Dialect::kOracle, sql, "SELECT a FROM t WHERE b = :1 AND c = :2"},
  });
}

// Eleven marks take the numbering past 9, where each marker grows by one character: $9 is followed
// by $10, not by $1 and a stray 0.
TEST_F(PlaceholderSqlTest, TenthMarkerHasTwoDigits) {
  const std::string sql = "VALUES (?,?,?,?,?,?,?,?,?,?,?)";
  RunReplaceCases({
      {Dialect::kPostgreSQL, sql, "VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)"},
      {Dialect::kMySQL, sql, sql},
      {Dialect::kSQLite, sql, sql},
      {Dialect::kSQLServer, sql, "VALUES (@p1,@p2,@p3,@p4,@p5,@p6,@p7,@p8,@p9,@p10,@p11)"},
      {Dialect::kOracle, sql, "VALUES (:1,:2,:3,:4,:5,:6,:7,:8,:9,:10,:11)"},
  });
}

// The 240 characters of input grow to 612: nine pieces of 4 characters (@p1;), ninety of 5 (@p10;)
// and twenty-one of 6 (@p100;). A result buffer sized for one or two digits per marker would be
// too short here.
TEST_F(PlaceholderSqlTest, HundredthMarkerHasThreeDigits) {
  std::string sql;
  std::string want;
  for (int i = 1; i <= 120; ++i) {
    sql += "?;";
    want += "@p" + std::to_string(i) + ";";
  }
  Use(Dialect::kSQLServer);
  EXPECT_EQ(db::ReplacePlaceholders(dialect_, sql), want);
}

TEST_F(PlaceholderSqlTest, TextWithoutMarkersIsUnchanged) {
  // The braced list holds C strings; the loop variable makes a std::string of each, so the later +
  // and comparisons work on strings. The empty text is among them.
  for (const std::string sql : {"", "SELECT COUNT(*) FROM products", "x = 'no marks here'"}) {
    for (Dialect d : kAllDialects) {
      SCOPED_TRACE(std::string(db::DriverName(d)) + ": " + sql);
      Use(d);
      EXPECT_EQ(db::ReplacePlaceholders(dialect_, sql), sql);
    }
    EXPECT_EQ(db::NumberPlaceholders(sql, "$"), sql);
  }
}

// In UTF-8 each byte of a multi-byte character is 0x80 or above, so none can be mistaken for the ?
// byte. Such characters stand before, between and after the marks to show that copying the
// stretches around a mark neither drops nor shifts bytes.
TEST_F(PlaceholderSqlTest, NonAsciiTextIsCarriedByteForByte) {
  const std::string sql = "SELECT 'țară — €' FROM t WHERE nume = ? AND oraș = ? -- 日本語";
  RunReplaceCases({
      {Dialect::kPostgreSQL, sql,
       "SELECT 'țară — €' FROM t WHERE nume = $1 AND oraș = $2 -- 日本語"},
      {Dialect::kMySQL, sql, sql},
      {Dialect::kSQLite, sql, sql},
      {Dialect::kSQLServer, sql,
       "SELECT 'țară — €' FROM t WHERE nume = @p1 AND oraș = @p2 -- 日本語"},
      {Dialect::kOracle, sql, "SELECT 'țară — €' FROM t WHERE nume = :1 AND oraș = :2 -- 日本語"},
  });
}

// Numbering does not parse SQL: a ? inside quotes takes a number too. In the first case the quoted
// one becomes @p1 and pushes the real parameter to @p2, so the arguments must be counted the same
// way.
TEST_F(PlaceholderSqlTest, MarkersInLiteralsAndAdjacentMarkersAreNumbered) {
  RunReplaceCases({
      {Dialect::kSQLServer, "SELECT '?' WHERE a = ?", "SELECT '@p1' WHERE a = @p2"},
      {Dialect::kOracle, "??", ":1:2"},
      {Dialect::kOracle, "?", ":1"},
      {Dialect::kMySQL, "SELECT '?' WHERE a = ?", "SELECT '?' WHERE a = ?"},
  });
  // A ? in a comment is counted as well: the quoted one gets $1 and the one after -- gets $2.
  EXPECT_EQ(db::NumberPlaceholders("SELECT 'why?' -- ok?", "$"), "SELECT 'why$1' -- ok$2");
}

// Marking a statement as kRaw turns numbering off for SQL Server and Oracle, which number their
// marks by default. PostgreSQL still numbers raw text, the quoted ? included.
TEST_F(PlaceholderSqlTest, RawQueriesAreNumberedOnlyOnPostgreSQL) {
  const std::string sql = "SELECT a FROM t WHERE b = '?' AND c = ?";
  const db::StatementSource raw = db::StatementSource::kRaw;
  EXPECT_EQ(db::ReplacePlaceholders(Dialect::kPostgreSQL, sql, raw),
            "SELECT a FROM t WHERE b = '$1' AND c = $2");
  for (Dialect d : {Dialect::kMySQL, Dialect::kSQLite, Dialect::kSQLServer, Dialect::kOracle}) {
    SCOPED_TRACE(db::DriverName(d));
    EXPECT_EQ(db::ReplacePlaceholders(d, sql, raw), sql);
  }
}

// The bound counts marks from the left, and those past it stay as ?. With a bound of 2, (?, ?, ?)
// becomes (:1, :2, ?). Zero means none, not unlimited, and a bound above the number of marks has
// no effect.
TEST_F(PlaceholderSqlTest, NumbersOnlyTheFirstMarkersWhenBounded) {
  struct Case {
    std::string sql;
    size_t max_markers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"(?, ?, ?)", 3, "(:1, :2, :3)"},
      {"(?, ?, ?)", 2, "(:1, :2, ?)"},
      {"(?, ?, ?)", 0, "(?, ?, ?)"},
      {"(?)", 5, "(:1)"},
      {"", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql + " max " + std::to_string(c.max_markers));
    EXPECT_EQ(db::NumberPlaceholders(c.sql, ":", c.max_markers), c.want);
  }
}

TEST_F(PlaceholderSqlTest, CountsMarkers) {
  struct Case {
    std::string sql;
    size_t count;
  };
  const std::vector<Case> cases = {
      {"", 0}, {"SELECT 1", 0}, {"?", 1}, {"a = ? AND b = ?", 2}, {"'?' ??", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(db::CountPlaceholders(c.sql), c.count);
    EXPECT_EQ(db::HasPlaceholder(c.sql), c.count > 0);
  }
}

// The key clause changes place with the dialect: at the end for PostgreSQL, before VALUES for SQL
// Server. MySQL, SQLite and Oracle get none from InsertSQL; Oracle's is added later by
// buildOracleInsertReturning.
TEST_F(InsertSqlTest, BuildsStatementPerDialect) {
  struct Case {
    Dialect dialect;
    std::vector<std::string> columns;
    std::string want;
  };
  const std::vector<std::string> two = {"name", "price"};
  const std::vector<std::string> one = {"name"};
  const std::vector<Case> cases = {
      {Dialect::kPostgreSQL, two, "INSERT INTO items (name, price) VALUES (?, ?) RETURNING id"},
      {Dialect::kMySQL, two, "INSERT INTO items (name, price) VALUES (?, ?)"},
      {Dialect::kSQLite, two, "INSERT INTO items (name, price) VALUES (?, ?)"},
      {Dialect::kSQLServer, two,
       "INSERT INTO items (name, price) OUTPUT INSERTED.id VALUES (?, ?)"},
      {Dialect::kOracle, two, "INSERT INTO items (name, price) VALUES (?, ?)"},
      // One column: a single name and a single mark, no separator.
      {Dialect::kPostgreSQL, one, "INSERT INTO items (name) VALUES (?) RETURNING id"},
      {Dialect::kMySQL, one, "INSERT INTO items (name) VALUES (?)"},
      {Dialect::kSQLite, one, "INSERT INTO items (name) VALUES (?)"},
      {Dialect::kSQLServer, one, "INSERT INTO items (name) OUTPUT INSERTED.id VALUES (?)"},
      {Dialect::kOracle, one, "INSERT INTO items (name) VALUES (?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(db::DriverName(c.dialect)) + ": " + c.want);
    Use(c.dialect);
    EXPECT_EQ(db::InsertSQL(dialect_, "items", c.columns, "id"), c.want);
  }
}

// Table, column and key names are neither quoted nor changed in case, so whatever the caller
// passes becomes part of the statement as it is.
TEST_F(InsertSqlTest, NamesAreWrittenVerbatim) {
  Use(Dialect::kPostgreSQL);
  EXPECT_EQ(db::InsertSQL(dialect_, "Items", {"Name", "unit_price", "qty"}, "ItemID"),
            "INSERT INTO Items (Name, unit_price, qty) VALUES (?, ?, ?) RETURNING ItemID");
}

// The OUTPUT clause comes before the values but holds no mark, so the first value is still @p1.
TEST_F(InsertSqlTest, SqlServerMarksAreNumberedFromOne) {
  Use(Dialect::kSQLServer);
  EXPECT_EQ(
      db::ReplacePlaceholders(dialect_, db::InsertSQL(dialect_, "items", {"name", "price"}, "id")),
      "INSERT INTO items (name, price) OUTPUT INSERTED.id VALUES (@p1, @p2)");
}

TEST_F(InsertSqlTest, OracleReturningForm) {
  struct Case {
    std::vector<std::string> columns;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"name"}, "INSERT INTO items (name) VALUES (:1) RETURNING id INTO :pk_out"},
      {{"name", "price"},
       "INSERT INTO items (name, price) VALUES (:1, :2) RETURNING id INTO :pk_out"},
      {{"name", "price", "qty"},
       "INSERT INTO items (name, price, qty) VALUES (:1, :2, :3) RETURNING id INTO :pk_out"},
  };
  Use(Dialect::kOracle);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string sql = db::InsertSQL(dialect_, "items", c.columns, "id");
    // The third argument is the number of values to bind. It limits the numbering to the marks of
    // those values before the RETURNING clause is appended.
    EXPECT_EQ(db::buildOracleInsertReturning(sql, "id", c.columns.size()), c.want);
  }
}

// A count that differs from the number of marks is not an error: with 1 value the second ? stays
// unnumbered, and with 3 values the single mark becomes :1.
TEST_F(InsertSqlTest, OracleReturningNumbersOnlyAsManyMarksAsValues) {
  EXPECT_EQ(db::buildOracleInsertReturning("INSERT INTO t (a, b) VALUES (?, ?)", "id", 1),
            "INSERT INTO t (a, b) VALUES (:1, ?) RETURNING id INTO :pk_out");
  EXPECT_EQ(db::buildOracleInsertReturning("INSERT INTO t (a) VALUES (?)", "id", 3),
            "INSERT INTO t (a) VALUES (:1) RETURNING id INTO :pk_out");
}

TEST_F(PaginateSqlTest, ClauseAndArgumentOrderPerDialect) {
  struct Case {
    Dialect dialect;
    std::string sql;
    // The expected args[0] and args[1] in the order of the marks in sql, not as limit and offset.
    // For a limit of 20 and an offset of 40, the LIMIT form binds 20, 40 and the OFFSET form 40,
    // 20. Unequal values are needed to expose a swap.
    int64_t first;
    int64_t second;
  };
  const std::vector<Case> cases = {
      {Dialect::kPostgreSQL, " LIMIT ? OFFSET ?", 20, 40},
      {Dialect::kMySQL, " LIMIT ? OFFSET ?", 20, 40},
      {Dialect::kSQLite, " LIMIT ? OFFSET ?", 20, 40},
      {Dialect::kSQLServer, " OFFSET ? ROWS FETCH NEXT ? ROWS ONLY", 40, 20},
      {Dialect::kOracle, " OFFSET ? ROWS FETCH NEXT ? ROWS ONLY", 40, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(db::DriverName(c.dialect));
    Use(c.dialect);
    const db::PageClause page = db::PaginateSQL(dialect_, 20, 40);
    EXPECT_EQ(page.sql, c.sql);
    EXPECT_EQ(page.args[0], c.first);
    EXPECT_EQ(page.args[1], c.second);
  }
}

TEST_F(PaginateSqlTest, PagingMarkersContinueTheFilterNumbering) {
  const std::string select =
      "SELECT id, name FROM products WHERE price >= ? AND name LIKE ? "
      "ORDER BY price DESC";
  struct Case {
    Dialect dialect;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {Dialect::kMySQL, " LIMIT ? OFFSET ?"},
      {Dialect::kSQLite, " LIMIT ? OFFSET ?"},
      {Dialect::kSQLServer, " OFFSET @p3 ROWS FETCH NEXT @p4 ROWS ONLY"},
      {Dialect::kOracle, " OFFSET :3 ROWS FETCH NEXT :4 ROWS ONLY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(db::DriverName(c.dialect));
    Use(c.dialect);
    // The clause is joined to the filter before numbering. Numbered alone it would start at 1
    // again; here the two filter marks take 1 and 2, and paging takes 3 and 4.
    const std::string sql = db::ReplacePlaceholders(
        dialect_, select + std::string(db::PaginateSQL(dialect_, 10, 0).sql));
    // Stops the test if the text is shorter than the tail; the unsigned subtraction below would
    // otherwise wrap round and make substr throw.
    ASSERT_GE(sql.size(), c.tail.size());
    EXPECT_EQ(sql.substr(sql.size() - c.tail.size()), c.tail);
  }

  Use(Dialect::kPostgreSQL);
  // Page 3 at 20 rows a page skips two pages, so the offset is 40.
  const db::PageClause page = db::PaginateSQL(dialect_, 20, db::PageOffset(20, 3));
  EXPECT_EQ(db::ReplacePlaceholders(dialect_,
                                    "SELECT id FROM products WHERE price >= ? ORDER BY price DESC" +
                                        std::string(page.sql)),
            "SELECT id FROM products WHERE price >= $1 ORDER BY price DESC LIMIT $2 OFFSET $3");
  EXPECT_EQ(page.args[0], 20);
  EXPECT_EQ(page.args[1], 40);
}

// Pages count from 1, so the offset is (page - 1) * limit. Pages of zero or below are treated as
// the first, and a product too large for int64_t is held at the maximum instead of overflowing.
TEST_F(PaginateSqlTest, OffsetOfPage) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t limit;
    int64_t page;
    int64_t want;
  };
  // The large values sit on both sides of the limit: kMax with page 2 is exactly kMax, while page
  // 3 would double it and is capped. As kMax is odd, kMax / 2 * 2 is kMax - 1, which fits and must
  // not be capped.
  const std::vector<Case> cases = {
      {10, 1, 0},      {10, 2, 10},       {20, 3, 40},
      {100, 0, 0},     {10, -5, 0},       {kMax, 2, kMax},
      {kMax, 3, kMax}, {100, kMax, kMax}, {2, kMax / 2 + 1, kMax - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " x page " + std::to_string(c.page));
    EXPECT_EQ(db::PageOffset(c.limit, c.page), c.want);
  }
}

// PostgreSQL and Oracle have the folding written into the condition, on both sides where a
// function is used. The other three get the bare operator, which leaves case handling to the
// database.
TEST_F(CaseInsensitiveSqlTest, ConditionsPerDialect) {
  struct Case {
    Dialect dialect;
    std::string iequal;
    std::string ilike;
  };
  const std::vector<Case> cases = {
      {Dialect::kPostgreSQL, "LOWER(name) = LOWER(?)", "name ILIKE ?"},
      {Dialect::kMySQL, "name = ?", "name LIKE ?"},
      {Dialect::kSQLite, "name = ?", "name LIKE ?"},
      {Dialect::kSQLServer, "name = ?", "name LIKE ?"},
      {Dialect::kOracle, "UPPER(name) = UPPER(?)", "UPPER(name) LIKE UPPER(?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(db::DriverName(c.dialect));
    Use(c.dialect);
    EXPECT_EQ(db::IEqualFrag(dialect_, "name"), c.iequal);
    EXPECT_EQ(db::ILikeFrag(dialect_, "name"), c.ilike);
    // Each fragment must hold exactly one mark, even when it wraps both sides in a function, so
    // that a caller binds one value per condition and later markers keep their numbers.
    EXPECT_EQ(db::CountPlaceholders(db::IEqualFrag(dialect_, "name")), 1u);
    EXPECT_EQ(db::CountPlaceholders(db::ILikeFrag(dialect_, "name")), 1u);
  }
}

// The column's own letter case survives; the folding is done by the SQL function around the name,
// not by rewriting the name.
TEST_F(CaseInsensitiveSqlTest, ColumnIsWrittenVerbatim) {
  Use(Dialect::kOracle);
  EXPECT_EQ(db::ILikeFrag(dialect_, "Full_Name"), "UPPER(Full_Name) LIKE UPPER(?)");
  Use(Dialect::kPostgreSQL);
  EXPECT_EQ(db::IEqualFrag(dialect_, "Full_Name"), "LOWER(Full_Name) = LOWER(?)");
}

}  // namespace
