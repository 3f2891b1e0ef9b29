# Shared helpers of the packaging checks; sourced, not run.
# shellcheck shell=sh

passed=0
failed=0
skipped=0

pass() {
  passed=$((passed + 1))
  printf 'PASS  %s\n' "$1"
}

fail() {
  failed=$((failed + 1))
  printf 'FAIL  %s\n' "$1"
  shift
  for line in "$@"; do printf '      %s\n' "$line"; done
}

skip() {
  skipped=$((skipped + 1))
  printf 'SKIP  %s\n' "$1"
}

# check NAME COMMAND...: passes when the command succeeds.
check() {
  name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name" "command failed: $*"; fi
}

# check_mode NAME PATH MODE: PATH exists (not as a link) with the octal permission bits MODE.
check_mode() {
  if [ -L "$2" ] || [ ! -e "$2" ]; then
    fail "$1" "$2: missing or a symbolic link"
    return
  fi
  got=$(stat -c %a "$2")
  if [ "$got" = "$3" ]; then pass "$1"; else fail "$1" "$2: mode $got, expected $3"; fi
}

# check_same NAME FILE1 FILE2: the two files have the same bytes.
check_same() {
  if cmp -s "$2" "$3"; then pass "$1"; else fail "$1" "$2 differs from $3"; fi
}

# wait_for SECONDS COMMAND...: polls the command until it succeeds or the deadline passes.
wait_for() {
  deadline=$(($(date +%s) + $1))
  shift
  while ! "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# cache_value BUILD NAME: a variable's value from the build directory's CMakeCache.txt.
cache_value() {
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" | head -n 1
}

# need_build_dir BUILD: ends the script when BUILD is no configured build directory.
need_build_dir() {
  if [ -z "$1" ] || [ ! -f "$1/CMakeCache.txt" ]; then
    echo "usage: $0 BUILD_DIR (a configured CMake build directory)" >&2
    exit 2
  fi
}

# summary: the closing line; the exit status says whether anything failed.
summary() {
  if [ "$skipped" -gt 0 ]; then
    printf '%d passed, %d failed, %d skipped\n' "$passed" "$failed" "$skipped"
  else
    printf '%d passed, %d failed\n' "$passed" "$failed"
  fi
  [ "$failed" -eq 0 ]
}
