#pragma once
// The message catalogue: texts looked up by key in the language in force, falling back to
// the Romanian table and then to the key itself. Built in with "RO" and "EN"; a messages
// file can replace the tables as a whole. A Catalogue is a value: built once at start-up
// and only read afterwards, from any thread, without locks.

#include <string>
#include <string_view>
#include <unordered_map>

#include "base/format.h"
#include "base/result.h"
#include "base/text.h"

namespace messages {

using Lang = std::string;
using Table = std::unordered_map<std::string, std::string, base::TextHash, std::equal_to<>>;
using Texts = std::unordered_map<Lang, Table, base::TextHash, std::equal_to<>>;

// The texts shipped inside the server.
const Texts& BuiltinTexts();

// Reads and parses a messages file: an object of languages, each an object of texts.
base::Result<Texts> loadFromFile(const std::string& path);

class Catalogue {
 public:
  // The built-in texts in "RO".
  Catalogue();
  Catalogue(Texts texts, Lang lang) : texts_(std::move(texts)), lang_(std::move(lang)) {}

  const Lang& lang() const { return lang_; }

  // The text of `key`. When no table holds the key, the view is of `key` itself.
  std::string_view T(std::string_view key) const;

  // The text of `key` formatted with `args` (verbs "%s", "%d", "%v"). A key that no table
  // holds is returned bare; with no arguments the text is returned unformatted.
  std::string TfArgs(std::string_view key, std::initializer_list<base::FormatArg> args) const;
  template <class... A>
  std::string Tf(std::string_view key, const A&... args) const {
    return TfArgs(key, {base::FormatArg(args)...});
  }

  // Whether the language in force or "RO" holds `key`.
  bool Has(std::string_view key) const { return lookup(key) != nullptr; }

 private:
  const std::string* lookup(std::string_view key) const;

  Texts texts_;
  Lang lang_ = "RO";
};

// The catalogue of the settings `language` (empty: "RO") and `messages_file` (empty:
// conf/messages.json): the file's texts, or the built-in ones when the file cannot be read.
// Logs how loading went, in Romanian whatever the language.
Catalogue LoadCatalogue(std::string lang, std::string path);

}  // namespace messages
