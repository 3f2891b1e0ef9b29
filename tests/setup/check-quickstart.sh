#!/usr/bin/env bash
# Checks the README's quick start, its first command.
#
# Always: the packages that the quick start installs cover everything the daemon's build uses
# (the compiler, CMake, make, and the package of every header the daemon's sources include).
#
# In CI (CI set) or with KWOL_FRESH_ROOT=1, as root: the README's first command in a fresh
# Debian root made by debootstrap from the package archive, first as an unprivileged user
# (it must name the missing packages and stop), then as root (it must install them, build the
# daemon and start it on the example configuration, which then reports a change). Bounded in
# time; when the archive cannot be reached it is skipped with a message saying so.
#
# usage: tests/setup/check-quickstart.sh
set -u

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
# shellcheck source-path=SCRIPTDIR
. "$src/tests/packaging/lib.sh"
# shellcheck source=scripts/packages.sh
. "$src/scripts/packages.sh"

work=$(mktemp -d)
root=
cleanup() {
  # The fresh root's mounts live in a mount namespace of their own and are gone with it;
  # never remove a tree that still has something mounted in it.
  if [[ -n $root && -d $root ]] && ! mountpoint -q "$root" && ! mountpoint -q "$root/dev" &&
    ! mountpoint -q "$root/proc"; then
    rm -rf "$root"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== the quick start's packages cover the build"
# The command the README gives first, run from the checkout's top.
first=$(awk '/^## Quick start/ { on = 1; next } on && /^## / { exit }
  on && /^    [^ ]/ { sub(/^    /, ""); print; exit }' "$src/README.md")
if [[ $first == "bash scripts/quickstart" ]]; then
  pass "the README's first command is: $first"
else
  fail "the README's first command is: bash scripts/quickstart" "got: $first"
fi

closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances "${KWOL_BUILD_PACKAGES[@]}" 2>/dev/null | grep -v '^ ' | sort -u)
if [[ -z $closure ]]; then
  fail "apt-cache knows the quick start's packages" "${KWOL_BUILD_PACKAGES[*]}"
fi
# owner FILE...: the packages that own the files.
owners() {
  printf '%s\n' "$@" | xargs -r readlink -f | sort -u | xargs -r dpkg -S 2>/dev/null |
    cut -d: -f1 | tr ',' '\n' | sed 's/^ *//' | sort -u
}
cxx=$(command -v c++ || true)
tools=("$(command -v cmake)" "$(command -v make)" "$cxx")
# Every header the daemon's sources include, as the compiler finds them.
headers=()
if [[ -n $cxx ]]; then
  while read -r f; do headers+=("$f"); done < <(
    cd "$src" && git ls-files 'src/*.cpp' | xargs "$cxx" -std=c++20 -Isrc -M 2>/dev/null |
      tr ' \\' '\n\n' | grep '^/' | sort -u)
fi
needed=$(owners "${tools[@]}" "${headers[@]}")
uncovered=
for pkg in $needed; do
  grep -qxF "$pkg" <<<"$closure" || uncovered="$uncovered $pkg"
done
if [[ ${#headers[@]} -gt 100 && -n $needed && -z $uncovered ]]; then
  pass "every package the build uses comes with: ${KWOL_BUILD_PACKAGES[*]} ($(wc -w <<<"$needed") packages)"
else
  fail "every package the build uses comes with: ${KWOL_BUILD_PACKAGES[*]}" \
    "not covered:${uncovered:- (none found: ${#headers[@]} headers)}"
fi

echo "== the README's first command in a fresh Debian root"
if [[ -z ${CI:-} && -z ${KWOL_FRESH_ROOT:-} ]]; then
  skip "fresh root (runs in CI, or with KWOL_FRESH_ROOT=1)"
elif [[ $(id -u) -ne 0 ]] || ! command -v debootstrap >/dev/null || ! command -v unshare >/dev/null; then
  skip "fresh root (needs root, debootstrap and unshare)"
else
  root=$src/build-fresh-root
  rm -rf "$root"
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  started=$(date +%s)
  # Bounded: a slow or unreachable archive skips this part rather than holding up CI.
  if ! timeout 300 debootstrap --variant=minbase "$suite" "$root" >"$work/debootstrap.log" 2>&1; then
    skip "fresh root: debootstrap $suite failed or took over 300 s (package archive unreachable?): $(tail -n 1 "$work/debootstrap.log")"
  else
    pass "debootstrap --variant=minbase $suite ($(($(date +%s) - started)) s)"
    # The checkout as git sees it: tracked and new files as they are in the working tree,
    # nothing that git ignores (no build directory).
    mkdir "$root/src"
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
      tar --null -T - -cf -) | tar -xf - -C "$root/src"
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null
    # in_root USERSPEC: runs the README's first command in the fresh root, as that user, in a
    # mount and process namespace of its own: ending it ends everything it started.
    in_root() {
      # The root made a mount point of its own, as "/" is on a host: what runs in it can make
      # a private mount namespace of it.
      unshare --mount --pid --fork --kill-child sh -c '
        mount --bind "$1" "$1" &&
        mount -t proc proc "$1/proc" && mount --rbind /dev "$1/dev" &&
        exec chroot --userspec="$2" "$1" /bin/sh -c "cd /src && HOME=/tmp exec $3" </dev/null
      ' sh "$root" "$1" "$first"
    }
    in_root 65534:65534 >"$work/user.out" 2>&1
    status=$?
    if [[ $status -eq 1 ]] && grep -qF "apt-get install ${KWOL_BUILD_PACKAGES[*]}" "$work/user.out" &&
      [[ ! -e $root/usr/bin/cmake ]]; then
      pass "as another user it names the packages to install and stops (status 1)"
    else
      fail "as another user it names the packages to install and stops (status 1)" \
        "status $status" "$(cat "$work/user.out")"
    fi

    # An installation the quick start must leave alone: its log directory and a notifier
    # that would leave a mark.
    mkdir -p "$root/usr/local/kwol_fsnotify/log" "$root/usr/local/kwol_fsnotify/sbin"
    printf '#!/bin/sh\n: >/tmp/installed-notifier-ran\n' >"$root/usr/local/kwol_fsnotify/sbin/kwol_sendmail"
    chmod 0755 "$root/usr/local/kwol_fsnotify/sbin/kwol_sendmail"
    started=$(date +%s)
    in_root 0:0 >"$work/root.out" 2>&1 &
    runner=$!
    # Up or given up: the registration line, or the quick start has ended.
    up_or_gone() { grep -qF "监控 :  /src/example/watched" "$work/root.out" || ! kill -0 "$runner"; }
    if wait_for 600 up_or_gone && grep -qF "监控 :  /src/example/watched" "$work/root.out"; then
      pass "as root it installs, builds and starts the daemon on the example ($(($(date +%s) - started)) s)"
      : >"$root/src/example/watched/hello.txt"
      check "the daemon reports a change in example/watched" \
        wait_for 30 grep -qF "创建文件 :  /src/example/watched/hello.txt" "$work/root.out"
      check "the installed log and notifier are left alone (a private mount namespace)" \
        test ! -e "$root/usr/local/kwol_fsnotify/log/fsnotify.log" -a ! -e "$root/tmp/installed-notifier-ran"
      check "it says why it runs in a namespace of its own" \
        grep -qF "kwol_fsnotify is installed in /usr/local/kwol_fsnotify: this run sees an empty" "$work/root.out"
      check "it installed the packages it named" grep -qF "installing: ${KWOL_BUILD_PACKAGES[*]}" "$work/root.out"
      check "only the daemon was built, no test" test ! -e "$root/src/build/tests"
    else
      fail "as root it installs, builds and starts the daemon on the example" \
        "$(tail -n 30 "$work/root.out")"
    fi
    kill "$runner" 2>/dev/null
    wait "$runner" 2>/dev/null
  fi
fi

summary
