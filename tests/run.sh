#!/usr/bin/env bash
# Builds and runs every test: the normal build, then an AddressSanitizer+UndefinedBehavior
# build under a time zone far from UTC, then a ThreadSanitizer build; plus the format check,
# the packaging checks, the quick start's check and a short run of each fuzzer.
#   bash tests/run.sh            everything
#   KWOL_QUICK=1 bash tests/run.sh   the normal build only
#   KWOL_JOBS=6 bash tests/run.sh    at most 6 jobs at once
# Installs the Debian packages it needs when they are missing (as root; as another user it
# names them and stops): scripts/packages.sh lists them.
#
# Every step counts: a step whose command fails, in which a test fails, or which ran no test
# at all (a discovery that timed out, a build that made nothing) is named at the end, and
# the last line gives the counts of all steps: "result: P passed, F failed, S skipped, N
# steps failed". The exit status is 0 only when no step failed.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/packages.sh
. scripts/packages.sh
if [[ -n ${KWOL_QUICK:-} ]]; then
  kwol_need_packages "${KWOL_BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev clang-format
else
  kwol_need_packages "${KWOL_TEST_PACKAGES[@]}"
fi
# KWOL_JOBS caps the parallel jobs of the builds, the tests and the fuzzers (default: the
# processors) on a machine shared with other work.
jobs=${KWOL_JOBS:-$(nproc)}
export KWOL_JOBS=$jobs
passed_total=0 failed_total=0 skipped_total=0
failed_steps=()
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

step() { printf '\n==== %s\n' "$*"; }

# Ends a step: adds up the counts its runner printed (ctest's "N% tests passed, F tests
# failed out of T" with its list of "(Skipped)" tests; the checks' "P passed, F failed" or
# "P passed, F failed, S skipped") and names the step as failed when its command failed, a
# test failed, or nothing ran.
finish() {
  local name=$1 status=$2 p f s
  read -r p f s < <(awk '
    /tests passed, [0-9]+ tests failed out of [0-9]+/ { t = $NF; fl = $(NF - 5); p += t - fl; f += fl }
    /\(Skipped\)$/ { ctestSkipped++ }
    /^[0-9]+ passed, [0-9]+ failed/ { p += $1; f += $3; if ($5 != "") checkSkipped += $5 }
    END { print p - ctestSkipped, f + 0, ctestSkipped + checkSkipped }' "$summary")
  : >"$summary"
  passed_total=$((passed_total + p)) failed_total=$((failed_total + f))
  skipped_total=$((skipped_total + s))
  if [[ $status -ne 0 || $f -gt 0 || $((p + f + s)) -eq 0 ]]; then
    failed_steps+=("$name")
    echo "step FAILED: $name (exit status $status; $p passed, $f failed, $s skipped)"
  fi
}

# A step without tests of its own (the format check, a build): its exit status counts.
simple() {
  local name=$1
  shift
  step "$name"
  if ! "$@"; then
    failed_steps+=("$name")
    echo "step FAILED: $name"
    return 1
  fi
}

configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DKWOL_WERROR=ON "$@" >/dev/null && cmake --build "$dir" -j "$jobs"
}

build_and_test() {
  local dir=$1
  shift
  local envs=()
  while [[ $# -gt 0 && $1 == *=* && $1 != -D* ]]; do
    envs+=("$1")
    shift
  done
  simple "build $dir" configure_and_build "$dir" "$@" || return 0
  step "tests in $dir ${envs[*]:-}"
  # Each test has its own time limit (tests/CMakeLists.txt); this one only bounds a hang
  # that escapes them. pipefail: the pipeline fails when ctest does.
  local status=0
  (cd "$dir" && env "${envs[@]}" ctest --output-on-failure -j "$jobs" --timeout 900) |
    tee "$summary" || status=$?
  finish "tests in $dir" "$status"
}

format() {
  local files
  mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
  if ! clang-format --dry-run -Werror "${files[@]}"; then
    echo "clang-format: the files above are not formatted (run: clang-format -i \$(git ls-files '*.cpp' '*.hpp'))"
    return 1
  fi
}

build_fuzzers() {
  cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DKWOL_FUZZ=ON -DKWOL_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && cmake --build build-fuzz -j "$jobs" --target "$@"
}

simple "format" format || true

build_and_test build -DCMAKE_BUILD_TYPE=Release
if [[ -z ${KWOL_QUICK:-} ]]; then
  build_and_test build-asan TZ=NZST-12NZDT,M9.5.0,M4.1.0/3 \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    -DCMAKE_BUILD_TYPE=Debug -DKWOL_SANITIZE=address,undefined -DKWOL_BENCH=OFF
  build_and_test build-tsan TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKWOL_SANITIZE=thread -DKWOL_BENCH=OFF

  # The posix_spawn start, kept as a build option for systems without the clone start: built
  # with what starts notifiers and run through the tests of what a notifier gets.
  build_spawn() {
    cmake -S . -B build-spawn -DKWOL_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DKWOL_BENCH=OFF \
      -DKWOL_POSIX_SPAWN=ON >/dev/null &&
      cmake --build build-spawn -j "$jobs" --target kwol_fsnotify kwol_stand_in_notifier \
        unit_cloexec_test unit_sedmsg_test unit_reaper_test e2e_notifier_start_test \
        e2e_notifier_limits_test
  }
  if simple "build build-spawn (posix_spawn start)" build_spawn; then
    step "tests in build-spawn (posix_spawn start)"
    status=0
    (cd build-spawn && ctest --output-on-failure -j "$jobs" --timeout 900 \
      -R 'CloseOnExec|NotifierStart|NotifierLimits|Dispatch|Reaper|Sedmsg') | tee "$summary" || status=$?
    finish "tests in build-spawn" "$status"
  fi

  # Each fuzzer starts from its corpus in tests/fuzz/corpus/<name>, seeded from the unit
  # tables, copied so that a run never changes the checkout.
  fuzzers=(ini_fuzz decode_fuzz cmdline_fuzz exclude_fuzz listing_fuzz fanotify_fuzz)
  if simple "build fuzzers" build_fuzzers "${fuzzers[@]}"; then
    # Each fuzzer runs on one processor: as many run at once as there are processors, each
    # for its 30 s, and their outcomes are told in order afterwards.
    fuzzwork=$(mktemp -d)
    running=0
    for f in "${fuzzers[@]}"; do
      mkdir "$fuzzwork/$f"
      cp -r "tests/fuzz/corpus/$f/." "$fuzzwork/$f/"
      (
        status=0
        cd "$fuzzwork/$f" && "$OLDPWD/build-fuzz/tests/$f" -max_total_time=30 -print_final_stats=0 . \
          >"$fuzzwork/$f.log" 2>&1 || status=$?
        echo "$status" >"$fuzzwork/$f.status"
      ) &
      if ((++running >= jobs)); then
        wait -n || true
        running=$((running - 1))
      fi
    done
    wait || true
    for f in "${fuzzers[@]}"; do
      step "fuzzer $f (30 s)"
      status=$(cat "$fuzzwork/$f.status" 2>/dev/null || echo 1)
      if [[ $status -eq 0 ]]; then
        tail -n 1 "$fuzzwork/$f.log"
        echo "1 passed, 0 failed" >"$summary"
      else
        cat "$fuzzwork/$f.log"
        echo "0 passed, 1 failed" >"$summary"
      fi
      finish "fuzzer $f" "$status"
    done
    rm -rf "$fuzzwork"
  fi

  for check in tests/packaging/check-*.sh tests/setup/check-*.sh; do
    [[ -e $check ]] || continue
    step "$check"
    status=0
    bash "$check" "$PWD/build" | tee "$summary" || status=$?
    finish "$check" "$status"
  done
fi

step "result"
if [[ $(id -u) -ne 0 ]]; then
  echo "not run as root: what needs root was skipped, and is counted as skipped below"
fi
for s in "${failed_steps[@]}"; do echo "FAILED step: $s"; done
echo "result: $passed_total passed, $failed_total failed, $skipped_total skipped, ${#failed_steps[@]} steps failed"
[[ ${#failed_steps[@]} -eq 0 ]]
