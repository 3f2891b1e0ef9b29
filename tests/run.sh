#!/usr/bin/env bash
# Builds and runs every test: the normal build, then an AddressSanitizer+UndefinedBehavior
# build under a time zone far from UTC, then a ThreadSanitizer build; plus the format check,
# the packaging checks, the quick start's check and a short run of each fuzzer.
#   bash tests/run.sh            everything
#   KWOL_QUICK=1 bash tests/run.sh   the normal build only
# Installs the Debian packages it needs when they are missing (as root; as another user it
# names them and stops): scripts/packages.sh lists them.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/packages.sh
. scripts/packages.sh
if [[ -n ${KWOL_QUICK:-} ]]; then
  kwol_need_packages "${KWOL_BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev clang-format
else
  kwol_need_packages "${KWOL_TEST_PACKAGES[@]}"
fi
jobs=$(nproc)
failed=0
passed_total=0 failed_total=0
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

# Adds up the counts a runner printed: ctest's "N% tests passed, F tests failed out of T"
# and the packaging checks' "P passed, F failed".
tally() {
  local p f
  read -r p f < <(awk '
    /tests passed, [0-9]+ tests failed out of [0-9]+/ { t = $NF; fl = $(NF - 5); p += t - fl; f += fl }
    /^[0-9]+ passed, [0-9]+ failed/ { p += $1; f += $3 }
    END { print p + 0, f + 0 }' "$summary")
  passed_total=$((passed_total + p)) failed_total=$((failed_total + f))
  : >"$summary"
}

step() { printf '\n==== %s\n' "$*"; }

build_and_test() {
  local dir=$1; shift
  local envs=()
  while [[ $# -gt 0 && $1 == *=* && $1 != -D* ]]; do envs+=("$1"); shift; done
  step "build $dir ($*)"
  cmake -S . -B "$dir" -DKWOL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  step "tests in $dir ${envs[*]:-}"
  # pipefail: the pipeline fails when ctest does.
  if ! (cd "$dir" && env "${envs[@]}" ctest --output-on-failure -j "$jobs" --timeout 600) |
    tee "$summary"; then
    failed=1
  fi
  tally
}

step "format"
files=$(git ls-files '*.cpp' '*.hpp')
if ! clang-format --dry-run -Werror $files; then
  echo "clang-format: the files above are not formatted (run: clang-format -i \$(git ls-files '*.cpp' '*.hpp'))"
  failed=1
fi

build_and_test build -DCMAKE_BUILD_TYPE=Release
if [[ -z ${KWOL_QUICK:-} ]]; then
  build_and_test build-asan TZ=NZST-12NZDT,M9.5.0,M4.1.0/3 \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    -DCMAKE_BUILD_TYPE=Debug -DKWOL_SANITIZE=address,undefined -DKWOL_BENCH=OFF
  build_and_test build-tsan TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKWOL_SANITIZE=thread -DKWOL_BENCH=OFF

  if command -v clang++ >/dev/null; then
    step "fuzzers (30 s each)"
    cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DKWOL_FUZZ=ON -DKWOL_BENCH=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build-fuzz -j "$jobs" --target ini_fuzz decode_fuzz
    for f in ini_fuzz decode_fuzz; do
      corpus=$(mktemp -d)
      (cd "$corpus" && "$OLDPWD/build-fuzz/tests/$f" -max_total_time=30 -print_final_stats=0 "$corpus" \
        >"$corpus.log" 2>&1) || { cat "$corpus.log"; failed=1; }
      tail -n 1 "$corpus.log"
      rm -rf "$corpus" "$corpus.log"
    done
  fi

  for check in tests/packaging/check-*.sh tests/setup/check-*.sh; do
    [[ -e $check ]] || continue
    step "$check"
    if ! bash "$check" "$PWD/build" | tee "$summary"; then failed=1; fi
    tally
  done
fi

step "result"
[[ $failed -eq 0 ]] || echo "some tests FAILED"
echo "result: $passed_total passed, $failed_total failed"
exit "$failed"
