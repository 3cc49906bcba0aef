/*
 * Finds message texts by key and chooses at start-up which tables serve them. Every query goes
 * through one lookup, which tries the language in force and then "RO"; its callers return the key
 * itself when both miss.
 */
#include "messages/catalogue.h"

#include "base/log.h"

namespace messages {

Catalogue::Catalogue() : texts_(BuiltinTexts()) {}

// The pointer leads into `texts_` and holds as long as the catalogue does. An empty text counts as
// found, so it stops the search before "RO".
const std::string* Catalogue::lookup(std::string_view key) const {
  for (std::string_view lang : {std::string_view(lang_), std::string_view("RO")}) {
    auto table = texts_.find(lang);
    if (table == texts_.end()) continue;
    auto text = table->second.find(key);
    if (text != table->second.end()) return &text->second;
  }
  return nullptr;
}

std::string_view Catalogue::T(std::string_view key) const {
  const std::string* text = lookup(key);
  return text != nullptr ? std::string_view(*text) : key;
}

std::string Catalogue::TfArgs(std::string_view key,
                              std::initializer_list<base::FormatArg> args) const {
  const std::string* text = lookup(key);
  if (text == nullptr) return std::string(key);
  // Without arguments the text skips the formatter, so a "%" in it stays as written.
  if (args.size() == 0) return *text;
  return base::Format(*text, args);
}

Catalogue LoadCatalogue(std::string lang, std::string path) {
  if (lang.empty()) lang = "RO";
  if (path.empty()) path = "conf/messages.json";
  auto loaded = loadFromFile(path);
  if (!loaded.ok()) {
    // These two lines are always Romanian, whatever the language in force.
    base::LogWarning(
        "Fisierul de mesaje '%s' nu a putut fi incarcat (%v). Se folosesc mesajele implicite.",
        path, loaded.error());
    // The language is kept even if the built-in texts lack it; lookups then fall through to "RO".
    return Catalogue(BuiltinTexts(), std::move(lang));
  }
  base::LogInfo("Mesaje incarcate din '%s'.", path);
  return Catalogue(std::move(loaded).value(), std::move(lang));
}

}  // namespace messages
