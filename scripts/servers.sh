#!/usr/bin/env bash
# Starts this project's own relay server and discovery relay, for trying Kestrune Ambrel on one
# computer or with a small group (they are not built to be a public service), and prints the
# three lines that point kestrune-ambrel at them. `scripts/setup.sh servers` builds the two
# programs and runs this; run it yourself with the folder that holds them:
#
#   scripts/servers.sh build/release/servers
#
# Their files live in $XDG_DATA_HOME/kestrune-ambrel/servers (~/.local/share/... by default): a
# certificate authority of their own (ca.pem, made once and kept, so the KR_EXTRA_ROOTS line stays
# good), the servers' certificate (made anew at each start, for localhost, this computer's name
# and its addresses), the keys, the discovery relay's records, each server's log and process id.
# Only ca.pem is for others: it holds no key, so it is readable by every account (0644) and the
# folder lets them reach it by its name (0711) without listing it; everything else in it is
# yours alone (0600, records 0700); the script names each folder above it that keeps other
# accounts out. Servers this script started before are stopped first, by the ids it kept. When
# one server cannot start, the one started before it is stopped again, and the script says which
# port to change.
#
# Environment:
#   KR_SERVERS_ADDRESS  the address they listen on and their URLs name (default: they listen on
#                       every IPv4 address, and the URLs name the address of this computer's
#                       default route, or 127.0.0.1 without one)
#   KR_RELAY_PORT       the relay's HTTPS port (default 7842; its address discovery is always UDP 7842)
#   KR_DISCOVERY_PORT   the discovery relay's HTTPS port (default 7843)
set -euo pipefail

if [ $# -ne 1 ] || [ ! -x "$1/relay_server" ] || [ ! -x "$1/discovery_relay" ]; then
  echo "usage: $0 FOLDER   (the folder that holds relay_server and discovery_relay)" >&2
  exit 2
fi
bin=$(cd "$1" && pwd)
home=${XDG_DATA_HOME:-$HOME/.local/share}/kestrune-ambrel/servers
relay_port=${KR_RELAY_PORT:-7842}
discovery_port=${KR_DISCOVERY_PORT:-7843}

umask 077
# Folders made here on the way to $home let other accounts pass (0711) without listing them, so
# that ca.pem can be reached; folders that exist keep their modes.
missing=()
dir=$(dirname "$home")
while [ ! -d "$dir" ]; do
  missing=("$dir" "${missing[@]}")
  dir=$(dirname "$dir")
done
for dir in "${missing[@]}"; do mkdir -m 0711 "$dir"; done
mkdir -p "$home/records"
chmod 0711 "$home"
chmod 0700 "$home/records"
cd "$home"

# stop NAME: ends the server this script started last time under NAME, if it still runs.
stop() {
  local name=$1 pid
  [ -f "$name.pid" ] || return 0
  pid=$(cat "$name.pid")
  rm -f "$name.pid"
  # Only when that process is still the server (the id may have been given to another since).
  if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null || true)" = "${name:0:15}" ]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || return 0
      sleep 0.1
    done
    echo "servers: $name ($pid) did not end on SIGTERM" >&2
    exit 1
  fi
}
stop relay_server
stop discovery_relay

# Where the URLs point.
listen=${KR_SERVERS_ADDRESS:-0.0.0.0}
shown=${KR_SERVERS_ADDRESS:-}
if [ -z "$shown" ]; then
  shown=$( (ip -4 route get 192.0.2.1 2>/dev/null || true) | sed -n 's/.* src \([0-9.]*\).*/\1/p' | head -n 1)
  shown=${shown:-127.0.0.1}
fi
url_host=$shown
case "$shown" in *:*) url_host="[$shown]" ;; esac

# The authority, once.
if [ ! -s ca.pem ] || [ ! -s ca.key ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
    -days 3650 -subj "/CN=Kestrune Ambrel servers of $(hostname)" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
fi
chmod 0600 ca.key
chmod 0644 ca.pem

# The servers' certificate: every name and address this computer goes by.
sans="DNS:localhost,IP:127.0.0.1,IP:::1"
host_name=$(hostname)
[ -n "$host_name" ] && sans="$sans,DNS:$host_name"
for a in $(hostname -I 2>/dev/null || true) "$shown"; do
  case ",$sans," in *",IP:$a,"*) ;; *) sans="$sans,IP:$a" ;; esac
done
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
  -subj "/CN=$host_name" 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
  "$sans" >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 -out server.crt \
  -extfile server.ext 2>/dev/null
cat server.crt ca.pem >server.pem
rm -f server.csr server.ext server.crt
chmod 0600 server.key

# start NAME PORT_VARIABLE ARGS...: starts a server in a session of its own (it outlives this
# shell and its terminal), its output (its log, when systemd does not run it) in NAME.log, and
# waits for its ready line. When it does not start, the servers this run started are stopped,
# and the script says why and ends.
started=()
start() {
  local name=$1 port_variable=$2 pid from
  shift 2
  # The log grows across starts (what a run said before a restart stays); this run's part is
  # what follows `from`.
  touch "$name.log"
  chmod 0600 "$name.log"
  from=$(($(stat -c %s "$name.log") + 1))
  setsid "$bin/$name" "$@" </dev/null >>"$name.log" 2>&1 &
  pid=$!
  echo "$pid" >"$name.pid"
  for _ in $(seq 200); do
    if tail -c "+$from" "$name.log" | grep -q '^ready'; then
      started+=("$name")
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  kill "$pid" 2>/dev/null || true
  rm -f "$name.pid"
  echo "servers: $name did not start (its log: $home/$name.log):" >&2
  tail -c "+$from" "$name.log" | sed 's/^/  /' >&2
  if tail -c "+$from" "$name.log" | grep -q 'UDP port .*Address already in use'; then
    echo "servers: another program holds that UDP port; stop it, for every computer asks its relays there." >&2
  elif tail -c "+$from" "$name.log" | grep -q 'Address already in use'; then
    echo "servers: another program holds its port; choose a free one with $port_variable=PORT." >&2
  fi
  for other in "${started[@]}"; do
    echo "servers: stopping $other again" >&2
    stop "$other"
  done
  exit 1
}
start relay_server KR_RELAY_PORT --cert server.pem --key server.key --address "$listen" --port "$relay_port"
start discovery_relay KR_DISCOVERY_PORT --cert server.pem --key server.key --address "$listen" \
  --port "$discovery_port" --store "$home/records"

# Whether another account can reach ca.pem: every folder on the way to it must let others pass.
# The closed ones are named from the top, each with its mode.
closed=()
dir=$home
while [ "$dir" != / ]; do
  case "$(stat -c %A "$dir")" in *[xt]) ;; *) closed=("$dir (mode $(stat -c %04a "$dir"))" "${closed[@]}") ;; esac
  dir=$(dirname "$dir")
done
if [ ${#closed[@]} -eq 0 ]; then
  other_accounts="Another account on this computer sets the same three lines."
else
  if [ ${#closed[@]} -eq 1 ]; then
    closed_text="${closed[0]} is"
  else
    closed_text=$(printf '%s, ' "${closed[@]:0:${#closed[@]}-1}")
    closed_text="${closed_text%, } and ${closed[-1]} are"
  fi
  other_accounts="Another account on this computer cannot reach $home/ca.pem:
$closed_text closed to others.
Copy ca.pem into that account's own files (it holds no key) and point its KR_EXTRA_ROOTS there."
fi

cat <<EOF
The relay server and the discovery relay run, for trying Kestrune Ambrel and for a small group
(they are not built to be a public service). Their certificates and records are in
$home.
Their logs: $home/relay_server.log
            $home/discovery_relay.log
Before you start kestrune-ambrel (on this computer, or on another of your network with ca.pem
copied over and KR_EXTRA_ROOTS naming it there), set:

export KR_RELAYS=https://$url_host:$relay_port/
export KR_DISCOVERY_RELAY=https://$url_host:$discovery_port/beacon
export KR_EXTRA_ROOTS=$home/ca.pem

$other_accounts
To stop them: kill $(cat relay_server.pid) $(cat discovery_relay.pid)
EOF
