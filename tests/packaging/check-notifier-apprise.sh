#!/bin/sh
# Checks the apprise example notifier against a small HTTP receiver on the loopback address:
# on its own (the message arrives whole, the secret nowhere, failures give a non-zero status),
# and started by the daemon for a real change at the fixed path
# /usr/local/kwol_fsnotify/sbin/kwol_sendmail with conf/apprise.conf beside the configuration.
# The daemon part runs as root in a private mount namespace with a tmpfs over /usr/local, so
# the host's installation is never touched.
#
# usage: tests/packaging/check-notifier-apprise.sh BUILD_DIR
set -u

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR
. "$here/lib.sh"
src=$(cd "$here/../.." && pwd)
example=$src/packaging/kwol_sendmail.apprise.example

need_build_dir "${1:-}"
build=$(cd "$1" && pwd)

if ! command -v apprise >/dev/null 2>&1 || ! command -v python3 >/dev/null 2>&1; then
  skip "the apprise notifier (needs apprise and python3: apt-get install apprise python3)"
  summary
  exit $?
fi

# start_receiver DIR: a receiver recording into DIR; its pid in $receiver, its port in $port.
start_receiver() {
  mkdir -p "$1"
  python3 "$here/http_receiver.py" "$1" 120 </dev/null >"$1.log" 2>&1 &
  receiver=$!
  if wait_for 20 test -s "$1/port"; then port=$(cat "$1/port"); else
    fail "the receiver starts" "$(cat "$1.log")"
    port=
  fi
}
stop_receiver() {
  kill "$receiver" 2>/dev/null
  wait "$receiver" 2>/dev/null
}
# message_of REQUEST: the "message" field of the JSON body the notifier posted.
message_of() {
  python3 -c 'import json, sys
req = json.load(open(sys.argv[1], encoding="utf-8"))
sys.stdout.write(json.loads(req["body"])["message"])' "$1"
}

secret="S3cret-$$-not-for-anyone"

if [ "${KWOL_APPRISE_CHECK_INNER:-}" != 1 ]; then
  work=$(mktemp -d)
  receiver=
  trap 'stop_receiver; rm -rf "$work"' EXIT

  echo "== the apprise notifier on its own"
  check "it is POSIX sh (sh -n)" sh -n "$example"
  if command -v dash >/dev/null 2>&1; then runner='dash'; else runner='sh'; fi
  start_receiver "$work/rx"
  printf 'json://127.0.0.1:%s/kwol\n' "$port" >"$work/apprise.conf"
  chmod 0600 "$work/apprise.conf"

  n=0
  # Rows: a plain message; one that begins with "-" and holds shell characters and a
  # backslash; one with a line feed in its path.
  # shellcheck disable=SC2016  # the shell characters are the point of the second row
  for msg in "host 10:20:30 创建文件 /data/a b.txt" '-n $(id) `id`; "q" * \n \\ %s' \
    "host 10:20:31 删除文件 /data/two
lines"; do
    n=$((n + 1))
    KWOL_APPRISE_CONFIG=$work/apprise.conf "$runner" "$example" -c "$msg" -i app -p corp \
      -s "$secret" >"$work/out" 2>&1
    status=$?
    if [ "$status" -eq 0 ] && wait_for 10 test -e "$work/rx/req.$n.json" &&
      [ "$(message_of "$work/rx/req.$n.json")" = "$msg" ]; then
      pass "message [$msg] arrives whole, status 0"
    else
      fail "message [$msg] arrives whole, status 0" "status $status" "$(cat "$work/out")" \
        "$(cat "$work/rx/req.$n.json" 2>/dev/null)"
    fi
  done
  check "one request per message, none else" test "$(ls "$work/rx" | grep -c '^req')" -eq "$n"
  if grep -rqF -- "$secret" "$work/rx" "$work/out"; then
    fail "the secret is in no request and not in the output"
  else
    pass "the secret is in no request and not in the output"
  fi

  stop_receiver
  # A stub logger earlier in PATH records what a failure hands to the system log.
  mkdir -p "$work/bin"
  # shellcheck disable=SC2016  # "$@" and "$a" belong to the stub
  printf '#!/bin/sh\nfor a in "$@"; do printf "<%%s>\\n" "$a"; done >>"%s"\n' "$work/logged" \
    >"$work/bin/logger"
  chmod 0755 "$work/bin/logger"
  # The address holds a token, as many apprise addresses do: it must not reach the log.
  printf 'json://user:%s@127.0.0.1:%s/kwol\n' "$secret" "$port" >"$work/token.conf"
  chmod 0600 "$work/token.conf"
  for conf in apprise.conf token.conf; do
    : >"$work/logged"
    PATH="$work/bin:$PATH" KWOL_APPRISE_CONFIG=$work/$conf "$runner" "$example" -c msg -i a \
      -p b -s "$secret" >"$work/out" 2>&1
    status=$?
    if [ "$status" -ne 0 ]; then pass "receiver gone ($conf): non-zero status"; else
      fail "receiver gone ($conf): non-zero status" "status $status"
    fi
    if grep -qF -- "$secret" "$work/out" "$work/logged"; then
      fail "a failure ($conf) neither prints nor logs the secret" "$(cat "$work/logged")"
    fi
    case $(tr '\n' ' ' <"$work/logged") in
      "<-t> <kwol_sendmail> <-p> <user.err> <--> <kwol_sendmail: apprise could not deliver (exit status $status): "*"(message: msg)> ")
        pass "receiver gone ($conf): the reason goes to the system log at err" ;;
      *) fail "receiver gone ($conf): the reason goes to the system log at err" "$(cat "$work/logged")" ;;
    esac
  done
  KWOL_APPRISE_CONFIG=$work/missing.conf "$runner" "$example" -c msg -i a -p b -s c >/dev/null 2>&1
  status=$?
  if [ "$status" -ne 0 ]; then pass "no configuration file: non-zero status"; else
    fail "no configuration file: non-zero status" "status 0"
  fi
  "$runner" "$example" -c msg -x -i a -p b -s c >/dev/null 2>&1
  status=$?
  if [ "$status" -eq 2 ]; then pass "an unknown option: status 2"; else
    fail "an unknown option: status 2" "status $status"
  fi

  echo "== started by the daemon"
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null 2>&1; then
    skip "the daemon with the apprise notifier (needs root and unshare)"
  elif ! cmake --build "$build" --target kwol_fsnotify >"$work/build.log" 2>&1; then
    cat "$work/build.log"
    fail "the daemon builds"
  else
    KWOL_APPRISE_CHECK_INNER=1 KWOL_WORK=$work KWOL_PASSED=$passed KWOL_FAILED=$failed \
      KWOL_SKIPPED=$skipped unshare -m --propagation private "$0" "$build"
    exit $?
  fi
  summary
  exit $?
fi

# ---- inside the private mount namespace ----
work=$KWOL_WORK
passed=$KWOL_PASSED failed=$KWOL_FAILED skipped=$KWOL_SKIPPED
mount -t tmpfs tmpfs /usr/local
fixed=/usr/local/kwol_fsnotify
mkdir -p "$fixed/sbin" "$fixed/log" "$fixed/conf"
install -m 0755 "$example" "$fixed/sbin/kwol_sendmail"

start_receiver "$work/rx2"
daemon=
trap 'stop_receiver; [ -z "$daemon" ] || { kill "$daemon"; wait "$daemon"; } 2>/dev/null' EXIT
printf 'json://127.0.0.1:%s/kwol\n' "$port" >"$fixed/conf/apprise.conf"
chmod 0600 "$fixed/conf/apprise.conf"

tree=$work/tree
mkdir "$tree"
cat >"$fixed/conf/config.ini" <<CONF
[topicArr]
dirname1 = $tree
ipaddr = host-under-test
appid = app-1
corpid = corp-2
corpsecret = $secret
CONF
chmod 0600 "$fixed/conf/config.ini"

# The daemon's environment without KWOL_APPRISE_CONFIG: the notifier uses conf/apprise.conf.
env -u KWOL_APPRISE_CONFIG "$build/kwol_fsnotify" >"$work/stdout" 2>"$work/stderr" </dev/null &
daemon=$!

if wait_for 20 grep -qF "监控 :  $tree" "$work/stdout"; then
  pass "the daemon watches the tree"
else
  fail "the daemon watches the tree" "$(cat "$work/stdout" "$work/stderr")"
fi

: >"$tree/new file.txt"
if wait_for 30 test -e "$work/rx2/req.1.json"; then
  got=$(message_of "$work/rx2/req.1.json")
  shown=$(grep -F " 创建文件 $tree/new file.txt" "$work/stdout" | grep -v '^[0-9]\{4\}-' |
    grep -v -- '-c "' | head -n 1)
  case $got in
    "host-under-test "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]" 创建文件 $tree/new file.txt")
      pass "the receiver got the message: ipaddr HH:MM:SS 创建文件 path" ;;
    *) fail "the receiver got the message: ipaddr HH:MM:SS 创建文件 path" "got: $got" ;;
  esac
  check "it is the message line the daemon printed" test "$got" = "$shown"
else
  fail "the receiver got the message" "$(cat "$work/stdout" "$work/stderr")"
fi

# The receiver gone: the daemon logs the failed delivery with its message.
stop_receiver
: >"$tree/lost.txt"
if wait_for 30 grep -qF "通知失败 :  the notifier ended with exit status" "$work/stdout"; then
  line=$(grep -F "[EROR]" "$work/stdout")
  case $line in
    *"通知失败 :  the notifier ended with exit status "[1-9]*": host-under-test "*" 创建文件 $tree/lost.txt")
      pass "a failed delivery is logged with its message" ;;
    *) fail "a failed delivery is logged with its message" "$line" ;;
  esac
else
  fail "a failed delivery is logged with its message" "$(cat "$work/stdout")"
fi

if grep -rqF -- "$secret" "$work/rx2" "$work/stdout" "$work/stderr"; then
  fail "the secret is in no request and not in the daemon's output"
else
  pass "the secret is in no request and not in the daemon's output"
fi
check "the notifier started without error" test -z "$(grep 'Error:' "$work/stdout")"

summary
