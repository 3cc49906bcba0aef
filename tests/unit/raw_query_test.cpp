// The checks a raw query's text passes before it reaches the database.

#include "controllers/raw_query.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using controllers::CheckRawQuery;
using controllers::RawQueryCheck;

TEST(RawQueryCheck, Cases) {
  struct Case {
    std::string q;
    RawQueryCheck check;
    std::string statement;  // the trimmed text
  };
  const std::string nbsp = "\xc2\xa0", nel = "\xc2\x85", ogham = "\xe1\x9a\x80",
                    em = "\xe2\x80\x83", hair = "\xe2\x80\x8a", zwsp = "\xe2\x80\x8b",
                    line_sep = "\xe2\x80\xa8", narrow = "\xe2\x80\xaf", math = "\xe2\x81\x9f",
                    ideographic = "\xe3\x80\x80", long_s = "\xc5\xbf";
  const Case cases[] = {
      {"", RawQueryCheck::kRequired, ""},
      {" \t\n\v\f\r", RawQueryCheck::kRequired, ""},
      {nbsp + nel + ogham + em + hair + line_sep + narrow + math + ideographic,
       RawQueryCheck::kRequired, ""},
      {"SELECT 1", RawQueryCheck::kAccepted, "SELECT 1"},
      {"select * from t", RawQueryCheck::kAccepted, "select * from t"},
      {"SeLeCt\n\tname\r\nFROM t", RawQueryCheck::kAccepted, "SeLeCt\n\tname\r\nFROM t"},
      {"SELECT", RawQueryCheck::kAccepted, "SELECT"},
      // White space of every kind at the ends is trimmed; the first word ends at any of it.
      {ideographic + nbsp + " SELECT 1 \n" + nel, RawQueryCheck::kAccepted, "SELECT 1"},
      {"SELECT" + em + "1" + line_sep, RawQueryCheck::kAccepted, "SELECT" + em + "1"},
      {"SELECT" + nbsp + "1", RawQueryCheck::kAccepted, "SELECT" + nbsp + "1"},
      // A zero-width space is no white space: it stays part of the word.
      {zwsp + "SELECT 1", RawQueryCheck::kOnlySelect, zwsp + "SELECT 1"},
      {"SELECT" + zwsp + " 1", RawQueryCheck::kOnlySelect, "SELECT" + zwsp + " 1"},
      // The long s upper-cases to S.
      {long_s + "elect 1", RawQueryCheck::kAccepted, long_s + "elect 1"},
      {"SELECT* FROM t", RawQueryCheck::kOnlySelect, "SELECT* FROM t"},
      {"SELECTx", RawQueryCheck::kOnlySelect, "SELECTx"},
      {"SELEC T", RawQueryCheck::kOnlySelect, "SELEC T"},
      {"WITH a AS (SELECT 1) SELECT * FROM a", RawQueryCheck::kOnlySelect,
       "WITH a AS (SELECT 1) SELECT * FROM a"},
      {"EXPLAIN SELECT 1", RawQueryCheck::kOnlySelect, "EXPLAIN SELECT 1"},
      {"(SELECT 1)", RawQueryCheck::kOnlySelect, "(SELECT 1)"},
      {"DELETE FROM t", RawQueryCheck::kOnlySelect, "DELETE FROM t"},
      {"SELECT 1;", RawQueryCheck::kOnlySelect, "SELECT 1;"},
      {"SELECT ';' AS s", RawQueryCheck::kOnlySelect, "SELECT ';' AS s"},
      {"SELECT 1 -- ;", RawQueryCheck::kOnlySelect, "SELECT 1 -- ;"},
      {"SELECT 1; DROP TABLE t", RawQueryCheck::kOnlySelect, "SELECT 1; DROP TABLE t"},
      // Bytes that are not UTF-8 are not white space either.
      {"SELECT 1\xc2", RawQueryCheck::kAccepted, "SELECT 1\xc2"},
      {"\xe2\x80 SELECT 1", RawQueryCheck::kOnlySelect, "\xe2\x80 SELECT 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    auto checked = CheckRawQuery(c.q);
    EXPECT_EQ(checked.check, c.check);
    EXPECT_EQ(checked.statement, c.statement);
  }
}

}  // namespace
