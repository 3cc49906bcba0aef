// The configuration reader. Includes resolve against a scratch directory that holds one
// file to include ("extra.conf"); the environment holds one variable to expand.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/config.h"

namespace {

std::filesystem::path makeDir() {
  std::string dir = (std::filesystem::temp_directory_path() / "fuzz_config.XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  std::ofstream(std::filesystem::path(dir) / "extra.conf")
      << "appname = included\n[dev]\nhttpport = 9000\ninclude extra.conf\n";
  setenv("FUZZ_CONFIG_VAR", "from-env", 1);
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir = makeDir();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = app::Config::Parse(text, dir);
  if (!config.ok()) return 0;
  const app::Config& c = config.value();
  for (std::string_view key : {"appname", "httpport", "runmode", "db_type", "EnableGzip", ""}) {
    (void)c.String(key);
    (void)c.Int(key);
    (void)c.Bool(key);
  }
  (void)c.RunMode();
  return 0;
}
