// The settings lookup as a notification pays for it four times: open, read, parse and
// expand the whole configuration file, then update the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "config/settings.hpp"

namespace {

std::string writeConfig() {
  char dir[] = "/dev/shm/kwol-config-bench.XXXXXX";
  if (!mkdtemp(dir)) abort();
  std::string path = std::string(dir) + "/config.ini";
  const std::string text =
      "; watcher settings\n"
      "[DEFAULT]\n"
      "base = /srv\n"
      "\n"
      "[topicArr]\n"
      "dirname1 = %(base)s/www    # web tree\n"
      "dirname2 = /home/shared\n"
      "ipaddr = 192.0.2.10\n"
      "appid = 1000001\n"
      "corpid = example-corp\n"
      "corpsecret = 0123456789abcdef0123456789abcdef\n";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
  close(fd);
  return path;
}

void BM_Lookup(benchmark::State& state) {
  static const std::string path = writeConfig();
  kwol::SettingsTable table;
  for (auto _ : state) {
    auto value = kwol::lookupInto(table, path, "corpsecret");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_Lookup);

}  // namespace

BENCHMARK_MAIN();
