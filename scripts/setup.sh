#!/usr/bin/env bash
# One entry point for the README's two commands and CI's second step:
#   scripts/setup.sh run            install (packages and the polkit policy, through sudo), build
#                                   (release) and start kestrune-ambrel as the desktop user who runs it;
#                                   without sudo it names the commands to run as root instead
#   scripts/setup.sh run-build      install and build exactly what `run` builds, starting nothing
#   scripts/setup.sh servers        install, build (release) and start the project's own relay
#                                   server and discovery relay (scripts/servers.sh), and print the
#                                   lines that point kestrune-ambrel at them
#   scripts/setup.sh test           install, build (ASan + UBSan) and run every test
#   scripts/setup.sh release-build  install and compile the Release configuration with the program,
#                                   its libraries and the benchmarks, running nothing (warnings only
#                                   -O3 shows fail it); the tests compile and run in `test`
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
shift || true
# KR_JOBS caps parallel build and test jobs on a shared machine.
jobs=${KR_JOBS:-$(nproc)}
# Let ccache share objects between clones of the repository in other folders.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# On a miss, take a unit's headers from the compiler's own dependency file rather than from a
# run of the preprocessor before the compile (0.1 to 0.5 s of CPU a unit on a cold build).
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}

# step LABEL COMMAND...: runs COMMAND; when KR_FIGURES names a file (.ci/run sets it), appends the
# step's wall time and the user and system CPU of everything it ran to it, one figure a line.
step() {
  local label=$1 start
  shift
  if [ -z "${KR_FIGURES:-}" ]; then
    "$@"
    return
  fi
  start=$EPOCHREALTIME
  # The builtin, run in this shell, gives the CPU its finished children have used so far.
  times >"$KR_FIGURES.times"
  "$@"
  times >>"$KR_FIGURES.times"
  awk -v label="$label" -v wall="$start $EPOCHREALTIME" '
    function sec(t) { sub(/s$/, "", t); split(t, p, "m"); return p[1] * 60 + p[2] }
    NR == 2 { u0 = sec($1); s0 = sec($2) }
    NR == 4 { u1 = sec($1); s1 = sec($2) }
    END {
      split(wall, w, " ")
      printf "%s wall: %.0f s\n%s user: %.0f s\n%s system: %.0f s\n", label, w[2] - w[1],
             label, u1 - u0, label, s1 - s0
    }' "$KR_FIGURES.times" >>"$KR_FIGURES"
  rm -f "$KR_FIGURES.times"
}

# configure_build DIR CMAKE-OPTION...
configure_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
}

# build_release TARGET...: installs what is needed and builds TARGET... in that configuration.
build_release() {
  scripts/install-deps.sh
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKR_TESTS=OFF -DKR_BENCHMARKS=OFF
  cmake --build build/release -j "$jobs" --target "$@"
}
# The program as `run` starts it; CI builds the same through `run-build`. It is the Release
# configuration, whose objects are the release-build step's own: after that step the program
# compiles from the compiler cache, and on its own it builds about a fifth faster than with
# debug information at -O2.
build_program() {
  build_release kestrune-ambrel
}

# quote WORD: WORD as one word for the shell, in single quotes.
quote() {
  local s=${1//\'/\'\\\'\'}
  printf "'%s'" "$s"
}

case "$mode" in
  run)
    # The program shares the account it runs as: root's would be the wrong one (it refuses it).
    if [ "$(id -u)" -eq 0 ] && [ -z "${SUDO_USER:-}" ] && [ "${KR_RUN_AS_ROOT:-}" != 1 ]; then
      echo "setup.sh run: run it as the desktop user whose computer it shares, not as root;" \
           "it asks sudo for the steps that need root. Where root is the only user (a container)," \
           "run it as root with KR_RUN_AS_ROOT=1." >&2
      exit 1
    fi
    # polkit asks for the owner's password before an invite only for actions it knows; it reads
    # new policy files at once. Installing the file needs root: through sudo, asked before the
    # build, so that a machine without it hears what to do now rather than after the build.
    policy=platform/polkit/data/com.brevanolt.kestrune.ambrel.policy
    installed_policy=/usr/share/polkit-1/actions/com.brevanolt.kestrune.ambrel.policy
    policy_by=""  # nobody: it is installed already, or nothing here can install it
    su_policy=""  # the command for root, where nothing here can install it
    if ! cmp -s "$policy" "$installed_policy"; then
      if [ "$(id -u)" -eq 0 ]; then
        policy_by=root
      elif command -v sudo >/dev/null 2>&1; then
        policy_by=sudo
      else
        su_policy="su -c $(quote "install -D -m 0644 $(printf %q "$PWD/$policy") $installed_policy")"
        echo "setup.sh run: there is no sudo here to install the polkit policy, without which" \
             "creating an invite fails; it goes on without it. As root, run:" >&2
        echo "  $su_policy" >&2
      fi
    fi
    build_program
    case "$policy_by" in
      root) install -D -m 0644 "$policy" "$installed_policy" ;;
      sudo) sudo install -D -m 0644 "$policy" "$installed_policy" ;;
    esac
    # The build's output has buried that line: unless root has run it meanwhile, it is said again
    # once the build is done, before the program starts.
    if [ -n "$su_policy" ] && ! cmp -s "$policy" "$installed_policy"; then
      echo "setup.sh run: the polkit policy is still not installed (creating an invite fails" \
           "without it); as root, run:" >&2
      echo "  $su_policy" >&2
    fi
    exec build/release/app/kestrune_ambrel/kestrune-ambrel "$@"
    ;;
  run-build)
    step "program build" build_program
    ;;
  servers)
    # The configuration `run` builds, in the same folder.
    build_release relay_server discovery_relay
    exec scripts/servers.sh build/release/servers
    ;;
  test)
    scripts/install-deps.sh
    # Line tables (-g1) are all that a sanitizer report's or a failing test's stack needs; the full
    # debug information of a build/dev build costs about a sixth more compile time.
    step build configure_build build/ci -DCMAKE_BUILD_TYPE=Debug -DKR_SANITIZE=ON -DKR_BENCHMARKS=OFF \
      -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    step tests ctest --test-dir build/ci --output-on-failure -j "$jobs" "$@"
    ;;
  release-build)
    scripts/install-deps.sh
    # No test programs or corpus replays, and of the test fixtures only those a benchmark starts its
    # servers with: the rest compile and run in the sanitizer build, and at -O3 they were about half
    # of this step.
    step "release build" configure_build build/ci-release -DCMAKE_BUILD_TYPE=Release -DKR_TESTS=OFF \
      -DKR_BENCHMARKS=ON
    ;;
  *)
    echo "usage: $0 run|run-build|servers|test|release-build" >&2
    exit 2
    ;;
esac
