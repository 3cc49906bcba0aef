#pragma once
// The message catalogue: texts looked up by key in the language in force, falling back to
// the Romanian table and then to the key itself. Built in with "RO" and "EN"; a messages
// file can replace it as a whole. Init runs once on the main thread during start-up; from
// then on lookups run on any thread without locks.

#include <string>
#include <string_view>
#include <unordered_map>

#include "base/format.h"
#include "base/result.h"

namespace messages {

using Lang = std::string;

// Hash and equality that let maps keyed by std::string be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Table = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;
using Catalogue = std::unordered_map<Lang, Table, TextHash, std::equal_to<>>;

const Catalogue& BuiltinCatalogue();

// Reads `language` and `messages_file`, sets the language and the catalogue in force and
// logs how loading the messages file went.
void Init();

// Reads and parses a messages file: an object of languages, each an object of texts.
base::Result<Catalogue> loadFromFile(const std::string& path);

const Lang& CurrentLang();

// The text of `key`. When no table holds the key, the view is of `key` itself.
std::string_view T(std::string_view key);

// The text of `key` formatted with `args` (verbs "%s", "%d", "%v"). A key that no table
// holds is returned bare; with no arguments the text is returned unformatted.
std::string TfArgs(std::string_view key, std::initializer_list<base::FormatArg> args);
template <class... A>
std::string Tf(std::string_view key, const A&... args) {
  return TfArgs(key, {base::FormatArg(args)...});
}

// Replaces the catalogue and language in force; for Init and for tests.
void Install(Catalogue catalogue, Lang lang);

}  // namespace messages
