#include "db/record_layout.h"

#include <gtest/gtest.h>

#include <map>

#include "base/json_writer.h"
#include "controllers/record_sink.h"

namespace {

TEST(RecordLayout, SortedByNameAndLaterColumnWins) {
  std::vector<std::string> columns = {"name", "id_", "Price", "name", "a", "id_", "b"};
  auto layout = db::MakeRecordLayout(columns);
  std::vector<std::pair<std::string, size_t>> got;
  for (const auto& m : layout) got.emplace_back(std::string(m.name), m.cell);
  std::vector<std::pair<std::string, size_t>> want = {
      {"Price", 2}, {"a", 4}, {"b", 6}, {"id_", 5}, {"name", 3}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(db::MakeRecordLayout({}).empty());

  // Enough columns for the sort to partition, not only insert: the later column still wins.
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.emplace_back(1, static_cast<char>('a' + i * 7 % 13));
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < many.size(); ++i) last[many[i]] = i;
  got.clear();
  for (const auto& m : db::MakeRecordLayout(many)) got.emplace_back(std::string(m.name), m.cell);
  want.assign(last.begin(), last.end());
  EXPECT_EQ(got, want);
}

// Names are escaped once for each list of column names and still go with the cells they name: a
// hidden column is left out, a null is written as null, and a second result brings its own names.
TEST(RecordSink, RowsUnderTheirEscapedNames) {
  std::string out;
  base::JsonWriter w(out, false);
  const base::NameSet hidden = {"secret"};
  controllers::RecordSink sink(w, hidden);
  w.BeginArray();
  const std::vector<std::string> first = {"b", "a\"<\xff", "secret"};
  sink.Columns(first);
  const db::Cell row1[] = {{"1"}, {"x"}, {"hidden"}};
  sink.Row(row1);
  const db::Cell row2[] = {{"", true}, {"y"}, {"z"}};
  sink.Row(row2);
  const std::vector<std::string> second = {"c"};
  sink.Columns(second);
  const db::Cell row3[] = {{"3"}};
  sink.Row(row3);
  w.EndArray();
  EXPECT_EQ(out, R"([{"a\"\u003c\ufffd":"x","b":"1"},{"a\"\u003c\ufffd":"y","b":null},{"c":"3"}])");
  EXPECT_EQ(sink.rows(), 3u);
}

// A compact row is written in one piece, or piece by piece when a value needs escaping:
// either way the bytes are those of the writer's own calls, in an array after a first
// element, with hidden columns (all of them, in the last case) left out.
TEST(RecordSink, CompactRowsAreTheWritersBytes) {
  const std::vector<std::string> names = {"b", "a", "secret"};
  const std::vector<std::vector<db::Cell>> rows = {
      {{"1"}, {"x y"}, {"s"}},
      {{"", true}, {""}, {"s"}},
      {{"q\"uote"}, {"1"}, {"s"}},
      {{"\xff\n"}, {"", true}, {"<\xe2\x80\xa8>"}},
  };
  for (const base::NameSet& hidden :
       {base::NameSet{}, base::NameSet{"secret"}, base::NameSet{"a", "b", "secret"}}) {
    for (const auto& row : rows) {
      std::string got;
      base::JsonWriter w(got, false);
      controllers::RecordSink sink(w, hidden);
      w.BeginArray();
      w.Null();
      sink.Columns(names);
      sink.Row(row);
      w.EndArray();

      std::string want;
      base::JsonWriter ww(want, false);
      ww.BeginArray();
      ww.Null();
      ww.BeginObject();
      for (size_t cell : {1, 0, 2}) {
        if (hidden.contains(names[cell])) continue;
        ww.Key(names[cell]);
        row[cell].null ? ww.Null() : ww.String(row[cell].text);
      }
      ww.EndObject();
      ww.EndArray();
      EXPECT_EQ(got, want) << row[0].text << " " << row[1].text;
    }
  }
}

// A thread keeps the layouts of the results it wrote: the same names again come out the
// same under another sink's hidden columns, and a sink's layout outlasts its replacement
// by the results of other sinks.
TEST(RecordSink, KeptLayoutsServeOtherSinks) {
  const std::vector<std::string> names = {"z", "secret", "a"};
  const db::Cell row[] = {{"1"}, {"2"}, {"3"}};
  const base::NameSet none;
  const base::NameSet hidden = {"secret"};
  auto written = [&](const base::NameSet& hide) {
    std::string out;
    base::JsonWriter w(out, false);
    controllers::RecordSink sink(w, hide);
    sink.Columns(names);
    sink.Row(row);
    return out;
  };
  EXPECT_EQ(written(none), R"({"a":"3","secret":"2","z":"1"})");
  EXPECT_EQ(written(hidden), R"({"a":"3","z":"1"})");
  EXPECT_EQ(written(none), R"({"a":"3","secret":"2","z":"1"})");
  // As many names, the first the same: another layout.
  const std::vector<std::string> same_start = {"z", "secret", "b"};
  std::string other;
  base::JsonWriter other_writer(other, false);
  controllers::RecordSink other_sink(other_writer, none);
  other_sink.Columns(same_start);
  other_sink.Row(row);
  EXPECT_EQ(other, R"({"b":"3","secret":"2","z":"1"})");

  std::string out;
  base::JsonWriter w(out, false);
  controllers::RecordSink held(w, none);
  held.Columns(names);
  for (int i = 0; i < 40; ++i) {
    std::string other_out;
    base::JsonWriter other_w(other_out, false);
    controllers::RecordSink other(other_w, none);
    const std::vector<std::string> other_names = {std::to_string(i)};
    other.Columns(other_names);
  }
  held.Row(row);
  EXPECT_EQ(out, R"({"a":"3","secret":"2","z":"1"})");
}

}  // namespace
