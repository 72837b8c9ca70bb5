#!/usr/bin/env python3
"""Shows where the compiler spends its time in given units: headers, templates, front and back end.

    scripts/compile-trace.py BUILD_DIR UNIT... [--top N] [--keep DIR]

BUILD_DIR is a configured build folder with compile_commands.json (configure with
-DCMAKE_EXPORT_COMPILE_COMMANDS=ON); each UNIT is the end of a source's path
(`pellok/src/active_relay.cpp`). Each unit is compiled once more, with its own flags, by clang
(`clang++-16`, or $KR_TRACE_CLANG) and `-ftime-trace`; the traces are summed over the units:

  - the compiler's phases: front end (parsing, template instantiation) against back end
    (code generation and its passes);
  - headers by the time their parse took, with the headers they include first (so the list is
    not additive);
  - templates by family (arguments dropped), counting only instantiations that no other
    instantiation started, so that the figures add up.

clang's figures are not g++'s, but the parts weigh alike: check a finding with g++'s
`-ftime-report` before acting on it. Warnings are not shown and do not fail the run; the
objects are thrown away.
"""
import argparse
import collections
import json
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import tempfile


def family(name):
    # Template arguments dropped, so that every std::optional<...> counts as one family.
    out, depth = [], 0
    for ch in name:
        if ch == "<":
            if depth == 0:
                out.append("<>")
            depth += 1
        elif ch == ">":
            depth = max(0, depth - 1)
        elif depth == 0:
            out.append(ch)
    return "".join(out)


def compile_with_trace(entry, clang, out_dir):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    # The launcher in front of the compiler: env and its settings, ccache, time.
    while args and (args[0].endswith(("ccache", "time", "/env")) or "=" in args[0]):
        args = args[1:]
    # The compiled header is g++'s own format, which clang cannot load; the unit is traced
    # on its own includes, as a build with -DKR_PCH=OFF compiles it.
    for at in reversed([i for i, a in enumerate(args[:-1]) if a == "-include" and args[i + 1].endswith("cmake_pch.hxx")]):
        del args[at:at + 2]
    # g++'s own warning names and -Werror are left out: the trace is wanted, not clang's opinion.
    args = [a for a in args[1:] if a not in ("-Werror", "-Winvalid-pch") and not a.startswith("-Wno-maybe-uninitialized")]
    out = out_dir / (pathlib.Path(entry["file"]).stem + ".o")
    at = args.index("-o")
    args[at + 1] = str(out)
    cmd = [clang] + args + ["-ftime-trace", "-ftime-trace-granularity=100", "-w"]
    r = subprocess.run(cmd, cwd=entry["directory"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        sys.stderr.write(r.stdout[-10000:])
        raise SystemExit(f"{entry['file']}: clang failed")
    return json.loads(out.with_suffix(".json").read_text())["traceEvents"]


def outermost(events):
    # The events no other event of the list encloses; they add up to the time of the whole list.
    events = sorted(events, key=lambda e: (e["ts"], -e["dur"]))
    end = -1
    for e in events:
        if e["ts"] >= end:
            end = e["ts"] + e["dur"]
            yield e


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("build_dir")
    p.add_argument("units", nargs="+")
    p.add_argument("--top", type=int, default=30)
    p.add_argument("--keep", help="keep the traces (.json, readable in a browser's trace viewer) in DIR")
    a = p.parse_args()

    clang = os.environ.get("KR_TRACE_CLANG", "clang++-16")
    if not shutil.which(clang):
        raise SystemExit(f"{clang} not found")
    db = json.loads((pathlib.Path(a.build_dir) / "compile_commands.json").read_text())
    out_dir = pathlib.Path(a.keep) if a.keep else pathlib.Path(tempfile.mkdtemp(prefix="kr-trace-"))
    out_dir.mkdir(parents=True, exist_ok=True)

    phases = collections.Counter()
    headers = collections.Counter()
    templates = collections.Counter()
    template_count = collections.Counter()
    per_unit = []
    try:
        for unit in a.units:
            found = [e for e in db if e["file"].endswith(unit)]
            if len(found) != 1:
                raise SystemExit(f"{unit}: {len(found)} units match")
            events = [e for e in compile_with_trace(found[0], clang, out_dir) if e.get("ph") == "X"]
            totals = {e["name"][len("Total "):]: e["dur"] / 1e6 for e in events if e["name"].startswith("Total ")}
            for k in ("ExecuteCompiler", "Frontend", "Source", "Backend"):
                phases[k] += totals.get(k, 0.0)
            per_unit.append((unit, totals.get("ExecuteCompiler", 0.0), totals.get("Frontend", 0.0),
                             totals.get("Backend", 0.0)))
            for e in events:
                if e["name"] == "Source":
                    headers[e["args"]["detail"]] += e["dur"] / 1e6
            for e in outermost([e for e in events if e["name"] in ("InstantiateFunction", "InstantiateClass")]):
                k = family(e["args"]["detail"])[:160]
                templates[k] += e["dur"] / 1e6
                template_count[k] += 1
                phases["templates"] += e["dur"] / 1e6
    finally:
        if not a.keep:
            shutil.rmtree(out_dir, ignore_errors=True)

    print("== units (clang, s): all / front end / back end")
    for unit, total, front, back in per_unit:
        print(f"{total:8.2f} {front:8.2f} {back:8.2f}  {unit}")
    print("== phases, summed (s)")
    print(f"{phases['ExecuteCompiler']:8.2f}  whole compile")
    print(f"{phases['Frontend']:8.2f}  front end, of which (the two overlap: parsing instantiates)")
    print(f"{phases['Source']:8.2f}    headers and sources parsed")
    print(f"{phases['templates']:8.2f}    templates instantiated")
    print(f"{phases['Backend']:8.2f}  back end")
    prefix = str(pathlib.Path(__file__).resolve().parent.parent) + "/"
    print(f"== headers by parse time with what they include (s, not additive); top {a.top}")
    for name, t in headers.most_common(a.top):
        print(f"{t:8.2f}  {name.replace(prefix, '')}")
    print(f"== templates by family, outermost instantiations only (s, count); top {a.top}")
    for name, t in templates.most_common(a.top):
        print(f"{t:8.2f} {template_count[name]:6d}  {name}")


if __name__ == "__main__":
    main()
