/*
 * Turns a JSON messages file into language tables, checking the kind of value at each level. One
 * value of the wrong kind rejects the whole file, and the tables filled so far are dropped, so a
 * caller gets all of the file or an error.
 */
#include <boost/json.hpp>

#include "base/file.h"
#include "base/json_parse.h"
#include "messages/catalogue.h"

namespace messages {
namespace {

base::Error invalid(const std::string& path, std::string_view why) {
  return base::Error("format JSON invalid in '" + path + "': " + std::string(why));
}

}  // namespace

base::Result<Texts> loadFromFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  auto doc = base::ParseJson(text.value());
  if (!doc.ok()) return invalid(path, doc.error().detail());

  Texts catalogue;
  const boost::json::value& root = doc.value();
  // A file holding just `null` is an empty catalogue, not an error, so LoadCatalogue uses it in
  // place of the built-in texts.
  if (root.is_null()) return catalogue;
  if (!root.is_object()) {
    return invalid(path, "cannot use " + std::string(base::JsonKindName(root)) +
                             " as the catalogue, an object of languages");
  }
  for (const auto& [lang, texts] : root.get_object()) {
    // The table is made before the null check, so a language set to null exists with no texts and
    // its lookups fall back to "RO".
    Table& table = catalogue[std::string(lang)];
    if (texts.is_null()) continue;
    if (!texts.is_object()) {
      return invalid(path, "cannot use " + std::string(base::JsonKindName(texts)) +
                               " as the texts of language '" + std::string(lang) + "'");
    }
    for (const auto& [key, text] : texts.get_object()) {
      if (text.is_null()) {
        // A null text is stored as an empty one, which lookup finds; it does not fall back to
        // "RO".
        table[std::string(key)].clear();
      } else if (text.is_string()) {
        table[std::string(key)] = std::string(text.get_string());
      } else {
        return invalid(path, "cannot use " + std::string(base::JsonKindName(text)) +
                                 " as the text of '" + std::string(lang) + "." + std::string(key) +
                                 "'");
      }
    }
  }
  return catalogue;
}

}  // namespace messages
