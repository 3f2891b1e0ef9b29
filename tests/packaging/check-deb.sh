#!/bin/sh
# Checks the Debian package that `cpack -G DEB` builds: its contents and their modes, its control
# fields and maintainer scripts and, as root in a private mount namespace with a copy of the dpkg
# database, that installing, upgrading, removing and purging treat the configuration right.
#
# usage: tests/packaging/check-deb.sh BUILD_DIR
set -u

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR
. "$here/lib.sh"
src=$(cd "$here/../.." && pwd)
pkg=$src/packaging
fixed=/usr/local/kwol_fsnotify

need_build_dir "${1:-}"
build=$(cd "$1" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== building the package"
rm -f "$build"/kwol-fsnotify_*.deb
# cpack builds everything before it packages, one job at a time: build in parallel first.
if cmake --build "$build" --parallel "$(nproc)" >"$work/build.log" 2>&1 &&
  (cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1; then
  pass "cpack -G DEB succeeds"
else
  cat "$work/build.log" "$work/cpack.log"
  fail "cpack -G DEB succeeds"
  summary
  exit 1
fi
version=$(cache_value "$build" CMAKE_PROJECT_VERSION)
arch=$(dpkg --print-architecture)
deb=$build/kwol-fsnotify_${version}_$arch.deb
if [ -f "$deb" ]; then pass "the package is kwol-fsnotify_${version}_$arch.deb"; else
  fail "the package is kwol-fsnotify_${version}_$arch.deb" "$(ls "$build"/*.deb 2>&1)"
  summary
  exit 1
fi

echo "== contents (dpkg-deb -c)"
dpkg-deb -c "$deb" >"$work/contents"
# entry MODE PATH: the package holds PATH, owned by root, with the ls-style MODE.
entry() {
  if awk -v m="$1" -v p="$2" '$1 == m && $2 == "root/root" && $6 == p { found = 1 }
      END { exit !found }' "$work/contents"; then
    pass "holds $2 ($1 root/root)"
  else
    fail "holds $2 ($1 root/root)" "$(grep -F -- "$2" "$work/contents" || echo 'not in the package')"
  fi
}
entry -rwxr-xr-x ".$fixed/sbin/kwol_fsnotify"
entry -rw------- ".$fixed/conf/config.ini.dist"
entry drwxr-xr-x ".$fixed/log/"
entry drwx------ ".$fixed/state/"
entry -rw-r--r-- ".$fixed/share/man/man8/kwol_fsnotify.8"
entry -rwxr-xr-x ".$fixed/share/doc/kwol_fsnotify/kwol_sendmail.example"
entry -rwxr-xr-x ".$fixed/share/doc/kwol_fsnotify/kwol_sendmail.apprise.example"
entry -rw-r--r-- "./lib/systemd/system/kwol_fsnotify.service"
entry -rw-r--r-- "./etc/logrotate.d/kwol_fsnotify"
entry lrwxrwxrwx "./usr/local/share/man/man8/kwol_fsnotify.8"
if grep -q 'conf/config.ini$' "$work/contents"; then
  fail "does not hold conf/config.ini (postinst makes it; an upgrade must not replace it)"
else
  pass "does not hold conf/config.ini (postinst makes it; an upgrade must not replace it)"
fi
if grep -q 'kwol_sendmail$' "$work/contents"; then
  fail "does not hold the notifier (it is the administrator's program)"
else
  pass "does not hold the notifier (it is the administrator's program)"
fi
entry -rw-r--r-- "./usr/share/doc/kwol-fsnotify/copyright"
entry -rw-r--r-- "./usr/share/doc/kwol-fsnotify/changelog.gz"
# Every file lies below the fixed directory, except the unit, the logrotate file, the manual
# page link and the copyright file and changelog that every Debian package has.
strays=$(awk '{ print $6 }' "$work/contents" | grep -v '/$' |
  grep -v -e "^\.$fixed/" -e '^\./lib/systemd/system/kwol_fsnotify\.service$' \
    -e '^\./etc/logrotate\.d/kwol_fsnotify$' \
    -e '^\./usr/local/share/man/man8/kwol_fsnotify\.8$' \
    -e '^\./usr/share/doc/kwol-fsnotify/\(copyright\|changelog\.gz\)$' || true)
if [ -z "$strays" ]; then pass "no other files"; else fail "no other files" "$strays"; fi

mkdir "$work/x"
dpkg-deb -x "$deb" "$work/x"
check_same "the unit is packaging/kwol_fsnotify.service" \
  "$work/x/lib/systemd/system/kwol_fsnotify.service" "$pkg/kwol_fsnotify.service"
check_same "the template is packaging/config.ini.example" \
  "$work/x$fixed/conf/config.ini.dist" "$pkg/config.ini.example"
check_same "the logrotate file is packaging/kwol_fsnotify.logrotate" \
  "$work/x/etc/logrotate.d/kwol_fsnotify" "$pkg/kwol_fsnotify.logrotate"
if dpkg-deb -I "$deb" conffiles 2>/dev/null | grep -qx /etc/logrotate.d/kwol_fsnotify; then
  pass "the logrotate file is a conffile"
else
  fail "the logrotate file is a conffile" "$(dpkg-deb -I "$deb" conffiles 2>&1)"
fi
check "the manual page link resolves" test -f "$work/x/usr/local/share/man/man8/kwol_fsnotify.8"
if command -v file >/dev/null 2>&1; then
  if file "$work/x$fixed/sbin/kwol_fsnotify" | grep -q 'ELF.*, stripped'; then
    pass "the daemon is a stripped ELF program"
  else
    fail "the daemon is a stripped ELF program" "$(file "$work/x$fixed/sbin/kwol_fsnotify")"
  fi
else
  skip "binary type (file is not installed: apt-get install file)"
fi

echo "== control fields (dpkg-deb -f)"
# field NAME PATTERN: the control field matches the extended regular expression.
field() {
  value=$(dpkg-deb -f "$deb" "$1")
  if printf '%s\n' "$value" | grep -Eq -- "$2"; then
    pass "$1 matches /$2/: $(echo "$value" | head -n 1)"
  else
    fail "$1 matches /$2/" "got: $value"
  fi
}
field Package '^kwol-fsnotify$'
field Version "^$version\$"
field Architecture "^$arch\$"
field Maintainer '^[^<>]+ <[^<>@ ]+@[^<> ]+>$'
field Section '^admin$'
field Priority '^optional$'
field Depends '(^|, )libc6( |,|$)'
field Depends '(^|, )libstdc\+\+6( |,|$)'
field Description '^directory tree change watcher'
# apprise is what the second example notifier uses; a suggestion, never a dependency.
field Suggests '^apprise$'
if dpkg-deb -f "$deb" Depends Recommends | grep -q apprise; then
  fail "apprise is neither a dependency nor a recommendation"
else
  pass "apprise is neither a dependency nor a recommendation"
fi

echo "== lintian"
if ! command -v lintian >/dev/null 2>&1; then
  skip "lintian (not installed: apt-get install lintian)"
else
  allowed=$(sed -e 's/#.*//' "$here/lintian-allowed" | awk 'NF { print $1 }')
  # Every tag at every level; lintian's own exit status is not the verdict, the list is.
  lintian --display-info --pedantic --fail-on none "$deb" >"$work/lintian.out" 2>"$work/lintian.err"
  unlisted=$(awk -F': ' '/^[EWIPX]: / { split($3, t, " "); print $1 ": " t[1] }' \
    "$work/lintian.out" | sort -u | while read -r level tag; do
    printf '%s\n' "$allowed" | grep -qxF "$tag" || echo "$level $tag"
  done)
  if ! grep -q '^[EWIPX]: ' "$work/lintian.out" && [ -s "$work/lintian.err" ] &&
    grep -qv 'root privileges' "$work/lintian.err"; then
    fail "lintian runs" "$(cat "$work/lintian.err")"
  elif [ -z "$unlisted" ]; then
    pass "lintian reports only the tags in tests/packaging/lintian-allowed"
  else
    fail "lintian reports only the tags in tests/packaging/lintian-allowed" "$unlisted" \
      "$(grep -F -e "$(echo "$unlisted" | awk '{ print $2 }')" "$work/lintian.out")"
  fi
fi
for tag in root-in-contact bogus-mail-host no-copyright-file no-changelog \
  maintainer-script-calls-systemctl depends-on-essential-package-without-using-version; do
  if printf '%s\n' "$allowed" | grep -qxF "$tag"; then fail "$tag is not allowed"; fi
done
check "the changelog is gzip -9n and names version $version" sh -c \
  "dpkg-deb --fsys-tarfile '$deb' | tar -xO ./usr/share/doc/kwol-fsnotify/changelog.gz |
   gzip -dc | head -n 1 | grep -q '^kwol-fsnotify ($version) '"

echo "== maintainer scripts"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  if [ -x "$work/control/$script" ] && sh -n "$work/control/$script"; then
    pass "$script is an executable shell script"
  else
    fail "$script is an executable shell script"
  fi
done

echo "== install, upgrade, remove, purge (private mount namespace)"
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null 2>&1; then
  skip "dpkg life cycle (needs root and unshare)"
elif [ ! -d /lib/systemd/system ] || [ ! -d /var/lib/dpkg ] || [ ! -d /etc/logrotate.d ]; then
  skip "dpkg life cycle (needs /lib/systemd/system, /etc/logrotate.d and /var/lib/dpkg to mount over)"
else
  cp -a /var/lib/dpkg "$work/dpkgdb"
  # Runs inside the namespace. /usr/local, the unit directories, /etc/logrotate.d, /run/systemd, /var/lib and the
  # manual page index are private tmpfs (so no running systemd is asked to do anything), and dpkg
  # works on a copy of its database: nothing of the host changes. Prints one "ok"/"not ok"
  # line per check.
  cat >"$work/lifecycle.sh" <<'INNER'
set -u
deb=$1 db=$2 fixed=/usr/local/kwol_fsnotify conf=/usr/local/kwol_fsnotify/conf/config.ini
mount -t tmpfs tmpfs /usr/local
mount -t tmpfs tmpfs /lib/systemd/system
[ -d /etc/systemd/system ] && mount -t tmpfs tmpfs /etc/systemd/system
mount -t tmpfs tmpfs /etc/logrotate.d
[ -d /run/systemd ] && mount -t tmpfs tmpfs /run/systemd
[ -d /var/cache/man ] && mount -t tmpfs tmpfs /var/cache/man
# /var/lib too: the unit's enablement records (deb-systemd-helper) live below it.
mount -t tmpfs tmpfs /var/lib
mkdir /var/lib/dpkg
mount --bind "$db" /var/lib/dpkg
t() { if "$@" >/dev/null 2>&1; then echo "ok $label"; else echo "not ok $label"; fi; }
# No triggers: the manual page directory would start man-db's index update.
d() { dpkg --log=/dev/null --no-triggers "$@" >>"$db.out" 2>&1; }

label="dpkg -i installs the package"; t d -i "$deb"
label="postinst made conf/config.ini from the template"; t cmp "$fixed/conf/config.ini.dist" "$conf"
label="conf/config.ini is 0600 root:root"; t test "$(stat -c '%a %U %G' "$conf")" = "600 root root"
label="the unit is installed"; t test -f /lib/systemd/system/kwol_fsnotify.service
label="the package is not enabled or started by itself"; t test -z "$(ls -A /etc/systemd/system 2>/dev/null)"
label="man finds the manual page"; t sh -c 'man -w kwol_fsnotify | grep -q kwol_fsnotify.8'

printf '[topicArr]\nipaddr = mine\n' >"$conf"; chmod 0640 "$conf"; cp "$conf" "$db.mine"
label="dpkg -i again (an upgrade) succeeds"; t d -i "$deb"
label="an upgrade leaves a changed configuration alone"; t cmp "$db.mine" "$conf"
label="and its mode"; t test "$(stat -c %a "$conf")" = 640

label="dpkg -r succeeds"; t d -r kwol-fsnotify
label="remove takes the daemon away"; t test ! -e "$fixed/sbin/kwol_fsnotify"
label="remove keeps the configuration"; t cmp "$db.mine" "$conf"
label="installing again after remove keeps it"; t d -i "$deb"
label="... unchanged"; t cmp "$db.mine" "$conf"

mkdir -p /etc/systemd/system/multi-user.target.wants
ln -s /lib/systemd/system/kwol_fsnotify.service /etc/systemd/system/multi-user.target.wants/
install -m 0600 /dev/null "$fixed/conf/apprise.conf"; echo 'json://user:token@host/' >"$fixed/conf/apprise.conf"
label="dpkg -P succeeds"; t d -P kwol-fsnotify
label="purge removes the configuration"; t test ! -e "$conf"
label="purge removes apprise.conf with its tokens"; t test ! -e "$fixed/conf/apprise.conf"
label="purge removes the logrotate file"; t test ! -e /etc/logrotate.d/kwol_fsnotify
label="purge removes the enablement link"; t test ! -L /etc/systemd/system/multi-user.target.wants/kwol_fsnotify.service
label="purge removes the unit"; t test ! -e /lib/systemd/system/kwol_fsnotify.service
INNER
  unshare -m --propagation private sh "$work/lifecycle.sh" "$deb" "$work/dpkgdb" \
    >"$work/lifecycle.out" 2>&1
  while read -r verdict rest; do
    case $verdict in
      ok) pass "$rest" ;;
      not) fail "${rest#ok }" "$(tail -n 5 "$work/dpkgdb.out" 2>/dev/null)" ;;
      *) fail "life cycle: unexpected output" "$verdict $rest" ;;
    esac
  done <"$work/lifecycle.out"
  [ -s "$work/lifecycle.out" ] || fail "the life cycle ran"
fi

summary
