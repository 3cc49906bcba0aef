#include "db/record_layout.h"

#include <gtest/gtest.h>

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
}

}  // namespace
