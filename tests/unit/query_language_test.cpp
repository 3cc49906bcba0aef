// The listing's query language: reserved names, filter names, operator conditions per
// dialect, the WHERE clause with its arguments, the select list, the sort and distinct
// rules, and the statements a listing assembles from them.

#include "controllers/query_language.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controllers/statements.h"
#include "db/dialect.h"
#include "db/paging.h"
#include "db/placeholders.h"

namespace {

using controllers::buildWhere;
using controllers::opToSQL;
using controllers::parseFilterKey;
using controllers::selectCols;
using controllers::validateFilterField;
using db::Dialect;

// Builds a table model straight from lists, with no cross-checks: a hidden name or the key need
// not be among the columns. The cases rely on that, as with a key "id_" beside the single column
// "name". Repeated columns stay in Columns in the order given.
models::ModelConfig makeModel(std::vector<std::string> columns,
                              std::vector<std::string> hidden = {}, std::string pk = "id") {
  models::ModelConfig m;
  // Both inserts copy the names, and this one has to run before Columns takes over the vector
  // below. With the move first, the set of allowed names would be filled from an emptied vector.
  m.AllowedFields.insert(columns.begin(), columns.end());
  m.HiddenFields.insert(hidden.begin(), hidden.end());
  m.Columns = std::move(columns);
  m.PKColumn = std::move(pk);
  return m;
}

// The table most cases run against: "secret" is a column but never sent to clients.
models::ModelConfig products() {
  // The key is left at its default "id", so that is the column the sort cases fall back to when
  // the query names none.
  return makeModel({"id", "name", "price", "deleted_at", "secret"}, {"secret"});
}

// Bound arguments in a readable form, so that a failure shows type and value.
std::vector<std::string> describe(const std::vector<db::Value>& args) {
  std::vector<std::string> out;
  for (const db::Value& v : args) {
    // The quotes keep text and numbers apart: a filter value of 10 arrives as text and prints as
    // '10' in quotes, while a page size of 10 is bound as an integer and prints bare. A change of
    // bound type therefore fails a case even when the digits agree.
    if (const auto* text = std::get_if<std::string>(&v)) {
      out.push_back("'" + *text + "'");
    } else if (const auto* number = std::get_if<int64_t>(&v)) {
      out.push_back(std::to_string(*number));
    } else {
      // Every other kind of value collapses into one marker that no expected list contains, so
      // binding one shows up as a mismatch.
      out.push_back("<other>");
    }
  }
  return out;
}

// The fixture holds no state. The aliases below let the cases run under separate suite names, so
// that each group can be filtered by name, while sharing this one class.
class QueryLanguageTest : public ::testing::Test {};

using FilterKeyTest = QueryLanguageTest;
using FilterValidationTest = QueryLanguageTest;
using FilterOperatorTest = QueryLanguageTest;
using WhereClauseTest = QueryLanguageTest;
using SelectListTest = QueryLanguageTest;
using SortRuleTest = QueryLanguageTest;
using DistinctColumnTest = QueryLanguageTest;
using ListingStatementTest = QueryLanguageTest;

TEST_F(QueryLanguageTest, ReservedNamesAreExact) {
  // These are the names that page, sort or switch modes. Each must be matched in exactly this
  // spelling, since every other name is taken as a filter and checked against the columns.
  for (const char* name : {"limit", "page", "sortby", "order", "distinct", "all"}) {
    EXPECT_TRUE(controllers::IsReservedParam(name)) << name;
  }
  // Near misses of each kind: other case, a shortened or lengthened name, a trailing space and the
  // empty name. A prefix match or a case-blind comparison would let at least one of them through.
  for (const char* name : {"Limit", "PAGE", "sort", "orderby", "limit ", "", "al", "alll"}) {
    EXPECT_FALSE(controllers::IsReservedParam(name)) << name;
  }
}

// A name is a filter when it equals a column or begins with a column followed by two underscores;
// whatever comes after those is the operator, unchecked at this stage. The column part is compared
// with case.
TEST_F(FilterKeyTest, SplitsColumnAndOperator) {
  struct Case {
    std::string name;
    std::optional<std::string> column;  // nothing: not a filter
    std::string op;
  };
  // The split falls right after the column, not at the last pair of underscores: "price__is__null"
  // gives the operator "is__null", and "price___x" gives "_x" because only two of the three
  // underscores separate. "price_" has one underscore too few and "pricey" none, so neither is a
  // filter.
  const Case cases[] = {
      {"price", "price", ""},
      {"price__gte", "price", "gte"},
      {"price__", "price", ""},
      {"price__GT", "price", "GT"},
      {"price__is__null", "price", "is__null"},
      {"price___x", "price", "_x"},
      {"secret__isnull", "secret", "isnull"},  // hidden columns filter like any other
      {"Price", std::nullopt, ""},
      {"PRICE__gte", std::nullopt, ""},
      {"price_gte", std::nullopt, ""},
      {"pricey", std::nullopt, ""},
      {"price_", std::nullopt, ""},
      {"__price", std::nullopt, ""},
      {"x__price", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  const models::ModelConfig model = products();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = parseFilterKey(c.name, model);
    // This has to stop the test on a mismatch, because the checks below dereference both
    // optionals. Once the two agree, testing one of them is enough to skip the names that are no
    // filter.
    ASSERT_EQ(key.has_value(), c.column.has_value());
    if (!key) continue;
    EXPECT_EQ(key->column, *c.column);
    EXPECT_EQ(key->op, c.op);
  }
}

// With columns that extend one another a name can have two readings: "a__b__gt" is either "a" with
// "b__gt" or "a__b" with "gt". The longer column must win, or filters on "a__b" would silently act
// on "a".
TEST_F(FilterKeyTest, LongestColumnWinsWhenOneExtendsAnother) {
  // "ab" extends "a" without the separator, so "ab__lt" also shows that sharing leading letters is
  // not enough to pick "a".
  const models::ModelConfig model = makeModel({"a", "a__b", "ab"});
  struct Case {
    std::string name, column, op;
  };
  // An exact column name beats any prefix reading ("a__b" is not column a with "b").
  const Case cases[] = {
      {"a__b__gt", "a__b", "gt"}, {"a__b", "a__b", ""}, {"a__c", "a", "c"},
      {"ab__lt", "ab", "lt"},     {"a__", "a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = parseFilterKey(c.name, model);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->column, c.column);
    EXPECT_EQ(key->op, c.op);
  }
}

// The result is the offending name itself, or nothing when all names are acceptable. The earliest
// in the query is reported: "price=1&Name=2&bogus=3" yields "Name", and swapping the last two
// yields "bogus".
TEST_F(FilterValidationTest, ReportsFirstUnknownName) {
  struct Case {
    std::string query;
    std::optional<std::string> refused;
  };
  // Only names are judged here. Reserved parameters pass with senseless values such as
  // "sortby=nope", and an unknown operator passes as long as its column exists. "=1" is refused
  // with the empty name, which is a different result from having nothing to refuse.
  const Case cases[] = {
      {"", std::nullopt},
      {"price__gte=10&name__icontains=lamp&secret=x", std::nullopt},
      {"limit=5&page=2&sortby=nope&order=up&distinct=nope&all=1", std::nullopt},
      {"price__between=1&price__=2&price__GT=3", std::nullopt},
      {"Price=5", "Price"},
      {"price=1&Name=2&bogus=3", "Name"},
      {"bogus=3&Name=2", "bogus"},
      {"LIMIT=5", "LIMIT"},
      {"price_gte=1", "price_gte"},
      {"=1", ""},
  };
  const models::ModelConfig model = products();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(validateFilterField(http::QueryParams::Parse(c.query), model), c.refused);
  }
}

// Without columns no name can resolve, so even the key "id" is refused, with or without an
// operator. Reserved names still pass, and in the second query the check goes past "limit" to
// report "id__gt" in full, operator included.
TEST_F(FilterValidationTest, TableWithoutColumnsRefusesEveryFilter) {
  const models::ModelConfig model = makeModel({});
  EXPECT_EQ(validateFilterField(http::QueryParams::Parse("id=1"), model), "id");
  EXPECT_EQ(validateFilterField(http::QueryParams::Parse("limit=1&id__gt=1"), model), "id__gt");
  EXPECT_EQ(validateFilterField(http::QueryParams::Parse("limit=1&sortby=id"), model),
            std::nullopt);
}

// An absent argument means that the condition has no marker to bind. That differs from an empty
// string, which is bound like any other value.
struct OperatorCase {
  std::string op, value, sql;
  std::optional<std::string> arg;
};

// Checks the SQL text and the argument together, since one without the other would be bound
// wrongly. The dialect matters only to the case-insensitive operators, so cases that leave it out
// run as PostgreSQL.
void runOperatorCases(std::string_view column, const std::vector<OperatorCase>& cases,
                      Dialect dialect = Dialect::kPostgreSQL) {
  for (const OperatorCase& c : cases) {
    SCOPED_TRACE("op '" + c.op + "' value '" + c.value + "'");
    const controllers::Condition got = opToSQL(dialect, column, c.op, c.value);
    EXPECT_EQ(got.sql, c.sql);
    EXPECT_EQ(got.arg, c.arg);
  }
}

TEST_F(FilterOperatorTest, DialectNeutralOperators) {
  // Equality is the fallback for any operator that is not matched exactly, and the value is then
  // bound whole: "in" with "1,2" compares against the single text "1,2" and is not split into a
  // list.
  runOperatorCases("price", {
                                {"exact", "10", "price = ?", "10"},
                                {"", "10", "price = ?", "10"},
                                {"gt", "10", "price > ?", "10"},
                                {"gte", "10", "price >= ?", "10"},
                                {"lt", "10", "price < ?", "10"},
                                {"lte", "10", "price <= ?", "10"},
                                // Unknown operators, case differences included, mean equality.
                                {"between", "1", "price = ?", "1"},
                                {"GT", "5", "price = ?", "5"},
                                {"Gte", "5", "price = ?", "5"},
                                {"gte ", "5", "price = ?", "5"},
                                {"ne", "5", "price = ?", "5"},
                                {"in", "1,2", "price = ?", "1,2"},
                            });
  // The percent signs go into the bound argument, never into the SQL, which stays "name LIKE ?"
  // for all three. An empty value under "contains" leaves just the two added signs, "%%", and
  // "endswith" with "%" gives the same pattern from one added sign and the value.
  runOperatorCases("name", {
                               {"contains", "lamp", "name LIKE ?", "%lamp%"},
                               {"startswith", "lamp", "name LIKE ?", "lamp%"},
                               {"endswith", "lamp", "name LIKE ?", "%lamp"},
                               // Wildcards inside the value keep their meaning.
                               {"contains", "50%_off", "name LIKE ?", "%50%_off%"},
                               {"startswith", "a_b", "name LIKE ?", "a_b%"},
                               {"endswith", "%", "name LIKE ?", "%%"},
                               {"contains", "", "name LIKE ?", "%%"},
                               // Values are neither trimmed nor case-folded.
                               {"exact", " Lamp ", "name = ?", " Lamp "},
                               {"exact", "", "name = ?", ""},
                           });
}

// The operator list that the API document publishes holds exactly the operators that
// change the condition: each but "exact" differs from the equality that an unknown
// operator falls back to, in every dialect.
TEST_F(FilterOperatorTest, PublishedOperatorsAreTheKnownOnes) {
  for (Dialect dialect : {Dialect::kPostgreSQL, Dialect::kMySQL, Dialect::kSQLite,
                          Dialect::kSQLServer, Dialect::kOracle}) {
    // This is the equality that every unrecognised operator yields, "c = ?" with "v", rebuilt for
    // each dialect as the yardstick for the published names.
    const controllers::Condition fallback = opToSQL(dialect, "c", "unknown", "v");
    for (std::string_view op : controllers::kFilterOperators) {
      SCOPED_TRACE(op);
      const controllers::Condition c = opToSQL(dialect, "c", op, "v");
      // The argument has to be compared as well as the SQL, so that an operator counts as distinct
      // if it changes either of them, for instance by wrapping the value in percent signs.
      const bool same = c.sql == fallback.sql && c.arg == fallback.arg;
      // iexact compares as plain equality where the collation already ignores case.
      const bool may_equal = op == "exact" || (op == "iexact" && c.sql == "c = ?");
      // The check works both ways. "exact" must match the fallback, and so must "iexact" where its
      // SQL is plain equality; any other published name must differ, so an entry that opToSQL does
      // not know fails here. On PostgreSQL "iexact" gives LOWER on both sides and is held to the
      // stricter half.
      EXPECT_TRUE(may_equal ? same : !same) << c.sql;
    }
  }
}

// The value picks between two fixed conditions and is never bound. Only "1" and "true" in any case
// choose IS NULL; everything else, the empty value included, chooses IS NOT NULL.
TEST_F(FilterOperatorTest, IsNullTakesNoArgument) {
  std::vector<OperatorCase> cases;
  for (const char* v : {"1", "true", "TRUE", "True", "tRuE"}) {
    cases.push_back({"isnull", v, "deleted_at IS NULL", std::nullopt});
  }
  // "01", "true " and " 1" show that the value is neither read as a number nor trimmed before it
  // is compared.
  for (const char* v : {"0", "false", "FALSE", "", "yes", "2", "01", "true ", " 1", "truth"}) {
    cases.push_back({"isnull", v, "deleted_at IS NOT NULL", std::nullopt});
  }
  // Operator names are exact: these are equality filters with an argument.
  cases.push_back({"ISNULL", "1", "deleted_at = ?", "1"});
  cases.push_back({"is_null", "1", "deleted_at = ?", "1"});
  runOperatorCases("deleted_at", cases);
}

// The dialects form three groups: PostgreSQL has ILIKE and lowers both sides for equality, Oracle
// raises both sides, and the other three use the plain operators and leave case to the collation.
TEST_F(FilterOperatorTest, CaseInsensitiveOperatorsPerDialect) {
  struct Case {
    Dialect dialect;
    std::string iexact, ilike;
  };
  const Case cases[] = {
      {Dialect::kPostgreSQL, "LOWER(name) = LOWER(?)", "name ILIKE ?"},
      {Dialect::kOracle, "UPPER(name) = UPPER(?)", "UPPER(name) LIKE UPPER(?)"},
      {Dialect::kMySQL, "name = ?", "name LIKE ?"},
      {Dialect::kSQLite, "name = ?", "name LIKE ?"},
      {Dialect::kSQLServer, "name = ?", "name LIKE ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(db::DriverName(c.dialect)));
    // The three pattern operators share one SQL form per dialect and differ only in where the
    // argument gets its percent signs, which is why a single "ilike" text serves them all.
    runOperatorCases("name",
                     {
                         {"iexact", "Lamp", c.iexact, "Lamp"},
                         {"icontains", "lamp", c.ilike, "%lamp%"},
                         {"istartswith", "lamp", c.ilike, "lamp%"},
                         {"iendswith", "lamp", c.ilike, "%lamp"},
                         {"icontains", "a_%", c.ilike, "%a_%%"},
                         // The dialect does not change the neutral operators.
                         {"contains", "lamp", "name LIKE ?", "%lamp%"},
                         {"gte", "10", "name >= ?", "10"},
                         {"isnull", "true", "name IS NULL", std::nullopt},
                     },
                     c.dialect);
  }
}

// The clause carries its own leading " WHERE ", so that it can be appended to a statement as it
// is; with no conditions it is empty rather than a bare keyword.
struct WhereCase {
  std::string query;
  std::string clause;
  std::vector<std::string> args;  // as describe() writes them
};

void runWhereCases(const models::ModelConfig& model, const std::vector<WhereCase>& cases) {
  for (const WhereCase& c : cases) {
    SCOPED_TRACE(c.query);
    const controllers::Where got =
        buildWhere(Dialect::kPostgreSQL, http::QueryParams::Parse(c.query), model);
    EXPECT_EQ(got.clause, c.clause);
    EXPECT_EQ(describe(got.args), c.args);
    // Arguments are bound by position, so a clause must hold exactly one marker for each of them.
    // This is counted apart from the expected texts, and so also catches a case whose own clause
    // and arguments disagree.
    EXPECT_EQ(db::CountPlaceholders(got.clause), got.args.size());
  }
}

TEST_F(WhereClauseTest, SingleFilters) {
  // The queries pass through the real parser first: "50%25_off" is decoded to "50%_off" before the
  // pattern is built, and "desk+lamp" becomes "desk lamp". A name without "=" counts as one with
  // an empty value, and of "name=a&name=b" only the first is used.
  runWhereCases(products(), {
                                {"", "", {}},
                                {"price__gte=10", " WHERE price >= ?", {"'10'"}},
                                {"name__icontains=lamp", " WHERE name ILIKE ?", {"'%lamp%'"}},
                                {"deleted_at__isnull=TRUE", " WHERE deleted_at IS NULL", {}},
                                {"deleted_at__isnull=0", " WHERE deleted_at IS NOT NULL", {}},
                                {"deleted_at__isnull=false", " WHERE deleted_at IS NOT NULL", {}},
                                {"deleted_at__isnull=", " WHERE deleted_at IS NOT NULL", {}},
                                {"deleted_at__isnull", " WHERE deleted_at IS NOT NULL", {}},
                                {"price__between=1", " WHERE price = ?", {"'1'"}},
                                {"price__=1", " WHERE price = ?", {"'1'"}},
                                {"price__GT=5", " WHERE price = ?", {"'5'"}},
                                {"name__contains=50%25_off", " WHERE name LIKE ?", {"'%50%_off%'"}},
                                {"name=desk+lamp", " WHERE name = ?", {"'desk lamp'"}},
                                {"name=a&name=b", " WHERE name = ?", {"'a'"}},
                                {"name", " WHERE name = ?", {"''"}},
                                {"name=", " WHERE name = ?", {"''"}},
                                {"secret=x", " WHERE secret = ?", {"'x'"}},
                                // Names that resolve to no column are left to validation.
                                {"Price=5", "", {}},
                                {"bogus=1&price=3", " WHERE price = ?", {"'3'"}},
                            });
}

// Conditions must follow the query, not the order of the table's columns, because the arguments
// are collected in the same pass order. In the first query the IS NOT NULL condition stands second
// but adds no argument, so the second marker belongs to "%lamp%".
TEST_F(WhereClauseTest, MarkersAndArgumentsFollowTheQueryOrder) {
  runWhereCases(products(),
                {
                    {"price__gte=10&deleted_at__isnull=0&name__icontains=lamp&id__lte=7",
                     " WHERE price >= ? AND deleted_at IS NOT NULL AND name ILIKE ? AND id <= ?",
                     {"'10'", "'%lamp%'", "'7'"}},
                    {"id__lte=7&name__icontains=lamp&price__gte=10",
                     " WHERE id <= ? AND name ILIKE ? AND price >= ?",
                     {"'7'", "'%lamp%'", "'10'"}},
                    // A repeated name keeps its first place and first value.
                    {"name=a&price=1&name=b&price__lt=9",
                     " WHERE name = ? AND price = ? AND price < ?",
                     {"'a'", "'1'", "'9'"}},
                    {"limit=20&price__gt=1&page=3&sortby=price&order=desc&name__endswith=x&all=1",
                     " WHERE price > ? AND name LIKE ?",
                     {"'1'", "'%x'"}},
                });
}

TEST_F(WhereClauseTest, ReservedNamesNeverBecomeFilters) {
  // Even a table with columns named like the reserved parameters: the bare names are
  // paging and sorting, while the operator forms still filter those columns.
  const models::ModelConfig model = makeModel({"limit", "page", "order", "distinct", "all", "x"});
  // "order__gte" filters because only the bare name is reserved. "Limit=5" is neither the reserved
  // name nor the column "limit", as both are matched with case, so it adds no condition.
  runWhereCases(model, {
                           {"limit=5&page=2&sortby=x&order=desc&distinct=x&all=1", "", {}},
                           {"order__gte=3&limit=5", " WHERE order >= ?", {"'3'"}},
                           {"all=1&page__isnull=1", " WHERE page IS NULL", {}},
                           {"Limit=5", "", {}},
                       });
  runWhereCases(products(),
                {
                    {"limit=5&page=2&sortby=price&order=desc&distinct=name&all=1", "", {}},
                });
}

// Names that match no column are skipped without an error, and the clause comes out empty. Telling
// the client about them is the work of validateFilterField, which refuses both of these names.
TEST_F(WhereClauseTest, TableWithoutColumnsFiltersNothing) {
  runWhereCases(makeModel({}), {{"id=1&name__gt=a", "", {}}});
}

// The list follows Columns as configured, repeats included, rather than the set of allowed names.
// Hiding removes every occurrence: "a, s, b, s" with "s" hidden becomes "a, b".
TEST_F(SelectListTest, VisibleColumnsInConfiguredOrder) {
  struct Case {
    const char* label;
    models::ModelConfig model;
    std::string want;
  };
  const Case cases[] = {
      {"one hidden", products(), "id, name, price, deleted_at"},
      {"nothing hidden", makeModel({"b", "a", "c"}), "b, a, c"},
      {"repetitions kept", makeModel({"a", "b", "a"}), "a, b, a"},
      {"repeated hidden column", makeModel({"a", "s", "b", "s"}, {"s"}), "a, b"},
      {"hidden name not a column", makeModel({"a"}, {"z"}), "a"},
      {"only hidden columns", makeModel({"a", "b"}, {"a", "b"}), "*"},
      {"no columns", makeModel({}), "*"},
      {"no columns, something hidden", makeModel({}, {"a"}), "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(selectCols(c.model), c.want);
  }
}

// The column is returned even when it is not valid, in the spelling the client used, with validity
// reported through the out parameter. A caller has to look at that flag before placing the column
// in a statement.
TEST_F(SortRuleTest, ColumnDirectionAndValidity) {
  struct Case {
    const char* label;
    models::ModelConfig model;
    std::string query;
    std::string column;
    std::string direction;
    bool valid;
  };
  const models::ModelConfig p = products();
  // Only "desc" in any case sorts downwards; "descending", "sideways" and an empty value all fall
  // back to ASC instead of failing. Hidden columns may be sorted by. The key gets no exemption:
  // "id_" missing from the columns is invalid as the default, yet harmless once sortby names a
  // real column.
  const Case cases[] = {
      {"defaults", p, "", "id", "ASC", true},
      {"empty sortby", p, "sortby=&order=desc", "id", "DESC", true},
      {"sortby and order", p, "sortby=price&order=desc", "price", "DESC", true},
      {"DESC", p, "order=DESC", "id", "DESC", true},
      {"Desc", p, "order=Desc", "id", "DESC", true},
      {"descending", p, "order=descending", "id", "ASC", true},
      {"asc", p, "order=asc", "id", "ASC", true},
      {"sideways", p, "order=sideways", "id", "ASC", true},
      {"empty order", p, "order=", "id", "ASC", true},
      {"first order counts", p, "order=asc&order=desc", "id", "ASC", true},
      {"first sortby counts", p, "sortby=price&sortby=name", "price", "ASC", true},
      {"hidden column", p, "sortby=secret", "secret", "ASC", true},
      {"case kept", p, "sortby=Price", "Price", "ASC", false},
      {"unknown column", p, "sortby=bogus&order=desc", "bogus", "DESC", false},
      {"key not a column", makeModel({"name"}, {}, "id_"), "", "id_", "ASC", false},
      {"key not a column, sortby given", makeModel({"name"}, {}, "id_"), "sortby=name", "name",
       "ASC", true},
      {"no columns", makeModel({}), "", "id", "ASC", false},
      {"no columns, sortby given", makeModel({}), "sortby=id", "id", "ASC", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts as the opposite of the expected answer, so a call that never sets the flag fails the
    // case instead of passing by luck.
    bool valid = !c.valid;
    const controllers::Sort got =
        controllers::SortOf(http::QueryParams::Parse(c.query), c.model, valid);
    EXPECT_EQ(got.column, c.column);
    EXPECT_EQ(got.direction, c.direction);
    EXPECT_EQ(valid, c.valid);
  }
}

// Unlike sortby, the name is lower-cased before it is looked up, and hidden columns are refused.
// "Name" therefore finds the column "name", whereas a column configured as "Name" is out of reach
// because the lookup is for "name".
TEST_F(DistinctColumnTest, LowerCasedVisibleColumn) {
  struct Case {
    const char* label;
    models::ModelConfig model;
    std::string query;
    std::string column;
    bool valid;
  };
  const models::ModelConfig p = products();
  // An absent and an empty parameter both give an empty column marked invalid, so the flag alone
  // does not tell "not asked for" from "not allowed"; the returned name does.
  const Case cases[] = {
      {"plain", p, "distinct=name", "name", true},
      {"mixed case", p, "distinct=Name", "name", true},
      {"upper case", p, "distinct=PRICE", "price", true},
      {"first counts", p, "distinct=name&distinct=bogus", "name", true},
      {"hidden column", p, "distinct=secret", "secret", false},
      {"hidden column, upper case", p, "distinct=SECRET", "secret", false},
      {"unknown column", p, "distinct=Bogus", "bogus", false},
      {"absent", p, "", "", false},
      {"empty", p, "distinct=", "", false},
      {"no columns", makeModel({}), "distinct=id", "id", false},
      // Only lower-case column names can ever be chosen.
      {"upper-case column", makeModel({"Name"}), "distinct=Name", "name", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Set to the wrong answer beforehand, for the same reason as in the sort cases.
    bool valid = !c.valid;
    EXPECT_EQ(controllers::DistinctColumnOf(http::QueryParams::Parse(c.query), c.model, valid),
              c.column);
    EXPECT_EQ(valid, c.valid);
  }
}

// The two statements of a listing's page mode, assembled from the query language as the
// listing handler does, with the markers in the dialect's form.
struct ListingStatements {
  std::string count;
  std::string page;
  std::vector<db::Value> args;  // of `page`; `count` takes the leading WHERE ones
};

// Runs the steps in the order they depend on each other: filters, sort, count statement, page
// statement. The limit and page come in as numbers, since buildWhere skips them in the query text
// and nothing here reads them from there.
ListingStatements assemble(Dialect dialect, std::string_view query, int64_t limit, int64_t page) {
  const models::ModelConfig model = products();
  const http::QueryParams params = http::QueryParams::Parse(query);
  // Not const, because the page statement takes it over by move below. The count statement has to
  // be built from it before that happens.
  controllers::Where where = buildWhere(dialect, params, model);
  bool valid = false;
  const controllers::Sort sort = controllers::SortOf(params, model, valid);
  // An ASSERT would not compile here, as it returns without a value. A bad sort column is recorded
  // as a failure and the statements are still built.
  EXPECT_TRUE(valid);

  ListingStatements out;
  // Markers are numbered per statement, so the count and the page each start at one and the same
  // filter argument can be bound as the first of both.
  out.count = db::ReplacePlaceholders(dialect, controllers::CountSQL("products", where));
  // The offset is the number of rows on the earlier pages: a limit of 20 and page 3 give 40, and
  // page 1 gives 0. Its place among the arguments depends on the dialect, so the arguments must be
  // taken from the statement and not put together by the caller.
  controllers::Statement page_statement = controllers::PageStatement(
      dialect, "products", model, std::move(where), sort, limit, db::PageOffset(limit, page));
  out.page = db::ReplacePlaceholders(dialect, page_statement.sql);
  out.args = std::move(page_statement.args);
  return out;
}

struct ListingCase {
  Dialect dialect;
  std::string count;
  std::string page;
  std::vector<std::string> args;
};

// The query, limit and page are the same for every dialect in the list, so any difference between
// the expected texts comes from the dialect alone. A limit written in the query has no effect
// unless it is passed here too.
void runListingCases(std::string_view query, int64_t limit, int64_t page,
                     const std::vector<ListingCase>& cases) {
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(std::string(db::DriverName(c.dialect)));
    const ListingStatements got = assemble(c.dialect, query, limit, page);
    EXPECT_EQ(got.count, c.count);
    EXPECT_EQ(got.page, c.page);
    EXPECT_EQ(describe(got.args), c.args);
  }
}

TEST_F(ListingStatementTest, FilterSortAndPagingMarkersPerDialect) {
  const std::string cols = "SELECT id, name, price, deleted_at FROM products";
  // The last two arguments swap places with the dialect: SQL Server and Oracle name the offset
  // first and bind 40 then 20, while PostgreSQL and MySQL name the limit first and bind 20 then
  // 40. Keeping one order for all would still run, but return the wrong rows.
  runListingCases(
      "price__gte=10&sortby=price&order=desc&limit=20&page=3", 20, 3,
      {
          {Dialect::kSQLServer,
           "SELECT COUNT(*) FROM products WHERE price >= @p1",
           cols +
               " WHERE price >= @p1 ORDER BY price DESC OFFSET @p2 ROWS FETCH NEXT @p3 ROWS ONLY",
           {"'10'", "40", "20"}},
          {Dialect::kOracle,
           "SELECT COUNT(*) FROM products WHERE price >= :1",
           cols + " WHERE price >= :1 ORDER BY price DESC OFFSET :2 ROWS FETCH NEXT :3 ROWS ONLY",
           {"'10'", "40", "20"}},
          {Dialect::kPostgreSQL,
           "SELECT COUNT(*) FROM products WHERE price >= $1",
           cols + " WHERE price >= $1 ORDER BY price DESC LIMIT $2 OFFSET $3",
           {"'10'", "20", "40"}},
          {Dialect::kMySQL,
           "SELECT COUNT(*) FROM products WHERE price >= ?",
           cols + " WHERE price >= ? ORDER BY price DESC LIMIT ? OFFSET ?",
           {"'10'", "20", "40"}},
      });
}

// "name" is filtered twice here and both conditions stay, because the rule that the first value
// counts goes by the whole parameter name, operator included.
TEST_F(ListingStatementTest, CaseInsensitiveOperatorsPerDialect) {
  const std::string cols = "SELECT id, name, price, deleted_at FROM products";
  // IS NULL uses up no number, so the three filters that bind a value take markers 1, 2 and 3 and
  // paging goes on with 4 and 5. The first page still binds its offset, as 0, which keeps the
  // statement's shape the same for every page.
  runListingCases(
      "name__icontains=lamp&deleted_at__isnull=1&name__iexact=Desk&price__lt=5", 10, 1,
      {
          {Dialect::kSQLServer,
           "SELECT COUNT(*) FROM products WHERE name LIKE @p1 AND deleted_at IS NULL"
           " AND name = @p2 AND price < @p3",
           cols + " WHERE name LIKE @p1 AND deleted_at IS NULL AND name = @p2 AND price < @p3"
                  " ORDER BY id ASC OFFSET @p4 ROWS FETCH NEXT @p5 ROWS ONLY",
           {"'%lamp%'", "'Desk'", "'5'", "0", "10"}},
          {Dialect::kOracle,
           "SELECT COUNT(*) FROM products WHERE UPPER(name) LIKE UPPER(:1) AND deleted_at IS NULL"
           " AND UPPER(name) = UPPER(:2) AND price < :3",
           cols + " WHERE UPPER(name) LIKE UPPER(:1) AND deleted_at IS NULL"
                  " AND UPPER(name) = UPPER(:2) AND price < :3"
                  " ORDER BY id ASC OFFSET :4 ROWS FETCH NEXT :5 ROWS ONLY",
           {"'%lamp%'", "'Desk'", "'5'", "0", "10"}},
      });
}

// Paging markers have no fixed numbers: they follow the filters, and with none they are the first
// two. Page 3 of 5 rows skips 10.
TEST_F(ListingStatementTest, NoFilterStartsPagingMarkersAtOne) {
  const std::string cols = "SELECT id, name, price, deleted_at FROM products";
  // Sorting by the hidden "secret" puts it in ORDER BY but not in the select list, so the order
  // may depend on a column whose values are not sent.
  runListingCases("sortby=secret&order=Desc", 5, 3,
                  {
                      {Dialect::kSQLServer,
                       "SELECT COUNT(*) FROM products",
                       cols + " ORDER BY secret DESC OFFSET @p1 ROWS FETCH NEXT @p2 ROWS ONLY",
                       {"10", "5"}},
                      {Dialect::kOracle,
                       "SELECT COUNT(*) FROM products",
                       cols + " ORDER BY secret DESC OFFSET :1 ROWS FETCH NEXT :2 ROWS ONLY",
                       {"10", "5"}},
                  });
}

}  // namespace
