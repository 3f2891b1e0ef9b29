// The hand-over's cost for a lone change: one item sent to a receiver that has been asleep
// for a while, as the reader hands a change to an idle EventLoop. Each iteration waits
// 300 us (so the receiver is asleep again), then sends. Counters per item: the sender's
// processor time in send (the wake-up included), the receiver's processor time per item
// (its wake, the lock, the take), and the time from the send's start to the receiver's
// return, median and 99th percentile. The iteration's own time is mostly the wait.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "watch/handover.hpp"

namespace {

double threadCpuUs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double nowUs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void BM_LoneItemToASleepingReceiver(benchmark::State& state) {
  kwol::Handover<double> h;
  std::vector<double> latency;
  latency.reserve(static_cast<std::size_t>(state.max_iterations));
  std::atomic<double> receiverCpu{0};
  std::thread receiver([&] {
    const double start = threadCpuUs();
    for (double sent; (sent = h.receive()) >= 0;) latency.push_back(nowUs() - sent);
    receiverCpu = threadCpuUs() - start;
  });
  double senderCpu = 0;
  for (auto _ : state) {
    const timespec gap{0, 300000};
    nanosleep(&gap, nullptr);
    const double before = threadCpuUs();
    h.send(nowUs(), 64);
    senderCpu += threadCpuUs() - before;
  }
  h.send(-1, 64);
  receiver.join();
  const double n = static_cast<double>(state.iterations());
  std::sort(latency.begin(), latency.end());
  state.counters["send_cpu_us"] = senderCpu / n;
  state.counters["receive_cpu_us"] = receiverCpu / n;
  if (!latency.empty()) {
    state.counters["latency_p50_us"] = latency[latency.size() / 2];
    state.counters["latency_p99_us"] = latency[latency.size() * 99 / 100];
  }
}
BENCHMARK(BM_LoneItemToASleepingReceiver)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
