#!/usr/bin/env bash
# Checks the package under a real systemd, as an operator meets it: a Debian root made by
# debootstrap (kept between runs on this machine), booted with systemd-nspawn; the package
# built from this checkout is installed in it and run by its own unit, with a tree of many
# directories. Checked: "systemctl start" returns once the tree is registered; the status;
# every line in the journal (the registration's, a burst's, the stop's) with its priority,
# MESSAGE_ID and fields; "systemctl reload" through the shipped logrotate file; -check; a
# bad edit of the configuration in place, restarts without a start limit, and the repair
# (watching again without "systemctl reset-failed"); kill -9 and the restart; the watchdog's
# pings, and the restart by the watchdog of a daemon whose loop is held still; "systemctl
# stop". It prints what a start and a burst cost in journal space.
#
# Skips, saying why, where it cannot run: not root, no systemd-nspawn or debootstrap, the
# package archive out of reach, a machine that cannot boot a container.
#
# usage: tests/setup/check-systemd.sh BUILD_DIR
#   KWOL_SYSTEMD_DIRS=N   directories of the large tree (default 100000)
#   KWOL_SYSTEMD_FILES=N  files of the burst (default 20000)
#   KWOL_CI_CACHE=DIR     where the Debian root is kept (default /var/cache/kwol_fsnotify-ci)
set -u

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
# shellcheck source-path=SCRIPTDIR
. "$src/tests/packaging/lib.sh"

build=${1:-}
need_build_dir "$build"
dirs=${KWOL_SYSTEMD_DIRS:-100000}
files=${KWOL_SYSTEMD_FILES:-20000}
cache=${KWOL_CI_CACHE:-/var/cache/kwol_fsnotify-ci}

# The fixed MESSAGE_IDs of the daemon's kinds of line, as docs/operators.md lists them.
id_change=99706d71ba21426388057db8d8d570fe
id_watch=83e4182204f349c6bc523386627f39de
id_late=1ae8fccf47b9404e8841783647485d60
id_error=9bdec7651d83425094cfe1628bbacaa8
id_summary=2e9a271a0b0b4fe29bc2649d67b92129
id_notification=9e099d2ca1114c17b2f1b6ddac248294

echo "== the package under a real systemd"
if [[ $(id -u) -ne 0 ]]; then
  skip "real systemd (needs root)"
  summary
  exit
fi
for tool in systemd-nspawn debootstrap nsenter flock; do
  if ! command -v "$tool" >/dev/null; then
    skip "real systemd (no $tool: Debian packages systemd-container, debootstrap, util-linux)"
    summary
    exit
  fi
done

# The Debian root: the host's release, the least that boots with systemd, and what the
# package and its checks need. Made once per set of packages and kept: a run after the first
# only copies it.
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
include=systemd,systemd-sysv,dbus,libsystemd0,procps,logrotate
key=$(printf '%s %s\n' "$suite" "$include" | sha1sum | cut -c1-12)
base=$cache/root-$suite-$key
mkdir -p "$cache"
work=$(mktemp -d /var/tmp/kwol-systemd.XXXXXX)
nspawn=
cleanup() {
  if [[ -n $nspawn ]] && kill -0 "$nspawn" 2>/dev/null; then
    kill -TERM "$nspawn" 2>/dev/null # the container's systemd powers off
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2>/dev/null
    wait "$nspawn" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
(
  flock 9
  if [[ ! -e $base/.complete ]]; then
    rm -rf "$base.new"
    started=$(date +%s)
    if timeout 600 debootstrap --variant=minbase --include="$include" "$suite" "$base.new" \
      >"$cache/debootstrap.log" 2>&1; then
      rm -rf "$base" && mv "$base.new" "$base" && touch "$base/.complete"
      echo "made the Debian root $base in $(($(date +%s) - started)) s"
    fi
  fi
) 9>"$cache/.lock"
if [[ ! -e $base/.complete ]]; then
  skip "real systemd: debootstrap $suite failed or took over 600 s (package archive unreachable?): $(tail -n 1 "$cache/debootstrap.log" 2>/dev/null)"
  summary
  exit
fi

# The package from this checkout.
rm -f "$build"/kwol-fsnotify_*.deb
if ! { cmake --build "$build" -j "${KWOL_JOBS:-$(nproc)}" && (cd "$build" && cpack -G DEB); } >"$work/cpack.log" 2>&1; then
  tail -n 20 "$work/cpack.log"
  fail "the package builds (cpack -G DEB)"
  summary
  exit 1
fi
deb=$(ls "$build"/kwol-fsnotify_*.deb)

root=$work/root
cp -a "$base" "$root"
cp "$deb" "$root/root/kwol-fsnotify.deb"
systemd-nspawn -D "$root" -b --register=no --keep-unit --console=passive \
  --machine="kwol$$" >"$work/nspawn.log" 2>&1 &
nspawn=$!
# The container's systemd: the child of systemd-nspawn.
leader=
find_leader() {
  local c
  for c in $(cat /proc/"$nspawn"/task/*/children 2>/dev/null); do
    if [[ $(cat /proc/"$c"/comm 2>/dev/null) == systemd ]]; then
      leader=$c
      return 0
    fi
  done
  return 1
}
in_ct() { nsenter -t "$leader" -a "$@"; }
booted() { state=$(in_ct systemctl is-system-running 2>/dev/null); [[ $state == running || $state == degraded ]]; }
if ! wait_for 30 find_leader || ! wait_for 90 booted; then
  skip "real systemd: this machine cannot boot a container (systemd-nspawn -b): $(tail -n 3 "$work/nspawn.log" | tr '\n' ' ')"
  summary
  exit
fi
pass "a $suite root boots under systemd-nspawn ($(in_ct systemctl --version | head -n 1))"

# Runs a script of bash in the container; its output is the step's.
ct() { in_ct bash -c "$1"; }
unit=kwol_fsnotify
inv() { ct "systemctl show -p InvocationID --value $unit"; }
# count ID [MATCH...]: entries of the current invocation with that MESSAGE_ID and matches.
count() {
  local id=$1
  shift
  ct "journalctl -q --no-pager _SYSTEMD_INVOCATION_ID=$(inv) MESSAGE_ID=$id $* -o cat | wc -l"
}

if ct "dpkg -i /root/kwol-fsnotify.deb" >"$work/dpkg.log" 2>&1; then
  pass "the package installs (dpkg -i)"
else
  fail "the package installs (dpkg -i)" "$(tail -n 5 "$work/dpkg.log")"
  summary
  exit 1
fi
# The trees: a large one (100 directories of dirs/100 each) and one for the burst.
ct "mkdir -p /srv/big /srv/burst && cd /srv/big && for i in \$(seq 0 99); do mkdir d\$i && (cd d\$i && seq 1 $((dirs / 100)) | xargs mkdir); done"
total=$(ct "find /srv/big /srv/burst -type d | wc -l")
config='[topicArr]
dirname1 = /srv/big
dirname2 = /srv/burst
exclude1 = /srv/burst/tmp
ipaddr = ci-host
appid = 1
corpid = c
corpsecret = never-shown
listing_file = /usr/local/kwol_fsnotify/state/listing'
ct "cat >/usr/local/kwol_fsnotify/conf/config.ini <<'EOF'
$config
EOF
printf '#!/bin/sh\nexit 0\n' >/usr/local/kwol_fsnotify/sbin/kwol_sendmail && chmod 0755 /usr/local/kwol_fsnotify/sbin/kwol_sendmail"

out=$(ct "/usr/local/kwol_fsnotify/sbin/kwol_fsnotify -check -configfile /usr/local/kwol_fsnotify/conf/config.ini")
status=$?
if [[ $status -eq 1 && $out == *"config.ini:4: exclude1 = /srv/burst/tmp: it begins with the path of the tree /srv/burst"* ]]; then
  pass "-check names the exclusion written as an absolute path, with its line (status 1)"
else
  fail "-check names the exclusion written as an absolute path, with its line (status 1)" "status $status" "$out"
fi
config=${config/exclude1 = \/srv\/burst\/tmp/exclude1 = \/tmp}
ct "cat >/usr/local/kwol_fsnotify/conf/config.ini <<'EOF'
$config
EOF"
check "-check finds the repaired file good (status 0)" ct \
  "/usr/local/kwol_fsnotify/sbin/kwol_fsnotify -check -configfile /usr/local/kwol_fsnotify/conf/config.ini | grep -q ': good: 2 trees, 1 exclusion$'"

journal_before=$(ct "du -sb /var/log/journal | cut -f1")
started=$(date +%s%N)
ct "systemctl start $unit"
took=$((($(date +%s%N) - started) / 1000000))
status_text=$(ct "systemctl show -p StatusText --value $unit")
if [[ $status_text == "2 trees, $total directories watched, "* ]]; then
  pass "systemctl start returns once $total directories are registered ($took ms)"
else
  fail "systemctl start returns once $total directories are registered" "status: $status_text"
fi
journal_started=$(ct "du -sb /var/log/journal | cut -f1")
watched() { [[ $(count $id_watch) -eq $total ]]; }
if wait_for 60 watched; then
  pass "the journal holds every registration line ($total)"
else
  fail "the journal holds every registration line ($total)" "it holds $(count $id_watch)"
fi
check "the status names the queue overflows and that no change was seen yet" ct \
  "systemctl status $unit --no-pager | grep -q 'Status: \"2 trees, .*, 0 queue overflows since start, no change seen yet\"'"
check "the unit sets no start limit, and a watchdog of 3 min while the daemon runs" ct \
  "systemctl show -p StartLimitIntervalUSec --value $unit | grep -qx 0 && systemctl show -p WatchdogUSec --value $unit | grep -qx 3min"
pings() { ct "systemctl show -p WatchdogTimestampMonotonic --value $unit"; }
first=$(pings)
moved() { [[ $(pings) != "$first" ]]; }
check "the daemon sends WATCHDOG=1" wait_for 10 moved

# A burst: every change line, with its priority, label, path and tree, and its two lines of
# the notification.
ct "cd /srv/burst && seq 1 $files | sed 's/^/f/' | xargs touch"
burst() { [[ $(count $id_change KWOL_TREE=/srv/burst KWOL_LABEL=创建文件 PRIORITY=5) -ge $files ]]; }
if wait_for 300 burst; then
  pass "the journal holds every change line of a $files-file burst, at notice, with its tree"
else
  fail "the journal holds every change line of a $files-file burst" \
    "it holds $(count $id_change KWOL_TREE=/srv/burst KWOL_LABEL=创建文件)"
fi
notified() { [[ $(count $id_notification) -ge $((2 * $(count $id_change))) ]]; }
check "and the message and invocation line of each" wait_for 120 notified
check "journald suppressed nothing of the daemon's" ct \
  "! journalctl -q --no-pager -u systemd-journald -o cat | grep -q 'Suppressed.*kwol_fsnotify'"
check "no entry shows the secret" ct \
  "! journalctl -q --no-pager -u $unit -o cat | grep -q never-shown"
changes=$(count $id_change)
journal_after=$(ct "du -sb /var/log/journal | cut -f1")
echo "journal space: $(((journal_started - journal_before) / total)) bytes per registered directory ($total)," \
  "$(((journal_after - journal_started) / files)) bytes per created file ($changes change lines," \
  "each with its message and invocation line), as du -sb of /var/log/journal grew"

# Reload through the shipped logrotate file.
ct "logrotate -f /etc/logrotate.d/kwol_fsnotify && : >/srv/burst/after-rotate"
rotated() { ct "grep -q 'after-rotate' /usr/local/kwol_fsnotify/log/fsnotify.log && test -s /usr/local/kwol_fsnotify/log/fsnotify.log.1"; }
check "logrotate's reload: fsnotify.log opened afresh, the lines before it in fsnotify.log.1" wait_for 30 rotated
check "and the journal says it at info" ct \
  "journalctl -q --no-pager _SYSTEMD_INVOCATION_ID=$(inv) MESSAGE_ID=$id_summary PRIORITY=6 -o cat | grep -q 'log file reopened on SIGHUP'"

# kill -9: restarted by the unit, which registers the trees afresh.
pid=$(ct "systemctl show -p MainPID --value $unit")
started=$(date +%s%N)
ct "kill -9 $pid"
restarted() {
  local now
  now=$(ct "systemctl show -p MainPID --value $unit")
  [[ $now != 0 && $now != "$pid" ]] && ct "systemctl is-active -q $unit"
}
if wait_for 60 restarted; then
  pass "after kill -9 the unit starts the daemon again ($((($(date +%s%N) - started) / 1000000)) ms)"
else
  fail "after kill -9 the unit starts the daemon again" "$(ct "systemctl status $unit --no-pager" | head -n 5)"
fi

# A loop held still: its settings lookup waits in the open of a FIFO that nothing writes to (a
# configuration file on a server that hangs; a notifier that must wait no longer holds its
# loop, it waits in a queue). Once a thread of the daemon waits there, the file is put back
# for the next start; the waiting open stays on the FIFO. The loop stops the watchdog's
# pings; with WatchdogSec=5s (a drop-in, for time) systemd ends the daemon and starts it again.
ct "mkdir -p /etc/systemd/system/$unit.service.d && printf '[Service]\nWatchdogSec=5s\n' >/etc/systemd/system/$unit.service.d/ci.conf
systemctl daemon-reload && systemctl restart $unit"
before=$(ct "systemctl show -p NRestarts --value $unit")
ct "mkfifo /usr/local/kwol_fsnotify/conf/.fifo && mv /usr/local/kwol_fsnotify/conf/.fifo /usr/local/kwol_fsnotify/conf/config.ini && : >/srv/burst/held-1"
held() { ct "grep -qx wait_for_partner /proc/\$(systemctl show -p MainPID --value $unit)/task/*/wchan"; }
check "a loop waits in its settings lookup" wait_for 30 held
ct "cat >/usr/local/kwol_fsnotify/conf/.new <<'EOF'
$config
EOF
mv /usr/local/kwol_fsnotify/conf/.new /usr/local/kwol_fsnotify/conf/config.ini"
bitten() {
  ct "journalctl -q --no-pager -u $unit -o cat | grep -q 'Watchdog timeout (limit 5s)'" &&
    [[ $(ct "systemctl show -p NRestarts --value $unit") -gt $before ]] && ct "systemctl is-active -q $unit"
}
check "a loop held still gets the daemon restarted by the watchdog" wait_for 90 bitten
ct "rm -f /etc/systemd/system/$unit.service.d/ci.conf && systemctl daemon-reload && systemctl restart $unit"

# A bad edit in place: the daemon ends with status 1 at its next lookup and every start fails
# at once. RestartSec=1s makes the restarts come faster than systemd's default start limit
# (5 in 10 s) allows, which the unit turns off: no start is refused, and once the file is good
# again the daemon watches again without "systemctl reset-failed".
ct "mkdir -p /etc/systemd/system/$unit.service.d && printf '[Service]\nRestartSec=1s\n' >/etc/systemd/system/$unit.service.d/ci.conf && systemctl daemon-reload"
ct "echo 'an appended line without a separator' >>/usr/local/kwol_fsnotify/conf/config.ini && : >/srv/burst/after-edit"
ended() { ct "journalctl -q --no-pager -u $unit MESSAGE_ID=$id_error PRIORITY=3 -o cat | grep -q 'Fail to find /usr/local/kwol_fsnotify/conf/config.ini: could not parse line: an appended line without a separator (line 10)'"; }
check "the bad line ends the daemon, the fatal line at err with the line's number" wait_for 30 ended
restarts() { [[ $(ct "systemctl show -p NRestarts --value $unit") -ge 8 ]]; }
check "it is restarted again and again (8 restarts within a minute)" wait_for 60 restarts
check "no start limit is hit" ct "! systemctl show -p Result --value $unit | grep -q start-limit"
# Between two starts (auto-restart), the status the last process left.
ended_status() {
  local shown
  shown=$(ct "systemctl show -p SubState -p StatusText $unit")
  grep -qx 'SubState=auto-restart' <<<"$shown" &&
    grep -q '^StatusText=ended: the configuration file /usr/local/kwol_fsnotify/conf/config.ini cannot be read or parsed (exit status 1): could not parse line' <<<"$shown"
}
check "while it waits to restart, its last status says how it ended" wait_for 30 ended_status
ct ": >/srv/burst/while-down"
ct "cat >/usr/local/kwol_fsnotify/conf/.new <<'EOF'
$config
EOF
mv /usr/local/kwol_fsnotify/conf/.new /usr/local/kwol_fsnotify/conf/config.ini"
watching() { ct "systemctl is-active -q $unit && systemctl show -p StatusText --value $unit | grep -q '^2 trees, '"; }
check "repaired, it watches again without reset-failed" wait_for 60 watching
late() { [[ $(count $id_late KWOL_PATH=/srv/burst/while-down KWOL_LABEL=创建文件 PRIORITY=5) -eq 1 ]]; }
check "and reports late, once, what was made while it could not start" wait_for 30 late
ct "rm -r /etc/systemd/system/$unit.service.d && systemctl daemon-reload && : >/srv/burst/after-repair"
seen() { [[ $(count $id_change KWOL_PATH=/srv/burst/after-repair) -ge 1 ]]; }
check "and reports changes again" wait_for 30 seen
check "the state directory is its owner's alone, and the listing is written there" ct \
  "test \"\$(stat -c %a /usr/local/kwol_fsnotify/state)\" = 700 && test -s /usr/local/kwol_fsnotify/state/listing"
check "no listing write failed under the unit's file system protection" ct \
  "! journalctl -q --no-pager -u $unit -o cat | grep -q 'listing not written'"

# Stop: quick, with its line in the journal.
last_inv=$(inv)
started=$(date +%s%N)
ct "systemctl stop $unit"
took=$((($(date +%s%N) - started) / 1000000))
if [[ $took -lt 5000 ]]; then pass "systemctl stop returns ($took ms)"; else fail "systemctl stop returns within 5 s" "$took ms"; fi
check "the stop line is in the journal" ct \
  "journalctl -q --no-pager _SYSTEMD_INVOCATION_ID=$last_inv MESSAGE_ID=$id_summary -o cat | grep -q 'ending on signal :  SIGTERM'"

# Changes while stopped: reported late at the next start, with the time of the listing.
ct "echo x >/srv/burst/while-stopped && rm -f /srv/burst/f1 && chmod 600 /srv/burst/f2"
ct "systemctl start $unit"
stopped_late() {
  [[ $(count $id_late KWOL_PATH=/srv/burst/while-stopped KWOL_LABEL=创建文件) -eq 1 &&
    $(count $id_late KWOL_PATH=/srv/burst/f1 KWOL_LABEL=删除文件) -eq 1 &&
    $(count $id_late KWOL_PATH=/srv/burst/f2 KWOL_LABEL=修改权限) -eq 1 ]]
}
check "systemctl stop, changes, start: each change reported late once, in the journal" wait_for 60 stopped_late
check "a late entry says since when (KWOL_LATE)" ct \
  "journalctl -q --no-pager _SYSTEMD_INVOCATION_ID=$(inv) MESSAGE_ID=$id_late KWOL_PATH=/srv/burst/while-stopped -o export | grep -qE '^KWOL_LATE=20[0-9]{2}-[0-9]{2}-[0-9]{2} '"
check "and the catch-up's summary counts them" ct \
  "journalctl -q --no-pager _SYSTEMD_INVOCATION_ID=$(inv) -o cat | grep -q 'catch-up :  since .*: 1 made, 1 removed, 0 written, 1 changed in mode or owner, 0 renamed'"
ct "systemctl stop $unit"

summary
