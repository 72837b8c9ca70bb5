#!/usr/bin/env python3
"""Builds targets from an empty build folder with the compiler cache off and prints what it cost.

    scripts/cold-build-cpu.py [options] [target...]      # no target: the whole configuration
      --config debug-asan|debug|release|relwithdebinfo   default debug-asan (the README's tests);
                          release is CI's Release step (no tests: add -D KR_TESTS=ON for them)
      --jobs N            parallel jobs (default 3: the machine is shared)
      --units N           also print the N units that took the most CPU, and links and
                          precompiled headers by kind
      --keep DIR          build in DIR (emptied first) and keep it; default a folder that is removed
      -D NAME=VALUE       passed to cmake (repeatable)

It prints one figure a line, `label: value unit`; `cold build cpu` is user + system CPU of every
process the build ran (compilers, linker, code generators), which holds up better than wall time
on a busy machine. Configuring is counted apart.
"""
import argparse
import os
import pathlib
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import time
from collections import defaultdict

root = pathlib.Path(__file__).resolve().parent.parent

CONFIGS = {
    "debug-asan": ["-DCMAKE_BUILD_TYPE=Debug", "-DKR_SANITIZE=ON", "-DKR_BENCHMARKS=OFF"],
    "debug": ["-DCMAKE_BUILD_TYPE=Debug", "-DKR_BENCHMARKS=OFF"],
    "release": ["-DCMAKE_BUILD_TYPE=Release", "-DKR_TESTS=OFF", "-DKR_BENCHMARKS=ON"],
    "relwithdebinfo": ["-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DKR_TESTS=OFF", "-DKR_BENCHMARKS=OFF"],
}

# Run by the build in front of each compile and link: it records the CPU of that one command
# and the file it wrote, so the units that cost most can be named.
LAUNCHER = """#!/bin/bash
out=; prev=
for a in "$@"; do
  if [ "$prev" = -o ]; then out=$a; fi
  prev=$a
done
exec /usr/bin/time -f "%U %S $out" -a -o "$KR_UNIT_LOG" "$@"
"""


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime, r.ru_stime


def run(cmd, **kw):
    # The output is shown only when the command fails, so that the figures stay readable.
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if r.returncode != 0:
        sys.stderr.write(r.stdout[-20000:])
        raise subprocess.CalledProcessError(r.returncode, cmd)


def kind_of(output):
    if output.endswith(".gch") or ".hxx.gch" in output or "cmake_pch" in output:
        return "precompiled headers"
    if output.endswith(".o"):
        return "compiles"
    return "links"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("targets", nargs="*")
    p.add_argument("--config", default="debug-asan", choices=sorted(CONFIGS))
    p.add_argument("--jobs", type=int, default=3)
    p.add_argument("--units", type=int, default=0)
    p.add_argument("--keep")
    p.add_argument("-D", dest="defines", action="append", default=[])
    a = p.parse_args()

    if a.keep:
        build = pathlib.Path(a.keep).resolve()
        shutil.rmtree(build, ignore_errors=True)
        build.mkdir(parents=True)
    else:
        build = pathlib.Path(tempfile.mkdtemp(prefix="cold-build-", dir=root / "build"
                                              if (root / "build").is_dir() else None))
    env = dict(os.environ, CCACHE_DISABLE="1")
    args = ["cmake", "-S", str(root), "-B", str(build), "-G", "Ninja", *CONFIGS[a.config]]
    args += ["-D" + d for d in a.defines]
    if a.units:
        launcher = build / "unit-cpu-launcher"
        launcher.write_text(LAUNCHER)
        launcher.chmod(launcher.stat().st_mode | stat.S_IXUSR)
        env["KR_UNIT_LOG"] = str(build / "unit-cpu.log")
        args += [f"-DKR_CCACHE={launcher}", f"-DCMAKE_CXX_LINKER_LAUNCHER={launcher}",
                 f"-DCMAKE_C_LINKER_LAUNCHER={launcher}"]
    else:
        # The compiler cache stays out of the compile commands altogether.
        args += ["-DKR_CCACHE=OFF"]

    try:
        u0, s0 = children_cpu()
        run(args, env=env)
        u1, s1 = children_cpu()
        w0 = time.monotonic()
        cmd = ["cmake", "--build", str(build), "-j", str(a.jobs)]
        for t in a.targets:
            cmd += ["--target", t]
        run(cmd, env=env)
        wall = time.monotonic() - w0
        u2, s2 = children_cpu()
    except subprocess.CalledProcessError as e:
        print(f"cold-build-cpu: {' '.join(e.cmd[:4])}... failed with status {e.returncode}",
              file=sys.stderr)
        return 1

    print(f"configure cpu: {u1 - u0 + s1 - s0:.1f} s")
    print(f"cold build cpu: {u2 - u1 + s2 - s1:.0f} s")
    print(f"cold build user: {u2 - u1:.0f} s")
    print(f"cold build system: {s2 - s1:.0f} s")
    print(f"cold build wall: {wall:.0f} s")
    print(f"jobs: {a.jobs}")

    if a.units:
        per_kind = defaultdict(float)
        units = []
        for line in (build / "unit-cpu.log").read_text().splitlines():
            parts = line.split(" ", 2)
            if len(parts) < 3 or not parts[0].replace(".", "").isdigit():
                continue  # /usr/bin/time notes a failed command on a line of its own
            cpu = float(parts[0]) + float(parts[1])
            per_kind[kind_of(parts[2])] += cpu
            units.append((cpu, parts[2]))
        for kind, cpu in sorted(per_kind.items()):
            print(f"{kind} cpu: {cpu:.0f} s")
        for cpu, out in sorted(units, reverse=True)[: a.units]:
            print(f"{out.removesuffix('.o').replace('CMakeFiles/', '')}: {cpu:.1f} s")

    if not a.keep:
        shutil.rmtree(build, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
