#!/usr/bin/env python3
"""Prints the module map (which module uses which) as a Markdown table.

    scripts/module-map.py [build-dir]      # a configured build folder; default build/dev

The map comes from CMake's own dependency graph of that build, so it is what the build links:
for each module, the modules it uses directly and the modules that use it directly. Tests,
fuzz targets and benchmarks are left out; external packages too.
"""
import pathlib
import re
import subprocess
import sys
import tempfile
from collections import defaultdict

root = pathlib.Path(__file__).resolve().parent.parent
build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else root / "build" / "dev").resolve()

# A module is a folder with a CMakeLists.txt: one level below kit/, connectivity/, ambrel/,
# sources/, platform/, app/ and tests/fixtures/, or quic/ and servers/ themselves.
folders = {}
for group in ["kit", "connectivity", "ambrel", "sources", "platform", "app", "tests/fixtures"]:
    for d in sorted((root / group).glob("*/CMakeLists.txt")):
        folders[d.parent.name] = str(d.parent.relative_to(root))
folders["quic"] = "quic"
folders["servers"] = "servers"
folders["kestrune-ambrel"] = folders.pop("kestrune_ambrel", "app/kestrune_ambrel")


def module_of(target):
    name = target[: -len("_internals")] if target.endswith("_internals") else target
    return name if name in folders else None


with tempfile.TemporaryDirectory() as tmp:
    dot = pathlib.Path(tmp) / "deps.dot"
    subprocess.run(["cmake", f"--graphviz={dot}", str(build)], check=True, capture_output=True, cwd=tmp)
    edges = re.findall(r"// (\S+) -> (\S+)", dot.read_text())

uses, used_by = defaultdict(set), defaultdict(set)
for a, b in edges:
    ma, mb = module_of(a), module_of(b)
    if ma and mb and ma != mb:
        uses[ma].add(mb)
        used_by[mb].add(ma)

print("| module | folder | uses | used by |")
print("|---|---|---|---|")
for name, folder in sorted(folders.items(), key=lambda kv: kv[1]):
    if not (root / folder / "CMakeLists.txt").exists():
        continue
    print(f"| `{name}` | `{folder}/` | {', '.join(sorted(uses[name])) or '—'} | "
          f"{', '.join(sorted(used_by[name])) or '—'} |")
