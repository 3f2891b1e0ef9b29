#!/bin/sh
# Checks `cmake --install`: the installed tree, its modes, the default prefix, DESTDIR and
# --prefix, that a second install leaves a changed configuration alone, that the manual page
# renders, and (as root, in a private mount namespace) that systemd accepts the unit.
#
# usage: tests/packaging/check-install.sh BUILD_DIR
set -u

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
src=$(cd "$here/../.." && pwd)
pkg=$src/packaging

need_build_dir "${1:-}"
build=$(cd "$1" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== building the daemon"
if ! cmake --build "$build" --target kwol_fsnotify >"$work/build.log" 2>&1; then
  cat "$work/build.log"
  fail "the daemon builds"
  summary
  exit 1
fi

echo "== default prefix"
# A fresh configure: the default applies only when no prefix was given.
if cmake -S "$src" -B "$work/cfg-default" -DKWOL_TESTS=OFF -DKWOL_BENCH=OFF \
  >"$work/cfg.log" 2>&1; then
  got=$(cache_value "$work/cfg-default" CMAKE_INSTALL_PREFIX)
  if [ "$got" = /usr/local/kwol_fsnotify ]; then
    pass "default prefix is /usr/local/kwol_fsnotify"
  else
    fail "default prefix is /usr/local/kwol_fsnotify" "got: $got"
  fi
else
  fail "fresh configure" "$(tail -n 5 "$work/cfg.log")"
fi
if cmake -S "$src" -B "$work/cfg-given" -DKWOL_TESTS=OFF -DKWOL_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX=/opt/kwol >"$work/cfg.log" 2>&1; then
  got=$(cache_value "$work/cfg-given" CMAKE_INSTALL_PREFIX)
  if [ "$got" = /opt/kwol ]; then
    pass "a prefix given at configure time is kept"
  else
    fail "a prefix given at configure time is kept" "got: $got"
  fi
else
  fail "configure with a prefix" "$(tail -n 5 "$work/cfg.log")"
fi

echo "== install into DESTDIR"
prefix=$(cache_value "$build" CMAKE_INSTALL_PREFIX)
stage=$work/stage
root=$stage$prefix
if DESTDIR=$stage cmake --install "$build" >"$work/install1.log" 2>&1; then
  pass "DESTDIR install succeeds (prefix $prefix)"
else
  fail "DESTDIR install succeeds" "$(tail -n 5 "$work/install1.log")"
fi

check_mode "sbin/kwol_fsnotify is 0755" "$root/sbin/kwol_fsnotify" 755
check_mode "conf/config.ini is 0600" "$root/conf/config.ini" 600
check_same "conf/config.ini is the example configuration" "$root/conf/config.ini" \
  "$pkg/config.ini.example"
check_mode "conf/config.ini.dist is 0600" "$root/conf/config.ini.dist" 600
check_same "conf/config.ini.dist is the example configuration" "$root/conf/config.ini.dist" \
  "$pkg/config.ini.example"
check "log/ is a directory" test -d "$root/log" -a ! -L "$root/log"
check_mode "the manual page is share/man/man8/kwol_fsnotify.8" \
  "$root/share/man/man8/kwol_fsnotify.8" 644
check_mode "the example notifier is share/doc/kwol_fsnotify/kwol_sendmail.example, 0755" \
  "$root/share/doc/kwol_fsnotify/kwol_sendmail.example" 755
check_mode "the apprise notifier is share/doc/kwol_fsnotify/kwol_sendmail.apprise.example, 0755" \
  "$root/share/doc/kwol_fsnotify/kwol_sendmail.apprise.example" 755
check_same "the unit is lib/systemd/system/kwol_fsnotify.service" \
  "$root/lib/systemd/system/kwol_fsnotify.service" "$pkg/kwol_fsnotify.service"
check_same "the logrotate file is etc/logrotate.d/kwol_fsnotify" \
  "$root/etc/logrotate.d/kwol_fsnotify" "$pkg/kwol_fsnotify.logrotate"
check_mode "... mode 0644 (logrotate ignores files others can write)" \
  "$root/etc/logrotate.d/kwol_fsnotify" 644
check "no notifier is installed (it is the administrator's)" test ! -e "$root/sbin/kwol_sendmail"

# Nothing lands outside the prefix: every path in the stage is the prefix, above it or below it.
outside=$(cd "$stage" && find . -mindepth 1 | sed 's/^\.//' | while read -r p; do
  case "$prefix/" in "$p"/*) continue ;; esac
  case "$p" in "$prefix" | "$prefix"/*) continue ;; esac
  echo "$p"
done)
if [ -z "$outside" ]; then pass "nothing is installed outside the prefix"; else
  fail "nothing is installed outside the prefix" "$outside"
fi

"$root/sbin/kwol_fsnotify" -help >/dev/null 2>"$work/usage"
status=$?
if [ "$status" -eq 2 ] && grep -q -- '-configfile string' "$work/usage"; then
  pass "the installed daemon runs (-help: usage, status 2)"
else
  fail "the installed daemon runs (-help: usage, status 2)" "status $status"
fi

echo "== a second install keeps the configuration"
printf '[topicArr]\nipaddr = changed by the administrator\n' >"$root/conf/config.ini"
chmod 0640 "$root/conf/config.ini"
cp "$root/conf/config.ini" "$work/changed.ini"
if DESTDIR=$stage cmake --install "$build" >"$work/install2.log" 2>&1; then
  pass "second install succeeds"
else
  fail "second install succeeds" "$(tail -n 5 "$work/install2.log")"
fi
check_same "a changed conf/config.ini is left alone" "$root/conf/config.ini" "$work/changed.ini"
check_mode "its mode is left alone" "$root/conf/config.ini" 640
check "the install says it keeps it" grep -q "Keeping: $root/conf/config.ini" "$work/install2.log"

rm -f "$root/conf/config.ini"
ln -s /nonexistent/config.ini "$root/conf/config.ini"
DESTDIR=$stage cmake --install "$build" >"$work/install3.log" 2>&1
check "a configuration that is a (dangling) symbolic link is left alone" \
  test -L "$root/conf/config.ini"

echo "== install with --prefix"
other=$work/other
if cmake --install "$build" --prefix "$other/kw" >"$work/install4.log" 2>&1; then
  pass "--prefix install succeeds"
else
  fail "--prefix install succeeds" "$(tail -n 5 "$work/install4.log")"
fi
check_mode "--prefix: sbin/kwol_fsnotify" "$other/kw/sbin/kwol_fsnotify" 755
check_mode "--prefix: conf/config.ini is 0600" "$other/kw/conf/config.ini" 600
check "--prefix: log/" test -d "$other/kw/log"
check "--prefix: nothing beside the prefix" test "$(ls -A "$other")" = kw

echo "== manual page"
if command -v man >/dev/null 2>&1; then
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$pkg/kwol_fsnotify.8" \
    >"$work/man.txt" 2>"$work/man.err"
  if [ -s "$work/man.err" ]; then
    fail "the manual page renders without warnings" "$(cat "$work/man.err")"
  else
    pass "the manual page renders without warnings"
  fi
  missing=
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS CONFIGURATION OUTPUT NOTIFIER \
    "EXIT STATUS" FILES EXAMPLES; do
    grep -q "^$section" "$work/man.txt" || missing="$missing $section"
  done
  if [ -z "$missing" ]; then pass "the manual page has its sections"; else
    fail "the manual page has its sections" "missing:$missing"
  fi
  # Under LANG=C man drops the labels' Chinese characters: the meaning beside each must stay.
  LC_ALL=C MANWIDTH=200 man -l "$pkg/kwol_fsnotify.8" >"$work/man-c.txt" 2>/dev/null
  missing=
  for meaning in '(create file)' '(write file)' '(delete file)' '(delete watch)' \
    '(rename file)' '(change permissions)' '(add watch)' '"watch"' '"watch failed"' \
    '"notification failed"'; do
    grep -qF -- "$meaning" "$work/man-c.txt" || missing="$missing $meaning"
  done
  if [ -z "$missing" ]; then pass "under LANG=C every label keeps its meaning"; else
    fail "under LANG=C every label keeps its meaning" "missing:$missing"
  fi
else
  skip "manual page rendering (man is not installed: apt-get install man-db)"
fi

echo "== the unit's descriptor limit"
nofile=$(sed -n 's/^LimitNOFILE=//p' "$pkg/kwol_fsnotify.service")
case $nofile in
  *[!0-9]* | "") fail "LimitNOFILE is one number (soft and hard)" "got: $nofile" ;;
  *) if [ "$nofile" -ge 65536 ]; then pass "LimitNOFILE=$nofile: at least 65536"; else
    fail "LimitNOFILE is at least 65536" "got: $nofile"
  fi ;;
esac

echo "== the unit, checked by systemd"
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null 2>&1 ||
  ! command -v systemd-analyze >/dev/null 2>&1; then
  skip "systemd-analyze verify (needs root, unshare and systemd)"
else
  # The unit names the fixed paths: put the installed tree there, in a private mount namespace
  # with a tmpfs over /usr/local, so the host's installation is never touched.
  # shellcheck disable=SC2016  # expanded by the inner shell
  if unshare -m --propagation private sh -c '
      mount -t tmpfs tmpfs /usr/local &&
      mkdir -p /usr/local/kwol_fsnotify &&
      cp -a "$1/." /usr/local/kwol_fsnotify/ &&
      systemd-analyze verify "$2"' sh "$other/kw" "$pkg/kwol_fsnotify.service" \
    >"$work/verify.log" 2>&1; then
    pass "systemd-analyze verify accepts the unit"
  else
    fail "systemd-analyze verify accepts the unit" "$(cat "$work/verify.log")"
  fi
fi

summary
