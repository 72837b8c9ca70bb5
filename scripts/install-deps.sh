#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, run and test.
# Idempotent; needs root, or sudo (without either it names the command to run as root). Nothing is
# fetched from anywhere else: the QUIC library comes from Debian 12's own bookworm-backports suite
# (see below), everything else from its main suite.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git python3
  # the Debug build's linker (cmake/KrModule.cmake)
  lld
  # fuzzing (scripts/fuzz.sh): a clang whose builtins the C++20 library needs
  clang-16 libclang-rt-16-dev
  # tests and benchmarks; gdb prints the threads' stacks of a program under test that does not end
  libgtest-dev libgmock-dev googletest libbenchmark-dev gdb
  # runtime, crypto, transport
  libfmt-dev libboost1.81-dev libboost-json1.81-dev libsodium-dev libgnutls28-dev
  # storage and system services: SQLite, sd-bus, libsecret, Unicode, key files
  libsqlite3-dev libsystemd-dev libsecret-1-dev libicu-dev nettle-dev libgmp-dev
  # the system's authority that asks for the owner's password before an invite is created
  polkitd
  # bus services in tests: private buses (dbus-run-session, dbus-send), the
  # Secret Service, mocks of system services; keys made by ssh-keygen and openssl
  dbus-daemon dbus-bin gnome-keyring python3-dbusmock openssh-client openssl
  # sshd and ssh for tests and benchmarks that start an OpenSSH server of their own
  # (never the system's: see below)
  openssh-server
  # network-namespace tests (NAT traversal between namespaces)
  iproute2 nftables
  # a journal of the log's tests' own (systemd-journald and journalctl in a private mount namespace)
  systemd
  # windows (Qt Widgets, SVG symbols) and their reference-image tests: a private
  # X server and the pinned fonts; the xcb and offscreen platforms come with libqt6gui6
  qt6-base-dev qt6-svg-dev xvfb fonts-dejavu-core
  # keys typed into a window of another process in the application's end-to-end tests
  xdotool
)

# ngtcp2 1.11 (the main suite has 0.12, whose API the quic module no longer builds against) and
# its GnuTLS crypto library, from bookworm-backports only. The backports suite stays at apt's
# default low priority, so nothing else is ever taken from it.
backports=bookworm-backports
backport_packages=(libngtcp2-dev libngtcp2-crypto-gnutls-dev)
backport_min=1.11.0

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
for p in "${packages[@]}"; do
  if ! installed "$p"; then missing+=("$p"); fi
done
missing_backports=()
for p in "${backport_packages[@]}"; do
  if ! installed "$p" ||
     ! dpkg --compare-versions "$(dpkg-query -W -f='${Version}' "$p")" ge "$backport_min"; then
    missing_backports+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ] && [ ${#missing_backports[@]} -eq 0 ]; then
  echo "install-deps: all $(( ${#packages[@]} + ${#backport_packages[@]} )) packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    # A machine installed with a root password has no sudo: root runs this script instead.
    q="'"
    self=$(printf %q "$(readlink -f "$0")")
    all_missing=("${missing[@]}" "${missing_backports[@]}")
    echo "install-deps: these packages are missing and there is no sudo here to install them:" \
         "${all_missing[*]}" >&2
    echo "As root, run:" >&2
    echo "  su -c '${self//$q/$q\\$q$q}'" >&2
    exit 1
  fi
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

# The Debian mirror this machine already uses for bookworm, from its apt sources (deb822 files or
# one-line lists); the backports suite is added beside it unless some source already lists it.
apt_sources() {
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null || true
}
bookworm_mirror() {
  apt_sources | awk '
    /^[[:space:]]*#/ { next }
    /^[[:space:]]*$/ { if (uris != "" && bookworm) { print uris; exit } uris = ""; bookworm = 0; next }
    /^deb[[:space:]]/ {
      i = 2; if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      if ($(i + 1) == "bookworm") { print $i; exit } next
    }
    /^URIs:/ { uris = $2 }
    /^Suites:/ { for (j = 2; j <= NF; j++) if ($j == "bookworm") bookworm = 1 }
    END { if (uris != "" && bookworm) print uris }' | head -n 1
}
if [ ${#missing_backports[@]} -gt 0 ] && ! apt_sources | grep -Eq "^[^#]*[[:space:]]${backports}([[:space:]]|$)"; then
  mirror=$(bookworm_mirror)
  if [ -z "$mirror" ]; then
    echo "install-deps: no apt source lists Debian's bookworm suite; cannot add $backports" >&2
    exit 1
  fi
  printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$mirror" "$backports" | $SUDO tee "/etc/apt/sources.list.d/${backports}.sources" >/dev/null
fi
$SUDO apt-get update -qq

# The package would start and enable the system's sshd. Tests run their own servers, so a newly
# installed openssh-server is installed with service starts refused and left disabled; an sshd
# that was already installed is not touched.
new_sshd=0
for p in "${missing[@]}"; do
  if [ "$p" = openssh-server ]; then new_sshd=1; fi
done
made_policy=0
if [ "$new_sshd" -eq 1 ] && [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod 755 /usr/sbin/policy-rc.d
  made_policy=1
fi
status=0
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
fi
if [ "$status" -eq 0 ] && [ ${#missing_backports[@]} -gt 0 ]; then
  # Each package and the runtime library it needs is named with its suite, so that only these
  # come from backports.
  $SUDO apt-get install -y -qq --no-install-recommends \
    libngtcp2-dev/"$backports" libngtcp2-16/"$backports" \
    libngtcp2-crypto-gnutls-dev/"$backports" libngtcp2-crypto-gnutls8/"$backports" || status=$?
fi
if [ "$made_policy" -eq 1 ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
if [ "$new_sshd" -eq 1 ] && [ -d /run/systemd/system ]; then
  $SUDO systemctl disable --now ssh.service ssh.socket >/dev/null 2>&1 || true
fi
exit "$status"
