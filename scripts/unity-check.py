#!/usr/bin/env python3
"""Finds what a unity build's batches could quietly change.

A batch (a generated file in a *_batches folder of the build that includes
several sources of one target) compiles its sources as one unit, so their
anonymous namespaces merge. Two sources that define the same name there with
the same signature fail to compile, which is loud; with different signatures
they compile, and a call in one source may then pick the other source's
overload. A file-scope `using namespace` or a `#define` left defined leaks
into the sources after it in the same way. This script parses each batch of
a build with clang (syntax only, dumping only anonymous-namespace
declarations) and reports every name declared in the anonymous namespaces of
two sources of one batch, and every source that leaves a using-directive or
a macro to the sources after it. Such a source belongs in
ZELVANE_COMPILED_ALONE (cmake/zelvane.cmake), or its name is made unique.

    scripts/unity-check.py [BUILD_DIR] [-j N]

Exits 1 when it finds anything. Run it after adding a source to a target.
"""

import argparse
import importlib.util
import json
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

# Overloads made on purpose: each takes its own record type by reference, so
# no call can reach another source's.
DELIBERATE = {"zelvane::catalogue::(anonymous namespace)::encode",
              "zelvane::catalogue::(anonymous namespace)::decode"}

LOCATION = re.compile(r"<(?:(line|col):|([^<>:]+):\d+:\d+)")


# The batch's flags and sources are read as the thread-safety check reads
# them.
_spec = importlib.util.spec_from_file_location(
    "thread_safety", os.path.join(os.path.dirname(os.path.abspath(__file__)), "thread-safety.py"))
_ts = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_ts)


def leaks(sources):
    """Using-directives and macros a source leaves to the ones after it."""
    found = []
    for src in sources[:-1]:
        defined, guard = set(), None
        with open(src) as f:
            for line in f:
                m = re.match(r"\s*#\s*define\s+(\w+)", line)
                # A system constant given where an older header lacks it
                # means the same to every source.
                if m and m.group(1) != guard:
                    defined.add(m.group(1))
                m = re.match(r"\s*#\s*ifndef\s+(\w+)", line)
                guard = m.group(1) if m else None
                m = re.match(r"\s*#\s*undef\s+(\w+)", line)
                if m:
                    defined.discard(m.group(1))
                # Literal operators (std::chrono_literals and the like) are
                # the same wherever they reach.
                if re.match(r"using\s+namespace\s", line) and "literals" not in line:
                    found.append(f"{src}: a file-scope '{line.strip()}' reaches the sources after it")
        for name in sorted(defined):
            found.append(f"{src}: the macro {name} stays defined for the sources after it")
    return found


def check(entry):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    sources = _ts.members(entry)
    cmd = (["clang++"] + _ts.kept_flags(entry) + ["-fsyntax-only", "-w", "-Xclang", "-ast-dump",
                                             "-Xclang", "-ast-dump-filter", "-Xclang",
                                             "(anonymous namespace)", path])
    out = subprocess.run(cmd, cwd=entry["directory"], capture_output=True, text=True)
    if out.returncode != 0:
        return [f"{path}: clang could not parse it:\n{out.stderr[-2000:]}"]
    where = {}
    current, name, pending = None, None, False
    wanted = set(sources)
    for line in out.stdout.splitlines():
        if line.startswith("Dumping "):
            name = line[len("Dumping "):].rstrip(":")
            pending = True
            continue
        m = LOCATION.search(line)
        if m and m.group(2):
            current = os.path.realpath(os.path.join(entry["directory"], m.group(2)))
        if name is not None and pending and m:
            pending = False
            # Only functions overload quietly; two variables, types or
            # aliases of one name either mean the same or fail to compile.
            kind = line.split(" ", 1)[0]
            if current in wanted and kind in ("FunctionDecl", "FunctionTemplateDecl"):
                where.setdefault(name, set()).add(current)
    found = [f"{path}: the function '{n}' is declared in {' and '.join(sorted(s))}"
             for n, s in sorted(where.items()) if len(s) > 1 and n not in DELIBERATE]
    return found + leaks(sources)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("-j", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args()
    with open(os.path.join(args.build, "compile_commands.json")) as f:
        entries = [e for e in json.load(f)
                   if os.path.basename(os.path.dirname(e["file"])).endswith("_batches")]
    with ThreadPoolExecutor(args.j) as pool:
        results = list(pool.map(check, entries))
    problems = [p for r in results for p in r]
    for p in problems:
        print(p)
    print(f"unity-check: {len(entries)} batches, {len(problems)} findings")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
