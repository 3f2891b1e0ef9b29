// One change line composed and written to both sinks, as an EventLoop does for every
// change: the console on the null device and the log file on a memory file system.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "log/console_sink.hpp"
#include "log/file_sink.hpp"
#include "log/log.hpp"

namespace kwol {
namespace {

constexpr std::string_view kText = "创建文件 : ";
constexpr std::string_view kPath = "/data/site/uploads/2024/03/quarterly-report-final.docx";

int removeEntry(const char* p, const struct stat*, int, FTW*) {
  return ::remove(p);
}

// Standard output on the null device and a log directory in memory, for one run.
class LoggingBench : public benchmark::Fixture {
 public:
  void SetUp(benchmark::State& state) override {
    savedStdout_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::close(null);
    std::string pattern = "/dev/shm/kwol_logging_bench_XXXXXX";
    if (::access("/dev/shm", W_OK) != 0) pattern = "/tmp/kwol_logging_bench_XXXXXX";
    if (!::mkdtemp(pattern.data())) state.SkipWithError("mkdtemp failed");
    dir_ = pattern;
  }

  void TearDown(benchmark::State&) override {
    facility_.reset();
    ::nftw(dir_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    ::dup2(savedStdout_, 1);
    ::close(savedStdout_);
  }

  // A facility as the daemon's set-up makes it, but with the given file limits.
  bool makeFacility(benchmark::State& state, std::int64_t maxSize, std::int64_t maxLines) {
    FileSinkOptions options;
    options.path = dir_ + "/fsnotify.log";
    options.maxSize = maxSize;
    options.maxLines = maxLines;
    auto file = FileSink::setUp(std::move(options));
    if (!file) {
      state.SkipWithError(file.error().text.c_str());
      return false;
    }
    facility_ =
        std::make_unique<LogFacility>(std::make_unique<ConsoleSink>(5), std::move(file.value()));
    return true;
  }

  int filesInDirectory() const {
    int count = 0;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (dirent* e = ::readdir(d)) count += e->d_type == DT_REG;
      ::closedir(d);
    }
    return count;
  }

 protected:
  std::string dir_;
  std::unique_ptr<LogFacility> facility_;
  int savedStdout_ = -1;
};

// Composing alone, into a reused buffer: the part of a line that makes no system call.
void BM_ComposeLine(benchmark::State& state) {
  std::string line;
  const std::time_t now = std::time(nullptr);
  for (auto _ : state) {
    line.clear();
    composeLine(line, now, Severity::Alrt, kText, kPath, __FILE__, __LINE__);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size() + 1));
}
BENCHMARK(BM_ComposeLine);

// The limits never due: compose, one write to the console, one write to the file.
BENCHMARK_DEFINE_F(LoggingBench, ChangeLineNoRotation)(benchmark::State& state) {
  if (!makeFacility(state, 0, 0)) return;
  for (auto _ : state) facility_->write(Severity::Alrt, kText, kPath);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_REGISTER_F(LoggingBench, ChangeLineNoRotation)->Unit(benchmark::kNanosecond);

// The built-in limits (1 MiB, 1,000,000 lines): a rotation about every 11,000 lines.
BENCHMARK_DEFINE_F(LoggingBench, ChangeLineBuiltInLimits)(benchmark::State& state) {
  if (!makeFacility(state, 1048576, 1000000)) return;
  for (auto _ : state) facility_->write(Severity::Alrt, kText, kPath);
  state.SetItemsProcessed(state.iterations());
  state.counters["rotations"] = filesInDirectory() - 1;
}
BENCHMARK_REGISTER_F(LoggingBench, ChangeLineBuiltInLimits)->Unit(benchmark::kNanosecond);

// A size limit of one byte: every line rotates the file first. The rotated file is removed
// outside the timing, so each rotation finds number 001 free, as the first of a day does.
BENCHMARK_DEFINE_F(LoggingBench, ChangeLineRotationEachLine)(benchmark::State& state) {
  if (!makeFacility(state, 1, 0)) return;
  facility_->write(Severity::Alrt, kText, kPath);  // every rotation below renames one line
  char date[10];
  formatDate(date, toLocalTime(std::time(nullptr)), '-');
  const std::string rotated = dir_ + "/fsnotify." + std::string(date, sizeof date) + ".001.log";
  ::unlink(rotated.c_str());  // the empty file that the first line rotated
  for (auto _ : state) {
    facility_->write(Severity::Alrt, kText, kPath);
    state.PauseTiming();
    ::unlink(rotated.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
  if (filesInDirectory() != 1) state.SkipWithError("rotated files were left over");
}
BENCHMARK_REGISTER_F(LoggingBench, ChangeLineRotationEachLine)->Unit(benchmark::kMicrosecond);

// Registration lines: the console alone, the file sink's threshold leaves them out.
BENCHMARK_DEFINE_F(LoggingBench, RegistrationLineConsoleOnly)(benchmark::State& state) {
  if (!makeFacility(state, 1048576, 1000000)) return;
  for (auto _ : state) facility_->write(Severity::Info, "监控 : ", "/data/site/uploads/2024/03");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_REGISTER_F(LoggingBench, RegistrationLineConsoleOnly)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace kwol

BENCHMARK_MAIN();
