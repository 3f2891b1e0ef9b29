// Starting one notifier process: no shell, no search of PATH, the daemon's environment and
// working directory, the null device as standard input and standard error, the given pipe
// end as standard output, and nothing else of the daemon.
#pragma once

#include <sys/types.h>

#include "common/result.hpp"

namespace kwol {

// Opens the null device twice (read-only and write-only), once for the process and
// close-on-exec, numbered 3 or above; every child gets copies of these two, so that a start
// needs no descriptor of its own beyond its pipe. Idempotent and thread-safe; a failure
// (the system's message) leaves nothing open, and a later call tries again.
Status openNullDevices();

// Starts program (an absolute path) with the argument vector argv (null-terminated). The
// child gets the null device read-only as standard input, outputFd as standard output, the
// null device write-only as standard error and no other descriptor of the daemon, default
// dispositions for every signal and an empty signal mask. Opens the null devices first when
// that has not been done. Returns the child's pid, or the failure with its errno as code
// and the system's message as text ("no such file or directory"), wherever it happened:
// in the daemon (the child's stack, the process itself) or in the child before its exec.
// outputFd stays open.
Result<pid_t> startNotifier(const char* program, char* const argv[], int outputFd);

}  // namespace kwol
