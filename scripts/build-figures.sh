#!/usr/bin/env bash
# Prints the figures of a finished build that tell where its time goes, so a
# change to the build can be compared with the one before it. Runs nothing
# but Ninja's own queries over the build folder; it builds nothing.
#
#   scripts/build-figures.sh [BUILD_DIR]
#
# Ninja's log holds each step's start and end (ms) of the last build of that
# step: the sums below are compile and link times as measured, not CPU time,
# and on a build that ran with more jobs than cores they include waiting.
set -euo pipefail
build=${1:-build}
log="$build/.ninja_log"
[ -f "$log" ] || { echo "no $log: build first" >&2; exit 1; }

# A step with several outputs has one line for each, all with its hash.
awk -F'\t' 'NR > 1 && !seen[$5]++ {
              t = $2 - $1
              if ($4 ~ /\.o$/) { c += t; n++ }
              else if ($4 ~ /\.(gch|pch)$/) { p += t; k++ }
              else { l += t; m++ } }
            END { printf "compiled units: %d, %.0f s in all\n", n, c / 1000
                  printf "precompiled headers: %d, %.0f s in all\n", k, p / 1000
                  printf "other steps (links, archives, generation): %d, %.0f s in all\n", m, l / 1000 }' "$log"

echo "slowest compiled units (s):"
awk -F'\t' 'NR > 1 && $4 ~ /\.o$/ { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$log" | sort -rn | head -15
echo "slowest other steps (s):"
awk -F'\t' 'NR > 1 && !seen[$5]++ && $4 !~ /\.o$/ { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$log" | sort -rn | head -10

# The objects a change to each of these files rebuilds, from the dependency
# log Ninja keeps of the compiler's own header lists.
deps=$(mktemp)
trap 'rm -f "$deps"' EXIT
ninja -C "$build" -t deps >"$deps"
src=$(cd "$(dirname "$0")/.." && pwd)/src
for f in library/service.h library/thumbnails.h base/error.h library/search.cpp; do
  n=$(awk -v f="$src/$f" -v rel="$f" '
        /^[^ ].*: #deps/ { target = $1; sub(/:$/, "", target); next }
        /^ / { p = $1; if (p == f || p ~ ("(^|/)src/" rel "$")) hit[target] = 1 }
        END { for (t in hit) if (t ~ /\.o$/) c++; print c + 0 }' "$deps")
  printf "objects rebuilt after touching %s: %d\n" "$f" "$n"
done
# What the links wrote: every program copies the line tables (and, without
# split DWARF, the whole debug information) of the libraries it links.
ninja -C "$build" -t targets all | awk -F: '$2 ~ /_EXECUTABLE_LINKER/ { print $1 }' | sort -u |
  (cd "$build" && xargs -r ls -l 2>/dev/null || true) |
  awk '{ n++; b += $5 } END { printf "linked programs: %d, %.1f GB in all\n", n, b / 1e9 }'
{ find "$build" -name '*.dwo' -print0 | du -cb --files0-from=- 2>/dev/null || true; } |
  awk 'END { printf "split debug information (.dwo): %.1f GB\n", $1 / 1e9 }'
echo "build folder: $(du -sh "$build" | cut -f1)"
