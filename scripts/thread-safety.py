#!/usr/bin/env python3
"""Runs clang's thread-safety analysis over every C++ unit of a build.

The analysis is a semantic check: it needs no code generation and no link, so
each unit of the main (gcc) build's compile_commands.json is parsed once more
by clang with -fsyntax-only and the analysis flags as errors. A guarded field
read without its lock fails this script. Units run in parallel; the output of
a failing unit is printed whole, the rest stay quiet.

    scripts/thread-safety.py [BUILD_DIR] [-j N] [--only PATH_PART]
                             [--covered-by OTHER_BUILD_DIR]

--covered-by names a clang build made with ZELVANE_THREAD_SAFETY, whose
compiler already ran the analysis as errors: a unit it compiled with the same
definitions and include folders is not parsed again.
"""

import argparse
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

ANALYSIS = ["-fsyntax-only", "-Wthread-safety", "-Wthread-safety-beta",
            "-Werror=thread-safety"]

# Flags of the gcc command that mean nothing to a syntax check, or that only
# gcc knows.
DROP_ALONE = {"-c", "-DNDEBUG"}
DROP_WITH_VALUE = {"-o", "-MF", "-MT", "-MQ"}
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


def unit_key(entry):
    """What decides the analysis of a unit: its file, definitions, include
    folders and forced includes. Optimisation, debug and sanitizer flags do
    not change it."""
    args = entry.get("arguments") or shlex.split(entry["command"])
    keep, take_next = [], False
    for a in args:
        if take_next:
            keep.append(a)
            take_next = False
        elif a in ("-D", "-U", "-I", "-isystem", "-include", "-iquote"):
            keep.append(a)
            take_next = True
        elif a.startswith(("-D", "-U", "-I", "-isystem", "-include", "-iquote", "-std=")) \
                and a != "-DNDEBUG":
            keep.append(a)
    return (os.path.realpath(os.path.join(entry["directory"], entry["file"])),
            tuple(sorted(keep)))


def covered_units(build):
    """The units a ZELVANE_THREAD_SAFETY build already analysed."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        if "ZELVANE_THREAD_SAFETY:BOOL=ON" not in f.read():
            sys.exit(f"thread-safety: {build} was not built with ZELVANE_THREAD_SAFETY")
    with open(os.path.join(build, "compile_commands.json")) as f:
        return {unit_key(e) for e in json.load(f)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("-j", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--only", default="",
                        help="check only the units whose path contains this")
    parser.add_argument("--covered-by", default="",
                        help="a ZELVANE_THREAD_SAFETY clang build whose units need no parse")
    opts = parser.parse_args()
    with open(os.path.join(opts.build, "compile_commands.json")) as f:
        entries = json.load(f)
    covered = covered_units(opts.covered_by) if opts.covered_by else set()
    skipped = 0
    # One check per source file: a file compiled into several targets with the
    # same flags needs one parse.
    seen, units = set(), []
    for e in entries:
        if not e["file"].endswith((".cpp", ".cc", ".cxx")) or opts.only not in e["file"]:
            continue
        if unit_key(e) in covered:
            skipped += 1
            continue
        cmd = clang_command(e)
        key = (e["file"], tuple(cmd))
        if key in seen:
            continue
        seen.add(key)
        units.append((e["directory"], e["file"], cmd))

    def run(cmd, directory):
        p = subprocess.run(cmd, cwd=directory, capture_output=True, text=True)
        return p.returncode, p.stderr

    def check(unit):
        directory, path, cmd = unit
        return path, *run(cmd, directory)

    failed = 0
    with ThreadPoolExecutor(max_workers=opts.j) as pool:
        for path, rc, err in pool.map(check, units):
            if rc != 0:
                failed += 1
                sys.stderr.write(f"thread-safety: {path}\n{err}\n")
    also = f" ({skipped} more analysed by {opts.covered_by})" if skipped else ""
    print(f"thread-safety: {len(units)} units checked, {failed} failed{also}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
