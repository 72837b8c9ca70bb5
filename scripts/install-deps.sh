#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, run and test.
# Idempotent; needs root (or sudo). Nothing is fetched from anywhere else.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git python3
  # the Debug build's linker (cmake/KrModule.cmake)
  lld
  # fuzzing (scripts/fuzz.sh): a clang whose builtins the C++20 library needs
  clang-16 libclang-rt-16-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # runtime, crypto, transport
  libfmt-dev libboost1.81-dev libboost-json1.81-dev libsodium-dev libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
  # storage and system services: SQLite, sd-bus, libsecret, Unicode, key files
  libsqlite3-dev libsystemd-dev libsecret-1-dev libicu-dev nettle-dev libgmp-dev
  # bus services in tests: private buses (dbus-run-session, dbus-send), the
  # Secret Service, mocks of system services; keys made by ssh-keygen and openssl
  dbus-daemon dbus-bin gnome-keyring python3-dbusmock openssh-client openssl
  # sshd and ssh for tests and benchmarks that start an OpenSSH server of their own
  # (never the system's: see below)
  openssh-server
  # network-namespace tests (NAT traversal between namespaces)
  iproute2 nftables
  # windows (Qt Widgets, SVG symbols) and their reference-image tests: a private
  # X server and the pinned fonts; the xcb and offscreen platforms come with libqt6gui6
  qt6-base-dev qt6-svg-dev xvfb fonts-dejavu-core
  # keys typed into a window of another process in the application's end-to-end tests
  xdotool
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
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
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
if [ "$made_policy" -eq 1 ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
if [ "$new_sshd" -eq 1 ] && [ -d /run/systemd/system ]; then
  $SUDO systemctl disable --now ssh.service ssh.socket >/dev/null 2>&1 || true
fi
exit "$status"
