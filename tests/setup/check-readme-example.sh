#!/usr/bin/env bash
# Checks the README's example configuration as the service unit would run it: with systemd's
# environment for services (PATH and nothing from a login shell), its ipaddr must give a host
# text at the head of every message. Also the drop-in way the README names for environment
# references, and that ${HOSTNAME} stays empty there, which is why the example does not use it.
#
# usage: tests/setup/check-readme-example.sh BUILD_DIR
set -u

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
# shellcheck source-path=SCRIPTDIR
. "$src/tests/packaging/lib.sh"

need_build_dir "${1:-}"
build=$(cd "$1" && pwd)
work=$(mktemp -d)
daemon=
trap '[[ -z $daemon ]] || { kill "$daemon"; wait "$daemon"; } 2>/dev/null; rm -rf "$work"' EXIT

if ! cmake --build "$build" --target kwol_fsnotify >"$work/build.log" 2>&1; then
  cat "$work/build.log"
  fail "the daemon builds"
  summary
  exit 1
fi

# The indented block after "Example:" in the README's configuration section.
awk '/^Example:/ { on = 1; next } on && /^- / { exit } on { sub(/^    /, ""); print }' \
  "$src/README.md" >"$work/readme.ini"
check "the README has an example configuration with ipaddr" grep -q '^ipaddr' "$work/readme.ini"

# Its trees moved into the work directory; everything else as written.
mkdir -p "$work/srv/www" "$work/shared"
sed -e "s|^base = /srv|base = $work/srv|" -e "s|/home/shared|$work/shared|" \
  "$work/readme.ini" >"$work/example.ini"

# systemd's PATH for services; no HOSTNAME, HOME, USER or anything a shell would add.
unit_env=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)

# first_message CONFIG [VAR=VALUE...]: runs the daemon on CONFIG in the unit's environment,
# creates a file in the first tree, and prints the message line of that change.
first_message() {
  local config=$1
  shift
  rm -f "$work/srv/www/new.txt"
  "${unit_env[@]}" "$@" "$build/kwol_fsnotify" -configfile "$config" >"$work/out" 2>&1 </dev/null &
  daemon=$!
  wait_for 20 grep -qF "监控 :  $work/shared" "$work/out" || return 1
  : >"$work/srv/www/new.txt"
  wait_for 20 grep -q "[0-9] 创建文件 $work/srv/www/new.txt\$" "$work/out"
  grep "[0-9] 创建文件 $work/srv/www/new.txt\$" "$work/out" | grep -v '^[0-9]\{4\}-' |
    grep -v -- '-c "' | head -n 1
  kill "$daemon"
  wait "$daemon" 2>/dev/null
  daemon=
}

host=$(sed -n 's/^ipaddr *= *\([^ ;#]*\).*/\1/p' "$work/readme.ini")
msg=$(first_message "$work/example.ini")
if [[ -n $host && $msg == "$host "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]" 创建文件 $work/srv/www/new.txt" ]]; then
  pass "the README's example gives messages headed \"$host\" in the unit's environment"
else
  fail "the README's example gives messages headed by its ipaddr in the unit's environment" \
    "ipaddr: $host" "message: $msg" "$(cat "$work/out")"
fi

sed 's/^ipaddr.*/ipaddr = ${KWOL_HOST}/' "$work/example.ini" >"$work/dropin.ini"
msg=$(first_message "$work/dropin.ini" KWOL_HOST=web01)
if [[ $msg == "web01 "* ]]; then
  pass "ipaddr = \${KWOL_HOST} with Environment=KWOL_HOST=web01 gives web01"
else
  fail "ipaddr = \${KWOL_HOST} with Environment=KWOL_HOST=web01 gives web01" "message: $msg"
fi

sed 's/^ipaddr.*/ipaddr = ${HOSTNAME}/' "$work/example.ini" >"$work/hostname.ini"
msg=$(first_message "$work/hostname.ini")
if [[ $msg == " "[0-2][0-9]:* ]]; then
  pass "ipaddr = \${HOSTNAME} stays empty in the unit's environment (why the README avoids it)"
else
  fail "ipaddr = \${HOSTNAME} stays empty in the unit's environment" "message: $msg"
fi

summary
