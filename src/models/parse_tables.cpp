// Decoding of the table definitions file. Member names inside a table are matched in any
// case, the later of two equal members counts, unknown members are ignored and null leaves
// a field empty. Lists hold strings (null reads as an empty name); the permissions are
// integers written without fraction or exponent.

#include <boost/json.hpp>

#include "base/json_parse.h"
#include "base/text.h"
#include "models/registry.h"

namespace models {
namespace {

// One table as read, before defaults: an empty pk and zero permissions stand for members that were
// left out, and toModel gives them their meaning.
struct TableDef {
  std::string pk;
  std::vector<std::string> columns, hidden, locked;
  long long allow_post = 0, allow_put = 0, allow_delete = 0;
};

base::Error typeError(const boost::json::value& v, std::string_view want, std::string_view where) {
  return base::Error("cannot use " + std::string(base::JsonKindName(v)) + " as " +
                     std::string(want) + " in " + std::string(where));
}

base::Error readNames(const boost::json::value& v, std::vector<std::string>& out,
                      const std::string& where) {
  // Clearing first makes a later spelling replace an earlier one instead of adding to it:
  // "hidden":["a"] followed by "HIDDEN":["b"] leaves only b, and a later null leaves the list
  // empty.
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return typeError(v, "a list of names", where);
  for (const auto& item : v.get_array()) {
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.emplace_back(item.get_string());
    } else {
      return typeError(item, "a name", where);
    }
  }
  return {};
}

base::Error readInt(const boost::json::value& v, long long& out, const std::string& where) {
  // Null keeps what `out` held: the 0 from TableDef, unless an earlier spelling of the member set
  // it.
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  // Boost.JSON's parser stores an integer as int64 whenever it fits, so uint64 here means a value
  // above 9223372036854775807. A number such as 1.0 is a double and gets the type error below.
  if (v.is_uint64()) return base::Error("number out of range in " + where);
  return typeError(v, "an integer", where);
}

base::Error readTable(const boost::json::value& v, TableDef& def, const std::string& table) {
  // A null definition still publishes the table: `def` keeps its defaults, which give no columns,
  // the key "id_" and no permissions.
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, "a table definition", "'" + table + "'");
  for (const auto& [raw_name, member] : v.get_object()) {
    std::string name = base::ToLower(raw_name);
    // Matching uses the lower-cased name, but errors quote the member as the file spells it.
    std::string where = "'" + table + "." + std::string(raw_name) + "'";
    base::Error err;
    if (name == "pk") {
      if (member.is_string()) {
        def.pk = member.get_string();
      } else if (!member.is_null()) {
        err = typeError(member, "a column name", where);
      }
    } else if (name == "columns") {
      err = readNames(member, def.columns, where);
    } else if (name == "hidden") {
      err = readNames(member, def.hidden, where);
    } else if (name == "locked") {
      err = readNames(member, def.locked, where);
    } else if (name == "allow_post") {
      err = readInt(member, def.allow_post, where);
    } else if (name == "allow_put") {
      err = readInt(member, def.allow_put, where);
    } else if (name == "allow_delete") {
      err = readInt(member, def.allow_delete, where);
    }
    if (err) return err;
  }
  return {};
}

ModelConfig toModel(TableDef def) {
  ModelConfig m;
  m.AllowedFields.insert(def.columns.begin(), def.columns.end());
  m.HiddenFields.insert(def.hidden.begin(), def.hidden.end());
  m.LockedFields.insert(def.locked.begin(), def.locked.end());
  // Moved only after AllowedFields has been filled from the same list; moving it earlier would
  // leave that set empty.
  m.Columns = std::move(def.columns);
  m.PKColumn = def.pk.empty() ? "id_" : std::move(def.pk);
  // Only exactly 1 grants a permission; 0, 2 and -1 all leave it off.
  m.AllowPost = def.allow_post == 1;
  m.AllowPut = def.allow_put == 1;
  m.AllowDelete = def.allow_delete == 1;
  return m;
}

}  // namespace

base::Result<RegistryMap> ParseTables(std::string_view text, const std::string& path) {
  auto invalid = [&](const base::Error& why) {
    return base::Error("format JSON invalid in '" + path + "': " + why.detail());
  };
  auto doc = base::ParseJson(text);
  if (!doc.ok()) return invalid(doc.error());
  const boost::json::value& root = doc.value();
  RegistryMap tables;
  if (root.is_null()) return tables;
  if (!root.is_object()) return invalid(typeError(root, "the table list", "the document"));
  for (const auto& [name, value] : root.get_object()) {
    TableDef def;
    // One bad table refuses the whole document, so a caller never gets a partly filled map.
    if (auto err = readTable(value, def, std::string(name))) return invalid(err);
    // Table names keep their letter case, unlike member names: "Items" and "items" become two
    // entries.
    tables.insert_or_assign(std::string(name), toModel(std::move(def)));
  }
  return tables;
}

}  // namespace models
