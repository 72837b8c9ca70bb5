#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each one for a bounded time.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [FILTER]
#
# SECONDS_PER_TARGET defaults to 60. FILTER, when given, keeps only the targets
# whose name contains it. Each target starts from its seed corpus (read only);
# new inputs go to build-fuzz/corpus/<target>/ and crashing inputs to
# build-fuzz/artifacts/<target>/. The build directory can be changed with
# KR_FUZZ_BUILD_DIR. Exits non-zero when any target finds a failure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
filter="${2:-}"
build="${KR_FUZZ_BUILD_DIR:-$root/build-fuzz}"

if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "fuzz: SECONDS_PER_TARGET must be a positive whole number, not '$seconds'" >&2
  exit 2
fi
# The newest clang present, unless KR_FUZZ_CC / KR_FUZZ_CXX say otherwise. clang
# before 15 cannot compile std::source_location from the installed C++ library.
cc="${KR_FUZZ_CC:-}"
cxx="${KR_FUZZ_CXX:-}"
if [ -z "$cxx" ]; then
  for v in 16 15 ""; do
    if command -v "clang++${v:+-$v}" >/dev/null && command -v "clang${v:+-$v}" >/dev/null; then
      cc="clang${v:+-$v}"
      cxx="clang++${v:+-$v}"
      break
    fi
  done
fi
cc="${cc:-clang}"
cxx="${cxx:-clang++}"
for tool in "$cc" "$cxx" cmake ninja python3; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (run scripts/install-deps.sh)" >&2; exit 2; }
done

# Coverage instrumentation for every object, not only the entry points, so the
# fuzzer sees the code under test. The tests stay on: their registrations say
# where each target's seed corpus is.
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DKR_FUZZ=ON -DKR_SANITIZE=ON -DKR_WERROR=OFF -DKR_TESTS=ON -DKR_BENCHMARKS=OFF >"$build.configure.log" 2>&1 || {
  cat "$build.configure.log" >&2
  exit 1
}

# "<target> <seed corpus dir>" for every fuzz target, from the corpus replay tests.
mapfile -t entries < <(python3 - "$build" <<'PY'
import pathlib, re, sys
pattern = re.compile(r'add_test\(\[=\[fuzz_replay\.([A-Za-z0-9_]+)\]=\] "[^"]*" "([^"]*)"\)')
for f in sorted(pathlib.Path(sys.argv[1]).rglob("CTestTestfile.cmake")):
    for name, corpus in pattern.findall(f.read_text()):
        print("fuzz_" + name, corpus)
PY
)

targets=()
corpora=()
for e in "${entries[@]}"; do
  t="${e%% *}"
  if [ -n "$filter" ] && [[ "$t" != *"$filter"* ]]; then continue; fi
  targets+=("$t")
  corpora+=("${e#* }")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets${filter:+ matching '$filter'}" >&2
  exit 1
fi

cmake --build "$build" --target "${targets[@]}"

# Symbolised stack traces in crash reports.
symbolizer="$("$cxx" -print-prog-name=llvm-symbolizer)"
if [ -x "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH="$symbolizer"; fi

failed=()
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  seed="${corpora[$i]}"
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  echo "== $t: ${seconds}s from $seed"
  bin="$(find "$build" -type f -name "$t" -perm -u+x | head -n 1)"
  if [ -z "$bin" ]; then
    echo "fuzz: $t was not built" >&2
    failed+=("$t")
    continue
  fi
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$work" "$seed"; then
    failed+=("$t")
  fi
done

echo
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failures in ${failed[*]} (inputs under $build/artifacts/)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without failures"
