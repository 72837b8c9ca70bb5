#!/usr/bin/env bash
# One entry point for the README's two commands and CI's second step:
#   scripts/setup.sh run            install, build (release) and start kestrune-ambrel
#   scripts/setup.sh run-build      install and build exactly what `run` builds, starting nothing
#   scripts/setup.sh test           install, build (ASan + UBSan) and run every test
#   scripts/setup.sh release-build  install and compile the Release configuration with tests and
#                                   benchmarks, running nothing (warnings only -O3 shows fail it)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
shift || true
# KR_JOBS caps parallel build and test jobs on a shared machine.
jobs=${KR_JOBS:-$(nproc)}
# Let ccache share objects between clones of the repository in other folders.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# The program as `run` starts it; CI builds the same through `run-build`.
build_program() {
  scripts/install-deps.sh
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKR_TESTS=OFF -DKR_BENCHMARKS=OFF
  cmake --build build/release -j "$jobs" --target kestrune-ambrel
}

case "$mode" in
  run)
    build_program
    exec build/release/app/kestrune_ambrel/kestrune-ambrel "$@"
    ;;
  run-build)
    build_program
    ;;
  test)
    scripts/install-deps.sh
    cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKR_SANITIZE=ON -DKR_BENCHMARKS=OFF
    cmake --build build/ci -j "$jobs"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    ctest --test-dir build/ci --output-on-failure -j "$jobs" "$@"
    ;;
  release-build)
    scripts/install-deps.sh
    cmake -S . -B build/ci-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKR_TESTS=ON -DKR_BENCHMARKS=ON
    cmake --build build/ci-release -j "$jobs"
    ;;
  *)
    echo "usage: $0 run|run-build|test|release-build" >&2
    exit 2
    ;;
esac
