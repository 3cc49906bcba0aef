#include "messages/catalogue.h"

#include "app/config.h"
#include "base/log.h"

namespace messages {
namespace {

struct State {
  Catalogue catalogue = BuiltinCatalogue();
  Lang lang = "RO";
};

State& state() {
  static State s;
  return s;
}

const std::string* lookup(std::string_view key) {
  const State& s = state();
  for (std::string_view lang : {std::string_view(s.lang), std::string_view("RO")}) {
    auto table = s.catalogue.find(lang);
    if (table == s.catalogue.end()) continue;
    auto text = table->second.find(key);
    if (text != table->second.end()) return &text->second;
  }
  return nullptr;
}

}  // namespace

void Init() {
  const app::Config& config = app::Settings();
  std::string lang = config.String("language");
  if (lang.empty()) lang = "RO";
  std::string path = config.String("messages_file");
  if (path.empty()) path = "conf/messages.json";

  auto loaded = loadFromFile(path);
  if (!loaded.ok()) {
    Install(BuiltinCatalogue(), std::move(lang));
    // These two lines are always Romanian, whatever the language in force.
    base::LogWarning(
        "Fisierul de mesaje '%s' nu a putut fi incarcat (%v). Se folosesc mesajele implicite.",
        path, loaded.error());
    return;
  }
  Install(std::move(loaded).value(), std::move(lang));
  base::LogInfo("Mesaje incarcate din '%s'.", path);
}

const Lang& CurrentLang() {
  return state().lang;
}

std::string_view T(std::string_view key) {
  const std::string* text = lookup(key);
  return text != nullptr ? std::string_view(*text) : key;
}

std::string TfArgs(std::string_view key, std::initializer_list<base::FormatArg> args) {
  const std::string* text = lookup(key);
  if (text == nullptr) return std::string(key);
  if (args.size() == 0) return *text;
  return base::Format(*text, args);
}

void Install(Catalogue catalogue, Lang lang) {
  state().catalogue = std::move(catalogue);
  state().lang = std::move(lang);
}

}  // namespace messages
