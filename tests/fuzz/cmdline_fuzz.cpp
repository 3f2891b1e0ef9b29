// Feeds arbitrary argument vectors (the input split at NUL bytes) to the command-line parse.
// Besides crashes and hangs, checks what every outcome promises: an error has its line, a
// path comes only with an option that names it, and the parse depends on nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmdline.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  kwol::CommandLineOutcome out = kwol::parseArguments(args);
  using Kind = kwol::CommandLineOutcome::Kind;
  if (out.kind == Kind::kError && out.message.empty()) std::abort();
  if (out.kind == Kind::kConfig && out.configFile != kwol::kDefaultConfigFile) {
    bool named = false;
    for (const std::string& a : args) named = named || a.find("configfile") != std::string::npos;
    if (!named) std::abort();
  }
  kwol::CommandLineOutcome again = kwol::parseArguments(args);
  if (again.kind != out.kind || again.configFile != out.configFile || again.message != out.message)
    std::abort();
  return 0;
}
