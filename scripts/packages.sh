# The Debian packages that the quick start and the tests need, and the one way both get
# them. Sourced by scripts/quickstart and tests/run.sh; not run on its own.
# shellcheck shell=bash

# The daemon: a C++20 compiler, CMake and make, and libsystemd (the journal, readiness and
# status) found through pkg-config.
KWOL_BUILD_PACKAGES=(cmake make g++ pkg-config libsystemd-dev)
# Everything tests/run.sh runs: GoogleTest, Google Benchmark, clang for the fuzzers and
# clang-format, the packaging tools and checks (dpkg-dev, lintian, man, systemd-analyze,
# unshare and setpriv from util-linux, pgrep/prlimit), python3 and apprise for the apprise
# notifier's check, debootstrap for the quick start in a fresh root and (with
# systemd-container's systemd-nspawn) for the check under a real systemd, logrotate for the check
# of the packaged logrotate file, e2fsprogs and mount for the walk of a file system whose
# listings give no entry types (an ext2 image without them, loop-mounted).
KWOL_TEST_PACKAGES=("${KWOL_BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev libbenchmark-dev
  clang clang-format libclang-rt-14-dev dpkg-dev file util-linux procps man-db groff-base
  systemd systemd-container lintian python3 apprise debootstrap logrotate e2fsprogs mount)

# kwol_need_packages PKG...: installs the packages that are missing. As root through apt-get;
# as another user it names them and the command to install them, and ends the script with
# status 1. Prints nothing when all are there.
kwol_need_packages() {
  local missing=() pkg
  if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "kwol_fsnotify: this is no Debian system (no dpkg-query); install by hand: $*" >&2
    exit 1
  fi
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$pkg")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "kwol_fsnotify: missing Debian packages: ${missing[*]}" >&2
    echo "install them as root, then run this again:" >&2
    echo "    apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  # The package lists may be old or, on a fresh machine, absent: refresh them first.
  DEBIAN_FRONTEND=noninteractive apt-get update -qq </dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" </dev/null
}
