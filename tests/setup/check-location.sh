#!/usr/bin/env bash
# Checks the location field of the daemon's log lines when the checkout lives below a
# directory named "src" (such as ~/src/kwol_fsnotify): the field is the build path cut at its
# first "src/", so the build must give paths that start at the checkout's top.
#
# usage: tests/setup/check-location.sh BUILD_DIR   (the build directory is not used: the
# check builds the daemon afresh from a copy of the checkout)
set -u

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
# shellcheck source-path=SCRIPTDIR
. "$top/tests/packaging/lib.sh"

work=$(mktemp -d)
daemon=
trap '[[ -z $daemon ]] || { kill "$daemon"; wait "$daemon"; } 2>/dev/null; rm -rf "$work"' EXIT

copy=$work/src/kwol_fsnotify
mkdir -p "$copy" "$work/tree"
(cd "$top" && git ls-files -z | xargs -0 cp --parents -t "$copy")
if ! { cmake -S "$copy" -B "$work/build" -DCMAKE_BUILD_TYPE=Debug -DKWOL_TESTS=OFF \
  -DKWOL_BENCH=OFF && cmake --build "$work/build" -j "$(nproc)" --target kwol_fsnotify; } \
  >"$work/build.log" 2>&1; then
  tail -20 "$work/build.log"
  fail "the daemon builds from a checkout below a directory named src"
  summary
  exit 1
fi
pass "the daemon builds from a checkout below a directory named src"

printf '[topicArr]\ndirname1 = %s\n' "$work/tree" >"$work/config.ini"
"$work/build/kwol_fsnotify" -configfile "$work/config.ini" >"$work/out" 2>"$work/err" &
daemon=$!
for _ in $(seq 1 200); do
  grep -q '监控 :  ' "$work/out" && break
  sleep 0.05
done
line=$(grep -m 1 '监控 :  ' "$work/out")
if [[ $line == *" [INFO] [registration.cpp:"[0-9]*"] 监控 :  $work/tree" ]]; then
  pass "the location is the source file's name and line"
else
  fail "the location is the source file's name and line" "line: ${line:-<none>}"
fi
summary
