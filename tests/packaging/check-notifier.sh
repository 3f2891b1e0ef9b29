#!/bin/sh
# Checks the example notifier: on its own (option parsing, what it hands to logger, its status
# when logger fails), and started by the daemon for a real change, at the fixed path
# /usr/local/kwol_fsnotify/sbin/kwol_sendmail, also with a logger that fails.
# The daemon part runs as root in a private mount namespace with a tmpfs over /usr/local, so the
# host's installation is never touched. A stub logger earlier in PATH records its arguments (the
# daemon hands its environment, PATH included, to the notifier). With KWOL_LOGGER_FAILS set, or
# while the file logger-fails exists, it records nothing and exits 1, as logger does when no
# system log listens.
#
# usage: tests/packaging/check-notifier.sh BUILD_DIR
set -u

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR
. "$here/lib.sh"
src=$(cd "$here/../.." && pwd)
example=$src/packaging/kwol_sendmail.example

need_build_dir "${1:-}"
build=$(cd "$1" && pwd)

if [ "${KWOL_NOTIFIER_CHECK_INNER:-}" != 1 ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT

  # The stub logger writes one file per run: each argument on a line of its own, "<" and ">"
  # around it, so empty and blank arguments show; written under a temporary name and renamed,
  # so a reader never sees half a record.
  mkdir "$work/bin" "$work/records"
  cat >"$work/bin/logger" <<STUB
#!/bin/sh
if [ -n "\${KWOL_LOGGER_FAILS:-}" ] || [ -e "$work/logger-fails" ]; then exit 1; fi
# Only the delivery fails: the system log refuses the message, not the reason after it.
if [ -n "\${KWOL_DELIVERY_FAILS:-}" ] && [ "\$1" = --socket-errors=on ]; then exit 1; fi
out="$work/records/\$\$"
for a in "\$@"; do printf '<%s>\n' "\$a"; done >"\$out.tmp"
mv "\$out.tmp" "\$out.rec"
STUB
  chmod 0755 "$work/bin/logger"

  echo "== the example notifier on its own"
  check "it is POSIX sh (sh -n)" sh -n "$example"
  if command -v dash >/dev/null 2>&1; then runner='dash'; else runner='sh'; fi
  # run_example ARGS...: runs the example with the stub logger; its output in $work/out.
  run_example() {
    rm -f "$work"/records/*
    PATH="$work/bin:$PATH" "$runner" "$example" "$@" >"$work/out" 2>&1
  }
  # logged: the record of the one logger run.
  logged() { cat "$work"/records/*.rec 2>/dev/null; }
  nl='
'
  # Rows: a plain message; one that begins with "-" and holds shell characters; an empty one.
  # shellcheck disable=SC2016  # the shell characters are the point of the second row
  for msg in "host 10:20:30 创建文件 /data/a b.txt" '-n $(id) `id`; "q" *' ""; do
    run_example -c "$msg" -i app -p "" -s the-secret
    status=$?
    expected="<--socket-errors=on>$nl<-t>$nl<kwol_sendmail>$nl<-->$nl<$msg>"
    if [ "$status" -eq 0 ] && [ "$(logged)" = "$expected" ]; then
      pass "message [$msg] goes to logger --socket-errors=on -t kwol_sendmail -- unchanged, status 0"
    else
      fail "message [$msg] goes to logger --socket-errors=on -t kwol_sendmail -- unchanged, status 0" \
        "status $status" "logger got: $(logged | tr '\n' ' ')"
    fi
    if [ -s "$work/out" ]; then fail "it prints nothing" "$(cat "$work/out")"; fi
    if logged | grep -q the-secret; then fail "the secret never reaches logger"; fi
  done
  KWOL_LOGGER_FAILS=1 run_example -c msg -i a -p b -s the-secret
  status=$?
  if [ "$status" -ne 0 ] && [ ! -s "$work/out" ]; then
    pass "logger fails: non-zero status, nothing printed"
  else
    fail "logger fails: non-zero status, nothing printed" "status $status" "$(cat "$work/out")"
  fi
  if command -v logger >/dev/null 2>&1 && [ ! -e /dev/log ]; then
    # The real logger with no system log listening: the message cannot be handed over.
    "$runner" "$example" -c msg -i a -p b -s c >/dev/null 2>&1
    status=$?
    if [ "$status" -ne 0 ]; then pass "real logger, no /dev/log: non-zero status"; else
      fail "real logger, no /dev/log: non-zero status"
    fi
  fi
  # Each failure: the reason to logger under the tag at priority err, never the secret.
  reason_prefix="<-t>$nl<kwol_sendmail>$nl<-p>$nl<user.err>$nl<-->$nl<kwol_sendmail: "
  run_example -c msg -x -i a -p b -s the-secret
  status=$?
  case $(logged) in
    "$reason_prefix"'unknown option (usage: kwol_sendmail -c MESSAGE -i APPID -p CORPID -s CORPSECRET)>')
      [ "$status" -ne 0 ] && pass "an unknown option: no delivery, the reason logged at err, non-zero status" ;;
    *) fail "an unknown option: no delivery, the reason logged at err, non-zero status" \
      "status $status" "logger got: $(logged | tr '\n' ' ')" ;;
  esac
  KWOL_DELIVERY_FAILS=1 run_example -c "host 10:20:30 创建文件 /d/x" -i a -p b -s the-secret
  status=$?
  case $(logged) in
    "$reason_prefix"'the system log did not take the message (logger exit status 1): host 10:20:30 创建文件 /d/x>')
      if [ "$status" -ne 0 ] && [ ! -s "$work/out" ]; then
        pass "a refused delivery: the reason logged at err, non-zero status, nothing printed"
      else
        fail "a refused delivery: the reason logged at err, non-zero status, nothing printed" "status $status"
      fi ;;
    *) fail "a refused delivery: the reason logged at err" "logger got: $(logged | tr '\n' ' ')" ;;
  esac
  if logged | grep -q the-secret; then fail "the secret never reaches logger in a reason"; fi

  echo "== started by the daemon"
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null 2>&1; then
    skip "the daemon with the example notifier (needs root and unshare)"
  elif ! cmake --build "$build" --target kwol_fsnotify >"$work/build.log" 2>&1; then
    cat "$work/build.log"
    fail "the daemon builds"
  else
    KWOL_NOTIFIER_CHECK_INNER=1 KWOL_WORK=$work KWOL_PASSED=$passed KWOL_FAILED=$failed \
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
mkdir -p "$fixed/sbin" "$fixed/log"
install -m 0755 "$example" "$fixed/sbin/kwol_sendmail"

tree=$work/tree
mkdir "$tree"
secret="S3cret-$$-not-for-anyone"
cat >"$work/config.ini" <<CONF
[topicArr]
dirname1 = $tree
ipaddr = host-under-test
appid = app-1
corpid = corp-2
corpsecret = $secret
CONF
chmod 0600 "$work/config.ini"

rm -f "$work"/records/*
PATH="$work/bin:$PATH" "$build/kwol_fsnotify" -configfile "$work/config.ini" \
  >"$work/stdout" 2>"$work/stderr" </dev/null &
daemon=$!
trap 'kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null' EXIT

if wait_for 20 grep -qF "监控 :  $tree" "$work/stdout"; then
  pass "the daemon watches the tree"
else
  fail "the daemon watches the tree" "$(cat "$work/stdout" "$work/stderr")"
fi

: >"$tree/new file.txt"
has_create() { grep -qlF '创建文件' "$work"/records/*.rec 2>/dev/null; }
if wait_for 20 has_create; then
  pass "the notifier ran logger for the creation"
  record=$(grep -lF '创建文件' "$work"/records/*.rec | head -n 1)
  head3=$(head -n 3 "$record" | tr '\n' ' ')
  head3=$(sed -n 4p "$record")
  message=$(sed -n 5p "$record")
  if [ "$head3" = "<-->" ] && [ "$(wc -l <"$record")" -eq 5 ]; then
    pass "logger got --socket-errors=on -t kwol_sendmail -- and one message argument"
  else
    fail "logger got --socket-errors=on -t kwol_sendmail -- and one message argument" \
      "$(cat "$record")"
  fi
  case $message in
    "<host-under-test "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]" 创建文件 $tree/new file.txt>")
      pass "the message is: ipaddr HH:MM:SS 创建文件 path" ;;
    *) fail "the message is: ipaddr HH:MM:SS 创建文件 path" "got: $message" ;;
  esac
else
  fail "the notifier ran logger for the creation" "$(cat "$work/stdout" "$work/stderr")"
fi

# A logger that cannot hand the message over: the daemon logs the failed notifier.
: >"$work/logger-fails"
: >"$tree/lost.txt"
if wait_for 20 grep -qF "[EROR]" "$work/stdout"; then
  line=$(grep -F "[EROR]" "$work/stdout")
  case $line in
    *"通知失败 :  the notifier ended with exit status 1: host-under-test "*" 创建文件 $tree/lost.txt")
      pass "a failing logger: the daemon logs the notifier's status 1 and the message" ;;
    *) fail "a failing logger: the daemon logs the notifier's status 1 and the message" "$line" ;;
  esac
else
  fail "a failing logger: the daemon logs the notifier's status 1 and the message" \
    "$(cat "$work/stdout")"
fi

if grep -rqF -- "$secret" "$work/records"; then
  fail "the secret never reaches logger" "$(grep -rF -- "$secret" "$work/records")"
else
  pass "the secret never reaches logger"
fi
if grep -qF -- "$secret" "$work/stdout" "$work/stderr"; then
  fail "the secret is not in the daemon's output" "$(grep -F -- "$secret" "$work/stdout")"
else
  pass "the secret is not in the daemon's output"
fi
check "the invocation line shows the masked secret" \
  grep -qF -- "-i app-1 -p corp-2 -s ******" "$work/stdout"
if grep -q 'Error:' "$work/stdout"; then
  fail "the notifier started without error" "$(grep 'Error:' "$work/stdout")"
else
  pass "the notifier started without error"
fi
check "the change line is in log/fsnotify.log" \
  grep -qF "创建文件 :  $tree/new file.txt" "$fixed/log/fsnotify.log"
check_mode "log/fsnotify.log is 0664" "$fixed/log/fsnotify.log" 664

summary
