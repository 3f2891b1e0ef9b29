// Starting the notifier. On x86-64 and AArch64 with glibc the child is made with clone on a
// stack that each calling thread maps once and keeps, sharing the daemon's memory until it
// calls exec; the caller waits for that exec by watching a word the kernel clears at that
// moment, asleep (waitCleared says why). posix_spawn would map and unmap a fresh stack per
// start (the unmap interrupts the processors of every other daemon thread). Elsewhere, or
// when the build asks for it, posix_spawn is used.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/futex.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <utility>

#include "notify/start.hpp"

extern char** environ;

// KWOL_POSIX_SPAWN (the CMake option of that name) keeps the posix_spawn start everywhere.
#if !KWOL_POSIX_SPAWN && defined(__GLIBC__) && (defined(__x86_64__) || defined(__aarch64__))
#define KWOL_CLONE_START 1
// glibc's own entry point: sanitizer runtimes intercept clone as if it were fork.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
#else
#define KWOL_CLONE_START 0
#endif

namespace kwol {

namespace {

// The two null devices every child gets as standard input and standard error.
struct NullDevices {
  std::mutex mutex;
  int in = -1;
  int out = -1;
};

NullDevices& nullDevices() {
  static NullDevices* n = new NullDevices;  // never destroyed: starts run up to _exit
  return *n;
}

// Opens the null device with flags, close-on-exec, as a descriptor numbered 3 or above: never
// one of the numbers the child's standard descriptors take.
int openNullAbove2(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

}  // namespace

Status openNullDevices() {
  NullDevices& n = nullDevices();
  std::lock_guard lock(n.mutex);
  if (n.out >= 0) return Status::success();
  int in = openNullAbove2(O_RDONLY);
  if (in < 0) {
    int err = errno;
    return Error{systemMessage(err), err};
  }
  int out = openNullAbove2(O_WRONLY);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Error{systemMessage(err), err};
  }
  n.in = in;
  __atomic_store_n(&n.out, out, __ATOMIC_RELEASE);
  return Status::success();
}

namespace {

// The two descriptors, opened first when they are not yet.
Result<std::pair<int, int>> nullPair() {
  NullDevices& n = nullDevices();
  if (__atomic_load_n(&n.out, __ATOMIC_ACQUIRE) < 0) {
    if (Status s = openNullDevices(); !s) return s.error();
  }
  return std::pair{n.in, n.out};
}

}  // namespace

#if KWOL_CLONE_START

namespace {

// Code that runs in the child before exec shares the daemon's memory, its thread pointer
// included: it must not touch errno, locks or anything else of the C library, and no
// sanitizer may instrument it. Only raw system calls, through these helpers.
#define KWOL_CHILD_CODE \
  __attribute__((no_sanitize("address", "thread", "undefined"))) __attribute__((noinline))
#define KWOL_RAW_SYSCALL \
  __attribute__((no_sanitize("address", "thread", "undefined"), always_inline)) inline

KWOL_RAW_SYSCALL long rawSyscall(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
#if defined(__x86_64__)
  long ret;
  register long r10 asm("r10") = d;
  asm volatile("syscall"
               : "=a"(ret)
               : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10)
               : "rcx", "r11", "memory");
  return ret;
#else
  register long x8 asm("x8") = n;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
#endif
}

// What the child needs, on the caller's stack; the caller does not return before the child
// has called exec or exited.
struct ChildArgs {
  const char* program;
  char* const* argv;
  char* const* envp;
  int outputFd;
  int nullIn, nullOut;  // the daemon's null devices, 3 or above
  int err;              // set by the child when it fails, before it exits
};

// The kernel's struct sigaction with SIG_DFL, no flags and an empty mask: all zero.
constexpr unsigned long kDefaultAction[4] = {0, 0, 0, 0};
constexpr unsigned long kEmptySet = 0;
constexpr long kSigSetSize = sizeof kEmptySet;
constexpr int kMaxSignal = 64;

KWOL_CHILD_CODE int childMain(void* p) {
  ChildArgs* a = static_cast<ChildArgs*>(p);
  // Every signal is blocked (the caller blocked them before clone). Handlers run in the
  // daemon's memory, so every disposition goes to its default before anything is unblocked;
  // exec would reset the handlers but keep the ignored ones.
  for (long sig = 1; sig <= kMaxSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    rawSyscall(SYS_rt_sigaction, sig, reinterpret_cast<long>(kDefaultAction), 0, kSigSetSize);
  }
  // Standard output first: should the pipe's end be 0 or 2 itself (the daemon started with
  // those closed), it is copied before the null device takes its number. Where it is 1
  // already, only its close-on-exec flag is cleared. Copies onto numbers that are taken or
  // below the limit need no free descriptor: nothing here can fail for want of one.
  long r = a->outputFd == 1 ? rawSyscall(SYS_fcntl, 1, F_SETFD, 0)
                            : rawSyscall(SYS_dup3, a->outputFd, 1, 0);
  if (r >= 0) r = rawSyscall(SYS_dup3, a->nullIn, 0, 0);
  if (r >= 0) r = rawSyscall(SYS_dup3, a->nullOut, 2, 0);
  if (r >= 0) {
    // Everything the daemon opens is close-on-exec, but it may have been started with
    // descriptors that are not (a shell or supervisor leaking its own).
    r = rawSyscall(SYS_close_range, 3, UINT_MAX, 0);
    if (r == -ENOSYS) {  // before Linux 5.9
      unsigned long lim[2];
      r = rawSyscall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(lim));
      for (unsigned long fd = 3; r >= 0 && fd < lim[0] && fd < INT_MAX; ++fd)
        rawSyscall(SYS_close, static_cast<long>(fd));
    }
  }
  if (r >= 0) {
    rawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&kEmptySet), 0, kSigSetSize);
    r = rawSyscall(SYS_execve, reinterpret_cast<long>(a->program), reinterpret_cast<long>(a->argv),
                   reinterpret_cast<long>(a->envp));
  }
  __atomic_store_n(&a->err, static_cast<int>(-r), __ATOMIC_RELEASE);
  rawSyscall(SYS_exit, 127);
  return 127;
}

// The calling thread's stack for its children, mapped at the first start and kept for the
// thread's life, with an inaccessible page below it. Also the word the kernel clears when
// the child calls exec or exits.
class ChildStack {
 public:
  ChildStack() = default;
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_ != nullptr) ::munmap(base_, kGuard + kSize);
  }

  // The top of the stack, or nullptr with errno set.
  void* top() {
    if (base_ == nullptr) {
      void* p = ::mmap(nullptr, kGuard + kSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      if (::mprotect(p, kGuard, PROT_NONE) != 0) {
        int err = errno;
        ::munmap(p, kGuard + kSize);
        errno = err;
        return nullptr;
      }
      base_ = p;
    }
    return static_cast<char*>(base_) + kGuard + kSize;
  }

  int& tid() { return tid_; }

 private:
  static constexpr size_t kGuard = 4096;
  static constexpr size_t kSize = 64 * 1024;
  void* base_ = nullptr;
  int tid_ = 0;
};

// Waits until the kernel has cleared word, asleep on the futex the kernel wakes at that
// moment, from the first instant: the bound on spinning is zero.
//
// The child reaches execve later than any short spin would wait, and a caller that yields
// meanwhile shares the processor the child is often given, which slows the start and costs
// processor time; the figures are in bench/HISTORY.md ("The exec wait of the notifier start").
void waitCleared(int& word) {
  // Not the private kind: the kernel's wake at exec is a shared one.
  for (int v; (v = __atomic_load_n(&word, __ATOMIC_ACQUIRE)) != 0;)
    ::syscall(SYS_futex, &word, FUTEX_WAIT, v, nullptr, nullptr, 0);
}

}  // namespace

Result<pid_t> startNotifier(const char* program, char* const argv[], int outputFd) {
  Result<std::pair<int, int>> null = nullPair();
  if (!null) return null.error();
  static thread_local ChildStack stack;
  void* top = stack.top();
  if (top == nullptr) {
    int err = errno;
    return Error{systemMessage(err), err};
  }
  ChildArgs args{program, argv, environ, outputFd, null.value().first, null.value().second, 0};
  int& tid = stack.tid();
  tid = 1;

  // Every signal blocked while the child starts, the C library's own two included, which
  // pthread_sigmask would leave open: the child inherits the mask.
  unsigned long all = ~0UL, old = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, kSigSetSize);
  pid_t pid = __clone(childMain, top, CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD, &args, nullptr,
                      nullptr, &tid);
  int cloneErr = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, kSigSetSize);
  if (pid < 0) return Error{systemMessage(cloneErr), cloneErr};

  waitCleared(tid);
  int err = __atomic_load_n(&args.err, __ATOMIC_ACQUIRE);
  if (err != 0) {
    // The child has exited (or is about to): collect it, as nobody else knows of it.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Error{systemMessage(err), err};
  }
  return pid;
}

#else  // posix_spawn

namespace {

// The spawn attributes are the same for every notifier: built once, then only read.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t all;
    sigfillset(&all);
#ifdef __GLIBC__
    // glibc's posix_spawn sets its two internal signals (32 and 33) to SIG_IGN in the
    // child unless they are in this set, and an ignored signal stays ignored across exec;
    // sigfillset leaves them out and sigaddset refuses them, so they are added by hand.
    constexpr unsigned kBits = 8 * sizeof all.__val[0];
    for (unsigned sig : {32u, 33u}) all.__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
#endif
    // The daemon ignores SIGPIPE; the child must not.
    posix_spawnattr_setsigdefault(&attr_, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  const posix_spawnattr_t* get() const {
    return &attr_;
  }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

Result<pid_t> startNotifier(const char* program, char* const argv[], int outputFd) {
  Result<std::pair<int, int>> null = nullPair();
  if (!null) return null.error();
  static const SpawnAttributes attributes;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output first: should the pipe's end be 0 or 2 itself (the daemon started
  // with those closed), it is copied before /dev/null takes its number. Where it is 1
  // already, dup2 onto itself clears its close-on-exec flag.
  int err = posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, null.value().first, 0);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, null.value().second, 2);
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  // Everything the daemon opens is close-on-exec, but it may have been started with
  // descriptors that are not (a shell or supervisor leaking its own): none of them is
  // the notifier's business either.
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  pid_t pid = -1;
  if (err == 0) err = posix_spawn(&pid, program, &actions, attributes.get(), argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Error{systemMessage(err), err};
  return pid;
}

#endif

}  // namespace kwol
