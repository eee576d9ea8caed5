#!/usr/bin/env python3
"""Runs clang's thread-safety analysis over every C++ unit of a build.

The analysis is a semantic check: it needs no code generation and no link, so
each unit of the main (gcc) build's compile_commands.json is parsed once more
by clang with -fsyntax-only and the analysis flags as errors. A guarded field
read without its lock fails this script. Units run in parallel; the output of
a failing unit is printed whole, the rest stay quiet.

    scripts/thread-safety.py [BUILD_DIR] [-j N] [--only PATH_PART]
                             [--covered-by OTHER_BUILD_DIR]... [--no-pch]

--covered-by names a clang build made with ZELVANE_THREAD_SAFETY, whose
compiler already ran the analysis as errors: a unit it compiled with the same
definitions and include folders is not parsed again. It may be given more than
once, and may name BUILD_DIR itself: a clang build with the analysis on has
analysed each of its own units as it compiled them, and only a build made by
another compiler (g++) leaves its units to be parsed here. A named build
without the analysis covers nothing. A unit of a unity build
(a generated batch that includes several test sources) counts as the sources
it includes: it is covered when each of them was compiled there, alone or in
a batch of its own.

Units that share one command line (a library's, a test program's) mostly
parse the same heavy headers. Where Ninja's dependency log shows that most of
a group include some of them, those are parsed once into a precompiled header
the group's units then load, with the analysis on, so a fault in an inline
function of such a header fails its precompiled header and the group is then
checked unit by unit without one. A unit that fails with the precompiled
header is checked again without it, and that verdict is the one reported: the
shortcut never decides a result on its own.
"""

import argparse
import json
import os
import shlex
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

ANALYSIS = ["-fsyntax-only", "-Wthread-safety", "-Wthread-safety-beta",
            "-Werror=thread-safety"]

# Flags of the gcc command that mean nothing to a syntax check, or that only
# gcc knows.
DROP_ALONE = {"-c", "-DNDEBUG"}
DROP_WITH_VALUE = {"-o", "-MF", "-MT", "-MQ", "-include-pch"}
DROP_PREFIX = ("-fuse-ld=", "-g", "-O", "-MD", "-MMD", "-fsanitize")


def clang_command(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    # The launcher (ccache) and the compiler itself.
    while args and not args[0].startswith("-") and (
            "ccache" in os.path.basename(args[0])
            or os.path.basename(args[0]) in ("c++", "g++", "gcc", "cc")
            or os.path.basename(args[0]).startswith(("g++-", "gcc-"))):
        args = args[1:]
    out = ["clang++" if entry["file"].endswith((".cpp", ".cc", ".cxx")) else "clang"]
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in DROP_ALONE:
            continue
        if a in DROP_WITH_VALUE:
            skip = True
            continue
        if a.startswith(DROP_PREFIX):
            continue
        out.append(a)
    # Unoptimised and without NDEBUG, as a debug build is: asserted code is
    # analysed too.
    return out + ["-O0"] + ANALYSIS


# The headers worth a precompiled header: heavy, and included by most units
# of the libraries and test programs that include them at all.
SHARED_HEADERS = ["nlohmann/json.hpp", "gtest/gtest.h", "gmock/gmock.h",
                  "catalogue/catalogue.h", "library/service.h",
                  "library/test_support.h"]
# A group this small gains less than its precompiled header costs.
MIN_GROUP = 4


def object_of(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    for i, a in enumerate(args[:-1]):
        if a == "-o":
            return args[i + 1]
    return ""


def ninja_deps(build):
    """Each object's headers as Ninja's dependency log lists them, or none
    when the build has not run."""
    try:
        out = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True,
                             text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return {}
    deps, target = {}, None
    for line in out.splitlines():
        if line.startswith(" "):
            if target is not None:
                deps[target].append(line.strip())
        elif ": #deps" in line:
            target = line.split(": #deps", 1)[0]
            deps[target] = []
        else:
            target = None
    return deps


def shared_headers(paths_of_units):
    """The shared headers that at least half of the units include."""
    chosen = []
    for h in SHARED_HEADERS:
        n = sum(1 for paths in paths_of_units if any(p == h or p.endswith("/" + h) for p in paths))
        if 2 * n >= len(paths_of_units):
            chosen.append(h)
    return chosen


def include_dirs(entry):
    flags, dirs = kept_flags(entry), []
    for i, a in enumerate(flags):
        if a in ("-I", "-isystem", "-iquote") and i + 1 < len(flags):
            dirs.append(flags[i + 1])
        elif a.startswith("-I") and a != "-I":
            dirs.append(a[2:])
    return [os.path.join(entry["directory"], d) for d in dirs]


def members(entry):
    """The source files a unit compiles: itself, or for a batch of a unity
    build (a generated file in a *_batches folder that only includes
    sources), the sources it includes."""
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    if not os.path.basename(os.path.dirname(path)).endswith("_batches"):
        return [path]
    found = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line.startswith("#include"):
                continue
            name = line.split('"')[1]
            for d in include_dirs(entry):
                if os.path.exists(os.path.join(d, name)):
                    found.append(os.path.realpath(os.path.join(d, name)))
                    break
            else:
                sys.exit(f"thread-safety: {path} includes {name}, found in no include folder")
    return found


def kept_flags(entry):
    """The flags that decide what a unit's sources mean: definitions, include
    folders, forced includes and the language standard."""
    args = entry.get("arguments") or shlex.split(entry["command"])
    keep, take_next, skip_next = [], False, False
    for a in args:
        if take_next:
            keep.append(a)
            take_next = False
        elif skip_next:
            skip_next = False
        elif a in DROP_WITH_VALUE:
            # Outputs, and the test programs' precompiled header: clang
            # loads it only where it matches the unit's flags, and it holds
            # what the same system headers would, so it does not change what
            # a unit means (its flag also starts like "-include").
            skip_next = True
        elif a in ("-D", "-U", "-I", "-isystem", "-include", "-iquote"):
            keep.append(a)
            take_next = True
        elif a.startswith(("-D", "-U", "-I", "-isystem", "-include", "-iquote", "-std=")) \
                and a != "-DNDEBUG":
            keep.append(a)
    return keep


def unit_keys(entry):
    """What decides the analysis of each source a unit compiles: its file and
    kept flags. Optimisation, debug and sanitizer flags do not change it, nor
    whether the source was compiled alone or in a batch."""
    flags = tuple(sorted(kept_flags(entry)))
    return [(m, flags) for m in members(entry)]


def covered_units(build):
    """The units a ZELVANE_THREAD_SAFETY build already analysed."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        if "ZELVANE_THREAD_SAFETY:BOOL=ON" not in f.read():
            print(f"thread-safety: {build} was not built with ZELVANE_THREAD_SAFETY; it covers no unit")
            return set()
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    # Only the units it compiled, and whose objects are current: its compile
    # commands also list targets left out of its default build (the
    # benchmarks), which it never compiled.
    current = compiled_objects(build)
    return {k for e in entries if object_of(e) in current for k in unit_keys(e)}


def compiled_objects(build):
    """The objects Ninja's dependency log records as built, with a record
    as new as the object (test.sh builds the tree just before)."""
    try:
        out = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True,
                             text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return set()
    return {line.split(": #deps", 1)[0] for line in out.splitlines()
            if ": #deps" in line and line.rstrip().endswith("(VALID)")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("-j", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--only", default="",
                        help="check only the units whose path contains this")
    parser.add_argument("--covered-by", action="append", default=[],
                        help="a ZELVANE_THREAD_SAFETY clang build whose units need no parse")
    parser.add_argument("--no-pch", action="store_true",
                        help="parse every unit whole, with no precompiled header")
    opts = parser.parse_args()
    with open(os.path.join(opts.build, "compile_commands.json")) as f:
        entries = json.load(f)
    covered = set()
    for other in opts.covered_by:
        covered |= covered_units(other)
    skipped = 0
    # One check per source file: a file compiled into several targets with the
    # same flags needs one parse.
    seen, units = set(), []
    for e in entries:
        if not e["file"].endswith((".cpp", ".cc", ".cxx")):
            continue
        keys = unit_keys(e)
        if opts.only and not any(opts.only in m for m, _ in keys) and opts.only not in e["file"]:
            continue
        if all(k in covered for k in keys):
            skipped += 1
            continue
        cmd = clang_command(e)
        key = (e["file"], tuple(cmd))
        if key in seen:
            continue
        seen.add(key)
        units.append({"directory": e["directory"], "file": e["file"], "cmd": cmd,
                      "object": object_of(e), "pch": None})

    def run(cmd, directory):
        p = subprocess.run(cmd, cwd=directory, capture_output=True, text=True)
        return p.returncode, p.stderr

    # Groups of units with one command line, and the shared headers most of
    # each group include.
    deps = ninja_deps(opts.build) if not opts.no_pch else {}
    groups = {}
    for u in units:
        rest = tuple(a for a in u["cmd"] if a != u["file"])
        groups.setdefault((u["directory"], rest), []).append(u)
    scratch = tempfile.TemporaryDirectory(prefix="thread-safety-pch-", dir=os.path.abspath(opts.build))
    pchs = []
    for n, ((directory, rest), members) in enumerate(groups.items()):
        if len(members) < MIN_GROUP or not deps:
            continue
        headers = shared_headers([deps.get(u["object"], []) for u in members])
        if not headers:
            continue
        header = os.path.join(scratch.name, f"group{n}.h")
        with open(header, "w") as f:
            f.writelines(f'#include "{h}"\n' for h in headers)
        pch = header + ".pch"
        cmd = [a for a in rest if a != "-fsyntax-only"] + ["-x", "c++-header", header, "-o", pch]
        pchs.append((directory, cmd, pch, members))

    def build_pch(item):
        directory, cmd, pch, members = item
        rc, _ = run(cmd, directory)
        return rc, pch, members

    def check(u):
        if u["pch"]:
            rc, err = run(u["cmd"] + ["-include-pch", u["pch"]], u["directory"])
            if rc == 0:
                return u["file"], rc, err
        return u["file"], *run(u["cmd"], u["directory"])

    failed = 0
    with ThreadPoolExecutor(max_workers=opts.j) as pool:
        # A precompiled header that fails (a fault in one of its headers)
        # leaves its group to plain parses, which report the fault.
        for rc, pch, members in pool.map(build_pch, pchs):
            if rc == 0:
                for u in members:
                    u["pch"] = pch
        for path, rc, err in pool.map(check, units):
            if rc != 0:
                failed += 1
                sys.stderr.write(f"thread-safety: {path}\n{err}\n")
    scratch.cleanup()
    also = f" ({skipped} more analysed by {' and '.join(opts.covered_by)})" if skipped else ""
    shared = sum(1 for u in units if u["pch"])
    print(f"thread-safety: {len(units)} units checked, {failed} failed{also}; "
          f"{shared} with one of {len(pchs)} precompiled headers")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
